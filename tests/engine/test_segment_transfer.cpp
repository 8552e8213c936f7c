// The segment transfer: the segment cut and the write answer time, and whole upgrades
// against the modem simulator, from WM_USER_UPGRADE_START to the flash, with the faults the
// simulator injects (lost, refused and corrupt answers, answers with a corrupt body length,
// segment jumps, a wrong setup mode, silence, a modem busy past the write timer), the finish
// body and the developer's dump files.
#include "tests/engine/engine_harness.h"
#include "tools/fwimage.h"
#include "tools/modem_sim/modem_sim.h"

#include <QDir>

#include <zlib.h>

#include <cstring>
#include <random>

namespace {

using namespace harness;

constexpr std::size_t kBoot = fwimage::kBootloaderArea;
constexpr std::size_t kBlock = 0x10000;
// Well below the shortest answer timer (10 s): a resend that waited for a timer misses it.
constexpr auto kPromptResend = std::chrono::milliseconds(5000);

// ---- the segment cut -------------------------------------------------------------------

struct CutCase {
    const char* name;
    std::uint64_t size;
    std::vector<std::uint32_t> lengths;  // of segments 0, 1, ...
};

class SegmentCut : public EngineTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SegmentCut, CutsTheExtentIntoBlocksWithAShortLastOne)
{
    const CutCase& c = GetParam();
    std::vector<BYTE> image(c.size);
    // Idle engine: the window may use the worker directly.
    worker->m_pImageCursor = image.data();
    worker->m_nImageSize = c.size;
    worker->CalcBlockCount();
    ASSERT_EQ(worker->m_nBlockCount, c.lengths.size());
    for (std::size_t n = 0; n < c.lengths.size(); ++n) {
        worker->m_nCurDataCount = int(n);
        ASSERT_TRUE(worker->PrepareSegment());
        EXPECT_EQ(worker->m_pSegment, image.data() + n * kBlock);
        EXPECT_EQ(worker->m_nSegmentLen, c.lengths[n]) << n;
        EXPECT_LE(n * kBlock + worker->m_nSegmentLen, c.size);
    }
    // No segment starts at or beyond the end; the count falls back to 0.
    for (int n : {int(c.lengths.size()), int(c.lengths.size()) + 1, -1}) {
        worker->m_nCurDataCount = n;
        EXPECT_FALSE(worker->PrepareSegment()) << n;
        EXPECT_EQ(worker->m_nCurDataCount, 0);
    }
    worker->m_pImageCursor = nullptr;
    worker->m_nImageSize = 0;
}

INSTANTIATE_TEST_SUITE_P(Extents, SegmentCut,
                         ::testing::Values(CutCase{"ExactBlocks", 3 * kBlock, {0x10000, 0x10000, 0x10000}},
                                           CutCase{"ShortTail", 2 * kBlock + 100, {0x10000, 0x10000, 100}},
                                           CutCase{"BelowOneBlock", 4000, {4000}},
                                           CutCase{"OneByteOver", kBlock + 1, {0x10000, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, WriteAnswerTimeFollowsTheLineRate)
{
    const std::pair<int, UINT> cases[] = {
        {460800, 10000}, {115200, 40000}, {921600, 10000}, {524288, 10000}, {524296, 10000}, {57600, 90000},
        {9600, 540000}, {7, 655360000}, {0, 655360000},
    };
    for (const auto& [baud, period] : cases) {
        worker->m_nBaudRate = baud;
        EXPECT_EQ(worker->WritePeriod(), period) << baud;
    }
}

// ---- whole upgrades against the simulator ---------------------------------------------

struct RunCase {
    const char* name;
    std::size_t size = kBoot + 3 * kBlock + 100;
    QByteArray bsp = "SC0A1234567 V12.3.45";  // the modem has V12
    modemsim::Faults faults{};
    std::string mqv = "RBH_MQV_01.02";
    bool succeeds = true;
    int setupMode = 0;  // 1: the whole image
    QStringList logged{};
    int restartGapMs = 0;  // the modem's port is gone this long during its restart
    int refusedFrame = 0;  // the answer to this frame is refused: the resend follows at once
};

class Upgrade : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_TRUE(simDir.isValid());
    }

    bool startSim(const modemsim::Faults& faults, const std::string& mqv = "RBH_MQV_01.02", int restartGapMs = 0,
                  bool paced = false)
    {
        modemsim::Options opt;
        opt.restartGapMs = restartGapMs;
        opt.throttle = paced;
        opt.linkPath = simDir.filePath(QStringLiteral("ttyWQ0")).toStdString();
        opt.flashPath = simDir.filePath(QStringLiteral("flash.bin")).toStdString();
        opt.mqv = mqv;
        opt.faults = faults;
        sim = std::make_unique<modemsim::ModemSim>(opt);
        std::string error;
        const bool ok = sim->start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    QByteArray runImage(std::size_t size, const QByteArray& bsp)
    {
        fwimage::Layout layout;
        layout.size = size;
        layout.bspText = bsp;
        return runImage(fwimage::build(layout));
    }

    QByteArray runImage(const QByteArray& built)
    {
        image = built;
        useImage(image);
        choosePort(QString::fromStdString(sim->linkPath()));
        start(0);
        return image;
    }

    bool finished(int timeoutMs = 30000) { return dlg.waitFor(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, timeoutMs); }

    QByteArray flashFile() const
    {
        QFile f(simDir.filePath(QStringLiteral("flash.bin")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::vector<LPARAM> progress() const
    {
        std::vector<LPARAM> out;
        for (const Message& m : dlg.all(WM_USER_PROG_PROC))
            out.push_back(m.lParam);
        return out;
    }

    void TearDown() override
    {
        EngineTest::TearDown();
        if (sim)
            sim->stop();
    }

    QTemporaryDir simDir;
    std::unique_ptr<modemsim::ModemSim> sim;
    QByteArray image;
};

class UpgradeRun : public Upgrade, public ::testing::WithParamInterface<RunCase> {};

TEST_P(UpgradeRun, EndsWithTheImageInTheModemsFlashOrAFailure)
{
    const RunCase& c = GetParam();
    ASSERT_TRUE(startSim(c.faults, c.mqv, c.restartGapMs));
    runImage(c.size, c.bsp);
    const QByteArray sent = c.setupMode ? image : image.mid(kBoot);
    const std::uint32_t blocks = std::uint32_t((sent.size() + kBlock - 1) / kBlock);
    if (c.refusedFrame) {
        const int n = c.refusedFrame;
        ASSERT_TRUE(sim->waitFor([n](const modemsim::Status& s) { return s.frames >= n; }, std::chrono::seconds(10)));
        EXPECT_TRUE(sim->waitFor([n](const modemsim::Status& s) { return s.frames > n; }, kPromptResend))
            << log().toStdString();
    }

    if (c.succeeds) {
        ASSERT_TRUE(finished()) << log().toStdString();
        ASSERT_TRUE(dlg.flush());
        EXPECT_EQ(flashFile(), sent);
        const modemsim::Status st = sim->status();
        EXPECT_EQ(st.setupMode, c.setupMode);
        EXPECT_EQ(st.restarts, 1);
        EXPECT_TRUE(st.flashComplete);
        EXPECT_EQ(st.finishes, 1);

        // Range at the start (the whole image as loaded) and again at the accepted setup
        // (what is sent); the position after every accepted write; the end after the
        // disconnect that re-enabled the controls.
        const std::vector<Message> ranges = dlg.all(WM_USER_PROG_SETUP);
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[0].wParam, WPARAM((image.size() + kBlock - 1) / kBlock));
        EXPECT_EQ(ranges[1].wParam, WPARAM(blocks));
        EXPECT_EQ(ranges[1].lParam, UPGRADE_PART);
        const std::vector<LPARAM> pos = progress();
        ASSERT_FALSE(pos.empty());
        EXPECT_EQ(pos.back(), LPARAM(blocks));
        EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL, BTN_ENABLE, 0), 1);
        std::size_t enable = 0, end = 0;
        for (std::size_t i = 0; i < dlg.messages.size(); ++i) {
            if (dlg.messages[i].msg == WM_USER_BTN_CTRL && dlg.messages[i].wParam == BTN_ENABLE)
                enable = i;
            if (dlg.messages[i].msg == WM_USER_END)
                end = i;
        }
        EXPECT_LT(enable, end);
        sync();
        EXPECT_EQ(worker->m_com.m_hComm.load(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(worker->m_com.m_nRxMode.load(), 0);
        EXPECT_EQ(worker->m_nAtPhase, 0);
        EXPECT_TRUE(log().contains(QStringLiteral("mpu_reset detect, retry [")));
        EXPECT_TRUE(log().contains(QStringLiteral("FINISH!!!")));
    } else {
        ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, 0, 30000)) << log().toStdString();
        ASSERT_TRUE(dlg.flush());
        EXPECT_EQ(dlg.count(WM_USER_END), 0);
        EXPECT_EQ(sim->status().segmentsWritten, 0);
    }
    for (const QString& line : c.logged)
        EXPECT_TRUE(log().contains(line)) << line.toStdString() << "\n" << log().toStdString();
}

modemsim::Faults segError(int seg, int named)
{
    modemsim::Faults f;
    f.segErrors = {{seg, named}};
    return f;
}
modemsim::Faults corrupt(int frame)
{
    modemsim::Faults f;
    f.corruptCrcFrames = {frame};
    return f;
}
modemsim::Faults refused(int frame, std::uint8_t rc)
{
    modemsim::Faults f;
    f.resultCodes = {{frame, rc}};
    return f;
}
modemsim::Faults wrongMode()
{
    modemsim::Faults f;
    f.wrongSetupMode = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, UpgradeRun,
    ::testing::Values(
        RunCase{.name = "SameBootloaderSendsTheStackArea"},
        RunCase{.name = "NewerBootloaderSendsTheWholeImage", .bsp = "SC0A1234567 V13.3.45", .setupMode = 1},
        RunCase{.name = "ExactBlocks", .size = kBoot + 2 * kBlock},
        RunCase{.name = "StackAreaBelowOneBlock", .size = kBoot + 5000},
        RunCase{.name = "SegmentErrorMakesThePcGoOnFromTheNamedSegment",
                .faults = segError(2, 0),
                .logged = {QStringLiteral("OK - WM_USER_PROG_PROC UPGRADE_PART occur[2]")}},
        RunCase{.name = "CorruptAnswerIsResentAtOnce", .faults = corrupt(3), .refusedFrame = 3},
        RunCase{.name = "RefusedWriteIsResentAtOnce", .faults = refused(2, RC_FLASH_WRITE_ERROR), .refusedFrame = 2},
        RunCase{.name = "RefusedSetupIsResentAtOnce", .faults = refused(1, RC_SIZE_ERROR), .refusedFrame = 1},
        // The re-open fails while the port is gone (a gap long enough for a loaded machine);
        // a later re-open at the same rate finds the modem in its download mode and asks again.
        RunCase{.name = "PortGoneDuringTheRestartIsFoundByTheNextReopen",
                .logged = {QStringLiteral("Port Open fail"), QStringLiteral("IDT_WAIT_COM_RESTORE timer set")},
                .restartGapMs = 1000},
        RunCase{.name = "WrongSetupModeEndsWithoutABox",
                .faults = wrongMode(),
                .succeeds = false,
                .logged = {QStringLiteral(u"setup response에서 잘못된 mode 값이 왔다!!")}}),
    [](const auto& info) { return std::string(info.param.name); });

// One inverted byte of an answer's body length: a body of up to 255 bytes, up to 64 KiB, or
// one that could never fit the ring. The stale answer goes at its timer (or at once) and the
// answer to the resend is read.
struct LengthCase {
    const char* name;
    int frame;  // whose answer is corrupted: 2 to 5 are the writes
    int byte;   // 1 is the low byte
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class CorruptLength : public Upgrade, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(CorruptLength, RunStillEndsWithTheImageInTheFlash)
{
    const LengthCase& c = GetParam();
    modemsim::Faults f;
    f.corruptLengths = {{c.frame, c.byte}};
    ASSERT_TRUE(startSim(f));
    runImage(kBoot + 3 * kBlock + 100, "SC0A1234567 V12.3.45");
    ASSERT_TRUE(sim->waitFor([](const modemsim::Status& s) { return s.corruptedLengths >= 1; },
                             std::chrono::seconds(10)));
    // The modem now waits for the resend, so what the ring holds is that answer (or what is
    // left of it); then the 10 s write-answer timer's expiry, delivered at once.
    ASSERT_TRUE(spinUntil([&] { return worker->m_com.RxCount() > 0; }));
    expire(IDT_WRITE_RESPONSE);
    ASSERT_TRUE(finished()) << log().toStdString();
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(flashFile(), image.mid(kBoot));
    // One resend, and every segment acknowledged once.
    EXPECT_EQ(sim->status().frames, 7);
    EXPECT_EQ(progress(), (std::vector<LPARAM>{1, 2, 3, 4}));
    EXPECT_FALSE(log().contains(QStringLiteral("reTransmission count Full")));
}

INSTANTIATE_TEST_SUITE_P(Bytes, CorruptLength,
                         ::testing::Values(LengthCase{"LowByte", 2, 1}, LengthCase{"SecondByte", 3, 2},
                                           LengthCase{"HighByte", 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upgrade, SegmentErrorJumpResendsFromTheNamedSegment)
{
    ASSERT_TRUE(startSim(segError(3, 1)));
    runImage(kBoot + 5 * kBlock, "SC0A1234567 V12.3.45");
    ASSERT_TRUE(finished()) << log().toStdString();
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(flashFile(), image.mid(kBoot));
    // 0, 1, 2, 3 (refused, naming 1), then 1, 2, 3, 4: every accepted write moves on by one.
    EXPECT_EQ(progress(), (std::vector<LPARAM>{1, 2, 3, 2, 3, 4, 5}));
    EXPECT_EQ(sim->status().segmentsWritten, 7);
}

TEST_F(Upgrade, FinishBodyCarriesTheImageTextAndTheModemsDates)
{
    struct Case {
        QByteArray bsp;
        std::string mqv;
    };
    for (const Case& c : {Case{"SC0A1234567 V12.3.45", "RBH_MQV_01.02"}, Case{"SC0A1234567 V12.3.45", "XYZ_MQV"},
                          Case{"SC0A1234567 V13.3.45", "RBH_MQV_01.02"}}) {
        SCOPED_TRACE(c.mqv + " " + c.bsp.toStdString());
        dlg.messages.clear();
        ASSERT_TRUE(startSim({}, c.mqv));
        runImage(kBoot + kBlock, c.bsp);
        ASSERT_TRUE(finished()) << log().toStdString();
        const std::vector<std::uint8_t> body = sim->finishBody();
        ASSERT_GE(body.size(), 46u);
        const std::string text1(reinterpret_cast<const char*>(body.data()), 16);
        const std::string text2(reinterpret_cast<const char*>(body.data() + 23), 16);
        const modemsim::DateTime date1 = modemsim::readDateRecord(body.data() + 16);
        const modemsim::DateTime date2 = modemsim::readDateRecord(body.data() + 39);
        const int year = QDate::currentDate().year();
        if (c.bsp.contains("V13")) {
            // Whole image: the modem's BSP text and date, then the image's stack text and now.
            EXPECT_EQ(text1, std::string("SC0A1234567 V12.3.45").substr(0, 16));
            EXPECT_EQ(date1, (modemsim::DateTime{2016, 3, 17, 10, 20, 30}));
            EXPECT_EQ(text2, "WQ3850_TYPE_HLV_");
            EXPECT_EQ(int(date2.year), year);
        } else {
            EXPECT_EQ(text1, "WQ3850_TYPE_HLV_");
            EXPECT_EQ(int(date1.year), year);
            EXPECT_EQ(text2.substr(0, c.mqv.size()), c.mqv);
            if (c.mqv.rfind("RBH", 0) == 0)
                EXPECT_EQ(date2, (modemsim::DateTime{2016, 3, 18, 11, 22, 33}));
            else
                EXPECT_TRUE(std::all_of(body.begin() + 39, body.begin() + 46, [](std::uint8_t b) { return b == 0; }));
        }
        sim->stop();
        sim.reset();
    }
}

TEST_F(Upgrade, LostWriteAnswerIsResentAfterTheWritePeriod)
{
    modemsim::Faults f;
    f.dropFrames = {3};  // the answer to segment 1
    ASSERT_TRUE(startSim(f));
    runImage(kBoot + 3 * kBlock, "SC0A1234567 V12.3.45");
    ASSERT_TRUE(sim->waitFor([](const modemsim::Status& s) { return s.frames >= 4; }, std::chrono::seconds(30)));
    // From the modem's read of the unanswered write to its read of the resend.
    const std::vector<double> at = sim->status().frameAtMs;
    const double waited = at[3] - at[2];
    EXPECT_GE(waited, 9000);
    EXPECT_LE(waited, 12000);
    ASSERT_TRUE(finished()) << log().toStdString();
    EXPECT_EQ(flashFile(), image.mid(kBoot));
    EXPECT_EQ(progress(), (std::vector<LPARAM>{1, 2, 3}));
}

// The modem is busy with segment 0 past the write timer and reads nothing meanwhile, so the
// PC's resend waits in the line; then the late answer and, a frame's line time later, the
// answer to the resend each make the PC build and send the next frame while the one before
// is still going out. Paced at the line rate with segments that do not compress, every frame
// is on the line for about 1.4 s, far longer than the pty holds.
TEST_F(Upgrade, AnswerAfterTheWriteTimerLeavesEveryFrameAsItWasBuilt)
{
    constexpr int kBlocks = 4;
    modemsim::Faults f;
    // Frame 2 is segment 0. Held from its arrival, its answer comes at least 13 s after the
    // sending that started the 10 s timer, and after the resend that the timer made.
    f.busyFrames = {{2, 13000}};
    ASSERT_TRUE(startSim(f, "RBH_MQV_01.02", 0, true));
    fwimage::Layout layout;
    layout.size = kBoot + kBlocks * kBlock;
    layout.stackOffset = kBoot + 0x100;
    layout.mmiOffset = kBoot + 0x200;
    QByteArray built = fwimage::build(layout);
    std::mt19937 rng(3);
    for (qsizetype i = qsizetype(kBoot + 0x400); i < built.size(); ++i)
        built[i] = char(rng());
    runImage(built);
    ASSERT_TRUE(finished(90000)) << log().toStdString();
    ASSERT_TRUE(dlg.flush());
    EXPECT_EQ(flashFile(), image.mid(kBoot));

    const modemsim::Status st = sim->status();
    EXPECT_EQ(st.faultsFired, std::vector<std::string>{"busy frame w 13000"});
    // Setup, segment 0 and its one resend, segments 1 to 3, finish; none damaged.
    EXPECT_EQ(st.malformedFrames, 0);
    EXPECT_EQ(st.frames, kBlocks + 3);
    EXPECT_EQ(st.segmentsWritten, kBlocks + 1);
    EXPECT_FALSE(log().contains(QStringLiteral("reTransmission count Full")));
}

TEST_F(Upgrade, SilentModemEndsTheRunAfterFiveResends)
{
    modemsim::Faults f;
    f.silentAfterFrames = 0;  // not even the setup frame is answered
    ASSERT_TRUE(startSim(f));
    runImage(kBoot + 2 * kBlock, "SC0A1234567 V12.3.45");
    ASSERT_TRUE(sim->waitFor([](const modemsim::Status& s) { return s.frames >= 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitLog(QStringLiteral("IDT_SETUP_RESPONSE timer set")));
    sync();
    EXPECT_TRUE(worker->hasTimer(IDT_SETUP_RESPONSE));

    // The expiries of the 30 s answer timer, delivered at once.
    for (int i = 1; i <= 5; ++i) {
        expire(IDT_SETUP_RESPONSE);
        const int frames = i + 1;
        ASSERT_TRUE(sim->waitFor([&](const modemsim::Status& s) { return s.frames >= frames; },
                                 std::chrono::seconds(5)));
        EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_UPGRADE_FAILED), 0);
    }
    expire(IDT_SETUP_RESPONSE);
    ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, IDS_UPGRADE_FAILED));
    EXPECT_TRUE(log().contains(QStringLiteral("reTransmission count Full = [5], segment:0")));
    EXPECT_EQ(sim->status().frames, 6);
    EXPECT_EQ(worker->m_nReTransmissionCount, 0);
    EXPECT_FALSE(worker->hasTimer(IDT_SETUP_RESPONSE));
    EXPECT_EQ(dlg.count(WM_USER_END), 0);
}

TEST_F(Upgrade, DeveloperDumpWritesEachSegmentCompressedAndRawIntoTheCurrentFolder)
{
    BoxRecorder boxes;  // developer mode shows the image's versions in a box
    QTemporaryDir cwd;
    ASSERT_TRUE(cwd.isValid());
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));
    send(WM_USER_DEV_MODE, 0, DEV_MODE_ON);
    send(WM_USER_LOG_WND_CTRL, 0, DATA_DUMP_TOGGLE);
    ASSERT_TRUE(worker->m_bDataDump);

    ASSERT_TRUE(startSim({}));
    runImage(kBoot + 2 * kBlock + 300, "SC0A1234567 V12.3.45");
    const bool done = finished();
    QDir::setCurrent(before);
    ASSERT_TRUE(done) << log().toStdString();
    EXPECT_FALSE(worker->m_bDataDump);  // off again after the disconnect

    const QByteArray sent = image.mid(kBoot);
    QDir dir(cwd.path());
    EXPECT_EQ(dir.entryList(QDir::Files).size(), 6);
    for (int seg = 0; seg < 3; ++seg) {
        const QString n = QString::asprintf("%04d", seg);
        const QStringList comp = dir.entryList({n + QStringLiteral("_comp_ReceivedData_*")}, QDir::Files);
        const QStringList raw = dir.entryList({n + QStringLiteral("_raw_ReceivedData__*")}, QDir::Files);
        ASSERT_EQ(comp.size(), 1) << seg;
        ASSERT_EQ(raw.size(), 1) << seg;
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}_comp_ReceivedData_\\d{8}-\\d{6}$"))
                        .match(comp[0])
                        .hasMatch())
            << comp[0].toStdString();
        QFile rf(dir.filePath(raw[0]));
        QFile cf(dir.filePath(comp[0]));
        ASSERT_TRUE(rf.open(QIODevice::ReadOnly));
        ASSERT_TRUE(cf.open(QIODevice::ReadOnly));
        const QByteArray rawBytes = rf.readAll();
        const QByteArray compBytes = cf.readAll();
        EXPECT_EQ(rawBytes, sent.mid(seg * int(kBlock), int(kBlock)));
        std::vector<Bytef> out(kBlock);
        uLongf outLen = out.size();
        ASSERT_EQ(uncompress(out.data(), &outLen, reinterpret_cast<const Bytef*>(compBytes.data()), compBytes.size()),
                  Z_OK);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out.data()), int(outLen)), rawBytes);
    }
}

}  // namespace
