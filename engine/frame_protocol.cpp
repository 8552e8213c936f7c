/*
 * Builds the frames the engine sends and checks the ones it receives, with the little-endian
 * helpers and zlib's crc32 for every field and check. Sending works in one buffer. The body is
 * placed at TxBody(), either copied in or filled by FillSetupBody or FillFinishBody. BuildTxFrame
 * then writes the header in front, computes its CRC in place and appends ETX. Receiving copies the
 * header into Rx_header and logs it, then runs the checks in a fixed order: SYN/STX, command/code,
 * header CRC, ETX position. The first failure is left in m_nRxResult, and an accepted 's', 'w' or
 * 'f' is handed to the virtual OnAcceptedAnswer.
 */
#include "engine/frame_protocol.h"

#include <QString>

#include <zlib.h>

#include <algorithm>
#include <cstring>

packet_header_s packet_header_s::read(const BYTE* wire)
{
    packet_header_s h;
    h.syn1 = wire[0];
    h.syn2 = wire[1];
    h.stx = wire[2];
    h.cmd = wire[3];
    h.code = wire[4];
    h.Seg = FrameProtocol::GetLe16(wire + 5);
    h.Body = FrameProtocol::GetLe32(wire + 7);
    h.R_Body = FrameProtocol::GetLe32(wire + 11);
    h.crc = FrameProtocol::GetLe32(wire + 15);
    return h;
}

void packet_header_s::write(BYTE* wire) const
{
    wire[0] = syn1;
    wire[1] = syn2;
    wire[2] = stx;
    wire[3] = cmd;
    wire[4] = code;
    FrameProtocol::PutLe16(wire + 5, Seg);
    FrameProtocol::PutLe32(wire + 7, Body);
    FrameProtocol::PutLe32(wire + 11, R_Body);
    FrameProtocol::PutLe32(wire + 15, crc);
}

date_time_s date_time_s::read(const BYTE* wire)
{
    // Each field is masked to its wire width, so excess bits are dropped rather than checked; a
    // month byte of 0x1C reads as 12.
    return { static_cast<WORD>(FrameProtocol::GetLe16(wire) & 0x3FFF), static_cast<BYTE>(wire[2] & 0x0F),
             static_cast<BYTE>(wire[3] & 0x1F), static_cast<BYTE>(wire[4] & 0x1F), static_cast<BYTE>(wire[5] & 0x3F),
             static_cast<BYTE>(wire[6] & 0x3F) };
}

void date_time_s::write(BYTE* wire) const
{
    FrameProtocol::PutLe16(wire, static_cast<WORD>(year & 0x3FFF));
    wire[2] = month & 0x0F;
    wire[3] = day & 0x1F;
    wire[4] = hour & 0x1F;
    wire[5] = minute & 0x3F;
    wire[6] = second & 0x3F;
}

FrameProtocol::FrameProtocol(LogSink* log)
    : m_pFrameLog(log)
{
}

void FrameProtocol::PutLe16(BYTE* p, WORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void FrameProtocol::PutLe32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

void FrameProtocol::PutLe64(BYTE* p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

DWORD FrameProtocol::Crc32(const BYTE* data, std::size_t len)
{
    return static_cast<DWORD>(crc32(0L, data, static_cast<uInt>(len)));
}

DWORD FrameProtocol::HeaderCrc(const BYTE* stx)
{
    // The 13 bytes are STX, cmd, code, Seg (2), Body (4) and R_Body (4).
    return Crc32(stx, 13);
}

void FrameProtocol::FrameLog(const QString& text, COLORREF colour, int kind)
{
    if (m_pFrameLog)
        m_pFrameLog->Log(text, colour, kind);
}

bool FrameProtocol::BuildTxFrame(BYTE cmd, WORD seg, DWORD body, DWORD rawBody)
{
    // Refused before anything is written, so the previous frame and Tx_header stay as they were.
    if (body > TX_BODY_CAPACITY)
        return false;
    Tx_header = { SYN, SYN, STX, cmd, PACKET_CMD_REQ, seg, body, rawBody, 0 };
    // The header is first written with crc 0, the CRC is then taken over wire bytes 2..14 and
    // patched in at offset 15.
    Tx_header.write(m_TxFrame.data());
    Tx_header.crc = HeaderCrc(m_TxFrame.data() + 2);
    PutLe32(m_TxFrame.data() + 15, Tx_header.crc);
    // ETX follows the body directly: a 17-byte setup body puts it at offset 36, giving the 37-byte
    // frame.
    m_TxFrame[HEADER_LEN + body] = ETX;
    m_nTxFrameLen = static_cast<int>(body + 20);
    return true;
}

bool FrameProtocol::BuildTxFrame(BYTE cmd, WORD seg, const BYTE* body, DWORD bodyLen, DWORD rawBody)
{
    if (bodyLen > TX_BODY_CAPACITY)
        return false;
    if (bodyLen)
        std::memmove(TxBody(), body, bodyLen);
    return BuildTxFrame(cmd, seg, bodyLen, rawBody);
}

void FrameProtocol::FillSetupBody(BYTE mode, std::uint64_t imageSize)
{
    BYTE* b = m_SetupBody.data();
    b[0] = mode;
    // Layout: mode at 0, block size at 1, image size at 5, and at 13 the CRC of bytes 0..12, 17
    // bytes in all.
    PutLe32(b + 1, BLOCK_SIZE);
    PutLe64(b + 5, imageSize);
    PutLe32(b + 13, Crc32(b, 13));
}

void FrameProtocol::FillFinishBody(const char* text1, const date_time_s& date1, const char* text2,
                                   const date_time_s& date2)
{
    BYTE* b = m_FinishBody.data();
    // Exactly 16 bytes are copied from each text. Layout: text1 0..15, date1 16..22, text2 23..38,
    // date2 39..45, and at 46 the CRC of bytes 0..45.
    std::memcpy(b, text1, FINISH_TEXT_LEN);
    date1.write(b + 16);
    std::memcpy(b + 23, text2, FINISH_TEXT_LEN);
    date2.write(b + 39);
    PutLe32(b + 46, Crc32(b, 46));
}

void FrameProtocol::BuildSetupFrame(BYTE mode, std::uint64_t imageSize)
{
    FillSetupBody(mode, imageSize);
    // Both body lengths are fixed and far below TX_BODY_CAPACITY, so these builds always fit.
    BuildTxFrame(PACKET_CMD_SETUP, 0, m_SetupBody.data(), SETUP_BODY_LEN, SETUP_BODY_LEN);
}

void FrameProtocol::BuildFinishFrame(const char* text1, const date_time_s& date1, const char* text2,
                                     const date_time_s& date2)
{
    FillFinishBody(text1, date1, text2, date2);
    BuildTxFrame(PACKET_CMD_FINISH, 0, m_FinishBody.data(), FINISH_BODY_LEN, FINISH_BODY_LEN);
}

bool FrameProtocol::ParseResponsePacket(const BYTE* frame, int len)
{
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 0;

    // A frame shorter than a header is taken as far as it goes; the missing bytes read
    // as 0 and fail the checks below.
    Rx_header.fill(0);
    if (n)
        std::memcpy(Rx_header.data(), frame, std::min(n, RX_HEADER_LEN));
    LogRxHeader(Rx_header);

    m_nRxResult = RC_OK;
    // Offsets here are one less than in the send header: [0] is the second SYN, [1] STX, [2] cmd,
    // [3] code, [6] Body, [14] CRC.
    if (Rx_header[0] != SYN || Rx_header[1] != STX) {
        m_nRxResult = RC_SYN_STX_ERROR;
        return true;
    }

    // Refused answers are acted on without a CRC test: their result code is the message.
    if (CheckResponseCommand())
        return true;

    // The CRC of the 13 bytes from offset 1 is compared with the value at 14; a frame shorter than
    // 18 bytes always fails here.
    if (n < RX_HEADER_LEN || HeaderCrc(Rx_header.data() + 1) != GetLe32(Rx_header.data() + 14)) {
        m_nRxResult = RC_HEADER_CRC_ERROR;
        return true;
    }

    const std::uint64_t body = GetLe32(Rx_header.data() + 6);
    const std::uint64_t etxAt = RX_BODY_OFFSET + body;
    // Body 0 puts ETX at 18, so the frame needs at least Body + 19 bytes; the 64-bit sum cannot
    // wrap for any 32-bit Body.
    if (etxAt >= n || frame[etxAt] != ETX) {
        m_nRxResult = RC_ETX_ERROR;
        return true;
    }

    switch (m_cRxCmd) {
    case 's':
        // A short body cannot carry the setup answer; it is refused like a bad body CRC.
        if (body < SETUP_RSP_BODY_LEN || !ParseSetupResponse(m_SetupRsp, frame + RX_BODY_OFFSET))
            m_nRxResult = RC_HEADER_CRC_ERROR;
        // OnAcceptedAnswer still runs after a refused setup body, with m_nRxResult then
        // RC_HEADER_CRC_ERROR.
        return OnAcceptedAnswer();
    case 'w':
    case 'f':
        return OnAcceptedAnswer();
    default:
        // Other accepted frames, such as 'D' with PACKET_CMD_REQ or 'd' with RC_OK, end here with
        // RC_OK.
        return true;
    }
}

bool FrameProtocol::CheckResponseCommand()
{
    // Runs before the CRC test, so cmd and code come from a header not yet verified.
    m_cRxCmd = Rx_header[2];
    m_cRxCode = Rx_header[3];
    switch (m_cRxCmd) {
    case 'D':
        if (m_cRxCode == PACKET_CMD_REQ)
            return false;
        m_nRxResult = RC_COMMAND_ERROR;
        return true;
    case 'd':
    case 'f':
        if (m_cRxCode == RC_OK)
            return false;
        m_nRxResult = RC_COMMAND_ERROR;
        return true;
    case 's':
        if (m_cRxCode == RC_OK)
            return false;
        // A refusing 's' reports the device's own code as the result, or RC_UNDEFINED_ERROR when
        // that code is 0.
        m_nRxResult = m_cRxCode ? m_cRxCode : RC_UNDEFINED_ERROR;
        return true;
    case 'w':
        return CheckWriteResult();
    // These are this side's own commands; seen as answers they are refused.
    case PACKET_CMD_SETUP:
    case PACKET_CMD_WRITE:
        m_nRxResult = RC_COMMAND_ERROR;
        return true;
    default:
        m_nRxResult = RC_UNDEFINED_ERROR;
        return true;
    }
}

bool FrameProtocol::CheckWriteResult()
{
    if (m_cRxCode == RC_OK)
        return false;
    m_nRxResult = m_cRxCode ? m_cRxCode : RC_UNDEFINED_ERROR;
    return true;
}

bool FrameProtocol::ParseSetupResponse(setup_rsp_s& out, const BYTE* body) const
{
    // Layout of the 111 bytes: mode 0, BSP text 1..64, packed date 65..69, MQV text 70..85, packed
    // date 86..90, third text 91..106, and at 107 the CRC of 0..106.
    const DWORD crc = GetLe32(body + 107);
    if (Crc32(body, 107) != crc)
        return false;
    out.mode = body[0];
    std::memcpy(out.bspText, body + 1, sizeof out.bspText);
    UnpackDateTime(out.dateA, body + 65);
    std::memcpy(out.mqvText, body + 70, sizeof out.mqvText);
    UnpackDateTime(out.dateB, body + 86);
    std::memcpy(out.thirdText, body + 91, sizeof out.thirdText);
    out.crc = crc;
    return true;
}

void FrameProtocol::UnpackDateTime(date_time_s& out, const BYTE* packed)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 5; ++i)
        v |= static_cast<std::uint64_t>(packed[i]) << (8 * i);
    // Bits of the 40-bit value: year 0-13, month 14-17, day 18-22, hour 23-27, minute 28-33,
    // second 34-39.
    out.year = static_cast<WORD>(v & 0x3FFF);
    out.month = static_cast<BYTE>((v >> 14) & 0x0F);
    out.day = static_cast<BYTE>((v >> 18) & 0x1F);
    out.hour = static_cast<BYTE>((v >> 23) & 0x1F);
    out.minute = static_cast<BYTE>((v >> 28) & 0x3F);
    out.second = static_cast<BYTE>((v >> 34) & 0x3F);
}

const char* FrameProtocol::ReasonText(BYTE code)
{
    switch (code) {
    case RC_OK:
        return nullptr;
    case PACKET_CMD_REQ:
        return "PACKET_CMD_REQ received !!!";
    case RC_PARSING_ERROR:
        return "received data parsing error !!!";
    case RC_HEADER_CRC_ERROR:
        return "received header crc error !!!";
    case RC_UNCOMPRESS_ERROR:
        return "nbp_uncompress error !!!";
    case RC_SYN_STX_ERROR:
        return "SYN/STX header error !!!";
    case RC_ETX_ERROR:
        return "ETX header error !!!";
    case RC_COMMAND_ERROR:
        return "command header error !!!";
    case RC_UNDEFINED_ERROR:
        return "undefined error !!!";
    case RC_SIZE_ERROR:
        return "RC_SIZE_ERROR received !!!";
    case RC_FLASH_ERASE_ERROR:
        return "RC_FLASH_ERASE_ERROR received !!!";
    case RC_FLASH_WRITE_ERROR:
        return "RC_FLASH_WRITE_ERROR received !!!";
    case RC_SEG_ERROR:
        return "RC_SEG_ERROR received !!!";
    case RC_TOTAL_SIZE_ERROR:
        return "RC_TOTAL_SIZE_ERROR received !!!";
    case RC_BLOCK_SIZE_ERROR:
        return "RC_BLOCK_SIZE_ERROR received !!!";
    case RC_SETUP_MODE_ERROR:
        return "RC_SETUP_MODE_ERROR received !!!";
    default:
        // Any code not listed gets one catch-all text.
        return "이상한 에러, 확인요망 !!!";
    }
}

namespace {

// "cmd['%c'/'%x],Seg=%d,Body=%d,R_Body=%d,crc[0x%X]\n"; the lengths are printed as the
// signed numbers that %d makes of them.
QString headerLine(BYTE cmd, BYTE code, WORD seg, DWORD body, DWORD rawBody, DWORD crc)
{
    return QStringLiteral("cmd['") + QChar(static_cast<char16_t>(cmd)) + QStringLiteral("'/'")
        + QString::number(code, 16) + QStringLiteral("],Seg=") + QString::number(seg) + QStringLiteral(",Body=")
        + QString::number(static_cast<std::int32_t>(body)) + QStringLiteral(",R_Body=")
        + QString::number(static_cast<std::int32_t>(rawBody)) + QStringLiteral(",crc[0x")
        + QString::number(crc, 16).toUpper() + QStringLiteral("]\n");
}

}  // namespace

void FrameProtocol::LogTxHeader(packet_header_s header)
{
    FrameLog(headerLine(header.cmd, header.code, header.Seg, header.Body, header.R_Body, header.crc), LOG_COLOR_TX,
             LOG_KIND_TX);
}

void FrameProtocol::LogRxHeader(std::array<BYTE, RX_HEADER_LEN> header)
{
    const BYTE* h = header.data();
    FrameLog(headerLine(h[2], h[3], GetLe16(h + 4), GetLe32(h + 6), GetLe32(h + 10), GetLe32(h + 14)), LOG_COLOR_RX,
             LOG_KIND_RX);
    // The reason is looked up from the code byte whatever the command, so it is logged before
    // ParseResponsePacket judges the frame.
    if (const char* reason = ReasonText(h[3]))
        FrameLog(QStringLiteral("Reason = ") + QString::fromUtf8(reason) + QStringLiteral("\r\n"), LOG_COLOR_ERROR,
                 LOG_KIND_MSG);
}
