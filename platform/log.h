#pragma once
// The sink that modules log through, so that protocol and image code can be tested
// without the engine's windows. Line kinds and colours are in platform/resource.h.
#include "platform/resource.h"
#include "platform/wintypes.h"

#include <QString>

class LogSink {
public:
    virtual ~LogSink() = default;
    // Returns after the line has been appended (or dropped for an unknown kind).
    virtual void Log(const QString& text, COLORREF colour, int kind) = 0;
};
