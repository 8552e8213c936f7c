// The log call: 10,000 lines of 60 characters into the log window, from the engine thread
// and from another thread, with the window shown and hidden. The GUI thread runs its
// event loop meanwhile; a 5 ms timer on it measures how late it gets to run. The time is
// the callers'; view_caught_up_ms is when the text control showed the last line.
#include "bench/support/widget_bench_main.h"
#include "engine/atlog.h"
#include "engine/messages.h"
#include "engine/upgrade_proc.h"
#include "engine/upgrade_worker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

namespace {

constexpr int kLines = 10000;
constexpr int kTickMs = 5;

enum class Source { EngineThread, OtherThread };

class Window : public platform::Window {};

struct Engine {
    Engine()
    {
        proc.m_pDlg = dlg.hwnd();
        proc.m_bAutoDelete = false;
        proc.resume();
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (proc.worker())
                loop.quit();
        });
        poll.start(1);
        loop.exec();
        worker = proc.worker();
    }
    ~Engine()
    {
        platform::PostMessage(worker->hwnd(), WM_CLOSE, 0, 0);
        while (!proc.isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    Window dlg;
    CUpgradeProc proc;
    CUpgradeWorker* worker = nullptr;
};

void BM_Log(benchmark::State& state, Source source, bool shown)
{
    Engine engine;
    CUpgradeWorker* worker = engine.worker;
    if (shown) {
        platform::SendMessage(worker->hwnd(), WM_USER_DEV_MODE, 0, DEV_MODE_ON);
        platform::SendMessage(worker->hwnd(), WM_USER_LOG_WND_CTRL, 0, LOG_WND_SHOW_HIDE);
    }
    const QString line = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX");

    double worstLateMs = 0;
    double caughtUpMs = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QElapsedTimer tickClock;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            worstLateMs = std::max(worstLateMs, tickClock.nsecsElapsed() / 1e6 - kTickMs);
            tickClock.restart();
        });

        auto body = [&] {
            for (int i = 0; i < kLines; ++i)
                worker->Log(line, LOG_COLOR_NORMAL, LOG_KIND_MSG);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };

        QElapsedTimer clock;
        clock.start();
        tickClock.start();
        tick.start(kTickMs);
        std::thread other;
        if (source == Source::EngineThread)
            QMetaObject::invokeMethod(worker, body, Qt::QueuedConnection);
        else
            other = std::thread(body);
        loop.exec();
        state.SetIterationTime(clock.nsecsElapsed() / 1e9);
        if (other.joinable())
            other.join();
        // The view catches up on its own; the tick keeps measuring the GUI thread meanwhile.
        QEventLoop caughtUp;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &caughtUp, [&] {
            if (worker->m_logDlg->pendingEntries() == 0)
                caughtUp.quit();
        });
        poll.start(1);
        caughtUp.exec();
        caughtUpMs = std::max(caughtUpMs, clock.nsecsElapsed() / 1e6);
        tick.stop();

        state.PauseTiming();
        worker->m_logDlg->OnMenuClean();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.counters["gui_worst_late_ms"] = worstLateMs;
    state.counters["view_caught_up_ms"] = caughtUpMs;
}

// The window's own share: the entries appended on the GUI thread and shown in the text
// control, no thread crossing.
void BM_AddLogDirect(benchmark::State& state, bool shown)
{
    CATLog log;
    log.setVisible(shown);
    const QString line = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX");
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i)
            log.AddLog(line, LOG_COLOR_NORMAL, LOG_KIND_MSG);
        benchmark::DoNotOptimize(log.richEdit());
        state.PauseTiming();
        log.OnMenuClean();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK_CAPTURE(BM_AddLogDirect, hidden, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AddLogDirect, shown, true)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Log, engine_thread_hidden, Source::EngineThread, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Log, engine_thread_shown, Source::EngineThread, true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Log, other_thread_hidden, Source::OtherThread, false)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Log, other_thread_shown, Source::OtherThread, true)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return RunWidgetBenchmarks(argc, argv);
}
