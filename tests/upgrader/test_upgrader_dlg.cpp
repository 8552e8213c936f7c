// The upgrader window against its real engine thread: the engine's messages and the boxes
// they show, Start and its option bits, drops, the accelerator keys and the developer mode,
// the port setup, the close question and the end handshake with the engine thread.
#include "engine/messages.h"
#include "engine/upgrade_proc.h"
#include "engine/upgrade_worker.h"
#include "platform/dialoglayout.h"
#include "platform/messagebox.h"
#include "tests/support/text_fit.h"
#include "tests/support/thread_box.h"
#include "upgrader/about_dlg.h"
#include "upgrader/adm_com_setup.h"
#include "upgrader/strings.h"
#include "upgrader/upgrader_dlg.h"
#include "tests/support/modal_driver.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QTextEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Bound for every wait in these tests: the engine thread coming up, posts reaching the recorder,
// and modal dialogs opening.
constexpr int kWaitMs = 10000;

// The frame of a window manager that draws a caption (3 px borders, a 26 px caption), which
// the windows' outer sizes include. The offscreen platform draws none.
const QMargins kCaptionFrame(3, 26, 3, 3);

// Loads a string resource by id. A missing id fails the calling test, reporting the id, and gives
// an empty string.
QString text(UINT id)
{
    QString s;
    EXPECT_TRUE(LoadStringId(id, &s)) << id;
    return s;
}

// One call of the message-box hook: the text, the caption and the MB_ flag word the window passed.
struct Box {
    QString text;
    QString caption;
    UINT type;
};

// One message as WorkerRecorder received it, kept in arrival order.
struct Posted {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Stands in for the engine's worker window where a test looks at what the window posts.
class WorkerRecorder : public platform::Window {
public:
    // Private message id that flush uses to learn that the posts made before it have been handled;
    // marker messages are never stored in posts.
    static constexpr UINT kMarker = WM_USER + 999;
    LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        if (msg == kMarker)
            ++markers;
        else
            posts.push_back({msg, wParam, lParam});
        return 0;
    }
    // Every post made to this window before has arrived once this returns true.
    bool flush()
    {
        // Relies on posts to one window arriving in the order they were made. Once the marker
        // posted after them is counted, every earlier post is in posts. Returns false if the
        // marker does not arrive within kWaitMs.
        const int n = markers;
        platform::PostMessage(hwnd(), kMarker, 0, 0);
        return QTest::qWaitFor([&] { return markers > n; }, kWaitMs);
    }
    std::vector<Posted> posts;
    int markers = 0;
};

// Window whose file chooser gives a scripted answer and counts its calls, so Open can be tested
// without a native dialog.
class TestDlg : public CWQ3850UpgraderDlg {
public:
    using CWQ3850UpgraderDlg::CWQ3850UpgraderDlg;
    // With the default false, Open behaves like a cancelled chooser and the path is left
    // untouched.
    bool chooserAnswer = false;
    QString chooserPath;
    int chooserCalls = 0;

    // What the window system delivers for a drop on the window (Qt delivers drop events
    // only within a drag that it runs itself).
    void drop(QDropEvent* event)
    {
        // Builds the enter event from the drop's own position, actions, mime data, buttons and
        // modifiers. The drop handler runs only if the enter handler accepted it, the same order a
        // real drag follows.
        QDragEnterEvent enter(event->position().toPoint(), event->possibleActions(), event->mimeData(),
                              event->buttons(), event->modifiers());
        dragEnterEvent(&enter);
        if (enter.isAccepted())
            dropEvent(event);
    }

protected:
    bool ChooseFirmwareFile(const QString&, QString* path) override
    {
        // Every call is counted. chooserPath is written only when the answer is true.
        ++chooserCalls;
        if (chooserAnswer)
            *path = chooserPath;
        return chooserAnswer;
    }
};

// Stores one value per port under the serial map key, named "\Device\test\" plus the port and
// holding the port name itself.
std::shared_ptr<platform::RegistrySource> serialPorts(const QStringList& ports)
{
    platform::RegistryTree tree;
    const QString key = QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM");
    tree.key(key);
    for (const QString& port : ports)
        tree.setString(key, QStringLiteral("\\Device\\test\\") + port, port);
    return platform::MakeFixtureRegistry(std::move(tree));
}

class UpgraderDlg : public ::testing::Test {
protected:
    // One settings directory serves the whole suite. setPath points the native user scope there
    // before any window is made.
    static void SetUpTestSuite()
    {
        settingsDir = new QTemporaryDir;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir->path());
    }
    static void TearDownTestSuite()
    {
        delete settingsDir;
        settingsDir = nullptr;
    }

    void SetUp() override
    {
        // With a fixed frame, the outer sizes in the size tests are exact instead of depending on
        // the platform.
        platform::SetFrameExtentsOverride(kCaptionFrame);
        // Every box is recorded and answered with `answer` instead of being shown. The hook
        // captures this, so TearDown removes it before the fixture goes away.
        platform::SetMessageBoxHook([this](const QString& t, const QString& c, UINT type) {
            boxes.push_back({t, c, type});
            return answer;
        });
    }

    void TearDown() override
    {
        // The window is destroyed first, while the box hook and the frame override are still in
        // place.
        dlg.reset();
        platform::SetMessageBoxHook({});
        platform::SetFrameExtentsOverride(std::nullopt);
        // Clears everything the window stored in the settings, including values a test wrote, such
        // as the chord letters.
        QSettings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader")).clear();
    }

    // The window with its engine up; with record set, its posts to the worker go to the recorder.
    void make(bool record = true)
    {
        // registry is a fixture member, so it outlives dlg.
        dlg = std::make_unique<TestDlg>(nullptr, &registry);
        ASSERT_TRUE(dlg->OnInitDialog());
        dlg->show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->worker() != nullptr; }, kWaitMs));
        // From here the window's posts to its worker go to the recorder instead of the engine.
        // With record false they still reach the real engine.
        if (record)
            dlg->m_hWorker = recorder.hwnd();
    }

    // Synchronous: it returns only after the window has handled the message, and it gives the
    // window's result.
    LRESULT send(UINT msg, WPARAM wParam, LPARAM lParam) { return platform::SendMessage(dlg->hwnd(), msg, wParam, lParam); }

    QPushButton* button(int id) { return static_cast<QPushButton*>(dlg->GetDlgItem(id)); }
    QCheckBox* check(int id) { return static_cast<QCheckBox*>(dlg->GetDlgItem(id)); }
    QString status() { return static_cast<QLabel*>(dlg->GetDlgItem(IDC_STATIC_STATUS))->text(); }
    QLineEdit* pathBox() { return static_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_FILE_PATH)); }
    // A control counts as in view when its geometry lies wholly inside the window's rect. Hidden
    // developer controls lie outside it.
    bool inView(int id) { return dlg->rect().contains(dlg->GetDlgItem(id)->geometry()); }
    // Adds the caption frame to the client size. Width grows by 3 + 3 = 6 and height by 26 + 3 =
    // 29, so 400x300 would become 406x329.
    QSize outerSize() const { return dlg->size().grownBy(kCaptionFrame); }

    void chord(QChar letter)
    {
        // Maps an uppercase letter to its key code, sent with Ctrl to the path box. For example,
        // 'K' gives Qt::Key_A + 10, which is Qt::Key_K. Only the letters A to Z give letter keys.
        QTest::keyClick(pathBox(), static_cast<Qt::Key>(Qt::Key_A + (letter.unicode() - u'A')), Qt::ControlModifier);
    }
    void chords(const char* letters)
    {
        for (const char* p = letters; *p; ++p)
            chord(QLatin1Char(*p));
    }

    std::vector<Posted> postsOf(UINT msg)
    {
        // The flush comes first, so every post the window made before this call is counted, in
        // arrival order.
        EXPECT_TRUE(recorder.flush());
        std::vector<Posted> out;
        for (const Posted& p : recorder.posts)
            if (p.msg == msg)
                out.push_back(p);
        return out;
    }

    // Runs the port setup and presses OK or Cancel in its dialog.
    void portSetup(int buttonId)
    {
        // click() on Port Setup blocks in the setup's modal loop. This zero-delay timer fires
        // inside that loop and presses the given button, which ends the loop and lets the click
        // return. A failed ASSERT here leaves only the lambda.
        QTimer::singleShot(0, dlg.get(), [buttonId] {
            auto* setup = qobject_cast<CAdmComSetup*>(QApplication::activeModalWidget());
            ASSERT_NE(setup, nullptr);
            static_cast<QPushButton*>(setup->GetDlgItem(buttonId))->click();
        });
        button(IDC_BTN_PORT_SETUP)->click();
    }

    static QTemporaryDir* settingsDir;
    // Two ports in the serial map. The accepted-setup tests expect ttyS3 to come out of OK.
    platform::RegistryView registry{serialPorts({QStringLiteral("ttyUSB10"), QStringLiteral("ttyS3")})};
    WorkerRecorder recorder;
    std::unique_ptr<TestDlg> dlg;
    std::vector<Box> boxes;
    // The reply the hook gives for every box; tests change it before they trigger a question.
    int answer = IDOK;
};

QTemporaryDir* UpgraderDlg::settingsDir = nullptr;

TEST_F(UpgraderDlg, StartsWithTheApplicationTitleAndOnlyTheNormalControlsInView)
{
    make();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("wq3850-upgrader (v0.1.1)"));
    // The caption and enabled state each main button must have at start. Start alone is disabled,
    // since no port has been chosen.
    const struct {
        int id;
        const char* caption;
        bool enabled;
    } buttons[] = {{IDC_BTN_OPEN, "1.Open", true},
                   {IDC_BTN_PORT_SETUP, "2.Port Setup", true},
                   {IDC_BTN_START, "3.Start", false},
                   {IDC_BTN_EXIT, "Exit", true}};
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.caption);
        EXPECT_EQ(button(b.id)->text(), QLatin1String(b.caption));
        EXPECT_EQ(button(b.id)->isEnabled(), b.enabled);
        EXPECT_TRUE(button(b.id)->isVisible());
        EXPECT_TRUE(inView(b.id));
    }
    for (int id : {IDC_EDIT_FILE_PATH, IDC_PROGRESS, IDC_STATIC_STATUS})
        EXPECT_TRUE(inView(id)) << id;
    EXPECT_TRUE(status().isEmpty());
    EXPECT_EQ(check(IDC_CHK_FORCED_BOOTLOADER)->text(), QStringLiteral("Bootloader"));
    EXPECT_EQ(check(IDC_CHK_FORCED_STACK)->text(), QStringLiteral("Stack"));
    // In normal mode the forced checkboxes, the downgrade box, the link and the rich edit all lie
    // outside the window.
    for (int id : {IDC_CHK_FORCED_BOOTLOADER, IDC_CHK_FORCED_STACK, IDC_CHK_DOWNGRADE, IDC_STATIC_LINK, IDC_RICHEDIT})
        EXPECT_FALSE(inView(id)) << id;
}

// One message sent straight to the window, with the result, boxes, Start state and status line it
// must produce. port goes into m_strPortName before the send.
struct MessageCase {
    const char* name;
    QString port;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result;
    std::vector<Box> boxes;
    bool startEnabled;
    QString status;  // null: unchanged (empty)
};

class EngineMessages : public UpgraderDlg, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(EngineMessages, ControlsBoxesAndStatus)
{
    const MessageCase& c = GetParam();
    make();
    // Set on the window directly, because some box texts and captions carry the port.
    dlg->m_strPortName = c.port;
    // Every box is answered with IDYES, so each question case must return IDYES.
    answer = IDYES;
    EXPECT_EQ(send(c.msg, c.wParam, c.lParam), c.result);
    ASSERT_EQ(boxes.size(), c.boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].text, c.boxes[i].text);
        EXPECT_EQ(boxes[i].caption, c.boxes[i].caption);
        EXPECT_EQ(boxes[i].type, c.boxes[i].type);
    }
    EXPECT_EQ(button(IDC_BTN_START)->isEnabled(), c.startEnabled);
    // A null expected status means the label must still be empty.
    EXPECT_EQ(status(), c.status.isNull() ? QString() : c.status);
}

const QString kTitle = QStringLiteral("wq3850-upgrader");
const QString kPort = QStringLiteral("ttyUSB0");

// BTN_ENABLE with an unknown id and no port gives " - [999]unknown error occur": the port part is
// empty but the separator stays. Any wParam other than BTN_ENABLE disables Start without a box, as
// 2 shows. A device count of 1 alone returns TRUE and enables Start; 0 and 3 warn and return
// FALSE.
INSTANTIATE_TEST_SUITE_P(
    Window, EngineMessages,
    ::testing::Values(
        MessageCase{"BoxWithThePortName", kPort, WM_USER_BTN_CTRL, BTN_ENABLE, IDS_CONNECT_FAILED, 0,
                    {{kPort + QStringLiteral(" - ") + text(IDS_CONNECT_FAILED), kPort, MB_OK | MB_ICONINFORMATION}},
                    true, {}},
        MessageCase{"DisableWithoutBox", kPort, WM_USER_BTN_CTRL, BTN_DISABLE, 0, 0, {}, false, {}},
        MessageCase{"OtherValuesDisable", kPort, WM_USER_BTN_CTRL, 2, 0, 0, {}, false, {}},
        MessageCase{"UnknownIdWithoutPort", {}, WM_USER_BTN_CTRL, BTN_ENABLE, 999, 0,
                    {{QStringLiteral(" - [999]unknown error occur"), {}, MB_OK | MB_ICONINFORMATION}}, true, {}},
        MessageCase{"StatusLine", kPort, WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS, 0, {}, false,
                    text(IDS_INIT_IN_PROGRESS)},
        MessageCase{"StatusLineUnknownId", kPort, WM_USER_STATIC_LOG_CTRL, 0, 4242, 0, {}, false,
                    QStringLiteral("[4242]static log error occur")},
        MessageCase{"UpgradeComplete", kPort, WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, 0,
                    {{QStringLiteral("ttyUSB0 - Upgrade Complete"), QStringLiteral("Information"),
                      MB_OK | MB_ICONINFORMATION}},
                    true, text(IDS_UPGRADE_COMPLETE)},
        MessageCase{"OneDevice", kPort, WM_USER_DEVICE_COUNT, 1, 0, TRUE, {}, true, {}},
        MessageCase{"SeveralDevices", kPort, WM_USER_DEVICE_COUNT, 3, 0, FALSE,
                    {{text(IDS_MULTIPLE_DEVICES), kTitle, MB_OK | MB_ICONWARNING}}, false, {}},
        MessageCase{"NoDevice", kPort, WM_USER_DEVICE_COUNT, 0, 0, FALSE,
                    {{text(IDS_DEVICE_NOT_CONNECTED), kTitle, MB_OK | MB_ICONWARNING}}, false, {}},
        MessageCase{"QuestionById", kPort, WM_USER_ASK_YESNO, 0, IDS_EXIT_CONFIRM, IDYES,
                    {{text(IDS_EXIT_CONFIRM), kTitle, MB_YESNO | MB_ICONQUESTION}}, false, {}},
        MessageCase{"QuestionUnknownId", kPort, WM_USER_ASK_YESNO, 0, 0, IDYES,
                    {{text(IDS_UNKNOWN_ERROR), kTitle, MB_YESNO | MB_ICONQUESTION}}, false, {}},
        MessageCase{"WorkerReady", kPort, WM_USER_WORKER_READY, 0, 0, 0, {}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgraderDlg, PortChosenByTheEngineGoesIntoTheTitle)
{
    make();
    QString port = QStringLiteral("ttyS3");
    int baud = 460800;
    bool flow = true;
    // Port and baud travel as pointers to these locals. This works only because SendMessage
    // returns after the window has handled the message.
    EXPECT_EQ(send(WM_USER_PORT_SELECTED, reinterpret_cast<WPARAM>(&port), reinterpret_cast<LPARAM>(&baud)), 0);
    EXPECT_EQ(send(WM_USER_HWFLOW_SELECTED, reinterpret_cast<WPARAM>(&flow), 0), 0);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("wq3850-upgrader (v0.1.1) - ttyS3"));
    EXPECT_TRUE(button(IDC_BTN_START)->isEnabled());
    EXPECT_TRUE(dlg->m_bHwFlow);
}

// Count and part for WM_USER_PROG_SETUP, with the bar maximum and the upgrading mark they must
// give.
struct ProgressCase {
    const char* name;
    WPARAM count;
    LPARAM part;
    int maximum;
    bool upgrading;
};

class ProgressRange : public UpgraderDlg, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressRange, SetsTheRangeAndTheUpgradingMark)
{
    const ProgressCase& c = GetParam();
    make();
    auto* bar = static_cast<QProgressBar*>(dlg->GetDlgItem(IDC_PROGRESS));
    // The value is set to 3 first, so the later check for 0 shows that the setup resets it.
    send(WM_USER_PROG_PROC, 0, 3);
    send(WM_USER_PROG_SETUP, c.count, c.part);
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), c.maximum);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(dlg->m_bUpgrading, c.upgrading);
    send(WM_USER_PROG_PROC, 0, 7);
    EXPECT_EQ(bar->value(), 7);
    // A value past the range must end at the maximum; it must not be dropped and left at 7.
    send(WM_USER_PROG_PROC, 0, c.maximum + 10);
    EXPECT_EQ(bar->value(), c.maximum);
}

// For the port check the range is 6 * count - 1 kept to 16 bits: 5 gives 29, and 11000 gives 65999
// & 0xFFFF = 463. For the upgrade the range is count itself, and 40000 stays 40000. Only the
// upgrade part sets the upgrading mark.
INSTANTIATE_TEST_SUITE_P(Window, ProgressRange,
                         ::testing::Values(ProgressCase{"PortCheck", 5, CHECK_COM_PORT_PART, 29, false},
                                           ProgressCase{"PortCheckKeepsSixteenBits", 11000, CHECK_COM_PORT_PART,
                                                        (6 * 11000 - 1) & 0xFFFF, false},
                                           ProgressCase{"Upgrade", 448, UPGRADE_PART, 448, true},
                                           ProgressCase{"UpgradeBeyondSixteenBits", 40000, UPGRADE_PART, 40000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgraderDlg, BoxSentFromTheEngineThreadHoldsItUntilClosed)
{
    make();
    dlg->m_strPortName = kPort;
    std::atomic<bool> returned{false};
    // Starts true, so only a hook call that ran before the engine's send returned can clear it.
    bool returnedWhileShown = true;
    platform::SetMessageBoxHook([&](const QString& t, const QString& c, UINT type) {
        // Notes whether the sending thread had already come back when the box was shown. False
        // means the sender was still blocked.
        returnedWhileShown = returned.load();
        boxes.push_back({t, c, type});
        return IDOK;
    });
    // Sends from a thread that is not the window's, the way the engine does.
    std::thread engine([&] {
        platform::SendMessage(dlg->hwnd(), WM_USER_BTN_CTRL, BTN_ENABLE, IDS_CONNECT_FAILED);
        returned = true;
    });
    // The cross-thread send is handled only while this event loop runs, so waiting here is what
    // lets the send complete.
    EXPECT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, kWaitMs));
    engine.join();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, kPort);
    EXPECT_FALSE(returnedWhileShown);
}

TEST_F(UpgraderDlg, StartWithoutImageShowsTheBoxAndPostsNothing)
{
    make();
    // Start is forced on so its handler runs without a port. With no image it warns, posts nothing
    // and stays enabled.
    button(IDC_BTN_START)->setEnabled(true);
    button(IDC_BTN_START)->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("Please select WQ-3850 firmware"));
    EXPECT_EQ(boxes[0].caption, kTitle);
    EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONWARNING);
    EXPECT_TRUE(postsOf(WM_USER_UPGRADE_START).empty());
    EXPECT_TRUE(button(IDC_BTN_START)->isEnabled());
}

// The checkbox states, whether developer mode is left again before Start, and the lParam that
// WM_USER_UPGRADE_START must carry.
struct OptionCase {
    const char* name;
    bool bootloader;
    bool stack;
    bool leaveDevMode;
    LPARAM options;
};

class StartOptions : public UpgraderDlg, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(StartOptions, PostsTheCheckedForcedOptions)
{
    const OptionCase& c = GetParam();
    make();
    // The four chords turn developer mode on, which shows the forced checkboxes so they can be
    // checked.
    chords("KWJQ");
    ASSERT_EQ(dlg->m_nDevMode, 1);
    check(IDC_CHK_FORCED_BOOTLOADER)->setChecked(c.bootloader);
    check(IDC_CHK_FORCED_STACK)->setChecked(c.stack);
    // Leaving developer mode unchecks both boxes, so this case expects an lParam of 0.
    if (c.leaveDevMode)
        chords("KWJQ");
    // The path is set on the window directly, so Start has an image without going through Open.
    dlg->m_strFilePath = QStringLiteral("/tmp/image.bin");
    button(IDC_BTN_START)->setEnabled(true);
    button(IDC_BTN_START)->click();

    const auto starts = postsOf(WM_USER_UPGRADE_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].wParam, 0u);
    EXPECT_EQ(starts[0].lParam, c.options);
    EXPECT_EQ(dlg->worker()->m_strFilePath, QStringLiteral("/tmp/image.bin"));
    // After Start, every control except Exit is disabled. The upgrading mark stays false, because
    // only an upgrade-part progress setup sets it.
    for (int id : {IDC_BTN_PORT_SETUP, IDC_BTN_START, IDC_BTN_OPEN, IDC_EDIT_FILE_PATH, IDC_CHK_FORCED_BOOTLOADER,
                   IDC_CHK_FORCED_STACK})
        EXPECT_FALSE(dlg->GetDlgItem(id)->isEnabled()) << id;
    EXPECT_TRUE(button(IDC_BTN_EXIT)->isEnabled());
    EXPECT_FALSE(dlg->m_bUpgrading);
}

// The last case checks both boxes but posts 0, since leaving developer mode clears them before
// Start.
INSTANTIATE_TEST_SUITE_P(Window, StartOptions,
                         ::testing::Values(OptionCase{"None", false, false, false, 0},
                                           OptionCase{"Bootloader", true, false, false, FORCED_BOOTLOADER},
                                           OptionCase{"Stack", false, true, false, FORCED_STACK},
                                           OptionCase{"Both", true, true, false, 6},
                                           OptionCase{"BothThenDevModeOff", true, true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgraderDlg, StartUsesTheDroppedPathOverTypedText)
{
    make();
    QMimeData mime;
    // Only the first of the three dropped URLs is taken; its .nbf suffix is not rejected.
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/first.nbf")), QUrl::fromLocalFile(QStringLiteral("/tmp/b.bin")),
                  QUrl::fromLocalFile(QStringLiteral("/tmp/c.bin"))});
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    dlg->drop(&drop);
    EXPECT_EQ(pathBox()->text(), QStringLiteral("/tmp/first.nbf"));
    // The drop only fills the box; the worker receives the path at Start.
    EXPECT_TRUE(dlg->worker()->m_strFilePath.isEmpty());

    pathBox()->setText(QStringLiteral("/tmp/typed.bin"));
    button(IDC_BTN_START)->setEnabled(true);
    button(IDC_BTN_START)->click();
    // Start uses the stored dropped path over the typed text and writes that path back into the
    // box.
    EXPECT_EQ(pathBox()->text(), QStringLiteral("/tmp/first.nbf"));
    EXPECT_EQ(dlg->worker()->m_strFilePath, QStringLiteral("/tmp/first.nbf"));
    EXPECT_EQ(postsOf(WM_USER_UPGRADE_START).size(), 1u);
}

TEST_F(UpgraderDlg, TypedTextCountsAfterACancelledOpen)
{
    make();
    pathBox()->setText(QStringLiteral("/tmp/typed.bin"));
    // With the default chooser answer, Open counts as cancelled and stores no path, so Start falls
    // back to the typed text.
    button(IDC_BTN_OPEN)->click();
    EXPECT_EQ(dlg->chooserCalls, 1);
    button(IDC_BTN_START)->setEnabled(true);
    button(IDC_BTN_START)->click();
    EXPECT_EQ(dlg->worker()->m_strFilePath, QStringLiteral("/tmp/typed.bin"));
}

TEST_F(UpgraderDlg, FourChordsSwitchDeveloperModeOnAndOff)
{
    make();
    chords("KWJQ");
    EXPECT_EQ(dlg->m_nDevMode, 1);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("[DEV] (v0.1.1)"));
    for (int id : {IDC_CHK_FORCED_BOOTLOADER, IDC_CHK_FORCED_STACK}) {
        EXPECT_TRUE(check(id)->isVisible()) << id;
        EXPECT_TRUE(check(id)->isEnabled()) << id;
        // The checkboxes appear unchecked when developer mode comes on.
        EXPECT_FALSE(check(id)->isChecked()) << id;
        EXPECT_TRUE(inView(id)) << id;
    }
    EXPECT_FALSE(dlg->GetDlgItem(IDC_CHK_DOWNGRADE)->isVisible());
    // Checked here so the next step can show that leaving developer mode clears it.
    check(IDC_CHK_FORCED_STACK)->setChecked(true);

    chords("KWJQ");
    EXPECT_EQ(dlg->m_nDevMode, 0);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("wq3850-upgrader (v0.1.1)"));
    for (int id : {IDC_CHK_FORCED_BOOTLOADER, IDC_CHK_FORCED_STACK}) {
        EXPECT_FALSE(check(id)->isVisible()) << id;
        EXPECT_FALSE(check(id)->isChecked()) << id;
        EXPECT_FALSE(inView(id)) << id;
    }
    // Each switch posts one WM_USER_DEV_MODE to the worker: ON, then OFF.
    const auto modes = postsOf(WM_USER_DEV_MODE);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].lParam, DEV_MODE_ON);
    EXPECT_EQ(modes[1].lParam, DEV_MODE_OFF);
}

TEST_F(UpgraderDlg, ChordsOutOfOrderOrAloneDoNothing)
{
    make();
    // Each sequence misses a step, has its steps out of order, or ends on a repeated step instead
    // of the last letter. None of them turns developer mode on.
    for (const char* keys : {"Q", "WJQ", "KJQ", "KWQ", "JWKQ", "KWJJ"}) {
        SCOPED_TRACE(keys);
        chords(keys);
        EXPECT_EQ(dlg->m_nDevMode, 0);
        // Let the chord flags lapse before the next sequence.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg->m_bDevKeyStep1; }, kWaitMs));
    }
    // A repeated first chord keeps the later flags: K W K J Q still counts.
    chords("KWKJQ");
    // Only one post is made, because the sequence switches the mode only once.
    EXPECT_EQ(dlg->m_nDevMode, 1);
    EXPECT_EQ(postsOf(WM_USER_DEV_MODE).size(), 1u);
}

TEST_F(UpgraderDlg, ChordsLapseAfterTheTimeout)
{
    make();
    // A lone first chord sets the first flag, which lapses on a timer. After that, W J Q alone
    // count for nothing and do not even set the second flag.
    chord(u'K');
    EXPECT_TRUE(dlg->m_bDevKeyStep1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg->m_bDevKeyStep1; }, kWaitMs));
    chords("WJQ");
    EXPECT_EQ(dlg->m_nDevMode, 0);
    EXPECT_FALSE(dlg->m_bDevKeyStep2);
}

TEST_F(UpgraderDlg, ChordLettersComeFromTheSetting)
{
    // Written before make, so the window reads these letters at start and the default KWJQ no
    // longer works.
    QSettings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader")).setValue(kSettingDevChordKeys, "ABCE");
    make();
    chords("KWJQ");
    EXPECT_EQ(dlg->m_nDevMode, 0);
    chords("ABCE");
    EXPECT_EQ(dlg->m_nDevMode, 1);
}

TEST_F(UpgraderDlg, LogWindowAndDumpKeys)
{
    make();
    QTest::keyClick(pathBox(), Qt::Key_T, Qt::ControlModifier);
    // The keys go to the path box, the window and a disabled-neighbour button. Exactly two
    // log-window posts must arrive, in the order checked.
    QTest::keyClick(dlg.get(), Qt::Key_D, Qt::ControlModifier);
    chords("KWJQ");
    button(IDC_BTN_OPEN)->setEnabled(false);  // keys still work while controls are disabled
    QTest::keyClick(button(IDC_BTN_EXIT), Qt::Key_T, Qt::ControlModifier);
    const auto ctrl = postsOf(WM_USER_LOG_WND_CTRL);
    ASSERT_EQ(ctrl.size(), 2u);
    EXPECT_EQ(ctrl[0].lParam, LOG_WND_SHOW_HIDE);
    EXPECT_EQ(ctrl[1].lParam, DATA_DUMP_TOGGLE);
}

TEST_F(UpgraderDlg, EnterAndEscapeDoNothingAltF4AsksToClose)
{
    make();
    // Return and Escape neither close the window nor post WM_CLOSE. Alt+F4 posts one WM_CLOSE to
    // the worker without a box, since no upgrade is marked.
    QTest::keyClick(pathBox(), Qt::Key_Return);
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(postsOf(WM_CLOSE).empty());
    QTest::keyClick(pathBox(), Qt::Key_F4, Qt::AltModifier);
    EXPECT_EQ(postsOf(WM_CLOSE).size(), 1u);
    EXPECT_TRUE(boxes.empty());
}

// Whether the upgrading mark is set, which control closes, the answer to any question, and how
// many WM_CLOSE posts must follow.
struct CloseCase {
    const char* name;
    bool upgrading;
    bool closeBox;  // the window's close box instead of Exit
    int answer;
    size_t closes;
};

class CloseQuestion : public UpgraderDlg, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseQuestion, AskedOnlyWhileMarkedUpgrading)
{
    const CloseCase& c = GetParam();
    make();
    if (c.upgrading) {
        // An upgrade-part setup sets the mark, and a failed-connect message then re-enables the
        // controls. That message's box is dropped so only the close question is left to check.
        send(WM_USER_PROG_SETUP, 100, UPGRADE_PART);
        // A failed run re-enables the controls but keeps the mark.
        send(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_CONNECT_FAILED);
        boxes.clear();
    }
    answer = c.answer;
    if (c.closeBox)
        dlg->close();
    else
        button(IDC_BTN_EXIT)->click();
    if (c.upgrading) {
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, QStringLiteral("Do you want to exit the program?"));
        EXPECT_EQ(boxes[0].caption, kTitle);
        // The close question has MB_YESNO without an icon flag.
        EXPECT_EQ(boxes[0].type, MB_YESNO);
    } else {
        EXPECT_TRUE(boxes.empty());
    }
    // WM_CLOSE goes to the worker, and to the recorder here, only when no upgrade is marked or the
    // answer is yes. The window itself stays visible in every case.
    EXPECT_EQ(postsOf(WM_CLOSE).size(), c.closes);
    EXPECT_TRUE(dlg->isVisible());
}

INSTANTIATE_TEST_SUITE_P(Window, CloseQuestion,
                         ::testing::Values(CloseCase{"NotUpgrading", false, false, IDOK, 1},
                                           CloseCase{"UpgradingNo", true, false, IDNO, 0},
                                           CloseCase{"UpgradingYes", true, false, IDYES, 1},
                                           CloseCase{"CloseBoxUpgradingNo", true, true, IDNO, 0},
                                           CloseCase{"CloseBoxNotUpgrading", false, true, IDOK, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgraderDlg, ExitEndsTheEngineThreadAndThenTheWindow)
{
    // No make: DoModal runs the window's own loop. The zero-delay timer waits inside it for the
    // worker and then presses Exit.
    dlg = std::make_unique<TestDlg>(nullptr, &registry);
    QTimer::singleShot(0, dlg.get(), [this] {
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->worker() != nullptr; }, kWaitMs));
        button(IDC_BTN_EXIT)->click();
    });
    // Ends the loop with -1 after kWaitMs, so a lost end fails the return check instead of
    // hanging.
    QTimer::singleShot(kWaitMs, dlg.get(), [this] { dlg->done(-1); });  // only if the end was lost
    EXPECT_EQ(dlg->DoModal(), 0);
    // The worker's exit is handled exactly once.
    EXPECT_EQ(dlg->m_nWorkerExitCount, 1);
    EXPECT_TRUE(boxes.empty());
    // The engine thread has ended and its object is gone.
    EXPECT_TRUE(dlg->m_pUpgradeProc.isNull());
    EXPECT_EQ(dlg->worker(), nullptr);
}

using threadbox::shownBox;

// While the window runs as the program runs it, a box of another thread (as the cable-loss
// warning is) takes the user's click through its own window.
TEST_F(UpgraderDlg, BoxesOfOtherThreadsStayAnswerableWhileTheWindowRuns)
{
    // The hook is removed, so the other thread's box is a real window.
    platform::SetMessageBoxHook({});
    dlg = std::make_unique<TestDlg>(nullptr, &registry);
    std::atomic<int> answered{0};
    std::thread other;
    bool clicked = false;
    QTimer::singleShot(0, dlg.get(), [&] {
        other = std::thread([&] { answered = platform::MessageBox(nullptr, QStringLiteral("cable"), kTitle, MB_OK); });
        if (QTest::qWaitFor([] { return shownBox() != nullptr; }, kWaitMs)) {
            QMessageBox* box = shownBox();
            QAbstractButton* ok = box->button(QMessageBox::Ok);
            // Clicked with the mouse at the centre of OK on the box's own window, the way a user
            // would click it.
            QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, ok->mapTo(box, ok->rect().center()));
            clicked = QTest::qWaitFor([&] { return answered.load() == IDOK; }, kWaitMs);
        }
        // If the click did not close the box, OK is pressed directly so the other thread can end
        // and be joined.
        if (QMessageBox* open = shownBox())
            open->button(QMessageBox::Ok)->click();  // so that the thread can end
        EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->worker() != nullptr; }, kWaitMs));
        button(IDC_BTN_EXIT)->click();
    });
    // The timer lambda may wait up to kWaitMs three times (for the box, the answer and the
    // worker), so the fallback waits three times as long.
    QTimer::singleShot(3 * kWaitMs, dlg.get(), [this] { dlg->done(-1); });  // only if the end was lost
    EXPECT_EQ(dlg->DoModal(), 0);
    other.join();
    EXPECT_TRUE(clicked);
}

TEST_F(UpgraderDlg, AcceptedPortSetupReachesTheEngineAndTheTitle)
{
    make();
    chords("KWJQ");
    // OK stores 115200 baud and hardware flow on the window and on the worker, puts ttyS3 into the
    // title, and sets the status to "Ready to Start".
    portSetup(IDOK);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("wq3850-upgrader (v0.1.1) - ttyS3"));
    EXPECT_EQ(status(), QStringLiteral("Ready to Start"));
    EXPECT_TRUE(button(IDC_BTN_START)->isEnabled());
    EXPECT_EQ(dlg->m_nSetupBaud, 115200);
    EXPECT_TRUE(dlg->m_bHwFlow);
    CUpgradeWorker* w = dlg->worker();
    EXPECT_EQ(w->m_strPortName, QStringLiteral("ttyS3"));
    EXPECT_EQ(w->m_nSelectedBaud, 115200);
    EXPECT_TRUE(w->m_bHwFlow);
}

TEST_F(UpgraderDlg, ItsEngineRunsThePortSetupDialogForAPortSetupRequest)
{
    // make(false) leaves posts going to the real engine. The engine then runs the setup dialog
    // itself, and ModalDriver presses OK in it.
    make(false);
    ModalDriver<CAdmComSetup> driver(
        [](CAdmComSetup* setup) { static_cast<QPushButton*>(setup->GetDlgItem(IDOK))->click(); }, kWaitMs);
    // The request goes to the engine's worker window, not to the upgrader window.
    ASSERT_TRUE(platform::PostMessage(dlg->worker()->hwnd(), WM_USER_PORT_SETUP, 0, 0));
    // The flow choice is the last of the engine's two sends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->m_bHwFlow; }, kWaitMs));
    EXPECT_TRUE(driver.acted());
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("wq3850-upgrader (v0.1.1) - ttyS3"));
    EXPECT_TRUE(button(IDC_BTN_START)->isEnabled());
}

TEST_F(UpgraderDlg, CancelledPortSetupChangesNothing)
{
    make();
    // Cancel leaves the title, status and Start state as they were, and the worker gets no port.
    portSetup(IDCANCEL);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("wq3850-upgrader (v0.1.1)"));
    EXPECT_TRUE(status().isEmpty());
    EXPECT_FALSE(button(IDC_BTN_START)->isEnabled());
    EXPECT_TRUE(dlg->worker()->m_strPortName.isEmpty());
}

TEST(AboutBox, ShowsTitleVersionAndNotice)
{
    CAboutDlg about;
    // The zero-delay timer presses OK inside DoModal; the texts are checked after it returns.
    QTimer::singleShot(0, &about, [&] { about.findChild<QPushButton*>(QStringLiteral("btnOk"))->click(); });
    EXPECT_EQ(about.DoModal(), IDOK);
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About wq3850-upgrader "));
    EXPECT_EQ(about.versionLabel()->text(), QStringLiteral("wq3850-upgrader Version (v0.1.1) "));
    EXPECT_EQ(about.noticeLabel()->text(), QStringLiteral("Copyright (C) Orva. All rights reserved."));
}

TEST_F(UpgraderDlg, WindowSizesAreOuterSizesOfTheFrameTheWindowManagerReports)
{
    make();
    // Outer sizes include kCaptionFrame. Developer mode changes the height to kDevWindowHeight,
    // and leaving it brings back kWindowHeight.
    EXPECT_EQ(outerSize(), QSize(kWindowWidth, kWindowHeight));
    chords("KWJQ");
    EXPECT_EQ(outerSize(), QSize(kWindowWidth, kDevWindowHeight));
    chords("KWJQ");
    EXPECT_EQ(outerSize(), QSize(kWindowWidth, kWindowHeight));
}

// The frame as the window system reports it once the window is shown (the offscreen
// platform reports a thin one).
TEST_F(UpgraderDlg, OuterSizeFollowsTheFrameReportedAfterTheWindowIsShown)
{
    // Without the override, the size comes from the frame the offscreen platform reports once the
    // window is exposed.
    platform::SetFrameExtentsOverride(std::nullopt);
    make();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    EXPECT_EQ(dlg->frameGeometry().size(), QSize(kWindowWidth, kWindowHeight));
}

TEST_F(UpgraderDlg, EveryTextShowsWholeInItsControl)
{
    make();
    chords("KWJQ");
    // Developer mode and an accepted port are set first, so every control and the port title are
    // checked too.
    portSetup(IDOK);
    const QStringList base = textfit::problems(dlg.get());
    EXPECT_TRUE(base.isEmpty()) << base.join(QLatin1Char('\n')).toStdString();
    // Each status text is shown in turn, and every one must fit its control.
    for (UINT id : {IDS_INIT_IN_PROGRESS, IDS_UPGRADE_IN_PROGRESS, IDS_UPGRADE_COMPLETE, IDS_INITIALIZING, 65535u}) {
        send(WM_USER_STATIC_LOG_CTRL, 0, id);
        const QStringList problems = textfit::problems(dlg.get());
        EXPECT_TRUE(problems.isEmpty()) << id << ": " << problems.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(UpgraderDlg, TabNeverEntersTheHiddenRichEdit)
{
    make();
    // The window is made active so Tab moves real keyboard focus; twelve presses go round the
    // focus chain.
    QApplication::setActiveWindow(dlg.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
    pathBox()->setFocus();
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_NE(QApplication::focusWidget(), dlg->GetDlgItem(IDC_RICHEDIT)) << "after Tab " << i + 1;
    }
    // The rich edit stays empty throughout.
    EXPECT_TRUE(static_cast<QTextEdit*>(dlg->GetDlgItem(IDC_RICHEDIT))->toPlainText().isEmpty());
}

TEST_F(UpgraderDlg, DroppedFilesAreTakenAsACopyEvenWhenAMoveIsProposed)
{
    make();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/image.bin"))});
    // The source offers copy or move and proposes move. Enter, move and drop are each accepted
    // with the action turned into a copy, and the path still reaches the box.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;
    QDragEnterEvent enter(QPoint(10, 10), offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
    enter.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(dlg.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
    QDragMoveEvent move(QPoint(12, 12), offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
    move.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(dlg.get(), &move);
    EXPECT_TRUE(move.isAccepted());
    EXPECT_EQ(move.dropAction(), Qt::CopyAction);
    QDropEvent drop(QPointF(12, 12), offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
    drop.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(dlg.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
    EXPECT_EQ(pathBox()->text(), QStringLiteral("/tmp/image.bin"));
}

// A plain image passes the pre-check; an archive with an entry beyond the image limit
// (made by zip, from zeros) does not.
struct OpenCase {
    const char* name;
    bool oversizedArchive;
    bool accepted;
};

class OpenAccepted : public UpgraderDlg, public ::testing::WithParamInterface<OpenCase> {
protected:
    // Without the flag, writes a 4096-byte plain file. With it, makes a file one byte past
    // kImageLimit and zips it with -j so the entry has no directory part. Returns an empty string
    // if zip fails or is missing, and the test then skips.
    QString makeFile(bool oversizedArchive)
    {
        const QString plain = dir.filePath(QStringLiteral("image.bin"));
        QFile f(plain);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        if (!oversizedArchive) {
            f.write(QByteArray(4096, 'W'));
            return plain;
        }
        // Growing the empty file with resize fills it with zero bytes.
        f.resize(static_cast<qint64>(CUpgradeWorker::kImageLimit) + 1);
        f.close();
        const QString archive = dir.filePath(QStringLiteral("image.zip"));
        QProcess zip;
        zip.start(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-j"), archive, plain});
        if (!zip.waitForFinished(kWaitMs) || zip.exitCode() != 0)
            return {};
        return archive;
    }
    QTemporaryDir dir;
};

TEST_P(OpenAccepted, HandsThePathToTheEngineAndPreChecksIt)
{
    const OpenCase& c = GetParam();
    make();
    const QString path = makeFile(c.oversizedArchive);
    if (path.isEmpty())
        GTEST_SKIP() << "zip could not make the archive";
    // The bar is set to 40 first. An accepted pre-check resets it to 0; a rejected one leaves it
    // at 40.
    send(WM_USER_PROG_PROC, 0, 40);
    pathBox()->setText(QStringLiteral("/tmp/typed.bin"));
    // Open is answered with the made file, which must replace the typed text everywhere.
    dlg->chooserAnswer = true;
    dlg->chooserPath = path;
    button(IDC_BTN_OPEN)->click();

    EXPECT_EQ(dlg->chooserCalls, 1);
    EXPECT_EQ(dlg->worker()->m_strFilePath, path);
    EXPECT_EQ(dlg->m_strFilePath, path);
    EXPECT_EQ(pathBox()->text(), path);
    auto* bar = static_cast<QProgressBar*>(dlg->GetDlgItem(IDC_PROGRESS));
    if (c.accepted) {
        EXPECT_EQ(bar->value(), 0);
        // A box of the pre-check would be a posted message by now.
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(boxes.empty());
    } else {
        EXPECT_EQ(bar->value(), 40);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, kWaitMs));
        // The text starts with " - " because no port was chosen in this test.
        EXPECT_EQ(boxes[0].text, QStringLiteral(" - ") + text(IDS_FILE_SIZE_BIG));
    }
}

INSTANTIATE_TEST_SUITE_P(Window, OpenAccepted,
                         ::testing::Values(OpenCase{"PlainImage", false, true},
                                           OpenCase{"OversizedArchiveStaysInTheBox", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AboutBox, ShowsEveryTextWholeAndTheWholeIcon)
{
    CAboutDlg about;
    // Shown without DoModal, so the text fit and the icon label can be checked directly.
    about.OnInitDialog();
    about.show();
    const QStringList problems = textfit::problems(&about);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    ASSERT_NE(about.findChild<QLabel*>(QStringLiteral("icon")), nullptr);
}

TEST_F(UpgraderDlg, AboutBoxLeavesTheBoxesOfOtherThreadsAnswerable)
{
    platform::SetMessageBoxHook({});
    make();
    bool clicked = false;
    bool sawAbout = false;
    // The timer fires inside the about box's modal loop. It notes whether the box is visible,
    // clicks a box raised by another thread, then accepts the about box.
    QTimer::singleShot(0, dlg.get(), [&] {
        auto* about = dlg->findChild<CAboutDlg*>();
        sawAbout = about && about->isVisible();
        clicked = threadbox::ClickAnsweredBoxOfAnotherThread(kWaitMs);
        if (about)
            about->accept();
    });
    // Rejects the about box after three waits, if it is still open, so OnCommand returns.
    QTimer::singleShot(3 * kWaitMs, dlg.get(), [this] {
        if (auto* about = dlg->findChild<CAboutDlg*>())
            about->reject();  // only if the box was never closed
    });
    EXPECT_TRUE(dlg->OnCommand(IDM_ABOUTBOX));
    EXPECT_TRUE(sawAbout);
    EXPECT_TRUE(clicked);
}

} // namespace
