/*
 * Table-driven tests cover five version parsers: the image's BSP text, the modem's BSP answer, the
 * image's stack text, the modem's stack line with its build date and date check, and the MMI
 * window. Each test first fills the record with sentinels (-7 in fields, 7 and 77 in dates, 0x5A
 * elsewhere), so the expectations show which fields a parse wrote, cleared or left alone. Inputs
 * are copied into ExactWindow heap blocks of exactly their length, so any read past the window
 * trips the address sanitizer. Parsers that log write into a RecordingSink, whose lines are
 * compared in order, text and colour both.
 */
#include "image/versions.h"
#include "tests/support/recording_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace versions;

namespace {

// Every parser log line checked here is a message line in error colour, so one builder covers them
// all.
LogLine err(std::string text)
{
    return { std::move(text), LOG_COLOR_ERROR, LOG_KIND_MSG };
}

// The bytes in a heap block of exactly their size, without a terminator, so that any read
// past the window is caught by the address sanitizer.
class ExactWindow {
public:
    // An empty input still gets a one-byte allocation, while view() keeps reporting size zero.
    explicit ExactWindow(const std::string& bytes)
        : m_size(bytes.size())
        , m_data(new char[bytes.size() ? bytes.size() : 1])
    {
        std::memcpy(m_data.get(), bytes.data(), bytes.size());
    }
    // The view spans only the copied bytes, never the allocation's spare byte.
    std::string_view view() const { return { m_data.get(), m_size }; }

private:
    std::size_t m_size;
    std::unique_ptr<char[]> m_data;
};

// A field still holding -7 after a parse was not written by it; none of the expected values use
// -7.
constexpr int kUntouched = -7;

bsp_ver_s sentinelBsp(int valid)
{
    bsp_ver_s r;
    // The fill also covers the text buffer and padding, so bytes the parse must zero cannot be
    // zero by chance.
    std::memset(&r, 0x5A, sizeof r);
    // The caller chooses the valid flag, so cases can see whether a parse sets, clears or keeps
    // it.
    r.valid = static_cast<std::uint8_t>(valid);
    r.base = r.hw = r.boot = r.edition = kUntouched;
    for (auto& v : r.hwRev)
        v = kUntouched;
    r.major = r.minor = r.build = kUntouched;
    return r;
}

stack_ver_s sentinelStack(int valid)
{
    stack_ver_s r;
    std::memset(&r, 0x5A, sizeof r);
    r.valid = static_cast<std::uint8_t>(valid);
    // Emergency 7 and the 7/77/7777 date mark these fields as untouched; later tests expect
    // exactly these values when a parse must not reach them.
    r.emergency = 7;
    r.type = r.mode = kUntouched;
    r.major = r.minor = r.build = kUntouched;
    r.date = { 7, 77, 77, 7777, 77, 77, 77 };
    return r;
}

// Declared here because the BSP tests use it before the MMI section defines it.
void sentinelMmi(mmi_ver_s (&m)[2]);

// Positions the BSP cases vary: 0 base, 1 hardware, 2 boot code, 3 edition, 4 to 10 the seven
// hwRev characters, 11 a blank, 12 'V', then the numbers 12.3.45.
const std::string kBsp = "SC0A1234567 V12.3.45";

// Takes s by value, so each case gets its own copy with one byte changed.
std::string with(std::string s, std::size_t pos, char c)
{
    s[pos] = c;
    return s;
}

// ---- BSP text of the image ----

struct BspCase {
    const char* name;
    std::string text;
    // forced and validBefore are inputs; every field after result is the expected outcome.
    bool forced;
    int validBefore;
    bool result;
    int valid;
    int base, hw, boot, edition;
    std::vector<int> hwRev;  // as many values as the parse reached; the rest stay untouched
    int major, minor, build;
    std::vector<LogLine> log;
};

const std::vector<int> kRev1to7 { '1', '2', '3', '4', '5', '6', '7' };
const int U = kUntouched;

// Header rules the rows pin down. Base 'X' or a high byte becomes 0 and clears valid; 'T' is kept
// and stops the parse with valid as before. Unforced, hardware '2' or '8' is stored and stops with
// valid kept. Forced, '2' and 'B' pass, while '9', 'A', 'D', '0' or a high byte become '0' and
// clear valid. A boot code of '#' or 0xb0 is stored as 0 with a FAIL line, yet the parse goes on
// and succeeds.
std::vector<BspCase> bspCases()
{
    // The boot line logged for boot code '0'; cases that stop before the boot code log nothing.
    const LogLine fc = err("@@ZBinary boot = FC\n");
    // Body rules. Edition 'C' becomes 0 and clears valid after the boot line. A capital 'C' or 'Y'
    // in a revision slot zeroes that slot and stops with valid 0, while 'A', 'Z', '.', or 0xff
    // (kept as -1) are stored. In the numbers, a stray byte or CR is skipped with one log line and
    // the parse still succeeds, leading zeros are dropped, and a fourth number fails with valid as
    // before. High bytes appear in the expected log as two UTF-8 bytes.
    return {
        { "complete", kBsp, false, 0, true, 1, 'S', 'C', '0', 'A', kRev1to7, 12, 3, 45, { fc } },
        { "bootFailStillValid", with(kBsp, 2, '#'), false, 0, true, 1, 'S', 'C', 0, 'A', kRev1to7, 12, 3, 45,
          { err("@@ZBinary boot = FAIL\n") } },
        { "bootHighByteIsFail", with(kBsp, 2, '\xb0'), false, 0, true, 1, 'S', 'C', 0, 'A', kRev1to7, 12, 3, 45,
          { err("@@ZBinary boot = FAIL\n") } },
        { "bootKrt", with(kBsp, 2, 'N'), false, 0, true, 1, 'S', 'C', 'N', 'A', kRev1to7, 12, 3, 45,
          { err("@@ZBinary boot = KRT\n") } },
        { "bootHlv", with(kBsp, 2, 'M'), false, 0, true, 1, 'S', 'C', 'M', 'A', kRev1to7, 12, 3, 45,
          { err("@@ZBinary boot = HLV\n") } },
        { "bootFa", with(kBsp, 2, 'm'), false, 0, true, 1, 'S', 'C', 'm', 'A', kRev1to7, 12, 3, 45,
          { err("@@ZBinary boot = FA\n") } },
        { "bootFb", with(kBsp, 2, 'z'), false, 0, true, 1, 'S', 'C', 'z', 'A', kRev1to7, 12, 3, 45,
          { err("@@ZBinary boot = FB\n") } },
        { "hw2Forced", with(kBsp, 1, '2'), true, 0, true, 1, 'S', '2', '0', 'A', kRev1to7, 12, 3, 45, { fc } },
        { "hwBForced", with(kBsp, 1, 'B'), true, 0, true, 1, 'S', 'B', '0', 'A', kRev1to7, 12, 3, 45, { fc } },
        { "hw2NotForcedKeepsValid1", with(kBsp, 1, '2'), false, 1, false, 1, 'S', '2', U, U, {}, U, U, U, {} },
        { "hw8NotForcedKeepsValid0", with(kBsp, 1, '8'), false, 0, false, 0, 'S', '8', U, U, {}, U, U, U, {} },
        { "hw9Refused", with(kBsp, 1, '9'), true, 1, false, 0, 'S', '0', U, U, {}, U, U, U, {} },
        { "hwARefused", with(kBsp, 1, 'A'), true, 1, false, 0, 'S', '0', U, U, {}, U, U, U, {} },
        { "hwDRefused", with(kBsp, 1, 'D'), true, 1, false, 0, 'S', '0', U, U, {}, U, U, U, {} },
        { "hw0Refused", with(kBsp, 1, '0'), true, 1, false, 0, 'S', '0', U, U, {}, U, U, U, {} },
        { "hwHighByteRefused", with(kBsp, 1, '\xc3'), true, 1, false, 0, 'S', '0', U, U, {}, U, U, U, {} },
        { "baseTKeepsValid", with(kBsp, 0, 'T'), false, 1, false, 1, 'T', U, U, U, {}, U, U, U, {} },
        { "baseX", with(kBsp, 0, 'X'), false, 1, false, 0, 0, U, U, U, {}, U, U, U, {} },
        { "baseHighByte", with(kBsp, 0, '\xd3'), false, 1, false, 0, 0, U, U, U, {}, U, U, U, {} },
        { "editionB", with(kBsp, 3, 'B'), false, 0, true, 1, 'S', 'C', '0', 'B', kRev1to7, 12, 3, 45, { fc } },
        { "editionC", with(kBsp, 3, 'C'), false, 1, false, 0, 'S', 'C', '0', 0, {}, U, U, U, { fc } },
        { "hwRevCapitalC", with(kBsp, 4, 'C'), false, 1, false, 0, 'S', 'C', '0', 'A', { 0 }, U, U, U, { fc } },
        { "hwRevCapitalYAt10", with(kBsp, 10, 'Y'), false, 1, false, 0, 'S', 'C', '0', 'A',
          { '1', '2', '3', '4', '5', '6', 0 }, U, U, U, { fc } },
        { "hwRevOthersStored", "SC0AAZz-.\xff" "1 V1.2.3", false, 0, true, 1, 'S', 'C', '0', 'A',
          { 'A', 'Z', 'z', '-', '.', -1, '1' }, 1, 2, 3, { fc } },
        { "markerAtPosition10", "SC0A123456 V1.2.3", false, 0, true, 1, 'S', 'C', '0', 'A',
          { '1', '2', '3', '4', '5', '6', ' ' }, 1, 2, 3, { fc } },
        { "noMarker", "SC0A1234567 X1.2.3", false, 1, false, 0, 'S', 'C', '0', 'A', kRev1to7, U, U, U, { fc } },
        { "lowerCaseMarker", "SC0A1234567 v1.2.3", false, 1, false, 0, 'S', 'C', '0', 'A', kRev1to7, U, U, U,
          { fc } },
        { "fourNumbersKeepsValid0", kBsp + ".9", false, 0, false, 0, 'S', 'C', '0', 'A', kRev1to7, 12, 3, 45,
          { fc } },
        { "fourNumbersKeepsValid1", kBsp + ".9", false, 1, false, 1, 'S', 'C', '0', 'A', kRev1to7, 12, 3, 45,
          { fc } },
        { "skippedCharacterInsideNumber", "SC0A1234567 V1x2.3", false, 0, true, 1, 'S', 'C', '0', 'A', kRev1to7,
          12, 3, U, { fc, err("in parse_bsp_ver, fail parse SC0A1234567 V1x2.3\n") } },
        { "highByteInsideNumber", "SC0A1234567 V1\xb2" "2", false, 0, true, 1, 'S', 'C', '0', 'A', kRev1to7, 12, U,
          U, { fc, err("in parse_bsp_ver, fail parse SC0A1234567 V1\xc2\xb2" "2\n") } },
        { "crIsNotAnEnd", "SC0A1234567 V1.2.3\r", false, 0, true, 1, 'S', 'C', '0', 'A', kRev1to7, 1, 2, 3,
          { fc, err("in parse_bsp_ver, fail parse SC0A1234567 V1.2.3\r\n") } },
        { "emptyNumbers", "SC0A1234567 V", false, 0, true, 1, 'S', 'C', '0', 'A', kRev1to7, U, U, U, { fc } },
        { "firstDigitSetsLeadingZeros", "SC0A1234567 V007.0.10", false, 0, true, 1, 'S', 'C', '0', 'A', kRev1to7,
          7, 0, 10, { fc } },
    };
}

class BspParse : public ::testing::TestWithParam<BspCase> {};

// hwRev entries past the case's list must still hold -7, which shows the slot where the parse
// stopped.
void expectBsp(const BspCase& c, const bsp_ver_s& r)
{
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.hw, c.hw);
    EXPECT_EQ(r.boot, c.boot);
    EXPECT_EQ(r.edition, c.edition);
    for (std::size_t i = 0; i < 7; ++i)
        EXPECT_EQ(r.hwRev[i], i < c.hwRev.size() ? c.hwRev[i] : kUntouched) << "hwRev " << i;
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.build, c.build);
}

TEST_P(BspParse, FieldsValidAndLog)
{
    const BspCase& c = GetParam();
    RecordingSink log;
    // Starts from the case's prior valid flag, since several rows expect it kept.
    bsp_ver_s r = sentinelBsp(c.validBefore);
    ExactWindow w(c.text);
    EXPECT_EQ(parse_bsp_ver(log, w.view(), r, c.forced), c.result);
    expectBsp(c, r);
    EXPECT_EQ(log.lines, c.log);
}

INSTANTIATE_TEST_SUITE_P(Versions, BspParse, ::testing::ValuesIn(bspCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The text copy: first 64 characters, the rest zero, no terminator when full.
TEST(BspText, FirstSixtyFourCharactersRestZero)
{
    RecordingSink log;
    bsp_ver_s r = sentinelBsp(0);
    // kBsp is 20 characters, so the copy must be followed by zeros to the end of the text field.
    ASSERT_TRUE(parse_bsp_ver(log, kBsp, r, false));
    EXPECT_EQ(std::string(r.text, kBsp.size()), kBsp);
    for (std::size_t i = kBsp.size(); i < sizeof r.text; ++i)
        ASSERT_EQ(r.text[i], 0) << i;

    // 19 + 100 = 119 characters, so only the first 64 land in text with no terminator, while the
    // numbers behind " V" still parse.
    std::string longText = "SC0A1234567 V1.2.3 " + std::string(100, 'q');
    r = sentinelBsp(0);
    ExactWindow w(longText);
    ASSERT_TRUE(parse_bsp_ver(log, w.view(), r, false));
    EXPECT_EQ(std::string(r.text, 64), longText.substr(0, 64));
    EXPECT_EQ(r.major, 1);
    EXPECT_EQ(r.build, 3);
}

// Behind " V" at most 64 characters are examined, then the parse succeeds.
TEST(BspText, NumbersStopAfterSixtyFourCharacters)
{
    RecordingSink log;
    bsp_ver_s r = sentinelBsp(0);
    // Behind " V", "1.2." takes 4 characters and the 60 'x' bring the count to 64, so the '3' is
    // the 65th and is never examined; build stays -7.
    std::string text = "SC0A1234567 V1.2." + std::string(60, 'x') + "3";
    ExactWindow w(text);
    EXPECT_TRUE(parse_bsp_ver(log, w.view(), r, false));
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.major, 1);
    EXPECT_EQ(r.minor, 2);
    EXPECT_EQ(r.build, kUntouched);
    // One boot line plus one failure line per skipped 'x': 1 + 60 = 61.
    ASSERT_EQ(log.lines.size(), 61u);
    EXPECT_EQ(log.lines[1], err("in parse_bsp_ver, fail parse " + text + "\n"));

    // One character less of padding: the digit is the 64th and counts.
    r = sentinelBsp(0);
    // 4 + 59 = 63 characters come before the digit. The sink still holds the first run's lines, so
    // the log is not checked again.
    text = "SC0A1234567 V1.2." + std::string(59, 'x') + "3";
    EXPECT_TRUE(parse_bsp_ver(log, text, r, false));
    EXPECT_EQ(r.build, 3);
}

TEST(BspText, LongDigitRunWrapsWithoutFault)
{
    RecordingSink log;
    bsp_ver_s r = sentinelBsp(0);
    // 64 nines overflow the number; the test requires only success and a valid flag, with no
    // sanitizer report.
    EXPECT_TRUE(parse_bsp_ver(log, "SC0A1234567 V" + std::string(64, '9'), r, false));
    EXPECT_EQ(r.valid, 1);
}

// Every fixed position of the text may be missing; each is a mismatch there.
struct EarlyEnd {
    std::size_t length;
    int hwRevZeroAt;  // -1: the parse ends before the hardware revision
    bool result;
    int valid;
};

class BspEarlyEnd : public ::testing::TestWithParam<EarlyEnd> {};

TEST_P(BspEarlyEnd, EndsAsMismatchWithinWindowAndBeforeNul)
{
    const EarlyEnd& e = GetParam();
    const std::string prefix = kBsp.substr(0, e.length);
    // Once as the whole window, once ended by a NUL with the rest of the text behind it.
    const std::string asNul = prefix + std::string(1, '\0') + kBsp.substr(std::min(e.length + 1, kBsp.size()));
    for (const std::string& bytes : { prefix, asNul }) {
        RecordingSink log;
        // Starts with valid at 1, so a 0 afterwards shows that the cut clears it.
        bsp_ver_s r = sentinelBsp(1);
        ExactWindow w(bytes);
        EXPECT_EQ(parse_bsp_ver(log, w.view(), r, false), e.result) << e.length;
        EXPECT_EQ(r.valid, e.valid) << e.length;
        if (e.length == 0) {
            EXPECT_EQ(r.base, 0);
        }
        if (e.length == 1) {
            // A missing hardware byte reads as '0', as a refused code does, not as 0.
            EXPECT_EQ(r.hw, '0');
        }
        if (e.length == 2) {
            EXPECT_EQ(r.boot, 0);
        }
        if (e.length == 3) {
            EXPECT_EQ(r.edition, 0);
        }
        if (e.hwRevZeroAt >= 0) {
            // The slot where the text ended is zeroed, and the next slot keeps -7.
            EXPECT_EQ(r.hwRev[e.hwRevZeroAt], 0);
            if (e.hwRevZeroAt < 6) {
                EXPECT_EQ(r.hwRev[e.hwRevZeroAt + 1], kUntouched);
            }
        }
        // No number is written while the cut lies before the numbers.
        if (e.length >= 4 && e.length <= 12) {
            EXPECT_EQ(r.major, kUntouched);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, BspEarlyEnd,
                         ::testing::Values(EarlyEnd { 0, -1, false, 0 }, EarlyEnd { 1, -1, false, 0 },
                                           EarlyEnd { 2, -1, false, 0 }, EarlyEnd { 3, -1, false, 0 },
                                           EarlyEnd { 4, 0, false, 0 }, EarlyEnd { 5, 1, false, 0 },
                                           EarlyEnd { 6, 2, false, 0 }, EarlyEnd { 7, 3, false, 0 },
                                           EarlyEnd { 8, 4, false, 0 }, EarlyEnd { 9, 5, false, 0 },
                                           EarlyEnd { 10, 6, false, 0 }, EarlyEnd { 11, -1, false, 0 },
                                           EarlyEnd { 12, -1, false, 0 }, EarlyEnd { 13, -1, true, 1 },
                                           EarlyEnd { 15, -1, true, 1 }));

// A member array is read as a window of its size, NUL or not.
TEST(BspText, ArrayIsWindowOfItsSize)
{
    struct {
        char window[20];
        char after[8];
    } image;
    // kBsp fills all 20 bytes with no NUL, and after holds further numbers; build 45 proves that
    // reading stopped at the array's end.
    std::memcpy(image.window, kBsp.data(), 20);
    std::memcpy(image.after, "7.8.9.10", 8);
    RecordingSink log;
    bsp_ver_s r = sentinelBsp(0);
    EXPECT_TRUE(parse_bsp_ver(log, image.window, r, false));
    EXPECT_EQ(r.build, 45);

    // Exactly 41 characters with no terminator; the seconds value 12 comes from its last two
    // bytes.
    char mmiText[41];
    std::memcpy(mmiText, " SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12", 41);
    mmi_ver_s m[2];
    sentinelMmi(m);
    EXPECT_TRUE(parse_mmi_version(mmiText, 0, m));
    EXPECT_EQ(m[0].date.second, 12);
}

// An empty window without any storage behind it.
TEST(EmptyWindow, EveryParserRefusesOrPassesWithoutTouchingMemory)
{
    RecordingSink log;
    // A default string_view has a null data pointer and size zero.
    const std::string_view none;
    bsp_ver_s b = sentinelBsp(1);
    // Even when forced, an empty window is refused, valid is cleared and text starts with a zero.
    EXPECT_FALSE(parse_bsp_ver(log, none, b, true));
    EXPECT_EQ(b.valid, 0);
    EXPECT_EQ(b.text[0], 0);
    b = sentinelBsp(1);
    // The callback fails the test if parse_bsp_ver2 marks anything for an empty answer.
    EXPECT_FALSE(parse_bsp_ver2(log, none, b, true, false, [] { FAIL(); }));
    EXPECT_EQ(b.base, 0);
    stack_ver_s st = sentinelStack(1);
    EXPECT_FALSE(parse_binary_stack_version(log, none, st));
    EXPECT_EQ(st.valid, 0);
    st = sentinelStack(1);
    EXPECT_FALSE(parse_target_stack_version(none, st));
    EXPECT_EQ(st.valid, 0);
    mmi_ver_s m[2];
    sentinelMmi(m);
    // Unlike the other parsers, the MMI parser reports success on an empty window but leaves m[0]
    // invalid.
    EXPECT_TRUE(parse_mmi_version(none, 0, m));
    EXPECT_EQ(m[0].valid, 0);
}

// ---- BSP answer of the modem ----

TEST(BspAnswer, EndsAtCrOrLfAndLogsTargetLines)
{
    // The empty ending makes the answer run to the window's end; every ending must give the same
    // record and only the target boot line.
    for (const char* end : { "\r\n", "\n", "\r", "" }) {
        RecordingSink log;
        bsp_ver_s r = sentinelBsp(0);
        std::string text = "SC0A1234567 V12.3.45" + std::string(end);
        ExactWindow w(text);
        EXPECT_TRUE(parse_bsp_ver2(log, w.view(), r, false));
        EXPECT_EQ(r.valid, 1);
        EXPECT_EQ(r.major, 12);
        EXPECT_EQ(r.minor, 3);
        EXPECT_EQ(r.build, 45);
        EXPECT_EQ(log.lines, std::vector<LogLine> { err("@@Target boot = FC\n") }) << end;
    }
}

TEST(BspAnswer, OwnFailAndBootLines)
{
    RecordingSink log;
    bsp_ver_s r = sentinelBsp(0);
    // '#' zeroes the boot code with a FAIL line, 'y' is skipped inside the numbers so 1y2 reads as
    // 12, and the logged text keeps its CRLF before the appended line end.
    EXPECT_TRUE(parse_bsp_ver2(log, "SC#A1234567 V1y2\r\n", r, false));
    EXPECT_EQ(r.major, 12);
    EXPECT_EQ(r.boot, 0);
    EXPECT_EQ(log.lines, (std::vector<LogLine> { err("@@Target boot = FAIL\n"),
                                                 err("in parse_bsp_ver 2, fail parse SC#A1234567 V1y2\r\n\n") }));
}

struct MarkCase {
    const char* text;
    bool directMode;
    bool forced;
    int marks;
    bool result;
};

class BspAnswerScan : public ::testing::TestWithParam<MarkCase> {};

// The callback counts marks. The rows show one mark once the hardware code is accepted, even when
// the edition or the text's end later refuses, and no mark in direct mode, for a refused hardware
// code, or for base 'T'.
TEST_P(BspAnswerScan, MarksPortWhenHardwareAccepted)
{
    const MarkCase& c = GetParam();
    RecordingSink log;
    bsp_ver_s r = sentinelBsp(0);
    int marks = 0;
    EXPECT_EQ(parse_bsp_ver2(log, c.text, r, c.forced, c.directMode, [&] { ++marks; }), c.result);
    EXPECT_EQ(marks, c.marks);
}

INSTANTIATE_TEST_SUITE_P(Versions, BspAnswerScan,
                         ::testing::Values(MarkCase { "SC0A1234567 V1.2.3\r\n", false, false, 1, true },
                                           MarkCase { "SC0C1234567 V1.2.3\r\n", false, false, 1, false },
                                           MarkCase { "SC", false, false, 1, false },
                                           MarkCase { "SC0A1234567 V1.2.3\r\n", true, false, 0, true },
                                           MarkCase { "S2", false, false, 0, false },
                                           MarkCase { "S2", false, true, 1, false },
                                           MarkCase { "S9", false, true, 0, false },
                                           MarkCase { "TC0A1234567 V1.2.3", false, false, 0, false }));

// ---- stack text of the image ----

struct StackCase {
    const char* name;
    std::string text;
    bool result;
    int valid;
    // type is 2 for HLV and 1 for KRT; mode is 1 for NORMAL.
    int type, mode;
    int major, minor, build;
    std::vector<LogLine> log;
};

std::vector<StackCase> stackCases()
{
    // The tag is found anywhere in the text. The fail number tells the step that stopped: 1 no
    // tag, 2 unknown type, 4 mode not NORMAL, 5 no _V behind the mode. The type is written before
    // the mode is judged, and _V may come later, with the skipped characters logged. Empty numbers
    // pass, and a fourth number fails with valid 0 after the first three are written.
    return {
        { "hlv", "WQ3850_TYPE_HLV_NORMAL_V1.2.3", true, 1, 2, 1, 1, 2, 3, {} },
        { "krtWithTail", "WQ3850_TYPE_KRT_NORMAL_V2.10.7 xyz", true, 1, 1, 1, 2, 10, 7, {} },
        { "foundAnywhere", "zz WQ3850_TYPE_KRT_NORMAL_V2.10.7", true, 1, 1, 1, 2, 10, 7, {} },
        { "debugMode", "WQ3850_TYPE_HLV_DEBUG_V1.0.0", false, 0, 2, U, U, U, U,
          { err("parse_binary_stack_version fail 4\n") } },
        { "unknownType", "WQ3850_TYPE_ABC_NORMAL_V1.0.0", false, 0, U, U, U, U, U,
          { err("parse_binary_stack_version fail 2\n") } },
        { "noTypeTag", "WQ3850_HLV_NORMAL_V1.0.0", false, 0, U, U, U, U, U,
          { err("parse_binary_stack_version fail 1\n") } },
        { "empty", "", false, 0, U, U, U, U, U, { err("parse_binary_stack_version fail 1\n") } },
        { "endsAfterTag", "WQ3850_TYPE_", false, 0, U, U, U, U, U, { err("parse_binary_stack_version fail 2\n") } },
        { "endsInType", "WQ3850_TYPE_HL", false, 0, U, U, U, U, U, { err("parse_binary_stack_version fail 2\n") } },
        { "endsAfterType", "WQ3850_TYPE_HLV_", false, 0, 2, U, U, U, U,
          { err("parse_binary_stack_version fail 4\n") } },
        { "endsInMode", "WQ3850_TYPE_HLV_NORM", false, 0, 2, U, U, U, U,
          { err("parse_binary_stack_version fail 4\n") } },
        { "noVersionMarker", "WQ3850_TYPE_HLV_NORMAL1.2.3", false, 0, 2, 1, U, U, U,
          { err("parse_binary_stack_version fail 5\n") } },
        { "endsInMarker", "WQ3850_TYPE_HLV_NORMAL_", false, 0, 2, 1, U, U, U,
          { err("parse_binary_stack_version fail 5\n") } },
        { "markerOnlyBehindMode", "WQ3850_TYPE_HLV_NORMAL", false, 0, 2, 1, U, U, U,
          { err("parse_binary_stack_version fail 5\n") } },
        { "emptyNumbers", "WQ3850_TYPE_HLV_NORMAL_V", true, 1, 2, 1, U, U, U, {} },
        { "markerFurtherOn", "WQ3850_TYPE_HLV_NORMALab_Vq1.2.3", true, 1, 2, 1, 1, 2, 3,
          { err("in parse binary stack version parse, fail parse WQ3850_TYPE_HLV_NORMALab_Vq1.2.3\n") } },
        { "fourNumbers", "WQ3850_TYPE_HLV_NORMAL_V1.2.3.4", false, 0, 2, 1, 1, 2, 3, {} },
        { "highByteSkipped", "WQ3850_TYPE_HLV_NORMAL_V1\xe9" "2", true, 1, 2, 1, 12, U, U,
          { err("in parse binary stack version parse, fail parse WQ3850_TYPE_HLV_NORMAL_V1\xc3\xa9" "2\n") } },
        { "crIsSkipped", "WQ3850_TYPE_HLV_NORMAL_V1.2.3\r", true, 1, 2, 1, 1, 2, 3,
          { err("in parse binary stack version parse, fail parse WQ3850_TYPE_HLV_NORMAL_V1.2.3\r\n") } },
    };
}

class BinaryStack : public ::testing::TestWithParam<StackCase> {};

TEST_P(BinaryStack, FieldsValidAndLog)
{
    const StackCase& c = GetParam();
    RecordingSink log;
    // Starts with valid at 1, so every failing row shows it cleared.
    stack_ver_s r = sentinelStack(1);
    ExactWindow w(c.text);
    EXPECT_EQ(parse_binary_stack_version(log, w.view(), r), c.result);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.build, c.build);
    EXPECT_EQ(log.lines, c.log);
    // The stored text starts at the tag, so in foundAnywhere the leading "zz " is dropped.
    const std::size_t at = c.text.find("WQ3850_TYPE_");
    if (at != std::string::npos) {
        EXPECT_EQ(std::string(r.text), c.text.substr(at));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, BinaryStack, ::testing::ValuesIn(stackCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryStackText, OverlongTextIsCutAt255AndNumbersAt255Characters)
{
    RecordingSink log;
    stack_ver_s r = sentinelStack(0);
    // 255 characters behind "_V" are examined; the digit behind them is not.
    std::string text = "WQ3850_TYPE_HLV_NORMAL_V1.2." + std::string(251, '-') + "9";
    // The text is 28 + 251 + 1 = 280 characters; behind _V, 4 + 251 = 255 characters end at the
    // last '-', so the '9' is never read.
    ExactWindow w(text);
    EXPECT_TRUE(parse_binary_stack_version(log, w.view(), r));
    EXPECT_EQ(r.build, kUntouched);
    // One failure line per skipped '-'.
    EXPECT_EQ(log.lines.size(), 251u);
    // The stored text is cut at 255 characters plus a terminator; since the tag is at 0, it equals
    // the first 255 characters.
    EXPECT_EQ(std::strlen(r.text), 255u);
    EXPECT_EQ(std::string(r.text), text.substr(0, 255));

    r = sentinelStack(0);
    // With 250 dashes the '9' is the 255th character behind _V and sets build.
    text = "WQ3850_TYPE_HLV_NORMAL_V1.2." + std::string(250, '-') + "9";
    EXPECT_TRUE(parse_binary_stack_version(log, text, r));
    EXPECT_EQ(r.build, 9);
}

// ---- stack line of the modem ----

TEST(TargetStack, VersionAndBuildDate)
{
    stack_ver_s r = sentinelStack(0);
    // The modem line needs the model with a dash followed by _V. Its whole text, CRLF included, is
    // kept, and type is not touched.
    ExactWindow w("WQ-3850_V1.2.3 Mar 7 2016 10:20:30\r\n");
    EXPECT_TRUE(parse_target_stack_version(w.view(), r));
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.emergency, 0);
    EXPECT_EQ(r.major, 1);
    EXPECT_EQ(r.minor, 2);
    EXPECT_EQ(r.build, 3);
    EXPECT_EQ(std::string(r.text), "WQ-3850_V1.2.3 Mar 7 2016 10:20:30\r\n");
    EXPECT_EQ(r.type, kUntouched);
    const build_date_s& d = r.date;
    EXPECT_EQ(d.valid, 1);
    // Month names map to their numbers, Mar to 3.
    EXPECT_EQ(d.month, 3);
    EXPECT_EQ(d.day, 7);
    EXPECT_EQ(d.year, 2016u);
    EXPECT_EQ(d.hour, 10);
    EXPECT_EQ(d.minute, 20);
    EXPECT_EQ(d.second, 30);
}

TEST(TargetStack, EmergencyLineLeavesNumbersAndDate)
{
    // Eight characters are compared, so "EMERGENC" counts with or without a line end; the numbers
    // and the date keep their sentinels.
    for (const char* line : { "EMERGENCY\r\n", "EMERGENC" }) {
        stack_ver_s r = sentinelStack(0);
        EXPECT_TRUE(parse_target_stack_version(line, r));
        EXPECT_EQ(r.valid, 1);
        EXPECT_EQ(r.emergency, 1);
        EXPECT_STREQ(r.text, "Emergency mode, S/W version unknown");
        EXPECT_EQ(r.major, kUntouched);
        EXPECT_EQ(r.date.year, 7777u);
        EXPECT_EQ(r.date.valid, 7);
    }
    stack_ver_s r = sentinelStack(1);
    // Seven characters are too few: the line is refused and both flags are cleared.
    EXPECT_FALSE(parse_target_stack_version(ExactWindow("EMERGEN").view(), r));
    EXPECT_EQ(r.valid, 0);
    EXPECT_EQ(r.emergency, 0);
}

struct TargetCase {
    const char* name;
    std::string line;
    bool result;
    int valid;
    int major, minor, build;
};

class TargetStackParse : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetStackParse, ResultAndValid)
{
    const TargetCase& c = GetParam();
    stack_ver_s r = sentinelStack(7);
    ExactWindow w(c.line);
    EXPECT_EQ(parse_target_stack_version(w.view(), r), c.result);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.build, c.build);
}

// noMarker shows that finding the model sets valid to 1 before the missing _V refuses the line.
// This parse skips stray characters without logging, stops its numbers at a blank, and finds the
// model anywhere.
INSTANTIATE_TEST_SUITE_P(
    Versions, TargetStackParse,
    ::testing::Values(TargetCase { "noModel", "WQ3851_V1.2.3", false, 0, U, U, U },
                      TargetCase { "noMarker", "WQ-3850 V1.2", false, 1, U, U, U },
                      TargetCase { "markerBeforeModelIgnored", "_V9 WQ-3850 V1.2", false, 1, U, U, U },
                      TargetCase { "fourNumbers", "WQ-3850_V1.2.3.4 Mar 7 2016 10:20:30", false, 1, 1, 2, 3 },
                      TargetCase { "skippedWithoutLog", "WQ-3850_V1x.2\xff.3", true, 1, 1, 2, 3 },
                      TargetCase { "endsAtBlank", "WQ-3850_V4.5 6", true, 1, 4, 5, U },
                      TargetCase { "modelAnywhere", "+GMR: WQ-3850_V7", true, 1, 7, U, U }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TargetStack, NoDateOnFourNumbers)
{
    stack_ver_s r = sentinelStack(0);
    // A fourth number refuses the line before the date is read, so the date keeps 7 and 77.
    EXPECT_FALSE(parse_target_stack_version("WQ-3850_V1.2.3.4 Mar 7 2016 10:20:30", r));
    EXPECT_EQ(r.date.valid, 7);
    EXPECT_EQ(r.date.month, 77);
}

struct DateCase {
    const char* name;
    std::string tail;  // behind "WQ-3850_V1.2.3"
    int valid;
    int month, day;
    unsigned year;
    int hour, minute, second;
};

class BuildDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(BuildDate, FieldsAndCheck)
{
    const DateCase& c = GetParam();
    stack_ver_s r = sentinelStack(0);
    ExactWindow w("WQ-3850_V1.2.3" + c.tail);
    EXPECT_TRUE(parse_target_stack_version(w.view(), r));
    const build_date_s& d = r.date;
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.month, c.month);
    EXPECT_EQ(d.day, c.day);
    EXPECT_EQ(d.year, c.year);
    EXPECT_EQ(d.hour, c.hour);
    EXPECT_EQ(d.minute, c.minute);
    EXPECT_EQ(d.second, c.second);
}

// Fields written before a failing step keep their values; later fields keep their sentinels.
// lettersAreNotTested builds each pair from character codes minus '0': '1a' gives 10 + 49 = 59,
// '2b' 20 + 50 = 70 and '3c' 30 + 51 = 81, and the bounds check then clears valid. In secondsCut,
// 30 + (0 - 48) = -18 is stored as 238.
INSTANTIATE_TEST_SUITE_P(
    Versions, BuildDate,
    ::testing::Values(
        DateCase { "oneDigitDay", " Mar 7 2016 10:20:30", 1, 3, 7, 2016, 10, 20, 30 },
        DateCase { "twoDigitDay", " Dec 31 1999 23:59:59", 1, 12, 31, 1999, 23, 59, 59 },
        DateCase { "paddedDay", " Mar  7 2016 10:20:30", 0, 3, 103, 2016, 10, 20, 30 },
        DateCase { "year0999", " Mar 7 0999 10:20:30", 0, 3, 7, 999, 10, 20, 30 },
        DateCase { "hour24", " Mar 7 2016 24:20:30", 0, 3, 7, 2016, 24, 20, 30 },
        DateCase { "janWinsOverEarlierName", " Feb 9 2016 10:20:30 Jan 12 2017 11:22:33", 1, 1, 12, 2017, 11, 22,
                   33 },
        DateCase { "kkkWinsOverAll", " Jan 1 2016 10:20:30 KKK 2 2018 01:02:03", 1, 0, 2, 2018, 1, 2, 3 },
        DateCase { "noMonth", " 7 2016 10:20:30", 0, 77, 77, 7777, 77, 77, 77 },
        DateCase { "dayTooLong", " Mar 123 2016 10:20:30", 0, 3, 77, 7777, 77, 77, 77 },
        DateCase { "noBlankBehindYear", " Mar 7 2016-10:20:30", 0, 3, 7, 7777, 77, 77, 77 },
        DateCase { "noColons", " Mar 7 2016 10.20.30", 0, 3, 7, 2016, 77, 77, 77 },
        DateCase { "lettersAreNotTested", " Mar 7 2016 1a:2b:3c", 0, 3, 7, 2016, 59, 70, 81 },
        DateCase { "nothingTestedBehindSeconds", " Mar 7 2016 10:20:30xyz", 1, 3, 7, 2016, 10, 20, 30 },
        // The seconds are cut: a missing character reads as NUL and the check refuses it.
        DateCase { "secondsCut", " Mar 7 2016 10:20:3", 0, 3, 7, 2016, 10, 20, 238 }),
    [](const auto& info) { return std::string(info.param.name); });

// A date that ends at any place stays inside the text.
TEST(BuildDate, EveryEarlyEndStaysInsideAndIsInvalid)
{
    const std::string full = "WQ-3850_V1.2.3 Mar 7 2016 10:20:30";
    const std::size_t monthAt = full.find("Mar");
    // Lengths run from the month's first letter to one short of the full line; every cut still
    // parses the version but never yields a valid date.
    for (std::size_t len = monthAt; len < full.size(); ++len) {
        stack_ver_s r = sentinelStack(0);
        ExactWindow w(full.substr(0, len));
        EXPECT_TRUE(parse_target_stack_version(w.view(), r)) << len;
        EXPECT_EQ(r.date.valid, 0) << len;
    }
}

struct CheckCase {
    build_date_s in;
    int valid;
};

class DateCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(DateCheck, Bounds)
{
    stack_ver_s r = sentinelStack(1);
    r.date = GetParam().in;
    // The check reads only the date inside the record it is given.
    check_target_build_date(r);
    EXPECT_EQ(r.date.valid, GetParam().valid);
}

// The rows show the accepted ranges: month 0 to 12, day 0 to 31, year 1001 to 9998, hour 0 to 23,
// minute and second 0 to 59. A valid of 0 stays 0, and a valid of 2 is left as it is even with
// every field out of range.
INSTANTIATE_TEST_SUITE_P(Versions, DateCheck,
                         ::testing::Values(CheckCase { { 1, 3, 7, 2016, 10, 20, 30 }, 1 },
                                           CheckCase { { 1, 0, 0, 1001, 0, 0, 0 }, 1 },
                                           CheckCase { { 1, 12, 31, 9998, 23, 59, 59 }, 1 },
                                           CheckCase { { 1, 3, 7, 1000, 10, 20, 30 }, 0 },
                                           CheckCase { { 1, 3, 7, 9999, 10, 20, 30 }, 0 },
                                           CheckCase { { 1, 13, 7, 2016, 10, 20, 30 }, 0 },
                                           CheckCase { { 1, 3, 32, 2016, 10, 20, 30 }, 0 },
                                           CheckCase { { 1, 3, 7, 2016, 24, 20, 30 }, 0 },
                                           CheckCase { { 1, 3, 7, 2016, 10, 60, 30 }, 0 },
                                           CheckCase { { 1, 3, 7, 2016, 10, 20, 60 }, 0 },
                                           CheckCase { { 1, 3, 7, 0xFFFFFFFFu, 10, 20, 30 }, 0 },
                                           CheckCase { { 0, 3, 7, 2016, 10, 20, 30 }, 0 },
                                           CheckCase { { 2, 99, 99, 0, 99, 99, 99 }, 2 }));

// ---- MMI window ----

template <std::size_t N>
std::string lit(const char (&s)[N])
{
    // N - 1 drops only the literal's terminator, so embedded NULs stay in the string.
    return std::string(s, N - 1);
}

std::string mmiWindow(const std::string& text)
{
    std::string w = text;
    // Pads the text to 256 bytes with NULs, the window size most MMI cases use.
    w.resize(256, '\0');
    return w;
}

void sentinelMmi(mmi_ver_s (&m)[2])
{
    for (auto& r : m) {
        r.valid = 7;
        r.type = r.major = r.minor = kUntouched;
        r.date = { 7, 77, 77, 7777, 77, 77, 77 };
    }
}

TEST(Mmi, ExampleWindow)
{
    // The same text, once padded to 256 bytes and once exact, must give the same record.
    for (const std::string& bytes : { mmiWindow(" SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12"),
                                      std::string(" SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12") }) {
        mmi_ver_s m[2];
        sentinelMmi(m);
        ExactWindow w(bytes);
        EXPECT_TRUE(parse_mmi_version(w.view(), 0, m));
        EXPECT_EQ(m[0].valid, 1);
        EXPECT_EQ(m[0].major, 3);
        EXPECT_EQ(m[0].minor, 14);
        // HL behind ML gives type 2; m[1] belongs to mode 1 and keeps its sentinel.
        EXPECT_EQ(m[0].type, 2);
        EXPECT_EQ(m[0].date.valid, 1);
        EXPECT_EQ(m[0].date.month, 1);
        EXPECT_EQ(m[0].date.day, 12);
        EXPECT_EQ(m[0].date.year, 2016u);
        EXPECT_EQ(m[0].date.hour, 10);
        EXPECT_EQ(m[0].date.minute, 11);
        EXPECT_EQ(m[0].date.second, 12);
        EXPECT_EQ(m[1].valid, 7);
    }
}

struct MmiCase {
    const char* name;
    std::string bytes;
    int mode;
    bool result;
    int valid;
    int type, major, minor;
    int dateValid;
};

class MmiParse : public ::testing::TestWithParam<MmiCase> {};

TEST_P(MmiParse, ResultAndRecord)
{
    const MmiCase& c = GetParam();
    mmi_ver_s m[2];
    sentinelMmi(m);
    ExactWindow w(c.bytes);
    EXPECT_EQ(parse_mmi_version(w.view(), c.mode, m), c.result);
    // Mode 1 writes m[1] and any other mode m[0], so the unknown-mode rows look at m[0] and find
    // it untouched.
    const mmi_ver_s& r = m[c.mode == 1 ? 1 : 0];
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.date.valid, c.dateValid);
}

// The numbers are written before the ML part is judged, and a second dot fails. Modes 2 and -1 are
// refused before anything is written. NULs inside the numbers are skipped. A NUL behind the year
// still gives a date in mode 0 but not in mode 1, and a NUL before the month ends the month
// search. Mode 1 reads from offset 16 without the marker.
INSTANTIATE_TEST_SUITE_P(
    Versions, MmiParse,
    ::testing::Values(
        MmiCase { "noMlNoFurtherUnderscore", mmiWindow(" SOCQZ_3.14_xyz Jan 12 2016 10:11:12"), 0, true, 0, U, 3, 14,
                  7 },
        MmiCase { "underscoreInsteadOfMl", mmiWindow(" SOCQZ_3.14_AB_HLxxx Jan 12 2016 10:11:12"), 0, true, 1, 2, 3,
                  14, 1 },
        MmiCase { "notHl", mmiWindow(" SOCQZ_3.14_ML_XLxxx Jan 12 2016 10:11:12"), 0, true, 1, 0, 3, 14, 1 },
        MmiCase { "secondDot", mmiWindow(" SOCQZ_3.1.4_ML_HLxxx Jan 12 2016 10:11:12"), 0, false, 0, U, 3, 1, 7 },
        MmiCase { "unknownMode", mmiWindow(" SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12"), 2, false, 7, U, U, U, 7 },
        MmiCase { "negativeMode", mmiWindow(" SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12"), -1, false, 7, U, U, U, 7 },
        MmiCase { "emptyWindow", std::string(256, '\0'), 0, true, 0, U, U, U, 7 },
        MmiCase { "nulsInsideNumbersSkipped", mmiWindow(lit(" SOCQZ_3\0.1\0" "4_ML_HLxxx Jan 12 2016 10:11:12")),
                  0, true, 1, 2, 3, 14, 1 },
        MmiCase { "nulBehindYearMode0", lit(" SOCQZ_3.14_ML_HLxxx Jan 12 2016\0" "10:11:12"), 0, true, 1,
                  2, 3, 14, 1 },
        MmiCase { "nulStopsMonthSearch", mmiWindow(lit(" SOCQZ_3.14_ML_HLxxx\0Jan 12 2016 10:11:12")), 0,
                  true, 1, 2, 3, 14, 0 },
        MmiCase { "shortWindowNoUnderscore", " SOCQZ_3.14", 0, true, 0, U, 3, 14, 7 },
        MmiCase { "windowEndsInMl", " SOCQZ_3.14_M", 0, true, 0, U, 3, 14, 7 },
        MmiCase { "windowEndsBehindMl", " SOCQZ_3.14_ML", 0, true, 1, 0, 3, 14, 0 },
        MmiCase { "markerOnly", " SOCQZ_", 0, true, 0, U, U, U, 7 },
        MmiCase { "tooShortForStart", " SOC", 0, true, 0, U, U, U, 7 },
        MmiCase { "mode1", mmiWindow("0123456789ABCDEF3.14_ML_HLxx Jan 12 2016 10:11:12"), 1, true, 1, 2, 3, 14, 1 },
        // Mode 1 takes no NUL behind the year.
        MmiCase { "mode1NulBehindYear", lit("0123456789ABCDEF3.14_ML_HLxx Jan 12 2016\0" "10:11:12"), 1,
                  true, 1, 2, 3, 14, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

// At most 255 characters are examined for the numbers: an '_' as the 256th is not the end
// of the numbers but is found by the search behind them.
TEST(Mmi, NumbersExamineAtMost255Characters)
{
    // 255 'x' fill the whole limit, so the '_' is the 256th character and is found by the search
    // that follows. Type then comes out 0, where 254 'x' give 2; valid and the date are
    // unaffected.
    std::string bytes = " SOCQZ_" + std::string(255, 'x') + "_ML_HLxxx Jan 12 2016 10:11:12";
    mmi_ver_s m[2];
    sentinelMmi(m);
    ExactWindow w(bytes);
    EXPECT_TRUE(parse_mmi_version(w.view(), 0, m));
    EXPECT_EQ(m[0].valid, 1);
    EXPECT_EQ(m[0].type, 0);
    EXPECT_EQ(m[0].date.valid, 1);
    EXPECT_EQ(m[0].date.day, 12);

    bytes = " SOCQZ_" + std::string(254, 'x') + "_ML_HLxxx Jan 12 2016 10:11:12";
    sentinelMmi(m);
    EXPECT_TRUE(parse_mmi_version(bytes, 0, m));
    EXPECT_EQ(m[0].type, 2);
}

// Every prefix of a window stays inside it.
TEST(Mmi, EveryPrefixStaysInside)
{
    const std::string full = " SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12";
    // Includes length 0 and the full text.
    for (std::size_t len = 0; len <= full.size(); ++len) {
        mmi_ver_s m[2];
        sentinelMmi(m);
        ExactWindow w(full.substr(0, len));
        EXPECT_TRUE(parse_mmi_version(w.view(), 0, m)) << len;
        // Valid from "ML" on; the date needs its second ':' (the seconds are not tested).
        const std::size_t secondColon = full.rfind(':');
        // 14 is the length of " SOCQZ_3.14_ML"; below it the record keeps valid 7. The second
        // colon sits at index 38, so lengths from 39 on give a valid date.
        EXPECT_EQ(m[0].date.valid, len < 14 ? 7 : (len > secondColon ? 1 : 0)) << len;
    }
}

}  // namespace
