#include "ppppatch/patchlog.h"

#include "platform/messagebox.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString stamp(const char* format, const QDateTime& when)
{
    const QDate d = when.date();
    const QTime t = when.time();
    return QString::asprintf(format, d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
}

// An edit box breaks lines at CR LF only: a lone LF in the program's own texts (the
// log-open failure text ends with one) shows as nothing. Command output keeps its LF line
// ends, which are this platform's.
QString asShownInTheBox(const QString& text, int kind)
{
    if (kind == LOG_RSP)
        return text;
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != u'\n' || (i > 0 && text.at(i - 1) == u'\r'))
            shown += text.at(i);
    }
    return shown;
}

QString dayFolderName(const QDateTime& when)
{
    const QDate d = when.date();
    return QString::asprintf("%04d%02d%02d", d.year(), d.month(), d.day());
}

QString logFileName(const QDateTime& when)
{
    const QDate d = when.date();
    const QTime t = when.time();
    return QString::asprintf("Brinewell_ppp_patch_log_%04d%02d%02d_%02d%02d%02d.txt", d.year(), d.month(),
        d.day(), t.hour(), t.minute(), t.second());
}

// fd when it is open on a file of the given type that is ours; otherwise it is closed and the
// result is -1 with errno set.
int keepIfOurs(int fd, mode_t type)
{
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != ::geteuid()) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Makes the folder name in the folder at, if need be, and opens it. Only a real folder of
// our own is taken: a link, or a folder another user made (in a current folder that others
// can write), fails like a folder that cannot be made. -1 with errno on failure.
int openOwnFolder(int at, const QString& name)
{
    const QByteArray native = QFile::encodeName(name);
    ::mkdirat(at, native.constData(), 0777); // it may exist already
    return keepIfOurs(
        ::openat(at, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), S_IFDIR);
}

// Creates or empties the file name in the folder at. Only a regular file of our own is
// taken: a FIFO or another user's file planted at the name is neither waited on nor emptied.
// -1 with errno on failure.
int openOwnFile(int at, const QString& name)
{
    const int fd = keepIfOurs(::openat(at, QFile::encodeName(name).constData(),
                                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644),
        S_IFREG);
    if (fd < 0)
        return -1;
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Opens the log file in ./log/<day>/, through folders of our own and never through a link.
int openLogFile(const QDateTime& when)
{
    const int logFd = openOwnFolder(AT_FDCWD, QStringLiteral("log"));
    const int dayFd = logFd < 0 ? -1 : openOwnFolder(logFd, dayFolderName(when));
    const int fd = dayFd < 0 ? -1 : openOwnFile(dayFd, logFileName(when));
    const int err = errno;
    for (int folder : { dayFd, logFd }) {
        if (folder >= 0)
            ::close(folder);
    }
    errno = err;
    return fd;
}

} // namespace

QString FormatLogPrefix(int kind, const QDateTime& when)
{
    switch (kind) {
    case LOG_CMD:
        return stamp("CMD [%04d/%02d/%02d %02d:%02d:%02d] >", when);
    case LOG_RSP:
        return stamp("RSP [%04d/%02d/%02d %02d:%02d:%02d] >", when);
    default:
        return stamp("INFO[%04d/%02d/%02d %02d:%02d:%02d] >\r\n", when);
    }
}

QString LogFilePath(const QDateTime& when)
{
    return QStringLiteral("./log/") + dayFolderName(when) + QLatin1Char('/') + logFileName(when);
}

int FileErrorCause(int err)
{
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return 3; // bad path
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case ENXIO: // a FIFO nobody reads, opened without waiting
    case EPERM:
    case EROFS:
    case EISDIR:
        return 5;
    case ETXTBSY:
    case EBUSY:
        return 11;
    case ENOSPC:
    case EDQUOT:
        return 13;
    case EIO:
        return 10;
    default:
        return 1;
    }
}

CPatchLog::CPatchLog(BoxAppend appendToBox)
    : m_appendToBox(std::move(appendToBox))
{
}

CPatchLog::~CPatchLog() { CloseLogFile(); }

QString CPatchLog::OpenLogFile(const QDateTime& when)
{
    const QByteArray native = QFile::encodeName(LogFilePath(when));
    // Binary: the entries carry their own CR LF.
    const int fd = openLogFile(when);
    const int err = errno;
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0)
            ::close(fd);
        return QString::asprintf("Log File(%s) could not be opened, cause = %d\n", native.constData(),
            FileErrorCause(fd >= 0 ? EIO : err));
    }
    m_fileLog = file;
    return QString();
}

void CPatchLog::CloseLogFile()
{
    if (m_fileLog) {
        std::fflush(m_fileLog);
        std::fclose(m_fileLog);
        m_fileLog = nullptr;
    }
}

bool CPatchLog::IsOpen() const
{
    return m_fileLog != nullptr;
}

void CPatchLog::write(const QString& text)
{
    if (!m_fileLog)
        return;
    // Everything logged lies in U+0000..U+00FF, so Latin-1 gives back the original bytes.
    const QByteArray bytes = text.toLatin1();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), m_fileLog);
}

void CPatchLog::WriteLog(const QString& text, int kind)
{
    const QString prefix = FormatLogPrefix(kind, QDateTime::currentDateTime());
    const QString crlf = QStringLiteral("\r\n");
    m_appendToBox(prefix + asShownInTheBox(text, kind) + crlf);
    write(prefix);
    write(text);
    write(crlf);
    if (m_fileLog)
        std::fflush(m_fileLog);
}

void CPatchLog::ShowMessage(const QString& text)
{
    WriteLog(text, LOG_INFO);
    platform::MessageBox(nullptr, text, QString::fromLatin1(kPatchAppTitle), MB_OK | MB_ICONWARNING);
}
