// The emitter's paint worker: one task per emitter on the runtime, fed by an
// unbounded queue, so paints happen in send order.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <palavo/presentation/presentation_emitter.h>

namespace palavo::presentation {

// An unbounded queue with one asynchronous receiver. The receiver waits on a
// timer of its own task that a sender cancels through the task's strand; the
// timer lives in the receiver's frame, so a runtime that shuts down with the
// receiver waiting destroys the frame and the queue is abandoned.
class EmitterCommandQueue : public std::enable_shared_from_this<EmitterCommandQueue> {
public:
    // False once the queue is closed or abandoned (the command is dropped).
    bool send(EmitterCmd command);
    void close();
    // The next command; none once the queue is closed and empty.
    boost::asio::awaitable<std::optional<EmitterCmd>> receive(boost::asio::steady_timer& doorbell);
    // The receiver's doorbell, from its strand; none when the receiver is gone.
    void attach(boost::asio::steady_timer* doorbell);
    // Closes the queue and drops what it still holds (the worker is gone).
    void abandon();

private:
    void ring_locked();

    std::mutex m_mutex;
    std::deque<EmitterCmd> m_queue;
    boost::asio::steady_timer* m_doorbell { nullptr };
    bool m_waiting { false };
    bool m_closed { false };
};

struct PaintWorkerState {
    std::optional<std::filesystem::path> delta_log;
    std::shared_ptr<std::pair<std::mutex, bool>> gate;
    PresentationEmitter::DeltaCallback delta_sink;
    PresentationEmitter::TranscriptBuffer buffer;
};

boost::asio::awaitable<void> run_paint_worker(std::shared_ptr<EmitterCommandQueue> queue, PaintWorkerState state);

// The answer of a Drain, given once: true when the worker reached it, false
// when the command was dropped unanswered (the worker or the queue went away).
class DrainReply {
public:
    explicit DrainReply(std::function<void(bool)> done)
        : m_done(std::move(done))
    {
    }
    DrainReply(DrainReply const&) = delete;
    DrainReply& operator=(DrainReply const&) = delete;
    ~DrainReply() { answer(false); }
    void answer(bool drained)
    {
        if (auto done = std::exchange(m_done, nullptr))
            done(drained);
    }

private:
    std::function<void(bool)> m_done;
};

} // namespace palavo::presentation
