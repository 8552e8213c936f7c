#include "engine/upgrade_worker.h"

void CUpgradeWorker::SelectPort(const QString& port, const int* baud, bool hwFlow)
{
    m_strPortName = port;
    m_bHwFlow = hwFlow;
    if (baud)
        m_nBaudRate = m_nSelectedBaud = *baud;
    Log(QStringLiteral("Select [%1,%2] HWflowctl[%3]\n")
            .arg(port)
            .arg(m_nSelectedBaud)
            .arg(hwFlow ? QStringLiteral("ON") : QStringLiteral("OFF")),
        LOG_COLOR_NORMAL, LOG_KIND_MSG);
    m_bUseConfiguredPort = true;
}
