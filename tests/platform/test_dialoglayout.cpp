// Dialog templates as windows: the dialog fonts and their base units, dialog units to
// pixels, outer window sizes, and the modal loop that blocks only the owner.
#include "platform/dialoglayout.h"

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace platform;

namespace {

// Ten seconds for the fallback timer below: if the scheduled clicks never run, done(-1) ends the
// modal loop and the test fails instead of hanging.
constexpr int kWaitMs = 10000;

// A point size for DialogFont, and the pixel size and base units it must give on the installed
// dialog font.
struct FontCase {
    int pointSize;
    int pixelSize;
    int baseX;
    int baseY;
};

class DialogFonts : public ::testing::TestWithParam<FontCase> {};

// The base units the templates were drawn for, on the fonts that install-deps installs.
TEST_P(DialogFonts, GiveTheTemplatesBaseUnits)
{
    const FontCase& c = GetParam();
    const QFont font = DialogFont(c.pointSize);
    // Without the family, the font system substitutes another one whose metrics would give other
    // pixel sizes and base units, so the case is skipped rather than failed.
    if (!QFontDatabase::families().contains(font.family()))
        GTEST_SKIP() << font.family().toStdString() << " is not installed (scripts/install-deps installs it)";
    // Checks that the font actually resolved is the family asked for, not a near match.
    EXPECT_EQ(QFontInfo(font).family(), font.family());
    EXPECT_EQ(font.pixelSize(), c.pixelSize);
    const DialogUnits dlu(font);
    EXPECT_EQ(dlu.baseX(), c.baseX);
    EXPECT_EQ(dlu.baseY(), c.baseY);
}

INSTANTIATE_TEST_SUITE_P(Templates, DialogFonts,
                         ::testing::Values(FontCase{8, 11, 6, 13}, FontCase{9, 12, 7, 15}));

TEST(DialogUnits, ComeFromTheFontDrawn)
{
    // Doubling the pixel size must raise both base units and every converted width, so DialogUnits
    // measures the font it is given rather than using fixed numbers.
    QFont narrow = DialogFont(8);
    QFont wide = narrow;
    wide.setPixelSize(narrow.pixelSize() * 2);
    const DialogUnits a(narrow), b(wide);
    EXPECT_GT(b.baseX(), a.baseX());
    EXPECT_GT(b.baseY(), a.baseY());
    EXPECT_GT(b.x(100), a.x(100));
}

TEST(DialogUnits, RoundToTheNearestPixel)
{
    const DialogUnits dlu(DialogFont(8));
    const int bx = dlu.baseX();
    const int by = dlu.baseY();
    // Dialog units round to the nearest pixel, halves up. With the 8 pt case (baseX 6, baseY 13),
    // d = 7 gives x = (42 + 2) / 4 = 11 (from 10.5) and y = (91 + 4) / 8 = 11 (from 11.375).
    for (int d : {0, 1, 2, 3, 7, 31, 107, 484}) {
        EXPECT_EQ(dlu.x(d), (d * bx + 2) / 4) << d;
        EXPECT_EQ(dlu.y(d), (d * by + 4) / 8) << d;
    }
    // rect and size convert each field on its own, with no offset added from one field to another.
    EXPECT_EQ(dlu.rect(3, 19, 107, 13), QRect(dlu.x(3), dlu.y(19), dlu.x(107), dlu.y(13)));
    EXPECT_EQ(dlu.size(140, 83), QSize(dlu.x(140), dlu.y(83)));
}

// frame is the override to install; nullopt leaves whatever the platform reports. fixed asks
// SetOuterSize to pin the size.
struct OuterCase {
    const char* name;
    std::optional<QMargins> frame;
    bool fixed;
};

class OuterSize : public ::testing::TestWithParam<OuterCase> {
protected:
    // Clears the override even when an assertion ends the test early, so later tests see the
    // platform's frame.
    void TearDown() override { SetFrameExtentsOverride(std::nullopt); }
};

TEST_P(OuterSize, IsTheFrameTheWindowSystemReports)
{
    const OuterCase& c = GetParam();
    SetFrameExtentsOverride(c.frame);
    QWidget window;
    SetOuterSize(&window, QSize(330, 150), c.fixed);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The outer size is the client size grown by the frame in use: the override, or else the
    // margins the window handle reports once the window is exposed.
    const QMargins frame = c.frame ? *c.frame : window.windowHandle()->frameMargins();
    EXPECT_EQ(window.size().grownBy(frame), QSize(330, 150));
    EXPECT_EQ(window.minimumSize() == window.maximumSize(), c.fixed);

    // Calling it again on a window already shown must resize by the same frame.
    SetOuterSize(&window, QSize(330, 180), c.fixed);
    EXPECT_EQ(window.size().grownBy(frame), QSize(330, 180));
}

INSTANTIATE_TEST_SUITE_P(Frames, OuterSize,
                         ::testing::Values(OuterCase{"CaptionFixed", QMargins(3, 26, 3, 3), true},
                                           OuterCase{"CaptionResizable", QMargins(4, 30, 4, 4), false},
                                           OuterCase{"ReportedByThePlatform", std::nullopt, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OuterSize, UsersSizeStaysWhenTheFrameChangesLater)
{
    QWidget window;
    SetFrameExtentsOverride(QMargins());
    SetOuterSize(&window, QSize(350, 170), false);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The user's resize must survive a later change of frame.
    window.resize(700, 600);
    SetFrameExtentsOverride(QMargins(4, 30, 4, 4));
    // Moves the window so a geometry change is handled under the new frame.
    window.move(window.pos() + QPoint(1, 1));
    QCoreApplication::processEvents();
    EXPECT_EQ(window.size(), QSize(700, 600));
    SetFrameExtentsOverride(std::nullopt);
}

// Clicks a button through its window, as a user's click comes (so modal blocking applies).
bool userClick(QPushButton* button)
{
    // The flag is read as soon as mouseClick returns, so only a click delivered during that call
    // counts.
    bool clicked = false;
    const auto c = QObject::connect(button, &QPushButton::clicked, [&] { clicked = true; });
    QTest::mouseClick(button->window()->windowHandle(), Qt::LeftButton, {},
                      button->mapTo(button->window(), button->rect().center()));
    QObject::disconnect(c);
    return clicked;
}

TEST(RunModalLoop, BlocksOnlyTheOwnerAndReturnsTheResult)
{
    QWidget owner;
    auto* ownerButton = new QPushButton(QStringLiteral("owner"), &owner);
    owner.resize(200, 100);
    QWidget other;
    auto* otherButton = new QPushButton(QStringLiteral("other"), &other);
    other.resize(200, 100);
    owner.show();
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));

    QDialog dialog(&owner);
    // Starts true so that a blocked click is what sets it false.
    bool ownerClicked = true;
    bool otherClicked = false;
    // With the dialog as context, this runs once RunModalLoop is handling events, while the dialog
    // is modal.
    QTimer::singleShot(0, &dialog, [&] {
        ownerClicked = userClick(ownerButton);
        otherClicked = userClick(otherButton);
        // 42 is neither Accepted nor Rejected, so the test shows the loop returns the value passed
        // to done.
        dialog.done(42);
    });
    QTimer::singleShot(kWaitMs, &dialog, [&] { dialog.done(-1); });  // only if the first never ran
    EXPECT_EQ(RunModalLoop(&dialog), 42);
    EXPECT_FALSE(ownerClicked);
    EXPECT_TRUE(otherClicked);
    // The loop must hide the dialog before it returns.
    EXPECT_FALSE(dialog.isVisible());
}

TEST(RunModalLoop, AnOwnerlessDialogBlocksNothing)
{
    QWidget other;
    auto* otherButton = new QPushButton(QStringLiteral("other"), &other);
    other.resize(200, 100);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    // With no parent there is no owner, so no window is blocked.
    QDialog dialog;
    bool otherClicked = false;
    QTimer::singleShot(0, &dialog, [&] {
        otherClicked = userClick(otherButton);
        dialog.accept();
    });
    EXPECT_EQ(RunModalLoop(&dialog), QDialog::Accepted);
    EXPECT_TRUE(otherClicked);
}

} // namespace
