#pragma once
// One helper for every message box. On the GUI thread the box is modal to its owner
// (a QWidget), or application-modal without one. From any other thread it shows an
// ownerless, non-modal box on the GUI thread (the other windows keep working) and blocks
// only the calling thread until the box is dismissed; meanwhile that thread still handles
// messages sent to its own windows.
#include "platform/wintypes.h"

#include <QString>
#include <functional>

class QWidget;

namespace platform {

// The objectName of every box, so tests can find it among the top-level widgets.
inline constexpr char kMessageBoxObjectName[] = "platformMessageBox";

// type: MB_OK or MB_YESNO, OR'ed with one MB_ICON*; returns IDOK, IDYES or IDNO.
// A box closed without a button (or one that cannot be shown) answers IDOK, or IDNO
// for MB_YESNO.
int MessageBox(QWidget* owner, const QString& text, const QString& caption, UINT type);

// When set, MessageBox calls the hook on the caller's thread instead of showing a box and
// returns its answer. An empty function removes the hook. For tests.
using MessageBoxHook = std::function<int(const QString& text, const QString& caption, UINT type)>;
void SetMessageBoxHook(MessageBoxHook hook);

} // namespace platform
