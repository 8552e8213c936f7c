/*
 * Tests serial-port enumeration from a registry serial-port map and the port setup dialog that
 * shows its result. Each case builds an in-memory registry tree with mapOf, wraps it in a
 * RegistryView from MakeFixtureRegistry, and either lists the ports directly or hands the view to
 * a CAdmComSetup. The enumeration cases check ordering by trailing number, the 255-name cap and
 * how over-long values are treated. The dialog cases call OnInitDialog before show, drive the
 * widgets by mouse and keyboard, then read the dialog's m_str* fields and result. The view must
 * outlive the dialog built on it, and every case checks that no registry key is left open.
 */
#include "upgrader/adm_com_setup.h"

#include "tests/support/text_fit.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace platform;

// Lets gtest print QString values as quoted text in failure messages; it is found by
// argument-dependent lookup on QString.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QString kMap = QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM");

// The key is created even for an empty list, so the empty_map case has a map with no values while
// NoMapNoPorts has no key at all. Values are named Serial0, Serial1, … in list order.
RegistryTree mapOf(const QStringList& ports)
{
    RegistryTree tree;
    tree.key(kMap);
    for (int i = 0; i < ports.size(); ++i)
        tree.setString(kMap, QStringLiteral("\\Device\\Serial%1").arg(i), ports.at(i));
    return tree;
}

QStringList enumerate(RegistryView& view)
{
    SerialPortSlots names;
    SerialPortTable table{};
    // The returned count, not the table size, bounds how many entries are read back.
    const int count = EnumerateSerialPorts(table, names, view);
    QStringList out;
    for (int i = 0; i < count; ++i)
        out << *table[i];
    return out;
}

// Also checks that the enumeration closed every key it opened, including when it stops early.
QStringList enumerate(const RegistryTree& tree)
{
    RegistryView view(MakeFixtureRegistry(tree));
    QStringList out = enumerate(view);
    EXPECT_EQ(view.openKeyCount(), 0) << "serial-port map left open";
    return out;
}

// Reads item texts in list order, so comparisons check both content and order.
QStringList items(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// ---- EnumerateSerialPorts ----------------------------------------------------------------

struct SortCase {
    const char* name;
    QStringList map;
    QStringList listed;
};

class PortSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(PortSort, ListsByTrailingNumber)
{
    // Only the digits at the end of a name rank it: "ttyX010" ranks as 10 and so follows "ttyX9",
    // and the virtual path ranks as 0 whatever digits sit in its directory part.
    EXPECT_EQ(enumerate(mapOf(GetParam().map)), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, PortSort,
    ::testing::Values(
        SortCase{"com_names", {"COM10", "COM3", "COM9"}, {"COM3", "COM9", "COM10"}},
        SortCase{"tty_names", {"ttyUSB10", "ttyUSB2", "ttyS0"}, {"ttyS0", "ttyUSB2", "ttyUSB10"}},
        // Selection by swapping, not a stable sort: ttyACM0 swaps with ttyS1, which then
        // stays behind ttyUSB1 (equal numbers are not swapped).
        SortCase{"equal_numbers_by_swaps", {"ttyS1", "ttyUSB1", "ttyACM0"}, {"ttyACM0", "ttyUSB1", "ttyS1"}},
        SortCase{"no_digits_count_as_zero", {"ttyUSB1", "pts", "ttyS0"}, {"pts", "ttyS0", "ttyUSB1"}},
        SortCase{"leading_zeros", {"ttyX010", "ttyX9"}, {"ttyX9", "ttyX010"}},
        SortCase{"path_of_a_virtual_port", {"ttyUSB3", "/tmp/wq3850-sim/ttyWQ0"}, {"/tmp/wq3850-sim/ttyWQ0", "ttyUSB3"}},
        SortCase{"huge_number_saturates",
                 {"/tmp/p" + QString(30, QLatin1Char('9')), "ttyX1"},
                 {"ttyX1", "/tmp/p" + QString(30, QLatin1Char('9'))}},
        SortCase{"empty_map", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnumerateSerialPorts, TakesAtMost255Names)
{
    QStringList ports;
    // 256 values are written; only the first 255 are listed, so ttyS255 is left out.
    for (int i = 0; i < 256; ++i)
        ports << QStringLiteral("ttyS%1").arg(i);
    const QStringList listed = enumerate(mapOf(ports));
    ASSERT_EQ(listed.size(), 255);
    EXPECT_EQ(listed.first(), QStringLiteral("ttyS0"));
    EXPECT_EQ(listed.last(), QStringLiteral("ttyS254"));
}

TEST(EnumerateSerialPorts, PassesOverTtyNamesLongerThanElevenCharacters)
{
    // "ttyUSB123456" has 12 characters and is skipped, "ttyUSB12345" has 11 and is kept, and the
    // walk goes on to list ttyS2.
    EXPECT_EQ(enumerate(mapOf({"ttyUSB123456", "ttyUSB12345", "ttyS2"})),
              (QStringList{"ttyS2", "ttyUSB12345"}));
}

TEST(EnumerateSerialPorts, DataThatDoesNotFitEndsTheWalk)
{
    // 130 characters and the terminator are 262 bytes, over the 260 read.
    const QString tooLong = QStringLiteral("/") + QString(129, QLatin1Char('x'));
    // The walk stops at the over-long value, so ttyS1, which comes after it, is never listed.
    EXPECT_EQ(enumerate(mapOf({"ttyS5", tooLong, "ttyS1"})), QStringList{"ttyS5"});
    // 129 characters plus the terminator are 130 UTF-16 units, exactly 260 bytes, so this value
    // fits and the walk reaches ttyS1.
    const QString fits = QStringLiteral("/") + QString(128, QLatin1Char('x'));
    EXPECT_EQ(enumerate(mapOf({"ttyS5", fits, "ttyS1"})), (QStringList{fits, "ttyS1", "ttyS5"}));
}

TEST(EnumerateSerialPorts, NoMapNoPorts)
{
    EXPECT_TRUE(enumerate(RegistryTree{}).isEmpty());
}

// ---- the dialog ---------------------------------------------------------------------------

class PortSetupDialog : public ::testing::Test {
protected:
    void make(const QStringList& ports)
    {
        // The dialog is destroyed before the view it was built on is replaced; the members are
        // declared view first, so teardown also destroys dlg first.
        dlg.reset();
        view = std::make_unique<RegistryView>(MakeFixtureRegistry(mapOf(ports)));
        dlg = std::make_unique<CAdmComSetup>(nullptr, *view);
    }
    void showInitialised()
    {
        // OnInitDialog fills the combos before the window is shown; the exposure wait makes later
        // key and mouse events reach a mapped window.
        ASSERT_EQ(dlg->OnInitDialog(), TRUE);
        dlg->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
    }
    // qobject_cast gives nullptr when the id names a control of another type; click asserts on
    // that instead of crashing.
    QComboBox* combo(int id) { return qobject_cast<QComboBox*>(dlg->GetDlgItem(id)); }
    QPushButton* button(int id) { return qobject_cast<QPushButton*>(dlg->GetDlgItem(id)); }
    void click(int id)
    {
        QPushButton* b = button(id);
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
    }

    std::unique_ptr<RegistryView> view;
    std::unique_ptr<CAdmComSetup> dlg;
};

TEST_F(PortSetupDialog, ListsPortsSortedAndPreselectsTheFirstOfEachList)
{
    make({"COM10", "COM3", "COM9"});
    showInitialised();
    EXPECT_EQ(items(combo(IDC_COMBO_PORT)), (QStringList{"COM3", "COM9", "COM10"}));
    EXPECT_EQ(combo(IDC_COMBO_PORT)->currentText(), QStringLiteral("COM3"));
    // The baud combo is filled even though it is hidden (see TheBaudRowCannotBeSeen), and its
    // first entry is what OK reports.
    EXPECT_EQ(items(combo(IDC_COMBO_BAUD)), (QStringList{"115200", "460800"}));
    EXPECT_EQ(items(combo(IDC_COMBO_FLOW)), (QStringList{"ON", "OFF"}));
    EXPECT_EQ(combo(IDC_COMBO_FLOW)->currentText(), QStringLiteral("ON"));

    click(IDOK);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(dlg->m_strPort, QStringLiteral("COM3"));
    EXPECT_EQ(dlg->m_strBaud, QStringLiteral("115200"));
    EXPECT_EQ(dlg->m_strFlow, QStringLiteral("ON"));
    EXPECT_TRUE(dlg->m_bFlowOn);
    // Enumeration ran during OnInitDialog; no key may stay open for the dialog's lifetime.
    EXPECT_EQ(view->openKeyCount(), 0);
}

TEST_F(PortSetupDialog, ChoosingAPortAndFlowOffByKeyboard)
{
    make({"ttyUSB10", "ttyUSB2", "ttyS0"});
    showInitialised();
    QComboBox* port = combo(IDC_COMBO_PORT);
    QComboBox* flow = combo(IDC_COMBO_FLOW);
    EXPECT_EQ(items(port), (QStringList{"ttyS0", "ttyUSB2", "ttyUSB10"}));
    port->setFocus();
    // Two Down presses move from ttyS0 (index 0) to ttyUSB10 (index 2); one Down on the flow combo
    // moves ON to OFF.
    QTest::keyClick(port, Qt::Key_Down);
    QTest::keyClick(port, Qt::Key_Down);
    flow->setFocus();
    QTest::keyClick(flow, Qt::Key_Down);
    click(IDOK);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(dlg->m_strPort, QStringLiteral("ttyUSB10"));
    EXPECT_EQ(dlg->m_strFlow, QStringLiteral("OFF"));
    EXPECT_FALSE(dlg->m_bFlowOn);
    // The untouched baud combo still reports its first entry.
    EXPECT_EQ(dlg->m_strBaud, QStringLiteral("115200"));
}

TEST_F(PortSetupDialog, TheBaudRowCannotBeSeen)
{
    make({"COM1"});
    showInitialised();
    EXPECT_FALSE(combo(IDC_COMBO_BAUD)->isVisible());
    EXPECT_TRUE(combo(IDC_COMBO_PORT)->isVisible());
    EXPECT_TRUE(combo(IDC_COMBO_FLOW)->isVisible());
    QStringList shownLabels;
    for (const QLabel* label : dlg->findChildren<QLabel*>())
        if (label->isVisible())
            shownLabels << label->text();
    shownLabels.sort();
    EXPECT_EQ(shownLabels, (QStringList{"H/W Flow Control", "Port"}));
}

TEST_F(PortSetupDialog, CancelKeepsTheCallersChoice)
{
    make({"COM1", "COM2"});
    // Values set before initialisation stand for the caller's earlier choice; the list movement
    // below must not reach them without OK.
    dlg->m_strPort = QStringLiteral("ttyUSB7");
    dlg->m_strBaud = QStringLiteral("460800");
    dlg->m_strFlow = QStringLiteral("OFF");
    showInitialised();
    QComboBox* port = combo(IDC_COMBO_PORT);
    port->setFocus();
    QTest::keyClick(port, Qt::Key_Down);
    click(IDCANCEL);
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_EQ(dlg->m_strPort, QStringLiteral("ttyUSB7"));
    EXPECT_EQ(dlg->m_strBaud, QStringLiteral("460800"));
    EXPECT_EQ(dlg->m_strFlow, QStringLiteral("OFF"));
    // The flag is not set true by a cancelled dialog even though the combo preselects ON.
    EXPECT_FALSE(dlg->m_bFlowOn);
}

TEST_F(PortSetupDialog, EscapeCancelsAndEnterAccepts)
{
    make({"COM4"});
    showInitialised();
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_TRUE(dlg->m_strPort.isEmpty());

    // make rebuilds both view and dialog, so the second half starts with fresh, empty fields.
    make({"COM4"});
    showInitialised();
    // Return accepts because OK is the default button, which LaidOutFromTheTemplateInPixels
    // checks.
    QTest::keyClick(dlg.get(), Qt::Key_Return);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(dlg->m_strPort, QStringLiteral("COM4"));
}

TEST_F(PortSetupDialog, WithoutSerialPortsOkGivesAnEmptyPort)
{
    dlg.reset();
    view = std::make_unique<RegistryView>(MakeFixtureRegistry(RegistryTree{}));
    dlg = std::make_unique<CAdmComSetup>(nullptr, *view);
    showInitialised();
    EXPECT_EQ(combo(IDC_COMBO_PORT)->count(), 0);
    click(IDOK);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(dlg->m_strPort.isEmpty());
    // With no ports the baud and flow combos still give their first entries.
    EXPECT_EQ(dlg->m_strBaud, QStringLiteral("115200"));
    EXPECT_TRUE(dlg->m_bFlowOn);
}

struct PreselectCase {
    const char* name;
    QString current;
    QStringList map;
    int selected;
};

class PortPreselection : public PortSetupDialog, public ::testing::WithParamInterface<PreselectCase> {};

TEST_P(PortPreselection, SelectsTheLastEntryEqualToTheCurrentValue)
{
    const PreselectCase& c = GetParam();
    make(c.map);
    dlg->m_strPort = c.current;
    showInitialised();
    // Indices refer to the sorted list. For {"ttyS1", "ttyS0", "ttyS1"} the swap sort gives ttyS0,
    // ttyS1, ttyS1, and the last match is index 2; "/dev/ttyUSB2" matches the bare ttyUSB2 at
    // index 1 of ttyS0, ttyUSB2; a mismatched case or unknown name leaves index 0.
    EXPECT_EQ(combo(IDC_COMBO_PORT)->currentIndex(), c.selected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PortPreselection,
    ::testing::Values(PreselectCase{"empty_is_first", "", {"ttyS3", "ttyS1"}, 0},
                      PreselectCase{"exact", "ttyS3", {"ttyS3", "ttyS1"}, 1},
                      PreselectCase{"case_sensitive", "TTYS3", {"ttyS3", "ttyS1"}, 0},
                      PreselectCase{"device_path", "/dev/ttyUSB2", {"ttyUSB2", "ttyS0"}, 1},
                      PreselectCase{"virtual_path_whole", "/tmp/sim/ttyWQ0", {"/tmp/sim/ttyWQ0", "ttyS1"}, 0},
                      PreselectCase{"listed_twice_takes_last", "ttyS1", {"ttyS1", "ttyS0", "ttyS1"}, 2},
                      PreselectCase{"unknown_is_first", "ttyS9", {"ttyS3", "ttyS1"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortSetupDialog, DoModalReturnsIdokAfterOk)
{
    make({"COM3"});
    // The zero-delay timer fires inside the modal loop that DoModal starts, so the click happens
    // while DoModal is blocking.
    QTimer::singleShot(0, dlg.get(), [this] {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        click(IDOK);
    });
    // The fallback ends the loop with a result other than the one expected, so a lost click fails
    // the expectation instead of hanging; both timers are parented to the dialog and die with it.
    QTimer::singleShot(10000, dlg.get(), [this] { dlg->done(-1); });  // only if the click was lost
    EXPECT_EQ(dlg->DoModal(), IDOK);
    EXPECT_EQ(dlg->m_strPort, QStringLiteral("COM3"));
}

TEST_F(PortSetupDialog, DoModalReturnsIdcancelOnCancel)
{
    make({"COM3"});
    QTimer::singleShot(0, dlg.get(), [this] {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        click(IDCANCEL);
    });
    QTimer::singleShot(10000, dlg.get(), [this] { dlg->done(QDialog::Accepted); });
    EXPECT_EQ(dlg->DoModal(), IDCANCEL);
    EXPECT_TRUE(dlg->m_strPort.isEmpty());
}

TEST_F(PortSetupDialog, LaidOutFromTheTemplateInPixels)
{
    make({"COM3"});
    showInitialised();
    EXPECT_EQ(dlg->size(), QSize(210, 135));  // 140 x 83 dialog units
    EXPECT_EQ(button(IDOK)->geometry(), QRect(27, 104, 75, 23));
    EXPECT_EQ(button(IDCANCEL)->geometry(), QRect(108, 104, 75, 23));
    EXPECT_EQ(button(IDOK)->text(), QStringLiteral("확인"));
    EXPECT_EQ(button(IDCANCEL)->text(), QStringLiteral("취소"));
    EXPECT_TRUE(button(IDOK)->isDefault());
    const QRect port = combo(IDC_COMBO_PORT)->geometry();
    // Heights are zeroed before comparing because a combo's height depends on style and font; only
    // x, y and width come from the template.
    EXPECT_EQ(QRect(port.x(), port.y(), port.width(), 0), QRect(74, 18, 102, 0));
    const QRect flow = combo(IDC_COMBO_FLOW)->geometry();
    EXPECT_EQ(QRect(flow.x(), flow.y(), flow.width(), 0), QRect(74, 62, 102, 0));
}

// Records the text a combo box draws in its closed field, and the field it draws it in.
class FieldTextRecorder : public QProxyStyle {
public:
    // drawControl is const, so the captured values are mutable; the call is still forwarded so the
    // combo paints normally.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
            combo && element == CE_ComboBoxLabel) {
            shown = combo->currentText;
            field = subControlRect(CC_ComboBox, combo, SC_ComboBoxEditField, widget);
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable QString shown;
    mutable QRect field;
};

struct LongPortCase {
    const char* name;
    QString port;
    bool cut;  // longer than the field
};

class LongPortNames : public PortSetupDialog, public ::testing::WithParamInterface<LongPortCase> {};

TEST_P(LongPortNames, FieldShowsTheNamesEndAndTheListTheWholeNames)
{
    const QString longest = QStringLiteral("/tmp/wq3850-sim-second-adapter/ttyWQ10");
    make({"ttyS0", "/tmp/wq3850-sim/ttyWQ0", longest});
    dlg->m_strPort = GetParam().port;
    showInitialised();
    QComboBox* port = combo(IDC_COMBO_PORT);
    ASSERT_EQ(port->currentText(), GetParam().port);
    FieldTextRecorder recorder;
    // The style is swapped in only for one grab, which forces a paint, and removed again before
    // the local recorder goes out of scope.
    port->setStyle(&recorder);
    port->grab();
    port->setStyle(nullptr);

    const QString name = GetParam().port;
    const QFontMetrics metrics(port->font());
    // The style draws the label one pixel in from each side of the field.
    const int room = recorder.field.width() - 2;
    // Guards the fixture itself: if font metrics change so a name no longer matches its cut flag,
    // the case fails here rather than testing the wrong thing.
    ASSERT_EQ(metrics.horizontalAdvance(name) > room, GetParam().cut) << "fixture no longer fits its case";
    EXPECT_LE(metrics.horizontalAdvance(recorder.shown), room) << recorder.shown.toStdString();
    if (GetParam().cut) {
        // A cut name is drawn as an ellipsis (U+2026) followed by a tail of the name, and that
        // tail must hold at least the whole last path component from the final '/'.
        ASSERT_TRUE(recorder.shown.startsWith(QChar(0x2026))) << recorder.shown.toStdString();
        const QString end = recorder.shown.mid(1);
        EXPECT_TRUE(name.endsWith(end)) << recorder.shown.toStdString();
        EXPECT_TRUE(end.endsWith(name.mid(name.lastIndexOf(QLatin1Char('/'))))) << recorder.shown.toStdString();
    } else {
        EXPECT_EQ(recorder.shown, name);
    }
    // The tooltip carries the whole name whether or not the field cuts it.
    EXPECT_EQ(port->toolTip(), name);
    const QRect field = port->geometry();
    EXPECT_EQ(QRect(field.x(), field.y(), field.width(), 0), QRect(74, 18, 102, 0));

    port->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([port] { return port->view()->isVisible(); }, 10000));
    // The popup must be at least as wide as the longest name, so the list shows whole names even
    // though the closed field is not widened.
    EXPECT_GE(port->view()->viewport()->width(), QFontMetrics(port->view()->font()).horizontalAdvance(longest));
    port->hidePopup();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, LongPortNames,
    ::testing::Values(LongPortCase{"tty_name", "ttyS0", false},
                      LongPortCase{"simulator_path", "/tmp/wq3850-sim/ttyWQ0", true},
                      LongPortCase{"longer_path", "/tmp/wq3850-sim-second-adapter/ttyWQ10", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortSetupDialog, ToolTipFollowsTheChosenPort)
{
    make({"ttyS0", "/tmp/wq3850-sim/ttyWQ0"});
    showInitialised();
    QComboBox* port = combo(IDC_COMBO_PORT);
    EXPECT_EQ(port->toolTip(), QStringLiteral("ttyS0"));
    port->setFocus();
    QTest::keyClick(port, Qt::Key_Down);
    // The tooltip is updated on a keyboard change, not only at initialisation.
    EXPECT_EQ(port->toolTip(), QStringLiteral("/tmp/wq3850-sim/ttyWQ0"));
}

TEST_F(PortSetupDialog, EveryTextShowsWholeInItsControl)
{
    make({"COM3"});
    showInitialised();
    const QStringList problems = textfit::problems(dlg.get());
    // Each problem found is reported on its own line of the failure message.
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
