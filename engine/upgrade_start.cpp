/*
 * Starts an upgrade run on the engine thread: it records a port choice, reads the start options,
 * loads the image, and then either connects straight to the chosen port or hands over to the port
 * scan. ConnectRetry makes one connect attempt per call. It arms a one-second response timer and
 * opens the port at a rate chosen by m_nAtRetryCount, and the run ends through Disconnect once
 * that count reaches kConnectAttempts. SavePortSettings stores whatever port name and rate are
 * current when it is called.
 */
#include "engine/upgrade_worker.h"

#include <QSettings>

// A null baud keeps the earlier m_nSelectedBaud, and the log line then shows that older rate.
// Setting m_bUseConfiguredPort makes the next start connect directly instead of scanning.
void CUpgradeWorker::SelectPort(const QString& port, const int* baud, bool hwFlow)
{
    m_strPortName = port;
    m_bHwFlow = hwFlow;
    if (baud)
        m_nBaudRate = m_nSelectedBaud = *baud;
    Log(QStringLiteral("Select [%1,%2] HWflowctl[%3]\n")
            .arg(port, QString::number(m_nSelectedBaud), hwFlow ? QStringLiteral("ON") : QStringLiteral("OFF")),
        LOG_COLOR_NORMAL, LOG_KIND_MSG);
    m_bUseConfiguredPort = true;
}

LRESULT CUpgradeWorker::OnStartUpgrade(WPARAM, LPARAM lParam)
{
    m_bUpgradeStarted = true;
    // Only the low eight bits of lParam are read, so option bits above 0xFF are ignored; each
    // forced flag is stored as exactly 0 or 1.
    const int options = static_cast<int>(lParam & 0xFF);
    m_nForcedBootloader = (options & FORCED_BOOTLOADER) ? 1 : 0;
    m_nForcedStack = (options & FORCED_STACK) ? 1 : 0;
    m_nForcedUpgrade = (options & FORCED_UPGRADE) ? 1 : 0;
    // A start always begins from the user's chosen rate; ConnectRetry later overwrites m_nBaudRate
    // with its alternating rates.
    m_nBaudRate = m_nSelectedBaud;

    PostBtnCtrl(BTN_DISABLE, 0);
    Log(QStringLiteral("file path : %1\n").arg(m_strFilePath), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    // Written before the load: the size left by the previous run (0 after a disconnect).
    Log(QStringLiteral("file size : %1 byte\n").arg(m_nImageSize), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    m_nSegmentLen = 0;

    // The serial object's state is reset and its notify window is set to this worker before any
    // port is opened.
    m_com.ResetPortState();
    m_com.m_hNotifyWnd = hwnd();

    Log(QStringLiteral("WM_USER_STATIC_LOG_CTRL IDS_INIT_IN_PROGRESS occur\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    platform::PostMessage(m_pDlg, WM_USER_STATIC_LOG_CTRL, 0, IDS_INIT_IN_PROGRESS);

    // The port count is taken before the image load; the scan branch below uses it as the progress
    // range.
    m_comport_count = SearchComPorts();

    // A failed load has already shown its own box, so the start simply ends here.
    if (!LoadImageFile())
        return 0;

    // With a configured port there is no scan: the progress bar is set up for m_nBlockCount blocks
    // and the first attempt starts at once.
    if (m_bUseConfiguredPort) {
        m_bDirectMode = true;
        Log(QStringLiteral("WM_USER_PROG_SETUP UPGRADE_PART occur[%1]\n").arg(m_nBlockCount), LOG_COLOR_NORMAL,
            LOG_KIND_MSG);
        platform::PostMessage(m_pDlg, WM_USER_PROG_SETUP, m_nBlockCount, UPGRADE_PART);
        ConnectRetry();
        return 0;
    }

    m_bDirectMode = false;
    Log(QStringLiteral("WM_USER_PROG_SETUP CHECK_COM_PORT_PART occur[%1]\n").arg(m_comport_count), LOG_COLOR_NORMAL,
        LOG_KIND_MSG);
    platform::PostMessage(m_pDlg, WM_USER_PROG_SETUP, m_comport_count, CHECK_COM_PORT_PART);
    // The scan restarts its attempt counter from zero for this start.
    m_nCurConnectRetry = 0;
    com_port_test_init();
    return 0;
}

void CUpgradeWorker::ConnectRetry()
{
    // When the attempts are used up, the counter is rewound so that a later start begins again
    // from zero.
    if (m_nAtRetryCount >= kConnectAttempts) {
        KillEngineTimer(IDT_CONNECT_RESPONSE);
        Log(QStringLiteral("AT reTranmit Counter overflow\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        Log(QStringLiteral("Upgrade procedure fail..\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        m_nAtRetryCount = 0;
        Disconnect(IDS_CONNECT_FAILED);
        return;
    }

    // The timer is armed before the open, so a port that never answers still ends the attempt
    // after the period.
    SetEngineTimer(IDT_CONNECT_RESPONSE, 1000);
    Log(QStringLiteral("IDT_CONNECT_RESPONSE Timer set"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    // Even counts use 115200 and odd ones 460800: counts 0, 1, 2 give 115200, 460800, 115200.
    m_nBaudRate = (m_nAtRetryCount % 2 == 0) ? 115200 : 460800;
    // The port is opened with 8 data bits, no parity and 1 stop bit; hardware flow control follows
    // the user's choice.
    m_com.OpenPort(m_strPortName, static_cast<DWORD>(m_nBaudRate), 8, QStringLiteral("NONE"), 1, m_bHwFlow ? 1 : 0);
}

BOOL CUpgradeWorker::SavePortSettings()
{
    QSettings settings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader"));
    settings.beginGroup(QStringLiteral("COMPORT"));
    settings.setValue(QStringLiteral("PORT"), m_strPortName);
    settings.setValue(QStringLiteral("BAUDRATE"), m_nBaudRate);
    settings.endGroup();
    settings.sync();
    // The status is read after sync, so the result reports whether the write reached storage.
    return settings.status() == QSettings::NoError;
}
