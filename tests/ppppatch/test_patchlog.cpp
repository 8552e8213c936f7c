/*
 * Checks the patch log: its entry prefixes, the path of the log file and the cause numbers of open
 * failures. It also checks that the file matches the log box byte by byte, and that opening
 * refuses links, FIFOs, and folders or files of another user. Each CPatchLog writes every entry
 * through a callback into a RecordingBox, so a test can compare what the box got with what reached
 * the file. Tests that touch the file system first build an AdbTerminal only for its temporary
 * current folder, since LogFilePath gives a path relative to the current folder.
 */
#include "ppppatch/patchlog.h"

#include "tests/ppppatch/adbterminal.h"

#include <QRegularExpression>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A fixed moment, so that prefixes and paths can be compared as whole strings; its one-digit
// fields show that each is padded to two digits.
const QDateTime kWhen(QDate(2021, 3, 3), QTime(14, 7, 9));

struct PrefixCase {
    int kind;
    const char* expected;
};

class LogPrefix : public ::testing::TestWithParam<PrefixCase> { };

TEST_P(LogPrefix, FormatsKindAndTime)
{
    EXPECT_EQ(FormatLogPrefix(GetParam().kind, kWhen), QString::fromLatin1(GetParam().expected));
}

// Only the CMD and RSP prefixes end at the '>', so their text follows on the same line, while INFO
// puts CR LF after it; the kinds 3 and -1 also give the INFO prefix.
INSTANTIATE_TEST_SUITE_P(Kinds, LogPrefix,
    ::testing::Values(PrefixCase { LOG_CMD, "CMD [2021/03/03 14:07:09] >" },
        PrefixCase { LOG_RSP, "RSP [2021/03/03 14:07:09] >" },
        PrefixCase { LOG_INFO, "INFO[2021/03/03 14:07:09] >\r\n" },
        PrefixCase { 3, "INFO[2021/03/03 14:07:09] >\r\n" }, PrefixCase { -1, "INFO[2021/03/03 14:07:09] >\r\n" }));

// The file lies in a folder named for the day, and its name repeats the day and adds the time down
// to the second; the second case shows that midnight is written as six zeros.
TEST(LogFile, PathCarriesDateAndTimeOfTheWindowStart)
{
    EXPECT_EQ(LogFilePath(kWhen), QStringLiteral("./log/20210303/Brinewell_ppp_patch_log_20210303_140709.txt"));
    EXPECT_EQ(LogFilePath(QDateTime(QDate(1999, 12, 31), QTime(0, 0, 0))),
        QStringLiteral("./log/19991231/Brinewell_ppp_patch_log_19991231_000000.txt"));
}

TEST(LogFile, CauseNumbersOfOpenFailures)
{
    // Each errno value maps to the cause number that the open-failure text shows: both not-found
    // kinds share one number, both permission kinds share another, and EINVAL gives 1.
    const std::pair<int, int> cases[] = { { ENOENT, 3 }, { ENOTDIR, 3 }, { EACCES, 5 }, { EROFS, 5 }, { EMFILE, 4 },
        { ENOSPC, 13 }, { EINVAL, 1 } };
    for (auto [err, cause] : cases)
        EXPECT_EQ(FileErrorCause(err), cause) << err;
}

// The file is read while it is still open: every entry must be flushed and equal, byte for
// byte, to what went into the box.
TEST(LogFile, HoldsExactlyTheBoxContentAfterEveryEntry)
{
    // Only its temporary current folder is used, so ./log is made inside it and is removed with
    // it.
    AdbTerminal folder; // for its own current folder
    RecordingBox box;
    CPatchLog log([&](const QString& t) { box.append(t); });
    const QDateTime opened = QDateTime::currentDateTime();
    // An empty string means the open succeeded; a failed open returns the text of its message
    // instead.
    ASSERT_EQ(log.OpenLogFile(opened), QString());
    const QString path = LogFilePath(opened);
    ASSERT_TRUE(QFile::exists(path));

    // Every Latin-1 value above 0x7F, to show that each character reaches the file as one byte,
    // which the toLatin1 comparison below relies on.
    QString high;
    for (int c = 0x80; c <= 0xFF; ++c)
        high += QChar(c);
    // The empty RSP entry still gets its prefix and its line end.
    const std::pair<QString, int> entries[] = {
        { QStringLiteral("brinewell-ppp-patch v0.1 Start"), LOG_INFO },
        { QStringLiteral("adb devices"), LOG_CMD },
        { QStringLiteral("3\r\n"), LOG_RSP },
        { high, LOG_RSP },
        { QString(), LOG_RSP },
    };
    for (const auto& [text, kind] : entries) {
        log.WriteLog(text, kind);
        // Compared after each write rather than once at the end, so an entry that is held in a
        // buffer until close would fail here.
        EXPECT_EQ(ReadAll(path), box.text().toLatin1());
    }
    const QStringList recorded = box.entries();
    ASSERT_EQ(recorded.size(), 5);
    // Each entry starts with its kind padded to four characters and then the bracketed time stamp.
    const QRegularExpression stamp(QStringLiteral("^(CMD |RSP |INFO)\\[\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\] >"));
    for (const QString& e : recorded) {
        EXPECT_TRUE(stamp.match(e).hasMatch()) << e.toStdString();
        EXPECT_TRUE(e.endsWith(QLatin1String("\r\n")));
    }
    // An INFO entry puts its text on the line after the prefix, unlike the CMD entry checked next.
    EXPECT_TRUE(recorded[0].endsWith(QLatin1String("] >\r\nbrinewell-ppp-patch v0.1 Start\r\n")));
    EXPECT_TRUE(recorded[1].endsWith(QLatin1String("] >adb devices\r\n")));
    EXPECT_TRUE(recorded[2].endsWith(QLatin1String("] >3\r\n\r\n"))); // the count's CR LF, then an empty line
    EXPECT_TRUE(ReadAll(path).contains(high.toLatin1()));

    log.CloseLogFile();
    // After close the box still receives the entry, making six, but the file no longer grows.
    log.WriteLog(QStringLiteral("after close"), LOG_INFO);
    EXPECT_EQ(box.entries().size(), 6);
    EXPECT_FALSE(ReadAll(path).contains("after close"));
}

// Two logs opened with the same moment name the same file; the second open must truncate it rather
// than append to the first window's entry.
TEST(LogFile, ReopenedInTheSameSecondStartsEmpty)
{
    AdbTerminal folder;
    RecordingBox box;
    {
        // The inner scope ends the first log's life before the second one opens the same path.
        CPatchLog first([&](const QString& t) { box.append(t); });
        ASSERT_EQ(first.OpenLogFile(kWhen), QString());
        first.WriteLog(QStringLiteral("first window"), LOG_INFO);
    }
    CPatchLog second([&](const QString& t) { box.append(t); });
    ASSERT_EQ(second.OpenLogFile(kWhen), QString());
    EXPECT_EQ(ReadAll(LogFilePath(kWhen)), QByteArray());
}

// A plain file named log stands where the log folder must be made, so the day folder cannot be
// created; the expected cause 3 is the one the table above gives to ENOENT and ENOTDIR.
TEST(LogFile, OpenFailureNamesPathAndCause)
{
    AdbTerminal folder;
    WriteAll(QStringLiteral("log"), "a file where the folder should be");
    RecordingBox box;
    CPatchLog log([&](const QString& t) { box.append(t); });
    EXPECT_EQ(log.OpenLogFile(kWhen),
        QStringLiteral("Log File(./log/20210303/Brinewell_ppp_patch_log_20210303_140709.txt) could not be opened, cause = 3\n"));
    // A failed open leaves the log closed, yet WriteLog still reaches the box, as the single entry
    // shows.
    EXPECT_FALSE(log.IsOpen());
    log.WriteLog(QStringLiteral("window only"), LOG_INFO);
    EXPECT_EQ(box.entries().size(), 1);
}

// What may stand where the log's folders or file belong, in a current folder others can
// write: the open must neither follow a link nor write into another user's folder.
enum class Planted { LinkAtTheFileName, LinkForLog, LinkForTheDay, LogOfAnotherUser, DayOfAnotherUser };

// The thing planted before the open, and the cause number that the refused open must report for
// it.
struct PlantedCase {
    const char* name;
    Planted planted;
    int cause;
};

// A uid that is not ours (needs root to give a folder to it).
constexpr uid_t kOtherUid = 65534;

class LogFilePlanted : public ::testing::TestWithParam<PlantedCase> { };

TEST_P(LogFilePlanted, OpenRefusedAndNothingWritten)
{
    const PlantedCase& c = GetParam();
    // Only the owner cases need root for chown; the link cases run as any user.
    const bool otherUser = c.planted == Planted::LogOfAnotherUser || c.planted == Planted::DayOfAnotherUser;
    if (otherUser && geteuid() != 0)
        GTEST_SKIP() << "only root can give a folder to another user";
    AdbTerminal folder;
    // elsewhere and precious.txt are the targets of the planted links; after the open, both must
    // be unchanged.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("elsewhere")));
    WriteAll(QStringLiteral("precious.txt"), "another file of the user's");
    const QString file = LogFilePath(kWhen);
    const QByteArray day = "log/20210303";
    switch (c.planted) {
    case Planted::LinkAtTheFileName:
        ASSERT_TRUE(QDir().mkpath(QString::fromLatin1(day)));
        // The link lies inside the day folder, so ../../ leads back to precious.txt in the current
        // folder.
        ASSERT_EQ(::symlink("../../precious.txt", QFile::encodeName(file).constData()), 0);
        break;
    case Planted::LinkForLog:
        // log itself is a link to elsewhere, so a day folder made through it would land there.
        ASSERT_EQ(::symlink("elsewhere", "log"), 0);
        break;
    case Planted::LinkForTheDay:
        ASSERT_TRUE(QDir().mkdir(QStringLiteral("log")));
        // log is a real folder here, but the day folder inside it is a link to elsewhere.
        ASSERT_EQ(::symlink("../elsewhere", day.constData()), 0);
        break;
    case Planted::LogOfAnotherUser:
        ASSERT_TRUE(QDir().mkdir(QStringLiteral("log")));
        // log is a real folder, but owned by kOtherUid.
        ASSERT_EQ(::chown("log", kOtherUid, kOtherUid), 0);
        break;
    case Planted::DayOfAnotherUser:
        ASSERT_TRUE(QDir().mkpath(QString::fromLatin1(day)));
        // The day folder is real, but owned by kOtherUid.
        ASSERT_EQ(::chown(day.constData(), kOtherUid, kOtherUid), 0);
        break;
    }

    RecordingBox box;
    CPatchLog log([&](const QString& t) { box.append(t); });
    // Links give cause 3 and folders of another user give cause 5, each reported with the full
    // relative path.
    EXPECT_EQ(log.OpenLogFile(kWhen),
        QStringLiteral("Log File(%1) could not be opened, cause = %2\n").arg(file).arg(c.cause));
    EXPECT_FALSE(log.IsOpen());
    log.WriteLog(QStringLiteral("window only"), LOG_INFO);
    // Nothing went through a link: the target file keeps its bytes and elsewhere stays empty.
    EXPECT_EQ(ReadAll(QStringLiteral("precious.txt")), QByteArray("another file of the user's"));
    EXPECT_EQ(
        QDir(QStringLiteral("elsewhere")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    if (otherUser) {
        // In the owner cases no file was made inside the other user's folder either.
        EXPECT_FALSE(QFile::exists(file));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFilePlanted,
    ::testing::Values(PlantedCase { "linkAtTheFileName", Planted::LinkAtTheFileName, 3 },
        PlantedCase { "linkForLog", Planted::LinkForLog, 3 },
        PlantedCase { "linkForTheDay", Planted::LinkForTheDay, 3 },
        PlantedCase { "logOfAnotherUser", Planted::LogOfAnotherUser, 5 },
        PlantedCase { "dayOfAnotherUser", Planted::DayOfAnotherUser, 5 }),
    [](const auto& info) { return std::string(info.param.name); });

// What another user may plant at the file's name in a day folder others can write: the open
// must return at once, refuse it, and write nothing into it.
enum class NotOurs { FifoNobodyReads, FifoSomebodyReads, FileOfAnotherUser };

struct NotOursCase {
    const char* name;
    NotOurs planted;
};

class LogFileNotOurs : public ::testing::TestWithParam<NotOursCase> { };

TEST_P(LogFileNotOurs, OpenReturnsAtOnceRefusedAndNothingWritten)
{
    const NotOursCase& c = GetParam();
    if (c.planted == NotOurs::FileOfAnotherUser && geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    AdbTerminal folder;
    const QString file = LogFilePath(kWhen);
    // The path as native bytes, for the POSIX calls.
    const QByteArray native = QFile::encodeName(file);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("log/20210303")));
    const QByteArray theirs = "another user's file";
    int reader = -1;
    if (c.planted == NotOurs::FileOfAnotherUser) {
        WriteAll(file, theirs);
        ASSERT_EQ(::chown(native.constData(), kOtherUid, kOtherUid), 0);
    } else {
        // A FIFO at the file name: a blocking open for writing waits until some reader opens it,
        // which is why the open runs on another thread below.
        ASSERT_EQ(::mkfifo(native.constData(), 0666), 0);
        if (c.planted == NotOurs::FifoSomebodyReads) {
            // A non-blocking reader, so that this open returns at once and a writer's open would
            // find someone reading.
            reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
    }

    RecordingBox box;
    CPatchLog log([&](const QString& t) { box.append(t); });
    // Run on another thread, so that an open that blocks cannot hang the test itself.
    auto opened = std::async(std::launch::async, [&] { return log.OpenLogFile(kWhen); });
    // An open that blocks waits for a reader; one comes if the open has not returned long after
    // it should have, so that the test can end.
    const bool returned = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned && reader < 0)
        reader = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
    // get waits for the open, which can return now that a reader exists if it had blocked.
    const QString failure = opened.get();
    EXPECT_TRUE(returned) << "the open blocked";
    // Each planted kind gives cause 5, the same number as a folder of another user.
    EXPECT_EQ(failure, QStringLiteral("Log File(%1) could not be opened, cause = 5\n").arg(file));
    EXPECT_FALSE(log.IsOpen());
    log.WriteLog(QStringLiteral("window only"), LOG_INFO);
    log.CloseLogFile();
    if (reader >= 0) {
        char buf[256];
        // Reading 0 bytes, or failing because the FIFO is empty, shows that no log bytes reached
        // it.
        EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "the log was written into the FIFO";
        ::close(reader);
    }
    if (c.planted == NotOurs::FileOfAnotherUser) {
        // The other user's file keeps both its content and its owner.
        EXPECT_EQ(ReadAll(file).toStdString(), theirs.toStdString());
        struct stat st;
        ASSERT_EQ(::stat(native.constData(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUid);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFileNotOurs,
    ::testing::Values(NotOursCase { "fifoNobodyReads", NotOurs::FifoNobodyReads },
        NotOursCase { "fifoSomebodyReads", NotOurs::FifoSomebodyReads },
        NotOursCase { "fileOfAnotherUser", NotOurs::FileOfAnotherUser }),
    [](const auto& info) { return std::string(info.param.name); });

// The entry is logged before the box is shown, so the hook already finds it in the box; the hook
// returns IDOK in place of a click.
TEST(LogFile, ShowMessageLogsBeforeTheBox)
{
    RecordingBox box;
    CPatchLog log([&](const QString& t) { box.append(t); });
    QStringList boxAtShow;
    platform::SetMessageBoxHook([&](const QString& text, const QString& caption, UINT type) {
        boxAtShow = box.entries();
        EXPECT_EQ(text, QStringLiteral("Please wait for booting complete"));
        EXPECT_EQ(caption, QStringLiteral("brinewell-ppp-patch"));
        EXPECT_EQ(type, MB_OK | MB_ICONWARNING);
        return IDOK;
    });
    log.ShowMessage(QStringLiteral("Please wait for booting complete"));
    // An empty hook again, so that later tests do not call this lambda, whose captures end with
    // this test.
    platform::SetMessageBoxHook({});
    ASSERT_EQ(boxAtShow.size(), 1);
    EXPECT_TRUE(boxAtShow[0].startsWith(QLatin1String("INFO[")));
    EXPECT_TRUE(boxAtShow[0].endsWith(QLatin1String(" >\r\nPlease wait for booting complete\r\n")));
}

} // namespace
