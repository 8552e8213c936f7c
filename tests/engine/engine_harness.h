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
#include "tests/support/spin_until.h"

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

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harness {

inline constexpr int kWaitMs = 10000;

struct Message {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Stands in for the upgrader window on the GUI thread.
class DlgRecorder : public platform::Window {
public:
    static constexpr UINT kMarker = WM_USER + 999;

    LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        messages.push_back({msg, wParam, lParam});
        return 1;
    }
    int count(UINT msg, WPARAM wParam, LPARAM lParam) const
    {
        int n = 0;
        for (const Message& m : messages)
            n += m.msg == msg && m.wParam == wParam && m.lParam == lParam;
        return n;
    }
    int count(UINT msg) const
    {
        int n = 0;
        for (const Message& m : messages)
            n += m.msg == msg;
        return n;
    }
    std::vector<Message> all(UINT msg) const
    {
        std::vector<Message> out;
        for (const Message& m : messages)
            if (m.msg == msg)
                out.push_back(m);
        return out;
    }
    bool waitFor(UINT msg, WPARAM wParam, LPARAM lParam, int timeoutMs = kWaitMs)
    {
        return spinUntil([&] { return count(msg, wParam, lParam) > 0; }, timeoutMs);
    }
    bool flush()
    {
        const int n = count(kMarker);
        platform::PostMessage(hwnd(), kMarker, 0, 0);
        return spinUntil([&] { return count(kMarker) > n; });
    }

    std::vector<Message> messages;
};


inline std::shared_ptr<platform::RegistrySource> noSerialPorts()
{
    platform::RegistryTree tree;
    tree.key(QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    return platform::MakeFixtureRegistry(std::move(tree));
}

// A modem played by the test on the master side of a pty pair. A second descriptor of the
// slave stays open, so the engine may close and re-open its side freely. Text commands
// (up to CR) go to the responder, on the peer's own thread, until it switches to binary.
class PtyPeer {
public:
    using Responder = std::function<std::string(const std::string& command, int n)>;

    PtyPeer()
    {
        char name[128] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            return;
        struct termios tio {};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
        m_path = QString::fromLocal8Bit(name);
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
        for (int fd : {m_master, m_slave, m_wake[0], m_wake[1]})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }

    void setResponder(Responder r)
    {
        std::lock_guard lock(m_mutex);
        m_responder = std::move(r);
    }
    void send(const std::string& bytes)
    {
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + off, bytes.size() - off);
            if (n <= 0)
                break;
            off += std::size_t(n);
        }
    }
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
        if (::tcgetattr(m_master, &tio) != 0)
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
            struct pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_master, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[0].revents & POLLIN)
                return;
            if (!(fds[1].revents & POLLIN))
                continue;
            const ssize_t n = ::read(m_master, buf, sizeof buf);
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

    int m_master = -1;
    int m_slave = -1;
    int m_wake[2] = {-1, -1};
    QString m_path;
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
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(settingsDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
        proc = new CUpgradeProc;
        proc->m_pDlg = dlg.hwnd();
        proc->m_pRegistry = &registry;
        proc->m_bAutoDelete = false;
        guard = proc;
        proc->resume();
        ASSERT_TRUE(dlg.waitFor(WM_USER_WORKER_READY, 0, 0));
        worker = proc->worker();
        ASSERT_NE(worker, nullptr);
        hwnd = worker->hwnd();
    }

    void TearDown() override
    {
        if (guard && guard->isRunning()) {
            platform::PostMessage(hwnd, WM_CLOSE, 0, 0);
            EXPECT_TRUE(spinUntil([&] { return !guard || guard->isFinished(); }));
        }
        delete proc;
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
    CUpgradeProc* proc = nullptr;
    QPointer<CUpgradeProc> guard;
    CUpgradeWorker* worker = nullptr;
    platform::HWND hwnd = nullptr;
};

}  // namespace harness
