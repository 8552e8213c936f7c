/*
 * Tests how PortDiscovery::SearchComPorts finds the ports that are both in the serial-port map and
 * named by an FTDI device, first over registry fixtures built in a RegistryTree, then over a fake
 * sysfs tree read through the live registry. Each fixture test fills the tree with the helpers,
 * then run() wraps it in a RegistryView, builds the discovery object and searches. RecordingSink
 * keeps every logged line with a colour prefix, so most tests compare the whole log in order.
 * TearDown checks that every key the search opened was closed again.
 */
#include "engine/port_discovery.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace platform;

// Lets gtest print QString values in failure messages as quoted text; it sits outside the
// anonymous namespace so that argument-dependent lookup from inside gtest can find it for QString.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Registry paths the fixtures write under: the serial-port map, the prefix of driver service keys
// and the prefix of device instances.
const QString kMap = QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM");
const QString kServices = QStringLiteral("SYSTEM\\CurrentControlSet\\services\\");
const QString kEnum = QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\");
// The FTDI bus branch below Enum, which the bus walk enters device by device when it does not open
// instances by path.
const QString kBus = kEnum + QStringLiteral("FTDIBUS\\");

// Records each line as text so tests can compare whole log sequences, colour included.
class RecordingSink : public LogSink {
public:
    void Log(const QString& text, COLORREF colour, int kind) override
    {
        // "N " normal, "E " error colour, anything else shown with its number.
        QString prefix = colour == LOG_COLOR_NORMAL  ? QStringLiteral("N ")
                         : colour == LOG_COLOR_ERROR ? QStringLiteral("E ")
                                                     : QStringLiteral("0x%1 ").arg(colour, 6, 16, QLatin1Char('0'));
        // Only lines of a kind other than LOG_KIND_MSG carry the extra tag, so expected lists for
        // ordinary messages stay as plain "N " or "E " lines.
        if (kind != LOG_KIND_MSG)
            prefix += QStringLiteral("kind%1 ").arg(kind);
        lines << prefix + text;
    }
    QStringList lines;
};

// Each port becomes a value named \Device\VCP<i>, in list order; the key is created even when
// ports is empty.
void addMap(RegistryTree& tree, const QStringList& ports)
{
    tree.key(kMap);
    for (int i = 0; i < ports.size(); ++i)
        tree.setString(kMap, QStringLiteral("\\Device\\VCP%1").arg(i), ports.at(i));
}

// The driver's Enum subkey: numbered paths and its two counters.
void addServicePaths(RegistryTree& tree, const QString& service, const QStringList& paths)
{
    const QString key = kServices + service + QStringLiteral("\\Enum");
    tree.key(key);
    for (int i = 0; i < paths.size(); ++i)
        tree.setString(key, QString::number(i), paths.at(i));
    // Both counters equal the number of paths; the search passes over these two values rather than
    // taking them as paths.
    tree.setDword(key, QStringLiteral("Count"), DWORD(paths.size()));
    tree.setDword(key, QStringLiteral("NextInstance"), DWORD(paths.size()));
}

// A device instance below Enum with its Device Parameters\PortName.
void addPortName(RegistryTree& tree, const QString& instancePath, const QString& port)
{
    // The PortName value sits in the instance's Device Parameters subkey; that is where the walks
    // in these tests find the port's name.
    tree.setString(kEnum + instancePath + QStringLiteral("\\Device Parameters"), QStringLiteral("PortName"), port);
}

// n and e build an expected line in the sink's format: normal and error colour.
QString n(const QString& text)
{
    return QStringLiteral("N ") + text;
}

QString e(const QString& text)
{
    return QStringLiteral("E ") + text;
}

// Fixture: a test fills tree, calls run(), and inspects the sink, the returned count and the
// discovery object's lists.
class Discovery : public ::testing::Test {
protected:
    // The view is made only here, so the tree must be complete before the call; each call replaces
    // the view and the discovery object. Returns what SearchComPorts returns, the number of listed
    // ports.
    int run()
    {
        view = std::make_unique<RegistryView>(MakeFixtureRegistry(tree));
        discovery = std::make_unique<PortDiscovery>(sink, *view);
        return discovery->SearchComPorts();
    }
    // Port names of m_portList in list order.
    QStringList listed() const
    {
        QStringList out;
        for (const auto& info : discovery->m_portList)
            out << info.port;
        return out;
    }
    void TearDown() override
    {
        // Only checked when run() was called; a test that never searched has no view.
        if (view) {
            EXPECT_EQ(view->openKeyCount(), 0) << "a key was left open";
        }
    }

    RegistryTree tree;
    RecordingSink sink;
    std::unique_ptr<RegistryView> view;
    std::unique_ptr<PortDiscovery> discovery;
};

// Instance path under Enum that a service path value names and whose Device Parameters hold the
// port name.
const QString kPath = QStringLiteral("FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000");

// COM1 is in the map but no FTDI device names it, so only COM5 is listed; a listed port starts
// unmarked with baud 0.
TEST_F(Discovery, ServicePathsLeadToTheMatchingPort)
{
    addMap(tree, {"COM1", "COM5"});
    addServicePaths(tree, "FTSER2K", {kPath});
    addPortName(tree, kPath, "COM5");

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(sink.lines, (QStringList{
                              n("found COM1 port\n"),
                              n("found COM5 port\n"),
                              n("ADD FTDIPortPathInfo list - FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000\n"),
                              n("found in Registry, FTDI 1 port\n"),
                              n("FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000\n"),
                              e("@@ADD FTDI list - COM5\n"),
                              n("found FTDI 1 port\n"),
                              n("COM5\n"),
                              n("found match FTDI-current port COM5 port\n"),
                              n("search complete 1 port\n"),
                              n("COM5\n"),
                          }));
    ASSERT_EQ(discovery->m_portList.size(), 1);
    EXPECT_FALSE(discovery->m_portList[0].found);
    EXPECT_EQ(discovery->m_portList[0].port, QStringLiteral("COM5"));
    EXPECT_EQ(discovery->m_portList[0].baud, 0);
}

// The FTDI walk runs and logs as usual; with no serial map nothing can match, so the count is 0.
TEST_F(Discovery, WithoutTheSerialMapNothingIsListedButTheFtdiWalkStillLogs)
{
    addServicePaths(tree, "FTSER2K", {kPath});
    addPortName(tree, kPath, "COM5");

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(sink.lines, (QStringList{
                              n("ADD FTDIPortPathInfo list - FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000\n"),
                              n("found in Registry, FTDI 1 port\n"),
                              n("FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000\n"),
                              e("@@ADD FTDI list - COM5\n"),
                              n("found FTDI 1 port\n"),
                              n("COM5\n"),
                              n("search complete 0 port\n"),
                          }));
}

// With no service keys the bus walk logs each device without its instance suffix, logs Properties
// but does not enter it, so COM99 never appears.
TEST_F(Discovery, WithoutServiceKeysTheBusIsWalked)
{
    addMap(tree, {"COM5", "COM6"});
    addPortName(tree, "FTDIBUS\\VID_0403+PID_6001+AAAA\\0000", "COM5");
    // Not entered: Properties holds nothing the walk may use.
    tree.setString(kBus + "VID_0403+PID_6001+AAAA\\0000\\Properties", "PortName", "COM99");
    addPortName(tree, "FTDIBUS\\VID_0403+PID_6015+BBBB\\0000", "COM6");

    EXPECT_EQ(run(), 2);
    EXPECT_EQ(sink.lines, (QStringList{
                              n("found COM5 port\n"),
                              n("found COM6 port\n"),
                              n("found in Registry, FTDI 0 port\n"),
                              n("FTDIBUS\\VID_0403+PID_6001+AAAA\n"),
                              e("@@ADD FTDI list - COM5\n"),
                              n("Properties\n"),
                              n("FTDIBUS\\VID_0403+PID_6015+BBBB\n"),
                              e("@@ADD FTDI list - COM6\n"),
                              n("found FTDI 2 port\n"),
                              n("COM5\n"),
                              n("COM6\n"),
                              n("found match FTDI-current port COM5 port\n"),
                              n("found match FTDI-current port COM6 port\n"),
                              n("search complete 2 port\n"),
                              n("COM5\n"),
                              n("COM6\n"),
                          }));
}

TEST_F(Discovery, NoFtdiKeysAtAllFindsNothing)
{
    addMap(tree, {"COM1"});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(sink.lines, (QStringList{
                              n("found COM1 port\n"),
                              n("found in Registry, FTDI 0 port\n"),
                              n("found FTDI 0 port\n"),
                              n("search complete 0 port\n"),
                          }));
}

// The custom service key is read after FTSER2K and logged with its name; its counters are skipped
// though their names differ in case. The three paths include not-a-key, which yields no port, so
// two ports are found.
TEST_F(Discovery, CustomServiceKeyFollowsTheStandardOneAndSkipsItsCounters)
{
    const QString custom = QStringLiteral("FTDIBUS\\VID_1234+PID_0001+XYZA\\0000");
    addMap(tree, {"COM8", "COM5"});
    addServicePaths(tree, "FTSER2K", {kPath});
    // Other values of the service keys are taken as paths; one naming no key is passed over.
    tree.setString(kServices + "FTSER2K\\Parameters", "Flags", "not-a-key");
    tree.setString(kServices + "FTSER2K_RB_QZ\\Enum", "0", custom);
    tree.setDword(kServices + "FTSER2K_RB_QZ\\Enum", "COUNT", 1);
    tree.setDword(kServices + "FTSER2K_RB_QZ\\Enum", "nextinstance", 1);
    addPortName(tree, kPath, "COM5");
    addPortName(tree, custom, "COM8");

    EXPECT_EQ(run(), 2);
    EXPECT_EQ(sink.lines, (QStringList{
                              n("found COM8 port\n"),
                              n("found COM5 port\n"),
                              n("ADD FTDIPortPathInfo list - " + kPath + "\n"),
                              n("ADD FTDIPortPathInfo list - not-a-key\n"),
                              n("FTSER2K_RB_QZ\\Enum : \n"),
                              n("ADD FTDIPortPathInfo list - " + custom + "\n"),
                              n("found in Registry, FTDI 3 port\n"),
                              n(kPath + "\n"),
                              n("not-a-key\n"),
                              n(custom + "\n"),
                              e("@@ADD FTDI list - COM5\n"),
                              e("@@ADD FTDI list - COM8\n"),
                              n("found FTDI 2 port\n"),
                              n("COM5\n"),
                              n("COM8\n"),
                              n("found match FTDI-current port COM8 port\n"),
                              n("found match FTDI-current port COM5 port\n"),
                              n("search complete 2 port\n"),
                              n("COM8\n"),
                              n("COM5\n"),
                          }));
}

// Runs the same fixture with a given number of service paths.
class PathCount : public Discovery, public ::testing::WithParamInterface<int> {};

// Up to 255 paths the device instances are opened by path; beyond that the bus is walked,
// which also finds a device that no path names.
TEST_P(PathCount, ChoosesThePathWalkOrTheBusWalk)
{
    const int count = GetParam();
    QStringList paths;
    for (int i = 0; i < count; ++i)
        paths << QStringLiteral("FTDIBUS\\VID_0403+PID_6001+S%1A\\0000").arg(i);
    addMap(tree, {"COM5", "COM6"});
    addServicePaths(tree, "FTSER2K", paths);
    addPortName(tree, paths.first(), "COM5");
    addPortName(tree, "FTDIBUS\\VID_0403+PID_6001+BUSONLY\\0000", "COM6");

    // 255 paths or fewer: only the instances named by path are opened, so BUSONLY (COM6) stays
    // unseen; 256 switches to the bus walk, which finds both devices.
    const bool busWalk = count > 255;
    EXPECT_EQ(run(), busWalk ? 2 : 1);
    EXPECT_EQ(listed(), busWalk ? (QStringList{"COM5", "COM6"}) : (QStringList{"COM5"}));
    EXPECT_TRUE(sink.lines.contains(n(QStringLiteral("found in Registry, FTDI %1 port\n").arg(count))));
    EXPECT_EQ(sink.lines.contains(n("FTDIBUS\\VID_0403+PID_6001+BUSONLY\n")), busWalk);
}

// 255 and 256 sit on either side of the limit.
INSTANTIATE_TEST_SUITE_P(Limits, PathCount, ::testing::Values(1, 255, 256));

// map: the serial-map values; ftdi: PortNames of the FTDI devices; listed: the ports expected in
// m_portList, in order.
struct MatchCase {
    const char* name;
    QStringList map;
    QStringList ftdi;
    QStringList listed;
};

class Matching : public Discovery, public ::testing::WithParamInterface<MatchCase> {};

// Each FTDI name gets its own device under FTDIBUS and no service keys exist, so these cases use
// the bus walk.
TEST_P(Matching, FollowsTheSerialMapAndComparesExactly)
{
    const MatchCase& c = GetParam();
    addMap(tree, c.map);
    for (int i = 0; i < c.ftdi.size(); ++i)
        addPortName(tree, QStringLiteral("FTDIBUS\\DEV%1\\0000").arg(i), c.ftdi.at(i));

    EXPECT_EQ(run(), c.listed.size());
    EXPECT_EQ(listed(), c.listed);
    // The FTDI name list keeps every name read, duplicates included, as ftdi_name_twice shows.
    EXPECT_EQ(discovery->FTDIPortNameInfo, c.ftdi);
    int matchLines = 0;
    for (const QString& line : sink.lines)
        matchLines += line.startsWith(n("found match FTDI-current port "));
    // One match line per listed port, so a map name given twice is matched and logged twice.
    EXPECT_EQ(matchLines, c.listed.size());
}

// Matching is exact and case-sensitive, untrimmed, and follows the map's order and duplicates;
// names only the FTDI side knows are dropped.
INSTANTIATE_TEST_SUITE_P(
    Names, Matching,
    ::testing::Values(MatchCase{"case_differs", {"COM3"}, {"com3"}, {}},
                      MatchCase{"map_order_wins", {"COM5", "COM3"}, {"COM3", "COM5"}, {"COM5", "COM3"}},
                      MatchCase{"ftdi_name_twice", {"COM4"}, {"COM4", "COM4"}, {"COM4"}},
                      MatchCase{"map_name_twice", {"COM4", "COM1", "COM4"}, {"COM4"}, {"COM4", "COM4"}},
                      MatchCase{"ftdi_only_dropped", {"COM1"}, {"COM2"}, {}},
                      MatchCase{"nothing_trimmed", {"COM4"}, {"COM4 "}, {}},
                      MatchCase{"tty_names", {"ttyS0", "ttyUSB0"}, {"ttyUSB0"}, {"ttyUSB0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The instance key itself holds a PortName in another case, so its value COM7 is taken and Device
// Parameters (COM8) is not read.
TEST_F(Discovery, AKeyWithPortNameIsNotSearchedFurther)
{
    addMap(tree, {"COM7", "COM8"});
    const QString instance = kBus + "DEV\\0000";
    tree.setString(instance, "Driver", "{4d36e978}\\0001");
    tree.setString(instance, "portNAME", "COM7");  // any case
    tree.setString(instance + "\\Device Parameters", "PortName", "COM8");

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(discovery->FTDIPortNameInfo, QStringList{"COM7"});
    EXPECT_EQ(listed(), QStringList{"COM7"});
}

// A Properties subkey in any case is logged but not entered, so COM9 is never added; the
// 200-character subkey is entered and gives COM4.
TEST_F(Discovery, PropertiesInAnyCaseIsSkippedAndLaterSubkeysStillEntered)
{
    addMap(tree, {"COM4", "COM8", "COM9"});
    const QString instance = kBus + "DEV\\0000";
    tree.setString(instance + "\\pROPERTIES", "PortName", "COM9");
    // A name of 260 characters does not fit the 260-character buffer: skipped, not the end.
    tree.setString(instance + "\\" + QString(260, QLatin1Char('L')), "PortName", "COM8");
    tree.setString(instance + "\\" + QString(200, QLatin1Char('M')), "PortName", "COM4");

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(listed(), QStringList{"COM4"});
    EXPECT_TRUE(sink.lines.contains(n("pROPERTIES\n")));
    EXPECT_EQ(sink.lines.filter(QStringLiteral("@@ADD FTDI list")), QStringList{e("@@ADD FTDI list - COM4\n")});
}

// The 129-character path does not fit and is skipped, leaving kPath as the only path.
TEST_F(Discovery, OversizedDataIsPassedOver)
{
    // 129 characters and the terminator are 260 bytes: too much for the 256 of the FTDI walks.
    const QString longPath = QStringLiteral("FTDIBUS\\") + QString(121, QLatin1Char('P'));
    ASSERT_EQ(longPath.size(), 129);
    addMap(tree, {"COM5"});
    tree.setString(kServices + "FTSER2K\\Enum", "0", longPath);
    tree.setString(kServices + "FTSER2K\\Enum", "1", kPath);
    // A PortName that fails to read does not stop the search: the subkeys are still entered.
    const QString params = kEnum + kPath + "\\Device Parameters";
    // COM plus 126 digits is 129 characters; with its terminator it does not fit, so this PortName
    // fails to read while Sub still gives COM5.
    tree.setString(params, "PortName", "COM" + QString(126, QLatin1Char('1')));
    tree.setString(params + "\\Sub", "PortName", "COM5");

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(discovery->FTDIPortPathInfo, QStringList{kPath});
    EXPECT_EQ(discovery->FTDIPortNameInfo, QStringList{"COM5"});
}

TEST_F(Discovery, AMapValueTooLargeToReadEndsTheMap)
{
    // The second value, 130 characters, does not fit; the map read stops there, so COM2 after it
    // is never found.
    addMap(tree, {"COM1", "/" + QString(129, QLatin1Char('x')), "COM2"});  // 262 bytes > 260
    run();
    EXPECT_EQ(sink.lines.filter(QStringLiteral("port\n")).filter(QStringLiteral("found COM")),
              QStringList{n("found COM1 port\n")});
}

// 256 short names follow one that is too long; the table holds 255, so ttyS0 to ttyS254 are found
// and ttyS255 is not.
TEST_F(Discovery, TheNameTableTakes255NamesThatFitASlot)
{
    QStringList ports{"ttyUSB123456"};  // 12 characters: no slot
    for (int i = 0; i < 256; ++i)
        ports << QStringLiteral("ttyS%1").arg(i);
    addMap(tree, ports);
    for (const char* name : {"ttyUSB123456", "ttyS254", "ttyS255"})
        addPortName(tree, QStringLiteral("FTDIBUS\\DEV_%1\\0000").arg(QLatin1String(name)), QLatin1String(name));

    // Of the three FTDI names only ttyS254 is also in the table, so it alone is listed.
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(listed(), QStringList{"ttyS254"});
    const QStringList found = sink.lines.filter(QRegularExpression(QStringLiteral("^N found \\S+ port\n$")));
    ASSERT_EQ(found.size(), 255);
    EXPECT_EQ(found.first(), n("found ttyS0 port\n"));
    EXPECT_EQ(found.last(), n("found ttyS254 port\n"));
}

// A second search on the same object clears the marks set by hand and rebuilds the path and name
// lists instead of appending to them.
TEST_F(Discovery, EveryRunStartsAfresh)
{
    addMap(tree, {"COM5"});
    addServicePaths(tree, "FTSER2K", {kPath});
    addPortName(tree, kPath, "COM5");
    ASSERT_EQ(run(), 1);
    discovery->m_portList[0].found = true;
    discovery->m_portList[0].baud = 460800;

    ASSERT_EQ(discovery->SearchComPorts(), 1);
    EXPECT_FALSE(discovery->m_portList[0].found);
    EXPECT_EQ(discovery->m_portList[0].baud, 0);
    EXPECT_EQ(discovery->FTDIPortPathInfo, QStringList{kPath});
    EXPECT_EQ(discovery->FTDIPortNameInfo, QStringList{"COM5"});
}

// ---- the live registry ---------------------------------------------------------------------

TEST(LiveDiscovery, FindsTheFtdiPortOfAFakeSysfs)
{
    namespace fs = std::filesystem;
    // Builds a fake sysfs under a temporary directory: a USB device with vendor, product, serial
    // and interface number, and a ttyUSB0 bound to ftdi_sio.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    auto write = [&](const fs::path& rel, const char* text) {
        fs::create_directories((root / rel).parent_path());
        QFile f(QString::fromStdString((root / rel).string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    auto link = [&](const fs::path& rel, const fs::path& target) {
        fs::create_directories((root / rel).parent_path());
        fs::create_directory_symlink(root / target, root / rel);
    };
    const fs::path usb = "devices/usb1/1-1";
    const fs::path port = usb / "1-1:1.0/ttyUSB0";
    write(usb / "idVendor", "0403\n");
    write(usb / "idProduct", "6001\n");
    write(usb / "serial", "FT12AB\n");
    write(usb / "1-1:1.0/bInterfaceNumber", "00\n");
    fs::create_directories(root / "bus/usb-serial/drivers/ftdi_sio");
    fs::create_directories(root / port / "tty/ttyUSB0");
    // The links tie the tty to its driver, list it under class/tty and under the driver's
    // directory, the way sysfs does.
    link(port / "driver", "bus/usb-serial/drivers/ftdi_sio");
    link(port / "tty/ttyUSB0/device", port);
    link("class/tty/ttyUSB0", port / "tty/ttyUSB0");
    link("bus/usb-serial/drivers/ftdi_sio/ttyUSB0", port);

    // The live registry reads the temporary root instead of /sys.
    RegistryView view(MakeLiveRegistry({dir.path(), QStringList{}}));
    RecordingSink sink;
    PortDiscovery discovery(sink, view);
    EXPECT_EQ(discovery.SearchComPorts(), 1);
    // The instance path is built from vendor, product and serial, with interface 00 giving the A
    // after the serial.
    const QString path = QStringLiteral("FTDIBUS\\VID_0403+PID_6001+FT12ABA\\0000");
    EXPECT_EQ(sink.lines, (QStringList{
                              n("found ttyUSB0 port\n"),
                              n("ADD FTDIPortPathInfo list - " + path + "\n"),
                              n("found in Registry, FTDI 1 port\n"),
                              n(path + "\n"),
                              e("@@ADD FTDI list - ttyUSB0\n"),
                              n("found FTDI 1 port\n"),
                              n("ttyUSB0\n"),
                              n("found match FTDI-current port ttyUSB0 port\n"),
                              n("search complete 1 port\n"),
                              n("ttyUSB0\n"),
                          }));
    EXPECT_EQ(view.openKeyCount(), 0);
}

// Reads the real /sys; skipped when the ftdi_sio driver lists any tty, because then candidates
// would be found.
TEST(LiveDiscovery, ThisMachineWithoutAnFtdiAdapterHasNoCandidates)
{
    const QDir driver(QStringLiteral("/sys/bus/usb-serial/drivers/ftdi_sio"));
    if (driver.exists() && !driver.entryList({QStringLiteral("tty*")}, QDir::AllEntries | QDir::System).isEmpty())
        GTEST_SKIP() << "an FTDI adapter is attached to this machine";

    RegistryView view(MakeLiveRegistry({QStringLiteral("/sys"), QStringList{}}));
    RecordingSink sink;
    PortDiscovery discovery(sink, view);
    EXPECT_EQ(discovery.SearchComPorts(), 0);
    EXPECT_TRUE(discovery.m_portList.isEmpty());
    EXPECT_TRUE(sink.lines.contains(n("found in Registry, FTDI 0 port\n")));
    EXPECT_TRUE(sink.lines.contains(n("found FTDI 0 port\n")));
    EXPECT_EQ(sink.lines.last(), n("search complete 0 port\n"));
    EXPECT_EQ(view.openKeyCount(), 0);
}

}  // namespace
