#pragma once
// A set of auto-reset events that one thread waits on together: the wait returns the
// lowest signalled index and resets only that event.
#include <condition_variable>
#include <mutex>
#include <vector>

class EventGroup {
public:
    explicit EventGroup(int count)
        : m_set(static_cast<size_t>(count), false)
    {
    }

    void Set(int index)
    {
        {
            std::lock_guard lock(m_mutex);
            m_set.at(static_cast<size_t>(index)) = true;
        }
        m_cv.notify_all();
    }

    int WaitAny()
    {
        std::unique_lock lock(m_mutex);
        int index = -1;
        m_cv.wait(lock, [&] {
            for (size_t i = 0; i < m_set.size(); ++i) {
                if (m_set[i]) {
                    index = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        m_set[static_cast<size_t>(index)] = false;
        return index;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<bool> m_set;
};
