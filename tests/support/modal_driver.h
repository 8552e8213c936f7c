#pragma once
// Acts once on a modal dialog that the code under test runs in an event loop of its own
// below the test's: a timer, which that loop also serves, finds the shown dialog.
#include <QApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <functional>

template <class Dialog>
class ModalDriver : public QObject {
public:
    using Action = std::function<void(Dialog*)>;
    explicit ModalDriver(Action action, int timeoutMs = 10000) : m_action(std::move(action)), m_timeoutMs(timeoutMs)
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
        m_deadline.start();
    }
    bool acted() const { return m_acted; }

private:
    void poll()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<Dialog*>(w);
            if (d && d->isVisible() && !m_acted) {
                m_acted = true;
                m_timer.stop();
                m_action(d);
                return;
            }
        }
        if (m_deadline.elapsed() > m_timeoutMs)
            m_timer.stop();
    }

    Action m_action;
    int m_timeoutMs;
    QTimer m_timer;
    QElapsedTimer m_deadline;
    bool m_acted = false;
};
