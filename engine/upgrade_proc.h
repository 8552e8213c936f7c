#pragma once
// The engine thread: a thread with its own message loop whose main window is the worker.
#include "engine/port_setup.h"
#include "platform/registry.h"
#include "platform/window.h"

class CUpgradeWorker;

class CUpgradeProc : public platform::UiThread {
    Q_OBJECT
public:
    CUpgradeProc();
    ~CUpgradeProc() override;

    // The worker, once InitInstance has made it; null before and after the thread runs.
    CUpgradeWorker* worker() const;

    // The upgrader window; stored before resume().
    platform::HWND m_pDlg = nullptr;
    // The registry the worker reads; null for this machine's.
    platform::RegistryView* m_pRegistry = nullptr;
    // The port setup dialog the worker runs; stored before resume().
    PortSetupDialog m_portSetupDialog;
    // When set, the thread object deletes itself (on the thread that owns it) after the
    // thread has ended.
    bool m_bAutoDelete = true;

protected:
    bool InitInstance() override;
    int ExitInstance() override;
};
