#pragma once
// Binary frames of the download protocol, both directions.
//
// On the wire: SYN SYN STX cmd code Seg(u16) Body(u32) R_Body(u32) crc(u32) body ETX, all
// little-endian and unaligned, Body + 20 bytes. The header CRC is zlib's crc32 from 0 over
// the 13 bytes STX to R_Body. The receive ring hands a frame out from its second SYN, so a
// received frame is Body + 19 bytes and every offset is one less.
#include "platform/log.h"
#include "platform/wintypes.h"

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr BYTE PACKET_CMD_SETUP = 'S';
inline constexpr BYTE PACKET_CMD_WRITE = 'W';
inline constexpr BYTE PACKET_CMD_FINISH = 'F';
inline constexpr BYTE PACKET_CMD_REQ = 0xB0;

inline constexpr BYTE RC_OK = 0xC0;
inline constexpr BYTE RC_PARSING_ERROR = 0xC1;
inline constexpr BYTE RC_HEADER_CRC_ERROR = 0xC2;
inline constexpr BYTE RC_UNCOMPRESS_ERROR = 0xC3;
inline constexpr BYTE RC_SYN_STX_ERROR = 0xC4;
inline constexpr BYTE RC_ETX_ERROR = 0xC5;
inline constexpr BYTE RC_COMMAND_ERROR = 0xC6;
inline constexpr BYTE RC_UNDEFINED_ERROR = 0xC7;
inline constexpr BYTE RC_SIZE_ERROR = 0xC8;
inline constexpr BYTE RC_FLASH_ERASE_ERROR = 0xC9;
inline constexpr BYTE RC_FLASH_WRITE_ERROR = 0xCA;
inline constexpr BYTE RC_SEG_ERROR = 0xCB;
inline constexpr BYTE RC_TOTAL_SIZE_ERROR = 0xCD;
inline constexpr BYTE RC_BLOCK_SIZE_ERROR = 0xCE;
inline constexpr BYTE RC_SETUP_MODE_ERROR = 0xCF;

// The 19-byte header as a record; read() and write() convert from and to the wire form.
struct packet_header_s {
    static constexpr std::size_t SIZE = 19;

    BYTE syn1;
    BYTE syn2;
    BYTE stx;
    BYTE cmd;
    BYTE code;
    WORD Seg;
    DWORD Body;
    DWORD R_Body;
    DWORD crc;

    static packet_header_s read(const BYTE* wire);
    void write(BYTE* wire) const;
};

// 7 bytes on the wire: u16 year (bits 0-13), then month, day, hour, minute, second.
struct date_time_s {
    static constexpr std::size_t SIZE = 7;

    WORD year;
    BYTE month;  // from 1
    BYTE day;
    BYTE hour;
    BYTE minute;
    BYTE second;

    static date_time_s read(const BYTE* wire);
    void write(BYTE* wire) const;
    bool operator==(const date_time_s&) const = default;
};

// The setup answer's body after its check.
struct setup_rsp_s {
    BYTE mode;
    char bspText[64];
    date_time_s dateA;  // belongs to the BSP text
    char mqvText[16];
    date_time_s dateB;  // belongs to the MQV text
    char thirdText[16];
    DWORD crc;
};

class FrameProtocol {
public:
    // The records under the worker's own names (CUpgradeWorker::packet_header_s and so on).
    using packet_header_s = ::packet_header_s;
    using date_time_s = ::date_time_s;
    using setup_rsp_s = ::setup_rsp_s;

    static constexpr BYTE SYN = 0x96;
    static constexpr BYTE STX = 0x82;
    static constexpr BYTE ETX = 0x83;

    static constexpr std::size_t HEADER_LEN = packet_header_s::SIZE;
    static constexpr std::size_t RX_HEADER_LEN = 18;  // second SYN to header CRC
    static constexpr std::size_t RX_BODY_OFFSET = 18;
    static constexpr DWORD BLOCK_SIZE = 0x10000;
    static constexpr std::size_t SETUP_BODY_LEN = 17;
    static constexpr std::size_t FINISH_BODY_LEN = 50;
    static constexpr std::size_t SETUP_RSP_BODY_LEN = 111;
    static constexpr std::size_t FINISH_TEXT_LEN = 16;
    // A write body is compressed straight into the send buffer behind the header.
    static constexpr std::size_t TX_BODY_CAPACITY = 0x20000;
    static constexpr std::size_t TX_FRAME_CAPACITY = HEADER_LEN + TX_BODY_CAPACITY + 1;

    explicit FrameProtocol(LogSink* log = nullptr);
    virtual ~FrameProtocol() = default;
    FrameProtocol(const FrameProtocol&) = delete;
    FrameProtocol& operator=(const FrameProtocol&) = delete;

    void SetFrameLog(LogSink* log) { m_pFrameLog = log; }

    // Sending. The body stands at TxBody() (a write segment is compressed there); this
    // fills Tx_header with the command, PACKET_CMD_REQ, Seg, Body and R_Body and its CRC,
    // places it in front of the body and ETX behind it, and sets m_nTxFrameLen to
    // body + 20. False (and nothing changed) when the body does not fit.
    bool BuildTxFrame(BYTE cmd, WORD seg, DWORD body, DWORD rawBody);
    // The same with the body copied in from elsewhere.
    bool BuildTxFrame(BYTE cmd, WORD seg, const BYTE* body, DWORD bodyLen, DWORD rawBody);
    BYTE* TxBody() { return m_TxFrame.data() + HEADER_LEN; }

    // m_SetupBody: mode, block size 65536, the number of bytes to send, CRC.
    void FillSetupBody(BYTE mode, std::uint64_t imageSize);
    // m_FinishBody: FINISH_TEXT_LEN bytes of each text (not terminated when that long), the
    // dates, CRC.
    void FillFinishBody(const char* text1, const date_time_s& date1, const char* text2, const date_time_s& date2);
    // The 'S' frame (37 bytes) and the 'F' frame (70 bytes) from the bodies above.
    void BuildSetupFrame(BYTE mode, std::uint64_t imageSize);
    void BuildFinishFrame(const char* text1, const date_time_s& date1, const char* text2,
                          const date_time_s& date2);

    // Receiving. frame points to len bytes from the second SYN on. Copies and logs the
    // header, checks the frame and leaves the result in m_nRxResult; nothing behind the len
    // bytes is read. For an 's', 'w' or 'f' that passed the header checks it then returns
    // what OnAcceptedAnswer returns; otherwise true.
    bool ParseResponsePacket(const BYTE* frame, int len);
    // The command/code test on Rx_header; true when the frame is refused (m_nRxResult set).
    bool CheckResponseCommand();
    // The code test of a 'w' answer; true when refused.
    bool CheckWriteResult();
    // body: the SETUP_RSP_BODY_LEN bytes of a setup answer. False on a CRC mismatch, with
    // out untouched.
    bool ParseSetupResponse(setup_rsp_s& out, const BYTE* body) const;
    // packed: 5 bytes, a 40-bit little-endian number: year 14 bits, month 4, day 5, hour 5,
    // minute 6, second 6, from bit 0 up. No range check.
    static void UnpackDateTime(date_time_s& out, const BYTE* packed);

    void LogTxHeader(packet_header_s header);
    void LogRxHeader(std::array<BYTE, RX_HEADER_LEN> header);

    // The reason text that the Rx log shows for a code (UTF-8); RC_OK has none (nullptr).
    static const char* ReasonText(BYTE code);
    // CRC-32 of the 13 header bytes from STX on.
    static DWORD HeaderCrc(const BYTE* stx);
    static DWORD Crc32(const BYTE* data, std::size_t len);

    static WORD GetLe16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
    static DWORD GetLe32(const BYTE* p)
    {
        return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16)
            | (static_cast<DWORD>(p[3]) << 24);
    }
    static void PutLe16(BYTE* p, WORD v);
    static void PutLe32(BYTE* p, DWORD v);
    static void PutLe64(BYTE* p, std::uint64_t v);

    std::array<BYTE, TX_FRAME_CAPACITY> m_TxFrame {};
    int m_nTxFrameLen = 0;
    packet_header_s Tx_header {};
    std::array<BYTE, RX_HEADER_LEN> Rx_header {};
    std::array<BYTE, SETUP_BODY_LEN> m_SetupBody {};
    setup_rsp_s m_SetupRsp {};
    std::array<BYTE, FINISH_BODY_LEN> m_FinishBody {};
    BYTE m_cRxCmd = 0;
    BYTE m_cRxCode = 0;
    int m_nRxResult = 0;

protected:
    // The answer handling of an 's', 'w' or 'f' frame that passed the header checks; its
    // result is ParseResponsePacket's. For an 's' the body has been checked already:
    // m_nRxResult is RC_HEADER_CRC_ERROR when it was short or its CRC did not match, and
    // m_SetupRsp holds it otherwise.
    virtual bool OnAcceptedAnswer() { return true; }

private:
    void FrameLog(const QString& text, COLORREF colour, int kind);

    LogSink* m_pFrameLog;
};
