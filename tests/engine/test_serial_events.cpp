// The serial object's events at the engine: the drain limit per receive event, cable loss
// by DSR outside the modem's restart, the re-open after the modem's restart (port error 5)
// with its limit, the open result's probe, and the codes that do nothing.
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
        worker->m_com.m_hNotifyWnd = hwnd;
    }
    PtyPeer modem;
};

TEST_F(Restart, PortErrorFiveInTheDownloadRequestReopensAndAsksAgain)
{
    worker->m_nAtPhase = 11;
    // The lost port's reader may queue several errors before the engine gets to them.
    post(WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, 5);
    post(WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, 5);
    comEvent(WM_PORT_COMM_ERROR, 5);
    ASSERT_TRUE(modem.waitForCommands(1)) << log().toStdString();
    ASSERT_TRUE(waitLog(QStringLiteral("IDT_BOOT_LOADER_TIMER_TEMP timer set")));
    sync();
    EXPECT_EQ(modem.commands(), std::vector<std::string>{"AT+UPAPP"});
    EXPECT_EQ(modem.lineRate(), 460800);
    EXPECT_EQ(worker->m_nAtPhase, 10);
    EXPECT_EQ(worker->m_nMpuResetRetry, 1);
    EXPECT_EQ(logCount(QStringLiteral("mpu_reset detect, retry [%1] port open [460800]\n").arg(modem.path())), 1);
    EXPECT_EQ(logCount(QStringLiteral(" Port Open Success\n")), 1);
    EXPECT_FALSE(log().contains(QStringLiteral("T: AT+UPAPP")));  // no TX line after a re-open
    EXPECT_FALSE(log().contains(QStringLiteral("IDT_CONNECT_RESPONSE timer set")));
    EXPECT_TRUE(worker->hasTimer(IDT_BOOT_LOADER_TIMER_TEMP));
}

TEST_F(Restart, ReopenInPhaseTenProbesAtTheRateInUse)
{
    worker->m_nAtPhase = 10;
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

}  // namespace
