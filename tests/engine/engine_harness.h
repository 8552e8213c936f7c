#pragma once
// Shared by the engine's run tests: an engine thread with its worker, a recorder in place
// of the upgrader window, a recorder of message boxes, the log window's text, a scripted
// modem on a real pty pair, and an isolated settings store.
#include "engine/atlog.h"
#include "engine/messages.h"
#include "engine/upgrade_proc.h"
#include "engine/upgrade_worker.h"
#include "platform/messagebox.h"
#include "platform/registry.h"
#include "tests/support/box_recorder.h"
#include "tests/support/engine_thread.h"
#include "tests/support/pty_pair.h"
#include "tests/support/spin_until.h"
#include "tests/support/window_recorder.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSettings>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

inline constexpr int kWaitMs = 10000;

using Message = RecordedMessage;

// Stands in for the upgrader window on the GUI thread.
class DlgRecorder : public WindowRecorder<> {
public:
    using WindowRecorder::count;
    int count(UINT msg, WPARAM wParam, LPARAM lParam) const
    {
        int n = 0;
        for (const Message& m : messages)
            n += m.msg == msg && m.wParam == wParam && m.lParam == lParam;
        return n;
    }
    std::vector<Message> all(UINT msg) const { return messages.of(msg); }
    // Hides the count wait of the base: here the parameters are part of what is awaited.
    bool waitFor(UINT msg, WPARAM wParam, LPARAM lParam, int timeoutMs = kWaitMs)
    {
        return spinUntil([&] { return count(msg, wParam, lParam) > 0; }, timeoutMs);
    }
};


// A connect attempt's timer and the pause after it: for tests whose modem answers the
// identification, or that deliver these expiries themselves.
inline bool attemptTimers(UINT_PTR id)
{
    return id == IDT_CONNECT_RESPONSE || id == IDT_WAIT_COM_RESTORE;
}

inline std::shared_ptr<platform::RegistrySource> noSerialPorts()
{
    platform::RegistryTree tree;
    tree.key(QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    return platform::MakeFixtureRegistry(std::move(tree));
}

// A modem played by the test on the master side of a pty pair. The pair's own descriptor of
// the slave stays open, so the engine may close and re-open its side freely. Text commands
// (up to CR) go to the responder, on the peer's own thread, until it switches to binary.
class PtyPeer {
public:
    using Responder = std::function<std::string(const std::string& command, int n)>;

    PtyPeer()
    {
        if (!m_pty.ok())
            return;
        ::pipe(m_wake);
        m_thread = std::thread([this] { run(); });
    }
    ~PtyPeer()
    {
        if (m_thread.joinable()) {
            const char c = 0;
            [[maybe_unused]] auto r = ::write(m_wake[1], &c, 1);
            m_thread.join();
        }
        for (int fd : m_wake)
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return m_pty.ok(); }
    QString path() const { return m_pty.name; }

    void setResponder(Responder r)
    {
        std::lock_guard lock(m_mutex);
        m_responder = std::move(r);
    }
    void send(const std::string& bytes) { m_pty.Write(bytes, kWaitMs); }
    std::vector<std::string> commands() const
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }
    std::string binary() const
    {
        std::lock_guard lock(m_mutex);
        return m_binary;
    }
    bool waitForCommands(std::size_t n, int timeoutMs = kWaitMs)
    {
        return spinUntil([&] { return commands().size() >= n; }, timeoutMs);
    }
    bool waitForBinary(std::size_t n, int timeoutMs = kWaitMs)
    {
        return spinUntil([&] { return binary().size() >= n; }, timeoutMs);
    }
    // Rate the engine set on its side of the line.
    int lineRate() const
    {
        struct termios tio {};
        if (::tcgetattr(m_pty.master, &tio) != 0)
            return 0;
        switch (::cfgetospeed(&tio)) {
        case B115200: return 115200;
        case B460800: return 460800;
        default: return -1;
        }
    }

private:
    void run()
    {
        char buf[4096];
        std::string line;
        for (;;) {
            struct pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_pty.master, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[0].revents & POLLIN)
                return;
            if (!(fds[1].revents & POLLIN))
                continue;
            const ssize_t n = ::read(m_pty.master, buf, sizeof buf);
            if (n <= 0)
                continue;
            for (ssize_t i = 0; i < n; ++i) {
                std::string answer;
                {
                    std::lock_guard lock(m_mutex);
                    if (m_binaryMode) {
                        m_binary.push_back(buf[i]);
                        continue;
                    }
                    if (buf[i] != '\r') {
                        line.push_back(buf[i]);
                        continue;
                    }
                    m_commands.push_back(line);
                    if (m_responder)
                        answer = m_responder(line, int(m_commands.size()));
                    if (answer.find("+START") != std::string::npos)
                        m_binaryMode = true;
                    line.clear();
                }
                send(answer);
            }
        }
    }

    PtyPair m_pty{true};
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Responder m_responder;
    std::vector<std::string> m_commands;
    std::string m_binary;
    bool m_binaryMode = false;
};

// The same outside a test fixture (the soak and the benchmarks): an engine thread, its
// worker and a recorder in place of the upgrader window; settings in the given folder.
class EngineRig {
public:
    explicit EngineRig(const QString& settings)
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings);
        proc = new CUpgradeProc;
        proc->m_pDlg = dlg.hwnd();
        proc->m_pRegistry = &registry;
        proc->m_bAutoDelete = false;
        proc->resume();
        if (dlg.waitFor(WM_USER_WORKER_READY, 0, 0))
            worker = proc->worker();
    }
    ~EngineRig()
    {
        if (worker && proc->isRunning()) {
            platform::PostMessage(worker->hwnd(), WM_CLOSE, 0, 0);
            spinUntil([&] { return proc->isFinished(); });
        }
        delete proc;
    }
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    // Returns once every earlier post to the worker has been handled.
    void sync() { platform::SendMessage(worker->hwnd(), WM_USER_DEV_MODE, 0, 0); }
    QString log() const { return worker->m_logDlg ? worker->m_logDlg->richEdit()->toPlainText() : QString(); }
    // The image file the next start loads, and the port it connects to.
    void prepare(const QString& image, const QString& port)
    {
        worker->m_strFilePath = image;
        int baud = 115200;
        worker->SelectPort(port, &baud, false);
    }
    void start() { platform::PostMessage(worker->hwnd(), WM_USER_UPGRADE_START, 0, 0); }

    DlgRecorder dlg;
    BoxRecorder boxes;
    platform::RegistryView registry { noSerialPorts() };
    CUpgradeProc* proc = nullptr;
    CUpgradeWorker* worker = nullptr;
};

// An engine thread with its worker, talking to a recorder in place of the upgrader window.
// Settings go to a folder of the test's own.
class EngineTest : public ::testing::Test, public EngineThread {
protected:
    void SetUp() override
    {
        useOwnSettings();
        startEngine(dlg, &registry);
    }

    void TearDown() override { stopEngine(); }

    void useOwnSettings()
    {
        ASSERT_TRUE(settingsDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    }

    LRESULT send(UINT msg, WPARAM wParam, LPARAM lParam) { return platform::SendMessage(hwnd, msg, wParam, lParam); }
    void post(UINT msg, WPARAM wParam, LPARAM lParam) { platform::PostMessage(hwnd, msg, wParam, lParam); }
    // Returns once every earlier post to the worker has been handled.
    void sync() { send(WM_USER_DEV_MODE, 0, 0); }
    void comEvent(WPARAM code, LPARAM value)
    {
        post(WM_USER_COM_EVENT, code, value);
        sync();
    }
    struct Posted {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    };
    // Posts the messages while the worker's thread is held, so that it finds all of them
    // queued, before anything its handling of the first one sets off (an open's result).
    void postTogether(std::initializer_list<Posted> messages)
    {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        QMetaObject::invokeMethod(
            worker, [&entered, released] {
                entered.set_value();
                released.wait();
            },
            Qt::QueuedConnection);
        entered.get_future().wait();
        for (const Posted& m : messages)
            post(m.msg, m.wParam, m.lParam);
        release.set_value();
    }
    // The timers for which `which` holds wait far longer than any wait of the test: they
    // bound answers that the modem played here gives, which a busy machine may hold up.
    void outwaitTimers(std::function<bool(UINT_PTR id)> which)
    {
        worker->m_timerPeriod = [which = std::move(which)](UINT_PTR id, UINT ms) {
            return which(id) ? UINT(600000) : ms;
        };
    }
    // A timer's expiry, delivered at once.
    void expire(UINT_PTR id)
    {
        post(WM_TIMER, id, 0);
        sync();
    }

    QString log() const { return worker->m_logDlg ? worker->m_logDlg->richEdit()->toPlainText() : QString(); }
    int logCount(const QString& text) const { return log().count(text); }
    bool waitLog(const QString& text, int n = 1, int timeoutMs = kWaitMs)
    {
        return spinUntil([&] { return logCount(text) >= n; }, timeoutMs);
    }
    // The colour of the last log line that contains text (invalid when there is none).
    QColor lineColour(const QString& text) const
    {
        if (!worker->m_logDlg)
            return {};
        QTextDocument* doc = worker->m_logDlg->richEdit()->document();
        for (QTextBlock b = doc->lastBlock(); b.isValid(); b = b.previous()) {
            if (!b.text().contains(text))
                continue;
            QTextCursor cursor(b);
            cursor.movePosition(QTextCursor::EndOfBlock);
            return cursor.charFormat().foreground().color();
        }
        return {};
    }
    static QColor colourOf(COLORREF c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
    // Log lines from the given one on (after a marker written by the test).
    QString logSince(qsizetype from) const { return log().mid(from); }

    // Writes image bytes to a file of the test and makes it the worker's image.
    QString useImage(const QByteArray& bytes, const QString& name = QStringLiteral("image.bin"))
    {
        const QString path = imageDir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        worker->m_strFilePath = path;
        return path;
    }
    void choosePort(const QString& port, int baud = 115200, bool hwFlow = false)
    {
        worker->SelectPort(port, &baud, hwFlow);
    }
    void start(LPARAM options = 0) { post(WM_USER_UPGRADE_START, 0, options); }

    QTemporaryDir settingsDir;
    QTemporaryDir imageDir;
    DlgRecorder dlg;
    platform::RegistryView registry{noSerialPorts()};
};

}  // namespace harness
