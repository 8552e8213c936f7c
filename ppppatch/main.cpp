// brinewell-ppp-patch: adds "ipcp-max-failure 100" behind every "defaultroute" of a
// Brinewell terminal's /etc/ppp/call-pppd through adb.
#include "ppppatch/scriptpatchdlg.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kPatchAppTitle));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
    QApplication::setOrganizationName(QStringLiteral("Orva"));

    CScriptPatchDlg dlg;
    QApplication::setWindowIcon(dlg.m_hIcon);
    dlg.OnInitDialog();
    dlg.exec();
    dlg.DestroyWindow();
    return 0;
}
