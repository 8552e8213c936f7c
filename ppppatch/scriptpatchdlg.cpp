/*
 * Builds the patch window and the about box, and ties the window to the patch sequence and its
 * log. The constructor lays out widgets in dialog units and routes the sequence thread's requests
 * through window messages: log appends and button enabling are sent, so the thread waits until the
 * window's thread has handled them, while the end notice is posted. OnInitDialog must run once
 * before use: it starts the thread, opens the log file and writes the Start entry. DestroyWindow,
 * reached from closing or the destructor, stops the thread while still serving its messages, then
 * writes the End entry and closes the file.
 */
#include "ppppatch/scriptpatchdlg.h"

#include "platform/dialoglayout.h"
#include "platform/messagebox.h"

#include <QAction>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

namespace {

// The string behind wParam lives on the sending thread's stack only during the call, which is why
// appends are sent and never posted.
constexpr UINT WM_PATCH_APPEND_LOG = WM_USER + 0x100; // wParam: const QString*
constexpr UINT WM_PATCH_ENABLE_START = WM_USER + 0x101;
// Posted as the thread's last act; it only quits the loop that DestroyWindow waits in.
constexpr UINT WM_PATCH_SEQUENCE_ENDED = WM_USER + 0x102;

// Order of the six value statics in m_staticValue; their rectangles in kValueRects go by ascending
// id and are found as (id - 1013) / 2.
constexpr int kValueStaticIds[6] = { 1017, 1023, 1013, 1019, 1015, 1021 };

struct StaticText {
    const char* text;
    int x, y, w, h;
};
constexpr StaticText kInstructions[] = {
    { "1. Turn on Brinewell", 9, 11, 61, 8 },
    { "2. Connect your PC to Brinewell using micro USB cable", 9, 23, 168, 8 },
    { "3. Check the Android ADB Interface in Device Manager", 9, 34, 173, 8 },
    { "4.", 9, 46, 8, 8 },
};

struct DluRect {
    int x, y, w, h;
};
// Value statics 1013, 1015, 1017, 1019, 1021, 1023.
constexpr DluRect kValueRects[6] = {
    { 85, 23, 74, 17 },
    { 85, 25, 77, 17 },
    { 86, 22, 77, 17 },
    { 88, 24, 77, 17 },
    { 87, 25, 74, 17 },
    { 82, 23, 76, 17 },
};

constexpr int kIconSize = 32;

// Draws the icon at four sizes so each use can take a near match; at 16 pixels the corner radius
// is 16/6, about 2.7, and the letter is 16*2/3 = 10 pixels.
QIcon makeIcon()
{
    QIcon icon;
    for (int size : { 16, 24, 32, 48 }) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0x1E, 0x5A, 0x96));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(0, 0, size, size), size / 6.0, size / 6.0);
        p.setPen(Qt::white);
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(size * 2 / 3);
        p.setFont(f);
        p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("P"));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

} // namespace

CAboutDlg::CAboutDlg(const QIcon& icon, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint)
{
    setWindowTitle(QStringLiteral("brinewell-ppp-patch info"));
    setFont(platform::DialogFont(kTemplatePointSize));
    const platform::DialogUnits dlu(font());
    setFixedSize(dlu.size(170, 62));
    // An icon static takes the size of its icon.
    auto* iconLabel = new QLabel(this);
    iconLabel->setObjectName(QStringLiteral("icon"));
    iconLabel->setPixmap(icon.pixmap(kIconSize, kIconSize));
    iconLabel->setGeometry(dlu.x(14), dlu.y(14), kIconSize, kIconSize);
    auto* title = new QLabel(QString::fromLatin1(kPatchVersionTitle), this);
    title->setGeometry(dlu.rect(42, 14, 114, 8));
    auto* second = new QLabel(QStringLiteral("Copyright (C) Orva"), this);
    second->setGeometry(dlu.rect(42, 26, 114, 8));
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btnOk"));
    ok->setGeometry(dlu.rect(113, 41, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

int CAboutDlg::DoModal() { return platform::RunModalLoop(this) == QDialog::Accepted ? IDOK : IDCANCEL; }

CScriptPatchDlg::CScriptPatchDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
    , m_hIcon(makeIcon())
{
    setWindowTitle(QString::fromLatin1(kPatchVersionTitle));
    setFont(platform::DialogFont(kTemplatePointSize));
    const platform::DialogUnits dlu(font());
    resize(dlu.size(484, 341));

    for (const StaticText& s : kInstructions) {
        auto* label = new QLabel(QString::fromLatin1(s.text), this);
        label->setGeometry(dlu.rect(s.x, s.y, s.w, s.h));
    }
    for (int i = 0; i < 6; ++i) {
        const int id = kValueStaticIds[i];
        // Example: i = 0 has id 1017, so (1017 - 1013) / 2 = 2 picks { 86, 22, 77, 17 }.
        const DluRect& r = kValueRects[(id - 1013) / 2];
        m_staticValue[i] = new CStaticColChange(this);
        m_staticValue[i]->setObjectName(QStringLiteral("static%1").arg(id));
        m_staticValue[i]->setAlignment(Qt::AlignCenter);
        m_staticValue[i]->setGeometry(dlu.rect(r.x, r.y, r.w, r.h));
        m_staticValue[i]->hide();
    }

    m_btnPatchStart = new QPushButton(QStringLiteral("Patch start"), this);
    m_btnPatchStart->setObjectName(QStringLiteral("btnPatchStart"));
    m_btnPatchStart->setGeometry(dlu.rect(18, 44, 157, 25));
    // Not auto-default, so Return never presses it; the event filter swallows Return as well.
    m_btnPatchStart->setAutoDefault(false);
    connect(m_btnPatchStart, &QPushButton::clicked, this, &CScriptPatchDlg::OnBnClickedPatchStart);

    m_editLog = new QPlainTextEdit(this);
    m_editLog->setObjectName(QStringLiteral("editLog"));
    m_editLog->setGeometry(dlu.rect(0, 78, 411, 218));
    m_editLog->setReadOnly(true);
    m_editLog->setUndoRedoEnabled(false);
    m_editLog->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_editLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Long lines scroll sideways with the caret; the box has no horizontal bar.
    m_editLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // With ActionsContextMenu the dialog's actions form its right-click menu, so this is how the
    // about box is reached.
    auto* about = new QAction(QStringLiteral("brinewell-ppp-patch info(&A)..."), this);
    connect(about, &QAction::triggered, this, &CScriptPatchDlg::OnAbout);
    addAction(about);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    // The filter goes on the dialog and on each child made above, so Escape, Return and Enter are
    // swallowed wherever focus is.
    installEventFilter(this);
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    m_wnd = new platform::Window(this);
    m_wnd->on(WM_PATCH_APPEND_LOG, [this](WPARAM wParam, LPARAM) -> LRESULT {
        appendToBox(*reinterpret_cast<const QString*>(wParam));
        return 1;
    });
    m_wnd->on(WM_PATCH_ENABLE_START, [this](WPARAM, LPARAM) -> LRESULT {
        m_btnPatchStart->setEnabled(true);
        return 1;
    });
    m_wnd->on(WM_PATCH_SEQUENCE_ENDED, [this](WPARAM, LPARAM) -> LRESULT {
        // With no close loop running the notice does nothing; DestroyWindow then relies on
        // HasEnded instead.
        if (m_closeLoop)
            m_closeLoop->quit();
        return 0;
    });

    // The callbacks capture only the handle, not this. The log is made first because the sequence
    // keeps a reference to it; as m_sequence is declared after m_log it is destroyed first,
    // stopping and joining its thread while the log still exists.
    const platform::HWND hwnd = m_wnd->hwnd();
    m_log = std::make_unique<CPatchLog>(
        [hwnd](const QString& text) { platform::SendMessage(hwnd, WM_PATCH_APPEND_LOG, reinterpret_cast<WPARAM>(&text), 0); });
    m_sequence = std::make_unique<CPatchSequence>(
        *m_log, [hwnd] { platform::SendMessage(hwnd, WM_PATCH_ENABLE_START, 0, 0); },
        [hwnd] { platform::PostMessage(hwnd, WM_PATCH_SEQUENCE_ENDED, 0, 0); });
}

CScriptPatchDlg::~CScriptPatchDlg() { DestroyWindow(); }

void CScriptPatchDlg::hideValueStatics()
{
    for (int i = 0; i < 6; ++i) {
        m_staticValue[i]->hide();
        m_strValue[i].clear();
    }
}

bool CScriptPatchDlg::OnInitDialog()
{
    if (m_started)
        return true;
    m_started = true;
    setWindowIcon(m_hIcon);
    platform::SetOuterSize(this, QSize(kWindowWidth, kWindowHeight), false);
    move(0, 0);
    raise();

    // The thread starts before the log file opens; entries made without a file still reach the
    // box.
    m_sequence->Start();
    hideValueStatics();

    const QString failure = m_log->OpenLogFile(QDateTime::currentDateTime());
    // The failure text is shown in a box and then logged; with no file it reaches the log box
    // only.
    if (!failure.isEmpty()) {
        platform::MessageBox(this, failure, QString::fromLatin1(kPatchAppTitle), MB_OK | MB_ICONWARNING);
        m_log->WriteLog(failure, LOG_INFO);
    }
    m_log->WriteLog(QStringLiteral("brinewell-ppp-patch v0.1 Start"), LOG_INFO);
    m_btnPatchStart->setFocus();
    return true;
}

void CScriptPatchDlg::OnAbout()
{
    CAboutDlg dlg(m_hIcon, this);
    dlg.DoModal();
}

void CScriptPatchDlg::OnBnClickedPatchStart()
{
    // Disabled until endRun's enable request, so a second run cannot start while one is in
    // progress.
    m_btnPatchStart->setEnabled(false);
    hideValueStatics();
    m_sequence->BeginRun();
}

void CScriptPatchDlg::WriteLog(QPlainTextEdit* edit, QString text, int kind)
{
    Q_UNUSED(edit); // always m_editLog
    m_log->WriteLog(text, kind);
}

void CScriptPatchDlg::appendToBox(const QString& text)
{
    // The box shows each line end once; the file keeps the CR LF.
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // The caret goes to the end first: insertPlainText inserts at the caret, which a click in the
    // box may have moved.
    QTextCursor cursor = m_editLog->textCursor();
    cursor.movePosition(QTextCursor::End);
    m_editLog->setTextCursor(cursor);
    m_editLog->insertPlainText(shown);
    m_editLog->ensureCursorVisible();
}

void CScriptPatchDlg::DestroyWindow()
{
    // m_closing is set before waiting, so closes and rejects that arrive while the loop below runs
    // are turned away.
    if (m_destroyed || m_closing)
        return;
    m_closing = true;
    m_sequence->RequestStop();
    if (m_started && !m_sequence->HasEnded()) {
        // The thread may still log, enable the button or show a box: keep serving it.
        QEventLoop loop;
        m_closeLoop = &loop;
        // Checked again after m_closeLoop is set: if the thread ends after this check, its posted
        // notice is still queued and quits the loop.
        if (!m_sequence->HasEnded())
            loop.exec();
        m_closeLoop = nullptr;
    }
    m_sequence->Join();
    // Only a started window wrote a Start entry, so only then is End written, and before the file
    // is closed.
    if (m_started)
        m_log->WriteLog(QStringLiteral("brinewell-ppp-patch v0.1 End"), LOG_INFO);
    m_log->CloseLogFile();
    m_destroyed = true;
}

void CScriptPatchDlg::RunModal()
{
    // Not exec(): an application-modal window would block the sequence thread's boxes,
    // which have no owner and must stay answerable.
    platform::RunModalLoop(this);
}

void CScriptPatchDlg::reject()
{
    // A reject during DestroyWindow's wait is dropped; the first one hides the window only after
    // the thread has stopped.
    if (m_closing)
        return;
    DestroyWindow();
    QDialog::reject();
}

void CScriptPatchDlg::closeEvent(QCloseEvent* event)
{
    // While DestroyWindow waits, closing is refused; otherwise QDialog's close handling goes on to
    // reject.
    if (m_closing && !m_destroyed) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool CScriptPatchDlg::eventFilter(QObject* watched, QEvent* event)
{
    // ShortcutOverride is caught too, so no shortcut takes these keys; swallowing Escape keeps
    // QDialog from rejecting, and Return and Enter from pressing a default button.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter)
            return true;
    }
    return QDialog::eventFilter(watched, event);
}
