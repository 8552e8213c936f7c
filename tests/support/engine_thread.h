#pragma once
// An engine thread with its worker, for fixtures that stand in for the upgrader window with
// a recorder.
#include "engine/port_setup.h"
#include "engine/upgrade_proc.h"
#include "engine/upgrade_worker.h"
#include "platform/registry.h"
#include "platform/resource.h"
#include "platform/window.h"
#include "tests/support/spin_until.h"
#include "tests/support/window_recorder.h"

#include <QPointer>
#include <gtest/gtest.h>

#include <utility>

class EngineThread {
protected:
    static constexpr int kEngineWaitMs = 10000;

    // Starts the thread and waits until its worker is up; the worker answers dlg.
    template <class Entry>
    void startEngine(WindowRecorder<Entry>& dlg, platform::RegistryView* registry, bool autoDelete = false,
                     PortSetupDialog dialog = {})
    {
        proc = new CUpgradeProc;
        proc->m_pDlg = dlg.hwnd();
        proc->m_pRegistry = registry;
        proc->m_portSetupDialog = std::move(dialog);
        proc->m_bAutoDelete = autoDelete;
        guard = proc;
        proc->resume();
        ASSERT_TRUE(dlg.messages.waitFor(WM_USER_WORKER_READY, 1, kEngineWaitMs));
        worker = proc->worker();
        ASSERT_NE(worker, nullptr);
        hwnd = worker->hwnd();
    }
    // Closes the worker window, waits for the thread to end and deletes the thread object
    // unless it deletes itself.
    void stopEngine()
    {
        if (guard && guard->isRunning()) {
            platform::PostMessage(hwnd, WM_CLOSE, 0, 0);
            EXPECT_TRUE(spinUntil([&] { return !guard || guard->isFinished(); }, kEngineWaitMs));
        }
        if (guard && !proc->m_bAutoDelete)
            delete proc;
    }

    CUpgradeProc* proc = nullptr;
    QPointer<CUpgradeProc> guard;
    CUpgradeWorker* worker = nullptr;
    platform::HWND hwnd = nullptr;
};
