/*
 * Sets the application's identity from the string-table title, the file version and the generated
 * icon, then runs the main window until it ends and returns FALSE.
 */
#include "upgrader/app.h"

#include "upgrader/strings.h"
#include "upgrader/upgrader_dlg.h"

#include <QApplication>

BOOL CWQ3850UpgraderApp::InitInstance()
{
    // The settings live under "Orva" and the application title.
    QString title;
    LoadStringId(AFX_IDS_APP_TITLE, &title);
    QApplication::setOrganizationName(QStringLiteral("Orva"));
    QApplication::setApplicationName(title);
    QApplication::setApplicationVersion(QString::fromLatin1(kUpgraderFileVersion));
    QApplication::setDesktopFileName(QStringLiteral("wq3850-upgrader"));
    QApplication::setWindowIcon(UpgraderIcon());

    CWQ3850UpgraderDlg dlg;
    dlg.DoModal();
    return FALSE;
}
