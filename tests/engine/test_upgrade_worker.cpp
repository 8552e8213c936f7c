// The engine thread and its worker window: start and end handshake, developer mode and
// the log window switch, the dump toggle, the port setup request, the log call from
// several threads, and the worker's own bookkeeping.
#include "engine/atlog.h"
#include "engine/messages.h"
#include "engine/upgrade_proc.h"
#include "engine/upgrade_worker.h"
#include "platform/messagebox.h"
#include "upgrader/adm_com_setup.h"
#include "tests/support/modal_driver.h"
#include "tests/support/spin_until.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Drives the engine thread and its worker window from the GUI thread, with a recorder window
// standing in for the upgrader window, and checks both what the worker posts back and what it
// writes to its log window. The Engine fixture starts a CUpgradeProc, waits for the worker's ready
// message, then reaches the worker by blocking sends and posts; TearDown posts WM_CLOSE and waits
// for the thread to finish before deleting it. Table-driven cases walk sequences of
// developer-mode, log-window and dump messages and check the flags after every step. LocalWorker
// builds a worker on the GUI thread, so its handlers run as plain calls, for block counts, resets
// and destruction.
constexpr int kWaitMs = 10000;

// One recorded message; for the two selection messages the values behind the pointers are copied
// when the message arrives, because wParam and lParam carry only addresses of the worker's
// members.
struct Message {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    QString port;  // WM_USER_PORT_SELECTED: the text behind wParam
    int baud = 0;  // WM_USER_PORT_SELECTED: the value behind lParam
    bool flow = false;  // WM_USER_HWFLOW_SELECTED: the value behind wParam
};

// Stands in for the upgrader window on the GUI thread.
class DlgRecorder : public platform::Window {
public:
    // Posted only by flush(); tests check that it is the last recorded message, which shows that
    // nothing else arrived after the flush.
    static constexpr UINT kMarker = WM_USER + 999;

    // Records each message in arrival order and returns 1 for every one. The pointers are
    // dereferenced at once, so a test sees the values as they were when the message was handled,
    // not whatever the worker holds at that address later.
    LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        // Messages without pointers keep an empty port, baud 0 and flow false, so a wrong message
        // number cannot pass a value check by accident.
        Message m{msg, wParam, lParam, {}, 0, false};
        if (msg == WM_USER_PORT_SELECTED) {
            m.port = *reinterpret_cast<const QString*>(wParam);
            m.baud = *reinterpret_cast<const int*>(lParam);
        } else if (msg == WM_USER_HWFLOW_SELECTED) {
            m.flow = *reinterpret_cast<const bool*>(wParam);
        }
        messages.push_back(m);
        return 1;
    }

    // Matches on the message number only; wParam and lParam are ignored.
    int count(UINT msg) const
    {
        int n = 0;
        for (const Message& m : messages)
            n += m.msg == msg;
        return n;
    }
    // Returns the first match, or nullptr when none was recorded. The pointer points into
    // messages, so any later push_back can invalidate it.
    const Message* find(UINT msg) const
    {
        for (const Message& m : messages)
            if (m.msg == msg)
                return &m;
        return nullptr;
    }
    // Runs the GUI event loop through QTest::qWaitFor until at least n messages of that number are
    // recorded, and returns false once kWaitMs has passed.
    bool waitFor(UINT msg, int n = 1) { return QTest::qWaitFor([&] { return count(msg) >= n; }, kWaitMs); }
    // Every post made to this window before the marker has arrived once the marker has.
    bool flush()
    {
        // Counting the markers first lets flush be called more than once in a test: a second call
        // waits for two markers, not for the one that is already there.
        const int n = count(kMarker);
        platform::PostMessage(hwnd(), kMarker, 0, 0);
        return waitFor(kMarker, n + 1);
    }

    // Filled by windowProc on the GUI thread and read and cleared by the tests on that same
    // thread.
    std::vector<Message> messages;
};

// Builds a fixture registry in which the SERIALCOMM key holds one value per port, under a
// device-style value name, with the port name as its data. Given ttyUSB10, ttyS3, ttyUSB9, the
// port setup dialog below lists ttyS3, ttyUSB9, ttyUSB10, so the order here does not decide the
// order there.
std::shared_ptr<platform::RegistrySource> serialPorts(const QStringList& ports)
{
    platform::RegistryTree tree;
    // The key is created even for an empty list, so the registry of LocalWorker has the key but no
    // ports.
    tree.key(QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    for (const QString& port : ports)
        tree.setString(QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM"), QStringLiteral("\\Device\\test\\") + port,
                       port);
    return platform::MakeFixtureRegistry(std::move(tree));
}

// Plain text of the log window's editor, or an empty string when m_logDlg is null, so checks made
// after the window has gone do not dereference null.
QString logText(const CUpgradeWorker& worker)
{
    return worker.m_logDlg ? worker.m_logDlg->richEdit()->toPlainText() : QString();
}

// An engine thread with its worker, talking to a recorder in place of the upgrader window.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // The recorder window, registry and dialog function are wired in before resume, and the call
    // then blocks until the worker posts WM_USER_WORKER_READY; only after that are worker() and
    // its hwnd usable. With autoDelete the thread object frees itself, which is why guard, a
    // QPointer, is kept next to the raw pointer.
    void start(bool autoDelete = false)
    {
        proc = new CUpgradeProc;
        proc->m_pDlg = dlg.hwnd();
        // registry is a fixture member, so this address stays valid for as long as the engine
        // runs.
        proc->m_pRegistry = &registry;
        proc->m_portSetupDialog = RunPortSetupDialog;
        proc->m_bAutoDelete = autoDelete;
        guard = proc;
        proc->resume();
        ASSERT_TRUE(dlg.waitFor(WM_USER_WORKER_READY));
        worker = proc->worker();
        ASSERT_NE(worker, nullptr);
        hwnd = worker->hwnd();
    }

    // Only a thread that is still running gets WM_CLOSE; the wait ends when it finishes or when a
    // self-deleting object has vanished. The object is deleted here only when it does not free
    // itself. The message box hook is cleared so that a hook capturing a test's locals does not
    // outlive them.
    void TearDown() override
    {
        if (guard && guard->isRunning()) {
            platform::PostMessage(hwnd, WM_CLOSE, 0, 0);
            EXPECT_TRUE(QTest::qWaitFor([&] { return !guard || guard->isFinished(); }, kWaitMs));
        }
        // guard is checked first because, with auto-delete, proc may already be freed, and reading
        // m_bAutoDelete needs a live object.
        if (guard && !proc->m_bAutoDelete)
            delete proc;
        platform::SetMessageBoxHook({});
    }

    // Blocking cross-thread send to the worker window; it returns the handler's result.
    LRESULT send(UINT msg, WPARAM wParam, LPARAM lParam) { return platform::SendMessage(hwnd, msg, wParam, lParam); }

    // A send that returns after every earlier post of this thread to the worker has been
    // handled, unless that handler is itself waiting in a send to this thread.
    void sync() { send(WM_USER_DEV_MODE, 0, 0); }

    // False both when the log window is gone and when it exists but is hidden.
    bool logVisible() const { return worker->m_logDlg && worker->m_logDlg->isVisible(); }

    DlgRecorder dlg;
    // Listed in neither name order nor number order, so any order seen in the dialog comes from
    // the dialog.
    platform::RegistryView registry{serialPorts({QStringLiteral("ttyUSB10"), QStringLiteral("ttyS3"),
                                                 QStringLiteral("ttyUSB9")})};
    CUpgradeProc* proc = nullptr;
    // Becomes null as soon as the thread object is deleted, whether by TearDown, by a test or by
    // the object itself.
    QPointer<CUpgradeProc> guard;
    CUpgradeWorker* worker = nullptr;
    // Kept apart from worker so that posts and sends can still be aimed at the handle after the
    // worker has been destroyed.
    platform::HWND hwnd = nullptr;
};

// State right after the ready message: the worker lives on the engine thread and its log window on
// the GUI thread, hidden, at 0,200 with size 400x700, always on top, and holding only the start
// banner in red. Most run settings start at zero or false, except the configured-port flag, which
// starts true.
TEST_F(Engine, StartsWithAHiddenLogWindowAndTheStartBannerInRed)
{
    EXPECT_EQ(dlg.count(WM_USER_WORKER_READY), 1);
    const Message* ready = dlg.find(WM_USER_WORKER_READY);
    EXPECT_EQ(ready->wParam, 0u);
    EXPECT_EQ(ready->lParam, 0);
    EXPECT_EQ(worker->m_pDlg, dlg.hwnd());
    EXPECT_EQ(worker->thread(), proc);
    EXPECT_EQ(worker->objectName(), QStringLiteral("made by Orva"));

    ASSERT_NE(worker->m_logDlg, nullptr);
    CATLog* log = worker->m_logDlg;
    EXPECT_EQ(log->thread(), qApp->thread());
    EXPECT_FALSE(log->isVisible());
    EXPECT_FALSE(worker->m_bLogWndShown);
    EXPECT_EQ(log->geometry(), QRect(0, 200, 400, 700));
    EXPECT_TRUE(log->windowFlags().testFlag(Qt::WindowStaysOnTopHint));

    const QString text = logText(*worker);
    // The 23 characters inside the brackets fit a stamp such as year/month/day
    // hour:minute:second.millisecond: 10 for the date, 1 for the space and 12 for the time.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\[[0-9/ :.]{23}\] Initalization\.\n$)")).match(text).hasMatch())
        << text.toStdString();
    QTextCursor cursor(log->richEdit()->document());
    // The format read at the end of the first block is the format of the banner's last character,
    // which is expected to be pure red, 255,0,0.
    cursor.movePosition(QTextCursor::EndOfBlock);
    EXPECT_EQ(cursor.charFormat().foreground().color(), QColor(255, 0, 0));

    EXPECT_EQ(worker->m_nDevMode, 0);
    EXPECT_EQ(worker->m_nForcedBootloader, 0);
    EXPECT_EQ(worker->m_nForcedStack, 0);
    EXPECT_TRUE(worker->m_bUseConfiguredPort);
    EXPECT_FALSE(worker->m_bDeviceFound);
    EXPECT_FALSE(worker->m_bImageFileOpen);
    EXPECT_TRUE(worker->m_portList.isEmpty());
}

// A step either sends a message to the worker or calls InitVariables directly from the test
// thread.
enum class Act { Msg, InitVariables };

// The three flags give the expected state after the step has run.
struct Step {
    Act act;
    UINT msg;
    LPARAM lParam;
    bool visible;  // the log window afterwards
    bool shown;    // m_bLogWndShown afterwards
    bool dump;     // m_bDataDump afterwards
};

constexpr Step devOff{Act::Msg, WM_USER_DEV_MODE, DEV_MODE_OFF, false, false, false};

struct SwitchCase {
    const char* name;
    std::vector<Step> steps;
};

class LogWindowSwitch : public Engine, public ::testing::WithParamInterface<SwitchCase> {};

// Each step runs and is then checked against all three flags; SCOPED_TRACE numbers the steps from
// 0, so a failure names the step that broke the sequence.
TEST_P(LogWindowSwitch, FollowsDeveloperModeAndTheShownFlag)
{
    int n = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << n++);
        if (s.act == Act::Msg)
            EXPECT_EQ(send(s.msg, 0, s.lParam), 0);
        else
            worker->InitVariables();  // as a disconnect does
        EXPECT_EQ(logVisible(), s.visible);
        EXPECT_EQ(worker->m_bLogWndShown, s.shown);
        EXPECT_EQ(worker->m_bDataDump, s.dump);
    }
}

Step msg(UINT m, LPARAM l, bool visible, bool shown, bool dump = false)
{
    return {Act::Msg, m, l, visible, shown, dump};
}
// InitVariables always clears the shown and dump flags, but the window's visibility is given by
// the caller, because the reset does not hide a window that is already shown.
Step init(bool visible)
{
    return {Act::InitVariables, 0, 0, visible, false, false};
}

// Taken together, the cases fix these rules: a show/hide request hides the window when the shown
// flag is set, even outside developer mode, and shows it only when the flag is clear and developer
// mode is on. The dump flag toggles only in developer mode, survives leaving that mode and is
// cleared by the reset. Values other than the named ones, including 0, change nothing: after
// DEV_MODE_ON and then 0, a request still shows the window.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LogWindowSwitch,
    ::testing::Values(
        SwitchCase{"HiddenOutsideDeveloperMode",
                   {msg(WM_USER_DEV_MODE, DEV_MODE_OFF, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, false, false)}},
        SwitchCase{"ShownAndHiddenInDeveloperMode",
                   {msg(WM_USER_DEV_MODE, DEV_MODE_ON, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, true),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, true)}},
        SwitchCase{"HidingNeedsNoDeveloperMode",
                   {msg(WM_USER_DEV_MODE, DEV_MODE_ON, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, true),
                    msg(WM_USER_DEV_MODE, DEV_MODE_OFF, true, true),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, false, false)}},
        SwitchCase{"ResetFlagMakesTheNextRequestShowAgain",
                   {msg(WM_USER_DEV_MODE, DEV_MODE_ON, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, true), init(true),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, true),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, false, false)}},
        SwitchCase{"ResetFlagOutsideDeveloperModeCannotHide",
                   {msg(WM_USER_DEV_MODE, DEV_MODE_ON, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, true),
                    msg(WM_USER_DEV_MODE, DEV_MODE_OFF, true, true), init(true),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, false)}},
        SwitchCase{"UnknownValuesChangeNothing",
                   {msg(WM_USER_DEV_MODE, 7003, false, false), msg(WM_USER_LOG_WND_CTRL, 8003, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, false, false),
                    msg(WM_USER_DEV_MODE, DEV_MODE_ON, false, false), msg(WM_USER_DEV_MODE, 0, false, false),
                    msg(WM_USER_LOG_WND_CTRL, 0, false, false),
                    msg(WM_USER_LOG_WND_CTRL, LOG_WND_SHOW_HIDE, true, true)}},
        SwitchCase{"DumpToggleOnlyInDeveloperMode",
                   {msg(WM_USER_LOG_WND_CTRL, DATA_DUMP_TOGGLE, false, false, false),
                    msg(WM_USER_DEV_MODE, DEV_MODE_ON, false, false, false),
                    msg(WM_USER_LOG_WND_CTRL, DATA_DUMP_TOGGLE, false, false, true),
                    msg(WM_USER_LOG_WND_CTRL, DATA_DUMP_TOGGLE, false, false, false),
                    msg(WM_USER_LOG_WND_CTRL, DATA_DUMP_TOGGLE, false, false, true),
                    msg(WM_USER_DEV_MODE, DEV_MODE_OFF, false, false, true),
                    msg(WM_USER_LOG_WND_CTRL, DATA_DUMP_TOGGLE, false, false, true)}},
        SwitchCase{"DumpFallsBackToOffAtReset",
                   {msg(WM_USER_DEV_MODE, DEV_MODE_ON, false, false, false),
                    msg(WM_USER_LOG_WND_CTRL, DATA_DUMP_TOGGLE, false, false, true), init(false)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases run in order and each one builds on the state the previous one left. An unnamed value
// keeps the previous mode, so the expected value follows the last named value sent.
TEST_F(Engine, DeveloperModeFollowsItsMessage)
{
    const std::pair<LPARAM, int> cases[] = {{DEV_MODE_ON, 1}, {7000, 1}, {DEV_MODE_OFF, 0}, {7003, 0}, {DEV_MODE_ON, 1}};
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(send(WM_USER_DEV_MODE, 0, value), 0);
        EXPECT_EQ(worker->m_nDevMode, expected) << value;
    }
}

// The Esc key in the shown log window hides it and clears the shown flag on the engine side.
TEST_F(Engine, EscInTheShownLogWindowHidesIt)
{
    send(WM_USER_DEV_MODE, 0, DEV_MODE_ON);
    send(WM_USER_LOG_WND_CTRL, 0, LOG_WND_SHOW_HIDE);
    CATLog* log = worker->m_logDlg;
    // The key is sent only once the window has been mapped, so that the click reaches a live
    // widget.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(log));
    QTest::keyClick(log->richEdit(), Qt::Key_Escape);
    // The hide is a call from the engine thread to this one, made while handling the post.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !log->isVisible(); }, kWaitMs));
    // The engine handles the post that the key caused before it handles this later send, so the
    // flag read after it reflects the hide.
    sync();
    EXPECT_FALSE(worker->m_bLogWndShown);
}

// A close with the log window shown destroys the worker, its handle and the log window, ends the
// thread and posts exactly one exit message with wParam and lParam both 0. QPointers detect each
// deletion without touching freed memory.
TEST_F(Engine, CloseWhileTheLogWindowIsShownEndsEverythingOnce)
{
    send(WM_USER_DEV_MODE, 0, DEV_MODE_ON);
    send(WM_USER_LOG_WND_CTRL, 0, LOG_WND_SHOW_HIDE);
    ASSERT_TRUE(logVisible());
    QPointer<CATLog> log = worker->m_logDlg;
    QPointer<CUpgradeWorker> wnd = worker;

    ASSERT_TRUE(platform::PostMessage(hwnd, WM_CLOSE, 0, 0));
    ASSERT_TRUE(dlg.waitFor(WM_USER_WORKER_EXIT));
    ASSERT_TRUE(QTest::qWaitFor([&] { return proc->isFinished(); }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.isNull(); }, kWaitMs));
    EXPECT_TRUE(wnd.isNull());
    EXPECT_FALSE(platform::IsWindow(hwnd));
    EXPECT_EQ(proc->worker(), nullptr);
    // Nothing reaches a window that is gone.
    EXPECT_EQ(send(WM_USER_DEV_MODE, 0, DEV_MODE_OFF), 0);

    // Without the flush, a second exit or ready message that was still queued could arrive after
    // the counts were taken.
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(dlg.count(WM_USER_WORKER_EXIT), 1);
    EXPECT_EQ(dlg.count(WM_USER_WORKER_READY), 1);
    const Message* exit = dlg.find(WM_USER_WORKER_EXIT);
    EXPECT_EQ(exit->wParam, 0u);
    EXPECT_EQ(exit->lParam, 0);
    EXPECT_EQ(dlg.messages.back().msg, DlgRecorder::kMarker);
}

// First the default object is closed and deleted by hand; then a self-deleting one is started and
// closed, and the test waits for guard to go null. TearDown then skips the delete because guard is
// null.
TEST_F(Engine, ThreadObjectDeletesItselfWhenAsked)
{
    platform::PostMessage(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return proc->isFinished(); }, kWaitMs));
    delete proc;
    // Cleared because waitFor checks for at least one message, so the first run's ready and exit
    // messages would otherwise satisfy the second run's waits at once.
    dlg.messages.clear();

    start(true);
    platform::PostMessage(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(dlg.waitFor(WM_USER_WORKER_EXIT));
    EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, kWaitMs));
}

// The port setup dialog runs modally on the GUI thread, in an event loop of its own below
// the test's.
using DialogDriver = ModalDriver<CAdmComSetup>;

// The flag is cleared first so that it can be seen set again by the OK. The driver runs inside the
// dialog's modal loop, reads the port list, picks ttyUSB9 and flow OFF, and clicks OK. The test
// waits for the flow message, which comes second, and then syncs so the worker's fields are final.
TEST_F(Engine, PortSetupOkTakesTheChoiceAndTellsTheWindow)
{
    worker->m_bUseConfiguredPort = false;
    QStringList listed;
    DialogDriver driver([&](CAdmComSetup* setup) {
        for (int i = 0; i < setup->m_cbPort->count(); ++i)
            listed << setup->m_cbPort->itemText(i);
        setup->m_cbPort->setCurrentIndex(setup->m_cbPort->findText(QStringLiteral("ttyUSB9")));
        setup->m_cbFlow->setCurrentIndex(setup->m_cbFlow->findText(QStringLiteral("OFF")));
        QTest::mouseClick(setup->GetDlgItem(IDOK), Qt::LeftButton);
    });
    ASSERT_TRUE(platform::PostMessage(hwnd, WM_USER_PORT_SETUP, 0, 0));
    ASSERT_TRUE(dlg.waitFor(WM_USER_HWFLOW_SELECTED));
    sync();
    EXPECT_TRUE(driver.acted());
    // ttyUSB9 before ttyUSB10 shows that the list is not in plain string order, where "ttyUSB10"
    // sorts before "ttyUSB9".
    EXPECT_EQ(listed, (QStringList{QStringLiteral("ttyS3"), QStringLiteral("ttyUSB9"), QStringLiteral("ttyUSB10")}));

    EXPECT_TRUE(worker->m_bUseConfiguredPort);
    EXPECT_EQ(worker->m_strPortName, QStringLiteral("ttyUSB9"));
    // The driver never touches a rate, so 115200 is what the dialog gives when left alone, and it
    // is stored in both rate fields.
    EXPECT_EQ(worker->m_nBaudRate, 115200);
    EXPECT_EQ(worker->m_nSelectedBaud, 115200);
    EXPECT_FALSE(worker->m_bHwFlow);

    ASSERT_EQ(dlg.count(WM_USER_PORT_SELECTED), 1);
    ASSERT_EQ(dlg.count(WM_USER_HWFLOW_SELECTED), 1);
    std::vector<UINT> order;
    for (const Message& m : dlg.messages)
        if (m.msg == WM_USER_PORT_SELECTED || m.msg == WM_USER_HWFLOW_SELECTED)
            order.push_back(m.msg);
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER_PORT_SELECTED, WM_USER_HWFLOW_SELECTED}));
    const Message* port = dlg.find(WM_USER_PORT_SELECTED);
    EXPECT_EQ(port->port, QStringLiteral("ttyUSB9"));
    EXPECT_EQ(port->baud, 115200);
    // The addresses are those of the worker's own members, so the recorder must read the values
    // when each message arrives.
    EXPECT_EQ(port->wParam, reinterpret_cast<WPARAM>(&worker->m_strPortName));
    EXPECT_EQ(port->lParam, reinterpret_cast<LPARAM>(&worker->m_nBaudRate));
    const Message* flow = dlg.find(WM_USER_HWFLOW_SELECTED);
    EXPECT_FALSE(flow->flow);
    EXPECT_EQ(flow->wParam, reinterpret_cast<WPARAM>(&worker->m_bHwFlow));
    EXPECT_EQ(flow->lParam, 0);

    EXPECT_TRUE(logText(*worker).contains(QStringLiteral("] [ttyUSB9]port, [115200]baud rate, HW Flow OFF selected\n")));
}

// Pressing OK at once selects the first listed port, ttyS3, with flow control ON, and the flow
// message carries true.
TEST_F(Engine, PortSetupOkWithTheDefaultsChoosesTheLowestPortAndFlowOn)
{
    DialogDriver driver([](CAdmComSetup* setup) { QTest::mouseClick(setup->GetDlgItem(IDOK), Qt::LeftButton); });
    platform::PostMessage(hwnd, WM_USER_PORT_SETUP, 0, 0);
    ASSERT_TRUE(dlg.waitFor(WM_USER_HWFLOW_SELECTED));
    sync();
    EXPECT_EQ(worker->m_strPortName, QStringLiteral("ttyS3"));
    EXPECT_TRUE(worker->m_bHwFlow);
    EXPECT_TRUE(dlg.find(WM_USER_HWFLOW_SELECTED)->flow);
    EXPECT_TRUE(logText(*worker).contains(QStringLiteral("[ttyS3]port, [115200]baud rate, HW Flow ON selected\n")));
}

// A cancel after changing the port combo clears only the configured-port flag: the earlier port,
// both rates, the flow setting and the log text stay as they were, and no selection message is
// posted.
TEST_F(Engine, PortSetupCancelKeepsTheChoiceAndClearsTheConfiguredPortFlag)
{
    worker->m_strPortName = QStringLiteral("ttyUSB0");
    worker->m_nBaudRate = 460800;
    worker->m_nSelectedBaud = 460800;
    worker->m_bHwFlow = true;
    const QString before = logText(*worker);

    DialogDriver driver([](CAdmComSetup* setup) {
        setup->m_cbPort->setCurrentIndex(2);
        QTest::mouseClick(setup->GetDlgItem(IDCANCEL), Qt::LeftButton);
    });
    platform::PostMessage(hwnd, WM_USER_PORT_SETUP, 0, 0);
    // The wait is on acted, because a cancel posts nothing that the recorder could wait for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver.acted(); }, kWaitMs));
    sync();

    EXPECT_FALSE(worker->m_bUseConfiguredPort);
    EXPECT_EQ(worker->m_strPortName, QStringLiteral("ttyUSB0"));
    EXPECT_EQ(worker->m_nBaudRate, 460800);
    EXPECT_EQ(worker->m_nSelectedBaud, 460800);
    EXPECT_TRUE(worker->m_bHwFlow);
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(dlg.count(WM_USER_PORT_SELECTED), 0);
    EXPECT_EQ(dlg.count(WM_USER_HWFLOW_SELECTED), 0);
    EXPECT_EQ(logText(*worker), before);
}

// With no dialog function, the request is handled inside the send as a cancel: the send returns 0,
// the flag is cleared, and the port, the log and the recorder are left untouched.
TEST_F(Engine, PortSetupWithoutADialogFromTheFrontEndEndsAsACancel)
{
    worker->m_portSetupDialog = nullptr;
    worker->m_strPortName = QStringLiteral("ttyUSB0");
    const QString before = logText(*worker);

    EXPECT_EQ(send(WM_USER_PORT_SETUP, 0, 0), 0);

    EXPECT_FALSE(worker->m_bUseConfiguredPort);
    EXPECT_EQ(worker->m_strPortName, QStringLiteral("ttyUSB0"));
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(dlg.count(WM_USER_PORT_SELECTED), 0);
    EXPECT_EQ(dlg.count(WM_USER_HWFLOW_SELECTED), 0);
    EXPECT_EQ(logText(*worker), before);
}

// Three threads write 300 lines each, one per kind (TX, RX, MSG), while the GUI thread, where the
// log window lives, keeps spinning. All 900 lines must appear unbroken, with the prefix for their
// kind and in each thread's own order.
TEST_F(Engine, LinesFromThreeThreadsAtOnceAllAppearWhole)
{
    constexpr int kThreads = 3;
    constexpr int kLines = 300;
    const QString before = logText(*worker);
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                worker->Log(QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, QLatin1Char('x'))),
                            LOG_COLOR_NORMAL, t == 0 ? LOG_KIND_TX : t == 1 ? LOG_KIND_RX : LOG_KIND_MSG);
            ++done;
        });
    }
    // The threads are joined only after they report done, because a plain join would stop this
    // thread from handling the log window's work while the writers wait for their lines.
    const bool finished = spinUntil([&] { return done == kThreads; }, 60000);
    for (std::thread& th : threads)
        th.join();
    ASSERT_TRUE(finished);

    // mid skips the banner and any earlier text; SkipEmptyParts drops the empty piece after the
    // final newline.
    const QStringList lines = logText(*worker).mid(before.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), kThreads * kLines);
    const QRegularExpression whole(
        QStringLiteral(R"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\](T: |R: | )thread (\d) line (\d+) x{40}$)"));
    int next[kThreads] = {};
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = whole.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        const int t = m.captured(2).toInt();
        const QString prefix = t == 0 ? QStringLiteral("T: ") : t == 1 ? QStringLiteral("R: ") : QStringLiteral(" ");
        EXPECT_EQ(m.captured(1), prefix);
        EXPECT_EQ(m.captured(3).toInt(), next[t]++);  // each thread's lines keep their order
    }
}

// Called on the GUI thread itself, the line is already in the window when Log returns, with no
// event processing in between.
TEST_F(Engine, LogFromTheGuiThreadWaitsForTheLine)
{
    worker->Log(QStringLiteral("from the window"), LOG_COLOR_TX, LOG_KIND_TX);
    EXPECT_TRUE(logText(*worker).endsWith(QStringLiteral("]T: from the window\n")));
}

// Kinds 0, 4, -1 and 100, logged from this thread and from another, add no text and show no box.
// The marker line written afterwards is then the only addition, and the hook counts any box that
// appears.
TEST_F(Engine, KindsOutsideTheTableWriteNothingAndShowNoBox)
{
    int boxes = 0;
    platform::SetMessageBoxHook([&](const QString&, const QString&, UINT) {
        ++boxes;
        return IDOK;
    });
    const QString before = logText(*worker);
    for (int kind : {0, 4, -1, 100})
        worker->Log(QStringLiteral("not written %1").arg(kind), LOG_COLOR_ERROR, kind);
    std::thread other([&] { worker->Log(QStringLiteral("not written either"), LOG_COLOR_ERROR, 4); });
    other.join();
    worker->Log(QStringLiteral("marker"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    const QString added = logText(*worker).mid(before.size());
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\[[0-9/ :.]{23}\] marker\n$)")).match(added).hasMatch())
        << added.toStdString();
    EXPECT_EQ(boxes, 0);
}

// A log message whose wParam is 0 is refused with result 0 for all three kinds. A real QString
// pointer returns 1 and writes the text with the R: prefix, and because the text already ends in a
// newline, the check also shows that no second newline is added.
TEST_F(Engine, NullTextIsRefused)
{
    const QString before = logText(*worker);
    EXPECT_EQ(send(WM_USER_LOG_MSG, 0, 0), 0);
    EXPECT_EQ(send(WM_USER_LOG_TX, 0, 0), 0);
    EXPECT_EQ(send(WM_USER_LOG_RX, 0, 0), 0);
    const QString text = QStringLiteral("sent directly\n");
    EXPECT_EQ(send(WM_USER_LOG_RX, reinterpret_cast<WPARAM>(&text), LOG_COLOR_RX), 1);
    EXPECT_TRUE(logText(*worker).mid(before.size()).endsWith(QStringLiteral("]R: sent directly\n")));
}

// ids is passed to Disconnect; sent says whether a WM_USER_BTN_CTRL is expected at the window.
struct DisconnectCase {
    int ids;
    bool sent;
};

class DisconnectFromTheWindowThread : public Engine, public ::testing::WithParamInterface<DisconnectCase> {};

// The file check of the upgrader window disconnects on the window's thread, with the port
// closed and no timer running.
TEST_P(DisconnectFromTheWindowThread, ResetsReleasesLogsAndTellsTheWindow)
{
    // Run state is set and a heap image buffer is marked as owned, so the test can see Disconnect
    // free the buffer and clear the pointer, the size and the owned flag.
    const DisconnectCase c = GetParam();
    worker->m_bLogWndShown = worker->m_bUpgradeStarted = worker->m_bBinaryStage = true;
    worker->m_nAtPhase = 11;
    worker->m_nAtRetryCount = 4;
    worker->m_pImage = new BYTE[0x1000];
    worker->m_bImageBufOwned = true;
    worker->m_pImageCursor = worker->m_pImage;
    worker->m_nImageSize = 0x1000;
    const QString before = logText(*worker);

    // Disconnect logs one kill line for each of seven timers in a fixed order, then the enable
    // line with ids. With ids -1 that line is still logged but nothing is sent to the window.
    worker->Disconnect(c.ids);

    EXPECT_EQ(worker->m_nAtPhase, 0);
    EXPECT_FALSE(worker->m_bBinaryStage);
    EXPECT_FALSE(worker->m_bLogWndShown);
    EXPECT_FALSE(worker->m_bUpgradeStarted);
    EXPECT_EQ(worker->m_nAtRetryCount, 0);
    EXPECT_EQ(worker->m_pImage, nullptr);
    EXPECT_FALSE(worker->m_bImageBufOwned);
    EXPECT_EQ(worker->m_nImageSize, 0u);

    QStringList lines = logText(*worker).mid(before.size()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Drops everything up to the first ']', which is the timestamp, leaving the prefix space and
    // the text.
    for (QString& line : lines)
        line = line.mid(line.indexOf(QLatin1Char(']')) + 1);
    EXPECT_EQ(lines, (QStringList{QStringLiteral(" IDT_BOOT_LOADER_TIMER_TEMP timer kill"),
                                  QStringLiteral(" IDT_CONNECT_RESPONSE timer kill"),
                                  QStringLiteral(" IDT_WAIT_COM_RESTORE timer kill"),
                                  QStringLiteral(" IDT_SETUP_RESPONSE timer kill"),
                                  QStringLiteral(" IDT_WRITE_RESPONSE timer kill"),
                                  QStringLiteral(" IDT_PORT_SEARCH timer kill"),
                                  QStringLiteral(" IDT_FINISH_RESPONSE timer kill"),
                                  QStringLiteral(" Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[%1]").arg(c.ids)}));

    // The send has returned by now: nothing arrives later.
    const int sent = dlg.count(WM_USER_BTN_CTRL);
    // The flush shows that no message arrived later; the counts taken before and after must be the
    // same.
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL), sent);
    EXPECT_EQ(sent, c.sent ? 1 : 0);
    if (c.sent) {
        const Message* m = dlg.find(WM_USER_BTN_CTRL);
        EXPECT_EQ(m->wParam, BTN_ENABLE);
        EXPECT_EQ(m->lParam, c.ids);
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, DisconnectFromTheWindowThread,
                         ::testing::Values(DisconnectCase{-1, false}, DisconnectCase{0, true},
                                           DisconnectCase{146, true}, DisconnectCase{200, true}),
                         [](const auto& info) {
                             // gtest test names allow only letters, digits and underscores, so -1
                             // is spelled Minus1 and the others become Id0, Id146 and Id200.
                             return info.param.ids < 0 ? std::string("Minus1") : "Id" + std::to_string(info.param.ids);
                         });

TEST(PortNames, DisplayDropsTheDevicePathPrefix)
{
    EXPECT_EQ(CUpgradeWorker::DisplayPortName(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("ttyUSB0"));
    EXPECT_EQ(CUpgradeWorker::DisplayPortName(QStringLiteral("\\\\.\\COM12")), QStringLiteral("COM12"));
    EXPECT_EQ(CUpgradeWorker::DisplayPortName(QStringLiteral("ttyS3")), QStringLiteral("ttyS3"));
    EXPECT_EQ(CUpgradeWorker::DisplayPortName(QStringLiteral("/tmp/wq3850-sim/ttyWQ0")),
              QStringLiteral("/tmp/wq3850-sim/ttyWQ0"));
}

// A worker made on the GUI thread itself: its handlers are plain calls there.
class LocalWorker : public ::testing::Test {
protected:
    void TearDown() override { platform::SetMessageBoxHook({}); }

    platform::RegistryView registry{serialPorts({})};
    // Owned by the unique_ptr unless a test releases it.
    std::unique_ptr<CUpgradeWorker> worker = std::make_unique<CUpgradeWorker>(nullptr, registry);
};

// Once the window has been destroyed, the log window is gone at once and the worker is deleted
// later. A Log of kind MSG or RX, from this thread or from another, then shows one "SendMessage
// fail" box of the OK type, while kind 0 shows none, which makes two boxes in all.
TEST_F(LocalWorker, LogToAWindowThatIsGoneShowsTheFailureBox)
{
    std::vector<QString> boxes;
    platform::SetMessageBoxHook([&](const QString& text, const QString&, UINT type) {
        boxes.push_back(text);
        // The mask keeps only the low four bits, the button group of the box type.
        EXPECT_EQ(type & 0x0F, MB_OK);
        return IDOK;
    });
    QPointer<CATLog> log = worker->m_logDlg;
    // Released because destroyWindow makes the worker delete itself later, and the unique_ptr
    // would otherwise delete it a second time.
    CUpgradeWorker* w = worker.release();
    w->destroyWindow();  // deletes itself later
    EXPECT_TRUE(log.isNull());
    w->Log(QStringLiteral("lost"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    std::thread other([&] { w->Log(QStringLiteral("lost too"), LOG_COLOR_NORMAL, LOG_KIND_RX); });
    other.join();
    w->Log(QStringLiteral("no kind"), LOG_COLOR_NORMAL, 0);
    EXPECT_EQ(boxes, (std::vector<QString>{QStringLiteral("SendMessage fail"), QStringLiteral("SendMessage fail")}));
    QPointer<CUpgradeWorker> gone = w;
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, kWaitMs));
}

// CalcBlockCount divides by 65536 and rounds up: 65537 gives 2, 0x1D00000 is exactly 464 blocks
// and one more byte makes 465, and 0x100000000 gives 65536. A size of 0 gives 0.
TEST_F(LocalWorker, BlockCountIsTheSizeIn64KiBBlocksRoundedUp)
{
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 0},          {1, 1},          {65535, 1},        {65536, 1},          {65537, 2},
        {131072, 2},     {131073, 3},     {0x1D00000, 464},  {0x1D00001, 465},    {0x100000000ULL, 65536},
    };
    for (const auto& [size, blocks] : cases) {
        worker->m_nImageSize = size;
        worker->CalcBlockCount();
        EXPECT_EQ(worker->m_nBlockCount, blocks) << size;
    }
}

// InitVariables clears the per-run counters, flags, version records, port lists and image cursor
// and size, and keeps settings, buffers, the file path and a few counters. The buffers are stack
// arrays, so they are detached before the worker is destroyed.
TEST_F(LocalWorker, InitVariablesResetsTheRunStateAndKeepsTheRest)
{
    BYTE image[8] = {};
    BYTE unzip[8] = {};
    CUpgradeWorker& w = *worker;
    w.m_bLogWndShown = w.m_bDataDump = w.m_bUpgradeStarted = w.m_bDirectMode = w.m_bDeviceCheckOnly = true;
    w.m_nCurConnectRetry = w.m_nAtRetryCount = w.m_nBootLoaderRetry = w.m_nMpuResetRetry = 7;
    w.m_bBinaryStage = true;
    w.m_pImage = image;
    w.m_pImageCursor = image + 4;
    w.m_nImageSize = 4;
    w.m_bBootloaderIncluded = 1;
    w.m_pUnzipBuf = unzip;
    w.m_bUnzipBufOwned = true;
    w.m_nUnzipSize = 8;
    w.m_binaryBsp.valid = w.m_targetBsp.valid = w.m_zipBsp.valid = 1;
    w.m_binaryBsp.major = 3;
    w.m_binaryStack.valid = w.m_targetStack.valid = 1;
    w.m_targetStack.date.year = 2016;
    w.m_mmi[0].valid = w.m_mmi[1].valid = 1;
    w.m_nCurDataCount = 9;
    w.m_portList.append({true, QStringLiteral("ttyUSB0"), 115200});
    w.FTDIPortPathInfo << QStringLiteral("FTDIBUS\\x");
    w.FTDIPortNameInfo << QStringLiteral("ttyUSB0");
    // Kept from one start to the next.
    w.m_nDevMode = 1;
    w.m_nForcedBootloader = w.m_nForcedStack = w.m_nForcedUpgrade = 1;
    w.m_strPortName = QStringLiteral("ttyUSB0");
    w.m_nBaudRate = w.m_nSelectedBaud = 460800;
    w.m_bHwFlow = true;
    w.m_bUseConfiguredPort = false;
    w.m_bDeviceFound = true;
    w.m_comport_count = 2;
    w.m_nAtPhase = 11;
    w.m_nImageFullSize = 100;
    w.m_nBlockCount = 5;
    w.m_nReTransmissionCount = 3;
    w.m_strFilePath = QStringLiteral("/tmp/image.nbf");

    w.InitVariables();

    EXPECT_FALSE(w.m_bLogWndShown);
    EXPECT_FALSE(w.m_bDataDump);
    EXPECT_FALSE(w.m_bUpgradeStarted);
    EXPECT_FALSE(w.m_bDirectMode);
    EXPECT_FALSE(w.m_bDeviceCheckOnly);
    EXPECT_EQ(w.m_nCurConnectRetry, 0);
    EXPECT_EQ(w.m_nAtRetryCount, 0);
    EXPECT_EQ(w.m_nBootLoaderRetry, 0);
    EXPECT_EQ(w.m_nMpuResetRetry, 0);
    EXPECT_FALSE(w.m_bBinaryStage);
    EXPECT_EQ(w.m_pImageCursor, nullptr);
    EXPECT_EQ(w.m_nImageSize, 0u);
    EXPECT_EQ(w.m_bBootloaderIncluded, 0);
    // The unzip buffer's flags go only with the buffer (a disconnect frees it first).
    EXPECT_TRUE(w.m_bUnzipBufOwned);
    EXPECT_EQ(w.m_nUnzipSize, 8u);
    EXPECT_EQ(w.m_binaryBsp.valid + w.m_targetBsp.valid + w.m_zipBsp.valid, 0);
    EXPECT_EQ(w.m_binaryBsp.major, 0);
    EXPECT_EQ(w.m_binaryStack.valid + w.m_targetStack.valid, 0);
    EXPECT_EQ(w.m_targetStack.date.year, 0u);
    EXPECT_EQ(w.m_mmi[0].valid + w.m_mmi[1].valid, 0);
    EXPECT_EQ(w.m_nCurDataCount, 0);
    EXPECT_TRUE(w.m_portList.isEmpty());
    EXPECT_TRUE(w.FTDIPortPathInfo.isEmpty());
    EXPECT_TRUE(w.FTDIPortNameInfo.isEmpty());

    // No buffer is freed and nothing else is touched.
    EXPECT_EQ(w.m_pImage, image);
    EXPECT_EQ(w.m_pUnzipBuf, unzip);
    EXPECT_EQ(w.m_nDevMode, 1);
    EXPECT_EQ(w.m_nForcedBootloader + w.m_nForcedStack + w.m_nForcedUpgrade, 3);
    EXPECT_EQ(w.m_strPortName, QStringLiteral("ttyUSB0"));
    EXPECT_EQ(w.m_nBaudRate, 460800);
    EXPECT_EQ(w.m_nSelectedBaud, 460800);
    EXPECT_TRUE(w.m_bHwFlow);
    EXPECT_FALSE(w.m_bUseConfiguredPort);
    EXPECT_TRUE(w.m_bDeviceFound);
    EXPECT_EQ(w.m_comport_count, 2);
    EXPECT_EQ(w.m_nAtPhase, 11);
    EXPECT_EQ(w.m_nImageFullSize, 100u);
    EXPECT_EQ(w.m_nBlockCount, 5u);
    EXPECT_EQ(w.m_nReTransmissionCount, 3);
    EXPECT_EQ(w.m_strFilePath, QStringLiteral("/tmp/image.nbf"));

    // Detached so that the worker's destructor does not free the test's stack arrays.
    w.m_pImage = nullptr;
    w.m_pUnzipBuf = nullptr;
    w.m_bUnzipBufOwned = false;  // the buffer is the test's
}

// Counts the entries of /proc/self/fd, one for each descriptor open in this process; System is
// included so that entries which are not plain files are counted too.
int openFileCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

// Opening the image through m_fileImage adds exactly one descriptor. Destroying the worker brings
// the count back to what it was before and deletes the log window, with owned image and unzip
// buffers set up for the destructor to free.
TEST_F(LocalWorker, DestructionClosesTheImageFileAndFreesOwnedBuffers)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write("image");
    file.close();
    const int fdsBefore = openFileCount();

    worker->m_fileImage.setFileName(file.fileName());
    ASSERT_TRUE(worker->m_fileImage.open(QIODevice::ReadOnly));
    worker->m_bImageFileOpen = true;
    worker->m_pImage = new BYTE[0x20000];
    worker->m_bImageBufOwned = true;
    worker->m_pUnzipBuf = new BYTE[0x20000];
    worker->m_bUnzipBufOwned = true;
    worker->m_nUnzipSize = 0x20000;
    EXPECT_EQ(openFileCount(), fdsBefore + 1);

    QPointer<CATLog> log = worker->m_logDlg;
    worker.reset();
    EXPECT_EQ(openFileCount(), fdsBefore);
    EXPECT_TRUE(log.isNull());
}

}  // namespace
