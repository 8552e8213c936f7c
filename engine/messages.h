#pragma once
// The worker window's timers. The messages between the upgrader window and the worker
// live in platform/resource.h.
#include "platform/resource.h"
#include "platform/wintypes.h"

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
