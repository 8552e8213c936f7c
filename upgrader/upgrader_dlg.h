#pragma once
// The upgrader's main window: port setup, image choice, Start, progress and status, the
// engine's message boxes, the developer chords and the close handshake with the engine
// thread. The engine talks to it through m_wnd (the platform window that stands for this
// dialog); handlers run on the GUI thread.
#include "platform/registry.h"
#include "platform/window.h"
#include "platform/wintypes.h"

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>

class CUpgradeProc;
class CUpgradeWorker;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTextEdit;

inline constexpr int IDD_WQ3850_UPGRADER_DIALOG = 102;
inline constexpr int IDC_EDIT_FILE_PATH = 1006;
inline constexpr int IDC_PROGRESS = 1007;
inline constexpr int IDC_RICHEDIT = 1008;
inline constexpr int IDC_STATIC_LINK = 1009;
inline constexpr int IDC_STATIC_STATUS = 1010;
inline constexpr int IDC_BTN_START = 1011;
inline constexpr int IDC_BTN_OPEN = 1012;
inline constexpr int IDC_BTN_EXIT = 1013;
inline constexpr int IDC_BTN_PORT_SETUP = 1014;
inline constexpr int IDC_STATIC_BLANK = 1015;
inline constexpr int IDC_CHK_FORCED_BOOTLOADER = 1017;
inline constexpr int IDC_CHK_FORCED_STACK = 1019;
inline constexpr int IDC_CHK_DOWNGRADE = 1020;

inline constexpr UINT IDM_ABOUTBOX = 0x0010;
inline constexpr UINT_PTR IDT_DEV_KEY_TIMEOUT = 1;
inline constexpr UINT kDevKeyTimeoutMs = 500;

// Accelerator commands.
inline constexpr int ID_DEV_KEY_STEP1 = 32772;
inline constexpr int ID_DEV_KEY_STEP2 = 32773;
inline constexpr int ID_DEV_KEY_STEP3 = 32774;
inline constexpr int ID_DEV_KEY_TOGGLE = 32775;
inline constexpr int ID_TOGGLE_LOG_WINDOW = 32777;
inline constexpr int ID_TOGGLE_DATA_DUMP = 57603;

inline constexpr char kUpgraderTitle[] = "wq3850-upgrader";
inline constexpr char kUpgraderVersion[] = "(v0.1.1)";
inline constexpr char kDevTitle[] = "[DEV]";

// Settings (QSettings "Orva"/"wq3850-upgrader"): the four developer chord letters, in order,
// and the operator web page that the link area opens.
inline constexpr char kSettingDevChordKeys[] = "DevChordKeys";
inline constexpr char kDefaultDevChordKeys[] = "KWJQ";
inline constexpr char kSettingLinkAddress[] = "LinkAddress";

// Outer size of the window in its two modes.
inline constexpr int kWindowWidth = 330;
inline constexpr int kWindowHeight = 150;
inline constexpr int kDevWindowHeight = 180;

// The developer chord letters of the setting: four capital letters, else the default.
QString ReadDevChordKeys();

// Icon 152: 16, 24, 32 and 48 pixels square.
QIcon UpgraderIcon();

class CWQ3850UpgraderDlg : public QDialog {
    Q_OBJECT
public:
    // registry serves the port setup dialog and the engine; null for this machine's.
    explicit CWQ3850UpgraderDlg(QWidget* pParent = nullptr, platform::RegistryView* registry = nullptr);
    ~CWQ3850UpgraderDlg() override;

    // Starts the engine thread, loads the accelerators and lays the window out; false when
    // the engine thread could not be started.
    virtual BOOL OnInitDialog();
    // OnInitDialog, then shows the window and runs a loop until the engine thread has ended.
    int DoModal();

    // The control with a template id, or null.
    QWidget* GetDlgItem(int id) const;
    // The window the engine posts and sends to.
    platform::HWND hwnd() const;

    void EnableControls(bool enable);
    void SetDlgTitle(const QString& text);
    void SetDlgTitleWithPort();
    void StartUpgrade();
    void OpenFirmwareFile();

    void OnBnClickedStart();
    void OnBnClickedOpen();
    void OnBnClickedExit();
    void OnBnClickedExitHidden();
    void OnBnClickedPortSetup();
    void OnAbout();
    // Runs the handler of an accelerator or menu command; false for an unknown command.
    bool OnCommand(int id);

    LRESULT OnWorkerReady(WPARAM wParam, LPARAM lParam);
    LRESULT OnUserEnd(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgSetup(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgProc(WPARAM wParam, LPARAM lParam);
    LRESULT OnBtnCtrl(WPARAM wParam, LPARAM lParam);
    LRESULT OnStaticLogCtrl(WPARAM wParam, LPARAM lParam);
    LRESULT OnWorkerExit(WPARAM wParam, LPARAM lParam);
    LRESULT OnPortSelected(WPARAM wParam, LPARAM lParam);
    LRESULT OnHwFlowSelected(WPARAM wParam, LPARAM lParam);
    LRESULT OnDeviceCount(WPARAM wParam, LPARAM lParam);
    LRESULT OnAskYesNo(WPARAM wParam, LPARAM lParam);
    void OnTimer(UINT_PTR nIDEvent);

    void OnDevKeyStep1();
    void OnDevKeyStep2();
    void OnDevKeyStep3();
    void OnDevKeyToggle();
    void OnToggleLogWindow();
    void OnToggleDataDump();

    // The engine's worker while it can be called directly; null before the engine is up
    // and from the moment the window has asked it to close.
    CUpgradeWorker* worker() const;

    QIcon m_hIcon;
    QString m_strPortName;
    bool m_bHwFlow = false;
    bool m_bLinkArmed = false;
    QPointer<CUpgradeProc> m_pUpgradeProc;
    // The worker window the window posts to; taken from the engine thread once it is up.
    platform::HWND m_hWorker = nullptr;
    QPushButton* m_btnStart = nullptr;
    QPushButton* m_btnOpen = nullptr;
    QFrame* m_stcLink = nullptr;
    QLineEdit* m_editFilePath = nullptr;
    int m_nDevMode = 0;
    bool m_bDevKeyStep1 = false;
    bool m_bDevKeyStep2 = false;
    bool m_bDevKeyStep3 = false;
    bool m_bUpgrading = false;
    // The chord letters of the accelerator table; empty until OnInitDialog loads it.
    QString m_hAccel;
    QProgressBar* m_progress = nullptr;
    QString m_strFilePath;
    QLabel* m_stcStatus = nullptr;
    QPushButton* m_btnExit = nullptr;
    QPushButton* m_btnPortSetup = nullptr;
    QCheckBox* m_chkForcedBootloader = nullptr;
    int m_nForcedBootloader = 0;
    QCheckBox* m_chkForcedStack = nullptr;
    int m_nForcedStack = 0;
    QString m_strSelectFirmwareMsg;
    QString m_strSetupPort;
    int m_nSetupBaud = 0;

    // How many times the end handshake ran.
    int m_nWorkerExitCount = 0;

protected:
    // Data exchange: to the controls (false) shows m_strFilePath in the path box, from the
    // controls (true) reads it back.
    void UpdateData(bool saveAndValidate);
    // The file-open dialog; true with *path set when the user chose a file.
    virtual bool ChooseFirmwareFile(const QString& initialDir, QString* path);
    // Resizes the window to an outer size in pixels.
    void SetOuterSize(int width, int height);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void accept() override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void PostToWorker(UINT msg, WPARAM wParam, LPARAM lParam);
    void SetDevMode(bool on);
    void ShutdownEngine();

    platform::Window* m_wnd = nullptr;
    platform::RegistryView* m_registry = nullptr;
    QLabel* m_stcBlank = nullptr;
    QTextEdit* m_richEdit = nullptr;
    QCheckBox* m_chkDowngrade = nullptr;
    QPushButton* m_btnStartHidden = nullptr;
    QPushButton* m_btnOpenHidden = nullptr;
    QPushButton* m_btnExitHidden = nullptr;
    bool m_bClosePosted = false;
    bool m_bEnded = false;
};
