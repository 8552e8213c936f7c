/*
 * Tests a RegistryView, which answers Win32-style registry calls, over two backends. One is a
 * fixture built from a RegistryTree; the other is a live one that builds keys from a sysfs
 * directory and a list of virtual ports. The fixture tests check the calls' rules: names match in
 * any case, the status codes, ERROR_MORE_DATA with the size needed, QueryInfoKey counts, handles
 * that outlive their parent, and a view that is a snapshot. The live tests lay out a fake sysfs
 * with FakeSysfs and read it back through stringValues, which opens a key, lists its values and
 * closes it, so open handles can be counted.
 */
#include "platform/registry.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <thread>

using namespace platform;
namespace fs = std::filesystem;

// Lets gtest print QString values as quoted text in failure messages.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Both backends list serial ports as values of this key: the value name is a device path and the
// data is the port name.
const QString kMap = QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM");

// ---- fixture backend -------------------------------------------------------------------

class FixtureRegistry : public ::testing::Test {
protected:
    // Two string values under kMap, one DWORD under SYSTEM\Enum and two empty subkeys. The second
    // subkey's longer name is what QueryInfoKey must report as the longest. The view is built only
    // after these writes, and later changes to tree do not reach it.
    void SetUp() override
    {
        tree.setString(kMap, QStringLiteral("\\Device\\Serial0"), QStringLiteral("COM1"));
        tree.setString(kMap, QStringLiteral("\\Device\\VCP0"), QStringLiteral("COM7"));
        tree.setDword(QStringLiteral("SYSTEM\\Enum"), QStringLiteral("Count"), 0x01020304);
        // key() creates the key when it is missing, which is how SYSTEM\Enum gets its two subkeys.
        tree.key(QStringLiteral("SYSTEM\\Enum\\Alpha"));
        tree.key(QStringLiteral("SYSTEM\\Enum\\A-much-longer-name"));
        view = std::make_unique<RegistryView>(MakeFixtureRegistry(tree));
    }
    // Every test must close each key it opened; a handle left open fails the test here.
    void TearDown() override { EXPECT_EQ(view->openKeyCount(), 0) << "a key was left open"; }

    // EXPECT rather than ASSERT, so a failed open is recorded and the test goes on with whatever
    // handle OpenKey left in key.
    HKEY open(const QString& path)
    {
        HKEY key = 0;
        EXPECT_EQ(view->OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key), ERROR_SUCCESS) << path.toStdString();
        return key;
    }

    RegistryTree tree;
    std::unique_ptr<RegistryView> view;
};

TEST_F(FixtureRegistry, KeyNamesMatchInAnyCaseAndKeepTheirOwnCase)
{
    // The path is given in mixed case, unlike the names stored in SetUp.
    const HKEY key = open(QStringLiteral("hardware\\DeviceMap\\serialcomm"));
    QString name;
    // The name length is in characters, and 260 leaves ample room. On success the call writes back
    // the length without the terminator, as the check below shows.
    DWORD len = 260;
    ASSERT_EQ(view->EnumValue(key, 0, &name, &len, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(name, QStringLiteral("\\Device\\Serial0"));
    EXPECT_EQ(len, DWORD(name.size()));
    // Value names match in any case too.
    DWORD type = 0;
    QByteArray data;
    DWORD dataLen = 260;
    ASSERT_EQ(view->QueryValue(key, QStringLiteral("\\DEVICE\\vcp0"), &type, &data, &dataLen), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(RegDataToString(data), QStringLiteral("COM7"));
    // The data length is in bytes: "COM7" is 4 UTF-16 characters plus a terminator, at 2 bytes
    // each, so (4 + 1) * 2 = 10.
    EXPECT_EQ(dataLen, DWORD(2 * (4 + 1)));
    EXPECT_EQ(view->CloseKey(key), ERROR_SUCCESS);
}

TEST_F(FixtureRegistry, StatusCodes)
{
    HKEY key = 0;
    EXPECT_EQ(view->OpenKey(HKEY_LOCAL_MACHINE, QStringLiteral("HARDWARE\\NOPE"), KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // 12345 is a handle the view never handed out, so it is rejected before the empty subpath is
    // looked at.
    EXPECT_EQ(view->OpenKey(HKEY(12345), QString(), KEY_READ, &key), ERROR_INVALID_HANDLE);

    key = open(kMap);
    QString name;
    DWORD len = 260;
    // Index 2 is one past the two values under kMap.
    EXPECT_EQ(view->EnumValue(key, 2, &name, &len, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    len = 260;
    // kMap has values but no subkeys, so index 0 is already past the end.
    EXPECT_EQ(view->EnumKey(key, 0, &name, &len), ERROR_NO_MORE_ITEMS);
    DWORD dataLen = 260;
    QByteArray data;
    EXPECT_EQ(view->QueryValue(key, QStringLiteral("missing"), nullptr, &data, &dataLen), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(view->CloseKey(key), ERROR_SUCCESS);
    // A closed handle is no longer valid for any call, including a second close.
    EXPECT_EQ(view->CloseKey(key), ERROR_INVALID_HANDLE) << "closed twice";
    EXPECT_EQ(view->QueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
}

TEST_F(FixtureRegistry, BuffersThatAreTooSmallGiveMoreData)
{
    const HKEY key = open(kMap);
    QString name = QStringLiteral("untouched");
    // "\Device\Serial0" is 15 characters: 16 with the terminator.
    DWORD len = 15;
    // On ERROR_MORE_DATA the name is left as it was, so a caller cannot mistake a cut-off name for
    // a result.
    EXPECT_EQ(view->EnumValue(key, 0, &name, &len, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(name, QStringLiteral("untouched"));
    len = 16;
    EXPECT_EQ(view->EnumValue(key, 0, &name, &len, nullptr, nullptr, nullptr), ERROR_SUCCESS);

    // "COM1" with its terminator is 10 bytes.
    QByteArray data;
    DWORD type = 0;
    // One byte short of the 10 that "COM1" needs, which makes the call report the size it needs.
    DWORD dataLen = 9;
    // The name length is reset before each call because each call writes the length back into it.
    len = 260;
    EXPECT_EQ(view->EnumValue(key, 0, &name, &len, &type, &data, &dataLen), ERROR_MORE_DATA);
    EXPECT_EQ(dataLen, 10u) << "the size needed";
    dataLen = 10;
    len = 260;
    EXPECT_EQ(view->EnumValue(key, 0, &name, &len, &type, &data, &dataLen), ERROR_SUCCESS);
    EXPECT_EQ(RegDataToString(data), QStringLiteral("COM1"));
    // Without a data buffer only the size is reported.
    dataLen = 0;
    // name still holds "\Device\Serial0" from the enumeration above. With a null data pointer only
    // dataLen is filled.
    EXPECT_EQ(view->QueryValue(key, name, &type, nullptr, &dataLen), ERROR_SUCCESS);
    EXPECT_EQ(dataLen, 10u);
    view->CloseKey(key);

    const HKEY parent = open(QStringLiteral("SYSTEM\\Enum"));
    // Key names follow the same rule as value names: 5 characters plus the terminator need 6.
    len = 5;  // "Alpha" needs 6
    EXPECT_EQ(view->EnumKey(parent, 0, &name, &len), ERROR_MORE_DATA);
    len = 6;
    EXPECT_EQ(view->EnumKey(parent, 0, &name, &len), ERROR_SUCCESS);
    EXPECT_EQ(name, QStringLiteral("Alpha"));
    view->CloseKey(parent);
}

TEST_F(FixtureRegistry, QueryInfoAndDwordValues)
{
    const HKEY key = open(QStringLiteral("SYSTEM\\Enum"));
    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(view->QueryInfoKey(key, &subKeys, &maxSubKey, &values, &maxName, &maxData), ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 2u);
    // The longest subkey name counts its characters without the terminator: 18.
    EXPECT_EQ(maxSubKey, DWORD(QStringLiteral("A-much-longer-name").size()));
    EXPECT_EQ(values, 1u);
    // The only value is "Count", so the longest value name is 5 characters and the largest data is
    // the 4 bytes of a DWORD.
    EXPECT_EQ(maxName, 5u);
    EXPECT_EQ(maxData, 4u);

    DWORD type = 0;
    QByteArray data;
    DWORD dataLen = 4;
    // The lowercase "count" finds the value stored as "Count".
    ASSERT_EQ(view->QueryValue(key, QStringLiteral("count"), &type, &data, &dataLen), ERROR_SUCCESS);
    DWORD number = 0;
    EXPECT_EQ(type, REG_DWORD);
    ASSERT_TRUE(RegDataToDword(data, &number));
    // RegDataToDword decodes the 4 bytes back to the number that setDword stored.
    EXPECT_EQ(number, 0x01020304u);
    view->CloseKey(key);
}

TEST_F(FixtureRegistry, SubkeysOpenRelativeToAnOpenKeyAndOutliveIt)
{
    const HKEY parent = open(QStringLiteral("SYSTEM"));
    HKEY child = 0;
    // The subpath is resolved relative to the open parent and matched in any case, so this opens
    // SYSTEM\Enum\Alpha.
    ASSERT_EQ(view->OpenKey(parent, QStringLiteral("ENUM\\alpha"), KEY_READ, &child), ERROR_SUCCESS);
    EXPECT_EQ(view->openKeyCount(), 2);
    // The child must keep working after its parent is closed.
    view->CloseKey(parent);
    DWORD subKeys = 99;
    EXPECT_EQ(view->QueryInfoKey(child, &subKeys, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // Alpha was created with no subkeys, and the 99 placed there beforehand proves the call wrote
    // the count.
    EXPECT_EQ(subKeys, 0u);
    view->CloseKey(child);
}

TEST_F(FixtureRegistry, TheViewIsASnapshotOfTheTreeItWasGiven)
{
    // This value is added after the view was built in SetUp, so the view still shows only the
    // original two.
    tree.setString(kMap, QStringLiteral("\\Device\\Later"), QStringLiteral("COM9"));
    const HKEY key = open(kMap);
    DWORD values = 0;
    view->QueryInfoKey(key, nullptr, nullptr, &values, nullptr, nullptr);
    EXPECT_EQ(values, 2u);
    view->CloseKey(key);
}

TEST(RegistryTree, SettingAValueAgainReplacesItInPlace)
{
    RegistryTree tree;
    tree.setString(QStringLiteral("K"), QStringLiteral("a"), QStringLiteral("1"));
    tree.setString(QStringLiteral("K"), QStringLiteral("b"), QStringLiteral("2"));
    // Both the key and the value names differ only in case, so this replaces the value "a" under
    // "K". It stays first in the list and keeps the name it was first given, and the root gains no
    // second key.
    tree.setString(QStringLiteral("k"), QStringLiteral("A"), QStringLiteral("3"));
    const RegKeyNode& node = tree.key(QStringLiteral("K"));
    ASSERT_EQ(node.values.size(), 2u);
    EXPECT_EQ(node.values[0].name, QStringLiteral("a"));
    EXPECT_EQ(RegDataToString(node.values[0].data), QStringLiteral("3"));
    EXPECT_EQ(tree.root().subkeys.size(), 1u);
}

struct DataCase {
    const char* name;
    QByteArray data;
    QString text;
};

class RegData : public ::testing::TestWithParam<DataCase> {};

// Strings are read as two-byte little-endian units, ending at the first zero unit or at the end of
// the data. A trailing odd byte is dropped, and RegStringData gives data that reads back as the
// same text.
TEST_P(RegData, ReadsUpToTheTerminatorOrTheEnd)
{
    EXPECT_EQ(RegDataToString(GetParam().data), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, RegData,
    ::testing::Values(DataCase{"terminated", QByteArray("C\0O\0M\0" "3\0\0\0", 10), QStringLiteral("COM3")},
                      DataCase{"unterminated", QByteArray("C\0O\0M\0" "3\0", 8), QStringLiteral("COM3")},
                      DataCase{"stops_at_inner_terminator", QByteArray("A\0\0\0B\0", 6), QStringLiteral("A")},
                      DataCase{"odd_byte_dropped", QByteArray("A\0B", 3), QStringLiteral("A")},
                      DataCase{"empty", QByteArray(), QString()},
                      DataCase{"non_latin", RegStringData(QStringLiteral("포트")), QStringLiteral("포트")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortNameSlot, TtyNamesUpToElevenCharactersAndAnyPath)
{
    // Names up to eleven characters fit: "ttyUSB12345" has eleven, and the one after it has
    // twelve.
    EXPECT_TRUE(PortNameFitsSlot(QStringLiteral("ttyUSB12345")));
    EXPECT_FALSE(PortNameFitsSlot(QStringLiteral("ttyUSB123456")));
    // A path is accepted even though it is longer than eleven characters.
    EXPECT_TRUE(PortNameFitsSlot(QStringLiteral("/tmp/wq3850-sim/ttyWQ0")));
}

// ---- live backend on a fake sysfs tree -------------------------------------------------

class FakeSysfs {
public:
    // Every path below is built under this temporary directory, which is removed when the object
    // goes away.
    FakeSysfs() { EXPECT_TRUE(m_dir.isValid()); }
    QString root() const { return m_dir.path(); }
    fs::path path(const std::string& rel) const { return fs::path(m_dir.path().toStdString()) / rel; }

    void file(const std::string& rel, const std::string& text)
    {
        // Parent directories are created first so that files can be placed at any depth.
        fs::create_directories(path(rel).parent_path());
        QFile f(QString::fromStdString(path(rel).string()));
        // An ASSERT here only leaves this helper; the test that called it goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
    }
    void dir(const std::string& rel) { fs::create_directories(path(rel)); }
    void link(const std::string& rel, const std::string& target)
    {
        fs::create_directories(path(rel).parent_path());
        // The link points at the absolute path of target under the root, created as a directory
        // symlink.
        fs::create_directory_symlink(path(target), path(rel));
    }

    // A tty of the class with its device and, when driver is not empty, the device's driver.
    void tty(const std::string& name, const std::string& deviceDir, const std::string& driver)
    {
        // Mirrors the sysfs layout: the device holds tty/<name>, class/tty/<name> links to it, the
        // tty's "device" link leads back to the device, and an optional "driver" link leads to a
        // platform driver.
        dir(deviceDir + "/tty/" + name);
        link("class/tty/" + name, deviceDir + "/tty/" + name);
        link(deviceDir + "/tty/" + name + "/device", deviceDir);
        if (!driver.empty()) {
            dir("bus/platform/drivers/" + driver);
            link(deviceDir + "/driver", "bus/platform/drivers/" + driver);
        }
    }

    // A port of an FTDI chip: USB device, its interface, the usb-serial port and its tty.
    void ftdiPort(const std::string& usbDevice, int interface, const std::string& tty, const std::string& vid,
                  const std::string& pid, const std::string& serial)
    {
        // For example, ("1-2.4", 1, "ttyUSB2") puts the interface at
        // devices/pci0000:00/usb1/1-2.4/1-2.4:1.1 and the port at 1-2.4:1.1/ttyUSB2, with
        // bInterfaceNumber "01".
        const std::string dev = "devices/pci0000:00/usb1/" + usbDevice;
        file(dev + "/idVendor", vid + "\n");
        file(dev + "/idProduct", pid + "\n");
        if (!serial.empty())
            file(dev + "/serial", serial + "\n");
        const std::string intf = dev + "/" + usbDevice + ":1." + std::to_string(interface);
        file(intf + "/bInterfaceNumber", "0" + std::to_string(interface) + "\n");
        const std::string port = intf + "/" + tty;
        dir("bus/usb-serial/drivers/ftdi_sio");
        dir(port + "/tty/" + tty);
        link(port + "/driver", "bus/usb-serial/drivers/ftdi_sio");
        // The driver directory also lists each of its ports by name, as a link to the port
        // directory.
        link("bus/usb-serial/drivers/ftdi_sio/" + tty, port);
        link("class/tty/" + tty, port + "/tty/" + tty);
        link(port + "/tty/" + tty + "/device", port);
    }

private:
    QTemporaryDir m_dir;
};

struct ValueRow {
    QString name;
    QString text;
};

// Returns no rows when the key cannot be opened. Otherwise it lists values from index 0 until the
// first call that does not succeed, and closes the key so that openKeyCount goes back to zero.
std::vector<ValueRow> stringValues(RegistryView& view, const QString& path)
{
    std::vector<ValueRow> rows;
    HKEY key = 0;
    if (view.OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != ERROR_SUCCESS)
        return rows;
    for (DWORD i = 0;; ++i) {
        QString name;
        // Both lengths are reset on each pass because EnumValue writes the actual sizes back into
        // them.
        DWORD len = 260;
        QByteArray data;
        DWORD type = 0;
        DWORD dataLen = 256;
        if (view.EnumValue(key, i, &name, &len, &type, &data, &dataLen) != ERROR_SUCCESS)
            break;
        // REG_SZ values keep their text, and any other type is shown as "dword:N", which lets one
        // list mix port paths and counters.
        if (type == REG_SZ) {
            rows.push_back({name, RegDataToString(data)});
        } else {
            DWORD n = 0;
            RegDataToDword(data, &n);
            rows.push_back({name, QStringLiteral("dword:%1").arg(n)});
        }
    }
    view.CloseKey(key);
    return rows;
}

QStringList texts(const std::vector<ValueRow>& rows)
{
    QStringList out;
    for (const ValueRow& r : rows)
        out << r.text;
    return out;
}

TEST(LiveRegistry, SerialMapListsTtysWithADriverThatAreThere)
{
    FakeSysfs sys;
    // Listed: it has a driver and type 4.
    sys.tty("ttyS0", "devices/pnp0/00:05", "serial8250");
    sys.file("devices/pnp0/00:05/tty/ttyS0/type", "4\n");
    sys.tty("ttyS1", "devices/platform/serial8250", "serial8250");
    // Type 0 marks a port with no hardware behind it, so it is left out.
    sys.file("devices/platform/serial8250/tty/ttyS1/type", "0\n");  // placeholder port
    sys.tty("ttyACM0", "devices/usb2/2-1:1.0", "");                  // no driver bound
    sys.dir("devices/virtual/tty/tty0");
    sys.link("class/tty/tty0", "devices/virtual/tty/tty0");          // no device at all
    sys.ftdiPort("1-1", 0, "ttyUSB0", "0403", "6001", "FT12AB");

    // The second field is the virtual port list; an empty list adds none.
    RegistryView view(MakeLiveRegistry({sys.root(), QStringList{}}));
    const auto rows = stringValues(view, kMap);
    EXPECT_EQ(texts(rows), (QStringList{QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0")}));
    ASSERT_EQ(rows.size(), 2u);
    // The value name is \Device\<driver name>\<tty name>.
    EXPECT_EQ(rows[0].name, QStringLiteral("\\Device\\serial8250\\ttyS0"));
    EXPECT_EQ(rows[1].name, QStringLiteral("\\Device\\ftdi_sio\\ttyUSB0"));
    EXPECT_EQ(view.openKeyCount(), 0);
}

TEST(LiveRegistry, FtdiPortsAppearAsTheDriversServiceAndDeviceKeys)
{
    FakeSysfs sys;
    sys.ftdiPort("1-1", 0, "ttyUSB0", "0403", "6001", "FT12AB");
    // A two-port chip without a serial number: keyed by its USB port path, interfaces A and B.
    sys.ftdiPort("1-2.4", 0, "ttyUSB1", "0403", "6010", "");
    sys.ftdiPort("1-2.4", 1, "ttyUSB2", "0403", "6010", "");
    // A plain file in the driver directory must not be taken for a port.
    sys.file("bus/usb-serial/drivers/ftdi_sio/bind", "");

    RegistryView view(MakeLiveRegistry({sys.root(), QStringList{}}));
    const auto paths = stringValues(view, QStringLiteral("SYSTEM\\CurrentControlSet\\services\\FTSER2K\\Enum"));
    // Paths have the form FTDIBUS\VID_<vid>+PID_<pid>+<serial, or the USB port path when there is
    // none><interface letter>\<instance>, with interface 0 as A and 1 as B. Count and NextInstance
    // both equal the three ports.
    EXPECT_EQ(texts(paths), (QStringList{QStringLiteral("FTDIBUS\\VID_0403+PID_6001+FT12ABA\\0000"),
                                         QStringLiteral("FTDIBUS\\VID_0403+PID_6010+1-2.4A\\0000"),
                                         QStringLiteral("FTDIBUS\\VID_0403+PID_6010+1-2.4B\\0000"),
                                         QStringLiteral("dword:3"), QStringLiteral("dword:3")}));
    ASSERT_EQ(paths.size(), 5u);
    EXPECT_EQ(paths[0].name, QStringLiteral("0"));
    EXPECT_EQ(paths[3].name, QStringLiteral("Count"));
    EXPECT_EQ(paths[4].name, QStringLiteral("NextInstance"));

    const QString enumRoot = QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\");
    const std::pair<const char*, const char*> ports[] = {
        {"FTDIBUS\\VID_0403+PID_6001+FT12ABA\\0000", "ttyUSB0"},
        {"FTDIBUS\\VID_0403+PID_6010+1-2.4A\\0000", "ttyUSB1"},
        {"FTDIBUS\\VID_0403+PID_6010+1-2.4B\\0000", "ttyUSB2"},
    };
    for (const auto& [path, tty] : ports) {
        // Each device key carries one value, PortName, set to its tty.
        const auto rows = stringValues(view, enumRoot + QLatin1String(path) + QStringLiteral("\\Device Parameters"));
        ASSERT_EQ(rows.size(), 1u) << path;
        EXPECT_EQ(rows[0].name, QStringLiteral("PortName"));
        EXPECT_EQ(rows[0].text, QLatin1String(tty));
    }
    EXPECT_EQ(view.openKeyCount(), 0);
}

TEST(LiveRegistry, AdaptersWithTheSameSerialGetSeparateInstances)
{
    FakeSysfs sys;
    sys.ftdiPort("1-1", 0, "ttyUSB0", "0403", "6001", "CLONE");
    sys.ftdiPort("1-3", 0, "ttyUSB1", "0403", "6001", "CLONE");
    RegistryView view(MakeLiveRegistry({sys.root(), QStringList{}}));
    const auto paths = stringValues(view, QStringLiteral("SYSTEM\\CurrentControlSet\\services\\FTSER2K\\Enum"));
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(paths[0].text, QStringLiteral("FTDIBUS\\VID_0403+PID_6001+CLONEA\\0000"));
    // The same VID, PID, serial and interface give the same name, so the second adapter takes the
    // next instance number.
    EXPECT_EQ(paths[1].text, QStringLiteral("FTDIBUS\\VID_0403+PID_6001+CLONEA\\0001"));
}

TEST(LiveRegistry, WithoutTheFtdiDriverThereAreNoFtdiKeys)
{
    FakeSysfs sys;
    sys.tty("ttyS0", "devices/pnp0/00:05", "serial8250");
    RegistryView view(MakeLiveRegistry({sys.root(), QStringList{}}));
    HKEY key = 0;
    // With no ftdi_sio driver directory, neither the service key nor the FTDIBUS branch exists.
    EXPECT_EQ(view.OpenKey(HKEY_LOCAL_MACHINE, QStringLiteral("SYSTEM\\CurrentControlSet\\services\\FTSER2K"),
                           KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(view.OpenKey(HKEY_LOCAL_MACHINE, QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS"), KEY_READ,
                           &key),
              ERROR_FILE_NOT_FOUND);
}

TEST(LiveRegistry, EveryOpenSeesSysfsAsItIsNowWhileOpenKeysKeepTheirSnapshot)
{
    FakeSysfs sys;
    sys.tty("ttyS0", "devices/pnp0/00:05", "serial8250");
    RegistryView view(MakeLiveRegistry({sys.root(), QStringList{}}));
    HKEY before = 0;
    ASSERT_EQ(view.OpenKey(HKEY_LOCAL_MACHINE, kMap, KEY_READ, &before), ERROR_SUCCESS);

    // This port appears after `before` was opened, so only fresh opens see it.
    sys.ftdiPort("1-1", 0, "ttyUSB0", "0403", "6001", "FT1");
    EXPECT_EQ(texts(stringValues(view, kMap)), (QStringList{QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0")}));
    DWORD values = 0;
    view.QueryInfoKey(before, nullptr, nullptr, &values, nullptr, nullptr);
    // The handle opened earlier still reports the one port it saw.
    EXPECT_EQ(values, 1u);
    view.CloseKey(before);
}

TEST(LiveRegistry, VirtualPortsThatExistFollowTheTtys)
{
    FakeSysfs sys;
    sys.tty("ttyS0", "devices/pnp0/00:05", "serial8250");
    QTemporaryDir simDir;
    const QString pty = simDir.filePath(QStringLiteral("ttyWQ0"));
    QFile(pty).open(QIODevice::WriteOnly);
    const QString gone = simDir.filePath(QStringLiteral("ttyWQ1"));

    // The first path does not exist and is skipped. The one that exists is listed after the ttys,
    // under its full path.
    RegistryView view(MakeLiveRegistry({sys.root(), QStringList{gone, pty}}));
    const auto rows = stringValues(view, kMap);
    EXPECT_EQ(texts(rows), (QStringList{QStringLiteral("ttyS0"), pty}));
}

TEST(LiveRegistry, VirtualPortsComeFromTheSetting)
{
    QTemporaryDir configDir;
    // Points user-scope settings at a temporary directory, so the test never reads or writes the
    // real ones.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configDir.path());
    QTemporaryDir simDir;
    const QString pty = simDir.filePath(QStringLiteral("ttyWQ0"));
    QFile(pty).open(QIODevice::WriteOnly);
    FakeSysfs sys;

    // nullopt makes the live backend read the virtual ports from the setting rather than from the
    // config.
    RegistryView view(MakeLiveRegistry({sys.root(), std::nullopt}));
    // The fake sysfs is empty and the setting is not yet written, so the map has no values.
    EXPECT_TRUE(stringValues(view, kMap).empty());
    {
        // Written under this organization and application name, and found by the very next open,
        // as the following check shows.
        QSettings settings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader"));
        settings.setValue(QLatin1String(kVirtualPortsSetting), QStringList{pty});
    }
    // Read again at the next open, without restarting anything.
    EXPECT_EQ(texts(stringValues(view, kMap)), QStringList{pty});
    {
        QSettings settings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader"));
        // Removed so the setting does not carry over into later tests that use the same settings
        // path.
        settings.remove(QLatin1String(kVirtualPortsSetting));
    }
}

// The port setup dialog (GUI thread) and the port discovery (engine thread) share one view.
TEST(LiveRegistry, ThreadsShareOneView)
{
    FakeSysfs sys;
    sys.tty("ttyS0", "devices/pnp0/00:05", "serial8250");
    sys.ftdiPort("1-1", 0, "ttyUSB0", "0403", "6001", "FT1");
    RegistryView view(MakeLiveRegistry({sys.root(), QStringList{}}));
    const QStringList expected{QStringLiteral("ttyS0"), QStringLiteral("ttyUSB0")};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Four threads each read the map 50 times through the same view. The atomic counter gathers
    // the wrong results without a data race.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (texts(stringValues(view, kMap)) != expected)
                    ++mismatches;
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Every handle opened from any thread was closed once all the threads finished.
    EXPECT_EQ(view.openKeyCount(), 0);
}

}  // namespace
