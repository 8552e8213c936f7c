// The port scan over the candidate ports of a fixture registry, with modems played over real
// ptys: no port at all, one modem among a dead port, two modems, and a start without a
// configured port that connects to the one modem found among a silent port.
#include "tests/engine/engine_harness.h"
#include "tools/fwimage.h"

#include <QRegularExpression>

#include <algorithm>
#include <iterator>
#include <memory>
#include <ostream>

namespace {

using namespace harness;

const QString kMap = QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM");
const QString kFtdiEnum = QStringLiteral("SYSTEM\\CurrentControlSet\\services\\FTSER2K\\Enum");
const QString kEnum = QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\");

// Every port is in the serial-port map and belongs to the FTDI driver.
std::shared_ptr<platform::RegistrySource> ftdiPorts(const QStringList& ports)
{
    platform::RegistryTree tree;
    tree.key(kMap);
    tree.key(kFtdiEnum);
    for (int i = 0; i < ports.size(); ++i) {
        const QString instance = QStringLiteral("FTDIBUS\\VID_0403+PID_6001+SCAN%1\\0000").arg(i);
        tree.setString(kMap, QStringLiteral("\\Device\\VCP%1").arg(i), ports.at(i));
        tree.setString(kFtdiEnum, QString::number(i), instance);
        tree.setString(kEnum + instance + QStringLiteral("\\Device Parameters"), QStringLiteral("PortName"),
                       ports.at(i));
    }
    tree.setDword(kFtdiEnum, QStringLiteral("Count"), DWORD(ports.size()));
    tree.setDword(kFtdiEnum, QStringLiteral("NextInstance"), DWORD(ports.size()));
    return platform::MakeFixtureRegistry(std::move(tree));
}

// Answers the probe and the hardware-version question like the modem does.
std::string modemAnswer(const std::string& command, int)
{
    if (command == "AT+CEXT=1" || command == "AT")
        return "OK\r\n";
    if (command == "at+hwver")
        return "+HWVER: SC0A1234567 V12.3.45\r\nOK\r\n";
    return {};
}

QByteArray smallImage()
{
    fwimage::Layout layout;
    layout.size = fwimage::kBootloaderArea + 0x10000;
    return fwimage::build(layout);
}

// The engine starts only once the test has made its ports and listed them in the registry.
class PortScan : public EngineTest {
protected:
    void SetUp() override {}

    void boot(const QStringList& ports)
    {
        useOwnSettings();
        view = std::make_unique<platform::RegistryView>(ftdiPorts(ports));
        startEngine(dlg, view.get());
    }

    void TearDown() override
    {
        EngineTest::TearDown();
        proc = nullptr;
        view.reset();
    }

    // The probes of these ports end with the modem's answer alone, however busy the machine
    // is; any other port's probe keeps its 500 ms.
    void probesAwaitTheAnswersOf(const QStringList& modems)
    {
        outwaitTimers([w = worker, modems](UINT_PTR id) { return id == IDT_PORT_SEARCH && modems.contains(w->m_strPortName); });
    }

    void scanStart()
    {
        useImage(smallImage());
        worker->m_bUseConfiguredPort = false;
        start();
    }

    // The ports in probe order, from the "TRY" lines.
    QStringList tried() const
    {
        QStringList out;
        const QRegularExpression re(QStringLiteral("TRY (\\S+)\n"));
        for (auto it = re.globalMatch(log()); it.hasNext();)
            out << it.next().captured(1);
        return out;
    }
    std::vector<int> probeRates() const
    {
        std::vector<int> out;
        const QRegularExpression re(QStringLiteral(R"((\d+) = m_nCurConnectRetry:\[\d+\] m_comport_count:\[\d+\] \n)"));
        for (auto it = re.globalMatch(log()); it.hasNext();)
            out.push_back(it.next().captured(1).toInt());
        return out;
    }
    // Probes that ended with the modem's answer, each stopping its probe timer first.
    int answeredProbes() const
    {
        static const QRegularExpression re(
            QStringLiteral(R"(IDT_PORT_SEARCH timer kill\n\[[^\]]*\] AT_PARSING__HWVER_OK - WM_USER_PROG_PROC 2 occur)"));
        int n = 0;
        for (auto it = re.globalMatch(log()); it.hasNext(); it.next())
            ++n;
        return n;
    }
    std::vector<LPARAM> progress() const
    {
        std::vector<LPARAM> out;
        for (const Message& m : dlg.all(WM_USER_PROG_PROC))
            out.push_back(m.lParam);
        return out;
    }

    std::unique_ptr<platform::RegistryView> view;
};

struct EmptyCase {
    const char* name;
    bool byStart;       // a start without a configured port, else a device check
    LPARAM disconnect;  // the id the disconnect logs
};

void PrintTo(const EmptyCase& c, std::ostream* os)
{
    *os << c.name;
}

class PortScanWithoutPorts : public PortScan, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(PortScanWithoutPorts, EndsAtTheFirstStepWithNoDevice)
{
    const EmptyCase& c = GetParam();
    boot({});
    if (c.byStart)
        scanStart();
    else
        post(WM_USER_DEVICE_CHECK, 0, 0);
    ASSERT_TRUE(dlg.waitFor(WM_USER_DEVICE_COUNT, 0, 0)) << log().toStdString();
    sync();

    EXPECT_EQ(dlg.count(WM_USER_PROG_SETUP, 0, CHECK_COM_PORT_PART), 1);
    EXPECT_EQ(progress(), (std::vector<LPARAM>{0}));
    EXPECT_EQ(logCount(QStringLiteral("WM_USER_PROG_SETUP CHECK_COM_PORT_PART occur[0]\n")), 1);
    EXPECT_EQ(logCount(QStringLiteral("com_port_test() - WM_USER_PROG_PROC occur[0]\n")), 1);
    EXPECT_EQ(logCount(QStringLiteral("port search complete\n")), 1);
    EXPECT_EQ(logCount(QStringLiteral("wq3850_count = [0]\n")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[%1]\n").arg(c.disconnect)), 1);
    EXPECT_TRUE(tried().isEmpty());
    // -1 sends the window nothing; 0 only re-enables its controls.
    EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL, BTN_ENABLE, 0), c.disconnect == 0 ? 1 : 0);
    EXPECT_EQ(dlg.count(WM_USER_STATIC_LOG_CTRL, 0, IDS_INITIALIZING), c.byStart ? 1 : 0);
    EXPECT_EQ(dlg.count(WM_USER_DEVICE_COUNT), 1);
    EXPECT_FALSE(worker->m_bDeviceFound);
    // The count is sent after the disconnect has reset the run.
    EXPECT_FALSE(worker->m_bDirectMode);
    EXPECT_FALSE(worker->hasTimer(IDT_PORT_SEARCH));
    EXPECT_FALSE(worker->hasTimer(IDT_WAIT_COM_RESTORE));
}

INSTANTIATE_TEST_SUITE_P(Starts, PortScanWithoutPorts,
                         ::testing::Values(EmptyCase{"DeviceCheck", false, -1}, EmptyCase{"Start", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dead port and one modem: six passes over both, the modem found at the last pass's rate
// and no connection made.
TEST_F(PortScan, DeviceCheckFindsTheOneModem)
{
    PtyPeer modem;
    ASSERT_TRUE(modem.ok());
    modem.setResponder(modemAnswer);
    const QString dead = imageDir.filePath(QStringLiteral("no-such-port"));
    boot({dead, modem.path()});
    probesAwaitTheAnswersOf({modem.path()});
    const QString connectSet = QStringLiteral("IDT_CONNECT_RESPONSE timer set");

    post(WM_USER_DEVICE_CHECK, 0, 0);
    ASSERT_TRUE(dlg.waitFor(WM_USER_DEVICE_COUNT, 1, 0, 20000)) << log().toStdString();
    sync();

    ASSERT_EQ(worker->m_portList.size(), 2);
    const QStringList order{worker->m_portList.at(0).port, worker->m_portList.at(1).port};
    const int modemIndex = order.indexOf(modem.path());
    ASSERT_GE(modemIndex, 0);
    EXPECT_TRUE(worker->m_portList.at(modemIndex).found);
    EXPECT_EQ(worker->m_portList.at(modemIndex).baud, 460800);
    EXPECT_FALSE(worker->m_portList.at(1 - modemIndex).found);

    EXPECT_EQ(dlg.count(WM_USER_PROG_SETUP, 2, CHECK_COM_PORT_PART), 1);
    EXPECT_EQ(tried(), order + order + order + order + order + order);
    EXPECT_EQ(probeRates(), (std::vector<int>{115200, 115200, 460800, 460800, 115200, 115200, 460800, 460800, 115200,
                                              115200, 460800, 460800}));
    // Each step shows its position, each probe its end: every probe advanced the step once.
    std::vector<LPARAM> expected;
    for (LPARAM s = 0; s < 12; ++s)
        expected.insert(expected.end(), {s, s});
    expected.push_back(12);
    EXPECT_EQ(progress(), expected);
    EXPECT_EQ(logCount(QStringLiteral("AT_PARSING__HWVER_OK - WM_USER_PROG_PROC 2 occur")), 6);
    EXPECT_EQ(answeredProbes(), 6);
    EXPECT_EQ(logCount(QStringLiteral("WM_PORT_OPEN_CONTROL - WM_USER_PROG_PROC 1 occur")), 6);

    const std::vector<std::string> probes = modem.commands();
    EXPECT_EQ(std::count(probes.begin(), probes.end(), "AT+CEXT=1"), 3);
    EXPECT_EQ(std::count(probes.begin(), probes.end(), "AT"), 3);
    EXPECT_EQ(std::count(probes.begin(), probes.end(), "at+hwver"), 6);

    EXPECT_TRUE(worker->m_bDeviceFound);
    EXPECT_FALSE(worker->m_bDeviceCheckOnly);
    EXPECT_TRUE(worker->m_bDirectMode);
    EXPECT_EQ(worker->m_strPortName, modem.path());
    EXPECT_EQ(worker->m_nBaudRate, 460800);
    EXPECT_EQ(worker->m_com.m_hComm.load(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(log().contains(connectSet));
    EXPECT_FALSE(log().contains(QStringLiteral("wq3850_count")));
    EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL), 0);
    EXPECT_FALSE(worker->hasTimer(IDT_PORT_SEARCH));
    EXPECT_FALSE(worker->hasTimer(IDT_WAIT_COM_RESTORE));
}

TEST_F(PortScan, TwoModemsAreCountedAndTheRunEnds)
{
    PtyPeer first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    first.setResponder(modemAnswer);
    second.setResponder(modemAnswer);
    boot({first.path(), second.path()});
    probesAwaitTheAnswersOf({first.path(), second.path()});

    scanStart();
    ASSERT_TRUE(dlg.waitFor(WM_USER_DEVICE_COUNT, 2, 0, 20000)) << log().toStdString();
    sync();

    const QStringList order = tried();
    ASSERT_EQ(order.size(), 12);
    EXPECT_EQ(answeredProbes(), 12);
    EXPECT_EQ(logCount(QStringLiteral("wq3850_count = [2]\n")), 1);
    EXPECT_EQ(logCount(QStringLiteral("Disconnect() : WM_USER_BTN_CTRL BTN_ENABLE occur[0]\n")), 1);
    EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL, BTN_ENABLE, 0), 1);
    EXPECT_EQ(dlg.count(WM_USER_STATIC_LOG_CTRL, 0, IDS_INITIALIZING), 13);
    EXPECT_EQ(dlg.count(WM_USER_DEVICE_COUNT), 1);
    // The later of the two in the list wins; the count follows the disconnect.
    EXPECT_EQ(worker->m_strPortName, order.at(1));
    EXPECT_EQ(dlg.all(WM_USER_BTN_CTRL).back().wParam, BTN_ENABLE);
    const std::vector<Message>& all = dlg.messages;
    const auto enable = std::find_if(all.begin(), all.end(), [](const Message& m) {
        return m.msg == WM_USER_BTN_CTRL && m.wParam == BTN_ENABLE;
    });
    const auto count = std::find_if(all.begin(), all.end(), [](const Message& m) {
        return m.msg == WM_USER_DEVICE_COUNT;
    });
    EXPECT_LT(std::distance(all.begin(), enable), std::distance(all.begin(), count));
    EXPECT_FALSE(worker->m_bDeviceFound);
    EXPECT_FALSE(log().contains(QStringLiteral("IDT_CONNECT_RESPONSE timer set")));
    EXPECT_TRUE(worker->m_portList.isEmpty());
}

// A silent port costs its probe's 500 ms; the one modem then gets the start's attempts.
TEST_F(PortScan, StartConnectsToTheOneModemFound)
{
    PtyPeer silent, modem;
    ASSERT_TRUE(silent.ok() && modem.ok());
    modem.setResponder(modemAnswer);
    boot({silent.path(), modem.path()});
    probesAwaitTheAnswersOf({modem.path()});

    scanStart();
    ASSERT_TRUE(waitLog(QStringLiteral("port search complete\n"), 1, 25000)) << log().toStdString();
    ASSERT_TRUE(waitLog(QStringLiteral("IDT_CONNECT_RESPONSE Timer set\n"))) << log().toStdString();
    sync();

    EXPECT_EQ(logCount(QStringLiteral("IDT_PORT_SEARCH timer expire\n")), 6);
    EXPECT_EQ(logCount(QStringLiteral("AT_PARSING__HWVER_OK - WM_USER_PROG_PROC 2 occur")), 6);
    EXPECT_EQ(answeredProbes(), 6);
    EXPECT_EQ(tried().size(), 12);
    EXPECT_EQ(silent.commands().size(), 6u);
    EXPECT_EQ(dlg.count(WM_USER_DEVICE_COUNT), 0);
    EXPECT_EQ(dlg.count(WM_USER_PROG_SETUP, 2, CHECK_COM_PORT_PART), 1);
    EXPECT_FALSE(log().contains(QStringLiteral("wq3850_count")));
    EXPECT_TRUE(worker->m_bDirectMode);
    EXPECT_EQ(worker->m_strPortName, modem.path());
    // The first attempt opens the modem's port again, at 115200 as every first attempt.
    const qsizetype end = log().indexOf(QStringLiteral("port search complete\n"));
    const QString opened = CUpgradeWorker::DisplayPortName(modem.path()) + QStringLiteral(" , baud[115200] Port Open Success");
    EXPECT_TRUE(spinUntil([&] { return logSince(end).contains(opened); })) << logSince(end).toStdString();
    EXPECT_TRUE(modem.waitForCommands(14));
    EXPECT_EQ(modem.commands().at(12), "AT+CEXT=1");
}

// The hardware answer marks entry step mod count; a count of 0 or beyond the list (a list
// emptied by a disconnect) must mark nothing rather than divide by zero or index past it.
TEST_F(PortScan, MarkStaysInsideTheList)
{
    struct Case {
        int count, listed, step, marked;  // marked: -1 for none
    };
    const Case cases[] = {{2, 2, 3, 1}, {2, 2, 10, 0}, {0, 1, 0, -1}, {0, 0, 5, -1}, {3, 1, 2, -1}, {3, 1, 3, 0}};
    boot({});
    for (const Case& c : cases) {
        worker->m_portList.clear();
        for (int i = 0; i < c.listed; ++i)
            worker->m_portList.append({false, QStringLiteral("port%1").arg(i), 0});
        worker->m_comport_count = c.count;
        worker->m_nCurConnectRetry = c.step;
        worker->m_nBaudRate = 460800;
        worker->MarkScannedPort();
        for (int i = 0; i < c.listed; ++i) {
            EXPECT_EQ(worker->m_portList.at(i).found, i == c.marked) << c.count << " " << c.step << " " << i;
            EXPECT_EQ(worker->m_portList.at(i).baud, i == c.marked ? 460800 : 0);
        }
    }
    worker->m_portList.clear();
}

}  // namespace
