// The AT dialogue from the port's open to "+START", against a modem played over a real pty:
// the command order, the answers that move it on, the version rules' verdicts, the forced
// options, the baud switch and the port that answered in the settings.
#include "tests/engine/engine_harness.h"
#include "tools/fwimage.h"

#include <QElapsedTimer>

#include <map>
#include <ostream>

namespace {

using namespace harness;

// What the modem answers, by command; a command may have a list of answers, one per time
// it is asked, the last repeating.
using Answers = std::map<std::string, std::vector<std::string>>;

// Answers of a modem that lets the run go through every step; each test starts from a fresh copy,
// and a Case's modem function edits only the entries it changes. The plain "AT" entry is only
// asked when the probe gets ERROR.
Answers normalModem()
{
    return {
        {"AT+CEXT=1", {"OK\r\n"}},
        {"AT", {"OK\r\n"}},
        {"at+hwver", {"+HWVER: SC0A1234567 V12.3.45\r\nOK\r\n"}},
        {"at+ggmr", {"WQ-3850_V1.2.0 Mar 17 2016 10:20:30\r\nOK\r\n"}},
        {"AT+UPAPP", {"OK\r\n+UPAPP\r\n"}},
        {"AT+UPGRADE", {"+START\r\n"}},
    };
}

// One dialogue of the parameterised test. The defaults describe the run that reaches the download
// at 460800 with a mode 0 setup frame, so each Case sets only the fields it changes; commands is
// compared whole and in order, logged and notLogged by substring of the whole log.
struct Case {
    const char* name = "";
    std::function<void(Answers&)> modem{};  // changes to the normal modem
    QByteArray stackText = "WQ3850_TYPE_HLV_NORMAL_V1.2.3";
    LPARAM options = 0;
    bool devMode = false;
    std::vector<std::string> commands{};  // what the PC sends, in order
    bool binary = true;                 // the setup frame follows
    int setupMode = 0;
    QStringList logged{};     // lines that must be in the log
    QStringList notLogged{};  // lines that must not
    int lineRate = 460800;  // the PC's rate at the end; 0: the port is closed, not checked
};

// Lets gtest print a failing parameter by its name rather than as the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The image size checked against the setup frame: in mode 1 the frame carries all of it, in mode 0
// only what lies past fwimage::kBootloaderArea, that is 2 * 0x10000 + 100 = 131172 bytes.
constexpr std::size_t kImageSize = fwimage::kBootloaderArea + 2 * 0x10000 + 100;

class AtDialogue : public EngineTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AtDialogue, RunsFromTheProbeToTheDownload)
{
    const Case& c = GetParam();
    BoxRecorder boxes;
    PtyPeer modem;
    ASSERT_TRUE(modem.ok());
    Answers answers = normalModem();
    if (c.modem)
        c.modem(answers);
    std::map<std::string, int> asked;
    // Looks up each received command, and one not in the map gets ERROR. asked counts the times
    // each command came, so the k-th ask gets the k-th answer, clamped to the last: with {"ERROR",
    // "+START"}, asks 0, 1 and 2 get ERROR, +START and +START. Every list here holds at least one
    // answer, which the size() - 1 clamp needs.
    modem.setResponder([&](const std::string& cmd, int) -> std::string {
        auto it = answers.find(cmd);
        if (it == answers.end())
            return "ERROR\r\n";
        const int k = asked[cmd]++;
        return it->second[std::min<std::size_t>(k, it->second.size() - 1)];
    });

    fwimage::Layout layout;
    layout.size = kImageSize;
    layout.stackText = c.stackText;
    // The image is in place before start so that the stack rule compares the modem's version with
    // this Case's stackText.
    useImage(fwimage::build(layout));
    if (c.devMode)
        send(WM_USER_DEV_MODE, 0, DEV_MODE_ON);
    choosePort(modem.path());
    outwaitTimers(attemptTimers);  // the identification is answered
    start(c.options);

    if (c.binary) {
        // The setup frame is read byte by byte: byte 3 must be 'S', byte 19 the setup mode and
        // bytes 24 to 31 the size sent. The log is printed if the frame never comes.
        ASSERT_TRUE(modem.waitForBinary(37)) << log().toStdString();
        const std::string frame = modem.binary();
        EXPECT_EQ(std::uint8_t(frame[3]), 'S');
        EXPECT_EQ(std::uint8_t(frame[19]), c.setupMode);
        const std::uint64_t sent = c.setupMode ? kImageSize : kImageSize - fwimage::kBootloaderArea;
        std::uint64_t size = 0;
        // Bytes 24 to 31 form a little-endian 64-bit value with byte 24 lowest: 131172 is 0x20064,
        // so the bytes run 64 00 02 00 00 00 00 00.
        for (int i = 0; i < 8; ++i)
            size |= std::uint64_t(std::uint8_t(frame[24 + i])) << (8 * i);
        EXPECT_EQ(size, sent);
        // The frame alone does not show that the worker has finished its step; the fields below
        // are read only after the in-progress notice and sync.
        ASSERT_TRUE(dlg.waitFor(WM_USER_STATIC_LOG_CTRL, 0, IDS_UPGRADE_IN_PROGRESS));
        sync();
        EXPECT_EQ(worker->m_nAtPhase, 13);
        // The identification's timer ended with it, whatever period it had.
        EXPECT_FALSE(worker->hasTimer(IDT_CONNECT_RESPONSE));
        EXPECT_EQ(worker->m_com.m_nRxMode.load(), 1);
        EXPECT_TRUE(worker->m_bBinaryStage);
        // A run that reached the download has posted no BTN_ENABLE with a zero lParam.
        EXPECT_EQ(dlg.count(WM_USER_BTN_CTRL, BTN_ENABLE, 0), 0);
    } else {
        // A refused run ends with the button re-enabled; once that arrives, the phase must be back
        // at 0, the identification timer gone and the port closed.
        ASSERT_TRUE(dlg.waitFor(WM_USER_BTN_CTRL, BTN_ENABLE, 0)) << log().toStdString();
        sync();
        EXPECT_EQ(worker->m_nAtPhase, 0);
        EXPECT_FALSE(worker->hasTimer(IDT_CONNECT_RESPONSE));
        EXPECT_FALSE(worker->m_bBinaryStage);
        EXPECT_EQ(worker->m_com.m_hComm.load(), INVALID_HANDLE_VALUE);
    }
    // The modem's list must equal the Case's exactly, so an extra, missing or repeated command
    // fails the case.
    EXPECT_EQ(modem.commands(), c.commands);
    EXPECT_EQ(lineColour(QStringLiteral("AT+CEXT=1")), colourOf(LOG_COLOR_TX));
    EXPECT_EQ(lineColour(QStringLiteral("Baud rate Searching complete")), colourOf(LOG_COLOR_NORMAL));
    for (const QString& line : c.logged)
        EXPECT_TRUE(log().contains(line)) << line.toStdString() << "\n" << log().toStdString();
    for (const QString& line : c.notLogged)
        EXPECT_FALSE(log().contains(line)) << line.toStdString();
    if (c.lineRate) {
        EXPECT_EQ(modem.lineRate(), c.lineRate);
    }

    // The port that answered is stored at the identification, whatever came after.
    QSettings settings(QStringLiteral("Orva"), QStringLiteral("wq3850-upgrader"));
    // The settings hold the modem's path and 115200 even in cases that switched the line to 460800
    // afterwards.
    EXPECT_EQ(settings.value(QStringLiteral("COMPORT/PORT")).toString(), modem.path());
    EXPECT_EQ(settings.value(QStringLiteral("COMPORT/BAUDRATE")).toInt(), 115200);
}

// kFull is the whole dialogue; kToRules stops after at+ggmr, where the cases refused by a version
// rule end.
const std::vector<std::string> kFull{"AT+CEXT=1", "at+hwver", "at+ggmr", "AT+UPAPP", "AT+UPGRADE"};
const std::vector<std::string> kToRules{"AT+CEXT=1", "at+hwver", "at+ggmr"};

// One test per Case, named by Case::name through the lambda. In
// OnlyTheExactErrorLineRepeatsTheDownloadRequest, "ERROR 3" and "error" are not the bare ERROR
// line, so AT+UPGRADE is sent once and the +START of the same answer moves the run on.
INSTANTIATE_TEST_SUITE_P(
    Dialogues, AtDialogue,
    ::testing::Values(
        Case{.name = "IdentifiesSwitchesToTheDownloadRateAndStarts",
             .commands = kFull,
             .logged = {QStringLiteral("Baud rate Searching complete, Baud[115200]"), QStringLiteral("AT+CEXT=1"),
                        QStringLiteral("Change Baud rate 115200 -> 460800"), QStringLiteral("@@BINARY mode change"),
                        QStringLiteral("WM_USER_STATIC_LOG_CTRL IDS_UPGRADE_IN_PROGRESS occur"),
                        QStringLiteral("IDT_BOOT_LOADER_TIMER_TEMP timer kill"),
                        QStringLiteral("IDT_SETUP_RESPONSE timer set")},
             .notLogged = {QStringLiteral("AT+HWVER response ERROR")}},
        Case{.name = "ErrorToTheProbeRepeatsPlainAt",
             .modem = [](Answers& a) { a["AT+CEXT=1"] = {"ERROR\r\n"}; },
             .commands = {"AT+CEXT=1", "AT", "at+hwver", "at+ggmr", "AT+UPAPP", "AT+UPGRADE"}},
        Case{.name = "UpappBeforeOkKeepsTheRate",
             .modem = [](Answers& a) { a["AT+UPAPP"] = {"+UPAPP\r\n"}; },
             .commands = kFull,
             .notLogged = {QStringLiteral("Change Baud rate")},
             .lineRate = 115200},
        Case{.name = "ErrorToTheDownloadRequestAsksAgain",
             .modem = [](Answers& a) { a["AT+UPGRADE"] = {"ERROR\r\n", "+START\r\n"}; },
             .commands = {"AT+CEXT=1", "at+hwver", "at+ggmr", "AT+UPAPP", "AT+UPGRADE", "AT+UPGRADE"}},
        Case{.name = "OnlyTheExactErrorLineRepeatsTheDownloadRequest",
             .modem = [](Answers& a) { a["AT+UPGRADE"] = {"ERROR 3\r\nerror\r\n+START\r\n"}; },
             .commands = kFull},
        Case{.name = "HwverErrorLeavesTheDeviceUnknownAndTheBspRuleRefuses",
             .modem = [](Answers& a) { a["at+hwver"] = {"ERROR\r\nOK\r\n"}; },
             .commands = kToRules,
             .binary = false,
             .logged = {QStringLiteral("AT+HWVER response ERROR"), QStringLiteral("@@check_bsp_version false")},
             .lineRate = 0},
        Case{.name = "ForcedBootloaderSendsTheWholeImageDespiteTheRefusal",
             .modem = [](Answers& a) { a["at+hwver"] = {"ERROR\r\nOK\r\n"}; },
             .options = FORCED_BOOTLOADER,
             .commands = kFull,
             .setupMode = 1,
             .logged = {QStringLiteral(u"Bootloader 강제 업그레이드"),
                        QStringLiteral(u"Bootloader 영역까지 전부 전송합니다 [5]")},
             .notLogged = {QStringLiteral("@@check_bsp_version false")}},
        Case{.name = "OlderImageIsRefusedByTheStackRule",
             .stackText = "WQ3850_TYPE_HLV_NORMAL_V1.1.9",
             .commands = kToRules,
             .binary = false,
             .logged = {QStringLiteral("@@check_stack_version false")},
             .notLogged = {QStringLiteral("AT+UPAPP")},
             .lineRate = 0},
        Case{.name = "ForcedUpgradeInDeveloperModeGoesPastTheStackRule",
             .modem = [](Answers& a) { a["at+ggmr"] = {"garbage\r\nOK\r\n"}; },
             .options = FORCED_UPGRADE,
             .devMode = true,
             .commands = kFull,
             .logged = {QStringLiteral(u"@@강제 업그레이드 합니다")},
             .notLogged = {QStringLiteral("@@check_stack_version false")}},
        Case{.name = "WithoutDeveloperModeForcedUpgradeDoesNothing",
             .modem = [](Answers& a) { a["at+ggmr"] = {"garbage\r\nOK\r\n"}; },
             .options = FORCED_UPGRADE,
             .commands = kToRules,
             .binary = false,
             .logged = {QStringLiteral("@@check_stack_version false")},
             .notLogged = {QStringLiteral(u"@@강제 업그레이드 합니다")},
             .lineRate = 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The first AT+UPGRADE gets ERROR and the second +START; the responder stamps each arrival so that
// the gap between them can be measured.
TEST_F(EngineTest, DownloadRequestIsRepeatedASecondAfterItsError)
{
    PtyPeer modem;
    ASSERT_TRUE(modem.ok());
    Answers answers = normalModem();
    std::vector<std::chrono::steady_clock::time_point> upgradeAt;
    modem.setResponder([&](const std::string& cmd, int) -> std::string {
        if (cmd == "AT+UPGRADE") {
            upgradeAt.push_back(std::chrono::steady_clock::now());
            return upgradeAt.size() == 1 ? "ERROR\r\n" : "+START\r\n";
        }
        // Other commands get the first answer of the normal modem; nothing is counted here.
        return answers.count(cmd) ? answers[cmd][0] : "ERROR\r\n";
    });
    fwimage::Layout layout;
    layout.size = kImageSize;
    useImage(fwimage::build(layout));
    choosePort(modem.path());
    outwaitTimers(attemptTimers);  // the identification is answered
    start();
    ASSERT_TRUE(modem.waitForBinary(37));
    // Exactly two requests must have come by the time the frame arrives, the second at least 950
    // ms after the first.
    ASSERT_EQ(upgradeAt.size(), 2u);
    EXPECT_GE(upgradeAt[1] - upgradeAt[0], std::chrono::milliseconds(950));
}

// Blank lines and a line the current step does not expect must neither move the dialogue on nor
// stop it: the commands must still be exactly kFull.
TEST_F(EngineTest, EmptyLinesAndLinesOfNoPhaseChangeNothing)
{
    PtyPeer modem;
    ASSERT_TRUE(modem.ok());
    // Blank lines everywhere, and a second line of the version answer.
    Answers answers{
        {"AT+CEXT=1", {"\r\n\n\r\nOK\r\n\n"}},
        {"at+hwver", {"+HWVER: SC0A1234567 V12.3.45\r\n\r\nOK\r\n"}},
        {"at+ggmr", {"WQ-3850_V1.2.0 Mar 17 2016 10:20:30\r\nsecond line\r\nOK\r\n"}},
        {"AT+UPAPP", {"\r\nOK\r\n\r\n+UPAPP\r\n"}},
        {"AT+UPGRADE", {"\r\n+START\r\n"}},
    };
    modem.setResponder([&](const std::string& cmd, int) -> std::string {
        return answers.count(cmd) ? answers[cmd][0] : "ERROR\r\n";
    });
    fwimage::Layout layout;
    layout.size = kImageSize;
    useImage(fwimage::build(layout));
    choosePort(modem.path());
    outwaitTimers(attemptTimers);  // the identification is answered
    start();
    ASSERT_TRUE(modem.waitForBinary(37)) << log().toStdString();
    EXPECT_EQ(modem.commands(), kFull);
    // The extra line of the at+ggmr answer still reaches the log, once.
    EXPECT_EQ(logCount(QStringLiteral("second line")), 1);
}

}  // namespace
