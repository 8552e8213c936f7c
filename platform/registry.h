#pragma once
// A read-only view of the few registry keys the tools read under HKEY_LOCAL_MACHINE: the
// serial-port map "HARDWARE\DEVICEMAP\SERIALCOMM" and the FTDI driver's service and Enum
// keys. The operations keep the registry's calling conventions (status codes, buffer
// lengths in characters for names and in bytes for data), so walks written against the
// registry run unchanged.
//
// A view reads from a source: the live source builds the keys from sysfs each time a key
// is opened from HKEY_LOCAL_MACHINE; a fixture source serves a tree built in memory.
// Key and value names compare without regard to case. Subkeys and values enumerate in the
// order in which they were added.
#include "platform/wintypes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

using HKEY = std::uintptr_t;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;

// Access masks are accepted and ignored: the view never writes.
inline constexpr DWORD KEY_READ = 0x20019;
inline constexpr DWORD KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_MORE_DATA = 234;  // a name or data buffer is too small

struct RegValue {
    QString name;
    DWORD type = REG_SZ;
    QByteArray data;  // REG_SZ: UTF-16LE with its terminator; REG_DWORD: 4 bytes little-endian
};

struct RegKeyNode {
    QString name;
    std::vector<RegKeyNode> subkeys;
    std::vector<RegValue> values;

    const RegKeyNode* findSubkey(const QString& name) const;
    const RegValue* findValue(const QString& name) const;
};

// A tree of keys below HKEY_LOCAL_MACHINE, built by tests and by the live source.
// Paths use single backslashes, e.g. "HARDWARE\\DEVICEMAP\\SERIALCOMM".
class RegistryTree {
public:
    // Creates the key and any missing parents; an existing key (in any case) is reused.
    RegKeyNode& key(const QString& path);
    bool hasKey(const QString& path) const;
    // Adds the value, or replaces the data of an existing value of that name.
    void setValue(const QString& path, RegValue value);
    void setString(const QString& path, const QString& name, const QString& data);
    void setDword(const QString& path, const QString& name, DWORD data);

    const RegKeyNode& root() const { return m_root; }

private:
    RegKeyNode m_root;
};

class RegistrySource {
public:
    virtual ~RegistrySource() = default;
    // The tree as it stands now; keys opened from it keep it alive until they are closed.
    virtual std::shared_ptr<const RegKeyNode> snapshot() = 0;
};

std::shared_ptr<RegistrySource> MakeFixtureRegistry(RegistryTree tree);

// The setting (organisation "Orva", application "wq3850-upgrader") that adds virtual ports
// to the serial-port map: a list of device paths, e.g. /tmp/wq3850-sim/ttyWQ0. A path is
// listed while it exists, the way a virtual-port driver registers its ports.
inline constexpr char kVirtualPortsSetting[] = "VirtualPorts";

struct LiveRegistryConfig {
    QString sysfsRoot = QStringLiteral("/sys");
    // Unset: read kVirtualPortsSetting at every snapshot.
    std::optional<QStringList> virtualPorts;
};

// Builds the keys this machine's sysfs gives:
// - HARDWARE\DEVICEMAP\SERIALCOMM: one value per tty of <sysfs>/class/tty that has a device
//   driver (name "\Device\<driver>\<tty>", data the tty name, e.g. ttyUSB0), then one per
//   existing virtual port (data its path).
// - while <sysfs>/bus/usb-serial/drivers/ftdi_sio exists, the driver's service key
//   SYSTEM\CurrentControlSet\services\FTSER2K with its Enum subkey ("0", "1", ... holding
//   the device-instance paths, "Count", "NextInstance"), and for every port of the driver
//   SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_vvvv+PID_pppp+<serial><interface letter>\0000
//   with "Device Parameters" holding "PortName" = the tty name.
RegistryTree BuildLiveRegistryTree(const LiveRegistryConfig& config);
std::shared_ptr<RegistrySource> MakeLiveRegistry(LiveRegistryConfig config = {});

class RegistryView {
public:
    explicit RegistryView(std::shared_ptr<RegistrySource> source);
    ~RegistryView();
    RegistryView(const RegistryView&) = delete;
    RegistryView& operator=(const RegistryView&) = delete;

    // Opens parent\subKey (empty subKey: parent itself). ERROR_FILE_NOT_FOUND when a key of
    // the path does not exist, ERROR_INVALID_HANDLE for an unknown parent.
    DWORD OpenKey(HKEY parent, const QString& subKey, DWORD access, HKEY* result);

    // Any out pointer may be null. Lengths are in characters without the terminator
    // (names) and in bytes (data), as the registry reports them.
    DWORD QueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values, DWORD* maxValueNameLen,
                       DWORD* maxValueLen);

    // *nameLen: in, the capacity in characters including the terminator; out, the length.
    // ERROR_MORE_DATA when the name does not fit; ERROR_NO_MORE_ITEMS past the last subkey.
    DWORD EnumKey(HKEY key, DWORD index, QString* name, DWORD* nameLen);

    // As EnumKey for the name; type, data and dataLen may be null. *dataLen: in, the
    // capacity in bytes (data is not read when data is null); out, the size of the data.
    // ERROR_MORE_DATA when the name or the data does not fit; ERROR_NO_MORE_ITEMS past the last value.
    DWORD EnumValue(HKEY key, DWORD index, QString* name, DWORD* nameLen, DWORD* type, QByteArray* data,
                    DWORD* dataLen);

    // The value named name (empty: the default value) of key; data and dataLen as EnumValue.
    DWORD QueryValue(HKEY key, const QString& name, DWORD* type, QByteArray* data, DWORD* dataLen);

    DWORD CloseKey(HKEY key);

    // Keys opened and not yet closed.
    int openKeyCount() const;

private:
    std::shared_ptr<const RegKeyNode> lookup(HKEY key) const;

    std::shared_ptr<RegistrySource> m_source;
    mutable std::mutex m_mutex;
    std::map<HKEY, std::shared_ptr<const RegKeyNode>> m_keys;
    HKEY m_nextKey = 1;
};

// The view of this machine (live source with the default configuration).
RegistryView& SystemRegistry();

// Value data read as a string: UTF-16LE up to its terminator or the end of the data.
QString RegDataToString(const QByteArray& data);
QByteArray RegStringData(const QString& text);  // with the terminator
QByteArray RegDwordData(DWORD value);
// REG_DWORD data (4 bytes) as a number; false for data of another size.
bool RegDataToDword(const QByteArray& data, DWORD* value);

// The serial-port map's names go into slots of 12 characters with their terminator, so a
// tty name of more than 11 characters is passed over. A name in path form (a virtual
// port) is taken whole, since a path rarely fits a tty-sized slot.
inline constexpr int kPortNameSlotChars = 12;
bool PortNameFitsSlot(const QString& name);

}  // namespace platform
