#pragma once
// The ids that every layer shares, as a resource header sits under a program: the string
// ids of the upgrader's string table (the texts stay with the upgrader), the messages
// between the upgrader window and the engine's worker window with their option values,
// and the log messages, kinds and colours of the traffic log.
#include "platform/wintypes.h"

// String ids.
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

// Upgrader window -> worker.
inline constexpr UINT WM_USER_UPGRADE_START = WM_USER + 2001;
inline constexpr UINT WM_USER_LOG_WND_CTRL = WM_USER + 2010;
inline constexpr UINT WM_USER_DEV_MODE = WM_USER + 2011;
inline constexpr UINT WM_USER_PORT_SETUP = WM_USER + 2013;
inline constexpr UINT WM_USER_DEVICE_CHECK = WM_USER + 2018;

// Worker -> upgrader window.
inline constexpr UINT WM_USER_WORKER_READY = WM_USER + 2000;
inline constexpr UINT WM_USER_END = WM_USER + 2002;
inline constexpr UINT WM_USER_PROG_SETUP = WM_USER + 2003;
inline constexpr UINT WM_USER_PROG_PROC = WM_USER + 2004;
inline constexpr UINT WM_USER_BTN_CTRL = WM_USER + 2005;
inline constexpr UINT WM_USER_STATIC_LOG_CTRL = WM_USER + 2006;
inline constexpr UINT WM_USER_WORKER_EXIT = WM_USER + 2012;
inline constexpr UINT WM_USER_PORT_SELECTED = WM_USER + 2014;   // sent: QString* port, int* baud
inline constexpr UINT WM_USER_DEVICE_COUNT = WM_USER + 2020;    // sent: number of devices
inline constexpr UINT WM_USER_ASK_YESNO = WM_USER + 2021;       // sent: yes/no by string id; nothing sends it
inline constexpr UINT WM_USER_HWFLOW_SELECTED = WM_USER + 2022; // sent: bool* hardware flow

// lParam bits of WM_USER_UPGRADE_START (only the low byte is read).
inline constexpr LPARAM FORCED_UPGRADE = 1;
inline constexpr LPARAM FORCED_STACK = 2;
inline constexpr LPARAM FORCED_BOOTLOADER = 4;

// lParam of WM_USER_LOG_WND_CTRL.
inline constexpr LPARAM LOG_WND_SHOW_HIDE = 8001;
inline constexpr LPARAM DATA_DUMP_TOGGLE = 8002;

// lParam of WM_USER_DEV_MODE.
inline constexpr LPARAM DEV_MODE_OFF = 7001;
inline constexpr LPARAM DEV_MODE_ON = 7002;

// wParam of WM_USER_BTN_CTRL.
inline constexpr WPARAM BTN_DISABLE = 0;
inline constexpr WPARAM BTN_ENABLE = 1;

// lParam of WM_USER_PROG_SETUP.
inline constexpr LPARAM CHECK_COM_PORT_PART = 101;
inline constexpr LPARAM UPGRADE_PART = 102;

// Traffic log line kinds and colours.
inline constexpr int LOG_KIND_TX = 1;
inline constexpr int LOG_KIND_RX = 2;
inline constexpr int LOG_KIND_MSG = 3;

inline constexpr COLORREF LOG_COLOR_NORMAL = 0x000000;
inline constexpr COLORREF LOG_COLOR_ERROR = 0x0000FF;
inline constexpr COLORREF LOG_COLOR_TIMER = 0x0099CC;
inline constexpr COLORREF LOG_COLOR_TX = 0x003399;
inline constexpr COLORREF LOG_COLOR_RX = 0xFF0000;

// The log messages sent (never posted) to the worker window: wParam points to the text
// (a QString), lParam is the colour; the handler returns 1 once the line is appended.
inline constexpr UINT WM_USER_LOG_MSG = WM_USER + 2007;
inline constexpr UINT WM_USER_LOG_TX = WM_USER + 2008;
inline constexpr UINT WM_USER_LOG_RX = WM_USER + 2009;
