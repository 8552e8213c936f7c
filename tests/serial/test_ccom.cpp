// The serial port object against real pseudo-terminals: the slave side is the port, the
// test plays the modem on the master side. Notifications go to a window on the test's
// main thread; every wait is bounded and ends as soon as the awaited message is there.
#include "platform/log.h"
#include "platform/messagebox.h"
#include "platform/window.h"
#include "serial/com.h"
#include "serial/com_termios.h"
#include "tests/support/descriptors.h"
#include "tests/support/driver_gate.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recorded.h"

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 5000;
constexpr std::size_t kDstSize = 299908;

int Ms(Clock::duration d)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

using Pty = PtyPair;

// A reader thread may be sending a failure line to the window on this thread, so its end
// is awaited with the event loop running.
bool ReaderEnded(const std::shared_ptr<CComThread>& reader, int timeoutMs)
{
    return QTest::qWaitFor([&] { return reader->HasEnded(); }, timeoutMs);
}

struct ComEvent {
    WPARAM code;
    LPARAM value;
    Clock::time_point at;
};

// The notify window: records every event and every failure line.
class Recorder : public platform::Window {
public:
    Recorder()
    {
        on(WM_USER_COM_EVENT, [this](WPARAM code, LPARAM value) -> LRESULT {
            events.push_back({ code, value, Clock::now() });
            return 0;
        });
        on(WM_USER_LOG_MSG, [this](WPARAM text, LPARAM colour) -> LRESULT {
            lines.push_back(*reinterpret_cast<const QString*>(text));
            colours.push_back(static_cast<COLORREF>(colour));
            if (onLine)
                onLine();
            return 1;
        });
    }

    int Count(WPARAM code) const { return events.count(code); }
    std::vector<ComEvent> Of(WPARAM code) const { return events.of(code); }
    bool WaitCount(WPARAM code, int n, int ms = kWaitMs) { return events.waitFor(code, n, ms); }
    bool WaitLines(int n, int ms = kWaitMs)
    {
        return QTest::qWaitFor([&] { return static_cast<int>(lines.size()) >= n; }, ms);
    }

    Recorded<ComEvent, &ComEvent::code> events;
    std::vector<QString> lines;
    std::vector<COLORREF> colours;
    std::function<void()> onLine;
};

class ComTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::SetMessageBoxHook([this](const QString& text, const QString&, UINT) {
            std::lock_guard lock(boxMutex);
            boxes.push_back(text);
            return IDOK;
        });
        com.m_hNotifyWnd = rec.hwnd();
    }
    void TearDown() override
    {
        com.StopWriteThread();
        if (com.m_hComm != INVALID_HANDLE_VALUE)
            com.ClosePort();
        if (g_pPortThread) {
            EXPECT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
        }
        platform::SetMessageBoxHook({});
        std::lock_guard lock(boxMutex);
        EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
    }

    // Opens the port and returns the value of its WM_PORT_OPEN_CONTROL (-1000: none came).
    int Open(CCom& c, const QString& name, DWORD baud = 115200, int cts = 0)
    {
        const int before = rec.Count(WM_PORT_OPEN_CONTROL);
        EXPECT_EQ(c.OpenPort(name, baud, 8, QStringLiteral("NONE"), 1, cts), 1);
        if (!rec.WaitCount(WM_PORT_OPEN_CONTROL, before + 1))
            return -1000;
        return static_cast<int>(rec.Of(WM_PORT_OPEN_CONTROL).back().value);
    }

    termios PortTermios()
    {
        termios t {};
        EXPECT_EQ(::tcgetattr(static_cast<int>(com.m_hComm.load()), &t), 0);
        return t;
    }

    Recorder rec;
    CCom com;
    std::mutex boxMutex;
    std::vector<QString> boxes;
};

// ---- open, configuration and close

struct OpenCase {
    const char* name;
    DWORD baud;
    speed_t speed;
    int cts;
};

class ComOpenTest : public ComTest, public ::testing::WithParamInterface<OpenCase> { };

TEST_P(ComOpenTest, OpenAppliesSettingsAndCloseRestoresThePort)
{
    const OpenCase& c = GetParam();
    Pty pty;
    ASSERT_TRUE(pty.ok());
    termios before {};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);

    ASSERT_EQ(Open(com, pty.name, c.baud, c.cts), 0);
    EXPECT_EQ(rec.Count(WM_PORT_OPEN_CONTROL), 1);
    EXPECT_TRUE(rec.lines.empty());
    ASSERT_NE(com.m_hComm, INVALID_HANDLE_VALUE);
    EXPECT_EQ(com.m_strComPort, pty.name);
    EXPECT_EQ(com.m_dwBaudRate, c.baud);

    const termios t = PortTermios();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & PARENB);
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_EQ(!!(t.c_cflag & CRTSCTS), c.cts == 1);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_TRUE(::fcntl(static_cast<int>(com.m_hComm.load()), F_GETFL) & O_NONBLOCK);

    int exclusive = 0;
    ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);

    // Held exclusively: another open is refused (TIOCEXCL), or for root cannot take the lock.
    const int other = ::open(pty.name.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) {
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    } else {
        EXPECT_EQ(errno, EBUSY);
    }

    auto reader = g_pPortThread;
    const auto t0 = Clock::now();
    EXPECT_EQ(com.ClosePort(), 1);
    EXPECT_LT(Ms(Clock::now() - t0), CCom::CLOSE_TIMEOUT_MS);
    EXPECT_EQ(com.m_hComm, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ReaderEnded(reader, 1000));

    // The exclusive flag goes with the close, or a non-root reopen would be refused.
    exclusive = -1;
    ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);

    termios after {};
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

INSTANTIATE_TEST_SUITE_P(Port, ComOpenTest,
    ::testing::Values(OpenCase { "B115200", 115200, B115200, 0 },
        OpenCase { "B460800Cts", 460800, B460800, 1 }, OpenCase { "B115200Cts", 115200, B115200, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* label;
    const char* port;
    int error;
    bool setupFailure; // opened, but the settings were refused: the port stays open
};

class ComOpenFailTest : public ComTest, public ::testing::WithParamInterface<FailCase> { };

TEST_P(ComOpenFailTest, ReportsOnceWithTheErrorAndARedLine)
{
    const FailCase& c = GetParam();
    QString port = QString::fromLatin1(c.port);
    // A file of this test's own in place of a device: the open locks what it opens, and a
    // shared device would be locked by test processes that run at the same time.
    std::string ownFile;
    // "@dev" or "@tmp", then what the file's name holds besides its unique part.
    if (port.startsWith(QLatin1Char('@'))) {
        const bool underDev = port.startsWith(QLatin1String("@dev"));
        std::string pattern = (underDev ? "/dev/shm" : "/tmp") + std::string("/wq-serial-")
            + port.mid(4).toStdString() + "XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        ownFile = pattern;
        port = QString::fromStdString(underDev ? pattern.substr(5) : pattern);
    }
    struct Unlink {
        const std::string& path;
        ~Unlink()
        {
            if (!path.empty())
                ::unlink(path.c_str());
        }
    } unlinkOwnFile { ownFile };
    ASSERT_EQ(Open(com, port), c.error);
    ASSERT_TRUE(rec.WaitLines(1));
    ASSERT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
    QCoreApplication::processEvents();

    EXPECT_EQ(rec.Count(WM_PORT_OPEN_CONTROL), 1);
    EXPECT_EQ(rec.events.size(), 1u);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.colours[0], LOG_COLOR_ERROR);
    // The name as it is, whatever it holds.
    const QString expected = port
        + (c.setupFailure ? QStringLiteral(" Serial setup Fail - SetCommState fail GetLastError[%1] ")
                          : QStringLiteral(" Port open fail - CreateFile fail GetLastError[%1]\n"))
              .arg(c.error);
    EXPECT_EQ(rec.lines[0].toStdString(), expected.toStdString());
    EXPECT_EQ(com.m_hComm != INVALID_HANDLE_VALUE, c.setupFailure);

    EXPECT_EQ(com.ClosePort(), 1);
    EXPECT_EQ(com.m_hComm, INVALID_HANDLE_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Port, ComOpenFailTest,
    ::testing::Values(FailCase { "MissingPath", "/dev/wq-serial-no-such-port", ENOENT, false },
        // A bare name is looked up under /dev.
        FailCase { "MissingName", "wq-serial-no-such-port", ENOENT, false },
        // Files that are no ttys: a bare name under /dev ("shm/..."), and a full path.
        FailCase { "NotATtyByName", "@dev", ENOTTY, true },
        FailCase { "NotATtyByPath", "@tmp", ENOTTY, true },
        // Placeholders in a name are text like any other.
        FailCase { "MissingNameWithPlaceholders", "/dev/wq-serial-%2-%1-no-such-port", ENOENT, false },
        FailCase { "NotATtyWithPlaceholders", "@tmp%2-%1-", ENOTTY, true }),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComTest, PortHeldByAnotherOwnerIsBusy)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    CCom second;
    second.m_hNotifyWnd = rec.hwnd();
    EXPECT_EQ(Open(second, pty.name), EBUSY);
    ASSERT_TRUE(rec.WaitLines(1));
    EXPECT_EQ(
        rec.lines[0], QStringLiteral("%1 Port open fail - CreateFile fail GetLastError[16]\n").arg(pty.name));
    EXPECT_EQ(second.m_hComm, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));

    // Released by the close: the next open gets it.
    EXPECT_EQ(com.ClosePort(), 1);
    EXPECT_EQ(Open(second, pty.name), 0);
    EXPECT_EQ(second.ClosePort(), 1);
    EXPECT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
}

TEST_F(ComTest, OpenRefusedByAnotherProgramsLockLeavesTheExclusiveFlagAsItWas)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Another terminal program holds the port with its lock, without the exclusive flag.
    const int other = ::open(pty.name.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    int exclusive = -1;
    ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    ASSERT_EQ(exclusive, 0);

    EXPECT_EQ(Open(com, pty.name), EBUSY);
    ASSERT_TRUE(rec.WaitLines(1));
    ASSERT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
    EXPECT_EQ(com.m_hComm, INVALID_HANDLE_VALUE);
    exclusive = -1;
    ASSERT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "a refused open must not leave the port exclusive";

    // Once that program is done, the port is ours.
    ::close(other);
    EXPECT_EQ(Open(com, pty.name), 0);
}

// ---- receiving

TEST_F(ComTest, ReceivedBytesComeOutAsLinesThenFrames)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);
    std::vector<char> dst(kDstSize);

    ASSERT_TRUE(pty.Write("OK\r\n"));
    ASSERT_TRUE(rec.WaitCount(WM_PORT_RX_DATA, 1));
    EXPECT_EQ(rec.Of(WM_PORT_RX_DATA)[0].value, 0);
    // Both bytes of the line end may come in one read or two.
    ASSERT_TRUE(QTest::qWaitFor([&] { return com.ReadLine(dst.data()) == 4; }, kWaitMs));
    EXPECT_STREQ(dst.data(), "OK\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return com.ReadLine(dst.data()) == 1; }, kWaitMs));
    EXPECT_STREQ(dst.data(), "\n");

    com.m_nRxMode = 1;
    std::string frame = { '\x96', '\x96', '\x82', 'S', '\0', '\0', '\0', 5, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4 };
    frame += "hello";
    frame += '\x83';
    const int events = rec.Count(WM_PORT_RX_DATA);
    ASSERT_TRUE(pty.Write(frame.substr(0, 9)));
    ASSERT_TRUE(rec.WaitCount(WM_PORT_RX_DATA, events + 1));
    EXPECT_EQ(com.ReadFrame(reinterpret_cast<BYTE*>(dst.data())), 0);
    ASSERT_TRUE(pty.Write(frame.substr(9)));
    int got = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (got = com.ReadFrame(reinterpret_cast<BYTE*>(dst.data()))) > 0; }, kWaitMs));
    ASSERT_EQ(got, static_cast<int>(frame.size()) - 1);
    EXPECT_EQ(std::string(dst.data(), got), frame.substr(1));
}

TEST_F(ComTest, BurstLargerThanThePtyQueueArrivesWhole)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    constexpr int kLines = 150;
    std::string burst;
    for (int i = 0; i < kLines; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(999, static_cast<char>('a' + i % 26));
        burst += line + "\n";
    }
    bool written = false;
    std::thread writer([&] { written = pty.Write(burst); });

    std::vector<char> dst(kDstSize);
    std::vector<std::string> lines;
    const bool all = QTest::qWaitFor(
        [&] {
            int n;
            while ((n = com.ReadLine(dst.data())) > 0)
                lines.emplace_back(dst.data(), n);
            return static_cast<int>(lines.size()) >= kLines;
        },
        10000);
    writer.join();
    EXPECT_TRUE(all);
    EXPECT_TRUE(written);
    ASSERT_EQ(static_cast<int>(lines.size()), kLines);
    for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(lines[i], burst.substr(static_cast<std::size_t>(i) * 1000, 1000)) << "line " << i;
    // The ring is read as it fills; the event follows once the reader has drained the port.
    EXPECT_TRUE(rec.WaitCount(WM_PORT_RX_DATA, 1));
}

// A port with modem lines, which a pty lacks: the test sets them.
class ModemLinesCom : public CCom {
public:
    struct Lines {
        bool present = true; // false: the driver cannot tell them, as for a pty
        int firstReadMs = 0; // as on an adapter that answers slowly
        std::atomic<int> value { TIOCM_DSR | TIOCM_CTS | TIOCM_CD };
        std::atomic<bool> read { false };
    };
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();

    explicit ModemLinesCom(bool present = true, int firstReadMs = 0)
    {
        lines->present = present;
        lines->firstReadMs = firstReadMs;
        m_readModemStatus = [l = lines](HANDLE, int* status) {
            if (!l->read.exchange(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(l->firstReadMs));
            if (!l->present) {
                errno = ENOTTY;
                return -1;
            }
            *status = l->value;
            return 0;
        };
    }
};

TEST_F(ComTest, DsrChangesArePostedWithTheDsrBitOfTheStatus)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ModemLinesCom modem;
    modem.m_hNotifyWnd = rec.hwnd();
    ASSERT_EQ(Open(modem, pty.name), 0);
    auto reader = g_pPortThread;

    // Lines that stay as they were at the open post nothing; other lines than DSR do not count.
    struct Step {
        int lines;
        int dsrEvents; // after this step
    };
    const Step steps[] = { { TIOCM_DSR | TIOCM_CD, 0 }, { TIOCM_CD, 1 }, { TIOCM_CTS | TIOCM_RI, 1 },
        { TIOCM_DSR | TIOCM_CTS, 2 }, { TIOCM_CTS, 3 } };
    int rxEvents = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("lines " + std::to_string(step.lines));
        modem.lines->value = step.lines;
        // The reader samples the lines before it reads what woke it: once the data sent after
        // the change is in, so is its DSR event.
        ASSERT_TRUE(pty.Write("OK\r"));
        ASSERT_TRUE(rec.WaitCount(WM_PORT_RX_DATA, ++rxEvents));
        ASSERT_EQ(rec.Count(WM_PORT_DSR_CHANGE), step.dsrEvents);
    }
    const auto changes = rec.Of(WM_PORT_DSR_CHANGE);
    EXPECT_EQ(changes[0].value, 0);
    EXPECT_EQ(changes[1].value, MS_DSR_ON);
    EXPECT_EQ(changes[2].value, 0);

    EXPECT_EQ(modem.ClosePort(), 1);
    EXPECT_TRUE(ReaderEnded(reader, kWaitMs));
}

// ---- writing

TEST_F(ComTest, WriteReachesTheOtherEndByteExact)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    // Every byte value, flow-control characters and line ends included, more than the pty holds.
    std::vector<BYTE> data(200000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>((i * 131 + i / 256) & 0xFF);
    ASSERT_EQ(com.WriteComm(data.data(), static_cast<DWORD>(data.size())), TRUE);
    auto writer = g_pWriteThread;
    const std::string got = pty.Read(data.size());
    ASSERT_EQ(got.size(), data.size());
    EXPECT_EQ(0, std::memcmp(got.data(), data.data(), data.size()));
    ASSERT_TRUE(writer->WaitForEnd(kWaitMs));
    EXPECT_EQ(com.m_dwWritten, data.size());

    const std::string line = "AT+CEXT=1\r";
    ASSERT_EQ(
        com.WriteComm(reinterpret_cast<const BYTE*>(line.data()), static_cast<DWORD>(line.size())), TRUE);
    EXPECT_EQ(pty.Read(line.size()), line);
    com.StopWriteThread();
    EXPECT_FALSE(com.m_hWriteThread);
    EXPECT_EQ(com.m_dwWritten, line.size());
}

// The engine builds its next frame in the buffer of the last one as soon as an answer lets
// it, while that frame may still wait behind another write or be going out.
TEST_F(ComTest, WriteSendsTheBytesTheBufferHeldWhenItWasStarted)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    // Nobody reads yet: the first write fills the pty and stays pending, the second waits
    // behind it. Both buffers are overwritten as soon as the calls have returned.
    std::vector<BYTE> goingOut(1024 * 1024);
    std::vector<BYTE> queued(100000);
    for (std::size_t i = 0; i < goingOut.size(); ++i)
        goingOut[i] = static_cast<BYTE>((i * 131 + i / 256) & 0xFF);
    for (std::size_t i = 0; i < queued.size(); ++i)
        queued[i] = static_cast<BYTE>((i * 7 + i / 1000) & 0xFF);
    std::string expected(goingOut.begin(), goingOut.end());
    expected.append(queued.begin(), queued.end());
    ASSERT_EQ(com.WriteComm(goingOut.data(), static_cast<DWORD>(goingOut.size())), TRUE);
    ASSERT_EQ(com.WriteComm(queued.data(), static_cast<DWORD>(queued.size())), TRUE);
    std::fill(goingOut.begin(), goingOut.end(), BYTE('x'));
    std::fill(queued.begin(), queued.end(), BYTE('y'));

    const std::string got = pty.Read(expected.size());
    ASSERT_EQ(got.size(), expected.size());
    const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first changed byte at " << (diff.first - got.begin());
    com.StopWriteThread();
}

TEST_F(ComTest, StopWriteThreadAbortsAWriteThatCannotComplete)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    // Nobody reads the master: the pty fills up and the write stays pending.
    std::vector<BYTE> data(4 * 1024 * 1024, 'w');
    ASSERT_EQ(com.WriteComm(data.data(), static_cast<DWORD>(data.size())), TRUE);
    auto writer = g_pWriteThread;
    ASSERT_TRUE(pty.WaitReadable());
    EXPECT_FALSE(writer->WaitForEnd(200)) << "the write should still be pending";

    const auto t0 = Clock::now();
    com.StopWriteThread();
    EXPECT_LT(Ms(Clock::now() - t0), 1000);
    EXPECT_TRUE(writer->HasEnded());
    EXPECT_FALSE(com.m_hWriteThread);
    EXPECT_GT(com.m_dwWritten, 0u);
    EXPECT_LT(com.m_dwWritten, data.size());

    // The next write is not aborted by the earlier stop.
    std::string drained = pty.Read(com.m_dwWritten);
    EXPECT_EQ(drained.size(), com.m_dwWritten);
    const std::string line = "AT\r";
    ASSERT_EQ(com.WriteComm(reinterpret_cast<const BYTE*>(line.data()), 3), TRUE);
    EXPECT_EQ(pty.Read(3), line);
    // The bytes can arrive before the write thread is done with the buffer.
    com.StopWriteThread();
}

struct WriteOrderCase {
    const char* name;
    std::vector<int> sizes; // of the writes of one round, started back to back
    int rounds;
};

class ComWriteOrderTest : public ComTest, public ::testing::WithParamInterface<WriteOrderCase> { };

TEST_P(ComWriteOrderTest, WritesGoOutWholeInTheOrderStarted)
{
    const WriteOrderCase& c = GetParam();
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    // Write i is a run of letter 'A' + i: the runs that arrive spell the order, and a write
    // mixed into another shows as a letter that comes back.
    std::vector<std::vector<BYTE>> writes;
    std::string order;
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        writes.emplace_back(static_cast<std::size_t>(c.sizes[i]), static_cast<BYTE>('A' + i));
        order += static_cast<char>('A' + i);
        total += writes.back().size();
    }
    int badRounds = 0;
    std::string firstBad;
    for (int round = 0; round < c.rounds; ++round) {
        for (const auto& w : writes)
            ASSERT_EQ(com.WriteComm(w.data(), static_cast<DWORD>(w.size())), TRUE);
        const std::string got = pty.Read(total);
        ASSERT_EQ(got.size(), total) << "round " << round;
        std::string runs;
        for (const char ch : got)
            if (runs.empty() || runs.back() != ch)
                runs += ch;
        if (runs != order && badRounds++ == 0)
            firstBad = runs;
    }
    com.StopWriteThread();
    EXPECT_EQ(badRounds, 0) << "of " << c.rounds << " rounds; the first came as " << firstBad;
}

INSTANTIATE_TEST_SUITE_P(Writes, ComWriteOrderTest,
    ::testing::Values(WriteOrderCase { "ShortOnes", { 5, 1, 9, 2, 7, 3, 8, 4 }, 100 },
        // The first one fills the pty and waits for the other end to read.
        WriteOrderCase { "BehindAPendingOne", { 65536, 1, 300, 2, 4000, 3 }, 20 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComTest, StopWriteThreadAlsoEndsTheWritesWaitingBehindAPendingOne)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    // Nobody reads the master: the first write stays pending, the second waits behind it.
    std::vector<BYTE> stalled(4 * 1024 * 1024, 'w');
    const std::vector<BYTE> waiting(1000, 'q');
    ASSERT_EQ(com.WriteComm(stalled.data(), static_cast<DWORD>(stalled.size())), TRUE);
    ASSERT_EQ(com.WriteComm(waiting.data(), static_cast<DWORD>(waiting.size())), TRUE);
    auto last = g_pWriteThread;
    ASSERT_TRUE(pty.WaitReadable());

    const auto t0 = Clock::now();
    com.StopWriteThread();
    EXPECT_LT(Ms(Clock::now() - t0), 1000);
    EXPECT_TRUE(last->HasEnded());

    // The waiting write sent nothing; the next one goes out after what the stalled one sent.
    const std::string line = "AT\r";
    ASSERT_EQ(com.WriteComm(reinterpret_cast<const BYTE*>(line.data()), 3), TRUE);
    const std::string got = pty.ReadUntil(line);
    ASSERT_GT(got.size(), line.size());
    EXPECT_EQ(got.find_first_not_of('w'), got.size() - line.size());
    com.StopWriteThread();
}

// ---- baud rate

TEST_F(ComTest, BaudChangeAppliesTheNewRate)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name, 115200), 0);
    EXPECT_TRUE(com.PortModifyBaudrate(460800));
    const termios t = PortTermios();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B460800));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B460800));
    EXPECT_TRUE(rec.lines.empty());
    EXPECT_EQ(com.m_dwBaudRate, 115200u);
    // Still receiving at the new rate.
    ASSERT_TRUE(pty.Write("OK\r"));
    EXPECT_TRUE(rec.WaitCount(WM_PORT_RX_DATA, 1));
}

TEST_F(ComTest, BaudChangeRefusedTwiceClosesThePortThenLogs)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name, 115200), 0);
    auto reader = g_pPortThread;
    bool closedWhenLogged = false;
    rec.onLine = [&] { closedWhenLogged = com.m_hComm == INVALID_HANDLE_VALUE; };

    const auto t0 = Clock::now();
    EXPECT_FALSE(com.PortModifyBaudrate(123456));
    EXPECT_GE(Ms(Clock::now() - t0), CCom::BAUD_RETRY_DELAY_MS);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0],
        QStringLiteral("[123456] PortModifyBaudrate fail - SetCommState fail GetLastError[22] "));
    EXPECT_EQ(rec.colours[0], LOG_COLOR_ERROR);
    EXPECT_TRUE(closedWhenLogged);
    EXPECT_TRUE(ReaderEnded(reader, kWaitMs));
}

// ---- close, loss of the other end, halting

struct CloseCase {
    const char* name;
    bool modemLines;
    int firstLinesReadMs;
};

class ComCloseTest : public ComTest, public ::testing::WithParamInterface<CloseCase> { };

TEST_P(ComCloseTest, CloseEndsTheReaderWithOneErrorThatIsNotTheResetCode)
{
    const CloseCase& c = GetParam();
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ModemLinesCom port(c.modemLines, c.firstLinesReadMs);
    port.m_hNotifyWnd = rec.hwnd();
    ASSERT_EQ(Open(port, pty.name), 0);
    auto reader = g_pPortThread;
    // Closed once the reader is past its setup: it is in its first wait or on its way there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return port.lines->read.load(); }, kWaitMs));
    EXPECT_EQ(port.ClosePort(), 1);
    ASSERT_TRUE(ReaderEnded(reader, 1000));
    QCoreApplication::processEvents();
    const auto errors = rec.Of(WM_PORT_COMM_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // 5 would make the engine re-open the port in its download phases.
    EXPECT_EQ(errors[0].value, CCom::CLOSED_WAIT_ERROR);
    EXPECT_TRUE(rec.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Port, ComCloseTest,
    ::testing::Values(CloseCase { "NoModemLines", false, 0 }, CloseCase { "ModemLinesSampled", true, 0 },
        // The close comes while the reader is still reading the lines before its first wait.
        CloseCase { "SlowFirstLinesRead", true, 300 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComTest, CloseDiscardsOutputStillQueuedInThePort)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);

    // More than the other end's line buffer (4096) takes in: the rest stays queued in the port.
    std::vector<BYTE> data(64 * 1024, 'x');
    ASSERT_EQ(com.WriteComm(data.data(), static_cast<DWORD>(data.size())), TRUE);
    constexpr int kTakenIn = 4096;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            int readable = 0;
            return ::ioctl(pty.master, FIONREAD, &readable) == 0 && readable >= kTakenIn - 1;
        },
        kWaitMs));
    EXPECT_EQ(com.ClosePort(), 1);
    com.StopWriteThread();

    // Only what the other end had taken in before the close is left to read.
    const std::string got = pty.Read(data.size(), 300);
    EXPECT_LE(got.size(), static_cast<std::size_t>(kTakenIn));
}

TEST_F(ComTest, OtherEndClosingReportsError5EveryPauseUntilClosed)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);
    const auto closed = Clock::now();
    pty.CloseMaster();

    ASSERT_TRUE(rec.WaitCount(WM_PORT_COMM_ERROR, 4));
    const auto errors = rec.Of(WM_PORT_COMM_ERROR);
    for (const auto& e : errors)
        EXPECT_EQ(e.value, EIO);
    // Paced by the pause, not a busy loop: a pause lies between any two reports, the first
    // came after the close, and each is seen here no earlier than it was sent, however
    // late this thread got to it.
    EXPECT_LE(static_cast<int>(errors.size() - 1) * CCom::EVENT_PAUSE_MS, Ms(errors.back().at - closed) + 5);

    auto reader = g_pPortThread;
    EXPECT_EQ(com.ClosePort(), 1);
    ASSERT_TRUE(ReaderEnded(reader, 1000));
    QCoreApplication::processEvents();
    const int after = rec.Count(WM_PORT_COMM_ERROR);
    // Nothing more arrives once the reader has ended.
    QTest::qWait(2 * CCom::EVENT_PAUSE_MS);
    EXPECT_EQ(rec.Count(WM_PORT_COMM_ERROR), after);
}

TEST_F(ComTest, ReaderOfAClosedPortDoesNotServeTheNextOpen)
{
    Pty first;
    Pty second;
    ASSERT_TRUE(first.ok() && second.ok());
    std::vector<char> dst(kDstSize);
    int reusedNumbers = 0;
    ASSERT_EQ(Open(com, first.name), 0);
    // Close and re-open at once, while the old reader is still in its pause after the data;
    // the new descriptor usually gets the old one's number.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Pty& from = round % 2 ? second : first;
        const Pty& to = round % 2 ? first : second;
        ASSERT_TRUE(from.Write("old\r"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return com.ReadLine(dst.data()) == 5; }, kWaitMs));
        const HANDLE oldFd = com.m_hComm;
        auto oldReader = g_pPortThread;

        ASSERT_EQ(com.ClosePort(), 1);
        ASSERT_EQ(Open(com, to.name), 0);
        reusedNumbers += com.m_hComm == oldFd;
        EXPECT_TRUE(ReaderEnded(oldReader, 1000));
        EXPECT_TRUE(g_pPortThread->IsRunning());

        ASSERT_TRUE(to.Write("new\r"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return com.ReadLine(dst.data()) == 5; }, kWaitMs));
        EXPECT_STREQ(dst.data(), "new\r\n");
    }
    RecordProperty("reused_descriptor_numbers", reusedNumbers);
}

TEST_F(ComTest, HaltedReaderPostsNothingMoreAndEnds)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(Open(com, pty.name), 0);
    auto reader = g_pPortThread;

    const auto t0 = Clock::now();
    com.HaltReaderThread();
    // It waits for no blocking call of the reader.
    EXPECT_LT(Ms(Clock::now() - t0), 500);
    ASSERT_TRUE(ReaderEnded(reader, 1000));
    QCoreApplication::processEvents();
    const std::size_t before = rec.events.size();

    // The bytes stay in the port: nobody takes them any more.
    ASSERT_TRUE(pty.Write("OK\r"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            int queued = 0;
            return ::ioctl(pty.slave, FIONREAD, &queued) == 0 && queued == 3;
        },
        kWaitMs));
    EXPECT_EQ(com.ClosePort(), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.events.size(), before);

    // A later open runs normally.
    ASSERT_EQ(Open(com, pty.name), 0);
    ASSERT_TRUE(pty.Write("OK\r"));
    EXPECT_TRUE(rec.WaitCount(WM_PORT_RX_DATA, 1));
}

class SlowCloseCom : public CCom {
public:
    std::shared_ptr<DriverGate> gate = std::make_shared<DriverGate>();

    explicit SlowCloseCom(bool closesAtOnce = false)
    {
        gate->open = closesAtOnce;
        m_closeDevice = [g = gate](HANDLE fd) {
            std::unique_lock lock(g->m);
            g->Hold(lock);
            const int r = ::close(static_cast<int>(fd));
            ++g->closes;
            g->cv.notify_all();
            return r;
        };
    }
};

class SlowOpenCom : public CCom {
public:
    std::shared_ptr<DriverGate> gate = std::make_shared<DriverGate>();

    // Only the open of heldPath is slow when one is given.
    explicit SlowOpenCom(const QByteArray& heldPath = {})
    {
        m_openDevice = HeldOpen(gate, heldPath);
        m_closeDevice = [g = gate](HANDLE fd) {
            const int r = ::close(static_cast<int>(fd));
            std::lock_guard lock(g->m);
            ++g->closes;
            g->cv.notify_all();
            return r;
        };
    }
};

TEST_F(ComTest, DestroyedWhileOpenWithAPendingWrite)
{
    // The owner halts the reader before it destroys the object; the reader may end before
    // the destruction or after it.
    for (const bool readerEndsFirst : { true, false }) {
        SCOPED_TRACE(readerEndsFirst ? "reader ends first" : "destroyed first");
        Pty pty;
        ASSERT_TRUE(pty.ok());
        auto victim = std::make_unique<SlowCloseCom>(true);
        const auto gate = victim->gate;
        victim->m_hNotifyWnd = rec.hwnd();
        ASSERT_EQ(Open(*victim, pty.name), 0);
        auto reader = g_pPortThread;
        std::vector<BYTE> data(4 * 1024 * 1024, 'd');
        ASSERT_EQ(victim->WriteComm(data.data(), static_cast<DWORD>(data.size())), TRUE);
        auto writer = g_pWriteThread;
        ASSERT_TRUE(pty.WaitReadable());

        // The owner's teardown: stop the write, halt the reader, destroy without closing.
        const auto t0 = Clock::now();
        victim->StopWriteThread();
        victim->HaltReaderThread();
        if (readerEndsFirst) {
            ASSERT_TRUE(ReaderEnded(reader, 1000));
        }
        victim.reset();
        EXPECT_LT(Ms(Clock::now() - t0), 1000);
        EXPECT_TRUE(writer->HasEnded());
        ASSERT_TRUE(ReaderEnded(reader, 1000));

        // The port was let go with the object: the next owner gets it, and data after the
        // end reaches nobody else.
        ASSERT_TRUE(gate->WaitClosed(1, kWaitMs));
        ASSERT_TRUE(pty.Write(std::string(1000, 'z') + "\r"));
        EXPECT_EQ(Open(com, pty.name), 0);
        EXPECT_EQ(com.ClosePort(), 1);
        ASSERT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
        EXPECT_EQ(gate->closes, 1);
    }
}

TEST_F(ComTest, CloseDuringASlowOpenEndsWithinTheLimitAndThePortStaysClosed)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    SlowOpenCom slow;
    slow.m_hNotifyWnd = rec.hwnd();
    ASSERT_EQ(slow.OpenPort(pty.name, 115200, 8, QStringLiteral("NONE"), 1, 0), 1);
    auto reader = g_pPortThread;
    ASSERT_TRUE(slow.gate->WaitOpens(1, kWaitMs));

    const auto t0 = Clock::now();
    EXPECT_EQ(slow.ClosePort(), 1);
    const int elapsed = Ms(Clock::now() - t0);
    EXPECT_GE(elapsed, CCom::CLOSE_TIMEOUT_MS - 50);
    EXPECT_LT(elapsed, CCom::CLOSE_TIMEOUT_MS + 1500);
    EXPECT_EQ(slow.m_hComm, INVALID_HANDLE_VALUE);
    auto closer = g_pCloseThread;

    // The open comes back after the close: it reports once, and the port is not made current.
    slow.gate->Release();
    ASSERT_TRUE(rec.WaitCount(WM_PORT_OPEN_CONTROL, 1));
    EXPECT_EQ(rec.Of(WM_PORT_OPEN_CONTROL)[0].value, ECANCELED);
    ASSERT_TRUE(ReaderEnded(reader, kWaitMs));
    ASSERT_TRUE(closer->WaitForEnd(kWaitMs));
    EXPECT_EQ(slow.gate->closes, 1);
    EXPECT_EQ(slow.m_hComm, INVALID_HANDLE_VALUE);
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.Count(WM_PORT_OPEN_CONTROL), 1);
    EXPECT_TRUE(rec.lines.empty());
    EXPECT_EQ(Open(com, pty.name), 0);
}

TEST_F(ComTest, CloseThatOutlastsTheLimitIsAbandonedSafely)
{
    Pty first;
    Pty second;
    ASSERT_TRUE(first.ok() && second.ok());
    SlowCloseCom slow;
    slow.m_hNotifyWnd = rec.hwnd();
    ASSERT_EQ(Open(slow, first.name), 0);
    auto firstReader = g_pPortThread;

    const auto t0 = Clock::now();
    EXPECT_EQ(slow.ClosePort(), 1);
    const int elapsed = Ms(Clock::now() - t0);
    EXPECT_GE(elapsed, CCom::CLOSE_TIMEOUT_MS - 50);
    EXPECT_LT(elapsed, CCom::CLOSE_TIMEOUT_MS + 1500);
    EXPECT_EQ(slow.m_hComm, INVALID_HANDLE_VALUE);
    auto closer = g_pCloseThread;
    EXPECT_TRUE(closer->IsRunning());
    EXPECT_TRUE(ReaderEnded(firstReader, 1000));

    // The engine opens again while the abandoned close is still stuck.
    ASSERT_EQ(Open(slow, second.name), 0);
    auto secondReader = g_pPortThread;
    const HANDLE fd = slow.m_hComm;
    slow.gate->Release();
    ASSERT_TRUE(closer->WaitForEnd(kWaitMs));
    // The late close touched only its own port.
    EXPECT_EQ(slow.m_hComm, fd);
    std::vector<char> dst(kDstSize);
    ASSERT_TRUE(second.Write("OK\r"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return slow.ReadLine(dst.data()) == 4; }, kWaitMs));
    // The stuck close did finish: the first port is free again.
    EXPECT_EQ(Open(com, first.name), 0);

    EXPECT_EQ(slow.ClosePort(), 1);
    EXPECT_TRUE(ReaderEnded(secondReader, kWaitMs));
}

enum class OlderPort { Own, Missing, SameAsNewer };

struct LateOpenCase {
    const char* name;
    OlderPort older;
};

class ComLateOpenTest : public ComTest, public ::testing::WithParamInterface<LateOpenCase> { };

// An open still in the driver when a newer OpenPort comes is the engine's earlier attempt:
// whatever it ends with (the port, a missing port, or the lock of the newer open on the same
// port), it reports nothing, takes nothing over and keeps nothing open.
TEST_P(ComLateOpenTest, OlderOpenThatReturnsLastReportsNothingAndKeepsNothing)
{
    const LateOpenCase& c = GetParam();
    Pty older;
    Pty newer;
    ASSERT_TRUE(older.ok() && newer.ok());
    // The first open makes the write-abort event, which stays with the object.
    ASSERT_EQ(Open(com, newer.name), 0);
    ASSERT_EQ(com.ClosePort(), 1);
    ASSERT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
    const int descriptors = OpenDescriptorCount();

    const QString olderName = c.older == OlderPort::Own ? older.name
        : c.older == OlderPort::Missing                  ? QStringLiteral("/dev/wq-serial-no-such-port")
                                                         : newer.name;
    SlowOpenCom slow(QFile::encodeName(olderName));
    slow.gate->heldOpens = 1; // a newer open of the same port is not held
    slow.m_hNotifyWnd = rec.hwnd();
    const int reports = rec.Count(WM_PORT_OPEN_CONTROL);
    ASSERT_EQ(slow.OpenPort(olderName, 115200, 8, QStringLiteral("NONE"), 1, 0), 1);
    auto olderReader = g_pPortThread;
    ASSERT_TRUE(slow.gate->WaitOpens(1, kWaitMs));

    ASSERT_EQ(Open(slow, newer.name), 0);
    const HANDLE fd = slow.m_hComm;
    ASSERT_NE(fd, INVALID_HANDLE_VALUE);
    auto newerReader = g_pPortThread;

    slow.gate->Release();
    ASSERT_TRUE(ReaderEnded(olderReader, kWaitMs));
    if (c.older == OlderPort::Own) {
        ASSERT_TRUE(slow.gate->WaitClosed(1, kWaitMs));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.Count(WM_PORT_OPEN_CONTROL), reports + 1);
    EXPECT_TRUE(rec.lines.empty()) << rec.lines.front().toStdString();
    EXPECT_EQ(slow.m_hComm, fd);
    std::vector<char> dst(kDstSize);
    ASSERT_TRUE(newer.Write("OK\r"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return slow.ReadLine(dst.data()) == 4; }, kWaitMs));
    EXPECT_TRUE(newerReader->IsRunning());
    if (c.older == OlderPort::Own) {
        EXPECT_EQ(Open(com, older.name), 0);
        EXPECT_EQ(com.ClosePort(), 1);
    }

    EXPECT_EQ(slow.ClosePort(), 1);
    EXPECT_TRUE(ReaderEnded(newerReader, kWaitMs));
    // Besides the slow object's own write-abort event.
    EXPECT_TRUE(QTest::qWaitFor([&] { return OpenDescriptorCount() == descriptors + 1; }, kWaitMs))
        << OpenDescriptorCount() << " descriptors, " << descriptors << " + 1 before";
}

INSTANTIATE_TEST_SUITE_P(Port, ComLateOpenTest,
    ::testing::Values(LateOpenCase { "Opened", OlderPort::Own }, LateOpenCase { "Refused", OlderPort::Missing },
        LateOpenCase { "BusyWithTheNewerOpen", OlderPort::SameAsNewer }),
    [](const auto& info) { return std::string(info.param.name); });

// The engine lets go of an open still in the driver when its attempt has timed out: whether
// the open then gets the port or fails, it reports nothing and keeps nothing open.
TEST_F(ComTest, CancelledOpenReportsNothingAndKeepsNothing)
{
    Pty pty;
    Pty other;
    ASSERT_TRUE(pty.ok() && other.ok());
    for (const bool portExists : { true, false }) {
        SCOPED_TRACE(portExists ? "the open gets the port" : "the open fails");
        const QString name = portExists ? pty.name : QStringLiteral("/dev/wq-serial-no-such-port");
        SlowOpenCom slow(QFile::encodeName(name));
        slow.m_hNotifyWnd = rec.hwnd();
        // The object's write-abort event is made by its first open and kept.
        ASSERT_EQ(Open(slow, other.name), 0);
        ASSERT_EQ(slow.ClosePort(), 1);
        ASSERT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
        const int descriptors = OpenDescriptorCount();
        const int reports = rec.Count(WM_PORT_OPEN_CONTROL);

        ASSERT_EQ(slow.OpenPort(name, 115200, 8, QStringLiteral("NONE"), 1, 0), 1);
        auto reader = g_pPortThread;
        ASSERT_TRUE(slow.gate->WaitOpens(1, kWaitMs));
        const auto t0 = Clock::now();
        slow.CancelOpen();
        // Not waited for: the open is still in the driver.
        EXPECT_LT(Ms(Clock::now() - t0), CCom::CLOSE_TIMEOUT_MS);
        slow.gate->Release();
        ASSERT_TRUE(ReaderEnded(reader, kWaitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return OpenDescriptorCount() == descriptors; }, kWaitMs))
            << OpenDescriptorCount() << " descriptors, " << descriptors << " before";
        QCoreApplication::processEvents();
        EXPECT_EQ(rec.Count(WM_PORT_OPEN_CONTROL), reports);
        EXPECT_TRUE(rec.lines.empty()) << rec.lines.front().toStdString();
        EXPECT_EQ(slow.m_hComm, INVALID_HANDLE_VALUE);
        // The port is free again.
        EXPECT_EQ(Open(com, pty.name), 0);
        EXPECT_EQ(com.ClosePort(), 1);
        ASSERT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));
    }
}

// A rate change while the port's open is still in the driver: there is no port to change or
// to close yet, and the open must not be closed under the engine; it comes back with its own
// result, and a port it gets runs at the new rate.
class ComRateDuringOpenTest : public ComTest, public ::testing::WithParamInterface<bool> { };

TEST_P(ComRateDuringOpenTest, OpenStillInTheDriverTakesTheNewRate)
{
    const bool portExists = GetParam();
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const QString name = portExists ? pty.name : QStringLiteral("/dev/wq-serial-no-such-port");
    SlowOpenCom slow;
    slow.gate->holdLimitMs = 4 * CCom::CLOSE_TIMEOUT_MS;
    slow.m_hNotifyWnd = rec.hwnd();
    ASSERT_EQ(slow.OpenPort(name, 115200, 8, QStringLiteral("NONE"), 1, 0), 1);
    auto reader = g_pPortThread;
    ASSERT_TRUE(slow.gate->WaitOpens(1, kWaitMs));

    EXPECT_TRUE(slow.PortModifyBaudrate(460800));
    EXPECT_EQ(slow.m_hComm, INVALID_HANDLE_VALUE);
    slow.gate->Release();
    ASSERT_TRUE(rec.WaitCount(WM_PORT_OPEN_CONTROL, 1));
    EXPECT_EQ(rec.Of(WM_PORT_OPEN_CONTROL)[0].value, portExists ? 0 : ENOENT);
    if (!portExists) {
        // Only the open's own line.
        ASSERT_TRUE(rec.WaitLines(1));
        ASSERT_TRUE(ReaderEnded(reader, kWaitMs));
        EXPECT_EQ(rec.lines.size(), 1u);
        EXPECT_TRUE(rec.lines[0].contains(QStringLiteral("Port open fail"))) << rec.lines[0].toStdString();
        return;
    }
    EXPECT_TRUE(rec.lines.empty()) << rec.lines.front().toStdString();
    ASSERT_NE(slow.m_hComm, INVALID_HANDLE_VALUE);
    termios t {};
    ASSERT_EQ(::tcgetattr(static_cast<int>(slow.m_hComm.load()), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B460800));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B460800));
    EXPECT_EQ(slow.gate->closes, 0);
    ASSERT_TRUE(pty.Write("OK\r"));
    EXPECT_TRUE(rec.WaitCount(WM_PORT_RX_DATA, 1));
    EXPECT_TRUE(reader->IsRunning());

    EXPECT_EQ(slow.ClosePort(), 1);
    EXPECT_TRUE(ReaderEnded(reader, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Port, ComRateDuringOpenTest, ::testing::Values(true, false),
    [](const auto& info) { return std::string(info.param ? "Opened" : "Refused"); });

TEST_F(ComTest, NoDescriptorOutlivesItsOpenWhateverTheTimingOfTheClose)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The first open makes the write-abort event, which stays with the object.
    ASSERT_EQ(Open(com, pty.name), 0);
    ASSERT_EQ(com.ClosePort(), 1);
    ASSERT_TRUE(ReaderEnded(g_pPortThread, kWaitMs));

    // Each wait for a result takes a turn of the event loop, so fewer of those.
    for (const auto& [awaitOpen, pairs] : { std::pair { false, 200 }, std::pair { true, 100 } }) {
        SCOPED_TRACE(awaitOpen ? "closed after the open's result" : "closed at once");
        const int before = OpenDescriptorCount();
        std::vector<std::shared_ptr<CComThread>> readers;
        for (int i = 0; i < pairs; ++i) {
            const int opened = rec.Count(WM_PORT_OPEN_CONTROL);
            ASSERT_EQ(com.OpenPort(pty.name, 115200, 8, QStringLiteral("NONE"), 1, 0), 1);
            readers.push_back(g_pPortThread);
            if (awaitOpen) {
                ASSERT_TRUE(rec.WaitCount(WM_PORT_OPEN_CONTROL, opened + 1));
            }
            ASSERT_EQ(com.ClosePort(), 1);
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return std::all_of(
                    readers.begin(), readers.end(), [](const auto& r) { return r->HasEnded(); });
            },
            kWaitMs));
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
}

// ---- settings as termios flags

struct SettingsCase {
    const char* name;
    tcflag_t startCflag;
    tcflag_t startIflag;
    DWORD baud;
    int byteSize;
    const char* parity;
    int stopBits;
    int cts;
    int result;
    tcflag_t wantSet; // c_cflag bits that must be set
    tcflag_t wantClear; // c_cflag bits that must be clear
    bool inpck;
};

class ComSettingsTest : public ::testing::TestWithParam<SettingsCase> { };

TEST_P(ComSettingsTest, MapsToTermiosFlags)
{
    const SettingsCase& c = GetParam();
    termios t {};
    t.c_cflag = c.startCflag;
    t.c_iflag = c.startIflag;
    t.c_lflag = ICANON | ECHO;
    cfsetspeed(&t, B9600);
    const termios start = t;
    ASSERT_EQ(
        serial::ApplyComSettings(t, c.baud, c.byteSize, QString::fromLatin1(c.parity), c.stopBits, c.cts),
        c.result);
    if (c.result != 0) {
        EXPECT_EQ(0, std::memcmp(&t, &start, sizeof t)) << "refused settings must leave the port as it was";
        return;
    }
    EXPECT_EQ(t.c_cflag & c.wantSet, c.wantSet);
    EXPECT_EQ(t.c_cflag & c.wantClear, 0u);
    EXPECT_EQ(!!(t.c_iflag & INPCK), c.inpck);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | IXANY));
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    speed_t want;
    ASSERT_TRUE(serial::BaudToSpeed(c.baud, &want));
    EXPECT_EQ(cfgetospeed(&t), want);
}

INSTANTIATE_TEST_SUITE_P(Settings, ComSettingsTest,
    ::testing::Values(SettingsCase { "None8N1", PARENB | PARODD | CSTOPB | CS7, INPCK, 115200, 8, "NONE", 1,
                          0, 0, CS8 | CREAD | CLOCAL, PARENB | PARODD | CSTOPB | CRTSCTS, false },
        SettingsCase { "Even", 0, 0, 115200, 8, "EVEN", 1, 0, 0, CS8 | PARENB, PARODD, true },
        SettingsCase { "Odd", 0, 0, 460800, 8, "ODD", 2, 0, 0, CS8 | PARENB | PARODD | CSTOPB, 0, true },
        // Texts are compared exactly: a lower-case "none" keeps the port's parity.
        SettingsCase { "LowerCaseNoneKeepsOdd", PARENB | PARODD, INPCK, 115200, 8, "none", 1, 0, 0,
            PARENB | PARODD, 0, true },
        SettingsCase { "LowerCaseNoneKeepsNone", 0, 0, 115200, 8, "none", 1, 0, 0, CS8, PARENB, false },
        SettingsCase { "ThreeStopBitsKeepTwo", CSTOPB, 0, 115200, 8, "NONE", 3, 0, 0, CSTOPB, 0, false },
        SettingsCase { "ThreeStopBitsKeepOne", 0, 0, 115200, 8, "NONE", 3, 0, 0, 0, CSTOPB, false },
        SettingsCase { "SevenBits", 0, 0, 115200, 7, "NONE", 1, 0, 0, CS7, CS8 & ~CS7, false },
        SettingsCase { "CtsFlow", 0, 0, 460800, 8, "NONE", 1, 1, 0, CRTSCTS, 0, false },
        // Only the lowest bit of the flag counts.
        SettingsCase { "CtsFlowOddValue", 0, 0, 115200, 8, "NONE", 1, 3, 0, CRTSCTS, 0, false },
        SettingsCase { "CtsFlowEvenValueIsOff", CRTSCTS, 0, 115200, 8, "NONE", 1, 2, 0, 0, CRTSCTS, false },
        SettingsCase { "UnknownRateRefused", 0, 0, 123456, 8, "NONE", 1, 0, EINVAL, 0, 0, false },
        SettingsCase { "NineBitsRefused", 0, 0, 115200, 9, "NONE", 1, 0, EINVAL, 0, 0, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComDevicePath, BareNamesLiveUnderDevPathsAreKept)
{
    EXPECT_EQ(serial::DevicePath(QStringLiteral("COM12")), QStringLiteral("/dev/COM12"));
    EXPECT_EQ(serial::DevicePath(QStringLiteral("ttyUSB0")), QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(serial::DevicePath(QStringLiteral("/dev/pts/3")), QStringLiteral("/dev/pts/3"));
    EXPECT_EQ(serial::DevicePath(QStringLiteral("/tmp/wq-modem")), QStringLiteral("/tmp/wq-modem"));
}

} // namespace
