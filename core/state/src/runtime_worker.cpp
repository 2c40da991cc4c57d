/*
 * Runs background jobs and repeating tasks on a thread pool, and holds one process-wide worker
 * behind a mutex. Callers get a shared_ptr copy, so a worker they hold outlives its replacement;
 * before one is set they get null.
 */
#include <palavo/state/runtime_worker.h>

#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace palavo::state {

namespace {

std::mutex runtime_mutex;
std::shared_ptr<RuntimeWorker> runtime;

class ThreadPoolRuntime final : public RuntimeWorker {
public:
    explicit ThreadPoolRuntime(unsigned threads)
        : m_pool(threads == 0 ? 1 : threads)
    {
    }
    ~ThreadPoolRuntime() override
    {
        // Stopping first keeps queued work from starting; the join then waits for jobs already
        // running, so no handler uses this object after its destruction.
        m_pool.stop();
        m_pool.join();
    }

    void post_blocking(std::function<void()> job) override { boost::asio::post(m_pool, std::move(job)); }

    // The first run is due at once. There is no handle to cancel a task: it repeats until the pool
    // stops.
    void repeat(std::chrono::milliseconds period, std::function<void()> task) override
    {
        auto timer = std::make_shared<boost::asio::steady_timer>(m_pool);
        auto shared_task = std::make_shared<std::function<void()>>(std::move(task));
        schedule(timer, period, shared_task, std::chrono::milliseconds(0));
    }

private:
    void schedule(std::shared_ptr<boost::asio::steady_timer> timer, std::chrono::milliseconds period,
        std::shared_ptr<std::function<void()>> task, std::chrono::milliseconds delay)
    {
        timer->expires_after(delay);
        timer->async_wait([this, timer, period, task](boost::system::error_code error) {
            if (error)
                return;
            (*task)();
            // The timer is armed again only after the task returns, so runs of one task never
            // overlap. With a period of 1000 ms and a task of 200 ms, starts are about 1200 ms
            // apart.
            schedule(timer, period, task, period);
        });
    }

    boost::asio::thread_pool m_pool;
};

} // namespace

void set_current_runtime(std::shared_ptr<RuntimeWorker> worker)
{
    std::lock_guard lock(runtime_mutex);
    runtime = std::move(worker);
}

std::shared_ptr<RuntimeWorker> current_runtime()
{
    std::lock_guard lock(runtime_mutex);
    return runtime;
}

std::shared_ptr<RuntimeWorker> make_thread_pool_runtime(unsigned threads) { return std::make_shared<ThreadPoolRuntime>(threads); }

} // namespace palavo::state
