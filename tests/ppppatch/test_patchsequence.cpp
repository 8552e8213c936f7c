#include "ppppatch/patchsequence.h"
#include "ppppatch/patchlog.h"

#include "tests/ppppatch/adbterminal.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

// The command lines of the steps, in the order a full run sends them; the counts pipe through grep
// in the terminal's shell.
const QString kDevices = QStringLiteral("adb devices");
const QString kBoot = QStringLiteral("adb shell getprop sys.boot_completed");
const QString kRoot = QStringLiteral("adb root");
const QString kRemount = QStringLiteral("adb remount");
const QString kCountRoute = QStringLiteral("adb shell cat /etc/ppp/call-pppd | grep -c defaultroute");
// The backslash makes the terminal's shell read the blank as part of the single grep pattern.
const QString kCountPatch = QStringLiteral("adb shell cat /etc/ppp/call-pppd | grep -c ipcp-max-failure\\ 100");
const QString kCountOption = QStringLiteral("adb shell cat /etc/ppp/call-pppd | grep -c ipcp-max-failure");
// Adds the option after every defaultroute, in place; patched() below does the same to a local
// copy, giving the script expected after a good run.
const QString kSed = QStringLiteral(
    "adb shell busybox sed -i 's/defaultroute/defaultroute ipcp-max-failure 100/g' /etc/ppp/call-pppd");
const QString kCountPatched
    = QStringLiteral("adb shell cat /etc/ppp/call-pppd | grep -c defaultroute\\ ipcp-max-failure\\ 100");
const QString kPull = QStringLiteral("adb pull /etc/ppp/call-pppd");

// The device failure message; the run cases compare the box text with it in full.
const char kLongDeviceFailure[]
    = "Adb Connection has been failed.. Please confirm that Android Composite ADB Interface in Windows Device Manager";

// A connect script as the terminal carries it: two pppd lines that name defaultroute.
const QByteArray kFreshScript = "#!/system/bin/sh\n"
                                "# connect script\n"
                                "/system/bin/pppd /dev/ttyACM0 115200 noauth nodetach defaultroute usepeerdns \\\n"
                                "    persist maxfail 0\n"
                                "[ $? -ne 0 ] && /system/bin/pppd /dev/ttyACM1 115200 noauth defaultroute usepeerdns\n";

// Replaces every occurrence, so kFreshScript, which has two defaultroute words, gets the option
// twice.
QByteArray patched(QByteArray script)
{
    return script.replace("defaultroute", "defaultroute ipcp-max-failure 100");
}

// -- Device check and count reading ------------------------------------------------------

TEST(CheckAdbDevices, ListingJudgedByHeaderAndLastState)
{
    // A listing passes only with the exact header as its first line, a blank line at its end, and
    // a last device line in state device; a good device earlier in the list does not count, and
    // any text ahead of the header fails it. Both CR LF and LF line ends pass.
    const std::pair<const char*, bool> cases[] = {
        { "List of devices attached\r\nBW3850A0001\tdevice\r\n\r\n", true },
        { "List of devices attached\nBW3850A0001\tdevice\n\n", true },
        { "List of devices attached\r\nA\toffline\r\nB\tdevice\r\n\r\n", true },
        { "List of devices attached\r\nA\tdevice\r\nB\tunauthorized\r\n\r\n", false },
        { "List of devices attached\r\n\r\n", false },
        { "List of devices attached\r\nBW3850A0001\tdevice\r\n", false },
        { "* daemon started successfully\r\nList of devices attached\r\nA\tdevice\r\n\r\n", false },
        { "list of devices attached\r\nA\tdevice\r\n\r\n", false },
        { "List of devices attached", false },
        { "", false },
    };
    for (auto [text, expected] : cases)
        EXPECT_EQ(CPatchSequence::CheckAdbDevices(QString::fromLatin1(text)), expected ? TRUE : FALSE) << text;
}

TEST(ReadCount, LikeTheCConversion)
{
    // Reads like atoi: leading blanks and a sign are taken, reading stops at the first non-digit,
    // text without a leading number gives 0, and a value beyond int gives the largest int.
    const std::pair<const char*, int> cases[] = { { "3\r\n", 3 }, { "  12\n", 12 }, { "+4", 4 }, { "-2x", -2 },
        { "", 0 }, { "grep: not found", 0 }, { "7 lines", 7 }, { "\t\n 0\n", 0 }, { "99999999999", 2147483647 } };
    for (auto [text, expected] : cases)
        EXPECT_EQ(CPatchSequence::ReadCount(QString::fromLatin1(text)), expected) << text;
}

TEST(EventGroup, LowestSignalledWinsAndOnlyItResets)
{
    // Setting an event that is already set changes nothing; WaitAny returns the lowest set event
    // and resets only that one, so 7 is still waiting for the next call, and a Set from another
    // thread wakes a waiting WaitAny.
    EventGroup events(10);
    events.Set(7);
    events.Set(2);
    events.Set(2);
    EXPECT_EQ(events.WaitAny(), 2);
    EXPECT_EQ(events.WaitAny(), 7);
    std::thread later([&] { events.Set(5); });
    EXPECT_EQ(events.WaitAny(), 5);
    later.join();
}

// -- The sequence against the stand-in ---------------------------------------------------

class Sequence : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!terminal.available())
            GTEST_SKIP() << "adb stand-in missing in " << AdbStandinDir().toStdString();
        // Opened before any run, so that every entry of every run reaches the file compared in the
        // tests.
        ASSERT_EQ(log.OpenLogFile(opened), QString());
        sequence.Start();
    }

    // Presses "Patch start" and waits until the run has ended.
    bool runOnce()
    {
        // The count is read under the same lock that the end callback takes, before BeginRun, so
        // even a run that ends at once still raises it above before and is not missed; 180 s
        // bounds a run that hangs.
        std::unique_lock lock(m_mutex);
        const int before = m_runsEnded;
        sequence.BeginRun();
        return m_cv.wait_for(lock, std::chrono::seconds(180), [&] { return m_runsEnded > before; });
    }

    QStringList commands() const { return CommandLines(box.entries()); }

    AdbTerminal terminal;
    BoxRecorder boxes;
    RecordingBox box;
    // Called on the sequence thread with every entry, as it is written.
    std::function<void(const QString& entry)> onEntry;
    CPatchLog log { [this](const QString& t) {
        box.append(t);
        if (onEntry)
            onEntry(t);
    } };
    // Taken once, so that LogFilePath(opened) names the file that SetUp opened.
    const QDateTime opened = QDateTime::currentDateTime();
    // The end callback: runOnce counts each call as one ended run and wakes on it.
    CPatchSequence sequence { log, [this] {
                                 std::lock_guard lock(m_mutex);
                                 ++m_runsEnded;
                                 m_cv.notify_all();
                             } };

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Runs ended so far, guarded by m_mutex.
    int m_runsEnded = 0;
};

struct RunCase {
    const char* name;
    QByteArray script;
    const char* fault;
    // The one message box text the run must end with.
    const char* message;
    // Every CMD line of the run, in order.
    QStringList commands;
    bool scriptPatched; // the script after the run is the patched original
};

// The first five steps, which every run that passes the device and boot checks sends.
const QStringList kToStep5 { kDevices, kBoot, kRoot, kRemount, kCountRoute };

class SequenceRun : public Sequence, public ::testing::WithParamInterface<RunCase> { };

TEST_P(SequenceRun, StepsMessageAndScript)
{
    const RunCase& c = GetParam();
    terminal.setScript(c.script);
    // An empty fault is not set, so the variable stays as the AdbTerminal constructor left it,
    // unset.
    if (*c.fault)
        terminal.setFault(c.fault);
    ASSERT_TRUE(runOnce());

    EXPECT_EQ(commands(), c.commands);
    // Each run ends with exactly one message box, which is also logged as the last entry.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.texts().first(), QString::fromLatin1(c.message));
    EXPECT_EQ(boxes.boxes().front().caption, QStringLiteral("brinewell-ppp-patch"));
    EXPECT_TRUE(box.entries().last().endsWith(QString::fromLatin1(c.message) + QLatin1String("\r\n")));
    EXPECT_EQ(terminal.script(), c.scriptPatched ? patched(c.script) : c.script);

    // call-pppd is pulled into the current folder only on the paths that ask for the file to be
    // sent, and it must hold the script unchanged.
    const bool pulled = c.commands.contains(kPull);
    EXPECT_EQ(QFile::exists(QStringLiteral("call-pppd")), pulled);
    if (pulled) {
        EXPECT_EQ(ReadAll(QStringLiteral("call-pppd")), c.script);
    }
    // The log file matches the box byte by byte across the whole run.
    EXPECT_EQ(ReadAll(LogFilePath(opened)), box.text().toLatin1());
}

// Takes the list by value, so kToStep5 itself stays unchanged.
QStringList plus(QStringList list, const QStringList& more)
{
    list += more;
    return list;
}

// In these cases the counts decide: no defaultroute (or a grep that prints no number) ends with a
// pull after step 5; as many patched lines as routes means already patched; fewer patched lines
// pull; as many options as routes but other values pull; no option at all runs sed, and the
// recount then decides; otherwise the option count is wrong.
INSTANTIATE_TEST_SUITE_P(Scripts, SequenceRun,
    ::testing::Values(
        RunCase { "fresh", kFreshScript, "", "== PATCH COMPLETE ==\r\n\r\nPatch has been applied",
            plus(kToStep5, { kCountPatch, kCountOption, kSed, kCountPatched }), true },
        RunCase { "freshWindowsLineEnds", kFreshScript, "crlf", "== PATCH COMPLETE ==\r\n\r\nPatch has been applied",
            plus(kToStep5, { kCountPatch, kCountOption, kSed, kCountPatched }), true },
        RunCase { "alreadyPatched", patched(kFreshScript), "",
            "== PATCH COMPLETE ==\r\n\r\nWe found ipcp-max-failure 100.\r\nPatch already applied",
            plus(kToStep5, { kCountPatch }), false },
        RunCase { "noDefaultroute", "pppd /dev/ttyACM0 noauth\n", "",
            "cannot found \"defaultroute\" string. Please send \"call-pppd\" file in  current EXE posotion to Orva",
            plus(kToStep5, { kPull }), false },
        RunCase { "partlyPatched", "a defaultroute ipcp-max-failure 100\nb defaultroute\n", "",
            "\"ipcp-max-failure 100\" count is something wrong. Please send \"call-pppd\" file in  current EXE posotion "
            "to Orva",
            plus(kToStep5, { kCountPatch, kPull }), false },
        RunCase { "otherValueOnEveryLine", "a defaultroute ipcp-max-failure 30\nb defaultroute ipcp-max-failure 5\n", "",
            "ipcp-max-failure count is right.\r\n\r\nbut, value is something wrong. Please send \"call-pppd\" file in  "
            "current EXE posotion to Orva",
            plus(kToStep5, { kCountPatch, kCountOption, kPull }), false },
        RunCase { "moreOptionsThanRoutes", "a defaultroute\nipcp-max-failure 3\nipcp-max-failure 4\n", "",
            "\"ipcp-max-failure\" count is something wrong.\r\nPlease send \"call-pppd\" file in  current EXE posotion "
            "to Orva",
            plus(kToStep5, { kCountPatch, kCountOption, kPull }), false },
        RunCase { "noDevice", kFreshScript, "nodevice", kLongDeviceFailure, { kDevices }, false },
        RunCase { "deviceOffline", kFreshScript, "offline", kLongDeviceFailure, { kDevices }, false },
        RunCase { "noticeAheadOfList", kFreshScript, "notice", kLongDeviceFailure, { kDevices }, false },
        RunCase { "bootNotCompleted", kFreshScript, "noboot", "Please wait for booting complete", { kDevices, kBoot },
            false },
        RunCase { "sedFails", kFreshScript, "sedfail",
            "\"ipcp-max-failure\" count is something wrong.\r\n\r\nPlease send \"call-pppd\" file in  current EXE "
            "posotion to Orva",
            plus(kToStep5, { kCountPatch, kCountOption, kSed, kCountPatched, kPull }), false },
        RunCase { "grepMissingOnTerminal", kFreshScript, "badcount",
            "cannot found \"defaultroute\" string. Please send \"call-pppd\" file in  current EXE posotion to Orva",
            plus(kToStep5, { kPull }), false }),
    [](const auto& info) { return std::string(info.param.name); });

// The second run finds the patch from the first and does not patch again, so the script still
// holds the option twice; m_nDefaultRouteCount keeps the count from step 5.
TEST_F(Sequence, SecondRunFindsThePatchAndLeavesTheScript)
{
    terminal.setScript(kFreshScript);
    ASSERT_TRUE(runOnce());
    ASSERT_TRUE(runOnce());
    EXPECT_EQ(boxes.texts(),
        (QStringList { "== PATCH COMPLETE ==\r\n\r\nPatch has been applied",
            "== PATCH COMPLETE ==\r\n\r\nWe found ipcp-max-failure 100.\r\nPatch already applied" }));
    EXPECT_EQ(terminal.script(), patched(kFreshScript));
    EXPECT_EQ(terminal.script().count("ipcp-max-failure 100"), 2);
    EXPECT_EQ(sequence.m_nDefaultRouteCount, 2);
}

// Without adb on PATH, every run fails at its first command with the short message rather than the
// long device failure.
TEST_F(Sequence, AdbMissingEndsEveryRunAtStepOne)
{
    terminal.hideAdb();
    ASSERT_TRUE(runOnce());
    ASSERT_TRUE(runOnce());
    EXPECT_EQ(boxes.texts(), (QStringList { "Adb Connection has been failed", "Adb Connection has been failed" }));
    EXPECT_EQ(commands(), (QStringList { kDevices, kDevices }));
}

TEST_F(Sequence, StepBeyondTheTimeLimitEndsTheRun)
{
    terminal.setScript(kFreshScript);
    terminal.setSlow("remount:30");
    // The short limit from step 4 on, whatever the steps before took: set by the sequence
    // thread itself as it logs step 3's command.
    onEntry = [this](const QString& entry) {
        if (entry.endsWith(QLatin1String(" >adb root\r\n")))
            sequence.SetCommandTimeout(700);
    };
    // The slow remount outlasts 700 ms, so the run ends at step 4 with the short failure and the
    // script untouched.
    ASSERT_TRUE(runOnce());
    EXPECT_EQ(boxes.texts(), QStringList { "Adb Connection has been failed" });
    EXPECT_EQ(commands(), (QStringList { kDevices, kBoot, kRoot, kRemount }));
    EXPECT_EQ(terminal.script(), kFreshScript);
}

// The output limit ends the run at step 4 just as the time limit does; the cut entry is second to
// last because the failure message is logged after it.
TEST_F(Sequence, StepThatFloodsItsOutputEndsTheRun)
{
    terminal.setScript(kFreshScript);
    terminal.setFlood("remount");
    ASSERT_TRUE(runOnce());
    EXPECT_EQ(boxes.texts(), QStringList { "Adb Connection has been failed" });
    EXPECT_EQ(commands(), (QStringList { kDevices, kBoot, kRoot, kRemount }));
    const QStringList entries = box.entries();
    ASSERT_GE(entries.size(), 2);
    EXPECT_TRUE(entries[entries.size() - 2].endsWith(
        QLatin1String(" >\r\nAnswer cut after 1048576 bytes, command stopped\r\n")));
    EXPECT_EQ(terminal.script(), kFreshScript);
    EXPECT_EQ(ReadAll(LogFilePath(opened)), box.text().toLatin1());
}

// A stop while no run is pending: the thread ends without a run and logs nothing.
TEST_F(Sequence, StopOnIdleEndsTheThread)
{
    sequence.RequestStop();
    sequence.Join();
    EXPECT_TRUE(sequence.HasEnded());
    EXPECT_FALSE(sequence.m_bRunning);
    EXPECT_TRUE(box.entries().isEmpty());
}

TEST(SequenceStop, StopWinsOverAStepSignalledWithIt)
{
    RecordingBox box;
    CPatchLog log([&](const QString& t) { box.append(t); });
    // An empty end callback, since no run may end here.
    CPatchSequence sequence(log, {});
    // The sequence's state is built by hand instead of through Start, so that step event 1 and the
    // stop event are both set before the thread first waits.
    sequence.m_hEvent = std::make_shared<EventGroup>(CPatchSequence::kEventCount);
    sequence.m_hEvent->Set(1);
    sequence.m_hEvent->Set(CPatchSequence::kEventStop);
    sequence.m_bRunning = TRUE;
    sequence.m_hSequenceThread = std::thread(&CPatchSequence::SequenceThreadProc, &sequence);
    // The thread must end without logging anything, so the stop is taken ahead of the step
    // signalled with it.
    sequence.Join();
    EXPECT_TRUE(sequence.HasEnded());
    EXPECT_TRUE(box.entries().isEmpty());
}

} // namespace
