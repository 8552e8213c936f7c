#pragma once
// The traffic log window: a topmost tool window, hidden at start, with a read-only text
// control in which every entry is one timestamped, coloured line. It is a widget and lives
// on the GUI thread; the engine reaches it through its worker (see upgrade_worker.h).
//
// An entry is appended to the window's store, under a lock, by the thread that logs it,
// and the text control catches up from the store on the GUI thread in short slices, so a
// logging thread never waits for the GUI thread and the GUI thread never stalls on a burst.
#include "platform/log.h"
#include "platform/window.h"

#include <QMenu>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <mutex>

class QPlainTextEdit;

class CATLog : public QWidget {
    Q_OBJECT
public:
    static constexpr int IDD = 130;
    static constexpr int IDC_RICHEDIT = 1002;
    static constexpr int IDR_MENU = 131;
    static constexpr int ID_MENU_CLEAN = 32771;
    static constexpr int ID_MENU_EXIT = 32779;

    // While lines keep arriving the text control repaints at most this often.
    static constexpr int kRepaintMs = 30;
    // Longest run of the GUI thread spent moving entries from the store into the control.
    static constexpr int kCatchUpSliceMs = 4;

    // Placement of the window in screen pixels.
    static constexpr int kLeft = 0;
    static constexpr int kTop = 200;
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 700;

    // worker: the engine's worker window, which Esc and "&Exit" ask to hide the log.
    explicit CATLog(platform::HWND worker = nullptr, QWidget* parent = nullptr);
    ~CATLog() override;

    // Appends "[yyyy/mm/dd hh:mm:ss.mmm]" + prefix of the kind + text, plus a line end
    // when the text has none of its own. Any thread; the time is the time of this call,
    // and the entry is in the log when the call returns (the control shows it shortly).
    void AddLog(const QString& text, COLORREF colour, int kind);

    // Empties the log: the entries not yet shown and the control. GUI thread.
    void OnMenuClean();
    void OnMenuExit();

    // The text control, holding every entry appended so far. GUI thread.
    QPlainTextEdit* richEdit();
    // Entries appended but not yet in the text control. Any thread.
    qsizetype pendingEntries() const;
    QMenu* popup() const { return m_pPopup; }
    QAction* menuAction(int id) const;

    static QColor ColorFromColorref(COLORREF colour);
    // The entry text as AddLog writes it, for the given local time.
    static QString FormatEntry(const QDateTime& time, const QString& text, int kind);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QString text;
        COLORREF colour;
    };

    void RequestShowHide();
    void Repaint();
    // Moves entries from the store into the control: all of them, or for at most
    // kCatchUpSliceMs when sliced.
    void CatchUp(bool sliced);
    void OnCatchUpEvent();
    void Insert(const std::deque<Entry>& entries);

    platform::HWND m_hWorker;
    QPlainTextEdit* m_richEdit;
    QMenu m_menu;
    QMenu* m_pPopup = nullptr;
    // Lines arrive one per event; painting after each would cost far more than the line.
    QTimer m_repaintTimer;
    int m_nPendingScroll = 0;

    QTimer m_catchUpTimer;

    mutable std::mutex m_storeMutex;
    std::deque<Entry> m_store;       // guarded by m_storeMutex
    bool m_bCatchUpPosted = false;  // a catch-up is scheduled; guarded by m_storeMutex
};
