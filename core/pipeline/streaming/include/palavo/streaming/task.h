// A named worker thread with a joinable result: the live session task and the
// blocking archive finalisation run on one each. A task that throws counts as
// failed (its exception text is kept). Dropping an unjoined task detaches it;
// whatever it owns it keeps.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <palavo/base/error.h>
#include <palavo/base/thread.h>

namespace palavo::streaming {

template<typename T>
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept
    {
        if (this != &other) {
            release();
            m_thread = std::move(other.m_thread);
            m_result = std::move(other.m_result);
        }
        return *this;
    }
    ~Task() { release(); }

    static Task spawn(std::string name, std::function<T()> body)
    {
        Task task;
        std::promise<T> promise;
        task.m_result = promise.get_future();
        task.m_thread = std::thread([name = std::move(name), body = std::move(body), promise = std::move(promise)]() mutable {
            set_current_thread_name(name);
            try {
                promise.set_value(body());
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return task;
    }

    bool valid() const { return m_result.valid(); }
    bool is_finished() const { return m_result.valid() && m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    // Waits for the task; its value, or the text of what it threw.
    std::expected<T, Error> join()
    {
        if (!m_result.valid())
            return std::unexpected(Error("task already joined"));
        auto result = std::move(m_result);
        if (m_thread.joinable())
            m_thread.join();
        try {
            return result.get();
        } catch (std::exception const& e) {
            return std::unexpected(Error(fmt::format("task panicked: {}", e.what())));
        } catch (...) {
            return std::unexpected(Error("task panicked"));
        }
    }

private:
    void release()
    {
        if (m_thread.joinable())
            m_thread.detach();
    }
    std::thread m_thread;
    std::future<T> m_result;
};

} // namespace palavo::streaming
