#pragma once
// Log line kinds and colours of the traffic log, and the sink that modules log through,
// so that protocol and image code can be tested without the engine's windows.
#include "platform/wintypes.h"

#include <QString>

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

class LogSink {
public:
    virtual ~LogSink() = default;
    // Returns after the line has been appended (or dropped for an unknown kind).
    virtual void Log(const QString& text, COLORREF colour, int kind) = 0;
};
