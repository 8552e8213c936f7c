// The zip reader against archives made at test time by Info-ZIP's zip and by Python's
// zipfile (for attributes, extra fields and odd names), some patched byte by byte, and
// written byte by byte where no archiver makes the layout.
#include "image/zip_reader.h"
#include "tests/image/zip_bytes.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Ticks per second of the file times the reader returns: 10^7, so one tick is 100 ns.
constexpr std::uint64_t kTicks = 10000000ULL;
// Tick count at the Unix epoch on the same scale. fileTimeOf(0) gives exactly this value, and
// fileTimeOf(315532800) gives the tick count of 1980-01-01 00:00:00 UTC.
constexpr std::uint64_t kEpoch1970 = 116444736000000000ULL;

// Converts Unix seconds to the reader's tick scale. Negative seconds are cast to unsigned first,
// but the wrap-around cancels when the epoch offset is added. For example, -86400 comes out one
// day's worth of ticks below kEpoch1970.
std::uint64_t fileTimeOf(std::int64_t unixSeconds)
{
    return static_cast<std::uint64_t>(unixSeconds) * kTicks + kEpoch1970;
}

// Sets TZ and calls tzset() so that local-time conversions in this process use the new zone at
// once. Tests that change it set "UTC" back afterwards.
void setTimeZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// Counts this process's open descriptors from /proc/self/fd. SetUp and TearDown compare the count
// to catch descriptors the reader leaves open.
int openDescriptors()
{
    return int(QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// A tool counts as present when it is found on PATH.
bool haveTool(const char* name) { return !QStandardPaths::findExecutable(name).isEmpty(); }

// Returns an empty array when the file cannot be opened, so a missing output file compares like an
// empty one.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// The ASSERT macros only return from this helper, so a failed write does not stop the calling test
// by itself.
void writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(data), data.size());
}

// Compressible, repeating bytes that still differ between seeds. For example, byte 256 with seed 1
// is (1792 + 1 + 1) & 0xFF = 2.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed + (i >> 8)) & 0xFF);
    return b;
}

// Incompressible bytes from a seeded generator, so each run produces the same data. Only size / 4
// whole words are filled, so any trailing bytes beyond a multiple of four stay zero.
QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray b(size, '\0');
    rng.fillRange(reinterpret_cast<quint32*>(b.data()), size / 4);
    return b;
}

// A field that lies outside the archive reads as zero.
quint32 le32(const QByteArray& b, qsizetype at)
{
    // The bounds check also covers negative offsets, which is how a -1 from centralRecord reads as
    // zero.
    if (at < 0 || at + 4 > b.size())
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// Same rule as le32: any part out of range gives zero.
quint16 le16(const QByteArray& b, qsizetype at)
{
    if (at < 0 || at + 2 > b.size())
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData() + at);
    return quint16(p[0] | p[1] << 8);
}

// Writes little-endian with no bounds check, so the caller must keep at + 3 inside the array.
void put32(QByteArray& b, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Little-endian 16-bit write. The caller keeps at + 1 in range.
void put16(QByteArray& b, qsizetype at, quint16 v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

// Offsets of the first local header and the first central-directory record.
constexpr qsizetype kLocal = 0;
// Returns the offset of the n-th central-directory signature, counting from zero, or -1 when there
// are fewer. Each search starts one byte past the previous hit, and the first search starts at
// offset 0.
qsizetype centralRecord(const QByteArray& zip, int n = 0)
{
    qsizetype at = -1;
    for (int i = 0; i <= n; ++i)
        at = zip.indexOf(QByteArray("PK\x01\x02", 4), at + 1);
    return at;
}
// The data follows the 30-byte fixed local header, the name (length at offset 26) and the extra
// field (length at offset 28). For example, a 5-byte name with 28 extra bytes puts the data at
// local + 63.
qsizetype localData(const QByteArray& zip, qsizetype local = kLocal)
{
    return local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
}

// Shared fixture. It keeps every archive in a fresh temporary folder, runs with TZ=UTC so DOS
// times convert to known values, and checks at the end that the reader left no descriptor open.
class ZipReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The time zone is set before the descriptor count, so every test starts from UTC whatever
        // an earlier test left behind.
        setTimeZone("UTC");
        // This baseline is taken after the temporary folder exists. Only descriptors opened during
        // the test body can change the count at TearDown.
        m_descriptors = openDescriptors();
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Runs a Python zipfile script; `out` is the archive path, `zipfile`, `struct` and
    // `ZipInfo` are imported.
    bool python(const QString& archive, const QString& script)
    {
        if (!haveTool("python3"))
            return false;
        // Output and errors are merged so that a failure message shows everything python printed.
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // The prelude gives each script `out` (the archive path passed as argv[1]) and the zipfile
        // names it uses, so a script only has to write entries.
        const QString prelude = QStringLiteral(
            "import sys, struct, zipfile\nfrom zipfile import ZipInfo, ZIP_STORED, ZIP_DEFLATED\nout = sys.argv[1]\n");
        p.start("python3", { "-c", prelude + script, archive });
        // Returns false without a failure when python3 is absent, which leaves skipping to
        // REQUIRE_PYTHON. A script that fails or runs over 30 s is reported as a test failure.
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            ADD_FAILURE() << "python3 failed: " << p.readAll().toStdString();
            return false;
        }
        return true;
    }

    // Runs Info-ZIP zip. Any exit code other than zero, or a run over 30 s, becomes a test failure
    // that carries zip's output.
    bool zipTool(const QStringList& args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // zip runs inside the temporary folder, so archive and file arguments are relative names
        // there. Those relative names are also the names the entries get.
        p.setWorkingDirectory(m_dir.path());
        p.start("zip", args);
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            ADD_FAILURE() << "zip failed: " << p.readAll().toStdString();
            return false;
        }
        return true;
    }

    // Every handle is recorded, null ones included, so TearDown can close whatever a test opened,
    // even when the test stops early on a failed ASSERT.
    ZipHandle* open(const QString& archive)
    {
        ZipHandle* h = ZipOpen(archive);
        m_handles.push_back(h);
        return h;
    }

    // Handles are closed before the descriptor count is compared, because an open handle holds its
    // archive's descriptor.
    void TearDown() override
    {
        for (ZipHandle* h : m_handles)
            if (h)
                ZipClose(h);
        // Every descriptor the reader opened, on success or failure, is closed again.
        EXPECT_EQ(openDescriptors(), m_descriptors);
    }

    // Removed with its contents when the fixture is destroyed, after TearDown has run.
    QTemporaryDir m_dir;
    std::vector<ZipHandle*> m_handles;
    // Descriptor count taken in SetUp.
    int m_descriptors = 0;
};

// The unbraced if lets GTEST_SKIP return from the enclosing function, which is the test body or a
// SetUp.
#define REQUIRE_PYTHON()                                                                                 \
    if (!haveTool("python3"))                                                                            \
    GTEST_SKIP() << "python3 is not installed; it builds the archives of this test"
// Same as REQUIRE_PYTHON for the zip command.
#define REQUIRE_ZIP()                                                                                    \
    if (!haveTool("zip"))                                                                                \
    GTEST_SKIP() << "Info-ZIP zip is not installed; it builds the archives of this test"

// ---- opening ----------------------------------------------------------------------------------

TEST_F(ZipReaderTest, OpenRefusesWhatIsNoArchive)
{
    // Two entries are needed so that the archive has a central directory that can be removed while
    // an end record remains.
    REQUIRE_ZIP();
    writeAll(path("a.bin"), pattern(5000, 1));
    writeAll(path("b.bin"), noise(5000, 2));
    ASSERT_TRUE(zipTool({ "-q", "good.zip", "a.bin", "b.bin" }));
    const QByteArray good = readAll(path("good.zip"));

    writeAll(path("text.txt"), "This is a plain text file, not an archive.\nSecond line.\n");
    writeAll(path("empty.zip"), {});
    // Cutting the archive in half removes the central directory and the end record.
    writeAll(path("half.zip"), good.left(good.size() / 2));
    // Dropping the last 10 bytes leaves the end record incomplete.
    writeAll(path("no-end.zip"), good.left(good.size() - 10));
    // Keeps the local entries and the end record but not the central directory between them, so
    // the end record's offsets point at bytes that are not central records.
    QByteArray noCentral = good;
    noCentral.truncate(centralRecord(good));
    noCentral += good.mid(good.lastIndexOf(QByteArray("PK\x05\x06", 4)));
    writeAll(path("no-central.zip"), noCentral);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder.zip"));
    // A directory and a FIFO are not regular files, and both must be refused like the damaged
    // files above.
    ASSERT_EQ(mkfifo(QFile::encodeName(path("fifo.zip")).constData(), 0600), 0);

    // Each name is streamed with its failure so that the failing case can be identified.
    for (const char* name :
         { "missing.zip", "text.txt", "empty.zip", "half.zip", "no-end.zip", "no-central.zip", "folder.zip", "fifo.zip" })
        EXPECT_EQ(open(path(name)), nullptr) << name;
    EXPECT_NE(open(path("good.zip")), nullptr);
}

// Drives the reader object directly instead of through a handle. It is not put in m_handles, so
// this test closes and ends it itself, and TearDown's descriptor count checks that Close released
// the archive.
TEST_F(ZipReaderTest, ReaderOpensOnceUntilClosed)
{
    REQUIRE_ZIP();
    writeAll(path("a.bin"), pattern(100, 1));
    ASSERT_TRUE(zipTool({ "-q", "good.zip", "a.bin" }));
    const std::wstring p = path("good.zip").toStdWString();
    // Made with new and ended with Destroy.
    auto* reader = new ZipReader;
    EXPECT_EQ(reader->Open(p.c_str()), ZIP_OK);
    // A second Open on an open reader returns ZIP_ERR_BUSY.
    EXPECT_EQ(reader->Open(p.c_str()), ZIP_ERR_BUSY);
    EXPECT_EQ(reader->Close(), ZIP_OK);
    ZipEntry e;
    // Once the reader is closed, an entry query fails as a bad argument rather than reading stale
    // state.
    EXPECT_EQ(reader->GetEntry(0, &e), ZIP_ERR_ARGUMENT);
    EXPECT_EQ(reader->Open(p.c_str()), ZIP_OK);
    EXPECT_EQ(reader->GetEntry(0, &e), ZIP_OK);
    reader->Close();
    // Ends the object created with new above.
    reader->Destroy();
}

// The kind field tags what a handle holds. Any value other than the one ZipOpen set makes each
// call refuse the handle before it does anything else.
TEST_F(ZipReaderTest, HandleOfAnotherKindIsRefused)
{
    REQUIRE_ZIP();
    writeAll(path("a.bin"), pattern(100, 1));
    ASSERT_TRUE(zipTool({ "-q", "good.zip", "a.bin" }));
    ZipHandle* h = open(path("good.zip"));
    ASSERT_NE(h, nullptr);
    // Marks the handle as another kind. No call below may use or release it while it carries this
    // value.
    h->kind = 2;
    ZipEntry e;
    char buf[100];
    EXPECT_EQ(ZipGetEntry(h, 0, &e), ZIP_ERR_HANDLE);
    EXPECT_EQ(ZipExtractToMemory(h, 0, buf, sizeof buf), ZIP_ERR_HANDLE);
    EXPECT_EQ(ZipExtractToFile(h, 0, path("x.bin")), ZIP_ERR_HANDLE);
    // With a foreign handle, a null target path still gives ZIP_ERR_HANDLE. The handle is checked
    // before the path.
    EXPECT_EQ(ZipExtractToFile(h, 0, static_cast<const wchar_t*>(nullptr)), ZIP_ERR_HANDLE);
    // ZipClose refuses too, so the handle stays open until the kind is restored and TearDown
    // closes it.
    EXPECT_EQ(ZipClose(h), ZIP_ERR_HANDLE);
    EXPECT_FALSE(QFile::exists(path("x.bin")));
    // With the kind restored, the same null path is reported as an argument error.
    h->kind = 1;
    EXPECT_EQ(ZipExtractToFile(h, 0, static_cast<const wchar_t*>(nullptr)), ZIP_ERR_ARGUMENT);

    EXPECT_EQ(ZipGetEntry(nullptr, 0, &e), ZIP_ERR_HANDLE);
    EXPECT_EQ(ZipExtractToMemory(nullptr, 0, buf, sizeof buf), ZIP_ERR_HANDLE);
    // The QString overload with a null handle reports ZIP_ERR_ARGUMENT, unlike the other calls,
    // which give ZIP_ERR_HANDLE.
    EXPECT_EQ(ZipExtractToFile(nullptr, 0, path("x.bin")), ZIP_ERR_ARGUMENT);
    EXPECT_EQ(ZipClose(nullptr), ZIP_ERR_HANDLE);
}

// ZipFileRead counts whole items as fread does. A short read returns only the items it completed
// and sets readError, while the partial bytes still land in the buffer.
TEST_F(ZipReaderTest, RecordReadsWholeItems)
{
    writeAll(path("ten.bin"), "0123456789");
    DWORD code = 1;
    EXPECT_EQ(ZipFileOpen(path("missing.bin").toStdWString().c_str(), &code), nullptr);
    EXPECT_EQ(code, ZIP_ERR_OPEN);
    ZipFile* f = ZipFileOpen(path("ten.bin").toStdWString().c_str(), &code);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(code, ZIP_OK);
    EXPECT_TRUE(f->seekable);
    EXPECT_EQ(f->initialOffset, 0u);
    char buf[16] = {};
    // A file opened from a path starts at offset 0 and supports seeking, so the first four bytes
    // come back as one item.
    EXPECT_EQ(ZipFileRead(buf, 4, 1, f), 1u);
    EXPECT_FALSE(f->readError);
    // Asks for 3 items of 4 bytes (12 bytes). Only 6 bytes remain: that makes one whole item, and
    // the other 2 bytes are copied but not counted.
    EXPECT_EQ(ZipFileRead(buf, 4, 3, f), 1u); // six bytes left: one whole item of four
    EXPECT_EQ(QByteArray(buf, 6), "456789");
    EXPECT_TRUE(f->readError);
    ::close(int(f->handle));
    delete f;
}

// Entry n has a name of n % 97 'x's after its prefix and an extra field of 4 + n % 50 bytes. Its
// content is "n;" repeated n % 300 + 1 times. For example, entry 5 holds "5;" six times, 12 bytes,
// stored, because even entries are stored and odd ones deflated.
TEST_F(ZipReaderTest, ManyEntriesInAnyOrder)
{
    REQUIRE_PYTHON();
    // Records of varying length, so that they straddle every read-ahead boundary.
    ASSERT_TRUE(python(path("many.zip"), R"(
with zipfile.ZipFile(out, 'w') as z:
    for n in range(600):
        i = ZipInfo('e%d_' % n + 'x' * (n % 97), (2001, 2, 3, 4, 5, 6))
        i.extra = b'\x99\x99' + struct.pack('<H', n % 50) + bytes(n % 50)
        z.writestr(i, (b'%d;' % n) * (n % 300 + 1), compress_type=ZIP_DEFLATED if n % 2 else ZIP_STORED)
)"));
    ZipHandle* h = open(path("many.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    // Index -1 is the count query: it reports the number of entries in index.
    ASSERT_EQ(ZipGetEntry(h, -1, &e), ZIP_OK);
    ASSERT_EQ(e.index, 600);
    QRandomGenerator rng(7);
    for (int k = 0; k < 300; ++k) {
        // The first 100 reads go backwards from 599 to 500, so each one must move back through the
        // directory. The other 200 reads use a seeded generator and are repeatable.
        const int n = k < 100 ? 599 - k : int(rng.bounded(600));
        ASSERT_EQ(ZipGetEntry(h, n, &e), ZIP_OK) << n;
        EXPECT_EQ(ZipEntryName(e), QString("e%1_").arg(n) + QString(n % 97, u'x'));
        // Rebuilds the content from the entry number. For example, n = 12 gives "12;" × 13 = 39
        // bytes.
        const QByteArray expected = QByteArray::number(n).append(';').repeated(n % 300 + 1);
        ASSERT_EQ(e.uncompressedSize, DWORD(expected.size()));
        QByteArray buf(expected.size(), '\0');
        ASSERT_EQ(ZipExtractToMemory(h, n, buf.data(), unsigned(buf.size())), ZIP_OK) << n;
        EXPECT_EQ(buf, expected) << n;
    }
}

// ---- entry records ----------------------------------------------------------------------------

TEST_F(ZipReaderTest, CountQueryAndIndexRange)
{
    // Each file is seeded by the first letter of its name, so the three contents differ.
    REQUIRE_ZIP();
    for (const char* n : { "a.bin", "b.bin", "c.bin" })
        writeAll(path(n), pattern(300, n[0]));
    ASSERT_TRUE(zipTool({ "-q", "three.zip", "a.bin", "b.bin", "c.bin" }));
    ZipHandle* h = open(path("three.zip"));
    ASSERT_NE(h, nullptr);

    ZipEntry e;
    // An entry is read before the count query, so the query runs with a record already cached.
    ASSERT_EQ(ZipGetEntry(h, 1, &e), ZIP_OK);
    ZipEntry count;
    // Filled with a non-zero value to show that the count query clears the fields it does not use.
    count.attributes = 0xFFFF;
    ASSERT_EQ(ZipGetEntry(h, -1, &count), ZIP_OK);
    EXPECT_EQ(count.index, 3);
    EXPECT_EQ(ZipEntryName(count), QString());
    EXPECT_EQ(count.attributes, 0u);
    EXPECT_EQ(count.lastWriteTime, 0u);
    EXPECT_EQ(count.uncompressedSize, 0u);

    // -2 is below the count query's -1, while 3 and 1000 are at or past the three entries. Each
    // bad index must leave the caller's structure exactly as it was.
    for (int bad : { -2, 3, 1000 }) {
        ZipEntry untouched;
        untouched.index = 77;
        untouched.attributes = 0xABCD;
        EXPECT_EQ(ZipGetEntry(h, bad, &untouched), ZIP_ERR_ARGUMENT) << bad;
        EXPECT_EQ(untouched.index, 77);
        EXPECT_EQ(untouched.attributes, 0xABCDu);
    }
    // The count query leaves the cache alone, and entries can be read in any order.
    for (int i : { 2, 0, 1, 2 }) {
        ASSERT_EQ(ZipGetEntry(h, i, &e), ZIP_OK);
        EXPECT_EQ(e.index, i);
        EXPECT_EQ(ZipEntryName(e), QString(QChar(u'a' + i)) + ".bin");
        EXPECT_EQ(e.uncompressedSize, 300u);
    }
}

// zip on Unix stores each Unix mode in the high half of the external attributes. The reader turns
// it into DOS-style bits: directory 0x10, archive 0x20, read-only 0x01.
TEST_F(ZipReaderTest, UnixModesBecomeAttributes)
{
    REQUIRE_ZIP();
    QDir(m_dir.path()).mkdir("dir");
    writeAll(path("rw.bin"), pattern(2000, 1));
    writeAll(path("ro.bin"), pattern(1000, 2));
    ASSERT_EQ(chmod(QFile::encodeName(path("dir")).constData(), 0755), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path("rw.bin")).constData(), 0644), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path("ro.bin")).constData(), 0444), 0);
    // Entries follow the order of the arguments, and the folder is stored as "dir/" with no data.
    ASSERT_TRUE(zipTool({ "-q", "modes.zip", "dir", "rw.bin", "ro.bin" }));
    ZipHandle* h = open(path("modes.zip"));
    ASSERT_NE(h, nullptr);

    // Expected values: the folder gives directory plus archive (0x30), mode 0644 gives archive
    // alone (0x20), and mode 0444 lacks write bits and adds read-only (0x21).
    struct Case {
        const char* name;
        DWORD attributes;
        DWORD size;
    } cases[] = { { "dir/", 0x30, 0 }, { "rw.bin", 0x20, 2000 }, { "ro.bin", 0x21, 1000 } };
    for (int i = 0; i < 3; ++i) {
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h, i, &e), ZIP_OK);
        EXPECT_EQ(ZipEntryName(e), cases[i].name);
        EXPECT_EQ(e.attributes, cases[i].attributes) << cases[i].name;
        EXPECT_EQ(e.uncompressedSize, cases[i].size);
    }
}

// Hosts 0, 7, 11 and 14 pass the low attribute bits through, except 0x08: 0x3F arrives as 0x37.
// For the other hosts the Unix mode is read: 0x81A4 (regular file, 0644) gives 0x20, 0x8124 (0444)
// gives 0x21, and 0x41ED (directory, 0755) gives 0x30.
TEST_F(ZipReaderTest, DosHostAttributeBits)
{
    REQUIRE_PYTHON();
    // host, external attributes, expected attributes
    struct Case {
        // The create_system value Python writes into the version-made-by field.
        int host;
        quint32 external;
        DWORD expected;
    } cases[] = {
        { 0, 0x01, 0x01 }, { 0, 0x02, 0x02 }, { 0, 0x04, 0x04 }, { 0, 0x10, 0x10 }, { 0, 0x20, 0x20 },
        { 0, 0x3F, 0x37 }, { 7, 0x21, 0x21 }, { 11, 0x22, 0x22 }, { 14, 0x30, 0x30 },
        // Any other host reads the Unix mode in the high half.
        { 3, 0x81A40000, 0x20 }, { 3, 0x81240000, 0x21 }, { 3, 0x41ED0010, 0x30 }, { 19, 0x00000021, 0x21 },
    };
    // One entry per case, named from its host and decimal external value, so each entry's index
    // matches its case in the array.
    QString script = "with zipfile.ZipFile(out, 'w') as z:\n";
    for (const Case& c : cases)
        script += QString("    i = ZipInfo('f%1_%2', (2020, 5, 6, 7, 8, 10)); i.create_system = %1; "
                          "i.external_attr = %2; z.writestr(i, b'x')\n")
                      .arg(c.host)
                      .arg(c.external);
    ASSERT_TRUE(python(path("attr.zip"), script));
    ZipHandle* h = open(path("attr.zip"));
    ASSERT_NE(h, nullptr);
    // Entries are read in the order they were written, which is the order of the cases.
    for (int i = 0; i < int(std::size(cases)); ++i) {
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h, i, &e), ZIP_OK);
        EXPECT_EQ(e.attributes, cases[i].expected) << "host " << cases[i].host << " ext " << cases[i].external;
    }
}

// An entry name as stored in the archive, and the name the reader must return for it.
struct NameCase {
    const char* stored;
    const char* cleaned;
};

// Rules: drive prefix, leading '\' or '/', then past the first "\..\", "\../", "/../" or
// "/..\" (in that order of preference), again from the top until nothing applies.
const NameCase kNames[] = {
    { "C:\\tools\\a.bin", "tools\\a.bin" },
    { "/abs/x.bin", "abs/x.bin" },
    { "\\abs\\x.bin", "abs\\x.bin" },
    { "a\\..\\b/../c.bin", "c.bin" },
    { "../../x.bin", "x.bin" },
    { "../x.bin", "../x.bin" },
    { "..\\x.bin", "..\\x.bin" },
    { "a\\..\\x", "x" },
    { "a\\../x", "x" },
    { "a/../x", "x" },
    { "a/..\\x", "x" },
    { "a/../b\\..\\c", "c" },
    { "x\\../y/..\\z", "z" },
    { "p/..\\q/../r", "r" },
    { "a\\..\\../b", "../b" }, // "\..\" is taken before a later "\../"
    { "a/..\\..\\b", "b" },     // and before an earlier "/..\"
    { "a\\../../b", "../b" },   // "\../" before a later "/../"
    { "a/../..\\b", "..\\b" },  // "/../" before a later "/..\"
    { "D:\\..\\..\\y", "y" },
    { "C:/../x", "../x" },
    { "a/../C:x", "x" },
    { "//server/share/f", "server/share/f" },
    { "C:", "" },
    { "..", ".." },
    { "a/..", "a/.." },
    { "plain.nbf", "plain.nbf" },
    { "QZ_image.nbf", "QZ_image.nbf" },
    { "sub/QZ_image.nbf", "sub/QZ_image.nbf" },
};

// Writes every stored name from kNames with Python. In kNames, "D:\..\..\y" loses its drive, then
// its leading '\', then everything up to the first "\..\", which leaves "y". "C:/../x" loses its
// drive and its '/', and "../x" has no separator before "..", so it stays.
TEST_F(ZipReaderTest, NamesAreCleaned)
{
    REQUIRE_PYTHON();
    // Builds a Python list literal of the stored names.
    QString script = "names = [";
    for (const NameCase& c : kNames)
        script += "'" + QString(c.stored).replace("\\", "\\\\") + "', ";
    script += "]\nwith zipfile.ZipFile(out, 'w') as z:\n    for n in names: z.writestr(ZipInfo(n), b'data')\n";
    ASSERT_TRUE(python(path("names.zip"), script));
    ZipHandle* h = open(path("names.zip"));
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < int(std::size(kNames)); ++i) {
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h, i, &e), ZIP_OK);
        EXPECT_EQ(ZipEntryName(e), QString(kNames[i].cleaned)) << "stored as " << kNames[i].stored;
    }
}

// The first name has non-ASCII characters and is stored as UTF-8. 'n' × 259 is the longest name
// accepted. 'é' × 130 is only 130 characters but 260 bytes, which shows the limit is counted in
// bytes.
TEST_F(ZipReaderTest, NamesAreUtf8AndLimitedTo259Bytes)
{
    REQUIRE_PYTHON();
    ASSERT_TRUE(python(path("long.zip"), "with zipfile.ZipFile(out, 'w') as z:\n"
                                         "    z.writestr(ZipInfo('\\u03a9mega/\\u00e9t\\u00e9.bin'), b'1')\n"
                                         "    z.writestr(ZipInfo('n' * 259), b'2')\n"
                                         "    z.writestr(ZipInfo('n' * 260), b'3')\n"
                                         "    z.writestr(ZipInfo('\\u00e9' * 130), b'4')\n"));
    ZipHandle* h = open(path("long.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    ASSERT_EQ(ZipGetEntry(h, 0, &e), ZIP_OK);
    EXPECT_EQ(ZipEntryName(e), QString::fromUtf8("Ωmega/été.bin"));
    ASSERT_EQ(ZipGetEntry(h, 1, &e), ZIP_OK);
    EXPECT_EQ(ZipEntryName(e), QString(259, u'n'));
    // 260 ASCII bytes, one over the limit, so the entry is refused instead of having its name cut.
    EXPECT_EQ(ZipGetEntry(h, 2, &e), ZIP_ERR_ARGUMENT);
    EXPECT_EQ(ZipGetEntry(h, 3, &e), ZIP_ERR_ARGUMENT); // 260 bytes of UTF-8
}

// ---- times ------------------------------------------------------------------------------------

TEST(ZipDosTime, ConvertsLocalCalendarTimeToUtcFileTime)
{
    // A DOS date packs year - 1980 in bits 9 and up, the month in bits 5 to 8, and the day in bits
    // 0 to 4. A DOS time packs the hour in bits 11 and up, the minute in bits 5 to 10, and seconds
    // / 2 in bits 0 to 4. So 0x0021 is 1980-01-01, and a seconds field of 29 means 58 s. An
    // impossible value yields 0.
    struct Case {
        const char* tz;
        WORD date, time;
        std::uint64_t expected;
    } cases[] = {
        { "UTC", 0x0021, 0x0000, fileTimeOf(315532800) },                      // 1980-01-01 00:00:00
        { "UTC", (44 << 9) | (1 << 5) | 31, (23 << 11) | (59 << 5) | 29, fileTimeOf(1706745598) }, // 2024-01-31 23:59:58
        { "UTC-2", 0x0021, 0x0000, fileTimeOf(315532800 - 7200) },             // two hours east of UTC
        { "UTC+5", (44 << 9) | (2 << 5) | 29, 0x0000, fileTimeOf(1709164800 + 18000) }, // 2024-02-29, leap day
        { "UTC", (43 << 9) | (2 << 5) | 29, 0, 0 },                            // 2023-02-29 does not exist
        { "UTC", (44 << 9) | (0 << 5) | 1, 0, 0 },                             // month 0
        { "UTC", (44 << 9) | (13 << 5) | 1, 0, 0 },                            // month 13
        { "UTC", (44 << 9) | (1 << 5) | 0, 0, 0 },                             // day 0
        { "UTC", 0x0021, (24 << 11), 0 },                                      // hour 24
        { "UTC", 0x0021, (60 << 5), 0 },                                       // minute 60
        { "UTC", 0x0021, 30, 0 },                                              // second 60
    };
    // In POSIX TZ strings, "UTC-2" is two hours east of UTC, so local midnight is 7200 s earlier
    // in UTC. "UTC+5" is five hours west, so the same local time is 18000 s later.
    for (const Case& c : cases) {
        setTimeZone(c.tz);
        EXPECT_EQ(ZipDosDateToFileTime(c.date, c.time), c.expected) << c.tz << " " << c.date << " " << c.time;
    }
    // This is a plain TEST with no fixture SetUp, so the zone is put back here for the tests that
    // follow.
    setTimeZone("UTC");
}

// A "UT" block holds its tag, a 2-byte size (1 + 4 per time), a flags byte, and then the times for
// the flags that are set, in the order modification, access, creation. Flag 1 is modification, 2
// access, 4 creation. Any time the block does not give keeps the DOS time.
TEST_F(ZipReaderTest, ExtendedTimestampOverridesDosTime)
{
    REQUIRE_PYTHON();
    // Each entry dated 1980-01-01 00:00:00 with a different local extra field.
    ASSERT_TRUE(python(path("times.zip"), R"(
def ut(flags, *times): return b'UT' + struct.pack('<HB', 1 + 4 * len(times), flags) + b''.join(struct.pack('<i', t) for t in times)
extras = [
    b'',
    ut(1, 0),
    ut(7, 1000000000, 1100000000, 1200000000),
    ut(2, 86400),
    b'\x99\x99' + struct.pack('<H', 300) + bytes(300) + ut(1, 5000),
    b'\x99\x99' + struct.pack('<H', 2) + b'UT' + ut(1, 7000),
    b'UT' + struct.pack('<HB', 9, 3) + struct.pack('<i', 123),
    ut(1, -86400) + ut(1, 999),
]
with zipfile.ZipFile(out, 'w') as z:
    for n, x in enumerate(extras):
        i = ZipInfo('t%d' % n, (1980, 1, 1, 0, 0, 0)); i.extra = x; z.writestr(i, b'data')
)"));
    // Every entry carries the DOS time 1980-01-01 00:00:00, which is 315532800 Unix seconds in
    // UTC.
    const std::uint64_t dos = fileTimeOf(315532800);
    struct Case {
        std::uint64_t write, access, creation;
    } cases[] = {
        { dos, dos, dos },
        { 116444736000000000ULL, dos, dos },
        { fileTimeOf(1000000000), fileTimeOf(1100000000), fileTimeOf(1200000000) },
        { dos, fileTimeOf(86400), dos },
        { fileTimeOf(5000), dos, dos },         // skipped a 300-byte block first
        { fileTimeOf(7000), dos, dos },         // a "UT" inside another block's data is not a block
        { fileTimeOf(123), dos, dos },          // access time would lie past the field's end
        { fileTimeOf(-86400), dos, dos },       // the first "UT" block ends the walk
    };
    // Case 6's block claims 9 bytes and flags 3, but the extra field ends after one time. Only the
    // modification time, 123, is taken, and the access time keeps the DOS value.
    ZipHandle* h = open(path("times.zip"));
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < int(std::size(cases)); ++i) {
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h, i, &e), ZIP_OK);
        EXPECT_EQ(e.lastWriteTime, cases[i].write) << i;
        EXPECT_EQ(e.lastAccessTime, cases[i].access) << i;
        EXPECT_EQ(e.creationTime, cases[i].creation) << i;
    }
}

// Info-ZIP writes a "UT" field with the file's modification and access times, so those come back
// exact to the second.
TEST_F(ZipReaderTest, TimesOfAnInfoZipArchiveMatchTheFiles)
{
    REQUIRE_ZIP();
    writeAll(path("a.bin"), pattern(100, 1));
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = { { 1500000000, 0 }, { 1600000000, 0 } };
    // Both times are even numbers of seconds, so the 2-second DOS time agrees with the "UT"
    // modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path("a.bin")).constData(), times, 0), 0);
    ASSERT_TRUE(zipTool({ "-q", "t.zip", "a.bin" }));
    ZipHandle* h = open(path("t.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    ASSERT_EQ(ZipGetEntry(h, 0, &e), ZIP_OK);
    EXPECT_EQ(e.lastWriteTime, fileTimeOf(1600000000));
    EXPECT_EQ(e.lastAccessTime, fileTimeOf(1500000000));
    // zip writes no creation time; it keeps the DOS time, which holds even seconds.
    EXPECT_EQ(e.creationTime, fileTimeOf(1600000000));
}

// ---- extraction into memory -------------------------------------------------------------------

class ZipMemoryTest : public ZipReaderTest {
protected:
    // Builds the same three files into a deflated archive and a stored one. In both, entry 0 is
    // text.bin (200000 compressible bytes), entry 1 is random.bin (100000 random bytes) and entry
    // 2 is empty.bin.
    void SetUp() override
    {
        ZipReaderTest::SetUp();
        // Skipping from SetUp ends the test before its body runs.
        if (!haveTool("zip"))
            GTEST_SKIP() << "Info-ZIP zip is not installed; it builds the archives of this test";
        // The expected contents stay in members, so tests compare extraction results against them
        // without reading the files back.
        m_text = pattern(200000, 3);
        m_random = noise(100000, 4);
        writeAll(path("text.bin"), m_text);
        writeAll(path("random.bin"), m_random);
        writeAll(path("empty.bin"), {});
        // With default options zip deflates what it can.
        ASSERT_TRUE(zipTool({ "-q", "deflated.zip", "text.bin", "random.bin", "empty.bin" }));
        // "-0" stores every entry without compression.
        ASSERT_TRUE(zipTool({ "-q", "-0", "stored.zip", "text.bin", "random.bin", "empty.bin" }));
    }
    QByteArray m_text, m_random;
};

// Each archive is read in turn. The order 1, 0, 1 makes every extraction switch to a different
// entry from the previous one.
TEST_F(ZipMemoryTest, WholeEntryInOneCall)
{
    for (const char* archive : { "deflated.zip", "stored.zip" }) {
        ZipHandle* h = open(path(archive));
        ASSERT_NE(h, nullptr);
        const QByteArray* expected[] = { &m_text, &m_random };
        // expected is indexed by entry number, which works because entry 0 is text.bin and entry 1
        // is random.bin.
        for (int i : { 1, 0, 1 }) {
            QByteArray buf(expected[i]->size(), '\0');
            EXPECT_EQ(ZipExtractToMemory(h, i, buf.data(), unsigned(buf.size())), ZIP_OK) << archive << i;
            EXPECT_EQ(buf, *expected[i]) << archive << i;
        }
        // The buffer is 100 bytes larger than the entry. Only the entry's bytes are written, and
        // the filler after them must survive.
        QByteArray bigger(m_text.size() + 100, '\x5A');
        EXPECT_EQ(ZipExtractToMemory(h, 0, bigger.data(), unsigned(bigger.size())), ZIP_OK);
        EXPECT_EQ(bigger.left(m_text.size()), m_text);
        EXPECT_EQ(bigger.mid(m_text.size()), QByteArray(100, '\x5A'));
        // The empty entry succeeds with a one-byte buffer and with length 0, since there is
        // nothing to write.
        char one = 0;
        EXPECT_EQ(ZipExtractToMemory(h, 2, &one, 1), ZIP_OK);
        EXPECT_EQ(ZipExtractToMemory(h, 2, &one, 0), ZIP_OK);
        // Index 3 is past the last entry.
        EXPECT_EQ(ZipExtractToMemory(h, 3, &one, 1), ZIP_ERR_ARGUMENT);
        // The count query's -1 is not a valid index for extraction.
        EXPECT_EQ(ZipExtractToMemory(h, -1, &one, 1), ZIP_ERR_ARGUMENT);
        EXPECT_EQ(ZipExtractToMemory(h, 0, nullptr, 1), ZIP_ERR_ARGUMENT);
    }
}

// When the buffer is too small, extraction returns ZIP_ERR_MORE_DATA after filling it. The next
// call on the same index carries on where that call stopped.
TEST_F(ZipMemoryTest, SmallBufferContinuesInTheNextCall)
{
    for (const char* archive : { "deflated.zip", "stored.zip" }) {
        ZipHandle* h = open(path(archive));
        ASSERT_NE(h, nullptr);
        QByteArray buf(m_text.size(), '\0');
        // 100000 bytes, half of text.bin, so exactly two calls are needed.
        const unsigned half = unsigned(buf.size() / 2);
        EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data(), half), ZIP_ERR_MORE_DATA) << archive;
        EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data() + half, unsigned(buf.size()) - half), ZIP_OK) << archive;
        EXPECT_EQ(buf, m_text) << archive;

        // A call that reads nothing ends the entry; the next call starts it afresh.
        EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data(), half), ZIP_ERR_MORE_DATA) << archive;
        // A zero-length buffer in the middle of an entry gives ZIP_ERR_DATA and drops the partial
        // state.
        EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data() + half, 0), ZIP_ERR_DATA) << archive;
        // The buffer is cleared so that the full read below must write every byte.
        buf.fill('\0');
        EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data(), unsigned(buf.size())), ZIP_OK) << archive;
        EXPECT_EQ(buf, m_text) << archive;

        // In many small pieces, and another operation in between starts the entry afresh.
        QByteArray pieces;
        // Not a divisor of 100000: random.bin takes 14 full chunks (98000 bytes), and the 15th
        // call returns ZIP_OK with the last 2000.
        char chunk[7000];
        DWORD r;
        int calls = 0;
        // The && only counts calls while data remains. The limit of 1000 stops a reader that never
        // finishes.
        while ((r = ZipExtractToMemory(h, 1, chunk, sizeof chunk)) == ZIP_ERR_MORE_DATA && ++calls < 1000) {
            pieces.append(chunk, sizeof chunk);
            // After the third chunk, reading a different entry resets extraction. The chunks
            // already collected are dropped, and the next call must start again from byte 0.
            if (calls == 3) {
                ZipEntry e;
                ASSERT_EQ(ZipGetEntry(h, 0, &e), ZIP_OK);
                pieces.clear();
            }
        }
        ASSERT_EQ(r, ZIP_OK);
        // The final ZIP_OK call filled only part of the chunk. Its length is what remains of
        // random.bin, 2000 bytes after 14 full chunks.
        pieces.append(chunk, m_random.size() - pieces.size());
        EXPECT_EQ(pieces, m_random) << archive;
    }
}

// ---- bad archive content ----------------------------------------------------------------------

struct Corruption {
    // Test name. The suite's parameter names are built from it.
    const char* name;
    const char* archive; // deflated.zip or stored.zip, first entry text.bin
    // Changes the archive bytes in place before they are written back.
    void (*patch)(QByteArray& zip);
    // Expected result of reading entry 0's record, which compares the local header against the
    // central one.
    DWORD getEntry;  // result of ZipGetEntry(0)
    // Expected result of extracting entry 0 whole into a buffer of the size the central record
    // announces.
    DWORD memory;    // result of a whole-entry extraction into memory
};

// Writes the compressed and uncompressed sizes at offsets 18 and 22 of a local header and 20 and
// 24 of a central record. A negative offset leaves that header unchanged.
void setSizes(QByteArray& z, qsizetype local, qsizetype central, quint32 compressed, quint32 uncompressed)
{
    // kLocal is 0, the first local header, and so it always passes this check. Only -1 skips a
    // header.
    if (local >= 0) {
        put32(z, local + 18, compressed);
        put32(z, local + 22, uncompressed);
    }
    if (central >= 0) {
        put32(z, central + 20, compressed);
        put32(z, central + 24, uncompressed);
    }
}

// When both headers are patched alike, reading the entry succeeds and extraction must catch the
// damage itself. When only one header changes, or the local signature breaks, the record read
// fails with ZIP_ERR_LOCAL_HEADER. The first case sets the first byte of deflate data to 0xFF,
// whose three low bits mark a final block of the reserved type 3. The stored flip at byte 1000 can
// only be caught by the CRC.
const Corruption kCorruptions[] = {
    { "invalid deflate block", "deflated.zip", [](QByteArray& z) { z[localData(z)] = char(0xFF); }, ZIP_OK, ZIP_ERR_DATA },
    { "flipped stored byte (CRC)", "stored.zip", [](QByteArray& z) { z[localData(z) + 1000] ^= 1; }, ZIP_OK, ZIP_ERR_DATA },
    { "flipped deflated byte", "deflated.zip", [](QByteArray& z) { z[localData(z) + 200] ^= 0x10; }, ZIP_OK, ZIP_ERR_DATA },
    { "both headers claim more data", "deflated.zip",
      [](QByteArray& z) { setSizes(z, kLocal, centralRecord(z), le32(z, kLocal + 18), 300000); }, ZIP_OK, ZIP_ERR_DATA },
    { "both headers claim less data", "deflated.zip",
      [](QByteArray& z) { setSizes(z, kLocal, centralRecord(z), le32(z, kLocal + 18), 100000); }, ZIP_OK, ZIP_ERR_DATA },
    { "stored, both headers claim more", "stored.zip",
      [](QByteArray& z) { setSizes(z, kLocal, centralRecord(z), 200000, 250000); }, ZIP_OK, ZIP_ERR_DATA },
    { "compressed data cut short", "deflated.zip",
      [](QByteArray& z) { setSizes(z, kLocal, centralRecord(z), 100, 200000); }, ZIP_OK, ZIP_ERR_DATA },
    { "central directory alone lies about the size", "deflated.zip",
      [](QByteArray& z) { setSizes(z, -1, centralRecord(z), le32(z, kLocal + 18), 300000); }, ZIP_ERR_LOCAL_HEADER,
      ZIP_ERR_DATA },
    { "local CRC differs", "deflated.zip", [](QByteArray& z) { z[kLocal + 14] ^= 1; }, ZIP_ERR_LOCAL_HEADER,
      ZIP_ERR_DATA },
    { "local signature broken", "stored.zip", [](QByteArray& z) { z[kLocal + 2] = 'X'; }, ZIP_ERR_LOCAL_HEADER,
      ZIP_ERR_DATA },
};

// Runs each Corruption on the prepared archives. ZipMemoryTest's SetUp builds them fresh for every
// case.
class ZipCorruptionTest : public ZipMemoryTest, public ::testing::WithParamInterface<Corruption> { };

// A bad entry must produce an error code and never silently wrong bytes, and it must not spoil the
// reader for the entries after it.
TEST_P(ZipCorruptionTest, IsReportedNotReturnedAsData)
{
    const Corruption& c = GetParam();
    QByteArray z = readAll(path(c.archive));
    ASSERT_FALSE(z.isEmpty());
    c.patch(z);
    writeAll(path("bad.zip"), z);
    ZipHandle* h = open(path("bad.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    EXPECT_EQ(ZipGetEntry(h, 0, &e), c.getEntry);
    // A buffer of the size the central directory announces, as the image code allocates it.
    QByteArray buf(qsizetype(le32(z, centralRecord(z) + 24)), '\0');
    // For "both headers claim more data" this buffer is 300000 bytes, bigger than the 200000 the
    // stream really holds, so the shortfall must be reported.
    EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data(), unsigned(buf.size())), c.memory);
    // A header error found by ZipGetEntry is what file extraction reports. When the header is
    // fine, file extraction gives the same result as the memory extraction.
    EXPECT_EQ(ZipExtractToFile(h, 0, path("out.bin")), c.getEntry ? c.getEntry : c.memory);
    // The second entry is still readable.
    QByteArray second(m_random.size(), '\0');
    // random.bin, the second entry, is untouched by every patch and must still extract after the
    // failures above.
    EXPECT_EQ(ZipExtractToMemory(h, 1, second.data(), unsigned(second.size())), ZIP_OK);
    EXPECT_EQ(second, m_random);
}

// Gives the last local header an extra-field length of 0xFFFF, which puts its data beyond the end
// of the file.
TEST_F(ZipMemoryTest, LocalExtraFieldPastTheEndOfTheFile)
{
    QByteArray z = readAll(path("stored.zip"));
    // The local header's offset is read from the third central record, at its offset 42.
    const qsizetype local = qsizetype(le32(z, centralRecord(z, 2) + 42));
    ASSERT_EQ(z.mid(local, 4), QByteArray("PK\x03\x04", 4));
    // Only the local header changes. The central record and its sizes stay valid.
    put16(z, local + 28, 0xFFFF);
    writeAll(path("bad.zip"), z);
    ZipHandle* h = open(path("bad.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    e.index = 55;
    // The failure leaves the caller's structure unchanged, and entry 1 still reads afterwards.
    EXPECT_EQ(ZipGetEntry(h, 2, &e), ZIP_ERR_LOCAL_EXTRA);
    EXPECT_EQ(e.index, 55);
    EXPECT_EQ(ZipExtractToFile(h, 2, path("out.bin")), ZIP_ERR_LOCAL_EXTRA);
    EXPECT_EQ(ZipGetEntry(h, 1, &e), ZIP_OK);
}

// Test names may hold only letters, digits and underscores, so every other character of a case
// name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Archives, ZipCorruptionTest, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) {
                             QString n = QString(info.param.name).replace(QRegularExpression("[^A-Za-z0-9]"), "_");
                             return n.toStdString();
                         });

// Breaks the signature of the second central record. Entry 1 cannot be reached, and neither can
// entry 2, whose record comes after the broken one. Entry 0 still reads.
TEST_F(ZipMemoryTest, UnreadableCentralRecordStopsPositioning)
{
    QByteArray z = readAll(path("deflated.zip"));
    // Byte 3 of the signature is the 0x02 of "PK\x01\x02".
    z[centralRecord(z, 1) + 3] = 'X';
    writeAll(path("bad.zip"), z);
    ZipHandle* h = open(path("bad.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    char c;
    // The broken record is reported as ZIP_ERR_OPEN, not as a bad argument.
    EXPECT_EQ(ZipGetEntry(h, 1, &e), ZIP_ERR_OPEN);
    // Extraction of entry 2 fails the same way, since reaching it goes through record 1.
    EXPECT_EQ(ZipExtractToMemory(h, 2, &c, 1), ZIP_ERR_OPEN);
    EXPECT_EQ(ZipGetEntry(h, 0, &e), ZIP_OK);
    EXPECT_EQ(ZipEntryName(e), "text.bin");
}

// Password-protected entries, deflated and stored, can still be listed, but neither extraction
// route returns their bytes.
TEST_F(ZipMemoryTest, EncryptedEntryNeedsAPassword)
{
    ASSERT_TRUE(zipTool({ "-q", "-P", "secret", "crypt.zip", "text.bin", "random.bin" }));
    ASSERT_TRUE(zipTool({ "-q", "-0", "-P", "secret", "crypt0.zip", "text.bin" }));
    for (const char* archive : { "crypt.zip", "crypt0.zip" }) {
        ZipHandle* h = open(path(archive));
        ASSERT_NE(h, nullptr);
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h, 0, &e), ZIP_OK);
        EXPECT_EQ(ZipEntryName(e), "text.bin");
        QByteArray buf(m_text.size(), '\0');
        EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data(), unsigned(buf.size())), ZIP_ERR_PASSWORD) << archive;
        EXPECT_EQ(ZipExtractToFile(h, 0, path("out.bin")), ZIP_ERR_PASSWORD) << archive;
        // out.bin, whether missing or empty, has size 0, so this checks that no data was written.
        EXPECT_EQ(QFileInfo(path("out.bin")).size(), 0);
    }
}

// bzip2 is a method the reader does not decompress. The entry can be listed with its size, but
// extraction fails instead of copying out the compressed bytes.
TEST_F(ZipMemoryTest, UnsupportedMethodIsNotHandedOutCompressed)
{
    // The -Z bzip2 option works only with a zip built with bzip2 support. Otherwise zipTool
    // records a failure.
    ASSERT_TRUE(zipTool({ "-q", "-Z", "bzip2", "bz.zip", "text.bin" }));
    ZipHandle* h = open(path("bz.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    ASSERT_EQ(ZipGetEntry(h, 0, &e), ZIP_OK);
    EXPECT_EQ(e.uncompressedSize, DWORD(m_text.size()));
    QByteArray buf(m_text.size(), '\0');
    EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data(), unsigned(buf.size())), ZIP_ERR_DATA);
}

// A record read once is served from the cache, even after the archive's bytes have changed under
// the reader.
TEST_F(ZipMemoryTest, CachedRecordDoesNotTouchTheArchive)
{
    ZipHandle* h = open(path("deflated.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry first;
    ASSERT_EQ(ZipGetEntry(h, 0, &first), ZIP_OK);
    // Overwrite the archive in place: the reader keeps its descriptor to the same file.
    const QByteArray z = readAll(path("deflated.zip"));
    // writeAll truncates and rewrites the same file, so the descriptor the reader holds now sees
    // only zeros.
    writeAll(path("deflated.zip"), QByteArray(z.size(), '\0'));
    ZipEntry again;
    // Entry 0 is the cached record and needs no read from the file.
    ASSERT_EQ(ZipGetEntry(h, 0, &again), ZIP_OK);
    EXPECT_EQ(ZipEntryName(again), ZipEntryName(first));
    EXPECT_EQ(again.lastWriteTime, first.lastWriteTime);
    EXPECT_EQ(again.uncompressedSize, first.uncompressedSize);
    // Entry 1 has to be read from the zeroed file, and that must fail.
    EXPECT_NE(ZipGetEntry(h, 1, &again), ZIP_OK);
}

// Records whose local header or data lie in those of a record read before them cannot be
// read: each would inflate the same bytes again. Of two records that share bytes the later
// one is refused; the verdicts hold when the records are read again, in reverse. So they do
// when the records keep their sizes and offset in zip64 fields.
struct OverlapCase {
    // Case name, printed by PrintTo and used as the test name.
    const char* name;
    // Which local header each central record points to, in directory order. Numbers index byNumber
    // in the test.
    std::vector<int> records;  // 0 a.bin, 1 outer.bin, 2 the header inside outer.bin, 3 b.bin
    // Expected result of ZipGetEntry for each central record, by position.
    std::vector<DWORD> reads;
    // When true, both the local headers and the central records keep their sizes and offsets in
    // zip64 fields.
    bool zip64 = false;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }

// Runs each OverlapCase against an archive the test builds byte by byte.
class ZipOverlapTest : public ZipReaderTest, public ::testing::WithParamInterface<OverlapCase> { };

// Record 2 points at a local header that sits inside outer.bin's stored data. The case lists
// decide which records exist and in what order, and each record is checked forward and then in
// reverse.
TEST_P(ZipOverlapTest, RecordOverBytesOfAnEarlierOneCannotBeRead)
{
    using zipbytes::ZipBytes;
    const OverlapCase& c = GetParam();
    const QByteArray a = pattern(50000, 1), inside = pattern(3000, 2), b = noise(2000, 3);
    // outer.bin is stored and holds a whole local entry of its own.
    ZipBytes inner;
    // inner.bin is built as an archive of its own, and its bytes become the content of outer.bin.
    ZipBytes::Local nested = inner.addLocal("inner.bin", inside, true);
    // In zip64 cases the nested header hides its sizes too, so every header in the archive uses
    // zip64.
    if (c.zip64)
        ZipBytes::hideLocalSizes(inner.bytes, nested);
    ZipBytes z;
    // The first argument true is given to a.bin, which is read as the earlier entry in most cases,
    // and to inner.bin.
    const ZipBytes::Local locals[3] = { z.addLocal("a.bin", a, true), z.addLocal("outer.bin", inner.bytes),
                                        z.addLocal("b.bin", b) };
    // The nested header's offset was taken within inner.bytes. Adding the offset of outer.bin's
    // data turns it into an offset within the whole archive.
    nested.offset += std::uint32_t(locals[1].dataOffset());
    // Maps the numbers in OverlapCase::records to local headers.
    const ZipBytes::Local* byNumber[] = { &locals[0], &locals[1], &nested, &locals[2] };
    const QByteArray* contents[] = { &a, &inner.bytes, &inside, &b };
    // In zip64 cases every central record carries all three zip64 values: uncompressed size,
    // compressed size and local offset.
    const unsigned zip64
        = c.zip64 ? ZipBytes::Zip64Uncompressed | ZipBytes::Zip64Compressed | ZipBytes::Zip64Offset : 0;
    // nested is left out here because its header was already changed inside inner.bytes.
    if (c.zip64) {
        for (const ZipBytes::Local& l : locals)
            ZipBytes::hideLocalSizes(z.bytes, l);
    }
    // Duplicate numbers give several central records that point at the same local header.
    for (int r : c.records)
        z.addRecord(*byNumber[r], zip64);
    writeAll(path("overlap.zip"), z.finish());

    ZipHandle* h = open(path("overlap.zip"));
    ASSERT_NE(h, nullptr);
    const int n = int(c.records.size());
    // Pass 0 reads the records forward and pass 1 in reverse. The refusals must be the same both
    // times.
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < n; ++k) {
            // For example, with 5 records, pass 1 goes through 4, 3, 2, 1, 0.
            const int i = pass == 0 ? k : n - 1 - k;
            ZipEntry e;
            // The sentinel shows that a refused read leaves the structure untouched.
            e.index = -7;
            ASSERT_EQ(ZipGetEntry(h, i, &e), c.reads[size_t(i)]) << "record " << i << ", pass " << pass;
            // A refused record must fail with the same code when extracted, and create no file.
            if (c.reads[size_t(i)] != ZIP_OK) {
                EXPECT_EQ(e.index, -7);
                EXPECT_EQ(ZipExtractToFile(h, i, path("out.bin")), c.reads[size_t(i)]);
                EXPECT_FALSE(QFileInfo::exists(path("out.bin")));
                continue;
            }
            // The record's position picks its local header, and the header picks the expected
            // content.
            const QByteArray& expected = *contents[c.records[size_t(i)]];
            EXPECT_EQ(e.uncompressedSize, DWORD(expected.size()));
            QByteArray buf(expected.size(), '\0');
            EXPECT_EQ(ZipExtractToMemory(h, i, buf.data(), unsigned(buf.size())), ZIP_OK);
            EXPECT_EQ(buf, expected) << "record " << i;
        }
    }
}

// Each case lists its record numbers (0 a.bin, 1 outer.bin, 2 the header inside outer.bin, 3
// b.bin) and the expected ZipGetEntry result for each record. "DataAroundAnEarlierEntrysHeader"
// reads the nested header first, so outer.bin is the later record that overlaps it and is refused.
INSTANTIATE_TEST_SUITE_P(
    Records, ZipOverlapTest,
    ::testing::Values(
        OverlapCase { "ManyAtOneLocalHeader", { 0, 0, 3, 0, 0 },
                      { ZIP_OK, ZIP_ERR_OVERLAP, ZIP_OK, ZIP_ERR_OVERLAP, ZIP_ERR_OVERLAP } },
        OverlapCase { "HeaderInsideAnEarlierEntrysData", { 1, 2, 3 }, { ZIP_OK, ZIP_ERR_OVERLAP, ZIP_OK } },
        OverlapCase { "DataAroundAnEarlierEntrysHeader", { 2, 1, 0 }, { ZIP_OK, ZIP_ERR_OVERLAP, ZIP_OK } },
        OverlapCase { "DistinctEntries", { 0, 1, 3 }, { ZIP_OK, ZIP_OK, ZIP_OK } },
        OverlapCase { "ManyAtOneLocalHeaderZip64", { 0, 0, 3, 0, 0 },
                      { ZIP_OK, ZIP_ERR_OVERLAP, ZIP_OK, ZIP_ERR_OVERLAP, ZIP_ERR_OVERLAP }, true },
        OverlapCase {
            "HeaderInsideAnEarlierEntrysDataZip64", { 1, 2, 3 }, { ZIP_OK, ZIP_ERR_OVERLAP, ZIP_OK }, true },
        OverlapCase { "DistinctEntriesZip64", { 0, 1, 3 }, { ZIP_OK, ZIP_OK, ZIP_OK }, true }),
    [](const auto& info) { return std::string(info.param.name); });

// ---- extraction to files and handles ----------------------------------------------------------

class ZipFileTest : public ZipMemoryTest {
protected:
    // Runs each test with the current folder set to a fresh "root" inside the temporary folder, so
    // relative targets land in a known empty place.
    void SetUp() override
    {
        ZipMemoryTest::SetUp();
        // If the base SetUp skipped, the folder is left as it is, and m_oldCwd stays empty so
        // TearDown does not restore it.
        if (IsSkipped())
            return;
        // Saved so TearDown can go back to it.
        m_oldCwd = QDir::currentPath();
        ASSERT_TRUE(QDir(m_dir.path()).mkdir("root"));
        ASSERT_TRUE(QDir::setCurrent(path("root")));
    }
    // The current folder is restored before the base TearDown closes handles and counts
    // descriptors.
    void TearDown() override
    {
        if (!m_oldCwd.isEmpty())
            QDir::setCurrent(m_oldCwd);
        ZipMemoryTest::TearDown();
    }
    QString m_oldCwd;
};

// Relative targets resolve against the folder that was current when the archive was opened, and
// missing folders on the way are created.
TEST_F(ZipFileTest, RelativeTargetGoesBelowTheFolderOfTheOpen)
{
    ZipHandle* h = open(path("deflated.zip"));
    ASSERT_NE(h, nullptr);
    // Moves away from root after opening. The extractions below must still land under root.
    QDir::setCurrent(m_dir.path()); // a later change of folder does not move the root
    // The backslash acts as a folder separator, so the file lands at root/sub/file.bin.
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("sub\\file.bin")), ZIP_OK);
    EXPECT_EQ(readAll(path("root/sub/file.bin")), m_text);
    EXPECT_EQ(ZipExtractToFile(h, 1, QString("a/b/c/r.bin")), ZIP_OK);
    EXPECT_EQ(readAll(path("root/a/b/c/r.bin")), m_random);
    // The empty entry still creates a file, of size zero.
    EXPECT_EQ(ZipExtractToFile(h, 2, QString("e.bin")), ZIP_OK);
    EXPECT_TRUE(QFileInfo(path("root/e.bin")).isFile());
    EXPECT_EQ(QFileInfo(path("root/e.bin")).size(), 0);
}

// random.bin is archived read-only with known times. Extracting it to an absolute path creates the
// folders on the way, drops the write bits, and sets the recorded times.
TEST_F(ZipFileTest, AbsoluteTargetGetsDataModeAndTimes)
{
    const timespec times[2] = { { 1500000000, 0 }, { 1600000000, 0 } };
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path("random.bin")).constData(), times, 0), 0);
    ASSERT_EQ(chmod(QFile::encodeName(path("random.bin")).constData(), 0444), 0);
    ASSERT_TRUE(zipTool({ "-q", "ro.zip", "random.bin" }));
    ZipHandle* h = open(path("ro.zip"));
    ASSERT_NE(h, nullptr);
    const QString target = path("out/deep/r.bin");
    EXPECT_EQ(ZipExtractToFile(h, 0, target), ZIP_OK);
    // stat runs before readAll so that reading the file does not change the access time being
    // checked.
    struct stat st; // before reading it, which moves the access time
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &st), 0);
    EXPECT_EQ(readAll(target), m_random);
    // Mode 0444 in the archive means no write bit survives in the extracted file.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
}

// A regular file is replaced whole. A symbolic link, a dangling link, a second hard link, a FIFO
// and a directory are refused as targets, and the file behind a link keeps its contents.
TEST_F(ZipFileTest, ExistingFileIsReplacedButLinksAreRefused)
{
    ZipHandle* h = open(path("deflated.zip"));
    ASSERT_NE(h, nullptr);
    // 500000 bytes, larger than text.bin, so the replacement must also truncate the old file.
    writeAll(path("root/old.bin"), QByteArray(500000, 'o'));
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("old.bin")), ZIP_OK);
    EXPECT_EQ(readAll(path("root/old.bin")), m_text);

    writeAll(path("victim.txt"), "keep me");
    // The link sits in root and points at a file outside it.
    ASSERT_EQ(symlink(QFile::encodeName(path("victim.txt")).constData(),
                      QFile::encodeName(path("root/link.bin")).constData()),
              0);
    // Refused rather than writing through the link to victim.txt.
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("link.bin")), ZIP_ERR_OPEN);
    // Following this link would create nowhere.txt outside root, which the check after it rules
    // out.
    ASSERT_EQ(symlink(QFile::encodeName(path("nowhere.txt")).constData(),
                      QFile::encodeName(path("root/dangling.bin")).constData()),
              0);
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("dangling.bin")), ZIP_ERR_OPEN);
    EXPECT_FALSE(QFile::exists(path("nowhere.txt")));
    // A hard link gives victim.txt a second name inside root, and writing to that name is refused.
    ASSERT_EQ(link(QFile::encodeName(path("victim.txt")).constData(),
                   QFile::encodeName(path("root/hard.bin")).constData()),
              0);
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("hard.bin")), ZIP_ERR_OPEN);
    EXPECT_EQ(readAll(path("victim.txt")), "keep me");

    // A FIFO and a directory at the target name are refused as well.
    ASSERT_EQ(mkfifo(QFile::encodeName(path("root/fifo.bin")).constData(), 0600), 0);
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("fifo.bin")), ZIP_ERR_OPEN);
    QDir(path("root")).mkdir("isdir.bin");
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("isdir.bin")), ZIP_ERR_OPEN);
}

// Each refused target leaves root empty and creates nothing outside it. The composed absolute path
// may hold at most 259 characters. For example, with a root of 40 characters, a name of 220
// characters is refused and one of 219 fits.
TEST_F(ZipFileTest, TargetsThatLeaveTheirFolderOrExceedTheLimitAreRefused)
{
    // The absolute root with its trailing slash. Its length counts toward the 259-character limit.
    const QString root = QDir::currentPath() + "/";
    ZipHandle* h = open(path("deflated.zip"));
    ASSERT_NE(h, nullptr);
    // Too long on its own, whatever the root.
    const QString longName(300, u'x');
    const QStringList refused = {
        "../escape.bin",
        "..\\escape.bin",
        "sub/../../escape.bin",
        "sub\\..\\..\\escape.bin",
        "..",
        path("root/../escape.bin"),
        "C:\\escape.bin",
        "C:escape.bin",
        longName,
        "sub/" + QString(259 - 4, u'y'),
        QString(260 - root.size(), u'z'), // root folder and name over 259 characters
    };
    // Every target is refused as an argument error before anything is created.
    for (const QString& target : refused) {
        EXPECT_EQ(ZipExtractToFile(h, 0, target), ZIP_ERR_ARGUMENT) << target.toStdString();
    }
    // No escape succeeded, and the refusals left no folders behind in root.
    EXPECT_FALSE(QFile::exists(path("escape.bin")));
    EXPECT_EQ(QDir(path("root")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    // The longest composed path that fits.
    const QString fits(259 - root.size(), u'w');
    // Exactly 259 characters once root is added.
    EXPECT_EQ(ZipExtractToFile(h, 0, fits), ZIP_OK);
    EXPECT_EQ(readAll(root + fits), m_text);
}

// The names from kNames, as the reader cleans them, are appended to a folder and extracted. Any
// that still climb must be refused, and nothing may appear outside the folder.
TEST_F(ZipFileTest, EntryNamesThatClimbCannotLeaveTheDatedFolder)
{
    REQUIRE_PYTHON();
    // The image code extracts to its folder followed by the entry name as the reader gives it.
    QString script = "with zipfile.ZipFile(out, 'w') as z:\n";
    for (const NameCase& c : kNames)
        script += "    z.writestr(ZipInfo('" + QString(c.stored).replace("\\", "\\\\") + "'), b'payload')\n";
    ASSERT_TRUE(python(path("climb.zip"), script));
    ZipHandle* h = open(path("climb.zip"));
    ASSERT_NE(h, nullptr);
    // Absolute, so the current folder does not matter.
    const QString folder = path("tmp/20240131_235959/");
    QDir().mkpath(folder);
    for (int i = 0; i < int(std::size(kNames)); ++i) {
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h, i, &e), ZIP_OK);
        const QString name = ZipEntryName(e);
        // The folder path and the cleaned name, joined as they are.
        const DWORD r = ZipExtractToFile(h, i, folder + name);
        // A cleaned name climbs when it is "..", starts with "../" or "..\", or ends with "/..".
        // For example, "../x.bin" and "a/.." are refused.
        const bool climbs = name == ".." || name.startsWith("../") || name.startsWith("..\\") || name.endsWith("/..");
        if (climbs) {
            EXPECT_EQ(r, ZIP_ERR_ARGUMENT) << kNames[i].stored;
        } else if (!name.isEmpty()) {
            EXPECT_EQ(r, ZIP_OK) << kNames[i].stored;
        }
    }
    // Nothing outside the dated folder: its parent holds only it.
    EXPECT_EQ(QDir(path("tmp")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList { "20240131_235959" });
    // "../../x.bin" cleans to "x.bin", and it must land inside the dated folder, not in the
    // temporary folder.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files).filter("x.bin"), QStringList());
    EXPECT_EQ(readAll(folder + "tools/a.bin"), "payload");
    EXPECT_EQ(readAll(folder + "QZ_image.nbf"), "payload");
}

// zip -r stores "tree/" first, so entry 0 is a folder.
TEST_F(ZipFileTest, DirectoryEntries)
{
    QDir(m_dir.path()).mkpath("tree/inner");
    writeAll(path("tree/inner/f.bin"), pattern(10, 1));
    // The archive holds tree/, tree/inner/ and tree/inner/f.bin, in that order.
    ASSERT_TRUE(zipTool({ "-q", "-r", "tree.zip", "tree" }));
    ZipHandle* h = open(path("tree.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry e;
    ASSERT_EQ(ZipGetEntry(h, 0, &e), ZIP_OK);
    ASSERT_EQ(ZipEntryName(e), "tree/");
    // The directory bit is what marks this entry as a folder.
    ASSERT_TRUE(e.attributes & ZIP_ATTR_DIRECTORY);

    // A folder entry extracted to a caller's descriptor writes nothing.
    const int fd = ::open(QFile::encodeName(path("handle.out")).constData(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    auto* reader = h->reader;
    // The lower-level call takes the target as an opaque pointer, and ZIP_TARGET_HANDLE says that
    // pointer holds a descriptor.
    EXPECT_EQ(reader->ExtractEntry(0, reinterpret_cast<void*>(HANDLE(fd)), 0, ZIP_TARGET_HANDLE), ZIP_OK);
    // The file is still empty after the folder entry is extracted to it.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
    ::close(fd);

    // Extracting a folder to a relative path creates that path below root, trailing slash
    // included.
    EXPECT_EQ(ZipExtractToFile(h, 0, QString("made/here/")), ZIP_OK);
    EXPECT_TRUE(QFileInfo(path("root/made/here")).isDir());
    // An absolute path without a trailing slash also becomes a folder.
    EXPECT_EQ(ZipExtractToFile(h, 0, path("abs/dir")), ZIP_OK);
    EXPECT_TRUE(QFileInfo(path("abs/dir")).isDir());
}

// Tests a descriptor passed as the target. Invalid descriptors, bad arguments, a full device and a
// read-only descriptor each give their own error, and none of them break the reader.
TEST_F(ZipFileTest, HandleTargets)
{
    ZipHandle* h = open(path("deflated.zip"));
    ASSERT_NE(h, nullptr);
    auto* reader = h->reader;
    // Wraps a descriptor number as the opaque target pointer.
    auto asTarget = [](int fd) { return reinterpret_cast<void*>(HANDLE(fd)); };

    // The caller's descriptor is written at its position and stays open.
    const int fd = ::open(QFile::encodeName(path("h.out")).constData(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    // Four bytes are written first, so extraction must begin at the descriptor's current position,
    // not at its start.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "head", 4), 4);
    EXPECT_EQ(reader->ExtractEntry(1, asTarget(fd), 0, ZIP_TARGET_HANDLE), ZIP_OK);
    EXPECT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
    // The output is "head", then the entry, then "tail" written after the call, which shows the
    // descriptor stayed open at the end of the data.
    EXPECT_EQ(readAll(path("h.out")), "head" + m_random + "tail");

    // -1 and 100000 name no open descriptor, and both give ZIP_ERR_OPEN.
    EXPECT_EQ(reader->ExtractEntry(0, asTarget(-1), 0, ZIP_TARGET_HANDLE), ZIP_ERR_OPEN);
    EXPECT_EQ(reader->ExtractEntry(0, asTarget(100000), 0, ZIP_TARGET_HANDLE), ZIP_ERR_OPEN);
    // A null target is an argument error, not an open error.
    EXPECT_EQ(reader->ExtractEntry(0, nullptr, 0, ZIP_TARGET_HANDLE), ZIP_ERR_ARGUMENT);
    // Entry 5 does not exist in this three-entry archive.
    EXPECT_EQ(reader->ExtractEntry(5, asTarget(1), 0, ZIP_TARGET_HANDLE), ZIP_ERR_ARGUMENT);
    // Only the known target kinds are accepted. 0, 4 and -1 are rejected whatever the target.
    for (int kind : { 0, 4, -1 })
        EXPECT_EQ(reader->ExtractEntry(0, asTarget(1), 10, kind), ZIP_ERR_ARGUMENT) << kind;

    // Writes to /dev/full fail with no space, and that must come back as ZIP_ERR_WRITE. The case
    // is left out where the device does not exist.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full >= 0) {
        EXPECT_EQ(reader->ExtractEntry(0, asTarget(full), 0, ZIP_TARGET_HANDLE), ZIP_ERR_WRITE);
        ::close(full);
    }
    // A descriptor opened read-only cannot be written, which also gives ZIP_ERR_WRITE.
    const int readOnly = ::open(QFile::encodeName(path("h.out")).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(reader->ExtractEntry(0, asTarget(readOnly), 0, ZIP_TARGET_HANDLE), ZIP_ERR_WRITE);
    ::close(readOnly);

    // After all of that the reader still extracts.
    QByteArray buf(m_text.size(), '\0');
    EXPECT_EQ(ZipExtractToMemory(h, 0, buf.data(), unsigned(buf.size())), ZIP_OK);
    EXPECT_EQ(buf, m_text);
}

// ---- zip64 records ----------------------------------------------------------------------------

// `zip -fz` keeps each record's uncompressed size in a zip64 field: such an archive reads
// as the same archive made without it.
struct Zip64Case {
    const char* name;
    QStringList options;
    QStringList files;
};

// Lets gtest print a case by its name.
void PrintTo(const Zip64Case& c, std::ostream* os) { *os << c.name; }

// Builds one folder tree for every case: a 300000-byte random file, a 70000-byte pattern file and
// an empty file.
class Zip64Test : public ZipReaderTest, public ::testing::WithParamInterface<Zip64Case> {
protected:
    void SetUp() override
    {
        ZipReaderTest::SetUp();
        // This skip returns from SetUp, so the test body does not run.
        REQUIRE_ZIP();
        QDir(m_dir.path()).mkpath("tree/sub");
        writeAll(path("tree/sub/image.bin"), noise(300000, 5));
        writeAll(path("tree/notes.txt"), pattern(70000, 6));
        writeAll(path("tree/empty.bin"), {});
    }

    // Makes plain.zip and zip64.zip of the case's files.
    void makeArchives(const Zip64Case& c)
    {
        // plain.zip is the same files with the same options but without zip64.
        ASSERT_TRUE(zipTool(QStringList { "-q" } + c.options + QStringList { "plain.zip" } + c.files));
        // "-fz" makes zip write zip64 fields.
        ASSERT_TRUE(zipTool(QStringList { "-q", "-fz" } + c.options + QStringList { "zip64.zip" } + c.files));
        const QByteArray z64 = readAll(path("zip64.zip"));
        // 0xFFFFFFFF in the central record's 32-bit uncompressed size says the real size is in a
        // zip64 field, so this checks that zip wrote one.
        ASSERT_EQ(le32(z64, centralRecord(z64) + 24), 0xFFFFFFFFu) << "zip -fz wrote no zip64 field";
    }
};

// Both archives must list the same number of entries, with the same names, attributes, times and
// sizes. Every file must also extract from zip64.zip to the same bytes as on disk.
TEST_P(Zip64Test, ReadsAsTheArchiveWithoutZip64Fields)
{
    makeArchives(GetParam());
    ZipHandle* plain = open(path("plain.zip"));
    ZipHandle* z64 = open(path("zip64.zip"));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(z64, nullptr);
    // The count query returns the number of entries in index for each archive.
    ZipEntry count, plainCount;
    ASSERT_EQ(ZipGetEntry(z64, -1, &count), ZIP_OK);
    ASSERT_EQ(ZipGetEntry(plain, -1, &plainCount), ZIP_OK);
    ASSERT_EQ(count.index, plainCount.index);
    ASSERT_GE(count.index, 3);
    int files = 0;
    for (int i = 0; i < count.index; ++i) {
        ZipEntry e, p;
        ASSERT_EQ(ZipGetEntry(z64, i, &e), ZIP_OK) << i;
        ASSERT_EQ(ZipGetEntry(plain, i, &p), ZIP_OK) << i;
        const QString name = ZipEntryName(e);
        EXPECT_EQ(name, ZipEntryName(p));
        EXPECT_EQ(e.attributes, p.attributes) << name.toStdString();
        EXPECT_EQ(e.lastWriteTime, p.lastWriteTime) << name.toStdString();
        EXPECT_EQ(e.compressedSize, p.compressedSize) << name.toStdString();
        EXPECT_EQ(e.uncompressedSize, p.uncompressedSize) << name.toStdString();
        // Folder entries have no data to extract, so they are only checked for size zero.
        if (e.attributes & ZIP_ATTR_DIRECTORY) {
            EXPECT_EQ(e.uncompressedSize, 0u) << name.toStdString();
            continue;
        }
        ++files;
        // Entry names are relative to the temporary folder, where the source files still lie.
        const QByteArray expected = readAll(path(name));
        EXPECT_EQ(e.uncompressedSize, DWORD(expected.size())) << name.toStdString();
        QByteArray buf(expected.size(), '\0');
        EXPECT_EQ(ZipExtractToMemory(z64, i, buf.data(), unsigned(buf.size())), ZIP_OK) << name.toStdString();
        EXPECT_EQ(buf, expected) << name.toStdString();
        // The absolute target under out/ gets its folders created, and that holds for nested names
        // too.
        EXPECT_EQ(ZipExtractToFile(z64, i, path("out/" + name)), ZIP_OK) << name.toStdString();
        EXPECT_EQ(readAll(path("out/" + name)), expected) << name.toStdString();
    }
    EXPECT_EQ(files, 3);
}

// One bit is flipped in the middle of the random file's data in the zip64 archive. Its record
// still reads, but both extraction routes must report ZIP_ERR_DATA.
TEST_P(Zip64Test, DamagedDataIsStillCaught)
{
    makeArchives(GetParam());
    QByteArray z64 = readAll(path("zip64.zip"));
    // The name first stands in the entry's local header; a byte well inside its data.
    const qsizetype local = z64.indexOf("tree/sub/image.bin") - 30;
    // The name's first occurrence is in its local header, so 30 bytes earlier must be the local
    // signature, read little-endian as 0x04034b50.
    ASSERT_EQ(le32(z64, local), 0x04034b50u);
    // 150000 bytes into the data of a 300000-byte file lies well inside its data, whether stored
    // or deflated.
    const qsizetype at = localData(z64, local) + 150000;
    z64[at] = char(z64[at] ^ 0x20);
    writeAll(path("damaged.zip"), z64);
    ZipHandle* h = open(path("damaged.zip"));
    ASSERT_NE(h, nullptr);
    ZipEntry count;
    ASSERT_EQ(ZipGetEntry(h, -1, &count), ZIP_OK);
    int found = 0;
    // Finds the damaged entry by name, since the FolderTree case also holds folder entries.
    for (int i = 0; i < count.index; ++i) {
        ZipEntry e;
        ASSERT_EQ(ZipGetEntry(h, i, &e), ZIP_OK) << i;
        if (ZipEntryName(e) != "tree/sub/image.bin")
            continue;
        ++found;
        // The buffer is sized from the entry's reported size, which must be the full 300000 bytes.
        QByteArray buf(int(e.uncompressedSize), '\0');
        EXPECT_EQ(e.uncompressedSize, 300000u);
        EXPECT_EQ(ZipExtractToMemory(h, i, buf.data(), unsigned(buf.size())), ZIP_ERR_DATA);
        EXPECT_EQ(ZipExtractToFile(h, i, path("out.bin")), ZIP_ERR_DATA);
    }
    EXPECT_EQ(found, 1);
}

// Stored and Deflated list the three files. FolderTree adds the folder entries that zip -r writes.
INSTANTIATE_TEST_SUITE_P(
    Archives, Zip64Test,
    ::testing::Values(
        Zip64Case { "Stored", { "-0" }, { "tree/sub/image.bin", "tree/notes.txt", "tree/empty.bin" } },
        Zip64Case { "Deflated", {}, { "tree/sub/image.bin", "tree/notes.txt", "tree/empty.bin" } },
        Zip64Case { "FolderTree", { "-r" }, { "tree" } }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
