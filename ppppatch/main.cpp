// brinewell-ppp-patch: adds "ipcp-max-failure 100" behind every "defaultroute" of a
// Brinewell terminal's /etc/ppp/call-pppd through adb.
#include "ppppatch/scriptpatchdlg.h"

#include <QApplication>

namespace {

// Runs the one window modally and ends with it.
class CScriptPatchApp {
public:
    BOOL InitInstance()
    {
        CScriptPatchDlg dlg;
        QApplication::setWindowIcon(dlg.m_hIcon);
        dlg.OnInitDialog();
        dlg.RunModal();
        dlg.DestroyWindow();
        return FALSE;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kPatchAppTitle));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
    QApplication::setOrganizationName(QStringLiteral("Orva"));
    CScriptPatchApp theApp;
    theApp.InitInstance();
    return 0;
}
