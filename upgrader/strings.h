#pragma once
// The upgrader's string table: user-facing messages and status texts by id. The engine
// and the image code pass these ids to the window, which loads the text when it shows it.
#include "platform/wintypes.h"

#include <QString>

inline constexpr UINT IDS_FILE_OPEN_FAIL = 133;
inline constexpr UINT IDS_FILE_SIZE_BIG = 134;
inline constexpr UINT IDS_MEM_ALLOC_FAIL = 135;
inline constexpr UINT IDS_WRONG_BSP_VER = 137;
inline constexpr UINT IDS_WRONG_BINARY = 138;
inline constexpr UINT IDS_INIT_IN_PROGRESS = 139;
inline constexpr UINT IDS_UPGRADE_IN_PROGRESS = 140;
inline constexpr UINT IDS_UPGRADE_COMPLETE = 141;
inline constexpr UINT IDS_MULTIPLE_DEVICES = 143;
inline constexpr UINT IDS_UPGRADE_FAILED = 146;
inline constexpr UINT IDS_CONNECT_FAILED = 147;
inline constexpr UINT IDS_UPGRADE_COMPLETE_2 = 149;
inline constexpr UINT IDS_SW_LOWER_VER = 151;
inline constexpr UINT IDS_BOTH_VER_UNKNOWN = 152;
inline constexpr UINT IDS_BINARY_VER_UNKNOWN = 153;
inline constexpr UINT IDS_STACK_VER_UNKNOWN = 154;
inline constexpr UINT IDS_VER_MISMATCH_56 = 156;
inline constexpr UINT IDS_VER_MISMATCH_57 = 157;
inline constexpr UINT IDS_VER_MISMATCH_58 = 158;
inline constexpr UINT IDS_SW_LOWER_VER_60 = 160;
inline constexpr UINT IDS_VER_MISMATCH_62 = 162;
inline constexpr UINT IDS_VER_MISMATCH_63 = 163;
inline constexpr UINT IDS_VER_MISMATCH_64 = 164;
inline constexpr UINT IDS_UNKNOWN_ERROR = 168;
inline constexpr UINT IDS_EXIT_CONFIRM = 169;
inline constexpr UINT IDS_HW_UPGRADE_REQUIRED_71 = 171;
inline constexpr UINT IDS_ABOUT_NOTICE = 176;
inline constexpr UINT IDS_UPGRADER_TITLE = 177;
inline constexpr UINT IDS_WRONG_IMAGE_99 = 200;
inline constexpr UINT IDS_INITIALIZING = 203;
inline constexpr UINT AFX_IDS_APP_TITLE = 57344;
inline constexpr UINT IDS_DEVICE_NOT_CONNECTED = 57358;
inline constexpr UINT IDS_SELECT_FIRMWARE = 57359;
inline constexpr UINT IDS_INCOMPATIBLE_BINARY = 57361;

// Stores the text of id in *text and returns true; returns false and leaves *text alone
// when the table has no such id (an existing text may be empty). text may be null.
bool LoadStringId(UINT id, QString* text);
