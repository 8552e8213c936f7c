// The stack and BSP rules as one table: each row sets the image's and the modem's records
// and the options, runs the stack rule and, when it passes, the BSP rule, and checks every
// box (with its wParam), every log line in order, the results and the send extent.
#include "image/firmware_image.h"
#include "tests/image/image_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace {

// Expected colours of the log lines; the table compares each line's colour as well as its text.
constexpr COLORREF kRed = LOG_COLOR_ERROR;
constexpr COLORREF kBlack = LOG_COLOR_NORMAL;
// One block of the send extent. Block counts below are sizes divided by this and rounded up, so 18
// * 65536 + 1 bytes gives 19 blocks.
constexpr std::uint64_t k64K = 65536;
// None of the table's image sizes can produce this count, so a 999 left after the run shows that
// no extent setter touched the block count.
constexpr std::uint32_t kUntouched = 999;  // block count before the rules run

// Values of one side's stack record. Initialising with only { 0 } clears valid and keeps the
// defaults 1, 2, 3, so an invalid record still carries numbers.
struct Stack {
    int valid = 1;
    std::int32_t major = 1, minor = 2, build = 3;
};

using BspEdit = std::function<void(bsp_ver_s& image, bsp_ver_s& modem)>;

// The send window after the rules: where the cursor sits, how many bytes follow it, whether the
// bootloader part is included, and how many blocks that makes.
struct Extent {
    std::uint64_t cursor;  // offset from the image's first byte
    std::uint64_t size;
    int bootloaderIncluded;
    std::uint32_t blocks;
};

// One table row. The defaults describe the common case: valid, equal stack records, identical BSP
// records, no options, an 18-block image, and both rules passing.
struct RuleCase {
    const char* name;
    Stack image {};
    Stack modem {};
    int emergency = 0;
    int forcedStack = 0;
    int devMode = 0;
    int forcedBootloader = 0;
    BspEdit bsp = {};
    // Eighteen 64K blocks. The first 0x20000 bytes (two blocks) form the bootloader area, and the
    // remaining sixteen form the stack area.
    std::uint64_t imageSize = 18 * k64K;
    bool stackOk = true;
    std::vector<ImageEvent> stackEvents = {};
    bool bspOk = true;  // the BSP rule runs only when the stack rule passed
    std::vector<ImageEvent> bspEvents = {};
    std::optional<Extent> extent = {};  // none: as the load left it
};

// Short builders that keep the rows readable; L converts the UTF-8 literal, which the lines with
// non-ASCII text need.
ImageEvent L(const char* text, COLORREF colour) { return LogEvent(QString::fromUtf8(text), colour); }
ImageEvent B(WPARAM w, LPARAM id) { return BoxEvent(w, id); }

// The stack rule's two version lines.
std::vector<ImageEvent> versionLines(const char* image, const char* modem)
{
    // Both lines go out in error colour, image version first. Each line carries the bracketed
    // numbers the caller passes, as in "[1][2][3]".
    return { L((std::string("binary stack ver ") + image + "\n").c_str(), kRed),
             L((std::string("target stack ver ") + modem + "\n").c_str(), kRed) };
}
// Appends b to a by value, so a row can add its refusal box and line behind the two version lines.
std::vector<ImageEvent> operator+(std::vector<ImageEvent> a, const std::vector<ImageEvent>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Version lines of the default records, shared by every row that keeps those records.
const std::vector<ImageEvent> kStdStack = versionLines("[1][2][3]", "[1][2][3]");
const std::vector<ImageEvent> kStackAreaOnly = { L("Stack 영역만 전송합니다 [16]\n", kRed) };
// Stack-only extent of an 18-block image: the cursor skips the 0x20000-byte bootloader area,
// leaving 18 - 2 = 16 blocks.
const Extent kStackArea { 0x20000, 16 * k64K, 0, 16 };
// Whole-image extent: cursor at the first byte, bootloader included, all 18 blocks.
const Extent kWhole { 0, 18 * k64K, 1, 18 };

// Both sides use this record. Left unedited, every compared field matches and the boot versions
// are equal, which sends only the stack area.
bsp_ver_s modemLikeImage()
{
    bsp_ver_s r {};
    r.valid = 1;
    r.base = 'S';
    r.hw = 'C';
    r.boot = '0';
    r.edition = 'A';
    // Fills hwRev with '1' to '7', the seven revision characters that the rule compares slot by
    // slot.
    for (int i = 0; i < 7; ++i)
        r.hwRev[i] = '1' + i;
    r.major = 12;
    r.minor = 3;
    r.build = 45;
    return r;
}

// Refusal texts shared by several rows; each is logged in normal colour right after its box.
const char* const kBothBsp = "Nimbril Bootloader version and Binary Bootloader version is unknown. Can't Upgrade\n";
const char* const kImageBsp = "Binary Bootloader version is unknown. Can't Upgrade. Check Binary image\n";
const char* const kModemBsp
    = "Nimbril Bootloader version is unknown. Can't Upgrade. Reboot and reconnect Nimbril and try again\n";
const char* const kBootDowngrade
    = "Nimbril Bootloader version is higher than BINARY version. Downgrade is not allowed\n";

// A refusal puts its box before its line. The box's wParam is BTN_ENABLE, except in developer
// mode, where BTN_DISABLE keeps the controls disabled. The lParam picks the message (151 to 171,
// and 138 for an empty stack area). A row whose stack rule refuses checks no BSP events.
const RuleCase kCases[] = {
    // Stack versions
    { .name = "EqualVersionsSendTheStackArea", .stackEvents = kStdStack, .bspEvents = kStackAreaOnly,
      .extent = kStackArea },
    { .name = "NumbersNotText", .image = { 1, 1, 10, 0 }, .modem = { 1, 1, 9, 9 },
      .stackEvents = versionLines("[1][10][0]", "[1][9][9]"), .bspEvents = kStackAreaOnly, .extent = kStackArea },
    { .name = "StackDowngradeRefused", .image = { 1, 1, 2, 3 }, .modem = { 1, 1, 3, 0 }, .stackOk = false,
      .stackEvents = versionLines("[1][2][3]", "[1][3][0]")
          + std::vector<ImageEvent> { B(BTN_ENABLE, 151),
                                      L("S/W version is lower than Binary version. Downgrade is not allowed\n",
                                        kBlack) } },
    { .name = "BuildNumberDecides", .image = { 1, 1, 2, 4 }, .modem = { 1, 1, 2, 5 }, .stackOk = false,
      .stackEvents = versionLines("[1][2][4]", "[1][2][5]")
          + std::vector<ImageEvent> { B(BTN_ENABLE, 151),
                                      L("S/W version is lower than Binary version. Downgrade is not allowed\n",
                                        kBlack) } },
    { .name = "StackDowngradeInDeveloperMode", .image = { 1, 1, 2, 3 }, .modem = { 1, 1, 3, 0 }, .devMode = 1,
      .stackEvents = versionLines("[1][2][3]", "[1][3][0]")
          + std::vector<ImageEvent> { L("Development mode enable. force down-grade", kRed) },
      .bspEvents = kStackAreaOnly, .extent = kStackArea },
    { .name = "StackNumbersCompareUnsigned", .image = { 1, INT32_MIN, 0, 0 }, .modem = { 1, 1, 2, 3 },
      .stackEvents = versionLines("[-2147483648][0][0]", "[1][2][3]"), .bspEvents = kStackAreaOnly,
      .extent = kStackArea },
    // Emergency and forced stack
    { .name = "EmergencyModemPassesWithoutImageRecord", .image = { 0, 0, 0, 0 }, .emergency = 1,
      .stackEvents = { L("Nimbril EMERGENCY boot mode\n", kBlack) }, .bspEvents = kStackAreaOnly,
      .extent = kStackArea },
    { .name = "ForcedStackLooksAtNothing", .image = { 0, 0, 0, 0 }, .modem = { 0, 9, 9, 9 }, .emergency = 1,
      .forcedStack = 1, .stackEvents = { L("Stack 강제 업그레이드\n", kRed) }, .bspEvents = kStackAreaOnly,
      .extent = kStackArea },
    // Both or one stack record invalid
    { .name = "BothStacksUnknown", .image = { 0 }, .modem = { 0 }, .stackOk = false,
      .stackEvents = { B(BTN_ENABLE, 152),
                       L("Nimbril stack version and Binary stack version is unknown. Can't Upgrade\n", kBlack) } },
    { .name = "ImageStackUnknown", .image = { 0 }, .stackOk = false,
      .stackEvents = { B(BTN_ENABLE, 153), L("Binary stack version is unknown. Can't Upgrade. Check Binary image\n",
                                             kBlack) } },
    { .name = "ImageStackUnknownInDeveloperMode", .image = { 0 }, .devMode = 1, .stackOk = false,
      .stackEvents = { B(BTN_ENABLE, 153), L("Binary stack version is unknown. Can't Upgrade. Check Binary image\n",
                                             kBlack) } },
    { .name = "ModemStackUnknown", .modem = { 0 }, .stackOk = false,
      .stackEvents = { B(BTN_ENABLE, 154),
                       L("Nimbril stack version is unknown. Can't Upgrade. contact Orva\n", kBlack) } },
    // BSP records invalid
    { .name = "BothBspUnknown", .bsp = [](bsp_ver_s& i, bsp_ver_s& m) { i.valid = m.valid = 0; },
      .stackEvents = kStdStack, .bspOk = false, .bspEvents = { B(BTN_ENABLE, 162), L(kBothBsp, kBlack) } },
    { .name = "ImageBspUnknown", .bsp = [](bsp_ver_s& i, bsp_ver_s&) { i.valid = 0; }, .stackEvents = kStdStack,
      .bspOk = false, .bspEvents = { B(BTN_ENABLE, 163), L(kImageBsp, kBlack) } },
    { .name = "ModemBspUnknown", .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.valid = 0; }, .stackEvents = kStdStack,
      .bspOk = false, .bspEvents = { B(BTN_ENABLE, 164), L(kModemBsp, kBlack) } },
    // BSP fields, in the order they are compared
    { .name = "BaseDiffers", .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.base = 'T'; }, .stackEvents = kStdStack,
      .bspOk = false,
      .bspEvents = { B(BTN_ENABLE, 156), L("Nimbril Base Miss match, check BINARY\n", kBlack) } },
    { .name = "BaseWinsOverEveryOtherField",
      .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.base = 'T', m.hw = '2', m.boot = 'A', m.hwRev[0] = '9'; },
      .stackEvents = kStdStack, .bspOk = false,
      .bspEvents = { B(BTN_ENABLE, 156), L("Nimbril Base Miss match, check BINARY\n", kBlack) } },
    { .name = "HardwareDiffers", .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.hw = '2', m.boot = 'A'; },
      .stackEvents = kStdStack, .bspOk = false,
      .bspEvents = { B(BTN_ENABLE, 157), L("Nimbril standard information Miss match, check BINARY\n", kBlack) } },
    { .name = "BootCodeDiffers", .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.boot = 'A', m.hwRev[2] = '0'; },
      .stackEvents = kStdStack, .bspOk = false,
      .bspEvents = { B(BTN_ENABLE, 158), L("Nimbril type Miss match, check BINARY\n", kBlack) } },
    { .name = "HwRevIndex3", .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.hwRev[3] = '0'; }, .stackEvents = kStdStack,
      .bspOk = false,
      .bspEvents = { B(BTN_ENABLE, 171), L("Nimbril H/W[3] is miss-match. H/W upgrade is required \n", kRed) } },
    { .name = "HwRevFirstIndexWins", .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.hwRev[6] = '0', m.hwRev[0] = '0'; },
      .stackEvents = kStdStack, .bspOk = false,
      .bspEvents = { B(BTN_ENABLE, 171), L("Nimbril H/W[0] is miss-match. H/W upgrade is required \n", kRed) } },
    { .name = "EditionIsNotCompared", .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.edition = 'B'; },
      .stackEvents = kStdStack, .bspEvents = kStackAreaOnly, .extent = kStackArea },
    // Boot versions
    { .name = "ImageBootHigherSendsTheWholeImage", .bsp = [](bsp_ver_s& i, bsp_ver_s& m) { i.major = 3, m.major = 2; },
      .stackEvents = kStdStack,
      .bspEvents = { L("Binary[BootVer]=3\tTarget[BootVer]=2\n", kRed),
                     L("Bootloader 영역까지 전부 전송합니다 [18]\n", kRed) },
      .extent = kWhole },
    { .name = "ImageBootLowerRefused", .bsp = [](bsp_ver_s& i, bsp_ver_s& m) { i.major = 2, m.major = 3; },
      .stackEvents = kStdStack, .bspOk = false,
      .bspEvents = { L("Binary[BootVer]=2\tTarget[BootVer]=3\n", kRed), B(BTN_ENABLE, 160), L(kBootDowngrade, kBlack) } },
    { .name = "BootVersionsCompareUnsigned", .bsp = [](bsp_ver_s& i, bsp_ver_s& m) { i.major = -1, m.major = 2; },
      .stackEvents = kStdStack,
      .bspEvents = { L("Binary[BootVer]=-1\tTarget[BootVer]=2\n", kRed),
                     L("Bootloader 영역까지 전부 전송합니다 [18]\n", kRed) },
      .extent = kWhole },
    { .name = "WholeImageOfOddSize", .bsp = [](bsp_ver_s& i, bsp_ver_s& m) { i.major = 3, m.major = 2; },
      .imageSize = 18 * k64K + 1, .stackEvents = kStdStack,
      .bspEvents = { L("Binary[BootVer]=3\tTarget[BootVer]=2\n", kRed),
                     L("Bootloader 영역까지 전부 전송합니다 [19]\n", kRed) },
      .extent = Extent { 0, 18 * k64K + 1, 1, 19 } },
    // Images without a stack area
    { .name = "ImageOfOnlyTheBootloaderAreaRefused", .imageSize = 0x20000, .stackEvents = kStdStack,
      .bspOk = false,
      .bspEvents = { B(BTN_ENABLE, 138), L("Stack area is empty, image size [131072]. Can't Upgrade\n", kRed) } },
    { .name = "TinyImageRefusedInDeveloperModeKeepsControlsDisabled", .devMode = 1, .imageSize = 100,
      .stackEvents = kStdStack, .bspOk = false,
      .bspEvents = { B(BTN_DISABLE, 138), L("Stack area is empty, image size [100]. Can't Upgrade\n", kRed) } },
    { .name = "OneByteOfStackArea", .imageSize = 0x20001, .stackEvents = kStdStack,
      .bspEvents = { L("Stack 영역만 전송합니다 [1]\n", kRed) }, .extent = Extent { 0x20000, 1, 0, 1 } },
    { .name = "TinyImageWithHigherBootGoesWhole", .bsp = [](bsp_ver_s& i, bsp_ver_s& m) { i.major = 3, m.major = 2; },
      .imageSize = 100, .stackEvents = kStdStack,
      .bspEvents = { L("Binary[BootVer]=3\tTarget[BootVer]=2\n", kRed),
                     L("Bootloader 영역까지 전부 전송합니다 [1]\n", kRed) },
      .extent = Extent { 0, 100, 1, 1 } },
    // Developer mode and forced options on the BSP rule
    { .name = "DeveloperModeBspBoxKeepsControlsDisabled", .devMode = 1,
      .bsp = [](bsp_ver_s& i, bsp_ver_s& m) { i.major = 2, m.major = 3; }, .stackEvents = kStdStack,
      .bspOk = false,
      .bspEvents = { L("Binary[BootVer]=2\tTarget[BootVer]=3\n", kRed), B(BTN_DISABLE, 160), L(kBootDowngrade, kBlack) } },
    // The rule still refuses and shows its box; the forced whole image is the caller's step.
    { .name = "ForcedBootloaderDoesNotSilenceTheBspRule", .devMode = 1, .forcedBootloader = 1,
      .bsp = [](bsp_ver_s&, bsp_ver_s& m) { m.hw = '2'; }, .stackEvents = kStdStack, .bspOk = false,
      .bspEvents = { B(BTN_DISABLE, 157), L("Nimbril standard information Miss match, check BINARY\n", kBlack) } },
};

// Lets gtest print a failing row by its name instead of its raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class VersionRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VersionRules, BoxesLinesAndExtent)
{
    const RuleCase& c = GetParam();
    // At least one byte, so data() points into storage even for a zero size; the rules judge the
    // image only by the size fields set below.
    std::vector<BYTE> image(std::max<std::uint64_t>(c.imageSize, 1));
    RecordingImage img;
    img.m_pImage = image.data();
    // The cursor starts at the first byte, so if no setter runs, the extent reads as offset 0 with
    // the whole size.
    img.m_pImageCursor = image.data();
    img.m_nImageFullSize = c.imageSize;
    img.m_nImageSize = c.imageSize;
    // The 999 seed lets the final check tell whether a rule set the block count.
    img.m_nBlockCount = kUntouched;
    img.m_nDevMode = c.devMode;
    img.m_nForcedStack = c.forcedStack;
    img.m_nForcedBootloader = c.forcedBootloader;

    // Copies only the fields the stack rule reads; the modem's emergency flag is set separately
    // below.
    const auto setStack = [](stack_ver_s& r, const Stack& s) {
        r.valid = std::uint8_t(s.valid);
        r.major = s.major;
        r.minor = s.minor;
        r.build = s.build;
    };
    setStack(img.m_binaryStack, c.image);
    setStack(img.m_targetStack, c.modem);
    img.m_targetStack.emergency = std::uint8_t(c.emergency);
    // Both BSP records start out identical; the row's edit then makes them differ in the field
    // under test.
    img.m_binaryBsp = modemLikeImage();
    img.m_targetBsp = modemLikeImage();
    if (c.bsp)
        c.bsp(img.m_binaryBsp, img.m_targetBsp);

    EXPECT_EQ(img.check_stack_version(), c.stackOk);
    EXPECT_EQ(img.events, c.stackEvents);
    // Cleared so that the BSP rule's events are compared on their own.
    img.events.clear();
    if (c.stackOk) {
        EXPECT_EQ(img.check_bsp_version(), c.bspOk);
        EXPECT_EQ(img.events, c.bspEvents);
    }

    // The offset is measured from the buffer start; for kStackArea it must be 0x20000 = 131072.
    const Extent got { std::uint64_t(img.m_pImageCursor - img.m_pImage), img.m_nImageSize, img.m_bBootloaderIncluded,
                       img.m_nBlockCount };
    // A row without an extent expects the state the load left: offset 0, the full size, no
    // bootloader, and 999 blocks.
    const Extent want = c.extent.value_or(Extent { 0, c.imageSize, 0, kUntouched });
    EXPECT_EQ(got.cursor, want.cursor);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.bootloaderIncluded, want.bootloaderIncluded);
    EXPECT_EQ(got.blocks, want.blocks);
    // For OneByteOfStackArea this is 0x20000 + 1 = 0x20001, the image size; every extent must end
    // exactly at the image's last byte.
    EXPECT_EQ(got.cursor + got.size, c.imageSize) << "the extent ends with the image";
}

INSTANTIATE_TEST_SUITE_P(Table, VersionRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller's forced whole image after a refused BSP rule.
TEST(SendExtent, WholeImageAfterARefusal)
{
    std::vector<BYTE> image(18 * k64K);
    RecordingImage img;
    img.m_pImage = image.data();
    img.m_nImageFullSize = image.size();
    // An 18-block image has a stack area, so this setter succeeds and counts 18 - 2 = 16 blocks.
    ASSERT_TRUE(img.SetStackAreaExtent());
    EXPECT_EQ(img.m_nBlockCount, 16u);
    // Widening back to the whole image moves the cursor to the first byte, sets the bootloader
    // flag and counts all 18 blocks.
    img.SetWholeImageExtent();
    EXPECT_EQ(img.m_pImageCursor, image.data());
    EXPECT_EQ(img.m_nImageSize, image.size());
    EXPECT_EQ(img.m_bBootloaderIncluded, 1);
    EXPECT_EQ(img.m_nBlockCount, 18u);
    // Neither setter adds a box or a log line of its own.
    EXPECT_TRUE(img.events.empty());
}

}  // namespace
