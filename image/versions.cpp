/*
 * Parses the version texts found in a firmware image or reported by the modem (BSP, binary and
 * target stack, MMI) into bsp_ver_s, stack_ver_s and mmi_ver_s records. Each parser either checks
 * characters at fixed positions or searches for a marker, then reads dotted numbers through
 * readVersionNumbers and Numbers. The target stack and MMI parsers also read a build date through
 * readBuildDate. The BSP and binary stack parsers write their failures to the LogSink; the target
 * stack and MMI parsers never log. A record's valid field carries the outcome alongside the return
 * value.
 */
#include "image/versions.h"

#include <algorithm>
#include <cstring>

namespace versions {

// readBuildDate searches these names in list order, and the first name found anywhere after the
// start wins, not the earliest one in the text. The index found becomes the month, so entry 0
// gives month 0, which check_target_build_date still accepts.
const char* const kMonthNames[13] = { "KKK", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

namespace {

// Stands for a position outside the text; equal to no character.
constexpr int kNone = 0x100;

// A text window. at() gives characters as signed 8-bit values.
struct Text {
    std::string_view s;

    // at() yields -128..127 for characters, so kNone (256) never equals any character, NUL
    // included; callers can tell the end of the window from a NUL byte.
    int at(std::size_t i) const { return i < s.size() ? static_cast<signed char>(s[i]) : kNone; }
    // A character taken as a number without a test; outside the text it reads as NUL.
    int valueAt(std::size_t i) const { return i < s.size() ? static_cast<signed char>(s[i]) : 0; }
    std::size_t size() const { return s.size(); }

    // Search from pos for needle, stopping at the first NUL at or behind pos.
    std::size_t find(std::string_view needle, std::size_t pos) const
    {
        // A start beyond the text finds nothing. A start equal to the size searches an empty
        // range.
        if (pos > s.size())
            return std::string_view::npos;
        std::size_t end = s.find('\0', pos);
        if (end == std::string_view::npos)
            end = s.size();
        // Searching only the prefix up to the NUL keeps a match from reaching across it, while pos
        // still sets where the search begins.
        std::size_t hit = s.substr(0, end).find(needle, pos);
        return hit;
    }
    bool startsAt(std::size_t pos, std::string_view literal) const
    {
        // Checking pos first keeps substr from throwing. With pos equal to the size the view is
        // empty, so any non-empty literal fails there.
        return pos <= s.size() && s.substr(pos).substr(0, literal.size()) == literal;
    }
};

// The text up to its first NUL or the end of the window.
Text nulTerminated(std::string_view window)
{
    // Texts trimmed here hold no NUL, so their find calls never stop early. parse_mmi_version
    // skips this step and keeps its NULs.
    std::size_t nul = window.find('\0');
    return Text { nul == std::string_view::npos ? window : window.substr(0, nul) };
}

QString latin1(std::string_view s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

// Digits go to the current number; the first digit of a number sets it, each further
// digit makes it number * 10 + digit (wrapping in 32 bits, as the modem's texts are not
// trusted). Skipped characters do not end a number.
struct Numbers {
    std::int32_t* num[3];
    int count;  // 3, or 2 for the MMI text
    int current = 0;
    bool started = false;

    void digit(int c)
    {
        // The first digit replaces the old value, and each later digit appends to it. Example:
        // digits 4294967296 give 429496729*10+6 = 2^32, which wraps to 0.
        std::int32_t& n = *num[current];
        std::uint32_t d = static_cast<std::uint32_t>(c - '0');
        n = started ? static_cast<std::int32_t>(static_cast<std::uint32_t>(n) * 10u + d)
                    : static_cast<std::int32_t>(d);
        started = true;
    }
    // false when the '.' is one too many
    bool dot()
    {
        // With count 3, the second dot moves on to build and a third dot is refused. With count 2
        // (MMI), the second dot is refused, so the null third pointer is never used.
        if (current + 1 >= count)
            return false;
        ++current;
        // A field that receives no digit keeps whatever value it held before the parse.
        started = false;
        return true;
    }
};

enum class NumEnd { Success, TooManyDots };

// major.minor.build behind a marker, as the three-number parsers read them.
// endChars: what ends the numbers with success besides NUL (the end of the text).
NumEnd readVersionNumbers(LogSink* log, const QString& failLine, Text t, std::size_t pos,
                          std::string_view endChars, int limit, std::int32_t& major, std::int32_t& minor,
                          std::int32_t& build)
{
    Numbers n { { &major, &minor, &build }, 3 };
    // limit counts the characters examined, so a text without an ending stops after limit
    // characters and still reports success.
    for (int examined = 0; examined < limit; ++examined, ++pos) {
        int c = t.at(pos);
        if (c == kNone || c == 0)
            return NumEnd::Success;
        if (isDigit(c)) {
            n.digit(c);
        } else if (c == '.') {
            if (!n.dot())
                return NumEnd::TooManyDots;
        } else if (endChars.find(static_cast<char>(c)) != std::string_view::npos) {
            return NumEnd::Success;
        } else if (log) {
            // Any other character is logged once per occurrence and skipped, so "1a2" reads as 12.
            log->Log(failLine, LOG_COLOR_ERROR, LOG_KIND_MSG);
        }
    }
    return NumEnd::Success;
}

std::uint8_t twoDigits(int first, int second)
{
    // There is no digit test: non-digits give wrapped 8-bit values. parse_mmi_version runs no
    // range check on them.
    return static_cast<std::uint8_t>(10 * (first - '0') + (second - '0'));
}

// The build date grammar from position s. nulEndsYear: the MMI text of the image also
// accepts a NUL behind the year.
void readBuildDate(Text t, std::size_t s, build_date_s& d, bool nulEndsYear)
{
    // valid becomes 1 as soon as a month name is found and falls back to 0 on any later mismatch.
    // Fields written before the mismatch stay in the record.
    d.valid = 0;
    std::size_t at = std::string_view::npos;
    for (int i = 0; i < 13; ++i) {
        at = t.find(kMonthNames[i], s);
        if (at != std::string_view::npos) {
            d.month = static_cast<std::uint8_t>(i);
            d.valid = 1;
            break;
        }
    }
    if (at == std::string_view::npos)
        return;
    s = at;

    // Example "Jan 5 2021 12:34:56": s+5 is a space, so the day is 5 and s moves to the year. "Jan
    // 15 2021 ..." takes the second branch with day 15. The character at s+3 is never tested.
    if (t.at(s + 5) == ' ') {
        d.day = static_cast<std::uint8_t>(t.at(s + 4) - '0');
        s += 6;
    } else if (t.at(s + 6) == ' ') {
        d.day = twoDigits(t.at(s + 4), t.at(s + 5));
        s += 7;
    } else {
        d.valid = 0;
        return;
    }

    // With the year at s, the space sits at s+4, the hour at s+5..6, the colons at s+7 and s+10,
    // the minute at s+8..9 and the second at s+11..12. "2021 12:34:56" gives 2021, 12, 34, 56.
    if (t.at(s + 4) == ' ' || (nulEndsYear && t.at(s + 4) == 0)) {
        d.year = static_cast<std::uint32_t>((t.at(s) - '0') * 1000 + (t.at(s + 1) - '0') * 100
                                            + (t.at(s + 2) - '0') * 10 + (t.at(s + 3) - '0'));
    } else {
        d.valid = 0;
        return;
    }

    if (t.at(s + 7) != ':' || t.at(s + 10) != ':') {
        d.valid = 0;
        return;
    }
    d.hour = twoDigits(t.at(s + 5), t.at(s + 6));
    d.minute = twoDigits(t.at(s + 8), t.at(s + 9));
    // Nothing is tested behind the seconds; a text that ends there reads as NUL.
    d.second = twoDigits(t.valueAt(s + 11), t.valueAt(s + 12));
}

struct BspFlavour {
    const char* bootPrefix;  // "@@ZBinary boot = " or "@@Target boot = "
    // A format whose %1 is filled with the trimmed text.
    const char* failFormat;
    // Characters that end the numbers with success, besides NUL.
    std::string_view numberEnds;
};

bool parseBsp(LogSink& log, const BspFlavour& f, std::string_view window, bsp_ver_s& rec,
              bool forcedBootloader, const std::function<void()>& onHardwareAccepted)
{
    const Text t = nulTerminated(window);

    // A trimmed text as long as rec.text fills it up to its last byte.
    std::memset(rec.text, 0, sizeof rec.text);
    if (!t.s.empty())
        std::memcpy(rec.text, t.s.data(), std::min(t.size(), sizeof rec.text));

    // Character 0 decides the base: only 'S' goes on, while 'T' is recorded and refused.
    const int base = t.at(0);
    if (base == 'S') {
        rec.base = 'S';
    } else if (base == 'T') {
        rec.base = 'T';
        return false;
    } else {
        rec.base = 0;
        rec.valid = 0;
        return false;
    }

    const int hw = t.at(1);
    // 'C' always passes. '1'..'8' and 'B' pass only with forcedBootloader; otherwise they are
    // recorded and refused. Only a passing character runs onHardwareAccepted.
    if (hw == 'C' || (forcedBootloader && ((hw >= '1' && hw <= '8') || hw == 'B'))) {
        rec.hw = hw;
        if (onHardwareAccepted)
            onHardwareAccepted();
    } else if ((hw >= '1' && hw <= '8') || hw == 'B') {
        rec.hw = hw;
        return false;
    } else {
        rec.hw = '0';
        rec.valid = 0;
        return false;
    }

    const int boot = t.at(2);
    const char* bootClass;
    // The class name, or FAIL, is logged whichever branch is taken, and parsing goes on past an
    // unknown boot character.
    if (boot >= '0' && boot <= '9')
        bootClass = "FC";
    else if (boot >= 'N' && boot <= 'Z')
        bootClass = "KRT";
    else if (boot >= 'A' && boot <= 'M')
        bootClass = "HLV";
    else if (boot >= 'a' && boot <= 'm')
        bootClass = "FA";
    else if (boot >= 'n' && boot <= 'z')
        bootClass = "FB";
    else
        bootClass = nullptr;
    if (bootClass) {
        rec.boot = boot;
    } else {
        rec.boot = 0;
        rec.valid = 0;
    }
    log.Log(QString::fromLatin1(f.bootPrefix) + QString::fromLatin1(bootClass ? bootClass : "FAIL")
                + QLatin1Char('\n'),
            LOG_COLOR_ERROR, LOG_KIND_MSG);

    const int edition = t.at(3);
    if (edition == 'A' || edition == 'B') {
        rec.edition = edition;
    } else {
        rec.edition = 0;
        rec.valid = 0;
        return false;
    }

    // Positions 4 to 10 must each be present and lie outside 'B'..'Y'. Digits, 'A', 'Z' and
    // lowercase letters pass.
    for (int i = 0; i < 7; ++i) {
        const int c = t.at(4 + i);
        if ((c >= 'B' && c <= 'Y') || c == kNone) {
            rec.hwRev[i] = 0;
            rec.valid = 0;
            return false;
        }
        rec.hwRev[i] = c;
    }

    // The search starts at 10, the last revision character, so the earliest " V" that can match
    // has its space there.
    const std::size_t marker = t.find(" V", 10);
    if (marker == std::string_view::npos) {
        rec.valid = 0;
        return false;
    }

    const QString failLine = QString::fromLatin1(f.failFormat).arg(latin1(t.s));
    // Example "...V1.2.3" gives major 1, minor 2, build 3; a third dot fails the parse.
    if (readVersionNumbers(&log, failLine, t, marker + 2, f.numberEnds, 64, rec.major, rec.minor, rec.build)
        == NumEnd::TooManyDots)
        return false;
    rec.valid = 1;
    return true;
}

}  // namespace

bool parse_bsp_ver(LogSink& log, std::string_view text, bsp_ver_s& rec, bool forcedBootloader)
{
    static const BspFlavour f { "@@ZBinary boot = ", "in parse_bsp_ver, fail parse %1\n", {} };
    return parseBsp(log, f, text, rec, forcedBootloader, {});
}

bool parse_bsp_ver2(LogSink& log, std::string_view text, bsp_ver_s& rec, bool forcedBootloader,
                    bool directMode, const std::function<void()>& markPort)
{
    static const BspFlavour f { "@@Target boot = ", "in parse_bsp_ver 2, fail parse %1\n", "\r\n" };
    // In direct mode no port mark is passed, so accepting the hardware calls nothing.
    return parseBsp(log, f, text, rec, forcedBootloader, directMode ? std::function<void()>() : markPort);
}

bool parse_binary_stack_version(LogSink& log, std::string_view window, stack_ver_s& rec)
{
    const Text t = nulTerminated(window);
    const auto fail = [&](const char* line) {
        log.Log(QString::fromLatin1(line), LOG_COLOR_ERROR, LOG_KIND_MSG);
        rec.valid = 0;
        return false;
    };

    // From the match on, the text is copied at most one byte short of rec.text, so it stays
    // terminated.
    const std::size_t match = t.find("WQ3850_TYPE_", 0);
    if (match == std::string_view::npos)
        return fail("parse_binary_stack_version fail 1\n");

    rec.valid = 1;
    std::memset(rec.text, 0, sizeof rec.text);
    std::string_view from = t.s.substr(match);
    std::memcpy(rec.text, from.data(), std::min(from.size(), sizeof rec.text - 1));

    // 12 is the length of "WQ3850_TYPE_". Example: kDevModeStackText parses as type 2 (HLV_), mode
    // 1 (NORMAL), version 99.99.99, with the numbers ending at the end of the text.
    std::size_t pos = match + 12;
    if (t.startsAt(pos, "HLV_"))
        rec.type = 2;
    else if (t.startsAt(pos, "KRT_"))
        rec.type = 1;
    else
        return fail("parse_binary_stack_version fail 2\n");
    pos += 4;

    if (!t.startsAt(pos, "NORMAL"))
        return fail("parse_binary_stack_version fail 4\n");
    rec.mode = 1;
    pos += 6;

    const std::size_t marker = t.find("_V", pos);
    if (marker == std::string_view::npos)
        return fail("parse_binary_stack_version fail 5\n");

    const QString failLine
        = QStringLiteral("in parse binary stack version parse, fail parse %1\n").arg(latin1(t.s));
    if (readVersionNumbers(&log, failLine, t, marker + 2, " ", 255, rec.major, rec.minor, rec.build)
        == NumEnd::TooManyDots) {
        rec.valid = 0;
        return false;
    }
    return true;
}

bool parse_target_stack_version(std::string_view window, stack_ver_s& rec)
{
    const Text t = nulTerminated(window);

    // A text starting with EMERGENC gets a fixed text; its numbers and date are left untouched.
    if (t.startsAt(0, "EMERGENC")) {
        rec.valid = 1;
        rec.emergency = 1;
        std::memset(rec.text, 0, sizeof rec.text);
        std::strcpy(rec.text, "Emergency mode, S/W version unknown");
        return true;
    }

    rec.emergency = 0;
    const std::size_t match = t.find("WQ-3850", 0);
    if (match == std::string_view::npos) {
        rec.valid = 0;
        return false;
    }

    rec.valid = 1;
    std::memset(rec.text, 0, sizeof rec.text);
    std::string_view from = t.s.substr(match);
    std::memcpy(rec.text, from.data(), std::min(from.size(), sizeof rec.text - 1));

    // The date search starts at the version digits, so a month name anywhere after them is taken.
    const std::size_t marker = t.find("_V", match);
    if (marker == std::string_view::npos)
        return false;

    if (readVersionNumbers(nullptr, {}, t, marker + 2, " ", 255, rec.major, rec.minor, rec.build)
        == NumEnd::TooManyDots)
        return false;

    readBuildDate(t, marker + 2, rec.date, false);
    check_target_build_date(rec);
    return true;
}

void check_target_build_date(stack_ver_s& rec)
{
    build_date_s& d = rec.date;
    if (d.valid != 1)
        return;
    // The check passes years 1001..9998, months 0..12 and days 0..31, so a zero month or day still
    // passes.
    if (!(d.year > 1000u && d.year < 9999u && d.month < 13u && d.day < 32u && d.hour < 24u && d.minute < 60u
          && d.second < 60u))
        d.valid = 0;
}

bool parse_mmi_version(std::string_view window, int mode, mmi_ver_s (&mmi)[2])
{
    if (mode != 0 && mode != 1)
        return false;
    mmi_ver_s& rec = mmi[mode];
    // This window is not trimmed: the number loop skips NULs as it skips any other character, and
    // find stops at them.
    const Text t { window };
    rec.valid = 0;

    Numbers n { { &rec.major, &rec.minor, nullptr }, 2 };
    std::size_t pos = mode == 0 ? 7 : 16;
    std::size_t r = pos;
    bool ended = false;
    // Only digits, dots and the first '_' matter here. The underscore ends the numbers, and r
    // moves just past it.
    for (int examined = 0; examined < 255 && pos < t.size(); ++examined, ++pos) {
        const int c = t.at(pos);
        if (isDigit(c)) {
            n.digit(c);
        } else if (c == '.') {
            if (!n.dot())
                return false;
        } else if (c == '_') {
            ended = true;
            break;
        }
    }
    r = ended ? pos + 1 : pos;

    // "ML" right behind the numbers moves r past it. Otherwise the next '_' is used; if there is
    // none, the function returns true with valid 0 and no type or date.
    if (t.at(r) == 'M' && t.at(r + 1) == 'L') {
        r += 2;
    } else {
        r = t.find("_", r);
        if (r == std::string_view::npos)
            return true;
    }

    // Type 2 needs "HL" right after r. r then moves 6 (mode 0) or 4 (mode 1), and the date search
    // goes onward from there.
    rec.type = (t.at(r + 1) == 'H' && t.at(r + 2) == 'L') ? 2 : 0;
    r += mode == 0 ? 6 : 4;
    rec.valid = 1;

    // Only mode 0 lets the year end at a NUL.
    readBuildDate(t, r, rec.date, mode == 0);
    return true;
}

}  // namespace versions
