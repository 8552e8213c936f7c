#include "engine/upgrade_worker.h"

void CUpgradeWorker::OnTimer(UINT_PTR id)
{
    switch (id) {
    case IDT_CONNECT_RESPONSE:
        // The attempt was not identified in time; give the port 400 ms before the next.
        KillEngineTimer(IDT_CONNECT_RESPONSE);
        ClosePortLogged();
        SetEngineTimer(IDT_WAIT_COM_RESTORE, 400);
        break;

    case IDT_SETUP_RESPONSE:
    case IDT_WRITE_RESPONSE:
    case IDT_FINISH_RESPONSE:
        // A frame still short of its body by now is taken as a corrupt header; left in the
        // ring, it would hold the answer to the resend behind it.
        m_com.DropStaleFrame();
        ReTransmission();
        break;

    case IDT_BOOT_LOADER_TIMER_TEMP: {
        KillEngineTimer(IDT_BOOT_LOADER_TIMER_TEMP);
        // Left over from a request whose "OK" was lost before the modem restarted: the
        // identification runs again, and "AT+UPAPP" in it would be answered with "+UPAPP".
        if (!InModemRestart())
            break;
        if (m_nBootLoaderRetry >= kBootLoaderRetries) {
            Disconnect(IDS_UPGRADE_FAILED);
            break;
        }
        ++m_nBootLoaderRetry;
        if (m_nBaudRate != 460800) {
            Log(QStringLiteral("Change Baud rate %1 -> 460800\r").arg(m_nBaudRate), LOG_COLOR_ERROR, LOG_KIND_MSG);
            m_nBaudRate = 460800;
            m_com.PortModifyBaudrate(460800);
        }
        static const char upapp[] = "AT+UPAPP\r";
        m_com.WriteComm(reinterpret_cast<const BYTE*>(upapp), 9);
        SetEngineTimer(IDT_BOOT_LOADER_TIMER_TEMP, 15000);
        Log(QStringLiteral("AT+UPAPP\n"), LOG_COLOR_TX, LOG_KIND_TX);
        break;
    }

    case IDT_PORT_SEARCH:
        KillEngineTimer(IDT_PORT_SEARCH);
        m_com.StopWriteThread();
        Log(QStringLiteral("IDT_PORT_SEARCH timer expire\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        platform::PostMessage(m_pDlg, WM_USER_PROG_PROC, 0, m_nCurConnectRetry);
        ++m_nCurConnectRetry;
        Log(QStringLiteral("IDT_PORT_SEARCH - WM_USER_PROG_PROC occur[%1]\n").arg(m_nCurConnectRetry), LOG_COLOR_NORMAL,
            LOG_KIND_MSG);
        ClosePortLogged();
        SetEngineTimer(IDT_WAIT_COM_RESTORE, 400);
        break;

    case IDT_WAIT_COM_RESTORE:
        KillEngineTimer(IDT_WAIT_COM_RESTORE);
        if (m_bDirectMode && InModemRestart()) {
            // The port has not come back after the modem's restart yet: the same rate again.
            ReopenAfterRestart(QStringLiteral("mpu_reset retry [%1] port open [%2]\n"));
        } else if (m_bDirectMode) {
            ++m_nAtRetryCount;
            ConnectRetry();
        } else if (m_bUpgradeStarted) {
            com_port_test_init();
        } else {
            com_port_test();
        }
        break;

    default:
        break;
    }
}
