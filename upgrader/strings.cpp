/*
 * Maps string ids to fixed texts through one compile-time table kept sorted by id and searched by
 * binary search. A row can ask for trailing blanks, which are appended each time the text is
 * loaded.
 */
#include "upgrader/strings.h"

#include <algorithm>
#include <iterator>

namespace {

// One table row; text is a null-terminated UTF-16 literal, which fromUtf16 reads up to its
// terminator.
struct StringEntry {
    UINT id;
    const char16_t* text;
    int trailingBlanks;  // the status texts are padded so they overwrite a longer line
};

// Sorted by id.
constexpr StringEntry kStrings[] = {
    {IDS_FILE_OPEN_FAIL, u"Failed to open the file", 0},
    {IDS_FILE_SIZE_BIG, u"File size is too big.\nPlease contact Halvane Customer Care for support", 0},
    {IDS_MEM_ALLOC_FAIL, u"Memory allocation failed.\nPlease restart your computer.", 0},
    {IDS_WRONG_BSP_VER, u"Wrong image is loaded.\nBSP version cannot be checked.", 0},
    {IDS_WRONG_BINARY, u"Current binary is not correct for WQ-3850.", 0},
    {IDS_INIT_IN_PROGRESS, u"Initialization is in progress (2/2)", 27},
    {IDS_UPGRADE_IN_PROGRESS, u"Upgrade is in progress", 39},
    {IDS_UPGRADE_COMPLETE, u"Upgrade has been completed", 42},
    {IDS_MULTIPLE_DEVICES, u"Multiple WQ-3850s are found.\nOnly one WQ-3850 can be upgraded at one time.", 0},
    {IDS_UPGRADE_FAILED, u"Upgrade failed.\nPlease reboot your WQ-3850 and PC.", 0},
    {IDS_CONNECT_FAILED,
     u"Connection failed. Please follow next steps. \n1. Make sure that cable is properly connected. "
     u"\n2. Restart your WQ-3850.",
     0},
    {IDS_UPGRADE_COMPLETE_2, u"Upgrade has been completed!", 0},
    {IDS_SW_LOWER_VER, u"The selected SW is lower version!", 0},
    {IDS_BOTH_VER_UNKNOWN,
     u"Current WQ-3850 version and binary version are unknown.\nPlease contact Halvane Customer Care for support", 0},
    {IDS_BINARY_VER_UNKNOWN, u"Binary version is unknown.\nPlease contact Halvane Customer Care for support", 0},
    {IDS_STACK_VER_UNKNOWN, u"WQ-3850 stack version is unknown.\nPlease contact Halvane Customer Care for support",
     0},
    {IDS_VER_MISMATCH_56,
     u"The file version mismatched(56)\nPlease contact Halvane Customer Care for support (error 56)", 0},
    {IDS_VER_MISMATCH_57,
     u"The file version mismatched(57)\nPlease contact Halvane Customer Care for support (error 57)", 0},
    {IDS_VER_MISMATCH_58, u"The file version mismatched\nPlease contact Halvane Customer Care for support (error 58)",
     0},
    {IDS_SW_LOWER_VER_60, u"The selected SW is lower version(60)", 0},
    {IDS_VER_MISMATCH_62, u"The file version mismatched(62)\nPlease check the file and try again.", 0},
    {IDS_VER_MISMATCH_63, u"The file version mismatched(63)\nPlease check the file and try again.", 0},
    {IDS_VER_MISMATCH_64, u"The file version mismatched(64)\nPlease check the file and try again.", 0},
    {IDS_UNKNOWN_ERROR, u"Unknown error occurred", 0},
    {IDS_EXIT_CONFIRM, u"Do you want to exit the program?", 0},
    {IDS_HW_UPGRADE_REQUIRED_71, u"Failed to upgrade.\nH/W upgrade is required(71)", 0},
    {IDS_ABOUT_NOTICE, u"Copyright (C) Orva. All rights reserved.", 0},
    {IDS_UPGRADER_TITLE, u"wq3850-upgrader", 0},
    {IDS_WRONG_IMAGE_99, u"Wrong image is loaded.\nPlease contact Halvane Customer Care for support (error 99)", 0},
    {IDS_INITIALIZING, u"Initialization is in progress", 27},
    {AFX_IDS_APP_TITLE, u"wq3850-upgrader", 0},
    {IDS_DEVICE_NOT_CONNECTED, u"WQ-3850 is not connected.\r\nPlease connect the WQ-3850 and try again.", 0},
    {IDS_SELECT_FIRMWARE, u"Please select WQ-3850 firmware", 0},
    {IDS_INCOMPATIBLE_BINARY,
     u"This is incompatible Binary version for WQ-3850.\r\n[You can only use this upgrade tool with WQ-3850 version !!]",
     0},
};

// Checked at compile time because lower_bound below needs ascending ids: a row added out of order
// stops the build instead of silently hiding the rows after it. Equal ids pass the check, and the
// first of them is the one found.
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const StringEntry& a, const StringEntry& b) { return a.id < b.id; }));

}  // namespace

bool LoadStringId(UINT id, QString* text)
{
    // Finds the first row whose id is not less than id; the check below rejects the case where the
    // search ran off the end or landed on a larger id.
    const auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                                     [](const StringEntry& e, UINT key) { return e.id < key; });
    if (it == std::end(kStrings) || it->id != id)
        return false;
    // With text null the call is only an existence test. For IDS_UPGRADE_IN_PROGRESS the result is
    // its 22 characters followed by 39 blanks, 61 in all.
    if (text)
        *text = QString::fromUtf16(it->text) + QString(it->trailingBlanks, QLatin1Char(' '));
    return true;
}
