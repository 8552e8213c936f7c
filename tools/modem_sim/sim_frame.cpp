/*
 * Builds and parses the download frames on the simulated modem's side. encodeFrame lays out SYN
 * SYN STX, command, result code, a little-endian segment, the body length, the R_Body field and a
 * CRC-32 over bytes 2 to 14, then the body and ETX. FrameReader collects fed bytes, and each
 * next() cuts one RxFrame from the front, skipping noise before the sync. A header with a bad CRC
 * or an oversize body is reported at once, without waiting for its body. The date helpers convert
 * DateTime to and from the 40-bit packed form and the 7-byte record, and all integers are
 * little-endian.
 */
#include "tools/modem_sim/sim_frame.h"

#include <algorithm>
#include <zlib.h>

namespace modemsim {

std::array<std::uint8_t, 5> packDate(const DateTime& d)
{
    // Each field is masked to its width before shifting, so an out-of-range value loses high bits
    // instead of spilling into its neighbour. For example, month 12 becomes 12 << 14, and second
    // occupies bits 34 to 39, so 40 bits are used in all.
    std::uint64_t v = (std::uint64_t(d.year) & 0x3FFF) | (std::uint64_t(d.month & 0xF) << 14)
        | (std::uint64_t(d.day & 0x1F) << 18) | (std::uint64_t(d.hour & 0x1F) << 23)
        | (std::uint64_t(d.minute & 0x3F) << 28) | (std::uint64_t(d.second & 0x3F) << 34);
    std::array<std::uint8_t, 5> out {};
    for (int i = 0; i < 5; ++i)
        out[i] = std::uint8_t(v >> (8 * i));
    return out;
}

DateTime unpackDate(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 5; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    // Reads exactly five bytes from p and undoes packDate's layout field by field.
    return { unsigned(v & 0x3FFF), unsigned((v >> 14) & 0xF), unsigned((v >> 18) & 0x1F),
        unsigned((v >> 23) & 0x1F), unsigned((v >> 28) & 0x3F), unsigned((v >> 34) & 0x3F) };
}

DateTime readDateRecord(const std::uint8_t* p)
{
    // Reads seven bytes with no masking. The year is p[0] plus p[1] shifted up by 8.
    return { unsigned(p[0] | (p[1] << 8)), p[2], p[3], p[4], p[5], p[6] };
}

void writeDateRecord(const DateTime& d, std::uint8_t* p)
{
    p[0] = std::uint8_t(d.year);
    // The high byte keeps 6 bits, so the year holds at most 14 bits, as in the packed form. Year
    // 2024 (0x07E8) gives p[0] 0xE8 and p[1] 0x07. The other fields are truncated to one byte.
    p[1] = std::uint8_t((d.year >> 8) & 0x3F);
    p[2] = std::uint8_t(d.month);
    p[3] = std::uint8_t(d.day);
    p[4] = std::uint8_t(d.hour);
    p[5] = std::uint8_t(d.minute);
    p[6] = std::uint8_t(d.second);
}

// zlib's crc32 started from 0. The length is narrowed to uInt.
std::uint32_t crc32Of(const std::uint8_t* p, std::size_t n) { return std::uint32_t(::crc32(0L, p, uInt(n))); }

std::uint32_t readU32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
        | std::uint32_t(p[3]) << 24;
}

std::uint64_t readU64(const std::uint8_t* p)
{
    return std::uint64_t(readU32(p)) | std::uint64_t(readU32(p + 4)) << 32;
}

void putU32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

void putU64(std::uint8_t* p, std::uint64_t v)
{
    putU32(p, std::uint32_t(v));
    putU32(p + 4, std::uint32_t(v >> 32));
}

std::vector<std::uint8_t> encodeFrame(std::uint8_t cmd, std::uint8_t code, std::uint16_t seg,
    const std::vector<std::uint8_t>& body, std::optional<std::uint32_t> raw)
{
    // The frame is the 19-byte header, the body and one ETX byte, so a 100-byte body gives 120
    // bytes.
    std::vector<std::uint8_t> f(kHeaderLen + body.size() + 1);
    f[0] = kSyn;
    f[1] = kSyn;
    f[2] = kStx;
    f[3] = cmd;
    f[4] = code;
    f[5] = std::uint8_t(seg);
    f[6] = std::uint8_t(seg >> 8);
    putU32(&f[7], std::uint32_t(body.size()));
    // With no raw value given, R_Body repeats the body length.
    putU32(&f[11], raw.value_or(std::uint32_t(body.size())));
    // The CRC runs from STX (index 2) through the R_Body field (index 14), 13 bytes in all. The
    // SYN bytes are outside it, and every header field must be written before this line.
    putU32(&f[15], crc32Of(&f[2], 13));
    std::copy(body.begin(), body.end(), f.begin() + kHeaderLen);
    f.back() = kEtx;
    return f;
}

void FrameReader::feed(const std::uint8_t* p, std::size_t n) { m_buf.insert(m_buf.end(), p, p + n); }

std::optional<RxFrame> FrameReader::next()
{
    static constexpr std::uint8_t sync[] = { kSyn, kSyn, kStx };
    auto at = std::search(m_buf.begin(), m_buf.end(), std::begin(sync), std::end(sync));
    if (at == m_buf.end()) {
        // Keep a tail that may be the start of a sync split over two reads.
        std::size_t keep = std::min<std::size_t>(m_buf.size(), 2);
        m_skipped += m_buf.size() - keep;
        m_buf.erase(m_buf.begin(), m_buf.end() - keep);
        return std::nullopt;
    }
    m_skipped += std::size_t(at - m_buf.begin());
    m_buf.erase(m_buf.begin(), at);
    // The sync stays at the front, so a later call finds it again once the whole header has
    // arrived.
    if (m_buf.size() < kHeaderLen)
        return std::nullopt;

    RxFrame f;
    const std::uint8_t* h = m_buf.data();
    f.cmd = h[3];
    f.code = h[4];
    f.seg = std::uint16_t(h[5] | (h[6] << 8));
    f.body = readU32(h + 7);
    f.raw = readU32(h + 11);
    f.crc = readU32(h + 15);
    f.headerCrcOk = crc32Of(h + 2, 13) == f.crc;
    // Size is judged only under a good CRC, since a damaged length field means nothing.
    f.oversize = f.headerCrcOk && f.body > kMaxBody;
    if (!f.headerCrcOk || f.oversize) {
        // Only the three sync bytes are dropped because the length cannot be trusted. A real sync
        // inside the rejected header or body is then found by the next call.
        m_buf.erase(m_buf.begin(), m_buf.begin() + 3);
        return f;
    }
    // Example: body 100 gives 19 + 100 + 1 = 120 bytes needed before the frame is cut.
    const std::size_t total = kHeaderLen + std::size_t(f.body) + 1;
    if (m_buf.size() < total)
        return std::nullopt;
    f.payload.assign(m_buf.begin() + kHeaderLen, m_buf.begin() + kHeaderLen + f.body);
    // A wrong ETX is only flagged. The frame is still consumed whole.
    f.etxOk = m_buf[total - 1] == kEtx;
    m_buf.erase(m_buf.begin(), m_buf.begin() + total);
    return f;
}

} // namespace modemsim
