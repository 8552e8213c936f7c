#pragma once
// The upgrader's serial port object: opens a tty on a reader thread of its own, configures
// it for the modem, fills a receive ring from which the engine takes text lines or binary
// frames, writes buffers on short-lived threads (one after the other, in the order they
// were started), closes with a time limit and changes the baud rate of the open port. It
// reports to its notify window by posting WM_USER_COM_EVENT (serial/com_messages.h) and
// sends its failure lines there as WM_USER_LOG_MSG.
//
// Threads: every public operation is called on the engine thread, except PutRxBuffer and
// ReadComm, which belong to the reader thread. One mutex guards the receive ring.
#include "platform/window.h"
#include "platform/wintypes.h"
#include "serial/com_messages.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// A helper thread of the serial object. Constructed with its procedure ("created
// suspended"), started by ResumeThread once the parameters are stored. The thread runs
// detached; the record stays valid for as long as anyone holds it.
class CComThread : public std::enable_shared_from_this<CComThread> {
public:
    explicit CComThread(std::function<void()> proc);
    CComThread(const CComThread&) = delete;
    CComThread& operator=(const CComThread&) = delete;

    // false when the thread could not be started (or was started before).
    bool ResumeThread();
    // Started and not yet ended.
    bool IsRunning() const;
    bool HasEnded() const;
    // Waits for the end; timeoutMs < 0 waits without limit. true when the thread has ended.
    bool WaitForEnd(int timeoutMs) const;

private:
    std::function<void()> m_proc;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_started = false;
    bool m_ended = false;
};

// The reader thread of the last OpenPort, the last write thread and the last close thread.
// Set and read on the engine thread only. A record stays valid after its thread has ended,
// so check IsRunning() before relying on the thread; a reader is stopped with
// CCom::HaltReaderThread(), e.g. on cable loss or when the owner is torn down:
//     if (g_pPortThread && g_pPortThread->IsRunning())
//         m_com.HaltReaderThread();
extern std::shared_ptr<CComThread> g_pPortThread;
extern std::shared_ptr<CComThread> g_pWriteThread;
extern std::shared_ptr<CComThread> g_pCloseThread;

// Stands in for the OVERLAPPED of a read or write: the event is an eventfd that wakes the
// reader's (m_ovRead) or the write thread's (m_ovWrite) poll when the port is closed.
struct CComOverlapped {
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    std::atomic<HANDLE> hEvent { INVALID_HANDLE_VALUE };
};

class CCom {
public:
    static constexpr int RX_RING_SIZE = 300000;
    // Also the largest single read from the port.
    static constexpr int RX_OVERFLOW_LIMIT = 299900;
    // A frame is handed out from its second sync byte: body length + 19 bytes.
    static constexpr int FRAME_OVERHEAD = 19;
    static constexpr int FRAME_HEADER_PEEK = 14;
    static constexpr int FRAME_BODY_LEN_OFFSET = 6;
    static constexpr BYTE FRAME_SYNC = 0x96;
    static constexpr BYTE FRAME_START = 0x82;

    static constexpr int CLOSE_TIMEOUT_MS = 2000;
    static constexpr int BAUD_RETRY_DELAY_MS = 500;
    static constexpr int EVENT_PAUSE_MS = 100;
    // Ports whose driver reports the modem lines are sampled this often for DSR changes.
    static constexpr int DSR_SAMPLE_MS = 50;

    // Error value reported by a reader whose wait was ended by the close of its port.
    static constexpr int CLOSED_WAIT_ERROR = 125; // ECANCELED

    CCom();
    // Frees the ring. Does not close the port; it halts the reader thread and stops a
    // pending write first, so that neither can touch the object after it is gone.
    virtual ~CCom();
    CCom(const CCom&) = delete;
    CCom& operator=(const CCom&) = delete;

    // Receive ring.
    void PutRxBuffer(const BYTE* data, int len);
    // Returns the bytes written to dst before the NUL; 0 nothing unread; -1 no complete line
    // yet or the ring overflowed and was emptied. dst holds at least 299,901 bytes.
    int ReadLine(char* dst);
    // Returns body length + 19 after copying the frame from its second sync byte to dst;
    // 0 no complete frame yet; -1 the ring overflowed and was emptied.
    int ReadFrame(BYTE* dst);
    // Drops a frame that is still waiting for its body (its sync pair is skipped, so the
    // search goes on behind it); true when one was dropped. A complete frame stays.
    bool DropStaleFrame();
    // Received bytes not yet taken.
    int RxCount() const;

    // Starts the reader thread, which opens and configures the port and reports the
    // outcome as WM_PORT_OPEN_CONTROL; returns 1 at once. Only while the port is closed.
    // An earlier open still in the driver is let go (CancelOpen): only the newest reports.
    int OpenPort(
        const QString& port, DWORD baud, int byteSize, const QString& parity, int stopBits, int ctsFlow);
    // 1 when the close ran (also after the 2000 ms limit), 0 when it could not be started.
    int ClosePort();
    // Starts one write on a new thread, of a copy of the len bytes at data: the caller may
    // change or free its buffer as soon as this returns. Writes go out whole, one after the
    // other, in the order they were started.
    BOOL WriteComm(const BYTE* data, DWORD len);
    // Aborts the pending write and those waiting behind it, and waits for them to end.
    void StopWriteThread();
    // Lets go of an open that has not reported yet or whose port the engine does not
    // close: it reports nothing more, and whatever it opens or holds is closed without
    // waiting for it here (its open may still be in the driver).
    void CancelOpen();
    // Sets the rate of the open port. While the port's open is still in the driver, the open
    // takes the rate with it: true at once, nothing closed.
    bool PortModifyBaudrate(DWORD baud);
    void ResetPortState();
    // Moves what the port holds into the ring; returns the number of bytes moved.
    DWORD ReadComm();

    // Makes the reader thread(s) of this object stop: once this returns, no reader thread
    // posts another event or touches this object, and each of them ends by itself shortly
    // after (within one wait of its loop). No thread is killed and nothing is waited for
    // beyond a reader's current bookkeeping step (never a blocking call), so it is safe on
    // the engine thread at any time: on cable loss before the port is closed, and when the
    // owner is destroyed while the port is still open. A later OpenPort starts a new reader
    // that runs normally.
    void HaltReaderThread();

    // Settings of the last OpenPort.
    QString m_strComPort;
    DWORD m_dwBaudRate = 0;
    int m_nByteSize = 8;
    QString m_strParity;
    int m_nStopBits = 1;
    int m_nCtsFlow = 0;

    // The port's file descriptor; INVALID_HANDLE_VALUE while closed.
    std::atomic<HANDLE> m_hComm { INVALID_HANDLE_VALUE };
    std::atomic<platform::HWND> m_hNotifyWnd { nullptr };
    CComOverlapped m_ovRead;
    CComOverlapped m_ovWrite;
    // eventfd; signalled by StopWriteThread, cleared by every WriteComm.
    std::atomic<HANDLE> m_hWriteAbortEvent { INVALID_HANDLE_VALUE };
    // The last WriteComm's buffer and length as passed; its thread writes a copy.
    const BYTE* m_pWriteData = nullptr;
    DWORD m_dwWriteLen = 0;
    std::atomic<DWORD> m_dwWritten { 0 };
    std::shared_ptr<CComThread> m_hWriteThread;

    // 0 text lines, 1 binary frames.
    std::atomic<int> m_nRxMode { 0 };

protected:
    // Closes the port's descriptor on the close thread (default ::close). A driver may take
    // long here, draining output that flow control holds back; the close is then abandoned
    // after CLOSE_TIMEOUT_MS. Each OpenPort takes a copy, so it may outlive the object.
    std::function<int(HANDLE)> m_closeDevice;
    // Opens the device path for the reader thread (default ::open). A driver may take long
    // here too; a close meanwhile must still end within CLOSE_TIMEOUT_MS.
    std::function<int(const char* path, int flags)> m_openDevice;
    // Reads the modem lines for the reader thread (default TIOCMGET); 0 when they were read.
    std::function<int(HANDLE, int* status)> m_readModemStatus;

private:
    struct Shared;
    struct PortSession;
    struct CloseJob;

    // The helper threads reach the object only through self, and only while the shared
    // record says it may (not destroyed, reader not halted, close not abandoned).
    static void PortThreadProc(CCom* self, const std::shared_ptr<PortSession>& s);
    static void RunReaderLoop(CCom* self, const std::shared_ptr<PortSession>& s);
    // A write's place in the order of writes, and the stops made before it was started.
    struct WriteTurn {
        std::uint64_t number = 0;
        std::uint64_t stopsBefore = 0;
    };
    static void WriteCommThreadProc(CCom* self, const std::shared_ptr<Shared>& shared,
        const std::shared_ptr<PortSession>& s, const BYTE* data, DWORD len, HANDLE abortEvent,
        WriteTurn turn);
    static void ClosePortThreadProc(
        CCom* self, const std::shared_ptr<PortSession>& s, const std::shared_ptr<CloseJob>& job);
    static DWORD ReadFrom(CCom* self, const std::shared_ptr<PortSession>& s, HANDLE fd, int* error);
    void LetGo(const std::shared_ptr<PortSession>& s);
    void ResetOverlapped();
    bool RxOverflowedLocked();
    void CopyFromRing(BYTE* dst, int from, int n) const;
    bool SeekFrameStartLocked();
    std::uint32_t PeekBodyLengthLocked(BYTE* head) const;
    void SkipFrameStartLocked();

    // Receive ring, guarded by m_rxLock.
    mutable std::mutex m_rxLock;
    BYTE* m_pRxRing = nullptr;
    int m_nRxCount = 0;
    int m_nRxWrite = 0;
    int m_nRxRead = 0;
    int m_nPendingBody = 0;
    char m_cTerminator = '\n';

    // Outlives the object: the helper threads check it before they touch the object.
    std::shared_ptr<Shared> m_shared;
    // The port of the last OpenPort (engine thread only).
    std::shared_ptr<PortSession> m_pSession;
    std::atomic<std::uint64_t> m_nOpenGeneration { 0 };
};
