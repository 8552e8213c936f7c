#pragma once
// What the threads of a process group are doing, read from /proc: how often each has been
// put on a CPU so far, and whether one is runnable now.
#include <sys/types.h>

#include <map>

struct GroupActivity {
    std::map<pid_t, unsigned long long> runs; // by thread: times it was put on a CPU
    bool runnable = false; // a thread runs or waits for the CPU or the disk
};

GroupActivity ReadGroupActivity(pid_t group);

// Whether nothing of the group ran, waited to run, came or went between two readings.
bool IdleBetween(const GroupActivity& before, const GroupActivity& after);
