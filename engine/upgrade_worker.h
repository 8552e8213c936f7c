#pragma once
// The engine's worker window: the mailbox and clock of the engine thread. Every request of
// the upgrader window, every notification of the serial object and every timer arrives
// here as a message; the worker answers the upgrader window (m_pDlg) by posted or sent
// messages. Members are public, as the engine's modules read and write them directly.
#include "engine/messages.h"
#include "engine/port_discovery.h"
#include "image/versions.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/window.h"

#include <QFile>
#include <QString>

#include <cstdint>
#include <functional>

class CATLog;

class CUpgradeWorker : public platform::Window, public LogSink, public PortDiscovery {
    Q_OBJECT
public:
    using bsp_ver_s = ::bsp_ver_s;
    using stack_ver_s = ::stack_ver_s;
    using mmi_ver_s = ::mmi_ver_s;
    using build_date_s = ::build_date_s;

    static constexpr const char* kTitle = "made by Orva";

    // Runs on the engine thread; dlg is the upgrader window. registry serves the port
    // discovery and the port setup dialog.
    explicit CUpgradeWorker(platform::HWND dlg = nullptr,
                            platform::RegistryView& registry = platform::SystemRegistry());
    ~CUpgradeWorker() override;

    // Sends the line to this window and returns once it is in the log window; kinds other
    // than LOG_KIND_TX, LOG_KIND_RX and LOG_KIND_MSG write nothing. Any thread.
    void Log(const QString& text, COLORREF colour, int kind) override;

    LRESULT OnLogMsg(WPARAM wParam, LPARAM lParam);
    LRESULT OnLogTx(WPARAM wParam, LPARAM lParam);
    LRESULT OnLogRx(WPARAM wParam, LPARAM lParam);
    LRESULT OnLogWndCtrl(WPARAM wParam, LPARAM lParam);
    LRESULT OnDevMode(WPARAM wParam, LPARAM lParam);
    LRESULT OnPortSetup(WPARAM wParam, LPARAM lParam);

    void InitVariables();
    void CalcBlockCount();
    void CreateLogWindow();

    // Runs fn on the GUI thread and returns its result; the calling thread waits, and
    // still handles messages sent to its own windows meanwhile. Returns 0 when there is
    // no GUI thread to run it on.
    LRESULT RunOnGuiThread(const std::function<LRESULT()>& fn);

    // links
    platform::HWND m_pDlg = nullptr;
    CATLog* m_logDlg = nullptr;  // lives on the GUI thread; touch it only there

    // options
    int m_nDevMode = 0;
    int m_nForcedBootloader = 0;
    int m_nForcedStack = 0;
    int m_nForcedUpgrade = 0;
    bool m_bLogWndShown = false;
    bool m_bDataDump = false;

    // port choice
    QString m_strPortName;
    int m_nBaudRate = 0;
    int m_nSelectedBaud = 0;
    bool m_bHwFlow = false;
    bool m_bUseConfiguredPort = true;

    // run flags
    bool m_bUpgradeStarted = false;
    bool m_bDirectMode = false;
    bool m_bDeviceCheckOnly = false;
    bool m_bDeviceFound = false;

    // ports (the lists and m_comport_count: PortDiscovery)
    int m_nCurConnectRetry = 0;

    // AT dialogue
    int m_nAtPhase = 0;
    int m_nAtRetryCount = 0;
    int m_nBootLoaderRetry = 0;
    int m_nMpuResetRetry = 0;
    bool m_bBinaryStage = false;

    // image; owned buffers are allocated with new BYTE[] and freed with delete[]
    QString m_strFilePath;
    QFile m_fileImage;
    bool m_bImageFileOpen = false;
    BYTE* m_pImage = nullptr;
    bool m_bImageBufOwned = false;
    BYTE* m_pImageCursor = nullptr;
    std::uint64_t m_nImageSize = 0;
    std::uint64_t m_nImageFullSize = 0;
    std::uint32_t m_nBlockCount = 0;
    int m_bBootloaderIncluded = 0;
    BYTE* m_pUnzipBuf = nullptr;
    bool m_bUnzipBufOwned = false;
    std::uint64_t m_nUnzipSize = 0;
    bool m_bZipEntryLoaded = false;
    QString m_strTempRoot;
    QString m_strOldBinaryPath;
    char m_szBinaryBspText[256] = {};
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

    // transfer
    int m_nCurDataCount = 0;
    int m_nReTransmissionCount = 0;
    BYTE* m_pSegment = nullptr;
    std::uint32_t m_nSegmentLen = 0;

    // The worker's window on the GUI thread, which owns the log window.
    class GuiPeer;

protected:
    void onDestroy() override;

private:
    void AppendLog(WPARAM text, COLORREF colour, int kind);
    void ShowLogWindow(bool show);
    void ReleaseLogWindow();

    platform::RegistryView& m_registryView;
    GuiPeer* m_guiPeer = nullptr;  // GUI-thread window that owns m_logDlg
    platform::HWND m_hGuiPeer = nullptr;
};
