/*
 * Reads ZIP archives through the minizip unzip core over a POSIX file descriptor and extracts
 * entries into memory, into a descriptor or into a file path. ZipFileOpen makes the ZipFile
 * record, and ZipReader::Open hands it to the core with the callback table from fileFunctions, so
 * each core read runs through ioRead, ZipFileRead and then readAt (pread behind a 4096-byte
 * read-ahead window) or readStream when the file cannot seek. readCurrentInfo re-reads the current
 * central record and stores zip64 values in fieldValues, and overlayFields writes them over later
 * reads so the core sees them. GetEntry caches one entry and claims each entry's byte range to
 * refuse overlapping entries. The free functions ZipOpen, ZipGetEntry, ZipExtractToMemory,
 * ZipExtractToFile and ZipClose wrap a ZipReader in a ZipHandle of kind 1.
 */
#include "image/zip_reader.h"

#include <QDir>
#include <QFile>
#include <QStringView>

#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Size of the buffer copyEntryTo allocates once per reader and fills with each chunk of entry
// data.
constexpr unsigned kCopyBufferSize = 16384;
// GetEntry subtracts this plus the name and local extra lengths from the data position to find
// where the local header begins.
constexpr std::uint64_t kLocalHeaderSize = 30; // the fixed part, before name and extra field
// In readCurrentInfo the name follows at this offset, and the central extra field follows the
// name.
constexpr std::size_t kCentralRecordSize = 46; // the same of a central-directory record
// Decoded entry names and target paths are capped at this many characters.
constexpr int kMaxText = ZIP_MAX_PATH - 1; // characters, without the terminator
// A wrong password as some builds of the unzip core report it. Debian's has no such code and
// would hand out cipher text, so encrypted entries are refused before they are opened.
constexpr int kCoreBadPassword = -106;
// Seconds from the file-time origin to the Unix epoch; a Unix time plus this, times
// kTicksPerSecond, is a file time in 100-nanosecond ticks.
constexpr std::uint64_t kUnixEpochSeconds = 11644473600ULL;
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

// The core's stream pointer is the ZipFile record itself, because ioOpen returns unchanged the
// "filename" that Open passes in.
ZipFile* asFile(voidpf stream) { return static_cast<ZipFile*>(stream); }

// Puts the field values the reader has taken from zip64 fields over the bytes read at `at`.
void overlayFields(const ZipFile& f, std::uint64_t at, unsigned char* data, std::size_t size)
{
    // Starts three bytes before the window so that a 4-byte value stored just before `at` still
    // patches the bytes that spill into it; std::min keeps the subtraction from wrapping when at
    // is below 3. Example: a value keyed at 98 and a read at 100 of 10 bytes put the value's bytes
    // 2 and 3 into data[0] and data[1].
    for (auto it = f.fieldValues.lower_bound(at - std::min<std::uint64_t>(at, 3));
         it != f.fieldValues.end() && it->first < at + size; ++it) {
        // Each value is written little-endian, byte i at key + i, and only where that offset lies
        // inside the window.
        for (unsigned i = 0; i < 4; ++i) {
            const std::uint64_t p = it->first + i;
            if (p >= at && p < at + size)
                data[p - at] = static_cast<unsigned char>(it->second >> (8 * i));
        }
    }
}

// Opens nothing: the record pointer that Open passes as the file name becomes the stream, and the
// mode is ignored.
voidpf ZCALLBACK ioOpen(voidpf, const void* filename, int) { return const_cast<void*>(filename); }

// The request is clamped to UINT_MAX because ZipFileRead counts in unsigned. Overlays apply only
// when seekable, since only then does position follow the file offset.
uLong ZCALLBACK ioRead(voidpf, voidpf stream, void* buf, uLong size)
{
    ZipFile* f = asFile(stream);
    // Taken before the read, because readAt advances position past the bytes it returns.
    const std::uint64_t at = f->position;
    const unsigned got = ZipFileRead(buf, 1, static_cast<unsigned>(std::min<uLong>(size, UINT_MAX)), f);
    if (f->seekable)
        overlayFields(*f, at, static_cast<unsigned char*>(buf), got);
    return got;
}

// The archive is only read; any write the core tries reports zero bytes.
uLong ZCALLBACK ioWrite(voidpf, voidpf, const void*, uLong) { return 0; }

// Positions seen by the core are relative to initialOffset: a record opened at offset 100 and now
// at 150 reports 50. -1 tells the core that no position is known.
ZPOS64_T ZCALLBACK ioTell(voidpf, voidpf stream)
{
    ZipFile* f = asFile(stream);
    if (!f->seekable)
        return static_cast<ZPOS64_T>(-1);
    return f->position - f->initialOffset;
}

// Only position changes; no lseek is made, because readAt reads with pread at position. SEEK_SET
// counts from initialOffset, SEEK_CUR from position and SEEK_END from the file size given by
// fstat.
long ZCALLBACK ioSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    ZipFile* f = asFile(stream);
    if (!f->seekable)
        return -1;
    std::int64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = f->initialOffset;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = static_cast<std::int64_t>(f->position);
        break;
    case ZLIB_FILEFUNC_SEEK_END: {
        struct stat st;
        if (fstat(static_cast<int>(f->handle), &st) != 0)
            return -1;
        base = st.st_size;
        break;
    }
    default:
        return -1;
    }
    const std::int64_t delta = static_cast<std::int64_t>(offset);
    // Refuses a SEEK_SET offset so large that initialOffset plus it would pass INT64_MAX, before
    // the cast to delta could turn it negative.
    if (origin == ZLIB_FILEFUNC_SEEK_SET && (offset > static_cast<ZPOS64_T>(INT64_MAX) - f->initialOffset))
        return -1;
    std::int64_t target;
    // A sum that overflows or lands before the start of the file fails the seek and leaves
    // position unchanged.
    if (__builtin_add_overflow(base, delta, &target) || target < 0)
        return -1;
    f->position = static_cast<std::uint64_t>(target);
    // readCurrentInfo takes the last absolute seek as the likely start of the core's current
    // central record and checks that it is.
    if (origin == ZLIB_FILEFUNC_SEEK_SET)
        f->seekedTo = f->position;
    return 0;
}

// The core calls this on unzClose and when it refuses an archive; it closes the descriptor only
// when the record owns it, then frees the record, which is why Close drops m_file right after
// unzClose.
int ZCALLBACK ioClose(voidpf, voidpf stream)
{
    ZipFile* f = asFile(stream);
    if (f->closeOnRelease && f->handle != INVALID_HANDLE_VALUE)
        ::close(static_cast<int>(f->handle));
    delete f;
    return 0;
}

// Reports the flag set by a failed or short read; after ZipFileOpen nothing in this file clears
// it.
int ZCALLBACK ioError(voidpf, voidpf stream) { return asFile(stream)->readError ? 1 : 0; }

// The table handed to unzOpen2_64; opaque stays null because each callback finds its state through
// the stream pointer.
zlib_filefunc64_def fileFunctions()
{
    zlib_filefunc64_def def {};
    def.zopen64_file = ioOpen;
    def.zread_file = ioRead;
    def.zwrite_file = ioWrite;
    def.ztell64_file = ioTell;
    def.zseek64_file = ioSeek;
    def.zclose_file = ioClose;
    def.zerror_file = ioError;
    def.opaque = nullptr;
    return def;
}

bool isSeparator(QChar c) { return c == u'/' || c == u'\\'; }

// Repeatedly skips a leading two-character drive prefix, a leading separator, or everything up to
// and including a parent-directory step between separators. Example: "C:/a/../b" loses "C:", then
// "/", then "a/../", and comes out as "b".
QString cleanEntryName(const QString& name)
{
    static const char16_t* const parents[] = { u"\\..\\", u"\\../", u"/../", u"/..\\" };
    qsizetype p = 0;
    for (;;) {
        QStringView rest = QStringView(name).mid(p);
        if (rest.size() >= 2 && rest[1] == u':') {
            p += 2;
            continue;
        }
        if (!rest.isEmpty() && isSeparator(rest[0])) {
            p += 1;
            continue;
        }
        bool moved = false;
        for (const char16_t* pattern : parents) {
            qsizetype at = rest.indexOf(QStringView(pattern));
            if (at >= 0) {
                p += at + 4;
                moved = true;
                break;
            }
        }
        if (!moved)
            break;
    }
    return name.mid(p);
}

// The host byte is the upper byte of the version-made-by field. For the host codes listed, the
// external attributes hold DOS attribute bits in their low byte. For every other host they hold a
// Unix mode in the upper 16 bits: bit 30 is the directory type bit and bit 23 the owner-write bit,
// whose absence means read-only. Example: mode 0100644 gives 0x81A40000, neither a directory nor
// read-only, so only the archive bit is set.
DWORD attributesOf(const unz_file_info64& info)
{
    const unsigned host = (info.version >> 8) & 0xFF;
    const std::uint32_t ext = static_cast<std::uint32_t>(info.external_fa);
    bool readOnly, hidden, system, directory, archive;
    if (host == 0 || host == 7 || host == 11 || host == 14) {
        readOnly = ext & 0x01;
        hidden = ext & 0x02;
        system = ext & 0x04;
        directory = ext & 0x10;
        archive = ext & 0x20;
    } else {
        directory = ext & (1u << 30);
        readOnly = !(ext & (1u << 23));
        archive = true;
        hidden = system = false;
    }
    DWORD a = 0;
    if (directory)
        a |= ZIP_ATTR_DIRECTORY;
    if (archive)
        a |= ZIP_ATTR_ARCHIVE;
    if (hidden)
        a |= ZIP_ATTR_HIDDEN;
    if (readOnly)
        a |= ZIP_ATTR_READONLY;
    if (system)
        a |= ZIP_ATTR_SYSTEM;
    return a;
}

// ZIP stores multi-byte integers little-endian; le16 below reads the 2-byte ones the same way.
std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

unsigned le16(const unsigned char* p) { return p[0] | unsigned(p[1]) << 8; }

// A block of an extra field: where its data starts and the length its header gives.
struct ExtraBlock {
    // Offset of the block's data from the start of the extra field given to findExtraBlock.
    std::size_t data;
    // Taken from the block header as it stands, so it can reach past the field; the callers bound
    // their reads themselves.
    std::size_t size;
};

// The first block with the header id among the len bytes of an extra field.
std::optional<ExtraBlock> findExtraBlock(const unsigned char* extra, std::size_t len, unsigned id)
{
    // Each block is a 2-byte id and a 2-byte data length followed by the data, so the scan steps
    // by 4 plus that length and stops once fewer than 4 bytes are left for a header.
    for (std::size_t pos = 0; pos + 4 <= len; pos += 4 + le16(&extra[pos + 2])) {
        if (le16(&extra[pos]) == id)
            return ExtraBlock { pos + 4, le16(&extra[pos + 2]) };
    }
    return std::nullopt;
}

// The signed widening keeps times before 1970 right: t of -1 gives one second's worth of ticks
// less than t of 0.
std::uint64_t unixToFileTime(std::int32_t t)
{
    return (static_cast<std::uint64_t>(static_cast<std::int64_t>(t) + std::int64_t(kUnixEpochSeconds)))
        * kTicksPerSecond;
}

// The extended-timestamp block ("UT"): flags, then mtime, atime, ctime as flagged.
void applyExtendedTimestamp(const std::vector<unsigned char>& extra, ZipEntry& e)
{
    const std::size_t len = extra.size();
    // The id is the two letters read as a little-endian 16-bit value.
    const std::optional<ExtraBlock> block = findExtraBlock(extra.data(), len, 'U' | 'T' << 8);
    // With no room even for the flags byte the DOS times stay as they are.
    if (!block || block->data >= len)
        return;
    const unsigned flags = extra[block->data];
    std::size_t t = block->data + 1;
    // Flag bit 0 selects the modification time, bit 1 the access time and bit 2 the creation time,
    // stored in that order.
    std::uint64_t* fields[] = { &e.lastWriteTime, &e.lastAccessTime, &e.creationTime };
    for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1u << bit)))
            continue;
        // A flagged time cut off by the end of the field leaves that field at the DOS time.
        if (t + 4 <= len)
            *fields[bit] = unixToFileTime(static_cast<std::int32_t>(le32(&extra[t])));
        t += 4;
    }
}

// Splits on '/' only; extractToTarget converts backslashes through ZipTargetPath first, so ".."
// between either kind of separator is caught.
bool hasParentComponent(const QString& path)
{
    const auto parts = QStringView(path).split(u'/');
    return std::any_of(parts.begin(), parts.end(), [](QStringView s) { return s == u".."; });
}

// Backslashes become slashes, then QFile::encodeName gives the bytes the system calls take.
QByteArray osPath(const QString& path) { return QFile::encodeName(ZipTargetPath(path)); }

// Makes base when it is missing, then each parent of folder from the top down, then folder itself,
// all by mkdir with mode 0777 under the umask; mkdir failures are ignored and show up later when
// the file cannot be opened. Example: base "/r/" and folder "a/b/" recurse down to "a", create
// "/r/a" and "/r/a/b", and find "/r/a/b/" already there.
void ensureDirectory(const QString* base, const QString& folder)
{
    if (base && !base->isEmpty()) {
        struct stat st;
        if (stat(osPath(*base).constData(), &st) != 0)
            mkdir(osPath(*base).constData(), 0777);
    }
    if (folder.isEmpty())
        return;
    qsizetype last = std::max(folder.lastIndexOf(u'/'), folder.lastIndexOf(u'\\'));
    // A separator at index 0 means nothing above it is left to create, which stops the recursion
    // at a leading slash.
    if (last != 0)
        ensureDirectory(base, last < 0 ? QString() : folder.left(last));
    const QByteArray path = osPath(base ? *base + folder : folder);
    struct stat st;
    if (stat(path.constData(), &st) != 0)
        mkdir(path.constData(), 0777);
}

// Creates or truncates the target without following a symlink planted at its name, and only
// when it is a plain file with a single link (a hard link would let us overwrite another file).
int createTarget(const QString& path, DWORD attributes)
{
    const bool readOnly = attributes & ZIP_ATTR_READONLY;
    const QByteArray p = osPath(path);
    // O_NONBLOCK keeps a FIFO at the name from hanging the open, and it is cleared once the target
    // is known to be a plain file. O_TRUNC is left out so that nothing is truncated before the
    // checks below pass.
    int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    readOnly ? 0444 : 0666);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1 || ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    // The mode given to open applies only to a new file, so an existing writable one loses all its
    // write bits here while keeping the others; the descriptor already open for writing can still
    // write.
    if (readOnly && (st.st_mode & 0222))
        fchmod(fd, st.st_mode & 07555);
    return fd;
}

// Loops over partial writes and retries after EINTR; a write of zero bytes counts as failure so
// that the loop cannot spin.
bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A file time of 0 means no time is known, and UTIME_OMIT leaves that time of the file unchanged.
timespec toTimespec(std::uint64_t fileTime)
{
    timespec ts {};
    if (fileTime == 0) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    const std::int64_t ticks = static_cast<std::int64_t>(fileTime) - std::int64_t(kUnixEpochSeconds * kTicksPerSecond);
    std::int64_t sec = ticks / std::int64_t(kTicksPerSecond);
    std::int64_t rem = ticks % std::int64_t(kTicksPerSecond);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Example:
    // ticks -5 give sec 0 and rem -5, corrected to sec -1 and 999999500 nanoseconds.
    if (rem < 0) {
        rem += kTicksPerSecond;
        --sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rem * 100);
    return ts;
}

void setTimes(int fd, const ZipEntry& e)
{
    // Linux has no settable creation time.
    const timespec times[2] = { toTimespec(e.lastAccessTime), toTimespec(e.lastWriteTime) };
    // futimens takes the access time first and the modification time second; a failure is ignored.
    futimens(fd, times);
}

// Checks both separators, although ZipTargetPath has already turned backslashes into slashes.
bool isAbsolute(const QString& t) { return !t.isEmpty() && isSeparator(t[0]); }

} // namespace

// On any failure returns null and stores ZIP_ERR_OPEN in code when code is given; on success
// stores ZIP_OK.
ZipFile* ZipFileOpen(const wchar_t* path, DWORD* code)
{
    auto fail = [code]() -> ZipFile* {
        if (code)
            *code = ZIP_ERR_OPEN;
        return nullptr;
    };
    if (!path)
        return fail();
    const QByteArray p = QFile::encodeName(QString::fromWCharArray(path));
    // Non-blocking so that a FIFO at the path cannot hang the open.
    int fd = ::open(p.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail();
    struct stat st;
    int fl = fcntl(fd, F_GETFL);
    // Only a regular file is accepted, and O_NONBLOCK is cleared so that later reads block
    // normally.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return fail();
    }
    auto* f = new ZipFile;
    f->handle = fd;
    // A descriptor fresh from open sits at offset 0. The record counts as seekable only when lseek
    // works and the position fits in 32 bits.
    off_t pos = lseek(fd, 0, SEEK_CUR);
    f->seekable = pos >= 0 && pos <= off_t(UINT32_MAX);
    f->initialOffset = f->seekable ? static_cast<DWORD>(pos) : 0;
    f->position = f->initialOffset;
    f->readError = false;
    // The record owns the descriptor, and ioClose closes it with the record.
    f->closeOnRelease = true;
    if (code)
        *code = ZIP_OK;
    return f;
}

namespace {

// Reads shorter than this go through a window of this size; longer ones go straight into the
// caller's buffer.
constexpr std::size_t kReadAhead = 4096;

// Reads up to size bytes at the file's position, through the read-ahead window when the
// request is small. Returns the bytes read; sets the read-error flag on a failed read.
std::size_t readAt(ZipFile* file, char* out, std::size_t size)
{
    // Example: with no window, a read of 30 bytes at 1000 fills the window from 1000, goes round
    // the loop and copies 30 bytes out of it; a following read of 30 at 1030 is served from the
    // window with no system call.
    const int fd = static_cast<int>(file->handle);
    std::size_t got = 0;
    while (got < size) {
        const std::uint64_t pos = file->position;
        // Requests that start inside the window are served from it first.
        if (pos >= file->aheadStart && pos < file->aheadStart + file->ahead.size()) {
            const std::size_t from = static_cast<std::size_t>(pos - file->aheadStart);
            const std::size_t n = std::min(size - got, file->ahead.size() - from);
            std::memcpy(out + got, file->ahead.data() + from, n);
            got += n;
            file->position += n;
            continue;
        }
        // The core goes on reading a record's fields after it has found it broken.
        if (pos >= file->knownEnd || pos > static_cast<std::uint64_t>(INT64_MAX))
            break;
        const std::size_t rest = size - got;
        ssize_t n;
        if (rest >= kReadAhead) {
            n = pread(fd, out + got, rest, static_cast<off_t>(pos));
        } else {
            file->ahead.resize(kReadAhead);
            n = pread(fd, file->ahead.data(), kReadAhead, static_cast<off_t>(pos));
            // The window shrinks to what was read; after an error it is empty.
            file->ahead.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            file->aheadStart = pos;
            // A short fill means the file ends at pos plus n.
            if (n >= 0 && static_cast<std::size_t>(n) < kReadAhead)
                file->knownEnd = pos + static_cast<std::uint64_t>(n);
            // Goes round so that the copy from the fresh window happens in the branch above.
            if (n > 0)
                continue;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            file->readError = true;
            break;
        }
        // End of file reached exactly at pos.
        if (n == 0) {
            file->knownEnd = pos;
            break;
        }
        got += static_cast<std::size_t>(n);
        file->position += static_cast<std::uint64_t>(n);
    }
    return got;
}

// For files that cannot seek: reads in order and leaves position alone, so neither seeks nor
// overlays apply.
std::size_t readStream(ZipFile* file, char* out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(static_cast<int>(file->handle), out + got, size - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            file->readError = true;
            break;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Called before the core is moved onto another entry, so that the next read goes to the file
// instead of to bytes or an end learned earlier.
void dropReadAhead(ZipFile* file)
{
    if (file) {
        file->ahead.clear();
        file->knownEnd = UINT64_MAX;
    }
}

// Reads at an absolute offset and puts position back, so the core's own position is not disturbed;
// the result is shorter when the file ends first.
std::vector<unsigned char> bytesAt(ZipFile* file, std::uint64_t at, std::size_t size)
{
    const std::uint64_t position = file->position;
    file->position = at;
    std::vector<unsigned char> out(size);
    out.resize(readAt(file, reinterpret_cast<char*>(out.data()), size));
    file->position = position;
    return out;
}

// Reads the core's record of its current entry. Where the record's 32-bit sizes or local
// header offset say 0xFFFFFFFF, the values come from its zip64 field (header id 1: the
// uncompressed size, the compressed size, the offset, each only when its field says so).
// Debian's core does not take them from there on 64-bit Linux, so the values that fit in
// 32 bits are also put where the core reads the record and it reads the record again: its
// local header offset, end of data and CRC check then agree with the reader's sizes.
bool readCurrentInfo(unzFile core, ZipFile* file, unz_file_info64& info, char* name, uLong nameSize)
{
    if (unzGetCurrentFileInfo64(core, &info, name, nameSize, nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    // Where the core last seeked with SEEK_SET; the checks below confirm that it is the start of
    // the current central record.
    const std::uint64_t at = file->seekedTo;
    const std::size_t extraAt = kCentralRecordSize + info.size_filename;
    const std::vector<unsigned char> raw = bytesAt(file, at, extraAt + info.size_file_extra);
    std::vector<unsigned char> seen = raw;
    overlayFields(*file, at, seen.data(), seen.size());
    // Only a record that reads as the core has it is the core's current one.
    if (raw.size() != extraAt + info.size_file_extra || le32(&seen[0]) != 0x02014b50
        || le32(&seen[16]) != info.crc || le32(&seen[20]) != info.compressed_size
        || le32(&seen[24]) != info.uncompressed_size || le16(&seen[28]) != info.size_filename
        || le16(&seen[30]) != info.size_file_extra)
        return true;

    const std::size_t end = raw.size();
    // Only the central extra field is searched, starting right after the name.
    const std::optional<ExtraBlock> block = findExtraBlock(raw.data() + extraAt, end - extraAt, 0x0001);
    if (!block)
        return true;
    std::size_t value = extraAt + block->data;
    const std::size_t valuesEnd = std::min(end, value + block->size);
    // The central record offsets of the uncompressed size, the compressed size and the local
    // header offset; the loop visits them in the order the zip64 block stores its values.
    constexpr std::size_t kUncompressed = 24, kCompressed = 20, kOffset = 42;
    bool taken = false;
    for (const std::size_t field : { kUncompressed, kCompressed, kOffset }) {
        if (le32(&raw[field]) != 0xFFFFFFFF)
            continue;
        // A zip64 block too short for a value stops here, and the rest keep what the core read.
        if (value + 8 > valuesEnd)
            break;
        const std::uint64_t v = le32(&raw[value]) | std::uint64_t(le32(&raw[value + 4])) << 32;
        value += 8;
        if (field == kUncompressed)
            info.uncompressed_size = v;
        else if (field == kCompressed)
            info.compressed_size = v;
        // Only values below 0xFFFFFFFF fit in the 32-bit slot, and emplace fails for a slot stored
        // before, so a repeated read does not reposition the core again. Example: a compressed
        // size of 5000 written as 0xFFFFFFFF is stored at at + 20; 0x100000000 only updates info.
        if (v < 0xFFFFFFFF && file->fieldValues.emplace(at + field, std::uint32_t(v)).second)
            taken = true;
    }
    unz64_file_pos pos {};
    // Getting the core's position and going back to it makes the core read the record again, this
    // time through the overlay.
    return !taken || (unzGetFilePos64(core, &pos) == UNZ_OK && unzGoToFilePos64(core, &pos) == UNZ_OK);
}

} // namespace

// Returns whole items: with size 4 and count 3, ten bytes read give 2, and the short read sets the
// error flag.
unsigned ZipFileRead(void* buffer, unsigned size, unsigned count, ZipFile* file)
{
    if (!file || !buffer || size == 0 || count == 0)
        return 0;
    const std::size_t want = std::size_t(size) * count;
    char* out = static_cast<char*>(buffer);
    const std::size_t got = file->seekable ? readAt(file, out, want) : readStream(file, out, want);
    // The core's byte readers take a read at the end of the file for success with a value
    // of zero unless the error test says otherwise, so a short read counts as failed.
    if (got < want)
        file->readError = true;
    return static_cast<unsigned>(got / size);
}

// The date holds years since 1980 in its top 7 bits, the month in 4 and the day in 5; the time
// holds hours in 5 bits, minutes in 6 and seconds halved in 5. Example: 0x4867 and 0x528F give
// 2016-03-07 10:20:30. An impossible value gives 0, which toTimespec treats as no time.
std::uint64_t ZipDosDateToFileTime(WORD dosDate, WORD dosTime)
{
    static constexpr int daysIn[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    const int year = (dosDate >> 9) + 1980;
    const int month = (dosDate >> 5) & 0x0F;
    const int day = dosDate & 0x1F;
    const int hour = dosTime >> 11;
    const int minute = (dosTime >> 5) & 0x3F;
    const int second = (dosTime & 0x1F) * 2;
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59)
        return 0;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays = daysIn[month - 1] + (month == 2 && leap ? 1 : 0);
    if (day < 1 || day > monthDays)
        return 0;
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide from the local time zone whether daylight saving time applies.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return 0;
    return (static_cast<std::uint64_t>(t) + kUnixEpochSeconds) * kTicksPerSecond;
}

// A null folder only makes sure that base exists; a null base makes folder relative to the current
// directory.
void EnsureDirectory(const wchar_t* base, const wchar_t* folder)
{
    const QString f = folder ? QString::fromWCharArray(folder) : QString();
    if (base) {
        const QString b = QString::fromWCharArray(base);
        ensureDirectory(&b, f);
    } else {
        ensureDirectory(nullptr, f);
    }
}

ZipReader::ZipReader() = default;

ZipReader::~ZipReader() { Close(); }

// The current directory is captured here, with a trailing separator, as the root for relative
// targets of later extractions.
DWORD ZipReader::Open(const wchar_t* path)
{
    // Fails while an archive or an entry is still open; the caller must Close first.
    if (m_core || m_openEntry != -1)
        return ZIP_ERR_BUSY;
    m_rootFolder = QDir::currentPath();
    if (!m_rootFolder.endsWith(u'/') && !m_rootFolder.endsWith(u'\\'))
        m_rootFolder += u'/';
    DWORD code = ZIP_OK;
    ZipFile* file = ZipFileOpen(path, &code);
    if (!file)
        return code;
    zlib_filefunc64_def def = fileFunctions();
    // The core calls our open function with this "path" and frees the record through
    // our close function, also when it refuses the archive.
    unzFile core = unzOpen2_64(file, &def);
    // Once unzOpen2_64 has been called the record belongs to the core, which frees it through
    // ioClose, so nothing is freed here on failure.
    if (!core)
        return ZIP_ERR_OPEN;
    m_core = core;
    m_file = file;
    m_currentEntry = -1;
    m_cachedIndex = -1;
    return ZIP_OK;
}

// Gives 0 when no archive is open or the query fails, and clamps counts above INT_MAX.
int ZipReader::entryCount() const
{
    unz_global_info64 gi {};
    if (!m_core || unzGetGlobalInfo64(m_core, &gi) != UNZ_OK)
        return 0;
    return static_cast<int>(std::min<ZPOS64_T>(gi.number_entry, INT_MAX));
}

// Closing here discards the CRC result of a partly read entry.
void ZipReader::closeOpenEntry()
{
    if (m_openEntry != -1 && m_core)
        unzCloseCurrentFile(m_core);
    m_openEntry = -1;
}

// The core only steps forward one entry at a time, so reaching an earlier index restarts from the
// first entry: at entry 5, index 3 takes one rewind and three steps. A failure sets m_currentEntry
// to -1 so that the next call restarts.
DWORD ZipReader::positionOn(int index)
{
    if (m_currentEntry < 0 || index < m_currentEntry) {
        if (unzGoToFirstFile(m_core) != UNZ_OK) {
            m_currentEntry = -1;
            return ZIP_ERR_OPEN;
        }
        m_currentEntry = 0;
    }
    while (m_currentEntry < index) {
        if (unzGoToNextFile(m_core) != UNZ_OK) {
            m_currentEntry = -1;
            return ZIP_ERR_OPEN;
        }
        ++m_currentEntry;
    }
    return ZIP_OK;
}

// Index -1 gives an empty entry whose index is the entry count. Any entry still open for memory
// extraction is closed first, even when the answer comes from the cache.
DWORD ZipReader::GetEntry(int index, ZipEntry* out)
{
    if (!m_core || !out)
        return ZIP_ERR_ARGUMENT;
    const int count = entryCount();
    if (index < -1 || index >= count)
        return ZIP_ERR_ARGUMENT;
    closeOpenEntry();
    if (index != -1 && index == m_cachedIndex) {
        *out = m_cachedEntry;
        return ZIP_OK;
    }
    if (index == -1) {
        *out = ZipEntry {};
        out->index = count;
        return ZIP_OK;
    }
    dropReadAhead(m_file);
    if (DWORD code = positionOn(index))
        return code;

    unz_file_info64 info {};
    char name[ZIP_MAX_PATH] = {};
    if (!readCurrentInfo(m_core, m_file, info, name, sizeof name))
        return ZIP_ERR_OPEN;
    // The name buffer holds 260 bytes with its terminator; a longer name would be cut.
    if (info.size_filename >= ZIP_MAX_PATH)
        return ZIP_ERR_ARGUMENT;

    // Opening raw runs the core's local header check and gives us the local extra field
    // without starting an inflate.
    if (unzOpenCurrentFile2(m_core, nullptr, nullptr, 1) != UNZ_OK)
        return ZIP_ERR_LOCAL_HEADER;
    // With no buffer the call returns the length of the local extra field.
    const int extraLength = unzGetLocalExtrafield(m_core, nullptr, 0);
    std::vector<unsigned char> extra(static_cast<std::size_t>(std::max(extraLength, 0)));
    if (extraLength < 0
        || (extraLength > 0 && unzGetLocalExtrafield(m_core, extra.data(), unsigned(extraLength)) != extraLength)) {
        unzCloseCurrentFile(m_core);
        return ZIP_ERR_LOCAL_EXTRA;
    }
    // Where the entry's data begins, right after its local header.
    const std::uint64_t dataAt = unzGetCurrentFileZStreamPos64(m_core);
    unzCloseCurrentFile(m_core);
    const std::uint64_t headerLength = kLocalHeaderSize + info.size_filename + std::uint64_t(extraLength);
    std::uint64_t dataEnd;
    // A sum past 64 bits is held at UINT64_MAX so that the claim still covers to the end.
    if (__builtin_add_overflow(dataAt, info.compressed_size, &dataEnd))
        dataEnd = UINT64_MAX;
    // The claim spans from the local header to the end of the compressed data; bytes already
    // claimed by another entry give ZIP_ERR_OVERLAP.
    if (!claimBytes(index, dataAt - std::min(dataAt, headerLength), dataEnd))
        return ZIP_ERR_OVERLAP;

    ZipEntry e {};
    unz64_file_pos pos {};
    // The core's own entry number when it can give one, otherwise the requested index.
    e.index = unzGetFilePos64(m_core, &pos) == UNZ_OK ? static_cast<int>(pos.num_of_file) : index;
    // strnlen stops the name at an embedded NUL.
    const auto nameBytes = QByteArrayView(name, qsizetype(strnlen(name, info.size_filename)));
    // The name is decoded, cut to kMaxText characters, then stripped of drive, leading separators
    // and parent steps.
    const QString cleaned = cleanEntryName(QString::fromUtf8(nameBytes).left(kMaxText));
    cleaned.toWCharArray(e.name);
    e.name[std::min<qsizetype>(cleaned.size(), kMaxText)] = L'\0';
    e.attributes = attributesOf(info);
    // The upper 16 bits of dosDate hold the date and the lower 16 the time.
    const std::uint64_t dos = ZipDosDateToFileTime(WORD(info.dosDate >> 16), WORD(info.dosDate & 0xFFFF));
    // All three times start from the DOS time; an extended-timestamp block then replaces those it
    // carries.
    e.lastAccessTime = e.creationTime = e.lastWriteTime = dos;
    applyExtendedTimestamp(extra, e);
    // A size beyond 32 bits reads as the largest one, never as its low bits.
    e.compressedSize = static_cast<DWORD>(std::min<std::uint64_t>(info.compressed_size, UINT32_MAX));
    e.uncompressedSize = static_cast<DWORD>(std::min<std::uint64_t>(info.uncompressed_size, UINT32_MAX));

    *out = e;
    // Only the last entry read is cached, which lets extractToTarget call GetEntry without the
    // core moving.
    m_cachedEntry = e;
    m_cachedIndex = index;
    return ZIP_OK;
}

// Takes the bytes of record index for it, unless a record read before it has some of them.
bool ZipReader::claimBytes(int index, std::uint64_t start, std::uint64_t end)
{
    // The claims do not overlap, so of those that start before end only the last can reach
    // past start.
    auto next = m_claims.lower_bound(end);
    // Example: with a claim [0,100) for entry 0, entry 1 asking for [50,200) finds that claim
    // before 200, sees it reach past 50 and is refused.
    if (next != m_claims.begin()) {
        const auto& [at, claim] = *std::prev(next);
        // An overlapping claim passes only when it is this entry's own claim at the same start, so
        // rereading an entry after the cache moved on still works.
        if (claim.end > start)
            return claim.index == index && at == start;
    }
    m_claims.emplace(start, Claim { end, index });
    return true;
}

// A null target or an unknown kind is refused before any work; memory targets may be read in
// pieces over several calls.
DWORD ZipReader::ExtractEntry(int index, void* target, unsigned length, int kind)
{
    if (!m_core)
        return ZIP_ERR_ARGUMENT;
    if (kind != ZIP_TARGET_HANDLE && kind != ZIP_TARGET_FILE && kind != ZIP_TARGET_MEMORY)
        return ZIP_ERR_ARGUMENT;
    if (!target)
        return ZIP_ERR_ARGUMENT;
    if (kind == ZIP_TARGET_MEMORY)
        return extractToMemory(index, target, length);
    return extractToTarget(index, target, kind);
}

// Opens the entry the core is positioned on for reading its data.
DWORD ZipReader::openCurrentEntry()
{
    unz_file_info64 info {};
    if (!readCurrentInfo(m_core, m_file, info, nullptr, 0))
        return ZIP_ERR_OPEN;
    // Without a password the core would hand out the cipher text as data.
    if (info.flag & 1)
        return ZIP_ERR_PASSWORD;
    // Other methods would come out raw, still compressed.
    if (info.compression_method != 0 && info.compression_method != Z_DEFLATED)
        return ZIP_ERR_DATA;
    if (unzOpenCurrentFile(m_core) != UNZ_OK)
        return ZIP_ERR_DATA;
    return ZIP_OK;
}

// The entry stays open between calls with the same index, so each call continues where the last
// one stopped. Example: a 10-byte entry read into 4-byte buffers gives ZIP_ERR_MORE_DATA twice,
// then ZIP_OK after the last 2 bytes pass the CRC check.
DWORD ZipReader::extractToMemory(int index, void* buffer, unsigned length)
{
    if (m_openEntry == -1 || index != m_openEntry) {
        closeOpenEntry();
        if (index < 0 || index >= entryCount())
            return ZIP_ERR_ARGUMENT;
        dropReadAhead(m_file);
        if (DWORD code = positionOn(index))
            return code;
        if (DWORD code = openCurrentEntry())
            return code;
        m_openEntry = index;
    }

    char* out = static_cast<char*>(buffer);
    unsigned remaining = length;
    while (remaining > 0) {
        // Chunks stay at or below 1 GiB so that the byte count fits the int the core returns.
        const unsigned chunk = std::min(remaining, 1u << 30);
        const int n = unzReadCurrentFile(m_core, out, chunk);
        if (n < 0) {
            closeOpenEntry();
            return n == kCoreBadPassword ? ZIP_ERR_PASSWORD : ZIP_ERR_DATA;
        }
        out += n;
        remaining -= static_cast<unsigned>(n);
        if (static_cast<unsigned>(n) < chunk)
            break;
    }
    if (unzeof(m_core) == 1) {
        // Closing checks the CRC of the whole entry.
        const int crc = unzCloseCurrentFile(m_core);
        m_openEntry = -1;
        return crc == UNZ_OK ? ZIP_OK : ZIP_ERR_DATA;
    }
    // The buffer filled before the data ended; the entry stays open for the next call.
    if (remaining == 0 && length > 0)
        return ZIP_ERR_MORE_DATA;
    // Nothing was read, or the data ended before the size the archive announced.
    closeOpenEntry();
    return ZIP_ERR_DATA;
}

DWORD ZipReader::extractToTarget(int index, void* target, int kind)
{
    // Positions the core before GetEntry because a cached GetEntry returns without moving it, and
    // copyEntryTo reads whatever entry the core is on.
    closeOpenEntry();
    if (index < 0 || index >= entryCount())
        return ZIP_ERR_ARGUMENT;
    dropReadAhead(m_file);
    if (DWORD code = positionOn(index))
        return code;
    ZipEntry entry;
    if (DWORD code = GetEntry(index, &entry))
        return code;

    if (kind == ZIP_TARGET_HANDLE) {
        const HANDLE h = reinterpret_cast<HANDLE>(target);
        // A directory entry writes nothing to a descriptor and still counts as success.
        if (entry.attributes & ZIP_ATTR_DIRECTORY)
            return ZIP_OK;
        // F_GETFL fails on a number that is not an open descriptor.
        if (h < 0 || h > INT_MAX || fcntl(static_cast<int>(h), F_GETFL) == -1)
            return ZIP_ERR_OPEN;
        return copyEntryTo(static_cast<int>(h), entry);
    }

    const QString t = ZipTargetPath(QString::fromWCharArray(static_cast<const wchar_t*>(target)));
    // No drives here, and a target must not climb out of the folder it names.
    if (t.size() > kMaxText || (t.size() >= 2 && t[1] == u':') || hasParentComponent(t))
        return ZIP_ERR_ARGUMENT;
    const bool absolute = isAbsolute(t);
    if (entry.attributes & ZIP_ATTR_DIRECTORY) {
        // Relative targets are checked with the root folder in front, since that is the path that
        // gets created.
        if (!absolute && m_rootFolder.size() + t.size() > kMaxText)
            return ZIP_ERR_ARGUMENT;
        ensureDirectory(absolute ? nullptr : &m_rootFolder, t);
        return ZIP_OK;
    }
    // The folder part includes the last slash; with no slash it is empty and only the root is
    // ensured.
    const qsizetype cut = t.lastIndexOf(u'/') + 1;
    const QString folder = t.left(cut);
    // Relative targets are joined to the folder current when the archive was opened, not the
    // current one now.
    const QString path = absolute ? t : m_rootFolder + t;
    if (path.size() > kMaxText)
        return ZIP_ERR_ARGUMENT;
    ensureDirectory(absolute ? nullptr : &m_rootFolder, folder);
    const int fd = createTarget(path, entry.attributes);
    if (fd < 0)
        return ZIP_ERR_OPEN;
    const DWORD result = copyEntryTo(fd, entry);
    ::close(fd);
    return result;
}

// Reads until the core reports the end of the entry. Zero bytes before the end means the data
// stopped short. The entry is always closed, but its CRC result counts only after a complete read,
// and only then are the file times set.
DWORD ZipReader::copyEntryTo(int fd, const ZipEntry& entry)
{
    if (DWORD code = openCurrentEntry())
        return code;
    // Allocated on the first copy and kept for the reader's lifetime.
    if (!m_copyBuffer)
        m_copyBuffer = std::make_unique<char[]>(kCopyBufferSize);

    DWORD result = ZIP_OK;
    bool ended = false;
    for (;;) {
        const int n = unzReadCurrentFile(m_core, m_copyBuffer.get(), kCopyBufferSize);
        if (n < 0) {
            result = n == kCoreBadPassword ? ZIP_ERR_PASSWORD : ZIP_ERR_DATA;
            break;
        }
        if (n > 0 && !writeAll(fd, m_copyBuffer.get(), static_cast<std::size_t>(n))) {
            result = ZIP_ERR_WRITE;
            break;
        }
        if (unzeof(m_core) == 1) {
            ended = true;
            break;
        }
        if (n == 0) {
            result = ZIP_ERR_DATA;
            break;
        }
    }
    const int closed = unzCloseCurrentFile(m_core);
    if (ended) {
        if (closed != UNZ_OK)
            return ZIP_ERR_DATA;
        setTimes(fd, entry);
    }
    return result;
}

// Can be called with nothing open and is also called by the destructor. m_file is dropped because
// the core's close freed it, and the claims are cleared so that a later Open starts afresh.
DWORD ZipReader::Close()
{
    closeOpenEntry();
    if (m_core) {
        unzClose(m_core);
        m_core = nullptr;
        m_file = nullptr;
    }
    m_cachedIndex = -1;
    m_currentEntry = -1;
    m_claims.clear();
    return ZIP_OK;
}

void ZipReader::Destroy() { delete this; }

// A reader that fails to open is destroyed and null is returned; kind 1 marks a reader handle,
// which each function below checks.
ZipHandle* ZipOpen(const wchar_t* path)
{
    auto* reader = new ZipReader;
    if (reader->Open(path) != ZIP_OK) {
        reader->Destroy();
        return nullptr;
    }
    return new ZipHandle { 1, reader };
}

DWORD ZipGetEntry(ZipHandle* zip, int index, ZipEntry* out)
{
    if (!zip || zip->kind != 1)
        return ZIP_ERR_HANDLE;
    return zip->reader->GetEntry(index, out);
}

DWORD ZipExtractToMemory(ZipHandle* zip, int index, void* buffer, unsigned length)
{
    if (!zip || zip->kind != 1)
        return ZIP_ERR_HANDLE;
    return zip->reader->ExtractEntry(index, buffer, length, ZIP_TARGET_MEMORY);
}

// A null handle gives ZIP_ERR_ARGUMENT here, while the other wrappers give ZIP_ERR_HANDLE; a null
// path is refused inside ExtractEntry.
DWORD ZipExtractToFile(ZipHandle* zip, int index, const wchar_t* path)
{
    if (!zip)
        return ZIP_ERR_ARGUMENT;
    if (zip->kind != 1)
        return ZIP_ERR_HANDLE;
    return zip->reader->ExtractEntry(index, const_cast<wchar_t*>(path), 0, ZIP_TARGET_FILE);
}

// Frees both the reader and the handle, so the handle must not be used afterwards.
DWORD ZipClose(ZipHandle* zip)
{
    if (!zip || zip->kind != 1)
        return ZIP_ERR_HANDLE;
    zip->reader->Close();
    zip->reader->Destroy();
    delete zip;
    return ZIP_OK;
}

// The temporary wide string lives until the end of the full expression, which covers the call.
ZipHandle* ZipOpen(const QString& path) { return ZipOpen(path.toStdWString().c_str()); }

DWORD ZipExtractToFile(ZipHandle* zip, int index, const QString& path)
{
    return ZipExtractToFile(zip, index, path.toStdWString().c_str());
}

QString ZipEntryName(const ZipEntry& entry) { return QString::fromWCharArray(entry.name); }

// Turns each backslash into a slash; every path that reaches a system call passes through here.
QString ZipTargetPath(const QString& target) { return QString(target).replace(u'\\', u'/'); }
