#pragma once
// A log sink that keeps every line with its colour and kind, for exact comparisons.
#include "platform/log.h"

#include <ostream>
#include <string>
#include <vector>

struct LogLine {
    std::string text;  // UTF-8
    COLORREF colour;
    int kind;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogLine& l)
{
    return os << '"' << l.text << "\" colour " << l.colour << " kind " << l.kind;
}

class RecordingSink : public LogSink {
public:
    std::vector<LogLine> lines;
    void Log(const QString& text, COLORREF colour, int kind) override
    {
        lines.push_back({ text.toStdString(), colour, kind });
    }
};
