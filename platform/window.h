#pragma once
// Window objects with a message table, posted and sent messages, per-window timers
// and threads with their own message loop.
//
// A Window belongs to the thread that constructed it; its handlers and timers run there,
// and on(), setTimer(), killTimer() and destroyWindow() are called on that thread.
// An HWND is an opaque handle looked up in a process-wide table; handle values are never
// reused, so a post or send to a window that has been destroyed fails cleanly (Post returns
// false, Send returns 0) even when a new window exists by then.
#include "platform/wintypes.h"

#include <QObject>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

namespace platform {

class Window;
class UiThread;
struct WindowHandle;
using HWND = WindowHandle*;

class Window : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

    // A parent Window destroys this window with itself.
    explicit Window(QObject* parent = nullptr);
    ~Window() override; // unregisters the handle; pending posts and timers are dropped

    // Keeps its value after destruction (it then names no window).
    HWND hwnd() const;

    // Message table: one handler per message id (a second on() replaces the first);
    // WM_TIMER handlers get the timer id in wParam.
    void on(UINT msg, Handler handler);

    // Called for every delivered message and timer expiry. The default looks up the
    // message table; without a handler it destroys the window on WM_CLOSE (the default
    // close) and returns 0.
    virtual LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam);

    // Periodic until killed; setting an existing id restarts its period. Periods below
    // 10 ms are raised to 10 ms. No expiry is delivered after killTimer, even one that
    // was already due while the thread was busy.
    void setTimer(UINT_PTR id, UINT elapseMs);
    bool killTimer(UINT_PTR id);
    bool hasTimer(UINT_PTR id) const;

    // Destroys the window, once: the handle stops accepting messages (pending posts are
    // dropped, pending and later sends return 0), the timers stop, onDestroy() runs, child
    // windows are destroyed, a thread whose main window this is ends its loop, and the
    // object is deleted later on its own thread (deleteLater).
    void destroyWindow();
    bool isDestroyed() const;

    struct Impl;

protected:
    // Runs once in destroyWindow(), after the handle has become invalid, so a thread
    // that is sending to this window at that moment gets 0 instead of waiting.
    virtual void onDestroy() { }

private:
    friend class UiThread;
    std::unique_ptr<Impl> d;
};

// Returns at once; messages from one thread to one window arrive in the order posted.
// False (and nothing queued) for a missing or destroyed window, or one whose thread ended.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Runs the handler on the window's thread and returns its result (a direct call on the
// same thread). While waiting, the caller's thread still handles messages *sent* to its own
// windows (never posted ones), so two threads sending to each other cannot deadlock.
// A send never overtakes an earlier post of the same thread to the same window; the one
// exception is a target thread that is itself waiting in a send, which handles only sent
// messages until its own send returns.
// Returns 0 when the window does not exist, is destroyed before it handles the message,
// or belongs to a thread whose loop has ended.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

bool IsWindow(HWND hwnd);

// A thread with its own message loop ("user-interface thread"). Construct it, store its
// parameters, then resume() it. InitInstance runs on the thread; when it returns true the
// loop runs until the main window is destroyed or quit() is called; then ExitInstance runs
// (also after a failed InitInstance), and its result is exitInstanceResult().
class UiThread : public QThread {
    Q_OBJECT
public:
    UiThread();
    ~UiThread() override; // quits and joins a thread that still runs
    void resume() { start(); }
    // Ends the loop; callable from any thread (hides QThread::quit, same effect).
    void quit();
    // Hide QThread::wait, same effect. Once they have returned true, the platform layer
    // no longer touches this object from the thread, so it may be deleted at once.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    bool wait(unsigned long time);

    // The main window; destroying it ends the thread's loop and clears this pointer.
    // Readable from any thread.
    Window* mainWindow() const { return m_mainWnd.load(); }
    // On the thread itself (normally in InitInstance).
    void setMainWindow(Window* wnd);

    int exitInstanceResult() const { return m_exitResult.load(); }

protected:
    virtual bool InitInstance() = 0;
    virtual int ExitInstance() { return 0; }

private:
    friend class Window;
    void run() override;
    std::atomic<Window*> m_mainWnd { nullptr };
    std::atomic<int> m_exitResult { 0 };
};

namespace detail {

// A result that another thread supplies later. wait() blocks the thread that created it
// until complete() is called and meanwhile handles messages sent to that thread's windows,
// like a thread waiting in SendMessage. Copies share one result.
class PendingResult {
public:
    PendingResult();
    void complete(LRESULT result) const; // any thread; the first call wins
    LRESULT wait() const; // on the creating thread
    bool isComplete() const;

    struct State;

private:
    std::shared_ptr<State> s;
};

// How many sends the calling thread is waiting in right now.
int SendWaitDepth();

} // namespace detail

} // namespace platform
