/*
 * Brings up, serves and takes down one process-wide async runtime whose worker threads report in
 * by name. `start()` takes the install lease, builds the `Runtime` and waits until the expected
 * workers have registered in `RuntimeMetrics`; `handle()` does the same on demand, and the free
 * functions at the end go through the global instance. `m_lifecycle_mutex` guards the runtime, the
 * lease and the shut-down flag, while the metrics use their own locks so that threads can report
 * during a start. Shutdown is final: a later `start()` is refused.
 */
#include <palavo/runtime/application_runtime.h>

#include <atomic>
#include <charconv>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/ranges.h>

#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/config/runtime/install_lease.h>
#include <palavo/state/runtime_worker.h>

namespace palavo::runtime {

namespace {

constexpr std::string_view log_target = "palavo::runtime";
// Must stay equal to the text that the `thread_name` callback in `start()` formats; otherwise
// `is_async_worker_name()` matches no thread and the start times out.
constexpr std::string_view worker_prefix = "palavo-app-worker-";

// Accepts digits only, over the whole text: "12" gives 12, while "12x", "+4", "-1" and a number
// too large for `size_t` give nothing.
std::optional<std::size_t> parse_decimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` succeeds on a numeric prefix: for "12x" it stops at the "x" without an error,
    // so the end pointer has to be compared too.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The running runtime as the archive's background worker: blocking jobs on
// its blocking pool, repeated tasks on a timer; both end with the runtime.
class HandleWorker final : public state::RuntimeWorker {
public:
    explicit HandleWorker(RuntimeHandle handle)
        : m_handle(std::move(handle))
    {
    }

    void post_blocking(std::function<void()> job) override
    {
        // A refused job is dropped without a report, since the interface returns nothing.
        if (auto task = m_handle.spawn_blocking(std::move(job)))
            task->detach();
    }

    void repeat(std::chrono::milliseconds period, std::function<void()> task) override
    {
        auto spawned = m_handle.spawn(repeat_loop(m_handle, period, std::move(task)));
        if (spawned)
            spawned->detach();
    }

private:
    // Static and with its parameters by value: the coroutine's frame owns all it uses and does not
    // depend on the `HandleWorker` that launched it.
    static asio::awaitable<void> repeat_loop(RuntimeHandle handle, std::chrono::milliseconds period, std::function<void()> task)
    {
        asio::steady_timer timer(handle.executor());
        for (;;) {
            // The first run comes at once, not after one period. `task` is passed without a move
            // because the next round needs it again.
            if (auto job = handle.spawn_blocking(task)) {
                // Waiting for the job keeps runs from overlapping, and a job that ends without a
                // result stops the repetition.
                auto done = co_await job->join();
                if (!done)
                    co_return;
            } else {
                co_return;
            }
            // The period counts from the end of a run: with 1000 ms and a job of 200 ms, runs
            // begin about 1200 ms apart.
            timer.expires_after(period);
            // `as_tuple` delivers a cancelled wait as an error value instead of an exception, so
            // the loop can end quietly.
            auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return;
        }
    }

    RuntimeHandle m_handle;
};

} // namespace

std::optional<std::size_t> parse_worker_count(std::string_view value)
{
    auto count = parse_decimal(trim(value));
    if (!count || *count < 1 || *count > max_worker_count)
        return std::nullopt;
    return count;
}

// An unset variable gives the default silently; an unusable one gives it with a warning that shows
// at most 64 bytes of the value.
std::size_t worker_count_from_env()
{
    auto value = env_utf8(worker_count_env);
    if (!value)
        return default_worker_count;
    if (auto count = parse_worker_count(*value))
        return *count;
    std::string shown = value->size() > 64 ? value->substr(0, 64) + "…" : *value;
    log::warn(log_target, "invalid application runtime worker count env={} value={:?} fallback={}", worker_count_env, shown,
        default_worker_count);
    return default_worker_count;
}

// Blocking-pool and lent threads draw names from the same counter as the workers, so the prefix
// alone does not tell them apart. With 4 workers, numbers 1 to 4 are async workers and 5 is not.
bool RuntimeMetrics::is_async_worker_name(std::string_view name) const
{
    if (!name.starts_with(worker_prefix))
        return false;
    auto number = parse_decimal(name.substr(worker_prefix.size()));
    return number && *number >= 1 && *number <= m_worker_count;
}

namespace {

// Adds the calling thread's name to `names` when it is one of the async workers.
bool note_async_worker(RuntimeMetrics const& metrics, std::mutex& mutex, std::set<std::string>& names)
{
    // The runtime names a thread before it calls the start hook, so the name is already there to
    // read.
    auto name = current_thread_name();
    if (!name || !metrics.is_async_worker_name(*name))
        return false;
    std::lock_guard lock(mutex);
    names.insert(std::move(*name));
    return true;
}

} // namespace

void RuntimeMetrics::thread_started()
{
    if (note_async_worker(*this, m_started_mutex, m_started))
        m_workers_started.notify_all();
}

void RuntimeMetrics::thread_stopped() { note_async_worker(*this, m_stopped_mutex, m_stopped); }

// Run before each build, so that names left by a failed start do not count towards the next one.
void RuntimeMetrics::clear_worker_sets()
{
    {
        std::lock_guard lock(m_started_mutex);
        m_started.clear();
    }
    std::lock_guard lock(m_stopped_mutex);
    m_stopped.clear();
}

bool RuntimeMetrics::wait_for_workers(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_started_mutex);
    for (;;) {
        // Checked before the deadline, so a last worker that registers just as time runs out still
        // counts. The loop also absorbs spurious wakeups.
        if (m_started.size() >= m_worker_count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        m_workers_started.wait_until(lock, deadline);
    }
}

std::size_t RuntimeMetrics::started_count() const
{
    std::lock_guard lock(m_started_mutex);
    return m_started.size();
}

// The order is that of the strings, not the numbers: worker 10 comes before worker 2.
std::vector<std::string> RuntimeMetrics::started_workers() const
{
    std::lock_guard lock(m_started_mutex);
    return { m_started.begin(), m_started.end() };
}

std::vector<std::string> RuntimeMetrics::stopped_workers() const
{
    std::lock_guard lock(m_stopped_mutex);
    return { m_stopped.begin(), m_stopped.end() };
}

RuntimeFailure join_error(TaskFailure const& failure)
{
    return RuntimeFailure { fmt::format("application runtime task failed: {}", failure.text) };
}

// The environment is read on the first call only; the empty lock path makes the constructor fill
// in the default one.
ApplicationRuntime& ApplicationRuntime::global()
{
    // Never destroyed: exports may run during the process's exit.
    static ApplicationRuntime* instance = new ApplicationRuntime(Options {
        .worker_count = worker_count_from_env(),
        .install_lock_path = {},
        .worker_wait = std::chrono::milliseconds(2000),
        .serve_state_worker = true,
    });
    return *instance;
}

ApplicationRuntime::ApplicationRuntime(Options options)
    : m_options(std::move(options))
    , m_metrics(std::make_shared<RuntimeMetrics>(m_options.worker_count))
{
    if (!m_options.install_lock_path)
        m_options.install_lock_path = [] { return config::install_interlock_path(); };
}

ApplicationRuntime::~ApplicationRuntime()
{
    // Moved out under the lock but destroyed after it: destruction joins threads, and one of them
    // may be waiting for this mutex.
    std::unique_ptr<Runtime> runtime;
    {
        std::lock_guard lock(m_lifecycle_mutex);
        runtime = std::move(m_runtime);
    }
    runtime.reset();
}

// Calling it on a running runtime just returns a snapshot. The lifecycle lock is held throughout,
// including the wait for the workers, so concurrent starts build one runtime.
RuntimeResult<PlApplicationRuntimeSnapshot> ApplicationRuntime::start()
{
    std::lock_guard lock(m_lifecycle_mutex);
    if (m_shut_down)
        return std::unexpected(RuntimeFailure { "application runtime cannot restart after shutdown" });
    if (m_runtime)
        return snapshot_for();

    // The lease stays a local until the workers are up, so each failing return below gives it up.
    auto lease = config::acquire_app_runtime_install_lease_at(m_options.install_lock_path());
    if (!lease)
        return std::unexpected(RuntimeFailure { config::install_lease_refusal(std::move(lease).error()).message() });

    m_metrics->clear_worker_sets();
    // Each build counts from 1. `Runtime::build` starts the async workers before any blocking
    // thread can exist, which is what gives them the numbers 1 to `worker_count`.
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    auto built = Runtime::build(RuntimeOptions {
        .worker_threads = m_options.worker_count,
        .max_blocking_threads = 64,
        .thread_name = [counter] { return fmt::format("palavo-app-worker-{}", counter->fetch_add(1) + 1); },
        .on_thread_start = [metrics = m_metrics] { metrics->thread_started(); },
        .on_thread_stop = [metrics = m_metrics] { metrics->thread_stopped(); },
    });
    if (!built)
        return std::unexpected(RuntimeFailure { fmt::format("application runtime initialization failed: {}", built.error().message) });
    m_runtime = std::move(*built);

    if (!m_metrics->wait_for_workers(std::chrono::steady_clock::now() + m_options.worker_wait)) {
        // Read before the reset, because workers that come up late still register while the reset
        // joins them. `m_shut_down` stays false, so a later start may try again.
        auto seen = m_metrics->started_count();
        m_runtime.reset();
        return std::unexpected(RuntimeFailure {
            fmt::format("application runtime started only {}/{} named workers", seen, m_metrics->worker_count()) });
    }
    m_lease = std::make_unique<config::AppRuntimeInstallLease>(std::move(*lease));
    if (m_options.serve_state_worker)
        state::set_current_runtime(std::make_shared<HandleWorker>(m_runtime->handle()));
    auto snapshot = snapshot_for();
    log::info(log_target, "Palavo application runtime started worker_count={} worker_names={}", snapshot.worker_count,
        fmt::join(snapshot.worker_names, ","));
    return snapshot;
}

// The compaction is best effort: its thread is detached, and failing to create it only logs a
// warning. It also runs when the runtime was already up.
RuntimeResult<PlApplicationRuntimeSnapshot> ApplicationRuntime::start_with_compaction(std::function<void()> compaction)
{
    auto snapshot = start();
    if (!snapshot)
        return snapshot;
    try {
        // The `catch` covers the thread's creation only; an exception that leaves `compaction`
        // would end the process.
        std::thread([compaction = std::move(compaction)] {
            set_current_thread_name("palavo-bus-compaction");
            if (compaction)
                compaction();
        }).detach();
    } catch (std::system_error const& error) {
        log::warn(log_target, "startup bus compaction thread unavailable error={:?}", std::string(error.what()));
    }
    return snapshot;
}

// Expects `lock` to be held. On success it is held again and `m_runtime` is set; when `start()`
// fails it comes back unlocked.
RuntimeResult<void> ApplicationRuntime::hold_running(std::unique_lock<std::mutex>& lock)
{
    if (m_runtime)
        return {};
    // `start()` locks the same non-recursive mutex, so keeping it here would deadlock.
    lock.unlock();
    if (auto started = start(); !started)
        return std::unexpected(started.error());
    lock.lock();
    // A shutdown may have slipped in between the start and the relock.
    if (!m_runtime)
        return std::unexpected(RuntimeFailure { "application runtime is not running" });
    return {};
}

RuntimeResult<RuntimeHandle> ApplicationRuntime::handle()
{
    std::unique_lock lock(m_lifecycle_mutex);
    if (auto running = hold_running(lock); !running)
        return std::unexpected(running.error());
    return m_runtime->handle();
}

PlApplicationRuntimeSnapshot ApplicationRuntime::snapshot()
{
    std::lock_guard lock(m_lifecycle_mutex);
    return snapshot_for();
}

// The caller holds `m_lifecycle_mutex`. After a failed start the state is still "not_started";
// during a shutdown it reads "stopped" while threads may still be ending.
PlApplicationRuntimeSnapshot ApplicationRuntime::snapshot_for() const
{
    PlApplicationRuntimeSnapshot snapshot;
    snapshot.state = m_runtime ? "running" : (m_shut_down ? "stopped" : "not_started");
    snapshot.worker_count = static_cast<std::uint32_t>(m_metrics->worker_count());
    snapshot.worker_names = m_metrics->started_workers();
    snapshot.stopped_worker_names = m_metrics->stopped_workers();
    snapshot.active_tasks = m_metrics->active_tasks.load(std::memory_order_acquire);
    return snapshot;
}

PlApplicationRuntimeSnapshot ApplicationRuntime::shutdown()
{
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<config::AppRuntimeInstallLease> lease;
    {
        std::lock_guard lock(m_lifecycle_mutex);
        // A second caller returns at once, possibly before the first has finished joining the
        // threads.
        if (m_shut_down)
            return snapshot_for();
        m_shut_down = true;
        runtime = std::move(m_runtime);
        lease = std::move(m_lease);
    }
    if (m_options.serve_state_worker && runtime)
        state::set_current_runtime(nullptr);
    // Called from a worker (a continuation, a task), the shutdown cannot join
    // that worker; it runs nothing more once this call returns, so it counts
    // as stopped with the others.
    bool const on_worker = runtime && runtime->handle().on_worker_thread();
    // Joins the threads without the lifecycle lock, so a job that calls `handle()` or `snapshot()`
    // meanwhile can finish.
    runtime.reset();
    // Records the current thread by name. When it really ends, its stop hook adds the same name
    // again, which the set absorbs.
    if (on_worker)
        m_metrics->thread_stopped();
    // Given up only after the runtime has been torn down.
    lease.reset();
    std::lock_guard lock(m_lifecycle_mutex);
    auto snapshot = snapshot_for();
    log::info(log_target, "Palavo application runtime stopped active_tasks={} stopped_workers={}", snapshot.active_tasks,
        fmt::join(snapshot.stopped_worker_names, ","));
    return snapshot;
}

// Runs `wait` on a thread of its own while the caller blocks. If the caller is a worker, a lent
// thread runs the io_context meanwhile, so tasks that `wait` depends on can still progress.
RuntimeResult<void> ApplicationRuntime::wait_on_waiter(std::function<void()> const& wait)
{
    auto runtime = handle();
    if (!runtime)
        return std::unexpected(runtime.error());
    std::thread waiter;
    try {
        // Capturing by reference works because the join below comes before the return.
        waiter = std::thread([&wait] {
            set_current_thread_name("palavo-app-runtime-waiter");
            wait();
        });
    } catch (std::system_error const& error) {
        return std::unexpected(RuntimeFailure { fmt::format("application runtime waiter failed to start: {}", error.what()) });
    }
    runtime->block_lending([&] { waiter.join(); });
    return {};
}

namespace application_runtime {
RuntimeResult<PlApplicationRuntimeSnapshot> start() { return ApplicationRuntime::global().start(); }

Result<void> block_on(asio::awaitable<void> body)
{
    auto ran = ApplicationRuntime::global().block_on(std::move(body));
    if (!ran)
        return err(Error(std::move(ran.error().message)));
    return {};
}

// Starts the runtime if needed. An error means the job was not accepted; what happens inside an
// accepted job is not reported, as its task is detached.
Result<void> spawn_blocking_detached(std::function<void()> job)
{
    auto runtime = ApplicationRuntime::global().handle();
    if (!runtime)
        return err(Error(std::move(runtime.error().message)));
    auto posted = runtime->spawn_blocking(std::move(job));
    if (!posted)
        return err(Error(std::move(posted.error().message)));
    posted->detach();
    return {};
}
} // namespace application_runtime

} // namespace palavo::runtime
