#include "platform/window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

struct ThreadData;

// One outstanding send (or pending result): the waiting thread sleeps on its own
// condition variable until done is set.
struct Reply {
    ThreadData* waiter = nullptr;
    bool done = false;
    LRESULT result = 0;
};

struct Item {
    quintptr id = 0;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    Reply* reply = nullptr; // null for a posted message
};

class Pump;

// Per thread: the queue of posted and sent messages for the thread's windows. Qt's own
// event queue carries only one wake-up event per item, so a nested event loop (a modal
// box in a handler) keeps delivering, and a thread waiting in a send can take the sent
// items out of the queue without running its event loop.
struct ThreadData {
    std::condition_variable cv;
    std::deque<Item> queue;
    Pump* pump = nullptr; // created with the thread's first window
    bool ended = false;
    int waitDepth = 0;
};

std::mutex g_mutex; // guards the handle table, every ThreadData and every Reply

struct Entry {
    Window* wnd;
    std::shared_ptr<ThreadData> td;
};
std::unordered_map<quintptr, Entry> g_windows;
quintptr g_lastId = 0;

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

void completeLocked(Reply* reply, LRESULT result)
{
    if (reply->done)
        return;
    reply->result = result;
    reply->done = true;
    reply->waiter->cv.notify_all();
}

void deliver(const Item& item)
{
    Window* wnd = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_windows.find(item.id);
        if (it == g_windows.end()) {
            if (item.reply)
                completeLocked(item.reply, 0);
            return;
        }
        wnd = it->second.wnd;
    }
    const LRESULT result = wnd->windowProc(item.msg, item.wParam, item.lParam);
    if (item.reply) {
        std::lock_guard lock(g_mutex);
        completeLocked(item.reply, result);
    }
}

class Pump : public QObject {
public:
    explicit Pump(ThreadData* td)
        : m_td(td)
    {
    }

    bool event(QEvent* e) override
    {
        if (e->type() != kWakeEvent)
            return QObject::event(e);
        Item item;
        {
            std::lock_guard lock(g_mutex);
            // Items taken by a waiting sender leave their wake-up event behind.
            if (m_td->queue.empty())
                return true;
            item = m_td->queue.front();
            m_td->queue.pop_front();
        }
        deliver(item);
        return true;
    }

private:
    ThreadData* m_td;
};

// Fails every queued send and refuses further messages; the loop will not run again.
void markEnded(ThreadData& td)
{
    std::lock_guard lock(g_mutex);
    if (td.ended)
        return;
    td.ended = true;
    for (const Item& item : td.queue)
        if (item.reply)
            completeLocked(item.reply, 0);
    td.queue.clear();
}

// Ends the thread's messaging and deletes its pump, on the thread itself.
void endThread(ThreadData& td)
{
    markEnded(td);
    Pump* pump;
    {
        std::lock_guard lock(g_mutex);
        pump = std::exchange(td.pump, nullptr);
    }
    delete pump;
}

struct ThreadHolder {
    std::shared_ptr<ThreadData> td = std::make_shared<ThreadData>();
    ~ThreadHolder() { endThread(*td); }
};

const std::shared_ptr<ThreadData>& currentThreadData()
{
    thread_local ThreadHolder holder;
    return holder.td;
}

// A UiThread ends its messaging at the end of run(); any other thread with windows when
// it emits finished. Either way the pump is gone before wait() on the thread returns: a
// pump deleted later, at thread exit, would reach into a thread object that its owner may
// already be deleting. The connection's context is the thread object itself, so no object
// of ours is tied to that object's connection list.
void ensurePump(const std::shared_ptr<ThreadData>& td, bool endsWithRun = false)
{
    {
        std::lock_guard lock(g_mutex);
        if (td->pump || td->ended)
            return;
    }
    auto* pump = new Pump(td.get());
    QThread* thread = QThread::currentThread();
    if (!endsWithRun
        && (QCoreApplication::instance() == nullptr || thread != QCoreApplication::instance()->thread())) {
        std::weak_ptr<ThreadData> weak = td;
        QObject::connect(
            thread, &QThread::finished, thread,
            [weak] {
                if (auto t = weak.lock())
                    endThread(*t);
            },
            Qt::DirectConnection);
    }
    std::lock_guard lock(g_mutex);
    td->pump = pump;
}

quintptr idOf(HWND hwnd) { return reinterpret_cast<quintptr>(hwnd); }

// Serves sends to the calling thread's windows until reply is done.
LRESULT waitForReply(ThreadData& self, std::unique_lock<std::mutex>& lock, Reply& reply)
{
    ++self.waitDepth;
    while (!reply.done) {
        auto it = std::find_if(
            self.queue.begin(), self.queue.end(), [](const Item& item) { return item.reply != nullptr; });
        if (it != self.queue.end()) {
            const Item item = *it;
            self.queue.erase(it);
            lock.unlock();
            deliver(item);
            lock.lock();
            continue;
        }
        self.cv.wait(lock);
    }
    --self.waitDepth;
    return reply.result;
}

} // namespace

struct Window::Impl {
    quintptr id = 0;
    std::shared_ptr<ThreadData> td;
    std::unordered_map<UINT, Handler> table;
    std::map<UINT_PTR, QTimer*> timers;
    std::atomic<bool> destroyed { false };
    UiThread* mainOf = nullptr; // the thread whose main window this is

    void unregister()
    {
        std::lock_guard lock(g_mutex);
        g_windows.erase(id);
        auto& q = td->queue;
        for (auto it = q.begin(); it != q.end();) {
            if (it->id == id) {
                if (it->reply)
                    completeLocked(it->reply, 0);
                it = q.erase(it);
            } else {
                ++it;
            }
        }
    }

    void stopTimers()
    {
        for (auto& [timerId, timer] : timers) {
            timer->stop();
            timer->deleteLater();
        }
        timers.clear();
    }

    void leaveThread(Window* self)
    {
        if (UiThread* t = std::exchange(mainOf, nullptr)) {
            Window* expected = self;
            t->m_mainWnd.compare_exchange_strong(expected, nullptr);
            t->exit(0);
        }
    }
};

Window::Window(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->td = currentThreadData();
    ensurePump(d->td);
    std::lock_guard lock(g_mutex);
    d->id = ++g_lastId;
    g_windows.emplace(d->id, Entry { this, d->td });
}

Window::~Window()
{
    if (!d->destroyed.exchange(true))
        d->unregister();
    d->stopTimers();
    d->leaveThread(this);
}

HWND Window::hwnd() const { return reinterpret_cast<HWND>(d->id); }

void Window::on(UINT msg, Handler handler) { d->table[msg] = std::move(handler); }

LRESULT Window::windowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto it = d->table.find(msg);
    if (it != d->table.end() && it->second)
        return it->second(wParam, lParam);
    if (msg == WM_CLOSE)
        destroyWindow();
    return 0;
}

void Window::setTimer(UINT_PTR id, UINT elapseMs)
{
    if (d->destroyed)
        return;
    QTimer*& timer = d->timers[id];
    if (!timer) {
        timer = new QTimer(this);
        timer->setTimerType(Qt::PreciseTimer);
        QTimer* self = timer;
        connect(timer, &QTimer::timeout, this, [this, id, self] {
            // A killed or replaced timer has no entry (or another one) here.
            auto it = d->timers.find(id);
            if (it == d->timers.end() || it->second != self || d->destroyed)
                return;
            windowProc(WM_TIMER, id, 0);
        });
    }
    timer->start(static_cast<int>(std::clamp<UINT>(elapseMs, 10, std::numeric_limits<int>::max())));
}

bool Window::killTimer(UINT_PTR id)
{
    auto it = d->timers.find(id);
    if (it == d->timers.end())
        return false;
    it->second->stop();
    it->second->deleteLater();
    d->timers.erase(it);
    return true;
}

bool Window::hasTimer(UINT_PTR id) const { return d->timers.count(id) != 0; }

void Window::destroyWindow()
{
    if (d->destroyed.exchange(true))
        return;
    d->unregister();
    d->stopTimers();
    onDestroy();
    for (Window* child : findChildren<Window*>(Qt::FindDirectChildrenOnly))
        child->destroyWindow();
    d->leaveThread(this);
    deleteLater();
}

bool Window::isDestroyed() const { return d->destroyed; }

bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard lock(g_mutex);
    auto it = g_windows.find(idOf(hwnd));
    if (it == g_windows.end())
        return false;
    ThreadData& td = *it->second.td;
    if (td.ended || !td.pump)
        return false;
    td.queue.push_back(Item { idOf(hwnd), msg, wParam, lParam, nullptr });
    QCoreApplication::postEvent(td.pump, new QEvent(kWakeEvent));
    return true;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    ThreadData& self = *currentThreadData();
    std::unique_lock lock(g_mutex);
    auto it = g_windows.find(idOf(hwnd));
    if (it == g_windows.end())
        return 0;
    ThreadData& td = *it->second.td;
    if (&td == &self) {
        Window* wnd = it->second.wnd;
        lock.unlock();
        return wnd->windowProc(msg, wParam, lParam);
    }
    if (td.ended || !td.pump)
        return 0;
    Reply reply;
    reply.waiter = &self;
    td.queue.push_back(Item { idOf(hwnd), msg, wParam, lParam, &reply });
    QCoreApplication::postEvent(td.pump, new QEvent(kWakeEvent));
    // The target may itself be waiting in a send and serving sent messages.
    td.cv.notify_all();
    return waitForReply(self, lock, reply);
}

bool IsWindow(HWND hwnd)
{
    std::lock_guard lock(g_mutex);
    return g_windows.count(idOf(hwnd)) != 0;
}

UiThread::UiThread() = default;

UiThread::~UiThread()
{
    if (isRunning()) {
        quit();
        wait();
    }
    // A main window that outlives its thread object no longer points back to it.
    if (Window* wnd = m_mainWnd.exchange(nullptr))
        wnd->d->mainOf = nullptr;
}

void UiThread::quit()
{
    // The wake-up of the loop happens inside the event dispatcher, out of ThreadSanitizer's
    // sight; the lock is taken again by the thread when its loop has ended.
    std::lock_guard lock(g_mutex);
    QThread::quit();
}

bool UiThread::wait(QDeadlineTimer deadline)
{
    if (!QThread::wait(deadline))
        return false;
    // Qt's own wait is out of ThreadSanitizer's sight; run() ends by taking this lock, so
    // taking it here shows all of run() as done before what follows the wait.
    std::lock_guard lock(g_mutex);
    return true;
}

bool UiThread::wait(unsigned long time)
{
    return wait(time == std::numeric_limits<unsigned long>::max() ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                                  : QDeadlineTimer(static_cast<qint64>(time)));
}

void UiThread::setMainWindow(Window* wnd)
{
    Window* old = m_mainWnd.exchange(wnd);
    if (old && old != wnd)
        old->d->mainOf = nullptr;
    if (wnd)
        wnd->d->mainOf = this;
}

void UiThread::run()
{
    const auto& td = currentThreadData();
    ensurePump(td, true);
    if (InitInstance())
        exec();
    m_exitResult = ExitInstance();
    endThread(*td);
}

namespace detail {

struct PendingResult::State {
    std::shared_ptr<ThreadData> waiter = currentThreadData();
    Reply reply;
};

PendingResult::PendingResult()
    : s(std::make_shared<State>())
{
    s->reply.waiter = s->waiter.get();
}

void PendingResult::complete(LRESULT result) const
{
    std::lock_guard lock(g_mutex);
    completeLocked(&s->reply, result);
}

LRESULT PendingResult::wait() const
{
    std::unique_lock lock(g_mutex);
    return waitForReply(*s->waiter, lock, s->reply);
}

bool PendingResult::isComplete() const
{
    std::lock_guard lock(g_mutex);
    return s->reply.done;
}

int SendWaitDepth()
{
    std::lock_guard lock(g_mutex);
    return currentThreadData()->waitDepth;
}

} // namespace detail

} // namespace platform
