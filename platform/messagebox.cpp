#include "platform/messagebox.h"

#include "platform/dialoglayout.h"
#include "platform/window.h"

#include <QApplication>
#include <QEventLoop>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>

#include <atomic>
#include <mutex>

namespace platform {

namespace {

constexpr UINT MB_TYPEMASK = 0x0F;
constexpr UINT MB_ICONMASK = 0xF0;
constexpr UINT WM_SHOW_BOX = WM_USER + 1;

std::mutex g_hookMutex;
MessageBoxHook g_hook;

// The GUI thread's window that shows the boxes of other threads; requests reach it as
// sent messages, so a GUI thread that is itself waiting in a send still shows them.
std::atomic<HWND> g_boxWindow { nullptr };

struct BoxRequest {
    const QString* text;
    const QString* caption;
    UINT type;
    detail::PendingResult result;
};

bool isYesNo(UINT type) { return (type & MB_TYPEMASK) == MB_YESNO; }

int defaultAnswer(UINT type) { return isYesNo(type) ? IDNO : IDOK; }

// Qt sizes a box by its text and leaves a fixed 50 px beside the caption, too little for a
// window manager's buttons: the window manager then cuts the caption.
class Box : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    bool event(QEvent* event) override
    {
        // QMessageBox sizes itself again on every layout request; once the box is on its way
        // to the screen it keeps its size, since a window manager that is framing a window
        // it is asked to resize may put it anywhere.
        if (event->type() == QEvent::LayoutRequest && m_shown)
            return QDialog::event(event);
        const bool handled = QMessageBox::event(event);
        if (event->type() == QEvent::Show) {
            // QMessageBox sizes itself when it is shown, before the window system maps it,
            // and the dialog places itself by that size; the box is widened then and goes
            // again where its own size puts it.
            fitCaption();
            if (!event->spontaneous() && !testAttribute(Qt::WA_Moved)) {
                adjustPosition(parentWidget());
                setAttribute(Qt::WA_Moved, false);
            }
            m_shown = true;
        }
        return handled;
    }

private:
    void fitCaption()
    {
        // By the size the box asks for (QMessageBox asks only once shown), never the one it
        // has now. Before the box is mapped no frame is known, so the caption's room rests on
        // the title bar allowance, the same for every box.
        if (!isVisible())
            return;
        const int needed = CaptionClientWidth(this);
        if (minimumWidth() >= needed)
            return;
        const QLayout* grid = layout();
        setFixedSize(needed,
            grid->hasHeightForWidth() ? grid->totalHeightForWidth(needed)
                                      : grid->totalMinimumSize().height());
    }

    bool m_shown = false;
};

QMessageBox* makeBox(QWidget* owner, const QString& text, const QString& caption, UINT type)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
        icon = QMessageBox::Critical;
        break;
    case MB_ICONQUESTION:
        icon = QMessageBox::Question;
        break;
    case MB_ICONWARNING:
        icon = QMessageBox::Warning;
        break;
    case MB_ICONINFORMATION:
        icon = QMessageBox::Information;
        break;
    default:
        break;
    }
    const auto buttons = isYesNo(type) ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
    auto* box = new Box(icon, caption, text, buttons, owner);
    box->setObjectName(QLatin1String(kMessageBoxObjectName));
    // The window system names a window with an empty title after the program; a blank
    // title shows none.
    if (caption.isEmpty())
        box->setWindowTitle(QStringLiteral(" "));
    box->setDefaultButton(isYesNo(type) ? QMessageBox::Yes : QMessageBox::Ok);
    return box;
}

int answerOf(QMessageBox* box, UINT type)
{
    switch (box->standardButton(box->clickedButton())) {
    case QMessageBox::Ok:
        return IDOK;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return defaultAnswer(type);
    }
}

bool haveWidgets() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

class BoxWindow : public Window {
public:
    explicit BoxWindow(QObject* parent)
        : Window(parent)
    {
        on(WM_SHOW_BOX, [](WPARAM wParam, LPARAM) -> LRESULT {
            show(*reinterpret_cast<BoxRequest*>(wParam));
            return 1;
        });
    }

private:
    static void show(BoxRequest& req)
    {
        QMessageBox* box = makeBox(nullptr, *req.text, *req.caption, req.type);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        const detail::PendingResult result = req.result;
        const UINT type = req.type;
        QObject::connect(
            box, &QDialog::finished, box, [box, result, type] { result.complete(answerOf(box, type)); });
        QObject::connect(box, &QObject::destroyed, [result, type] { result.complete(defaultAnswer(type)); });
        box->show();
        // Inside a send of its own the GUI thread runs no event loop until that send
        // returns, so the box gets one here.
        if (detail::SendWaitDepth() > 0 && !result.isComplete()) {
            QEventLoop loop;
            QObject::connect(box, &QDialog::finished, &loop, &QEventLoop::quit);
            QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
};

void createBoxWindow()
{
    auto* wnd = new BoxWindow(QCoreApplication::instance());
    g_boxWindow = wnd->hwnd();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(createBoxWindow)

int MessageBox(QWidget* owner, const QString& text, const QString& caption, UINT type)
{
    MessageBoxHook hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_hook;
    }
    if (hook)
        return hook(text, caption, type);

    if (!haveWidgets())
        return defaultAnswer(type);

    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        QMessageBox* box = makeBox(owner, text, caption, type);
        QPointer<QMessageBox> guard(box);
        box->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
        box->exec();
        if (!guard)
            return defaultAnswer(type);
        const int answer = answerOf(box, type);
        delete box;
        return answer;
    }

    BoxRequest req { &text, &caption, type, detail::PendingResult() };
    if (SendMessage(g_boxWindow.load(), WM_SHOW_BOX, reinterpret_cast<WPARAM>(&req), 0) == 0)
        return defaultAnswer(type);
    return static_cast<int>(req.result.wait());
}

void SetMessageBoxHook(MessageBoxHook hook)
{
    std::lock_guard lock(g_hookMutex);
    g_hook = std::move(hook);
}

} // namespace platform
