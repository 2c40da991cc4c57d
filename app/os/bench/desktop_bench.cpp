// Desktop benchmarks on the real objects under a private Xvfb (and a private
// session bus for notify). Each reports p50/p99 in microseconds.
//
//   BM_paste_to_entry_change     paste_and_restore until a second X client (an
//                                entry: Control+V converts CLIPBOARD) holds the text
//   BM_snapshot_restore_1mib     snapshot of 1 MiB another client owns (INCR) plus restore
//   BM_capture_frontmost_app_only the focused window's class
//   BM_notify                    one Notify on the bus
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <palavo/os/clipboard.h>
#include <palavo/os/notifications.h>
#include <palavo/os/selection.h>
#include <palavo/testing/bench_percentiles.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/x_event_pump.h>
#include <palavo/testing/xvfb.h>

namespace palavo::os {
namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Whether the server came up; else the benchmark is skipped with its reason.
template<typename Server>
bool started(benchmark::State& state, Server const& server, std::string const& what)
{
    if (!server.available())
        state.SkipWithError((what + " unavailable: " + server.reason()).c_str());
    return server.available();
}

// Times one step into `samples`; a failed step ends the run with `failure`.
template<typename Step>
bool timed(benchmark::State& state, std::vector<double>& samples, char const* failure, Step const& step)
{
    auto start = Clock::now();
    bool ok = step();
    samples.push_back(micros(Clock::now() - start));
    if (!ok)
        state.SkipWithError(failure);
    return ok;
}

// A focused window of a client of its own that behaves like a text entry:
// Control+V converts CLIPBOARD to UTF8_STRING and keeps the text.
class Entry : testing::XClient {
public:
    Entry()
        : XClient(200, 50)
    {
        XClassHint hint { const_cast<char*>("bench-entry"), const_cast<char*>("BenchEntry") };
        XSetClassHint(m_display, m_window, &hint);
        XSelectInput(m_display, m_window, KeyPressMask | PropertyChangeMask | StructureNotifyMask);
        XMapRaised(m_display, m_window);
        XEvent event;
        do
            XNextEvent(m_display, &event);
        while (event.type != MapNotify);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
        start([this] { run(); });
    }
    ~Entry() { stop(); }
    // Waits for the entry to hold `text`; false after 5 s.
    bool wait_for(std::string const& text)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_text == text; });
    }

private:
    void run()
    {
        Atom clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        Atom property = XInternAtom(m_display, "BENCH_PASTE", False);
        testing::pump_x_events(m_display, m_stop, [&](XEvent& event) {
            if (event.type == KeyPress && (event.xkey.state & ControlMask) && XLookupKeysym(&event.xkey, 0) == XK_v) {
                XConvertSelection(m_display, clipboard, utf8, property, m_window, CurrentTime);
                XFlush(m_display);
            } else if (event.type == SelectionNotify && event.xselection.property != None) {
                Atom type;
                int format;
                unsigned long items, after;
                unsigned char* data = nullptr;
                XGetWindowProperty(m_display, m_window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
                std::lock_guard lock(m_mutex);
                m_text.assign(reinterpret_cast<char*>(data), items);
                XFree(data);
                m_changed.notify_all();
            }
        });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

void BM_paste_to_entry_change(benchmark::State& state)
{
    testing::XvfbDisplay xvfb;
    if (!started(state, xvfb, "Xvfb"))
        return;
    testing::ScopedEnv delay("RESTORE_CLIPBOARD_DELAY_MS", "0");
    auto desktop = make_x11_desktop();
    Entry entry;
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        auto text = "paste " + std::to_string(n++);
        auto start = Clock::now();
        auto paste = std::async(std::launch::async, [&] { return paste_and_restore(*desktop, text); });
        bool seen = entry.wait_for(text);
        samples.push_back(micros(Clock::now() - start));
        if (!paste.get() || !seen) {
            state.SkipWithError("the entry did not receive the paste");
            break;
        }
    }
    testing::report_percentiles(state, samples, "us");
}
BENCHMARK(BM_paste_to_entry_change)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_snapshot_restore_1mib(benchmark::State& state)
{
    testing::XvfbDisplay xvfb;
    if (!started(state, xvfb, "Xvfb"))
        return;
    auto ours = make_x11_desktop();
    // Another client holds the clipboard: the snapshot is a real transfer.
    auto other = make_x11_desktop();
    std::string const big(1u << 20, 'm');
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        if (!other->write_clipboard(ClipboardContent { big, std::nullopt })) {
            state.SkipWithError("the other client could not take the clipboard");
            break;
        }
        state.ResumeTiming();
        bool const restored = timed(state, samples, "snapshot or restore failed", [&] {
            auto snapshot = ClipboardSnapshot::capture(*ours);
            return snapshot && snapshot->text && snapshot->text->size() == big.size() && snapshot->restore(*ours);
        });
        if (!restored)
            break;
    }
    testing::report_percentiles(state, samples, "us");
}
BENCHMARK(BM_snapshot_restore_1mib)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_capture_frontmost_app_only(benchmark::State& state)
{
    testing::XvfbDisplay xvfb;
    if (!started(state, xvfb, "Xvfb"))
        return;
    auto desktop = make_x11_desktop();
    Entry focused;
    std::vector<double> samples;
    for (auto _ : state) {
        bool const named = timed(state, samples, "the focused window was not named",
            [&] { return capture_frontmost_app_only(*desktop).app_name == "BenchEntry"; });
        if (!named)
            break;
    }
    testing::report_percentiles(state, samples, "us");
}
BENCHMARK(BM_capture_frontmost_app_only)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_notify(benchmark::State& state)
{
    testing::PrivateSessionBus bus;
    if (!started(state, bus, "dbus-daemon"))
        return;
    auto center = NotificationCenter::connect(bus.address());
    if (!center) {
        state.SkipWithError("no bus connection");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        notify_through(center.get(), "Note saved", "Body of the toast");
        samples.push_back(micros(Clock::now() - start));
    }
    testing::report_percentiles(state, samples, "us");
}
BENCHMARK(BM_notify)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace palavo::os

BENCHMARK_MAIN();
