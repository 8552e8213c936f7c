#pragma once
// A real message box shown by another thread, answered by a click through its own window,
// as a user's click comes (so whatever modal window is open blocks it when it would block
// the user).
#include "platform/messagebox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <thread>

namespace threadbox {

inline QMessageBox* shownBox()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box && box->objectName() == QLatin1String(platform::kMessageBoxObjectName) && box->isVisible())
            return box;
    }
    return nullptr;
}

// Runs on the GUI thread (inside whatever loop is running): true when the box of another
// thread took the click. The box is answered in any case, so the thread can end.
inline bool ClickAnsweredBoxOfAnotherThread(int timeoutMs)
{
    std::atomic<int> answered { 0 };
    std::thread other([&] { answered = platform::MessageBox(nullptr, QStringLiteral("cable"), QStringLiteral("t"), MB_OK); });
    bool clicked = false;
    if (QTest::qWaitFor([] { return shownBox() != nullptr; }, timeoutMs)) {
        QMessageBox* box = shownBox();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, ok->mapTo(box, ok->rect().center()));
        clicked = QTest::qWaitFor([&] { return answered.load() == IDOK; }, timeoutMs);
    }
    if (QMessageBox* open = shownBox())
        open->button(QMessageBox::Ok)->click();
    other.join();
    return clicked;
}

} // namespace threadbox
