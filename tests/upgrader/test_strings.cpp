/*
 * Tests the upgrader's string table through LoadStringId, which looks up a text by id, returns
 * whether it exists and writes it to the target only on success. A table of every used id pins
 * each id's numeric value and exact text, blanks and line breaks included. Separate cases check
 * the trailing blanks of the status texts, where line breaks use CR LF, and that lookups of
 * unknown ids or with a null target behave as expected.
 */
#include "upgrader/strings.h"

#include <gtest/gtest.h>


namespace {

struct StringCase {
    UINT id;
    // The first test checks that id equals this number, so a renumbered id fails even when its
    // text is unchanged.
    UINT number;  // the id as the other modules know it
    const char16_t* text;
};

// Written out in full, blanks included, so a lost or extra blank shows.
const StringCase kTable[] = {
    {IDS_FILE_OPEN_FAIL, 133, u"Failed to open the file"},
    {IDS_FILE_SIZE_BIG, 134, u"File size is too big.\nPlease contact Halvane Customer Care for support"},
    {IDS_MEM_ALLOC_FAIL, 135, u"Memory allocation failed.\nPlease restart your computer."},
    {IDS_WRONG_BSP_VER, 137, u"Wrong image is loaded.\nBSP version cannot be checked."},
    {IDS_WRONG_BINARY, 138, u"Current binary is not correct for WQ-3850."},
    {IDS_INIT_IN_PROGRESS, 139, u"Initialization is in progress (2/2)                           "},
    {IDS_UPGRADE_IN_PROGRESS, 140, u"Upgrade is in progress                                       "},
    {IDS_UPGRADE_COMPLETE, 141, u"Upgrade has been completed                                          "},
    {IDS_MULTIPLE_DEVICES, 143, u"Multiple WQ-3850s are found.\nOnly one WQ-3850 can be upgraded at one time."},
    {IDS_UPGRADE_FAILED, 146, u"Upgrade failed.\nPlease reboot your WQ-3850 and PC."},
    {IDS_CONNECT_FAILED, 147, u"Connection failed. Please follow next steps. \n1. Make sure that cable is properly connected. \n2. Restart your WQ-3850."},
    {IDS_UPGRADE_COMPLETE_2, 149, u"Upgrade has been completed!"},
    {IDS_SW_LOWER_VER, 151, u"The selected SW is lower version!"},
    {IDS_BOTH_VER_UNKNOWN, 152, u"Current WQ-3850 version and binary version are unknown.\nPlease contact Halvane Customer Care for support"},
    {IDS_BINARY_VER_UNKNOWN, 153, u"Binary version is unknown.\nPlease contact Halvane Customer Care for support"},
    {IDS_STACK_VER_UNKNOWN, 154, u"WQ-3850 stack version is unknown.\nPlease contact Halvane Customer Care for support"},
    {IDS_VER_MISMATCH_56, 156, u"The file version mismatched(56)\nPlease contact Halvane Customer Care for support (error 56)"},
    {IDS_VER_MISMATCH_57, 157, u"The file version mismatched(57)\nPlease contact Halvane Customer Care for support (error 57)"},
    {IDS_VER_MISMATCH_58, 158, u"The file version mismatched\nPlease contact Halvane Customer Care for support (error 58)"},
    {IDS_SW_LOWER_VER_60, 160, u"The selected SW is lower version(60)"},
    {IDS_VER_MISMATCH_62, 162, u"The file version mismatched(62)\nPlease check the file and try again."},
    {IDS_VER_MISMATCH_63, 163, u"The file version mismatched(63)\nPlease check the file and try again."},
    {IDS_VER_MISMATCH_64, 164, u"The file version mismatched(64)\nPlease check the file and try again."},
    {IDS_UNKNOWN_ERROR, 168, u"Unknown error occurred"},
    {IDS_EXIT_CONFIRM, 169, u"Do you want to exit the program?"},
    {IDS_HW_UPGRADE_REQUIRED_71, 171, u"Failed to upgrade.\nH/W upgrade is required(71)"},
    {IDS_UPGRADER_TITLE, 177, u"wq3850-upgrader"},
    {IDS_WRONG_IMAGE_99, 200, u"Wrong image is loaded.\nPlease contact Halvane Customer Care for support (error 99)"},
    {IDS_INITIALIZING, 203, u"Initialization is in progress                           "},
    {AFX_IDS_APP_TITLE, 57344, u"wq3850-upgrader"},
    {IDS_DEVICE_NOT_CONNECTED, 57358, u"WQ-3850 is not connected.\r\nPlease connect the WQ-3850 and try again."},
    {IDS_SELECT_FIRMWARE, 57359, u"Please select WQ-3850 firmware"},
    {IDS_INCOMPATIBLE_BINARY, 57361, u"This is incompatible Binary version for WQ-3850.\r\n[You can only use this upgrade tool with WQ-3850 version !!]"},
};

class StringTable : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringTable, LoadsTheExactText)
{
    const StringCase& c = GetParam();
    EXPECT_EQ(c.id, c.number);
    // The target starts non-empty so a lookup that reports success without writing the text shows
    // up as a mismatch.
    QString text = QStringLiteral("stale");
    ASSERT_TRUE(LoadStringId(c.id, &text));
    EXPECT_EQ(text, QString::fromUtf16(c.text)) << "id " << c.id;
}

// Test names are built from the id, so a failure names the id directly.
INSTANTIATE_TEST_SUITE_P(EveryUsedId, StringTable, ::testing::ValuesIn(kTable),
                         [](const auto& info) { return "id" + std::to_string(info.param.id); });

QString load(UINT id)
{
    QString text;
    // EXPECT rather than ASSERT, so a missing id is reported and the caller goes on with an empty
    // text.
    EXPECT_TRUE(LoadStringId(id, &text)) << "id " << id;
    return text;
}

int trailingBlanks(const QString& s)
{
    int n = 0;
    // Counting stops at the start of the string, so an all-blank string yields its length and an
    // empty one yields 0.
    while (n < s.size() && s.at(s.size() - 1 - n) == QLatin1Char(' '))
        ++n;
    return n;
}

TEST(StringTableLayout, StatusTextsKeepTheirTrailingBlanks)
{
    // For example, "Initialization is in progress (2/2)" must be followed by exactly 27 blanks;
    // trimming any of them fails here.
    EXPECT_EQ(trailingBlanks(load(IDS_INIT_IN_PROGRESS)), 27);
    EXPECT_EQ(trailingBlanks(load(IDS_UPGRADE_IN_PROGRESS)), 39);
    EXPECT_EQ(trailingBlanks(load(IDS_UPGRADE_COMPLETE)), 42);
    EXPECT_EQ(trailingBlanks(load(IDS_INITIALIZING)), 27);
}

TEST(StringTableLayout, ConnectFailedHasABlankBeforeEachLineFeed)
{
    const QString text = load(IDS_CONNECT_FAILED);
    EXPECT_EQ(text.count(QLatin1Char('\n')), 2);
    // The loop visits each line feed in turn; the assertion guards text.at(i - 1) against a line
    // feed at position 0.
    for (qsizetype i = text.indexOf(QLatin1Char('\n')); i >= 0; i = text.indexOf(QLatin1Char('\n'), i + 1)) {
        ASSERT_GT(i, 0);
        EXPECT_EQ(text.at(i - 1), QLatin1Char(' ')) << "at " << i;
    }
}

TEST(StringTableLayout, OnlyTheTwoDeviceTextsBreakWithCarriageReturn)
{
    for (const StringCase& c : kTable) {
        const QString text = load(c.id);
        const bool crlf = c.id == IDS_DEVICE_NOT_CONNECTED || c.id == IDS_INCOMPATIBLE_BINARY;
        if (crlf) {
            // Exactly one CR LF and exactly one line feed overall means these two texts hold no
            // bare line feed besides it.
            EXPECT_EQ(text.count(QStringLiteral("\r\n")), 1) << "id " << c.id;
            EXPECT_EQ(text.count(QLatin1Char('\n')), 1) << "id " << c.id;
        } else {
            EXPECT_FALSE(text.contains(QLatin1Char('\r'))) << "id " << c.id;
        }
    }
}

TEST(StringTableLayout, AboutNoticeIsOneNonEmptyLine)
{
    // This id is outside kTable, so only its shape is checked, not its wording.
    const QString text = load(IDS_ABOUT_NOTICE);
    EXPECT_FALSE(text.trimmed().isEmpty());
    EXPECT_FALSE(text.contains(QLatin1Char('\n')));
}

TEST(StringLookup, MissingIdYieldsNoTextAndLeavesTheTargetAlone)
{
    // Ids the table does not carry, including ones between and beside the used ranges.
    for (UINT id : {0u, 1u, 132u, 136u, 142u, 150u, 175u, 204u, 57345u, 57360u, 57362u, 65535u, 70000u}) {
        QString text = QStringLiteral("unchanged");
        EXPECT_FALSE(LoadStringId(id, &text)) << "id " << id;
        EXPECT_EQ(text, QStringLiteral("unchanged")) << "id " << id;
    }
}

TEST(StringLookup, PresenceCanBeAskedWithoutATarget)
{
    EXPECT_TRUE(LoadStringId(IDS_FILE_OPEN_FAIL, nullptr));
    // 136 is a gap between used ids, so a null target must give false there without a write.
    EXPECT_FALSE(LoadStringId(136, nullptr));
}

}  // namespace
