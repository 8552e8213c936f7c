#pragma once
// Runs this thread's event loop until pred holds or the time is up; unlike a sleeping
// wait it keeps serving calls from other threads into this one.
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <functional>

inline bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 10000)
{
    if (pred())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    poll.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return pred();
}
