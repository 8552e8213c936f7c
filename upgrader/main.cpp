// wq3850-upgrader: writes a firmware image to a WQ-3850 modem over its serial port.
#include "upgrader/app.h"

#include <QApplication>

CWQ3850UpgraderApp theApp;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    theApp.InitInstance();
    return 0;
}
