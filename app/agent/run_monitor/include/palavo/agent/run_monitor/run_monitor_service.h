// Resident watches of outside control-plane runs: the `monitor_run` tool an
// agent turn calls, the registration rules, and the one background service
// per process that polls every active monitor and posts a heartbeat into the
// conversation's thread when a run changes state in a way worth telling.
//
//   auto record = TRY(register_run_monitor("work-260801-104012-91713", thread_id));
//   ...
//   stop_run_monitor_service();   // at shutdown: wakes the pause and joins
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/run_monitor.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::agent {
class ThreadDeliveryGateway;
}

namespace palavo::agent::tools {

namespace fs = std::filesystem;

inline constexpr std::uint64_t monitor_poll_interval_secs = 15;
inline constexpr std::uint64_t monitor_stale_after_secs = 300;
// A monitor is blocked at the failure after this many in a row.
inline constexpr std::uint32_t monitor_failures_before_blocked = 4;
inline constexpr std::size_t monitor_tail_bytes = 2048;
inline constexpr std::chrono::milliseconds monitor_pass_pause { std::chrono::seconds(2) };

// "Invalid run id '{}'", or "No durable thread is bound to this turn; cannot
// register a monitor" for a blank thread id or "unbound".
Result<void> validate_registration(std::string_view run_id, std::string_view thread_id);
// QUILLMOOR_CONTROL_PLANE_DIR when set, else ~/.quillmoor/control_plane;
// "No control-plane directory" without either.
Result<fs::path> control_plane_root();
// Registers (or finds) the monitor of the run under `root` for the thread.
Result<RunMonitorRecord> register_run_monitor_in(RunMonitorStore const& store, fs::path const& root,
    std::string_view run_id, std::string_view thread_id, SystemTime now);
// The default store and root; starts the service.
Result<RunMonitorRecord> register_run_monitor(std::string_view run_id, std::string_view thread_id);

struct TickCounts {
    std::size_t checked { 0 };
    std::size_t delivered { 0 };
    std::size_t finished { 0 };
    bool operator==(TickCounts const&) const = default;
};

// One pass over the active monitors due at `now`, written back in one
// atomic rewrite at its end. A failure of one monitor (its observation or
// delivery, or its record gone from the store meanwhile) is logged with its
// id and the pass goes on; only reading or writing the store fails the pass.
Result<TickCounts> tick_all(RunMonitorStore const& store, ThreadDeliveryGateway const& gateway, SystemTime now);
// Appends one heartbeat message to the record's thread (created when missing).
Result<void> deliver_heartbeat(ThreadDeliveryGateway const& gateway, RunMonitorRecord const& record,
    std::string const& text, RunMonitorState state, SystemTime now);

// The polling thread. Tests give their own stores, clock and pause.
class RunMonitorService {
public:
    struct Options {
        std::function<Result<RunMonitorStore>()> open_store;
        std::function<Result<ThreadDeliveryGateway>()> open_gateway;
        std::function<SystemTime()> clock;
        std::chrono::milliseconds pause { monitor_pass_pause };
    };

    RunMonitorService();
    explicit RunMonitorService(Options options);
    ~RunMonitorService();
    RunMonitorService(RunMonitorService const&) = delete;
    RunMonitorService& operator=(RunMonitorService const&) = delete;

    // Starts the thread on the first call only (also after a stop).
    void ensure_started();
    // Sets the stop flag, wakes the pause and joins.
    void stop();
    // Passes finished so far.
    std::uint64_t passes() const;
    // Waits until at least `count` passes have finished or `limit` ran out.
    bool wait_for_passes(std::uint64_t count, std::chrono::milliseconds limit) const;

private:
    void monitor_loop();
    void run_pass();

    Options m_options;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    bool m_started { false };
    bool m_stop { false };
    std::uint64_t m_passes { 0 };
    std::thread m_thread;
};

// The process's service.
void ensure_monitor_service_started();
// Shutdown: stops and joins the process's service; logs "Run-monitor service stopped".
void stop_run_monitor_service();
// Starts the service when the store holds active monitors; never fails.
void resume_monitors_on_startup();

// The handler of `monitor_run`: one text item (compact JSON, keys in
// alphabetical order) or one error item.
std::vector<ToolResultContent> handle_monitor_run(nlohmann::json const& input);
// Registers `monitor_run` with thread context.
void register_monitor_run_tool(ToolRegistry& registry);

} // namespace palavo::agent::tools
