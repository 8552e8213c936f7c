// Cost of the log path: sends of one 60-character line from another thread to a window
// whose handler copies the text, as the worker's log handlers do.
#include "platform/window.h"

#include <QCoreApplication>
#include <QString>
#include <benchmark/benchmark.h>

#include <future>

using namespace platform;

namespace {

// Private message numbers for Sink's window: kLog carries a QString pointer in wParam, kCount asks
// for the number of lines handled.
constexpr UINT kLog = WM_USER + 2007;
constexpr UINT kCount = WM_USER + 1;

// A UI thread with one window; its constructor blocks until that thread has created the window and
// published its handle.
class Sink : public UiThread {
public:
    Sink()
    {
        // The future is taken before resume() so the set_value in InitInstance is always seen;
        // get() blocks until the window exists.
        auto ready = m_ready.get_future();
        resume();
        hwnd = ready.get();
    }
    ~Sink() override
    {
        // WM_CLOSE is posted, and wait() then blocks until the thread finishes.
        PostMessage(hwnd, WM_CLOSE, 0, 0);
        wait();
    }
    HWND hwnd = nullptr;

protected:
    bool InitInstance() override
    {
        auto* wnd = new Window;
        wnd->on(kLog, [this](WPARAM wParam, LPARAM) -> LRESULT {
            // Copies the string wParam points to, so the sender's QString must stay alive until
            // the message is handled; kLine is a global that does.
            m_last = *reinterpret_cast<const QString*>(wParam);
            ++m_lines;
            return 1;
        });
        // The reply to this send returns the line count, giving the benchmark a value to keep and
        // a point where the iteration waits on the sink.
        wnd->on(kCount, [this](WPARAM, LPARAM) { return static_cast<LRESULT>(m_lines); });
        setMainWindow(wnd);
        m_ready.set_value(wnd->hwnd());
        return true;
    }

private:
    std::promise<HWND> m_ready;
    QString m_last;
    long long m_lines = 0;
};

// 58 characters plus CRLF make the 60-character log line.
const QString kLine = QString(58, QLatin1Char('x')) + QStringLiteral("\r\n");

void BM_SendLogLine(benchmark::State& state)
{
    Sink sink;
    for (auto _ : state)
        benchmark::DoNotOptimize(SendMessage(sink.hwnd, kLog, reinterpret_cast<WPARAM>(&kLine), 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendLogLine);

// The figure that matters: 10,000 lines of one upgrade's log.
void BM_Send10000LogLines(benchmark::State& state)
{
    Sink sink;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i)
            SendMessage(sink.hwnd, kLog, reinterpret_cast<WPARAM>(&kLine), 0);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Send10000LogLines)->Unit(benchmark::kMillisecond);

void BM_Post10000ThenSend(benchmark::State& state)
{
    Sink sink;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i)
            PostMessage(sink.hwnd, kLog, reinterpret_cast<WPARAM>(&kLine), 0);
        // The posts return without waiting; this final send is the only step that makes the
        // iteration wait on the sink.
        benchmark::DoNotOptimize(SendMessage(sink.hwnd, kCount, 0, 0));
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Post10000ThenSend)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The Qt application object is created before any Sink starts its thread.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
