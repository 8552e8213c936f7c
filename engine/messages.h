#pragma once
// Messages between the upgrader window and the engine's worker window, and their
// option values. The log messages (WM_USER_LOG_*) live in platform/log.h.
#include "platform/wintypes.h"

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

// Timers of the worker window (ids), each bounding one wait for the modem.
inline constexpr UINT_PTR IDT_CONNECT_RESPONSE = 1;
inline constexpr UINT_PTR IDT_SETUP_RESPONSE = 2;
inline constexpr UINT_PTR IDT_WRITE_RESPONSE = 4;
inline constexpr UINT_PTR IDT_FINISH_RESPONSE = 5;
inline constexpr UINT_PTR IDT_BOOT_LOADER_TIMER_TEMP = 9;
inline constexpr UINT_PTR IDT_PORT_SEARCH = 10;
inline constexpr UINT_PTR IDT_WAIT_COM_RESTORE = 11;

// The name that the timer's set and kill lines show.
inline const char* EngineTimerName(UINT_PTR id)
{
    switch (id) {
    case IDT_CONNECT_RESPONSE: return "IDT_CONNECT_RESPONSE";
    case IDT_SETUP_RESPONSE: return "IDT_SETUP_RESPONSE";
    case IDT_WRITE_RESPONSE: return "IDT_WRITE_RESPONSE";
    case IDT_FINISH_RESPONSE: return "IDT_FINISH_RESPONSE";
    case IDT_BOOT_LOADER_TIMER_TEMP: return "IDT_BOOT_LOADER_TIMER_TEMP";
    case IDT_PORT_SEARCH: return "IDT_PORT_SEARCH";
    case IDT_WAIT_COM_RESTORE: return "IDT_WAIT_COM_RESTORE";
    default: return "";
    }
}
