#pragma once
// A pseudo-terminal pair: the slave side is the port under test, the test plays the peer
// on the master side, which does not block. Every master-side wait is bounded.
#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

struct PtyPair {
    static constexpr int kWaitMs = 5000;

    int master = -1;
    int slave = -1;
    QString name;

    // rawSlave: the slave starts in raw mode, so bytes pass before anyone configures it.
    explicit PtyPair(bool rawSlave = false)
    {
        char buf[128] = {};
        if (::openpty(&master, &slave, buf, nullptr, nullptr) != 0)
            return;
        name = QString::fromLocal8Bit(buf);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        if (rawSlave) {
            struct termios tio {};
            ::tcgetattr(slave, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(slave, TCSANOW, &tio);
        }
    }
    ~PtyPair()
    {
        CloseMaster();
        if (slave >= 0)
            ::close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0; }
    void CloseMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    bool Write(const std::string& bytes, int timeoutMs = kWaitMs) const
    {
        std::size_t done = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (!Await(POLLOUT, deadline))
                return false;
        }
        return true;
    }

    std::string Read(std::size_t n, int timeoutMs = kWaitMs) const
    {
        std::string out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[65536];
        while (out.size() < n) {
            const ssize_t got = ::read(master, buf, std::min(sizeof buf, n - out.size()));
            if (got > 0) {
                out.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (!Await(POLLIN, deadline))
                break;
        }
        return out;
    }

    // Reads until what came ends with tail, or the time is up.
    std::string ReadUntil(const std::string& tail, int timeoutMs = kWaitMs) const
    {
        std::string out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                break;
            out += Read(1, static_cast<int>(left));
        }
        return out;
    }

    bool WaitReadable(int timeoutMs = kWaitMs) const
    {
        pollfd p = { master, POLLIN, 0 };
        return ::poll(&p, 1, timeoutMs) == 1;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Polls the master for events until the deadline; false once the deadline has passed.
    bool Await(short events, Clock::time_point deadline) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p = { master, events, 0 };
        ::poll(&p, 1, static_cast<int>(left));
        return true;
    }
};
