// Posted and sent messages across threads, destruction, timers and UI threads.
#include "platform/window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// Exercises the platform layer's window messaging on Qt threads. Posts keep each sender's order,
// and sends run the handler on the window's own thread and return its result. Destroyed windows
// and ended threads refuse messages, timers deliver WM_TIMER with their id, and UI threads run
// InitInstance, a loop and ExitInstance. LoopThread is the usual fixture: its constructor starts
// the thread and waits for the main window's handle, and make sends kMake carrying a Factory so
// new windows are built on that thread. Recorder gathers handler arguments for the test thread to
// poll, and Gate parks a thread inside a handler so that messages queue up behind it.
constexpr UINT kMake = WM_USER + 1;
constexpr UINT kMsg = WM_USER + 10;
constexpr UINT kOther = WM_USER + 11;
constexpr UINT kBlock = WM_USER + 12;
constexpr UINT kSync = WM_USER + 13;
// Bounds the waits below at ten seconds, so that a hang fails the test instead of blocking it.
constexpr int kWaitMs = 10000;

using Factory = std::function<Window*()>;

// A UI thread whose main window makes further windows on the thread when asked by a send;
// they are its children, so they go when the thread ends.
class LoopThread : public UiThread {
public:
    LoopThread()
    {
        // The future is taken before resume(), so the handle that InitInstance publishes on the
        // new thread cannot be missed; if it does not come within kWaitMs, m_factory stays null.
        auto ready = m_ready.get_future();
        resume();
        if (ready.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready)
            m_factory = ready.get();
    }
    // finish() posts WM_CLOSE to the main window, which ends the loop; ExitInstance then deletes
    // the main window together with every child that make created.
    ~LoopThread() override { finish(); }

    Window* make(const std::function<void(Window&)>& setup = {})
    {
        // setup is captured by reference, which holds only because SendMessage does not return
        // until the factory has run on the loop thread.
        Factory fn = [this, &setup] {
            auto* wnd = new Window(mainWindow());
            if (setup)
                setup(*wnd);
            return wnd;
        };
        // The window pointer makes a round trip through WPARAM and LRESULT; the kMake handler on
        // the main window calls the factory and casts its result back.
        return reinterpret_cast<Window*>(SendMessage(m_factory, kMake, reinterpret_cast<WPARAM>(&fn), 0));
    }
    HWND makeHwnd(const std::function<void(Window&)>& setup = {}) { return make(setup)->hwnd(); }

    bool mainAliveAtExit() const { return m_mainAliveAtExit; }

    // Returns whether the thread ended within kWaitMs.
    bool finish()
    {
        PostMessage(m_factory, WM_CLOSE, 0, 0);
        return wait(QDeadlineTimer(kWaitMs));
    }

    HWND factory() const { return m_factory; }
    // Runs before the main window is looked at or deleted; the ended-thread test uses it to hold
    // the thread inside ExitInstance.
    std::function<void()> atExit; // runs on the thread in ExitInstance

protected:
    bool InitInstance() override
    {
        auto* wnd = new Window;
        wnd->on(kMake, [](WPARAM wParam, LPARAM) {
            // wParam carries a pointer to a Factory that lives on the sending thread; the sender
            // is blocked in SendMessage for as long as this call runs.
            return reinterpret_cast<LRESULT>((*reinterpret_cast<Factory*>(wParam))());
        });
        setMainWindow(wnd);
        // Published only after the kMake handler is in place, so the constructor never hands out a
        // handle that cannot yet make windows.
        m_ready.set_value(wnd->hwnd());
        return true;
    }
    int ExitInstance() override
    {
        if (atExit)
            atExit();
        // Recorded before the delete: after quit() the main window is still alive at this point,
        // while after WM_CLOSE it is already gone.
        m_mainAliveAtExit = mainWindow() != nullptr;
        delete mainWindow();
        return 0;
    }

private:
    std::atomic<bool> m_mainAliveAtExit { false };
    std::promise<HWND> m_ready;
    HWND m_factory = nullptr;
};

// What the handlers saw, shared between threads.
class Recorder {
public:
    void add(WPARAM v)
    {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(v);
    }
    std::size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }
    std::vector<WPARAM> seen() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so callers can iterate while handlers on other threads keep adding.
        return m_seen;
    }
    bool waitFor(std::size_t n, int ms = kWaitMs) const
    {
        // QTest::qWaitFor processes the calling thread's events while it polls, so handlers of
        // windows that live on the test thread keep running during the wait.
        return QTest::qWaitFor([&] { return count() >= n; }, ms);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<WPARAM> m_seen;
};

Window::Handler recordTo(Recorder& r, LRESULT result = 0)
{
    // The Recorder is captured by reference and must outlive the window that holds this handler;
    // every call returns the same fixed result.
    return [&r, result](WPARAM wParam, LPARAM) {
        r.add(wParam);
        return result;
    };
}

// Holds its thread in a handler until released; the releasing side knows the thread is held.
class Gate {
public:
    void hold()
    {
        std::unique_lock lock(m_mutex);
        // m_held is set and announced before the wait, so waitHeld returns as soon as the handler
        // has entered hold.
        m_held = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
    }
    bool waitHeld()
    {
        std::unique_lock lock(m_mutex);
        // Returns false if no thread reached hold within kWaitMs.
        return m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_held; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        // The gate stays open from then on, so any later hold returns at once.
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    bool m_open = false;
};

// Delivers pending deferred deletes for all objects, so that QPointer guards see windows whose
// deletion was deferred by destroyWindow.
void flushDeferredDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Runs a function when the thread it was armed on ends: a thread-local object's destructor,
// which runs at thread exit, after wait() on the thread has returned.
struct AtThreadExit {
    std::function<void()> fn;
    ~AtThreadExit()
    {
        if (fn)
            fn();
    }
};

// Arms on the thread before run() (from started) and again in InitInstance, so the first
// runs after every thread-local teardown of the platform layer and the second before it.
AtThreadExit& lastAtExit()
{
    // One probe per thread, built on the first call from that thread; thread-local objects are
    // destroyed in reverse order of construction, which is what orders the two probes.
    thread_local AtThreadExit probe;
    return probe;
}
AtThreadExit& firstAtExit()
{
    thread_local AtThreadExit probe;
    return probe;
}

// A UI thread that ends at once. Its exit path, after wait() has returned, goes on only
// once the thread object's deletion has begun, so that deletion and the thread's own
// teardown overlap; gone is set when the teardown is complete.
class ShortLivedThread : public UiThread {
public:
    explicit ShortLivedThread(std::shared_ptr<std::promise<void>> gone)
    {
        // started is emitted on the new thread and the connection is direct, so lastAtExit arms
        // the probe of the new thread rather than that of the constructing thread; gone is copied
        // in and keeps the promise alive after the test drops its own pointer.
        connect(
            this, &QThread::started, this, [gone] { lastAtExit().fn = [gone] { gone->set_value(); }; },
            Qt::DirectConnection);
    }
    // Releases the firstAtExit probe that is waiting on the ending thread, so that this deletion
    // overlaps the thread's teardown.
    ~ShortLivedThread() override { m_deleting.set_value(); }

    // Counts the connections to finished; the test expects zero once wait() has returned.
    int finishedReceivers() const { return receivers(SIGNAL(finished())); }

protected:
    bool InitInstance() override
    {
        // The future is shared because std::function needs a copyable callable and std::future is
        // move-only; the wait is bounded so that the thread still ends if the object is never
        // deleted.
        firstAtExit().fn = [deleting = m_deleting.get_future().share()] {
            deleting.wait_for(std::chrono::milliseconds(kWaitMs));
        };
        auto* wnd = new Window;
        setMainWindow(wnd);
        // Queued before the loop starts, so the loop ends right after it begins.
        PostMessage(wnd->hwnd(), WM_CLOSE, 0, 0);
        return true;
    }

private:
    std::promise<void> m_deleting;
};

} // namespace

// --- posted messages -------------------------------------------------------------------

TEST(PostMessage, OneSenderKeepsItsOrder)
{
    LoopThread t;
    Recorder r;
    // 5000 posts from the test thread to one window on the loop thread; since the recorded values
    // are the indexes, the order check compares each position with its index.
    const HWND hwnd = t.makeHwnd([&](Window& w) { w.on(kMsg, recordTo(r)); });
    constexpr WPARAM n = 5000;
    for (WPARAM i = 0; i < n; ++i)
        ASSERT_TRUE(PostMessage(hwnd, kMsg, i, 0));
    ASSERT_TRUE(r.waitFor(n));
    const auto seen = r.seen();
    for (WPARAM i = 0; i < n; ++i)
        ASSERT_EQ(seen[i], i);
}

// Both senders are released together by the latch so that their posts interleave, and only each
// sender's own order is checked. The tag sits above bit 20 and the index below it, which fits
// because n is 3000, under 2^20: sender 2 at index 5 posts (2 << 20) | 5, which decodes to tag 2
// and index 5.
TEST(PostMessage, EachOfTwoSendersKeepsItsOrder)
{
    LoopThread t;
    Recorder r;
    const HWND hwnd = t.makeHwnd([&](Window& w) { w.on(kMsg, recordTo(r)); });
    constexpr WPARAM n = 3000;
    std::latch start(2);
    auto sender = [&](WPARAM tag) {
        start.arrive_and_wait();
        for (WPARAM i = 0; i < n; ++i)
            PostMessage(hwnd, kMsg, (tag << 20) | i, 0);
    };
    std::thread a(sender, 1), b(sender, 2);
    a.join();
    b.join();
    ASSERT_TRUE(r.waitFor(2 * n));
    // Sized three so that tags 1 and 2 index it directly.
    WPARAM next[3] = { 0, 0, 0 };
    for (WPARAM v : r.seen()) {
        const WPARAM tag = v >> 20;
        ASSERT_EQ(v & 0xFFFFF, next[tag]) << "sender " << tag;
        ++next[tag];
    }
    EXPECT_EQ(next[1], n);
    EXPECT_EQ(next[2], n);
}

TEST(PostMessage, WorkerToGuiThreadWindowKeepsOrder)
{
    Recorder r;
    Window wnd;
    wnd.on(kMsg, recordTo(r));
    const HWND hwnd = wnd.hwnd();
    std::thread sender([&] {
        for (WPARAM i = 0; i < 2000; ++i)
            PostMessage(hwnd, kMsg, i, 0);
    });
    sender.join();
    ASSERT_TRUE(r.waitFor(2000));
    const auto seen = r.seen();
    for (WPARAM i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], i);
}

// --- sent messages ---------------------------------------------------------------------

TEST(SendMessage, RunsOnTargetThreadAndReturnsResult)
{
    LoopThread t;
    std::atomic<QThread*> ranOn { nullptr };
    const HWND hwnd = t.makeHwnd([&](Window& w) {
        w.on(kMsg, [&](WPARAM wParam, LPARAM lParam) -> LRESULT {
            ranOn = QThread::currentThread();
            // For instance, wParam 7 and lParam -3 give 6997.
            return static_cast<LRESULT>(wParam) * 1000 + lParam;
        });
    });
    const struct {
        WPARAM w;
        LPARAM l;
    } cases[] = { { 0, 0 }, { 1, 2 }, { 7, -3 }, { 123456, 789 } };
    for (const auto& c : cases)
        EXPECT_EQ(SendMessage(hwnd, kMsg, c.w, c.l), static_cast<LRESULT>(c.w) * 1000 + c.l);
    // UiThread is a QThread, so currentThread() inside the handler is the LoopThread object
    // itself.
    EXPECT_EQ(ranOn.load(), static_cast<QThread*>(&t));
}

// When the sender is the window's own thread, SendMessage calls the handler at once instead of
// queuing it; the earlier post stays undelivered until qWaitFor runs the event loop.
TEST(SendMessage, OnOwnThreadIsDirectCall)
{
    Window wnd;
    int posted = 0;
    wnd.on(kOther, [&](WPARAM, LPARAM) { return ++posted; });
    wnd.on(kMsg, [&](WPARAM wParam, LPARAM) -> LRESULT { return static_cast<LRESULT>(wParam) + 1; });
    ASSERT_TRUE(PostMessage(wnd.hwnd(), kOther, 0, 0));
    // Direct: runs before the event loop has had a chance to deliver the earlier post.
    EXPECT_EQ(SendMessage(wnd.hwnd(), kMsg, 41, 0), 42);
    EXPECT_EQ(posted, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return posted == 1; }, kWaitMs));
}

// The kBlock handler parks the loop thread, so the 500 posts and the later send from the same
// worker all queue up behind it. The send's handler returns how many posts have been handled, and
// that count must be 500, meaning the send did not overtake them.
TEST(SendMessage, DoesNotOvertakeEarlierPostsOfSameThread)
{
    LoopThread t;
    Recorder r;
    Gate gate;
    constexpr WPARAM n = 500;
    const HWND hwnd = t.makeHwnd([&](Window& w) {
        w.on(kBlock, [&](WPARAM, LPARAM) {
            gate.hold();
            return 0;
        });
        w.on(kOther, recordTo(r));
        w.on(kMsg, [&](WPARAM, LPARAM) { return static_cast<LRESULT>(r.count()); });
    });
    std::atomic<LRESULT> seenAtSend { -1 };
    std::thread sender([&] {
        PostMessage(hwnd, kBlock, 0, 0);
        for (WPARAM i = 0; i < n; ++i)
            PostMessage(hwnd, kOther, i, 0);
        seenAtSend = SendMessage(hwnd, kMsg, 0, 0);
    });
    // The gate is opened only once the loop thread is inside hold, so kBlock has been handled
    // before anything else is.
    ASSERT_TRUE(gate.waitHeld());
    gate.open();
    sender.join();
    EXPECT_EQ(seenAtSend.load(), static_cast<LRESULT>(n));
}

// Each thread waiting in a send must serve the send that comes back to it, or the chain deadlocks.
// The handler reads *next at call time, so onB may be assigned after A's window has been made.
// Depth 3 on B returns 1000; A at depth 2 adds 1, B at depth 1 adds 2, and A at depth 0 adds 1,
// which gives 1004.
TEST(SendMessage, NestedSendsBetweenTwoThreads)
{
    // main -> A -> B -> A -> B: each hop sends while the previous thread waits in its send.
    LoopThread a, b;
    HWND onA = nullptr, onB = nullptr;
    std::vector<QThread*> path(4);
    auto hop = [&](int i, HWND* next) {
        return [&, i, next](WPARAM depth, LPARAM) -> LRESULT {
            path[depth] = QThread::currentThread();
            if (depth == 3)
                return 1000;
            return SendMessage(*next, kMsg, depth + 1, 0) + i;
        };
    };
    onA = a.makeHwnd([&](Window& w) { w.on(kMsg, hop(1, &onB)); });
    onB = b.makeHwnd([&](Window& w) { w.on(kMsg, hop(2, &onA)); });
    // 1000 from the last hop, then +1 (A), +2 (B), +1 (A) on the way back.
    EXPECT_EQ(SendMessage(onA, kMsg, 0, 0), 1004);
    const std::vector<QThread*> expected { &a, &b, &a, &b };
    EXPECT_EQ(path, expected);
}

// The latch makes both loop threads enter their kOther handler before either sends, so each one
// sends to the other while also having to serve the other's 300 sends. Each sum is 1 + 2 + … + 300
// = 45150.
TEST(SendMessage, TwoThreadsSendingToEachOtherAtOnce)
{
    LoopThread a, b;
    std::latch bothInside(2);
    Recorder done;
    HWND onA = nullptr, onB = nullptr;
    std::atomic<LRESULT> sumA { 0 }, sumB { 0 };
    auto setup = [&](HWND* peer, std::atomic<LRESULT>* sum) {
        return [&, peer, sum](Window& w) {
            w.on(kMsg, [](WPARAM wParam, LPARAM) { return static_cast<LRESULT>(wParam); });
            w.on(kOther, [&, peer, sum](WPARAM, LPARAM) {
                bothInside.arrive_and_wait();
                for (WPARAM i = 1; i <= 300; ++i)
                    *sum += SendMessage(*peer, kMsg, i, 0);
                done.add(1);
                return 0;
            });
        };
    };
    onA = a.makeHwnd(setup(&onB, &sumA));
    onB = b.makeHwnd(setup(&onA, &sumB));
    PostMessage(onA, kOther, 0, 0);
    PostMessage(onB, kOther, 0, 0);
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(sumA.load(), 300 * 301 / 2);
    EXPECT_EQ(sumB.load(), 300 * 301 / 2);
}

// The test thread waits in its send to the worker and serves the worker's nested send to gui
// meanwhile. The gui handler returns -1 off the application thread; 20 is doubled to 40 and then
// incremented to 41.
TEST(SendMessage, GuiThreadAndWorkerSendingToEachOther)
{
    LoopThread engine;
    Window gui;
    gui.on(kMsg, [](WPARAM wParam, LPARAM) -> LRESULT {
        return QThread::currentThread() == qApp->thread() ? static_cast<LRESULT>(wParam) * 2 : -1;
    });
    const HWND guiHwnd = gui.hwnd();
    const HWND worker = engine.makeHwnd([&](Window& w) {
        w.on(kMsg, [guiHwnd](WPARAM wParam, LPARAM) { return SendMessage(guiHwnd, kMsg, wParam, 0) + 1; });
    });
    EXPECT_EQ(SendMessage(worker, kMsg, 20, 0), 41);
}

// While A waits in its send to B, it serves B's send to sendTarget but not B's post to postTarget.
// So the handler sees no post, starter returns 5 * 10 + 0 = 50, and the post arrives only after A
// has gone back to its loop.
TEST(SendMessage, WaitingThreadHandlesOnlySentMessages)
{
    // A waits in a send to B; B posts to one window of A and sends to another one.
    LoopThread a, b;
    Recorder posted;
    std::atomic<bool> postSeenDuringWait { true };
    HWND postTarget = nullptr, sendTarget = nullptr;
    postTarget = a.makeHwnd([&](Window& w) { w.on(kOther, recordTo(posted)); });
    sendTarget = a.makeHwnd([&](Window& w) {
        w.on(kMsg, [&](WPARAM, LPARAM) -> LRESULT {
            postSeenDuringWait = posted.count() != 0;
            return 5;
        });
    });
    const HWND onB = b.makeHwnd([&](Window& w) {
        w.on(kMsg, [&](WPARAM, LPARAM) {
            PostMessage(postTarget, kOther, 1, 0);
            return SendMessage(sendTarget, kMsg, 0, 0);
        });
    });
    const HWND starter = a.makeHwnd([&](Window& w) {
        w.on(kMsg, [&](WPARAM, LPARAM) -> LRESULT {
            const LRESULT r = SendMessage(onB, kMsg, 0, 0);
            return r * 10 + static_cast<LRESULT>(posted.count());
        });
    });
    EXPECT_EQ(SendMessage(starter, kMsg, 0, 0), 50);
    EXPECT_FALSE(postSeenDuringWait.load());
    EXPECT_TRUE(posted.waitFor(1));
}

// --- destroyed windows and ended threads ----------------------------------------------

TEST(DestroyedWindow, RefusesPostsAndSends)
{
    LoopThread t;
    Recorder r;
    Window* wnd = t.make([&](Window& w) { w.on(kMsg, recordTo(r, 9)); });
    const HWND hwnd = wnd->hwnd();
    ASSERT_EQ(SendMessage(hwnd, kMsg, 0, 0), 9);
    // WM_CLOSE has no handler here and falls through to the default processing.
    ASSERT_EQ(SendMessage(hwnd, WM_CLOSE, 0, 0), 0); // the default close destroys it

    // A handle value that no window was given, checked along with null and the destroyed handle.
    const HWND bogus = reinterpret_cast<HWND>(static_cast<quintptr>(0x7fffffff));
    for (HWND h : { hwnd, static_cast<HWND>(nullptr), bogus }) {
        EXPECT_FALSE(IsWindow(h));
        EXPECT_FALSE(PostMessage(h, kMsg, 0, 0));
        EXPECT_EQ(SendMessage(h, kMsg, 0, 0), 0);
    }
    // A new window never gets the old handle.
    EXPECT_NE(t.makeHwnd(), hwnd);
    // Only the first send reached the handler; the sends after destruction were refused.
    EXPECT_EQ(r.count(), 1u);
}

// The loop thread is parked while it queues the kOther that destroys the window, ten posts and a
// send from another thread. Once released, the destroy runs first, so the posts must be dropped
// and the send must return 0.
TEST(DestroyedWindow, DropsPendingPostsAndFailsQueuedSends)
{
    LoopThread t;
    Recorder r;
    Gate gate;
    const HWND hwnd = t.makeHwnd([&](Window& w) {
        w.on(kBlock, [&](WPARAM, LPARAM) {
            gate.hold();
            return 0;
        });
        w.on(kOther, [&w](WPARAM, LPARAM) {
            w.destroyWindow();
            return 0;
        });
        w.on(kMsg, recordTo(r, 1));
    });
    ASSERT_TRUE(PostMessage(hwnd, kBlock, 0, 0));
    ASSERT_TRUE(gate.waitHeld());
    ASSERT_TRUE(PostMessage(hwnd, kOther, 0, 0));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(PostMessage(hwnd, kMsg, i, 0));
    std::atomic<LRESULT> sent { -1 };
    std::thread sender([&] { sent = SendMessage(hwnd, kMsg, 99, 0); });
    gate.open();
    sender.join();
    EXPECT_EQ(sent.load(), 0);
    // One queue per thread, first in first out: once this returns, nothing posted earlier is left.
    EXPECT_EQ(SendMessage(t.factory(), kSync, 0, 0), 0);
    EXPECT_EQ(r.count(), 0u);
    EXPECT_FALSE(IsWindow(hwnd));
}

// Sender 0 destroys the window inside the handler of its send with wParam 20, and that send still
// returns 7. The other two senders race it with wParam 0, so each result must be 7 if it was
// handled or 0 if it was refused. The window is always gone after the joins, because sender 0
// always reaches 20. Fifty rounds vary the interleaving.
TEST(DestroyedWindow, SendersRacingDestructionGetResultOrZero)
{
    LoopThread t;
    for (int round = 0; round < 50; ++round) {
        const HWND hwnd = t.makeHwnd([](Window& w) {
            w.on(kMsg, [&w](WPARAM wParam, LPARAM) -> LRESULT {
                if (wParam == 20)
                    w.destroyWindow();
                return 7;
            });
        });
        std::vector<std::thread> senders;
        std::atomic<int> bad { 0 };
        for (int s = 0; s < 3; ++s) {
            senders.emplace_back([&, s] {
                for (WPARAM i = 0; i < 40; ++i) {
                    const LRESULT r = SendMessage(hwnd, kMsg, s == 0 ? i : 0, 0);
                    if (r != 7 && r != 0)
                        ++bad;
                }
            });
        }
        for (auto& s : senders)
            s.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_FALSE(IsWindow(hwnd));
    }
}

// Records from inside onDestroy how often it runs and whether the handle still counts as a window;
// both pointers must be set before destroyWindow is called.
class DestroyProbe : public Window {
public:
    using Window::Window;
    std::atomic<int>* calls = nullptr;
    std::atomic<bool>* handleValidInside = nullptr;

protected:
    void onDestroy() override
    {
        ++*calls;
        *handleValidInside = IsWindow(hwnd());
    }
};

// The second destroyWindow must not run onDestroy again, and the handle already counts as invalid
// inside onDestroy. The child and its timer go with the parent, and both heap windows are deleted
// only once the deferred deletes are flushed.
TEST(DestroyedWindow, OnDestroyRunsOnceAndChildrenGoWithParent)
{
    std::atomic<int> calls { 0 };
    std::atomic<bool> validInside { true };
    auto* parent = new DestroyProbe;
    parent->calls = &calls;
    parent->handleValidInside = &validInside;
    auto* child = new Window(parent);
    QPointer<Window> parentGuard(parent), childGuard(child);
    const HWND childHwnd = child->hwnd();
    child->setTimer(1, 10);
    parent->destroyWindow();
    parent->destroyWindow();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(validInside.load());
    EXPECT_TRUE(child->isDestroyed());
    EXPECT_FALSE(child->hasTimer(1));
    EXPECT_FALSE(IsWindow(childHwnd));
    flushDeferredDeletes();
    EXPECT_TRUE(parentGuard.isNull());
    EXPECT_TRUE(childGuard.isNull());
}

TEST(EndedThread, WindowsOfAnEndedLoopRefuseMessages)
{
    Gate gate;
    Window gui;
    gui.on(kSync, [](WPARAM, LPARAM) { return 1; });
    LoopThread t;
    // Parks the loop thread inside ExitInstance after its loop has ended.
    t.atExit = [&] { gate.hold(); };
    // Not a child of the main window, so it outlives the loop.
    Factory make = [] {
        auto* w = new Window;
        w->on(kMsg, [](WPARAM, LPARAM) { return 3; });
        return w;
    };
    std::unique_ptr<Window> survivor(
        reinterpret_cast<Window*>(SendMessage(t.factory(), kMake, reinterpret_cast<WPARAM>(&make), 0)));
    const HWND hwnd = survivor->hwnd();
    ASSERT_EQ(SendMessage(hwnd, kMsg, 0, 0), 3);

    t.quit();
    ASSERT_TRUE(gate.waitHeld()); // the loop is over, ExitInstance is running
    // This thread serves the helper's send only once its own send below is queued.
    std::thread opener([&] {
        SendMessage(gui.hwnd(), kSync, 0, 0);
        gate.open();
    });
    EXPECT_EQ(SendMessage(hwnd, kMsg, 0, 0), 0);
    opener.join();
    // After the thread has ended, posts and sends to the surviving window are refused.
    ASSERT_TRUE(t.wait(QDeadlineTimer(kWaitMs)));

    EXPECT_EQ(SendMessage(hwnd, kMsg, 0, 0), 0);
    EXPECT_FALSE(PostMessage(hwnd, kMsg, 0, 0));
}

// --- timers ----------------------------------------------------------------------------

class ProcTimerWindow : public Window {
public:
    Recorder* rec = nullptr;
    // Sees every message before the base windowProc and records only the WM_TIMER ids.
    LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        if (msg == WM_TIMER && rec)
            rec->add(wParam);
        return Window::windowProc(msg, wParam, lParam);
    }
};

// name becomes the test-name suffix; viaWindowProc chooses between recording in windowProc and
// recording in a WM_TIMER handler.
struct TimerRoute {
    const char* name;
    bool viaWindowProc;
};

class TimerDelivery : public ::testing::TestWithParam<TimerRoute> { };

// Four ticks at 40 ms take at least about 160 ms, and the 10 ms allowance makes the bound 150.
// killTimer returns true only while the id is set, and no tick may follow the kill.
TEST_P(TimerDelivery, PeriodicWithIdUntilKilled)
{
    Recorder r;
    ProcTimerWindow wnd;
    if (GetParam().viaWindowProc)
        wnd.rec = &r;
    else
        wnd.on(WM_TIMER, recordTo(r));
    QElapsedTimer clock;
    clock.start();
    wnd.setTimer(7, 40);
    ASSERT_TRUE(wnd.hasTimer(7));
    ASSERT_TRUE(r.waitFor(4));
    EXPECT_GE(clock.elapsed(), 4 * 40 - 10);
    EXPECT_TRUE(wnd.killTimer(7));
    EXPECT_FALSE(wnd.hasTimer(7));
    EXPECT_FALSE(wnd.killTimer(7));
    const std::size_t atKill = r.count();
    QTest::qWait(150);
    EXPECT_EQ(r.count(), atKill);
    for (WPARAM id : r.seen())
        EXPECT_EQ(id, 7u);
}

// The generator names the cases after the route, such as
// TimerDelivery/PeriodicWithIdUntilKilled/Table.
INSTANTIATE_TEST_SUITE_P(Routes, TimerDelivery,
    ::testing::Values(TimerRoute { "Table", false }, TimerRoute { "WindowProc", true }),
    [](const auto& info) { return std::string(info.param.name); });

// Waits for two ticks of the 400 ms timer; the 20 ms timer must have ticked at least three times
// before the first tick of id 2.
TEST(Timer, IdsAreIndependent)
{
    Recorder r;
    Window wnd;
    wnd.on(WM_TIMER, recordTo(r));
    wnd.setTimer(1, 20);
    wnd.setTimer(2, 400);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto s = r.seen();
            return std::count(s.begin(), s.end(), 2u) >= 2;
        },
        kWaitMs));
    // Id 1 keeps its own period: it comes several times before id 2 first does, however
    // seldom a busy machine lets this thread run.
    const auto s = r.seen();
    EXPECT_GE(std::count(s.begin(), std::find(s.begin(), s.end(), 2u), 1u), 3);
    wnd.killTimer(1);
    wnd.killTimer(2);
}

// If setting an id that is already running did not restart it, the first tick would come about 700
// ms after the reset instead of at least 990 ms.
TEST(Timer, ResettingRestartsThePeriod)
{
    Recorder r;
    Window wnd;
    wnd.on(WM_TIMER, recordTo(r));
    QElapsedTimer clock;
    // Reset well within the first period, so that a late wake-up of this thread cannot let
    // the first expiry come before the reset.
    wnd.setTimer(3, 1000);
    QTest::qWait(300);
    ASSERT_EQ(r.count(), 0u);
    clock.start();
    wnd.setTimer(3, 1000);
    ASSERT_TRUE(r.waitFor(1));
    EXPECT_GE(clock.elapsed(), 990);
    wnd.killTimer(3);
}

// The handler runs on the test thread and sleeps for 120 ms, so several 20 ms expiries fall due
// while nothing can deliver them. Once re-armed, the id has a 1000 ms period, so within the 150 ms
// wait any tick could only be a stale one. handled needs no atomic because the handler runs on
// this thread during qWaitFor.
TEST(Timer, ExpiryDueWhileBusyIsDroppedByKill)
{
    // The thread is held past several periods, so an expiry is due when the kill comes;
    // re-arming the id afterwards must not deliver the stale one either.
    for (bool rearm : { false, true }) {
        Recorder r;
        Window wnd;
        wnd.on(WM_TIMER, recordTo(r));
        bool handled = false;
        wnd.on(kBlock, [&](WPARAM, LPARAM) {
            wnd.setTimer(5, 20);
            std::this_thread::sleep_for(120ms);
            wnd.killTimer(5);
            if (rearm)
                wnd.setTimer(5, 1000);
            handled = true;
            return 0;
        });
        PostMessage(wnd.hwnd(), kBlock, 0, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return handled; }, kWaitMs));
        QTest::qWait(150);
        EXPECT_EQ(r.count(), 0u) << "rearm " << rearm;
        EXPECT_EQ(wnd.hasTimer(5), rearm);
    }
}

// destroyWindow must stop the 10 ms timer at once, so no tick comes during the 80 ms wait; the
// heap window is deleted when the deferred deletes are flushed.
TEST(Timer, DestroyStopsTimers)
{
    Recorder r;
    auto* wnd = new Window;
    wnd->on(WM_TIMER, recordTo(r));
    wnd->setTimer(1, 10);
    wnd->destroyWindow();
    EXPECT_FALSE(wnd->hasTimer(1));
    QTest::qWait(80);
    EXPECT_EQ(r.count(), 0u);
    flushDeferredDeletes();
}

// The timer is set from a handler on the loop thread, and the WM_TIMER handler kills it at the
// first tick, so firedOn is written by a single tick.
TEST(Timer, FiresOnWindowThread)
{
    LoopThread t;
    std::atomic<QThread*> firedOn { nullptr };
    const HWND hwnd = t.makeHwnd([&](Window& w) {
        w.on(WM_TIMER, [&w, &firedOn](WPARAM id, LPARAM) {
            w.killTimer(id);
            firedOn = QThread::currentThread();
            return 0;
        });
        w.on(kMsg, [&w](WPARAM, LPARAM) {
            w.setTimer(1, 10);
            return 0;
        });
    });
    PostMessage(hwnd, kMsg, 0, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return firedOn.load() != nullptr; }, kWaitMs));
    EXPECT_EQ(firedOn.load(), static_cast<QThread*>(&t));
}

// --- UI threads ------------------------------------------------------------------------

class LifecycleThread : public UiThread {
public:
    // initResult becomes InitInstance's result, so the thread can be made to skip its loop.
    explicit LifecycleThread(bool initResult)
        : m_initResult(initResult)
    {
    }
    std::atomic<int> inits { 0 }, exits { 0 };
    std::atomic<QThread*> initOn { nullptr };
    std::atomic<bool> mainClearedAtExit { false };
    std::promise<HWND> mainHwnd;
    std::atomic<HWND> childHwnd { nullptr };

protected:
    bool InitInstance() override
    {
        ++inits;
        initOn = QThread::currentThread();
        auto* wnd = new Window;
        // A child of the main window, whose handle must be gone once the thread has ended.
        childHwnd = (new Window(wnd))->hwnd();
        setMainWindow(wnd);
        // Published before a failed init deletes the window, so the handle is always set.
        mainHwnd.set_value(wnd->hwnd());
        if (!m_initResult)
            delete wnd;
        return m_initResult;
    }
    int ExitInstance() override
    {
        ++exits;
        mainClearedAtExit = mainWindow() == nullptr;
        // Read back by the tests through exitInstanceResult().
        return 17;
    }

private:
    bool m_initResult;
};

// Closing the main window ends the thread. InitInstance and ExitInstance each run once, on the
// thread; mainWindow() is already null inside ExitInstance; and the child's handle dies with its
// parent.
TEST(UiThread, MainWindowDestructionEndsTheThread)
{
    LifecycleThread t(true);
    auto hwnd = t.mainHwnd.get_future();
    t.resume();
    ASSERT_EQ(hwnd.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    const HWND main = hwnd.get();
    ASSERT_TRUE(IsWindow(main));
    EXPECT_NE(t.mainWindow(), nullptr);
    ASSERT_TRUE(PostMessage(main, WM_CLOSE, 0, 0));
    ASSERT_TRUE(t.wait(QDeadlineTimer(kWaitMs)));
    EXPECT_EQ(t.inits.load(), 1);
    EXPECT_EQ(t.exits.load(), 1);
    EXPECT_EQ(t.initOn.load(), static_cast<QThread*>(&t));
    EXPECT_TRUE(t.mainClearedAtExit.load());
    EXPECT_EQ(t.mainWindow(), nullptr);
    EXPECT_EQ(t.exitInstanceResult(), 17);
    EXPECT_FALSE(IsWindow(main));
    EXPECT_FALSE(IsWindow(t.childHwnd.load()));
}

// When InitInstance returns false, no loop runs, but ExitInstance still runs once and its result
// is kept.
TEST(UiThread, FailedInitInstanceSkipsTheLoop)
{
    LifecycleThread t(false);
    t.resume();
    ASSERT_TRUE(t.wait(QDeadlineTimer(kWaitMs)));
    EXPECT_EQ(t.inits.load(), 1);
    EXPECT_EQ(t.exits.load(), 1);
    EXPECT_EQ(t.exitInstanceResult(), 17);
}

// After quit() the main window is still alive in ExitInstance; LoopThread deletes it there, and
// mainWindow() then reports null.
TEST(UiThread, QuitEndsTheLoopWithMainWindowAlive)
{
    LoopThread t;
    ASSERT_TRUE(IsWindow(t.factory()));
    t.quit();
    ASSERT_TRUE(t.wait(QDeadlineTimer(kWaitMs)));
    EXPECT_TRUE(t.mainAliveAtExit());
    EXPECT_EQ(t.mainWindow(), nullptr);
    EXPECT_FALSE(IsWindow(t.factory()));
}

// This ExitInstance does not delete the main window, so it outlives both the loop and the thread
// object; its handle refuses posts and it is deleted from the test thread.
TEST(UiThread, MainWindowMayOutliveItsThreadObject)
{
    Window* main = nullptr;
    HWND hwnd = nullptr;
    {
        LifecycleThread t(true);
        auto ready = t.mainHwnd.get_future();
        t.resume();
        ASSERT_EQ(ready.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
        hwnd = ready.get();
        main = t.mainWindow();
        t.quit();
        ASSERT_TRUE(t.wait(QDeadlineTimer(kWaitMs)));
        EXPECT_EQ(t.mainWindow(), main);
    }
    EXPECT_FALSE(PostMessage(hwnd, WM_CLOSE, 0, 0));
    delete main; // must not reach back to the thread object
    EXPECT_FALSE(IsWindow(hwnd));
}

// Repeated to vary the timing of the overlap between the delete and the thread's teardown.
// teardown becomes ready when the lastAtExit probe runs, which is after the firstAtExit probe has
// seen the delete begin.
TEST(UiThread, DeletedRightAfterWaitWhileItsThreadIsStillEnding)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto gone = std::make_shared<std::promise<void>>();
        auto teardown = gone->get_future();
        auto* t = new ShortLivedThread(gone);
        t->resume();
        ASSERT_TRUE(t->wait(QDeadlineTimer(kWaitMs)));
        // Nothing of the platform layer is left attached to the thread object.
        EXPECT_EQ(t->finishedReceivers(), 0);
        delete t;
        ASSERT_EQ(teardown.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    }
}

// A plain QThread with a window on it: its messaging ends when it finishes, before wait().
TEST(EndedThread, PlainThreadWithAWindowEndsItsMessagingBeforeWaitReturns)
{
    auto* t = new QThread;
    std::promise<HWND> made;
    Window* wnd = nullptr;
    // The window is made on the new thread from started, and that thread is then asked to quit.
    QObject::connect(
        t, &QThread::started, t,
        [&made, &wnd] {
            wnd = new Window;
            made.set_value(wnd->hwnd());
            QThread::currentThread()->quit();
        },
        Qt::DirectConnection);
    auto hwnd = made.get_future();
    t->start();
    ASSERT_EQ(hwnd.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    const HWND h = hwnd.get();
    // wait() orders the new thread's write of wnd before the reads below.
    ASSERT_TRUE(t->wait(QDeadlineTimer(kWaitMs)));
    EXPECT_FALSE(PostMessage(h, kMsg, 0, 0));
    EXPECT_EQ(SendMessage(h, kMsg, 0, 0), 0);
    // Its thread is gone, so the window can be deleted from here.
    delete wnd;
    delete t;
}
