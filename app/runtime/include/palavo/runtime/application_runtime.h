// The process's one application runtime: every asynchronous operation of the
// exported surface runs on it as a root task, long-lived bridge tasks are
// spawned on it, and synchronous exports wait on it through a waiter thread.
// It starts lazily (or through `start`), holds a shared lease on the install
// interlock while it runs, names its threads "palavo-app-worker-{n}" (workers
// 1..worker_count, then blocking-pool threads), counts its live root tasks,
// and is shut down once, for good.
//
//   auto& runtime = ApplicationRuntime::global();
//   auto value = runtime.block_on(compute());          // RuntimeResult<T>
//   co_await runtime.run(compute());                   // from a coroutine
//   auto snapshot = runtime.shutdown();                // state "stopped"
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/runtime/async_runtime.h>

namespace palavo::config {
class AppRuntimeInstallLease;
}

namespace palavo::runtime {

// Lifecycle evidence for diagnostics; carries no content.
struct PlApplicationRuntimeSnapshot {
    std::string state; // "not_started", "running" or "stopped"
    std::uint32_t worker_count { 0 };
    std::vector<std::string> worker_names;
    std::vector<std::string> stopped_worker_names;
    std::uint64_t active_tasks { 0 };

    bool operator==(PlApplicationRuntimeSnapshot const&) const = default;
};

inline constexpr std::string_view worker_count_env = "PALAVO_APP_RUNTIME_WORKERS";
inline constexpr std::size_t default_worker_count = 4;
inline constexpr std::size_t max_worker_count = 16;

// The worker count a value of PALAVO_APP_RUNTIME_WORKERS asks for: trimmed, a
// decimal number in 1..=16; none for anything else.
std::optional<std::size_t> parse_worker_count(std::string_view value);
// Reads the variable: unset (or not UTF-8) gives 4 silently; an invalid value
// gives 4 and the warning "invalid application runtime worker count".
std::size_t worker_count_from_env();

class RuntimeMetrics {
public:
    explicit RuntimeMetrics(std::size_t worker_count)
        : m_worker_count(worker_count)
    {
    }

    std::size_t worker_count() const { return m_worker_count; }
    // "palavo-app-worker-{n}" with n in 1..=worker_count.
    bool is_async_worker_name(std::string_view name) const;

    // Thread hooks: they read the calling thread's name.
    void thread_started();
    void thread_stopped();

    void clear_worker_sets();
    // Waits until worker_count workers started; false at the deadline.
    bool wait_for_workers(std::chrono::steady_clock::time_point deadline);
    std::size_t started_count() const;
    std::vector<std::string> started_workers() const;
    std::vector<std::string> stopped_workers() const;

    std::atomic<std::uint64_t> active_tasks { 0 };

private:
    std::size_t const m_worker_count;
    mutable std::mutex m_started_mutex;
    std::condition_variable m_workers_started;
    std::set<std::string> m_started;
    mutable std::mutex m_stopped_mutex;
    std::set<std::string> m_stopped;
};

// Held inside every root task: counts it in `active_tasks` until its frame is destroyed.
class ActiveTaskGuard {
public:
    explicit ActiveTaskGuard(std::shared_ptr<RuntimeMetrics> metrics)
        : m_metrics(std::move(metrics))
    {
        m_metrics->active_tasks.fetch_add(1, std::memory_order_acq_rel);
    }
    ActiveTaskGuard(ActiveTaskGuard&& other) noexcept
        : m_metrics(std::move(other.m_metrics))
    {
    }
    ActiveTaskGuard& operator=(ActiveTaskGuard&&) = delete;
    ~ActiveTaskGuard()
    {
        if (m_metrics)
            m_metrics->active_tasks.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    std::shared_ptr<RuntimeMetrics> m_metrics;
};

// "application runtime task failed: {}".
RuntimeFailure join_error(TaskFailure const& failure);

namespace detail {
template<typename T>
asio::awaitable<T> guarded(asio::awaitable<T> body, ActiveTaskGuard guard)
{
    [[maybe_unused]] auto held = std::move(guard);
    if constexpr (std::is_void_v<T>)
        co_await std::move(body);
    else
        co_return co_await std::move(body);
}
} // namespace detail

class ApplicationRuntime {
public:
    struct Options {
        std::size_t worker_count { default_worker_count };
        // Where the install interlock lives; `config::install_interlock_path` by default.
        std::function<std::filesystem::path()> install_lock_path;
        // How long start waits for all workers to run.
        std::chrono::milliseconds worker_wait { 2000 };
        // Whether a running runtime serves as the process's `state::RuntimeWorker`.
        bool serve_state_worker { false };
    };

    // The process-wide instance (worker count from the environment), created
    // on first use and never destroyed.
    static ApplicationRuntime& global();

    explicit ApplicationRuntime(Options options);
    ~ApplicationRuntime();
    ApplicationRuntime(ApplicationRuntime const&) = delete;
    ApplicationRuntime& operator=(ApplicationRuntime const&) = delete;

    // Starts the runtime unless it runs; idempotent while running.
    RuntimeResult<PlApplicationRuntimeSnapshot> start();
    // `start`, then on success runs `compaction` once on a detached thread
    // "palavo-bus-compaction" (every successful call, also when already running).
    RuntimeResult<PlApplicationRuntimeSnapshot> start_with_compaction(std::function<void()> compaction);
    // Starts if needed; a handle of the running runtime.
    RuntimeResult<RuntimeHandle> handle();

    // Starts if needed and spawns `body` as a root task.
    template<typename T>
    RuntimeResult<AbortOnDropTask<T>> spawn(asio::awaitable<T> body)
    {
        std::unique_lock lock(m_lifecycle_mutex);
        if (auto running = hold_running(lock); !running)
            return std::unexpected(running.error());
        auto task = m_runtime->handle().spawn(detail::guarded<T>(std::move(body), ActiveTaskGuard(m_metrics)));
        if (!task)
            return std::unexpected(RuntimeFailure { "application runtime is not running" });
        return std::move(*task);
    }

    // Runs `body` as a root task and blocks the calling thread until it ends.
    // A task still running is waited for on a new thread
    // "palavo-app-runtime-waiter" (on a runtime worker another thread runs the
    // runtime for the duration of the wait); one that has already finished
    // needs no waiter.
    template<typename T>
    RuntimeResult<detail::Stored<T>> block_on(asio::awaitable<T> body)
    {
        auto task = spawn(std::move(body));
        if (!task)
            return std::unexpected(task.error());
        if (!task->is_finished()) {
            auto waited = wait_on_waiter([&] { task->wait(); });
            if (!waited) {
                task->abort();
                return std::unexpected(waited.error());
            }
        }
        auto joined = task->join_blocking();
        if (!joined)
            return std::unexpected(join_error(joined.error()));
        return std::move(*joined);
    }

    // The asynchronous counterpart of block_on: spawns and awaits the root
    // task; destroying the awaiting coroutine aborts it.
    template<typename T>
    asio::awaitable<RuntimeResult<detail::Stored<T>>> run(asio::awaitable<T> body)
    {
        auto task = spawn(std::move(body));
        if (!task)
            co_return std::unexpected(task.error());
        auto joined = co_await task->join();
        if (!joined)
            co_return std::unexpected(join_error(joined.error()));
        co_return std::move(*joined);
    }

    // The lifecycle's snapshot (takes the lifecycle lock; starts nothing).
    PlApplicationRuntimeSnapshot snapshot();
    // Stops the runtime for good; returns the "stopped" snapshot. A second
    // call returns it at once and logs nothing.
    PlApplicationRuntimeSnapshot shutdown();

    std::shared_ptr<RuntimeMetrics> const& metrics() const { return m_metrics; }

private:
    // Callers hold the lifecycle lock.
    PlApplicationRuntimeSnapshot snapshot_for() const;
    // With `lock` held on the lifecycle: a running runtime costs one look;
    // one not yet running goes through `start` (which takes the lock itself).
    // On success the lock is held again and a runtime is running.
    RuntimeResult<void> hold_running(std::unique_lock<std::mutex>& lock);
    // Runs `wait` on a new waiter thread and joins it.
    RuntimeResult<void> wait_on_waiter(std::function<void()> const& wait);

    Options m_options;
    std::shared_ptr<RuntimeMetrics> m_metrics;
    mutable std::mutex m_lifecycle_mutex;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<config::AppRuntimeInstallLease> m_lease;
    bool m_shut_down { false };
};

namespace application_runtime {
// `ApplicationRuntime::global().start()`.
RuntimeResult<PlApplicationRuntimeSnapshot> start();
// `ApplicationRuntime::global().block_on(body)`, a failure as an error.
Result<void> block_on(asio::awaitable<void> body);
// Starts `job` on the global runtime's blocking pool and does not wait for it.
Result<void> spawn_blocking_detached(std::function<void()> job);
} // namespace application_runtime

} // namespace palavo::runtime
