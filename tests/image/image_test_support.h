#pragma once
// A FirmwareImage whose worker hooks record what they are asked to do, in one ordered
// list of events, so tests can check boxes, disconnects and log lines and their order.
#include "image/firmware_image.h"

#include <QString>
#include <QStringList>

#include <ostream>
#include <vector>

struct ImageEvent {
    enum Kind { Box, Disconnect, Log, InfoBox } kind;
    WPARAM wParam = 0;
    LPARAM id = 0;
    QString text;
    COLORREF colour = 0;

    bool operator==(const ImageEvent&) const = default;
};

inline ImageEvent BoxEvent(WPARAM w, LPARAM id) { return { ImageEvent::Box, w, id, {}, 0 }; }
inline ImageEvent LogEvent(const QString& text, COLORREF colour) { return { ImageEvent::Log, 0, 0, text, colour }; }

inline std::ostream& operator<<(std::ostream& os, const ImageEvent& e)
{
    switch (e.kind) {
    case ImageEvent::Box: return os << "box(" << e.wParam << ", " << e.id << ")";
    case ImageEvent::Disconnect: return os << "Disconnect(" << e.id << ")";
    case ImageEvent::InfoBox: return os << "info box \"" << e.text.toStdString() << "\"";
    case ImageEvent::Log: return os << "log[" << std::hex << e.colour << std::dec << "] \"" << e.text.toStdString() << "\"";
    }
    return os;
}

class RecordingImage : public FirmwareImage {
public:
    std::vector<ImageEvent> events;

    void PostBtnCtrl(WPARAM wParam, LPARAM id) override { events.push_back(BoxEvent(wParam, id)); }
    // Like the worker's: the image is released and the per-run fields reset.
    void Disconnect(int id) override
    {
        events.push_back({ ImageEvent::Disconnect, BTN_ENABLE, id, {}, 0 });
        ReleaseImage();
        InitImageVariables();
    }
    void ShowBinaryVersionBox(const QString& text) override { events.push_back({ ImageEvent::InfoBox, 0, 0, text, 0 }); }
    void Log(const QString& text, COLORREF colour, int kind) override
    {
        if (kind == LOG_KIND_MSG)
            events.push_back(LogEvent(text, colour));
    }

    // Boxes and disconnects in order: a box as its id, a disconnect as -id.
    std::vector<long> boxes() const
    {
        std::vector<long> out;
        for (const ImageEvent& e : events) {
            if (e.kind == ImageEvent::Box)
                out.push_back(long(e.id));
            else if (e.kind == ImageEvent::Disconnect)
                out.push_back(-long(e.id));
        }
        return out;
    }
    QStringList logLines() const
    {
        QStringList out;
        for (const ImageEvent& e : events)
            if (e.kind == ImageEvent::Log)
                out << e.text;
        return out;
    }
    QStringList logLinesStartingWith(const QString& prefix) const
    {
        QStringList out;
        for (const QString& l : logLines())
            if (l.startsWith(prefix))
                out << l;
        return out;
    }
    bool logged(const QString& line) const { return logLines().contains(line); }
};
