// Whole upgrades against the modem simulator when the modem restarts after the download
// request: once or several times, its port away for a gap (a USB adapter re-enumerating),
// first reached at either rate; eleven restarts, and a port that never comes back.
//
// The cases run at the same time, each in a child process of this program with its own
// engine and simulator link: the serial object keeps process-wide records of its helper
// threads, which engines sharing one process would overwrite from their own threads.
#include "tests/engine/sim_run.h"
#include "tools/fwimage.h"

#include <QDateTime>
#include <QProcess>
#include <QRegularExpression>

#include <algorithm>
#include <iostream>
#include <memory>

namespace {

using namespace harness;

constexpr std::size_t kBoot = fwimage::kBootloaderArea;
constexpr std::size_t kBlock = 0x10000;
// Between re-opens: the attempt timer, then the pause before an attempt.
constexpr qint64 kReopenSpacingMs = 1000 + 400;

struct RestartCase {
    const char* name;
    int modemRate;  // the modem's rate before the restarts: the first or the second attempt
    int restarts;
    int gapMs;  // the port is gone this long at each restart
    bool portReturns = true;
    int failure = 0;  // 0: the run completes; else the box it ends with
};

// Every rate with every restart count and every gap, as pairs; three restarts with 3 s gaps
// and longer would need more re-opens than a run has.
const RestartCase kCases[] = {
    {"NoRestart", 115200, 0, 0},
    {"Once115200Gap100ms", 115200, 1, 100},
    {"Once460800Gap1s", 460800, 1, 1000},
    {"Once115200Gap8s", 115200, 1, 8000},
    {"Once460800Gap8s", 460800, 1, 8000},
    {"Twice115200Gap3s", 115200, 2, 3000},
    {"Twice460800Gap3s", 460800, 2, 3000},
    {"Thrice115200Gap1s", 115200, 3, 1000},
    {"Thrice460800Gap100ms", 460800, 3, 100},
    {"ElevenRestartsEndTheRun", 115200, 11, 0, true, IDS_UPGRADE_FAILED},
    {"PortThatNeverComesBackEndsTheRun", 460800, 1, 100, false, IDS_UPGRADE_FAILED},
};

const char* const kCaseVariable = "WQ_RESTART_CASE";

// The time stamp of each log line that contains text.
std::vector<QDateTime> stamps(const QString& log, const QString& text)
{
    std::vector<QDateTime> out;
    const QRegularExpression line(QStringLiteral(R"(^\[([0-9/ :.]{23})\][^\n]*)") + QRegularExpression::escape(text),
                                  QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(log); it.hasNext();)
        out.push_back(QDateTime::fromString(it.next().captured(1), QStringLiteral("yyyy/MM/dd hh:mm:ss.zzz")));
    return out;
}

class RestartRun : public SimRunTest {
protected:
    void run(const RestartCase& c)
    {
        modemsim::Options opt = simOptions();
        opt.baud = c.modemRate;
        opt.restartOnUpapp = c.restarts > 0;
        opt.restarts = c.restarts;
        opt.restartGapMs = c.gapMs;
        opt.portReturns = c.portReturns;
        startSim(opt);

        fwimage::Layout layout;
        layout.size = kBoot + 2 * kBlock + 100;
        layout.bspText = "SC0A1234567 V12.3.45";  // the modem's: the stack area is sent
        const QByteArray image = fwimage::build(layout);
        useImage(image);
        start(0);

        if (c.failure == 0) {
            ASSERT_TRUE(dlg.waitFor(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, 40000));
            EXPECT_EQ(flash(), image.mid(int(kBoot)));
            EXPECT_EQ(sim->status().restarts, c.restarts);
        } else {
            ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, c.failure, 40000));
            ASSERT_TRUE(dlg.flush());
            EXPECT_EQ(dlg.count(WM_USER_END), 0);
            EXPECT_EQ(sim->status().segmentsWritten, 0);
        }
        sync();
        checkReopens(c);
    }

    // Once the download has been asked for, every open is a re-open at the download rate,
    // never a connect attempt; a run has at most ten of them.
    void checkReopens(const RestartCase& c)
    {
        const QString text = log();
        const qsizetype request = text.indexOf(QStringLiteral("T: AT+UPAPP"));
        ASSERT_GE(request, 0);
        const QString after = text.mid(request);
        EXPECT_FALSE(after.contains(QStringLiteral("IDT_CONNECT_RESPONSE Timer set")));
        const QRegularExpression open(QStringLiteral(R"(baud\[(\d+)\] Port Open)"));
        int opens = 0;
        for (auto it = open.globalMatch(after); it.hasNext(); ++opens)
            EXPECT_EQ(it.next().captured(1), QStringLiteral("460800"));
        const std::vector<QDateTime> first = stamps(after, QStringLiteral("mpu_reset detect, retry ["));
        const std::vector<QDateTime> retries = stamps(after, QStringLiteral("mpu_reset retry ["));
        const int reopens = int(first.size() + retries.size());
        EXPECT_EQ(opens, reopens);
        EXPECT_LE(reopens, CUpgradeWorker::kMaxMpuResets);
        EXPECT_EQ(int(first.size()), std::min(c.restarts, CUpgradeWorker::kMaxMpuResets));
        if (c.portReturns)
            return;

        // The ten re-opens span at least ten seconds, and the run ends once they have all
        // failed.
        ASSERT_EQ(first.size(), 1u);
        ASSERT_EQ(retries.size(), 9u);
        const std::vector<QDateTime> end = stamps(after, QStringLiteral("BTN_ENABLE occur[146]"));
        ASSERT_EQ(end.size(), 1u);
        EXPECT_GE(first.front().msecsTo(retries.back()), 10000);
        EXPECT_LE(first.front().msecsTo(end.front()), CUpgradeWorker::kMaxMpuResets * kReopenSpacingMs + 3000);
    }
};

// Runs in a child process only, for the case the parent names.
TEST_F(RestartRun, DISABLED_OneCase)
{
    const QByteArray name = qgetenv(kCaseVariable);
    for (const RestartCase& c : kCases)
        if (name == c.name)
            return run(c);
    FAIL() << "no case named '" << name.toStdString() << "'";
}

TEST(ModemRestart, EveryCaseEndsAsItShould)
{
    std::vector<std::unique_ptr<QProcess>> children;
    for (const RestartCase& c : kCases) {
        auto child = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kCaseVariable), QString::fromLatin1(c.name));
        child->setProcessEnvironment(env);
        child->setProcessChannelMode(QProcess::MergedChannels);
        child->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--gtest_also_run_disabled_tests"),
                      QStringLiteral("--gtest_filter=RestartRun.DISABLED_OneCase")});
        children.push_back(std::move(child));
    }
    // The event loop reads every child's output while they run.
    const bool ended = spinUntil(
        [&] {
            return std::all_of(children.begin(), children.end(),
                               [](const auto& p) { return p->state() == QProcess::NotRunning; });
        },
        90000);
    EXPECT_TRUE(ended);
    for (std::size_t i = 0; i < children.size(); ++i) {
        QProcess& child = *children[i];
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished(5000);
        }
        const QByteArray output = child.readAll();
        EXPECT_TRUE(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                    output.contains("[  PASSED  ] 1 test"))
            << kCases[i].name << ":\n"
            << output.toStdString();
    }
}

}  // namespace
