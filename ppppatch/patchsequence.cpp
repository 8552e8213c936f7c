/*
 * Runs the nine-step adb check and patch of call-pppd on its own thread. Start creates a shared
 * EventGroup and the thread; BeginRun clears the defaultroute count N and signals event 1, and
 * each passing step signals the next index, so a run walks from 1 to 9 unless a step ends it.
 * Every ending goes through endRun, which shows a blocking message and then asks the window to
 * enable the start button again. RequestStop signals event 0, after which the thread reports its
 * end through the ended callback.
 */
#include "ppppatch/patchsequence.h"

#include "ppppatch/patchlog.h"

#include <algorithm>
#include <climits>

namespace {

const char kAdbFailed[] = "Adb Connection has been failed";
const char kPullCommand[] = "adb pull /etc/ppp/call-pppd";

// Same set as C isspace in the default locale: the blank and the five controls from tab through
// carriage return.
bool isCSpace(QChar c)
{
    return c == QLatin1Char(' ') || (c.unicode() >= 0x09 && c.unicode() <= 0x0D);
}

} // namespace

CPatchSequence::CPatchSequence(CPatchLog& log, std::function<void()> enablePatchStart, std::function<void()> ended)
    : m_log(log)
    , m_enablePatchStart(std::move(enablePatchStart))
    , m_onEnded(std::move(ended))
{
}

CPatchSequence::~CPatchSequence()
{
    // Stop before join: without the stop event the thread would stay blocked in WaitAny and join
    // would never return.
    RequestStop();
    Join();
}

void CPatchSequence::Start()
{
    // The events exist and the run flag is TRUE before the thread starts, so its first wait has
    // events to wait on and its loop does not exit at once.
    m_hEvent = std::make_shared<EventGroup>(kEventCount);
    m_bRunning = TRUE;
    m_hSequenceThread = std::thread(&CPatchSequence::SequenceThreadProc, this);
}

void CPatchSequence::BeginRun()
{
    // N is cleared before step 1 is signalled, so a count from an earlier run cannot reach steps
    // 6, 7 or 9.
    m_nDefaultRouteCount = 0;
    if (m_hEvent)
        m_hEvent->Set(1);
}

void CPatchSequence::RequestStop()
{
    m_bRunning = FALSE;
    if (m_hEvent)
        m_hEvent->Set(kEventStop);
}

void CPatchSequence::Join()
{
    if (m_hSequenceThread.joinable())
        m_hSequenceThread.join();
}

BOOL CPatchSequence::CheckAdbDevices(QString text)
{
    // The Windows client ends its lines in CR LF, the Linux one in LF: judge both alike.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // Example: "List of devices attached\r\nX\tdevice\r\n\r\n" becomes LF-only and ends in
    // "device\n\n", so it passes; an empty list ends in "attached\n\n" and fails, as does a last
    // device in any other state. Only the final line's state is judged.
    static const QLatin1String header("List of devices attached");
    static const QLatin1String tail("device\n\n");
    return text.size() > header.size() && text.startsWith(header) && text.endsWith(tail);
}

int CPatchSequence::ReadCount(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && isCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    long long value = 0;
    // Digits stop being added once the value passes INT_MAX, so it stays below about ten times
    // INT_MAX and fits in long long.
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        if (value <= INT_MAX)
            value = value * 10 + (text[i].unicode() - '0');
    }
    if (negative)
        value = -value;
    // Clamped after the sign: "2147483648" gives INT_MAX, "-2147483648" gives exactly INT_MIN, and
    // "abc" or "" gives 0.
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int CPatchSequence::SequenceThreadProc(CPatchSequence* self)
{
    std::shared_ptr<EventGroup> events = self->m_hEvent;
    QString output;
    while (self->m_bRunning) {
        // Cleared before each wait so a step reads only its own command's output.
        output.clear();
        const int index = events->WaitAny();
        if (index == kEventStop)
            self->m_bRunning = FALSE;
        else if (index >= 1 && index <= 9)
            self->performStep(index, output, *events);
    }
    events.reset();
    // m_ended is set before the callback, so the window's HasEnded check and the posted end notice
    // agree.
    self->m_ended = true;
    if (self->m_onEnded)
        self->m_onEnded();
    return 1;
}

BOOL CPatchSequence::run(const char* commandLine, QString& output, BOOL noRead)
{
    return RunAdbCommand(m_log, QString::fromLatin1(commandLine), output, noRead, m_commandTimeoutMs);
}

void CPatchSequence::pull()
{
    QString ignored;
    run(kPullCommand, ignored, TRUE);
}

void CPatchSequence::endRun(const QString& message)
{
    // ShowMessage returns only once the box is dismissed, so the button comes back only after the
    // user has answered.
    m_log.ShowMessage(message);
    if (m_enablePatchStart)
        m_enablePatchStart();
}

void CPatchSequence::performStep(int step, QString& output, EventGroup& events)
{
    const auto next = [&] { events.Set(step + 1); };
    const auto pullAndEnd = [&](const char* message) {
        pull();
        endRun(QString::fromLatin1(message));
    };
    // Declared before the switch: an initialised variable inside it would be jumped over by the
    // later case labels.
    int v = 0;
    switch (step) {
    case 1:
        if (!run("adb devices", output, FALSE))
            return endRun(QString::fromLatin1(kAdbFailed));
        if (CheckAdbDevices(output))
            return next();
        return endRun(QStringLiteral(
            "Adb Connection has been failed.. Please confirm that Android Composite ADB Interface in Windows Device Manager"));
    case 2:
        if (!run("adb shell getprop sys.boot_completed", output, FALSE))
            return endRun(QString::fromLatin1(kAdbFailed));
        if (output.startsWith(QLatin1Char('1')))
            return next();
        return endRun(QStringLiteral("Please wait for booting complete"));
    case 3:
        if (!run("adb root", output, TRUE))
            return endRun(QString::fromLatin1(kAdbFailed));
        return next();
    case 4:
        if (!run("adb remount", output, FALSE))
            return endRun(QString::fromLatin1(kAdbFailed));
        return next();
    case 5:
        if (!run("adb shell cat /etc/ppp/call-pppd | grep -c defaultroute", output, FALSE))
            return endRun(QString::fromLatin1(kAdbFailed));
        // N, the number of defaultroute lines; with none there is nothing to patch, so the file is
        // pulled.
        v = ReadCount(output);
        if (v == 0)
            return pullAndEnd("cannot found \"defaultroute\" string. Please send \"call-pppd\" file in  current EXE "
                              "posotion to Orva");
        m_nDefaultRouteCount = v;
        return next();
    case 6:
        if (!run("adb shell cat /etc/ppp/call-pppd | grep -c ipcp-max-failure\\ 100", output, FALSE))
            return endRun(QString::fromLatin1(kAdbFailed));
        // Lines already holding "ipcp-max-failure 100": none means unpatched, exactly N means
        // done; e.g. N = 2 and a count of 1 is a partial state and the file is pulled.
        v = ReadCount(output);
        if (v == 0)
            return next();
        if (v == m_nDefaultRouteCount)
            return endRun(QStringLiteral("== PATCH COMPLETE ==\r\n\r\nWe found ipcp-max-failure 100.\r\nPatch already applied"));
        return pullAndEnd("\"ipcp-max-failure 100\" count is something wrong. Please send \"call-pppd\" file in  current "
                          "EXE posotion to Orva");
    case 7:
        // Step 6 found no line with 100, so a count of N here means the option is present with
        // another value.
        if (!run("adb shell cat /etc/ppp/call-pppd | grep -c ipcp-max-failure", output, FALSE))
            return endRun(QString::fromLatin1(kAdbFailed));
        v = ReadCount(output);
        if (v == 0)
            return next();
        if (v == m_nDefaultRouteCount)
            return pullAndEnd("ipcp-max-failure count is right.\r\n\r\nbut, value is something wrong. Please send "
                              "\"call-pppd\" file in  current EXE posotion to Orva");
        return pullAndEnd("\"ipcp-max-failure\" count is something wrong.\r\nPlease send \"call-pppd\" file in  current "
                          "EXE posotion to Orva");
    case 8:
        if (!run("adb shell busybox sed -i 's/defaultroute/defaultroute ipcp-max-failure 100/g' /etc/ppp/call-pppd",
                output, TRUE))
            return endRun(QString::fromLatin1(kAdbFailed));
        return next();
    case 9:
        if (!run("adb shell cat /etc/ppp/call-pppd | grep -c defaultroute\\ ipcp-max-failure\\ 100", output, FALSE))
            return endRun(QString::fromLatin1(kAdbFailed));
        v = ReadCount(output);
        // Example: N = 2 and two patched lines give the complete message; any other count pulls
        // the file.
        if (v == m_nDefaultRouteCount)
            return endRun(QStringLiteral("== PATCH COMPLETE ==\r\n\r\nPatch has been applied"));
        return pullAndEnd("\"ipcp-max-failure\" count is something wrong.\r\n\r\nPlease send \"call-pppd\" file in  "
                          "current EXE posotion to Orva");
    default:
        break;
    }
}
