#pragma once
// How many file descriptors the process holds: what a leak of ports or events shows in.
#include <dirent.h>

inline int OpenDescriptorCount()
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(dir))
            n += e->d_name[0] != '.';
        ::closedir(dir);
        --n; // the one opendir holds
    }
    return n;
}
