/*
 * Tests for FrameProtocol covering the transmit frames it builds, the five-byte packed dates it
 * unpacks, how it checks a received answer, how it parses the setup answer, and the header and
 * reason lines it logs. Helpers build answers in the receive-ring layout, with the leading SYN
 * dropped. ExactFrame places each answer in a heap block of exactly its size, so the sanitizer
 * reports any read past the frame. Probe overrides OnAcceptedAnswer to count the answers that pass
 * the check and to decide what ParseResponsePacket returns for them. Each fixture gives its
 * protocol object a RecordingSink, and log tests compare the sink's lines exactly.
 */
#include "engine/frame_protocol.h"
#include "tests/support/recording_log.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds the expected received-header log line, with the receive colour and kind the protocol uses
// for incoming headers.
LogLine rx(std::string t)
{
    return { std::move(t), LOG_COLOR_RX, LOG_KIND_RX };
}
// Builds the expected reason line that follows a received header, wrapping the text as "Reason =
// text" plus CRLF in the error colour and message kind.
LogLine reason(std::string t)
{
    return { "Reason = " + t + "\r\n", LOG_COLOR_ERROR, LOG_KIND_MSG };
}

using Bytes = std::vector<BYTE>;

// Turns pairs of hex digits into bytes, skipping single spaces between them. The input must hold
// whole pairs, because each step reads exactly two characters.
Bytes hex(const char* s)
{
    Bytes out;
    for (const char* p = s; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<BYTE>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Writes v little-endian into four existing bytes starting at at. The vector must already be long
// enough.
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// Computes the zlib CRC-32 with a zero seed, the same checksum the headers and bodies carry.
std::uint32_t crc(const BYTE* p, std::size_t n)
{
    return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

// An answer as the receive ring hands it out: from the second SYN, Body + 19 bytes.
Bytes answer(BYTE cmd, BYTE code, std::uint16_t seg, const Bytes& body)
{
    // Receive layout: 0x96 0x82 at 0 and 1, command at 2, code at 3, segment little-endian at 4
    // and 5, Body at 6, R_Body at 10, and the header CRC at 14 over bytes 1 to 13. For an empty
    // body the frame is 18 header bytes plus the ETX, 19 in all.
    Bytes f { 0x96, 0x82, cmd, code, static_cast<BYTE>(seg), static_cast<BYTE>(seg >> 8) };
    f.resize(18);
    put32(f, 6, static_cast<std::uint32_t>(body.size()));
    put32(f, 10, static_cast<std::uint32_t>(body.size()));
    put32(f, 14, crc(f.data() + 1, 13));
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(0x83);
    return f;
}

// The setup answer body: mode, BSP text, date A, MQV text, date B, third text, CRC.
Bytes setupBody(BYTE mode, const std::string& bsp, const Bytes& dateA, const std::string& mqv, const Bytes& dateB)
{
    // Layout: mode at 0, 64 text bytes at 1, date A at 65, 16 text bytes at 70, date B at 86, 16
    // bytes at 91, and a CRC at 107 over bytes 0 to 106, giving 111 bytes. Unused text bytes stay
    // zero, so a shorter BSP text remains NUL-terminated.
    Bytes b(111, 0);
    b[0] = mode;
    std::memcpy(b.data() + 1, bsp.data(), std::min<std::size_t>(bsp.size(), 64));
    std::memcpy(b.data() + 65, dateA.data(), 5);
    std::memcpy(b.data() + 70, mqv.data(), std::min<std::size_t>(mqv.size(), 16));
    std::memcpy(b.data() + 86, dateB.data(), 5);
    std::memcpy(b.data() + 91, "third text here!", 16);
    put32(b, 107, crc(b.data(), 107));
    return b;
}

const Bytes kPacked20240315 = hex("E8 C7 3C E5 B5");

// The received bytes in a heap block of exactly their size, so that a read past the
// frame is caught by the address sanitizer.
class ExactFrame {
public:
    // An empty input still allocates one byte, so data() is never null while len() reports 0.
    explicit ExactFrame(const Bytes& b)
        : m_len(static_cast<int>(b.size()))
        , m_data(new BYTE[b.empty() ? 1 : b.size()])
    {
        if (!b.empty())
            std::memcpy(m_data.get(), b.data(), b.size());
    }
    const BYTE* data() const { return m_data.get(); }
    int len() const { return m_len; }

private:
    int m_len;
    std::unique_ptr<BYTE[]> m_data;
};

// Records what the answer handling saw.
class Probe : public FrameProtocol {
public:
    using FrameProtocol::FrameProtocol;
    // Number of answers that passed the check and reached the handling.
    int calls = 0;
    // Result code as OnAcceptedAnswer saw it, which shows whether later steps change the result.
    int resultSeen = -1;
    // Returned from the handling. ParseResponsePacket passes it on for accepted answers.
    bool handlingResult = true;

protected:
    // Reached only for answers that pass the command and code check. Its return value becomes the
    // parse result.
    bool OnAcceptedAnswer() override
    {
        ++calls;
        resultSeen = m_nRxResult;
        return handlingResult;
    }
};

// Each test gets a fresh Probe writing into its own sink, so call counts and log lines start
// empty.
struct Fixture : ::testing::Test {
    RecordingSink log;
    std::unique_ptr<Probe> p = std::make_unique<Probe>(&log);

    // The ExactFrame exists only during the call, so the parser must not keep a pointer to the
    // received bytes.
    bool parse(const Bytes& frame)
    {
        ExactFrame f(frame);
        return p->ParseResponsePacket(f.data(), f.len());
    }
};

// ---- building ----

using Build = Fixture;

TEST_F(Build, SetupRequestForOneMebibyteInMode0)
{
    // Mode 0 with a size of 1 MiB gives a 17-byte body. Layout: two SYNs, an 18-byte header from
    // the STX, the body at 19, and the ETX at 36, so 37 bytes in all.
    p->BuildSetupFrame(0, 1u << 20);
    ASSERT_EQ(p->m_nTxFrameLen, 37);
    const Bytes expected = hex("96 96 82 53 B0 00 00 11 00 00 00 11 00 00 00 EE 21 98 83"
                               " 00 00 00 01 00 00 00 10 00 00 00 00 00 27 2F 60 E3 83");
    EXPECT_EQ(Bytes(p->m_TxFrame.begin(), p->m_TxFrame.begin() + 37), expected);
    // The setup body is also kept on its own, equal to frame bytes 19 to 35.
    EXPECT_EQ(Bytes(p->m_SetupBody.begin(), p->m_SetupBody.end()), Bytes(expected.begin() + 19, expected.end() - 1));
    EXPECT_EQ(p->Tx_header.cmd, 'S');
    EXPECT_EQ(p->Tx_header.code, PACKET_CMD_REQ);
    EXPECT_EQ(p->Tx_header.Body, 17u);
    EXPECT_EQ(p->Tx_header.R_Body, 17u);
    EXPECT_EQ(p->Tx_header.crc, 0x839821EEu);
}

TEST_F(Build, EmptyBodyFrameIsTwentyBytesWithEtxAt19)
{
    // The transmit frame has one more SYN than an answer, so the segment sits at 5 and 6 and the
    // header CRC covers bytes 2 to 14.
    ASSERT_TRUE(p->BuildTxFrame('W', 0x1234, 0, 0));
    ASSERT_EQ(p->m_nTxFrameLen, 20);
    EXPECT_EQ(p->m_TxFrame[19], 0x83);
    EXPECT_EQ(p->m_TxFrame[5], 0x34);
    EXPECT_EQ(p->m_TxFrame[6], 0x12);
    EXPECT_EQ(p->Tx_header.crc, crc(p->m_TxFrame.data() + 2, 13));
    // Reading the header back from the frame's start yields the same CRC that Tx_header holds.
    EXPECT_EQ(packet_header_s::read(p->m_TxFrame.data()).crc, p->Tx_header.crc);
}

// A segment compressed in place behind the header slot is framed without a copy.
TEST_F(Build, WriteFrameAroundBodyInPlace)
{
    std::vector<BYTE> segment(65536);
    for (std::size_t i = 0; i < segment.size(); ++i)
        segment[i] = static_cast<BYTE>(i * 7 / 13);
    uLongf compLen = FrameProtocol::TX_BODY_CAPACITY;
    // TxBody() points at the body slot of the transmit buffer, offset 19, so compressing into it
    // puts the body in place before the header exists.
    ASSERT_EQ(compress(p->TxBody(), &compLen, segment.data(), segment.size()), Z_OK);
    // Body is the compressed length and R_Body the 65536 uncompressed bytes, so the receiver knows
    // how much to inflate.
    ASSERT_TRUE(p->BuildTxFrame('W', 5, static_cast<DWORD>(compLen), 65536));

    const BYTE* f = p->m_TxFrame.data();
    // The frame is the body plus 20 bytes: 19 before it and the ETX after it.
    ASSERT_EQ(p->m_nTxFrameLen, static_cast<int>(compLen) + 20);
    EXPECT_EQ(f[19 + compLen], 0x83);
    const FrameProtocol::packet_header_s h = FrameProtocol::packet_header_s::read(f);
    EXPECT_EQ(h.Seg, 5);
    EXPECT_EQ(h.Body, compLen);
    EXPECT_EQ(h.R_Body, 65536u);
    std::vector<BYTE> back(65536);
    uLongf backLen = back.size();
    // Inflating from offset 19 recovers the segment, which shows that building the header did not
    // touch the compressed bytes.
    ASSERT_EQ(uncompress(back.data(), &backLen, f + 19, compLen), Z_OK);
    EXPECT_EQ(back, segment);
}

TEST_F(Build, BodyBeyondCapacityIsRefusedAndNothingChanges)
{
    p->BuildSetupFrame(1, 100);
    // A 37-byte setup frame is built first, so the refused call can be shown to leave it as it
    // was.
    const auto before = p->m_TxFrame;
    EXPECT_FALSE(p->BuildTxFrame('W', 1, FrameProtocol::TX_BODY_CAPACITY + 1, 0));
    EXPECT_EQ(p->m_nTxFrameLen, 37);
    EXPECT_EQ(p->m_TxFrame, before);
    // Exactly TX_BODY_CAPACITY is accepted, giving a frame of capacity plus 20.
    EXPECT_TRUE(p->BuildTxFrame('W', 1, FrameProtocol::TX_BODY_CAPACITY, 0));
    EXPECT_EQ(p->m_nTxFrameLen, static_cast<int>(FrameProtocol::TX_BODY_CAPACITY) + 20);
}

TEST_F(Build, FinishFrameLayout)
{
    const date_time_s a { 2024, 3, 15, 10, 30, 45 };
    const date_time_s b { 2016, 12, 31, 23, 59, 58 };
    const char text1[] = "SC0A1234567 V12.3.45 and more";  // only 16 bytes go
    char text2[16];
    std::memcpy(text2, "RBH_0123456789AB", 16);
    // Finish body: 16 text bytes, a 7-byte date, 16 text bytes, a 7-byte date, then a CRC over the
    // first 46, giving 50 bytes and a 70-byte frame.
    p->BuildFinishFrame(text1, a, text2, b);

    ASSERT_EQ(p->m_nTxFrameLen, 70);
    const BYTE* f = p->m_TxFrame.data();
    EXPECT_EQ(f[3], 'F');
    EXPECT_EQ(FrameProtocol::GetLe32(f + 7), 50u);
    EXPECT_EQ(FrameProtocol::GetLe32(f + 11), 50u);
    const BYTE* body = f + 19;
    // Only the first 16 characters of the longer text are copied, with no terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), 16), "SC0A1234567 V12.");
    EXPECT_EQ(Bytes(body + 16, body + 23), hex("E8 07 03 0F 0A 1E 2D"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + 23), 16), "RBH_0123456789AB");
    EXPECT_EQ(Bytes(body + 39, body + 46), hex("E0 07 0C 1F 17 3B 3A"));
    EXPECT_EQ(FrameProtocol::GetLe32(body + 46), crc(body, 46));
    EXPECT_EQ(f[69], 0x83);
    // The finish body is also kept in m_FinishBody, byte for byte as sent.
    EXPECT_EQ(0, std::memcmp(body, p->m_FinishBody.data(), 50));
}

// ---- dates ----

TEST(PackedDate, UnpacksAllSixFieldsAndWritesWireForm)
{
    FrameProtocol::date_time_s d {};
    FrameProtocol::UnpackDateTime(d, kPacked20240315.data());
    EXPECT_EQ(d, (date_time_s { 2024, 3, 15, 10, 30, 45 }));
    BYTE wire[7];
    d.write(wire);
    // The wire form is seven bytes, unlike the five-byte packed form, and read() turns it back
    // into the same value.
    EXPECT_EQ(Bytes(wire, wire + 7), hex("E8 07 03 0F 0A 1E 2D"));
    EXPECT_EQ(date_time_s::read(wire), d);

    // Every bit set: each field gets exactly its own width.
    FrameProtocol::UnpackDateTime(d, hex("FF FF FF FF FF").data());
    // The widths 14, 4, 5, 5, 6 and 6 bits add up to 40, which fills the five packed bytes
    // exactly.
    EXPECT_EQ(d, (date_time_s { 0x3FFF, 0x0F, 0x1F, 0x1F, 0x3F, 0x3F }));
}

// ---- receive check ----

struct CheckCase {
    const char* name;
    // Letter placed at header byte 2 of the answer.
    BYTE cmd;
    // Code placed at header byte 3.
    BYTE code;
    // Expected m_nRxResult after parsing.
    int result;
    bool handled;  // the answer handling ran
};

class ResponseCheck : public Fixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ResponseCheck, ResultAndHandling)
{
    const CheckCase& c = GetParam();
    // A broken header CRC and ETX show that refused frames are not examined further.
    Bytes f = answer(c.cmd, c.code, 2, {});
    // Corrupting only answers that fail on command or code, and still getting that same result,
    // shows the command and code check runs before the CRC and ETX checks.
    if (!c.handled && c.result != RC_OK) {
        f[14] ^= 0xFF;
        f.back() = 0;
    }
    // ParseResponsePacket returns true for every refused frame, so a refusal can only be seen in
    // m_nRxResult.
    EXPECT_TRUE(parse(f));
    EXPECT_EQ(p->m_nRxResult, c.result);
    EXPECT_EQ(p->m_cRxCmd, c.cmd);
    EXPECT_EQ(p->m_cRxCode, c.code);
    EXPECT_EQ(p->calls, c.handled ? 1 : 0);
    // The first 18 received bytes are copied to Rx_header even when the answer is refused.
    EXPECT_EQ(Bytes(p->Rx_header.begin(), p->Rx_header.end()), Bytes(f.begin(), f.begin() + 18));
}

// The case's name becomes the test's parameter name. Note that 's' with RC_OK is handled but fails
// because the empty body is shorter than the setup answer.
INSTANTIATE_TEST_SUITE_P(
    Frames, ResponseCheck,
    ::testing::Values(CheckCase { "wOk", 'w', RC_OK, RC_OK, true },
                      CheckCase { "wCode0", 'w', 0, RC_UNDEFINED_ERROR, false },
                      CheckCase { "wFlashWrite", 'w', RC_FLASH_WRITE_ERROR, RC_FLASH_WRITE_ERROR, false },
                      CheckCase { "wSegError", 'w', RC_SEG_ERROR, RC_SEG_ERROR, false },
                      CheckCase { "wReq", 'w', PACKET_CMD_REQ, PACKET_CMD_REQ, false },
                      CheckCase { "sOk", 's', RC_OK, RC_HEADER_CRC_ERROR, true },  // no body
                      CheckCase { "sCode0", 's', 0, RC_UNDEFINED_ERROR, false },
                      CheckCase { "sSegError", 's', RC_SEG_ERROR, RC_SEG_ERROR, false },
                      CheckCase { "sSetupMode", 's', RC_SETUP_MODE_ERROR, RC_SETUP_MODE_ERROR, false },
                      CheckCase { "fOk", 'f', RC_OK, RC_OK, true },
                      CheckCase { "fSegError", 'f', RC_SEG_ERROR, RC_COMMAND_ERROR, false },
                      CheckCase { "fCode0", 'f', 0, RC_COMMAND_ERROR, false },
                      CheckCase { "DReq", 'D', PACKET_CMD_REQ, RC_OK, false },
                      CheckCase { "DOk", 'D', RC_OK, RC_COMMAND_ERROR, false },
                      CheckCase { "dOk", 'd', RC_OK, RC_OK, false },
                      CheckCase { "dReq", 'd', PACKET_CMD_REQ, RC_COMMAND_ERROR, false },
                      CheckCase { "echoS", 'S', PACKET_CMD_REQ, RC_COMMAND_ERROR, false },
                      CheckCase { "echoW", 'W', PACKET_CMD_REQ, RC_COMMAND_ERROR, false },
                      CheckCase { "echoF", 'F', PACKET_CMD_REQ, RC_UNDEFINED_ERROR, false },
                      CheckCase { "unknownLetter", 'x', RC_OK, RC_UNDEFINED_ERROR, false },
                      CheckCase { "zeroLetter", 0, RC_OK, RC_UNDEFINED_ERROR, false },
                      CheckCase { "highLetter", 0xF7, RC_OK, RC_UNDEFINED_ERROR, false }),
    [](const auto& info) { return std::string(info.param.name); });

// A whole received frame and the result its check must give.
struct DamageCase {
    const char* name;
    Bytes frame;
    int result;
};

// Takes the frame by value and returns a copy with one byte overwritten.
Bytes damaged(Bytes f, std::size_t at, BYTE value)
{
    f[at] = value;
    return f;
}

// Truncates a copy to its first n bytes, simulating a frame cut short.
Bytes prefix(Bytes f, std::size_t n)
{
    f.resize(n);
    return f;
}

// Sends bodyBytesSent bytes of 0x83 and no ETX, then claims a Body of body bytes with a freshly
// computed CRC, so only the length check can refuse it. For example, with 5 and 5 the frame is 23
// bytes and the ETX would sit at index 23, just past the end. The last byte, at index 22, is 0x83,
// so a check one byte short would wrongly pass.
Bytes bodyClaims(std::uint32_t body, std::size_t bodyBytesSent)
{
    Bytes f = answer('w', RC_OK, 0, Bytes(bodyBytesSent, 0x83));
    f.pop_back();
    put32(f, 6, body);
    put32(f, 14, crc(f.data() + 1, 13));
    return f;
}

class DamagedFrame : public Fixture, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFrame, IsRefusedWithoutReadingPastIt)
{
    // Any read beyond the ExactFrame block would be reported by the sanitizer.
    EXPECT_TRUE(parse(GetParam().frame));
    EXPECT_EQ(p->m_nRxResult, GetParam().result);
    EXPECT_EQ(p->calls, 0);
}

// With 0xFFFFFFFF as Body, the check must not wrap the ETX position back inside the 22-byte frame.
// A frame cut to 12 bytes fails the header CRC, while the full 18-byte header fails only on the
// missing ETX.
INSTANTIATE_TEST_SUITE_P(
    Frames, DamagedFrame,
    ::testing::Values(
        DamageCase { "firstSyncByte", damaged(answer('w', RC_OK, 0, {}), 0, 0x95), RC_SYN_STX_ERROR },
        DamageCase { "stx", damaged(answer('w', RC_OK, 0, {}), 1, 0x96), RC_SYN_STX_ERROR },
        DamageCase { "headerCrc", damaged(answer('w', RC_OK, 0, {}), 17, 0x00), RC_HEADER_CRC_ERROR },
        DamageCase { "segBehindCrc", damaged(answer('w', RC_OK, 0, {}), 4, 0x01), RC_HEADER_CRC_ERROR },
        DamageCase { "etxMissing", damaged(answer('w', RC_OK, 0, { 1, 2, 3 }), 21, 0x03), RC_ETX_ERROR },
        DamageCase { "bodyLongerThanArrived", bodyClaims(10, 5), RC_ETX_ERROR },
        DamageCase { "bodyEndsExactlyAtEtxSlot", bodyClaims(5, 5), RC_ETX_ERROR },
        DamageCase { "hugeBodyLength", bodyClaims(0xFFFFFFFFu, 4), RC_ETX_ERROR },
        DamageCase { "empty", {}, RC_SYN_STX_ERROR },
        DamageCase { "oneByte", { 0x96 }, RC_SYN_STX_ERROR },
        DamageCase { "headerCut", prefix(answer('w', RC_OK, 0, {}), 12), RC_HEADER_CRC_ERROR },
        DamageCase { "headerWithoutEtx", prefix(answer('w', RC_OK, 0, {}), 18), RC_ETX_ERROR },
        DamageCase { "cutBeforeCommand", { 0x96, 0x82, 'w' }, RC_UNDEFINED_ERROR }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- setup answer ----

using SetupAnswer = Fixture;

TEST_F(SetupAnswer, GoodBodyFillsRecord)
{
    // Date B is five zero bytes, which unpacks to an all-zero date.
    const Bytes body = setupBody(1, "SC0A1234567 V12.3.45", kPacked20240315, "RBH_MQV_1.0", hex("00 00 00 00 00"));
    EXPECT_TRUE(parse(answer('s', RC_OK, 0, body)));
    EXPECT_EQ(p->m_nRxResult, RC_OK);
    EXPECT_EQ(p->calls, 1);
    EXPECT_EQ(p->resultSeen, RC_OK);
    const setup_rsp_s& r = p->m_SetupRsp;
    EXPECT_EQ(r.mode, 1);
    EXPECT_STREQ(r.bspText, "SC0A1234567 V12.3.45");
    EXPECT_EQ(r.dateA, (date_time_s { 2024, 3, 15, 10, 30, 45 }));
    EXPECT_EQ(std::string(r.mqvText, 11), "RBH_MQV_1.0");
    EXPECT_EQ(r.dateB, (date_time_s { 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ(std::string(r.thirdText, 16), "third text here!");
    EXPECT_EQ(r.crc, FrameProtocol::GetLe32(body.data() + 107));
    // An accepted answer with code RC_OK adds no reason line, only the header line.
    EXPECT_EQ(log.lines.size(), 1u);  // the header, no reason line
}

TEST_F(SetupAnswer, BadBodyCrcIsHeaderCrcErrorWithoutReasonLine)
{
    Bytes body = setupBody(0, "SC0A", kPacked20240315, "RBH", kPacked20240315);
    // Byte 30 lies inside the BSP text, so the stored CRC no longer matches the body.
    body[30] ^= 1;
    // Filling the record with 0x5A shows whether a failed parse writes any part of it.
    std::memset(&p->m_SetupRsp, 0x5A, sizeof p->m_SetupRsp);
    const Bytes before(reinterpret_cast<BYTE*>(&p->m_SetupRsp), reinterpret_cast<BYTE*>(&p->m_SetupRsp + 1));
    const Bytes f = answer('s', RC_OK, 0, body);
    EXPECT_TRUE(parse(f));
    EXPECT_EQ(p->m_nRxResult, RC_HEADER_CRC_ERROR);
    EXPECT_EQ(p->resultSeen, RC_HEADER_CRC_ERROR);
    EXPECT_EQ(Bytes(reinterpret_cast<BYTE*>(&p->m_SetupRsp), reinterpret_cast<BYTE*>(&p->m_SetupRsp + 1)), before);
    const std::uint32_t hcrc = FrameProtocol::GetLe32(f.data() + 14);
    // The log prints the code as lowercase hex and the CRC as uppercase hex without leading zeros.
    // A body CRC failure logs no reason line, because reasons depend only on the received code.
    EXPECT_EQ(log.lines, std::vector<LogLine> { rx("cmd['s'/'c0],Seg=0,Body=111,R_Body=111,crc[0x"
                                                   + QString::number(hcrc, 16).toUpper().toStdString() + "]\n") });
}

// A body shorter than the answer's 111 bytes: nothing behind the frame is read.
TEST_F(SetupAnswer, ShortBodyIsRefused)
{
    // Each length is below 111, and the handling still runs with RC_HEADER_CRC_ERROR.
    for (std::size_t len : { 0u, 1u, 50u, 110u }) {
        Bytes body = setupBody(0, "SC0A", kPacked20240315, "RBH", kPacked20240315);
        body.resize(len);
        p->calls = 0;
        EXPECT_TRUE(parse(answer('s', RC_OK, 0, body))) << len;
        EXPECT_EQ(p->m_nRxResult, RC_HEADER_CRC_ERROR) << len;
        EXPECT_EQ(p->calls, 1) << len;
    }
    // A longer body is checked over its first 111 bytes.
    Bytes body = setupBody(0, "SC0A", kPacked20240315, "RBH", kPacked20240315);
    // The 89 extra 0xEE bytes lie outside the CRC range, which ends at byte 107, so they do not
    // affect the result.
    body.resize(200, 0xEE);
    EXPECT_TRUE(parse(answer('s', RC_OK, 0, body)));
    EXPECT_EQ(p->m_nRxResult, RC_OK);
}

TEST_F(SetupAnswer, HandlingDecidesTheResult)
{
    p->handlingResult = false;
    // The handling returns false, and ParseResponsePacket passes that on for the 's' and 'w' OK
    // answers.
    EXPECT_FALSE(parse(answer('s', RC_OK, 0, setupBody(1, "S", kPacked20240315, "RBH", kPacked20240315))));
    EXPECT_FALSE(parse(answer('w', RC_OK, 3, {})));
    // A 'D' request and a segment error never reach the handling, so they return true whatever
    // handlingResult says. That is why calls ends at 2.
    EXPECT_TRUE(parse(answer('D', PACKET_CMD_REQ, 0, {})));
    EXPECT_TRUE(parse(answer('w', RC_SEG_ERROR, 3, {})));
    EXPECT_EQ(p->calls, 2);
}

TEST(SetupResponse, CrcMismatchLeavesRecordUntouched)
{
    // Built without a sink, so ParseSetupResponse can be tested on its own.
    FrameProtocol fp;
    Bytes body = setupBody(0, "SC0A", kPacked20240315, "RBH", kPacked20240315);
    FrameProtocol::setup_rsp_s r;
    std::memset(&r, 0x11, sizeof r);
    // Flipping a bit in the stored CRC at 107 must leave every field of r as it was, still 0x11.
    body[107] ^= 0x80;
    EXPECT_FALSE(fp.ParseSetupResponse(r, body.data()));
    EXPECT_EQ(r.mode, 0x11);
    EXPECT_EQ(r.crc, 0x11111111u);
    body = setupBody(0, "SC0A", kPacked20240315, "RBH", kPacked20240315);
    // The fresh body parses into the same record, and the second packed date lands in dateB.
    EXPECT_TRUE(fp.ParseSetupResponse(r, body.data()));
    EXPECT_EQ(r.mode, 0);
    EXPECT_EQ(r.dateB, (date_time_s { 2024, 3, 15, 10, 30, 45 }));
}

// ---- log lines ----

using HeaderLog = Fixture;

TEST_F(HeaderLog, RxLineAndNoReasonForOk)
{
    EXPECT_TRUE(parse(answer('w', RC_OK, 3, {})));
    EXPECT_EQ(log.lines, std::vector<LogLine> { rx("cmd['w'/'c0],Seg=3,Body=0,R_Body=0,crc[0xD50E29D6]\n") });
}

TEST_F(HeaderLog, RxLineWithReasonOfReceivedCode)
{
    // RC_FLASH_WRITE_ERROR shows in the log as code 'ca', and its reason line follows the header
    // line.
    Bytes f = answer('w', RC_FLASH_WRITE_ERROR, 7, {});
    EXPECT_TRUE(parse(f));
    EXPECT_EQ(log.lines, (std::vector<LogLine> { rx("cmd['w'/'ca],Seg=7,Body=0,R_Body=0,crc[0x3E4AD128]\n"),
                                                 reason("RC_FLASH_WRITE_ERROR received !!!") }));
}

// Logged before any check, even when the check refuses it for another reason.
TEST_F(HeaderLog, LoggedBeforeCheck)
{
    Bytes f = answer('w', RC_OK, 0, {});
    // A broken first SYN still produces the header line, which shows logging happens before the
    // SYN and STX check.
    f[0] = 0x00;
    EXPECT_TRUE(parse(f));
    EXPECT_EQ(p->m_nRxResult, RC_SYN_STX_ERROR);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].kind, LOG_KIND_RX);
}

TEST_F(HeaderLog, LengthsPrintAsSignedNumbers)
{
    // Only LogRxHeader runs here, so none of the check's conditions apply to these bytes.
    std::array<BYTE, 18> h {};
    h[0] = 0x96;
    h[1] = 0x82;
    h[2] = 'w';
    h[3] = RC_OK;
    // Segment bytes FF FF print as 65535, unsigned.
    h[4] = 0xFF;
    h[5] = 0xFF;
    // Body bytes FF FF FF FF print as -1.
    for (int i = 6; i < 10; ++i)
        h[i] = 0xFF;
    h[10] = 0x00;
    h[11] = 0x00;
    h[12] = 0x00;
    // R_Body bytes 00 00 00 80 are 0x80000000 little-endian and print as -2147483648.
    h[13] = 0x80;
    // CRC bytes 0A 00 00 00 print as 0xA, without leading zeros.
    h[14] = 0x0A;
    p->LogRxHeader(h);
    EXPECT_EQ(log.lines,
              std::vector<LogLine> { rx("cmd['w'/'c0],Seg=65535,Body=-1,R_Body=-2147483648,crc[0xA]\n") });
}

TEST_F(HeaderLog, TxLine)
{
    p->BuildSetupFrame(0, 1u << 20);
    // Logging from Tx_header and logging from the header read out of the frame must give the same
    // line, in the transmit colour and kind.
    p->LogTxHeader(p->Tx_header);
    p->LogTxHeader(packet_header_s::read(p->m_TxFrame.data()));
    const LogLine tx { "cmd['S'/'b0],Seg=0,Body=17,R_Body=17,crc[0x839821EE]\n", LOG_COLOR_TX, LOG_KIND_TX };
    EXPECT_EQ(log.lines, (std::vector<LogLine> { tx, tx }));
}

TEST(HeaderLogSink, NoSinkLogsNothingAndCheckStillRuns)
{
    FrameProtocol fp;
    Bytes f = answer('f', RC_OK, 0, {});
    // With no sink attached, checking still runs and sets the result.
    EXPECT_TRUE(fp.ParseResponsePacket(f.data(), static_cast<int>(f.size())));
    EXPECT_EQ(fp.m_nRxResult, RC_OK);
    RecordingSink log;
    // A sink attached afterwards receives the header line of the next parse.
    fp.SetFrameLog(&log);
    EXPECT_TRUE(fp.ParseResponsePacket(f.data(), static_cast<int>(f.size())));
    EXPECT_EQ(log.lines.size(), 1u);
}

struct ReasonCase {
    BYTE code;
    // Expected reason text for the received code.
    const char* text;  // nullptr: no reason line
};

class ReasonLine : public Fixture, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ReasonLine, TextOfReceivedCode)
{
    // The other header bytes stay zero, since LogRxHeader alone chooses the reason from byte 3.
    std::array<BYTE, 18> h {};
    h[2] = 'w';
    h[3] = GetParam().code;
    p->LogRxHeader(h);
    if (!GetParam().text) {
        EXPECT_EQ(log.lines.size(), 1u);
        return;
    }
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], reason(GetParam().text));
}

// Code 0xC0, the code logged for RC_OK, adds no reason line. Codes 0xCC, 0x00 and 0xFF share the
// fallback text.
INSTANTIATE_TEST_SUITE_P(Frames, ReasonLine,
                         ::testing::Values(ReasonCase { 0xB0, "PACKET_CMD_REQ received !!!" },
                                           ReasonCase { 0xC0, nullptr },
                                           ReasonCase { 0xC1, "received data parsing error !!!" },
                                           ReasonCase { 0xC2, "received header crc error !!!" },
                                           ReasonCase { 0xC3, "nbp_uncompress error !!!" },
                                           ReasonCase { 0xC4, "SYN/STX header error !!!" },
                                           ReasonCase { 0xC5, "ETX header error !!!" },
                                           ReasonCase { 0xC6, "command header error !!!" },
                                           ReasonCase { 0xC7, "undefined error !!!" },
                                           ReasonCase { 0xC8, "RC_SIZE_ERROR received !!!" },
                                           ReasonCase { 0xC9, "RC_FLASH_ERASE_ERROR received !!!" },
                                           ReasonCase { 0xCA, "RC_FLASH_WRITE_ERROR received !!!" },
                                           ReasonCase { 0xCB, "RC_SEG_ERROR received !!!" },
                                           ReasonCase { 0xCC, "이상한 에러, 확인요망 !!!" },
                                           ReasonCase { 0xCD, "RC_TOTAL_SIZE_ERROR received !!!" },
                                           ReasonCase { 0xCE, "RC_BLOCK_SIZE_ERROR received !!!" },
                                           ReasonCase { 0xCF, "RC_SETUP_MODE_ERROR received !!!" },
                                           ReasonCase { 0x00, "이상한 에러, 확인요망 !!!" },
                                           ReasonCase { 0xFF, "이상한 에러, 확인요망 !!!" }));

TEST_F(HeaderLog, DRequestPassesWithReasonLine)
{
    // A 'D' request counts as RC_OK, yet its reason line is still logged because the line depends
    // on the code alone.
    EXPECT_TRUE(parse(answer('D', PACKET_CMD_REQ, 0, {})));
    EXPECT_EQ(p->m_nRxResult, RC_OK);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], reason("PACKET_CMD_REQ received !!!"));
}

TEST_F(HeaderLog, UnknownCodeReasonOn0xCC)
{
    EXPECT_TRUE(parse(answer('w', 0xCC, 0, {})));
    // The unlisted code 0xCC on a 'w' answer becomes the result unchanged and gets the fallback
    // reason text.
    EXPECT_EQ(p->m_nRxResult, 0xCC);
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[1], reason("이상한 에러, 확인요망 !!!"));
}

}  // namespace
