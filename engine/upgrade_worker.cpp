/*
 * Implements the engine thread's worker window: it registers one handler per message, keeps the
 * run state, ends runs in Disconnect, and owns a peer window on the GUI thread that holds the log
 * window. Each Log call is a send to the worker itself, whose handler appends the line to the log
 * window's store. Calls that must touch widgets go through RunOnGuiThread, which sends a function
 * pointer to the peer and waits. The peer is made on the GUI thread by a factory window created at
 * application start-up. It is deleted directly when released on its own thread, or told by a
 * posted PEER_DESTROY to destroy itself otherwise.
 */
#include "engine/upgrade_worker.h"

#include "engine/atlog.h"
#include "platform/messagebox.h"

#include <QApplication>
#include <QThread>

#include <atomic>
#include <climits>

namespace {

// Private to the worker and its GUI-thread windows.
constexpr UINT PEER_CALL = WM_USER + 100;     // sent: wParam = const std::function<LRESULT()>*
// PEER_DESTROY is posted rather than sent, so the releasing thread does not wait for the GUI
// thread.
constexpr UINT PEER_DESTROY = WM_USER + 101;  // posted
constexpr UINT FACTORY_CREATE = WM_USER + 102;  // sent: wParam = worker HWND; returns the peer

// The value of a decimal text as a C runtime's atoi reads it: leading blanks, a sign,
// then digits up to the first other character; 0 without digits.
int DecimalValue(const QString& text)
{
    // For example, " -42x" skips the blank, takes the sign, reads 4 and 2, stops at x and returns
    // -42; "abc" returns 0.
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        negative = text[i++] == QLatin1Char('-');
    long long value = 0;
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        value = value * 10 + (text[i].unicode() - '0');
        // The value is checked after each digit, so a long digit string clamps instead of
        // overflowing: "99999999999" gives INT_MAX, and "-99999999999" gives INT_MIN.
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

// The worker's window on the GUI thread: runs calls for the engine thread there (the log
// window, the port setup dialog) and owns the log window.
class CUpgradeWorker::GuiPeer : public platform::Window {
public:
    // The log window is made here, on the GUI thread, with the worker's handle; the peer deletes
    // it in its destructor.
    explicit GuiPeer(platform::HWND worker) : m_log(new CATLog(worker))
    {
        on(PEER_CALL, [](WPARAM wParam, LPARAM) -> LRESULT {
            // wParam points to a std::function on the sender's stack. That only works because
            // PEER_CALL is sent, so the sender waits until the call returns. A null pointer
            // answers 0.
            const auto* fn = reinterpret_cast<const std::function<LRESULT()>*>(wParam);
            return fn ? (*fn)() : 0;
        });
        on(PEER_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
            destroyWindow();
            return 0;
        });
    }
    ~GuiPeer() override { delete m_log; }

    CATLog* const m_log;
};

namespace {

// Made on the GUI thread when the application starts, so an engine thread can have its
// GUI-thread peer made there by a send, which cannot deadlock with a GUI thread that is
// itself waiting in a send to the engine.
std::atomic<platform::HWND> g_peerFactory{nullptr};

// The factory is parented to the application object, so it lives on the GUI thread and is deleted
// with the application.
class PeerFactory : public platform::Window {
public:
    explicit PeerFactory(QObject* parent) : platform::Window(parent)
    {
        // wParam carries the worker's handle; the returned LRESULT is the new peer's address,
        // which CreateLogWindow reads back.
        on(FACTORY_CREATE, [](WPARAM wParam, LPARAM) -> LRESULT {
            return reinterpret_cast<LRESULT>(new CUpgradeWorker::GuiPeer(reinterpret_cast<platform::HWND>(wParam)));
        });
    }
};

void createPeerFactory()
{
    // Only a widget application gets a factory; under a plain QCoreApplication, g_peerFactory
    // stays null.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        g_peerFactory = (new PeerFactory(QCoreApplication::instance()))->hwnd();
}

}  // namespace

// Qt runs createPeerFactory when the QCoreApplication is constructed, on the thread that
// constructs it.
Q_COREAPP_STARTUP_FUNCTION(createPeerFactory)

CUpgradeWorker::CUpgradeWorker(platform::HWND dlg, platform::RegistryView& registry)
    : PortDiscovery(*this, registry), FrameProtocol(this), m_pDlg(dlg), m_registryView(registry)
{
    setObjectName(QString::fromLatin1(kTitle));

    // The handlers are registered before CreateLogWindow below, because the first Log already
    // sends WM_USER_LOG_MSG to this window.
    on(WM_USER_LOG_MSG, [this](WPARAM w, LPARAM l) { return OnLogMsg(w, l); });
    on(WM_USER_LOG_TX, [this](WPARAM w, LPARAM l) { return OnLogTx(w, l); });
    on(WM_USER_LOG_RX, [this](WPARAM w, LPARAM l) { return OnLogRx(w, l); });
    on(WM_USER_LOG_WND_CTRL, [this](WPARAM w, LPARAM l) { return OnLogWndCtrl(w, l); });
    on(WM_USER_DEV_MODE, [this](WPARAM w, LPARAM l) { return OnDevMode(w, l); });
    on(WM_USER_PORT_SETUP, [this](WPARAM w, LPARAM l) { return OnPortSetup(w, l); });
    on(WM_USER_UPGRADE_START, [this](WPARAM w, LPARAM l) { return OnStartUpgrade(w, l); });
    on(WM_USER_DEVICE_CHECK, [this](WPARAM w, LPARAM l) { return OnStartDeviceCheck(w, l); });
    on(WM_USER_COM_EVENT, [this](WPARAM w, LPARAM l) { return OnComEvent(w, l); });
    on(WM_TIMER, [this](WPARAM w, LPARAM) -> LRESULT {
        OnTimer(static_cast<UINT_PTR>(w));
        return 0;
    });
    on(WM_CLOSE, [this](WPARAM, LPARAM) -> LRESULT {
        destroyWindow();
        return 0;
    });

    // These option fields are set once here, because InitVariables does not reset them.
    // m_bUseConfiguredPort starts true.
    m_nDevMode = 0;
    m_nForcedBootloader = 0;
    m_nForcedStack = 0;
    m_bImageFileOpen = false;
    m_bDeviceFound = false;
    m_bUseConfiguredPort = true;

    InitVariables();
    m_portList.clear();

    // The log window has to exist before the first Log; without it, AppendLog drops the line.
    CreateLogWindow();
    Log(QStringLiteral("Initalization.\r\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
}

CUpgradeWorker::~CUpgradeWorker()
{
    // The writer thread is stopped before the reader is halted; the image buffers and the GUI peer
    // go afterwards.
    m_com.StopWriteThread();
    // The port itself stays open here; the process ends soon after.
    m_com.HaltReaderThread();
    ReleaseImage();
    // This returns at once when onDestroy has already released the peer.
    ReleaseLogWindow();
}

void CUpgradeWorker::onDestroy()
{
    ReleaseLogWindow();
}

// Resets the per-run state, including the port lists and the image variables. The port choice
// (name, rates, flow), the developer mode and the forced options survive it, and so does
// m_nAtPhase.
void CUpgradeWorker::InitVariables()
{
    m_bLogWndShown = false;
    m_bDataDump = false;
    m_bUpgradeStarted = false;
    m_bDirectMode = false;
    m_bDeviceCheckOnly = false;
    m_portList.clear();
    FTDIPortPathInfo.clear();
    FTDIPortNameInfo.clear();
    m_nCurConnectRetry = 0;
    m_nAtRetryCount = 0;
    m_nBootLoaderRetry = 0;
    m_nMpuResetRetry = 0;
    m_bReopenPending = false;
    m_bBinaryStage = false;
    InitImageVariables();
    m_nCurDataCount = 0;
}

// For example, "\\.\COM3" loses four characters and gives "COM3", "/dev/ttyUSB0" gives "ttyUSB0",
// and any other name is returned unchanged.
QString CUpgradeWorker::DisplayPortName(const QString& port)
{
    if (port.startsWith(QLatin1Char('\\')))
        return port.mid(4);
    if (port.startsWith(QLatin1String("/dev/")))
        return port.mid(5);
    return port;
}

void CUpgradeWorker::SetEngineTimer(UINT_PTR id, UINT elapseMs)
{
    Log(QString::fromLatin1(EngineTimerName(id)) + QStringLiteral(" timer set\n"), LOG_COLOR_TIMER, LOG_KIND_MSG);
    // m_timerPeriod, when set, chooses the period. When it is empty,
    // SetEngineTimer(IDT_CONNECT_RESPONSE, 1000) uses 1000 ms.
    setTimer(id, m_timerPeriod ? m_timerPeriod(id, elapseMs) : elapseMs);
}

void CUpgradeWorker::KillEngineTimer(UINT_PTR id)
{
    Log(QString::fromLatin1(EngineTimerName(id)) + QStringLiteral(" timer kill\n"), LOG_COLOR_TIMER, LOG_KIND_MSG);
    killTimer(id);
}

void CUpgradeWorker::Disconnect(int idsMessage)
{
    // Only a successful close forgets the binary and target versions here; InitVariables below
    // clears all version records anyway.
    if (m_com.m_hComm != INVALID_HANDLE_VALUE) {
        if (m_com.ClosePort()) {
            Log(DisplayPortName(m_strPortName) + QStringLiteral(" Port Closed\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
            m_binaryBsp = {};
            m_targetBsp = {};
            m_binaryStack = {};
            m_targetStack = {};
        } else {
            Log(QStringLiteral("[%1] close fail").arg(DisplayPortName(m_strPortName)), LOG_COLOR_ERROR, LOG_KIND_MSG);
        }
    } else {
        // The run's last open may still be in the driver.
        m_com.CancelOpen();
    }
    // m_nAtPhase is reset here because InitVariables leaves it alone.
    m_nAtPhase = 0;
    m_bBinaryStage = false;

    // The image buffers are freed, so the next start reads the file again.
    ReleaseImage();
    InitVariables();

    // Each timer is logged as killed, even when this runs off the engine thread and none is
    // actually killed.
    for (UINT_PTR id : {IDT_BOOT_LOADER_TIMER_TEMP, IDT_CONNECT_RESPONSE, IDT_WAIT_COM_RESTORE, IDT_SETUP_RESPONSE,
                        IDT_WRITE_RESPONSE, IDT_PORT_SEARCH, IDT_FINISH_RESPONSE}) {
        Log(QString::fromLatin1(EngineTimerName(id)) + QStringLiteral(" timer kill\n"), LOG_COLOR_TIMER, LOG_KIND_MSG);
        // Timers belong to the engine thread; on the window's thread (file check) none runs.
        if (QThread::currentThread() == thread())
            killTimer(id);
    }

    Log(QStringLiteral("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[%1]\n").arg(idsMessage), LOG_COLOR_NORMAL,
        LOG_KIND_MSG);
    // -1 means no button message. Any other value is sent, so this thread waits until the upgrader
    // window has handled it.
    if (idsMessage != -1)
        platform::SendMessage(m_pDlg, WM_USER_BTN_CTRL, BTN_ENABLE, static_cast<LPARAM>(idsMessage));
}

// This is posted, unlike Disconnect's send, so the caller does not wait for the window.
void CUpgradeWorker::PostBtnCtrl(WPARAM wParam, LPARAM idsMessage)
{
    platform::PostMessage(m_pDlg, WM_USER_BTN_CTRL, wParam, idsMessage);
}

void CUpgradeWorker::ShowBinaryVersionBox(const QString& text)
{
    platform::MessageBox(nullptr, text, QCoreApplication::applicationName(), MB_OK | MB_ICONINFORMATION);
}

void CUpgradeWorker::CreateLogWindow()
{
    // A second call does nothing once a peer exists.
    if (m_guiPeer)
        return;
    // The factory is reached by a send, so this thread waits while the GUI thread makes the peer
    // and returns its address.
    m_guiPeer = reinterpret_cast<GuiPeer*>(
        platform::SendMessage(g_peerFactory.load(), FACTORY_CREATE, reinterpret_cast<WPARAM>(hwnd()), 0));
    // Without a peer, m_logDlg and m_hGuiPeer stay null: AppendLog then drops lines, and
    // RunOnGuiThread answers 0.
    if (m_guiPeer) {
        m_logDlg = m_guiPeer->m_log;
        m_hGuiPeer = m_guiPeer->hwnd();
        // The log window is placed and hidden on the GUI thread, because it is a widget.
        RunOnGuiThread([log = m_logDlg]() -> LRESULT {
            log->setGeometry(CATLog::kLeft, CATLog::kTop, CATLog::kWidth, CATLog::kHeight);
            log->hide();
            return 1;
        });
    }
    m_bLogWndShown = false;
}

void CUpgradeWorker::ReleaseLogWindow()
{
    if (!m_guiPeer)
        return;
    // Either way, the handles are cleared at once, so no later call reaches the released peer.
    if (QThread::currentThread() == m_guiPeer->thread())
        delete m_guiPeer;
    else
        platform::PostMessage(m_hGuiPeer, PEER_DESTROY, 0, 0);
    m_guiPeer = nullptr;
    m_hGuiPeer = nullptr;
    m_logDlg = nullptr;
}

LRESULT CUpgradeWorker::RunOnGuiThread(const std::function<LRESULT()>& fn)
{
    if (!m_hGuiPeer)
        return 0;
    // fn's address travels in wParam; because this is a send, fn outlives the call on the GUI
    // thread.
    return platform::SendMessage(m_hGuiPeer, PEER_CALL, reinterpret_cast<WPARAM>(&fn), 0);
}

void CUpgradeWorker::Log(const QString& text, COLORREF colour, int kind)
{
    UINT msg = 0;
    switch (kind) {
    case LOG_KIND_TX: msg = WM_USER_LOG_TX; break;
    case LOG_KIND_RX: msg = WM_USER_LOG_RX; break;
    case LOG_KIND_MSG: msg = WM_USER_LOG_MSG; break;
    default: return;
    }
    // A send answered with 0 means the line was not taken, and a box is raised for it.
    if (platform::SendMessage(hwnd(), msg, reinterpret_cast<WPARAM>(&text), static_cast<LPARAM>(colour)) == 0)
        platform::MessageBox(nullptr, QStringLiteral("SendMessage fail"), QCoreApplication::applicationName(), MB_OK);
}

void CUpgradeWorker::AppendLog(WPARAM text, COLORREF colour, int kind)
{
    // The entry goes into the log window's store here, on this thread; the window shows it
    // from there on the GUI thread, so the sender waits for this thread only.
    if (m_logDlg)
        m_logDlg->AddLog(*reinterpret_cast<const QString*>(text), colour, kind);
}

LRESULT CUpgradeWorker::OnLogMsg(WPARAM wParam, LPARAM lParam)
{
    // A null text pointer answers 0, which Log treats as a failed send.
    if (!wParam)
        return 0;
    AppendLog(wParam, static_cast<COLORREF>(lParam), LOG_KIND_MSG);
    return 1;
}

LRESULT CUpgradeWorker::OnLogTx(WPARAM wParam, LPARAM lParam)
{
    if (!wParam)
        return 0;
    AppendLog(wParam, static_cast<COLORREF>(lParam), LOG_KIND_TX);
    return 1;
}

LRESULT CUpgradeWorker::OnLogRx(WPARAM wParam, LPARAM lParam)
{
    if (!wParam)
        return 0;
    AppendLog(wParam, static_cast<COLORREF>(lParam), LOG_KIND_RX);
    return 1;
}

void CUpgradeWorker::ShowLogWindow(bool show)
{
    // m_logDlg is read inside the call on the GUI thread, so a null window is skipped there.
    RunOnGuiThread([this, show]() -> LRESULT {
        if (m_logDlg)
            m_logDlg->setVisible(show);
        return 1;
    });
}

LRESULT CUpgradeWorker::OnLogWndCtrl(WPARAM, LPARAM lParam)
{
    // Hiding always works, but showing needs developer mode (m_nDevMode 1). The data-dump flag
    // toggles only in developer mode, and any other lParam does nothing.
    if (lParam == LOG_WND_SHOW_HIDE) {
        if (m_bLogWndShown) {
            ShowLogWindow(false);
            m_bLogWndShown = false;
        } else if (m_nDevMode == 1) {
            ShowLogWindow(true);
            m_bLogWndShown = true;
        }
    } else if (lParam == DATA_DUMP_TOGGLE) {
        if (m_nDevMode == 1)
            m_bDataDump = !m_bDataDump;
    }
    return 0;
}

LRESULT CUpgradeWorker::OnDevMode(WPARAM, LPARAM lParam)
{
    // Any lParam other than DEV_MODE_OFF or DEV_MODE_ON leaves the mode unchanged.
    if (lParam == DEV_MODE_OFF)
        m_nDevMode = 0;
    else if (lParam == DEV_MODE_ON)
        m_nDevMode = 1;
    return 0;
}

LRESULT CUpgradeWorker::OnPortSetup(WPARAM, LPARAM)
{
    // The flag is set first so that a cancelled dialog can clear it below, which makes the next
    // start scan.
    m_bUseConfiguredPort = true;

    // The dialog is a widget: it runs on the GUI thread while this thread waits.
    QString port;
    QString baud;
    bool hwFlow = false;
    const LRESULT answer = RunOnGuiThread([&]() -> LRESULT {
        // Without a dialog function, or on its refusal, the answer is IDCANCEL. Without a GUI
        // peer, RunOnGuiThread answers 0, which also takes the cancel branch.
        const bool ok = m_portSetupDialog && m_portSetupDialog(m_registryView, &port, &baud, &hwFlow);
        return ok ? IDOK : IDCANCEL;
    });

    if (answer == IDOK) {
        m_strPortName = port;
        // The rate text is read as atoi would read it: "460800" gives 460800, " 115200bps" gives
        // 115200, and an empty text gives 0.
        m_nBaudRate = DecimalValue(baud);
        m_bHwFlow = hwFlow;
        Log(QStringLiteral("[%1]port, [%2]baud rate, HW Flow %3 selected\n")
                .arg(m_strPortName, QString::number(m_nBaudRate), m_bHwFlow ? QStringLiteral("ON") : QStringLiteral("OFF")),
            LOG_COLOR_NORMAL, LOG_KIND_MSG);
        m_nSelectedBaud = m_nBaudRate;
        // The window gets pointers to the worker's own fields and reads them while this thread
        // waits in the send.
        platform::SendMessage(m_pDlg, WM_USER_PORT_SELECTED, reinterpret_cast<WPARAM>(&m_strPortName),
                              reinterpret_cast<LPARAM>(&m_nBaudRate));
        platform::SendMessage(m_pDlg, WM_USER_HWFLOW_SELECTED, reinterpret_cast<WPARAM>(&m_bHwFlow), 0);
    } else {
        m_bUseConfiguredPort = false;
    }
    return 0;
}
