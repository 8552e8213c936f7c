#include "platform/dialoglayout.h"

#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace platform {

namespace {

// Rounds to the nearest, as the dialog manager's MulDiv does.
int mulDiv(int number, int numerator, int denominator)
{
    const long long product = static_cast<long long>(number) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

constexpr int kTemplateDpi = 96;

std::optional<QMargins> g_frameOverride;

// A title bar holds an icon and three buttons, each about as wide as the bar is high, and
// leaves about as much again around the caption.
constexpr int kTitleBarSlots = 6;

// The frame that the window system reports for a top-level window (or the override); until
// a window manager has framed the window, none or a border without a title bar.
QMargins FrameExtents(const QWidget* window)
{
    if (g_frameOverride)
        return *g_frameOverride;
    const QWindow* handle = window->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

// Keeps a window's outer size while the window system's report of its frame changes.
class OuterSizeKeeper : public QObject {
public:
    static constexpr char kName[] = "platformOuterSize";

    explicit OuterSizeKeeper(QWidget* window)
        : QObject(window)
        , m_window(window)
    {
        setObjectName(QLatin1String(kName));
        window->installEventFilter(this);
    }

    void set(const QSize& outer, bool fixed)
    {
        m_outer = outer;
        m_fixed = fixed;
        apply();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::WindowActivate:
            // Once the user has resized the window the size is theirs.
            if (FrameExtents(m_window) != m_applied && m_window->size() == m_client)
                apply();
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void apply()
    {
        m_applied = FrameExtents(m_window);
        m_client = QSize(m_outer.width() - m_applied.left() - m_applied.right(),
                         m_outer.height() - m_applied.top() - m_applied.bottom());
        if (m_fixed)
            m_window->setFixedSize(m_client);
        else
            m_window->resize(m_client);
    }

    QWidget* m_window;
    QSize m_outer;
    bool m_fixed = false;
    QMargins m_applied;
    QSize m_client;
};

} // namespace

QFont DialogFont(int pointSize)
{
    // Close to the base units of the templates' faces: DejaVu Sans Condensed gives 6 x 13
    // at 8 pt, Cantarell 7 x 15 at 9 pt.
    QFont font(pointSize <= 8 ? QStringLiteral("DejaVu Sans Condensed") : QStringLiteral("Cantarell"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(mulDiv(pointSize, kTemplateDpi, 72));
    return font;
}

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    QString letters;
    for (char c = 'A'; c <= 'Z'; ++c)
        letters += QLatin1Char(c);
    for (char c = 'a'; c <= 'z'; ++c)
        letters += QLatin1Char(c);
    m_baseX = (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
    m_baseY = metrics.height();
}

int DialogUnits::x(int dlu) const { return mulDiv(dlu, m_baseX, 4); }

int DialogUnits::y(int dlu) const { return mulDiv(dlu, m_baseY, 8); }

QRect DialogUnits::rect(int x, int y, int cx, int cy) const { return QRect(this->x(x), this->y(y), this->x(cx), this->y(cy)); }

QSize DialogUnits::size(int cx, int cy) const { return QSize(x(cx), y(cy)); }

void SetOuterSize(QWidget* window, const QSize& outer, bool fixed)
{
    auto* keeper = window->findChild<OuterSizeKeeper*>(QLatin1String(OuterSizeKeeper::kName), Qt::FindDirectChildrenOnly);
    if (!keeper)
        keeper = new OuterSizeKeeper(window);
    keeper->set(outer, fixed);
}

void SetFrameExtentsOverride(std::optional<QMargins> frame) { g_frameOverride = frame; }

int CaptionClientWidth(const QWidget* window)
{
    const QFontMetrics title(QFontDatabase::systemFont(QFontDatabase::TitleFont));
    const QMargins frame = FrameExtents(window);
    // A frame whose top cannot hold a line of the title font has no title bar yet (the
    // window manager has not framed the window, or nothing draws one): allow a bar a little
    // taller than the font.
    const int titleBar = frame.top() >= title.height() ? frame.top() : title.height() + 4;
    const int needed = title.horizontalAdvance(window->windowTitle()) + kTitleBarSlots * titleBar;
    const QScreen* screen = window->screen();
    return screen ? std::min(needed, screen->availableGeometry().width() - frame.left() - frame.right()) : needed;
}

int RunModalLoop(QDialog* dialog)
{
    dialog->setWindowModality(dialog->parentWidget() ? Qt::WindowModal : Qt::NonModal);
    QPointer<QDialog> guard(dialog);
    QEventLoop loop;
    QObject::connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    dialog->show();
    if (dialog->isVisible())
        loop.exec(QEventLoop::DialogExec);
    return guard ? guard->result() : QDialog::Rejected;
}

} // namespace platform
