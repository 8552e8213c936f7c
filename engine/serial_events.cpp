#include "engine/upgrade_worker.h"

#include "platform/messagebox.h"

#include <cerrno>
#include <thread>

namespace {

// Owned by the box thread once it has been started.
struct AsyncMessageBox {
    platform::HWND owner = nullptr;
    QString caption;
    QString text;
    UINT type = 0;
};

int MessageBoxThreadProc(AsyncMessageBox* box)
{
    if (!box)
        return 1;
    platform::MessageBox(nullptr, box->text, box->caption, box->type);
    delete box;
    return 0;
}

// The engine must not wait for the user here: the box runs on a thread of its own.
void ShowCableLostWarning()
{
    auto* box = new AsyncMessageBox{nullptr, QStringLiteral("Warning"),
                                    QStringLiteral("Cable connection lost!\n Turn off and on modem and Retry again"), 0};
    std::thread(MessageBoxThreadProc, box).detach();
}

// The wait on a port fails this way when the device behind it went away (the modem's
// restart into download mode).
constexpr LPARAM kPortGoneError = EIO;
static_assert(EIO == 5);

}  // namespace

LRESULT CUpgradeWorker::OnComEvent(WPARAM wParam, LPARAM lParam)
{
    // An open result that no run waits for may still reach the engine (posted just before
    // the run ended); nothing of it may stay open.
    const bool idle = !m_bUpgradeStarted && !m_bDeviceCheckOnly;
    switch (wParam) {
    case WM_PORT_OPEN_CONTROL:
        if (lParam == 0) {
            Log(QStringLiteral("%1 , baud[%2] Port Open Success\n")
                    .arg(DisplayPortName(m_strPortName), QString::number(m_nBaudRate)),
                LOG_COLOR_NORMAL, LOG_KIND_MSG);
            if (idle) {
                ClosePortLogged();
                break;
            }
            m_bReopenPending = false;
            if (m_bDirectMode && m_nAtPhase == 11) {
                m_nAtPhase = 10;
                static const char upapp[] = "AT+UPAPP\r";
                m_com.WriteComm(reinterpret_cast<const BYTE*>(upapp), 9);
                SetEngineTimer(IDT_BOOT_LOADER_TIMER_TEMP, 15000);
                break;
            }
            if (m_nBaudRate == 115200) {
                static const char probe[] = "AT+CEXT=1\r";
                m_com.WriteComm(reinterpret_cast<const BYTE*>(probe), 10);
                Log(QStringLiteral("AT+CEXT=1\n"), LOG_COLOR_TX, LOG_KIND_TX);
            } else {
                static const char probe[] = "AT\r";
                m_com.WriteComm(reinterpret_cast<const BYTE*>(probe), 3);
                Log(QStringLiteral("AT\n"), LOG_COLOR_TX, LOG_KIND_TX);
            }
            if (m_bDirectMode)
                SetEngineTimer(IDT_CONNECT_RESPONSE, 1000);
            else
                SetEngineTimer(IDT_PORT_SEARCH, 500);
            m_nAtPhase = 0;
        } else {
            Log(QStringLiteral("%1 , baud[%2] Port Open fail err-code[%3]\n")
                    .arg(DisplayPortName(m_strPortName), QString::number(m_nBaudRate), QString::number(lParam)),
                LOG_COLOR_NORMAL, LOG_KIND_MSG);
            if (idle) {
                // A refused setup leaves its port open; a failed open, its events.
                ClosePortLogged();
                break;
            }
            if (!m_bDirectMode) {
                platform::PostMessage(m_pDlg, WM_USER_PROG_PROC, 0, m_nCurConnectRetry);
                ++m_nCurConnectRetry;
                Log(QStringLiteral("WM_PORT_OPEN_CONTROL - WM_USER_PROG_PROC 1 occur[%1]\n").arg(m_nCurConnectRetry),
                    LOG_COLOR_NORMAL, LOG_KIND_MSG);
            }
            if (m_com.ClosePort())
                Log(DisplayPortName(m_strPortName) + QStringLiteral(" Port Closed\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
            else
                Log(QStringLiteral("PORT close fail\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
            if (m_bDirectMode)
                SetEngineTimer(IDT_CONNECT_RESPONSE, 1000);
            else
                SetEngineTimer(IDT_WAIT_COM_RESTORE, 400);
        }
        break;

    case WM_PORT_RX_DATA:
        ProcessRxMessages();
        break;

    case WM_PORT_DSR_CHANGE:
        if (lParam == 0 && m_nAtPhase != 10 && m_nAtPhase != 11) {
            // No event of the lost port may reach the engine once the run is reset.
            m_com.HaltReaderThread();
            ShowCableLostWarning();
            KillEngineTimer(IDT_SETUP_RESPONSE);
            KillEngineTimer(IDT_WRITE_RESPONSE);
            KillEngineTimer(IDT_FINISH_RESPONSE);
            Log(QStringLiteral("Connection Cable is deleted\r\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            m_nAtPhase = 0;
            m_nCurDataCount = 0;
            m_nReTransmissionCount = 0;
            m_nCurConnectRetry = 0;
            m_bBinaryStage = false;
            Disconnect(0);
        }
        break;

    case WM_PORT_COMM_ERROR:
        if (lParam == kPortGoneError && InModemRestart() && !m_bReopenPending && !idle) {
            if (m_com.m_hComm != INVALID_HANDLE_VALUE && !m_com.ClosePort()) {
                Log(QStringLiteral("PORT close fail\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
                break;
            }
            ReopenAfterRestart(QStringLiteral("mpu_reset detect, retry [%1] port open [%2]\n"));
        }
        break;

    default:
        break;
    }
    return 0;
}

bool CUpgradeWorker::InModemRestart() const
{
    return m_nAtPhase == 10 || m_nAtPhase == 11;
}

void CUpgradeWorker::ReopenAfterRestart(const QString& line)
{
    if (++m_nMpuResetRetry > kMaxMpuResets) {
        Disconnect(IDS_UPGRADE_FAILED);
        return;
    }
    m_bReopenPending = true;  // until a port opens
    m_com.OpenPort(m_strPortName, static_cast<DWORD>(m_nBaudRate), 8, QStringLiteral("NONE"), 1, m_bHwFlow ? 1 : 0);
    Log(line.arg(m_strPortName, QString::number(m_nBaudRate)), LOG_COLOR_NORMAL, LOG_KIND_MSG);
}

void CUpgradeWorker::ClosePortLogged()
{
    if (m_com.m_hComm == INVALID_HANDLE_VALUE) {
        // An open still in the driver is not waited for: it closes what it gets by itself
        // and reports nothing, so its late result cannot pass for a later attempt's.
        m_com.CancelOpen();
        return;
    }
    m_com.ClosePort();
    Log(DisplayPortName(m_strPortName) + QStringLiteral(" Port Closed\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
}

int CUpgradeWorker::ProcessRxMessages()
{
    int result = 0;
    for (int i = 0; i < kRxDrainLimit; ++i) {
        // Read per item: "+START" switches to frames within the same drain.
        const int mode = m_com.m_nRxMode.load();
        if (mode == 0)
            result = m_com.ReadLine(m_RxBuffer.data());
        else
            result = m_com.ReadFrame(reinterpret_cast<BYTE*>(m_RxBuffer.data()));
        if (result == 0 || result == -1)
            break;
        if (mode == 0)
            OnAtResponse(m_RxBuffer.data());
        else if (m_bBinaryStage)
            OnBinaryPacket(reinterpret_cast<const BYTE*>(m_RxBuffer.data()), result);
    }
    return result;
}
