#pragma once
// Window objects with a message table, posted and sent messages, per-window timers
// and threads with their own message loop.
//
// A Window belongs to the thread that constructed it; its handlers and timers run there.
// An HWND is an opaque handle looked up in a process-wide table, so a post or send to a
// window that has been destroyed fails cleanly (Post returns false, Send returns 0).
#include "platform/wintypes.h"

#include <QObject>
#include <QThread>
#include <functional>
#include <memory>

namespace platform {

class Window;
struct WindowHandle;
using HWND = WindowHandle*;

class Window : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

    explicit Window(QObject* parent = nullptr);
    ~Window() override;  // unregisters the handle; pending posts and timers are dropped

    HWND hwnd() const;

    // Message table: one handler per message id; WM_TIMER handlers get the timer id in wParam.
    void on(UINT msg, Handler handler);

    // Called for every delivered message; the default looks up the message table and
    // returns 0 for a message without a handler.
    virtual LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam);

    // Periodic until killed; setting an existing id restarts its period.
    // No expiry is delivered after KillTimer, even one already queued.
    void setTimer(UINT_PTR id, UINT elapseMs);
    bool killTimer(UINT_PTR id);
    bool hasTimer(UINT_PTR id) const;

    // Destroys the window: the handle stops accepting messages, destroyed() handlers run,
    // and the object is deleted later on its own thread (like a window that deletes itself).
    void destroyWindow();
    bool isDestroyed() const;

    struct Impl;

protected:
    // Runs once when destroyWindow() is called, before the handle is invalid.
    virtual void onDestroy() {}

private:
    std::unique_ptr<Impl> d;
};

// Returns at once; messages from one thread to one window arrive in the order posted.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Runs the handler on the window's thread and returns its result (a direct call on the
// same thread). While waiting, the caller's thread still handles messages *sent* to its own
// windows (never posted ones), so two threads sending to each other cannot deadlock.
// A send never overtakes an earlier post of the same thread to the same window.
// Returns 0 when the window does not exist (or is destroyed before it can handle it).
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

bool IsWindow(HWND hwnd);

// A thread with its own message loop ("user-interface thread"). Construct it, store its
// parameters, then resume() it. InitInstance runs on the thread; when it returns true the
// loop runs until the main window is destroyed or quit() is called; then ExitInstance runs.
class UiThread : public QThread {
    Q_OBJECT
public:
    UiThread();
    ~UiThread() override;
    void resume() { start(); }

    // The main window; destroying it ends the thread's loop and clears this pointer.
    Window* mainWindow() const { return m_mainWnd; }
    void setMainWindow(Window* wnd);

protected:
    virtual bool InitInstance() = 0;
    virtual int ExitInstance() { return 0; }

private:
    void run() override;
    Window* m_mainWnd = nullptr;
};

}  // namespace platform
