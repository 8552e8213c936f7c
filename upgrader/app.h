#pragma once
// The application object: runs the main window modally; the process ends when it closes.
#include "platform/wintypes.h"

inline constexpr char kUpgraderFileVersion[] = "0.1.1.0";

class CWQ3850UpgraderApp {
public:
    CWQ3850UpgraderApp() = default;
    virtual ~CWQ3850UpgraderApp() = default;

    // Needs the QApplication. Names the application and its settings, runs the main window
    // until the engine thread has ended, and returns FALSE: there is no loop of its own.
    virtual BOOL InitInstance();
};

extern CWQ3850UpgraderApp theApp;
