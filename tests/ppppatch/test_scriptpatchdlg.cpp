#include "ppppatch/scriptpatchdlg.h"

#include "platform/dialoglayout.h"
#include "tests/ppppatch/adbterminal.h"
#include "tests/support/text_fit.h"
#include "tests/support/thread_box.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

const QByteArray kScript = "/system/bin/pppd /dev/ttyACM0 115200 noauth defaultroute usepeerdns\n";
constexpr int kRunTimeoutMs = 180000;

// The frame of a window manager that draws a caption around a resizable window (4 px
// borders, a 26 px caption); the offscreen platform draws none.
const QMargins kCaptionFrame(4, 30, 4, 4);

class PatchWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!terminal.available())
            GTEST_SKIP() << "adb stand-in missing in " << AdbStandinDir().toStdString();
        terminal.setScript(kScript);
        platform::SetFrameExtentsOverride(kCaptionFrame);
    }
    void TearDown() override { platform::SetFrameExtentsOverride(std::nullopt); }

    // The box shows each CR LF of the file as one line break.
    QString fileAsShown() const
    {
        const QStringList days = QDir(QStringLiteral("log")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (days.size() != 1)
            return QStringLiteral("<no log folder>");
        const QDir day(QStringLiteral("log/") + days.first());
        const QStringList files = day.entryList(QDir::Files);
        if (files.size() != 1)
            return QStringLiteral("<no single log file>");
        return QString::fromLatin1(ReadAll(day.filePath(files.first()))).replace(QLatin1String("\r\n"), QLatin1String("\n"));
    }
    QString shown() const { return dlg->logBox()->toPlainText(); }
    int commandCount() const { return shown().count(QLatin1String("CMD [")); }

    AdbTerminal terminal;
    BoxRecorder boxes;
    std::unique_ptr<CScriptPatchDlg> dlg = std::make_unique<CScriptPatchDlg>();
};

TEST_F(PatchWindow, OpensSmallAtTheTopLeftWithTheStartEntry)
{
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->show();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("brinewell-ppp-patch v0.1"));
    EXPECT_EQ(dlg->size().grownBy(kCaptionFrame), QSize(350, 170));
    EXPECT_EQ(dlg->frameGeometry().topLeft(), QPoint(0, 0));
    EXPECT_TRUE(dlg->patchStartButton()->isEnabled());
    // Placed from the template with the base units of the window's font.
    const platform::DialogUnits dlu(dlg->font());
    EXPECT_EQ(dlg->patchStartButton()->geometry(), dlu.rect(18, 44, 157, 25));
    EXPECT_EQ(dlg->logBox()->geometry(), dlu.rect(0, 78, 411, 218));
    // The instructions and the button are in view; the log box lies beyond the lower edge.
    EXPECT_TRUE(dlg->rect().contains(dlg->patchStartButton()->geometry()));
    EXPECT_GE(dlg->logBox()->y(), dlg->height());
    EXPECT_TRUE(dlg->logBox()->isReadOnly());
    EXPECT_EQ(dlg->logBox()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(dlg->logBox()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(dlg->logBox()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    for (CStaticColChange* value : dlg->m_staticValue)
        EXPECT_TRUE(value->isHidden());
    // The four instruction lines, whole, each within its static, and the button's text.
    QStringList instructions;
    for (QLabel* label : dlg->findChildren<QLabel*>()) {
        if (!qobject_cast<CStaticColChange*>(label) && !label->text().isEmpty())
            instructions << label->text();
    }
    EXPECT_EQ(instructions,
        (QStringList { "1. Turn on Brinewell", "2. Connect your PC to Brinewell using micro USB cable",
            "3. Check the Android ADB Interface in Device Manager", "4." }));
    const QStringList problems = textfit::problems(dlg.get());
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(shown().startsWith(QLatin1String("INFO[")));
    EXPECT_TRUE(shown().endsWith(QLatin1String(" >\nbrinewell-ppp-patch v0.1 Start\n")));
    EXPECT_EQ(fileAsShown(), shown());
    EXPECT_TRUE(boxes.boxes().empty());

    // Enlarged by the user, the window shows the log box where the template put it.
    dlg->resize(700, 600);
    EXPECT_EQ(dlg->logBox()->geometry(), dlu.rect(0, 78, 411, 218));
    EXPECT_LT(dlg->logBox()->y(), dlg->height());
}

TEST_F(PatchWindow, PatchStartRunsTheStepsAndEnablesTheButtonAgain)
{
    dlg->OnInitDialog();
    dlg->show();
    QTest::mouseClick(dlg->patchStartButton(), Qt::LeftButton);
    EXPECT_FALSE(dlg->patchStartButton()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->patchStartButton()->isEnabled(); }, kRunTimeoutMs));

    EXPECT_EQ(boxes.texts(), QStringList { "== PATCH COMPLETE ==\r\n\r\nPatch has been applied" });
    EXPECT_EQ(commandCount(), 9);
    EXPECT_EQ(terminal.script(), QByteArray(kScript).replace("defaultroute", "defaultroute ipcp-max-failure 100"));
    EXPECT_EQ(fileAsShown(), shown()); // the file is still open here

    dlg->close();
    EXPECT_TRUE(shown().endsWith(QLatin1String(" >\nbrinewell-ppp-patch v0.1 End\n")));
    EXPECT_EQ(fileAsShown(), shown());
}

TEST_F(PatchWindow, CloseDuringAStepWaitsForItAndEndsTheLog)
{
    terminal.hold("devices");
    dlg->OnInitDialog();
    dlg->show();
    QTest::mouseClick(dlg->patchStartButton(), Qt::LeftButton);
    // Step 1's command has started; it answers only once the close is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !terminal.trace().empty(); }, kRunTimeoutMs));
    QTimer::singleShot(0, [&] { terminal.release(); });
    dlg->close();
    EXPECT_TRUE(dlg->sequence().HasEnded());
    EXPECT_FALSE(dlg->isVisible());

    // Step 1 finished and signalled step 2, which no longer runs.
    EXPECT_EQ(commandCount(), 1);
    EXPECT_TRUE(shown().contains(QLatin1String("RSP [")));
    EXPECT_TRUE(boxes.boxes().empty());
    EXPECT_TRUE(shown().endsWith(QLatin1String(" >\nbrinewell-ppp-patch v0.1 End\n")));
    EXPECT_EQ(fileAsShown(), shown());
}

TEST_F(PatchWindow, CloseWhileIdleFramesTheLogWithStartAndEnd)
{
    dlg->OnInitDialog();
    dlg->show();
    dlg->close();
    EXPECT_TRUE(dlg->sequence().HasEnded());
    const QStringList lines = shown().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[1], QStringLiteral("brinewell-ppp-patch v0.1 Start"));
    EXPECT_EQ(lines[3], QStringLiteral("brinewell-ppp-patch v0.1 End"));
    EXPECT_EQ(fileAsShown(), shown());
}

TEST_F(PatchWindow, EnterAndEscDoNothing)
{
    dlg->OnInitDialog();
    dlg->show();
    for (Qt::Key key : { Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter }) {
        QTest::keyClick(dlg.get(), key);
        QTest::keyClick(dlg->patchStartButton(), key);
    }
    QApplication::processEvents();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_TRUE(dlg->patchStartButton()->isEnabled());
    EXPECT_EQ(commandCount(), 0);
    EXPECT_TRUE(terminal.trace().empty());
}

TEST_F(PatchWindow, LogFileThatCannotBeOpenedIsReportedFirst)
{
    WriteAll(QStringLiteral("log"), "not a folder");
    dlg->OnInitDialog();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    const QString failure = boxes.texts().first();
    EXPECT_TRUE(failure.startsWith(QLatin1String("Log File(./log/")));
    EXPECT_TRUE(failure.endsWith(QLatin1String(") could not be opened, cause = 3\n")));
    EXPECT_EQ(boxes.boxes().front().caption, QStringLiteral("brinewell-ppp-patch"));
    const QStringList lines = shown().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[1] + QLatin1Char('\n'), failure);
    EXPECT_EQ(lines[3], QStringLiteral("brinewell-ppp-patch v0.1 Start"));
    // Its lone line feed shows as nothing: only the entry's own line end follows it.
    EXPECT_TRUE(shown().contains(failure.chopped(1) + QStringLiteral("\nINFO[")));
}

using threadbox::shownBox;

// A real box from the sequence thread, with the window run as the program runs it: the box
// takes the user's click, the window's thread keeps running while it is open, and a close
// meanwhile waits for the box to be answered.
TEST_F(PatchWindow, SequenceBoxLeavesTheWindowRunningAndDelaysTheClose)
{
    platform::SetMessageBoxHook({});
    terminal.setFault("nodevice");
    dlg->OnInitDialog();
    bool sawBox = false;
    bool clicked = false;
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(dlg->patchStartButton(), Qt::LeftButton);
        sawBox = QTest::qWaitFor([] { return shownBox() != nullptr; }, kRunTimeoutMs);
        if (QMessageBox* box = shownBox()) {
            EXPECT_TRUE(
                box->text().startsWith(QLatin1String("Adb Connection has been failed.. Please confirm")));
            EXPECT_EQ(box->windowTitle(), QStringLiteral("brinewell-ppp-patch"));
        }
        EXPECT_FALSE(dlg->patchStartButton()->isEnabled());
        QTimer::singleShot(200, [&] {
            if (QMessageBox* open = shownBox()) {
                // Through the box's window, as a user's click comes, so modal blocking applies.
                QAbstractButton* ok = open->button(QMessageBox::Ok);
                QTest::mouseClick(
                    open->windowHandle(), Qt::LeftButton, {}, ok->mapTo(open, ok->rect().center()));
                clicked = shownBox() == nullptr;
            }
        });
        // Should the click not reach the box, answer it anyway so that the close can end.
        QTimer::singleShot(3000, [&] {
            if (QMessageBox* open = shownBox())
                open->button(QMessageBox::Ok)->click();
        });
        dlg->close();
    });
    dlg->RunModal();
    EXPECT_TRUE(sawBox);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(dlg->sequence().HasEnded());
    EXPECT_TRUE(shown().endsWith(QLatin1String(" >\nbrinewell-ppp-patch v0.1 End\n")));
    EXPECT_EQ(fileAsShown(), shown());
}

TEST_F(PatchWindow, AboutItemOpensTheAboutBox)
{
    dlg->OnInitDialog();
    dlg->show();
    QAction* about = nullptr;
    for (QAction* a : dlg->actions()) {
        if (a->text() == QStringLiteral("brinewell-ppp-patch info(&A)..."))
            about = a;
    }
    ASSERT_NE(about, nullptr);
    QString seenTitle;
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget())) {
            seenTitle = box->windowTitle();
            box->accept();
        }
    });
    about->trigger();
    EXPECT_EQ(seenTitle, QStringLiteral("brinewell-ppp-patch info"));
}

TEST_F(PatchWindow, AboutBoxShowsEveryTextWholeAndTheWholeIcon)
{
    CAboutDlg about(dlg->m_hIcon, dlg.get());
    about.show();
    const QStringList problems = textfit::problems(&about);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
    ASSERT_NE(about.findChild<QLabel*>(QStringLiteral("icon")), nullptr);
}

// The sequence thread's boxes have no owner: an open About box must not block them.
TEST_F(PatchWindow, AboutBoxLeavesTheSequenceBoxesAnswerable)
{
    platform::SetMessageBoxHook({});
    dlg->OnInitDialog();
    dlg->show();
    bool sawAbout = false;
    bool clicked = false;
    QTimer::singleShot(0, [&] {
        auto* about = dlg->findChild<CAboutDlg*>();
        sawAbout = about && about->isVisible();
        clicked = threadbox::ClickAnsweredBoxOfAnotherThread(kRunTimeoutMs);
        if (about)
            about->accept();
    });
    for (QAction* a : dlg->actions())
        a->trigger(); // the About item is the window's only action
    EXPECT_TRUE(sawAbout);
    EXPECT_TRUE(clicked);
}

} // namespace
