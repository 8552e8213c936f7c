/*
 * Runs one soak upgrade end to end and judges it. Run::go builds an image from the plan and starts
 * the modem simulator on a link inside a temporary directory. It points the engine rig at both and
 * spins the event loop until the window shows an end or the plan's time bound passes. It then
 * checks that nothing happens after the end, that the end is one allowedEnds permits, that a
 * completed run left the flash equal to the bytes sent, and that the modem saw no damaged request.
 * Last it checks that serial threads, descriptors and threads drop back to their earlier counts.
 * Each failed check adds a text to m_problems, and RunResult carries them back joined.
 */
#include "tools/soak/soak_run.h"

#include "tests/engine/engine_harness.h"
#include "tools/fwimage.h"
#include "tools/soak/soak_plan.h"

#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <sstream>

namespace soak {

namespace {

// Every one of these timers must be stopped once the run has ended, as checkQuietAfterEnd checks.
constexpr UINT_PTR kEngineTimers[] = { IDT_CONNECT_RESPONSE, IDT_SETUP_RESPONSE, IDT_WRITE_RESPONSE,
    IDT_FINISH_RESPONSE, IDT_BOOT_LOADER_TIMER_TEMP, IDT_PORT_SEARCH, IDT_WAIT_COM_RESTORE };
// After the end: long enough for a stray attempt (1000 ms) and its restore wait (400 ms).
constexpr int kSettleMs = 1600;
// How long checkReleased waits for the serial object's threads and descriptors to go away.
constexpr int kReleaseMs = 10000;

// This process's descriptors and threads are the entries of its /proc directories, so the entry
// count measures them.
int entriesOf(const char* dir) { return int(QDir(QString::fromLatin1(dir)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size()); }
int descriptors() { return entriesOf("/proc/self/fd"); }
int threads() { return entriesOf("/proc/self/task"); }

bool serialThreadsRunning()
{
    // The serial object's three thread pointers. A null pointer counts as not running.
    for (const auto* t : { &g_pPortThread, &g_pWriteThread, &g_pCloseThread })
        if (*t && (*t)->IsRunning())
            return true;
    return false;
}

std::string join(const std::vector<std::string>& parts, const char* sep)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : sep) + p;
    return out;
}

std::string endOf(const harness::DlgRecorder& dlg)
{
    // Collects each BTN_ENABLE message. Its lParam is the id of the box shown, and 0 means none.
    const std::vector<harness::Message> ends = [&] {
        std::vector<harness::Message> out;
        for (const harness::Message& m : dlg.all(WM_USER_BTN_CTRL))
            if (m.wParam == BTN_ENABLE)
                out.push_back(m);
        return out;
    }();
    if (ends.empty())
        return "none";
    // A refusing version rule shows its box, then the disconnect enables the controls.
    if (ends.size() == 2 && ends[0].lParam != 0 && ends[1].lParam == 0 && dlg.count(WM_USER_END) == 0)
        return "rule-" + std::to_string(ends[0].lParam);
    // More than one enable or WM_USER_END means the run ended more than once.
    if (ends.size() > 1 || dlg.count(WM_USER_END) > 1)
        return "several";
    // Otherwise an end with no box counts as complete only alongside the matching WM_USER_END. Any
    // other end is its box id, for example "146".
    if (ends[0].lParam == 0 && dlg.count(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2) == 1)
        return "complete";
    return std::to_string(ends[0].lParam);
}

class Run {
public:
    Run(const Plan& plan, const std::string& logPath)
        : m_plan(plan)
        , m_logPath(logPath)
    {
    }

    RunResult go()
    {
        RunResult r;
        r.plan = describe(m_plan);
        QTemporaryDir dir;
        harness::EngineRig engine(dir.filePath(QStringLiteral("settings")));
        // Each early exit reports the end "none" together with the reason.
        if (!dir.isValid() || !engine.worker) {
            r.end = "none";
            r.problems = "the engine did not start";
            return r;
        }
        // These are the bytes the flash must equal at completion: the whole image, or the image
        // without the bootloader area.
        const QByteArray sent = useImage(dir);
        // The serial object makes its write-abort event at its first open and keeps it.
        const int fdsBefore = descriptors() + 1, threadsBefore = threads();
        modemsim::ModemSim sim(simOptions(dir));
        std::string error;
        if (!sim.start(&error)) {
            r.end = "none";
            r.problems = "simulator: " + error;
            return r;
        }
        engine.prepare(m_imagePath, QString::fromStdString(sim.linkPath()));
        QElapsedTimer clock;
        clock.start();
        engine.start();
        // The bound is recomputed on every check because fired faults raise it. The hour-long
        // limit is only a last stop.
        spinUntil([&] { return endOf(engine.dlg) != "none" || clock.elapsed() > 1000 * boundSeconds(m_plan, sim.status()); },
            3600 * 1000);
        r.seconds = clock.elapsed() / 1000.0;
        // The completion posts WM_USER_END behind the sent BTN_ENABLE, in the same handler:
        // once the worker is past it, the post arrives before a marker posted then.
        engine.sync();
        engine.dlg.flush();
        r.end = endOf(engine.dlg);
        // "none" here means the bound passed without an end.
        if (r.end == "none")
            problem("no end within " + std::to_string(int(boundSeconds(m_plan, sim.status()))) + " s");
        else
            checkQuietAfterEnd(engine, sim);
        const modemsim::Status st = sim.status();
        // The download request counts as sent when the engine log shows it written.
        checkEnd(r.end, st, engine.log().contains(QStringLiteral("T: AT+UPAPP")), sent, dir);
        // The faults damage answers only: every request must reach the modem as it was built.
        if (st.malformedFrames > 0)
            problem("the modem refused " + std::to_string(st.malformedFrames) + " damaged request(s)");
        // The simulator is stopped first, so its own threads and descriptors are gone before the
        // counts are compared.
        sim.stop();
        checkReleased(fdsBefore, threadsBefore);
        r.faults = join(st.faultsFired, "; ");
        r.problems = join(m_problems, "; ");
        // The engine log is kept only for broken runs.
        if (!r.problems.empty())
            appendLog(engine.log());
        return r;
    }

private:
    void problem(const std::string& what) { m_problems.push_back(what); }

    QByteArray useImage(const QTemporaryDir& dir)
    {
        fwimage::Layout layout;
        layout.size = m_plan.imageSize;
        // The version text differs between whole-image and stack-area plans. The seed makes the
        // image bytes repeat for a replayed run.
        layout.bspText = m_plan.wholeImage ? "SC0A1234567 V13.3.45" : "SC0A1234567 V12.3.45";
        layout.seed = std::uint32_t(m_plan.seed);
        const QByteArray image = fwimage::build(layout);
        const QString path = dir.filePath(QStringLiteral("image.bin"));
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(image);
        f.close();
        m_imagePath = path;
        // A stack-area plan sends everything after kBootloaderArea.
        return m_plan.wholeImage ? image : image.mid(int(fwimage::kBootloaderArea));
    }

    modemsim::Options simOptions(const QTemporaryDir& dir) const
    {
        modemsim::Options opt;
        opt.linkPath = dir.filePath(QStringLiteral("ttyWQ0")).toStdString();
        opt.flashPath = dir.filePath(QStringLiteral("flash.bin")).toStdString();
        opt.logPath = m_logPath;
        opt.baud = m_plan.modemBaud;
        opt.restartOnUpapp = m_plan.restarts > 0;
        opt.restarts = m_plan.restarts;
        opt.restartGapMs = m_plan.restartGapMs;
        opt.faults = m_plan.faults;
        // At the line rate, as a real modem: a long frame is still going out when the next
        // answer comes.
        opt.throttle = true;
        return opt;
    }

    // Nothing may happen once the run has ended: no message to the window, nothing to the modem.
    void checkQuietAfterEnd(harness::EngineRig& engine, const modemsim::ModemSim& sim)
    {
        const std::size_t messages = engine.dlg.messages.size();
        const modemsim::Status before = sim.status();
        // The predicate never holds, so this just runs the event loop for kSettleMs.
        spinUntil([] { return false; }, kSettleMs);
        // Flushes the worker's posts, so any late message is in the recorder before the count is
        // compared.
        engine.sync();
        const modemsim::Status after = sim.status();
        for (std::size_t i = messages; i < engine.dlg.messages.size(); ++i)
            problem("message " + std::to_string(engine.dlg.messages[i].msg - WM_USER) + " after the end");
        // Any new command, frame or ignored byte at the modem means traffic after the end.
        if (after.commands != before.commands || after.frames != before.frames || after.ignoredBytes != before.ignoredBytes)
            problem("the modem got bytes after the end");
        for (UINT_PTR id : kEngineTimers)
            if (engine.worker->hasTimer(id))
                problem(std::string(EngineTimerName(id)) + " still running");
    }

    void checkEnd(const std::string& end, const modemsim::Status& st, bool upappSent, const QByteArray& sent,
                  const QTemporaryDir& dir)
    {
        const std::set<std::string> allowed = allowedEnds(m_plan, st, upappSent);
        if (!allowed.count(end)) {
            std::vector<std::string> list(allowed.begin(), allowed.end());
            problem("ended " + end + ", allowed " + join(list, "/"));
        }
        if (end != "complete")
            return;
        QFile f(dir.filePath(QStringLiteral("flash.bin")));
        const QByteArray flash = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        // Completion needs both the same bytes and the simulator's flashComplete flag. A flash
        // file that cannot be opened reads as empty.
        if (flash != sent || !st.flashComplete)
            problem("completion with a flash of " + std::to_string(flash.size()) + " bytes that differs from the "
                + std::to_string(sent.size()) + " sent");
    }

    void checkReleased(int fdsBefore, int threadsBefore)
    {
        // Waits up to kReleaseMs for all three conditions together, then reports each one that
        // still fails.
        spinUntil([&] { return !serialThreadsRunning() && descriptors() <= fdsBefore && threads() <= threadsBefore; },
            kReleaseMs);
        if (serialThreadsRunning())
            problem("a thread of the serial object still runs");
        if (descriptors() > fdsBefore)
            problem(std::to_string(descriptors() - fdsBefore) + " descriptor(s) more than before");
        if (threads() > threadsBefore)
            problem(std::to_string(threads() - threadsBefore) + " thread(s) more than before");
    }

    void appendLog(const QString& engineLog) const
    {
        if (m_logPath.empty())
            return;
        // Append mode keeps whatever is already in the run log in front of the engine log.
        if (std::FILE* f = std::fopen(m_logPath.c_str(), "a")) {
            std::fprintf(f, "---- engine log\n%s\n", engineLog.toLocal8Bit().constData());
            std::fclose(f);
        }
    }

    Plan m_plan;
    std::string m_logPath;
    QString m_imagePath;
    std::vector<std::string> m_problems;
};

} // namespace

RunResult runOnce(std::uint64_t seed, bool longGaps, const std::string& logPath)
{
    // The plan comes from the seed alone, so the same seed and flag draw the same run.
    return Run(draw(seed, longGaps), logPath).go();
}

} // namespace soak
