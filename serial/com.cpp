#include "serial/com.h"

#include "platform/log.h"
#include "platform/messagebox.h"
#include "serial/com_termios.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

std::shared_ptr<CComThread> g_pPortThread;
std::shared_ptr<CComThread> g_pWriteThread;
std::shared_ptr<CComThread> g_pCloseThread;

namespace {

const QString kBoxCaption = QStringLiteral("Error");
const QString kEventCreateFailBox = QStringLiteral("[CCom] 중첩입출력 이벤트 생성 실패");
const QString kEventCloseFailBox = QStringLiteral("[CCom] 중첩입출력 이벤트 닫기 실패");

HANDLE MakeEvent() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalEvent(HANDLE ev)
{
    const std::uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(static_cast<int>(ev), &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void ClearEvent(HANDLE ev)
{
    std::uint64_t value;
    ssize_t r;
    do {
        r = ::read(static_cast<int>(ev), &value, sizeof value);
    } while (r < 0 && errno == EINTR);
}

int PollRetry(pollfd* fds, nfds_t n, int timeoutMs)
{
    int r;
    do {
        r = ::poll(fds, n, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r;
}

void SendLogLine(platform::HWND wnd, const QString& text)
{
    QString line = text;
    platform::SendMessage(
        wnd, WM_USER_LOG_MSG, reinterpret_cast<WPARAM>(&line), static_cast<LPARAM>(LOG_COLOR_ERROR));
}

void ShowErrorBox(const QString& text)
{
    platform::MessageBox(nullptr, text, kBoxCaption, MB_OK | MB_ICONERROR);
}

} // namespace

// ---- CComThread

CComThread::CComThread(std::function<void()> proc)
    : m_proc(std::move(proc))
{
}

bool CComThread::ResumeThread()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started)
            return false;
        m_started = true;
    }
    try {
        std::thread([self = shared_from_this()] {
            self->m_proc();
            std::lock_guard lock(self->m_mutex);
            self->m_proc = nullptr; // drops what the procedure held
            self->m_ended = true;
            self->m_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(m_mutex);
        m_started = false;
        return false;
    }
    return true;
}

bool CComThread::IsRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_started && !m_ended;
}

bool CComThread::HasEnded() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

bool CComThread::WaitForEnd(int timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    if (timeoutMs < 0) {
        m_cv.wait(lock, [this] { return m_ended; });
        return true;
    }
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; });
}

// ---- shared state of the helper threads

struct CCom::Shared {
    // Held by a helper thread while it touches the object or posts; never during a blocking
    // call or a send.
    std::mutex serve;
    std::condition_variable writersDone;
    bool destroyed = false;
    std::uint64_t haltedGeneration = 0; // readers of this open or older are halted
    // Opens of this generation or older that nobody waits for any more: they report nothing
    // and what they open is closed without the engine.
    std::uint64_t letGoGeneration = 0;
    // Writes go out one after the other in the order they were started: write n waits until
    // n writes have ended. A stop aborts every write started before it.
    std::uint64_t writesStarted = 0;
    std::uint64_t writesEnded = 0;
    std::uint64_t writeStops = 0;
};

// One OpenPort: the descriptor and the events its threads wait on. A descriptor is only
// used under a shared lock of io after checking closed, and closed only after closed was
// set under the exclusive lock, so no thread can poll, read or write a descriptor number
// that a later open may have been given again.
struct CCom::PortSession {
    std::uint64_t generation = 0;
    std::shared_ptr<Shared> shared;
    std::function<int(HANDLE)> closeDevice;
    std::function<int(const char*, int)> openDevice;
    std::function<int(HANDLE, int*)> readModemStatus;
    QString port;
    DWORD baud = 0; // a rate change may still set it under shared->serve until openReturned
    int byteSize = 8;
    QString parity;
    int stopBits = 1;
    int ctsFlow = 0;

    std::shared_mutex io;
    bool closed = false; // guarded by io
    std::atomic<bool> closing { false };
    std::atomic<HANDLE> fd { INVALID_HANDLE_VALUE };
    bool openReturned = false; // the driver's open has come back; under shared->serve
    termios original {}; // written by the reader under io (shared), read after closed
    bool haveOriginal = false;

    // The wake events; valid while stored here, signalled and closed under evLock.
    std::mutex evLock;
    HANDLE readEvent = INVALID_HANDLE_VALUE;
    HANDLE writeEvent = INVALID_HANDLE_VALUE;

    int ReadModemStatus(HANDLE h, int* status) const
    {
        return readModemStatus ? readModemStatus(h, status) : ::ioctl(static_cast<int>(h), TIOCMGET, status);
    }

    // Nobody waits for this open any more (the object is gone, or the open was let go):
    // what it opens is closed by whoever let it go. Under shared->serve.
    bool Abandoned() const { return shared->destroyed || generation <= shared->letGoGeneration; }

    bool Halted() const // under shared->serve
    {
        return Abandoned() || generation <= shared->haltedGeneration;
    }

    void WakeReader()
    {
        std::lock_guard lock(evLock);
        if (readEvent >= 0)
            SignalEvent(readEvent);
    }

    // Ends every wait on the descriptor and keeps its threads from using it again. With
    // wait false it does not wait for a thread that is still using the descriptor (in a slow
    // open or setup) and returns false if there is one.
    bool MarkClosed(bool wait = true)
    {
        if (!closing.exchange(true)) {
            std::lock_guard lock(evLock);
            if (readEvent >= 0)
                SignalEvent(readEvent);
            if (writeEvent >= 0)
                SignalEvent(writeEvent);
        }
        std::unique_lock lock(io, std::defer_lock);
        if (wait)
            lock.lock();
        else if (!lock.try_lock())
            return false;
        closed = true;
        return true;
    }

    // After MarkClosed. false when the last close failed.
    bool CloseEvents()
    {
        std::lock_guard lock(evLock);
        bool ok = true;
        for (HANDLE* ev : { &readEvent, &writeEvent }) {
            if (*ev >= 0) {
                ok = ::close(static_cast<int>(*ev)) == 0;
                *ev = INVALID_HANDLE_VALUE;
            }
        }
        return ok;
    }

    // Writes len bytes unless the write is aborted or the port closed; returns the count written.
    DWORD Write(const BYTE* data, DWORD len, HANDLE abortEvent)
    {
        DWORD written = 0;
        std::shared_lock lock(io);
        const HANDLE h = fd;
        HANDLE closeEvent;
        {
            std::lock_guard evGuard(evLock);
            closeEvent = writeEvent;
        }
        while (!closed && h >= 0 && written < len) {
            const ssize_t n = ::write(static_cast<int>(h), data + written, len - written);
            if (n > 0) {
                written += static_cast<DWORD>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                break;
            if (closing)
                break;
            // Pending: the port takes more, the write is aborted, or the port is closed.
            pollfd fds[3] = { { static_cast<int>(h), POLLOUT, 0 },
                { static_cast<int>(abortEvent), POLLIN, 0 }, { static_cast<int>(closeEvent), POLLIN, 0 } };
            if (PollRetry(fds, 3, closeEvent < 0 ? CCom::DSR_SAMPLE_MS : -1) < 0)
                break;
            if (fds[1].revents != 0 || fds[2].revents != 0)
                break;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                break;
        }
        return written;
    }

    // After MarkClosed: restores the port's settings and closes it; only the first caller.
    void CloseDescriptor()
    {
        const HANDLE h = fd.exchange(INVALID_HANDLE_VALUE);
        if (h < 0)
            return;
        // Output still queued would otherwise go out at the restored speed.
        ::tcflush(static_cast<int>(h), TCOFLUSH);
        if (haveOriginal)
            ::tcsetattr(static_cast<int>(h), TCSANOW, &original);
        // A pty keeps its exclusive flag past the last close while the master stays open;
        // without this the next open of the same port by a normal user fails with EBUSY.
        ::ioctl(static_cast<int>(h), TIOCNXCL);
        if (closeDevice)
            closeDevice(h);
        else
            ::close(static_cast<int>(h));
    }

    // The whole close, for a port that nobody else will close.
    void Release()
    {
        MarkClosed();
        CloseDescriptor();
        CloseEvents();
    }
};

struct CCom::CloseJob {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false; // the close timed out; the thread no longer touches the object
    bool closeEvents = false; // abandoned, but the session's events are still the thread's to close
};

// ---- construction

CCom::CCom()
    : m_pRxRing(new BYTE[RX_RING_SIZE]())
    , m_shared(std::make_shared<Shared>())
{
    ResetPortState();
}

CCom::~CCom()
{
    {
        std::lock_guard lock(m_shared->serve);
        m_shared->destroyed = true;
    }
    if (m_pSession) {
        m_pSession->WakeReader();
        // The port is let go with the object even when its reader ended before it could see
        // the object go; on a thread of its own, since a tty's close may wait for output.
        try {
            std::thread([s = m_pSession] { s->Release(); }).detach();
        } catch (const std::system_error&) {
        }
    }
    // An aborted write ends at once; none may outlive the abort event or the object.
    StopWriteThread();
    {
        std::unique_lock lock(m_shared->serve);
        m_shared->writersDone.wait(lock, [this] { return m_shared->writesEnded == m_shared->writesStarted; });
    }
    const HANDLE abortEvent = m_hWriteAbortEvent.exchange(INVALID_HANDLE_VALUE);
    if (abortEvent >= 0)
        ::close(static_cast<int>(abortEvent));
    delete[] m_pRxRing;
}

void CCom::ResetOverlapped()
{
    for (CComOverlapped* ov : { &m_ovRead, &m_ovWrite }) {
        ov->Offset = 0;
        ov->OffsetHigh = 0;
        ov->hEvent = INVALID_HANDLE_VALUE;
    }
}

void CCom::ResetPortState()
{
    m_hComm = INVALID_HANDLE_VALUE;
    {
        std::lock_guard lock(m_rxLock);
        m_nRxCount = 0;
        m_nRxWrite = 0;
        m_nRxRead = 0;
        m_nPendingBody = 0;
        m_nRxMode = 0;
        m_cTerminator = '\n';
    }
    ResetOverlapped();
}

// ---- open and the reader thread

int CCom::OpenPort(
    const QString& port, DWORD baud, int byteSize, const QString& parity, int stopBits, int ctsFlow)
{
    m_strComPort = port;
    m_dwBaudRate = baud;
    m_nByteSize = byteSize;
    m_strParity = parity;
    m_nStopBits = stopBits;
    m_nCtsFlow = ctsFlow;

    // Only the newest open reports; an older one still in the driver closes what it gets.
    if (m_pSession)
        LetGo(m_pSession);

    auto s = std::make_shared<PortSession>();
    s->generation = ++m_nOpenGeneration;
    s->shared = m_shared;
    s->closeDevice = m_closeDevice;
    s->openDevice = m_openDevice;
    s->readModemStatus = m_readModemStatus;
    s->port = port;
    s->baud = baud;
    s->byteSize = byteSize;
    s->parity = parity;
    s->stopBits = stopBits;
    s->ctsFlow = ctsFlow;
    m_pSession = s;

    auto thread = std::make_shared<CComThread>([self = this, s] { PortThreadProc(self, s); });
    g_pPortThread = thread;
    return thread->ResumeThread() ? 1 : 0;
}

void CCom::PortThreadProc(CCom* self, const std::shared_ptr<PortSession>& s)
{
    Shared& sh = *s->shared;
    // Nobody else can close a session whose object is gone. Declared before io, so that it
    // runs after the shared lock has been let go.
    struct ReleaseIfOrphaned {
        PortSession& s;
        ~ReleaseIfOrphaned()
        {
            {
                std::lock_guard lock(s.shared->serve);
                if (!s.shared->destroyed)
                    return;
            }
            s.Release();
        }
    } releaseIfOrphaned { *s };

    // 1-2: wake events of the reader and the write thread, the write-abort event.
    HANDLE readEvent = INVALID_HANDLE_VALUE;
    HANDLE writeEvent = INVALID_HANDLE_VALUE;
    bool eventsFailed = false;
    {
        std::lock_guard lock(s->evLock);
        // A close that came first has closed the events it found; these would stay open.
        if (!s->closing) {
            readEvent = MakeEvent();
            writeEvent = readEvent >= 0 ? MakeEvent() : INVALID_HANDLE_VALUE;
            eventsFailed = readEvent < 0 || writeEvent < 0;
        }
        s->readEvent = readEvent;
        s->writeEvent = writeEvent;
    }
    {
        std::lock_guard lock(sh.serve);
        if (sh.destroyed)
            return;
        self->m_ovRead.hEvent = readEvent;
        self->m_ovWrite.hEvent = writeEvent;
        // Made once and kept: a write thread or StopWriteThread may hold its number.
        if (self->m_hWriteAbortEvent < 0)
            self->m_hWriteAbortEvent = MakeEvent();
    }
    if (eventsFailed)
        ShowErrorBox(kEventCreateFailBox);

    // 3-7: open, configure, raise DTR, report.
    std::shared_lock io(s->io);
    const auto report = [&](int error, const QString& line) {
        platform::HWND wnd = nullptr;
        bool posted = false;
        {
            std::lock_guard lock(sh.serve);
            if (!s->Halted()) {
                wnd = self->m_hNotifyWnd;
                platform::PostMessage(wnd, WM_USER_COM_EVENT, WM_PORT_OPEN_CONTROL, error);
                posted = true;
            }
        }
        io.unlock();
        if (posted && !line.isEmpty())
            SendLogLine(wnd, line);
    };
    if (s->closing) {
        // Closed before the open could run: nothing is opened.
        report(ECANCELED, QString());
        return;
    }

    const QByteArray path = QFile::encodeName(serial::DevicePath(s->port));
    const int flags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int fd;
    do {
        fd = s->openDevice ? s->openDevice(path.constData(), flags) : ::open(path.constData(), flags);
    } while (fd < 0 && errno == EINTR);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // TIOCEXCL does not hold against root; the lock also keeps out other well-behaved
        // terminal programs. The flag only once the lock is ours: a refused open would leave
        // it on the other program's port, and a pty keeps it while its master is open.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            fd = -1;
        } else {
            ::ioctl(fd, TIOCEXCL);
        }
    }
    s->fd = fd >= 0 ? fd : INVALID_HANDLE_VALUE;
    bool closedDuringOpen;
    bool abandoned;
    {
        // Under the lock that the close's time-out takes to mark the port closed: a port
        // closed meanwhile is not made current again. Nor is one whose open was let go
        // meanwhile (a newer OpenPort): only the newest open sets the port.
        std::lock_guard lock(sh.serve);
        s->openReturned = true;
        closedDuringOpen = fd >= 0 && s->closing;
        abandoned = s->Abandoned();
        if (!closedDuringOpen && !abandoned)
            self->m_hComm = s->fd.load();
    }
    if (closedDuringOpen || (abandoned && fd >= 0)) {
        // As for a close before the open. The close thread, or the one that let the open
        // go, closes the descriptor.
        report(ECANCELED, QString());
        return;
    }
    if (fd < 0) {
        report(error,
            QStringLiteral("%1 Port open fail - CreateFile fail GetLastError[%2]\n")
                .arg(s->port, QString::number(error)));
        return;
    }

    termios t {};
    if (::tcgetattr(fd, &t) != 0) {
        error = errno;
    } else {
        s->original = t;
        s->haveOriginal = true;
        ::tcflush(fd, TCIOFLUSH);
        error = serial::ApplyComSettings(t, s->baud, s->byteSize, s->parity, s->stopBits, s->ctsFlow);
        if (error == 0 && ::tcsetattr(fd, TCSANOW, &t) != 0)
            error = errno;
        // tcsetattr succeeds when any one change was taken; the speed must have been.
        termios check {};
        if (error == 0 && (::tcgetattr(fd, &check) != 0 || cfgetospeed(&check) != cfgetospeed(&t)))
            error = EINVAL;
    }
    if (error != 0) {
        report(error,
            QStringLiteral("%1 Serial setup Fail - SetCommState fail GetLastError[%2] ")
                .arg(s->port, QString::number(error)));
        return;
    }

    // A pty has no modem lines and refuses this; RTS stays raised when CTS flow is off.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &lines);
    // A close that came during the setup has not closed the port yet, but it counts as closed.
    if (s->closing) {
        report(ECANCELED, QString());
        return;
    }
    report(0, QString());

    // 8-9
    const auto failLine = [&](const QString& line) {
        platform::HWND wnd = nullptr;
        {
            std::lock_guard lock(sh.serve);
            if (s->Halted())
                return;
            wnd = self->m_hNotifyWnd;
        }
        SendLogLine(wnd, line);
    };
    const HANDLE loopEvent = MakeEvent();
    if (loopEvent < 0) {
        failLine(QStringLiteral("[CCom] Failed to create event for thread GetLastError[%1]").arg(errno));
        return;
    }
    int maskError = 0;
    {
        std::shared_lock check(s->io);
        // Nothing to arm for poll(); what can fail is the descriptor itself. A port closed
        // since its open result is such a descriptor; its number is not looked at again.
        if (s->closed || s->closing)
            maskError = EBADF;
        else if (::fcntl(fd, F_GETFL) < 0)
            maskError = errno;
    }
    if (maskError != 0)
        failLine(QStringLiteral("[CCom] Failed to SetCommMask for thread GetLastError[%1]").arg(maskError));
    else
        RunReaderLoop(self, s);
    // 11
    ::close(static_cast<int>(loopEvent));
}

void CCom::RunReaderLoop(CCom* self, const std::shared_ptr<PortSession>& s)
{
    Shared& sh = *s->shared;
    const HANDLE fd = s->fd;
    HANDLE readEvent;
    {
        std::lock_guard lock(s->evLock);
        readEvent = s->readEvent;
    }

    bool dsrTracked = false;
    int lastDsr = 0;
    {
        std::shared_lock io(s->io);
        int status = 0;
        if (!s->closed && s->ReadModemStatus(fd, &status) == 0) {
            dsrTracked = true;
            lastDsr = status & TIOCM_DSR;
        }
    }

    bool paused = false; // the last round ended with the pause after an event
    for (;;) {
        std::shared_lock io(s->io);
        {
            std::lock_guard lock(sh.serve);
            if (s->Halted())
                return;
            if (s->closed || s->closing) {
                // A close that comes before the wait ends the wait as one during it would;
                // only one during the pause after an event ends the loop without a report.
                if (!paused)
                    platform::PostMessage(
                        self->m_hNotifyWnd, WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, CLOSED_WAIT_ERROR);
                return;
            }
            if (self->m_hComm != fd || self->m_nOpenGeneration != s->generation)
                return;
        }
        paused = false;

        pollfd fds[2] = { { static_cast<int>(fd), POLLIN, 0 }, { static_cast<int>(readEvent), POLLIN, 0 } };
        // Without a wake event the loop must look for a close by itself.
        const int r = PollRetry(fds, 2, dsrTracked || readEvent < 0 ? DSR_SAMPLE_MS : -1);

        int waitError = 0;
        bool dsrChanged = false;
        DWORD moved = 0;
        if (r < 0) {
            waitError = errno;
        } else if (fds[1].revents != 0) {
            waitError = CLOSED_WAIT_ERROR;
        } else if (fds[0].revents & POLLNVAL) {
            waitError = EBADF;
        } else if (fds[0].revents & (POLLERR | POLLHUP)) {
            // The other end is gone: pty master closed, adapter unplugged, device reset.
            waitError = EIO;
        } else {
            int status = 0;
            if (dsrTracked && s->ReadModemStatus(fd, &status) == 0 && (status & TIOCM_DSR) != lastDsr) {
                lastDsr = status & TIOCM_DSR;
                dsrChanged = true;
            }
            if (fds[0].revents & POLLIN) {
                for (;;) {
                    int readError = 0;
                    const DWORD n = ReadFrom(self, s, fd, &readError);
                    moved += n;
                    if (readError != 0) {
                        waitError = readError;
                        break;
                    }
                    if (n == 0)
                        break;
                }
            }
        }
        if (waitError == 0 && !dsrChanged && moved == 0)
            continue;

        {
            std::lock_guard lock(sh.serve);
            if (s->Halted())
                return;
            const platform::HWND wnd = self->m_hNotifyWnd;
            if (dsrChanged)
                platform::PostMessage(wnd, WM_USER_COM_EVENT, WM_PORT_DSR_CHANGE, lastDsr ? MS_DSR_ON : 0);
            if (moved > 0)
                platform::PostMessage(wnd, WM_USER_COM_EVENT, WM_PORT_RX_DATA, 0);
            if (waitError != 0)
                platform::PostMessage(wnd, WM_USER_COM_EVENT, WM_PORT_COMM_ERROR, waitError);
        }

        // The pause; a close or a halt ends it early.
        pollfd pause = { static_cast<int>(readEvent), POLLIN, 0 };
        PollRetry(&pause, 1, EVENT_PAUSE_MS);
        paused = true;
    }
}

DWORD CCom::ReadComm()
{
    const HANDLE fd = m_hComm;
    int error = 0;
    return ReadFrom(this, m_pSession, fd, &error);
}

DWORD CCom::ReadFrom(CCom* self, const std::shared_ptr<PortSession>& s, HANDLE fd, int* error)
{
    *error = 0;
    if (fd < 0)
        return 0;
    int queued = 0;
    if (::ioctl(static_cast<int>(fd), FIONREAD, &queued) != 0) {
        *error = errno;
        return 0;
    }
    const int n = std::min(queued, RX_OVERFLOW_LIMIT);
    if (n <= 0)
        return 0;
    BYTE buffer[RX_OVERFLOW_LIMIT];
    ssize_t got;
    do {
        got = ::read(static_cast<int>(fd), buffer, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno != EAGAIN)
            *error = errno;
        return 0;
    }
    if (got == 0) {
        // End of file on a tty: it was hung up.
        *error = EIO;
        return 0;
    }
    std::unique_lock<std::mutex> lock;
    if (s) {
        lock = std::unique_lock(s->shared->serve);
        if (s->Halted())
            return 0;
    }
    self->PutRxBuffer(buffer, static_cast<int>(got));
    return static_cast<DWORD>(got);
}

// ---- writes

BOOL CCom::WriteComm(const BYTE* data, DWORD len)
{
    m_pWriteData = data;
    m_dwWriteLen = len;
    // The thread sends a copy of its own: the caller may build its next frame in the same
    // buffer while this write still waits for its turn or is going out.
    std::vector<BYTE> bytes(data, data + len);
    auto s = m_pSession;
    const HANDLE abortEvent = m_hWriteAbortEvent;
    WriteTurn turn;
    {
        std::lock_guard lock(m_shared->serve);
        turn = { m_shared->writesStarted++, m_shared->writeStops };
    }
    auto thread = std::make_shared<CComThread>(
        [self = this, shared = m_shared, s, bytes = std::move(bytes), abortEvent, turn] {
            WriteCommThreadProc(
                self, shared, s, bytes.data(), static_cast<DWORD>(bytes.size()), abortEvent, turn);
        });
    g_pWriteThread = thread;
    m_hWriteThread = thread;
    if (abortEvent >= 0)
        ClearEvent(abortEvent);
    if (!thread->ResumeThread()) {
        // The newest write: no other holds a later turn.
        std::lock_guard lock(m_shared->serve);
        --m_shared->writesStarted;
        m_hWriteThread.reset();
        return FALSE;
    }
    return TRUE;
}

void CCom::WriteCommThreadProc(CCom* self, const std::shared_ptr<Shared>& shared,
    const std::shared_ptr<PortSession>& s, const BYTE* data, DWORD len, HANDLE abortEvent, WriteTurn turn)
{
    Shared& sh = *shared;
    bool stopped;
    {
        // Two frames mixed on the line are two frames lost.
        std::unique_lock lock(sh.serve);
        sh.writersDone.wait(lock, [&] { return sh.writesEnded == turn.number; });
        stopped = sh.writeStops != turn.stopsBefore;
    }
    const DWORD written = s && !stopped ? s->Write(data, len, abortEvent) : 0;
    // The object waits in its destructor until every write thread has passed here.
    std::lock_guard lock(sh.serve);
    if (!sh.destroyed)
        self->m_dwWritten = written;
    ++sh.writesEnded;
    sh.writersDone.notify_all();
}

void CCom::StopWriteThread()
{
    {
        std::lock_guard lock(m_shared->serve);
        ++m_shared->writeStops;
    }
    const HANDLE abortEvent = m_hWriteAbortEvent;
    if (abortEvent >= 0)
        SignalEvent(abortEvent);
    // The last write ends after all the others.
    if (m_hWriteThread) {
        m_hWriteThread->WaitForEnd(-1);
        m_hWriteThread.reset();
    }
}

// ---- close

int CCom::ClosePort()
{
    auto job = std::make_shared<CloseJob>();
    auto s = m_pSession;
    auto thread = std::make_shared<CComThread>([self = this, s, job] { ClosePortThreadProc(self, s, job); });
    g_pCloseThread = thread;
    if (!thread->ResumeThread())
        return 0;

    std::unique_lock lock(job->m);
    if (job->cv.wait_for(lock, std::chrono::milliseconds(CLOSE_TIMEOUT_MS), [&job] { return job->done; }))
        return 1;
    // The close thread is left to finish by itself; it no longer touches this object.
    job->abandoned = true;
    // A reader still inside a slow open or setup keeps the events in use; the close thread
    // closes them once it has got past it.
    const bool markedClosed = !s || s->MarkClosed(false);
    job->closeEvents = !markedClosed;
    lock.unlock();

    bool eventsClosed = true;
    if (s && markedClosed)
        eventsClosed = s->CloseEvents();
    {
        std::lock_guard serve(m_shared->serve);
        ResetPortState();
    }
    if (!eventsClosed)
        ShowErrorBox(kEventCloseFailBox);
    return 1;
}

void CCom::ClosePortThreadProc(
    CCom* self, const std::shared_ptr<PortSession>& s, const std::shared_ptr<CloseJob>& job)
{
    if (s) {
        s->MarkClosed();
        s->CloseDescriptor();
    }
    bool eventsClosed = true;
    {
        std::lock_guard lock(job->m);
        if (!job->abandoned) {
            if (s)
                eventsClosed = s->CloseEvents();
            self->ResetPortState();
        } else if (job->closeEvents) {
            eventsClosed = s->CloseEvents();
        }
        job->done = true;
        job->cv.notify_all();
    }
    if (!eventsClosed)
        ShowErrorBox(kEventCloseFailBox);
}

// ---- baud rate

bool CCom::PortModifyBaudrate(DWORD baud)
{
    speed_t newSpeed;
    if (serial::BaudToSpeed(baud, &newSpeed)) {
        // No port yet, its open still in the driver: the open sets the rate itself. Neither
        // waiting for that open nor closing it under the engine helps anyone.
        std::lock_guard lock(m_shared->serve);
        const auto& s = m_pSession;
        if (m_hComm == INVALID_HANDLE_VALUE && s && !s->openReturned && !s->closing && !s->Abandoned()) {
            s->baud = baud;
            return true;
        }
    }
    const HANDLE fd = m_hComm;
    const auto attempt = [fd, baud]() -> int {
        if (fd < 0)
            return EBADF;
        speed_t speed;
        if (!serial::BaudToSpeed(baud, &speed))
            return EINVAL;
        termios t {};
        if (::tcgetattr(static_cast<int>(fd), &t) != 0)
            return errno;
        if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0)
            return EINVAL;
        if (::tcsetattr(static_cast<int>(fd), TCSANOW, &t) != 0)
            return errno;
        termios check {};
        if (::tcgetattr(static_cast<int>(fd), &check) != 0)
            return errno;
        return cfgetospeed(&check) == speed ? 0 : EINVAL;
    };
    if (attempt() == 0)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(BAUD_RETRY_DELAY_MS));
    const int error = attempt();
    if (error == 0)
        return true;
    ClosePort();
    SendLogLine(m_hNotifyWnd,
        QStringLiteral("[%1] PortModifyBaudrate fail - SetCommState fail GetLastError[%2] ")
            .arg(baud)
            .arg(error));
    return false;
}

// ---- opens nobody waits for

void CCom::CancelOpen()
{
    if (m_pSession)
        LetGo(m_pSession);
}

void CCom::LetGo(const std::shared_ptr<PortSession>& s)
{
    {
        std::lock_guard lock(m_shared->serve);
        if (s->Abandoned())
            return;
        m_shared->letGoGeneration = s->generation;
        if (m_hComm == s->fd)
            m_hComm = INVALID_HANDLE_VALUE;
    }
    // A port the engine closed is the close thread's to release.
    if (s->closing)
        return;
    // Its open may still be in the driver; the release waits for it there, not here.
    try {
        std::thread([s] { s->Release(); }).detach();
    } catch (const std::system_error&) {
        s->Release();
    }
}

// ---- halt

void CCom::HaltReaderThread()
{
    {
        std::lock_guard lock(m_shared->serve);
        m_shared->haltedGeneration = std::max<std::uint64_t>(m_shared->haltedGeneration, m_nOpenGeneration);
    }
    if (m_pSession)
        m_pSession->WakeReader();
}
