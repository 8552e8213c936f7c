#pragma once
// A window that stands in for a peer window on the test's thread: it records every message
// it receives and answers 1. Entry starts with the message and its two parameters; record()
// may read what a sent message's parameters point to while they still live.
#include "platform/window.h"
#include "platform/wintypes.h"
#include "tests/support/recorded.h"

struct RecordedMessage {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

template <class Entry = RecordedMessage>
class WindowRecorder : public platform::Window {
public:
    static constexpr UINT kMarker = WM_USER + 999;
    static constexpr int kWaitMs = 10000;

    LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        messages.push_back(record(msg, wParam, lParam));
        return 1;
    }
    int count(UINT msg) const { return messages.count(msg); }
    bool waitFor(UINT msg, int n = 1, int timeoutMs = kWaitMs) { return messages.waitFor(msg, n, timeoutMs); }
    // Every post made to this window before the marker has arrived once the marker has.
    bool flush()
    {
        const int n = count(kMarker);
        platform::PostMessage(hwnd(), kMarker, 0, 0);
        return waitFor(kMarker, n + 1);
    }

    Recorded<Entry, &Entry::msg> messages;

protected:
    virtual Entry record(UINT msg, WPARAM wParam, LPARAM lParam)
    {
        Entry e{};
        e.msg = msg;
        e.wParam = wParam;
        e.lParam = lParam;
        return e;
    }
};
