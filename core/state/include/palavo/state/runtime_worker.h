// The narrow view of the application's asynchronous runtime that background
// file work needs: run a blocking job, and repeat a task. The process has at
// most one current runtime; without one, work that needs it is skipped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace palavo::state {

class RuntimeWorker {
public:
    virtual ~RuntimeWorker() = default;
    // Runs `job` on a blocking worker.
    virtual void post_blocking(std::function<void()> job) = 0;
    // Runs `task` at once and then every `period` until the runtime ends.
    virtual void repeat(std::chrono::milliseconds period, std::function<void()> task) = 0;
};

void set_current_runtime(std::shared_ptr<RuntimeWorker> runtime);
std::shared_ptr<RuntimeWorker> current_runtime();

// A runtime on a Boost.Asio thread pool; stopping it (or its destruction)
// cancels the repeated tasks and joins the workers.
std::shared_ptr<RuntimeWorker> make_thread_pool_runtime(unsigned threads);

} // namespace palavo::state
