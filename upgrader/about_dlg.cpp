/*
 * Builds the About box at fixed positions in dialog units of its font and fills its two labels
 * only when shown. DoModal runs OnInitDialog, which composes the version line, loads the notice by
 * string id, sets the title and then copies both strings into the labels through DoDataExchange.
 * OK accepts, and DoModal maps that result to IDOK and any other to IDCANCEL.
 */
#include "upgrader/about_dlg.h"

#include "platform/dialoglayout.h"
#include "platform/wintypes.h"
#include "upgrader/strings.h"
#include "upgrader/upgrader_dlg.h"

#include <QLabel>
#include <QPushButton>

namespace {

// Pixel size used both to render the pixmap and as the label's width and height, so the icon
// always fills its label exactly.
constexpr int kIconSize = 32;

} // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("aboutBox"));
    // "MS Sans Serif" 9.
    setFont(platform::DialogFont(9));
    const platform::DialogUnits dlu(font());
    setFixedSize(dlu.size(247, 62));

    // An icon static takes the size of its icon.
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(UpgraderIcon().pixmap(kIconSize, kIconSize));
    icon->setGeometry(dlu.x(13), dlu.y(18), kIconSize, kIconSize);

    m_stcVersion = new QLabel(this);
    m_stcVersion->setObjectName(QStringLiteral("static%1").arg(IDC_STATIC_VERSION));
    m_stcVersion->setTextFormat(Qt::PlainText);
    m_stcVersion->setGeometry(dlu.rect(54, 18, 190, 11));
    m_stcNotice = new QLabel(this);
    m_stcNotice->setObjectName(QStringLiteral("static%1").arg(IDC_STATIC_NOTICE));
    m_stcNotice->setTextFormat(Qt::PlainText);
    m_stcNotice->setGeometry(dlu.rect(54, 36, 190, 11));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btnOk"));
    ok->setGeometry(dlu.rect(195, 46, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

bool CAboutDlg::OnInitDialog()
{
    m_strVersion = QString::fromLatin1(kUpgraderTitle) + QLatin1Char(' ')
                   + QStringLiteral("Version %1").arg(QString::fromLatin1(kUpgraderVersion)) + QLatin1Char(' ');
    // Cleared first because LoadStringId leaves its output untouched when the table lacks the id,
    // so a missing id shows an empty line rather than an older text.
    m_strNotice.clear();
    LoadStringId(IDS_ABOUT_NOTICE, &m_strNotice);
    setWindowTitle(QStringLiteral("About ") + QString::fromLatin1(kUpgraderTitle) + QLatin1Char(' '));
    DoDataExchange();
    return true;
}

int CAboutDlg::DoModal()
{
    OnInitDialog();
    return platform::RunModalLoop(this) == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CAboutDlg::DoDataExchange()
{
    m_stcVersion->setText(m_strVersion);
    m_stcNotice->setText(m_strNotice);
}
