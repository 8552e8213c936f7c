#include "ppppatch/cmdrunner.h"
#include "ppppatch/patchlog.h"

#include "tests/ppppatch/adbterminal.h"

#include <QElapsedTimer>

#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A child that prints what a case needs; the runner splits its line at blanks, so the
// arguments carry no blanks.
const char kEmitScript[] = R"(import os, sys, time
mode = sys.argv[1]
out = sys.stdout.buffer
if mode == "count":
    out.write(b"a" * int(sys.argv[2]))
elif mode == "zero":
    out.write(b"ab\0cd")
elif mode == "high":
    out.write(bytes(range(0x80, 0x100)))
elif mode == "crlf":
    out.write(b"3\r\n")
elif mode == "mixed":
    out.write(b"out1\n"); out.flush()
    sys.stderr.buffer.write(b"err1\n"); sys.stderr.flush()
    out.write(b"out2\n")
elif mode == "daemon":
    # Like an adb client that starts its server: a process left behind holds the pipe.
    pid = os.fork()
    if pid == 0:
        time.sleep(float(sys.argv[2]))
        os._exit(0)
    out.write(b"started %d\n" % pid)
elif mode == "stdin":
    out.write(b"eof" if sys.stdin.buffer.read() == b"" else b"data")
out.flush()
)";

// A child that ends at once and leaves a process behind in its group, holding the pipe:
// "printing" prints on every 10 ms (into a closed pipe as well); "busy" runs and rests by
// turns without printing, as a printing one looks while the machine does not let it run.
// Either ends by itself after 300 s at the earliest. A shell, so that it prints its first
// line long before any time limit of a test however busy the machine is.
const char kLeaveScript[] = R"sh(case $1 in
printing | busy)
    sh "$0" "left-$1" &
    exit 0
    ;;
left-printing)
    trap '' PIPE
    echo "left $$"
    i=0
    while [ $i -lt 30000 ]; do
        printf w 2>/dev/null
        sleep 0.01
        i=$((i + 1))
    done
    ;;
left-busy)
    echo "left $$"
    end=$(($(date +%s) + 300))
    while [ "$(date +%s)" -lt $end ]; do
        i=0
        while [ $i -lt 20000 ]; do i=$((i + 1)); done
        sleep 0.02
    done
    ;;
esac
)sh";

class Runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!terminal.available())
            GTEST_SKIP() << "adb stand-in missing in " << AdbStandinDir().toStdString();
        WriteAll(emitPath(), kEmitScript);
    }
    QString emitPath() const { return terminal.cwd() + QStringLiteral("/emit.py"); }
    QString emitLine(const QString& args) const { return QStringLiteral("/usr/bin/python3 ") + emitPath() + QLatin1Char(' ') + args; }
    QStringList rspTexts() const
    {
        QStringList texts;
        for (const QString& e : box.entries()) {
            if (e.startsWith(QLatin1String("RSP [")))
                texts << e.mid(e.indexOf(QLatin1Char('>')) + 1).chopped(2);
        }
        return texts;
    }

    AdbTerminal terminal;
    RecordingBox box;
    CPatchLog log { [this](const QString& t) { box.append(t); } };
};

struct OutputCase {
    const char* name;
    const char* args;
    QString output;
    int rspEntries;
};

QString latin1Range(int from, int to)
{
    QString s;
    for (int c = from; c <= to; ++c)
        s += QChar(c);
    return s;
}

class RunnerOutput : public Runner, public ::testing::WithParamInterface<OutputCase> { };

TEST_P(RunnerOutput, CapturedChunkedAndLogged)
{
    const OutputCase& c = GetParam();
    QString output = QStringLiteral("stale");
    ASSERT_TRUE(RunAdbCommand(log, emitLine(QString::fromLatin1(c.args)), output, FALSE));
    EXPECT_EQ(output, c.output);
    const QStringList rsp = rspTexts();
    ASSERT_EQ(rsp.size(), c.rspEntries);
    EXPECT_EQ(rsp.join(QString()), c.output);
    EXPECT_EQ(CommandLines(box.entries()), QStringList { emitLine(QString::fromLatin1(c.args)) });
    EXPECT_TRUE(box.entries().first().startsWith(QLatin1String("CMD [")));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerOutput,
    ::testing::Values(OutputCase { "silent", "count 0", QString(), 1 },
        OutputCase { "oneChunk", "count 10239", QString(10239, QLatin1Char('a')), 1 },
        OutputCase { "twoChunks", "count 10240", QString(10240, QLatin1Char('a')), 2 },
        OutputCase { "beyondPipeBuffer", "count 300000", QString(300000, QLatin1Char('a')), 30 },
        OutputCase { "zeroEndsChunk", "zero", QStringLiteral("ab"), 1 },
        OutputCase { "highBytes", "high", latin1Range(0x80, 0xFF), 1 },
        OutputCase { "crlfKept", "crlf", QStringLiteral("3\r\n"), 1 },
        OutputCase { "stderrMerged", "mixed", QStringLiteral("out1\nerr1\nout2\n"), 1 },
        OutputCase { "stdinIsNull", "stdin", QStringLiteral("eof"), 1 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, HighBytesReachTheLogFileUnchanged)
{
    const QDateTime opened = QDateTime::currentDateTime();
    ASSERT_EQ(log.OpenLogFile(opened), QString());
    QString output;
    ASSERT_TRUE(RunAdbCommand(log, emitLine(QStringLiteral("high")), output, FALSE));
    QByteArray bytes;
    for (int c = 0x80; c <= 0xFF; ++c)
        bytes.append(static_cast<char>(c));
    EXPECT_TRUE(ReadAll(LogFilePath(opened)).contains(">" + bytes + "\r\n"));
}

TEST_F(Runner, NoReadLogsOnlyTheCommand)
{
    QString output = QStringLiteral("stale");
    ASSERT_TRUE(RunAdbCommand(log, QStringLiteral("adb root"), output, TRUE));
    EXPECT_EQ(output, QString());
    EXPECT_EQ(box.entries().size(), 1);
    ASSERT_EQ(terminal.trace().size(), 1u);
    EXPECT_EQ(terminal.trace()[0], QStringList { QStringLiteral("root") });
}

// No shell on the PC: the pipe sign and the escaped blank reach adb as words of their own.
TEST_F(Runner, LineSplitAtBlanksWithoutShell)
{
    terminal.setScript("pppd defaultroute ipcp-max-failure 100\n");
    QString output;
    ASSERT_TRUE(RunAdbCommand(log,
        QStringLiteral("adb shell cat /etc/ppp/call-pppd | grep -c ipcp-max-failure\\ 100"), output, FALSE));
    EXPECT_EQ(output, QStringLiteral("1\n"));
    ASSERT_EQ(terminal.trace().size(), 1u);
    EXPECT_EQ(terminal.trace()[0],
        (QStringList { "shell", "cat", "/etc/ppp/call-pppd", "|", "grep", "-c", "ipcp-max-failure\\", "100" }));
}

TEST_F(Runner, MissingProgramFailsAfterTheCommandEntry)
{
    terminal.hideAdb();
    QString output = QStringLiteral("untouched");
    EXPECT_FALSE(RunAdbCommand(log, QStringLiteral("adb devices"), output, FALSE));
    EXPECT_EQ(output, QStringLiteral("untouched"));
    ASSERT_EQ(box.entries().size(), 1);
    EXPECT_EQ(CommandLines(box.entries()), QStringList { QStringLiteral("adb devices") });
}

// One that waits for work (an adb server) holds the pipe but not the runner: the call ends
// by itself although the process stays for longer than the time limit.
TEST_F(Runner, ProcessLeftBehindDoesNotHoldTheRunner)
{
    QString output;
    EXPECT_TRUE(RunAdbCommand(log, emitLine(QStringLiteral("daemon 300")), output, FALSE));
    ASSERT_TRUE(output.startsWith(QLatin1String("started ")));
    const pid_t left = output.mid(8).trimmed().toInt();
    ASSERT_GT(left, 0);
    EXPECT_EQ(::kill(left, 0), 0);
    ::kill(left, SIGKILL);
    EXPECT_EQ(rspTexts(), QStringList { output });
}

// True when the process is gone, or ends within timeoutMs.
bool EndsWithin(pid_t pid, int timeoutMs)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p { fd, POLLIN, 0 };
    const bool ended = ::poll(&p, 1, timeoutMs) == 1;
    ::close(fd);
    return ended;
}

// A process that only the runner's stop ends: it must end soon; it is killed otherwise, so
// that no case leaves it running.
void ExpectStopped(pid_t pid, int timeoutMs)
{
    const bool stopped = EndsWithin(pid, timeoutMs);
    if (!stopped)
        ::kill(pid, SIGKILL);
    EXPECT_TRUE(stopped) << pid;
}

// The child has ended at once, but what it left behind is printing or busy: the runner reads
// on until the time limit. The stop must reach that process in the child's group, and never
// the child's pid once the child is reaped.
class RunnerLeftBehind : public Runner, public ::testing::WithParamInterface<const char*> { };

TEST_P(RunnerLeftBehind, StoppedAtTheTimeLimit)
{
    const QString script = terminal.cwd() + QStringLiteral("/leave.sh");
    WriteAll(script, kLeaveScript);
    QString output;
    EXPECT_FALSE(
        RunAdbCommand(log, QStringLiteral("/bin/sh ") + script + QLatin1Char(' ') + QLatin1String(GetParam()),
            output, FALSE, 3000));
    ASSERT_TRUE(output.startsWith(QLatin1String("left ")));
    const pid_t left = output.mid(5, output.indexOf(QLatin1Char('\n')) - 5).toInt();
    ASSERT_GT(left, 0);
    ExpectStopped(left, 60000);
    EXPECT_TRUE(
        box.entries().last().endsWith(QLatin1String("No answer within 3000 ms, command stopped\r\n")));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunnerLeftBehind, ::testing::Values("printing", "busy"),
    [](const auto& info) { return std::string(info.param); });

// Stopped at the output limit, long before the time limit: what it printed is kept and
// logged up to the limit only, and the client is stopped as at the time limit.
class RunnerFlood : public Runner, public ::testing::WithParamInterface<BOOL> { };

TEST_P(RunnerFlood, ClientPrintingWithoutEndIsCutAndStopped)
{
    const BOOL noRead = GetParam();
    terminal.setFlood("devices");
    QString output = QStringLiteral("stale");
    EXPECT_FALSE(RunAdbCommand(log, QStringLiteral("adb devices"), output, noRead));
    ASSERT_FALSE(box.entries().isEmpty());
    EXPECT_TRUE(box.entries().last().endsWith(
        QLatin1String(" >\r\nAnswer cut after 1048576 bytes, command stopped\r\n")));
    EXPECT_EQ(box.text().count(QLatin1String("command stopped")), 1);
    // Had the runner waited for the client instead of stopping it, the client would have
    // ended by itself, leaving its mark.
    EXPECT_FALSE(QFile::exists(QStringLiteral("flood-ended")));
    if (noRead) {
        EXPECT_EQ(output, QString());
        EXPECT_TRUE(rspTexts().isEmpty());
        return;
    }
    ASSERT_EQ(output.size(), kAdbOutputLimit);
    const QStringList rsp = rspTexts();
    EXPECT_EQ(rsp.size(), (kAdbOutputLimit + kAdbChunkSize - 1) / kAdbChunkSize);
    EXPECT_EQ(rsp.join(QString()), output);
    ASSERT_TRUE(output.startsWith(QLatin1String("flood ")));
    const pid_t flooder = output.mid(6, output.indexOf(QLatin1Char('\n')) - 6).toInt();
    ASSERT_GT(flooder, 0);
    // It goes on trying to print into the closed pipe: only the stop ends it.
    ExpectStopped(flooder, 60000);
}

INSTANTIATE_TEST_SUITE_P(Modes, RunnerFlood, ::testing::Values(FALSE, TRUE),
    [](const auto& info) { return std::string(info.param ? "noRead" : "read"); });

TEST_F(Runner, SilentChildStoppedAtTheTimeLimit)
{
    terminal.setSlow("devices:30");
    QString output;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(RunAdbCommand(log, QStringLiteral("adb devices"), output, FALSE, 500));
    EXPECT_GE(clock.elapsed(), 500);
    const QStringList entries = box.entries();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(rspTexts(), QStringList { QString() });
    EXPECT_TRUE(entries[2].endsWith(QLatin1String(" >\r\nNo answer within 500 ms, command stopped\r\n")));
}

} // namespace
