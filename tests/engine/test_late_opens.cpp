// Opens that come back from the driver after the engine has moved on: past the attempt's
// timer and pause, while the next attempt runs, or after the run has ended. Their results
// are no attempt's, and nothing they open stays open. And a re-open that comes back after
// the line's rate was changed: it is the run's, at the new rate.
#include "tests/engine/sim_run.h"
#include "tests/support/descriptors.h"
#include "tests/support/driver_gate.h"
#include "tools/fwimage.h"

#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

namespace {

using namespace harness;

constexpr int kRunMs = 60000;

// The first open of the engine's serial object hangs in the driver until the test lets it go.
std::shared_ptr<DriverGate> holdFirstOpen(CUpgradeWorker& worker, std::function<int(int fd)> outcome = {})
{
    auto gate = std::make_shared<DriverGate>();
    gate->heldOpens = 1;
    gate->holdLimitMs = 10 * kRunMs;
    ComSeams::openDevice(worker.m_com) = HeldOpen(gate, {}, std::move(outcome));
    return gate;
}

bool descriptorsBackTo(int count)
{
    return spinUntil([&] { return OpenDescriptorCount() == count; });
}

// The modem answers only at 460800: the first attempt, at 115200, is the one held.
struct Phase {
    const char* name;
    std::function<bool(const modemsim::Status&)> reached;
};

class HeldOpenRun : public SimRunTest {
protected:
    void TearDown() override
    {
        if (gate)
            gate->Release();
        SimRunTest::TearDown();
    }

    std::shared_ptr<DriverGate> gate;
};

class SupersededOpen : public HeldOpenRun, public ::testing::WithParamInterface<Phase> {};

TEST_P(SupersededOpen, ResultLandingInTheNextAttemptChangesNothing)
{
    modemsim::Options opt = simOptions();
    opt.baud = 460800;
    startSim(opt);

    fwimage::Layout layout;
    layout.size = fwimage::kBootloaderArea + 2 * 0x10000 + 100;
    const QByteArray image = fwimage::build(layout);
    useImage(image);
    gate = holdFirstOpen(*worker);
    // Besides the write-abort event that the serial object makes at its first open.
    const int descriptors = OpenDescriptorCount() + 1;
    start(0);
    ASSERT_TRUE(gate->WaitOpens(1, kRunMs));
    ASSERT_TRUE(sim->waitFor(GetParam().reached, std::chrono::milliseconds(kRunMs)));
    gate->Release();

    ASSERT_TRUE(dlg.waitFor(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, kRunMs));
    EXPECT_EQ(flash(), image.mid(int(fwimage::kBootloaderArea)));
    // The held attempt and the one that reached the modem; no attempt lost to the late result.
    EXPECT_EQ(logCount(QStringLiteral("IDT_CONNECT_RESPONSE Timer set")), 2);
    EXPECT_EQ(logCount(QStringLiteral("Port Open fail")), 0);
    EXPECT_TRUE(descriptorsBackTo(descriptors)) << OpenDescriptorCount() << " descriptors, " << descriptors
                                                << " expected";
}

INSTANTIATE_TEST_SUITE_P(
    LandsIn, SupersededOpen,
    ::testing::Values(Phase{"Identification", [](const modemsim::Status& s) { return s.commands >= 1; }},
                      Phase{"DownloadRequest",
                            [](const modemsim::Status& s) {
                                return std::find(s.commandLog.begin(), s.commandLog.end(), "AT+UPAPP") !=
                                       s.commandLog.end();
                            }},
                      Phase{"Transfer", [](const modemsim::Status& s) { return s.frames >= 1; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The modem restarts after the download request with its "OK" lost, and the re-open is still
// in the driver when the request's timer moves the line to the download rate: nothing waits
// for a port that is not there yet, and the re-open comes back at that rate, the run's only one.
TEST_F(HeldOpenRun, ReopenStillInTheDriverTakesTheRateChange)
{
    modemsim::Options opt = simOptions();
    opt.faults.muteCommands = {4};  // "AT+UPAPP" after "AT+CEXT=1", "at+hwver", "at+ggmr"
    startSim(opt);

    fwimage::Layout layout;
    layout.size = fwimage::kBootloaderArea + 2 * 0x10000 + 100;
    const QByteArray image = fwimage::build(layout);
    useImage(image);
    // The modem answers the identification at once; the request's timer is delivered here.
    outwaitTimers([](UINT_PTR id) { return attemptTimers(id) || id == IDT_BOOT_LOADER_TIMER_TEMP; });
    gate = std::make_shared<DriverGate>();
    gate->holdLimitMs = 10 * kRunMs;
    // The first attempt's open passes; the re-open after the restart is held.
    auto first = std::make_shared<std::atomic<bool>>(true);
    ComSeams::openDevice(worker->m_com) = [held = HeldOpen(gate), first](const char* path, int flags) {
        return first->exchange(false) ? ::open(path, flags) : held(path, flags);
    };
    start(0);
    ASSERT_TRUE(gate->WaitOpens(1, kRunMs)) << "no re-open";
    expire(IDT_BOOT_LOADER_TIMER_TEMP);
    ASSERT_EQ(logCount(QStringLiteral("Change Baud rate 115200 -> 460800")), 1);
    ASSERT_EQ(logCount(QStringLiteral("T: AT+UPAPP")), 2);
    // The repeated request has met no port before the re-open comes back.
    ASSERT_TRUE(g_pWriteThread && g_pWriteThread->WaitForEnd(kRunMs));
    gate->Release();

    ASSERT_TRUE(spinUntil(
        [&] { return dlg.count(WM_USER_END) > 0 || logCount(QStringLiteral("Port Open fail")) > 0; }, kRunMs));
    EXPECT_EQ(logCount(QStringLiteral("Port Open fail")), 0);
    EXPECT_EQ(logCount(QStringLiteral("PortModifyBaudrate fail")), 0);
    ASSERT_TRUE(dlg.waitFor(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, kWaitMs));
    EXPECT_EQ(flash(), image.mid(int(fwimage::kBootloaderArea)));
    const modemsim::Status status = sim->status();
    ASSERT_GE(status.commandLog.size(), 4u);
    EXPECT_EQ(status.commandLog[3], "AT+UPAPP");
    EXPECT_EQ(status.restarts, 1);
    // Nothing went out at a rate the restarted modem does not take.
    EXPECT_EQ(status.ignoredBytes, 0u);
    EXPECT_EQ(logCount(QStringLiteral("IDT_CONNECT_RESPONSE Timer set")), 1);
    EXPECT_EQ(logCount(QStringLiteral("mpu_reset")), 1);
    const QString text = log();
    const qsizetype reopen = text.indexOf(QStringLiteral("mpu_reset detect"));
    ASSERT_GE(reopen, 0);
    const QRegularExpressionMatch result =
        QRegularExpression(QStringLiteral(R"(baud\[(\d+)\] Port Open (\w+))")).match(text, reopen);
    ASSERT_TRUE(result.hasMatch());
    EXPECT_EQ(result.captured(1), QStringLiteral("460800"));
    EXPECT_EQ(result.captured(2), QStringLiteral("Success"));
}

// What the run's last open, still in the driver when the run ended, comes back with.
enum class Late { Success, Failure, SetupRefused };

struct LateCase {
    const char* name;
    Late late;
};

class OpenAfterTheRun : public EngineTest, public ::testing::WithParamInterface<LateCase> {
protected:
    void TearDown() override
    {
        if (HasFailure())
            std::cout << "engine log:\n" << log().toStdString();
        if (gate)
            gate->Release();
        EngineTest::TearDown();
    }

    PtyPeer modem;
    std::shared_ptr<DriverGate> gate;
};

TEST_P(OpenAfterTheRun, LeavesNothingOpenAndThePortOpensAgain)
{
    ASSERT_TRUE(modem.ok());
    const QString notATty = imageDir.filePath(QStringLiteral("not-a-tty"));
    QFile(notATty).open(QIODevice::WriteOnly);
    const Late late = GetParam().late;
    gate = holdFirstOpen(*worker, [late, notATty](int fd) {
        if (late == Late::Success)
            return fd;
        ::close(fd);
        if (late == Late::SetupRefused)
            return ::open(QFile::encodeName(notATty).constData(), O_RDWR | O_CLOEXEC);
        errno = EIO;
        return -1;
    });
    const int descriptors = OpenDescriptorCount() + 1;  // and the write-abort event

    fwimage::Layout layout;
    layout.size = fwimage::kBootloaderArea + 0x10000;
    useImage(fwimage::build(layout));
    choosePort(modem.path());
    worker->m_nAtRetryCount = CUpgradeWorker::kConnectAttempts - 1;  // the run's last attempt
    start(0);
    ASSERT_TRUE(gate->WaitOpens(1, kRunMs));
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_CONNECT_FAILED, kRunMs));
    const qsizetype end = log().size();
    gate->Release();

    EXPECT_TRUE(descriptorsBackTo(descriptors)) << OpenDescriptorCount() << " descriptors, " << descriptors
                                                << " expected";
    sync();
    EXPECT_FALSE(logSince(end).contains(QStringLiteral("Port Open"))) << logSince(end).toStdString();

    // The next start finds the port free.
    start(0);
    ASSERT_TRUE(modem.waitForCommands(1, kRunMs)) << log().toStdString();
    EXPECT_EQ(modem.commands().front(), "AT+CEXT=1");
    EXPECT_TRUE(logSince(end).contains(QStringLiteral("baud[115200] Port Open Success")));
}

INSTANTIATE_TEST_SUITE_P(Result, OpenAfterTheRun,
                         ::testing::Values(LateCase{"Success", Late::Success}, LateCase{"Failure", Late::Failure},
                                           LateCase{"SetupRefused", Late::SetupRefused}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
