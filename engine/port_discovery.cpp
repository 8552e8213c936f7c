/*
 * Builds the list of candidate modem ports from the registry alone. SearchComPorts reads the names
 * in the serial-port map into m_szSerialCommNames. It then collects device-instance paths from the
 * values under the two FTDI service keys into FTDIPortPathInfo. Next it walks those paths, or the
 * whole FTDIBUS enumeration when there are none or more than 255, down to their PortName values,
 * which go into FTDIPortNameInfo. Only names found in both the map and FTDIPortNameInfo become
 * entries of m_portList, each unmarked with baud 0. Every registry key is closed by the method
 * that opened it, on each way out.
 */
#include "engine/port_discovery.h"

#include <algorithm>

using namespace platform;

namespace {

// Buffer sizes for the registry calls: name length in characters, and value data in bytes for the
// map and for the FTDI keys. They are passed by pointer, so each loop iteration sets them afresh.
constexpr DWORD kNameChars = 260;
constexpr DWORD kMapDataBytes = 260;
constexpr DWORD kFtdiDataBytes = 256;

// Case-insensitive, so a value stored as portname or COUNT still matches.
bool sameNameNoCase(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

PortDiscovery::PortDiscovery(LogSink& log, RegistryView& registry) : m_log(log), m_registry(registry) {}

void PortDiscovery::LogLine(const QString& text, COLORREF colour)
{
    m_log.Log(text, colour, LOG_KIND_MSG);
}

int PortDiscovery::SearchComPorts()
{
    int nameCount = 0;
    HKEY key = 0;
    // If the map cannot be opened, nameCount stays 0: the FTDI lists are still built and logged,
    // but nothing can match and the result is 0.
    if (m_registry.OpenKey(HKEY_LOCAL_MACHINE, QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM"), KEY_ALL_ACCESS,
                           &key) == ERROR_SUCCESS) {
        // A full table ends the reading: there is no slot for more names.
        for (DWORD index = 0; nameCount < kMaxSerialCommNames; ++index) {
            QString valueName;
            DWORD nameLen = kNameChars;
            // A failed read ends the map early instead of skipping the entry.
            if (m_registry.EnumValue(key, index, &valueName, &nameLen, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            DWORD type = 0;
            QByteArray data;
            DWORD dataLen = kMapDataBytes;
            if (m_registry.QueryValue(key, valueName, &type, &data, &dataLen) != ERROR_SUCCESS)
                break;
            const QString name = RegDataToString(data);
            // A rejected name takes no slot, so the table holds the accepted names in map order.
            if (!PortNameFitsSlot(name))
                continue;
            m_szSerialCommNames[nameCount++] = name;
            LogLine(QStringLiteral("found ") + name + QStringLiteral(" port\n"));
        }
        m_registry.CloseKey(key);
    }

    // Cleared on every search, so repeated searches do not pile up paths or names.
    m_portList.clear();
    FTDIPortNameInfo.clear();
    FTDIPortPathInfo.clear();

    ReadFtdiServiceKeys();
    ReadFtdiCustomServiceKeys();

    LogLine(QStringLiteral("found in Registry, FTDI %1 port\n").arg(FTDIPortPathInfo.size()));
    for (const QString& path : FTDIPortPathInfo)
        LogLine(path + QLatin1Char('\n'));

    const qsizetype pathCount = FTDIPortPathInfo.size();
    // Three paths give SearchFTDI(3); zero paths, or more than 255, fall back to FTDIBUS.
    if (pathCount >= 1 && pathCount <= 255)
        SearchFTDI(int(pathCount));
    else
        SearchFtdiBus();

    LogLine(QStringLiteral("found FTDI %1 port\n").arg(FTDIPortNameInfo.size()));
    for (const QString& name : FTDIPortNameInfo)
        LogLine(name + QLatin1Char('\n'));

    // Exact, case-sensitive match. The inner break keeps one entry per map name even when
    // FTDIPortNameInfo holds that name twice, for example from two paths to one device.
    for (int i = 0; i < nameCount; ++i) {
        const QString& name = m_szSerialCommNames[i];
        for (const QString& ftdiName : FTDIPortNameInfo) {
            if (name == ftdiName) {
                LogLine(QStringLiteral("found match FTDI-current port ") + name + QStringLiteral(" port\n"));
                m_portList.append(port_info_s{false, name, 0});
                break;
            }
        }
    }

    LogLine(QStringLiteral("search complete %1 port\n").arg(m_portList.size()));
    for (const port_info_s& info : m_portList)
        LogLine(info.port + QLatin1Char('\n'));

    return int(m_portList.size());
}

DWORD PortDiscovery::SubkeyCount(HKEY key)
{
    DWORD subKeys = 0;
    // Zero on failure, so ForEachSubkey then visits nothing.
    if (m_registry.QueryInfoKey(key, &subKeys, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return 0;
    return subKeys;
}

void PortDiscovery::ForEachSubkey(HKEY key, DWORD subKeys, const std::function<void(const QString&)>& visit)
{
    for (DWORD index = 0; index < subKeys; ++index) {
        // The full buffer for every name, whatever the previous one was.
        QString name;
        DWORD nameLen = kNameChars;
        if (m_registry.EnumKey(key, index, &name, &nameLen) == ERROR_SUCCESS)
            visit(name);
    }
}

void PortDiscovery::ReadFtdiServiceKeys()
{
    ReadServiceKey(QStringLiteral("SYSTEM\\CurrentControlSet\\services\\FTSER2K"), false);
}

void PortDiscovery::ReadFtdiCustomServiceKeys()
{
    ReadServiceKey(QStringLiteral("SYSTEM\\CurrentControlSet\\services\\FTSER2K_RB_QZ"), true);
}

void PortDiscovery::ReadServiceKey(const QString& path, bool logSubkeys)
{
    HKEY key = 0;
    if (m_registry.OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    ForEachSubkey(key, SubkeyCount(key), [&](const QString& name) {
        if (logSubkeys)
            LogLine(QStringLiteral("FTSER2K_RB_QZ\\") + name + QStringLiteral(" : \n"));
        AddFtdiPortPathInfo(key, name);
    });
    m_registry.CloseKey(key);
}

void PortDiscovery::AddFtdiPortPathInfo(HKEY parent, const QString& subKey)
{
    HKEY key = 0;
    if (m_registry.OpenKey(parent, subKey, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    DWORD values = 0;
    if (m_registry.QueryInfoKey(key, nullptr, nullptr, &values, nullptr, nullptr) != ERROR_SUCCESS) {
        m_registry.CloseKey(key);
        return;
    }
    // A missing index ends the walk; any other error skips only that value. Count and NextInstance
    // are passed over, and every other value's data is taken as a path without checking its type.
    for (DWORD index = 0; index < values; ++index) {
        QString name;
        DWORD nameLen = kNameChars;
        DWORD type = 0;
        QByteArray data;
        DWORD dataLen = kFtdiDataBytes;
        const DWORD status = m_registry.EnumValue(key, index, &name, &nameLen, &type, &data, &dataLen);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            continue;
        if (sameNameNoCase(name, "Count") || sameNameNoCase(name, "NextInstance"))
            continue;
        const QString path = RegDataToString(data);
        FTDIPortPathInfo.append(path);
        LogLine(QStringLiteral("ADD FTDIPortPathInfo list - ") + path + QLatin1Char('\n'));
    }
    m_registry.CloseKey(key);
}

void PortDiscovery::SearchFTDI(int pathCount)
{
    // The smaller of the argument and the list size, so no count can index past the list. A path
    // whose Enum key will not open is skipped.
    const int count = std::min<qsizetype>(pathCount, FTDIPortPathInfo.size());
    for (int i = 0; i < count; ++i) {
        HKEY key = 0;
        if (m_registry.OpenKey(HKEY_LOCAL_MACHINE,
                               QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\") + FTDIPortPathInfo.at(i), KEY_READ,
                               &key) != ERROR_SUCCESS)
            continue;
        ForEachSubkey(key, SubkeyCount(key), [&](const QString& name) { FindFtdiPortNames(key, name); });
        m_registry.CloseKey(key);
    }
}

void PortDiscovery::SearchFtdiBus()
{
    HKEY key = 0;
    if (m_registry.OpenKey(HKEY_LOCAL_MACHINE, QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS"), KEY_READ,
                           &key) != ERROR_SUCCESS)
        return;
    ForEachSubkey(key, SubkeyCount(key), [&](const QString& name) {
        LogLine(QStringLiteral("FTDIBUS\\") + name + QLatin1Char('\n'));
        FindFtdiPortNames(key, name);
    });
    m_registry.CloseKey(key);
}

// Depth-first search for a PortName value. A key holding one contributes that name, and none of
// its subkeys is visited. Otherwise each subkey except Properties, which is only logged, is
// searched the same way.
void PortDiscovery::FindFtdiPortNames(HKEY parent, const QString& subKey)
{
    HKEY key = 0;
    if (m_registry.OpenKey(parent, subKey, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    DWORD subKeys = 0;
    DWORD values = 0;
    if (m_registry.QueryInfoKey(key, &subKeys, nullptr, &values, nullptr, nullptr) != ERROR_SUCCESS) {
        m_registry.CloseKey(key);
        return;
    }
    for (DWORD index = 0; index < values; ++index) {
        QString name;
        DWORD nameLen = kNameChars;
        DWORD type = 0;
        QByteArray data;
        DWORD dataLen = kFtdiDataBytes;
        if (m_registry.EnumValue(key, index, &name, &nameLen, &type, &data, &dataLen) != ERROR_SUCCESS)
            continue;
        if (sameNameNoCase(name, "PortName")) {
            const QString port = RegDataToString(data);
            FTDIPortNameInfo.append(port);
            LogLine(QStringLiteral("@@ADD FTDI list - ") + port + QLatin1Char('\n'), LOG_COLOR_ERROR);
            m_registry.CloseKey(key);
            return;
        }
    }
    ForEachSubkey(key, subKeys, [&](const QString& name) {
        if (sameNameNoCase(name, "Properties"))
            LogLine(name + QLatin1Char('\n'));
        else
            FindFtdiPortNames(key, name);
    });
    m_registry.CloseKey(key);
}
