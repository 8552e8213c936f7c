// The receive ring of the serial object: lines and frames taken out of a fixed 300,000-byte
// ring, across its wrap, with partial input, garbage, corrupt body lengths, stale frames
// dropped when their answer time is over, and overflow.
#include "serial/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The engine's receive buffer is larger, but no item may need more than this.
constexpr std::size_t kDstSize = 299901;

std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

void PutLe32(std::string& s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A whole frame from its first sync byte: body length + 20 bytes. The ring looks only at
// the sync pattern and the body length; the rest is filled with recognisable bytes.
std::string MakeFrame(std::uint32_t bodyLen, char fill = 'b', std::uint32_t declaredLen = 0)
{
    std::string f = Bytes({ 0x96, 0x96, 0x82, 'W', 0x00, 0x05, 0x00 });
    f.append(4, '\0');
    PutLe32(f, 7, declaredLen ? declaredLen : bodyLen);
    f += Bytes({ 0x00, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44 });
    f.append(bodyLen, fill);
    f.push_back(static_cast<char>(0x83));
    return f;
}

void Put(CCom& com, const std::string& bytes)
{
    com.PutRxBuffer(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Moves both ring indices to index by feeding filler lines and taking them out again.
void AdvanceTo(CCom& com, int index)
{
    std::vector<char> dst(kDstSize);
    int remaining = index;
    while (remaining > 0) {
        const int len = remaining > 200000 ? remaining / 2 : remaining;
        Put(com, std::string(len - 1, 'x') + '\n');
        ASSERT_EQ(com.ReadLine(dst.data()), len);
        remaining -= len;
    }
    ASSERT_EQ(com.ReadLine(dst.data()), 0);
}

enum class OpKind { Put, Line, Frame, Drop };

struct Op {
    OpKind kind;
    std::string bytes; // Put: the bytes; Line/Frame: the item expected (when expect > 0)
    int expect = 0;
};

Op PutOp(std::string bytes) { return { OpKind::Put, std::move(bytes), 0 }; }
Op LineOp(int expect, std::string out = {}) { return { OpKind::Line, std::move(out), expect }; }
Op FrameOp(int expect, std::string out = {}) { return { OpKind::Frame, std::move(out), expect }; }
// DropStaleFrame; expect 1 when it drops something.
Op DropOp(bool dropped) { return { OpKind::Drop, {}, dropped ? 1 : 0 }; }
// What ReadFrame hands out for a whole frame: everything from the second sync byte.
Op FrameOf(const std::string& frame) { return FrameOp(static_cast<int>(frame.size()) - 1, frame.substr(1)); }

struct RingCase {
    std::string name;
    int start; // ring index at which the case's first byte lands
    std::vector<Op> ops;
};

std::vector<RingCase> RingCases()
{
    const std::string frame = MakeFrame(40);
    const std::string small = MakeFrame(0);
    const std::string other = MakeFrame(7, 'o');
    const std::string largest = MakeFrame(299880, 'L'); // hands out 299,899 bytes
    const std::string tooLong = MakeFrame(299881, 'T'); // would need 299,900
    const std::string filler(299900, 'x');
    // A sync pattern inside the body: a search that ignores the byte before the read index
    // would skip to it once the frame's own first sync byte has been taken.
    std::string syncInBody = MakeFrame(40);
    syncInBody.replace(25, 3, Bytes({ 0x96, 0x96, 0x82 }));

    std::vector<RingCase> cases = {
        { "OkCrLfThenLoneLf", 0, { PutOp("OK\r\n"), LineOp(4, "OK\r\n"), LineOp(1, "\n"), LineOp(0) } },
        { "LineEndingInLfAlone", 0, { PutOp("123456789\n"), LineOp(10, "123456789\n"), LineOp(0) } },
        { "NoLineEndYetThenCr", 0,
            { PutOp("AT"), LineOp(-1), LineOp(-1), PutOp("\r"), LineOp(4, "AT\r\n"), LineOp(0) } },
        { "NulBetweenLetters", 0, { PutOp(std::string("O\0K\r", 4)), LineOp(4, "OK\r\n"), LineOp(0) } },
        { "CrLineThenIncompleteLine", 0,
            { PutOp("A\rB"), LineOp(3, "A\r\n"), LineOp(-1), PutOp("\r"), LineOp(3, "B\r\n") } },
        { "LineAcrossWrap", 299998,
            { PutOp("ABCDEF\r\n"), LineOp(8, "ABCDEF\r\n"), LineOp(1, "\n"), LineOp(0) } },
        { "CrOnLastIndexLfOnFirst", 299995,
            { PutOp("abcd\r\n"), LineOp(6, "abcd\r\n"), LineOp(1, "\n"), LineOp(0) } },
        { "FrameSecondSyncAtIndexZero", 299999, { PutOp(frame), FrameOf(frame), FrameOp(0) } },
        { "FrameStartByteAtIndexZero", 299998, { PutOp(frame), FrameOf(frame), FrameOp(0) } },
        { "FrameHeaderAcrossWrap", 299990, { PutOp(frame), FrameOf(frame), FrameOp(0) } },
        { "FrameBodyAcrossWrap", 299970, { PutOp(frame), FrameOf(frame), FrameOp(0) } },
        { "EmptyBodyFrame", 0, { PutOp(small), FrameOf(small), FrameOp(0) } },
        { "FrameSplitInHeader", 0,
            { PutOp(frame.substr(0, 10)), FrameOp(0), FrameOp(0), PutOp(frame.substr(10)), FrameOf(frame) } },
        { "FrameSplitWithSyncInBody", 0,
            { PutOp(syncInBody.substr(0, 10)), FrameOp(0), PutOp(syncInBody.substr(10)), FrameOf(syncInBody),
                FrameOp(0) } },
        { "FrameSplitWithSyncInBodySecondSyncAtIndexZero", 299999,
            { PutOp(syncInBody.substr(0, 10)), FrameOp(0), PutOp(syncInBody.substr(10)), FrameOf(syncInBody),
                FrameOp(0) } },
        { "FrameSplitAfterFirstSync", 0,
            { PutOp(frame.substr(0, 1)), FrameOp(0), PutOp(frame.substr(1)), FrameOf(frame) } },
        { "FrameSplitInBodyAcrossWrap", 299980,
            { PutOp(frame.substr(0, 30)), FrameOp(0), PutOp(frame.substr(30)), FrameOf(frame), FrameOp(0) } },
        { "FrameSplitBeforeEndByte", 0,
            { PutOp(frame.substr(0, frame.size() - 1)), FrameOp(0), PutOp(frame.substr(frame.size() - 1)),
                FrameOf(frame) } },
        { "GarbageBeforeFrameDropped", 0,
            { PutOp("noise" + Bytes({ 0x96, 0x82, 0x96, 0x00, 0x96 }) + frame), FrameOf(frame),
                FrameOp(0) } },
        { "TwoFramesInOneBurst", 0, { PutOp(frame + other), FrameOf(frame), FrameOf(other), FrameOp(0) } },
        // Without a sync pattern the bytes at the read index are taken as a header.
        { "NoSyncReadAsHeader", 0, { PutOp(std::string(19, '\0')), FrameOp(19, std::string(19, '\0')) } },
        { "LinesThenFrameInOneBurst", 0,
            { PutOp("+START\r\n" + frame), LineOp(8, "+START\r\n"), LineOp(1, "\n"), FrameOf(frame) } },
        { "LargestFrameThatFits", 0,
            { PutOp(largest.substr(0, 20)), FrameOp(0), PutOp(largest.substr(20)), FrameOf(largest),
                FrameOp(0) } },
        // A body that could never fit the ring: its header is skipped at once, so the frame
        // behind it is not held until the overflow.
        { "FrameOneByteTooLongIsSkipped", 0,
            { PutOp(tooLong.substr(0, 20)), FrameOp(0), PutOp(frame), FrameOf(frame), FrameOp(0) } },
        { "FrameOneByteTooLongSkippedInTheSameCall", 0,
            { PutOp(tooLong.substr(0, 20) + frame), FrameOf(frame), FrameOp(0) } },
        // A header read from bytes without a sync pattern does not hold a frame found behind it.
        { "GarbageHeaderDoesNotHoldTheFrameBehindIt", 0,
            { PutOp(std::string(6, 'g') + Bytes({ 0x00, 0x01, 0x00, 0x00 }) + std::string(9, 'g')),
                FrameOp(0), PutOp(frame), FrameOf(frame), FrameOp(0) } },
        // When an answer's time is over, a frame still waiting for its body is dropped; a
        // complete frame, and an empty ring, stay as they are.
        { "StaleFrameDroppedThenTheNextComesOut", 0,
            { PutOp(MakeFrame(0, 'h', 0xFF00).substr(0, 20)), FrameOp(0), DropOp(true), PutOp(frame),
                FrameOf(frame), FrameOp(0) } },
        { "StaleFrameWithoutItsWholeHeaderDropped", 0,
            { PutOp(frame.substr(0, 10)), FrameOp(0), DropOp(true), PutOp(other), FrameOf(other),
                FrameOp(0) } },
        { "StaleFrameSyncAcrossWrapDropped", 299998,
            { PutOp(MakeFrame(0, 'h', 0xFF).substr(0, 20)), FrameOp(0), DropOp(true), PutOp(frame),
                FrameOf(frame), FrameOp(0) } },
        { "CompleteFrameNotDropped", 0, { PutOp(frame), DropOp(false), FrameOf(frame), FrameOp(0) } },
        { "CompleteFrameBehindGarbageHeaderNotDropped", 0,
            { PutOp(std::string(6, 'g') + Bytes({ 0x00, 0x01, 0x00, 0x00 }) + std::string(9, 'g')),
                FrameOp(0), PutOp(frame), DropOp(false), FrameOf(frame), FrameOp(0) } },
        { "NothingToDrop", 0, { DropOp(false), PutOp(small), FrameOf(small), DropOp(false), FrameOp(0) } },
        { "LineOverflowEmptiesRing", 0, { PutOp(filler), LineOp(-1), LineOp(0), FrameOp(0) } },
        { "FrameOverflowEmptiesRing", 0, { PutOp(filler), FrameOp(-1), FrameOp(0), LineOp(0) } },
        { "OverflowAfterWrap", 150000, { PutOp(filler), FrameOp(-1), LineOp(0) } },
        { "OneByteBelowOverflow", 0,
            { PutOp(std::string(299898, 'x') + "\n"), LineOp(299899, std::string(299898, 'x') + "\n"),
                LineOp(0) } },
        { "BurstLargerThanRing", 0, { PutOp(std::string(310000, 'y') + "\r"), LineOp(-1), LineOp(0) } },
        { "RingEmptiedThenUsable", 0,
            { PutOp(filler), LineOp(-1), PutOp("OK\r"), LineOp(4, "OK\r\n"), LineOp(0) } },
    };

    // A body length that could never fit the ring is skipped as soon as the header is there,
    // and the next frame comes out; sums near 0xFFFFFFFF must not wrap into a short frame.
    for (std::uint32_t bodyLen :
        { 0xFFFFFFFFu, 0xFFFFFFEDu, 0xFFFFFFF0u, 0x80000000u, 0xFF000000u, 299881u }) {
        const std::string header = MakeFrame(0, 'h', bodyLen).substr(0, 19);
        cases.push_back({ "BodyLength" + std::to_string(bodyLen) + "Skipped", 0,
            { PutOp(header), FrameOp(0), PutOp(frame), FrameOf(frame), FrameOp(0) } });
    }
    // One that fits but never arrives keeps the reader at 0 until the overflow.
    for (std::uint32_t bodyLen : { 299880u, 0xFF00u }) {
        const std::string header = MakeFrame(0, 'h', bodyLen).substr(0, 19);
        cases.push_back({ "BodyLength" + std::to_string(bodyLen) + "NeverArrives", 0,
            { PutOp(header + std::string(100, 'z')), FrameOp(0), FrameOp(0), PutOp(std::string(299800, 'z')),
                FrameOp(-1), FrameOp(0) } });
    }
    return cases;
}

class RingEdgeCases : public ::testing::TestWithParam<RingCase> { };

TEST_P(RingEdgeCases, ItemsComeOutAsTheRulesSay)
{
    const RingCase& c = GetParam();
    CCom com;
    AdvanceTo(com, c.start);
    if (::testing::Test::HasFatalFailure())
        return;
    // Exactly the room the rules promise, so a read past it is caught by the sanitizers.
    std::vector<BYTE> dst(kDstSize);
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        SCOPED_TRACE("op " + std::to_string(i));
        if (op.kind == OpKind::Put) {
            Put(com, op.bytes);
            continue;
        }
        if (op.kind == OpKind::Drop) {
            EXPECT_EQ(com.DropStaleFrame() ? 1 : 0, op.expect);
            continue;
        }
        const int got = op.kind == OpKind::Line ? com.ReadLine(reinterpret_cast<char*>(dst.data()))
                                                : com.ReadFrame(dst.data());
        ASSERT_EQ(got, op.expect);
        if (got > 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(dst.data()), got), op.bytes);
            if (op.kind == OpKind::Line) {
                EXPECT_EQ(dst[got], 0) << "line not NUL-terminated";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ring, RingEdgeCases, ::testing::ValuesIn(RingCases()),
    [](const ::testing::TestParamInfo<RingCase>& info) { return info.param.name; });

TEST(Ring, ResetEmptiesRingAndReturnsToTextLines)
{
    CCom com;
    Put(com, "half a line");
    com.m_nRxMode = 1;
    com.ResetPortState();
    std::vector<char> dst(kDstSize);
    EXPECT_EQ(com.ReadLine(dst.data()), 0);
    EXPECT_EQ(com.m_nRxMode, 0);
    // The terminator is LF again and the indices start over.
    Put(com, "x\n");
    EXPECT_EQ(com.ReadLine(dst.data()), 2);
    EXPECT_STREQ(dst.data(), "x\n");
}

TEST(Ring, ManyFramesThroughTheWrapComeOutInOrder)
{
    CCom com;
    std::vector<BYTE> dst(kDstSize);
    // 64 KiB frames wrap the ring every few frames, at a different offset each time.
    for (int n = 0; n < 40; ++n) {
        const std::string frame = MakeFrame(65536 - 20 + n, static_cast<char>('a' + n % 26));
        Put(com, frame);
        ASSERT_EQ(com.ReadFrame(dst.data()), static_cast<int>(frame.size()) - 1) << "frame " << n;
        ASSERT_EQ(0, std::memcmp(dst.data(), frame.data() + 1, frame.size() - 1)) << "frame " << n;
    }
    EXPECT_EQ(com.ReadFrame(dst.data()), 0);
}

// One thread appends while another takes lines out, as the reader thread and the engine do.
TEST(Ring, ConcurrentAppendAndTakeKeepsEveryLineInOrder)
{
    CCom com;
    constexpr int kLines = 20000;
    std::atomic<int> taken { 0 };
    std::thread producer([&] {
        std::string pending;
        for (int i = 0; i < kLines; ++i) {
            pending += "line " + std::to_string(i) + "\r";
            // Uneven pieces, so that lines are split between appends.
            if (pending.size() > static_cast<std::size_t>(17 + i % 23)) {
                const std::size_t cut = pending.size() - i % 5;
                Put(com, pending.substr(0, cut));
                pending.erase(0, cut);
            }
            // Stay well inside the ring: an overflow would legitimately drop lines.
            while (i - taken.load() > 5000)
                std::this_thread::yield();
        }
        Put(com, pending);
    });

    std::vector<char> dst(kDstSize);
    int next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (next < kLines && std::chrono::steady_clock::now() < deadline) {
        const int got = com.ReadLine(dst.data());
        if (got <= 0) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(std::string(dst.data(), got), "line " + std::to_string(next) + "\r\n");
        taken = ++next;
    }
    producer.join();
    EXPECT_EQ(next, kLines);
}

} // namespace
