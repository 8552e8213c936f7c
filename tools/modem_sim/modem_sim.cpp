/*
 * Simulates the modem on a pseudo-terminal. start opens a pty, points a symlink at its slave and
 * launches one worker thread; its poll loop reads the master, watches the slave node through
 * inotify and fires due timers. onBytes splits AT lines in Normal and Download mode and feeds the
 * frame reader in Binary mode; onLine and onFrame answer and switch the mode. Answers leave
 * through sendLater, send and put, which drop bytes when the PC's line rate does not match.
 * Status, flash and faults are shared under m_mutex, and changed wakes waitFor; timers,
 * descriptors and restart flags are used unlocked, by start before the thread, by the worker while
 * it runs and by stop after join.
 */
#include "tools/modem_sim/modem_sim.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

namespace modemsim {

using Clock = std::chrono::steady_clock;

namespace {

struct RateEntry {
    int rate;
    speed_t speed;
};
// Maps termios speed constants to baud numbers in both directions. A value missing here gives 0 or
// B0.
constexpr RateEntry kRates[] = { { 9600, B9600 }, { 19200, B19200 }, { 38400, B38400 }, { 57600, B57600 },
    { 115200, B115200 }, { 230400, B230400 }, { 460800, B460800 }, { 921600, B921600 } };

std::string upper(std::string s)
{
    // The cast keeps bytes above 127 from reaching toupper as negative values.
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Creates the link's folder when missing; refuses one that is a symlink or not ours.
bool ensureFolder(const std::string& link, std::string* error)
{
    // A link without a slash, or directly under /, needs no folder. For /tmp/wq3850-sim/ttyWQ0 the
    // folder is /tmp/wq3850-sim.
    auto slash = link.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string dir = link.substr(0, slash);
    struct stat st { };
    if (::lstat(dir.c_str(), &st) != 0) {
        // EEXIST covers another process creating the folder between lstat and mkdir. The second
        // lstat then reads whatever is there.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
        if (::lstat(dir.c_str(), &st) != 0) {
            *error = "cannot stat " + dir;
            return false;
        }
    }
    // lstat does not follow links, so a symlinked folder fails S_ISDIR. Folders owned by root are
    // accepted as well as our own.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != ::getuid() && st.st_uid != 0)) {
        *error = dir + " is not a folder of this user";
        return false;
    }
    return true;
}

} // namespace

int rateOfSpeed(unsigned speed)
{
    for (const auto& r : kRates)
        if (r.speed == speed)
            return r.rate;
    return 0;
}

unsigned speedOfRate(int rate)
{
    for (const auto& r : kRates)
        if (r.rate == rate)
            return r.speed;
    return B0;
}

ModemSim::ModemSim(Options options)
    : m_opt(std::move(options))
    , m_faults(m_opt.faults)
{
}

ModemSim::~ModemSim() { stop(); }

bool ModemSim::start(std::string* error)
{
    // Callers may pass null; error texts then go to a local string that is dropped.
    std::string dummy;
    if (!error)
        error = &dummy;
    if (m_running) {
        *error = "already running";
        return false;
    }
    m_t0 = Clock::now();
    // A log file takes precedence over -v. With neither, m_log stays null and log writes nothing.
    if (!m_opt.logPath.empty()) {
        m_log = std::fopen(m_opt.logPath.c_str(), "a");
        if (!m_log) {
            *error = "cannot open log " + m_opt.logPath;
            return false;
        }
    } else if (m_opt.verbose) {
        m_log = stderr;
    }
    if (!ensureFolder(m_opt.linkPath, error))
        return false;
    struct stat st { };
    // Anything other than a symlink at the link path is refused rather than replaced, since relink
    // renames over that path.
    if (::lstat(m_opt.linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        *error = m_opt.linkPath + " exists and is not a symlink";
        return false;
    }
    // The eventfd lets stop interrupt the worker's poll. The inotify descriptor must exist before
    // openPty adds its watch.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // openPty and relink run only when both descriptors exist. Their own error text is kept, while
    // a descriptor failure overwrites it.
    if (m_wake < 0 || m_notify < 0 || !openPty(error) || !relink(error)) {
        if (m_wake < 0 || m_notify < 0)
            *error = std::string("eventfd/inotify: ") + std::strerror(errno);
        closePty();
        closeQuietly(m_wake);
        closeQuietly(m_notify);
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        m_status = Status {};
        m_status.lineRate = m_opt.baud;
        // The restart count starts over with each start, so --restarts applies per run.
        m_restartsBegun = 0;
        m_status.slave = m_slaveName;
    }
    log("ready: %s -> %s, modem at %d baud", m_opt.linkPath.c_str(), m_slaveName.c_str(), m_opt.baud);
    m_pulled = m_pullHeld = m_upappAnnounced = m_busy = false;
    // A negative delay means no cable pull. The timer is queued before the thread exists, so run
    // sees it on its first pass.
    if (m_faults.pullCableAfterMs >= 0)
        schedule(m_faults.pullCableAfterMs, [this] { pullCable(); });
    m_running = true;
    // Throttling measures from now, not from the last byte of an earlier run.
    m_lineFree = Clock::now();
    m_thread = std::thread([this] { run(); });
    return true;
}

void ModemSim::stop()
{
    if (!m_running)
        return;
    {
        std::lock_guard lock(m_mutex);
        // Cleared under the lock because run reads the flag under the same lock at the top of each
        // pass.
        m_running = false;
    }
    std::uint64_t one = 1;
    // Wakes the worker from a poll without a time limit, so it sees the cleared flag and returns
    // before join.
    [[maybe_unused]] auto w = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    // The link is removed only while it still names this pty. The descriptors are closed after
    // join, so the worker never uses a closed one.
    unlinkOwnLink();
    closePty();
    closeQuietly(m_wake);
    closeQuietly(m_notify);
    log("stopped");
    if (m_log && m_log != stderr)
        std::fclose(m_log);
    m_log = nullptr;
}

bool ModemSim::openPty(std::string* error)
{
    int master = -1, slave = -1;
    char name[256] = {};
    struct termios tio { };
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&tio, B9600);
    // openpty applies these raw 9600-baud settings to the new slave; slaveRate later reports
    // whatever the PC sets over them.
    if (::openpty(&master, &slave, name, &tio, nullptr) != 0) {
        *error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::chmod(name, 0600);
    // The master was made non-blocking above, so put can wait on POLLOUT instead of hanging in
    // write.
    m_master = master;
    // The slave stays open here too. restartOnceRead counts unread bytes on it, answerCommand
    // polls it for delivery, and onNotify clears exclusive mode through it.
    m_slaveHold = slave;
    m_slaveName = name;
    // Opens and closes of the PC's side show on the device node.
    m_watch = ::inotify_add_watch(m_notify, name, IN_OPEN | IN_CLOSE);
    return true;
}

bool ModemSim::relink(std::string* error)
{
    // A rename over the old link, so the path never names nothing while a new pty exists.
    std::string tmp = m_opt.linkPath + ".new" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    // The pid in the temporary name keeps simulators that share a folder apart. A leftover from an
    // earlier run is removed just before.
    if (::symlink(m_slaveName.c_str(), tmp.c_str()) != 0
        || ::rename(tmp.c_str(), m_opt.linkPath.c_str()) != 0) {
        *error = "cannot link " + m_opt.linkPath + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_status.slave = m_slaveName;
    return true;
}

void ModemSim::closePty()
{
    // m_watch is reset either way, so onNotify ignores any later events that carry the old watch
    // number.
    if (m_watch >= 0 && m_notify >= 0)
        ::inotify_rm_watch(m_notify, m_watch);
    m_watch = -1;
    closeQuietly(m_master);
    closeQuietly(m_slaveHold);
}

void ModemSim::closeQuietly(int& fd)
{
    // Setting the descriptor to -1 makes a second call do nothing, which stop and closePty rely
    // on.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void ModemSim::onNotify()
{
    // The buffer is aligned for inotify_event because events are read in place through a cast.
    alignas(inotify_event) char buf[4096];
    for (;;) {
        // The descriptor is non-blocking, so the loop drains every queued event and leaves when
        // read fails with EAGAIN.
        ssize_t n = ::read(m_notify, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Each event is followed by a name field of len bytes, so the next event starts after
            // both.
            off += ssize_t(sizeof(inotify_event) + ev->len);
            if (ev->wd != m_watch)
                continue;
            if (ev->mask & IN_OPEN) {
                log("PC opened %s", m_slaveName.c_str());
                std::lock_guard lock(m_mutex);
                ++m_status.pcOpens;
            } else if (ev->mask & IN_CLOSE) {
                // On a pty, TIOCEXCL outlives the close while the master is open; a real
                // adapter's port is free again once closed, so the next open must not get EBUSY.
                if (m_slaveHold >= 0)
                    ::ioctl(m_slaveHold, TIOCNXCL);
                log("PC closed %s", m_slaveName.c_str());
                std::lock_guard lock(m_mutex);
                ++m_status.pcCloses;
            }
            changed();
        }
    }
}

void ModemSim::log(const char* fmt, ...)
{
    if (!m_log)
        return;
    // Timestamps count milliseconds since start, so 83456 ms prints as 83.456.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_t0).count();
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Messages longer than 511 characters are cut.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::fprintf(m_log, "[sim %6lld.%03lld] %s\n", static_cast<long long>(ms / 1000),
        static_cast<long long>(ms % 1000), text);
    std::fflush(m_log);
}

void ModemSim::changed() { m_cv.notify_all(); }

Mode ModemSim::mode() const
{
    std::lock_guard lock(m_mutex);
    return m_status.mode;
}

int ModemSim::lineRate() const
{
    std::lock_guard lock(m_mutex);
    return m_status.lineRate;
}

Status ModemSim::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

std::vector<std::uint8_t> ModemSim::flash() const
{
    std::lock_guard lock(m_mutex);
    return m_flash;
}

std::vector<std::uint8_t> ModemSim::finishBody() const
{
    std::lock_guard lock(m_mutex);
    return m_finishBody;
}

bool ModemSim::waitFor(
    const std::function<bool(const Status&)>& pred, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The predicate runs under the lock against the live status. It is checked again at each
    // changed() until it holds or the timeout passes, and the result says which.
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_status); });
}

void ModemSim::setFaults(const Faults& faults)
{
    std::lock_guard lock(m_mutex);
    // The worker copies m_faults under this lock at each command and frame, so new faults apply
    // from the next one.
    m_faults = faults;
}

void ModemSim::schedule(int ms, std::function<void()> fn)
{
    // The timer list has no lock. Every caller is the worker thread, or start before the thread
    // exists.
    m_timers.emplace_back(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

int ModemSim::slaveRate() const
{
    struct termios tio { };
    // On a pty master, tcgetattr reports the slave's settings: what the PC applied.
    if (m_master < 0 || ::tcgetattr(m_master, &tio) != 0)
        return 0;
    // A speed outside kRates also gives 0, as does a closed master during a restart gap or after a
    // pull.
    return rateOfSpeed(::cfgetospeed(&tio));
}

bool ModemSim::answersAt(int rate) const
{
    std::lock_guard lock(m_mutex);
    // silentAtBaud takes precedence over anyBaud: a listed rate is never answered.
    if (m_faults.silentAtBaud.count(rate))
        return false;
    return m_opt.anyBaud || rate == m_status.lineRate;
}

// continuing: the bytes were already waiting when the line came free, so the line had no
// gap (only this thread's wake-up was late).
void ModemSim::pace(std::size_t bytes, bool continuing)
{
    if (!m_opt.throttle)
        return;
    int rate = slaveRate();
    if (rate <= 0)
        return;
    auto now = Clock::now();
    // Each byte costs ten bit times, so 1000 bytes at 115200 baud add 1000*10*1000000/115200 =
    // 86805 µs. A continuing read extends the old end time; otherwise timing starts from now if
    // the line was idle.
    m_lineFree = (continuing ? m_lineFree : std::max(m_lineFree, now))
        + std::chrono::microseconds(bytes * 10 * 1000000ULL / unsigned(rate));
    // This sleep runs on the worker thread, so nothing is read and no timer fires until the bytes
    // would have passed.
    if (m_lineFree > now)
        std::this_thread::sleep_until(m_lineFree);
}

bool ModemSim::bytesWaiting() const
{
    int queued = 0;
    // Without throttling this is always false, and pace ignores it anyway.
    return m_opt.throttle && m_master >= 0 && ::ioctl(m_master, FIONREAD, &queued) == 0 && queued > 0;
}

void ModemSim::run()
{
    std::vector<std::uint8_t> buf(65536);
    bool rxBacklog = false;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_running)
                break;
        }
        // With no timers, poll waits without limit for a byte, an inotify event or the eventfd
        // write from stop.
        int timeout = -1;
        auto now = Clock::now();
        for (const auto& t : m_timers) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.first - now).count();
            // The added millisecond offsets the truncation of the cast. A timer due in 2.7 ms
            // gives 3; an overdue one gives 0 or 1.
            int left = int(std::max<long long>(0, ms + 1));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        struct pollfd fds[3] = { { m_wake, POLLIN, 0 }, { m_notify, POLLIN, 0 }, { m_master, POLLIN, 0 } };
        // While a busy-frame fault holds, the master is left out of poll, so the PC's bytes stay
        // queued in the pty until m_busy clears.
        int nfds = m_master >= 0 && !m_busy ? 3 : 2;
        int rc = ::poll(fds, nfds, timeout);
        if (rc < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            // Reading the eventfd resets its counter, so the next poll does not return at once.
            [[maybe_unused]] auto r = ::read(m_wake, &v, sizeof v);
        }
        if (fds[1].revents & POLLIN)
            onNotify();
        if (nfds == 3 && (fds[2].revents & POLLIN)) {
            ssize_t n = ::read(m_master, buf.data(), buf.size());
            if (n > 0) {
                // Frame bytes are counted here, before the rate check in onBytes, so bytes later
                // ignored at a wrong rate are counted too.
                if (mode() == Mode::Binary)
                    noteRequestBytes(std::size_t(n));
                // rxBacklog from the previous read tells pace whether these bytes were already
                // queued, so the reads of one burst are timed back to back.
                pace(std::size_t(n), rxBacklog);
                rxBacklog = bytesWaiting();
                onBytes(buf.data(), std::size_t(n));
            }
        }
        now = Clock::now();
        // The callback is moved out and erased before it runs, so the erase does not destroy it
        // mid-call. The scan then restarts from the front, because the callback may have added
        // timers.
        for (std::size_t i = 0; i < m_timers.size();) {
            if (m_timers[i].first <= now) {
                auto fn = std::move(m_timers[i].second);
                m_timers.erase(m_timers.begin() + long(i));
                fn();
                now = Clock::now();
                i = 0;
            } else {
                ++i;
            }
        }
    }
}

void ModemSim::onBytes(const std::uint8_t* p, std::size_t n)
{
    int rate = slaveRate();
    // Bytes at a rate the modem is not answering at are counted and thrown away. None of them
    // reach the line buffer or the frame reader.
    if (!answersAt(rate)) {
        log("RX %zu bytes at %d baud ignored (modem at %d)", n, rate, lineRate());
        {
            std::lock_guard lock(m_mutex);
            m_status.ignoredBytes += n;
        }
        changed();
        return;
    }
    if (mode() != Mode::Binary) {
        // Lines end at CR or LF. The empty line between CR and LF is skipped, and a line longer
        // than 4096 characters keeps only its first 4096.
        for (std::size_t i = 0; i < n; ++i) {
            char c = char(p[i]);
            if (c == '\r' || c == '\n') {
                if (!m_line.empty())
                    onLine(std::exchange(m_line, {}));
            } else if (m_line.size() < 4096) {
                m_line.push_back(c);
            }
            // A command may switch to frames; the rest of this read belongs to them.
            if (mode() == Mode::Binary) {
                // Example: when "AT+UPGRADE\r" and the first frame bytes arrive in one read, the
                // CR at index i switches to Binary, and bytes i+1 onward go to the reader.
                m_reader.feed(p + i + 1, n - i - 1);
                break;
            }
        }
    } else {
        m_reader.feed(p, n);
    }
    // Handles every complete frame. The loop also stops when a handler leaves Binary mode, as an
    // answered finish does.
    while (mode() == Mode::Binary) {
        auto f = m_reader.next();
        if (!f)
            break;
        onFrame(std::move(*f));
    }
}

void ModemSim::noteRequestBytes(std::size_t n)
{
    const auto now = Clock::now();
    std::lock_guard lock(m_mutex);
    m_status.frameBytesIn += n;
    // A default time point means no answer is outstanding. The first request bytes after an answer
    // close one turnaround; later reads of the same request add none.
    if (m_answeredAt != Clock::time_point {}) {
        m_status.pcTurnaroundMs += std::chrono::duration<double, std::milli>(now - m_answeredAt).count();
        ++m_status.turnarounds;
        m_answeredAt = {};
    }
}

void ModemSim::sendText(const std::string& text)
{
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // A muted answer is lost entirely, even when a delay is also set.
    if (m_muteAnswer) {
        log("fault: answer of %zu bytes lost", bytes.size());
        return;
    }
    sendLater(m_answerDelayMs, std::move(bytes), nullptr);
}

// An answer held back does not survive a restart or a pulled cable.
void ModemSim::sendLater(int ms, std::vector<std::uint8_t> bytes, const char* what)
{
    // With no delay, or with the line already at a wrong rate, the bytes go to send at once, and
    // send drops them on a rate mismatch.
    if (ms <= 0 || !answersAt(slaveRate())) {
        send(bytes, what);
        return;
    }
    // Already on its way: a change of the modem's rate meanwhile does not stop it.
    log("fault: answer held back %d ms", ms);
    const std::string link = m_slaveName;
    const std::string shown = what ? what : "";
    // The slave-name check discards the answer if a restart replaced the pty meanwhile. Text
    // answers get no label, so put logs their bytes.
    schedule(ms, [this, link, shown, bytes = std::move(bytes), text = what == nullptr] {
        if (link == m_slaveName && !m_pulled)
            put(bytes, text ? nullptr : shown.c_str());
    });
}

void ModemSim::fired(const std::string& what)
{
    {
        std::lock_guard lock(m_mutex);
        // faultsFired keeps the order in which faults took effect.
        m_status.faultsFired.push_back(what);
    }
    changed();
}

void ModemSim::send(const std::vector<std::uint8_t>& bytes, const char* what)
{
    // With no pty, during a restart gap or after a pull, answers vanish without a log line.
    if (m_master < 0)
        return;
    int rate = slaveRate();
    if (!answersAt(rate)) {
        log("TX %zu bytes lost: line at %d baud, modem at %d", bytes.size(), rate, lineRate());
        return;
    }
    put(bytes, what);
}

void ModemSim::put(const std::vector<std::uint8_t>& bytes, const char* what)
{
    if (m_master < 0)
        return;
    if (what) {
        log("TX %s", what);
    } else {
        std::string shown;
        for (std::uint8_t c : bytes)
            shown += c == '\r' ? std::string("\\r")
                : c == '\n'    ? std::string("\\n")
                               : std::string(1, char(c));
        log("TX \"%s\"", shown.c_str());
    }
    // pace adds this answer's own line time and sleeps until it has passed before the bytes are
    // written.
    pace(bytes.size());
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(m_master, bytes.data() + off, bytes.size() - off);
        if (n > 0) {
            off += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // When the pty buffer is full, put waits up to 2 s for space before giving up on the rest
        // of the answer.
        if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = { m_master, POLLOUT, 0 };
            if (::poll(&pfd, 1, 2000) > 0)
                continue;
        }
        log("TX failed after %zu of %zu bytes: %s", off, bytes.size(), std::strerror(errno));
        return;
    }
    // Only answers written in Binary mode start a turnaround, so noteRequestBytes measures from
    // the last frame answer to the next request bytes.
    if (mode() == Mode::Binary) {
        std::lock_guard lock(m_mutex);
        m_status.frameBytesOut += bytes.size();
        m_answeredAt = Clock::now();
    }
}

void ModemSim::onLine(std::string line)
{
    int n;
    Faults faults;
    Mode mode;
    {
        std::lock_guard lock(m_mutex);
        // Commands are numbered from 1 over the whole run, dropped ones included; --drop-command
        // and --error-command count by this number.
        n = ++m_status.commands;
        m_status.commandLog.push_back(line);
        // The faults are copied, so a setFaults from another thread cannot change them halfway
        // through this command.
        faults = m_faults;
        mode = m_status.mode;
    }
    changed();
    log("RX #%d \"%s\"", n, line.c_str());
    const std::string cmd = upper(line);
    if (faults.dropCommands.count(n)) {
        log("fault: no answer to command #%d", n);
        fired("drop " + cmd);
        return;
    }
    if (faults.errorCommands.count(n)) {
        fired("error " + cmd);
        sendText("ERROR\r\n");
        return;
    }
    // AT+UPGRADE is never muted or delayed by these faults, though drop and error still apply to
    // it.
    if (cmd != "AT+UPGRADE") {
        m_muteAnswer = faults.muteCommands.count(n) > 0;
        auto delay = faults.delayCommands.find(n);
        m_answerDelayMs = delay != faults.delayCommands.end() ? delay->second : 0;
        if (m_muteAnswer)
            fired("mute " + cmd);
        else if (m_answerDelayMs > 0)
            fired("delay " + cmd + " " + std::to_string(m_answerDelayMs));
    }
    answerCommand(cmd, mode);
    // Reset after answering, so texts sent later from timers, such as "+UPAPP", are neither muted
    // nor delayed.
    m_muteAnswer = false;
    m_answerDelayMs = 0;
}

void ModemSim::answerCommand(const std::string& cmd, Mode mode)
{
    if (cmd == "AT" || cmd.rfind("AT+CEXT", 0) == 0) {
        sendText("OK\r\n");
    } else if (cmd == "AT+HWVER") {
        sendText("+HWVER: " + m_opt.hwver + "\r\nOK\r\n");
    } else if (cmd == "AT+GGMR") {
        std::string answer;
        if (m_opt.emergency) {
            answer = "EMERGENCY\r\n";
        } else {
            std::size_t from = 0;
            for (;;) {
                auto nl = m_opt.ggmr.find('\n', from);
                // substr stops at the end when nl is npos, so the last piece runs to the end.
                // "a\nb" gives "a\r\nb\r\n", and an empty --ggmr gives one empty line.
                answer += m_opt.ggmr.substr(from, nl - from) + "\r\n";
                if (nl == std::string::npos)
                    break;
                from = nl + 1;
            }
        }
        sendText(answer + "OK\r\n");
    } else if (cmd == "AT+UPAPP") {
        // With restarts left, or one already pending, the answer is OK and the port restarts. With
        // --restarts 1, only the first AT+UPAPP restarts; the next one finds download mode and
        // gets "+UPAPP".
        if (m_opt.restartOnUpapp && (m_restartPending || m_restartsBegun < m_opt.restarts)) {
            sendText("OK\r\n");
            // A repeated AT+UPAPP before the restart gets another OK but starts no second restart.
            if (!m_restartPending) {
                m_restartPending = true;
                ++m_restartsBegun;
                // The pty hands the answer to the PC's side a moment after the write.
                struct pollfd delivered = { m_slaveHold, POLLIN, 0 };
                ::poll(&delivered, 1, 200);
                // The PC gets up to two seconds to read the OK before the restart goes ahead
                // anyway.
                restartOnceRead(Clock::now() + std::chrono::seconds(2));
            }
        } else if (mode == Mode::Download) {
            m_upappAnnounced = true;
            sendText("+UPAPP\r\n");
        } else {
            // The OK is sent before the rate changes, so send still finds the line at the normal
            // rate.
            sendText("OK\r\n");
            {
                std::lock_guard lock(m_mutex);
                m_status.mode = Mode::Download;
                m_status.lineRate = m_opt.downloadBaud;
            }
            changed();
            log("download mode at %d baud", m_opt.downloadBaud);
            // The deadline gives the PC two seconds beyond the announcement delay to switch rates.
            auto deadline
                = Clock::now() + std::chrono::milliseconds(m_opt.upappAnswerMs) + std::chrono::seconds(2);
            schedule(m_opt.upappAnswerMs, [this, deadline] { announceUpapp(deadline); });
        }
    } else if (cmd == "AT+UPGRADE") {
        if (mode == Mode::Download) {
            sendText("+START\r\n");
            {
                std::lock_guard lock(m_mutex);
                m_status.mode = Mode::Binary;
            }
            // Bytes left in the frame reader from an earlier transfer are dropped before frames
            // start.
            m_reader.clear();
            changed();
            log("binary mode");
        } else {
            sendText("ERROR\r\n");
        }
    } else {
        sendText("ERROR\r\n");
    }
}

// "+UPAPP" goes out once the PC has moved to the download rate, or is lost at the deadline.
void ModemSim::announceUpapp(Clock::time_point deadline)
{
    if (mode() != Mode::Download)
        return;
    // At the deadline "+UPAPP" is still sent, but send discards it while the rates differ, so it
    // is lost rather than delivered late. Until then the check repeats every 10 ms.
    if (answersAt(slaveRate()) || Clock::now() >= deadline) {
        m_upappAnnounced = true;
        sendText("+UPAPP\r\n");
    } else
        schedule(10, [this, deadline] { announceUpapp(deadline); });
}

// The "OK" is on the wire before the modem resets, but a pty drops what the PC has not read
// yet when it closes; the PC's reader may pause between reads.
void ModemSim::restartOnceRead(Clock::time_point deadline)
{
    int unread = 0;
    // FIONREAD on the held slave counts the bytes the PC has not read yet. The wait ends when that
    // count is 0 or the deadline passes.
    if (m_slaveHold >= 0 && ::ioctl(m_slaveHold, FIONREAD, &unread) == 0 && unread > 0 && Clock::now() < deadline) {
        schedule(10, [this, deadline] { restartOnceRead(deadline); });
        return;
    }
    // restartAfterMs counts from the moment the PC has read the OK, or from the deadline.
    schedule(m_opt.restartAfterMs, [this] { restart(); });
}

void ModemSim::restart()
{
    if (m_pulled)
        return;
    log("restart into download mode (gap %d ms)", m_opt.restartGapMs);
    m_line.clear();
    m_restartPending = false;
    auto reopen = [this] {
        if (m_pulled)
            return;
        std::string err;
        if (!openPty(&err) || !relink(&err)) {
            log("restart failed: %s", err.c_str());
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_status.mode = Mode::Download;
            m_status.lineRate = m_opt.downloadBaud;
            ++m_status.restarts;
        }
        changed();
        log("back: %s -> %s, download mode at %d baud", m_opt.linkPath.c_str(), m_slaveName.c_str(),
            m_opt.downloadBaud);
    };
    // Without a gap, the new pty is opened while the old one is still open. openpty therefore
    // cannot hand out the same device, and the rename moves the link straight to the new node.
    if (m_opt.restartGapMs <= 0 && m_opt.portReturns) {
        int oldMaster = m_master, oldSlave = m_slaveHold, oldWatch = m_watch;
        m_master = m_slaveHold = m_watch = -1;
        reopen();
        ::inotify_rm_watch(m_notify, oldWatch);
        // The old watch is removed by its saved number, because m_watch already names the watch on
        // the new pty.
        closeQuietly(oldMaster);
        closeQuietly(oldSlave);
        return;
    }
    // The link goes with the pty: a dangling one could name a pty that another program
    // gets meanwhile.
    unlinkOwnLink();
    closePty();
    // With --never-back nothing reopens the pty; the simulator keeps running without a port.
    if (m_opt.portReturns)
        schedule(m_opt.restartGapMs, reopen);
    else
        log("port gone for good");
}

void ModemSim::unlinkOwnLink()
{
    char target[256] = {};
    // readlink does not add a terminating zero, so n is used as the length. A link that now names
    // a different pty is left alone.
    ssize_t n = ::readlink(m_opt.linkPath.c_str(), target, sizeof target - 1);
    if (n > 0 && m_slaveName == std::string(target, std::size_t(n)))
        ::unlink(m_opt.linkPath.c_str());
}

// True when the answer went out as a clean OK.
bool ModemSim::answerFrame(
    int n, std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg, std::vector<std::uint8_t> body)
{
    Faults faults;
    {
        std::lock_guard lock(m_mutex);
        faults = m_faults;
    }
    // clean starts as whether the code is OK; a drop or a spoiling fault clears it.
    bool clean = rc == code::OK;
    auto frame = encodeFrame(cmd, rc, seg, body);
    // One word in the fault texts, whatever a damaged request carried as its command.
    const std::string letter(1, cmd > ' ' && cmd < 127 ? char(cmd) : '?');
    // --silent-after 3 answers frames 1 to 3 and drops frame 4 onward; a negative value turns it
    // off.
    const bool dropped
        = faults.dropFrames.count(n) || (faults.silentAfterFrames >= 0 && n > faults.silentAfterFrames);
    if (dropped) {
        log("fault: no answer to frame #%d", n);
        fired("drop frame " + letter);
        clean = false;
    } else {
        clean = !spoilAnswer(n, faults, frame) && clean;
    }
    {
        std::lock_guard lock(m_mutex);
        m_status.answers.emplace_back(char(cmd), clean);
    }
    if (dropped)
        return false;
    auto delay = faults.delayFrames.find(n);
    int delayMs = delay != faults.delayFrames.end() ? delay->second : 0;
    if (delayMs > 0)
        fired("delay frame " + letter + " " + std::to_string(delayMs));
    auto busy = faults.busyFrames.find(n);
    const int busyMs = busy != faults.busyFrames.end() ? busy->second : 0;
    if (busyMs > 0) {
        fired("busy frame " + letter + " " + std::to_string(busyMs));
        // The answer is held back by the longer of the delay and busy times.
        delayMs = std::max(delayMs, busyMs);
    }
    char what[128];
    std::snprintf(what, sizeof what, "frame '%c' code %02x seg %u body %zu", cmd, rc, seg, body.size());
    sendLater(delayMs, std::move(frame), what);
    if (busyMs > 0) {
        // Scheduled behind the answer: the line is read again once it is out.
        m_busy = true;
        log("fault: busy %d ms, the line is not read", busyMs);
        schedule(delayMs, [this] { m_busy = false; });
    }
    if (faults.corruptLengths.count(n)) {
        {
            std::lock_guard lock(m_mutex);
            ++m_status.corruptedLengths;
        }
        changed();
    }
    return clean;
}

void ModemSim::refuseMalformed(int n, std::uint8_t cmd, std::uint8_t rc, std::uint16_t seg)
{
    {
        std::lock_guard lock(m_mutex);
        ++m_status.malformedFrames;
    }
    answerFrame(n, cmd, rc, seg, {});
}

// Applies the faults that damage an answer on the line; true when one did.
bool ModemSim::spoilAnswer(int n, const Faults& faults, std::vector<std::uint8_t>& frame)
{
    bool spoilt = false;
    if (faults.corruptCrcFrames.count(n)) {
        // XOR with 0x5A changes the byte whatever its old value.
        frame[15] ^= 0x5A;
        log("fault: header CRC of the answer to frame #%d broken", n);
        fired("crc frame");
        spoilt = true;
    }
    const auto lengthFault = faults.corruptLengths.find(n);
    // Only values 1 to 4 change a byte: 1 touches frame[7] and 4 touches frame[10]. answerFrame
    // counts every listed frame in corruptedLengths, even when no byte changed.
    if (lengthFault != faults.corruptLengths.end() && lengthFault->second >= 1 && lengthFault->second <= 4) {
        frame[6 + std::size_t(lengthFault->second)] ^= 0xFF;
        log("fault: byte %d of the body length of the answer to frame #%d inverted", lengthFault->second, n);
        fired("length frame " + std::to_string(lengthFault->second));
        spoilt = true;
    }
    if (faults.corruptEtxFrames.count(n)) {
        frame.back() ^= 0xFF;
        log("fault: end byte of the answer to frame #%d broken", n);
        fired("etx frame");
        spoilt = true;
    }
    if (auto it = faults.garbageFrames.find(n); it != faults.garbageFrames.end()) {
        // The noise bytes are printable, starting from '!' and spread over 90 values by the frame
        // number. They go before the frame and do not mark the answer as spoilt.
        std::vector<std::uint8_t> noise(std::size_t(std::max(0, it->second)));
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = std::uint8_t('!' + (i * 37 + std::size_t(n)) % 90);
        frame.insert(frame.begin(), noise.begin(), noise.end());
        log("fault: %zu noise bytes before the answer to frame #%d", noise.size(), n);
        fired("garbage frame");
    }
    return spoilt;
}

// The pty goes for good; held back while the PC waits for "+START" without a timer.
void ModemSim::pullCable()
{
    Status st = status();
    // A second pull, or a pull after a finished transfer, does nothing.
    if (m_pulled || st.finishes > 0)
        return;
    if (m_upappAnnounced) {
        log("cable pull held back until the first frame");
        m_pullHeld = true;
        {
            std::lock_guard lock(m_mutex);
            m_status.cablePullHeld = true;
        }
        changed();
        return;
    }
    // The stage tells where the PC was: in the binary transfer, on the way to download mode
    // (including a restart), or still identifying in normal mode.
    const char* stage = st.mode == Mode::Binary ? "binary"
        : (st.mode == Mode::Download || m_restartPending || m_master < 0) ? "upapp"
                                                                           : "identify";
    log("fault: cable pulled (%s)", stage);
    // m_pulled also stops a pending restart, a reopen or a delayed answer from bringing the port
    // back.
    m_pulled = true;
    ::unlink(m_opt.linkPath.c_str());
    {
        std::lock_guard lock(m_mutex);
        m_status.cablePulled = stage;
    }
    fired(std::string("pull ") + stage);
    closePty();
}

void ModemSim::onFrame(RxFrame f)
{
    int n;
    Faults faults;
    {
        std::lock_guard lock(m_mutex);
        n = ++m_status.frames;
        m_status.frameAtMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - m_t0).count());
        faults = m_faults;
    }
    changed();
    // Any frame ends the wait for "+START", so a held pull now fires, and this frame gets no
    // answer.
    m_upappAnnounced = false;
    if (m_pullHeld) {
        m_pullHeld = false;
        pullCable();
        return;
    }
    // Answers carry the lower-case form of the request's command, so 'W' is answered as 'w'.
    const std::uint8_t answerCmd = std::uint8_t(std::tolower(f.cmd));
    log("RX frame #%d '%c' code %02x seg %u body %u raw %u crc %08x%s%s", n,
        f.cmd >= 32 && f.cmd < 127 ? f.cmd : '?', f.code, f.seg, f.body, f.raw, f.crc,
        f.headerCrcOk ? "" : " (header CRC wrong)", f.oversize ? " (oversize)" : "");
    // The reader has skipped only the sync of a broken header and looks for the next one
    // behind it, so a resend that follows at once is not lost.
    if (!f.headerCrcOk || f.oversize) {
        refuseMalformed(n, answerCmd, f.oversize ? code::SIZE_ERROR : code::HEADER_CRC_ERROR, f.seg);
        return;
    }
    if (!f.etxOk) {
        refuseMalformed(n, answerCmd, code::ETX_ERROR, f.seg);
        return;
    }
    // Only requests with code REQ and command S, W or F go on; anything else gets COMMAND_ERROR.
    if (f.code != code::REQ || (f.cmd != 'S' && f.cmd != 'W' && f.cmd != 'F')) {
        refuseMalformed(n, answerCmd, code::COMMAND_ERROR, f.seg);
        return;
    }
    if (auto it = faults.resultCodes.find(n); it != faults.resultCodes.end()) {
        log("fault: answer code %02x to frame #%d", it->second, n);
        fired("code frame");
        // A forced SEG_ERROR names m_expectedSeg rather than the request's segment, matching the
        // normal segment check.
        answerFrame(n, answerCmd, it->second,
            it->second == code::SEG_ERROR ? std::uint16_t(m_expectedSeg) : f.seg, {});
        return;
    }

    if (f.cmd == 'S') {
        // The 17-byte setup body holds the mode at 0, the block size at 1, the total size at 5
        // and, at 13, a CRC-32 of the first 13 bytes.
        if (f.body != 17 || crc32Of(f.payload.data(), 13) != readU32(&f.payload[13])) {
            refuseMalformed(n, 's', code::PARSING_ERROR, 0);
            return;
        }
        const std::uint8_t mode = f.payload[0];
        const std::uint32_t block = readU32(&f.payload[1]);
        const std::uint64_t size = readU64(&f.payload[5]);
        log("setup: mode %u block %u size %llu", mode, block, static_cast<unsigned long long>(size));
        std::uint8_t rc = code::OK;
        // The checks run in order and only the first failure is reported: a mode above 1, then a
        // wrong block size, then a total size of 0 or above the flash capacity.
        if (mode > 1)
            rc = code::SETUP_MODE_ERROR;
        else if (block != kBlockSize)
            rc = code::BLOCK_SIZE_ERROR;
        else if (size == 0 || size > m_opt.flashCapacity)
            rc = code::TOTAL_SIZE_ERROR;
        if (rc != code::OK) {
            answerFrame(n, 's', rc, 0, {});
            return;
        }
        m_expectedSeg = 0;
        // The count rounds up: a size of two and a half blocks gives 3 blocks, the last one short.
        m_blockCount = std::uint32_t((size + kBlockSize - 1) / kBlockSize);
        {
            std::lock_guard lock(m_mutex);
            // The flash copy starts as all 0xFF at the image size, with no block marked written.
            m_flash.assign(std::size_t(size), 0xFF);
            m_written.assign(m_blockCount, false);
            m_finishBody.clear();
            ++m_status.setups;
            m_status.setupMode = mode;
            m_status.imageSize = size;
            m_status.flashComplete = false;
        }
        changed();
        // The 111-byte answer holds: the mode at 0, the BSP text at 1 (64 bytes), a packed date at
        // 65, the MQV text at 70 (16), a date at 86, the third text at 91 (16), and at 107 a
        // CRC-32 of the first 107 bytes. Texts are cut to their field and padded with zeros.
        std::vector<std::uint8_t> body(111, 0);
        // With the wrong-mode fault, mode 0 is answered as 1 and 1 as 0.
        body[0] = faults.wrongSetupMode ? std::uint8_t(mode ^ 1) : mode;
        const std::string& bsp = m_opt.setupBsp.empty() ? m_opt.hwver : m_opt.setupBsp;
        std::memcpy(&body[1], bsp.data(), std::min<std::size_t>(bsp.size(), 64));
        auto a = packDate(m_opt.bspDate);
        std::copy(a.begin(), a.end(), body.begin() + 65);
        std::memcpy(&body[70], m_opt.mqv.data(), std::min<std::size_t>(m_opt.mqv.size(), 16));
        auto b = packDate(m_opt.mqvDate);
        std::copy(b.begin(), b.end(), body.begin() + 86);
        std::memcpy(&body[91], m_opt.thirdText.data(), std::min<std::size_t>(m_opt.thirdText.size(), 16));
        putU32(&body[107], crc32Of(body.data(), 107));
        if (faults.wrongSetupMode)
            log("fault: setup answer with mode %u", body[0]);
        answerFrame(n, 's', code::OK, 0, std::move(body));
        return;
    }

    std::uint64_t size;
    bool setUp, complete;
    {
        std::lock_guard lock(m_mutex);
        size = m_status.imageSize;
        // Writes and finishes before any setup are refused with PARSING_ERROR.
        setUp = m_status.setups > 0;
        complete = m_status.flashComplete;
    }
    if (f.cmd == 'W') {
        if (!setUp) {
            answerFrame(n, 'w', code::PARSING_ERROR, f.seg, {});
            return;
        }
        for (auto it = faults.segErrors.begin(); it != faults.segErrors.end(); ++it) {
            if (it->first == f.seg) {
                std::uint16_t named = std::uint16_t(it->second);
                log("fault: RC_SEG_ERROR for segment %u naming %u", f.seg, named);
                fired("segment frame");
                // Naming an earlier segment rewinds the expected segment to it; naming a later one
                // leaves it as it is.
                if (named <= m_expectedSeg)
                    m_expectedSeg = named;
                {
                    std::lock_guard lock(m_mutex);
                    // The entry is removed from the shared faults, not from the local copy, so it
                    // fires once. A second identical listing fires on a later write.
                    auto& list = m_faults.segErrors;
                    auto found = std::find(list.begin(), list.end(), *it);
                    if (found != list.end())
                        list.erase(found);
                }
                answerFrame(n, 'w', code::SEG_ERROR, named, {});
                return;
            }
        }
        // A repeat of the last segment (its answer was lost) is written again and acknowledged.
        if (f.seg != m_expectedSeg && !(m_expectedSeg > 0 && f.seg == m_expectedSeg - 1)) {
            answerFrame(n, 'w', code::SEG_ERROR, std::uint16_t(m_expectedSeg), {});
            return;
        }
        const std::uint64_t offset = std::uint64_t(f.seg) * kBlockSize;
        // The last segment may be short: with a size of 2.5 blocks, segment 2 must carry half a
        // block of raw data.
        const std::uint64_t want = std::min<std::uint64_t>(kBlockSize, size - std::min(size, offset));
        // The raw size in the header must match exactly, and segments past the last block are
        // refused.
        if (f.seg >= m_blockCount || f.raw != want) {
            refuseMalformed(n, 'w', code::SIZE_ERROR, f.seg);
            return;
        }
        // The buffer gets at least one byte, so data() points at real storage even when want is 0.
        std::vector<std::uint8_t> raw(want ? want : 1);
        uLongf rawLen = uLongf(want);
        const auto inflateStart = Clock::now();
        int zrc = ::uncompress(raw.data(), &rawLen, f.payload.data(), uLong(f.payload.size()));
        {
            std::lock_guard lock(m_mutex);
            m_status.inflateMs += std::chrono::duration<double, std::milli>(Clock::now() - inflateStart).count();
        }
        // A zlib success is not enough; the inflated size must also equal the expected one.
        if (zrc != Z_OK || rawLen != want) {
            log("uncompress of segment %u: zlib %d, %lu of %llu bytes", f.seg, zrc,
                static_cast<unsigned long>(rawLen), static_cast<unsigned long long>(want));
            refuseMalformed(n, 'w', code::UNCOMPRESS_ERROR, f.seg);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            std::copy(raw.begin(), raw.begin() + long(want), m_flash.begin() + long(offset));
            // Completion needs every block written at least once, in any order. Repeats do not
            // count twice toward it, but they do in segmentsWritten.
            m_written[f.seg] = true;
            ++m_status.segmentsWritten;
            m_status.flashComplete
                = std::all_of(m_written.begin(), m_written.end(), [](bool w) { return w; });
        }
        changed();
        m_expectedSeg = std::uint32_t(f.seg) + 1;
        answerFrame(n, 'w', code::OK, f.seg, {});
        return;
    }

    // 'F'
    if (!setUp) {
        answerFrame(n, 'f', code::PARSING_ERROR, 0, {});
        return;
    }
    // The 50-byte finish body carries a CRC-32 of its first 46 bytes at 46; only those 46 bytes
    // are kept.
    if (f.body != 50 || crc32Of(f.payload.data(), 46) != readU32(&f.payload[46])) {
        refuseMalformed(n, 'f', code::PARSING_ERROR, 0);
        return;
    }
    // A finish is refused with SIZE_ERROR until every block is in.
    if (!complete) {
        log("finish before every segment was written");
        answerFrame(n, 'f', code::SIZE_ERROR, 0, {});
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_finishBody.assign(f.payload.begin(), f.payload.begin() + 46);
    }
    auto d1 = readDateRecord(&f.payload[16]);
    auto d2 = readDateRecord(&f.payload[39]);
    // %.16s limits each text field to 16 bytes, because the fields need no terminator.
    log("finish: text1 \"%.16s\" %04u-%02u-%02u %02u:%02u:%02u, text2 \"%.16s\" %04u-%02u-%02u "
        "%02u:%02u:%02u",
        reinterpret_cast<const char*>(&f.payload[0]), d1.year, d1.month, d1.day, d1.hour, d1.minute,
        d1.second, reinterpret_cast<const char*>(&f.payload[23]), d2.year, d2.month, d2.day, d2.hour,
        d2.minute, d2.second);
    // The flash file is written and the finish counted before the answer, so a resend after a lost
    // answer writes and counts again.
    writeFlashFile();
    {
        std::lock_guard lock(m_mutex);
        ++m_status.finishes;
    }
    changed();
    // An answer lost or spoilt on its way brings the request again.
    if (!answerFrame(n, 'f', code::OK, 0, {}))
        return;
    {
        // The modem boots its new software: back to the AT dialogue at its normal rate.
        std::lock_guard lock(m_mutex);
        m_status.mode = Mode::Normal;
        m_status.lineRate = m_opt.baud;
    }
    // Frame bytes still in the reader are dropped on the return to AT lines.
    m_reader.clear();
    changed();
}

void ModemSim::writeFlashFile()
{
    if (m_opt.flashPath.empty())
        return;
    std::vector<std::uint8_t> data = flash();
    // The image is written to a .part file and then renamed over the target, so the target never
    // holds a half-written image. On any failure the partial file is removed.
    std::string tmp = m_opt.flashPath + ".part";
    std::FILE* out = std::fopen(tmp.c_str(), "wb");
    bool ok = out && std::fwrite(data.data(), 1, data.size(), out) == data.size();
    if (out)
        ok = (std::fclose(out) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), m_opt.flashPath.c_str()) != 0) {
        log("cannot write flash file %s", m_opt.flashPath.c_str());
        std::remove(tmp.c_str());
        return;
    }
    log("flash written: %s, %zu bytes", m_opt.flashPath.c_str(), data.size());
}

} // namespace modemsim
