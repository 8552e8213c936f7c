#include "serial/com.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr BYTE kCR = 0x0D;
constexpr BYTE kLF = 0x0A;

inline int RingAdd(int index, int n)
{
    return static_cast<int>((static_cast<long long>(index) + n) % CCom::RX_RING_SIZE);
}

} // namespace

void CCom::CopyFromRing(BYTE* dst, int from, int n) const
{
    const int first = std::min(n, RX_RING_SIZE - from);
    std::memcpy(dst, m_pRxRing + from, first);
    if (n > first)
        std::memcpy(dst + first, m_pRxRing, n - first);
}

bool CCom::RxOverflowedLocked()
{
    if (m_nRxCount < RX_OVERFLOW_LIMIT)
        return false;
    m_nRxCount = 0;
    m_nRxRead = 0;
    m_nRxWrite = 0;
    m_nPendingBody = 0;
    return true;
}

void CCom::PutRxBuffer(const BYTE* data, int len)
{
    std::lock_guard lock(m_rxLock);
    // A single append never exceeds the largest port read; a longer one is taken in such
    // pieces so that the copy can never run past the ring.
    while (len > 0) {
        const int chunk = std::min(len, RX_OVERFLOW_LIMIT);
        const int room = RX_RING_SIZE - m_nRxWrite;
        if (chunk > room) {
            std::memcpy(m_pRxRing + m_nRxWrite, data, room);
            std::memcpy(m_pRxRing, data + room, chunk - room);
            m_nRxWrite = chunk - room;
        } else {
            std::memcpy(m_pRxRing + m_nRxWrite, data, chunk);
            m_nRxWrite += chunk;
        }
        if (m_nRxWrite == RX_RING_SIZE)
            m_nRxWrite = 0;
        m_pRxRing[m_nRxWrite] = 0;
        // More than the ring holds already means overflow; saturate so the count cannot wrap.
        m_nRxCount = std::min(m_nRxCount + chunk, RX_RING_SIZE);
        data += chunk;
        len -= chunk;
    }
}

int CCom::ReadLine(char* dst)
{
    std::lock_guard lock(m_rxLock);
    if (m_nRxCount <= 0)
        return 0;
    if (RxOverflowedLocked())
        return -1;

    const BYTE term = static_cast<BYTE>(m_cTerminator);
    int end = -1;
    for (int i = 0, p = m_nRxRead; i < m_nRxCount; ++i) {
        const BYTE b = m_pRxRing[p];
        if (b == kCR || b == term) {
            end = i;
            break;
        }
        if (++p == RX_RING_SIZE)
            p = 0;
    }

    int result = -1;
    if (end >= 0) {
        int n = 0;
        for (int i = 0, p = m_nRxRead; i < end; ++i) {
            const BYTE b = m_pRxRing[p];
            if (b != 0 && b != kLF && b != kCR)
                dst[n++] = static_cast<char>(b);
            if (++p == RX_RING_SIZE)
                p = 0;
        }
        const BYTE last = m_pRxRing[RingAdd(m_nRxRead, end)];
        if (last == kCR) {
            dst[n++] = '\r';
            dst[n++] = '\n';
        } else {
            dst[n++] = static_cast<char>(last);
        }
        dst[n] = '\0';
        result = n;
        m_nRxRead = RingAdd(m_nRxRead, end + 1);
        m_nRxCount -= end + 1;
    }

    if (RxOverflowedLocked())
        return -1;
    return result;
}

bool CCom::SeekFrameStartLocked()
{
    // The byte before the read index may already have been taken: a frame whose first sync
    // byte went with an earlier, incomplete call is found again at distance 0.
    for (int i = 0; i <= m_nRxCount - 2; ++i) {
        const int p = RingAdd(m_nRxRead, i);
        const int before = p == 0 ? RX_RING_SIZE - 1 : p - 1;
        const int after = p == RX_RING_SIZE - 1 ? 0 : p + 1;
        if (m_pRxRing[before] == FRAME_SYNC && m_pRxRing[p] == FRAME_SYNC
            && m_pRxRing[after] == FRAME_START) {
            // A body length read from the bytes passed over belongs to no frame.
            if (i > 0)
                m_nPendingBody = 0;
            m_nRxRead = p;
            m_nRxCount -= i;
            return true;
        }
    }
    return false;
}

std::uint32_t CCom::PeekBodyLengthLocked(BYTE* head) const
{
    CopyFromRing(head, m_nRxRead, FRAME_HEADER_PEEK);
    return static_cast<std::uint32_t>(head[FRAME_BODY_LEN_OFFSET])
        | static_cast<std::uint32_t>(head[FRAME_BODY_LEN_OFFSET + 1]) << 8
        | static_cast<std::uint32_t>(head[FRAME_BODY_LEN_OFFSET + 2]) << 16
        | static_cast<std::uint32_t>(head[FRAME_BODY_LEN_OFFSET + 3]) << 24;
}

void CCom::SkipFrameStartLocked()
{
    const int n = std::min(m_nRxCount, 2);
    m_nRxRead = RingAdd(m_nRxRead, n);
    m_nRxCount -= n;
    m_nPendingBody = 0;
}

int CCom::ReadFrame(BYTE* dst)
{
    std::lock_guard lock(m_rxLock);
    if (RxOverflowedLocked())
        return -1;

    for (;;) {
        const bool synced = SeekFrameStartLocked();

        // Counts and lengths compare as unsigned 32-bit values; the sums are formed in 64
        // bits so that a body length near 0xFFFFFFFF cannot wrap into a small total.
        const std::uint64_t count = static_cast<std::uint32_t>(m_nRxCount);
        if (count < static_cast<std::uint64_t>(static_cast<std::uint32_t>(m_nPendingBody)) + FRAME_OVERHEAD)
            return 0;

        const std::uint32_t body = PeekBodyLengthLocked(dst);
        const std::uint64_t total = static_cast<std::uint64_t>(body) + FRAME_OVERHEAD;
        if (total >= RX_OVERFLOW_LIMIT) {
            // A corrupt length (one bad byte on the line will do): no such body fits the ring,
            // and waiting for it would hold every later frame behind it.
            SkipFrameStartLocked();
            if (synced)
                continue;
            return 0;
        }
        m_nPendingBody = static_cast<int>(body);
        if (count < total)
            return 0;

        // count < 299,900 here, so total fits the caller's 299,901 bytes.
        const int n = static_cast<int>(total);
        CopyFromRing(dst, m_nRxRead, n);
        m_nRxRead = RingAdd(m_nRxRead, n);
        m_nRxCount -= n;
        m_nPendingBody = 0;

        if (RxOverflowedLocked())
            return -1;
        return n;
    }
}

bool CCom::DropStaleFrame()
{
    std::lock_guard lock(m_rxLock);
    if (m_nRxCount <= 0)
        return false;
    SeekFrameStartLocked();
    if (m_nRxCount >= FRAME_OVERHEAD) {
        BYTE head[FRAME_HEADER_PEEK];
        if (static_cast<std::uint64_t>(m_nRxCount)
            >= std::uint64_t(PeekBodyLengthLocked(head)) + FRAME_OVERHEAD)
            return false;
    }
    SkipFrameStartLocked();
    return true;
}

int CCom::RxCount() const
{
    std::lock_guard lock(m_rxLock);
    return m_nRxCount;
}
