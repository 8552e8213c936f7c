/*
 * Shows log entries as timestamped, coloured lines in a read-only text control, moving them there
 * from a store that any thread may append to. AddLog formats an entry and pushes it onto m_store
 * under m_storeMutex. When m_bCatchUpPosted was clear, it also queues one OnCatchUpEvent. CatchUp
 * then moves the store into the control on the GUI thread in batches of 64, and reschedules itself
 * through a zero-interval timer when a slice runs out. Insert turns widget updates off and starts
 * the single-shot repaint timer, so Repaint re-enables them and applies the accumulated scroll
 * once per burst.
 */
#include "engine/atlog.h"

#include "engine/messages.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

#include <iterator>
#include <utility>

CATLog::CATLog(platform::HWND worker, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint), m_hWorker(worker)
{
    setWindowTitle(QStringLiteral("Dialog"));
    setGeometry(kLeft, kTop, kWidth, kHeight);

    // Created as a child, so the widget deletes it; the size set below works out to 390 x 643
    // pixels with integer division.
    m_richEdit = new QPlainTextEdit(this);
    m_richEdit->setObjectName(QStringLiteral("richEdit1002"));
    // 260 x 396 dialog units of an "MS Shell Dlg" 8 template.
    m_richEdit->setGeometry(0, 0, 260 * 6 / 4, 396 * 13 / 8);
    m_richEdit->setReadOnly(true);
    m_richEdit->setUndoRedoEnabled(false);
    m_richEdit->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_richEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The control's own context menu is off so that the right-button release handled in
    // eventFilter can show m_menu instead.
    m_richEdit->setContextMenuPolicy(Qt::NoContextMenu);

    QMenu* sub = m_menu.addMenu(QStringLiteral("Menu"));
    QAction* clean = sub->addAction(QStringLiteral("&Clean"));
    // The command id is kept in the action's data so that menuAction can find the action by it.
    clean->setData(ID_MENU_CLEAN);
    connect(clean, &QAction::triggered, this, &CATLog::OnMenuClean);
    QAction* exit = sub->addAction(QStringLiteral("&Exit"));
    exit->setData(ID_MENU_EXIT);
    connect(exit, &QAction::triggered, this, &CATLog::OnMenuExit);

    m_repaintTimer.setSingleShot(true);
    m_repaintTimer.setInterval(kRepaintMs);
    connect(&m_repaintTimer, &QTimer::timeout, this, &CATLog::Repaint);
    m_catchUpTimer.setSingleShot(true);
    m_catchUpTimer.setInterval(0);
    connect(&m_catchUpTimer, &QTimer::timeout, this, &CATLog::OnCatchUpEvent);

    // Keys reach the focused text control and clicks reach its viewport, so all three objects are
    // watched for Esc and the right button.
    installEventFilter(this);
    m_richEdit->installEventFilter(this);
    m_richEdit->viewport()->installEventFilter(this);
}

CATLog::~CATLog() = default;

QColor CATLog::ColorFromColorref(COLORREF colour)
{
    // COLORREF keeps red in the low byte, then green, then blue; 0x0000FF gives pure red.
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

QString CATLog::FormatEntry(const QDateTime& time, const QString& text, int kind)
{
    const QDate d = time.date();
    const QTime t = time.time();
    QString entry = QString::asprintf("[%04d/%02d/%02d %02d:%02d:%02d.%03ld]", d.year(), d.month(), d.day(),
                                      t.hour(), t.minute(), t.second(), static_cast<long>(t.msec()));
    switch (kind) {
    case LOG_KIND_TX: entry += QLatin1String("T: "); break;
    case LOG_KIND_RX: entry += QLatin1String("R: "); break;
    case LOG_KIND_MSG: entry += QLatin1Char(' '); break;
    default: break;
    }
    entry += text;
    // A line end is added only when the text has no CR or LF anywhere, so a text with one inside
    // but not at its end gets none.
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        entry += QLatin1Char('\n');
    return entry;
}

void CATLog::AddLog(const QString& text, COLORREF colour, int kind)
{
    QString entry = FormatEntry(QDateTime::currentDateTime(), text, kind);
    // The text control breaks lines at CR and at LF; a CR LF pair is one line end.
    entry.replace(QLatin1String("\r\n"), QLatin1String("\n"));

    bool post = false;
    {
        std::lock_guard lock(m_storeMutex);
        m_store.push_back(Entry{std::move(entry), colour});
        // std::exchange sets the flag and returns its old value, so in a burst of calls only the
        // first posts a catch-up until OnCatchUpEvent clears the flag.
        post = !std::exchange(m_bCatchUpPosted, true);
    }
    if (post)
        QMetaObject::invokeMethod(this, &CATLog::OnCatchUpEvent, Qt::QueuedConnection);
}

qsizetype CATLog::pendingEntries() const
{
    std::lock_guard lock(m_storeMutex);
    return static_cast<qsizetype>(m_store.size());
}

QPlainTextEdit* CATLog::richEdit()
{
    // Unsliced, so every entry logged before this call is in the control when it is returned.
    CatchUp(false);
    return m_richEdit;
}

void CATLog::OnCatchUpEvent()
{
    {
        std::lock_guard lock(m_storeMutex);
        // Cleared before catching up so that an AddLog during the slice can post again; CatchUp
        // sets the flag itself when it leaves entries behind.
        m_bCatchUpPosted = false;
    }
    CatchUp(true);
}

void CATLog::CatchUp(bool sliced)
{
    // Entries are taken in small batches so that the store's lock is held only briefly.
    constexpr size_t kBatch = 64;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        std::deque<Entry> batch;
        {
            std::lock_guard lock(m_storeMutex);
            if (m_store.empty())
                return;
            // Up to 64 entries are taken by swapping the whole deque; from a larger store the
            // first 64 are moved out in order. For 150 entries the batches are 64, 64 and 22.
            if (m_store.size() <= kBatch) {
                batch.swap(m_store);
            } else {
                const auto end = m_store.begin() + static_cast<std::ptrdiff_t>(kBatch);
                batch.assign(std::make_move_iterator(m_store.begin()), std::make_move_iterator(end));
                m_store.erase(m_store.begin(), end);
            }
        }
        Insert(batch);
        // The time is checked only after a batch, so each slice moves at least one batch.
        if (sliced && clock.elapsed() >= kCatchUpSliceMs)
            break;
    }
    // The rest follows from a zero timer rather than a posted event: timers that fell due
    // during this slice (and the input and paints waiting now) run before the next one.
    bool schedule = false;
    {
        std::lock_guard lock(m_storeMutex);
        schedule = !m_store.empty() && !std::exchange(m_bCatchUpPosted, true);
    }
    if (schedule)
        m_catchUpTimer.start();
}

void CATLog::Insert(const std::deque<Entry>& entries)
{
    // Updates stay off from the first insert until Repaint, at most kRepaintMs later, so a burst
    // paints once.
    if (!m_repaintTimer.isActive()) {
        setUpdatesEnabled(false);
        m_repaintTimer.start();
    }

    // The edit block makes the whole batch a single document change at the end of the text.
    QTextCursor cursor(m_richEdit->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    QTextCharFormat format;
    for (const Entry& entry : entries) {
        format.setForeground(ColorFromColorref(entry.colour));
        cursor.insertText(entry.text, format);
    }
    cursor.endEditBlock();

    // Each entry scrolls the view down by one line; the steps are made at the repaint.
    m_nPendingScroll += static_cast<int>(entries.size());
}

void CATLog::Repaint()
{
    setUpdatesEnabled(true);
    QScrollBar* bar = m_richEdit->verticalScrollBar();
    // The bar moves by one step per entry inserted since the last repaint; 5 entries with a step
    // of 1 move it by 5.
    bar->setValue(bar->value() + m_nPendingScroll * bar->singleStep());
    m_nPendingScroll = 0;
}

QAction* CATLog::menuAction(int id) const
{
    const QList<QAction*> subs = m_menu.actions();
    // Only the first top-level entry, the "Menu" submenu, is searched; nullptr when it is missing
    // or no action carries the id.
    if (subs.isEmpty() || !subs.first()->menu())
        return nullptr;
    for (QAction* action : subs.first()->menu()->actions()) {
        if (action->data().toInt() == id)
            return action;
    }
    return nullptr;
}

void CATLog::OnMenuClean()
{
    {
        std::lock_guard lock(m_storeMutex);
        // Entries still waiting in the store are dropped too, so none of them appears after the
        // clean.
        m_store.clear();
    }
    m_richEdit->setPlainText(QString());
    m_nPendingScroll = 0;
}

void CATLog::OnMenuExit()
{
    RequestShowHide();
}

void CATLog::RequestShowHide()
{
    if (m_hWorker)
        platform::PostMessage(m_hWorker, WM_USER_LOG_WND_CTRL, 0, LOG_WND_SHOW_HIDE);
}

bool CATLog::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            RequestShowHide();
            return true;
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::RightButton) {
            const QList<QAction*> subs = m_menu.actions();
            // The popup shown last is kept for popup(). A right-button release is consumed even
            // when there is no submenu to show.
            m_pPopup = subs.isEmpty() ? nullptr : subs.first()->menu();
            if (m_pPopup)
                m_pPopup->popup(mouse->globalPosition().toPoint());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
