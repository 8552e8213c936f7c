// fuzz-libs: Qt6::Core ZLIB::ZLIB
// fuzz-sources: engine/frame_protocol.cpp
// Runs the receive check over arbitrary bytes as a frame handed out by the receive ring:
// once as they are, once behind a header whose CRC is right (so the ETX and body checks
// are reached), and once more with the setup answer body's CRC made right too.
#include "engine/frame_protocol.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class DiscardSink : public LogSink {
public:
    void Log(const QString& text, COLORREF, int) override { m_chars += text.size(); }

private:
    qsizetype m_chars = 0;
};

bool knownResult(int r)
{
    return r == RC_OK || r == RC_SYN_STX_ERROR || r == RC_COMMAND_ERROR || r == RC_UNDEFINED_ERROR
        || r == RC_HEADER_CRC_ERROR || r == RC_ETX_ERROR || (r > 0 && r <= 0xFF);
}

void check(FrameProtocol& fp, const std::vector<std::uint8_t>& frame)
{
    // An exact-size copy, so that a read past the frame is caught.
    std::vector<std::uint8_t> exact(frame);
    exact.shrink_to_fit();
    fp.ParseResponsePacket(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()));
    if (!knownResult(fp.m_nRxResult))
        __builtin_trap();
    if (fp.m_nRxResult == RC_OK) {
        // Accepted: the frame really is Body + 19 bytes or more and ends its body with ETX.
        const std::uint64_t body = FrameProtocol::GetLe32(fp.Rx_header.data() + 6);
        if (exact.size() < 19 + body || exact[18 + body] != FrameProtocol::ETX)
            __builtin_trap();
        if (fp.m_cRxCmd == 's' && (body < 111 || fp.m_SetupRsp.dateA.month > 15 || fp.m_SetupRsp.dateB.year > 0x3FFF))
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One instance for all runs: the check keeps no state beyond what it sets.
    static DiscardSink sink;
    static FrameProtocol* fp = new FrameProtocol(&sink);

    std::vector<std::uint8_t> raw(data, data + size);
    check(*fp, raw);

    if (size >= 2) {
        // cmd, code from the input, the rest as body, with the real or the claimed length.
        std::vector<std::uint8_t> f { 0x96, 0x82, data[0], data[1], 0, 0 };
        f.resize(18);
        const std::size_t bodyLen = size - 2;
        DWORD claimed = static_cast<DWORD>(bodyLen);
        if (size >= 6 && (data[0] & 0x80))
            std::memcpy(&claimed, data + 2, 4);
        FrameProtocol::PutLe32(f.data() + 6, claimed);
        FrameProtocol::PutLe32(f.data() + 10, static_cast<DWORD>(bodyLen));
        f.insert(f.end(), data + 2, data + size);
        if (bodyLen >= 111 && (data[1] & 1)) {
            const DWORD c = FrameProtocol::Crc32(f.data() + 18, 107);
            FrameProtocol::PutLe32(f.data() + 18 + 107, c);
        }
        FrameProtocol::PutLe32(f.data() + 14, FrameProtocol::HeaderCrc(f.data() + 1));
        if (data[1] & 2)
            f.push_back(FrameProtocol::ETX);
        check(*fp, f);
    }

    return 0;
}
