// box_probe owned|ownerless CAPTION TEXT: on an X display with a window manager, shows a
// program's window and then one box through platform::MessageBox the way the programs do
// (owned by that window on the GUI thread, or ownerless from another thread), waits until the
// window manager has framed and focused the box and has answered a request sent after that,
// prints what the X server holds and presses OK. Output, one line each: "owner X Y W H" (the
// window's frame), "frame X Y W H", "client X Y W H", "screen X Y W H" (work area), "sizes N"
// (how many sizes the box had once mapped), "needs N" (the client width its caption needs on
// the frame it got).
#include "platform/dialoglayout.h"
#include "platform/messagebox.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <utility>

namespace {

constexpr int kWaitMs = 60000;

xcb_connection_t* connection()
{
    return qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t atom(const char* name)
{
    const auto cookie = xcb_intern_atom(connection(), 0, static_cast<uint16_t>(strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(connection(), cookie, nullptr), &free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

xcb_window_t rootWindow() { return xcb_setup_roots_iterator(xcb_get_setup(connection())).data->root; }

bool hasProperty(xcb_window_t window, xcb_atom_t property)
{
    const auto cookie = xcb_get_property(connection(), 0, window, property, XCB_ATOM_ANY, 0, 0);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(connection(), cookie, nullptr), &free);
    return reply && reply->type != XCB_ATOM_NONE;
}

// The window's rectangle on the root, and the same for the window manager's frame around it
// (the ancestor that is a child of the root).
std::pair<QRect, QRect> clientAndFrame(xcb_window_t window)
{
    xcb_connection_t* c = connection();
    const xcb_window_t root = rootWindow();
    xcb_window_t top = window;
    for (;;) {
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr), &free);
        if (!tree || tree->parent == root || tree->parent == XCB_WINDOW_NONE)
            break;
        top = tree->parent;
    }
    const auto rect = [&](xcb_window_t w) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> g(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &free);
        std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&free)> at(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr), &free);
        if (!g || !at)
            return QRect();
        const int border = g->border_width;
        return QRect(at->dst_x - border, at->dst_y - border, g->width + 2 * border, g->height + 2 * border);
    };
    return { rect(window), rect(top) };
}

// Follows the box's window on the X connection: mapped, framed, focused, every size it has
// once mapped, and the window manager's answer to a title set again.
class Watcher : public QAbstractNativeEventFilter {
public:
    Watcher()
        : m_frameExtents(atom("_NET_FRAME_EXTENTS"))
        , m_wmName(atom("_NET_WM_NAME"))
        , m_visibleName(atom("_NET_WM_VISIBLE_NAME"))
    {
    }

    void watch(xcb_window_t window)
    {
        m_window = window;
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> g(
            xcb_get_geometry_reply(connection(), xcb_get_geometry(connection(), window), nullptr), &free);
        if (g)
            m_size = QSize(g->width, g->height);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t" || !m_window)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            if (e->window == m_window) {
                m_size = QSize(e->width, e->height);
                if (m_mapped)
                    m_sizes.insert({ e->width, e->height });
            }
            break;
        }
        case XCB_MAP_NOTIFY:
            if (reinterpret_cast<const xcb_map_notify_event_t*>(event)->window == m_window && !m_mapped) {
                m_mapped = true;
                m_sizes.insert({ m_size.width(), m_size.height() });
            }
            break;
        case XCB_FOCUS_IN:
            if (reinterpret_cast<const xcb_focus_in_event_t*>(event)->event == m_window)
                m_focused = true;
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (e->window != m_window)
                break;
            if (e->atom == m_frameExtents)
                m_framed = true;
            else if (e->atom == m_wmName && m_asked)
                m_titleSeen = true;
            else if (e->atom == m_visibleName && m_titleSeen)
                m_answered = true;
            break;
        }
        default:
            break;
        }
        return false;
    }

    bool ready() const { return m_mapped && m_framed && m_focused; }
    bool answered() const { return m_answered; }
    int sizes() const { return static_cast<int>(m_sizes.size()); }

    // A window manager handles requests in order: once it has answered the title set again,
    // it has handled everything the box asked before.
    void ask(const QString& title)
    {
        const QByteArray utf8 = title.toUtf8();
        m_asked = true;
        xcb_change_property(connection(), XCB_PROP_MODE_REPLACE, m_window, m_wmName, atom("UTF8_STRING"), 8,
            static_cast<uint32_t>(utf8.size()), utf8.constData());
        xcb_flush(connection());
    }

private:
    xcb_atom_t m_frameExtents;
    xcb_atom_t m_wmName;
    xcb_atom_t m_visibleName;
    xcb_window_t m_window = XCB_WINDOW_NONE;
    QSize m_size;
    std::set<std::pair<int, int>> m_sizes;
    bool m_mapped = false;
    bool m_framed = false;
    bool m_focused = false;
    bool m_asked = false;
    bool m_titleSeen = false;
    bool m_answered = false;
};

void print(const char* what, const QRect& r)
{
    std::printf("%s %d %d %d %d\n", what, r.x(), r.y(), r.width(), r.height());
}

[[noreturn]] void fail(const char* why)
{
    std::fprintf(stderr, "box_probe: %s\n", why);
    std::fflush(stderr);
    std::_Exit(2);
}

// Waits, handling events, until done() holds; a minute at the most.
template <typename Done> void waitFor(const char* what, Done done)
{
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(kWaitMs);
    while (!done()) {
        if (!limit.isActive())
            fail(what);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
}

// Hands each widget that is being shown to a function, before the widget handles the show.
class ShowFilter : public QObject {
public:
    explicit ShowFilter(std::function<void(QWidget*)> shown)
        : m_shown(std::move(shown))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType())
            m_shown(static_cast<QWidget*>(watched));
        return false;
    }

private:
    std::function<void(QWidget*)> m_shown;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool owned = args.value(0) == QLatin1String("owned");
    const QString caption = args.value(1);
    const QString text = args.value(2);
    if (!app.nativeInterface<QNativeInterface::QX11Application>())
        fail("not on an X display");

    Watcher watcher;
    app.installNativeEventFilter(&watcher);
    {
        // The window manager claims the screen by this property of the root.
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(connection(), rootWindow(), XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection());
        waitFor("no window manager", [&] { return hasProperty(rootWindow(), check); });
    }

    QWidget owner;
    owner.setWindowTitle(QStringLiteral("owner"));
    owner.resize(480, 140);
    owner.show();
    waitFor("the owner was not framed",
        [&] { return owner.isActiveWindow() && !owner.windowHandle()->frameMargins().isNull(); });

    // The box's window is followed from its first show, before it is mapped.
    QWidget* box = nullptr;
    ShowFilter shows([&](QWidget* shown) {
        if (!box && shown->objectName() == QLatin1String(platform::kMessageBoxObjectName)) {
            box = shown;
            watcher.watch(static_cast<xcb_window_t>(box->winId()));
        }
    });
    app.installEventFilter(&shows);

    // Reads the box once the window manager is done with it, then presses OK.
    bool asked = false;
    bool done = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!box || !watcher.ready() || !box->isActiveWindow())
            return;
        if (!asked) {
            asked = true;
            watcher.ask(box->windowTitle());
        }
        if (!watcher.answered())
            return;
        poll.stop();
        print("owner", clientAndFrame(static_cast<xcb_window_t>(owner.winId())).second);
        const auto [client, frame] = clientAndFrame(static_cast<xcb_window_t>(box->winId()));
        print("frame", frame);
        print("client", client);
        print("screen", box->screen()->availableGeometry());
        std::printf("sizes %d\n", watcher.sizes());
        std::printf("needs %d\n", platform::CaptionClientWidth(box));
        std::fflush(stdout);
        static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        done = true;
    });
    poll.start(5);

    if (owned) {
        platform::MessageBox(&owner, text, caption, MB_OK | MB_ICONWARNING);
    } else {
        std::thread worker([&] { platform::MessageBox(nullptr, text, caption, MB_OK | MB_ICONWARNING); });
        waitFor("the box did not come", [&] { return done; });
        worker.join();
    }
    if (!done)
        fail("the box closed before it was read");
    return 0;
}
