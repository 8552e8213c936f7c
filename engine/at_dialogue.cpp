/*
 * Carries the AT dialogue with the modem before the binary download: each received line goes to
 * OnAtResponse, which logs it and, by m_nAtPhase, sends the next command and advances the phase.
 * Phase 0 awaits OK at the current baud, 1 parses the hardware version, 2 either ends a
 * port-search probe or sends at+ggmr, 5 and 6 take and check the stack and bsp versions and send
 * AT+UPAPP, 10 and 11 switch to 460800 and await +UPAPP, and 12 awaits +START to begin the binary
 * stage. m_bBinaryStage makes phases 0 to 6 ignore further lines and is required by phase 12.
 * Engine timers started and killed here bound the waits.
 */
#include "engine/upgrade_worker.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

bool beginsWith(const char* line, const char* literal)
{
    // strncmp over the literal's length is a prefix test: "OK\r\n" matches any line that begins
    // with those four bytes.
    return std::strncmp(line, literal, std::strlen(literal)) == 0;
}

bool contains(const char* line, const char* literal)
{
    return std::strstr(line, literal) != nullptr;
}

}  // namespace

void CUpgradeWorker::OnAtResponse(const char* line)
{
    // A null line or a bare LF or CRLF is neither logged nor fed to any phase.
    if (!line || std::strcmp(line, "\n") == 0 || std::strcmp(line, "\r\n") == 0)
        return;
    Log(QString::fromLatin1(line), LOG_COLOR_RX, LOG_KIND_RX);

    auto send = [this](const char* command) {
        m_com.WriteComm(reinterpret_cast<const BYTE*>(command), static_cast<DWORD>(std::strlen(command)));
    };
    // Resets the retry counter and sets m_bBinaryStage, so phases 0 to 6 ignore every line that
    // follows.
    auto sendUpgradeRequest = [&] {
        m_nCurConnectRetry = 0;
        send("AT+UPGRADE\r");
        m_bBinaryStage = true;
        Log(QStringLiteral("AT+UPGRADE\n"), LOG_COLOR_TX, LOG_KIND_TX);
    };

    switch (m_nAtPhase) {
    case 0:
        if (m_bBinaryStage)
            return;
        // An OK means the modem answers at the current baud, so the port settings are saved before
        // at+hwver goes out; ERROR resends AT, and any other line leaves phase 0 unchanged.
        if (beginsWith(line, "OK\r\n")) {
            Log(QStringLiteral("Baud rate Searching complete, Baud[%1]\n").arg(m_nBaudRate), LOG_COLOR_NORMAL,
                LOG_KIND_MSG);
            SavePortSettings();
            send("at+hwver\r");
            Log(QStringLiteral("at+hwver\r\n"), LOG_COLOR_TX, LOG_KIND_TX);
            m_nAtPhase = 1;
        } else if (contains(line, "ERROR")) {
            send("AT\r");
            Log(QStringLiteral("AT\n"), LOG_COLOR_TX, LOG_KIND_TX);
        }
        return;

    case 1: {
        if (m_bBinaryStage)
            return;
        const bool forced = m_nForcedBootloader == 1;
        const auto markPort = [this] { MarkScannedPort(); };
        // Text after the 8-character "+HWVER: " marker is parsed; a line without the marker is
        // parsed whole; ERROR or a failed parse is only logged, and phase 2 follows in every case.
        if (const char* marker = std::strstr(line, "+HWVER: ")) {
            versions::parse_bsp_ver2(*this, std::string_view(marker + 8), m_targetBsp, forced, m_bDirectMode,
                                     markPort);
        } else if (beginsWith(line, "ERROR")) {
            Log(QStringLiteral("AT+HWVER response ERROR"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        } else if (!versions::parse_bsp_ver2(*this, std::string_view(line), m_targetBsp, forced, m_bDirectMode,
                                                 markPort)) {
            Log(QStringLiteral("AT+HWVER response ERROR"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        }
        m_nAtPhase = 2;
        return;
    }

    case 2:
        if (m_bBinaryStage || !beginsWith(line, "OK\r\n"))
            return;
        // In port-search mode this OK ends the probe: the search timer is killed, progress is
        // posted with the retry count, the port is closed and a 400 ms timer is started, with the
        // phase left at 2.
        if (!m_bDirectMode) {
            // A late "OK" of a probe whose time ran out has had its step advanced already.
            if (!hasTimer(IDT_PORT_SEARCH))
                return;
            KillEngineTimer(IDT_PORT_SEARCH);
            platform::PostMessage(m_pDlg, WM_USER_PROG_PROC, 0, m_nCurConnectRetry);
            ++m_nCurConnectRetry;
            Log(QStringLiteral("AT_PARSING__HWVER_OK - WM_USER_PROG_PROC 2 occur[%1]\n").arg(m_nCurConnectRetry),
                LOG_COLOR_NORMAL, LOG_KIND_MSG);
            ClosePortLogged();
            SetEngineTimer(IDT_WAIT_COM_RESTORE, 400);
            return;
        }
        send("at+ggmr\r");
        Log(QStringLiteral("at+ggmr\r\n"), LOG_COLOR_TX, LOG_KIND_TX);
        m_nAtPhase = 5;
        return;

    case 5:
        if (m_bBinaryStage)
            return;
        // Whatever line arrives in phase 5 is taken as the stack version answer.
        versions::parse_target_stack_version(std::string_view(line), m_targetStack);
        m_nAtPhase = 6;
        return;

    case 6:
        if (m_bBinaryStage || !beginsWith(line, "OK\r\n"))
            return;
        KillEngineTimer(IDT_CONNECT_RESPONSE);
        if (!check_stack_version()) {
            // A failed stack check is passed over only with developer mode on and forced upgrade
            // set; otherwise the modem is disconnected.
            if (m_nDevMode != 0 && m_nForcedUpgrade == 1) {
                Log(QStringLiteral(u"@@강제 업그레이드 합니다\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            } else {
                Log(QStringLiteral("@@check_stack_version false\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
                Disconnect(0);
                return;
            }
        }
        // A failed bsp check is passed over only when the bootloader is forced.
        if (!check_bsp_version() && m_nForcedBootloader != 1) {
            Log(QStringLiteral("@@check_bsp_version false\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            Disconnect(0);
            return;
        }
        if (m_nForcedBootloader == 1) {
            Log(QStringLiteral(u"Bootloader 강제 업그레이드\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            // With the bootloader forced, the cursor returns to the image start and the size to
            // the full image, so the block count covers the bootloader area as well.
            m_pImageCursor = m_pImage;
            m_nImageSize = m_nImageFullSize;
            m_bBootloaderIncluded = 1;
            CalcBlockCount();
            Log(QStringLiteral(u"Bootloader 영역까지 전부 전송합니다 [%1]\n").arg(m_nBlockCount), LOG_COLOR_ERROR,
                LOG_KIND_MSG);
        }
        m_nAtPhase = 10;
        send("AT+UPAPP\r");
        // The 3000 ms timer bounds the wait for +UPAPP and is killed when it arrives.
        SetEngineTimer(IDT_BOOT_LOADER_TIMER_TEMP, 3000);
        Log(QStringLiteral("AT+UPAPP\n"), LOG_COLOR_TX, LOG_KIND_TX);
        return;

    case 10:
    case 11:
        // Only an OK in phase 10 switches the port: at 115200 the log shows "115200 -> 460800" and
        // the port is reconfigured, while at 460800 the line is logged with no change. +UPAPP is
        // accepted in phase 10 or 11.
        if (m_nAtPhase == 10 && beginsWith(line, "OK\r\n")) {
            if (m_nBaudRate == 115200 || m_nBaudRate == 460800)
                Log(QStringLiteral("Change Baud rate %1 -> 460800\r").arg(m_nBaudRate), LOG_COLOR_ERROR, LOG_KIND_MSG);
            if (m_nBaudRate != 460800) {
                m_nBaudRate = 460800;
                m_com.PortModifyBaudrate(460800);
            }
            m_bBinaryStage = true;
            m_nAtPhase = 11;
        } else if (beginsWith(line, "+UPAPP")) {
            m_nAtPhase = 12;
            KillEngineTimer(IDT_BOOT_LOADER_TIMER_TEMP);
            sendUpgradeRequest();
        }
        return;

    case 12:
        if (!m_bBinaryStage)
            return;
        // +START must open the line exactly, CRLF included.
        if (beginsWith(line, "+START\r\n")) {
            KillEngineTimer(IDT_CONNECT_RESPONSE);
            m_nAtPhase = 13;
            Log(QStringLiteral("@@BINARY mode change\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
            // Receive mode is raised to 1 only from 0; any other mode is kept.
            if (m_com.m_nRxMode == 0)
                m_com.m_nRxMode = 1;
            Log(QStringLiteral("WM_USER_STATIC_LOG_CTRL IDS_UPGRADE_IN_PROGRESS occur\n"), LOG_COLOR_ERROR,
                LOG_KIND_MSG);
            // The in-progress notice is posted before the setup packet goes out.
            platform::PostMessage(m_pDlg, WM_USER_STATIC_LOG_CTRL, 0, IDS_UPGRADE_IN_PROGRESS);
            SendSetupPacket();
        } else if (std::strcmp(line, "ERROR\r\n") == 0) {
            // The modem is not ready for the download yet; ask again a second later.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            // The sleep blocks the calling thread for the whole second; the connect timer is
            // killed before the request is repeated.
            KillEngineTimer(IDT_CONNECT_RESPONSE);
            sendUpgradeRequest();
            m_nAtPhase = 12;
        }
        return;

    default:
        return;
    }
}
