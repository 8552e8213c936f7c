// wq-soak: whole upgrades against the modem simulator with faults drawn from a seed.
//   wq-soak --seed N            one run in this process (replays a run exactly as drawn)
//   wq-soak --runs N [--first S] [--jobs J]
//                               N runs with the seeds S, S+1, ..., each in a process of its
//                               own, J at a time; exits 1 when any run broke the oracle
// --long-gaps lets some restarts keep the port away for up to 8 s; --logs DIR keeps the
// traffic and engine log of every broken run there.
#include "tools/soak/soak_run.h"

#include <QApplication>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// A child that outlives every bound of its own is killed.
constexpr auto kChildLimit = std::chrono::minutes(15);

// Command-line options. A seed of -1 means --seed was absent, which makes this process the driver.
struct Args {
    long long seed = -1;
    int runs = 0;
    unsigned long long first = 1;
    int jobs = 8;
    bool longGaps = false;
    std::string logs;
    std::string log; // this run's log (child)
};

bool parse(int argc, char** argv, Args& a)
{
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // An option that needs a value but comes last falls to the else branch and fails the
        // parse.
        const bool hasValue = i + 1 < argc;
        if (opt == "--long-gaps")
            a.longGaps = true;
        else if (opt == "--seed" && hasValue)
            a.seed = std::atoll(argv[++i]);
        else if (opt == "--runs" && hasValue)
            a.runs = std::atoi(argv[++i]);
        else if (opt == "--first" && hasValue)
            a.first = std::strtoull(argv[++i], nullptr, 0);
        else if (opt == "--jobs" && hasValue)
            a.jobs = std::max(1, std::atoi(argv[++i]));
        else if (opt == "--logs" && hasValue)
            a.logs = argv[++i];
        else if (opt == "--log" && hasValue)
            a.log = argv[++i];
        else
            return false;
    }
    // A seed or a positive run count is required. When both are given, main takes the single-run
    // path.
    return a.seed >= 0 || a.runs > 0;
}

int runChild(int argc, char** argv, const Args& a)
{
    // Children run without a display. A platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const soak::RunResult r = soak::runOnce(std::uint64_t(a.seed), a.longGaps, a.log);
    // The line starts "seed N end E …", which is the form lastLine and endOfLine in the driver
    // read back.
    std::printf("seed %lld end %s time %.1f s%s%s | %s | fired: %s\n", a.seed, r.end.c_str(), r.seconds,
        r.problems.empty() ? "" : " BROKEN: ", r.problems.c_str(), r.plan.c_str(),
        r.faults.empty() ? "none" : r.faults.c_str());
    std::fflush(stdout);
    // The exit status tells the driver whether the oracle broke.
    return r.problems.empty() ? 0 : 1;
}

struct Child {
    pid_t pid;
    unsigned long long seed;
    Clock::time_point started;
    std::string out, log;
};

Child spawn(const char* self, unsigned long long seed, const Args& a)
{
    // Output and log paths for each seed, under the logs directory.
    Child c { -1, seed, Clock::now(), a.logs + "/seed-" + std::to_string(seed) + ".out",
        a.logs + "/seed-" + std::to_string(seed) + ".log" };
    c.pid = ::fork();
    if (c.pid == 0) {
        // In the child, stdout and stderr go to the seed's .out file, then the process re-executes
        // itself as a one-seed run.
        const int fd = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const std::string s = std::to_string(seed);
        std::vector<const char*> args { self, "--seed", s.c_str(), "--log", c.log.c_str() };
        if (a.longGaps)
            args.push_back("--long-gaps");
        args.push_back(nullptr);
        ::execv(self, const_cast<char* const*>(args.data()));
        // Reached only when execv fails. _exit skips the atexit handlers and the stdio buffers
        // copied from the parent.
        _exit(127);
    }
    return c;
}

std::string lastLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line, last;
    // Only lines starting with "seed " count, and the last one wins, which is runChild's summary.
    while (std::getline(in, line))
        if (line.rfind("seed ", 0) == 0)
            last = line;
    return last;
}

std::string endOfLine(const std::string& line)
{
    std::istringstream in(line);
    // The fourth word is the end: "seed 7 end complete time …" gives "complete". A line too short
    // for it gives "crashed".
    std::string w, seed, endWord, end;
    in >> w >> seed >> endWord >> end;
    return end.empty() ? "crashed" : end;
}

// Reaps a finished or overdue child; its line goes to stdout, its counts into the tallies.
bool reap(Child& c, std::map<std::string, int>& ends, std::vector<std::string>& broken)
{
    int status = 0;
    // Past the limit the child is killed and then waited for blocking. Otherwise WNOHANG makes
    // waitpid return 0 while it still runs, so false keeps it in the list.
    const bool overdue = Clock::now() - c.started > kChildLimit;
    if (overdue)
        ::kill(c.pid, SIGKILL);
    if (::waitpid(c.pid, &status, overdue ? 0 : WNOHANG) != c.pid)
        return false;
    std::string line = lastLine(c.out);
    // A child that printed no summary gets a line made up here, ending "killed" if overdue, else
    // "crashed".
    if (line.empty())
        line = "seed " + std::to_string(c.seed) + " end " + (overdue ? "killed" : "crashed") + " BROKEN: exit status "
            + std::to_string(status);
    // Only a normal exit with status 0 passes. A signal or exit 1 counts as broken even with a
    // summary line.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ++ends[endOfLine(line)];
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // Files of passing runs are deleted, so the directory ends up holding only the broken runs'
    // logs.
    if (ok) {
        ::unlink(c.out.c_str());
        ::unlink(c.log.c_str());
    } else {
        broken.push_back(line);
    }
    return true;
}

int runDriver(const char* self, Args a)
{
    if (a.logs.empty()) {
        char tmpl[] = "/tmp/wq-soak-XXXXXX";
        // Falls back to the current directory when no temporary directory can be made.
        a.logs = ::mkdtemp(tmpl) ? tmpl : ".";
    } else {
        ::mkdir(a.logs.c_str(), 0700);
    }
    const auto t0 = Clock::now();
    std::map<std::string, int> ends;
    std::vector<std::string> broken;
    std::vector<Child> running;
    unsigned long long next = a.first;
    // last is exclusive: --first 5 --runs 3 runs seeds 5, 6 and 7.
    const unsigned long long last = a.first + unsigned(a.runs);
    while (next < last || !running.empty()) {
        // Tops the running set up to the job limit before polling.
        while (next < last && int(running.size()) < a.jobs)
            running.push_back(spawn(self, next++, a));
        bool any = false;
        for (std::size_t i = 0; i < running.size();) {
            if (reap(running[i], ends, broken)) {
                // After an erase, i stays put because the next child has moved into slot i.
                running.erase(running.begin() + long(i));
                any = true;
            } else {
                ++i;
            }
        }
        // The loop sleeps only when a whole pass reaped nothing, so finished children are replaced
        // without delay.
        if (!any)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60;
    std::printf("\n%d runs (seeds %llu to %llu) in %.1f min; ends:", a.runs, a.first, last - 1, minutes);
    for (const auto& [end, n] : ends)
        std::printf(" %s %d,", end.c_str(), n);
    std::printf(" broken %zu\n", broken.size());
    for (const std::string& b : broken)
        std::printf("BROKEN %s\n", b.c_str());
    if (!broken.empty())
        std::printf("logs of the broken runs: %s\n", a.logs.c_str());
    else
        ::rmdir(a.logs.c_str());
    return broken.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr, "usage: %s --seed N | --runs N [--first S] [--jobs J] [--long-gaps] [--logs DIR]\n",
            argv[0]);
        return 2;
    }
    if (a.seed >= 0)
        return runChild(argc, argv, a);
    // Children re-execute this same binary through /proc/self/exe, whatever argv[0] says.
    return runDriver("/proc/self/exe", a);
}
