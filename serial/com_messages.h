#pragma once
// Notifications of the serial port object to its owner window: WM_USER_COM_EVENT is posted
// with one of the event codes in wParam and its value in lParam.
#include "platform/wintypes.h"

inline constexpr UINT WM_USER_COM_EVENT = WM_USER + 1;

inline constexpr WPARAM WM_PORT_RX_DATA = WM_USER + 2; // lParam 0
inline constexpr WPARAM WM_PORT_DSR_CHANGE = WM_USER + 3; // lParam modem status & MS_DSR_ON
inline constexpr WPARAM WM_PORT_COMM_ERROR = WM_USER + 5; // lParam errno of the failed wait
inline constexpr WPARAM WM_PORT_OPEN_CONTROL = WM_USER + 6; // lParam 0 or errno of the open

inline constexpr LPARAM MS_DSR_ON = 0x20;
