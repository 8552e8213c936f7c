/*
 * Lists the serial ports named in the serial-port map of a registry view and lets the user pick
 * one, with a flow-control setting. EnumerateSerialPorts reads the names into fixed slots and
 * sorts a pointer table by each name's trailing number. OnInitDialog copies them in that order
 * into the port list and preselects the entries matching m_strPort, m_strBaud and m_strFlow. On OK
 * the three selected texts go back into those members, m_bFlowOn is set from the flow text, and
 * RunPortSetupDialog hands them to its caller.
 */
#include "upgrader/adm_com_setup.h"

#include "platform/dialoglayout.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

using namespace platform;

// The number formed by the name's trailing digits; 0 without any. Saturates.
unsigned long long portNumber(const QString& name)
{
    // Walks back from the end over ASCII digits only, so the number of "COM12" starts at index 3
    // and that of "ttyUSB0" at index 6; a name ending in a non-digit yields 0.
    qsizetype start = name.size();
    while (start > 0 && name.at(start - 1) >= QLatin1Char('0') && name.at(start - 1) <= QLatin1Char('9'))
        --start;
    unsigned long long number = 0;
    constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
    for (qsizetype i = start; i < name.size(); ++i) {
        const unsigned digit = name.at(i).unicode() - u'0';
        // Checked before multiplying: number*10+digit stays within kMax exactly when number is at
        // most (kMax-digit)/10, so a digit run too long for 64 bits returns kMax instead of
        // wrapping.
        if (number > (kMax - digit) / 10)
            return kMax;
        number = number * 10 + digit;
    }
    return number;
}

// A port name's end tells ports apart (a virtual port is a whole path), so a name longer
// than the field shows its end; the whole name is the tool tip, and the drop-down list
// widens to its longest entry as every combo box's does.
class PortCombo : public QComboBox {
public:
    explicit PortCombo(QWidget* parent)
        : QComboBox(parent)
    {
        // Updated on every current-text change, including those that clear() and fillList cause,
        // so the tip always names the port now selected.
        connect(this, &QComboBox::currentTextChanged, this, &QWidget::setToolTip);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        // The style draws the label one pixel in from each side of the field.
        const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
        // Eliding from the left keeps the distinguishing tail; the label is drawn a second time
        // with this shortened text, and the 2 accounts for the two one-pixel insets.
        option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideLeft, field.width() - 2);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

// A combo box of the template: the field takes the font's height, the drop-down list the
// template's height.
QComboBox* makeCombo(QComboBox* combo, const DialogUnits& dlu, int id, int x, int y, int cx, int cyDropped)
{
    combo->setObjectName(QString::number(id));
    // Only the position and width come from the template; the field's height is the style's size
    // hint for the current font.
    const int fieldHeight = combo->sizeHint().height();
    combo->setGeometry(dlu.x(x), dlu.y(y), dlu.x(cx), fieldHeight);
    const int itemHeight = combo->fontMetrics().height() + 2;
    // Visible rows are the dropped height minus the field, divided by a row of font height plus 2:
    // a 96 px dropped height, a 22 px field and 15 px rows give (96-22)/15 = 4, and max keeps at
    // least one row when the field alone fills the height.
    combo->setMaxVisibleItems(std::max(1, (dlu.y(cyDropped) - fieldHeight) / itemHeight));
    return combo;
}

// A left-aligned static, which wraps its text at word breaks.
QLabel* makeStatic(QWidget* parent, const DialogUnits& dlu, const QString& text, int x, int y, int cx, int cy)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(dlu.rect(x, y, cx, cy));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    return label;
}

void fillList(QComboBox* combo, const QStringList& entries, const QString& current)
{
    // With no entry equal to current, the first entry is selected; when several match, the last
    // one wins because each match overwrites selection.
    int selection = 0;
    for (int i = 0; i < entries.size(); ++i) {
        combo->addItem(entries.at(i));
        if (entries.at(i) == current)
            selection = i;
    }
    combo->setCurrentIndex(selection);
}

}  // namespace

int EnumerateSerialPorts(SerialPortTable& table, SerialPortSlots& names, RegistryView& registry)
{
    int count = 0;
    HKEY key = 0;
    if (registry.OpenKey(HKEY_LOCAL_MACHINE, QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM"), KEY_READ, &key) ==
        ERROR_SUCCESS) {
        // Stops at kMaxSerialPorts stored names or at the first value index whose enumeration or
        // query fails; names that do not fit a slot are skipped without using up a slot.
        for (DWORD index = 0; count < kMaxSerialPorts; ++index) {
            QString valueName;
            DWORD nameLen = 260;
            if (registry.EnumValue(key, index, &valueName, &nameLen, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            DWORD type = 0;
            QByteArray data;
            DWORD dataLen = 260;
            if (registry.QueryValue(key, valueName, &type, &data, &dataLen) != ERROR_SUCCESS)
                break;
            // The port name comes from the value's data; the value name serves only to query it.
            const QString port = RegDataToString(data);
            if (!PortNameFitsSlot(port))
                continue;
            names[count++] = port;
        }
        registry.CloseKey(key);
    }

    // Only the pointers are rearranged, so names keeps the enumeration order while table gives the
    // numeric order.
    for (int i = 0; i < count; ++i)
        table[i] = &names[i];
    // An exchange sort on trailing numbers; ports with equal numbers, such as two names without
    // digits, keep no guaranteed order relative to each other.
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            if (portNumber(*table[j]) < portNumber(*table[i]))
                std::swap(table[i], table[j]);
        }
    }
    return count;
}

CAdmComSetup::CAdmComSetup(QWidget* pParent, RegistryView& registry) : QDialog(pParent), m_registry(registry)
{
    setObjectName(QString::number(IDD_ADM_COM_SETUP));
    setWindowTitle(tr("Port Setup"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFont(DialogFont(8));
    const DialogUnits dlu(font());
    setFixedSize(dlu.size(140, 83));

    // Template order, which is also the tab order.
    m_btnOk = new QPushButton(QStringLiteral("확인"), this);
    m_btnOk->setObjectName(QString::number(IDOK));
    m_btnOk->setGeometry(dlu.rect(18, 64, 50, 14));
    m_btnOk->setDefault(true);
    m_btnOk->setAutoDefault(true);
    m_btnCancel = new QPushButton(QStringLiteral("취소"), this);
    m_btnCancel->setObjectName(QString::number(IDCANCEL));
    m_btnCancel->setGeometry(dlu.rect(72, 64, 50, 14));
    m_btnCancel->setAutoDefault(false);
    m_cbPort = makeCombo(new PortCombo(this), dlu, IDC_COMBO_PORT, 49, 11, 68, 59);
    m_cbBaud = makeCombo(new QComboBox(this), dlu, IDC_COMBO_BAUD, 49, 31, 68, 72);
    // The baud combo and its label are built and filled but hidden, so DoDataExchange still reads
    // a baud text, the matching entry or else the first, which RunPortSetupDialog returns.
    m_cbBaud->hide();
    makeStatic(this, dlu, QStringLiteral("Port"), 11, 12, 16, 10);
    makeStatic(this, dlu, QStringLiteral("Baud"), 11, 33, 21, 10)->hide();
    makeStatic(this, dlu, QStringLiteral("H/W Flow Control"), 11, 37, 31, 16);
    m_cbFlow = makeCombo(new QComboBox(this), dlu, IDC_COMBO_FLOW, 49, 38, 68, 72);

    connect(m_btnOk, &QPushButton::clicked, this, &CAdmComSetup::OnBnClickedOk);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

CAdmComSetup::~CAdmComSetup() = default;

int CAdmComSetup::DoModal()
{
    // The lists are refilled on every call, so a reused dialog shows ports added since and
    // preselects the current member values.
    OnInitDialog();
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

BOOL CAdmComSetup::OnInitDialog()
{
    m_cbPort->clear();
    m_cbBaud->clear();
    m_cbFlow->clear();

    SerialPortSlots names;
    SerialPortTable table{};
    const int count = EnumerateSerialPorts(table, names, m_registry);
    QStringList ports;
    for (int i = 0; i < count; ++i)
        ports << *table[i];
    // A current port in device-path form compares by its tty name.
    QString current = m_strPort;
    // Only a leading "/dev/" is removed, so "/dev/ttyS0" matches a list entry "ttyS0", while a
    // deeper path keeps its inner directories.
    if (current.startsWith(QLatin1String("/dev/")))
        current.remove(0, 5);
    fillList(m_cbPort, ports, current);
    fillList(m_cbBaud, {QStringLiteral("115200"), QStringLiteral("460800")}, m_strBaud);
    // Preselection uses m_strFlow, not m_bFlowOn; with no matching text, "ON" and "115200" are
    // chosen as the first entries.
    fillList(m_cbFlow, {QStringLiteral("ON"), QStringLiteral("OFF")}, m_strFlow);
    return TRUE;
}

QWidget* CAdmComSetup::GetDlgItem(int id) const
{
    switch (id) {
    case IDOK:
        return m_btnOk;
    case IDCANCEL:
        return m_btnCancel;
    case IDC_COMBO_PORT:
        return m_cbPort;
    case IDC_COMBO_BAUD:
        return m_cbBaud;
    case IDC_COMBO_FLOW:
        return m_cbFlow;
    default:
        return nullptr;
    }
}

void CAdmComSetup::DoDataExchange()
{
    m_strPort = m_cbPort->currentText();
    m_strBaud = m_cbBaud->currentText();
    m_strFlow = m_cbFlow->currentText();
}

void CAdmComSetup::OnBnClickedOk()
{
    m_strPort = m_cbPort->currentText();
    m_strBaud = m_cbBaud->currentText();
    m_strFlow = m_cbFlow->currentText();
    // Any text other than exactly "ON" turns flow control off.
    m_bFlowOn = m_strFlow == QLatin1String("ON");
    OnOK();
}

void CAdmComSetup::OnOK()
{
    DoDataExchange();
    // accept() ends exec() with Accepted, which DoModal maps to IDOK.
    accept();
}

bool RunPortSetupDialog(RegistryView& registry, QString* port, QString* baud, bool* hwFlow)
{
    CAdmComSetup dlg(nullptr, registry);
    // On cancel the out parameters are left untouched; on OK all three are written, so none of the
    // pointers may be null.
    if (dlg.DoModal() != IDOK)
        return false;
    *port = dlg.m_strPort;
    *baud = dlg.m_strBaud;
    *hwFlow = dlg.m_bFlowOn;
    return true;
}
