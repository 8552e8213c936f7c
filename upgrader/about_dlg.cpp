#include "upgrader/about_dlg.h"

#include "platform/wintypes.h"
#include "upgrader/strings.h"
#include "upgrader/upgrader_dlg.h"

#include <QLabel>
#include <QPushButton>

namespace {

// Dialog units of the box's font to pixels (96 dpi).
QRect dluRect(int x, int y, int w, int h) { return QRect(x * 6 / 4, y * 13 / 8, w * 6 / 4, h * 13 / 8); }

} // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("aboutBox"));
    const QRect size = dluRect(0, 0, 247, 62);
    setFixedSize(size.width(), size.height());

    auto* icon = new QLabel(this);
    icon->setPixmap(UpgraderIcon().pixmap(32, 32));
    icon->setGeometry(dluRect(13, 18, 20, 20));

    m_stcVersion = new QLabel(this);
    m_stcVersion->setObjectName(QStringLiteral("static%1").arg(IDC_STATIC_VERSION));
    m_stcVersion->setTextFormat(Qt::PlainText);
    m_stcVersion->setGeometry(dluRect(54, 18, 190, 11));
    m_stcNotice = new QLabel(this);
    m_stcNotice->setObjectName(QStringLiteral("static%1").arg(IDC_STATIC_NOTICE));
    m_stcNotice->setTextFormat(Qt::PlainText);
    m_stcNotice->setGeometry(dluRect(54, 36, 190, 11));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btnOk"));
    ok->setGeometry(dluRect(195, 46, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

bool CAboutDlg::OnInitDialog()
{
    m_strVersion = QString::fromLatin1(kUpgraderTitle) + QLatin1Char(' ')
                   + QStringLiteral("Version %1").arg(QString::fromLatin1(kUpgraderVersion)) + QLatin1Char(' ');
    m_strNotice.clear();
    LoadStringId(IDS_ABOUT_NOTICE, &m_strNotice);
    setWindowTitle(QStringLiteral("About ") + QString::fromLatin1(kUpgraderTitle) + QLatin1Char(' '));
    DoDataExchange();
    return true;
}

int CAboutDlg::DoModal()
{
    OnInitDialog();
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CAboutDlg::DoDataExchange()
{
    m_stcVersion->setText(m_strVersion);
    m_stcNotice->setText(m_strNotice);
}
