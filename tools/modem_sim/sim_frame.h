#pragma once
// The modem's side of the download frames, written apart from the engine's own code so
// that a fault shared by both cannot pass unseen.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace modemsim {

inline constexpr std::uint8_t kSyn = 0x96;
inline constexpr std::uint8_t kStx = 0x82;
inline constexpr std::uint8_t kEtx = 0x83;
inline constexpr std::size_t kHeaderLen = 19;
// Largest body the PC can produce: the compressor's output capacity.
inline constexpr std::uint32_t kMaxBody = 0x20000;
inline constexpr std::uint32_t kBlockSize = 0x10000;

namespace code {
inline constexpr std::uint8_t REQ = 0xB0;
inline constexpr std::uint8_t OK = 0xC0;
inline constexpr std::uint8_t PARSING_ERROR = 0xC1;
inline constexpr std::uint8_t HEADER_CRC_ERROR = 0xC2;
inline constexpr std::uint8_t UNCOMPRESS_ERROR = 0xC3;
inline constexpr std::uint8_t SYN_STX_ERROR = 0xC4;
inline constexpr std::uint8_t ETX_ERROR = 0xC5;
inline constexpr std::uint8_t COMMAND_ERROR = 0xC6;
inline constexpr std::uint8_t UNDEFINED_ERROR = 0xC7;
inline constexpr std::uint8_t SIZE_ERROR = 0xC8;
inline constexpr std::uint8_t FLASH_ERASE_ERROR = 0xC9;
inline constexpr std::uint8_t FLASH_WRITE_ERROR = 0xCA;
inline constexpr std::uint8_t SEG_ERROR = 0xCB;
inline constexpr std::uint8_t TOTAL_SIZE_ERROR = 0xCD;
inline constexpr std::uint8_t BLOCK_SIZE_ERROR = 0xCE;
inline constexpr std::uint8_t SETUP_MODE_ERROR = 0xCF;
} // namespace code

struct DateTime {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool operator==(const DateTime&) const = default;
};

// 40-bit little-endian: year 14 bits, month 4, day 5, hour 5, minute 6, second 6.
std::array<std::uint8_t, 5> packDate(const DateTime& d);
DateTime unpackDate(const std::uint8_t* p);
// The finish body's 7-byte form: u16 year, then one byte per field.
DateTime readDateRecord(const std::uint8_t* p);
void writeDateRecord(const DateTime& d, std::uint8_t* p);

std::uint32_t crc32Of(const std::uint8_t* p, std::size_t n);
std::uint32_t readU32(const std::uint8_t* p);
std::uint64_t readU64(const std::uint8_t* p);
void putU32(std::uint8_t* p, std::uint32_t v);
void putU64(std::uint8_t* p, std::uint64_t v);

// A whole frame from the first SYN to ETX. raw: the R_Body field (the body length when absent).
std::vector<std::uint8_t> encodeFrame(std::uint8_t cmd, std::uint8_t code, std::uint16_t seg,
    const std::vector<std::uint8_t>& body, std::optional<std::uint32_t> raw = std::nullopt);

struct RxFrame {
    std::uint8_t cmd = 0;
    std::uint8_t code = 0;
    std::uint16_t seg = 0;
    std::uint32_t body = 0;
    std::uint32_t raw = 0;
    std::uint32_t crc = 0;
    bool headerCrcOk = false;
    bool oversize = false; // header fine, but the body is longer than any request can be
    bool etxOk = false;
    std::vector<std::uint8_t> payload; // only when the header is fine and not oversize
};

// Cuts frames out of a byte stream. Bytes in front of SYN SYN STX are skipped.
class FrameReader {
public:
    void feed(const std::uint8_t* p, std::size_t n);
    // Next frame, or a header that failed its CRC or size (nothing behind it is consumed).
    std::optional<RxFrame> next();
    void clear() { m_buf.clear(); }
    std::size_t skipped() const { return m_skipped; }
    std::size_t pending() const { return m_buf.size(); }

private:
    std::vector<std::uint8_t> m_buf;
    std::size_t m_skipped = 0;
};

} // namespace modemsim
