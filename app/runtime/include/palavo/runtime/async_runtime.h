// A multi-thread asynchronous runtime on one Boost.Asio io_context: a fixed set
// of worker threads runs coroutine tasks, a blocking pool runs jobs that may
// block, and every thread is named by the runtime's own factory.
//
//   auto runtime = TRY(Runtime::build({ .worker_threads = 4 }));
//   auto handle = runtime->handle();
//   auto task = handle.spawn(fetch_title());                  // asio::awaitable<std::string>
//   auto title = task->join_blocking();                        // from a thread outside the runtime
//   co_await handle.spawn_blocking([] { return read_disk(); })->join();   // inside a task
//
// Shutting down (or destroying the `Runtime`) stops the workers, cancels every
// task that has not finished (its waiters see `TaskFailure` "task cancelled"),
// discards blocking jobs that have not started, waits for running ones, and
// then destroys the io_context, which destroys the frames of the cancelled
// coroutines. A `Task` that is dropped before its task finished aborts it: a
// coroutine at its next suspension point, a blocking job if it has not started.
// A task that throws is an internal fault and ends the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <palavo/base/panic.h>
#include <palavo/base/shared_end.h>

namespace palavo::runtime {

namespace asio = boost::asio;

// Why a task ended without its value. The only cause is cancellation (an abort
// or the runtime's shutdown); its text is "task cancelled".
struct TaskFailure {
    std::string text { "task cancelled" };
};

// A failure of the runtime itself (it is shut down, a thread cannot start).
struct RuntimeFailure {
    std::string message;
};

template<typename T>
using RuntimeResult = std::expected<T, RuntimeFailure>;

struct RuntimeOptions {
    // Asynchronous worker threads; 0 means one per processor core.
    std::size_t worker_threads { 0 };
    // The most blocking-pool threads that run at once; later jobs queue.
    std::size_t max_blocking_threads { 64 };
    // Names each new thread, workers first, then blocking and lent threads, in
    // creation order. Default: "palavo-runtime-{n}" counted from 1.
    std::function<std::string()> thread_name;
    // Called on each new thread after it is named, and as it ends.
    std::function<void()> on_thread_start;
    std::function<void()> on_thread_stop;
};

namespace detail {

class Core;
class Context;

template<typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A blocking-pool thread of `core` that finishes a job whose awaiting
// coroutine asked to go on where the job ended: arms this thread for one
// resumption. False elsewhere, or once the runtime is closed. The resumed code
// may shut the runtime down; the io_context then lives until this thread ends.
bool arm_resume_here(Core* core);
void disarm_resume_here();
// Takes the armed resumption, once.
bool take_resume_here();

// The executor under every task's strand: the io_context's, except that the
// one resumption a blocking-pool thread armed runs on that thread, inside the
// strand, instead of waking a worker for it. Never-blocking uses (post) always
// go to the io_context.
template<typename Inner>
class TaskExecutor {
public:
    explicit TaskExecutor(Inner inner) noexcept
        : m_inner(std::move(inner))
    {
    }

    template<typename F>
    void execute(F&& f) const
    {
        if (asio::query(m_inner, asio::execution::blocking) != asio::execution::blocking.never && take_resume_here()) {
            std::decay_t<F> run(std::forward<F>(f));
            run();
            return;
        }
        m_inner.execute(std::forward<F>(f));
    }

    template<typename Property>
        requires asio::can_query<Inner const&, Property const&>::value
    decltype(auto) query(Property const& property) const noexcept
    {
        return asio::query(m_inner, property);
    }

    template<typename Property>
        requires asio::can_require<Inner const&, Property const&>::value
    auto require(Property const& property) const
    {
        return TaskExecutor<std::decay_t<decltype(asio::require(m_inner, property))>>(asio::require(m_inner, property));
    }

    friend bool operator==(TaskExecutor const& a, TaskExecutor const& b) noexcept { return a.m_inner == b.m_inner; }
    friend bool operator!=(TaskExecutor const& a, TaskExecutor const& b) noexcept { return !(a == b); }

private:
    Inner m_inner;
};

// The shared state of one task: its status, its value, the one asynchronous
// joiner parked until it finishes, and how to abort it.
class JoinStateBase : public std::enable_shared_from_this<JoinStateBase> {
public:
    enum class Status : std::uint8_t { pending, done, cancelled };

    explicit JoinStateBase(std::shared_ptr<Core> core);
    virtual ~JoinStateBase();
    JoinStateBase(JoinStateBase const&) = delete;
    JoinStateBase& operator=(JoinStateBase const&) = delete;

    Status status() const;
    bool finished() const { return status() != Status::pending; }
    bool abort_requested() const { return m_abort_requested.load(std::memory_order_acquire); }

    // Asks the task to stop; a finished task ignores it.
    void abort();
    // Ends the task as cancelled unless it already finished.
    void cancel() { finish(Status::cancelled); }
    // Blocks the calling thread until the task finished. On a worker of the
    // task's runtime another thread runs the runtime meanwhile.
    void wait();
    // Runs `callback` once when the task has finished (at once, on this
    // thread, when it already has; else on the thread that finishes it).
    void on_finish(std::move_only_function<void()> callback);

    // Where a finished task resumes its waiter: on a worker, or, for a
    // blocking job, on the pool thread that ran it (see Task::join_tail).
    enum class Resume : std::uint8_t { on_worker, where_finished };
    // Completes with void(error_code) once the task finished; the wait itself
    // can be cancelled through the handler's cancellation slot.
    template<typename Token>
    auto async_wait(Token&& token)
    {
        return async_wait(Resume::on_worker, std::forward<Token>(token));
    }
    template<typename Token>
    auto async_wait(Resume resume, Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this(), resume](auto handler) mutable { self->park(std::move(handler), resume); }, token);
    }

    void set_abort_hook(std::move_only_function<void()> hook);
    // The runtime counts the task as live until it finishes.
    void mark_registered();

protected:
    // First finish wins; returns whether this call finished the task.
    bool finish(Status status);
    bool pending_locked() const { return m_status == Status::pending; }
    mutable std::mutex m_mutex;

private:
    template<typename Handler>
    void park(Handler handler, Resume resume)
    {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(m_mutex);
        if (m_status != Status::pending) {
            lock.unlock();
            asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(boost::system::error_code()); });
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock())
                    self->unpark(asio::error::operation_aborted);
            });
        }
        m_parked = [executor, handler = std::move(handler), resume, core = m_core.get()](boost::system::error_code error) mutable {
            auto resumed = [handler = std::move(handler), error]() mutable { std::move(handler)(error); };
            if (resume == Resume::where_finished && !error) {
                if (arm_resume_here(core)) {
                    asio::dispatch(executor, std::move(resumed));
                    disarm_resume_here(); // still armed when the strand was busy
                    return;
                }
            }
            asio::post(executor, std::move(resumed));
        };
    }
    void unpark(boost::system::error_code error);

    std::shared_ptr<Core> m_core;
    std::condition_variable m_cv;
    Status m_status { Status::pending };
    std::atomic<bool> m_abort_requested { false };
    std::move_only_function<void(boost::system::error_code)> m_parked;
    std::move_only_function<void()> m_on_finish;
    std::move_only_function<void()> m_abort_hook;
    bool m_registered { false };
};

template<typename T>
class JoinState final : public JoinStateBase {
public:
    using JoinStateBase::JoinStateBase;

    void complete(Stored<T> value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_value && pending_locked())
                m_value.emplace(std::move(value));
        }
        finish(Status::done);
    }

    // The value once; a cancelled task, or a second take, gives the failure.
    std::expected<Stored<T>, TaskFailure> take()
    {
        std::lock_guard lock(m_mutex);
        if (!m_value)
            return std::unexpected(TaskFailure {});
        auto value = std::move(*m_value);
        m_value.reset();
        return value;
    }

private:
    std::optional<Stored<T>> m_value;
};

// Ends the task as cancelled when its frame or job is destroyed unfinished.
struct FinishGuard {
    explicit FinishGuard(std::shared_ptr<JoinStateBase> held)
        : state(std::move(held))
    {
    }
    FinishGuard(FinishGuard const&) = delete;
    FinishGuard& operator=(FinishGuard const&) = delete;
    std::shared_ptr<JoinStateBase> state;
    ~FinishGuard()
    {
        if (state)
            state->cancel();
    }
};

[[noreturn]] void task_threw(std::exception_ptr error);

} // namespace detail

// Whether `error` is how an abort surfaces at a suspension point:
// operation_aborted, or the `multiple_exceptions` an Asio `a || b` throws when
// both branches were cancelled (its first exception, looked through as often
// as the operators nest).
bool is_cancellation(std::exception_ptr const& error);

namespace detail {

template<typename T>
asio::awaitable<void> root_task(asio::awaitable<T> body, std::shared_ptr<JoinState<T>> state)
{
    FinishGuard guard { state };
    try {
        if (state->abort_requested())
            co_return;
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->complete(std::monostate {});
        } else {
            state->complete(co_await std::move(body));
        }
    } catch (...) {
        if (!(state->abort_requested() && is_cancellation(std::current_exception())))
            task_threw(std::current_exception());
    }
}

// A task handle that goes while it still holds its task asks the task to stop.
struct AbortTask {
    template<typename State>
    void operator()(std::shared_ptr<State>& held) const
    {
        if (held)
            std::exchange(held, nullptr)->abort();
    }
};

} // namespace detail

// The caller's handle of one task (a root task of the application runtime is
// an `AbortOnDropTask`). Dropping it while it still holds the task aborts the
// task; `detach` lets the task run on unowned.
template<typename T>
class Task : private SharedEnd<detail::JoinState<T>, detail::AbortTask> {
    using End = SharedEnd<detail::JoinState<T>, detail::AbortTask>;
    using End::m_state;

public:
    using Value = detail::Stored<T>;

    explicit Task(std::shared_ptr<detail::JoinState<T>> state)
        : End(std::move(state))
    {
    }

    bool is_finished() const { return m_state && m_state->finished(); }
    void abort() { detail::AbortTask {}(m_state); }
    void detach() { m_state.reset(); }

    // Awaits the task's value; consumes the handle. When the awaiting
    // coroutine is destroyed first, the task is aborted.
    asio::awaitable<std::expected<Value, TaskFailure>> join() { return join_resuming(detail::JoinStateBase::Resume::on_worker); }

    // `join` as the awaiting coroutine's last step, for code that only
    // returns what it got: a blocking job that ends resumes the awaiting task
    // on the pool thread that ran it (inside the task's strand, never beside
    // its other handlers), so the task finishes there instead of waking a
    // worker for that. Anything it awaits afterwards runs on the workers.
    asio::awaitable<std::expected<Value, TaskFailure>> join_tail()
    {
        return join_resuming(detail::JoinStateBase::Resume::where_finished);
    }

    // Blocks the calling thread until the task finished; consumes the handle.
    std::expected<Value, TaskFailure> join_blocking()
    {
        auto state = std::exchange(m_state, nullptr);
        if (!state)
            return std::unexpected(TaskFailure {});
        state->wait();
        return state->take();
    }

    // Blocks until finished without consuming the handle.
    void wait() const
    {
        if (m_state)
            m_state->wait();
    }
    // Runs `callback` once the task finished (see JoinStateBase::on_finish).
    void on_finish(std::move_only_function<void()> callback)
    {
        if (m_state)
            m_state->on_finish(std::move(callback));
    }
    // The value of a finished task, once.
    std::expected<Value, TaskFailure> take()
    {
        if (!m_state)
            return std::unexpected(TaskFailure {});
        return m_state->take();
    }

private:
    asio::awaitable<std::expected<Value, TaskFailure>> join_resuming(detail::JoinStateBase::Resume resume)
    {
        auto state = std::exchange(m_state, nullptr);
        if (!state)
            co_return std::unexpected(TaskFailure {});
        struct AbortIfUnfinished {
            std::shared_ptr<detail::JoinState<T>> state;
            ~AbortIfUnfinished()
            {
                if (state && !state->finished())
                    state->abort();
            }
        } owner { state };
        co_await state->async_wait(resume, asio::use_awaitable);
        co_return state->take();
    }

};

template<typename T>
using AbortOnDropTask = Task<T>;

// A cloneable reference to a runtime; after the runtime shut down every
// operation fails with "runtime is shut down".
class RuntimeHandle {
public:
    explicit RuntimeHandle(std::shared_ptr<detail::Core> core)
        : m_core(std::move(core))
    {
    }

    // The executor of the runtime's io_context (for timers and sockets).
    asio::any_io_executor executor() const;
    bool is_shut_down() const;

    // Spawns `body` on its own strand; nothing runs before this returns.
    template<typename T>
    RuntimeResult<Task<T>> spawn(asio::awaitable<T> body) const
    {
        auto state = std::make_shared<detail::JoinState<T>>(m_core);
        auto launched = launch([&](asio::any_io_executor strand, std::shared_ptr<asio::cancellation_signal> const& signal) {
            asio::co_spawn(strand, detail::root_task<T>(std::move(body), state),
                asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
        },
            state);
        if (!launched)
            return std::unexpected(launched.error());
        return Task<T>(std::move(state));
    }

    // Runs `job` on the blocking pool. A job that has not started when the
    // task is aborted or the runtime shuts down never runs.
    template<typename F>
    auto spawn_blocking(F job) const -> RuntimeResult<Task<std::invoke_result_t<F&>>>
    {
        using T = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::JoinState<T>>(m_core);
        auto posted = post_blocking([state, guard = std::make_shared<detail::FinishGuard>(state),
                                        job = std::move(job)]() mutable {
            if (state->abort_requested())
                return;
            try {
                if constexpr (std::is_void_v<T>) {
                    job();
                    state->complete(std::monostate {});
                } else {
                    state->complete(job());
                }
            } catch (...) {
                detail::task_threw(std::current_exception());
            }
        });
        if (!posted)
            return std::unexpected(posted.error());
        return Task<T>(std::move(state));
    }

    // Runs `body` as a task and blocks the calling thread until it finished.
    // On a worker of this runtime, another thread runs the runtime meanwhile,
    // so a waiting worker never starves the task it waits for.
    template<typename T>
    RuntimeResult<std::expected<detail::Stored<T>, TaskFailure>> block_on(asio::awaitable<T> body) const
    {
        auto task = spawn(std::move(body));
        if (!task)
            return std::unexpected(task.error());
        return task->join_blocking();
    }

    // Whether the calling thread is a worker (or lent thread) of this runtime.
    bool on_worker_thread() const;
    // Runs `wait` (which blocks); on a worker of this runtime another thread
    // runs the runtime until `wait` returns.
    void block_lending(std::function<void()> const& wait) const;

private:
    RuntimeResult<void> launch(
        std::function<void(asio::any_io_executor, std::shared_ptr<asio::cancellation_signal> const&)> const& start,
        std::shared_ptr<detail::JoinStateBase> const& state) const;
    RuntimeResult<void> post_blocking(std::move_only_function<void()> job) const;

    std::shared_ptr<detail::Core> m_core;
};

// The owner of a runtime; destroying it shuts the runtime down.
class Runtime {
public:
    static RuntimeResult<std::unique_ptr<Runtime>> build(RuntimeOptions options);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    RuntimeHandle handle() const { return RuntimeHandle(m_core); }
    std::size_t worker_threads() const;
    // See the header comment; returns once every thread of the runtime ended.
    void shutdown();

private:
    explicit Runtime(std::shared_ptr<detail::Core> core)
        : m_core(std::move(core))
    {
    }
    std::shared_ptr<detail::Core> m_core;
};

// The runtime whose worker, lent or blocking-pool thread is calling, if any.
std::optional<RuntimeHandle> current();

} // namespace palavo::runtime
