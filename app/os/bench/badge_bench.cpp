// Hold badge and accessibility benchmarks on the real objects: a private
// Xvfb, a private bus serving as the accessibility bus, and the GTK fixture
// with its text entry focused.
//
//   BM_atspi_caret_read          one caret read of the focused entry (p50/p99 µs)
//   BM_follow_thread_cpu         a shown badge following the caret every 150 ms
//                                for PALAVO_BENCH_FOLLOW_SECONDS (default 60):
//                                our CPU and the fixture's, in % of one core
//   BM_stop_paste_capture_hung   StopPasteTarget::capture while the frontmost
//                                process holds a bus connection that never
//                                answers (p50/p99 ms)
#include <benchmark/benchmark.h>

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <palavo/base/child.h>
#include <palavo/os/accessibility.h>
#include <palavo/os/hold_badge.h>
#include <palavo/os/selection.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/bench_percentiles.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

namespace palavo::os {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double process_cpu_seconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// utime + stime of another process, in seconds.
double child_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double utime = 0;
    double stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The GTK fixture, its toolkit on the accessibility bus.
struct Scene {
    palavo::testing::XvfbDisplay xvfb;
    palavo::testing::PrivateSessionBus bus;
    std::unique_ptr<palavo::testing::ScopedEnv> a11y_env;
    pid_t peer { -1 };
    int peer_in { -1 };
    std::shared_ptr<Desktop> desktop;
    std::shared_ptr<Accessibility> a11y;
    bool ready { false };

    Scene()
    {
        if (!xvfb.available() || !bus.available())
            return;
        a11y_env = std::make_unique<palavo::testing::ScopedEnv>("AT_SPI_BUS_ADDRESS", bus.address());
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        MinimalChildEnvironment environment;
        environment.set("GDK_BACKEND", "x11").set("AT_SPI_BUS_ADDRESS", bus.address()).set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        {
            ChildFileActions actions({ { in[0], 0 }, { out[1], 1 } });
            ChildSpawnAttributes attributes;
            std::string python = "/usr/bin/python3";
            std::string script = std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/gtk_target.py";
            char* argv[] = { python.data(), script.data(), nullptr };
            if (::posix_spawn(&peer, argv[0], actions.get(), attributes.get(), argv, environment.get()) != 0)
                peer = -1;
        }
        ::close(in[0]);
        ::close(out[1]);
        peer_in = in[1];
        std::string seen;
        auto const deadline = Clock::now() + 30s;
        while (seen.find("ready") == std::string::npos && Clock::now() < deadline) {
            pollfd p { out[0], POLLIN, 0 };
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char chunk[512];
            auto got = ::read(out[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            seen.append(chunk, std::size_t(got));
        }
        ::close(out[0]);
        desktop = make_x11_desktop();
        if (!desktop->activate_app("PalavoTarget") || !wait_for_frontmost_app(*desktop, "PalavoTarget", 20000ms))
            return;
        a11y = make_atspi_accessibility(desktop);
        while (Clock::now() < deadline && focused_input_field(*a11y) != FocusedInputField::Text)
            std::this_thread::sleep_for(20ms);
        ready = focused_input_field(*a11y) == FocusedInputField::Text;
    }
    ~Scene()
    {
        if (peer > 0) {
            ::kill(peer, SIGTERM);
            reap_child(peer);
        }
        if (peer_in >= 0)
            ::close(peer_in);
    }
};

Scene& scene()
{
    static Scene s;
    return s;
}

void BM_atspi_caret_read(benchmark::State& state)
{
    auto& s = scene();
    if (!s.ready) {
        state.SkipWithError("no Xvfb, bus or GTK fixture");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        auto start = Clock::now();
        auto caret = s.a11y->caret_position(focus_call_timeout);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!caret)
            state.SkipWithError("no caret");
    }
    testing::report_percentiles(state, samples, "us");
}
BENCHMARK(BM_atspi_caret_read)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_follow_thread_cpu(benchmark::State& state)
{
    auto& s = scene();
    if (!s.ready) {
        state.SkipWithError("no Xvfb, bus or GTK fixture");
        return;
    }
    double seconds = 60;
    if (char const* value = std::getenv("PALAVO_BENCH_FOLLOW_SECONDS"))
        std::from_chars(value, value + std::strlen(value), seconds);
    auto view = make_x11_badge_view();
    for (auto _ : state) {
        auto queue = std::make_shared<UiQueue>();
        HoldBadge badge(HoldBadgeParts { view, queue, steady_badge_clock(),
            [a11y = s.a11y] { return a11y->caret_position(focus_call_timeout); }, {} });
        double const ours = process_cpu_seconds();
        double const theirs = child_cpu_seconds(s.peer);
        auto const start = Clock::now();
        badge.show(HoldBadgeConfig::from_mode_with_base_diameter(BadgeMode::Toggle, 12.0));
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double const wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["core_pct"] = 100.0 * (process_cpu_seconds() - ours) / wall;
        state.counters["peer_core_pct"] = 100.0 * (child_cpu_seconds(s.peer) - theirs) / wall;
        badge.hide();
        queue->drain();
    }
}
BENCHMARK(BM_follow_thread_cpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The front window belongs to this process, which holds a second bus
// connection that never reads its messages: every call into it times out.
class SelfInFront final : public DesktopWrapper {
public:
    using DesktopWrapper::DesktopWrapper;
    std::optional<FrontWindow> frontmost_window() override { return FrontWindow { 1, std::int32_t(::getpid()) }; }
};

void BM_stop_paste_capture_hung(benchmark::State& state)
{
    auto& s = scene();
    if (!s.ready) {
        state.SkipWithError("no Xvfb, bus or GTK fixture");
        return;
    }
    // The bus keeps at most so many calls waiting on one connection; a fresh
    // silent connection every 50 captures keeps every call a real time-out.
    DBusConnection* silent = nullptr;
    auto drop = [&] {
        if (silent) {
            dbus_connection_close(silent);
            dbus_connection_unref(silent);
            silent = nullptr;
        }
    };
    auto a11y = make_atspi_accessibility(std::make_shared<SelfInFront>(s.desktop));
    std::vector<double> samples;
    for (auto _ : state) {
        if (samples.size() % 50 == 0) {
            drop();
            DBusError error;
            dbus_error_init(&error);
            silent = dbus_connection_open_private(s.bus.address().c_str(), &error);
            if (!silent || !dbus_bus_register(silent, &error)) {
                dbus_error_free(&error);
                state.SkipWithError("no bus connection");
                break;
            }
        }
        auto start = Clock::now();
        auto target = StopPasteTarget::capture(*a11y);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        benchmark::DoNotOptimize(target);
    }
    testing::report_percentiles(state, samples, "ms");
    drop();
}
BENCHMARK(BM_stop_paste_capture_hung)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace palavo::os

BENCHMARK_MAIN();
