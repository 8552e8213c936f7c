// Throughput of the receive ring for the download protocol's 64 KiB frames: one append
// and one frame taken out per iteration, beside a plain copy of the same bytes.
#include "serial/com.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// One download frame of 64 KiB, header and trailer included.
constexpr std::size_t kFrameSize = 64 * 1024;

std::vector<BYTE> MakeFrame()
{
    // Filled with 0x5A, then the header and trailer bytes are set; the body length, 65536 - 20 =
    // 65516 (0x0000FFEC), is written little-endian at bytes 7 to 10 as EC FF 00 00.
    std::vector<BYTE> f(kFrameSize, 0x5A);
    const std::uint32_t body = kFrameSize - 20;
    f[0] = 0x96;
    f[1] = 0x96;
    f[2] = 0x82;
    for (int i = 0; i < 4; ++i)
        f[7 + i] = static_cast<BYTE>(body >> (8 * i));
    f.back() = 0x83;
    return f;
}

void BM_RingPutAndReadFrame(benchmark::State& state)
{
    CCom com;
    const std::vector<BYTE> frame = MakeFrame();
    // The same destination capacity is used in the memcpy baseline, so both copy into equal
    // buffers.
    std::vector<BYTE> dst(299908);
    for (auto _ : state) {
        com.PutRxBuffer(frame.data(), static_cast<int>(frame.size()));
        const int n = com.ReadFrame(dst.data());
        // A whole frame comes back as 65535, one less than the bytes put in; any other count stops
        // the benchmark.
        if (n != static_cast<int>(kFrameSize) - 1) {
            state.SkipWithError("frame not found");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_RingPutAndReadFrame);

void BM_Memcpy64KiB(benchmark::State& state)
{
    const std::vector<BYTE> frame = MakeFrame();
    std::vector<BYTE> dst(299908);
    for (auto _ : state) {
        // Baseline: the same 64 KiB moved once with no ring in between.
        std::memcpy(dst.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_Memcpy64KiB);

} // namespace

BENCHMARK_MAIN();
