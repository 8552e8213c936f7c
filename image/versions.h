#pragma once
// Version texts of the image and of the modem, and the records they are parsed into.
//
// Texts are 8-bit; every character is taken as a signed 8-bit value, so bytes 0x80 to 0xFF
// are never digits or letters. A text is handed in as a window (pointer and size): it ends
// at its first NUL or at the end of the window, whichever comes first, and no parser reads
// outside the window. A fixed position behind the end of a text is a mismatch.
//
// No parser clears its record first: each writes only the fields it reaches.
#include "platform/log.h"

#include <cstdint>
#include <functional>
#include <string_view>

struct build_date_s {
    std::uint8_t valid;
    std::uint8_t month;  // index into the month table, 0 ("KKK") to 12
    std::uint8_t day;
    std::uint32_t year;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};

struct bsp_ver_s {
    std::uint8_t valid;
    char text[64];  // not NUL-terminated when all 64 are used
    std::int32_t base;
    std::int32_t hw;
    std::int32_t boot;
    std::int32_t edition;
    std::int32_t hwRev[7];
    std::int32_t major;
    std::int32_t minor;
    std::int32_t build;
};

struct stack_ver_s {
    std::uint8_t valid;
    std::uint8_t emergency;
    std::int32_t type;  // 2 "HLV_", 1 "KRT_"
    std::int32_t mode;  // 1 "NORMAL"
    char text[256];     // NUL-terminated
    std::int32_t major;
    std::int32_t minor;
    std::int32_t build;
    build_date_s date;
};

struct mmi_ver_s {
    std::uint8_t valid;
    std::int32_t type;  // 2 for "HL"
    std::int32_t major;
    std::int32_t minor;
    build_date_s date;
};

namespace versions {

// Index 0 to 12.
extern const char* const kMonthNames[13];

// The image's BSP text into rec (m_binaryBsp, m_zipBsp). forcedBootloader: the
// FORCED_BOOTLOADER option of the current start, which also accepts '1' to '8' and 'B' as
// the hardware character.
bool parse_bsp_ver(LogSink& log, std::string_view text, bsp_ver_s& rec, bool forcedBootloader);

// The modem's "+HWVER: " answer into rec (m_targetBsp); the numbers also end at CR and LF.
// Outside direct mode (a port scan), markPort runs as soon as the hardware character is
// accepted, whatever the rest of the text gives.
bool parse_bsp_ver2(LogSink& log, std::string_view text, bsp_ver_s& rec, bool forcedBootloader,
                    bool directMode = true, const std::function<void()>& markPort = {});

// The image's stack text ("WQ3850_TYPE_HLV_NORMAL_V1.2.3") into rec (m_binaryStack).
bool parse_binary_stack_version(LogSink& log, std::string_view text, stack_ver_s& rec);

// The modem's answer line to "at+ggmr" ("WQ-3850_V1.2.3 Mar 7 2016 10:20:30") into rec
// (m_targetStack), build date included. Logs nothing.
bool parse_target_stack_version(std::string_view line, stack_ver_s& rec);

// Clears rec.date.valid when the date is out of range.
void check_target_build_date(stack_ver_s& rec);

// The MMI window copied from the " SOCQZ_" marker on into mmi[mode] (mode 0 image,
// 1 modem). NULs inside the window do not end it; only the searches stop at them.
bool parse_mmi_version(std::string_view window, int mode, mmi_ver_s (&mmi)[2]);

// A character array is taken as a window of its whole size (a member such as
// m_szBinaryBspText need not hold a NUL); a plain pointer is a NUL-terminated text.
template <std::size_t N>
bool parse_bsp_ver(LogSink& log, const char (&text)[N], bsp_ver_s& rec, bool forcedBootloader)
{
    return parse_bsp_ver(log, std::string_view(text, N), rec, forcedBootloader);
}
template <std::size_t N>
bool parse_bsp_ver2(LogSink& log, const char (&text)[N], bsp_ver_s& rec, bool forcedBootloader,
                    bool directMode = true, const std::function<void()>& markPort = {})
{
    return parse_bsp_ver2(log, std::string_view(text, N), rec, forcedBootloader, directMode, markPort);
}
template <std::size_t N>
bool parse_binary_stack_version(LogSink& log, const char (&text)[N], stack_ver_s& rec)
{
    return parse_binary_stack_version(log, std::string_view(text, N), rec);
}
template <std::size_t N>
bool parse_target_stack_version(const char (&line)[N], stack_ver_s& rec)
{
    return parse_target_stack_version(std::string_view(line, N), rec);
}
template <std::size_t N>
bool parse_mmi_version(const char (&window)[N], int mode, mmi_ver_s (&mmi)[2])
{
    return parse_mmi_version(std::string_view(window, N), mode, mmi);
}

}  // namespace versions
