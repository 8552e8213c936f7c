// The traffic log window: entry format, colours, the store that other threads append to,
// the context menu and the keys that ask the worker to hide it.
#include "engine/atlog.h"
#include "engine/messages.h"

#include <QApplication>
#include <QDateTime>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Matches the stamp at the very start of an entry, "[YYYY/MM/DD hh:mm:ss.mmm]", capturing year,
// month, day, hour, minute, second and millisecond in groups 1 to 7 for stripStamp.
const QRegularExpression kStamp(QStringLiteral(R"(^\[(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})\])"));

struct Message {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Stands in for the worker window: records what reaches it.
class Recorder : public platform::Window {
public:
    // Records every message and handles none, so a test sees exactly what was posted to the worker
    // window and in what order.
    LRESULT windowProc(UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        messages.push_back({msg, wParam, lParam});
        return 0;
    }
    std::vector<Message> messages;

    // Posts a marker and waits for it: every post made before it has arrived by then.
    bool flush()
    {
        // The wait succeeds only when the list has grown and the marker is its last entry; it
        // gives up after 5000 ms and returns false.
        const size_t before = messages.size();
        platform::PostMessage(hwnd(), kMarker, 0, 0);
        return QTest::qWaitFor([&] { return messages.size() > before && messages.back().msg == kMarker; }, 5000);
    }
    // Drops every marker, so a test that flushes more than once still counts only the real posts.
    std::vector<Message> withoutMarkers() const
    {
        std::vector<Message> out;
        for (const Message& m : messages)
            if (m.msg != kMarker)
                out.push_back(m);
        return out;
    }
    static constexpr UINT kMarker = WM_USER + 999;
};

QString textOf(CATLog& log)
{
    return log.richEdit()->toPlainText();
}

// Splits the stamp off an entry and checks that it names a time within [before, after].
QString stripStamp(const QString& entry, const QDateTime& before, const QDateTime& after)
{
    const QRegularExpressionMatch m = kStamp.match(entry);
    EXPECT_TRUE(m.hasMatch()) << entry.toStdString();
    if (!m.hasMatch())
        return entry;
    // Builds the stamp's time from the captures; it must lie within one millisecond of [before,
    // after]. The rest of the entry after the stamp is returned, or the whole entry when there is
    // no stamp, with the test already marked failed.
    const QDateTime stamp(QDate(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()),
                          QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                                m.captured(7).toInt()));
    EXPECT_LE(before.addMSecs(-1), stamp);
    EXPECT_GE(after.addMSecs(1), stamp);
    return entry.mid(m.capturedLength());
}

struct EntryCase {
    const char* name;
    const char* text;
    int kind;
    const char* shown;  // what the control holds after the stamp
};

class EntryFormat : public ::testing::TestWithParam<EntryCase> {};

// before and after are read around the single AddLog, so the stamp must name a time taken during
// that call.
TEST_P(EntryFormat, StampPrefixTextAndLineEnd)
{
    const EntryCase& c = GetParam();
    CATLog log;
    const QDateTime before = QDateTime::currentDateTime();
    log.AddLog(QString::fromLatin1(c.text), LOG_COLOR_NORMAL, c.kind);
    const QDateTime after = QDateTime::currentDateTime();
    EXPECT_EQ(stripStamp(textOf(log), before, after).toStdString(), std::string(c.shown));
}

// R: and T: prefix received and sent text, kind MSG gets a single space and kind 0 nothing. A
// text's CR LF or lone CR is shown as one line end, a text without one gets a line feed, and even
// an empty text gives a full line.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EntryFormat,
    ::testing::Values(
        EntryCase{"RxWithOwnLineEnd", "OK\r\n", LOG_KIND_RX, "R: OK\n"},
        EntryCase{"TxEndingInCr", "AT+UPAPP\r", LOG_KIND_TX, "T: AT+UPAPP\n"},
        EntryCase{"MsgWithoutLineEnd", "IDT_CONNECT_RESPONSE Timer set", LOG_KIND_MSG,
                  " IDT_CONNECT_RESPONSE Timer set\n"},
        EntryCase{"MsgWithLf", "found ttyUSB0 port\n", LOG_KIND_MSG, " found ttyUSB0 port\n"},
        EntryCase{"UnknownKindNoPrefix", "x", 0, "x\n"},
        EntryCase{"EmptyText", "", LOG_KIND_MSG, " \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// FormatEntry keeps a text's own line end as it is, CR LF or CR, and appends a line feed only to
// text with none; every field is zero-padded, so 9:05:03 and 7 ms give "09:05:03.007". Kind 4 gets
// no prefix, like kind 0 above.
TEST(EntryFormat, ExactTextForAGivenTime)
{
    const QDateTime t(QDate(2016, 3, 7), QTime(9, 5, 3, 7));
    EXPECT_EQ(CATLog::FormatEntry(t, QStringLiteral("OK\r\n"), LOG_KIND_RX),
              QStringLiteral("[2016/03/07 09:05:03.007]R: OK\r\n"));
    EXPECT_EQ(CATLog::FormatEntry(t, QStringLiteral("AT+UPAPP\r"), LOG_KIND_TX),
              QStringLiteral("[2016/03/07 09:05:03.007]T: AT+UPAPP\r"));
    EXPECT_EQ(CATLog::FormatEntry(t, QStringLiteral("done"), LOG_KIND_MSG),
              QStringLiteral("[2016/03/07 09:05:03.007] done\n"));
    EXPECT_EQ(CATLog::FormatEntry(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)), QStringLiteral("a"), 4),
              QStringLiteral("[2026/12/31 23:59:59.999]a\n"));
}

// The test expects a line feed anywhere in the text to count as the entry's line end, so none is
// added after "second" and the next entry's stamp follows it directly.
TEST(EntryFormat, LineFeedInTheMiddleLeavesTheNextEntryOnTheSameLine)
{
    CATLog log;
    log.AddLog(QStringLiteral("first\nsecond"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    log.AddLog(QStringLiteral("third"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    const QStringList lines = textOf(log).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);  // the last entry's own line end leaves an empty tail
    EXPECT_TRUE(kStamp.match(lines[0]).hasMatch());
    EXPECT_TRUE(lines[0].endsWith(QLatin1String(" first")));
    // "second" and the next entry share one line.
    const QRegularExpression joined(QStringLiteral(R"(^second\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] third$)"));
    EXPECT_TRUE(joined.match(lines[1]).hasMatch()) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].isEmpty());
}

// Fifty entries must come back as fifty lines, each ending in its own number, in the order they
// were added.
TEST(EntryFormat, EveryEntryIsAppendedInOrder)
{
    CATLog log;
    for (int i = 0; i < 50; ++i)
        log.AddLog(QStringLiteral("line %1").arg(i), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    const QStringList lines = textOf(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 50);
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(lines[i].endsWith(QStringLiteral("] line %1").arg(i))) << lines[i].toStdString();
}

struct ColourCase {
    COLORREF colour;
    QColor expected;
};

// Each of the five log colours is added once and read back from its own block; every fragment is
// checked, so the stamp and prefix must carry the colour as well as the text.
TEST(EntryColour, WholeEntryInTheColourOfItsLine)
{
    const ColourCase cases[] = {
        {LOG_COLOR_NORMAL, QColor(0, 0, 0)},       {LOG_COLOR_ERROR, QColor(255, 0, 0)},
        {LOG_COLOR_TIMER, QColor(0xCC, 0x99, 0)}, {LOG_COLOR_TX, QColor(0x99, 0x33, 0)},
        {LOG_COLOR_RX, QColor(0, 0, 255)},
    };
    CATLog log;
    for (const ColourCase& c : cases)
        log.AddLog(QStringLiteral("colour"), c.colour, LOG_KIND_MSG);
    QTextBlock block = log.richEdit()->document()->firstBlock();
    for (const ColourCase& c : cases) {
        ASSERT_TRUE(block.isValid());
        int fragments = 0;
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            EXPECT_EQ(it.fragment().charFormat().foreground().color(), c.expected)
                << it.fragment().text().toStdString();
            ++fragments;
        }
        EXPECT_GE(fragments, 1);
        block = block.next();
    }
}

// A new window: read-only text, a tool window that stays on top, placed at (0, 200) with size 400
// x 700, and hidden until shown.
TEST(LogWindow, ReadOnlyTopmostToolWindowAtItsPlace)
{
    CATLog log;
    EXPECT_TRUE(log.richEdit()->isReadOnly());
    EXPECT_TRUE(log.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(log.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(log.geometry(), QRect(0, 200, 400, 700));
    EXPECT_FALSE(log.isVisible());
}

// 300 entries on a shown window: once updates are enabled again, the scroll bar must sit at its
// maximum. lastBlock() is the empty block after the final line end, so previous() is the newest
// entry.
TEST(LogWindow, ViewFollowsTheNewestLineAndRepaintsAfterABurst)
{
    CATLog log;
    log.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    for (int i = 0; i < 300; ++i)
        log.AddLog(QStringLiteral("burst %1").arg(i), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    QScrollBar* bar = log.richEdit()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.richEdit()->updatesEnabled(); }, 2000));
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    const QTextBlock last = log.richEdit()->document()->lastBlock().previous();
    EXPECT_TRUE(last.text().endsWith(QLatin1String("] burst 299")));
}

// The colour of every fragment of a block, or an invalid colour when they differ.
QColor blockColour(const QTextBlock& block)
{
    // The first fragment sets the colour and any fragment of another colour returns an invalid
    // QColor; a block with no fragments also gives an invalid one.
    QColor colour;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QColor c = it.fragment().charFormat().foreground().color();
        if (colour.isValid() && c != colour)
            return QColor();
        colour = c;
    }
    return colour;
}

// Entries added from another thread are only queued: all 800 are pending after the join. Their
// stamps must fall within [before, appended], so each is stamped when added, not when shown, and
// the 20 ms wait puts a late stamp outside that range.
TEST(LogStore, EntriesOfAnotherThreadAreShownInOrderWithTheTimeTheyWereAppended)
{
    constexpr int kLines = 800;
    const COLORREF colours[] = {LOG_COLOR_RX, LOG_COLOR_ERROR, LOG_COLOR_TIMER};
    const QColor shown[] = {QColor(0, 0, 255), QColor(255, 0, 0), QColor(0xCC, 0x99, 0)};
    CATLog log;
    const QDateTime before = QDateTime::currentDateTime();
    std::thread producer([&] {
        for (int i = 0; i < kLines; ++i)
            log.AddLog(QStringLiteral("line %1").arg(i), colours[i % 3], LOG_KIND_RX);
    });
    producer.join();
    const QDateTime appended = QDateTime::currentDateTime();
    EXPECT_EQ(log.pendingEntries(), kLines);
    // Nothing has been shown yet; let the clock move on so that a time taken when the
    // entries are shown would differ from the time they were appended.
    while (QDateTime::currentDateTime() <= appended.addMSecs(20))
        std::this_thread::yield();

    // Reading the document, with no event loop run since, must have shown every queued entry: none
    // stays pending and the blocks hold them in order with the colours of i % 3.
    QTextBlock block = log.richEdit()->document()->firstBlock();
    EXPECT_EQ(log.pendingEntries(), 0);
    for (int i = 0; i < kLines; ++i, block = block.next()) {
        ASSERT_TRUE(block.isValid()) << i;
        EXPECT_EQ(stripStamp(block.text(), before, appended), QStringLiteral("R: line %1").arg(i));
        EXPECT_EQ(blockColour(block), shown[i % 3]) << i;
    }
    // After the 800 entries comes only the empty block that the last line end opens.
    EXPECT_TRUE(block.text().isEmpty());
    EXPECT_FALSE(block.next().isValid());
}

// 5000 queued entries on a shown window must be shown without further calls, and in slices rather
// than in one go.
TEST(LogStore, ViewCatchesUpByItselfInSlicesThatLetOtherEventsRun)
{
    constexpr int kLines = 5000;
    CATLog log;
    log.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    std::thread producer([&log] {
        for (int i = 0; i < kLines; ++i)
            log.AddLog(QStringLiteral("line %1").arg(i), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    });
    producer.join();
    ASSERT_EQ(log.pendingEntries(), kLines);

    // Queued behind the first catch-up: it runs once the first slice has been shown.
    qsizetype pendingAtEvent = -1;
    // A zero-delay timer queued now runs after the first catch-up slice, so a pending count
    // strictly between 0 and 5000 at that moment shows that the catch-up gave other events a turn.
    QTimer::singleShot(0, &log, [&] { pendingAtEvent = log.pendingEntries(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.pendingEntries() == 0; }, 30000));
    EXPECT_GT(pendingAtEvent, 0);
    EXPECT_LT(pendingAtEvent, kLines);

    QPlainTextEdit* edit = log.richEdit();
    // 5000 entries plus the empty block after the last line end make 5001 blocks.
    EXPECT_EQ(edit->document()->blockCount(), kLines + 1);
    EXPECT_TRUE(edit->document()->lastBlock().previous().text().endsWith(QStringLiteral("] line %1").arg(kLines - 1)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->updatesEnabled(); }, 2000));
    EXPECT_EQ(edit->verticalScrollBar()->value(), edit->verticalScrollBar()->maximum());
}

// OnMenuClean must empty the queue as well as the text; processing events afterwards shows
// nothing, and the next entry from another thread is the only line of the log.
TEST(LogStore, CleanAlsoDropsEntriesNotYetShown)
{
    CATLog log;
    std::thread producer([&log] {
        for (int i = 0; i < 100; ++i)
            log.AddLog(QStringLiteral("old %1").arg(i), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    });
    producer.join();
    ASSERT_EQ(log.pendingEntries(), 100);
    log.OnMenuClean();
    EXPECT_EQ(log.pendingEntries(), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(textOf(log).isEmpty());

    std::thread after([&log] { log.AddLog(QStringLiteral("new"), LOG_COLOR_NORMAL, LOG_KIND_MSG); });
    after.join();
    const QString text = textOf(log);
    EXPECT_TRUE(kStamp.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QLatin1String("] new\n")));
    EXPECT_EQ(text.count(QLatin1Char('\n')), 1);
}

// Opens the context menu with a right click on the text and picks an item of it.
void pickFromContextMenu(CATLog& log, int id)
{
    // Right-clicks at (20, 20) in the viewport; the popup must exist and be visible within 2000
    // ms, and the action must be one of the popup's own. It is triggered directly and the popup
    // hidden, so each call starts with it closed; a failed ASSERT returns only from this helper.
    QTest::mouseClick(log.richEdit()->viewport(), Qt::RightButton, {}, QPoint(20, 20));
    ASSERT_NE(log.popup(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.popup()->isVisible(); }, 2000));
    QAction* action = log.menuAction(id);
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(log.popup()->actions().contains(action));
    action->trigger();
    log.popup()->hide();
}

TEST(ContextMenu, OffersCleanAndExit)
{
    CATLog log;
    ASSERT_NE(log.menuAction(CATLog::ID_MENU_CLEAN), nullptr);
    ASSERT_NE(log.menuAction(CATLog::ID_MENU_EXIT), nullptr);
    EXPECT_EQ(log.menuAction(CATLog::ID_MENU_CLEAN)->text(), QStringLiteral("&Clean"));
    EXPECT_EQ(log.menuAction(CATLog::ID_MENU_EXIT)->text(), QStringLiteral("&Exit"));
}

// Clean after 200 shown entries leaves an empty text, and the next entry is then its sole line.
TEST(ContextMenu, CleanEmptiesTheLogAndTheNextEntryStartsAtTheTop)
{
    CATLog log;
    log.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    for (int i = 0; i < 200; ++i)
        log.AddLog(QStringLiteral("before %1").arg(i), LOG_COLOR_RX, LOG_KIND_RX);
    pickFromContextMenu(log, CATLog::ID_MENU_CLEAN);
    EXPECT_TRUE(textOf(log).isEmpty());

    log.AddLog(QStringLiteral("after"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    const QString text = textOf(log);
    EXPECT_TRUE(kStamp.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QLatin1String("] after\n")));
    EXPECT_EQ(text.count(QLatin1Char('\n')), 1);
}

// Esc on the edit and the Exit item must each post one WM_USER_LOG_WND_CTRL with wParam 0 and
// LOG_WND_SHOW_HIDE; flush ensures both have arrived before they are counted.
TEST(HideRequest, EscAndExitAskTheWorkerToToggleTheWindow)
{
    Recorder worker;
    CATLog log(worker.hwnd());
    log.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));

    QTest::keyClick(log.richEdit(), Qt::Key_Escape);
    pickFromContextMenu(log, CATLog::ID_MENU_EXIT);
    ASSERT_TRUE(worker.flush());
    const std::vector<Message> got = worker.withoutMarkers();
    ASSERT_EQ(got.size(), 2u);
    for (const Message& m : got) {
        EXPECT_EQ(m.msg, WM_USER_LOG_WND_CTRL);
        EXPECT_EQ(m.wParam, 0u);
        EXPECT_EQ(m.lParam, LOG_WND_SHOW_HIDE);
    }
    // The window itself only asks; the worker decides.
    EXPECT_TRUE(log.isVisible());
}

// Return, A and a left click must post nothing to the worker and add no text.
TEST(HideRequest, OtherKeysAndLeftClicksAskNothing)
{
    Recorder worker;
    CATLog log(worker.hwnd());
    log.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&log));
    QTest::keyClick(log.richEdit(), Qt::Key_Return);
    QTest::keyClick(log.richEdit(), Qt::Key_A);
    QTest::mouseClick(log.richEdit()->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(worker.flush());
    EXPECT_TRUE(worker.withoutMarkers().empty());
    EXPECT_TRUE(textOf(log).isEmpty());
}

}  // namespace
