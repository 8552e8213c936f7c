// Message boxes on the GUI thread and from other threads, and the test hook.
#include "platform/messagebox.h"

#include "platform/dialoglayout.h"
#include "platform/window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace platform;

namespace {

constexpr UINT kAsk = WM_USER + 1;
constexpr UINT kPing = WM_USER + 2;
constexpr int kWaitMs = 10000;

QMessageBox* findBox()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(kMessageBoxObjectName) && w->isVisible())
            return qobject_cast<QMessageBox*>(w);
    return nullptr;
}

QMessageBox* waitForBox()
{
    QMessageBox* box = nullptr;
    return QTest::qWaitFor([&] { return (box = findBox()) != nullptr; }, kWaitMs) ? box : nullptr;
}

// Clicks the button of the next box that appears, from the GUI thread's event loop
// (which may be a nested one).
class Clicker : public QObject {
public:
    explicit Clicker(QMessageBox::StandardButton button)
        : m_button(button)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (QMessageBox* box = findBox()) {
                m_timer.stop();
                modality = box->windowModality();
                parent = box->parentWidget();
                title = box->windowTitle();
                size = box->size();
                frame = box->frameGeometry();
                if (QAbstractButton* b = box->button(m_button))
                    b->click();
            }
        });
        m_timer.start(5);
    }
    Qt::WindowModality modality = Qt::NonModal;
    QWidget* parent = nullptr;
    QString title;
    QSize size;
    QRect frame;

private:
    QMessageBox::StandardButton m_button;
    QTimer m_timer;
};

// Counts the events of one type that reach a widget.
class EventCounter : public QObject {
public:
    EventCounter(QObject* target, QEvent::Type type, int& count)
        : m_type(type)
        , m_count(count)
    {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == m_type)
            ++m_count;
        return false;
    }

private:
    QEvent::Type m_type;
    int& m_count;
};

// A thread with a loop whose windows ask a question (kAsk) or answer a ping.
class AskingThread : public UiThread {
public:
    AskingThread()
    {
        auto ready = m_ready.get_future();
        resume();
        ready.wait();
    }
    ~AskingThread() override
    {
        PostMessage(asker, WM_CLOSE, 0, 0);
        wait(QDeadlineTimer(kWaitMs));
    }
    HWND asker = nullptr;
    HWND pinger = nullptr;
    std::atomic<int> answer { 0 };

protected:
    bool InitInstance() override
    {
        auto* main = new Window;
        main->on(kAsk, [this](WPARAM type, LPARAM) -> LRESULT {
            answer = MessageBox(
                nullptr, QStringLiteral("Continue?"), QStringLiteral("Engine"), static_cast<UINT>(type));
            return answer;
        });
        auto* pingWnd = new Window(main);
        pingWnd->on(kPing, [](WPARAM wParam, LPARAM) { return static_cast<LRESULT>(wParam) + 1; });
        setMainWindow(main);
        asker = main->hwnd();
        pinger = pingWnd->hwnd();
        m_ready.set_value();
        return true;
    }

private:
    std::promise<void> m_ready;
};

} // namespace

struct HookCase {
    UINT type;
    int answer;
};

class MessageBoxHookTest : public ::testing::TestWithParam<HookCase> {
protected:
    void TearDown() override { SetMessageBoxHook({}); }
};

TEST_P(MessageBoxHookTest, AnswersOnCallersThreadWithoutShowingABox)
{
    struct Call {
        QString text, caption;
        UINT type = 0;
        std::thread::id thread;
    };
    std::mutex m;
    std::vector<Call> calls;
    SetMessageBoxHook([&](const QString& text, const QString& caption, UINT type) {
        std::lock_guard lock(m);
        calls.push_back({ text, caption, type, std::this_thread::get_id() });
        return GetParam().answer;
    });
    const UINT type = GetParam().type;
    EXPECT_EQ(MessageBox(nullptr, QStringLiteral("on gui"), QStringLiteral("cap"), type), GetParam().answer);
    std::thread::id workerId;
    int workerAnswer = 0;
    std::thread worker([&] {
        workerId = std::this_thread::get_id();
        workerAnswer = MessageBox(nullptr, QStringLiteral("on worker"), QStringLiteral("cap2"), type);
    });
    worker.join();
    EXPECT_EQ(workerAnswer, GetParam().answer);
    EXPECT_EQ(findBox(), nullptr);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].text, QStringLiteral("on gui"));
    EXPECT_EQ(calls[0].caption, QStringLiteral("cap"));
    EXPECT_EQ(calls[0].type, type);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[1].text, QStringLiteral("on worker"));
    EXPECT_EQ(calls[1].thread, workerId);
}

INSTANTIATE_TEST_SUITE_P(Answers, MessageBoxHookTest,
    ::testing::Values(HookCase { MB_OK, IDOK }, HookCase { MB_YESNO | MB_ICONQUESTION, IDYES },
        HookCase { MB_YESNO | MB_ICONWARNING, IDNO }));

struct WorkerCase {
    const char* name;
    UINT type;
    QMessageBox::StandardButton click;
    int answer;
    QMessageBox::Icon icon;
};

class WorkerBox : public ::testing::TestWithParam<WorkerCase> { };

TEST_P(WorkerBox, BlocksOnlyTheCallerWhileGuiStaysResponsive)
{
    const WorkerCase& c = GetParam();
    std::atomic<int> answer { 0 };
    std::thread worker([&] {
        answer = MessageBox(nullptr, QStringLiteral("Cable lost"), QStringLiteral("ttyUSB0"), c.type);
    });

    QMessageBox* box = waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Cable lost"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("ttyUSB0"));
    EXPECT_EQ(box->icon(), c.icon);
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
    EXPECT_EQ(box->parentWidget(), nullptr);

    // Other GUI-thread windows keep working while the box is up.
    Window gui;
    std::atomic<int> pings { 0 };
    gui.on(kPing, [&](WPARAM, LPARAM) { return ++pings; });
    std::thread poster([&] { PostMessage(gui.hwnd(), kPing, 0, 0); });
    poster.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pings == 1; }, kWaitMs));
    EXPECT_EQ(answer.load(), 0);

    box->button(c.click)->click();
    worker.join();
    EXPECT_EQ(answer.load(), c.answer);
    EXPECT_TRUE(QTest::qWaitFor([] { return findBox() == nullptr; }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Buttons, WorkerBox,
    ::testing::Values(
        WorkerCase { "Yes", MB_YESNO | MB_ICONQUESTION, QMessageBox::Yes, IDYES, QMessageBox::Question },
        WorkerCase { "No", MB_YESNO | MB_ICONWARNING, QMessageBox::No, IDNO, QMessageBox::Warning },
        WorkerCase { "Ok", MB_OK | MB_ICONERROR, QMessageBox::Ok, IDOK, QMessageBox::Critical },
        WorkerCase { "OkInfo", MB_OK | MB_ICONINFORMATION, QMessageBox::Ok, IDOK, QMessageBox::Information }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBoxThreads, CallerStillHandlesSendsToItsWindows)
{
    AskingThread engine;
    ASSERT_TRUE(PostMessage(engine.asker, kAsk, MB_YESNO, 0));
    QMessageBox* box = waitForBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(SendMessage(engine.pinger, kPing, 41, 0), 42);
    box->button(QMessageBox::No)->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return engine.answer == IDNO; }, kWaitMs));
}

TEST(MessageBoxThreads, GuiThreadWaitingInASendStillShowsTheBox)
{
    AskingThread engine;
    Clicker clicker(QMessageBox::Yes);
    // The GUI thread waits here while the engine's handler asks its question.
    EXPECT_EQ(SendMessage(engine.asker, kAsk, MB_YESNO | MB_ICONQUESTION, 0), IDYES);
    EXPECT_EQ(clicker.modality, Qt::NonModal);
}

struct GuiCase {
    const char* name;
    bool withOwner;
    Qt::WindowModality modality;
};

class GuiThreadBox : public ::testing::TestWithParam<GuiCase> { };

TEST_P(GuiThreadBox, ModalToItsOwner)
{
    QWidget owner;
    owner.show();
    Clicker clicker(QMessageBox::No);
    QWidget* ownerArg = GetParam().withOwner ? &owner : nullptr;
    EXPECT_EQ(MessageBox(ownerArg, QStringLiteral("Quit?"), QStringLiteral("App"), MB_YESNO), IDNO);
    EXPECT_EQ(clicker.modality, GetParam().modality);
    EXPECT_EQ(clicker.parent, ownerArg);
    EXPECT_EQ(findBox(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Owners, GuiThreadBox,
    ::testing::Values(GuiCase { "WithOwner", true, Qt::WindowModal },
        GuiCase { "WithoutOwner", false, Qt::ApplicationModal }),
    [](const auto& info) { return std::string(info.param.name); });

// The window system names a window whose title is empty after the program
// (QPlatformWindow::formatWindowTitle); a box with an empty caption must show none.
TEST(MessageBoxCaption, EmptyShowsNoTitleOtherwiseTheCaption)
{
    const struct {
        QString caption;
        bool blank;
    } cases[] = { { QString(), true }, { QStringLiteral("ttyUSB0"), false } };
    for (const auto& c : cases) {
        Clicker clicker(QMessageBox::Ok);
        MessageBox(nullptr, QStringLiteral("text"), c.caption, MB_OK);
        if (c.blank) {
            EXPECT_FALSE(clicker.title.isEmpty());
            EXPECT_TRUE(clicker.title.trimmed().isEmpty()) << clicker.title.toStdString();
        } else {
            EXPECT_EQ(clicker.title, c.caption);
        }
    }
}

// What a frame needs at the least beside a caption: its text in the title font, and an icon
// and three buttons, each as wide as the title bar is high (where no title bar is reported,
// as the offscreen platform reports none, as high as the title font).
int captionNeeds(const QString& caption, std::optional<QMargins> frame)
{
    const QFontMetrics title(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    const int titleBar = frame ? frame->top() : title.height();
    return title.horizontalAdvance(caption) + 4 * titleBar;
}

const QString kLongCaption = QStringLiteral("brinewell-ppp-patch - /tmp/wq3850-sim-second-adapter/ttyWQ10");

struct FrameCase {
    const char* name;
    std::optional<QMargins> frame;
};

class CaptionRoom : public ::testing::TestWithParam<FrameCase> {
protected:
    void TearDown() override { SetFrameExtentsOverride(std::nullopt); }
};

TEST_P(CaptionRoom, BoxIsAsWideAsItsCaptionNeeds)
{
    SetFrameExtentsOverride(GetParam().frame);
    Clicker clicker(QMessageBox::Ok);
    MessageBox(nullptr, QStringLiteral("Done"), kLongCaption, MB_OK | MB_ICONINFORMATION);
    ASSERT_EQ(clicker.title, kLongCaption);
    EXPECT_GE(clicker.size.width(), captionNeeds(kLongCaption, GetParam().frame));
}

INSTANTIATE_TEST_SUITE_P(Frames, CaptionRoom,
    ::testing::Values(FrameCase { "Thin", QMargins(1, 20, 1, 1) }, FrameCase { "Tall", QMargins(4, 30, 4, 4) },
        FrameCase { "NoTitleBarReported", std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptionRoom, ShortCaptionKeepsTheSizeOfItsText)
{
    SetFrameExtentsOverride(QMargins(1, 20, 1, 1));
    const QString text = QStringLiteral("== PATCH COMPLETE ==\n\nPatch has been applied");
    QMessageBox plain(QMessageBox::Warning, QStringLiteral("ttyS0"), text, QMessageBox::Ok);
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
    Clicker clicker(QMessageBox::Ok);
    MessageBox(nullptr, text, QStringLiteral("ttyS0"), MB_OK | MB_ICONWARNING);
    ASSERT_GT(plain.width(), captionNeeds(QStringLiteral("ttyS0"), QMargins(1, 20, 1, 1)));
    EXPECT_EQ(clicker.size, plain.size());
}

TEST_F(CaptionRoom, WidenedBoxStaysCentredOverItsOwner)
{
    SetFrameExtentsOverride(QMargins(4, 30, 4, 4));
    QWidget owner;
    owner.setGeometry(40, 60, 720, 500);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    Clicker clicker(QMessageBox::Ok);
    MessageBox(&owner, QStringLiteral("Done"), kLongCaption, MB_OK);
    ASSERT_GE(clicker.size.width(), captionNeeds(kLongCaption, QMargins(4, 30, 4, 4)));
    EXPECT_NEAR(clicker.frame.center().x(), owner.frameGeometry().center().x(), 2)
        << clicker.frame.x() << "+" << clicker.frame.width();
}

// A window manager that is framing a box it is asked to resize may put it anywhere: once
// shown, the box keeps its size whatever is reported later or asked for by its layout.
TEST_F(CaptionRoom, ShownBoxIsNotResizedByWhatComesLater)
{
    SetFrameExtentsOverride(std::nullopt);
    std::atomic<int> answer { 0 };
    std::thread worker([&] { answer = MessageBox(nullptr, QStringLiteral("Done"), kLongCaption, MB_OK); });
    QMessageBox* box = waitForBox();
    ASSERT_NE(box, nullptr);
    const QSize shown = box->size();
    EXPECT_GE(shown.width(), captionNeeds(kLongCaption, std::nullopt));
    int resizes = 0;
    EventCounter counter(box, QEvent::Resize, resizes);

    // The frame as the window manager reports it once it has framed the box, taller than
    // the allowance, then a move, an activation and a layout request.
    SetFrameExtentsOverride(QMargins(4, 40, 4, 4));
    const QPoint moved = box->pos() + QPoint(1, 1);
    box->move(moved);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->pos() == moved; }, kWaitMs));
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(box, &activate);
    QCoreApplication::postEvent(box, new QEvent(QEvent::LayoutRequest));
    QCoreApplication::sendPostedEvents(box, QEvent::LayoutRequest);
    EXPECT_EQ(resizes, 0);
    EXPECT_EQ(box->size(), shown) << box->width() << "x" << box->height();
    EXPECT_EQ(box->minimumSize(), shown);
    box->button(QMessageBox::Ok)->click();
    worker.join();
    EXPECT_EQ(answer.load(), IDOK);
}

// While the window manager frames a box it may report a passing size far smaller than the
// one asked for; the widening that follows must take the height from the box's contents,
// or the box stays that small with its text and button squashed out of sight.
TEST_F(CaptionRoom, PassingSmallSizeFromTheWindowSystemIsNotKept)
{
    SetFrameExtentsOverride(QMargins(1, 20, 1, 1));
    std::atomic<int> answer { 0 };
    std::thread worker([&] {
        answer = MessageBox(nullptr, QStringLiteral("/tmp/wq3850-sim/ttyWQ0 - Upgrade Complete"),
            QStringLiteral("Information"), MB_OK | MB_ICONINFORMATION);
    });
    QMessageBox* box = waitForBox();
    ASSERT_NE(box, nullptr);
    const QSize asked = box->minimumSize();
    ASSERT_GT(asked.height(), 40);

    // As the window system reports it: a size the box never asked for, then a new place.
    QWindow* window = box->windowHandle();
    const QPoint at = box->geometry().topLeft();
    window->setGeometry(QRect(at, QSize(40, 4)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->height() == 4; }, kWaitMs)) << box->height();
    window->setGeometry(QRect(at + QPoint(3, 3), QSize(40, 4)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->geometry().topLeft() == at + QPoint(3, 3); }, kWaitMs));
    QCoreApplication::processEvents();
    EXPECT_EQ(box->minimumSize(), asked) << box->minimumWidth() << "x" << box->minimumHeight();
    EXPECT_EQ(box->maximumSize(), asked) << box->maximumWidth() << "x" << box->maximumHeight();
    box->button(QMessageBox::Ok)->click();
    worker.join();
    EXPECT_EQ(answer.load(), IDOK);
}
