#pragma once
// The candidate modem ports: every port of the serial-port map that the FTDI driver's
// registry entries name as one of its ports. Reads the registry only, never opens a port,
// and logs every step.
//
// The worker derives from this class; a class that is also the LogSink passes itself and
// lists LogSink before PortDiscovery among its bases, so the sink exists when it is bound.
#include "platform/log.h"
#include "platform/registry.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class PortDiscovery {
public:
    struct port_info_s {
        bool found = false;  // answered the hardware-version question during a scan
        QString port;        // as the serial-port map gives it
        int baud = 0;        // the rate at which it answered
    };

    static constexpr int kMaxSerialCommNames = 255;

    explicit PortDiscovery(LogSink& log, platform::RegistryView& registry = platform::SystemRegistry());
    virtual ~PortDiscovery() = default;

    // Rebuilds m_portList and returns its size.
    int SearchComPorts();

    void ReadFtdiServiceKeys();
    void ReadFtdiCustomServiceKeys();
    void AddFtdiPortPathInfo(platform::HKEY parent, const QString& subKey);
    void SearchFTDI(int pathCount);
    void SearchFtdiBus();
    void FindFtdiPortNames(platform::HKEY parent, const QString& subKey);

    QString m_szSerialCommNames[kMaxSerialCommNames];
    QStringList FTDIPortPathInfo;  // device-instance paths relative to SYSTEM\CurrentControlSet\Enum
    QStringList FTDIPortNameInfo;
    QList<port_info_s> m_portList;
    int m_comport_count = 0;  // written by the callers of SearchComPorts

private:
    void ReadServiceKey(const QString& path, bool logSubkeys);
    DWORD SubkeyCount(platform::HKEY key);
    // Calls visit with the name of every subkey that can be read, in index order.
    void ForEachSubkey(platform::HKEY key, DWORD subKeys, const std::function<void(const QString&)>& visit);
    void LogLine(const QString& text, COLORREF colour = LOG_COLOR_NORMAL);

    LogSink& m_log;
    platform::RegistryView& m_registry;
};
