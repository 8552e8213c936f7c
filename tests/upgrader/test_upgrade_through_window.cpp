// A whole upgrade as a user runs it: the window with its engine thread and serial object,
// the modem simulator on a pty, the image chosen in Open, the simulator's port chosen in
// the port setup, Start, and the completion box; the simulator's flash then holds what
// was sent.
#include "engine/messages.h"
#include "engine/upgrade_worker.h"
#include "platform/registry.h"
#include "tests/support/box_recorder.h"
#include "tools/fwimage.h"
#include "tools/modem_sim/modem_sim.h"
#include "upgrader/adm_com_setup.h"
#include "upgrader/upgrader_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Bound for the short waits: the engine thread creating its worker. A timeout fails the assertion
// instead of hanging the run.
constexpr int kWaitMs = 10000;
// Bound for the whole transfer to the simulator, which is far longer than the startup wait because
// every byte of the image goes over the pty.
constexpr int kRunMs = 60000;

// Window whose file chooser returns `image` at once and reports success, so Open takes the test's
// path without showing a native dialog.
class ChoosingDlg : public CWQ3850UpgraderDlg {
public:
    using CWQ3850UpgraderDlg::CWQ3850UpgraderDlg;
    QString image;

protected:
    // Ignores the first argument and always returns true, so the window's Open handling always
    // goes on with the given path.
    bool ChooseFirmwareFile(const QString&, QString* path) override
    {
        *path = image;
        return true;
    }
};

// The serial-port map with the simulator's port, as a virtual-port setting adds it.
std::shared_ptr<platform::RegistrySource> mapWith(const QString& port)
{
    // One value under the serial map key, mapping a device name to the simulator's link path, so
    // the simulator's pty is the only port the setup dialog can list.
    platform::RegistryTree tree;
    const QString key = QStringLiteral("HARDWARE\\DEVICEMAP\\SERIALCOMM");
    tree.key(key);
    tree.setString(key, QStringLiteral("\\Device\\virtual0"), port);
    return platform::MakeFixtureRegistry(std::move(tree));
}

// Gives empty bytes when the file cannot be opened, so a missing flash file fails the comparison
// against the non-empty image rather than aborting the test.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(UpgradeThroughTheWindow, EndsInTheCompletionBoxWithTheImageInTheModemsFlash)
{
    // Everything the test makes lives in this directory and is removed when it goes out of scope.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Sends the window's user-scope settings into the temporary directory before the window
    // exists, so the run neither reads nor changes the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath(QStringLiteral("settings")));

    // The simulator's pty link and its flash file are both placed in the temporary directory; the
    // flash file is read back at the end.
    modemsim::Options opt;
    opt.linkPath = dir.filePath(QStringLiteral("ttyWQ0")).toStdString();
    opt.flashPath = dir.filePath(QStringLiteral("flash.bin")).toStdString();
    modemsim::ModemSim sim(opt);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    const QString port = QString::fromStdString(sim.linkPath());

    fwimage::Layout layout;
    // The image size is the bootloader area, then three 0x10000 spans, then 100 more bytes. For
    // example, the part past the bootloader area is 3 * 65536 + 100 = 196708 bytes, so the image
    // ends partway into a fourth span.
    layout.size = fwimage::kBootloaderArea + 3 * 0x10000 + 100;
    const QByteArray image = fwimage::build(layout);
    const QString imagePath = dir.filePath(QStringLiteral("image.bin"));
    {
        QFile f(imagePath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(image);
    }

    // Records every message box from here on. The completion box is the sign that the run has
    // ended.
    BoxRecorder boxes;
    platform::RegistryView registry(mapWith(port));
    auto dlg = std::make_unique<ChoosingDlg>(nullptr, &registry);
    dlg->image = imagePath;
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->show();
    // The engine thread creates its worker asynchronously. The steps below go through that worker,
    // so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->worker() != nullptr; }, kWaitMs));

    // Open calls the overridden chooser, which hands back imagePath; the path box must then show
    // it.
    static_cast<QPushButton*>(dlg->GetDlgItem(IDC_BTN_OPEN))->click();
    EXPECT_EQ(static_cast<QLineEdit*>(dlg->GetDlgItem(IDC_EDIT_FILE_PATH))->text(), imagePath);

    // The port setup runs modally: choose in it from inside its loop.
    QString listed;
    // click() on Port Setup below does not return until the modal setup closes. This zero-delay
    // timer therefore fires inside that modal loop, reads the listed port, picks the second flow
    // entry and presses OK.
    QTimer::singleShot(0, dlg.get(), [&] {
        auto* setup = qobject_cast<CAdmComSetup*>(QApplication::activeModalWidget());
        ASSERT_NE(setup, nullptr);
        auto* ports = static_cast<QComboBox*>(setup->GetDlgItem(IDC_COMBO_PORT));
        listed = ports->currentText();
        static_cast<QComboBox*>(setup->GetDlgItem(IDC_COMBO_FLOW))->setCurrentIndex(1);
        static_cast<QPushButton*>(setup->GetDlgItem(IDOK))->click();
    });
    static_cast<QPushButton*>(dlg->GetDlgItem(IDC_BTN_PORT_SETUP))->click();
    EXPECT_EQ(listed, port);
    // Once a port is accepted, the title gains " - " followed by that port.
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("wq3850-upgrader (v0.1.1) - ") + port);

    auto* start = static_cast<QPushButton*>(dlg->GetDlgItem(IDC_BTN_START));
    // The accepted port setup is what leaves Start enabled at this point.
    ASSERT_TRUE(start->isEnabled());
    start->click();
    // Any box ends the wait. An error box would also stop it, and the checks below would then fail
    // on its text.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.boxes().empty(); }, kRunMs));

    const std::vector<BoxRecorder::Box> shown = boxes.boxes();
    // Exactly one box means no error box came before the completion box.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, port + QStringLiteral(" - Upgrade Complete"));
    EXPECT_EQ(shown[0].caption, QStringLiteral("Information"));
    const modemsim::Status st = sim.status();
    EXPECT_TRUE(st.flashComplete);
    // The simulator's setup mode decides what reaches the flash. Mode 1 stores the whole image;
    // any other mode stores the image without its first kBootloaderArea bytes.
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("flash.bin"))),
              st.setupMode == 1 ? image : image.mid(fwimage::kBootloaderArea));
    auto* bar = static_cast<QProgressBar*>(dlg->GetDlgItem(IDC_PROGRESS));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(static_cast<QLabel*>(dlg->GetDlgItem(IDC_STATIC_STATUS))->text().startsWith(QLatin1String("Upgrade has been completed")));
    // After completion the upgrading mark is cleared and Start is enabled again, so a second run
    // can begin.
    EXPECT_FALSE(dlg->m_bUpgrading);
    EXPECT_TRUE(start->isEnabled());

    // The window, and with it the engine, is destroyed while the simulator is still running; only
    // then is the simulator stopped.
    dlg.reset();
    sim.stop();
}

} // namespace
