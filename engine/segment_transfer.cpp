/*
 * Sends the firmware image as a setup frame, one compressed write frame per block, then a finish
 * frame, and handles the modem's binary answers. Each frame stays in m_TxFrame after sending, so
 * ReTransmission can resend it unchanged, reading its header to pick the timer to rearm.
 * OnBinaryPacket drives the chain: an accepted setup or write answer sends the next block, a
 * segment error rewinds to the named block, and other results resend.
 */
#include "engine/upgrade_worker.h"

#include <QDateTime>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

CUpgradeWorker::date_time_s Now()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    return {static_cast<WORD>(d.year()), static_cast<BYTE>(d.month()), static_cast<BYTE>(d.day()),
            static_cast<BYTE>(t.hour()), static_cast<BYTE>(t.minute()), static_cast<BYTE>(t.second())};
}

// A file that cannot be opened is silently skipped, so the dump never stops the transfer.
void WriteDumpFile(const char* name, const BYTE* data, std::size_t len)
{
    if (std::FILE* f = std::fopen(name, "wb")) {
        std::fwrite(data, 1, len, f);
        std::fclose(f);
    }
}

// 0 for any other command, so resending such a frame rearms no timer and the limit case kills
// none.
UINT_PTR TimerOfCommand(BYTE cmd)
{
    switch (cmd) {
    case PACKET_CMD_SETUP: return IDT_SETUP_RESPONSE;
    case PACKET_CMD_WRITE: return IDT_WRITE_RESPONSE;
    case PACKET_CMD_FINISH: return IDT_FINISH_RESPONSE;
    default: return 0;
    }
}

}  // namespace

UINT CUpgradeWorker::WritePeriod() const
{
    // Long enough for 64 KiB at the line rate, never below ten seconds.
    const int bytesPerSecond = std::max(m_nBaudRate / 8, 1);
    // 115200 baud gives 14400 bytes/s; 65536/14400 truncates to 4, so 40000 ms. 460800 gives 57600
    // bytes/s, quotient 1, so 10000 ms. A zero rate counts as 1 byte/s rather than dividing by
    // zero.
    if (bytesPerSecond > 65536)
        return 10000;
    return static_cast<UINT>(65536 / bytesPerSecond) * 10000;
}

void CUpgradeWorker::SendSetupPacket()
{
    // Each transfer gets its own five resends.
    m_nReTransmissionCount = 0;
    BuildSetupFrame(static_cast<BYTE>(m_bBootloaderIncluded & 0xFF), m_nImageSize);
    m_com.WriteComm(m_TxFrame.data(), static_cast<DWORD>(m_nTxFrameLen));
    LogTxHeader(Tx_header);
    SetEngineTimer(IDT_SETUP_RESPONSE, 30000);
}

bool CUpgradeWorker::PrepareSegment()
{
    const auto n = static_cast<std::uint32_t>(m_nCurDataCount);
    // Past the last block, the counter rewinds to 0 and nothing is prepared.
    if (n >= m_nBlockCount) {
        m_nCurDataCount = 0;
        return false;
    }
    // The 64-bit product keeps a large block index times BLOCK_SIZE from wrapping before the add.
    m_pSegment = m_pImageCursor + static_cast<std::uint64_t>(n) * BLOCK_SIZE;
    const auto tail = static_cast<std::uint32_t>(m_nImageSize & 0xFFFF);
    // Only the last block may be short. An image size of 0x20100 leaves tail 0x100, so that block
    // is 0x100 bytes; a size of 0x20000 leaves tail 0, so it is a full block.
    m_nSegmentLen = (n == m_nBlockCount - 1 && tail != 0) ? tail : BLOCK_SIZE;
    return true;
}

void CUpgradeWorker::SendWritePacket()
{
    if (static_cast<std::uint32_t>(m_nCurDataCount) == m_nBlockCount) {
        SendFinishPacket();
        return;
    }
    if (!PrepareSegment()) {
        Log(QStringLiteral("FAIL - cause OVERFLOW segment number\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        return;
    }

    // compressedLen enters as the body's capacity and comes back as the compressed size. A segment
    // that does not fit fails compress like any other error.
    uLongf compressedLen = TX_BODY_CAPACITY;
    if (compress(TxBody(), &compressedLen, m_pSegment, m_nSegmentLen) != Z_OK) {
        Log(QStringLiteral("Compress error\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        // No frame goes out, so no answer and maybe no timer would ever end the run.
        Disconnect(IDS_UPGRADE_FAILED);
        return;
    }

    if (m_bDataDump) {
        const QDateTime now = QDateTime::currentDateTime();
        const QDate d = now.date();
        const QTime t = now.time();
        char compName[50];
        char rawName[50];
        // Both dump names carry the block index and the same timestamp, so each compressed body
        // pairs with its raw segment.
        std::snprintf(compName, sizeof compName, "./%04d_comp_ReceivedData_%02d%02d%02d-%02d%02d%02d", m_nCurDataCount,
                      d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
        std::snprintf(rawName, sizeof rawName, "./%04d_raw_ReceivedData__%02d%02d%02d-%02d%02d%02d", m_nCurDataCount,
                      d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
        WriteDumpFile(compName, TxBody(), compressedLen);
        WriteDumpFile(rawName, m_pSegment, m_nSegmentLen);
    }

    BuildTxFrame(PACKET_CMD_WRITE, static_cast<WORD>(m_nCurDataCount & 0xFFFF), static_cast<DWORD>(compressedLen),
                 m_nSegmentLen);
    m_com.WriteComm(m_TxFrame.data(), static_cast<DWORD>(m_nTxFrameLen));
    LogTxHeader(Tx_header);
    SetEngineTimer(IDT_WRITE_RESPONSE, WritePeriod());
}

void CUpgradeWorker::SendFinishPacket()
{
    const date_time_s now = Now();
    // Mode 1 puts the modem's BSP text and dateA first, and m_szBinaryStackText with the current
    // time second. Any other mode leads with those two and pairs the MQV text with dateB.
    if (m_SetupRsp.mode == 1)
        BuildFinishFrame(m_SetupRsp.bspText, m_SetupRsp.dateA, m_szBinaryStackText, now);
    else
        BuildFinishFrame(m_szBinaryStackText, now, m_SetupRsp.mqvText, m_SetupRsp.dateB);
    m_com.WriteComm(m_TxFrame.data(), static_cast<DWORD>(m_nTxFrameLen));
    LogTxHeader(Tx_header);
    SetEngineTimer(IDT_FINISH_RESPONSE, 30000);
}

void CUpgradeWorker::ReTransmission()
{
    const packet_header_s stored = packet_header_s::read(m_TxFrame.data());
    const UINT_PTR timer = TimerOfCommand(stored.cmd);
    // Below the limit, the stored frame goes out unchanged and its timer restarts with the first
    // send's period. At the limit, the count resets, the timer is killed and the run fails.
    if (m_nReTransmissionCount < kReTransmissionLimit) {
        m_com.WriteComm(m_TxFrame.data(), static_cast<DWORD>(m_nTxFrameLen));
        ++m_nReTransmissionCount;
        LogTxHeader(stored);
        if (timer == IDT_WRITE_RESPONSE)
            SetEngineTimer(timer, WritePeriod());
        else if (timer)
            SetEngineTimer(timer, 30000);
        return;
    }
    Log(QStringLiteral("reTransmission count Full = [%1], segment:%2").arg(m_nReTransmissionCount).arg(stored.Seg),
        LOG_COLOR_ERROR, LOG_KIND_MSG);
    m_nReTransmissionCount = 0;
    if (timer)
        KillEngineTimer(timer);
    Disconnect(IDS_UPGRADE_FAILED);
}

bool CUpgradeWorker::OnAcceptedAnswer()
{
    switch (m_cRxCmd) {
    case 'w':
        KillEngineTimer(IDT_WRITE_RESPONSE);
        ++m_nCurDataCount;
        Log(QStringLiteral("OK - WM_USER_PROG_PROC UPGRADE_PART occur[%1]\n").arg(m_nCurDataCount), LOG_COLOR_NORMAL,
            LOG_KIND_MSG);
        platform::PostMessage(m_pDlg, WM_USER_PROG_PROC, 0, m_nCurDataCount);
        return true;

    case 's':
        KillEngineTimer(IDT_SETUP_RESPONSE);
        if (m_nRxResult != RC_OK)
            return true;  // body refused: resent at once
        // Dates the modem sent are kept only when they apply: dateB needs an MQV text starting
        // with RBH, and dateA needs a valid target BSP.
        if (std::strncmp(m_SetupRsp.mqvText, "RBH", 3) != 0)
            m_SetupRsp.dateB = {};
        if (!m_targetBsp.valid)
            m_SetupRsp.dateA = {};
        if (m_SetupRsp.mode != m_bBootloaderIncluded) {
            Log(QStringLiteral(u"setup response에서 잘못된 mode 값이 왔다!!"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            Disconnect(0);
            return false;
        }
        Log(QStringLiteral("WM_USER_PROG_SETUP 3 UPGRADE_PART occur[%1]\n").arg(m_nBlockCount), LOG_COLOR_NORMAL,
            LOG_KIND_MSG);
        platform::PostMessage(m_pDlg, WM_USER_PROG_SETUP, m_nBlockCount, UPGRADE_PART);
        Log(QStringLiteral("Setup complete(between MS and Downloader)\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        Log(QStringLiteral("Binary file read complete\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        KillEngineTimer(IDT_SETUP_RESPONSE);
        return true;

    case 'f':
        Disconnect(0);
        Log(QStringLiteral("Finish response received\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        KillEngineTimer(IDT_FINISH_RESPONSE);
        Log(QStringLiteral("WM_USER_END IDS_UPGRADE_COMPLETE_2 occur\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        platform::PostMessage(m_pDlg, WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2);
        return true;

    default:
        return true;
    }
}

void CUpgradeWorker::OnBinaryPacket(const BYTE* frame, int len)
{
    if (!ParseResponsePacket(frame, len))
        return;
    const BYTE cmd = m_cRxCmd;
    if (m_nRxResult == RC_OK) {
        switch (cmd) {
        case 's':
        case 'w':
            m_nReTransmissionCount = 0;
            SendWritePacket();
            return;
        case 'f':
            Log(QStringLiteral("FINISH!!!\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
            m_com.m_nRxMode = 0;
            return;
        case 'D':
        case 'd':
            ReTransmission();
            return;
        default:
            break;
        }
    }
    // The modem names the block it wants in bytes 4 and 5 of the answer header, little-endian.
    // Past the limit, nothing is sent and the answer is dropped.
    if (m_nRxResult == RC_SEG_ERROR && (cmd == 's' || cmd == 'w')) {
        if (m_nReTransmissionCount < kReTransmissionLimit) {
            m_nCurDataCount = GetLe16(Rx_header.data() + 4);
            SendWritePacket();
            ++m_nReTransmissionCount;
        }
        return;
    }
    // Any other result, or an unknown command, resends the last frame.
    ReTransmission();
}
