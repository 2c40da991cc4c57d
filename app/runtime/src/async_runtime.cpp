#include <palavo/runtime/async_runtime.h>

#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>

#include <palavo/base/thread.h>

namespace palavo::runtime {

namespace detail {

// An io_context whose services can be shut down (pending handlers and the
// coroutine frames they own destroyed) while copies of its executors still
// exist; the object itself lives until the last copy holder lets go.
class Context final : public asio::io_context {
public:
    using asio::io_context::io_context;
    void shutdown_services() { shutdown(); }
};

namespace {

// The runtime a thread belongs to, and whether it runs the io_context.
thread_local Core* this_thread_core = nullptr;
thread_local bool this_thread_runs_context = false;
// One resumption a blocking-pool thread takes on itself (TaskExecutor).
thread_local bool this_thread_resumes_here = false;
// The io_context of a runtime this thread shut down from inside one of its
// handlers or jobs: what is still running on this thread's stack (the
// strand's invoker, a finished task's parked waiter with its executor) holds
// parts of it, so it is destroyed only when the thread's body has returned.
thread_local std::shared_ptr<Context> this_thread_keeps_context;

void join_or_detach(std::thread& thread)
{
    if (!thread.joinable())
        return;
    // A runtime shut down from one of its own threads cannot join that
    // thread; it ends on its own once its current handler returns.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(RuntimeOptions options)
        : m_options(std::move(options))
    {
        if (m_options.worker_threads == 0)
            m_options.worker_threads = std::max(1u, std::thread::hardware_concurrency());
        if (m_options.max_blocking_threads == 0)
            m_options.max_blocking_threads = 1;
        m_io = std::make_shared<Context>(static_cast<int>(m_options.worker_threads));
        m_work.emplace(m_io->get_executor());
    }

    RuntimeOptions const& options() const { return m_options; }

    RuntimeResult<void> start_workers()
    {
        for (std::size_t i = 0; i < m_options.worker_threads; ++i) {
            auto started = start_thread(true, [io = m_io] { io->run(); });
            if (!started)
                return std::unexpected(started.error());
            m_workers.push_back(std::move(*started));
        }
        return {};
    }

    asio::any_io_executor executor()
    {
        std::lock_guard lock(m_mutex);
        if (!m_io)
            return {};
        return m_io->get_executor();
    }

    bool closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    // Runs `action` with the io_context alive and open; false when closed.
    template<typename F>
    bool run_if_open(F&& action)
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        action(m_io);
        return true;
    }

    // A launch holds the context open without holding the lock: the task's
    // start may run its body at once on a worker, and that body may spawn.
    // The task is registered under the lock, so a shutdown that closes the
    // runtime next finds it and cancels it.
    std::shared_ptr<Context> begin_launch(JoinStateBase& state)
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return nullptr;
        ++m_launching;
        register_task(&state);
        state.mark_registered();
        return m_io;
    }
    void end_launch()
    {
        {
            std::lock_guard lock(m_mutex);
            --m_launching;
        }
        m_launched.notify_all();
    }

    void register_task(JoinStateBase* state)
    {
        std::lock_guard lock(m_tasks_mutex);
        m_live_tasks.insert(state);
    }
    void unregister_task(JoinStateBase* state)
    {
        std::lock_guard lock(m_tasks_mutex);
        m_live_tasks.erase(state);
    }

    RuntimeResult<void> post_blocking(std::move_only_function<void()> job)
    {
        std::unique_lock lock(m_pool_mutex);
        if (m_pool_closed) {
            lock.unlock();
            job = nullptr; // its task ends as cancelled
            return std::unexpected(RuntimeFailure { "runtime is shut down" });
        }
        reap_exited_pool_threads();
        m_queue.push_back(std::move(job));
        if (m_idle > 0) {
            // Woken after the unlock, the idle thread finds the lock free
            // instead of sleeping on it once more.
            lock.unlock();
            m_pool_cv.notify_one();
            return {};
        }
        if (m_pool_threads.size() >= m_options.max_blocking_threads)
            return {};
        m_pool_threads.emplace_back();
        auto started = start_thread(false, [this, self = shared_from_this()] { pool_loop(); });
        if (!started) {
            m_pool_threads.pop_back();
            if (!m_pool_threads.empty())
                return {}; // a running thread takes it later
            auto orphan = std::move(m_queue.back());
            m_queue.pop_back();
            lock.unlock();
            orphan = nullptr;
            return std::unexpected(started.error());
        }
        m_pool_threads.back().thread = std::move(*started);
        return {};
    }

    // Blocks this worker on `wait` while a lent thread runs the io_context.
    void lend_while(std::function<void()> const& wait)
    {
        struct Lent {
            std::mutex mutex;
            std::condition_variable cv;
            bool stop { false };
        };
        auto lent = std::make_shared<Lent>();
        std::shared_ptr<Context> io;
        {
            std::lock_guard lock(m_mutex);
            io = m_io;
        }
        std::optional<std::thread> thread;
        if (io) {
            auto started = start_thread(true, [io, lent] {
                for (;;) {
                    {
                        std::unique_lock lock(lent->mutex);
                        if (lent->stop)
                            return;
                        if (io->stopped()) {
                            lent->cv.wait(lock, [&] { return lent->stop; });
                            return;
                        }
                    }
                    io->run_one_for(std::chrono::milliseconds(20));
                }
            });
            if (started)
                thread = std::move(*started);
        }
        wait();
        if (thread) {
            {
                std::lock_guard lock(lent->mutex);
                lent->stop = true;
            }
            lent->cv.notify_all();
            join_or_detach(*thread);
        }
    }

    void shutdown()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            m_closed = true;
        }
        // Blocking jobs that have not started never will. The pool closes
        // before the workers stop: a job that a stopping worker lets finish
        // must not hand its thread to the next one in the queue.
        std::deque<std::move_only_function<void()>> unstarted;
        {
            std::lock_guard lock(m_pool_mutex);
            m_pool_closed = true;
            unstarted.swap(m_queue);
        }
        m_pool_cv.notify_all();
        unstarted.clear();

        m_work.reset();
        m_io->stop();

        // Waiters blocked on unfinished tasks (a worker among them, possibly)
        // learn now that their task is cancelled.
        std::vector<std::shared_ptr<JoinStateBase>> live;
        {
            std::lock_guard lock(m_tasks_mutex);
            for (auto* state : m_live_tasks) {
                if (auto held = state->weak_from_this().lock())
                    live.push_back(std::move(held));
            }
        }
        for (auto& state : live)
            state->cancel();
        live.clear();

        for (auto& worker : m_workers)
            join_or_detach(worker);

        std::list<PoolThread> threads;
        {
            std::lock_guard lock(m_pool_mutex);
            threads.swap(m_pool_threads);
        }
        for (auto& entry : threads)
            join_or_detach(entry.thread);

        // Shutting the services down destroys the frames of cancelled
        // coroutines, also of one a launch still in progress hands over now.
        std::shared_ptr<Context> io;
        {
            std::unique_lock lock(m_mutex);
            m_launched.wait(lock, [&] { return m_launching == 0; });
            io = std::move(m_io);
        }
        io->shutdown_services();
        if (this_thread_core == this)
            this_thread_keeps_context = std::move(io);
        io.reset();
    }

    std::size_t worker_threads() const { return m_options.worker_threads; }

private:
    struct PoolThread {
        std::thread thread;
        bool exited { false };
    };

    std::string next_name()
    {
        std::lock_guard lock(m_name_mutex);
        if (m_options.thread_name)
            return m_options.thread_name();
        return fmt::format("palavo-runtime-{}", ++m_default_counter);
    }

    RuntimeResult<std::thread> start_thread(bool runs_context, std::function<void()> body)
    {
        auto name = next_name();
        try {
            return std::thread([this, self = shared_from_this(), name = std::move(name), runs_context, body = std::move(body)] {
                set_current_thread_name(name);
                this_thread_core = this;
                this_thread_runs_context = runs_context;
                if (m_options.on_thread_start)
                    m_options.on_thread_start();
                body();
                if (m_options.on_thread_stop)
                    m_options.on_thread_stop();
                this_thread_core = nullptr;
                this_thread_runs_context = false;
                this_thread_keeps_context.reset();
            });
        } catch (std::system_error const& error) {
            return std::unexpected(RuntimeFailure { error.what() });
        }
    }

    void pool_loop()
    {
        constexpr auto keep_alive = std::chrono::seconds(10);
        std::unique_lock lock(m_pool_mutex);
        for (;;) {
            if (m_pool_closed)
                break;
            if (m_queue.empty()) {
                ++m_idle;
                bool woke = m_pool_cv.wait_for(lock, keep_alive, [&] { return m_pool_closed || !m_queue.empty(); });
                --m_idle;
                if (!woke)
                    break; // idle too long
                continue;
            }
            auto job = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        // Looked up rather than held: a job that shut the runtime down (a
        // continuation run here) took this thread's entry with the list.
        auto const self = std::this_thread::get_id();
        for (auto& entry : m_pool_threads) {
            if (entry.thread.get_id() == self)
                entry.exited = true;
        }
    }

    void reap_exited_pool_threads()
    {
        for (auto it = m_pool_threads.begin(); it != m_pool_threads.end();) {
            if (it->exited && it->thread.joinable()) {
                it->thread.join();
                it = m_pool_threads.erase(it);
            } else {
                ++it;
            }
        }
    }

    RuntimeOptions m_options;
    mutable std::mutex m_mutex;
    bool m_closed { false };
    std::size_t m_launching { 0 };
    std::condition_variable m_launched;
    std::shared_ptr<Context> m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_workers;

    std::mutex m_name_mutex;
    std::size_t m_default_counter { 0 };

    std::mutex m_tasks_mutex;
    std::unordered_set<JoinStateBase*> m_live_tasks;

    std::mutex m_pool_mutex;
    std::condition_variable m_pool_cv;
    std::deque<std::move_only_function<void()>> m_queue;
    std::list<PoolThread> m_pool_threads;
    std::size_t m_idle { 0 };
    bool m_pool_closed { false };

    friend class palavo::runtime::RuntimeHandle;
    friend bool on_thread_of(Core const* core);
};

bool on_thread_of(Core const* core) { return this_thread_core == core && this_thread_runs_context; }

bool arm_resume_here(Core* core)
{
    if (this_thread_core != core || this_thread_runs_context || core->closed())
        return false;
    this_thread_resumes_here = true;
    return true;
}

void disarm_resume_here() { this_thread_resumes_here = false; }

bool take_resume_here() { return std::exchange(this_thread_resumes_here, false); }

JoinStateBase::JoinStateBase(std::shared_ptr<Core> core)
    : m_core(std::move(core))
{
}

JoinStateBase::~JoinStateBase()
{
    if (m_registered)
        m_core->unregister_task(this);
}

JoinStateBase::Status JoinStateBase::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void JoinStateBase::abort()
{
    std::move_only_function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        if (m_status != Status::pending || m_abort_requested.load(std::memory_order_relaxed))
            return;
        m_abort_requested.store(true, std::memory_order_release);
        hook = std::move(m_abort_hook);
    }
    if (hook)
        hook();
}

void JoinStateBase::set_abort_hook(std::move_only_function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_abort_hook = std::move(hook);
}

void JoinStateBase::mark_registered()
{
    std::lock_guard lock(m_mutex);
    m_registered = true;
}

void JoinStateBase::wait()
{
    auto finished = [this] {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_status != Status::pending; });
    };
    if (on_thread_of(m_core.get()) && !this->finished())
        m_core->lend_while(finished);
    else
        finished();
}

void JoinStateBase::on_finish(std::move_only_function<void()> callback)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_status == Status::pending) {
            m_on_finish = std::move(callback);
            return;
        }
    }
    callback();
}

bool JoinStateBase::finish(Status status)
{
    std::move_only_function<void(boost::system::error_code)> parked;
    std::move_only_function<void()> on_finish;
    std::move_only_function<void()> hook;
    bool registered = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_status != Status::pending)
            return false;
        m_status = status;
        parked = std::move(m_parked);
        on_finish = std::move(m_on_finish);
        hook = std::move(m_abort_hook);
        registered = std::exchange(m_registered, false);
    }
    m_cv.notify_all();
    if (registered)
        m_core->unregister_task(this);
    if (parked)
        parked(boost::system::error_code());
    if (on_finish)
        on_finish();
    return true;
}

void JoinStateBase::unpark(boost::system::error_code error)
{
    std::move_only_function<void(boost::system::error_code)> parked;
    {
        std::lock_guard lock(m_mutex);
        parked = std::move(m_parked);
    }
    if (parked)
        parked(error);
}

void task_threw(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        palavo::panic(fmt::format("asynchronous task threw: {}", e.what()));
    } catch (...) {
        palavo::panic("asynchronous task threw a non-standard exception");
    }
}

} // namespace detail

bool is_cancellation(std::exception_ptr const& error)
{
    auto current = error;
    // Each nested operator wraps once more.
    for (int depth = 0; current && depth < 64; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (boost::system::system_error const& failure) {
            return failure.code() == asio::error::operation_aborted;
        } catch (asio::multiple_exceptions const& several) {
            current = several.first_exception();
        } catch (...) {
            return false;
        }
    }
    return false;
}

asio::any_io_executor RuntimeHandle::executor() const { return m_core->executor(); }

bool RuntimeHandle::is_shut_down() const { return m_core->closed(); }

bool RuntimeHandle::on_worker_thread() const { return detail::on_thread_of(m_core.get()); }

void RuntimeHandle::block_lending(std::function<void()> const& wait) const
{
    if (detail::on_thread_of(m_core.get()))
        m_core->lend_while(wait);
    else
        wait();
}

RuntimeResult<void> RuntimeHandle::launch(
    std::function<void(asio::any_io_executor, std::shared_ptr<asio::cancellation_signal> const&)> const& start,
    std::shared_ptr<detail::JoinStateBase> const& state) const
{
    auto io = m_core->begin_launch(*state);
    if (!io) {
        state->cancel();
        return std::unexpected(RuntimeFailure { "runtime is shut down" });
    }
    asio::any_io_executor strand = asio::make_strand(detail::TaskExecutor(io->get_executor()));
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The hook keeps the context object alive: a strand must not outlive it.
    state->set_abort_hook([weak = std::weak_ptr<detail::Core>(m_core), io, strand, signal] {
        if (auto core = weak.lock()) {
            core->run_if_open([&](auto const&) {
                asio::post(strand, [signal] { signal->emit(asio::cancellation_type::all); });
            });
        }
    });
    // Outside the core's lock: on a worker the body runs here up to its first
    // suspension, and a body that spawns must not find the lock taken.
    start(strand, signal);
    m_core->end_launch();
    return {};
}

RuntimeResult<void> RuntimeHandle::post_blocking(std::move_only_function<void()> job) const
{
    return m_core->post_blocking(std::move(job));
}

RuntimeResult<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions options)
{
    auto core = std::make_shared<detail::Core>(std::move(options));
    auto started = core->start_workers();
    if (!started) {
        core->shutdown();
        return std::unexpected(started.error());
    }
    return std::unique_ptr<Runtime>(new Runtime(std::move(core)));
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() { m_core->shutdown(); }

std::size_t Runtime::worker_threads() const { return m_core->worker_threads(); }

std::optional<RuntimeHandle> current()
{
    if (!detail::this_thread_core)
        return std::nullopt;
    return RuntimeHandle(detail::this_thread_core->shared_from_this());
}

} // namespace palavo::runtime
