/*
 * Builds registry-shaped keys from sysfs and serves them through handle-based calls that follow
 * the registry's conventions. addSerialComm and addFtdi fill a RegistryTree through key, setString
 * and setDword, and a source turns that tree's root into a shared, immutable snapshot.
 * RegistryView::OpenKey walks a path from a fresh snapshot (for HKEY_LOCAL_MACHINE) or from an
 * already open handle, and stores a pointer into that snapshot in m_keys under m_mutex. Each open
 * handle therefore keeps its whole snapshot alive until CloseKey. The query and enum calls look up
 * the handle and copy names and data using the registry's buffer rules.
 */
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace platform {

namespace {

// Returned when an out pointer the call needs is null.
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;

const QString kSerialCommKey = QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM");
const QString kFtdiServiceKey = QStringLiteral("SYSTEM\\CurrentControlSet\\services\\FTSER2K");
const QString kFtdiBusKey = QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");

// Every key and value lookup goes through this, so names match in any case.
bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QStringList splitPath(const QString& path)
{
    // SkipEmptyParts ignores leading, trailing and doubled backslashes, and an empty path gives no
    // parts: key("") is the root, and OpenKey with an empty subKey opens the parent itself.
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// "ttyUSB2" before "ttyUSB10": the text before the trailing digits, then their number.
bool naturalLess(const QString& a, const QString& b)
{
    // Scans back over trailing ASCII digits: "ttyUSB10" splits into ("ttyUSB", "10"), and a name
    // without digits gets an empty number.
    auto split = [](const QString& s) {
        qsizetype i = s.size();
        while (i > 0 && s.at(i - 1) >= QLatin1Char('0') && s.at(i - 1) <= QLatin1Char('9'))
            --i;
        return std::pair{s.left(i), s.mid(i)};
    };
    const auto [pa, na] = split(a);
    const auto [pb, nb] = split(b);
    // Different prefixes order by plain string comparison, and the numbers are not consulted.
    if (pa != pb)
        return pa < pb;
    // Compare the digits by value without converting them (they may be long).
    auto stripZeros = [](QString d) {
        while (d.startsWith(QLatin1Char('0')))
            d.remove(0, 1);
        return d;
    };
    const QString da = stripZeros(na), db = stripZeros(nb);
    // Once leading zeros are stripped, a shorter digit string is a smaller number: "2" against
    // "10" compares lengths 1 < 2, so ttyUSB2 sorts first. At equal length, string order equals
    // numeric order.
    if (da.size() != db.size())
        return da.size() < db.size();
    if (da != db)
        return da < db;
    // Equal values spelt with different zeros, such as "ttyS01" and "ttyS1", fall back to the
    // whole string so the order stays strict.
    return a < b;
}

QStringList sortedEntries(const QString& dir)
{
    // System lets special files and broken links be listed alongside ordinary entries.
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end(), naturalLess);
    return names;
}

QString readAttribute(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Reads at most 4096 bytes as Latin-1, and trimmed drops the trailing newline of sysfs
    // attributes. A missing or unreadable file gives an empty string, which callers treat as
    // absent.
    return QString::fromLatin1(f.read(4096)).trimmed();
}

QString linkBaseName(const QString& path)
{
    // canonicalFilePath resolves links and is empty when the target does not exist; in that case
    // the link's own name is used.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return QFileInfo(canonical.isEmpty() ? path : canonical).fileName();
}

// Device-instance ids may not contain backslashes or control characters.
QString instanceIdPart(const QString& text)
{
    QString out;
    // Each backslash or control character becomes '_', e.g. "A\B" becomes "A_B", so the text stays
    // a single path component for RegistryTree::key.
    for (QChar c : text)
        out += (c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F) ? QLatin1Char('_') : c;
    return out;
}

// One FTDI port found in sysfs: its tty name and its key name under FTDIBUS.
struct FtdiPort {
    QString tty;
    QString deviceKey;  // VID_vvvv+PID_pppp+<serial><interface letter>
};

std::optional<FtdiPort> readFtdiPort(const QString& driverDir, const QString& tty)
{
    // The driver entry is a link; it resolves to the port's real directory, or to an empty string
    // when the link is dangling.
    const QString portDir = QFileInfo(driverDir + QLatin1Char('/') + tty).canonicalFilePath();
    if (portDir.isEmpty())
        return std::nullopt;
    // The usb-serial port sits below its USB interface, which sits below the USB device.
    QDir interfaceDir(QFileInfo(portDir).path());
    QDir deviceDir(QFileInfo(interfaceDir.path()).path());
    // For .../1-1/1-1:1.0/ttyUSB0, interfaceDir is 1-1:1.0 and deviceDir is 1-1. If 1-1 holds
    // idVendor, the loop does not run; otherwise each pass moves both up one level, keeping
    // interfaceDir just below deviceDir.
    for (int depth = 0; depth < 8 && !deviceDir.exists(QStringLiteral("idVendor")); ++depth) {
        interfaceDir.setPath(deviceDir.path());
        deviceDir.setPath(QFileInfo(deviceDir.path()).path());
        if (deviceDir.isRoot())
            return std::nullopt;
    }
    // After eight levels without idVendor, the port is dropped.
    if (!deviceDir.exists(QStringLiteral("idVendor")))
        return std::nullopt;
    // Uppercased so the hex ids appear in capitals in the key name.
    const QString vid = readAttribute(deviceDir.filePath(QStringLiteral("idVendor"))).toUpper();
    const QString pid = readAttribute(deviceDir.filePath(QStringLiteral("idProduct"))).toUpper();
    QString serial = readAttribute(deviceDir.filePath(QStringLiteral("serial")));
    // A device without a serial attribute falls back to its sysfs directory name.
    if (serial.isEmpty())
        serial = QFileInfo(deviceDir.path()).fileName();  // the USB port path, stable per socket
    bool ok = false;
    // bInterfaceNumber is hex, e.g. "01" gives 1 and letter 'B'. A missing or out-of-range number
    // gives 'A'.
    const int iface = readAttribute(interfaceDir.filePath(QStringLiteral("bInterfaceNumber"))).toInt(&ok, 16);
    // The FTDI driver names the interfaces of a multi-port chip A, B, C, D.
    const QChar letter = QLatin1Char(char('A' + ((ok && iface >= 0 && iface < 26) ? iface : 0)));
    // E.g. vid "ABCD", pid "1234", serial "XY12" and interface 1 give "VID_ABCD+PID_1234+XY12B".
    return FtdiPort{tty, instanceIdPart(QStringLiteral("VID_%1+PID_%2+%3").arg(vid, pid, serial)) + letter};
}

void addSerialComm(RegistryTree& tree, const LiveRegistryConfig& config)
{
    // The map key is created even when no port qualifies, so a live tree always has it.
    RegKeyNode& map = tree.key(kSerialCommKey);
    const QString ttyDir = config.sysfsRoot + QStringLiteral("/class/tty");
    // Natural order makes the values enumerate ttyS2 before ttyS10.
    for (const QString& tty : sortedEntries(ttyDir)) {
        const QString base = ttyDir + QLatin1Char('/') + tty;
        const QString driver = base + QStringLiteral("/device/driver");
        // A tty without a device/driver link is skipped.
        if (!QFileInfo::exists(driver))
            continue;
        // The serial core keeps placeholder 8250 ports with type 0 (PORT_UNKNOWN): no UART there.
        if (readAttribute(base + QStringLiteral("/type")) == QLatin1String("0"))
            continue;
        // Value name "\Device\<driver's directory name>\<tty>", data the tty name as REG_SZ.
        map.values.push_back(
            {QStringLiteral("\\Device\\%1\\%2").arg(linkBaseName(driver), tty), REG_SZ, RegStringData(tty)});
    }

    QStringList virtualPorts;
    // An explicit list in the config wins; otherwise the setting is read on every build, so each
    // live snapshot sees its current value.
    if (config.virtualPorts)
        virtualPorts = *config.virtualPorts;
    else
        virtualPorts = QSettings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader"))
                           .value(QLatin1String(kVirtualPortsSetting))
                           .toStringList();
    int index = 0;
    for (const QString& port : virtualPorts) {
        // A bare name is checked under /dev but stored as it was given.
        const QString device = port.startsWith(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
        // The index advances only for listed ports, so the names run VirtualSerial0,
        // VirtualSerial1 and so on without gaps.
        if (port.isEmpty() || !QFileInfo::exists(device))
            continue;
        map.values.push_back(
            {QStringLiteral("\\Device\\VirtualSerial%1").arg(index++), REG_SZ, RegStringData(port)});
    }
}

void addFtdi(RegistryTree& tree, const LiveRegistryConfig& config)
{
    const QString driverDir = config.sysfsRoot + QStringLiteral("/bus/usb-serial/drivers/ftdi_sio");
    // Without the ftdi_sio driver directory, no FTDI key is written, not even the service key.
    if (!QFileInfo(driverDir).isDir())
        return;
    QStringList paths;
    for (const QString& entry : sortedEntries(driverDir)) {
        if (!entry.startsWith(QLatin1String("tty")))
            continue;
        const auto port = readFtdiPort(driverDir, entry);
        if (!port)
            continue;
        // Two adapters with the same serial number get instances 0000, 0001 under one key.
        const QString deviceKey = kFtdiBusKey + QLatin1Char('\\') + port->deviceKey;
        int instance = 0;
        // Probes 0000, 0001, ... until one is free: a second adapter with the same device key gets
        // 0001.
        while (tree.hasKey(deviceKey + QStringLiteral("\\%1").arg(instance, 4, 10, QLatin1Char('0'))))
            ++instance;
        const QString instanceName = QStringLiteral("%1").arg(instance, 4, 10, QLatin1Char('0'));
        tree.setString(deviceKey + QLatin1Char('\\') + instanceName + QStringLiteral("\\Device Parameters"),
                       QStringLiteral("PortName"), port->tty);
        // Paths are relative to the Enum root, in port order.
        paths << QStringLiteral("FTDIBUS\\%1\\%2").arg(port->deviceKey, instanceName);
    }
    const QString enumKey = kFtdiServiceKey + QStringLiteral("\\Enum");
    // Created even with no ports, so Count and NextInstance read 0.
    tree.key(enumKey);
    for (int i = 0; i < paths.size(); ++i)
        tree.setString(enumKey, QString::number(i), paths.at(i));
    tree.setDword(enumKey, QStringLiteral("Count"), DWORD(paths.size()));
    tree.setDword(enumKey, QStringLiteral("NextInstance"), DWORD(paths.size()));
}

class FixtureSource : public RegistrySource {
public:
    // The root is copied once, and every snapshot returns that same tree, so later changes to the
    // caller's tree do not show.
    explicit FixtureSource(RegistryTree tree) : m_root(std::make_shared<const RegKeyNode>(tree.root())) {}
    std::shared_ptr<const RegKeyNode> snapshot() override { return m_root; }

private:
    std::shared_ptr<const RegKeyNode> m_root;
};

class LiveSource : public RegistrySource {
public:
    explicit LiveSource(LiveRegistryConfig config) : m_config(std::move(config)) {}
    std::shared_ptr<const RegKeyNode> snapshot() override
    {
        // Rebuilds everything from sysfs on each call; handles opened earlier keep the tree they
        // were opened on.
        return std::make_shared<const RegKeyNode>(BuildLiveRegistryTree(m_config).root());
    }

private:
    const LiveRegistryConfig m_config;
};

}  // namespace

// Linear search that returns the first case-insensitive match.
const RegKeyNode* RegKeyNode::findSubkey(const QString& subName) const
{
    for (const RegKeyNode& k : subkeys)
        if (sameName(k.name, subName))
            return &k;
    return nullptr;
}

const RegValue* RegKeyNode::findValue(const QString& valueName) const
{
    for (const RegValue& v : values)
        if (sameName(v.name, valueName))
            return &v;
    return nullptr;
}

// The returned reference points into its parent's vector, so adding a sibling can move it; fetch
// it again after further key calls.
RegKeyNode& RegistryTree::key(const QString& path)
{
    RegKeyNode* node = &m_root;
    for (const QString& part : splitPath(path)) {
        auto it = std::find_if(node->subkeys.begin(), node->subkeys.end(),
                               [&](const RegKeyNode& k) { return sameName(k.name, part); });
        if (it == node->subkeys.end()) {
            // A new key keeps the spelling it was given; an existing key keeps its first spelling.
            node->subkeys.push_back(RegKeyNode{part, {}, {}});
            node = &node->subkeys.back();
        } else {
            node = &*it;
        }
    }
    return *node;
}

// Unlike key, this never creates anything; an empty path is the root and gives true.
bool RegistryTree::hasKey(const QString& path) const
{
    const RegKeyNode* node = &m_root;
    for (const QString& part : splitPath(path)) {
        node = node->findSubkey(part);
        if (!node)
            return false;
    }
    return true;
}

void RegistryTree::setValue(const QString& path, RegValue value)
{
    RegKeyNode& node = key(path);
    // Replaces the type and data but keeps the stored name's spelling and its place in enumeration
    // order.
    for (RegValue& v : node.values) {
        if (sameName(v.name, value.name)) {
            v.type = value.type;
            v.data = std::move(value.data);
            return;
        }
    }
    node.values.push_back(std::move(value));
}

void RegistryTree::setString(const QString& path, const QString& name, const QString& data)
{
    setValue(path, {name, REG_SZ, RegStringData(data)});
}

void RegistryTree::setDword(const QString& path, const QString& name, DWORD data)
{
    setValue(path, {name, REG_DWORD, RegDwordData(data)});
}

std::shared_ptr<RegistrySource> MakeFixtureRegistry(RegistryTree tree)
{
    return std::make_shared<FixtureSource>(std::move(tree));
}

RegistryTree BuildLiveRegistryTree(const LiveRegistryConfig& config)
{
    RegistryTree tree;
    addSerialComm(tree, config);
    addFtdi(tree, config);
    return tree;
}

std::shared_ptr<RegistrySource> MakeLiveRegistry(LiveRegistryConfig config)
{
    return std::make_shared<LiveSource>(std::move(config));
}

RegistryView::RegistryView(std::shared_ptr<RegistrySource> source) : m_source(std::move(source)) {}

RegistryView::~RegistryView() = default;

// Returns a copy of the pointer taken under the lock, so the node outlives a concurrent CloseKey
// of the same handle.
std::shared_ptr<const RegKeyNode> RegistryView::lookup(HKEY key) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_keys.find(key);
    return it == m_keys.end() ? nullptr : it->second;
}

DWORD RegistryView::OpenKey(HKEY parent, const QString& subKey, DWORD /*access*/, HKEY* result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    // A child of an open handle is resolved in that handle's snapshot, so keys opened through it
    // see the same tree even if sysfs has changed.
    std::shared_ptr<const RegKeyNode> node = parent == HKEY_LOCAL_MACHINE ? m_source->snapshot() : lookup(parent);
    if (!node)
        return ERROR_INVALID_HANDLE;
    for (const QString& part : splitPath(subKey)) {
        const RegKeyNode* child = node->findSubkey(part);
        if (!child)
            return ERROR_FILE_NOT_FOUND;
        // The aliasing constructor points at the child while sharing ownership of the whole
        // snapshot.
        node = std::shared_ptr<const RegKeyNode>(node, child);  // shares the snapshot
    }
    // The lock covers only the handle table; the walk above needs none, since the local pointer
    // owns its snapshot.
    std::lock_guard lock(m_mutex);
    *result = m_nextKey++;
    m_keys.emplace(*result, std::move(node));
    return ERROR_SUCCESS;
}

DWORD RegistryView::QueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
                                 DWORD* maxValueNameLen, DWORD* maxValueLen)
{
    const auto node = lookup(key);
    if (!node)
        return ERROR_INVALID_HANDLE;
    // Name lengths count UTF-16 code units; data sizes count bytes.
    DWORD longestKey = 0, longestName = 0, largestData = 0;
    for (const RegKeyNode& k : node->subkeys)
        longestKey = std::max(longestKey, DWORD(k.name.size()));
    for (const RegValue& v : node->values) {
        longestName = std::max(longestName, DWORD(v.name.size()));
        largestData = std::max(largestData, DWORD(v.data.size()));
    }
    if (subKeys)
        *subKeys = DWORD(node->subkeys.size());
    if (maxSubKeyLen)
        *maxSubKeyLen = longestKey;
    if (values)
        *values = DWORD(node->values.size());
    if (maxValueNameLen)
        *maxValueNameLen = longestName;
    if (maxValueLen)
        *maxValueLen = largestData;
    return ERROR_SUCCESS;
}

DWORD RegistryView::EnumKey(HKEY key, DWORD index, QString* name, DWORD* nameLen)
{
    const auto node = lookup(key);
    if (!node)
        return ERROR_INVALID_HANDLE;
    if (!name || !nameLen)
        return ERROR_INVALID_PARAMETER;
    if (index >= node->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    const QString& subName = node->subkeys[index].name;
    // The capacity includes the terminator: a 6-character name needs *nameLen of at least 7. On
    // ERROR_MORE_DATA, *name and *nameLen are left unchanged.
    if (DWORD(subName.size()) + 1 > *nameLen)
        return ERROR_MORE_DATA;
    *name = subName;
    *nameLen = DWORD(subName.size());
    return ERROR_SUCCESS;
}

namespace {

// Data without dataLen is rejected before anything is written; the type is written next. A null
// dataLen queries the type only, and a null data pointer queries the size only. With 10 bytes of
// data and a capacity of 8, this returns ERROR_MORE_DATA with *dataLen set to 10 and *data
// untouched.
DWORD copyData(const RegValue& value, DWORD* type, QByteArray* data, DWORD* dataLen)
{
    if (data && !dataLen)
        return ERROR_INVALID_PARAMETER;
    if (type)
        *type = value.type;
    if (!dataLen)
        return ERROR_SUCCESS;
    const DWORD size = DWORD(value.data.size());
    const DWORD capacity = *dataLen;
    *dataLen = size;
    if (!data)
        return ERROR_SUCCESS;
    if (size > capacity)
        return ERROR_MORE_DATA;
    *data = value.data;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD RegistryView::EnumValue(HKEY key, DWORD index, QString* name, DWORD* nameLen, DWORD* type, QByteArray* data,
                              DWORD* dataLen)
{
    const auto node = lookup(key);
    if (!node)
        return ERROR_INVALID_HANDLE;
    if (!name || !nameLen)
        return ERROR_INVALID_PARAMETER;
    if (index >= node->values.size())
        return ERROR_NO_MORE_ITEMS;
    const RegValue& value = node->values[index];
    // The name is checked first, so a short name buffer writes nothing. A data failure leaves the
    // name unwritten, though type and dataLen may already be set.
    if (DWORD(value.name.size()) + 1 > *nameLen)
        return ERROR_MORE_DATA;
    const DWORD status = copyData(value, type, data, dataLen);
    if (status != ERROR_SUCCESS)
        return status;
    *name = value.name;
    *nameLen = DWORD(value.name.size());
    return ERROR_SUCCESS;
}

DWORD RegistryView::QueryValue(HKEY key, const QString& name, DWORD* type, QByteArray* data, DWORD* dataLen)
{
    const auto node = lookup(key);
    if (!node)
        return ERROR_INVALID_HANDLE;
    // An empty name matches only a value whose stored name is empty.
    const RegValue* value = node->findValue(name);
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    return copyData(*value, type, data, dataLen);
}

DWORD RegistryView::CloseKey(HKEY key)
{
    // HKEY_LOCAL_MACHINE is never stored, so closing it is a no-op. An unknown or already closed
    // handle gives ERROR_INVALID_HANDLE.
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    std::lock_guard lock(m_mutex);
    return m_keys.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

int RegistryView::openKeyCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_keys.size());
}

RegistryView& SystemRegistry()
{
    // A function-local static: built on the first call, with initialisation the language makes
    // thread-safe, and kept until exit.
    static RegistryView view(MakeLiveRegistry());
    return view;
}

QString RegDataToString(const QByteArray& data)
{
    QString text;
    text.reserve(data.size() / 2);
    // Reads byte pairs low byte first and stops at the first zero unit; an odd trailing byte is
    // ignored. Bytes 't',0,'t',0,0,0 give "tt".
    for (qsizetype i = 0; i + 1 < data.size(); i += 2) {
        const char16_t unit = char16_t(uchar(data[i]) | (uchar(data[i + 1]) << 8));
        if (unit == 0)
            break;
        text.append(QChar(unit));
    }
    return text;
}

QByteArray RegStringData(const QString& text)
{
    QByteArray data;
    data.reserve((text.size() + 1) * 2);
    for (QChar c : text) {
        // Low byte first: "ab" becomes 61 00 62 00 00 00.
        data.append(char(c.unicode() & 0xFF));
        data.append(char(c.unicode() >> 8));
    }
    data.append('\0');
    data.append('\0');
    return data;
}

QByteArray RegDwordData(DWORD value)
{
    QByteArray data(4, '\0');
    // Little-endian: 0x01020304 becomes bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        data[i] = char((value >> (8 * i)) & 0xFF);
    return data;
}

bool RegDataToDword(const QByteArray& data, DWORD* value)
{
    // A null out pointer also gives false, with nothing written.
    if (data.size() != 4 || !value)
        return false;
    *value = DWORD(uchar(data[0])) | DWORD(uchar(data[1])) << 8 | DWORD(uchar(data[2])) << 16 |
             DWORD(uchar(data[3])) << 24;
    return true;
}

bool PortNameFitsSlot(const QString& name)
{
    // E.g. "ttyUSB10" (8 characters) fits, and "/dev/anything" is always taken.
    return name.startsWith(QLatin1Char('/')) || name.size() < kPortNameSlotChars;
}

}  // namespace platform
