// Loading and checking a 29 MiB firmware image, plain (from the page cache) and zipped,
// beside `cat FILE > /dev/null` and `unzip -p ARCHIVE > /dev/null` timed in the same run.
// Targets: the scan runs at 1 GB/s or more; a plain load takes at most 1.5 times as long as
// cat; a zipped load needs at most 1.2 times the image size of memory above the program's
// idle size (measured in a fresh process: `--peak-load FILE` runs one load and prints its
// VmRSS before and VmHWM after).
#include "image/firmware_image.h"
#include "tools/fwimage.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kImageSize = 29 * 1024 * 1024;

class Loader : public FirmwareImage {
public:
    int boxes = 0;
    void PostBtnCtrl(WPARAM, LPARAM) override { ++boxes; }
    void Disconnect(int) override
    {
        ++boxes;
        ReleaseImage();
    }
    void ShowBinaryVersionBox(const QString&) override {}
    void Log(const QString&, COLORREF, int) override {}
};

struct Fixture {
    QTemporaryDir dir;
    QString plain;
    QString archive;
    QByteArray image;
    QString error;

    Fixture()
    {
        fwimage::Layout layout;
        layout.size = kImageSize;
        image = fwimage::build(layout);
        plain = dir.filePath("image.nbf");
        QFile f(plain);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != qint64(kImageSize)) {
            error = "cannot write the image";
            return;
        }
        f.close();
        if (QStandardPaths::findExecutable("zip").isEmpty() || QStandardPaths::findExecutable("unzip").isEmpty()) {
            error = "zip and unzip must be installed";
            return;
        }
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start("zip", { "-q", "image.zip", "image.nbf" });
        if (!p.waitForFinished(120000) || p.exitCode() != 0) {
            error = "zip failed";
            return;
        }
        archive = dir.filePath("image.zip");
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

bool ready(benchmark::State& state, const Fixture& fx)
{
    if (fx.error.isEmpty())
        return true;
    state.SkipWithError(fx.error.toUtf8().constData());
    return false;
}

// Runs argv with stdout to /dev/null; false unless it exits with 0.
bool run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = 0;
    const bool ok = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0
        && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

void BM_ScanAndCheck(benchmark::State& state)
{
    Fixture& fx = fixture();
    Loader img;
    img.m_bZipEntryLoaded = true;  // the bytes are in memory already
    img.m_pImage = reinterpret_cast<BYTE*>(fx.image.data());
    for (auto _ : state) {
        img.m_pImageCursor = img.m_pImage;
        img.m_nImageSize = kImageSize;
        img.m_binaryBsp = {};
        if (!img.CheckBinaryImage()) {
            state.SkipWithError("image refused");
            break;
        }
    }
    img.m_pImage = nullptr;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kImageSize));
}
BENCHMARK(BM_ScanAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// LoadImageFile of one file, released after each round.
void loadLoop(benchmark::State& state, const QString Fixture::*file)
{
    Fixture& fx = fixture();
    if (!ready(state, fx))
        return;
    Loader img;
    img.m_strFilePath = fx.*file;
    for (auto _ : state) {
        if (img.LoadImageFile() != 1) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(img.m_pImage);
        img.ReleaseImage();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kImageSize));
}

// A command line tool over one file, its output to /dev/null.
void toolLoop(benchmark::State& state, std::vector<std::string> args, const QString Fixture::*file)
{
    Fixture& fx = fixture();
    if (!ready(state, fx))
        return;
    args.push_back((fx.*file).toStdString());
    for (auto _ : state) {
        if (!run(args)) {
            state.SkipWithError((args.front() + " failed").c_str());
            break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kImageSize));
}

void BM_PlainLoad(benchmark::State& state) { loadLoop(state, &Fixture::plain); }
BENCHMARK(BM_PlainLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatToDevNull(benchmark::State& state) { toolLoop(state, { "cat" }, &Fixture::plain); }
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipLoad(benchmark::State& state) { loadLoop(state, &Fixture::archive); }
BENCHMARK(BM_ZipLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipToDevNull(benchmark::State& state) { toolLoop(state, { "unzip", "-p" }, &Fixture::archive); }
BENCHMARK(BM_UnzipToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// kB values of /proc/self/status fields.
long statusKb(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, field, n) && line[n] == ':')
            kb = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kb;
}

int peakLoad(const char* file)
{
    Loader img;
    img.m_strFilePath = QFile::decodeName(file);
    const long idle = statusKb("VmRSS");
    const int ok = img.LoadImageFile();
    const long peak = statusKb("VmHWM");
    std::printf("%d %ld %ld\n", ok, idle, peak);
    return ok == 1 ? 0 : 1;
}

// One zipped load in a fresh process; memory above idle as a multiple of the image size.
void BM_ZipLoadPeakMemory(benchmark::State& state)
{
    Fixture& fx = fixture();
    if (!ready(state, fx))
        return;
    double ratio = 0, idleKb = 0, peakKb = 0;
    for (auto _ : state) {
        QProcess p;
        p.start(QFile::decodeName("/proc/self/exe"), { "--peak-load", fx.archive });
        int ok = 0;
        long idle = 0, peak = 0;
        if (!p.waitForFinished(60000)
            || std::sscanf(p.readAllStandardOutput().constData(), "%d %ld %ld", &ok, &idle, &peak) != 3 || ok != 1) {
            state.SkipWithError("peak-load run failed");
            break;
        }
        idleKb = double(idle);
        peakKb = double(peak);
        ratio = double(peak - idle) * 1024.0 / double(kImageSize);
    }
    state.counters["idle_kB"] = idleKb;
    state.counters["peak_kB"] = peakKb;
    state.counters["above_idle_per_image"] = ratio;
}
BENCHMARK(BM_ZipLoadPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && !std::strcmp(argv[1], "--peak-load"))
        return peakLoad(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
