// The engine timers' expiries: the repeats of "AT+UPAPP" with the switch to the download
// rate and their limit, the attempt timer with the port open and closed, the pause before
// the next attempt at the attempt limit, ids the engine does not set, and the disconnect
// that stops every timer still running.
#include "tests/engine/engine_harness.h"

#include <QMetaObject>

namespace {

using namespace harness;

// Timers are set on the engine thread; periods long enough that none expires in a test.
bool armTimers(CUpgradeWorker* worker, const std::vector<UINT_PTR>& ids)
{
    std::atomic<bool> armed{false};
    QMetaObject::invokeMethod(
        worker,
        [&] {
            for (UINT_PTR id : ids)
                worker->SetEngineTimer(id, 600000);
            armed = true;
        },
        Qt::QueuedConnection);
    return spinUntil([&] { return armed.load(); });
}

TEST_F(EngineTest, BootLoaderTimerRepeatsTheDownloadRequestFourTimesThenFails)
{
    PtyPeer modem;  // accepts nothing
    ASSERT_TRUE(modem.ok());
    worker->m_strPortName = modem.path();
    worker->m_nBaudRate = 115200;  // no "OK" came to the request: still the identification rate
    worker->m_bDirectMode = true;
    worker->m_bUpgradeStarted = true;
    worker->m_com.m_hNotifyWnd = hwnd;
    worker->m_nAtPhase = 11;
    comEvent(WM_PORT_COMM_ERROR, 5);  // opens the port and sends the first request
    ASSERT_TRUE(modem.waitForCommands(1));
    ASSERT_TRUE(waitLog(QStringLiteral("IDT_BOOT_LOADER_TIMER_TEMP timer set")));
    EXPECT_EQ(modem.lineRate(), 115200);

    for (int repeat = 1; repeat <= 4; ++repeat) {
        expire(IDT_BOOT_LOADER_TIMER_TEMP);
        ASSERT_TRUE(modem.waitForCommands(std::size_t(repeat) + 1));
        EXPECT_EQ(worker->m_nBootLoaderRetry, repeat);
        EXPECT_EQ(modem.lineRate(), 460800);
        EXPECT_EQ(worker->m_nBaudRate, 460800);
        EXPECT_EQ(logCount(QStringLiteral("T: AT+UPAPP\n")), repeat);
        EXPECT_TRUE(worker->hasTimer(IDT_BOOT_LOADER_TIMER_TEMP));
    }
    EXPECT_EQ(logCount(QStringLiteral("Change Baud rate 115200 -> 460800")), 1);
    EXPECT_EQ(lineColour(QStringLiteral("Change Baud rate")), colourOf(LOG_COLOR_ERROR));
    EXPECT_EQ(lineColour(QStringLiteral("IDT_BOOT_LOADER_TIMER_TEMP timer set")), colourOf(LOG_COLOR_TIMER));
    EXPECT_EQ(lineColour(QStringLiteral("IDT_BOOT_LOADER_TIMER_TEMP timer kill")), colourOf(LOG_COLOR_TIMER));
    EXPECT_EQ(lineColour(QStringLiteral("mpu_reset detect")), colourOf(LOG_COLOR_NORMAL));
    EXPECT_EQ(logCount(QStringLiteral("Change Baud rate")), 1);

    expire(IDT_BOOT_LOADER_TIMER_TEMP);
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_UPGRADE_FAILED));
    EXPECT_EQ(modem.commands().size(), 5u);
    EXPECT_EQ(worker->m_com.m_hComm.load(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(worker->hasTimer(IDT_BOOT_LOADER_TIMER_TEMP));
}

// The modem restarted with the "OK" to the download request lost: the re-open in phase 10
// probes and the identification starts over, while the boot-loader timer of that request still
// runs. Its expiry must not put "AT+UPAPP" into the identification: the modem's "+UPAPP" would
// be read as its stack version and the run refused.
class BootLoaderTimerOutsideTheDownloadRequest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(BootLoaderTimerOutsideTheDownloadRequest, SendsNothingAndStops)
{
    PtyPeer modem;  // answers nothing
    ASSERT_TRUE(modem.ok());
    worker->m_strPortName = modem.path();
    worker->m_nBaudRate = 115200;
    worker->m_bDirectMode = true;
    worker->m_bUpgradeStarted = true;
    worker->m_com.m_hNotifyWnd = hwnd;
    worker->m_nAtPhase = 10;
    outwaitTimers(attemptTimers);
    ASSERT_TRUE(armTimers(worker, {IDT_BOOT_LOADER_TIMER_TEMP}));
    comEvent(WM_PORT_COMM_ERROR, 5);  // re-open; its open result sends the probe
    ASSERT_TRUE(modem.waitForCommands(1));
    ASSERT_TRUE(waitLog(QStringLiteral("IDT_CONNECT_RESPONSE timer set")));
    sync();
    worker->m_nAtPhase = GetParam();

    const qsizetype from = log().size();
    expire(IDT_BOOT_LOADER_TIMER_TEMP);
    EXPECT_FALSE(modem.waitForCommands(2, 300));
    EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT+CEXT=1"});
    EXPECT_FALSE(logSince(from).contains(QStringLiteral("AT+UPAPP"))) << logSince(from).toStdString();
    EXPECT_EQ(worker->m_nBootLoaderRetry, 0);
    EXPECT_EQ(worker->m_nBaudRate, 115200);
    EXPECT_EQ(modem.lineRate(), 115200);
    EXPECT_FALSE(worker->hasTimer(IDT_BOOT_LOADER_TIMER_TEMP));
    EXPECT_TRUE(worker->hasTimer(IDT_CONNECT_RESPONSE));
}

INSTANTIATE_TEST_SUITE_P(IdentificationPhases, BootLoaderTimerOutsideTheDownloadRequest, ::testing::Values(0, 1, 2, 5, 6));

TEST_F(EngineTest, AttemptTimerClosesAnOpenPortAndPausesBeforeTheNext)
{
    PtyPeer modem;
    ASSERT_TRUE(modem.ok());
    worker->m_strPortName = modem.path();
    worker->m_nBaudRate = 460800;
    worker->m_bDirectMode = true;
    worker->m_bUpgradeStarted = true;
    worker->m_com.m_hNotifyWnd = hwnd;
    worker->m_nAtPhase = 10;
    outwaitTimers(attemptTimers);
    comEvent(WM_PORT_COMM_ERROR, 5);  // open, probe, attempt timer
    ASSERT_TRUE(modem.waitForCommands(1));
    ASSERT_TRUE(waitLog(QStringLiteral("IDT_CONNECT_RESPONSE timer set")));

    const qsizetype from = log().size();
    expire(IDT_CONNECT_RESPONSE);
    const QString since = logSince(from);
    const qsizetype kill = since.indexOf(QStringLiteral("IDT_CONNECT_RESPONSE timer kill"));
    const qsizetype closed = since.indexOf(CUpgradeWorker::DisplayPortName(modem.path()) + QStringLiteral(" Port Closed"));
    const qsizetype pause = since.indexOf(QStringLiteral("IDT_WAIT_COM_RESTORE timer set"));
    EXPECT_TRUE(kill >= 0 && kill < closed && closed < pause) << since.toStdString();
    EXPECT_EQ(worker->m_com.m_hComm.load(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(worker->hasTimer(IDT_WAIT_COM_RESTORE));
    EXPECT_FALSE(worker->hasTimer(IDT_CONNECT_RESPONSE));
    EXPECT_EQ(worker->m_nAtPhase, 0);

    // With the port already closed there is nothing to close.
    const qsizetype again = log().size();
    expire(IDT_CONNECT_RESPONSE);
    EXPECT_FALSE(logSince(again).contains(QStringLiteral("Port Closed")));
    EXPECT_TRUE(logSince(again).contains(QStringLiteral("IDT_WAIT_COM_RESTORE timer set")));
}

TEST_F(EngineTest, PauseAfterTheTenthAttemptEndsTheStart)
{
    worker->m_bDirectMode = true;
    worker->m_nAtRetryCount = 9;
    expire(IDT_WAIT_COM_RESTORE);
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_CONNECT_FAILED));
    EXPECT_FALSE(log().contains(QStringLiteral("Port Open")));
    EXPECT_EQ(worker->m_nAtRetryCount, 0);
}

TEST_F(EngineTest, PauseBeforeAnAttemptCountsItAndOpensAtTheNextRate)
{
    worker->m_bDirectMode = true;
    worker->m_nAtRetryCount = 4;
    worker->m_strPortName = imageDir.filePath(QStringLiteral("no-such-port"));
    worker->m_com.m_hNotifyWnd = hwnd;
    outwaitTimers(attemptTimers);
    expire(IDT_WAIT_COM_RESTORE);
    ASSERT_TRUE(waitLog(QStringLiteral("Port Open fail")));
    EXPECT_EQ(worker->m_nAtRetryCount, 5);
    EXPECT_TRUE(log().contains(QStringLiteral("baud[460800] Port Open fail")));
    EXPECT_TRUE(log().contains(QStringLiteral("IDT_CONNECT_RESPONSE Timer set\n")));
}

TEST_F(EngineTest, DisconnectStopsEveryTimerStillRunning)
{
    const std::vector<UINT_PTR> ids = {IDT_BOOT_LOADER_TIMER_TEMP, IDT_CONNECT_RESPONSE, IDT_WAIT_COM_RESTORE, IDT_SETUP_RESPONSE,
                                       IDT_WRITE_RESPONSE,         IDT_PORT_SEARCH,      IDT_FINISH_RESPONSE};
    ASSERT_TRUE(armTimers(worker, ids));
    for (UINT_PTR id : ids)
        ASSERT_TRUE(worker->hasTimer(id)) << id;

    // The eleventh modem restart ends the run; its handler stops no timer of its own.
    worker->m_bUpgradeStarted = true;
    worker->m_nAtPhase = 10;
    worker->m_nMpuResetRetry = CUpgradeWorker::kMaxMpuResets;
    comEvent(WM_PORT_COMM_ERROR, 5);
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_UPGRADE_FAILED));
    for (UINT_PTR id : ids)
        EXPECT_FALSE(worker->hasTimer(id)) << EngineTimerName(id);
}

TEST_F(EngineTest, IdsTheEngineDoesNotSetDoNothing)
{
    for (UINT_PTR id : {UINT_PTR(3), UINT_PTR(6), UINT_PTR(7), UINT_PTR(8), UINT_PTR(99)}) {
        const qsizetype from = log().size();
        expire(id);
        EXPECT_EQ(logSince(from), QString()) << id;
    }
}

}  // namespace
