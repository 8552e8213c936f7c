#pragma once
// One helper for every message box. On the GUI thread the box is modal to its owner
// (a QWidget, or none). From any other thread it shows an ownerless box on the GUI thread
// and blocks only the calling thread until the box is dismissed.
#include "platform/wintypes.h"

#include <QString>

class QWidget;

namespace platform {

// type: MB_OK or MB_YESNO, OR'ed with one MB_ICON*; returns IDOK, IDYES or IDNO.
int MessageBox(QWidget* owner, const QString& text, const QString& caption, UINT type);

}  // namespace platform
