// The modem simulator driven over its pty the way the upgrader drives a modem.
#include "tools/fwimage.h"
#include "tools/modem_sim/modem_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace modemsim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Default time-out for port reads and simulator waits. It is long enough that a slow machine
// finishes a step that would succeed, and a step that never succeeds still ends the test.
constexpr auto kWait = 10000ms;

// The PC's end: raw termios on the symlink path, as the serial port object opens it.
class Port {
public:
    // Opens the link non-blocking, so every wait happens in poll rather than in read or write.
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal. Fails when either the
    // open or setting the rate fails; setRate is not tried when the open fails.
    bool open(const std::string& path, int rate)
    {
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        // Buffered text, the partly read frame and the hang-up flag are cleared, so a port
        // reopened after a restart does not carry bytes or a hang-up from the old pty.
        m_text.clear();
        m_reader.clear();
        m_hungUp = false;
        return m_fd >= 0 && setRate(rate);
    }
    ~Port() { close(); }
    // Safe to call twice: m_fd becomes -1, so the destructor after an explicit close does nothing.
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool setRate(int rate)
    {
        // cfmakeraw turns off echo and line editing. VMIN and VTIME at 0 make read return at once
        // with whatever is there. CLOCAL ignores modem control lines and CREAD enables the
        // receiver. The simulator answers only at its own rate (see LineRate), so this rate
        // decides whether a probe is taken.
        termios tio {};
        if (::tcgetattr(m_fd, &tio) != 0)
            return false;
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::cfsetspeed(&tio, speedOfRate(rate));
        // TCSANOW applies the rate at once instead of after pending output has drained.
        return ::tcsetattr(m_fd, TCSANOW, &tio) == 0;
    }
    void write(const std::vector<std::uint8_t>& bytes)
    {
        // Loops until every byte is written. EAGAIN means the non-blocking pty is full, so it
        // waits up to 100 ms for room and tries again. Any other result records a non-fatal
        // failure and gives up on the rest.
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(m_fd, bytes.data() + off, bytes.size() - off);
            if (n > 0) {
                off += std::size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p { m_fd, POLLOUT, 0 };
                ::poll(&p, 1, 100);
            } else {
                ADD_FAILURE() << "write: " << std::strerror(errno);
                return;
            }
        }
    }
    void write(const std::string& text) { write(std::vector<std::uint8_t>(text.begin(), text.end())); }

    // Reads until the received text holds `needle` or the time is up; returns all it got.
    std::string readUntil(const std::string& needle, std::chrono::milliseconds timeout = kWait)
    {
        // Calls fill until the buffer holds the needle or fill gives up at the deadline, on a
        // hang-up or on a read error.
        auto deadline = Clock::now() + timeout;
        while (m_text.find(needle) == std::string::npos && fill(deadline)) { }
        auto at = m_text.find(needle);
        // Only the text up to and including the first needle is taken; later bytes stay for the
        // next read. Example: with "OK\r\n+UPAPP\r\n" buffered and needle "OK\r\n", it returns
        // "OK\r\n" and keeps "+UPAPP\r\n". On a time-out it returns the whole buffer.
        std::string got = at == std::string::npos ? m_text : m_text.substr(0, at + needle.size());
        m_text.erase(0, got.size());
        // gotAt gets the arrival time of the oldest buffered byte. Any bytes left over are already
        // here, so their time is set to now; when the buffer was empty, fill sets it again as new
        // bytes come.
        m_gotAt = m_firstAt;
        m_firstAt = Clock::now(); // what is left came no later than this
        return got;
    }
    // When the first byte of what readUntil returned last was read: never before it came.
    Clock::time_point gotAt() const { return m_gotAt; }

    std::optional<RxFrame> readFrame(std::chrono::milliseconds timeout = kWait)
    {
        // Text already buffered by a text read goes into the frame reader first, so a frame right
        // behind an AT answer is not lost. More is read only when no complete frame is ready. Once
        // fed, those bytes are no longer seen by readUntil.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (!m_text.empty()) {
                m_reader.feed(reinterpret_cast<const std::uint8_t*>(m_text.data()), m_text.size());
                m_text.clear();
            }
            if (auto f = m_reader.next())
                return f;
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Reads until n bytes have come or the time is up; returns them (fewer on time-out).
    std::string readCount(std::size_t n, std::chrono::milliseconds timeout = kWait)
    {
        // Takes raw bytes with no framing, so it also returns noise in front of a frame that
        // readFrame would skip. Bytes beyond n stay buffered.
        auto deadline = Clock::now() + timeout;
        while (m_text.size() < n && fill(deadline)) { }
        std::string got = m_text.substr(0, n);
        m_text.erase(0, got.size());
        return got;
    }

    // True once the modem side has gone (the pty master closed).
    bool waitHangup(std::chrono::milliseconds timeout = kWait)
    {
        // Bytes that arrive before the hang-up are buffered, not dropped. fill sets m_hungUp on
        // EIO or POLLHUP.
        auto deadline = Clock::now() + timeout;
        while (!m_hungUp && fill(deadline)) { }
        return m_hungUp;
    }

    // Nothing more arrives within the given time.
    bool quietFor(std::chrono::milliseconds time)
    {
        // Spends the whole time reading, then reports true only if no text arrived and the frame
        // reader holds no partial frame. A hang-up or read error ends the wait early.
        auto deadline = Clock::now() + time;
        while (fill(deadline)) { }
        return m_text.empty() && m_reader.pending() == 0;
    }

private:
    bool fill(Clock::time_point deadline)
    {
        // One poll-and-read step. It returns true when bytes came or a retry makes sense. It
        // returns false on a hang-up, at the deadline, when poll times out or on a read error.
        // After a hang-up every later call fails at once until open clears the flag.
        if (m_hungUp)
            return false;
        // Remaining time in whole milliseconds. Under 1 ms left truncates to 0 and ends the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, int(left)) <= 0)
            return false;
        char buf[4096];
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n > 0) {
            // The time is taken only when the buffer was empty, so it stays the arrival time of
            // the oldest buffered byte.
            if (m_text.empty())
                m_firstAt = Clock::now();
            m_text.append(buf, std::size_t(n));
            return true;
        }
        // When the pty master closes, read on the slave gives EIO, or poll reports POLLHUP; either
        // one marks the modem side as gone.
        if ((n < 0 && errno == EIO) || (p.revents & POLLHUP))
            m_hungUp = true;
        // A zero read, EAGAIN or EINTR lets the caller try again. Any other error stops the loop.
        return n >= 0 || errno == EAGAIN || errno == EINTR;
    }

    int m_fd = -1;
    std::string m_text;
    Clock::time_point m_firstAt {};
    Clock::time_point m_gotAt {};
    FrameReader m_reader;
    bool m_hungUp = false;
};

std::vector<std::uint8_t> bytes(const QByteArray& a) { return std::vector<std::uint8_t>(a.begin(), a.end()); }

// Setup body of 17 bytes: the mode at 0, the block size at 1, the image size at 5, and a CRC over
// the first 13 bytes at 13.
std::vector<std::uint8_t> setupBody(std::uint8_t mode, std::uint64_t size)
{
    std::vector<std::uint8_t> b(17);
    b[0] = mode;
    putU32(&b[1], kBlockSize);
    putU64(&b[5], size);
    putU32(&b[13], crc32Of(b.data(), 13));
    return b;
}

std::vector<std::uint8_t> writeFrame(const std::vector<std::uint8_t>& image, std::uint16_t seg)
{
    // Segment seg covers one block starting at seg*kBlockSize, and the last segment is shorter.
    // Example: with an image of 2*kBlockSize+5 bytes, segment 2 starts at 2*kBlockSize and has len
    // 5. Callers pass only segments that start inside the image.
    std::size_t off = std::size_t(seg) * kBlockSize;
    std::size_t len = std::min<std::size_t>(kBlockSize, image.size() - off);
    // compressBound gives zlib's worst-case output size, so compress cannot run out of room. The
    // buffer is then cut to the real compressed length.
    std::vector<std::uint8_t> z(compressBound(uLong(len)));
    uLongf zlen = uLongf(z.size());
    EXPECT_EQ(compress(z.data(), &zlen, image.data() + off, uLong(len)), Z_OK);
    z.resize(zlen);
    // The uncompressed length goes into the frame as well; the WrongRawLength case rewrites it at
    // offset 11.
    return encodeFrame('W', code::REQ, seg, z, std::uint32_t(len));
}

std::vector<std::uint8_t> finishFrame()
{
    // Finish body of 50 bytes: a 16-byte type text at 0, a date record at 16, a 13-character
    // version text at 23 with zeros up to 39, a second date record at 39, and a CRC over the first
    // 46 bytes at 46.
    std::vector<std::uint8_t> b(50, 0);
    std::memcpy(&b[0], "WQ3850_TYPE_HLV_", 16);
    writeDateRecord({ 2026, 12, 15, 19, 0, 1 }, &b[16]);
    std::memcpy(&b[23], "RBH_MQV_01.02", 13);
    writeDateRecord({ 2016, 3, 18, 11, 22, 33 }, &b[39]);
    putU32(&b[46], crc32Of(b.data(), 46));
    return encodeFrame('F', code::REQ, 0, b);
}

class ModemSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, which is why the template is a writable array. Each
        // test gets its own folder, so link, flash file and log are never shared between tests.
        char tmpl[] = "/tmp/wq-sim-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_opt.linkPath = m_dir + "/ttyWQ0";
        m_opt.flashPath = m_dir + "/flash.bin";
        m_opt.logPath = m_dir + "/sim.log";
    }
    void TearDown() override
    {
        // The simulator is released before its log is read and its folder deleted. The log is
        // printed only when the test failed.
        m_sim.reset();
        if (HasFailure()) {
            std::ifstream log(m_opt.logPath);
            std::cerr << "simulator log:\n" << std::string(std::istreambuf_iterator<char>(log), {});
        }
        std::string cmd = "rm -rf '" + m_dir + "'";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
    }

    void startSim()
    {
        m_sim = std::make_unique<ModemSim>(m_opt);
        std::string error;
        // The simulator must start before the link path exists for any Port to open.
        ASSERT_TRUE(m_sim->start(&error)) << error;
    }

    // Identification, AT+UPAPP without restart, AT+UPGRADE: the line is then in frames at 460800.
    void enterBinary(Port& port)
    {
        // Every caller turns restartOnUpapp off first. With a restart, the pty goes away after the
        // OK, as the Restart test shows, and this sequence could not go on.
        ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
        port.write("AT+CEXT=1\r");
        ASSERT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
        port.write("AT+UPAPP\r");
        ASSERT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
        // The OK to AT+UPAPP still comes at 115200. The "+UPAPP" announcement comes only once the
        // line is at the download rate, so the rate is switched before waiting for it.
        ASSERT_TRUE(port.setRate(460800));
        ASSERT_EQ(port.readUntil("+UPAPP\r\n"), "+UPAPP\r\n");
        port.write("AT+UPGRADE\r");
        ASSERT_EQ(port.readUntil("+START\r\n"), "+START\r\n");
    }

    // In frames with the setup of one block accepted, then segment 0 sent.
    void sendFirstWrite(Port& port)
    {
        // One zero-filled block, so setup is frame 1 and the only write is frame 2, the frame the
        // fault cases name.
        const std::vector<std::uint8_t> image(kBlockSize);
        enterBinary(port);
        port.write(encodeFrame('S', code::REQ, 0, setupBody(0, image.size())));
        // The setup answer is read and dropped here, so the next frame the caller reads is the
        // answer to segment 0.
        ASSERT_TRUE(port.readFrame());
        port.write(writeFrame(image, 0));
    }

    std::string m_dir;
    Options m_opt;
    std::unique_ptr<ModemSim> m_sim;
};

// ---- frame codec, against the byte layouts of the download protocol ----

TEST(SimFrame, SetupRequestHasTheWireLayout)
{
    // 37 bytes are 2 leading bytes, 13 header bytes, a 4-byte header CRC at 15 over bytes 2 to 14,
    // the 17-byte body from 19 whose own CRC sits at 32, and one end byte.
    auto f = encodeFrame('S', code::REQ, 0, setupBody(0, 1 << 20));
    ASSERT_EQ(f.size(), 37u);
    const std::uint8_t head[] = { 0x96, 0x96, 0x82, 0x53, 0xB0, 0x00, 0x00, 0x11, 0, 0, 0, 0x11, 0, 0, 0 };
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), f.begin()));
    EXPECT_EQ(readU32(&f[15]), std::uint32_t(::crc32(0, &f[2], 13)));
    const std::uint8_t body[]
        = { 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00 };
    EXPECT_TRUE(std::equal(std::begin(body), std::end(body), f.begin() + 19));
    EXPECT_EQ(readU32(&f[32]), std::uint32_t(::crc32(0, &f[19], 13)));
    EXPECT_EQ(f.back(), 0x83);
}

TEST(SimFrame, DatesPackAndUnpack)
{
    // The 5-byte packed form and the 7-byte record must both turn back into the same DateTime,
    // each compared byte for byte.
    const std::uint8_t packed[] = { 0xE8, 0xC7, 0x3C, 0xE5, 0xB5 };
    const DateTime d { 2024, 3, 15, 10, 30, 45 };
    EXPECT_EQ(unpackDate(packed), d);
    auto p = packDate(d);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), std::begin(packed)));
    std::uint8_t rec[7];
    writeDateRecord(d, rec);
    const std::uint8_t want[] = { 0xE8, 0x07, 0x03, 0x0F, 0x0A, 0x1E, 0x2D };
    EXPECT_TRUE(std::equal(std::begin(rec), std::end(rec), std::begin(want)));
    EXPECT_EQ(readDateRecord(rec), d);
}

TEST(SimFrame, ReaderSkipsNoiseJoinsPiecesAndFlagsBrokenHeaders)
{
    auto good = encodeFrame('w', code::OK, 7, { 1, 2, 3 });
    auto bad = encodeFrame('w', code::OK, 8, {});
    // Byte 16 lies inside the header CRC at 15 to 18. The frame is still returned, but it is
    // flagged, and its length still lets the reader find the good frame behind it.
    bad[16] ^= 1;
    std::vector<std::uint8_t> stream = { 0x96, 0x00, 0x96 };
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), good.begin(), good.end());
    FrameReader r;
    // Feeding one byte at a time checks that frames split across feeds are joined again.
    for (std::uint8_t b : stream)
        r.feed(&b, 1);
    auto first = r.next();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->headerCrcOk);
    auto second = r.next();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->headerCrcOk);
    EXPECT_TRUE(second->etxOk);
    EXPECT_EQ(second->seg, 7);
    EXPECT_EQ(second->payload, (std::vector<std::uint8_t> { 1, 2, 3 }));
    // Nothing is left once both frames are taken, so the noise in front produced no frame.
    EXPECT_FALSE(r.next());
}

// ---- AT dialogue ----

struct AtCase {
    const char* name;
    // Changes the Options before the simulator starts; nullptr keeps the defaults.
    std::function<void(Options&)> setup;
    std::string command;
    std::string answer;
};

class AtAnswers : public ModemSimTest, public ::testing::WithParamInterface<AtCase> { };

TEST_P(AtAnswers, AnswerAsTheEngineExpects)
{
    const AtCase& c = GetParam();
    if (c.setup)
        c.setup(m_opt);
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    port.write(c.command);
    // The last line of the expected answer is used as the needle. rfind starts at size-2 to skip
    // the answer's own final '\n', so "+HWVER: ...\r\nOK\r\n" gives "OK\r\n". A one-line answer
    // gives npos+1 = 0, which is the whole answer. An empty answer waits for any line end.
    const std::string last = c.answer.substr(c.answer.rfind('\n', c.answer.size() - 2) + 1);
    EXPECT_EQ(port.readUntil(c.answer.empty() ? "\n" : last), c.answer);
}

// The lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(ModemSim, AtAnswers,
    ::testing::Values(AtCase { "Cext", nullptr, "AT+CEXT=1\r", "OK\r\n" },
        AtCase { "At", nullptr, "AT\r", "OK\r\n" },
        AtCase { "Hwver", nullptr, "at+hwver\r", "+HWVER: SC0A1234567 V12.3.45\r\nOK\r\n" },
        AtCase { "HwverConfigured", [](Options& o) { o.hwver = "SCNB1234567 V2.0.1"; }, "at+hwver\r",
            "+HWVER: SCNB1234567 V2.0.1\r\nOK\r\n" },
        AtCase { "Ggmr", nullptr, "at+ggmr\r", "WQ-3850_V1.2.0 Mar 17 2016 10:20:30\r\nOK\r\n" },
        AtCase { "GgmrTwoLines", [](Options& o) { o.ggmr = "WQ-3850_V9.8.7 Jan 2 2020 01:02:03\nQZ extra"; },
            "at+ggmr\r", "WQ-3850_V9.8.7 Jan 2 2020 01:02:03\r\nQZ extra\r\nOK\r\n" },
        AtCase { "Emergency", [](Options& o) { o.emergency = true; }, "at+ggmr\r", "EMERGENCY\r\nOK\r\n" },
        AtCase { "UnknownCommand", nullptr, "AT+FOO\r", "ERROR\r\n" },
        AtCase { "UpgradeOutsideDownloadMode", nullptr, "AT+UPGRADE\r", "ERROR\r\n" },
        AtCase {
            "ErrorFault", [](Options& o) { o.faults.errorCommands = { 1 }; }, "at+hwver\r", "ERROR\r\n" }),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
    const char* name;
    std::function<void(Options&)> setup;
    // The PC's rate. answers says whether the first "AT" probe at that rate gets its OK.
    int lineRate;
    bool answers;
};

class LineRate : public ModemSimTest, public ::testing::WithParamInterface<RateCase> { };

TEST_P(LineRate, AnswersOnlyAtTheModemsRate)
{
    const RateCase& c = GetParam();
    if (c.setup)
        c.setup(m_opt);
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, c.lineRate));
    port.write("AT\r");
    if (c.answers) {
        EXPECT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
    } else {
        // Then the line is set to the other rate: the next probe is answered, the first one never.
        ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.ignoredBytes == 3; }, kWait));
        const int other = c.lineRate == 115200 ? 460800 : 115200;
        ASSERT_TRUE(port.setRate(other));
        port.write("AT+CEXT=1\r");
        EXPECT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
        // The log holds only the second command, which proves the first probe was never taken as a
        // command.
        EXPECT_EQ(m_sim->status().commandLog, std::vector<std::string> { "AT+CEXT=1" });
    }
}

INSTANTIATE_TEST_SUITE_P(ModemSim, LineRate,
    ::testing::Values(RateCase { "DefaultAt115200", nullptr, 115200, true },
        RateCase { "DefaultNotAt460800", nullptr, 460800, false },
        RateCase { "ConfiguredAt460800", [](Options& o) { o.baud = 460800; }, 460800, true },
        RateCase { "ConfiguredNotAt115200", [](Options& o) { o.baud = 460800; }, 115200, false },
        RateCase { "SilentAtFault",
            [](Options& o) {
                // anyBaud lets every rate answer, and the fault silences only 115200. So this case
                // takes the no-answer branch, and the retry at 460800 is answered.
                o.anyBaud = true;
                o.faults.silentAtBaud = { 115200 };
            },
            115200, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemSimTest, DroppedCommandGetsNoAnswerTheNextOneDoes)
{
    m_opt.faults.dropCommands = { 1 };
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    port.write("AT+CEXT=1\r");
    // Waiting until the first command has been counted, and dropped, keeps the second command from
    // arriving while the first is still being handled.
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.commands == 1; }, kWait));
    port.write("at+hwver\r");
    // The first text to arrive is the second command's answer.
    EXPECT_EQ(port.readUntil("OK\r\n"), "+HWVER: SC0A1234567 V12.3.45\r\nOK\r\n");
}

TEST_F(ModemSimTest, PortIsNoLongerExclusiveOnceThePcClosesIt)
{
    startSim();
    int fd = ::open(m_opt.linkPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The PC's end sets the exclusive flag, as a serial port object opening the port does.
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    ::close(fd);
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.pcCloses == 1; }, kWait));
    // Opening again is what fails for a non-root user while the flag stays; root may look at it.
    fd = ::open(m_opt.linkPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int exclusive = -1;
    // TIOCGEXCL reads the flag back. 0 shows the simulator cleared it after the PC closed.
    ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(fd);
    // Both opens and both closes must be seen by the simulator.
    EXPECT_TRUE(m_sim->waitFor([](const Status& s) { return s.pcOpens == 2 && s.pcCloses == 2; }, kWait));
}

// ---- restart into download mode ----

struct RestartCase {
    const char* name;
    // Time between the old pty going and the new one appearing behind the link.
    int gapMs;
};

class Restart : public ModemSimTest, public ::testing::WithParamInterface<RestartCase> { };

TEST_P(Restart, UpappRestartsBehindTheSameLink)
{
    m_opt.restartGapMs = GetParam().gapMs;
    startSim();
    // The pty slave behind the link before the restart.
    const std::string before = m_sim->status().slave;
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    port.write("AT+UPAPP\r");
    ASSERT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
    ASSERT_TRUE(port.setRate(460800));
    // The restart closes the pty master, which the PC sees as a hang-up.
    EXPECT_TRUE(port.waitHangup());
    port.close();
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.restarts == 1; }, kWait));
    Status st = m_sim->status();
    EXPECT_EQ(st.mode, Mode::Download);
    EXPECT_EQ(st.lineRate, 460800);
    char target[256] = {};
    // readlink does not end the text with a zero byte; the zeroed buffer and size-1 keep target
    // terminated.
    ASSERT_GT(::readlink(m_opt.linkPath.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), st.slave);
    // Only with no gap is a different slave required. After a gap, the freed pty number may be
    // handed out again.
    if (GetParam().gapMs == 0) {
        EXPECT_NE(st.slave, before);
    }

    ASSERT_TRUE(port.open(m_opt.linkPath, 460800));
    // In download mode, AT+UPAPP at 460800 gets "+UPAPP" and no further restart, since only one
    // restart was made.
    port.write("AT+UPAPP\r");
    EXPECT_EQ(port.readUntil("+UPAPP\r\n"), "+UPAPP\r\n");
    port.write("AT+UPGRADE\r");
    EXPECT_EQ(port.readUntil("+START\r\n"), "+START\r\n");
    EXPECT_TRUE(m_sim->waitFor([](const Status& s) { return s.mode == Mode::Binary; }, kWait));
}

INSTANTIATE_TEST_SUITE_P(ModemSim, Restart,
    ::testing::Values(RestartCase { "NewLinkFirst", 0 }, RestartCase { "Gap", 150 }),
    [](const auto& info) { return std::string(info.param.name); });

bool linkExists(const std::string& path)
{
    struct stat st { };
    // lstat looks at the link itself, so a link whose target has gone still counts as there.
    return ::lstat(path.c_str(), &st) == 0;
}

// What became of one name in a folder, in order: "gone" and "there" (made or renamed to).
class NameWatch {
public:
    NameWatch(const std::string& dir, std::string name)
        : m_fd(::inotify_init1(IN_NONBLOCK))
        , m_name(std::move(name))
    {
        // Watches the whole folder, non-blocking, so take never waits. If inotify or the watch
        // cannot be set up, ok() is false.
        m_ok = m_fd >= 0 && ::inotify_add_watch(m_fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) >= 0;
    }
    ~NameWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }
    // The changes queued so far; the kernel queues each one before the call that made it returns.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        // The alignment lets the buffer be read as inotify_event records.
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        // The non-blocking read fails once the queue is empty, which ends the loop.
        while ((n = ::read(m_fd, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                // Events with no name are about the folder itself. Other names in the folder are
                // skipped.
                if (e->len > 0 && m_name == e->name)
                    out.push_back(e->mask & (IN_CREATE | IN_MOVED_TO) ? "there" : "gone");
                // Each record is its header plus len name bytes, padding included.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return out;
    }

private:
    int m_fd;
    std::string m_name;
    bool m_ok = false;
};

// Each restart takes the link away for the gap, as a re-enumerating adapter takes its
// device node; "AT+UPAPP" in download mode restarts the modem again until the count is
// reached, then "+UPAPP" follows.
TEST_F(ModemSimTest, RestartsAsOftenAsAskedWithoutALinkDuringTheGap)
{
    m_opt.restarts = 3;
    m_opt.restartGapMs = 200;
    startSim();
    NameWatch link(m_dir, "ttyWQ0");
    ASSERT_TRUE(link.ok());
    Port port;
    // Only the first round starts at 115200; later rounds open a modem already in download mode,
    // at 460800.
    int rate = 115200;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(port.open(m_opt.linkPath, rate));
        port.write("AT+UPAPP\r");
        ASSERT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
        rate = 460800;
        ASSERT_TRUE(port.setRate(rate));
        ASSERT_TRUE(port.waitHangup());
        port.close();
        // Gone by the time the pty went, and back only with the new one, however late this looks.
        std::vector<std::string> seen = link.take();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), "gone");
        // The lambda copies n, so each round waits for its own restart count.
        ASSERT_TRUE(m_sim->waitFor([n](const Status& s) { return s.restarts == n; }, kWait));
        EXPECT_TRUE(linkExists(m_opt.linkPath));
        for (const std::string& e : link.take())
            seen.push_back(e);
        // Exactly one removal and one new link per round, in that order.
        EXPECT_EQ(seen, (std::vector<std::string> { "gone", "there" }));
    }
    // After three restarts the count is reached, so this AT+UPAPP is answered with "+UPAPP"
    // instead of another restart.
    ASSERT_TRUE(port.open(m_opt.linkPath, rate));
    port.write("AT+UPAPP\r");
    EXPECT_EQ(port.readUntil("+UPAPP\r\n"), "+UPAPP\r\n");
    EXPECT_EQ(m_sim->status().restarts, 3);
}

// A pty drops what its reader has not taken when the other side closes: the restart waits
// until the PC has read the "OK".
TEST_F(ModemSimTest, RestartWaitsForThePcToReadTheOk)
{
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    port.write("AT+UPAPP\r");
    // After the simulator has taken the command, the test sleeps three times the restart delay
    // before reading. A restart on a timer alone would have lost the OK with the pty; reading it
    // whole shows the restart waited.
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.commands == 1; }, kWait));
    std::this_thread::sleep_for(3 * std::chrono::milliseconds(m_opt.restartAfterMs));  // a slow reader
    EXPECT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
    EXPECT_TRUE(port.waitHangup());
}

TEST_F(ModemSimTest, PortThatNeverComesBackLeavesNoLink)
{
    m_opt.portReturns = false;
    m_opt.restartGapMs = 50;
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    port.write("AT+UPAPP\r");
    ASSERT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
    ASSERT_TRUE(port.waitHangup());
    port.close();
    // The link went with the pty and is not made again.
    EXPECT_FALSE(linkExists(m_opt.linkPath));
    // Well past the gap: still nothing.
    EXPECT_FALSE(m_sim->waitFor([](const Status& s) { return s.restarts > 0; }, 500ms));
    EXPECT_FALSE(linkExists(m_opt.linkPath));
}

TEST_F(ModemSimTest, WithoutRestartUpappFollowsOnceThePcIsAtTheDownloadRate)
{
    // Without a restart the same pty stays, and only the rate change brings the announcement.
    m_opt.restartOnUpapp = false;
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    port.write("AT+UPAPP\r");
    ASSERT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
    ASSERT_TRUE(port.setRate(460800));
    EXPECT_EQ(port.readUntil("+UPAPP\r\n"), "+UPAPP\r\n");
    EXPECT_EQ(m_sim->status().restarts, 0);
}

// ---- transfer ----

TEST_F(ModemSimTest, TransferLeavesTheSentImageInTheFlashFile)
{
    m_opt.restartOnUpapp = false;
    startSim();
    fwimage::Layout layout;
    // Past the bootloader area there are exactly two segments: one full block and one of 1000
    // bytes.
    layout.size = fwimage::kBootloaderArea + kBlockSize + 1000;
    const QByteArray whole = fwimage::build(layout);
    // Only the part after the bootloader area is sent and expected in the flash.
    const std::vector<std::uint8_t> stack = bytes(whole.mid(int(fwimage::kBootloaderArea)));
    Port port;
    enterBinary(port);

    port.write(encodeFrame('S', code::REQ, 0, setupBody(0, stack.size())));
    auto s = port.readFrame();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->headerCrcOk);
    EXPECT_EQ(s->cmd, 's');
    EXPECT_EQ(s->code, code::OK);
    // Setup answer of 111 bytes: the mode at 0, the hardware text at 1, packed dates at 65 and 86,
    // the version text at 70, and a CRC over the first 107 bytes at 107.
    ASSERT_EQ(s->payload.size(), 111u);
    EXPECT_EQ(s->payload[0], 0);
    // The std::string built from a char pointer stops at the first zero byte, so the field must be
    // zero-terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s->payload[1])), m_opt.hwver);
    EXPECT_EQ(unpackDate(&s->payload[65]), m_opt.bspDate);
    // The version text is compared over its own length only.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s->payload[70]), m_opt.mqv.size()), m_opt.mqv);
    EXPECT_EQ(unpackDate(&s->payload[86]), m_opt.mqvDate);
    EXPECT_EQ(readU32(&s->payload[107]), std::uint32_t(::crc32(0, s->payload.data(), 107)));

    for (std::uint16_t seg = 0; seg < 2; ++seg) {
        port.write(writeFrame(stack, seg));
        auto w = port.readFrame();
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->headerCrcOk);
        EXPECT_EQ(w->cmd, 'w');
        EXPECT_EQ(w->code, code::OK);
        // Each write answer echoes the segment it acknowledges.
        EXPECT_EQ(w->seg, seg);
    }
    port.write(finishFrame());
    auto f = port.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cmd, 'f');
    EXPECT_EQ(f->code, code::OK);

    // After its finish answer the modem boots its new software into the AT dialogue.
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.mode == Mode::Normal; }, kWait));
    Status st = m_sim->status();
    EXPECT_EQ(st.finishes, 1);
    EXPECT_EQ(st.setupMode, 0);
    // The flash is checked both in memory and in the file on disk, and neither includes the
    // bootloader area.
    EXPECT_EQ(m_sim->flash(), stack);
    std::ifstream file(m_opt.flashPath, std::ios::binary);
    std::vector<std::uint8_t> onDisk { std::istreambuf_iterator<char>(file), {} };
    EXPECT_EQ(onDisk, stack);
    auto fin = m_sim->finishBody();
    // The 50-byte finish body is kept without its 4-byte CRC, which leaves 46 bytes.
    ASSERT_EQ(fin.size(), 46u);
    EXPECT_EQ(readDateRecord(&fin[16]), (DateTime { 2026, 12, 15, 19, 0, 1 }));
}

// ---- the modem's own checks and injected faults, one transfer step each ----

struct FrameCase {
    // Shown as the test name.
    const char* name;
    std::function<void(Faults&)> faults;
    // Frames sent after the setup; the answer to the last one is checked.
    std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& image)> frames;
    // Expected command byte of the last answer.
    std::uint8_t cmd;
    // Expected result code of the last answer.
    std::uint8_t code;
    int seg; // -1: not checked
    // Expected header-CRC flag of the last answer.
    bool crcOk;
    // How many segments the simulator counts as written at the end.
    int segmentsWritten;
    int malformed = 0; // requests the modem refused as damaged
};

class FrameAnswers : public ModemSimTest, public ::testing::WithParamInterface<FrameCase> { };

TEST_P(FrameAnswers, AnswerAsAsked)
{
    const FrameCase& c = GetParam();
    m_opt.restartOnUpapp = false;
    if (c.faults)
        c.faults(m_opt.faults);
    startSim();
    // Three segments, the last of 5 bytes, so finishing after one segment is short of the size.
    std::vector<std::uint8_t> image(2 * kBlockSize + 5);
    fwimage::fill(reinterpret_cast<char*>(image.data()), image.size(), 7);
    Port port;
    enterBinary(port);
    // Setup is frame 1, and the frames from the case follow as 2, 3 and so on.
    port.write(encodeFrame('S', code::REQ, 0, setupBody(1, image.size())));
    auto frames = c.frames(image);
    std::optional<RxFrame> answer;
    // A dropped setup answer is not read; otherwise it becomes the answer checked when the case
    // sends no frames.
    if (m_opt.faults.dropFrames.count(1) == 0) {
        answer = port.readFrame();
        ASSERT_TRUE(answer);
    }
    for (const auto& f : frames) {
        // The simulator's count plus one is the number this frame gets. This holds because the
        // previous frame was answered or waited for before.
        const int sent = m_sim->status().frames + 1;
        port.write(f);
        if (m_opt.faults.dropFrames.count(sent)) {
            // A dropped frame gets no answer, so the test waits until it is counted to keep the
            // numbering right. The last answer stays the one from before.
            ASSERT_TRUE(m_sim->waitFor([sent](const Status& s) { return s.frames == sent; }, kWait));
            continue;
        }
        answer = port.readFrame();
        ASSERT_TRUE(answer) << "no answer to frame " << sent;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->cmd, c.cmd);
    EXPECT_EQ(answer->code, c.code);
    if (c.seg >= 0) {
        EXPECT_EQ(answer->seg, c.seg);
    }
    EXPECT_EQ(answer->headerCrcOk, c.crcOk);
    EXPECT_EQ(m_sim->status().segmentsWritten, c.segmentsWritten);
    EXPECT_EQ(m_sim->status().malformedFrames, c.malformed);
}

using Frames = std::vector<std::vector<std::uint8_t>>;

INSTANTIATE_TEST_SUITE_P(ModemSim, FrameAnswers,
    ::testing::Values(FrameCase { "SetupAnswerKeepsMode", nullptr, [](const auto&) { return Frames {}; }, 's',
                          code::OK, 0, true, 0 },
        FrameCase { "WrongSetupMode", [](Faults& f) { f.wrongSetupMode = true; },
            [](const auto&) { return Frames {}; }, 's', code::OK, 0, true, 0 },
        FrameCase { "CorruptedAnswerCrc", [](Faults& f) { f.corruptCrcFrames = { 2 }; },
            [](const auto& im) { return Frames { writeFrame(im, 0) }; }, 'w', code::OK, 0, false, 1 },
        FrameCase { "ResultCodeNotApplied",
            [](Faults& f) {
                // The error code is reported and the segment is not counted as written.
                f.resultCodes = { { 2, code::FLASH_WRITE_ERROR } };
            },
            [](const auto& im) { return Frames { writeFrame(im, 0) }; }, 'w', code::FLASH_WRITE_ERROR, 0,
            true, 0 },
        FrameCase { "SegErrorNamesEarlierSegment",
            [](Faults& f) {
                // Segment 1 is answered with SEG_ERROR carrying segment 0, and only segment 0 is
                // written.
                f.segErrors = { { 1, 0 } };
            },
            [](const auto& im) {
                return Frames { writeFrame(im, 0), writeFrame(im, 1) };
            },
            'w', code::SEG_ERROR, 0, true, 1 },
        FrameCase { "SegErrorOnceThenAccepted",
            [](Faults& f) {
                // Segment 0 is refused once; the resend of segment 0 is then accepted.
                f.segErrors = { { 0, 0 } };
            },
            [](const auto& im) {
                return Frames { writeFrame(im, 0), writeFrame(im, 0) };
            },
            'w', code::OK, 0, true, 1 },
        FrameCase { "DroppedAnswerSegmentStillWritten", [](Faults& f) { f.dropFrames = { 2 }; },
            [](const auto& im) {
                // Frame 2's answer is dropped, yet its segment is written, and segment 1 is
                // answered.
                return Frames { writeFrame(im, 0), writeFrame(im, 1) };
            },
            'w', code::OK, 1, true, 2 },
        FrameCase { "RepeatOfLastSegmentAcknowledged", nullptr,
            [](const auto& im) {
                // A repeat of the segment just written is acknowledged and counted again, which
                // makes 2.
                return Frames { writeFrame(im, 0), writeFrame(im, 0) };
            },
            'w', code::OK, 0, true, 2 },
        FrameCase { "OutOfOrderSegment", nullptr, [](const auto& im) { return Frames { writeFrame(im, 2) }; },
            'w', code::SEG_ERROR, 0, true, 0 },
        FrameCase { "WrongRawLength", nullptr,
            [](const auto& im) {
                auto f = writeFrame(im, 0);
                // The raw length at 11 is made one short, and the header CRC at 15 over bytes 2 to
                // 14 is recomputed. Only the size check fails, and the request counts as
                // malformed.
                putU32(&f[11], kBlockSize - 1);
                putU32(&f[15], crc32Of(&f[2], 13));
                return Frames { f };
            },
            'w', code::SIZE_ERROR, 0, true, 0, 1 },
        FrameCase { "BrokenCompressedBody", nullptr,
            [](const auto& im) {
                auto f = writeFrame(im, 0);
                // Byte 10 of the compressed body, which starts at 19, is changed with the header
                // left intact, so decompression fails.
                f[19 + 10] ^= 0xFF;
                return Frames { f };
            },
            'w', code::UNCOMPRESS_ERROR, 0, true, 0, 1 },
        FrameCase { "BrokenRequestHeaderThenResend", nullptr,
            [](const auto& im) {
                auto bad = writeFrame(im, 0);
                // A header byte is changed without updating its CRC. The request is refused as
                // malformed, and the unchanged resend is accepted.
                bad[8] ^= 0x01;
                return Frames { bad, writeFrame(im, 0) };
            },
            'w', code::OK, 0, true, 1, 1 },
        FrameCase { "FinishBeforeLastSegment", nullptr,
            [](const auto& im) {
                // Finishing after one of three segments is answered with SIZE_ERROR on 'f'.
                return Frames { writeFrame(im, 0), finishFrame() };
            },
            'f', code::SIZE_ERROR, 0, true, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemSimTest, SilentAfterNFramesAnswersNothingMore)
{
    m_opt.restartOnUpapp = false;
    // Only frame 1, the setup, is answered.
    m_opt.faults.silentAfterFrames = 1;
    startSim();
    Port port;
    sendFirstWrite(port);
    // The segment is taken; only its answer stays away.
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.segmentsWritten == 1; }, kWait));
    // No answer and no partial frame arrive.
    EXPECT_TRUE(port.quietFor(200ms));
}

// ---- faults of mixed-fault runs ----

struct SpoiltCase {
    const char* name;
    std::function<void(Faults&)> faults; // on frame 2, the first write
    std::size_t noise; // bytes in front of the frame
    std::size_t flipped; // offset of the one changed byte behind the noise; 0: none
};

class SpoiltAnswers : public ModemSimTest, public ::testing::WithParamInterface<SpoiltCase> { };

TEST_P(SpoiltAnswers, OneAnswerIsDamagedOnTheLineAndRecordedAsNotClean)
{
    const SpoiltCase& c = GetParam();
    m_opt.restartOnUpapp = false;
    c.faults(m_opt.faults);
    startSim();
    Port port;
    sendFirstWrite(port);
    // The undamaged answer to segment 0: 20 bytes with an empty body, its end byte at 19.
    const auto clean = encodeFrame('w', code::OK, 0, {});
    // readCount takes the raw bytes, noise included, which readFrame would skip.
    const std::string got = port.readCount(c.noise + clean.size());
    ASSERT_EQ(got.size(), c.noise + clean.size());
    // The noise holds no sync byte, so it cannot be taken for a frame start.
    EXPECT_EQ(got.substr(0, c.noise).find(char(kSyn)), std::string::npos);
    for (std::size_t i = 0; i < clean.size(); ++i)
        EXPECT_EQ(std::uint8_t(got[c.noise + i]) != clean[i], c.flipped != 0 && i == c.flipped) << i;
    const Status st = m_sim->status();
    ASSERT_EQ(st.answers.size(), 2u);
    // answers[1] is the answer to frame 2, paired with whether it went out undamaged.
    EXPECT_EQ(st.answers[1], std::make_pair('w', c.flipped == 0));
    EXPECT_EQ(st.faultsFired.size(), 1u);
    EXPECT_EQ(st.segmentsWritten, 1);
}

INSTANTIATE_TEST_SUITE_P(ModemSim, SpoiltAnswers,
    ::testing::Values(SpoiltCase { "LowLengthByte", [](Faults& f) { f.corruptLengths = { { 2, 1 } }; }, 0, 7 },
        SpoiltCase { "HighLengthByte", [](Faults& f) { f.corruptLengths = { { 2, 4 } }; }, 0, 10 },
        SpoiltCase { "EndByte", [](Faults& f) { f.corruptEtxFrames = { 2 }; }, 0, 19 },
        SpoiltCase { "NoiseBeforeTheSync", [](Faults& f) { f.garbageFrames = { { 2, 13 } }; }, 13, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemSimTest, DelayedAnswersComeLateAndWhole)
{
    m_opt.restartOnUpapp = false;
    // The first command, "AT", is held 300 ms. Frames 2 and 3 are the write and the finish.
    m_opt.faults.delayCommands = { { 1, 300 } };
    m_opt.faults.delayFrames = { { 2, 300 }, { 3, 300 } };
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    auto t0 = Clock::now();
    port.write("AT\r");
    EXPECT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
    EXPECT_GE(port.gotAt() - t0, 300ms); // not even a part of it came early

    port.write("AT+UPAPP\r");
    ASSERT_EQ(port.readUntil("OK\r\n"), "OK\r\n");
    ASSERT_TRUE(port.setRate(460800));
    ASSERT_EQ(port.readUntil("+UPAPP\r\n"), "+UPAPP\r\n");
    port.write("AT+UPGRADE\r");
    ASSERT_EQ(port.readUntil("+START\r\n"), "+START\r\n");
    std::vector<std::uint8_t> image(kBlockSize);
    port.write(encodeFrame('S', code::REQ, 0, setupBody(0, image.size())));
    ASSERT_TRUE(port.readFrame());
    t0 = Clock::now();
    port.write(writeFrame(image, 0));
    auto answer = port.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_EQ(answer->code, code::OK);
    EXPECT_TRUE(answer->etxOk);
    // The finish answer comes although the modem is back at its normal rate meanwhile.
    port.write(finishFrame());
    answer = port.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->cmd, 'f');
    EXPECT_EQ(answer->code, code::OK);
}

TEST_F(ModemSimTest, BusyModemAnswersLateThenReadsWhatCameMeanwhile)
{
    m_opt.restartOnUpapp = false;
    // Frame 2 keeps the modem busy for 2000 ms before it answers.
    m_opt.faults.busyFrames = { { 2, 2000 } };
    startSim();
    Port port;
    enterBinary(port);
    const std::vector<std::uint8_t> image(2 * kBlockSize);
    port.write(encodeFrame('S', code::REQ, 0, setupBody(0, image.size())));
    ASSERT_TRUE(port.readFrame());
    const auto t0 = Clock::now();
    port.write(writeFrame(image, 0));
    // Segment 1 is sent only after frame 2 is counted, so it arrives while the modem is busy.
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.frames >= 2; }, kWait));
    // Segment 1 goes out while the modem is busy with segment 0: it stays in the line.
    port.write(writeFrame(image, 1));
    // Frame 3 is not taken within a second, because it waits in the line.
    EXPECT_FALSE(m_sim->waitFor([](const Status& s) { return s.frames >= 3; }, 1000ms));

    auto answer = port.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_GE(Clock::now() - t0, 2000ms);
    EXPECT_EQ(answer->seg, 0);
    EXPECT_EQ(answer->code, code::OK);
    answer = port.readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->seg, 1);
    EXPECT_EQ(answer->code, code::OK);
    const Status st = m_sim->status();
    EXPECT_EQ(st.frames, 3);
    EXPECT_EQ(st.segmentsWritten, 2);
    EXPECT_EQ(st.faultsFired, std::vector<std::string> { "busy frame w 2000" });
}

// The soak reads the fault texts word by word: a damaged request's command byte must not
// split or end one.
TEST_F(ModemSimTest, FaultOnTheAnswerToADamagedCommandNamesItAsOneWord)
{
    m_opt.restartOnUpapp = false;
    // No setup is sent here, so frames 1 and 2 are the two damaged requests.
    m_opt.faults.delayFrames = { { 1, 100 } };
    m_opt.faults.busyFrames = { { 2, 100 } };
    startSim();
    Port port;
    enterBinary(port);
    // A space and a line end as command bytes would split or end a word. The fault texts show "?"
    // in their place.
    for (const std::uint8_t cmd : { std::uint8_t(' '), std::uint8_t('\n') }) {
        port.write(encodeFrame(cmd, code::REQ, 0, {}));
        const auto answer = port.readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->code, code::COMMAND_ERROR);
    }
    EXPECT_EQ(m_sim->status().faultsFired, (std::vector<std::string> { "delay frame ? 100", "busy frame ? 100" }));
    // Both requests count as malformed.
    EXPECT_EQ(m_sim->status().malformedFrames, 2);
}

TEST_F(ModemSimTest, MutedCommandIsCarriedOutButNeverTheDownloadRequest)
{
    m_opt.restartOnUpapp = false;
    m_opt.faults.muteCommands = { 1, 3 }; // AT+UPAPP, AT+UPGRADE
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    port.write("AT+UPAPP\r");
    // The first AT+UPAPP gets no OK, yet the mode changes.
    EXPECT_TRUE(port.quietFor(200ms));
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.mode == Mode::Download; }, kWait));
    ASSERT_TRUE(port.setRate(460800));
    // Carried out: the modem announces its download mode once the line is at its rate. The
    // repeat is sent only after that, so its own "+UPAPP" is the one answer it gets.
    ASSERT_EQ(port.readUntil("+UPAPP\r\n"), "+UPAPP\r\n");
    port.write("AT+UPAPP\r");
    EXPECT_EQ(port.readUntil("+UPAPP\r\n"), "+UPAPP\r\n");
    port.write("AT+UPGRADE\r");
    EXPECT_EQ(port.readUntil("+START\r\n"), "+START\r\n");
    // The third command, AT+UPGRADE, is answered although it is named; the mute fired only once.
    EXPECT_EQ(m_sim->status().faultsFired, std::vector<std::string> { "mute AT+UPAPP" });
}

TEST_F(ModemSimTest, PulledCableTakesThePortForGood)
{
    // The pull comes 100 ms after start, while the modem is still in the AT dialogue.
    m_opt.faults.pullCableAfterMs = 100;
    startSim();
    Port port;
    ASSERT_TRUE(port.open(m_opt.linkPath, 115200));
    EXPECT_TRUE(port.waitHangup());
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return !s.cablePulled.empty(); }, kWait));
    EXPECT_EQ(m_sim->status().cablePulled, "identify");
    struct stat st {};
    // The link is gone along with the pty.
    EXPECT_NE(::lstat(m_opt.linkPath.c_str(), &st), 0);
}

TEST_F(ModemSimTest, CablePullWaitsFromTheDownloadAnnouncementToTheFirstFrame)
{
    m_opt.restartOnUpapp = false;
    m_opt.faults.pullCableAfterMs = 1500; // well after the way into frames, on a busy machine too
    startSim();
    Port port;
    enterBinary(port);
    // The pull timer is held from the announcement until the first frame.
    ASSERT_TRUE(m_sim->waitFor([](const Status& s) { return s.cablePullHeld; }, kWait));
    EXPECT_TRUE(port.quietFor(100ms));
    EXPECT_TRUE(m_sim->status().cablePulled.empty());
    // The setup frame releases the held pull, and the cable goes before any answer.
    port.write(encodeFrame('S', code::REQ, 0, setupBody(0, kBlockSize)));
    EXPECT_TRUE(port.waitHangup());
    EXPECT_EQ(m_sim->status().cablePulled, "binary");
    // No frame was answered, not even the setup.
    EXPECT_TRUE(m_sim->status().answers.empty());
}

} // namespace
