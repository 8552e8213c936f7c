/*
 * The constructor's hook records boxes for the recorder's lifetime; readers get copies taken under
 * the mutex, so they can read while other threads are still showing boxes.
 */
#pragma once
// Answers every message box with OK and records it, from whichever thread showed it.
#include "platform/messagebox.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

class BoxRecorder {
public:
    struct Box {
        QString text;
        QString caption;
        UINT type;
    };
    BoxRecorder()
    {
        platform::SetMessageBoxHook([this](const QString& text, const QString& caption, UINT type) {
            std::lock_guard lock(m_mutex);
            m_boxes.push_back({ text, caption, type });
            return IDOK;
        });
    }
    // The hook captures this, so it is replaced with an empty one before the recorder goes away.
    ~BoxRecorder() { platform::SetMessageBoxHook({}); }
    std::vector<Box> boxes() const
    {
        std::lock_guard lock(m_mutex);
        return m_boxes;
    }
    QStringList texts() const
    {
        QStringList list;
        // Loops over a copy, so the mutex is not held while the list is built.
        for (const Box& b : boxes())
            list << b.text;
        return list;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Box> m_boxes;
};
