#pragma once
// The patch tool's only window: four instruction lines, "Patch start" and the log box.
// It owns the log and the sequence thread; the thread's log appends and the enabling of
// the button are sent to this window's thread.
#include "platform/window.h"
#include "platform/wintypes.h"
#include "ppppatch/patchlog.h"
#include "ppppatch/patchsequence.h"

#include <QDialog>
#include <QIcon>
#include <QLabel>

#include <memory>

class QEventLoop;
class QPlainTextEdit;
class QPushButton;

inline constexpr int IDD_SCRIPTPATCH_DIALOG = 102;
inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDC_EDIT_LOG = 1001;
inline constexpr int IDC_BTN_PATCH_START = 1002;
inline constexpr UINT IDM_ABOUTBOX = 0x0010;

inline constexpr char kPatchVersionTitle[] = "brinewell-ppp-patch v0.1";

// Both templates use "MS Shell Dlg" 9.
inline constexpr int kTemplatePointSize = 9;
// Outer size of the window when it opens.
inline constexpr int kWindowWidth = 350;
inline constexpr int kWindowHeight = 170;

class CStaticColChange : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    COLORREF m_crBack = 0;
    COLORREF m_crText = 0;
};

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(const QIcon& icon, QWidget* parent = nullptr);
    // Modal to its owner only, so that the sequence thread's boxes stay answerable.
    int DoModal();
};

class CScriptPatchDlg : public QDialog {
    Q_OBJECT
public:
    explicit CScriptPatchDlg(QWidget* parent = nullptr);
    ~CScriptPatchDlg() override;

    // Window start: events and sequence thread, log file, Start entry. Before exec().
    bool OnInitDialog();
    // Window end: stops the thread (keeping the window's requests served meanwhile), then
    // the End entry and the log file. Runs once; closing the window calls it.
    void DestroyWindow();
    // The program's modal loop: shows the window and returns once it has closed.
    void RunModal();

    void OnBnClickedPatchStart();
    void OnAbout();
    void WriteLog(QPlainTextEdit* edit, QString text, int kind);

    QPushButton* patchStartButton() const { return m_btnPatchStart; }
    QPlainTextEdit* logBox() const { return m_editLog; }
    CPatchSequence& sequence() { return *m_sequence; }

    QIcon m_hIcon;
    CStaticColChange* m_staticValue[6] = {};
    QString m_strValue[6];

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void appendToBox(const QString& text);
    void hideValueStatics();

    QPushButton* m_btnPatchStart = nullptr;
    QPlainTextEdit* m_editLog = nullptr;
    platform::Window* m_wnd = nullptr; // receives the sequence thread's requests
    std::unique_ptr<CPatchLog> m_log;
    std::unique_ptr<CPatchSequence> m_sequence;
    QEventLoop* m_closeLoop = nullptr;
    bool m_started = false;
    bool m_closing = false;
    bool m_destroyed = false;
};
