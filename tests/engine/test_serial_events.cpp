// The serial object's events at the engine: the drain limit per receive event, cable loss
// by DSR outside the modem's restart, the re-open after the modem's restart (port error 5)
// with its limit, a failed re-open tried again at the same rate, the open result's probe,
// results and errors that reach an idle engine, and the codes that do nothing.
#include "tests/engine/engine_harness.h"

namespace {

using namespace harness;

TEST_F(EngineTest, ReceiveEventDrainsAtMostTwentyItems)
{
    worker->m_nAtPhase = 13;  // lines are only logged here
    std::string lines;
    for (int i = 1; i <= 25; ++i)
        lines += "item" + std::to_string(100 + i) + "\r";
    worker->m_com.PutRxBuffer(reinterpret_cast<const BYTE*>(lines.data()), int(lines.size()));

    comEvent(WM_PORT_RX_DATA, 0);
    EXPECT_TRUE(log().contains(QStringLiteral("item120")));
    EXPECT_FALSE(log().contains(QStringLiteral("item121")));
    comEvent(WM_PORT_RX_DATA, 0);
    EXPECT_TRUE(log().contains(QStringLiteral("item125")));
    EXPECT_EQ(logCount(QStringLiteral("item1")), 25);
}

TEST_F(EngineTest, FrameOutsideTheBinaryStageIsDropped)
{
    worker->m_nAtPhase = 13;
    worker->m_com.m_nRxMode = 1;
    worker->m_bBinaryStage = false;
    // A well-formed 'w' answer, from its first sync byte.
    const BYTE frame[] = {0x96, 0x96, 0x82, 'w', 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x83};
    worker->m_com.PutRxBuffer(frame, int(sizeof frame));
    const qsizetype before = log().size();
    comEvent(WM_PORT_RX_DATA, 0);
    EXPECT_EQ(log().size(), before);
    EXPECT_EQ(worker->m_nCurDataCount, 0);
}

struct DsrCase {
    int phase;
    LPARAM dsr;
    bool loss;
};

class CableLoss : public EngineTest, public ::testing::WithParamInterface<DsrCase> {};

TEST_P(CableLoss, DsrOffOutsideTheRestartEndsTheRun)
{
    const DsrCase& c = GetParam();
    BoxRecorder boxes;
    worker->m_nAtPhase = c.phase;
    worker->m_bBinaryStage = c.phase >= 12;
    worker->m_nCurDataCount = 4;
    worker->m_nReTransmissionCount = 3;
    worker->m_nCurConnectRetry = 2;
    const qsizetype from = log().size();
    comEvent(WM_PORT_DSR_CHANGE, c.dsr);
    ASSERT_TRUE(dlg.flush());

    if (!c.loss) {
        EXPECT_EQ(logSince(from), QString());
        EXPECT_EQ(worker->m_nAtPhase, c.phase);
        EXPECT_EQ(worker->m_nCurDataCount, 4);
        EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL), 0);
        EXPECT_TRUE(boxes.boxes().empty());
        return;
    }
    ASSERT_TRUE(spinUntil([&] { return !boxes.boxes().empty(); }));
    const BoxRecorder::Box box = boxes.boxes().front();
    EXPECT_EQ(box.caption, QStringLiteral("Warning"));
    EXPECT_EQ(box.text, QStringLiteral("Cable connection lost!\n Turn off and on modem and Retry again"));
    EXPECT_EQ(box.type, 0u);
    EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL, BTN_ENABLE, 0), 1);
    EXPECT_EQ(worker->m_nAtPhase, 0);
    EXPECT_FALSE(worker->m_bBinaryStage);
    EXPECT_EQ(worker->m_nCurDataCount, 0);
    EXPECT_EQ(worker->m_nReTransmissionCount, 0);
    EXPECT_EQ(worker->m_nCurConnectRetry, 0);
    // The transfer's answer timers go before the red line and the disconnect.
    const QString since = logSince(from);
    const qsizetype setup = since.indexOf(QStringLiteral("IDT_SETUP_RESPONSE timer kill"));
    const qsizetype write = since.indexOf(QStringLiteral("IDT_WRITE_RESPONSE timer kill"));
    const qsizetype finish = since.indexOf(QStringLiteral("IDT_FINISH_RESPONSE timer kill"));
    const qsizetype red = since.indexOf(QStringLiteral("Connection Cable is deleted"));
    const qsizetype disconnect = since.indexOf(QStringLiteral("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[0]"));
    EXPECT_EQ(lineColour(QStringLiteral("Connection Cable is deleted")), colourOf(LOG_COLOR_ERROR));
    EXPECT_TRUE(setup >= 0 && setup < write && write < finish && finish < red && red < disconnect) << since.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Phases, CableLoss,
                         ::testing::Values(DsrCase{0, 0, true}, DsrCase{2, 0, true}, DsrCase{12, 0, true},
                                           DsrCase{13, 0, true}, DsrCase{10, 0, false}, DsrCase{11, 0, false},
                                           DsrCase{13, MS_DSR_ON, false}));

TEST_F(EngineTest, PortErrorOutsideTheRestartOrOfAnotherKindChangesNothing)
{
    const std::pair<int, LPARAM> cases[] = {{0, 5}, {13, 5}, {6, 5}, {11, 125}, {10, 9}};
    for (const auto& [phase, error] : cases) {
        worker->m_nAtPhase = phase;
        const qsizetype from = log().size();
        comEvent(WM_PORT_COMM_ERROR, error);
        EXPECT_EQ(logSince(from), QString()) << phase << " " << error;
        EXPECT_EQ(worker->m_nMpuResetRetry, 0);
        EXPECT_EQ(worker->m_nAtPhase, phase);
    }
    for (WPARAM code : {WPARAM(WM_USER + 4), WPARAM(WM_USER + 7), WPARAM(0)}) {
        const qsizetype from = log().size();
        EXPECT_EQ(send(WM_USER_COM_EVENT, code, 0), 0);
        EXPECT_EQ(logSince(from), QString());
    }
}

class Restart : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(modem.ok());
        worker->m_strPortName = modem.path();
        worker->m_nBaudRate = 460800;
        worker->m_bDirectMode = true;
        worker->m_bUpgradeStarted = true;
        worker->m_com.m_hNotifyWnd = hwnd;
    }
    // Each of the run's re-opens after the first: lines from the given one on.
    int retries(qsizetype from = 0) const { return int(logSince(from).count(QStringLiteral("mpu_reset retry ["))); }
    // The port found again after its reopens-th re-open: only the download request goes
    // out again, at the download rate.
    void expectRequestRepeated(int reopens)
    {
        ASSERT_TRUE(modem.waitForCommands(1)) << log().toStdString();
        ASSERT_TRUE(waitLog(QStringLiteral("IDT_BOOT_LOADER_TIMER_TEMP timer set")));
        sync();
        EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT+UPAPP"}) << log().toStdString();
        EXPECT_EQ(modem.lineRate(), 460800);
        EXPECT_EQ(worker->m_nAtPhase, 10);
        EXPECT_EQ(worker->m_nMpuResetRetry, reopens);
        EXPECT_EQ(logCount(QStringLiteral(" Port Open Success\n")), 1);
        EXPECT_TRUE(worker->hasTimer(IDT_BOOT_LOADER_TIMER_TEMP));
        EXPECT_FALSE(worker->hasTimer(IDT_CONNECT_RESPONSE));
    }
    PtyPeer modem;
};

TEST_F(Restart, PortErrorFiveInTheDownloadRequestReopensAndAsksAgain)
{
    worker->m_nAtPhase = 11;
    // The lost port's reader may queue several errors before the engine gets to them.
    postTogether({{WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, 5},
                  {WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, 5},
                  {WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, 5}});
    expectRequestRepeated(1);
    EXPECT_EQ(logCount(QStringLiteral("mpu_reset detect, retry [%1] port open [460800]\n").arg(modem.path())), 1);
    EXPECT_FALSE(log().contains(QStringLiteral("T: AT+UPAPP")));  // no TX line after a re-open
    EXPECT_FALSE(log().contains(QStringLiteral("IDT_CONNECT_RESPONSE timer set")));
}

TEST_F(Restart, ReopenInPhaseTenProbesAtTheRateInUse)
{
    worker->m_nAtPhase = 10;
    outwaitTimers(attemptTimers);
    comEvent(WM_PORT_COMM_ERROR, 5);
    ASSERT_TRUE(modem.waitForCommands(1)) << log().toStdString();
    ASSERT_TRUE(waitLog(QStringLiteral("IDT_CONNECT_RESPONSE timer set")));
    sync();
    EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT"});
    EXPECT_TRUE(log().contains(QStringLiteral("T: AT\n")));
    EXPECT_EQ(worker->m_nAtPhase, 0);
}

TEST_F(Restart, EleventhRestartOfARunEndsItWithUpgradeFailed)
{
    worker->m_nAtPhase = 11;
    worker->m_nMpuResetRetry = 10;
    comEvent(WM_PORT_COMM_ERROR, 5);
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_UPGRADE_FAILED));
    EXPECT_FALSE(log().contains(QStringLiteral("mpu_reset detect")));
    EXPECT_FALSE(log().contains(QStringLiteral("Port Open")));
    EXPECT_EQ(worker->m_nMpuResetRetry, 0);
    EXPECT_EQ(worker->m_nAtPhase, 0);
}

// The port is away after the restart (a USB adapter re-enumerating): the re-open is tried
// again after the attempt timer and the pause, at the rate of the download request, and
// each try counts as a re-open.
TEST_F(Restart, FailedReopenIsTriedAgainAtTheSameRateUntilThePortIsBack)
{
    const QString link = imageDir.filePath(QStringLiteral("ttyWQ0"));
    worker->m_strPortName = link;
    worker->m_nAtPhase = 11;
    worker->m_nAtRetryCount = 1;  // reached at 460800: the next connect attempt would be at 115200
    outwaitTimers(attemptTimers);
    comEvent(WM_PORT_COMM_ERROR, 5);
    for (int reopen = 1; reopen <= 4; ++reopen) {
        SCOPED_TRACE(reopen);
        ASSERT_TRUE(waitLog(QStringLiteral("Port Open fail"), reopen)) << log().toStdString();
        sync();
        EXPECT_EQ(worker->m_nMpuResetRetry, reopen);
        EXPECT_EQ(retries(), reopen - 1);
        EXPECT_TRUE(worker->hasTimer(IDT_CONNECT_RESPONSE));
        expire(IDT_CONNECT_RESPONSE);
        EXPECT_TRUE(worker->hasTimer(IDT_WAIT_COM_RESTORE));
        if (reopen == 4) {
            ASSERT_TRUE(QFile::link(modem.path(), link));
        }
        expire(IDT_WAIT_COM_RESTORE);
    }
    expectRequestRepeated(5);
    EXPECT_EQ(worker->m_nAtRetryCount, 1);
    EXPECT_EQ(logCount(QStringLiteral("baud[460800] Port Open fail")), 4);
    EXPECT_EQ(logCount(QStringLiteral("baud[460800] Port Open Success")), 1);
    EXPECT_EQ(logCount(QStringLiteral("baud[115200]")), 0);
    EXPECT_EQ(logCount(QStringLiteral("mpu_reset detect, retry [%1] port open [460800]\n").arg(link)), 1);
    EXPECT_EQ(logCount(QStringLiteral("mpu_reset retry [%1] port open [460800]\n").arg(link)), 4);
    EXPECT_EQ(lineColour(QStringLiteral("mpu_reset retry")), colourOf(LOG_COLOR_NORMAL));
    EXPECT_FALSE(log().contains(QStringLiteral("IDT_CONNECT_RESPONSE Timer set")));
    EXPECT_FALSE(worker->hasTimer(IDT_WAIT_COM_RESTORE));
}

TEST_F(Restart, ReopenBeyondTheTenthOfARunEndsItWithUpgradeFailed)
{
    worker->m_strPortName = imageDir.filePath(QStringLiteral("gone"));
    worker->m_nAtPhase = 11;
    worker->m_nMpuResetRetry = 10;  // the tenth re-open has failed
    expire(IDT_WAIT_COM_RESTORE);
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_UPGRADE_FAILED));
    EXPECT_EQ(retries(), 0);
    EXPECT_FALSE(log().contains(QStringLiteral("Port Open")));
    EXPECT_EQ(worker->m_nAtPhase, 0);
    EXPECT_FALSE(worker->hasTimer(IDT_CONNECT_RESPONSE));
}

// The boot-loader timer's fifth expiry ends the run while the re-open after a restart is
// still on its way: its result, and any error of that port, come too late for the run.
TEST_F(Restart, OpenResultAfterTheRunHasEndedIsDropped)
{
    modem.setResponder([](const std::string&, int) { return std::string("OK\r\n"); });
    worker->m_nAtPhase = 11;
    worker->m_nBootLoaderRetry = CUpgradeWorker::kBootLoaderRetries;
    postTogether({{WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, 5}, {WM_TIMER, IDT_BOOT_LOADER_TIMER_TEMP, 0}});
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_UPGRADE_FAILED));
    const int messages = int(dlg.messages.size());
    const qsizetype end = log().indexOf(QStringLiteral("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[146]"));
    ASSERT_GE(end, 0);
    // The re-open is the serial object's last open; the box was sent after it began.
    const std::shared_ptr<CComThread> reopen = g_pPortThread;
    ASSERT_TRUE(reopen && spinUntil([&] { return reopen->HasEnded(); })) << log().toStdString();
    comEvent(WM_PORT_COMM_ERROR, 5);

    for (UINT_PTR id : {IDT_BOOT_LOADER_TIMER_TEMP, IDT_CONNECT_RESPONSE, IDT_WAIT_COM_RESTORE, IDT_SETUP_RESPONSE,
                        IDT_WRITE_RESPONSE, IDT_PORT_SEARCH, IDT_FINISH_RESPONSE})
        EXPECT_FALSE(worker->hasTimer(id)) << id;
    EXPECT_EQ(worker->m_com.m_hComm.load(), INVALID_HANDLE_VALUE);
    // A probe would be on the line within milliseconds; give it a second.
    EXPECT_FALSE(modem.waitForCommands(1, 1000)) << modem.commands().front();
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(int(dlg.messages.size()), messages + 1);  // the flush marker alone
    EXPECT_EQ(worker->m_nAtPhase, 0);
    EXPECT_EQ(worker->m_nMpuResetRetry, 0);
    EXPECT_FALSE(log().contains(QStringLiteral("T: ")));
    EXPECT_TRUE(QSettings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader")).childGroups().isEmpty());
}

}  // namespace
