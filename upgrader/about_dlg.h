#pragma once
// The About box: the program's icon, the version line and the legal notice.
#include <QDialog>
#include <QString>

class QLabel;

inline constexpr int IDD_ABOUTBOX = 153;
inline constexpr int IDC_STATIC_VERSION = 1015;
inline constexpr int IDC_STATIC_NOTICE = 1016;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    // Fills the texts and the title; DoModal runs it before the box shows.
    virtual bool OnInitDialog();
    int DoModal();

    QString m_strVersion;
    QString m_strNotice;

    QLabel* versionLabel() const { return m_stcVersion; }
    QLabel* noticeLabel() const { return m_stcNotice; }

protected:
    void DoDataExchange();

private:
    QLabel* m_stcVersion = nullptr;
    QLabel* m_stcNotice = nullptr;
};
