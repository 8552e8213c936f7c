#pragma once
// The firmware image as the engine holds it: the chosen path, the pre-check after the file
// dialog, the load at Start (a plain file, or the last non-empty entry of a zip archive),
// the scan for the version texts, the send extent and the version rules.
//
// The engine's worker derives from this class and supplies the hooks: the boxes it posts
// to the upgrader window, its Disconnect, the developer-mode information box and the log.
// Members are public, as the engine's modules read and write them directly.
#include "image/versions.h"
#include "platform/log.h"
#include "platform/resource.h"
#include "platform/wintypes.h"

#include <QFile>
#include <QString>

#include <cstdint>

class FirmwareImage : public LogSink {
public:
    static constexpr std::uint64_t kImageLimit = 0x1D00000;  // 464 blocks of 64 KiB
    static constexpr std::uint64_t kBootloaderArea = 0x20000;
    static constexpr std::uint64_t kBspOffset = 85;
    static constexpr char kScanTag[] = "A0712639-C1F7-43ad-887E-42BA1473A4BB";
    static constexpr char kMmiMarker[] = " SOCQZ_";
    static constexpr char kTempFolderName[] = "15a82b0b-4b06-40ce-a9be-46547918955f";
    static constexpr char kDevModeStackText[] = "WQ3850_TYPE_HLV_NORMAL_V99.99.99";

    FirmwareImage() = default;
    // Closes the plain file and frees both buffers.
    ~FirmwareImage() override;
    FirmwareImage(const FirmwareImage&) = delete;
    FirmwareImage& operator=(const FirmwareImage&) = delete;

    // Hooks of the worker.
    // Posts WM_USER_BTN_CTRL (wParam BTN_ENABLE or BTN_DISABLE, lParam the string id) to
    // the upgrader window.
    virtual void PostBtnCtrl(WPARAM wParam, LPARAM idsMessage) = 0;
    virtual void Disconnect(int idsMessage) = 0;
    // The developer-mode version box: information icon, one OK button, the application
    // title as caption; returns once the user has closed it.
    virtual void ShowBinaryVersionBox(const QString& text) = 0;

    // Pre-check after the file dialog (upgrader window's thread). 1 accepts, 0 refuses.
    int CheckSelectedFile();
    // Load at Start (engine thread). 1: the image is in memory and passed the image check.
    int LoadImageFile();
    bool OpenImageFile();
    bool CheckZippedImage();
    // Deletes dir and everything in it; never follows a symlink (a link is removed as a
    // link). FALSE when dir is empty, missing, not a folder, or not everything went.
    static BOOL DeleteDirectory(const QString& dir);
    void CalcBlockCount();
    bool CheckBinaryImage();

    bool check_stack_version();
    bool check_bsp_version();

    // The two send extents; both recount the blocks. The stack area is refused (false,
    // nothing changed) for an image that has no byte behind the bootloader area.
    void SetWholeImageExtent();
    bool SetStackAreaExtent();

    // Closes the plain file and frees the image buffers (Disconnect's image steps).
    void ReleaseImage();
    // The image fields that InitVariables resets and the version records.
    void InitImageVariables();

    // The private per-user folder below which the temporary root lies, as the zip reader
    // writes it: $XDG_RUNTIME_DIR when it is a 0700 folder of ours, else <temp>/wq3850-<uid>
    // made 0700, or a fresh <temp>/wq3850-<uid>-XXXXXX for the run when that name is taken
    // by someone else or a link. Empty when the temp folder is one where others could
    // replace it (writable by them and not sticky, or owned by another user).
    static QString UserTempPath();

    // image
    QString m_strFilePath;
    QFile m_fileImage;
    bool m_bImageFileOpen = false;
    BYTE* m_pImage = nullptr;
    bool m_bImageBufOwned = false;
    BYTE* m_pImageCursor = nullptr;
    std::uint64_t m_nImageFullSize = 0;
    std::uint64_t m_nImageSize = 0;
    std::uint32_t m_nBlockCount = 0;
    int m_bBootloaderIncluded = 0;
    BYTE* m_pUnzipBuf = nullptr;
    bool m_bUnzipBufOwned = false;
    std::uint64_t m_nUnzipSize = 0;
    bool m_bZipEntryLoaded = false;
    QString m_strTempRoot;
    QString m_strOldBinaryPath;
    // The BSP window may fill all 256 bytes; the last byte keeps the text terminated.
    char m_szBinaryBspText[257] = {};
    char m_szBinaryStackText[256] = {};
    char m_szBinaryMmiText[256] = {};
    QString m_strBinaryBspText;
    QString m_strBinaryStackText;
    QString m_strBinaryMmiText;

    // versions
    bsp_ver_s m_binaryBsp{};
    bsp_ver_s m_targetBsp{};
    bsp_ver_s m_zipBsp{};
    stack_ver_s m_binaryStack{};
    stack_ver_s m_targetStack{};
    mmi_ver_s m_mmi[2]{};

    // options read by the rules
    int m_nDevMode = 0;
    int m_nForcedStack = 0;
    int m_nForcedBootloader = 0;
    int m_nForcedUpgrade = 0;
    bool m_bDeviceFound = false;

protected:
    // A buffer for a whole image, freed with delete[]; null when the memory cannot be had.
    // Virtual only so that a test can refuse it.
    virtual BYTE* AllocImageBuffer(std::uint64_t size);

private:
    void FreeUnzipBuf();
    void ClosePlainImage();
    void PostBox(UINT id) { PostBtnCtrl(BTN_ENABLE, static_cast<LPARAM>(id)); }
    // Disconnect with box 200 unless shown is set already; sets it.
    void DisconnectOnce(bool& shown);
    bool ReadPlainImage();
    void ScanImage(const BYTE* data, std::uint64_t size);
    void PostBspBox(UINT id);
};
