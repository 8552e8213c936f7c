// The start of an upgrade and its connect attempts: the option bits, the order of the
// start's messages, a start whose image cannot be loaded, ten attempts that find no port,
// the port choice (rate, flow control) reaching the attempts on a real pty, and port names
// logged as they are.
#include "tests/engine/engine_harness.h"
#include "tools/fwimage.h"

#include <QElapsedTimer>
#include <QRegularExpression>

namespace {

using namespace harness;

QByteArray smallImage()
{
    fwimage::Layout layout;
    layout.size = fwimage::kBootloaderArea + 0x10000;
    return fwimage::build(layout);
}

struct OptionCase {
    LPARAM lParam;
    int bootloader, stack, upgrade;
};

class StartOptions : public EngineTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(StartOptions, LowByteBitsBecomeTheForcedOptions)
{
    const OptionCase& c = GetParam();
    worker->m_nForcedBootloader = worker->m_nForcedStack = worker->m_nForcedUpgrade = 1 - c.bootloader;
    start(c.lParam);  // no image chosen: the start ends at the load
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_INCOMPATIBLE_BINARY));
    sync();
    EXPECT_EQ(worker->m_nForcedBootloader, c.bootloader);
    EXPECT_EQ(worker->m_nForcedStack, c.stack);
    EXPECT_EQ(worker->m_nForcedUpgrade, c.upgrade);
}

INSTANTIATE_TEST_SUITE_P(Bits, StartOptions,
                         ::testing::Values(OptionCase{6, 1, 1, 0}, OptionCase{1, 0, 0, 1}, OptionCase{7, 1, 1, 1},
                                           OptionCase{0x104, 1, 0, 0}, OptionCase{0x100, 0, 0, 0},
                                           OptionCase{0xF8, 0, 0, 0}));

TEST_F(EngineTest, StartWhoseImageFailsToLoadOpensNothing)
{
    worker->m_strFilePath = imageDir.filePath(QStringLiteral("missing.bin"));
    choosePort(QStringLiteral("/dev/null-port"), 460800);
    worker->m_nBaudRate = 9600;
    start();
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_INCOMPATIBLE_BINARY));
    ASSERT_TRUE(dlg.flush());
    sync();

    std::vector<UINT> order;
    for (const Message& m : dlg.messages)
        if (m.msg == WM_USER_BTN_CTRL || m.msg == WM_USER_STATIC_LOG_CTRL)
            order.push_back(m.msg);
    // Disabled first; the load's own box, then 57361, come last.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], WM_USER_BTN_CTRL);
    EXPECT_EQ(order[1], WM_USER_STATIC_LOG_CTRL);
    EXPECT_EQ(dlg.messages.back().msg, DlgRecorder::kMarker);
    EXPECT_EQ(dlg.all(WM_USER_BTN_CTRL).front().wParam, BTN_DISABLE);
    EXPECT_EQ(dlg.all(WM_USER_BTN_CTRL).back().lParam, LPARAM(IDS_INCOMPATIBLE_BINARY));
    EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL, BTN_DISABLE, 0), 1);
    EXPECT_EQ(dlg.count(WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS), 1);
    EXPECT_EQ(dlg.count(WM_USER_PROG_SETUP), 0);
    EXPECT_FALSE(log().contains(QStringLiteral("Port Open")));
    EXPECT_FALSE(log().contains(QStringLiteral("Disconnect()")));
    EXPECT_TRUE(worker->m_bUpgradeStarted);
    EXPECT_EQ(worker->m_nBaudRate, 460800);
    EXPECT_EQ(worker->m_com.m_hNotifyWnd.load(), hwnd);
    EXPECT_TRUE(log().contains(QStringLiteral("file path : ") + worker->m_strFilePath + QStringLiteral("\n")));
    EXPECT_TRUE(log().contains(QStringLiteral("file size : 0 byte\n")));
    EXPECT_TRUE(log().contains(QStringLiteral("WM_USER_STATIC_LOG_CTRL IDS_INIT_IN_PROGRESS occur\n")));
}

// Real periods: ten attempts of 1000 ms and 400 ms each.
TEST_F(EngineTest, TenAttemptsWithoutAPortEndWithConnectFailed)
{
    useImage(smallImage());
    choosePort(QString());  // Start without a port setup
    QElapsedTimer timer;
    timer.start();
    start();
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_CONNECT_FAILED, 25000)) << log().toStdString();
    const qint64 took = timer.elapsed();
    sync();
    EXPECT_GE(took, 9 * 1400);

    EXPECT_EQ(dlg.count(WM_USER_PROG_SETUP, 3, UPGRADE_PART), 1);
    std::vector<int> bauds;
    const QRegularExpression failed(QStringLiteral(R"(baud\[(\d+)\] Port Open fail err-code\[\d+\])"));
    for (auto it = failed.globalMatch(log()); it.hasNext();)
        bauds.push_back(it.next().captured(1).toInt());
    EXPECT_EQ(bauds, (std::vector<int>{115200, 460800, 115200, 460800, 115200, 460800, 115200, 460800, 115200,
                                       460800}));
    EXPECT_EQ(logCount(QStringLiteral("IDT_CONNECT_RESPONSE Timer set\n")), 10);
    EXPECT_EQ(logCount(QStringLiteral("AT reTranmit Counter overflow\n")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Upgrade procedure fail..\n")), 1);
    EXPECT_EQ(worker->m_nAtRetryCount, 0);
    EXPECT_FALSE(worker->m_bUpgradeStarted);
    EXPECT_FALSE(worker->hasTimer(IDT_CONNECT_RESPONSE));
    EXPECT_FALSE(worker->hasTimer(IDT_WAIT_COM_RESTORE));
}

TEST_F(EngineTest, PortChoiceReachesEveryAttempt)
{
    PtyPeer modem;  // never answers
    ASSERT_TRUE(modem.ok());
    const int baud = 460800;
    worker->SelectPort(modem.path(), &baud, true);
    EXPECT_TRUE(log().contains(QStringLiteral("Select [%1,460800] HWflowctl[ON]\n").arg(modem.path())));
    EXPECT_EQ(worker->m_strPortName, modem.path());
    EXPECT_EQ(worker->m_nSelectedBaud, 460800);
    EXPECT_TRUE(worker->m_bHwFlow);
    EXPECT_TRUE(worker->m_bUseConfiguredPort);

    useImage(smallImage());
    outwaitTimers(attemptTimers);
    start();
    // First attempt at 115200 with the probe of that rate; once it and its pause have run
    // out (delivered here, so that no third attempt comes while the test looks), the second
    // at 460800.
    ASSERT_TRUE(modem.waitForCommands(1));
    EXPECT_EQ(modem.lineRate(), 115200);
    sync();
    expire(IDT_CONNECT_RESPONSE);
    expire(IDT_WAIT_COM_RESTORE);
    ASSERT_TRUE(modem.waitForCommands(2)) << log().toStdString();
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+CEXT=1", "AT"}));
    EXPECT_EQ(modem.lineRate(), 460800);
    sync();
    EXPECT_EQ(worker->m_com.m_nCtsFlow, 1);
    EXPECT_EQ(worker->m_nAtRetryCount, 1);
    // The expired attempt closed its port before the next one.
    EXPECT_EQ(logCount(CUpgradeWorker::DisplayPortName(modem.path()) + QStringLiteral(" Port Closed\n")), 1);
}

// A port name is text like any other: placeholders in it are not filled in by the values
// that follow it in a line.
TEST_F(EngineTest, PortNamesWithPlaceholdersAreLoggedAsTheyAre)
{
    PtyPeer modem;
    ASSERT_TRUE(modem.ok());
    const QString port = imageDir.filePath(QStringLiteral("tty%2%1"));
    ASSERT_TRUE(QFile::link(modem.path(), port));
    const QString missing = imageDir.filePath(QStringLiteral("gone%3%2"));
    useImage(smallImage());

    int baud = 115200;
    worker->SelectPort(missing, &baud, false);
    EXPECT_TRUE(log().contains(QStringLiteral("Select [") + missing + QStringLiteral(",115200] HWflowctl[OFF]\n")))
        << log().toStdString();
    worker->m_nAtRetryCount = CUpgradeWorker::kConnectAttempts - 1;  // one attempt, at 460800
    start();
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_CONNECT_FAILED)) << log().toStdString();
    EXPECT_TRUE(log().contains(missing + QStringLiteral(" , baud[460800] Port Open fail err-code[2]\n")))
        << log().toStdString();

    worker->SelectPort(port, &baud, false);
    start();
    ASSERT_TRUE(waitLog(port + QStringLiteral(" , baud[115200] Port Open Success\n"))) << log().toStdString();
}

}  // namespace
