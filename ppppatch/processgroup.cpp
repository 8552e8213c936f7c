#include "ppppatch/processgroup.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The numbered entries of a /proc folder: processes, or the threads of one.
template <typename F> void forEachNumbered(const QByteArray& folder, F f)
{
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
            f(folder + '/' + e->d_name, static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(dir);
}

// A small /proc file, NUL-terminated; false when its process is gone.
bool readSmall(const QByteArray& path, char (&text)[1024])
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    return true;
}

// State letter and process group from an entry's stat.
bool readStat(const QByteArray& entry, char& state, long& group)
{
    char text[1024];
    if (!readSmall(entry + "/stat", text))
        return false;
    // The program name before the state may hold blanks and parentheses of its own.
    const char* nameEnd = std::strrchr(text, ')');
    return nameEnd && std::sscanf(nameEnd + 1, " %c %*d %ld", &state, &group) == 2;
}

// How often the thread was put on a CPU, from schedstat; 0 where the kernel keeps no count.
unsigned long long readRuns(const QByteArray& entry)
{
    char text[1024];
    unsigned long long runNs = 0;
    unsigned long long waitNs = 0;
    unsigned long long runs = 0;
    if (!readSmall(entry + "/schedstat", text)
        || std::sscanf(text, "%llu %llu %llu", &runNs, &waitNs, &runs) != 3)
        return 0;
    return runs;
}

} // namespace

GroupActivity ReadGroupActivity(pid_t group)
{
    GroupActivity activity;
    forEachNumbered("/proc", [&](const QByteArray& process, pid_t) {
        char state = 0;
        long pgrp = 0;
        if (!readStat(process, state, pgrp) || pgrp != group)
            return;
        forEachNumbered(process + "/task", [&](const QByteArray& thread, pid_t tid) {
            char threadState = 0;
            long unused = 0;
            if (!readStat(thread, threadState, unused))
                return;
            activity.runnable = activity.runnable || threadState == 'R' || threadState == 'D';
            activity.runs[tid] = readRuns(thread);
        });
    });
    return activity;
}

bool IdleBetween(const GroupActivity& before, const GroupActivity& after)
{
    return !before.runnable && !after.runnable && before.runs == after.runs;
}
