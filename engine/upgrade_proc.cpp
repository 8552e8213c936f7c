#include "engine/upgrade_proc.h"

#include "engine/messages.h"
#include "engine/upgrade_worker.h"

#include <QCoreApplication>
#include <QEvent>

CUpgradeProc::CUpgradeProc()
{
    // finished is emitted while the thread is still winding down; let it end first.
    connect(this, &QThread::finished, this, [this] {
        if (m_bAutoDelete) {
            wait();
            deleteLater();
        }
    });
}

CUpgradeProc::~CUpgradeProc() = default;

CUpgradeWorker* CUpgradeProc::worker() const
{
    return static_cast<CUpgradeWorker*>(mainWindow());
}

bool CUpgradeProc::InitInstance()
{
    auto* worker = new CUpgradeWorker(m_pDlg, m_pRegistry ? *m_pRegistry : platform::SystemRegistry());
    setMainWindow(worker);
    worker->m_pDlg = m_pDlg;
    worker->m_portSetupDialog = m_portSetupDialog;
    platform::PostMessage(m_pDlg, WM_USER_WORKER_READY, 0, 0);
    return true;
}

int CUpgradeProc::ExitInstance()
{
    // A destroyed worker deletes itself later; let that happen before the window hears
    // that the engine has ended.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (platform::Window* wnd = mainWindow()) {
        setMainWindow(nullptr);
        delete wnd;
    }
    if (m_pDlg)
        platform::PostMessage(m_pDlg, WM_USER_WORKER_EXIT, 0, 0);
    return platform::UiThread::ExitInstance();
}
