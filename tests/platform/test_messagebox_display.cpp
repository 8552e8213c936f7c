// Message boxes on a real X server with a window manager (Xvfb and openbox, started here):
// one box shown many times, on an idle machine and with busy loops, opens every time at the
// same size and place, whole on the screen and centred over its owner or the screen.
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

namespace {

constexpr int kStartMs = 60000;
constexpr int kRunMs = 60000;
constexpr int kRuns = 20;

// Reads lines of a process until one satisfies found(); false when it ends or the time is up.
template <typename Found> bool waitForLine(QProcess& process, Found found)
{
    QDeadlineTimer deadline(kStartMs);
    for (;;) {
        while (process.canReadLine())
            if (found(QString::fromUtf8(process.readLine()).trimmed()))
                return true;
        if (process.state() == QProcess::NotRunning || deadline.hasExpired()
            || !process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
}

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(kStartMs);
}

// Xvfb on a free display number with openbox, both ended with the suite.
class VirtualDisplay {
public:
    // Empty when it came up, else why not.
    QString start()
    {
        m_xvfb.setProgram(QStringLiteral("Xvfb"));
        m_xvfb.setArguments({ QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
            QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
            QStringLiteral("tcp") });
        m_xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        m_xvfb.start();
        if (!waitForLine(m_xvfb, [&](const QString& line) {
                m_display = QLatin1Char(':') + line;
                return !line.isEmpty();
            }))
            return QStringLiteral("Xvfb did not start: ") + QString::fromUtf8(m_xvfb.readAllStandardError());

        // openbox runs its start-up command once it manages and focuses new windows.
        QProcessEnvironment env = environment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.path());
        m_wm.setProcessEnvironment(env);
        m_wm.setProgram(QStringLiteral("openbox"));
        m_wm.setArguments({ QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
            QStringLiteral("echo window-manager-ready") });
        m_wm.start();
        if (!waitForLine(
                m_wm, [](const QString& line) { return line == QLatin1String("window-manager-ready"); }))
            return QStringLiteral("openbox did not start: ") + QString::fromUtf8(m_wm.readAllStandardError());
        return QString();
    }

    ~VirtualDisplay()
    {
        stop(m_wm);
        stop(m_xvfb);
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }

private:
    QTemporaryDir m_home;
    QProcess m_xvfb;
    QProcess m_wm;
    QString m_display;
};

// Two busy loops per core, as long as it lives.
class BusyLoops {
public:
    BusyLoops()
    {
        for (int i = 0; i < 2 * QThread::idealThreadCount(); ++i) {
            auto& loop = m_loops.emplace_back(std::make_unique<QProcess>());
            loop->start(
                QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("while :; do :; done") });
            loop->waitForStarted(kStartMs);
        }
    }
    ~BusyLoops()
    {
        for (auto& loop : m_loops)
            stop(*loop);
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_loops;
};

// What the probe read from the X server about one box.
struct Opened {
    QRect owner, frame, client, screen;
    int sizes = 0;
    int needs = 0;
};

QRect rectOf(const QStringList& words)
{
    return QRect(
        words.value(1).toInt(), words.value(2).toInt(), words.value(3).toInt(), words.value(4).toInt());
}

struct BoxCase {
    const char* name;
    bool owned;
    const char* caption;
    const char* text;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class BoxOnDisplay : public ::testing::TestWithParam<BoxCase> {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : { "Xvfb", "openbox" })
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                s_missing
                    = QStringLiteral("%1 is not installed (scripts/install-deps installs it)").arg(tool);
#ifndef WQ_BOX_PROBE
        s_missing = QStringLiteral("the box probe was not built (it needs the xcb library)");
#endif
        if (!s_missing.isEmpty())
            return;
        s_display = new VirtualDisplay;
        s_failed = s_display->start();
    }
    static void TearDownTestSuite()
    {
        delete s_display;
        s_display = nullptr;
    }
    void SetUp() override
    {
        if (!s_missing.isEmpty())
            GTEST_SKIP() << s_missing.toStdString();
        ASSERT_TRUE(s_failed.isEmpty()) << s_failed.toStdString();
    }

    // Shows the box in a program of its own and reads where it opened.
    static bool open(const BoxCase& c, Opened& opened, QString& why)
    {
#ifdef WQ_BOX_PROBE
        QProcess probe;
        probe.setProcessEnvironment(s_display->environment());
        probe.start(QStringLiteral(WQ_BOX_PROBE),
            { QLatin1String(c.owned ? "owned" : "ownerless"), QString::fromUtf8(c.caption),
                QString::fromUtf8(c.text) });
        if (!probe.waitForFinished(kRunMs) || probe.exitStatus() != QProcess::NormalExit
            || probe.exitCode() != 0) {
            stop(probe);
            why = QString::fromUtf8(probe.readAllStandardError());
            return false;
        }
        for (const QString& line :
            QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'))) {
            const QStringList words = line.split(QLatin1Char(' '));
            const QString& key = words.first();
            if (key == QLatin1String("owner"))
                opened.owner = rectOf(words);
            else if (key == QLatin1String("frame"))
                opened.frame = rectOf(words);
            else if (key == QLatin1String("client"))
                opened.client = rectOf(words);
            else if (key == QLatin1String("screen"))
                opened.screen = rectOf(words);
            else if (key == QLatin1String("sizes"))
                opened.sizes = words.value(1).toInt();
            else if (key == QLatin1String("needs"))
                opened.needs = words.value(1).toInt();
        }
        return true;
#else
        (void)c;
        (void)opened;
        why = QStringLiteral("no probe");
        return false;
#endif
    }

    static QString s_missing;
    static QString s_failed;
    static VirtualDisplay* s_display;
};

QString BoxOnDisplay::s_missing;
QString BoxOnDisplay::s_failed;
VirtualDisplay* BoxOnDisplay::s_display = nullptr;

std::string text(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

TEST_P(BoxOnDisplay, OpensOnceAtTheSameSizeAndPlaceWholeAndCentred)
{
    const BoxCase& c = GetParam();
    std::vector<Opened> runs;
    for (const bool busy : { false, true }) {
        std::unique_ptr<BusyLoops> loops(busy ? new BusyLoops : nullptr);
        for (int i = 0; i < kRuns; ++i) {
            Opened opened;
            QString why;
            ASSERT_TRUE(open(c, opened, why)) << "run " << runs.size() << ": " << why.toStdString();
            runs.push_back(opened);
        }
    }

    const Opened& first = runs.front();
    for (size_t i = 0; i < runs.size(); ++i) {
        const Opened& run = runs[i];
        SCOPED_TRACE(testing::Message() << "run " << i << (i < kRuns ? " idle" : " busy") << ": frame "
                                        << text(run.frame) << ", client " << text(run.client));
        EXPECT_EQ(run.sizes, 1) << "resized once mapped";
        EXPECT_EQ(run.frame, first.frame) << text(first.frame);
        EXPECT_EQ(run.client, first.client) << text(first.client);
        // Whole on the screen, title bar included, and the caption's room on the frame it got.
        EXPECT_TRUE(run.screen.contains(run.frame)) << text(run.screen);
        EXPECT_GT(run.client.top() - run.frame.top(), 0) << "no title bar";
        EXPECT_GE(run.client.width(), run.needs);
        // Over the middle of its owner or of the screen; Qt places a dialog by its client
        // area with a guessed frame, which leaves it up to two title bars high.
        const QRect over = c.owned ? run.owner : run.screen;
        const int titleBar = run.client.top() - run.frame.top();
        EXPECT_NEAR(run.frame.center().x(), over.center().x(), 2) << text(over);
        EXPECT_LE(run.frame.center().y(), over.center().y()) << text(over);
        EXPECT_GE(run.frame.center().y(), over.center().y() - 2 * titleBar) << text(over);
    }
}

// The upgrader's box for Start without an image, over its window; the patch tool's end box,
// shown by its sequence thread without an owner.
INSTANTIATE_TEST_SUITE_P(Boxes, BoxOnDisplay,
    ::testing::Values(
        BoxCase { "OwnedUpgraderBox", true, "wq3850-upgrader", "Please select WQ-3850 firmware" },
        BoxCase { "OwnerlessPatchEndBox", false, "brinewell-ppp-patch",
            "== PATCH COMPLETE ==\r\n\r\nPatch has been applied" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
