// Choosing and loading the firmware image: plain files and zip archives made at test time
// by Python's zipfile, the size limit, the scan for the version texts, the image check's
// refusals and the "QZ_" pre-check with its private temporary folders.
#include "image/firmware_image.h"
#include "image/zip_reader.h"
#include "tests/image/image_test_support.h"
#include "tests/image/zip_bytes.h"
#include "tools/fwimage.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <minizip/unzip.h>
#include <zlib.h>

#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// gtest picks this overload when it prints a QString in a failure message, so values show as
// quoted text rather than as raw bytes.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Steps of the unzip core to the next central-directory record, so that a test can tell a
// walk that stops at the first unreadable record from one that tries every claimed entry.
int g_nextRecordSteps = 0;

}  // namespace

// The test executable defines this C symbol itself, so the unzip core's calls to it, resolved by
// name at load time, come here first and are counted before the real function runs.
extern "C" int unzGoToNextFile(unzFile file)
{
    using Step = int (*)(unzFile);
    // Resolved once, on the first call: RTLD_NEXT looks the name up in the objects loaded after
    // this one, which finds the library's own function and not this wrapper.
    static const Step real = reinterpret_cast<Step>(dlsym(RTLD_NEXT, "unzGoToNextFile"));
    // Counted before the real call, so a step that fails still counts as one. Tests reset the
    // counter to 0 before the action they measure.
    ++g_nextRecordSteps;
    return real(file);
}

namespace {

// Bytes of entry data that the unzip core has handed out (inflated, or read when stored):
// the work of a load or a pre-check, counted.
std::uint64_t g_entryBytesRead = 0;

}  // namespace

// Same interposition as for the next-record step: each call passes straight through to the
// library's function, found after this one.
extern "C" int unzReadCurrentFile(unzFile file, voidp buf, unsigned len)
{
    using Read = int (*)(unzFile, voidp, unsigned);
    static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "unzReadCurrentFile"));
    // The real call returns bytes delivered, 0 at the end of the entry or a negative error code.
    const int n = real(file, buf, len);
    // Only positive returns are added, so errors and end-of-entry calls add nothing to the count.
    if (n > 0)
        g_entryBytesRead += std::uint64_t(n);
    return n;
}

namespace {

constexpr COLORREF kRed = LOG_COLOR_ERROR;
constexpr COLORREF kBlack = LOG_COLOR_NORMAL;
// 0x40000 is 262144 bytes, exactly 4 blocks of 64 KiB, which is the block count the plain-load
// test expects.
constexpr std::size_t kStdSize = 0x40000;
// 0x1D00000 is 30408704 bytes, 0x1D0 = 464 blocks of 0x10000. A file of exactly this size loads;
// one byte more is refused with box 134.
constexpr std::uint64_t kLimit = 0x1D00000;

// The layout gets only a size and a seed; its other fields keep fwimage's defaults, which give the
// texts listed in standardCheckLines. Tests that must tell which entry was loaded give each image
// its own seed.
QByteArray standardImage(std::size_t size = kStdSize, std::uint32_t seed = 1)
{
    fwimage::Layout s;
    s.size = size;
    s.seed = seed;
    return fwimage::build(s);
}

// The ASSERTs return from this helper only, so the caller goes on after a failed write; the test
// is still marked failed.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

// A file that cannot be opened reads as an empty array, so a comparison with expected data fails
// instead of crashing.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Places bytes at offset inside image (no terminator).
void put(QByteArray& image, qsizetype at, const QByteArray& bytes)
{
    // Guards the memcpy below: a placement past the end fails the test and returns before any byte
    // is copied.
    ASSERT_LE(at + bytes.size(), image.size());
    std::memcpy(image.data() + at, bytes.constData(), size_t(bytes.size()));
}

// An archive of one stored entry whose end record claims `claimed` entries.
QByteArray archiveClaiming(const QByteArray& name, const QByteArray& data, std::uint64_t claimed, bool zip64,
                           bool encrypted)
{
    // addLocal writes the local header and data, and its result is what addRecord points the
    // central record at; finish then writes the end record.
    zipbytes::ZipBytes z;
    z.addRecord(z.addLocal(name, data, false, encrypted));
    return z.finish(claimed, zip64);
}

// One entry for ImageTest::zip. A folder entry has no source file and is written by the script as
// a directory; the two fault flags become the script's 'c' and 'h' marks.
struct ZipItem {
    QString name;
    QByteArray data;
    bool folder = false;
    bool corrupt = false;  // the entry's deflate stream starts with an invalid block type
    bool badLocalHeader = false;  // the entry's local header has a wrong signature
};

// Searches PATH through QStandardPaths, so a missing tool skips the test rather than failing it.
bool haveTool(const char* name) { return !QStandardPaths::findExecutable(name).isEmpty(); }

// GTEST_SKIP returns from the enclosing function, so the macro only skips when used in the test
// body itself. The do/while(0) makes it one statement, and tool and what must be string literals
// because they are pasted into the message.
#define REQUIRE_TOOL(tool, what)                                                                             \
    do {                                                                                                     \
        if (!haveTool(tool))                                                                                 \
            GTEST_SKIP() << tool " (" what ") is needed to make the archives";                               \
    } while (0)
#define REQUIRE_PYTHON() REQUIRE_TOOL("python3", "zipfile")
#define REQUIRE_INFO_ZIP() REQUIRE_TOOL("zip", "Info-ZIP")

// Sets or unsets an environment variable for the life of the object and restores the earlier state
// when destroyed. A null QByteArray unsets; an empty but non-null one sets the variable to the
// empty string.
class Env {
public:
    // m_had is kept apart from m_old because qgetenv gives an empty array both for an unset
    // variable and for one set to empty; only the flag tells the destructor which of the two to
    // restore.
    Env(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~Env()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Kept as a bare pointer, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

// lstat is used rather than stat, so a link in the folder's place fails the S_ISDIR check. The
// mode must be exactly 0700 and the owner the effective uid.
void expectPrivateFolder(const QString& dir)
{
    struct stat st;
    ASSERT_EQ(lstat(QFile::encodeName(dir).constData(), &st), 0) << dir.toStdString();
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir.toStdString();
    EXPECT_EQ(st.st_uid, geteuid()) << dir.toStdString();
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir.toStdString();
}

// A uid that is not ours, for folders and processes of "another user" (needs root).
constexpr uid_t kOtherUid = 65534;

// What body returns, run in a child process that has given up root for kOtherUid. The
// parent waits for the child's answer at most 10 s.
std::string runAsOtherUser(const std::function<std::string()>& body)
{
    // The pipe carries the child's result string back to the parent.
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = fork();
    // In the child, supplementary groups go first, then the gid, then the uid: once the uid is
    // given up, the gid can no longer be changed.
    if (pid == 0) {
        ::close(fds[0]);
        // This text comes back as the result when dropping privileges fails, so such a child fails
        // the caller's comparison instead of running body as root.
        std::string out = "cannot give up root";
        if (setgroups(0, nullptr) == 0 && setgid(kOtherUid) == 0 && setuid(kOtherUid) == 0)
            out = body();
        const ssize_t written = ::write(fds[1], out.data(), out.size());
        // _exit skips atexit handlers and stdio flushing, so the forked copy of the test runner
        // does not run gtest's teardown or write the parent's buffered output a second time.
        _exit(written == ssize_t(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    // Each poll waits at most 10000 ms for data or end of file.
    pollfd pfd { fds[0], POLLIN, 0 };
    char buf[256];
    bool ended = false;  // the child closed its end
    // Reads until the child closes its end (a read of 0) or a poll times out or fails. pid > 0
    // skips the loop entirely when fork failed.
    while (pid > 0 && !ended && poll(&pfd, 1, 10000) > 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ended = n <= 0;
        if (n > 0)
            out.append(buf, size_t(n));
    }
    ::close(fds[0]);
    // fds[0] has already been closed by this point on every path, including the failed fork.
    if (pid < 0)
        return "no fork";
    // A child that never closed its end may still be running, so it is killed before waitpid,
    // which would otherwise block.
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child in both cases; its exit status is not looked at.
    waitpid(pid, &status, 0);
    // A timed-out child gets a prefix on its partial output, so it can never compare equal to an
    // expected result.
    return ended ? out : "child did not finish: " + out;
}

// A worker whose memory for an image buffer of one size cannot be had.
class NoMemoryImage : public RecordingImage {
public:
    // RecordingImage's allocation is used for every other size. ZipEntryFaults passes UINT64_MAX
    // when no allocation is to fail.
    explicit NoMemoryImage(std::uint64_t refused) : m_refused(refused) {}

protected:
    // Only a request for exactly the refused size gets nullptr, so an entry of another size in the
    // same archive still gets its buffer.
    BYTE* AllocImageBuffer(std::uint64_t size) override
    {
        return size == m_refused ? nullptr : RecordingImage::AllocImageBuffer(size);
    }

private:
    std::uint64_t m_refused;
};

class ImageTest : public ::testing::Test {
protected:
    // Each test gets a fresh 0700 folder inside its temporary folder as XDG_RUNTIME_DIR. A private
    // folder of ours is what UserTempPath takes, so the pre-check's extractions stay inside the
    // test's folder.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_run = m_dir.filePath("run");
        ASSERT_EQ(mkdir(QFile::encodeName(m_run).constData(), 0700), 0);
        // Kept in an optional so TearDown can restore the variable at a chosen point, before the
        // fixture's members are destroyed.
        m_xdg.emplace("XDG_RUNTIME_DIR", QFile::encodeName(m_run));
    }
    void TearDown() override { m_xdg.reset(); }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    // The folder under the runtime folder that the pre-check uses: tests see m_strTempRoot equal
    // to this path plus a trailing "/".
    QString tempRoot() const { return m_run + "/15a82b0b-4b06-40ce-a9be-46547918955f"; }

    QString plain(const QString& name, const QByteArray& data)
    {
        const QString p = path(name);
        writeFile(p, data);
        return p;
    }

    // The script's arguments are the output path followed by name, source, flag triples. It writes
    // a deflated archive, reopens it for the entries' header offsets, and patches each marked
    // entry in place.
    QString zip(const QString& name, const std::vector<ZipItem>& items)
    {
        const QString archive = path(name);
        // For 'c' it reads the name and extra lengths at local-header offsets 26 and 28 and writes
        // 0xFF at 30 + n + m, the first data byte. For 'h' it zeroes bytes 2 and 3 of the local
        // header's signature.
        QStringList args { "-c", QStringLiteral(R"(
import sys, struct, zipfile
out = sys.argv[1]
a = sys.argv[2:]
ents = [a[i:i + 3] for i in range(0, len(a), 3)]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for name, src, flag in ents:
        if src == '-':
            zi = zipfile.ZipInfo(name)
            zi.external_attr = (0o40755 << 16) | 0x10
            z.writestr(zi, b'')
        else:
            z.write(src, name)
with zipfile.ZipFile(out) as z:
    infos = z.infolist()
with open(out, 'r+b') as f:
    for (name, src, flag), zi in zip(ents, infos):
        if flag == 'c':
            f.seek(zi.header_offset + 26)
            n, m = struct.unpack('<HH', f.read(4))
            f.seek(zi.header_offset + 30 + n + m)
            f.write(b'\xff')
        elif flag == 'h':
            f.seek(zi.header_offset + 2)
            f.write(b'\0\0')
)"),
                           archive };
        // k numbers only the entries that have data, and the archive's name is part of each source
        // file's name, so two archives in one test do not overwrite each other's sources.
        int k = 0;
        for (const ZipItem& it : items) {
            QString src = "-";
            if (!it.folder) {
                src = path(QStringLiteral("entry-%1-%2.bin").arg(name).arg(k++));
                writeFile(src, it.data);
            }
            // A corrupt entry gets 'c' even when badLocalHeader is also set.
            args << it.name << src << (it.corrupt ? "c" : it.badLocalHeader ? "h" : "-");
        }
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("python3", args);
        // Merged channels put the script's traceback in the failure message. EXPECT rather than
        // ASSERT, because the helper returns a value; a failed run still returns the path, and the
        // load that follows then fails.
        EXPECT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0) << p.readAll().toStdString();
        return archive;
    }

    // An archive made by Info-ZIP's zip of files in the test folder, in the order given.
    QString infoZip(const QString& name, const QStringList& options, const QStringList& files)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // Run from the test folder, so entries get the relative names given, in the order given.
        p.setWorkingDirectory(m_dir.path());
        p.start("zip", QStringList { "-q" } + options + QStringList { name } + files);
        EXPECT_TRUE(p.waitForFinished(60000) && p.exitCode() == 0) << p.readAll().toStdString();
        return path(name);
    }

    // Sets the chosen path the way the file dialog would and returns LoadImageFile's result, which
    // is 1 for a loaded image in these tests.
    int load(RecordingImage& img, const QString& file)
    {
        img.m_strFilePath = file;
        return img.LoadImageFile();
    }
    // Same for the pre-check that runs after the dialog; it returns 1 when the choice is accepted.
    int precheck(RecordingImage& img, const QString& file)
    {
        img.m_strFilePath = file;
        return img.CheckSelectedFile();
    }

    // Lists every folder under the temporary root, hidden ones included. An absent root gives an
    // empty list.
    QStringList datedFolders() const
    {
        return QDir(tempRoot()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    }

    QTemporaryDir m_dir;
    QString m_run;
    std::optional<Env> m_xdg;
};

// The image check's lines for the standard image, from the scan on.
QStringList standardCheckLines()
{
    // These are exactly the lines from the scan on, with the final "loaded" line, in the order the
    // plain-file test expects.
    return { "@@Binary BSP ver : SC0A1234567 V12.3.45\n",
             "@@Binary Stack ver : WQ3850_TYPE_HLV_NORMAL_V1.2.3\n",
             "@@Binary ver :  SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12\n",
             "bianry MMI version check parse bsp ver : pass\n",
             "@@ZBinary boot = FC\n",
             "bianry check parse bsp ver : pass\n",
             "Nimbril Stack S/W Image loaded\n" };
}

// ---------------------------------------------------------------------------------------
// Plain files

TEST_F(ImageTest, PlainImageLoadsWithEveryLineInOrder)
{
    const QByteArray data = standardImage();
    RecordingImage img;
    ASSERT_EQ(load(img, plain("image.nbf", data)), 1);

    // Only LOG_KIND_MSG lines are recorded, with their colours; a successful load shows no box.
    const std::vector<ImageEvent> expected {
        LogEvent("Open Btn press\n", kRed),
        LogEvent("@@Binary BSP ver : SC0A1234567 V12.3.45\n", kRed),
        LogEvent("@@Binary Stack ver : WQ3850_TYPE_HLV_NORMAL_V1.2.3\n", kRed),
        LogEvent("@@Binary ver :  SOCQZ_3.14_ML_HLxxx Jan 12 2016 10:11:12\n", kRed),
        LogEvent("bianry MMI version check parse bsp ver : pass\n", kBlack),
        LogEvent("@@ZBinary boot = FC\n", kRed),
        LogEvent("bianry check parse bsp ver : pass\n", kBlack),
        LogEvent("Nimbril Stack S/W Image loaded\n", kBlack),
    };
    EXPECT_EQ(img.events, expected);

    EXPECT_TRUE(img.m_bImageFileOpen);
    EXPECT_TRUE(img.m_bImageBufOwned);
    EXPECT_FALSE(img.m_bZipEntryLoaded);
    ASSERT_NE(img.m_pImage, nullptr);
    // The cursor starts at the first byte of the image buffer.
    EXPECT_EQ(img.m_pImageCursor, img.m_pImage);
    EXPECT_EQ(img.m_nImageFullSize, std::uint64_t(data.size()));
    EXPECT_EQ(img.m_nImageSize, std::uint64_t(data.size()));
    // 262144 bytes / 65536 gives 4 blocks.
    EXPECT_EQ(img.m_nBlockCount, 4u);
    EXPECT_EQ(std::memcmp(img.m_pImage, data.constData(), size_t(data.size())), 0);
    EXPECT_EQ(img.m_binaryBsp.valid, 1);
    EXPECT_EQ(img.m_binaryBsp.major, 12);
    EXPECT_EQ(img.m_binaryStack.valid, 1);
    EXPECT_EQ(img.m_binaryStack.build, 3);
    EXPECT_EQ(img.m_mmi[0].major, 3);
    EXPECT_EQ(img.m_mmi[0].minor, 14);

    // Releasing closes the file and frees the buffer; the flags and the pointer show both.
    img.ReleaseImage();
    EXPECT_FALSE(img.m_bImageFileOpen);
    EXPECT_FALSE(img.m_bImageBufOwned);
    EXPECT_EQ(img.m_pImage, nullptr);
    // The second call must find everything already released and do nothing.
    img.ReleaseImage();  // a second release finds nothing to free
}

TEST_F(ImageTest, MissingPathShowsOpenFailureThenIncompatible)
{
    RecordingImage img;
    EXPECT_EQ(load(img, path("no-such-file.nbf")), 0);
    // Each box is preceded by its log line; box 133 comes first, then 57361.
    const std::vector<ImageEvent> expected {
        LogEvent("Open Btn press\n", kRed),
        LogEvent("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur\n", kRed),
        BoxEvent(BTN_ENABLE, 133),
        LogEvent("WM_USER_BTN_CTRLoccur\n", kRed),
        BoxEvent(BTN_ENABLE, 57361),
    };
    EXPECT_EQ(img.events, expected);
    EXPECT_FALSE(img.m_bImageFileOpen);
    EXPECT_EQ(img.m_pImage, nullptr);

    // The pre-check only looks at the name of a file that is no archive.
    RecordingImage pre;
    // A non-archive path is accepted on its name alone, even though the file does not exist.
    EXPECT_EQ(precheck(pre, path("no-such-file.nbf")), 1);
    EXPECT_TRUE(pre.boxes().empty());
}

TEST_F(ImageTest, SizeLimitIsInclusive)
{
    // Seed 7 makes this image differ from the standard one.
    const QByteArray data = standardImage(kLimit, 7);
    const QString atLimit = plain("limit.nbf", data);
    {
        RecordingImage img;
        ASSERT_EQ(load(img, atLimit), 1);
        // 0x1D00000 / 0x10000 = 464, with no partial block.
        EXPECT_EQ(img.m_nBlockCount, 464u);
        EXPECT_EQ(img.m_nImageSize, kLimit);
        EXPECT_EQ(std::memcmp(img.m_pImage, data.constData(), size_t(kLimit)), 0);
    }
    // One byte past the limit: 30408705 bytes.
    QByteArray over = data;
    over.append('\0');
    RecordingImage img;
    EXPECT_EQ(load(img, plain("over.nbf", over)), 0);
    // Unlike the missing file, the refusal here uses box 134 before 57361.
    EXPECT_EQ(img.boxes(), (std::vector<long> { 134, 57361 }));
    EXPECT_TRUE(img.logged("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_SIZE_BIG occur\n"));
    EXPECT_FALSE(img.m_bImageFileOpen);
    EXPECT_FALSE(img.m_bImageBufOwned);
    EXPECT_EQ(img.m_pImage, nullptr);
}

TEST_F(ImageTest, PathsThatAreNoReadableFileShowOpenFailure)
{
    const QString fifo = path("fifo.nbf");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A folder, a FIFO and the empty path: each gets the same two boxes as a missing file.
    for (const QString& p : { m_dir.path(), fifo, QString() }) {
        RecordingImage img;
        EXPECT_EQ(load(img, p), 0) << p.toStdString();
        EXPECT_EQ(img.boxes(), (std::vector<long> { 133, 57361 })) << p.toStdString();
        EXPECT_FALSE(img.m_bImageFileOpen);
    }
}

// Root reads a file whatever its mode, so as root the load runs in a child that has given
// up root for another user.
TEST_F(ImageTest, FileWithoutReadPermissionShowsOpenFailure)
{
    const QString p = plain("locked.nbf", standardImage());
    // Mode 0 leaves no permission bits at all on the file.
    ASSERT_EQ(chmod(QFile::encodeName(p).constData(), 0), 0);
    // The other user may pass through the test's folder, so only the file's mode stops it.
    ASSERT_EQ(chmod(QFile::encodeName(m_dir.path()).constData(), 0711), 0);
    // The outcome goes into one string, so the same comparison works in this process and in a
    // child. "seen" shows the file can be reached by this user, so the failure comes from the
    // file's mode and not from the path.
    const auto attempt = [&] {
        RecordingImage img;
        const int result = load(img, p);
        std::string out = access(QFile::encodeName(p).constData(), F_OK) == 0 ? "seen" : "unseen";
        out += " result " + std::to_string(result) + " boxes";
        for (long b : img.boxes())
            out += " " + std::to_string(b);
        return out;
    };
    const std::string expected = "seen result 0 boxes 133 57361";
    // Without root, mode 0 already stops the read in this process.
    if (geteuid() != 0) {
        EXPECT_EQ(attempt(), expected);
        return;
    }
    EXPECT_EQ(runAsOtherUser(attempt), expected);
}

TEST_F(ImageTest, FileThatShrinksAfterOpeningIsRefusedWithoutScanning)
{
    const QString p = plain("shrinks.nbf", standardImage());
    RecordingImage img;
    img.m_strFilePath = p;
    // The size is taken at open; the truncate that follows makes the file shorter than the size
    // the check will try to read.
    ASSERT_TRUE(img.OpenImageFile());
    ASSERT_EQ(truncate(QFile::encodeName(p).constData(), 1000), 0);
    EXPECT_FALSE(img.CheckBinaryImage());
    // CheckBinaryImage is called directly, so only its own box 133 appears, without the 57361 that
    // a full load adds. No "@@" line shows that the scan never ran.
    EXPECT_EQ(img.boxes(), (std::vector<long> { 133 }));
    EXPECT_TRUE(img.logLinesStartingWith("@@").isEmpty());
}

TEST_F(ImageTest, PlainImageWithoutMemoryForItsBuffer)
{
    const QByteArray data = standardImage();
    // The refused size is the file's size, so the image buffer is the allocation that fails.
    NoMemoryImage img(std::uint64_t(data.size()));
    EXPECT_EQ(load(img, plain("image.nbf", data)), 0);
    const std::vector<ImageEvent> expected {
        LogEvent("Open Btn press\n", kRed),
        LogEvent("WM_USER_BTN_CTRL BTN_ENABLE IDS_MEM_ALLOC_FAIL occur\n", kRed),
        BoxEvent(BTN_ENABLE, 135),
        LogEvent("WM_USER_BTN_CTRLoccur\n", kRed),
        BoxEvent(BTN_ENABLE, 57361),
    };
    EXPECT_EQ(img.events, expected);
    // The file stays open until the image is released.
    EXPECT_TRUE(img.m_bImageFileOpen);
    // The buffer flag stays false and the pointer null, so the release below has only the file to
    // close.
    EXPECT_FALSE(img.m_bImageBufOwned);
    EXPECT_EQ(img.m_pImage, nullptr);
    img.ReleaseImage();
    EXPECT_FALSE(img.m_bImageFileOpen);
}

// Images of a few bytes: which positions the scan reaches and which bytes it takes.
struct SmallCase {
    // The image length in bytes.
    int size;
    // The boxes expected, in order; empty means the load succeeds.
    std::vector<long> boxes;
    // At 123 bytes the BSP window at offset 85 has 123 - 85 = 38 bytes to give. At 340 it has 255.
    int bspBytes;  // bytes of the BSP window taken, -1 for none
};

void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class SmallImages : public ImageTest, public ::testing::WithParamInterface<SmallCase> {};

TEST_P(SmallImages, ScanReachesOnlyPositionsBySizeMinus38)
{
    const SmallCase c = GetParam();
    // Filled with 'z', so no tag, marker or NUL shows up by chance.
    QByteArray data(c.size, 'z');
    // A BSP text with no NUL up to the end of the image, wherever that is.
    const QByteArray bsp = QByteArray("SC0A1234567 V12.3.45").leftJustified(256, 'x');
    // leftJustified pads the text to 256 bytes with 'x' and adds no NUL, so the text taken ends
    // exactly where the image ends.
    if (c.size > 85)
        put(data, 85, bsp.left(c.size - 85));
    // A stack text in front of the BSP window, in the 340-byte image only.
    if (c.size >= 300)
        put(data, 10, QByteArray(fwimage::kScanTag) + "WQ3850_TYPE_HLV_NORMAL_V1.2.3" + '\0');

    RecordingImage img;
    // 1 only for the case with no boxes expected.
    EXPECT_EQ(load(img, plain("small.nbf", data)), c.boxes.empty() ? 1 : 0);
    EXPECT_EQ(img.boxes(), c.boxes);
    const QStringList bspLines = img.logLinesStartingWith("@@Binary BSP ver : ");
    if (c.bspBytes < 0) {
        EXPECT_TRUE(bspLines.isEmpty());
        // Without a BSP hit the text buffer must stay empty.
        EXPECT_EQ(img.m_szBinaryBspText[0], '\0');
    } else {
        ASSERT_EQ(bspLines.size(), 1);
        // strlen measures the bytes taken because the window had no NUL; the buffer's own
        // terminator ends the text.
        EXPECT_EQ(std::strlen(img.m_szBinaryBspText), size_t(c.bspBytes));
        EXPECT_EQ(QByteArray(img.m_szBinaryBspText), bsp.left(c.bspBytes));
        EXPECT_EQ(bspLines[0], "@@Binary BSP ver : " + QString::fromLatin1(bsp.left(c.bspBytes)) + "\n");
    }
}

// 0, 1, 37 and 122 bytes never reach position 85 (85 + 38 = 123 > 122), so there is no BSP text
// and box 137. 123 bytes reach it with 38 bytes but no stack tag, so box 138. 340 bytes load.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SmallImages,
    ::testing::Values(SmallCase { 0, { 137, 57361 }, -1 }, SmallCase { 1, { 137, 57361 }, -1 },
                      SmallCase { 37, { 137, 57361 }, -1 }, SmallCase { 122, { 137, 57361 }, -1 },
                      SmallCase { 123, { 138, 57361 }, 38 }, SmallCase { 340, {}, 255 }),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

// ---------------------------------------------------------------------------------------
// The scan

TEST_F(ImageTest, LastScanHitWinsAndLinesFollowThePositions)
{
    QByteArray data = standardImage(0x30000);
    const QByteArray tag(fwimage::kScanTag);
    // A tag placed at offset 20 comes before the BSP window at 85, so its line is written first.
    put(data, 20, tag + "first stack" + '\0');
    put(data, 0x21000, " SOCQZ_1.1_first" + QByteArray(1, '\0'));
    // A second tag after fwimage's own at 0x20400, so the last of three tag hits should decide the
    // stack text.
    put(data, 0x22000, tag + "WQ3850_TYPE_KRT_NORMAL_V2.10.7" + '\0');
    put(data, 0x23000, " SOCQZ_2.5_second" + QByteArray(1, '\0'));
    // fwimage's own texts sit at 0x20400 (tag) and 0x21000 (overwritten above).

    RecordingImage img;
    ASSERT_EQ(load(img, plain("two.nbf", data)), 1);
    // One line per hit, in position order: tag 20, BSP 85, tag 0x20400, marker 0x21000, tag
    // 0x22000, marker 0x23000.
    EXPECT_EQ(img.logLinesStartingWith("@@Binary"),
              (QStringList { "@@Binary Stack ver : first stack\n", "@@Binary BSP ver : SC0A1234567 V12.3.45\n",
                             "@@Binary Stack ver : WQ3850_TYPE_HLV_NORMAL_V1.2.3\n",
                             "@@Binary ver :  SOCQZ_1.1_first\n",
                             "@@Binary Stack ver : WQ3850_TYPE_KRT_NORMAL_V2.10.7\n",
                             "@@Binary ver :  SOCQZ_2.5_second\n" }));
    EXPECT_STREQ(img.m_szBinaryStackText, "WQ3850_TYPE_KRT_NORMAL_V2.10.7");
    EXPECT_STREQ(img.m_szBinaryMmiText, " SOCQZ_2.5_second");
    // Numeric fields come from parsing the last stack text, not the first.
    EXPECT_EQ(img.m_binaryStack.type, 1);
    EXPECT_EQ(img.m_binaryStack.minor, 10);
    EXPECT_EQ(img.m_mmi[0].major, 2);
}

// A tag or marker counts only when it starts at size - 38 or earlier; what lies behind it
// is taken only up to the end of the image.
TEST_F(ImageTest, HitsNearTheEndOfTheImage)
{
    struct Case {
        const char* needle;
        int fromEnd;  // start = size - fromEnd
        bool found;
    };
    // Each needle sits either at size - 38, the last position scanned, or one byte later. The
    // marker at size - 7 exactly fills the image.
    const Case cases[] = { { fwimage::kScanTag, 38, true }, { fwimage::kScanTag, 37, false },
                           { fwimage::kMmiMarker, 38, true }, { fwimage::kMmiMarker, 37, false },
                           { fwimage::kMmiMarker, 7, false } };
    for (const Case& c : cases) {
        fwimage::Layout s;
        s.size = 0x30000;
        // Empty texts leave only the planted needle for the scan to find.
        s.stackText = "";
        s.mmiText = "";
        QByteArray data = fwimage::build(s);
        const qsizetype at = data.size() - c.fromEnd;
        // The rest of the image after the needle is 'W', with no NUL, so the taken text ends at
        // the image's end.
        put(data, at, QByteArray(c.needle) + QByteArray(c.fromEnd - qsizetype(std::strlen(c.needle)), 'W'));
        RecordingImage img;
        load(img, plain("end.nbf", data));
        // The tag is 36 bytes long and the marker 7, so the length tells the two apart.
        const bool isTag = std::strlen(c.needle) == 36;
        const QStringList lines = img.logLinesStartingWith(isTag ? "@@Binary Stack ver : " : "@@Binary ver : ");
        EXPECT_EQ(lines.size(), c.found ? 1 : 0) << c.needle << " at size-" << c.fromEnd;
        if (c.found && isTag) {
            // A tag at size - 38 leaves 38 - 36 = 2 bytes behind it.
            EXPECT_STREQ(img.m_szBinaryStackText, "WW");
        } else if (c.found) {
            // The MMI text includes its marker: 7 marker bytes plus 38 - 7 = 31 'W's.
            EXPECT_EQ(QByteArray(img.m_szBinaryMmiText), QByteArray(c.needle) + QByteArray(31, 'W'));
        }
    }
}

// The fast scan against a literal pass over every position, on random images with
// planted, overlapping and cut-off tags and markers.
TEST_F(ImageTest, ScanMatchesAPassOverEveryPosition)
{
    // A fixed seed makes every round repeat from run to run.
    QRandomGenerator rng(42);
    const QByteArray tag(fwimage::kScanTag), marker(fwimage::kMmiMarker);
    for (int round = 0; round < 60; ++round) {
        const int size = int(rng.bounded(0, 700));
        QByteArray data(size, '\0');
        for (char& ch : data)
            ch = "WQ3850_ SOCQZA0712\0x"[rng.bounded(20)];
        // Up to 5 needles per round, cut where they meet the end, and possibly overlapping earlier
        // needles or the BSP offset.
        for (int k = int(rng.bounded(6)); k > 0 && size > 0; --k) {
            const QByteArray& n = rng.bounded(2) ? tag : marker;
            const int at = int(rng.bounded(size));
            const QByteArray cut = n.left(size - at);
            std::memcpy(data.data() + at, cut.constData(), size_t(cut.size()));
        }

        QStringList expectedLines;
        // The sizes mirror the image's text buffers: 256 BSP bytes plus a terminator, and at most
        // 255 bytes in a 256-byte buffer for stack and MMI.
        QByteArray bsp(257, '\0'), stack(256, '\0'), mmi(256, '\0');
        // The reference visits every position that still has 38 bytes behind it, as the scan is
        // meant to.
        for (int p = 0; p + 38 <= size; ++p) {
            // The BSP window is taken once, at the fixed offset 85, whatever lies there.
            if (p == 85) {
                bsp.fill('\0');
                std::memcpy(bsp.data(), data.constData() + 85, size_t(std::min(256, size - 85)));
                // fromLatin1 on constData stops at the first NUL, as the logged line does.
                expectedLines << "@@Binary BSP ver : " + QString::fromLatin1(bsp.constData()) + "\n";
            }
            // The stack text starts right after the 36-byte tag. The MMI text below starts at the
            // marker itself.
            if (data.mid(p, 36) == tag) {
                stack.fill('\0');
                std::memcpy(stack.data(), data.constData() + p + 36, size_t(std::min(255, size - p - 36)));
                expectedLines << "@@Binary Stack ver : " + QString::fromLatin1(stack.constData()) + "\n";
            }
            if (data.mid(p, 7) == marker) {
                mmi.fill('\0');
                std::memcpy(mmi.data(), data.constData() + p, size_t(std::min(255, size - p)));
                expectedLines << "@@Binary ver : " + QString::fromLatin1(mmi.constData()) + "\n";
            }
        }

        RecordingImage img;
        load(img, plain("random.nbf", data));
        ASSERT_EQ(img.logLinesStartingWith("@@Binary"), expectedLines) << "round " << round << " size " << size;
        // Comparing whole buffers also checks that each hit cleared what an earlier, longer text
        // had left behind the new terminator.
        EXPECT_EQ(std::memcmp(img.m_szBinaryBspText, bsp.constData(), 257), 0);
        EXPECT_EQ(std::memcmp(img.m_szBinaryStackText, stack.constData(), 256), 0);
        EXPECT_EQ(std::memcmp(img.m_szBinaryMmiText, mmi.constData(), 256), 0);
    }
}

// ---------------------------------------------------------------------------------------
// The image check

struct CheckCase {
    const char* name;
    QByteArray bspText;
    QByteArray stackText;
    QByteArray mmiText;
    std::vector<long> boxes;
    // Only their presence is checked, not their order or what else is logged.
    QStringList lines;  // lines that must be written
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ImageChecks : public ImageTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ImageChecks, RefusalsAndTheirOrder)
{
    const CheckCase& c = GetParam();
    fwimage::Layout s;
    s.size = kStdSize;
    s.bspText = c.bspText;
    s.stackText = c.stackText;
    s.mmiText = c.mmiText;
    const QString file = plain("check.nbf", fwimage::build(s));
    RecordingImage img;
    EXPECT_EQ(load(img, file), c.boxes.empty() ? 1 : 0);
    EXPECT_EQ(img.boxes(), c.boxes);
    for (const QString& line : c.lines)
        EXPECT_TRUE(img.logged(line)) << "missing line: " << line.toStdString();
    // Only the missing-prefix refusal forgets the chosen file.
    EXPECT_EQ(img.m_strFilePath.isEmpty(), !c.boxes.empty() && c.boxes[0] == 138);
    // Any refusal leaves neither the file open nor a buffer owned.
    if (!c.boxes.empty()) {
        EXPECT_FALSE(img.m_bImageFileOpen);
        EXPECT_FALSE(img.m_bImageBufOwned);
    }
}

const QByteArray kBsp = "SC0A1234567 V12.3.45";
const QByteArray kStack = "WQ3850_TYPE_HLV_NORMAL_V1.2.3";
const QByteArray kMmi = "3.14_ML_HLxxx Jan 12 2016 10:11:12";

// A bad BSP with no stack text gives 137, so the BSP check comes before the tag check. The "Wrong
// Image loaded" line prints the stack text's first three bytes in unsigned hex: "XY9" gives 58,
// 59, 39 and "\xff\x80Q" gives ff, 80, 51. A missing or debug type gives 153, while a bad or
// missing MMI text is only logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageChecks,
    ::testing::Values(
        CheckCase { "BspWinsOverMissingStack", "XC0A1234567 V1.2.3", "", kMmi, { 137, 57361 },
                    { "bianry check parse bsp ver : fail\n", "WM_USER_BTN_CTRL BTN_ENABLE IDS_WRONG_BSP_VER occur\n",
                      "WM_USER_BTN_CTRLoccur\n" } },
        CheckCase { "NoBspText", "", kStack, kMmi, { 137, 57361 }, {} },
        CheckCase { "NoScanTag", kBsp, "", kMmi, { 138, 57361 },
                    { "Wrong Image loaded, Delimiter[0]=[00],Delimiter[1]=[00],Delimiter[2]=[00]," } },
        CheckCase { "OtherModel", kBsp, "XY9_TYPE_HLV_NORMAL_V1.2.3", kMmi, { 138, 57361 },
                    { "Wrong Image loaded, Delimiter[0]=[58],Delimiter[1]=[59],Delimiter[2]=[39]," } },
        CheckCase { "HighBytesInPrefix", kBsp, "\xff\x80Q", kMmi, { 138, 57361 },
                    { "Wrong Image loaded, Delimiter[0]=[ff],Delimiter[1]=[80],Delimiter[2]=[51]," } },
        CheckCase { "ModelWithoutType", kBsp, "WQ3850_V1.2.3", kMmi, { 153, 57361 },
                    { "parse_binary_stack_version fail 1\n", "failed to binary parsing - 1\n" } },
        CheckCase { "DebugBuild", kBsp, "WQ3850_TYPE_HLV_DEBUG_V1.0.0", kMmi, { 153, 57361 },
                    { "parse_binary_stack_version fail 4\n", "failed to binary parsing - 1\n" } },
        CheckCase { "NoMmiMarkerStillLoads", kBsp, kStack, "", {},
                    { "bianry MMI version check parse bsp ver : pass\n", "Nimbril Stack S/W Image loaded\n" } },
        CheckCase { "BadMmiOnlyLogged", kBsp, kStack, "3.1.4_ML_HL", {},
                    { "bianry MMI version check parse bsp ver : fail\n" } }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageTest, DeveloperModeReplacesMissingStackTextAndShowsTheVersions)
{
    fwimage::Layout s;
    s.size = kStdSize;
    s.stackText = "";
    RecordingImage img;
    img.m_nDevMode = 1;
    ASSERT_EQ(load(img, plain("dev.nbf", fwimage::build(s))), 1);
    EXPECT_STREQ(img.m_szBinaryStackText, "WQ3850_TYPE_HLV_NORMAL_V99.99.99");
    EXPECT_EQ(img.m_binaryStack.major, 99);
    EXPECT_EQ(img.m_binaryStack.minor, 99);
    EXPECT_EQ(img.m_binaryStack.build, 99);
    EXPECT_EQ(img.m_binaryStack.type, 2);
    EXPECT_EQ(img.m_binaryStack.mode, 1);
    ASSERT_FALSE(img.events.empty());
    // The whole box text is pinned, its stack part included, so any change to its layout shows
    // here.
    EXPECT_EQ(img.events.back(),
              (ImageEvent { ImageEvent::InfoBox, 0, 0,
                            " <<< Binary Version Information >>>\n\n MMI Ver:  SOCQZ_3.14_ML_HLxxx Jan 12 2016 "
                            "10:11:12\n\n Stack Ver : \n\n Boot Ver : SC0A1234567 V12.3.45",
                            0 }));
    // In developer mode the info box takes the place of the "loaded" line.
    EXPECT_FALSE(img.logged("Nimbril Stack S/W Image loaded\n"));
    EXPECT_TRUE(img.boxes().empty());
}

TEST_F(ImageTest, SecondStartForgetsTheTextsOfTheFirst)
{
    fwimage::Layout s;
    s.size = kStdSize;
    const QString good = plain("good.nbf", fwimage::build(s));
    s.stackText = "";
    const QString noTag = plain("notag.nbf", fwimage::build(s));
    RecordingImage img;
    ASSERT_EQ(load(img, good), 1);
    // Disconnect releases the image and resets the per-run fields, as the worker does between
    // starts.
    img.Disconnect(0);
    img.events.clear();
    EXPECT_EQ(load(img, noTag), 0);
    EXPECT_EQ(img.boxes(), (std::vector<long> { 138, 57361 }));
    // The second load finds no tag, and no stack text is kept from the first load.
    EXPECT_STREQ(img.m_szBinaryStackText, "");
}

// ---------------------------------------------------------------------------------------
// Zip archives at Start

TEST_F(ImageTest, ZipLoadsItsLastNonEmptyEntry)
{
    REQUIRE_PYTHON();
    const QByteArray first = standardImage(kStdSize, 1);
    const QByteArray second = standardImage(kStdSize + 5, 2);
    // Entries in order: an image, a folder, a second image, then a folder. The last entry that has
    // data is the one loaded.
    const QString archive = zip("two.zip", { { "a.nbf", first }, { "dir/", {}, true }, { "b.nbf", second },
                                             { "empty/", {}, true } });
    RecordingImage img;
    ASSERT_EQ(load(img, archive), 1);
    EXPECT_TRUE(img.boxes().empty());
    EXPECT_TRUE(img.m_bZipEntryLoaded);
    EXPECT_TRUE(img.m_bUnzipBufOwned);
    EXPECT_FALSE(img.m_bImageFileOpen);
    EXPECT_FALSE(img.m_bImageBufOwned);
    // The image points into the unzip buffer, which the object owns; no file stays open.
    EXPECT_EQ(img.m_pImage, img.m_pUnzipBuf);
    EXPECT_EQ(img.m_pImageCursor, img.m_pUnzipBuf);
    EXPECT_EQ(img.m_nUnzipSize, std::uint64_t(second.size()));
    EXPECT_EQ(img.m_nImageFullSize, std::uint64_t(second.size()));
    EXPECT_EQ(img.m_nImageSize, std::uint64_t(second.size()));
    // 262144 + 5 bytes needs a fifth, partial block.
    EXPECT_EQ(img.m_nBlockCount, 5u);
    EXPECT_EQ(std::memcmp(img.m_pImage, second.constData(), size_t(second.size())), 0);
    EXPECT_EQ(img.m_zipBsp.valid, 1);
    QStringList lines = img.logLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0], "Open Btn press\n");
    // The zip pre-check's boot line and verdict come before the image check's own lines.
    EXPECT_EQ(lines[1], "@@ZBinary boot = FC\n");
    EXPECT_EQ(lines[2], "zipped bianry check parse bsp ver : pass\n");
    EXPECT_EQ(lines.mid(3), standardCheckLines());

    // The pre-check frees the buffer of a load.
    EXPECT_EQ(precheck(img, archive), 1);
    EXPECT_FALSE(img.m_bUnzipBufOwned);
    EXPECT_EQ(img.m_pUnzipBuf, nullptr);
    EXPECT_EQ(img.m_pImage, nullptr);
}

TEST_F(ImageTest, ZipEntryOverTheLimitShowsOnlyItsBox)
{
    REQUIRE_PYTHON();
    const QString archive = zip("big.zip", { { "a.nbf", standardImage() }, { "big.nbf", QByteArray(kLimit + 1, '\0') } });
    RecordingImage img;
    EXPECT_EQ(load(img, archive), 0);
    // Unlike the plain file over the limit, only box 134 appears, without 57361.
    EXPECT_EQ(img.boxes(), (std::vector<long> { 134 }));
    EXPECT_TRUE(img.logged("IDS_FILE_SIZE_BIG occur\n"));
    RecordingImage pre;
    EXPECT_EQ(precheck(pre, archive), 0);
    EXPECT_EQ(pre.boxes(), (std::vector<long> { 134 }));

    // An entry of exactly the limit is an image like any other.
    const QByteArray atLimit = standardImage(kLimit, 3);
    RecordingImage ok;
    ASSERT_EQ(load(ok, zip("limit.zip", { { "limit.nbf", atLimit } })), 1);
    // The same 464 blocks as the plain file at the limit.
    EXPECT_EQ(ok.m_nBlockCount, 464u);
}

TEST_F(ImageTest, CorruptedZipEntryDisconnectsAndTheLoadGoesOn)
{
    REQUIRE_PYTHON();
    const QByteArray good = standardImage(kStdSize, 4);
    {
        RecordingImage img;
        // The corrupt entry comes first: one Disconnect(200) (shown as -200), and the good entry
        // behind it still loads.
        ASSERT_EQ(load(img, zip("c1.zip", { { "bad.nbf", standardImage(), false, true }, { "good.nbf", good } })), 1);
        EXPECT_EQ(img.boxes(), (std::vector<long> { -200 }));
        EXPECT_EQ(std::memcmp(img.m_pImage, good.constData(), size_t(good.size())), 0);
    }
    {
        RecordingImage img;
        // The corrupt entry comes last: the load fails after the disconnect and frees the unzip
        // buffer.
        EXPECT_EQ(load(img, zip("c2.zip", { { "good.nbf", good }, { "bad.nbf", standardImage(), false, true } })), 0);
        EXPECT_EQ(img.boxes(), (std::vector<long> { -200, 57361 }));
        EXPECT_FALSE(img.m_bUnzipBufOwned);
        EXPECT_EQ(img.m_pUnzipBuf, nullptr);
        EXPECT_EQ(img.m_pImage, nullptr);
    }
}

// Entries that do not load at Start: one whose buffer cannot be had is skipped (the buffer
// of an earlier entry is gone by then); one whose record cannot be read (here its local
// header is broken) is one that cannot be extracted. A later entry still loads; as the last
// one, either fails the load. The pre-check extracts the good entry behind it.
struct EntryFault {
    const char* name;
    bool noMemory;
    std::vector<long> boxesWhenFirst;
    std::vector<long> boxesWhenLast;
};

void PrintTo(const EntryFault& c, std::ostream* os) { *os << c.name; }

class ZipEntryFaults : public ImageTest, public ::testing::WithParamInterface<EntryFault> {};

TEST_P(ZipEntryFaults, LaterEntryStillLoadsAndALastOneFailsTheLoad)
{
    REQUIRE_PYTHON();
    const EntryFault& c = GetParam();
    const QByteArray good = standardImage(kStdSize, 3);
    // One byte longer than the good image, so NoMemoryImage refuses only the bad entry's
    // allocation.
    ZipItem bad { "QZ_bad.nbf", standardImage(kStdSize + 1, 2) };
    // The local header is broken only for the unreadable-record case; the no-memory case keeps the
    // entry intact.
    bad.badLocalHeader = !c.noMemory;
    // UINT64_MAX never matches a requested size, so no allocation is refused.
    const std::uint64_t refused = c.noMemory ? std::uint64_t(bad.data.size()) : UINT64_MAX;
    {
        NoMemoryImage img(refused);
        const QString archive = zip("first.zip", { bad, { "QZ_good.nbf", good } });
        ASSERT_EQ(load(img, archive), 1);
        EXPECT_EQ(img.boxes(), c.boxesWhenFirst);
        EXPECT_EQ(img.m_nImageSize, std::uint64_t(good.size()));
        EXPECT_EQ(std::memcmp(img.m_pImage, good.constData(), size_t(good.size())), 0);

        RecordingImage pre;
        EXPECT_EQ(precheck(pre, archive), 1);
        EXPECT_TRUE(pre.boxes().empty());
        // The pre-check extracts the good "QZ_" entry that lies behind the bad one.
        EXPECT_TRUE(pre.m_strOldBinaryPath.endsWith("/QZ_good.nbf"));
        EXPECT_EQ(readFile(pre.m_strOldBinaryPath), good);
    }
    NoMemoryImage img(refused);
    EXPECT_EQ(load(img, zip("last.zip", { { "good.nbf", good }, bad })), 0);
    EXPECT_EQ(img.boxes(), c.boxesWhenLast);
    EXPECT_FALSE(img.m_bUnzipBufOwned);
    EXPECT_EQ(img.m_pUnzipBuf, nullptr);
    EXPECT_EQ(img.m_pImage, nullptr);
}

// A refused allocation shows no box of its own; as the last entry, only 57361. An unreadable
// record shows Disconnect(200) either way.
INSTANTIATE_TEST_SUITE_P(Faults, ZipEntryFaults,
                         ::testing::Values(EntryFault { "NoMemory", true, {}, { 57361 } },
                                           EntryFault { "RecordCannotBeRead", false, { -200 },
                                                        { -200, 57361 } }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageTest, ZipWithoutAUsableImage)
{
    REQUIRE_PYTHON();
    struct Case {
        const char* name;
        std::vector<ZipItem> items;
        QString line;
    };
    QByteArray badBsp = standardImage();
    // Four bytes over the start of the BSP window at offset 85 spoil the text the zip pre-check
    // parses.
    put(badBsp, 85, "XC0A");
    const Case cases[] = {
        { "folders", { { "a/", {}, true }, { "b/", {}, true } }, "WM_USER_BTN_CTRLoccur\n" },
        { "badbsp", { { "x.nbf", badBsp } }, "zipped bianry check parse bsp ver : fail\n" },
        // The pre-check reads 64 bytes from offset 85: a shorter entry fails whatever it holds.
        { "short", { { "x.nbf", standardImage().left(148) } }, "zipped bianry check parse bsp ver : fail\n" },
    };
    for (const Case& c : cases) {
        RecordingImage img;
        EXPECT_EQ(load(img, zip(QString(c.name) + ".zip", c.items)), 0) << c.name;
        EXPECT_EQ(img.boxes(), (std::vector<long> { 57361 })) << c.name;
        EXPECT_TRUE(img.logged(c.line)) << c.name;
    }
    // 149 bytes pass the zip pre-check and meet the image check, which finds no stack text.
    RecordingImage img;
    // 149 = 85 + 64 is the shortest entry that gives the pre-check all its 64 bytes. The image
    // check then finds no tag and shows box 138.
    EXPECT_EQ(load(img, zip("149.zip", { { "x.nbf", standardImage().left(149) } })), 0);
    EXPECT_TRUE(img.logged("zipped bianry check parse bsp ver : pass\n"));
    EXPECT_EQ(img.boxes(), (std::vector<long> { 138, 57361 }));
}

TEST_F(ImageTest, ZipLoadReleasesAPlainImageStillHeld)
{
    REQUIRE_PYTHON();
    RecordingImage img;
    // A plain image loads first, so its file is still open when the zip load starts.
    ASSERT_EQ(load(img, plain("p.nbf", standardImage())), 1);
    ASSERT_TRUE(img.m_bImageFileOpen);
    const QByteArray z = standardImage(kStdSize, 9);
    ASSERT_EQ(load(img, zip("z.zip", { { "z.nbf", z } })), 1);
    // After the zip load, the plain file is closed and its buffer freed.
    EXPECT_FALSE(img.m_bImageFileOpen);
    EXPECT_FALSE(img.m_bImageBufOwned);
    EXPECT_EQ(std::memcmp(img.m_pImage, z.constData(), size_t(z.size())), 0);
}

// Archives whose records keep their sizes in zip64 fields, as `zip -fz` makes them, load
// as the plain file does; the size limit holds for the sizes those fields give.
std::uint32_t crcOf(const BYTE* data, std::uint64_t size)
{
    // The cast to uInt holds the sizes used here, up to 4 MiB.
    return std::uint32_t(crc32(0, data, uInt(size)));
}

TEST_F(ImageTest, Zip64ArchiveLoadsAsThePlainFileDoes)
{
    REQUIRE_INFO_ZIP();
    // 4 << 20 bytes is 4 MiB, 64 blocks.
    const QByteArray data = standardImage(4 << 20, 7);
    ASSERT_TRUE(QDir(m_dir.path()).mkpath("tree/sub"));
    writeFile(path("image.nbf"), data);
    writeFile(path("tree/readme.txt"), "an entry before the image");
    writeFile(path("tree/sub/image.nbf"), data);
    RecordingImage plainImage;
    // The plain load of the same bytes is the reference for size, block count and CRC.
    ASSERT_EQ(load(plainImage, path("image.nbf")), 1);
    const std::uint32_t plainCrc = crcOf(plainImage.m_pImage, plainImage.m_nImageFullSize);

    struct Case {
        const char* name;
        QStringList options;
        QStringList files;  // the image last
    };
    // Stored and deflated zip64 entries, and a tree whose text file and folders come before the
    // image.
    const Case cases[] = {
        { "stored", { "-fz", "-0" }, { "image.nbf" } },
        { "deflated", { "-fz" }, { "image.nbf" } },
        { "tree", { "-fz" }, { "tree/", "tree/readme.txt", "tree/sub/", "tree/sub/image.nbf" } },
    };
    for (const Case& c : cases) {
        const QString archive = infoZip(QString(c.name) + ".zip", c.options, c.files);
        RecordingImage pre;
        EXPECT_EQ(precheck(pre, archive), 1) << c.name;
        EXPECT_EQ(pre.boxes(), std::vector<long> {}) << c.name;
        RecordingImage img;
        ASSERT_EQ(load(img, archive), 1) << c.name;
        EXPECT_EQ(img.boxes(), std::vector<long> {}) << c.name;
        EXPECT_TRUE(img.m_bZipEntryLoaded) << c.name;
        EXPECT_EQ(img.m_nImageFullSize, plainImage.m_nImageFullSize) << c.name;
        EXPECT_EQ(img.m_nBlockCount, plainImage.m_nBlockCount) << c.name;
        EXPECT_EQ(crcOf(img.m_pImage, img.m_nImageFullSize), plainCrc) << c.name;
    }
}

TEST_F(ImageTest, Zip64EntryOverTheLimitShowsOnlyItsBox)
{
    REQUIRE_INFO_ZIP();
    writeFile(path("a.nbf"), standardImage());
    writeFile(path("big.nbf"), QByteArray(kLimit + 1, '\0'));
    // Info-ZIP with -fz writes zip64 size fields even for this small archive.
    const QString big = infoZip("big.zip", { "-fz" }, { "a.nbf", "big.nbf" });
    // A size beyond 32 bits, 4 GiB and 16 bytes, is not taken for its low 16 bytes.
    using zipbytes::ZipBytes;
    ZipBytes z;
    const ZipBytes::Local huge = z.addLocal("huge.nbf", QByteArray(16, 'x'));
    // The local header's sizes are hidden, so only the central record's zip64 field gives the
    // size.
    ZipBytes::hideLocalSizes(z.bytes, huge);
    // 2^32 + 16 cut to 32 bits would be 16, the entry's real length, so an entry read that way
    // would pass the limit.
    z.addRecord(huge, ZipBytes::Zip64Uncompressed, (std::uint64_t(1) << 32) + 16);
    writeFile(path("huge.zip"), z.finish());
    for (const QString& archive : { big, path("huge.zip") }) {
        RecordingImage img;
        EXPECT_EQ(load(img, archive), 0) << archive.toStdString();
        EXPECT_EQ(img.boxes(), (std::vector<long> { 134 })) << archive.toStdString();
        EXPECT_TRUE(img.logged("IDS_FILE_SIZE_BIG occur\n")) << archive.toStdString();
        RecordingImage pre;
        EXPECT_EQ(precheck(pre, archive), 0) << archive.toStdString();
        EXPECT_EQ(pre.boxes(), (std::vector<long> { 134 })) << archive.toStdString();
    }

    // An entry of exactly the limit is an image like any other.
    writeFile(path("limit.nbf"), standardImage(kLimit, 3));
    RecordingImage ok;
    ASSERT_EQ(load(ok, infoZip("limit.zip", { "-fz" }, { "limit.nbf" })), 1);
    EXPECT_EQ(ok.boxes(), std::vector<long> {});
    EXPECT_EQ(ok.m_nBlockCount, 464u);
}

// Archives whose end record claims far more entries than their central directory holds
// (the fuzz seeds lying-count.zip and lying-count64.zip are two of them).
struct LyingCase {
    const char* name;
    std::uint64_t claimed;
    bool zip64;
    bool encrypted;
};

void PrintTo(const LyingCase& c, std::ostream* os) { *os << c.name; }

class LyingArchives : public ImageTest, public ::testing::WithParamInterface<LyingCase> {};

// The walk stops at the first record it cannot read: the pre-check takes the rest as absent,
// the load shows box 200 once and then ends as a failed load.
TEST_P(LyingArchives, WalkStopsAtTheFirstUnreadableRecord)
{
    const LyingCase& c = GetParam();
    const QByteArray data = standardImage();
    const QString archive = path("lying.zip");
    writeFile(archive, archiveClaiming("QZ_image.nbf", data, c.claimed, c.zip64, c.encrypted));

    RecordingImage pre;
    // Reset right before the action, so only the pre-check's steps are counted.
    g_nextRecordSteps = 0;
    EXPECT_EQ(precheck(pre, archive), 1);
    // At most 2 steps, however many entries the end record claims.
    EXPECT_LE(g_nextRecordSteps, 2);
    // The encrypted entry cannot be extracted and shows Disconnect(200), yet the pre-check still
    // accepts the choice.
    EXPECT_EQ(pre.boxes(), c.encrypted ? std::vector<long> { -200 } : std::vector<long> {});
    if (!c.encrypted) {
        EXPECT_EQ(readFile(pre.m_strOldBinaryPath), data);
    }

    RecordingImage img;
    g_nextRecordSteps = 0;
    EXPECT_EQ(load(img, archive), 0);
    EXPECT_LE(g_nextRecordSteps, 2);
    // One Disconnect(200) for the first record that cannot be read, then the failure end with
    // 57361.
    EXPECT_EQ(img.boxes(), (std::vector<long> { -200, 57361 }));
    EXPECT_EQ(img.m_pImage, nullptr);
    EXPECT_FALSE(img.m_bUnzipBufOwned);
}

// 0xFFFF is the largest count a plain end record can hold. The zip64 cases claim 10000000 and
// 2^31.
INSTANTIATE_TEST_SUITE_P(Claims, LyingArchives,
                         ::testing::Values(LyingCase { "Claims65535", 0xFFFF, false, false },
                                           LyingCase { "EncryptedEntryClaims65535", 0xFFFF, false, true },
                                           LyingCase { "Zip64Claims10Million", 10000000, true, false },
                                           LyingCase { "Zip64Claims2To31", 1ULL << 31, true, false }),
                         [](const auto& info) { return std::string(info.param.name); });

// Archives of many entries that fail: records that cannot be read and entries whose data
// cannot be inflated.
enum class Fault { LongName, BadLocalHeader, ExtraPastTheEnd, BadData };

struct FloodCase {
    const char* name;
    // Each fault is repeated once per round; the local headers for ExtraPastTheEnd come after all
    // the others.
    std::vector<Fault> faults;  // each repeated `rounds` times
    int rounds;
    // When set, a good image goes first among the local headers and last among the records.
    bool goodImageLast;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

// The result ZipGetEntry gives for the record of each fault. BadData's record reads fine; it fails
// only on extraction.
DWORD expectedRead(Fault f)
{
    switch (f) {
    case Fault::LongName: return ZIP_ERR_ARGUMENT;
    case Fault::BadLocalHeader: return ZIP_ERR_LOCAL_HEADER;
    case Fault::ExtraPastTheEnd: return ZIP_ERR_LOCAL_EXTRA;
    case Fault::BadData: return ZIP_OK;
    }
    return ZIP_OK;
}

// The good image's local header goes first and those whose extra field is claimed past the
// end of the file go last, so that those claims do reach past it; its record goes last.
// order receives the faults in the order of their records.
QByteArray floodArchive(const FloodCase& c, const QByteArray& good, std::vector<Fault>* order)
{
    using zipbytes::ZipBytes;
    ZipBytes z;
    std::optional<ZipBytes::Local> image;
    // The good image's local header is written first, so its data lies before every faulty entry.
    if (c.goodImageLast)
        image = z.addLocal("good.nbf", good, true);
    std::vector<std::pair<Fault, ZipBytes::Local>> records;
    // Two passes over the rounds: the first writes every fault but ExtraPastTheEnd, the second
    // only ExtraPastTheEnd, so those headers come last.
    for (bool extraPass : { false, true }) {
        for (int round = 0; round < c.rounds; ++round) {
            for (Fault f : c.faults) {
                if ((f == Fault::ExtraPastTheEnd) != extraPass)
                    continue;
                // The long name is 260 characters. The others are "QZ_" names numbered by record,
                // so the pre-check tries to extract them.
                const QByteArray name = f == Fault::LongName
                    ? QByteArray(260, 'n')
                    : "QZ_" + QByteArray::number(qsizetype(records.size())) + ".nbf";
                // 64 bytes of one letter, a to z by round.
                const ZipBytes::Local l = z.addLocal(name, QByteArray(64, char('a' + round % 26)), true);
                // Byte 2 of the signature breaks the local header. A 0xFFFF at offset 28, the
                // extra-field length, claims an extra field past the end of the file.
                if (f == Fault::BadLocalHeader)
                    z.bytes[l.offset + 2] = 'X';
                else if (f == Fault::ExtraPastTheEnd)
                    zipbytes::put16(z.bytes, l.offset + 28, 0xFFFF);
                else if (f == Fault::BadData)
                    z.bytes[l.dataOffset()] = char(0xFF);  // an invalid deflate block type
                records.emplace_back(f, l);
            }
        }
    }
    // Records follow the local headers' order, and order receives the faults in that same order.
    for (const auto& [f, l] : records) {
        z.addRecord(l);
        order->push_back(f);
    }
    if (image)
        z.addRecord(*image);
    return z.finish();
}

class FailingEntries : public ImageTest, public ::testing::WithParamInterface<FloodCase> {
protected:
    QString floodFile(std::vector<Fault>* order)
    {
        const QString archive = path("flood.zip");
        writeFile(archive, floodArchive(GetParam(), m_good, order));
        return archive;
    }
    // Seed 7 for the good image behind the faulty entries.
    const QByteArray m_good = standardImage(kStdSize, 7);
};

// However many entries fail, a load shows box 200 once: a modal box each would hold the
// engine for as many boxes as the archive has entries. The rest goes on as before: a good
// entry behind them is still the image, else the failure end follows.
TEST_P(FailingEntries, LoadShowsOneBoxHoweverManyFail)
{
    const FloodCase& c = GetParam();
    const QByteArray& good = m_good;
    std::vector<Fault> order;
    const QString archive = floodFile(&order);

    // The archive fails the way it is meant to, entry by entry.
    ZipHandle* zip = ZipOpen(archive);
    ASSERT_NE(zip, nullptr);
    ZipEntry e;
    ASSERT_EQ(ZipGetEntry(zip, -1, &e), ZIP_OK);
    const int failing = int(c.faults.size()) * c.rounds;
    // The entry count is the number of faulty entries, plus one when the good image is present.
    ASSERT_EQ(e.index, failing + (c.goodImageLast ? 1 : 0));
    ASSERT_EQ(int(order.size()), failing);
    for (int i = 0; i < failing; ++i)
        ASSERT_EQ(ZipGetEntry(zip, i, &e), expectedRead(order[size_t(i)])) << i;
    ZipClose(zip);

    RecordingImage img;
    // Two starts on one object: the second must behave like the first, with events cleared in
    // between.
    for (int start = 0; start < 2; ++start) {
        img.events.clear();
        if (c.goodImageLast) {
            ASSERT_EQ(load(img, archive), 1) << start;
            EXPECT_EQ(img.boxes(), (std::vector<long> { -200 }))
                << img.boxes().size() << " boxes, start " << start;
            EXPECT_EQ(img.m_nImageSize, std::uint64_t(good.size()));
            EXPECT_EQ(std::memcmp(img.m_pImage, good.constData(), size_t(good.size())), 0);
        } else {
            EXPECT_EQ(load(img, archive), 0) << start;
            EXPECT_EQ(img.boxes(), (std::vector<long> { -200, 57361 }))
                << img.boxes().size() << " boxes, start " << start;
            EXPECT_EQ(img.m_pImage, nullptr);
            EXPECT_FALSE(img.m_bUnzipBufOwned);
        }
    }
}

// The pre-check skips the records it cannot read, and shows box 200 once for the "QZ_"
// entries it cannot extract, on the window's thread.
TEST_P(FailingEntries, PreCheckShowsOneBoxHoweverManyFail)
{
    const FloodCase& c = GetParam();
    std::vector<Fault> order;
    const QString archive = floodFile(&order);
    // Unreadable records are skipped silently; only entries whose data cannot be inflated bring
    // the box.
    const bool extractionFails
        = std::find(c.faults.begin(), c.faults.end(), Fault::BadData) != c.faults.end();
    RecordingImage pre;
    for (int choice = 0; choice < 2; ++choice) {
        pre.events.clear();
        // Accepted whatever fails, twice on the same object.
        EXPECT_EQ(precheck(pre, archive), 1) << choice;
        EXPECT_EQ(pre.boxes(), extractionFails ? std::vector<long> { -200 } : std::vector<long> {})
            << pre.boxes().size() << " boxes, choice " << choice;
    }
}

// 100 × 3 = 300 unreadable records; 300 entries that cannot be inflated; 75 × 4 = 300 faulty
// entries of every kind, then the good image.
INSTANTIATE_TEST_SUITE_P(
    Floods, FailingEntries,
    ::testing::Values(
        FloodCase { "UnreadableRecords",
                    { Fault::LongName, Fault::BadLocalHeader, Fault::ExtraPastTheEnd }, 100, false },
        FloodCase { "EntriesThatCannotBeInflated", { Fault::BadData }, 300, false },
        FloodCase { "EveryKindThenAGoodImage",
                    { Fault::LongName, Fault::BadData, Fault::BadLocalHeader, Fault::ExtraPastTheEnd },
                    75, true }),
    [](const auto& info) { return std::string(info.param.name); });

// Many central-directory records at one local header: its data is inflated for the first
// only; the others are entries that cannot be read (one box 200 at Start, skipped by the
// pre-check). The same bytes under headers of their own are entries like any other.
TEST_F(ImageTest, RecordsAtOneLocalHeaderAreInflatedOnce)
{
    using zipbytes::ZipBytes;
    const QByteArray data = standardImage(kStdSize, 6);
    // Without ownHeaders, every record points at the same local header l; with it, each record
    // after the first gets a header of its own with the same bytes.
    const auto archive = [&](const QString& file, const QByteArray& name, int records, bool ownHeaders) {
        ZipBytes z;
        ZipBytes::Local l = z.addLocal(name, data, true);
        for (int i = 0; i < records; ++i) {
            if (i > 0 && ownHeaders)
                l = z.addLocal(name, data, true);
            z.addRecord(l);
        }
        writeFile(path(file), z.finish());
        return path(file);
    };
    const std::uint64_t size = std::uint64_t(data.size());

    RecordingImage img;
    g_entryBytesRead = 0;
    // 200 records at one header: the entry's bytes are read once, the later records fail with one
    // Disconnect(200), and the load ends as failed.
    EXPECT_EQ(load(img, archive("shared.zip", "image.nbf", 200, false)), 0);
    EXPECT_EQ(g_entryBytesRead, size) << g_entryBytesRead / size << " times the entry";
    EXPECT_EQ(img.boxes(), (std::vector<long> { -200, 57361 })) << img.boxes().size() << " boxes";

    RecordingImage pre;
    g_entryBytesRead = 0;
    // 20 "QZ_" records at one header: the pre-check reads the data once, shows no box and extracts
    // it.
    EXPECT_EQ(precheck(pre, archive("shared-qz.zip", "QZ_image.nbf", 20, false)), 1);
    EXPECT_EQ(g_entryBytesRead, size) << g_entryBytesRead / size << " times the entry";
    EXPECT_TRUE(pre.boxes().empty());
    EXPECT_EQ(readFile(pre.m_strOldBinaryPath), data);

    RecordingImage two;
    g_entryBytesRead = 0;
    ASSERT_EQ(load(two, archive("two.zip", "image.nbf", 2, true)), 1);
    // Two headers of their own: both entries are inflated, twice the bytes, and the last one
    // loads.
    EXPECT_EQ(g_entryBytesRead, 2 * size);
    EXPECT_TRUE(two.boxes().empty());
    EXPECT_EQ(std::memcmp(two.m_pImage, data.constData(), size_t(size)), 0);
}

// ---------------------------------------------------------------------------------------
// The pre-check after the file dialog

TEST_F(ImageTest, PlainFileNamesAndTheQzRule)
{
    struct Case {
        QString path;
        bool qz;
    };
    // The rule is a case-sensitive "QZ_" at the start of the last path component, split at either
    // '/' or '\\'. "/x/QZ_a\\b.nbf" ends in "b.nbf" and fails the rule; "/x/QZ_" with nothing
    // after the prefix passes it.
    const Case cases[] = {
        { "/x/QZ_image.nbf", true },      { "/x/qz_image.nbf", false },      { "/x/QZimage.nbf", false },
        { "QZ_image.nbf", true },         { "/x/QZ_dir/image.nbf", false },  { "C:\\fw\\QZ_image.nbf", true },
        { "/x/a\\QZ_b.nbf", true },       { "/x/QZ_a\\b.nbf", false },       { "/x/QZ_", true },
    };
    for (const Case& c : cases) {
        for (bool deviceFound : { false, true }) {
            RecordingImage img;
            img.m_bDeviceFound = deviceFound;
            const int result = precheck(img, c.path);
            // A "QZ_" plain file is refused only while a device is found.
            const bool refused = c.qz && deviceFound;
            EXPECT_EQ(result, refused ? 0 : 1) << c.path.toStdString();
            EXPECT_EQ(img.boxes(), refused ? std::vector<long> { 57361 } : std::vector<long> {}) << c.path.toStdString();
            QStringList expected { "Open Btn press\n" };
            // The old path line has no newline, unlike the other log lines.
            if (c.qz)
                expected << "old binary path = " + c.path;
            if (refused)
                expected << "WM_USER_BTN_CTRLoccur\n";
            EXPECT_EQ(img.logLines(), expected);
            EXPECT_EQ(img.m_strOldBinaryPath, c.qz ? c.path : QString());
        }
    }
}

TEST_F(ImageTest, QzEntryIsExtractedIntoADatedFolderAndLoadsAtStart)
{
    REQUIRE_PYTHON();
    const QByteArray data = standardImage(kStdSize, 5);
    const QString archive = zip("qz.zip", { { "QZ_image.nbf", data } });
    RecordingImage img;
    // Fixed-width digits make the folder name sort like the time, so a string comparison with
    // before and after works.
    const QString before = QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss");
    ASSERT_EQ(precheck(img, archive), 1);
    const QString after = QDateTime::currentDateTime().toString("yyyyMMdd_HHmmss");
    EXPECT_TRUE(img.boxes().empty());

    EXPECT_EQ(img.m_strTempRoot, tempRoot() + "/");
    const QStringList dated = datedFolders();
    ASSERT_EQ(dated.size(), 1);
    EXPECT_GE(dated[0], before);
    EXPECT_LE(dated[0], after);
    const QString extracted = tempRoot() + "/" + dated[0] + "/QZ_image.nbf";
    EXPECT_EQ(img.m_strOldBinaryPath, extracted);
    EXPECT_EQ(readFile(extracted), data);
    // The temporary root gives no permission bits to others.
    EXPECT_EQ(QFileInfo(tempRoot()).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ExeOther), 0);

    ASSERT_EQ(load(img, archive), 1);
    EXPECT_EQ(std::memcmp(img.m_pImage, data.constData(), size_t(data.size())), 0);
}

TEST_F(ImageTest, QzEntryRefusedWhileADeviceIsFoundOnlyWhenItIsTheOnlyEntry)
{
    REQUIRE_PYTHON();
    RecordingImage img;
    img.m_bDeviceFound = true;
    // As the archive's only entry, a "QZ_" entry is refused while a device is found, and no
    // temporary root is made.
    EXPECT_EQ(precheck(img, zip("one.zip", { { "QZ_image.nbf", standardImage() } })), 0);
    EXPECT_EQ(img.boxes(), (std::vector<long> { 57361 }));
    EXPECT_FALSE(QFileInfo::exists(tempRoot()));

    RecordingImage two;
    two.m_bDeviceFound = true;
    // With another entry before it, the same entry is accepted and extracted.
    EXPECT_EQ(precheck(two, zip("two.zip", { { "x.nbf", standardImage() }, { "QZ_image.nbf", standardImage() } })), 1);
    EXPECT_TRUE(two.boxes().empty());
    EXPECT_EQ(datedFolders().size(), 1);
}

TEST_F(ImageTest, OnlyTopLevelUpperCaseQzEntriesAreExtracted)
{
    REQUIRE_PYTHON();
    RecordingImage img;
    // A "QZ_" name in a subfolder, a lower-case "qz_" name and a "QZ_" folder: none is extracted,
    // none makes the root, none adds a log line.
    EXPECT_EQ(precheck(img, zip("n.zip", { { "sub/QZ_image.nbf", standardImage() }, { "qz_image.nbf", standardImage() },
                                           { "QZ_empty/", {}, true } })),
              1);
    EXPECT_TRUE(img.boxes().empty());
    EXPECT_FALSE(QFileInfo::exists(tempRoot()));
    EXPECT_EQ(img.logLines(), QStringList { "Open Btn press\n" });
}

TEST_F(ImageTest, EachQzEntryStartsFromAnEmptyTemporaryRoot)
{
    REQUIRE_PYTHON();
    const QByteArray b = standardImage(kStdSize, 8);
    const QString archive = zip("ab.zip", { { "QZ_a.nbf", standardImage() }, { "QZ_b.nbf", b } });
    RecordingImage img;
    ASSERT_EQ(precheck(img, archive), 1);
    QStringList dated = datedFolders();
    ASSERT_EQ(dated.size(), 1);
    const QString folder = tempRoot() + "/" + dated[0];
    // The root is emptied for each "QZ_" entry, so only the last entry's file remains, in one
    // dated folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList { "QZ_b.nbf" });
    EXPECT_EQ(readFile(folder + "/QZ_b.nbf"), b);

    // A second choice deletes the first dated folder, whatever it holds by then.
    ASSERT_TRUE(QDir().mkpath(tempRoot() + "/19990101_000000/deep/er"));
    writeFile(folder + "/left-over.txt", "x");
    const QString outside = path("outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    writeFile(outside + "/keep.txt", "keep");
    ASSERT_EQ(symlink(QFile::encodeName(outside).constData(), QFile::encodeName(folder + "/outside-link").constData()), 0);
    ASSERT_EQ(precheck(img, archive), 1);
    dated = datedFolders();
    ASSERT_EQ(dated.size(), 1);
    EXPECT_EQ(QDir(tempRoot() + "/" + dated[0]).entryList(QDir::Files | QDir::System), QStringList { "QZ_b.nbf" });
    EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");
}

TEST_F(ImageTest, QzEntryThatCannotBeExtractedDisconnects)
{
    REQUIRE_PYTHON();
    RecordingImage one;
    // A lone entry that cannot be extracted refuses the choice with one Disconnect(200).
    EXPECT_EQ(precheck(one, zip("bad1.zip", { { "QZ_bad.nbf", standardImage(), false, true } })), 0);
    EXPECT_EQ(one.boxes(), (std::vector<long> { -200 }));

    RecordingImage two;
    // With a good "QZ_" entry behind it, the choice is accepted after the same single disconnect.
    EXPECT_EQ(precheck(two, zip("bad2.zip", { { "QZ_bad.nbf", standardImage(), false, true },
                                              { "QZ_good.nbf", standardImage() } })),
              1);
    EXPECT_EQ(two.boxes(), (std::vector<long> { -200 }));
    EXPECT_TRUE(two.m_strOldBinaryPath.endsWith("/QZ_good.nbf"));
    EXPECT_TRUE(QFileInfo::exists(two.m_strOldBinaryPath));
}

// In a shared temp folder another user could plant the per-user folder as a link to a
// folder of ours: nothing is deleted or written through it; a fresh folder is used instead.
TEST_F(ImageTest, PerUserFolderReplacedByALinkIsPassedBy)
{
    REQUIRE_PYTHON();
    const QString archive = zip("qz.zip", { { "QZ_image.nbf", standardImage() } });
    const QString tmp = path("tmp");
    const QString victim = path("victim");
    ASSERT_TRUE(QDir().mkpath(victim + "/15a82b0b-4b06-40ce-a9be-46547918955f/20000101_000000"));
    writeFile(victim + "/15a82b0b-4b06-40ce-a9be-46547918955f/20000101_000000/keep.txt", "keep");
    ASSERT_TRUE(QDir().mkpath(tmp));
    // The per-user folder name is "wq3850-" plus the effective uid; here a link to victim sits in
    // its place.
    const QString perUser = tmp + "/wq3850-" + QString::number(geteuid());
    ASSERT_EQ(symlink(QFile::encodeName(victim).constData(), QFile::encodeName(perUser).constData()), 0);

    // XDG_RUNTIME_DIR is unset, so the per-user folder in TMPDIR is the only way left;
    // QDir::tempPath follows TMPDIR.
    Env noXdg("XDG_RUNTIME_DIR", QByteArray());
    Env tmpdir("TMPDIR", QFile::encodeName(tmp));
    ASSERT_EQ(QDir::tempPath(), tmp);
    const QString base = FirmwareImage::UserTempPath();
    // Instead of the link, a fresh folder named after it with a "-" suffix is made, and it is
    // private.
    EXPECT_TRUE(base.startsWith(perUser + "-")) << base.toStdString();
    expectPrivateFolder(base);

    RecordingImage img;
    EXPECT_EQ(precheck(img, archive), 1);
    EXPECT_TRUE(img.boxes().empty());
    EXPECT_TRUE(img.m_strOldBinaryPath.startsWith(base + "/")) << img.m_strOldBinaryPath.toStdString();
    EXPECT_TRUE(QFileInfo::exists(img.m_strOldBinaryPath));
    EXPECT_TRUE(QFileInfo(perUser).isSymLink());
    // The victim's dated folder under the same root name is neither deleted nor joined by a new
    // one.
    EXPECT_EQ(readFile(victim + "/15a82b0b-4b06-40ce-a9be-46547918955f/20000101_000000/keep.txt"), "keep");
    EXPECT_EQ(QDir(victim + "/15a82b0b-4b06-40ce-a9be-46547918955f").entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList { "20000101_000000" });
}

TEST_F(ImageTest, TemporaryRootThatIsALinkIsRemovedNotFollowed)
{
    REQUIRE_PYTHON();
    const QString victim = path("victim");
    ASSERT_TRUE(QDir().mkpath(victim + "/sub"));
    writeFile(victim + "/sub/keep.txt", "keep");
    // The root's own path is a link to a folder of the test.
    ASSERT_EQ(symlink(QFile::encodeName(victim).constData(), QFile::encodeName(tempRoot()).constData()), 0);

    RecordingImage img;
    ASSERT_EQ(precheck(img, zip("qz.zip", { { "QZ_image.nbf", standardImage() } })), 1);
    // The link is replaced by a real folder, and victim keeps exactly what it held.
    EXPECT_FALSE(QFileInfo(tempRoot()).isSymLink());
    EXPECT_TRUE(QFileInfo(tempRoot()).isDir());
    EXPECT_EQ(readFile(victim + "/sub/keep.txt"), "keep");
    EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "sub" });
    EXPECT_TRUE(img.m_strOldBinaryPath.startsWith(tempRoot() + "/"));
    EXPECT_TRUE(QFileInfo::exists(img.m_strOldBinaryPath));
}

// Targets longer than 259 characters are refused by the reader: a failed extraction.
TEST_F(ImageTest, ExtractionPathOverThePathLimitDisconnects)
{
    REQUIRE_PYTHON();
    const QString archive = zip("qz.zip", { { "QZ_image.nbf", standardImage() } });
    QString deep = path("d");
    // Adding 20 characters at a time makes the folder at least 240 characters long; the root,
    // dated folder and file name behind it take the target past 259.
    while (deep.size() < 240)
        deep += "/ddddddddddddddddddd";
    ASSERT_TRUE(QDir().mkpath(deep));
    // mkpath's mode depends on the umask; 0700 makes the folder one UserTempPath takes.
    ASSERT_EQ(chmod(QFile::encodeName(deep).constData(), 0700), 0);
    Env xdg("XDG_RUNTIME_DIR", QFile::encodeName(deep));

    RecordingImage img;
    EXPECT_EQ(precheck(img, archive), 0);
    EXPECT_EQ(img.boxes(), (std::vector<long> { -200 }));
    // The target path is still recorded, but no file exists at it.
    EXPECT_GT(img.m_strOldBinaryPath.size(), 259);
    EXPECT_FALSE(QFileInfo::exists(img.m_strOldBinaryPath));
}

// ---------------------------------------------------------------------------------------
// Folders

TEST_F(ImageTest, UserTempPathFallsBackToAPrivateFolderInTheTempFolder)
{
    const QString tmp = path("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    Env tmpdir("TMPDIR", QFile::encodeName(tmp));
    const QString perUser = tmp + "/wq3850-" + QString::number(geteuid());

    // The fixture's private runtime folder is taken as it stands.
    EXPECT_EQ(FirmwareImage::UserTempPath(), m_run);  // XDG_RUNTIME_DIR of the fixture

    const QString link = path("run-link");
    ASSERT_EQ(symlink(QFile::encodeName(m_run).constData(), QFile::encodeName(link).constData()), 0);
    // Unset, empty, a link to a private folder, and a missing path: each falls back to the
    // per-user folder in TMPDIR, made 0700.
    for (const QByteArray& xdg : { QByteArray(), QByteArray(""), QFile::encodeName(link),
                                   QFile::encodeName(path("missing")) }) {
        Env e("XDG_RUNTIME_DIR", xdg);
        EXPECT_EQ(FirmwareImage::UserTempPath(), perUser) << xdg.constData();
        struct stat st;
        ASSERT_EQ(lstat(QFile::encodeName(perUser).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    Env e("XDG_RUNTIME_DIR", QByteArray());
    // A wider mode on the existing per-user folder is set back to 0700 by the next call.
    ASSERT_EQ(chmod(QFile::encodeName(perUser).constData(), 0755), 0);
    EXPECT_EQ(FirmwareImage::UserTempPath(), perUser);
    struct stat st;
    ASSERT_EQ(lstat(QFile::encodeName(perUser).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    if (geteuid() == 0) {
        // Only root can give the folder to someone else: its name is then taken, and a
        // fresh folder beside it serves for the rest of the run.
        ASSERT_EQ(chown(QFile::encodeName(perUser).constData(), kOtherUid, kOtherUid), 0);
        const QString fresh = FirmwareImage::UserTempPath();
        EXPECT_TRUE(fresh.startsWith(perUser + "-")) << fresh.toStdString();
        expectPrivateFolder(fresh);
        // The same fresh folder is returned by a later call.
        EXPECT_EQ(FirmwareImage::UserTempPath(), fresh);
    }
}

// A folder of the given mode, ours or "another user's", for the tables below.
struct FolderCase {
    // The exact mode bits, sticky bit included.
    mode_t mode;
    bool ours;
    bool taken;  // UserTempPath takes it (or a per-user folder inside it)
};

std::ostream& operator<<(std::ostream& os, const FolderCase& c)
{
    // The mode is printed in octal, then the stream is set back to decimal.
    return os << std::oct << c.mode << std::dec << (c.ours ? " ours" : " another user's");
}

// Makes the folder of the case in dir; false when the case needs root and we are not.
bool makeCaseFolder(const QString& dir, const FolderCase& c)
{
    // Returning false lets the table loop skip the case rather than fail it.
    if (!c.ours && geteuid() != 0)
        return false;  // only root can give the folder to someone else
    const QByteArray p = QFile::encodeName(dir);
    // mkdir's mode is cut by the umask, so the chmod that follows sets the case's exact bits,
    // sticky bit included.
    EXPECT_EQ(mkdir(p.constData(), 0700), 0) << c;
    EXPECT_EQ(chmod(p.constData(), c.mode), 0) << c;
    if (!c.ours) {
        EXPECT_EQ(chown(p.constData(), kOtherUid, kOtherUid), 0) << c;
    }
    return true;
}

// A runtime folder is taken only when it is a private folder of ours.
TEST_F(ImageTest, UserTempPathTakesOnlyAPrivateRuntimeFolder)
{
    const QString tmp = path("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    Env tmpdir("TMPDIR", QFile::encodeName(tmp));
    const QString perUser = tmp + "/wq3850-" + QString::number(geteuid());
    // Only 0700 and ours is taken. Any group or other bit, 0711 and 01777 included, and another
    // user's 0700 fall back to the per-user folder.
    const FolderCase cases[] = { { 0700, true, true },  { 0777, true, false },  { 0770, true, false },
                                 { 0707, true, false }, { 0711, true, false },  { 01777, true, false },
                                 { 0700, false, false } };
    for (const FolderCase& c : cases) {
        const QString run = path(QStringLiteral("run-%1-%2").arg(c.mode, 0, 8).arg(c.ours));
        if (!makeCaseFolder(run, c))
            continue;
        Env e("XDG_RUNTIME_DIR", QFile::encodeName(run));
        EXPECT_EQ(FirmwareImage::UserTempPath(), c.taken ? run : perUser) << c;
    }
}

// The per-user folder goes only into a temp folder where nobody else can rename or replace
// it: one that only its owner (us or root) can write, or a sticky one.
TEST_F(ImageTest, UserTempPathNeedsATempFolderNobodyElseCanChange)
{
    REQUIRE_PYTHON();
    const QString archive = zip("qz.zip", { { "QZ_image.nbf", standardImage() } });
    Env noXdg("XDG_RUNTIME_DIR", QByteArray());
    // A temp folder is taken when only its owner can write it or when it is sticky (0755, 0700,
    // 01777, 01775). 0777, 0775 and 0757 are writable by others without the sticky bit, and 0755
    // of another user is not ours either way.
    const FolderCase cases[] = { { 0755, true, true },  { 0700, true, true },   { 01777, true, true },
                                 { 01775, true, true }, { 0777, true, false },  { 0775, true, false },
                                 { 0757, true, false }, { 0755, false, false } };
    for (const FolderCase& c : cases) {
        const QString tmp = path(QStringLiteral("tmp-%1-%2").arg(c.mode, 0, 8).arg(c.ours));
        if (!makeCaseFolder(tmp, c))
            continue;
        Env tmpdir("TMPDIR", QFile::encodeName(tmp));
        const QString perUser = tmp + "/wq3850-" + QString::number(geteuid());
        // When no temp folder is taken, UserTempPath gives an empty path.
        EXPECT_EQ(FirmwareImage::UserTempPath(), c.taken ? perUser : QString()) << c;

        RecordingImage img;
        EXPECT_EQ(precheck(img, archive), c.taken ? 1 : 0) << c;
        // Without a folder, the extraction fails with Disconnect(200), and nothing at all is made
        // in the temp folder.
        EXPECT_EQ(img.boxes(), c.taken ? std::vector<long> {} : std::vector<long> { -200 }) << c;
        EXPECT_EQ(QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
                  c.taken ? QStringList { perUser.section('/', -1) } : QStringList {})
            << c;
    }
}

// A per-user folder that another user made first (or a link in its place) does not stop
// the "QZ_" rule: each choice extracts into the same fresh folder of ours.
TEST_F(ImageTest, TakenPerUserFolderGivesAFreshFolderForTheRun)
{
    REQUIRE_PYTHON();
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can make a folder that belongs to another user";
    const QByteArray data = standardImage(kStdSize, 6);
    const QString archive = zip("qz.zip", { { "QZ_image.nbf", data } });
    const QString tmp = path("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    // A sticky, world-writable temp folder, so it passes the temp-folder test.
    ASSERT_EQ(chmod(QFile::encodeName(tmp).constData(), 01777), 0);
    const QString perUser = tmp + "/wq3850-" + QString::number(geteuid());
    ASSERT_EQ(mkdir(QFile::encodeName(perUser).constData(), 0700), 0);
    // The per-user name now belongs to another user.
    ASSERT_EQ(chown(QFile::encodeName(perUser).constData(), kOtherUid, kOtherUid), 0);
    Env noXdg("XDG_RUNTIME_DIR", QByteArray());
    Env tmpdir("TMPDIR", QFile::encodeName(tmp));

    const QString fresh = FirmwareImage::UserTempPath();
    ASSERT_TRUE(fresh.startsWith(perUser + "-")) << fresh.toStdString();
    expectPrivateFolder(fresh);
    const QString root = fresh + "/15a82b0b-4b06-40ce-a9be-46547918955f";
    for (int round = 0; round < 2; ++round) {
        // A dated folder of an earlier choice goes with the next one.
        ASSERT_TRUE(QDir().mkpath(root + "/19990101_000000"));
        RecordingImage img;
        ASSERT_EQ(precheck(img, archive), 1) << "round " << round;
        EXPECT_TRUE(img.boxes().empty());
        EXPECT_TRUE(img.m_strOldBinaryPath.startsWith(root + "/")) << img.m_strOldBinaryPath.toStdString();
        EXPECT_EQ(readFile(img.m_strOldBinaryPath), data);
        EXPECT_EQ(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    }
    // Nothing is written into the folder that belongs to the other user.
    EXPECT_EQ(QDir(perUser).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {});
    // Sorted by name, the taken name comes first, and its "-" suffixed neighbour after it.
    EXPECT_EQ(QDir(tmp).entryList(QStringList { "wq3850-*" }, QDir::Dirs),
              (QStringList { perUser.section('/', -1), fresh.section('/', -1) }));
}

// The reader takes a backslash for a separator; the folder checks must see the same path.
TEST_F(ImageTest, BackslashInTheBasePathCannotLeadOutOfTheCheckedFolder)
{
    REQUIRE_PYTHON();
    const QByteArray data = standardImage(kStdSize, 7);
    const QString archive = zip("qz.zip", { { "QZ_image.nbf", data } });
    const QString tmp = path("tmp");
    ASSERT_TRUE(QDir().mkpath(tmp));
    Env tmpdir("TMPDIR", QFile::encodeName(tmp));
    // A private folder of ours whose name holds a backslash; "x/y" does not exist.
    const QString run = path("x\\y");
    ASSERT_EQ(mkdir(QFile::encodeName(run).constData(), 0700), 0);
    Env xdg("XDG_RUNTIME_DIR", QFile::encodeName(run));

    const QString base = FirmwareImage::UserTempPath();
    // A base that still held the backslash would be split by the reader into "x" and "y".
    EXPECT_FALSE(base.contains('\\')) << base.toStdString();
    RecordingImage img;
    ASSERT_EQ(precheck(img, archive), 1);
    EXPECT_TRUE(img.boxes().empty());
    EXPECT_TRUE(img.m_strOldBinaryPath.startsWith(base + "/")) << img.m_strOldBinaryPath.toStdString();
    EXPECT_EQ(readFile(img.m_strOldBinaryPath), data);
    // No "x" folder may appear beside the test's folders.
    EXPECT_FALSE(QFileInfo::exists(path("x")));
    expectPrivateFolder(base);
}

TEST_F(ImageTest, DeleteDirectoryNeverFollowsLinks)
{
    const QString outside = path("outside");
    ASSERT_TRUE(QDir().mkpath(outside + "/inner"));
    writeFile(outside + "/inner/keep.txt", "keep");
    writeFile(outside + "/file.txt", "file");

    const QString dir = path("doomed");
    ASSERT_TRUE(QDir().mkpath(dir + "/a/b/c"));
    writeFile(dir + "/a/b/c/x.bin", "x");
    writeFile(dir + "/top.bin", "t");
    const auto link = [](const QString& to, const QString& at) {
        ASSERT_EQ(symlink(QFile::encodeName(to).constData(), QFile::encodeName(at).constData()), 0);
    };
    // A link to a folder, a link to a file, a dangling link and a FIFO: all go as entries of their
    // own.
    link(outside, dir + "/dir-link");
    link(outside + "/file.txt", dir + "/a/file-link");
    link(path("nowhere"), dir + "/a/b/dangling");
    ASSERT_EQ(mkfifo(QFile::encodeName(dir + "/a/fifo").constData(), 0600), 0);

    // The trailing "/" is accepted.
    EXPECT_EQ(FirmwareImage::DeleteDirectory(dir + "/"), TRUE);
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_EQ(readFile(outside + "/inner/keep.txt"), "keep");
    EXPECT_EQ(readFile(outside + "/file.txt"), "file");

    // Empty, missing and a regular file give FALSE, and the file is left as it was.
    EXPECT_EQ(FirmwareImage::DeleteDirectory(QString()), FALSE);
    EXPECT_EQ(FirmwareImage::DeleteDirectory(path("missing")), FALSE);
    EXPECT_EQ(FirmwareImage::DeleteDirectory(outside + "/file.txt"), FALSE);
    EXPECT_EQ(readFile(outside + "/file.txt"), "file");

    // A link given as the folder itself goes as a link.
    link(outside, path("top-link"));
    EXPECT_EQ(FirmwareImage::DeleteDirectory(path("top-link") + "/"), TRUE);
    EXPECT_FALSE(QFileInfo(path("top-link")).isSymLink());
    EXPECT_EQ(readFile(outside + "/inner/keep.txt"), "keep");
}

TEST(BlockCount, CeilingOf64KiBBlocks)
{
    struct Case {
        std::uint64_t size;
        std::uint32_t blocks;
    };
    // Blocks are the ceiling of size / 65536: 65537 needs 2, and kLimit - 1 still rounds up to
    // 464.
    const Case cases[] = { { 0, 0 }, { 1, 1 }, { 65535, 1 }, { 65536, 1 }, { 65537, 2 }, { 18 * 65536, 18 },
                           { kLimit - 1, 464 }, { kLimit, 464 } };
    for (const Case& c : cases) {
        RecordingImage img;
        img.m_nImageSize = c.size;
        // 12345 is overwritten in every case, so a size of 0 must yield 0 and not keep the old
        // count.
        img.m_nBlockCount = 12345;
        img.CalcBlockCount();
        EXPECT_EQ(img.m_nBlockCount, c.blocks) << c.size;
    }
}

}  // namespace
