// Extraction of a firmware-sized image from a zip archive into memory, beside Info-ZIP's
// `unzip -p` of the same archive to /dev/null. Target: ZipExtractToMemory takes at most
// 1.1 times as long as unzip.
#include "image/zip_reader.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is handed to posix_spawn below, so each unzip run gets this process's environment.
extern char** environ;

namespace {

// 29 MiB is exactly 464 blocks of 64 KiB, so makeImage's loop fills whole blocks and never writes
// past the end of the buffer.
constexpr qsizetype kImageSize = 29 * 1024 * 1024;
constexpr qsizetype kBlock = 64 * 1024;

// A flash image mixes code and tables (compressible), already compressed or encrypted
// parts (random) and erased padding (0xFF).
QByteArray makeImage()
{
    // A fixed seed gives the same bytes on every run, so the archive and its compression ratio
    // stay the same from run to run.
    QRandomGenerator rng(20240131);
    QByteArray image(kImageSize, '\0');
    for (qsizetype at = 0; at < kImageSize; at += kBlock) {
        char* b = image.data() + at;
        // The block index modulo 5 picks the kind: 0 and 3 random, 1 and 4 patterned words, 2
        // erased. For example, block 7 gives 7 % 5 = 2 and is filled with 0xFF, so two fifths of
        // the image is incompressible.
        switch ((at / kBlock) % 5) {
        case 0:
        case 3:
            // kBlock / 4 = 16384 random 32-bit words fill the 64 KiB block exactly.
            rng.fillRange(reinterpret_cast<quint32*>(b), kBlock / 4);
            break;
        case 1:
        case 4:
            for (qsizetype i = 0; i < kBlock; i += 4) {
                // Fixed upper bits, a random 6-bit field at bits 4 to 9, and low bits from the
                // offset (i = 64 gives 1, changing every 16 words), so words repeat enough for
                // deflate without being constant.
                const quint32 word = 0xE59F0000u | quint32(rng.bounded(64)) << 4 | quint32((i >> 6) & 0xF);
                // memcpy stores the word without casting the char pointer to quint32*.
                std::memcpy(b + i, &word, 4);
            }
            break;
        default:
            std::memset(b, 0xFF, kBlock);
            break;
        }
    }
    return image;
}

// Built once by fixture(); a non-empty error makes every benchmark skip, and archive stays empty.
struct Fixture {
    QTemporaryDir dir;
    QString archive;
    QString error;
    // Set only after zip succeeds; the benchmarks compare the entry's uncompressed size and size
    // their buffers with it.
    DWORD size = 0;

    Fixture()
    {
        if (QStandardPaths::findExecutable("zip").isEmpty() || QStandardPaths::findExecutable("unzip").isEmpty()) {
            error = "zip and unzip must be installed";
            return;
        }
        QFile f(dir.filePath("image.nbf"));
        // A short write counts as failure, as does a file that cannot be opened.
        if (!f.open(QIODevice::WriteOnly) || f.write(makeImage()) != kImageSize) {
            error = "cannot write the image";
            return;
        }
        f.close();
        QProcess p;
        p.setWorkingDirectory(dir.path());
        // Run inside dir so the entry is stored as plain image.nbf; -q silences zip's listing.
        p.start("zip", { "-q", "image.zip", "image.nbf" });
        // A timeout after two minutes or a nonzero exit both leave the fixture in the error state.
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            error = "zip failed";
            return;
        }
        archive = dir.filePath("image.zip");
        size = DWORD(kImageSize);
    }
};

Fixture& fixture()
{
    // Function-local static: the image is generated and zipped on first use only and shared by all
    // three benchmarks; the temporary directory lives until exit.
    static Fixture f;
    return f;
}

void BM_ZipExtractToMemory(benchmark::State& state)
{
    Fixture& fx = fixture();
    if (!fx.error.isEmpty()) {
        state.SkipWithError(fx.error.toUtf8().constData());
        return;
    }
    // One buffer reused across iterations, so allocation stays out of the timing; memset touches
    // its pages beforehand so first-touch faults are not counted either.
    std::unique_ptr<char[]> buffer(new char[fx.size]);
    std::memset(buffer.get(), 0, fx.size);
    for (auto _ : state) {
        // The archive is opened and closed inside each iteration, so opening costs are timed, as
        // they are for unzip.
        ZipHandle* zip = ZipOpen(fx.archive);
        ZipEntry entry;
        // Entry 0 is the archive's one file; a size other than fx.size means a different archive,
        // whose data would not fit the buffer.
        if (!zip || ZipGetEntry(zip, 0, &entry) != ZIP_OK || entry.uncompressedSize != fx.size
            || ZipExtractToMemory(zip, 0, buffer.get(), entry.uncompressedSize) != ZIP_OK) {
            state.SkipWithError("extraction failed");
            if (zip)
                ZipClose(zip);
            return;
        }
        ZipClose(zip);
        // Both calls keep the compiler from treating the extracted bytes as unused and dropping
        // the work.
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
    }
    // Throughput is counted in uncompressed bytes per iteration.
    state.SetBytesProcessed(state.iterations() * fx.size);
}
BENCHMARK(BM_ZipExtractToMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// As the image load does it: a fresh buffer of the entry's size for every load.
void BM_ZipLoadIntoFreshBuffer(benchmark::State& state)
{
    Fixture& fx = fixture();
    if (!fx.error.isEmpty()) {
        state.SkipWithError(fx.error.toUtf8().constData());
        return;
    }
    for (auto _ : state) {
        ZipHandle* zip = ZipOpen(fx.archive);
        ZipEntry entry;
        if (!zip || ZipGetEntry(zip, 0, &entry) != ZIP_OK) {
            state.SkipWithError("open failed");
            if (zip)
                ZipClose(zip);
            return;
        }
        // Unlike BM_ZipExtractToMemory, allocation and first-touch page faults fall inside the
        // timing here.
        std::unique_ptr<char[]> buffer(new char[entry.uncompressedSize]);
        if (ZipExtractToMemory(zip, 0, buffer.get(), entry.uncompressedSize) != ZIP_OK) {
            state.SkipWithError("extraction failed");
            ZipClose(zip);
            return;
        }
        ZipClose(zip);
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(state.iterations() * fx.size);
}
BENCHMARK(BM_ZipLoadIntoFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipToDevNull(benchmark::State& state)
{
    Fixture& fx = fixture();
    if (!fx.error.isEmpty()) {
        state.SkipWithError(fx.error.toUtf8().constData());
        return;
    }
    // encodeName gives the local 8-bit form of the path that the child's argv needs.
    const QByteArray archive = QFile::encodeName(fx.archive);
    // Resolved once to a full path because posix_spawn, unlike posix_spawnp, does no PATH search.
    const std::string unzip = QStandardPaths::findExecutable("unzip").toStdString();
    // argv is built once outside the loop; archive and unzip outlive every spawn.
    char* argv[] = { const_cast<char*>("unzip"), const_cast<char*>("-p"), const_cast<char*>(archive.constData()),
                     nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each child's stdout goes to /dev/null, so unzip's output costs no terminal or file writes;
    // stderr is left as is.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        // A failed spawn, a wait for the wrong pid, death by signal or a nonzero exit all stop the
        // benchmark.
        if (posix_spawn(&pid, unzip.c_str(), &actions, nullptr, argv, environ) != 0
            || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("unzip -p failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(state.iterations() * fx.size);
}
BENCHMARK(BM_UnzipToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
