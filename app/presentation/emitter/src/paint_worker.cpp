#include "paint_worker.h"

#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>

namespace palavo::presentation {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::presentation_emitter";

// Appends one line; the log is the user's own file, so it is never followed
// through a link, never a FIFO, and private to the user.
void append_delta_log(std::filesystem::path const& path, std::string_view delta)
{
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    auto written = [&]() -> Result<void> {
        auto fd = TRY(open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
        return write_all(fd.get(), delta_log_line(std::chrono::system_clock::now(), delta));
    }();
    if (!written)
        log::warn(log_target, "stream delta log append failed: path {}: {}", log::escaped(path.string()),
            log::escaped(written.error().to_string()));
}

} // namespace

void EmitterCommandQueue::attach(asio::steady_timer* doorbell)
{
    std::lock_guard lock(m_mutex);
    m_doorbell = doorbell;
}

// Wakes a waiting receiver: the cancel runs on the receiver's strand, after
// its wait started (the receiver marks itself waiting before it suspends).
void EmitterCommandQueue::ring_locked()
{
    if (!m_waiting || !m_doorbell)
        return;
    m_waiting = false;
    asio::post(m_doorbell->get_executor(), [self = shared_from_this()] {
        std::lock_guard lock(self->m_mutex);
        if (self->m_doorbell)
            self->m_doorbell->cancel();
    });
}

bool EmitterCommandQueue::send(EmitterCmd command)
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return false;
    m_queue.push_back(std::move(command));
    ring_locked();
    return true;
}

void EmitterCommandQueue::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    ring_locked();
}

void EmitterCommandQueue::abandon()
{
    std::deque<EmitterCmd> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_doorbell = nullptr;
        m_waiting = false;
        dropped.swap(m_queue);
    }
    // Dropped here, outside the lock: a Drain among them answers false.
}

asio::awaitable<std::optional<EmitterCmd>> EmitterCommandQueue::receive(asio::steady_timer& doorbell)
{
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_queue.empty()) {
                auto command = std::move(m_queue.front());
                m_queue.pop_front();
                co_return command;
            }
            if (m_closed)
                co_return std::nullopt;
            m_waiting = true;
        }
        doorbell.expires_at(asio::steady_timer::time_point::max());
        co_await doorbell.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> run_paint_worker(std::shared_ptr<EmitterCommandQueue> queue, PaintWorkerState state)
{
    // However the task ends (the queue closed, an abort, the runtime shutting
    // down and destroying this frame), later sends fail and waiting drains answer.
    asio::steady_timer doorbell(co_await asio::this_coro::executor);
    queue->attach(&doorbell);
    struct AbandonOnExit {
        std::shared_ptr<EmitterCommandQueue> queue;
        ~AbandonOnExit() { queue->abandon(); }
    } abandon_on_exit { queue };
    std::string painted;
    for (;;) {
        auto command = co_await queue->receive(doorbell);
        if (!command)
            co_return;
        if (auto* drain = std::get_if<EmitterCmd::Drain>(&command->value)) {
            if (drain->reply)
                drain->reply->answer(true);
            continue;
        }
        std::string const& text = std::visit(
            [](auto const& paint) -> std::string const& {
                if constexpr (std::is_same_v<std::decay_t<decltype(paint)>, EmitterCmd::Drain>) {
                    static std::string const none;
                    return none;
                } else {
                    return paint.text;
                }
            },
            command->value);
        if (auto delta = pipeline::TranscriptDelta::from_diff(painted, text)) {
            if (state.delta_sink) {
                std::lock_guard gate(state.gate->first);
                if (state.gate->second)
                    state.delta_sink(*delta);
            }
            if (state.delta_log)
                append_delta_log(*state.delta_log, delta->text);
        }
        painted = text;
        if (auto* with_buffer = std::get_if<EmitterCmd::PaintWithBuffer>(&command->value); with_buffer && state.buffer) {
            state.buffer->write(std::move(with_buffer->buffer));
        }
    }
}

} // namespace palavo::presentation
