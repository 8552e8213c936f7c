#pragma once
// The patch sequence: a thread that waits on ten auto-reset events (0 stop, 1..9 the nine
// adb steps) and runs one step per signal; a step that passes signals the next one.
#include "platform/wintypes.h"
#include "ppppatch/cmdrunner.h"
#include "ppppatch/eventgroup.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class CPatchLog;

class CPatchSequence {
public:
    static constexpr int kEventCount = 10;
    static constexpr int kEventStop = 0;

    // enablePatchStart runs on the sequence thread when a run ends; ended runs there as the
    // thread's last action.
    CPatchSequence(CPatchLog& log, std::function<void()> enablePatchStart, std::function<void()> ended = {});
    ~CPatchSequence(); // a thread still running is stopped and joined
    CPatchSequence(const CPatchSequence&) = delete;
    CPatchSequence& operator=(const CPatchSequence&) = delete;

    // Creates the events, sets the run flag and starts the thread.
    void Start();
    // "Patch start": N = 0, then step 1. Only while no run is in progress.
    void BeginRun();
    // Clears the run flag and signals the stop event; the step in progress finishes first.
    void RequestStop();
    bool HasEnded() const { return m_ended.load(); }
    void Join();

    void SetCommandTimeout(int ms) { m_commandTimeoutMs = ms; }

    static BOOL CheckAdbDevices(QString text);
    // The number at the start of a step's output, read like the C conversion: white space,
    // sign, digits; 0 without digits.
    static int ReadCount(const QString& text);

    static int SequenceThreadProc(CPatchSequence* self);

    std::atomic<BOOL> m_bRunning { FALSE };
    std::thread m_hSequenceThread;
    std::shared_ptr<EventGroup> m_hEvent;
    int m_nDefaultRouteCount = 0; // N: the "defaultroute" count of the current run

private:
    void performStep(int step, QString& output, EventGroup& events);
    BOOL run(const char* commandLine, QString& output, BOOL noRead);
    void pull();
    void endRun(const QString& message);

    CPatchLog& m_log;
    std::function<void()> m_enablePatchStart;
    std::function<void()> m_onEnded;
    std::atomic<bool> m_ended { false };
    int m_commandTimeoutMs = kAdbTimeoutMs;
};
