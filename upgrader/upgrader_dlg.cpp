/*
 * Runs the upgrader's main window and bridges it to the engine thread. The constructor lays out
 * the controls in dialog units and binds each WM_USER_* engine message, WM_TIMER and WM_CLOSE to a
 * handler on a platform::Window; OnInitDialog gives that window's handle to the CUpgradeProc it
 * starts. The engine reports progress, status ids, button states and questions through those
 * messages, and the window reaches the worker by posting messages or by setting its file path
 * directly. While an engine exists, closing goes through Exit, which posts WM_CLOSE to the worker,
 * and only the worker's exit message sets m_bEnded and ends the modal loop. A four-key chord read
 * from the settings switches a developer mode with extra check boxes and a taller window.
 */
#include "upgrader/upgrader_dlg.h"

#include "engine/messages.h"
#include "engine/upgrade_proc.h"
#include "engine/upgrade_worker.h"
#include "platform/dialoglayout.h"
#include "platform/messagebox.h"
#include "upgrader/about_dlg.h"
#include "upgrader/adm_com_setup.h"
#include "upgrader/strings.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <QUrl>

#include <algorithm>

namespace {

QString appTitle() { return QString::fromLatin1(kUpgraderTitle); }
QString version() { return QString::fromLatin1(kUpgraderVersion); }

QPushButton* makeButton(QWidget* parent, int id, const QString& text, const QRect& rect)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("btn%1").arg(id));
    button->setGeometry(rect);
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

QCheckBox* makeCheckBox(QWidget* parent, int id, const QString& text, const QRect& rect)
{
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QStringLiteral("chk%1").arg(id));
    box->setGeometry(rect);
    box->hide();
    return box;
}

} // namespace

QString ReadDevChordKeys()
{
    // A stored value is used only if it is exactly four capital ASCII letters, because eventFilter
    // maps each letter to Qt::Key_A plus its offset; anything else, such as "abcd" or "ABC", falls
    // back to the default.
    const QString keys = QSettings(QStringLiteral("Orva"), appTitle())
                             .value(QLatin1String(kSettingDevChordKeys), QLatin1String(kDefaultDevChordKeys))
                             .toString();
    const bool valid = keys.size() == 4
                       && std::all_of(keys.begin(), keys.end(), [](QChar c) { return c >= u'A' && c <= u'Z'; });
    return valid ? keys : QString::fromLatin1(kDefaultDevChordKeys);
}

QIcon UpgraderIcon()
{
    QIcon icon;
    // One pixmap is painted at each of these sizes, and QIcon picks among them by the size
    // requested.
    for (int size : {16, 24, 32, 48}) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x1F, 0x6F, 0x3F));
        p.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
        // An upward arrow: the firmware going up to the modem.
        p.setBrush(Qt::white);
        const qreal s = size;
        // Vertices as fractions of the side: the tip at the top centre, the head's shoulders at
        // half height, and the shaft from 0.38 to 0.62 across, down to 0.85.
        const QPointF arrow[] = {{s * 0.5, s * 0.15}, {s * 0.82, s * 0.5},  {s * 0.62, s * 0.5}, {s * 0.62, s * 0.85},
                                 {s * 0.38, s * 0.85}, {s * 0.38, s * 0.5}, {s * 0.18, s * 0.5}};
        p.drawPolygon(arrow, 7);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

CWQ3850UpgraderDlg::CWQ3850UpgraderDlg(QWidget* pParent, platform::RegistryView* registry)
    : QDialog(pParent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                           | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , m_hIcon(UpgraderIcon())
    , m_registry(registry)
{
    setObjectName(QStringLiteral("upgraderDlg"));
    setFont(platform::DialogFont(8));
    const platform::DialogUnits dlu(font());
    // SetDlgTitle in OnInitDialog overwrites this title before the window shows.
    setWindowTitle(QStringLiteral("wq3850-upgrader (v0.0.1)"));
    resize(dlu.size(432, 279));

    m_editFilePath = new QLineEdit(this);
    m_editFilePath->setObjectName(QStringLiteral("edit%1").arg(IDC_EDIT_FILE_PATH));
    m_editFilePath->setGeometry(dlu.rect(2, 3, 157, 15));
    // Files dropped on the path box go to the window, which takes their names.
    m_editFilePath->setAcceptDrops(false);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress%1").arg(IDC_PROGRESS));
    m_progress->setGeometry(dlu.rect(2, 41, 212, 15));
    // A 0..100 range until the engine's WM_USER_PROG_SETUP sets its own.
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    m_stcStatus = new QLabel(this);
    m_stcStatus->setObjectName(QStringLiteral("static%1").arg(IDC_STATIC_STATUS));
    m_stcStatus->setGeometry(dlu.rect(3, 19, 107, 13));
    m_stcStatus->setTextFormat(Qt::PlainText);
    m_stcStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    m_btnStart = makeButton(this, IDC_BTN_START, QStringLiteral("&START_"), dlu.rect(159, 57, 54, 15));
    m_btnOpen = makeButton(this, IDC_BTN_OPEN, QStringLiteral("&OPEN_"), dlu.rect(160, 3, 54, 15));
    m_btnExit = makeButton(this, IDC_BTN_EXIT, QStringLiteral("&EXIT_"), dlu.rect(2, 58, 27, 14));
    m_btnPortSetup = makeButton(this, IDC_BTN_PORT_SETUP, QStringLiteral("Port Setup"), dlu.rect(160, 20, 54, 20));
    // Shown again by OnInitDialog, and only once the engine thread is running.
    m_btnPortSetup->hide();

    // Both forced-upgrade boxes start hidden and only SetDevMode shows them; their states become
    // the flag bits of WM_USER_UPGRADE_START.
    m_chkForcedBootloader = makeCheckBox(this, IDC_CHK_FORCED_BOOTLOADER,
                                         QStringLiteral("Forced Bootloader upgrade enable"), dlu.rect(10, 79, 139, 16));
    m_chkForcedStack = makeCheckBox(this, IDC_CHK_FORCED_STACK, QStringLiteral("Forced Stack upgrade activation"),
                                    dlu.rect(10, 111, 119, 16));
    m_chkDowngrade = makeCheckBox(this, IDC_CHK_DOWNGRADE, QStringLiteral("Downgrade enable"), dlu.rect(10, 94, 76, 16));

    m_stcLink = new QFrame(this);
    m_stcLink->setObjectName(QStringLiteral("static%1").arg(IDC_STATIC_LINK));
    m_stcLink->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_stcLink->setGeometry(dlu.rect(249, 11, 163, 36));
    m_stcLink->hide();

    m_stcBlank = new QLabel(this);
    m_stcBlank->setObjectName(QStringLiteral("static%1").arg(IDC_STATIC_BLANK));
    m_stcBlank->setGeometry(dlu.rect(31, 60, 126, 13));

    m_richEdit = new QTextEdit(this);
    m_richEdit->setObjectName(QStringLiteral("richedit%1").arg(IDC_RICHEDIT));
    m_richEdit->setGeometry(dlu.rect(11, 132, 285, 57));
    m_richEdit->setAcceptDrops(false);
    // Never used: Tab must not walk into it below the visible area.
    m_richEdit->setFocusPolicy(Qt::NoFocus);

    // Three further buttons with ids 1003 to 1005, hidden and disabled, still reachable through
    // GetDlgItem and OnCommand: 1003 starts the upgrade, 1005 posts WM_CLOSE to the worker, and
    // 1004 is connected to nothing.
    m_btnStartHidden = makeButton(this, 1003, QStringLiteral("&START___"), dlu.rect(2, 3, 54, 15));
    m_btnOpenHidden = makeButton(this, 1004, QStringLiteral("&OPEN___"), dlu.rect(60, 3, 54, 15));
    m_btnExitHidden = makeButton(this, 1005, QStringLiteral("&EXIT___"), dlu.rect(118, 3, 54, 15));
    for (QPushButton* b : {m_btnStartHidden, m_btnOpenHidden, m_btnExitHidden}) {
        b->hide();
        b->setEnabled(false);
    }

    connect(m_btnStart, &QPushButton::clicked, this, &CWQ3850UpgraderDlg::OnBnClickedStart);
    connect(m_btnOpen, &QPushButton::clicked, this, &CWQ3850UpgraderDlg::OnBnClickedOpen);
    connect(m_btnExit, &QPushButton::clicked, this, &CWQ3850UpgraderDlg::OnBnClickedExit);
    connect(m_btnPortSetup, &QPushButton::clicked, this, &CWQ3850UpgraderDlg::OnBnClickedPortSetup);
    connect(m_btnStartHidden, &QPushButton::clicked, this, &CWQ3850UpgraderDlg::StartUpgrade);
    connect(m_btnExitHidden, &QPushButton::clicked, this, &CWQ3850UpgraderDlg::OnBnClickedExitHidden);

    // Engine messages arrive at this object's handle and each id is dispatched to its bound
    // member; the lambda passes the member's LRESULT back, so answering handlers such as
    // OnAskYesNo return their choice through the window.
    m_wnd = new platform::Window(this);
    auto bind = [this](UINT msg, LRESULT (CWQ3850UpgraderDlg::*handler)(WPARAM, LPARAM)) {
        m_wnd->on(msg, [this, handler](WPARAM w, LPARAM l) { return (this->*handler)(w, l); });
    };
    bind(WM_USER_WORKER_READY, &CWQ3850UpgraderDlg::OnWorkerReady);
    bind(WM_USER_END, &CWQ3850UpgraderDlg::OnUserEnd);
    bind(WM_USER_PROG_SETUP, &CWQ3850UpgraderDlg::OnProgSetup);
    bind(WM_USER_PROG_PROC, &CWQ3850UpgraderDlg::OnProgProc);
    bind(WM_USER_BTN_CTRL, &CWQ3850UpgraderDlg::OnBtnCtrl);
    bind(WM_USER_STATIC_LOG_CTRL, &CWQ3850UpgraderDlg::OnStaticLogCtrl);
    bind(WM_USER_WORKER_EXIT, &CWQ3850UpgraderDlg::OnWorkerExit);
    bind(WM_USER_PORT_SELECTED, &CWQ3850UpgraderDlg::OnPortSelected);
    bind(WM_USER_HWFLOW_SELECTED, &CWQ3850UpgraderDlg::OnHwFlowSelected);
    bind(WM_USER_DEVICE_COUNT, &CWQ3850UpgraderDlg::OnDeviceCount);
    bind(WM_USER_ASK_YESNO, &CWQ3850UpgraderDlg::OnAskYesNo);
    m_wnd->on(WM_TIMER, [this](WPARAM id, LPARAM) -> LRESULT {
        OnTimer(id);
        return 0;
    });
    // A close sent to the handle takes the same route as the Exit button: it asks for confirmation
    // during an upgrade and closes nothing until the worker has exited.
    m_wnd->on(WM_CLOSE, [this](WPARAM, LPARAM) -> LRESULT {
        OnBnClickedExit();
        return 0;
    });
}

CWQ3850UpgraderDlg::~CWQ3850UpgraderDlg()
{
    // The filter is removed first so no key event reaches this half-destroyed window while
    // ShutdownEngine runs its event loop; m_wnd is deleted last because the engine's messages
    // target its handle until the thread has ended.
    qApp->removeEventFilter(this);
    ShutdownEngine();
    delete m_wnd;
    m_wnd = nullptr;
}

platform::HWND CWQ3850UpgraderDlg::hwnd() const { return m_wnd->hwnd(); }

QWidget* CWQ3850UpgraderDlg::GetDlgItem(int id) const
{
    switch (id) {
    case IDC_EDIT_FILE_PATH: return m_editFilePath;
    case IDC_PROGRESS: return m_progress;
    case IDC_RICHEDIT: return m_richEdit;
    case IDC_STATIC_LINK: return m_stcLink;
    case IDC_STATIC_STATUS: return m_stcStatus;
    case IDC_BTN_START: return m_btnStart;
    case IDC_BTN_OPEN: return m_btnOpen;
    case IDC_BTN_EXIT: return m_btnExit;
    case IDC_BTN_PORT_SETUP: return m_btnPortSetup;
    case IDC_STATIC_BLANK: return m_stcBlank;
    case IDC_CHK_FORCED_BOOTLOADER: return m_chkForcedBootloader;
    case IDC_CHK_FORCED_STACK: return m_chkForcedStack;
    case IDC_CHK_DOWNGRADE: return m_chkDowngrade;
    case 1003: return m_btnStartHidden;
    case 1004: return m_btnOpenHidden;
    case 1005: return m_btnExitHidden;
    default: return nullptr;
    }
}

BOOL CWQ3850UpgraderDlg::OnInitDialog()
{
    setWindowIcon(m_hIcon);

    m_btnStart->setText(QStringLiteral("3.Start"));
    m_btnExit->setText(QStringLiteral("Exit"));
    m_btnOpen->setText(QStringLiteral("1.Open"));
    m_btnPortSetup->setText(QStringLiteral("2.Port Setup"));

    // Absolute pixel positions, not dialog units, replacing the template placement of the three
    // boxes.
    m_chkDowngrade->setGeometry(120, 120, 150, 25);
    m_chkForcedBootloader->setGeometry(10, 120, 80, 25);
    m_chkForcedStack->setGeometry(99, 120, 79, 25);

    // The window manager owns the system menu; the About item sits in the window's context menu.
    auto* about = new QAction(QStringLiteral("About ") + appTitle(), this);
    about->setData(IDM_ABOUTBOX);
    connect(about, &QAction::triggered, this, &CWQ3850UpgraderDlg::OnAbout);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    // The engine thread receives the window handle to post to, the registry view and the function
    // it runs for a port setup request; if the thread fails to start it is deleted and no engine
    // exists, so Exit later ends the window directly.
    auto* proc = new CUpgradeProc;
    proc->m_pDlg = m_wnd->hwnd();
    proc->m_pRegistry = m_registry;
    proc->m_portSetupDialog = RunPortSetupDialog;
    proc->resume();
    if (!proc->isRunning()) {
        delete proc;
        return FALSE;
    }
    m_pUpgradeProc = proc;

    // Read once, so a change to the stored chord keys takes effect at the next start.
    m_hAccel = ReadDevChordKeys();
    qApp->installEventFilter(this);
    setAcceptDrops(true);

    m_btnPortSetup->show();
    SetDlgTitle(m_nDevMode == 1 ? QString::fromLatin1(kDevTitle) : appTitle());
    // Start stays disabled until a port is chosen in Port Setup, the engine reports a selected
    // port, or it counts exactly one device.
    m_btnStart->setEnabled(false);
    SetOuterSize(kWindowWidth, kWindowHeight);

    m_chkForcedBootloader->setText(QStringLiteral("Bootloader"));
    m_chkForcedStack->setText(QStringLiteral("Stack"));
    return TRUE;
}

int CWQ3850UpgraderDlg::DoModal()
{
    OnInitDialog();
    // Not exec(): an application-modal window would block the engine's log window and the
    // ownerless boxes that other threads show.
    const int result = platform::RunModalLoop(this);
    // Let the ended engine thread and its log window go now that no loop will run again.
    QCoreApplication::sendPostedEvents();
    // The first call delivers the pending posted events; this one runs deferred deletions, which a
    // plain sendPostedEvents() skips, so the objects whose deletion was deferred are freed before
    // returning.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

void CWQ3850UpgraderDlg::SetOuterSize(int width, int height)
{
    platform::SetOuterSize(this, QSize(width, height), true);
}

void CWQ3850UpgraderDlg::UpdateData(bool saveAndValidate)
{
    // true copies the edit into m_strFilePath and false copies back the other way; no other
    // control takes part.
    if (saveAndValidate)
        m_strFilePath = m_editFilePath->text();
    else
        m_editFilePath->setText(m_strFilePath);
}

CUpgradeWorker* CWQ3850UpgraderDlg::worker() const
{
    // The worker deletes itself once it has handled our WM_CLOSE.
    if (!m_pUpgradeProc || m_bClosePosted)
        return nullptr;
    return m_pUpgradeProc->worker();
}

void CWQ3850UpgraderDlg::PostToWorker(UINT msg, WPARAM wParam, LPARAM lParam)
{
    // A set m_hWorker takes precedence and is posted to without the closing check; otherwise the
    // worker comes through the engine thread, and a successful WM_CLOSE post marks it closing so
    // worker() returns null from then on and nothing is posted to the deleted object.
    if (m_hWorker) {
        platform::PostMessage(m_hWorker, msg, wParam, lParam);
        return;
    }
    CUpgradeWorker* w = worker();
    if (!w)
        return;
    if (platform::PostMessage(w->hwnd(), msg, wParam, lParam) && msg == WM_CLOSE)
        m_bClosePosted = true;
}

void CWQ3850UpgraderDlg::ShutdownEngine()
{
    if (!m_pUpgradeProc)
        return;
    // Waits for the engine thread without blocking this thread's events: WM_CLOSE to a live
    // worker, or quit() on the thread when none could be posted to, makes the thread end, and the
    // finished signal stops the local loop.
    if (m_pUpgradeProc->isRunning()) {
        QEventLoop loop;
        // Queued so the quit runs on this thread's loop, although finished is emitted on the
        // engine thread.
        connect(m_pUpgradeProc.data(), &QThread::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        if (CUpgradeWorker* w = worker()) {
            if (platform::PostMessage(w->hwnd(), WM_CLOSE, 0, 0))
                m_bClosePosted = true;
        }
        if (!m_bClosePosted)
            m_pUpgradeProc->quit();
        // The worker's last log lines and its log window need this thread while it closes.
        // The thread object may delete itself inside the loop.
        if (!m_pUpgradeProc->isFinished())
            loop.exec();
        // Checked again because the thread object may have deleted itself in the loop.
        if (m_pUpgradeProc)
            m_pUpgradeProc->wait();
    }
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void CWQ3850UpgraderDlg::EnableControls(bool enable)
{
    // Exit, the downgrade box and the hidden buttons are not touched, so Exit stays usable during
    // an upgrade.
    m_btnPortSetup->setEnabled(enable);
    m_btnStart->setEnabled(enable);
    m_btnOpen->setEnabled(enable);
    m_editFilePath->setEnabled(enable);
    m_chkForcedBootloader->setEnabled(enable);
    m_chkForcedStack->setEnabled(enable);
}

void CWQ3850UpgraderDlg::SetDlgTitle(const QString& text)
{
    setWindowTitle(text + QLatin1Char(' ') + version());
}

void CWQ3850UpgraderDlg::SetDlgTitleWithPort()
{
    // The title and version, then " - " and the port name chosen last.
    setWindowTitle(QStringLiteral("%1 - %2").arg(appTitle() + QLatin1Char(' ') + version(), m_strPortName));
}

void CWQ3850UpgraderDlg::OnBnClickedStart() { StartUpgrade(); }

void CWQ3850UpgraderDlg::OnBnClickedOpen() { OpenFirmwareFile(); }

void CWQ3850UpgraderDlg::StartUpgrade()
{
    UpdateData(false);
    // An empty stored path only shows the select-firmware warning; nothing is posted to the
    // worker.
    if (m_strFilePath.isEmpty()) {
        LoadStringId(IDS_SELECT_FIRMWARE, &m_strSelectFirmwareMsg);
        QString caption;
        LoadStringId(IDS_UPGRADER_TITLE, &caption);
        platform::MessageBox(this, m_strSelectFirmwareMsg, caption, MB_OK | MB_ICONWARNING);
        return;
    }
    m_progress->setValue(0);
    UpdateData(true);
    // The worker's path is set directly on its object, not by a message, before the start message
    // is posted.
    if (CUpgradeWorker* w = worker())
        w->m_strFilePath = m_strFilePath;
    EnableControls(false);
    m_nForcedBootloader = m_chkForcedBootloader->isChecked() ? 1 : 0;
    m_nForcedStack = m_chkForcedStack->isChecked() ? 1 : 0;
    // The flags combine as bits: both boxes checked give FORCED_BOOTLOADER + FORCED_STACK and
    // neither gives 0; the controls stay disabled until the engine sends WM_USER_BTN_CTRL or
    // WM_USER_END.
    PostToWorker(WM_USER_UPGRADE_START, 0, m_nForcedBootloader * FORCED_BOOTLOADER + m_nForcedStack * FORCED_STACK);
}

bool CWQ3850UpgraderDlg::ChooseFirmwareFile(const QString& initialDir, QString* path)
{
    QFileDialog dlg(this);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setNameFilter(QStringLiteral("WQ-3850 Binary (*.nbf *.bin)"));
    dlg.setDefaultSuffix(QStringLiteral("bin"));
    const QFileInfo initial(initialDir);
    // A file path opens the dialog in its folder and a folder path in itself; an empty string
    // leaves the dialog's default folder.
    if (!initialDir.isEmpty())
        dlg.setDirectory(initial.isDir() ? initial.absoluteFilePath() : initial.absolutePath());
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return false;
    *path = dlg.selectedFiles().constFirst();
    return true;
}

void CWQ3850UpgraderDlg::OpenFirmwareFile()
{
    UpdateData(true);
    QString chosen;
    // Cancelling keeps the previous path; after a choice the path also goes to the worker, and
    // CheckSelectedFile's answer decides only whether the bar is reset to 0.
    if (!ChooseFirmwareFile(m_strFilePath, &chosen))
        return;
    m_strFilePath = chosen;
    CUpgradeWorker* w = worker();
    if (w)
        w->m_strFilePath = m_strFilePath;
    UpdateData(false);
    if (w && w->CheckSelectedFile()) {
        m_progress->setValue(0);
        UpdateData(false);
    }
}

void CWQ3850UpgraderDlg::OnBnClickedPortSetup()
{
    // Without a registry view given at construction, the system registry is listed.
    CAdmComSetup dlg(this, m_registry ? *m_registry : platform::SystemRegistry());
    if (dlg.DoModal() != IDOK)
        return;
    m_strSetupPort = dlg.m_strPort;
    // toInt gives 0 for text that is not a number; the value is passed to the worker by pointer.
    m_nSetupBaud = dlg.m_strBaud.toInt();
    m_bHwFlow = dlg.m_bFlowOn;
    if (CUpgradeWorker* w = worker())
        w->SelectPort(m_strSetupPort, &m_nSetupBaud, m_bHwFlow);
    m_strPortName = m_strSetupPort;
    SetDlgTitleWithPort();
    m_btnStart->setEnabled(true);
    m_stcStatus->setText(QStringLiteral("Ready to Start"));
}

void CWQ3850UpgraderDlg::OnBnClickedExit()
{
    // Confirmation is asked only while m_bUpgrading, which OnProgSetup sets for any range other
    // than the port check and OnUserEnd clears.
    if (m_bUpgrading) {
        QString question;
        LoadStringId(IDS_EXIT_CONFIRM, &question);
        if (platform::MessageBox(this, question, appTitle(), MB_YESNO) != IDYES)
            return;
    }
    if (!m_pUpgradeProc && !m_hWorker) {
        // No engine to wait for.
        m_bEnded = true;
        // m_bEnded is set first so that any later closeEvent is accepted.
        done(0);
        return;
    }
    // The window stays open until the worker's WM_USER_WORKER_EXIT arrives; when the worker is
    // reached through the engine thread, a second press after a successful post does nothing
    // because worker() then returns null.
    PostToWorker(WM_CLOSE, 0, 0);
}

void CWQ3850UpgraderDlg::OnBnClickedExitHidden() { PostToWorker(WM_CLOSE, 0, 0); }

void CWQ3850UpgraderDlg::OnAbout()
{
    CAboutDlg dlg(this);
    dlg.DoModal();
}

bool CWQ3850UpgraderDlg::OnCommand(int id)
{
    // Returns true for the ids it handles and false for any other.
    switch (id) {
    case ID_DEV_KEY_STEP1: OnDevKeyStep1(); return true;
    case ID_DEV_KEY_STEP2: OnDevKeyStep2(); return true;
    case ID_DEV_KEY_STEP3: OnDevKeyStep3(); return true;
    case ID_DEV_KEY_TOGGLE: OnDevKeyToggle(); return true;
    case ID_TOGGLE_LOG_WINDOW: OnToggleLogWindow(); return true;
    case ID_TOGGLE_DATA_DUMP: OnToggleDataDump(); return true;
    case IDM_ABOUTBOX: OnAbout(); return true;
    case 1003: StartUpgrade(); return true;
    case 1005: OnBnClickedExitHidden(); return true;
    default: return false;
    }
}

LRESULT CWQ3850UpgraderDlg::OnWorkerReady(WPARAM, LPARAM) { return 0; }

LRESULT CWQ3850UpgraderDlg::OnUserEnd(WPARAM, LPARAM)
{
    EnableControls(true);
    // The status line is set and m_bUpgrading cleared before the message box blocks, so Exit no
    // longer asks for confirmation while the box is open.
    OnStaticLogCtrl(0, IDS_UPGRADE_COMPLETE);
    m_bUpgrading = false;
    platform::MessageBox(this, QStringLiteral("%1 - Upgrade Complete").arg(m_strPortName), QStringLiteral("Information"),
                         MB_OK | MB_ICONINFORMATION);
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnProgSetup(WPARAM wParam, LPARAM lParam)
{
    // During the port check the range is 0 to 6*wParam-1 kept to 16 bits: wParam 12 gives 0..71,
    // while wParam 11000 gives 65999, which becomes 463.
    if (lParam == CHECK_COM_PORT_PART) {
        // A 16-bit range: the upper bound keeps its low 16 bits.
        const auto upper = static_cast<std::uint16_t>(6 * wParam - 1);
        m_progress->setRange(0, upper);
    } else {
        // Any other part marks an upgrade as running, so Exit asks for confirmation from now on;
        // for wParam up to INT_MAX both branches set the range 0..wParam.
        m_bUpgrading = true;
        if (wParam <= 32767u)
            m_progress->setRange(0, static_cast<int>(wParam));
        else
            m_progress->setRange(0, static_cast<int>(static_cast<std::uint32_t>(wParam)));
    }
    // Each new range restarts the bar at its minimum.
    m_progress->setValue(m_progress->minimum());
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnProgProc(WPARAM, LPARAM lParam)
{
    // The bar clamps a position outside its range, as the Windows control does.
    const int pos = static_cast<int>(std::clamp<LPARAM>(lParam, m_progress->minimum(), m_progress->maximum()));
    m_progress->setValue(pos);
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnStaticLogCtrl(WPARAM, LPARAM lParam)
{
    QString text;
    // An id missing from the string table shows its number, as in "[4242]static log error occur".
    if (!LoadStringId(static_cast<UINT>(lParam), &text))
        text = QStringLiteral("[%1]static log error occur").arg(static_cast<int>(lParam));
    m_stcStatus->setText(text);
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnBtnCtrl(WPARAM wParam, LPARAM lParam)
{
    // Any wParam other than BTN_ENABLE disables; a nonzero lParam is a string id shown after the
    // port name in a box titled with the port.
    EnableControls(wParam == BTN_ENABLE);
    if (lParam != 0) {
        QString text;
        if (!LoadStringId(static_cast<UINT>(lParam), &text))
            text = QStringLiteral("[%1]unknown error occur").arg(static_cast<int>(lParam));
        platform::MessageBox(this, QStringLiteral("%1 - %2").arg(m_strPortName, text), m_strPortName,
                             MB_OK | MB_ICONINFORMATION);
    }
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnWorkerExit(WPARAM, LPARAM)
{
    // Counts the exits, joins the engine thread, and sets m_bEnded so closeEvent accepts from now
    // on.
    ++m_nWorkerExitCount;
    if (m_pUpgradeProc)
        m_pUpgradeProc->wait();
    m_bEnded = true;
    // Ends the modal loop once this handler has returned.
    QMetaObject::invokeMethod(this, [this] { done(0); }, Qt::QueuedConnection);
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnPortSelected(WPARAM wParam, LPARAM)
{
    // wParam carries a pointer to the sender's QString, read during this call; a null pointer
    // keeps the previous port name but still enables Start.
    if (const auto* port = reinterpret_cast<const QString*>(wParam))
        m_strPortName = *port;
    SetDlgTitleWithPort();
    m_btnStart->setEnabled(true);
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnHwFlowSelected(WPARAM wParam, LPARAM)
{
    // A null pointer leaves m_bHwFlow unchanged.
    if (const auto* flow = reinterpret_cast<const bool*>(wParam))
        m_bHwFlow = *flow;
    return 0;
}

LRESULT CWQ3850UpgraderDlg::OnDeviceCount(WPARAM wParam, LPARAM)
{
    const int count = static_cast<int>(wParam);
    // Exactly one device enables Start and Open and answers TRUE; zero or a negative count shows
    // the not-connected text and more than one the multiple-devices text, and both of those answer
    // FALSE.
    if (count == 1) {
        m_btnStart->setEnabled(true);
        m_btnOpen->setEnabled(true);
        return TRUE;
    }
    QString text;
    LoadStringId(count > 1 ? IDS_MULTIPLE_DEVICES : IDS_DEVICE_NOT_CONNECTED, &text);
    platform::MessageBox(this, text, appTitle(), MB_OK | MB_ICONWARNING);
    return FALSE;
}

LRESULT CWQ3850UpgraderDlg::OnAskYesNo(WPARAM, LPARAM lParam)
{
    QString text;
    // The answer is always IDYES or IDNO; an unknown id asks with the unknown-error text.
    if (!LoadStringId(static_cast<UINT>(lParam), &text))
        LoadStringId(IDS_UNKNOWN_ERROR, &text);
    return platform::MessageBox(this, text, appTitle(), MB_YESNO | MB_ICONQUESTION) == IDYES ? IDYES : IDNO;
}

void CWQ3850UpgraderDlg::OnTimer(UINT_PTR nIDEvent)
{
    // When the chord timer fires, every step is forgotten and the timer stopped, so the chord must
    // start over with its first key.
    if (nIDEvent == IDT_DEV_KEY_TIMEOUT) {
        m_bDevKeyStep1 = m_bDevKeyStep2 = m_bDevKeyStep3 = false;
        m_wnd->killTimer(IDT_DEV_KEY_TIMEOUT);
    }
}

void CWQ3850UpgraderDlg::OnDevKeyStep1()
{
    // The first key is accepted at any time and restarts the timeout; it does not clear later
    // steps already set.
    m_bDevKeyStep1 = true;
    m_wnd->setTimer(IDT_DEV_KEY_TIMEOUT, kDevKeyTimeoutMs);
}

void CWQ3850UpgraderDlg::OnDevKeyStep2()
{
    // Each later step needs the earlier ones and restarts the same timer, so each key must follow
    // the previous one within kDevKeyTimeoutMs.
    if (!m_bDevKeyStep1)
        return;
    m_wnd->killTimer(IDT_DEV_KEY_TIMEOUT);
    m_wnd->setTimer(IDT_DEV_KEY_TIMEOUT, kDevKeyTimeoutMs);
    m_bDevKeyStep2 = true;
}

void CWQ3850UpgraderDlg::OnDevKeyStep3()
{
    if (!m_bDevKeyStep1 || !m_bDevKeyStep2)
        return;
    m_wnd->setTimer(IDT_DEV_KEY_TIMEOUT, kDevKeyTimeoutMs);
    m_bDevKeyStep3 = true;
}

void CWQ3850UpgraderDlg::OnDevKeyToggle()
{
    if (!m_bDevKeyStep1 || !m_bDevKeyStep2 || !m_bDevKeyStep3)
        return;
    // On success the steps and the timer are cleared, so the next toggle needs the whole chord
    // again.
    m_wnd->killTimer(IDT_DEV_KEY_TIMEOUT);
    m_bDevKeyStep1 = m_bDevKeyStep2 = m_bDevKeyStep3 = false;
    SetDevMode(m_nDevMode != 1);
}

void CWQ3850UpgraderDlg::SetDevMode(bool on)
{
    // Both ways clear the forced boxes, so no forced flag survives a mode change, then resize the
    // window, retitle it and tell the worker the new mode; turning the mode off does not hide Port
    // Setup.
    if (on) {
        m_chkForcedBootloader->setEnabled(true);
        m_chkForcedStack->setEnabled(true);
        m_btnPortSetup->show();
        m_chkForcedBootloader->show();
        m_chkForcedStack->show();
        m_chkForcedStack->setChecked(false);
        m_chkForcedBootloader->setChecked(false);
        SetOuterSize(kWindowWidth, kDevWindowHeight);
        m_nDevMode = 1;
        SetDlgTitle(QString::fromLatin1(kDevTitle));
        PostToWorker(WM_USER_DEV_MODE, 0, DEV_MODE_ON);
    } else {
        m_chkForcedBootloader->setEnabled(false);
        m_chkForcedStack->setEnabled(false);
        m_chkForcedStack->setChecked(false);
        m_chkForcedBootloader->setChecked(false);
        m_chkForcedBootloader->hide();
        m_chkForcedStack->hide();
        SetOuterSize(kWindowWidth, kWindowHeight);
        m_nDevMode = 0;
        SetDlgTitle(appTitle());
        PostToWorker(WM_USER_DEV_MODE, 0, DEV_MODE_OFF);
    }
}

void CWQ3850UpgraderDlg::OnToggleLogWindow() { PostToWorker(WM_USER_LOG_WND_CTRL, 0, LOG_WND_SHOW_HIDE); }

void CWQ3850UpgraderDlg::OnToggleDataDump()
{
    // The data-dump toggle acts only in developer mode; the log window toggle acts in both modes.
    if (m_nDevMode != 0)
        PostToWorker(WM_USER_LOG_WND_CTRL, 0, DATA_DUMP_TOGGLE);
}

bool CWQ3850UpgraderDlg::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the application, the filter sees keys for every widget; it acts only on key
    // presses inside this window, so other windows such as the log window keep their keys.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()
        || static_cast<QWidget*>(watched)->window() != this)
        return QDialog::eventFilter(watched, event);

    const auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers mods =
        key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier);
    // Only Ctrl with no other modifier counts: with chord keys "QWER", Ctrl+W is step two, and a
    // chord letter T or D shadows the Ctrl+T or Ctrl+D toggle because the chord loop runs first.
    if (!m_hAccel.isEmpty() && mods == Qt::ControlModifier) {
        // The table's order: the four chords, then Ctrl+T and Ctrl+D; the first entry wins.
        static constexpr int kChordCommands[] = {ID_DEV_KEY_STEP1, ID_DEV_KEY_STEP2, ID_DEV_KEY_STEP3,
                                                 ID_DEV_KEY_TOGGLE};
        for (int i = 0; i < m_hAccel.size() && i < 4; ++i) {
            if (key->key() == Qt::Key_A + (m_hAccel.at(i).unicode() - u'A')) {
                OnCommand(kChordCommands[i]);
                return true;
            }
        }
        if (key->key() == Qt::Key_T) {
            OnCommand(ID_TOGGLE_DATA_DUMP);
            return true;
        }
        if (key->key() == Qt::Key_D) {
            OnCommand(ID_TOGGLE_LOG_WINDOW);
            return true;
        }
    }
    // Enter and Escape are swallowed with any modifiers, so neither a default button nor reject()
    // acts on them.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape)
        return true;
    // Alt+F4 is intercepted and routed through the exit confirmation.
    if (key->key() == Qt::Key_F4 && mods == Qt::AltModifier) {
        OnBnClickedExit();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CWQ3850UpgraderDlg::closeEvent(QCloseEvent* event)
{
    // The window may close only after the engine has ended or when there was none; otherwise the
    // close is refused and handled as Exit.
    if (m_bEnded) {
        event->accept();
        return;
    }
    event->ignore();
    OnBnClickedExit();
}

void CWQ3850UpgraderDlg::reject()
{
    // Esc does not close the window; only the end of the engine thread does.
}

// accept() is empty as well, so done() is the only way the modal loop ends.
void CWQ3850UpgraderDlg::accept() { }

namespace {

// Dropped files are only read, so a drag source must never take them as moved.
void acceptAsCopy(QDropEvent* event)
{
    // Drags without URLs, or without copy among the allowed actions, stay unaccepted and the drop
    // is refused.
    if (!event->mimeData()->hasUrls() || !(event->possibleActions() & Qt::CopyAction))
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

} // namespace

void CWQ3850UpgraderDlg::dragEnterEvent(QDragEnterEvent* event) { acceptAsCopy(event); }

void CWQ3850UpgraderDlg::dragMoveEvent(QDragMoveEvent* event) { acceptAsCopy(event); }

void CWQ3850UpgraderDlg::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    // Read from the last to the first, so the first file of the drop remains.
    for (auto it = urls.crbegin(); it != urls.crend(); ++it) {
        // Non-local URLs are skipped; the path box and m_strFilePath end up with the first local
        // file, and the worker learns of it only at Start or Open.
        if (!it->isLocalFile())
            continue;
        m_strFilePath = it->toLocalFile();
        m_editFilePath->setText(m_strFilePath);
    }
    acceptAsCopy(event);
}

void CWQ3850UpgraderDlg::mousePressEvent(QMouseEvent* event)
{
    // A press inside the link frame arms it; the address opens only if the release is also inside,
    // so a press dragged out cancels.
    if (event->button() == Qt::LeftButton && m_stcLink->geometry().contains(event->position().toPoint()))
        m_bLinkArmed = true;
    QDialog::mousePressEvent(event);
}

void CWQ3850UpgraderDlg::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        const bool inside = m_stcLink->geometry().contains(event->position().toPoint());
        if (inside && m_bLinkArmed) {
            // The address is read from the settings at each click; an empty or absent value opens
            // nothing.
            const QString address = QSettings(QStringLiteral("Orva"), appTitle())
                                        .value(QLatin1String(kSettingLinkAddress))
                                        .toString();
            if (!address.isEmpty())
                QDesktopServices::openUrl(QUrl::fromUserInput(address));
        }
        m_bLinkArmed = false;
    }
    QDialog::mouseReleaseEvent(event);
}
