#include "ppppatch/cmdrunner.h"

#include "ppppatch/patchlog.h"
#include "ppppatch/processgroup.h"

#include <QElapsedTimer>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Once the child has ended, a process it left behind (the adb server it may start) can
// still hold the write end; stop at the first quiet moment instead of waiting for it.
constexpr int kPollSliceMs = 50;

// Why the runner stopped the child, if it did.
enum class Stop { None, TimeLimit, OutputLimit };

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

pid_t spawn(const QStringList& words, int outFd)
{
    std::vector<QByteArray> storage;
    std::vector<char*> argv;
    for (const QString& w : words)
        storage.push_back(w.toLocal8Bit());
    for (QByteArray& b : storage)
        argv.push_back(b.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own, so that a stop reaches what the child leaves behind as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Whether the child has ended, leaving it unreaped: its pid, and with it the group id, stay
// ours until reap(), so a stop signalled before then cannot reach a process that took them.
// A child that is no longer ours (gone) counts as ended.
bool hasEnded(pid_t pid, bool& gone)
{
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
        return info.si_pid == pid;
    gone = errno != EINTR;
    return gone;
}

void reap(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

bool hasInput(int fd, int timeoutMs)
{
    pollfd p { fd, POLLIN, 0 };
    const int ready = ::poll(&p, 1, timeoutMs);
    return ready > 0 || (ready < 0 && errno == EINTR);
}

// Whether what the child left behind in its group stays quiet for one more slice: no output,
// and nothing of the group ran, waited to run, came or went. A process that is printing but
// that a busy machine does not let run shows no output for a while; that it waits for the
// CPU tells it from one that waits for work.
bool staysQuiet(pid_t group, int readFd, int sliceMs)
{
    const GroupActivity before = ReadGroupActivity(group);
    if (hasInput(readFd, sliceMs))
        return false;
    const GroupActivity after = ReadGroupActivity(group);
    // Output that came while the group was read is read first.
    return IdleBetween(before, after) && !hasInput(readFd, 0);
}

} // namespace

BOOL RunAdbCommand(CPatchLog& log, QString commandLine, QString& output, BOOL noRead, int timeoutMs)
{
    int fds[2] = { -1, -1 };
    const bool havePipe = ::pipe2(fds, O_CLOEXEC) == 0;
    int readFd = havePipe ? fds[0] : -1;
    int writeFd = havePipe ? fds[1] : ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    log.WriteLog(commandLine, LOG_CMD);

    const QStringList words = commandLine.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const pid_t pid = words.isEmpty() || writeFd < 0 ? -1 : spawn(words, writeFd);
    closeFd(writeFd);
    if (pid < 0) {
        closeFd(readFd);
        return FALSE;
    }

    output.clear();

    QElapsedTimer clock;
    clock.start();
    QByteArray collected;
    qint64 total = 0;
    bool exited = false;
    bool gone = false;
    Stop stop = Stop::None;
    char buffer[kAdbChunkSize + 1];
    while (readFd >= 0) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            stop = Stop::TimeLimit;
            break;
        }
        pollfd p { readFd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<qint64>(left, kPollSliceMs)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0) {
            std::memset(buffer, 0, sizeof buffer);
            // One byte beyond the limit tells that the output passes it.
            const qint64 wanted = std::min<qint64>(kAdbChunkSize, kAdbOutputLimit + 1 - total);
            const ssize_t n = ::read(readFd, buffer, static_cast<size_t>(wanted));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            total += n;
            if (!noRead)
                collected.append(buffer, n);
            if (total > kAdbOutputLimit) {
                stop = Stop::OutputLimit;
                collected.truncate(kAdbOutputLimit);
                break;
            }
            continue;
        }
        if (ready < 0)
            break;
        if (!exited) {
            exited = hasEnded(pid, gone);
            continue;
        }
        // A slice cut short by the time limit proves no quiet.
        if (gone || (left >= kPollSliceMs && staysQuiet(pid, readFd, kPollSliceMs)))
            break;
    }
    closeFd(readFd);

    if (!exited && stop == Stop::None) {
        // Pipe closed: the child is ending; give it the rest of the time limit.
        while (!(exited = hasEnded(pid, gone)) && clock.elapsed() < timeoutMs)
            ::usleep(10000);
        if (!exited)
            stop = Stop::TimeLimit;
    }
    if (stop != Stop::None && !gone)
        ::kill(-pid, SIGKILL);
    if (!gone)
        reap(pid);

    if (!noRead) {
        if (collected.isEmpty())
            log.WriteLog(QString(), LOG_RSP);
        for (qsizetype pos = 0; pos < collected.size(); pos += kAdbChunkSize) {
            const QByteArray chunk = collected.mid(pos, kAdbChunkSize);
            const qsizetype zero = chunk.indexOf('\0');
            const QString text = QString::fromLatin1(zero < 0 ? chunk : chunk.left(zero));
            log.WriteLog(text, LOG_RSP);
            output += text;
        }
    }
    switch (stop) {
    case Stop::None:
        return TRUE;
    case Stop::TimeLimit:
        log.WriteLog(QString::asprintf("No answer within %d ms, command stopped", timeoutMs), LOG_INFO);
        break;
    case Stop::OutputLimit:
        log.WriteLog(
            QString::asprintf("Answer cut after %d bytes, command stopped", kAdbOutputLimit), LOG_INFO);
        break;
    }
    return FALSE;
}
