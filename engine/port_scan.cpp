/*
 * Runs the port scan of a device check. OnStartDeviceCheck rebuilds the candidate list and starts
 * at step 0. Each call of PortScanStep then either opens the port and rate that m_nCurConnectRetry
 * selects or, past the last step, counts the entries MarkScannedPort flagged and settles on one
 * port. Open results arrive in OnComEvent, which shares the step counter.
 */
#include "engine/upgrade_worker.h"

#include <algorithm>

LRESULT CUpgradeWorker::OnStartDeviceCheck(WPARAM, LPARAM)
{
    m_bDeviceCheckOnly = true;
    m_nBaudRate = m_nSelectedBaud;
    Log(QStringLiteral("Start Device Check\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);

    m_com.ResetPortState();
    m_com.m_hNotifyWnd = hwnd();
    platform::PostMessage(m_pDlg, WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS);

    m_comport_count = SearchComPorts();
    Log(QStringLiteral("WM_USER_PROG_SETUP CHECK_COM_PORT_PART occur[%1]\n").arg(m_comport_count), LOG_COLOR_NORMAL,
        LOG_KIND_MSG);
    platform::PostMessage(m_pDlg, WM_USER_PROG_SETUP, m_comport_count, CHECK_COM_PORT_PART);

    m_nCurConnectRetry = 0;
    m_bDirectMode = false;
    com_port_test();
    return 0;
}

void CUpgradeWorker::com_port_test()
{
    PortScanStep(false);
}

void CUpgradeWorker::com_port_test_init()
{
    PortScanStep(true);
}

void CUpgradeWorker::MarkScannedPort()
{
    // A disconnect empties the list; with no candidates there is no port to mark.
    if (m_comport_count <= 0 || m_nCurConnectRetry < 0)
        return;
    // The same index PortScanStep opened: with three ports, step 4 marks entry 1 with the rate of
    // the second pass.
    const int index = m_nCurConnectRetry % m_comport_count;
    if (index >= m_portList.size())
        return;
    m_portList[index].found = true;
    m_portList[index].baud = m_nBaudRate;
}

void CUpgradeWorker::PortScanStep(bool init)
{
    const int step = m_nCurConnectRetry;
    // The list is what gets indexed; a count beyond it would read past its end.
    const int ports = static_cast<int>(std::clamp<qsizetype>(m_comport_count, 0, m_portList.size()));

    if (init) {
        Log(QStringLiteral("WM_USER_STATIC_LOG_CTRL IDS_INIT_IN_PROGRESS occur\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        platform::PostMessage(m_pDlg, WM_USER_STATIC_LOG_CTRL, 0, IDS_INITIALIZING);
    }
    Log(QStringLiteral("com_port_test() - WM_USER_PROG_PROC occur[%1]\n").arg(step), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    platform::PostMessage(m_pDlg, WM_USER_PROG_PROC, 0, step);

    // Every probe advances the step once, so the last pass ends exactly here.
    if (step < kScanPasses * ports) {
        // Passes alternate the rate: with three ports, steps 0 to 2 try each port at 115200 and
        // steps 3 to 5 at 460800. ports is nonzero here, since kScanPasses * 0 is 0 and a step of
        // zero or more then skips this branch.
        const bool slow = (step / ports) % 2 == 0;
        m_nBaudRate = slow ? 115200 : 460800;
        Log(QStringLiteral("%1 = m_nCurConnectRetry:[%2] m_comport_count:[%3] \n")
                .arg(m_nBaudRate)
                .arg(step)
                .arg(m_comport_count),
            LOG_COLOR_NORMAL, LOG_KIND_MSG);
        m_strPortName = m_portList.at(step % ports).port;
        Log(QStringLiteral("TRY %1\n").arg(m_strPortName), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        m_com.OpenPort(m_strPortName, static_cast<DWORD>(m_nBaudRate), 8, QStringLiteral("NONE"), 1,
                       m_bHwFlow ? 1 : 0);
        // The open's result comes back as a COM event, and the scan goes on from there.
        return;
    }

    KillEngineTimer(IDT_WAIT_COM_RESTORE);
    KillEngineTimer(IDT_PORT_SEARCH);
    Log(QStringLiteral("port search complete\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    m_bDirectMode = true;

    int found = 0;
    // With several answering ports, the last one's name and rate remain, but only a count of
    // exactly one connects.
    for (int i = 0; i < ports; ++i) {
        const port_info_s& info = m_portList.at(i);
        if (!info.found)
            continue;
        ++found;
        m_nBaudRate = info.baud;
        m_strPortName = info.port;
    }

    if (found == 1) {
        ClosePortLogged();
        if (init) {
            ConnectRetry();
            return;
        }
        m_bDeviceFound = true;
        // A zero reply from the dialog stops here, with the port closed and m_bDeviceFound set.
        if (platform::SendMessage(m_pDlg, WM_USER_DEVICE_COUNT, 1, 0) == 0)
            return;
        if (m_bDeviceCheckOnly) {
            m_bDeviceCheckOnly = false;
            return;
        }
        ConnectRetry();
        return;
    }

    Log(QStringLiteral("wq3850_count = [%1]\n").arg(found), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    // None found outside init disconnects with -1; any other count disconnects with 0, and the
    // dialog always learns the count.
    Disconnect(found == 0 && !init ? -1 : 0);
    platform::SendMessage(m_pDlg, WM_USER_DEVICE_COUNT, static_cast<WPARAM>(found), 0);
}
