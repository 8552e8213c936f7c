#pragma once
// A driver whose open or close hangs until the test lets it go, and that tells when it has
// got there and when it has closed; and the serial object's driver seams, for tests that
// hold the open of an object they do not construct (the engine's).
#include "serial/com.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <cerrno>
#include <fcntl.h>

struct DriverGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int opens = 0;
    int heldOpens = 1 << 30; // opens beyond these many pass at once
    int closes = 0;
    // Held at most this long, so that a wrong wait for the driver shows as a slow call.
    int holdLimitMs = 8000;
    void Release()
    {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    bool WaitOpens(int n, int timeoutMs)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return opens >= n; });
    }
    bool WaitClosed(int n, int timeoutMs)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closes >= n; });
    }
    void Hold(std::unique_lock<std::mutex>& lock)
    {
        cv.wait_for(lock, std::chrono::milliseconds(holdLimitMs), [&] { return open; });
    }
};

struct ComSeams : CCom {
    using OpenDevice = std::function<int(const char* path, int flags)>;
    static OpenDevice& openDevice(CCom& com) { return com.*(&ComSeams::m_openDevice); }
};

// An open that hangs in the gate (only for heldPath when one is given), then returns what
// outcome makes of the real open's descriptor (by default that descriptor, with its error).
inline ComSeams::OpenDevice HeldOpen(const std::shared_ptr<DriverGate>& gate, const QByteArray& heldPath = {},
    std::function<int(int fd)> outcome = {})
{
    return [gate, heldPath, outcome](const char* path, int flags) {
        const int fd = ::open(path, flags);
        const int openError = errno;
        if (!heldPath.isEmpty() && heldPath != path)
            return fd;
        std::unique_lock lock(gate->m);
        const bool hold = gate->opens < gate->heldOpens;
        ++gate->opens;
        gate->cv.notify_all();
        if (hold)
            gate->Hold(lock);
        if (hold && outcome)
            return outcome(fd);
        errno = openError;
        return fd;
    };
}
