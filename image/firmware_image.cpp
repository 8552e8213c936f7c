/*
 * Loads the firmware image, checks it, and decides how much of it to send. LoadImageFile reads
 * either a plain file into an owned buffer or the last non-empty zip entry into an unzip buffer.
 * CheckBinaryImage then scans those bytes for the BSP, stack and MMI version texts and parses
 * them. CheckSelectedFile only extracts QZ_ entries into a private temp folder. Once the target's
 * versions are known, check_stack_version and check_bsp_version compare them with the image's and
 * set the send extent and block count. m_bImageBufOwned and m_bUnzipBufOwned track which of the
 * two buffers m_pImage borrows.
 */
#include "image/firmware_image.h"

#include "image/zip_reader.h"

#include <QDateTime>
#include <QDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

// sizeof counts the terminating NUL, hence the -1.
constexpr std::size_t kTagLen = sizeof FirmwareImage::kScanTag - 1;      // 36
constexpr std::size_t kMarkerLen = sizeof FirmwareImage::kMmiMarker - 1;  // 7
// A scan position p is tested only while p + 38 <= size.
constexpr std::uint64_t kScanTail = 38;

QString latin1(const char* s)
{
    // At most 256 bytes are read, up to the first NUL, so a full buffer without a NUL is still
    // bounded.
    return QString::fromLatin1(s, static_cast<qsizetype>(strnlen(s, 256)));
}

const char* passFail(bool ok) { return ok ? "pass" : "fail"; }

// The file name as the "QZ_" rule sees it: behind the last separator of either kind.
QString fileNameOf(const QString& path)
{
    // max picks whichever separator comes last. With neither, both indexes are -1 and mid(0) keeps
    // the whole path; "a/b\QZ_x.bin" gives "QZ_x.bin".
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

bool startsWithQz(const QString& name) { return name.startsWith(QLatin1String("QZ_"), Qt::CaseSensitive); }

QByteArray withoutTrailingSlashes(const QString& path)
{
    QByteArray p = QFile::encodeName(path);
    // A lone "/" is kept: "/tmp//" becomes "/tmp", and "/" stays "/".
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    return p;
}

// A real folder (not a link) owned by us.
bool isOwnFolder(const QByteArray& path)
{
    struct stat st;
    // lstat does not follow links, so a link to a folder fails this test.
    return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// A real folder of ours that nobody else may enter or write.
bool isPrivateFolder(const QByteArray& path)
{
    struct stat st;
    // All of the 077 bits must be clear (no group or other access), and this user must be able to
    // write into and enter the folder.
    return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()
        && (st.st_mode & 077) == 0 && access(path.constData(), W_OK | X_OK) == 0;
}

// A folder in which nobody else can rename or replace what we make there: ours or root's,
// and writable by nobody else unless sticky.
bool isSafeParent(const QByteArray& path)
{
    struct stat st;
    // stat follows links, so a linked parent is judged by its target. 022 clear means neither
    // group nor others can write; otherwise the sticky bit limits renaming to the entries' owners.
    return stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && (st.st_uid == geteuid() || st.st_uid == 0) && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX));
}

// A folder named prefix + six random characters, made 0700 once and kept for the run, so
// that the next pre-check empties the root it left there.
QString freshPrivateFolder(const QString& prefix)
{
    // made caches the folder for the process. It is reused only while it has the prefix, exactly
    // six more characters, and still passes isPrivateFolder.
    static QString made;
    if (made.startsWith(prefix) && made.size() == prefix.size() + 6
        && isPrivateFolder(QFile::encodeName(made)))
        return made;
    QByteArray name = QFile::encodeName(prefix) + "XXXXXX";
    // mkdtemp replaces the six X's and creates the folder with mode 0700; on failure the result is
    // empty.
    if (!mkdtemp(name.data()))
        return {};
    made = QFile::decodeName(name);
    return made;
}

// Errors, such as an existing folder, are ignored; CheckSelectedFile checks ownership afterwards.
void makeFolder(const QString& path) { mkdir(withoutTrailingSlashes(path).constData(), 0700); }

// A buffer for a whole image, freed with delete[]. Fresh pages otherwise fault in one at
// a time, which on some (virtual) machines costs many times the read itself: ask for huge
// pages and populate the buffer in one call. Kernels without these hints ignore them.
BYTE* allocImage(std::uint64_t size)
{
    // At least one byte is asked for, so a zero-size image still gets a buffer; nothrow turns a
    // failed allocation into null.
    BYTE* p = new (std::nothrow) BYTE[std::max<std::uint64_t>(size, 1)];
    constexpr std::uintptr_t kPage = 4096;
    // Only buffers of 16 pages or more are advised, and only over the whole pages inside them. For
    // example, p = 0x1010 and size 0x20000 give from = 0x2000 and to = 0x21000. The madvise
    // results are ignored.
    if (p && size >= 16 * kPage) {
        const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
        const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + size) & ~(kPage - 1);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
    return p;
}

// Empties the folder open as dfd (which this call closes), descending only into real
// folders; links and other entries are unlinked where they stand.
void emptyFolder(int dfd)
{
    // On success, fdopendir takes over dfd and closedir closes it; on failure, dfd is closed by
    // hand.
    DIR* d = fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
            continue;
        struct stat st;
        // With AT_SYMLINK_NOFOLLOW, a link to a folder is seen as a link and unlinked, never
        // descended into.
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry has turned into a link since fstatat. A
            // failed open leaves the folder's contents, and the rmdir that follows then fails.
            const int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                emptyFolder(sub);
            unlinkat(dirfd(d), name, AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(d), name, 0);
        }
    }
    closedir(d);
}

}  // namespace

FirmwareImage::~FirmwareImage()
{
    ClosePlainImage();
    FreeUnzipBuf();
}

BYTE* FirmwareImage::AllocImageBuffer(std::uint64_t size) { return allocImage(size); }

// Only an owned unzip buffer is freed. If m_pImage points at it, the image pointers are cleared
// first so that nothing keeps the freed address.
void FirmwareImage::FreeUnzipBuf()
{
    if (!m_bUnzipBufOwned)
        return;
    if (m_pImage == m_pUnzipBuf) {
        m_pImage = nullptr;
        m_pImageCursor = nullptr;
    }
    delete[] m_pUnzipBuf;
    m_pUnzipBuf = nullptr;
    m_bUnzipBufOwned = false;
    m_nUnzipSize = 0;
}

// The plain file is closed and a buffer owned through m_bImageBufOwned is freed; an unzip buffer
// in m_pImage is left to FreeUnzipBuf.
void FirmwareImage::ClosePlainImage()
{
    if (m_bImageFileOpen) {
        m_fileImage.close();
        m_bImageFileOpen = false;
    }
    if (m_bImageBufOwned) {
        delete[] m_pImage;
        m_pImage = nullptr;
        m_pImageCursor = nullptr;
        m_bImageBufOwned = false;
    }
}

void FirmwareImage::ReleaseImage()
{
    ClosePlainImage();
    FreeUnzipBuf();
}

void FirmwareImage::InitImageVariables()
{
    m_pImageCursor = nullptr;
    m_nImageSize = 0;
    m_bBootloaderIncluded = 0;
    // The unzip buffer flags are reset by freeing the buffer (ReleaseImage), never here.
    m_binaryBsp = {};
    m_targetBsp = {};
    m_zipBsp = {};
    m_binaryStack = {};
    m_targetStack = {};
    m_mmi[0] = {};
    m_mmi[1] = {};
}

void FirmwareImage::CalcBlockCount()
{
    // Blocks are 64 KiB, rounded up: 0x20000 bytes give 2 blocks, 0x20001 give 3, and 0 gives 0.
    m_nBlockCount = static_cast<std::uint32_t>((m_nImageSize >> 16) + ((m_nImageSize & 0xFFFF) ? 1 : 0));
}

// XDG_RUNTIME_DIR is preferred when it is a private folder of this user. Otherwise a per-user
// folder in the system temp folder is used, for example <tmp>/wq3850-1000 for uid 1000, and
// failing that a freshly made random one. An empty result means no base passed the checks.
QString FirmwareImage::UserTempPath()
{
    // Paths as the zip reader will write them, so that the checks see the same folders.
    const QString xdg = ZipTargetPath(QFile::decodeName(qgetenv("XDG_RUNTIME_DIR")));
    if (!xdg.isEmpty() && isPrivateFolder(QFile::encodeName(xdg)))
        return xdg;

    const QString tmp = ZipTargetPath(QDir::tempPath());
    if (!isSafeParent(QFile::encodeName(tmp)))
        return {};
    const QString dir = tmp + QStringLiteral("/wq3850-") + QString::number(geteuid());
    const QByteArray p = QFile::encodeName(dir);
    // A folder of ours from an earlier run is made private again if it was widened.
    if ((mkdir(p.constData(), 0700) == 0 || errno == EEXIST) && isOwnFolder(p)
        && chmod(p.constData(), 0700) == 0)
        return dir;
    // Another user made it first in a shared temp folder, or left a link in its place.
    return freshPrivateFolder(dir + QLatin1Char('-'));
}

// A link is removed itself, never its target. A folder is emptied through a descriptor and then
// removed. An empty path, a missing path or any other kind of file gives FALSE.
BOOL FirmwareImage::DeleteDirectory(const QString& dir)
{
    if (dir.isEmpty())
        return FALSE;
    const QByteArray p = withoutTrailingSlashes(dir);
    struct stat st;
    if (lstat(p.constData(), &st) != 0)
        return FALSE;
    if (S_ISLNK(st.st_mode))
        return unlink(p.constData()) == 0 ? TRUE : FALSE;
    if (!S_ISDIR(st.st_mode))
        return FALSE;
    const int dfd = open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return FALSE;
    emptyFolder(dfd);
    return rmdir(p.constData()) == 0 ? TRUE : FALSE;
}

// Box 200 for the first entry of a load or pre-check that fails only: an archive can hold
// thousands, and each modal box would hold the thread that shows it.
void FirmwareImage::DisconnectOnce(bool& shown)
{
    if (!shown)
        Disconnect(IDS_WRONG_IMAGE_99);
    shown = true;
}

// Returns 0 when a box has been shown and 1 otherwise. A non-zip file is only recorded, as the old
// binary path, when it is named QZ_. A zip has each non-empty QZ_ entry extracted into a fresh
// dated folder.
int FirmwareImage::CheckSelectedFile()
{
    FreeUnzipBuf();
    Log(QStringLiteral("Open Btn press\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);

    ZipHandle* zip = ZipOpen(m_strFilePath);
    m_bZipEntryLoaded = false;

    if (!zip) {
        if (!startsWithQz(fileNameOf(m_strFilePath)))
            return 1;
        m_strOldBinaryPath = m_strFilePath;
        Log(QStringLiteral("old binary path = ") + m_strOldBinaryPath, LOG_COLOR_NORMAL, LOG_KIND_MSG);
        // With a device already found, a plain QZ_ file is refused.
        if (m_bDeviceFound) {
            Log(QStringLiteral("WM_USER_BTN_CTRLoccur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            PostBox(IDS_INCOMPATIBLE_BINARY);
            return 0;
        }
        return 1;
    }

    ZipEntry info;
    // The -1 query's index field is taken as the entry count; a failed query leaves n at 0, so the
    // loop is skipped.
    const int n = ZipGetEntry(zip, -1, &info) == ZIP_OK ? info.index : 0;
    bool wrongImageShown = false;
    for (int i = 0; i < n; ++i) {
        ZipEntry entry;
        const DWORD read = ZipGetEntry(zip, i, &entry);
        // An unreachable entry ends the scan; other read errors skip just that entry.
        if (read == ZIP_ERR_UNREACHABLE)
            break;
        if (read != ZIP_OK)
            continue;
        if (entry.compressedSize == 0 && entry.uncompressedSize == 0)
            continue;
        // Any oversize entry refuses the whole archive, whatever its name.
        if (entry.uncompressedSize > kImageLimit) {
            Log(QStringLiteral("IDS_FILE_SIZE_BIG occur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            PostBox(IDS_FILE_SIZE_BIG);
            ZipClose(zip);
            return 0;
        }
        const QString name = ZipEntryName(entry);
        if (!startsWithQz(name))
            continue;
        // With a device already found, a one-entry archive whose entry is QZ_ is refused, as a
        // plain QZ_ file is.
        if (m_bDeviceFound && n == 1) {
            Log(QStringLiteral("WM_USER_BTN_CTRLoccur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            PostBox(IDS_INCOMPATIBLE_BINARY);
            ZipClose(zip);
            return 0;
        }

        // Without a private base folder nothing is extracted: that shows as a failed
        // extraction, like a folder that cannot be made.
        const QString base = UserTempPath();
        bool extracted = false;
        if (!base.isEmpty()) {
            // The temp root is emptied and made again for each entry, so only the latest entry's
            // folder remains there. The subfolder name follows YYYYMMDD_hhmmss to the second.
            m_strTempRoot = base + QLatin1Char('/') + QLatin1String(kTempFolderName) + QLatin1Char('/');
            DeleteDirectory(m_strTempRoot);
            makeFolder(m_strTempRoot);
            const QDateTime now = QDateTime::currentDateTime();
            const QDate d = now.date();
            const QTime t = now.time();
            const QString dated = m_strTempRoot
                + QString::asprintf("%04d%02d%02d_%02d%02d%02d/", d.year(), d.month(), d.day(), t.hour(),
                                    t.minute(), t.second());
            DeleteDirectory(dated);
            makeFolder(dated);
            m_strOldBinaryPath = dated + name;
            // The extraction runs only if both folders are real folders owned by this user; a link
            // in either place leaves extracted false.
            if (isOwnFolder(withoutTrailingSlashes(m_strTempRoot)) && isOwnFolder(withoutTrailingSlashes(dated)))
                extracted = ZipExtractToFile(zip, i, m_strOldBinaryPath) == ZIP_OK;
        }
        if (extracted) {
            // A one-entry archive ends at its entry. With more entries the loop goes on, and
            // m_strOldBinaryPath ends up naming the last QZ_ entry handled.
            if (n == 1) {
                ZipClose(zip);
                return 1;
            }
        } else {
            DisconnectOnce(wrongImageShown);
            if (n == 1) {
                ZipClose(zip);
                return 0;
            }
        }
    }
    ZipClose(zip);
    return 1;
}

// Returns 1 with the image in m_pImage, its sizes set and its blocks counted, or 0 once a box has
// been posted. A zip is read into memory entry by entry; anything else is read as a plain file.
int FirmwareImage::LoadImageFile()
{
    FreeUnzipBuf();
    Log(QStringLiteral("Open Btn press\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);

    ZipHandle* zip = ZipOpen(m_strFilePath);
    m_bZipEntryLoaded = false;

    // Failures routed here post the incompatible-binary box, even after OpenImageFile or
    // CheckBinaryImage has already posted a more specific one.
    const auto failurePath = [this]() {
        Log(QStringLiteral("WM_USER_BTN_CTRLoccur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        PostBox(IDS_INCOMPATIBLE_BINARY);
        return 0;
    };

    if (!zip) {
        if (!OpenImageFile())
            return failurePath();
    } else {
        // Exactly one buffer backs the image: a plain file still held goes first.
        ClosePlainImage();
        ZipEntry info;
        const int n = ZipGetEntry(zip, -1, &info) == ZIP_OK ? info.index : 0;
        bool lastLoaded = false;
        bool wrongImageShown = false;
        // An entry that fails: box 200 when it is the first of the load; its buffer goes either way.
        const auto entryFailed = [&]() {
            DisconnectOnce(wrongImageShown);
            FreeUnzipBuf();
            lastLoaded = false;
            m_bZipEntryLoaded = false;
        };
        for (int i = 0; i < n; ++i) {
            ZipEntry entry;
            const DWORD read = ZipGetEntry(zip, i, &entry);
            if (read != ZIP_OK) {
                // Cannot tell its size: as good as an entry that cannot be extracted. One
                // that cannot be reached ends the load.
                entryFailed();
                if (read == ZIP_ERR_UNREACHABLE)
                    break;
                continue;
            }
            if (entry.compressedSize == 0 && entry.uncompressedSize == 0)
                continue;
            if (entry.uncompressedSize > kImageLimit) {
                Log(QStringLiteral("IDS_FILE_SIZE_BIG occur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
                PostBox(IDS_FILE_SIZE_BIG);
                ZipClose(zip);
                return 0;
            }
            // Each entry replaces the previous buffer, so the surviving image is the last
            // non-empty entry, and only if it extracted. For example, if entry A loads and entry B
            // fails, lastLoaded ends false and the load fails.
            FreeUnzipBuf();
            lastLoaded = false;
            m_bZipEntryLoaded = false;
            const std::uint32_t size = entry.uncompressedSize;
            m_pUnzipBuf = AllocImageBuffer(size);
            // A failed allocation skips the entry with lastLoaded already false, so the load fails
            // unless a later entry loads.
            if (!m_pUnzipBuf)
                continue;
            m_bUnzipBufOwned = true;
            m_nUnzipSize = size;
            if (ZipExtractToMemory(zip, i, m_pUnzipBuf, size) == ZIP_OK) {
                m_bZipEntryLoaded = true;
                lastLoaded = true;
            } else {
                entryFailed();
            }
        }
        ZipClose(zip);
        // CheckZippedImage parses the BSP window of the unzip buffer before that buffer becomes
        // the image.
        if (!lastLoaded || !CheckZippedImage())
            return failurePath();
        m_pImage = m_pUnzipBuf;
        m_pImageCursor = m_pUnzipBuf;
        m_nImageFullSize = m_nUnzipSize;
        m_nImageSize = m_nUnzipSize;
    }

    // For a plain file, this also reads the bytes. On failure, the file and its owned buffer are
    // released; an unzip buffer stays until the next FreeUnzipBuf.
    if (!CheckBinaryImage()) {
        ClosePlainImage();
        return failurePath();
    }
    CalcBlockCount();
    return 1;
}

bool FirmwareImage::OpenImageFile()
{
    ClosePlainImage();

    // Non-blocking open so that a FIFO cannot hang the engine; only regular files count.
    const QByteArray path = QFile::encodeName(m_strFilePath);
    // An empty path is never opened. O_NONBLOCK is cleared again once the file is known to be
    // regular, so the reads that follow block normally.
    int fd = m_strFilePath.isEmpty() ? -1 : ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0) {
        const int fl = fcntl(fd, F_GETFL);
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // From here on, AutoCloseHandle hands fd to the QFile; any earlier failure closes fd by hand.
    if (fd < 0 || !m_fileImage.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        Log(QStringLiteral("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        PostBox(IDS_FILE_OPEN_FAIL);
        return false;
    }
    m_bImageFileOpen = true;
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    // The full size and the send size start equal; check_bsp_version may later shrink the send
    // size to the stack area.
    m_nImageFullSize = length;
    m_nImageSize = length;

    if (length > kImageLimit) {
        m_fileImage.close();
        m_bImageFileOpen = false;
        Log(QStringLiteral("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_SIZE_BIG occur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        PostBox(IDS_FILE_SIZE_BIG);
        return false;
    }

    // Only the buffer is made here; ReadPlainImage fills it later, from CheckBinaryImage.
    m_pImage = AllocImageBuffer(length);
    m_pImageCursor = m_pImage;
    if (!m_pImage) {
        m_bImageBufOwned = false;
        Log(QStringLiteral("WM_USER_BTN_CTRL BTN_ENABLE IDS_MEM_ALLOC_FAIL occur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        PostBox(IDS_MEM_ALLOC_FAIL);
        return false;
    }
    m_bImageBufOwned = true;
    return true;
}

bool FirmwareImage::CheckZippedImage()
{
    constexpr std::uint64_t kWindow = sizeof m_zipBsp.text;  // 64
    bool ok = false;
    // An unzip buffer shorter than kBspOffset + 64 bytes fails without being parsed.
    if (m_pUnzipBuf && m_nUnzipSize >= kBspOffset + kWindow) {
        // A copy: the parser rewrites the record's text field from the view it is given.
        char text[kWindow];
        std::memcpy(text, m_pUnzipBuf + kBspOffset, kWindow);
        ok = versions::parse_bsp_ver(*this, std::string_view(text, kWindow), m_zipBsp, m_nForcedBootloader != 0);
    }
    Log(QStringLiteral("zipped bianry check parse bsp ver : %1\n").arg(QLatin1String(passFail(ok))), LOG_COLOR_NORMAL,
        LOG_KIND_MSG);
    return ok;
}

bool FirmwareImage::ReadPlainImage()
{
    // The read starts from the file's beginning and loops, because a read may return fewer bytes
    // than asked for. A zero or negative return before m_nImageSize bytes fails.
    if (!m_bImageFileOpen || !m_pImageCursor || !m_fileImage.seek(0))
        return false;
    char* to = reinterpret_cast<char*>(m_pImageCursor);
    std::uint64_t done = 0;
    while (done < m_nImageSize) {
        const qint64 got = m_fileImage.read(to + done, static_cast<qint64>(m_nImageSize - done));
        if (got <= 0)
            return false;
        done += static_cast<std::uint64_t>(got);
    }
    return true;
}

void FirmwareImage::ScanImage(const BYTE* data, std::uint64_t size)
{
    // An image shorter than 38 bytes has no position to test; for size 100, the last tested
    // position is 62.
    if (size < kScanTail)
        return;
    const std::uint64_t last = size - kScanTail;  // last position tested

    // Next hit of needle at or after from whose start is at most last; size+1 for none.
    const auto next = [&](std::uint64_t from, const char* needle, std::size_t len) -> std::uint64_t {
        if (from > last)
            return size + 1;
        // The search length covers every start from from to last, plus the needle's length, so a
        // hit starting at last still fits. With from 0, last 62 and the 36-byte tag, 98 bytes are
        // searched.
        const void* hit = memmem(data + from, static_cast<std::size_t>(last - from + len), needle, len);
        return hit ? static_cast<std::uint64_t>(static_cast<const BYTE*>(hit) - data) : size + 1;
    };

    // Hits are handled in position order, so the log lines come out as one pass over the
    // image would write them; at one position the BSP window goes before the tag.
    std::uint64_t bspAt = kBspOffset <= last ? kBspOffset : size + 1;
    std::uint64_t tagAt = next(0, kScanTag, kTagLen);
    std::uint64_t mmiAt = next(0, kMmiMarker, kMarkerLen);
    while (bspAt <= last || tagAt <= last || mmiAt <= last) {
        // p is the smallest pending position. Each kind matched at p moves on to its next hit, or
        // to size+1, and the loop ends when all three lie past last.
        const std::uint64_t p = std::min({ bspAt, tagAt, mmiAt });
        if (bspAt == p) {
            // Each hit overwrites the previous text, so the last tag or marker hit in the image
            // wins.
            std::memset(m_szBinaryBspText, 0, sizeof m_szBinaryBspText);
            // Up to 256 bytes are copied, fewer near the end: at p = size - 40, only 40 bytes are
            // copied.
            std::memcpy(m_szBinaryBspText, data + p, static_cast<std::size_t>(std::min<std::uint64_t>(256, size - p)));
            m_strBinaryBspText = latin1(m_szBinaryBspText);
            Log(QStringLiteral("@@Binary BSP ver : ") + m_strBinaryBspText + QLatin1Char('\n'), LOG_COLOR_ERROR,
                LOG_KIND_MSG);
            bspAt = size + 1;
        }
        if (tagAt == p) {
            // The stack text starts right after the tag, not at the tag itself.
            const std::uint64_t from = p + kTagLen;
            std::memset(m_szBinaryStackText, 0, sizeof m_szBinaryStackText);
            std::memcpy(m_szBinaryStackText, data + from, static_cast<std::size_t>(std::min<std::uint64_t>(255, size - from)));
            m_strBinaryStackText = latin1(m_szBinaryStackText);
            Log(QStringLiteral("@@Binary Stack ver : ") + m_strBinaryStackText + QLatin1Char('\n'), LOG_COLOR_ERROR,
                LOG_KIND_MSG);
            // The search resumes one byte past the hit, so overlapping hits are still found.
            tagAt = next(p + 1, kScanTag, kTagLen);
        }
        if (mmiAt == p) {
            std::memset(m_szBinaryMmiText, 0, sizeof m_szBinaryMmiText);
            std::memcpy(m_szBinaryMmiText, data + p, static_cast<std::size_t>(std::min<std::uint64_t>(255, size - p)));
            m_strBinaryMmiText = latin1(m_szBinaryMmiText);
            Log(QStringLiteral("@@Binary ver : ") + m_strBinaryMmiText + QLatin1Char('\n'), LOG_COLOR_ERROR,
                LOG_KIND_MSG);
            mmiAt = next(p + 1, kMmiMarker, kMarkerLen);
        }
    }
}

bool FirmwareImage::CheckBinaryImage()
{
    // A zip entry is already in memory, so only a plain file needs the read.
    if (!m_bZipEntryLoaded && !ReadPlainImage()) {
        // Never scan bytes that the read did not deliver.
        Log(QStringLiteral("WM_USER_BTN_CTRL BTN_ENABLE IDS_FILE_OPEN_FAIL occur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        PostBox(IDS_FILE_OPEN_FAIL);
        return false;
    }

    // The texts are cleared first, so an image without a hit parses empty text rather than the
    // previous image's.
    std::memset(m_szBinaryBspText, 0, sizeof m_szBinaryBspText);
    std::memset(m_szBinaryStackText, 0, sizeof m_szBinaryStackText);
    std::memset(m_szBinaryMmiText, 0, sizeof m_szBinaryMmiText);
    m_strBinaryBspText.clear();
    m_strBinaryStackText.clear();
    m_strBinaryMmiText.clear();

    if (m_pImageCursor)
        ScanImage(m_pImageCursor, m_nImageSize);

    // The MMI result is only logged and never fails the check; the same holds for bspOk below.
    const bool mmiOk = versions::parse_mmi_version(
        std::string_view(m_szBinaryMmiText, sizeof m_szBinaryMmiText), 0, m_mmi);
    Log(QStringLiteral("bianry MMI version check parse bsp ver : %1\n").arg(QLatin1String(passFail(mmiOk))),
        LOG_COLOR_NORMAL, LOG_KIND_MSG);

    const bool bspOk = versions::parse_bsp_ver(*this, std::string_view(m_szBinaryBspText, 256), m_binaryBsp,
                                               m_nForcedBootloader != 0);
    Log(QStringLiteral("bianry check parse bsp ver : %1\n").arg(QLatin1String(passFail(bspOk))), LOG_COLOR_NORMAL,
        LOG_KIND_MSG);

    // The decision rests on the parsed record's valid flag, not on parse_bsp_ver's return value.
    if (m_binaryBsp.valid == 0) {
        Log(QStringLiteral("WM_USER_BTN_CTRL BTN_ENABLE IDS_WRONG_BSP_VER occur\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        PostBox(IDS_WRONG_BSP_VER);
        return false;
    }

    // If the first six bytes of the stack text do not match, developer mode puts a fixed developer
    // text in its place. Otherwise the file path is cleared and the first three bytes are logged
    // in hex.
    if (std::memcmp(m_szBinaryStackText, "WQ3850", 6) != 0) {
        if (m_nDevMode == 1) {
            std::memset(m_szBinaryStackText, 0, sizeof m_szBinaryStackText);
            std::memcpy(m_szBinaryStackText, kDevModeStackText, sizeof kDevModeStackText - 1);
        } else {
            m_strFilePath.clear();
            PostBox(IDS_WRONG_BINARY);
            const auto* s = reinterpret_cast<const unsigned char*>(m_szBinaryStackText);
            Log(QString::asprintf("Wrong Image loaded, Delimiter[0]=[%02x],Delimiter[1]=[%02x],Delimiter[2]=[%02x],",
                                  unsigned(s[0]), unsigned(s[1]), unsigned(s[2])),
                LOG_COLOR_ERROR, LOG_KIND_MSG);
            return false;
        }
    }

    if (!versions::parse_binary_stack_version(*this, std::string_view(m_szBinaryStackText, sizeof m_szBinaryStackText),
                                              m_binaryStack)) {
        Log(QStringLiteral("failed to binary parsing - 1\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        PostBox(IDS_BINARY_VER_UNKNOWN);
        return false;
    }

    // Developer mode shows all three texts in a box; otherwise only a log line is written.
    if (m_nDevMode == 1) {
        ShowBinaryVersionBox(QStringLiteral(" <<< Binary Version Information >>>\n\n MMI Ver: ") + m_strBinaryMmiText
                             + QStringLiteral("\n\n Stack Ver : ") + m_strBinaryStackText
                             + QStringLiteral("\n\n Boot Ver : ") + m_strBinaryBspText);
    } else {
        Log(QStringLiteral("Nimbril Stack S/W Image loaded\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
    }
    return true;
}

// The send starts at the image's first byte, covers the full size, and counts the bootloader as
// included.
void FirmwareImage::SetWholeImageExtent()
{
    m_pImageCursor = m_pImage;
    m_nImageSize = m_nImageFullSize;
    m_bBootloaderIncluded = 1;
    CalcBlockCount();
}

// The first kBootloaderArea bytes are skipped. An image no longer than that area has nothing left
// to send, so the call returns false with the extent unchanged.
bool FirmwareImage::SetStackAreaExtent()
{
    if (!m_pImage || m_nImageFullSize <= kBootloaderArea)
        return false;
    m_pImageCursor = m_pImage + kBootloaderArea;
    m_nImageSize = m_nImageFullSize - kBootloaderArea;
    m_bBootloaderIncluded = 0;
    CalcBlockCount();
    return true;
}

// A forced stack, or a target in emergency mode, passes at once. With both versions valid, only a
// binary lower than the target is refused, and developer mode lets even that pass. Otherwise,
// whichever side is unknown chooses the box.
bool FirmwareImage::check_stack_version()
{
    if (m_nForcedStack == 1) {
        Log(QString::fromUtf8("Stack 강제 업그레이드\n"), LOG_COLOR_ERROR, LOG_KIND_MSG);
        return true;
    }
    if (m_targetStack.emergency == 1) {
        Log(QStringLiteral("Nimbril EMERGENCY boot mode\n"), LOG_COLOR_NORMAL, LOG_KIND_MSG);
        return true;
    }
    const stack_ver_s& bin = m_binaryStack;
    const stack_ver_s& tgt = m_targetStack;
    if (bin.valid == 1 && tgt.valid == 1) {
        Log(QString::asprintf("binary stack ver [%d][%d][%d]\n", bin.major, bin.minor, bin.build), LOG_COLOR_ERROR,
            LOG_KIND_MSG);
        Log(QString::asprintf("target stack ver [%d][%d][%d]\n", tgt.major, tgt.minor, tgt.build), LOG_COLOR_ERROR,
            LOG_KIND_MSG);
        // The fields are compared as unsigned, most significant first. Binary 2.1.0 against target
        // 2.0.9 differs first at minor, 1 > 0, so it is not lower. A negative field compares as a
        // very large value.
        const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
        const std::uint32_t b[3] = { u(bin.major), u(bin.minor), u(bin.build) };
        const std::uint32_t t[3] = { u(tgt.major), u(tgt.minor), u(tgt.build) };
        bool lower = false;
        for (int i = 0; i < 3; ++i) {
            if (b[i] != t[i]) {
                lower = b[i] < t[i];
                break;
            }
        }
        // Equal versions count as not lower and pass.
        if (!lower)
            return true;
        if (m_nDevMode != 0) {
            Log(QStringLiteral("Development mode enable. force down-grade"), LOG_COLOR_ERROR, LOG_KIND_MSG);
            return true;
        }
        PostBox(IDS_SW_LOWER_VER);
        Log(QStringLiteral("S/W version is lower than Binary version. Downgrade is not allowed\n"), LOG_COLOR_NORMAL,
            LOG_KIND_MSG);
        return false;
    }
    if (bin.valid != 1 && tgt.valid != 1) {
        PostBox(IDS_BOTH_VER_UNKNOWN);
        Log(QStringLiteral("Nimbril stack version and Binary stack version is unknown. Can't Upgrade\n"),
            LOG_COLOR_NORMAL, LOG_KIND_MSG);
    } else if (bin.valid != 1) {
        PostBox(IDS_BINARY_VER_UNKNOWN);
        Log(QStringLiteral("Binary stack version is unknown. Can't Upgrade. Check Binary image\n"), LOG_COLOR_NORMAL,
            LOG_KIND_MSG);
    } else {
        PostBox(IDS_STACK_VER_UNKNOWN);
        Log(QStringLiteral("Nimbril stack version is unknown. Can't Upgrade. contact Orva\n"), LOG_COLOR_NORMAL,
            LOG_KIND_MSG);
    }
    return false;
}

void FirmwareImage::PostBspBox(UINT id)
{
    // After a refusal, developer mode keeps the buttons disabled; otherwise they are enabled
    // again.
    PostBtnCtrl(m_nDevMode == 1 ? BTN_DISABLE : BTN_ENABLE, static_cast<LPARAM>(id));
}

// The checks run in order. Both versions must be valid, and base, hw, boot and all seven hwRev
// entries must match. Then an equal major sends the stack area only, a higher binary major sends
// the whole image, and a lower one is refused.
bool FirmwareImage::check_bsp_version()
{
    const bsp_ver_s& bin = m_binaryBsp;
    const bsp_ver_s& tgt = m_targetBsp;
    const auto refuse = [this](UINT id, const QString& line, COLORREF colour) {
        PostBspBox(id);
        Log(line, colour, LOG_KIND_MSG);
        return false;
    };

    if (bin.valid != 1 && tgt.valid != 1)
        return refuse(IDS_VER_MISMATCH_62,
                      QStringLiteral("Nimbril Bootloader version and Binary Bootloader version is unknown. Can't Upgrade\n"),
                      LOG_COLOR_NORMAL);
    if (bin.valid != 1)
        return refuse(IDS_VER_MISMATCH_63,
                      QStringLiteral("Binary Bootloader version is unknown. Can't Upgrade. Check Binary image\n"),
                      LOG_COLOR_NORMAL);
    if (tgt.valid != 1)
        return refuse(IDS_VER_MISMATCH_64,
                      QStringLiteral("Nimbril Bootloader version is unknown. Can't Upgrade. Reboot and reconnect "
                                     "Nimbril and try again\n"),
                      LOG_COLOR_NORMAL);
    if (bin.base != tgt.base)
        return refuse(IDS_VER_MISMATCH_56, QStringLiteral("Nimbril Base Miss match, check BINARY\n"), LOG_COLOR_NORMAL);
    if (bin.hw != tgt.hw)
        return refuse(IDS_VER_MISMATCH_57, QStringLiteral("Nimbril standard information Miss match, check BINARY\n"),
                      LOG_COLOR_NORMAL);
    if (bin.boot != tgt.boot)
        return refuse(IDS_VER_MISMATCH_58, QStringLiteral("Nimbril type Miss match, check BINARY\n"), LOG_COLOR_NORMAL);
    // The log line names the first hwRev index that differs.
    for (int i = 0; i < 7; ++i) {
        if (bin.hwRev[i] != tgt.hwRev[i])
            return refuse(IDS_HW_UPGRADE_REQUIRED_71,
                          QString::asprintf("Nimbril H/W[%d] is miss-match. H/W upgrade is required \n", i),
                          LOG_COLOR_ERROR);
    }

    if (bin.major == tgt.major) {
        // An image no longer than the bootloader area has no stack area to send.
        if (!SetStackAreaExtent())
            return refuse(IDS_WRONG_BINARY,
                          QString::asprintf("Stack area is empty, image size [%llu]. Can't Upgrade\n",
                                            static_cast<unsigned long long>(m_nImageFullSize)),
                          LOG_COLOR_ERROR);
        // By now, SetStackAreaExtent has already set m_nBlockCount to the stack-area count.
        Log(QString::fromUtf8("Stack 영역만 전송합니다 [%1]\n").arg(m_nBlockCount), LOG_COLOR_ERROR, LOG_KIND_MSG);
        return true;
    }
    Log(QString::asprintf("Binary[BootVer]=%d\tTarget[BootVer]=%d\n", bin.major, tgt.major), LOG_COLOR_ERROR,
        LOG_KIND_MSG);
    // Compared as unsigned, a negative binary major such as -1 counts as higher than any
    // non-negative target major, such as 3.
    if (static_cast<std::uint32_t>(bin.major) > static_cast<std::uint32_t>(tgt.major)) {
        SetWholeImageExtent();
        Log(QString::fromUtf8("Bootloader 영역까지 전부 전송합니다 [%1]\n").arg(m_nBlockCount), LOG_COLOR_ERROR,
            LOG_KIND_MSG);
        return true;
    }
    return refuse(IDS_SW_LOWER_VER_60,
                  QStringLiteral("Nimbril Bootloader version is higher than BINARY version. Downgrade is not allowed\n"),
                  LOG_COLOR_NORMAL);
}
