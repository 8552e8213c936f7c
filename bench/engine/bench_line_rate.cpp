// A 16 MiB image through the whole engine against the modem simulator, which paces both
// directions to the line rate (8N1: 10 bits a byte) and takes no time to write its flash.
// ratio = line bound (every frame byte both ways x 10 / 460800) / time from the first setup
// frame to the completion, for the generator's mixed image and for an incompressible one.
// Where the rest goes, per segment: the PC's turnaround from an
// answer to its next request (of which compressing the segment, measured apart), and the
// modem's own inflating. The argument is the modem's normal rate: the AT dialogue runs
// there before the switch to 460800, and its time and line bound are shown too.
#include "bench/support/widget_bench_main.h"
#include "tests/engine/engine_harness.h"
#include "tools/fwimage.h"
#include "tools/modem_sim/modem_sim.h"

#include <QApplication>
#include <QElapsedTimer>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace {

constexpr std::size_t kImage = 16u << 20;
constexpr int kTransferRate = 460800;
constexpr int kBlock = 0x10000;

struct Segments {
    double compressMs = 0; // compressing every segment (zlib default level) on this thread
    int shortFrames = 0; // frames whose answer comes within the reader's 100 ms pause
    double pauseS = 0; // what the pause adds to those: 100 ms less their line time each
};

Segments measureSegments(const QByteArray& image)
{
    Segments seg;
    std::vector<Bytef> out(0x20000);
    QElapsedTimer t;
    for (qsizetype off = 0; off < image.size(); off += kBlock) {
        uLongf len = uLongf(out.size());
        t.start();
        compress(out.data(), &len, reinterpret_cast<const Bytef*>(image.constData() + off),
            uLong(std::min<qsizetype>(kBlock, image.size() - off)));
        seg.compressMs += t.nsecsElapsed() / 1e6;
        const double lineS = double(len + 20 + 20) * 10 / kTransferRate;
        if (lineS < 0.1) {
            ++seg.shortFrames;
            seg.pauseS += 0.1 - lineS;
        }
    }
    return seg;
}

// Bytes of the AT dialogue both ways: the commands the modem took and a generous answer each.
double dialogueBoundS(const modemsim::Status& st, int rate)
{
    std::size_t bytes = 0;
    for (const std::string& c : st.commandLog)
        bytes += c.size() + 1 + 40;
    return bytes * 10.0 / rate;
}

// The image generator's mix of repetitive, text-like and random blocks; or, from the fourth
// block on, random bytes only, so that every frame is long on the line.
QByteArray makeImage(bool incompressible)
{
    fwimage::Layout layout;
    layout.size = kImage;
    layout.bspText = "SC0A1234567 V13.3.45"; // newer bootloader: the whole image is sent
    layout.stackOffset = fwimage::kBootloaderArea + 0x100;
    layout.mmiOffset = fwimage::kBootloaderArea + 0x200;
    QByteArray image = fwimage::build(layout);
    if (incompressible) {
        std::mt19937 rng(7);
        for (qsizetype i = qsizetype(fwimage::kBootloaderArea) + kBlock; i < image.size(); ++i)
            image[i] = char(rng());
    }
    return image;
}

void BM_LineRate(benchmark::State& state)
{
    const int modemRate = int(state.range(0));
    const bool incompressible = state.range(1) != 0;
    QTemporaryDir dir;
    const QByteArray image = makeImage(incompressible);
    const QString imagePath = dir.filePath(QStringLiteral("image.bin"));
    {
        QFile f(imagePath);
        f.open(QIODevice::WriteOnly);
        f.write(image);
    }
    const Segments measured = measureSegments(image);
    const double compressMs = measured.compressMs;
    const int segments = int((image.size() + kBlock - 1) / kBlock);

    for (auto _ : state) {
        harness::EngineRig engine(dir.filePath(QStringLiteral("settings")));
        modemsim::Options opt;
        opt.linkPath = dir.filePath(QStringLiteral("ttyWQ0")).toStdString();
        opt.baud = modemRate;
        opt.downloadBaud = kTransferRate;
        opt.throttle = true;
        modemsim::ModemSim sim(opt);
        std::string error;
        if (!engine.worker || !sim.start(&error)) {
            state.SkipWithError(("setup: " + error).c_str());
            return;
        }
        engine.prepare(imagePath, QString::fromStdString(sim.linkPath()));
        QElapsedTimer clock;
        clock.start();
        engine.start();
        // "+START" posts IDS_UPGRADE_IN_PROGRESS just before the setup frame goes out.
        if (!engine.dlg.waitFor(WM_USER_STATIC_LOG_CTRL, 0, 140, 60000)) {
            state.SkipWithError("no binary stage");
            return;
        }
        const double dialogueS = clock.nsecsElapsed() / 1e9;
        const modemsim::Status atEnd = sim.status();
        if (!engine.dlg.waitFor(WM_USER_END, 0, IDS_UPGRADE_COMPLETE_2, 900000)) {
            state.SkipWithError("no completion");
            return;
        }
        const double transferS = clock.nsecsElapsed() / 1e9 - dialogueS;
        state.SetIterationTime(transferS);
        const modemsim::Status st = sim.status();
        const double boundS = double(st.frameBytesIn + st.frameBytesOut) * 10 / kTransferRate;
        const double turnMs = st.pcTurnaroundMs / std::max(1, st.turnarounds);
        state.counters["bound_s"] = boundS;
        state.counters["time_s"] = transferS;
        state.counters["ratio"] = boundS / transferS;
        state.counters["pc_turnaround_ms"] = turnMs;
        state.counters["compress_ms"] = compressMs / segments;
        state.counters["modem_inflate_ms"] = st.inflateMs / segments;
        state.counters["dialogue_s"] = dialogueS;
        state.counters["dialogue_bound_s"] = dialogueBoundS(atEnd, modemRate);
        state.counters["pause_s"] = measured.pauseS;
        std::printf("%s image, modem at %d: transfer bound %.2f s, time %.2f s, ratio %.4f; per segment (%d): PC turnaround "
                    "%.2f ms (compression %.2f ms, the rest reader wake-up, dispatch and write start), modem inflate "
                    "%.2f ms, other %.2f ms; the reader's 100 ms pause holds back the answers of %d short frames, "
                    "%.2f s in all (ratio without it %.4f); AT dialogue %.2f s (line bound %.3f s, %.1f%% of the whole)\n",
            incompressible ? "incompressible" : "mixed", modemRate, boundS, transferS, boundS / transferS, segments,
            turnMs, compressMs / segments, st.inflateMs / segments,
            (transferS - boundS) * 1000 / segments - turnMs - st.inflateMs / segments, measured.shortFrames,
            measured.pauseS, boundS / (transferS - measured.pauseS), dialogueS, dialogueBoundS(atEnd, modemRate),
            100 * dialogueS / (dialogueS + transferS));
        std::fflush(stdout);
    }
}

BENCHMARK(BM_LineRate)
    ->Args({ 460800, 0 })
    ->Args({ 460800, 1 })
    ->Args({ 115200, 0 })
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    return RunWidgetBenchmarks(argc, argv);
}
