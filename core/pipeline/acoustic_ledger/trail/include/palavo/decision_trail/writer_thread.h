// The shape both session files are written with: a bounded queue whose
// sending side never blocks, drained by one named thread that owns the file.
// A full queue, a closed one or a writer that has gone loses the item and
// counts it; the disk never holds up the thread that produces the items.
//
//   auto channel = std::make_shared<WriterChannel<std::string>>(64, stall);
//   auto thread = TRY(WriterThread::start("palavo-x-io", [channel, fd] { ...channel->receive(batch)... }, channel));
//   channel->send(line);          // any thread, never waits
//   auto outcome = thread.join(); // closes the sending end, drains, waits
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::decision_trail {

// Makes a session file: its folders as needed, then the file itself, new (an
// existing file or a link in its place fails the call), mode 0600.
Result<UniqueFd> create_session_file(std::filesystem::path const& path);

// A test hook that holds a writer before it takes its next batch, as a stalled
// disk would; it can also make the writer fail by an escaping exception.
class WriterStall {
public:
    void hold();
    void release();
    // The next pass throws (a writer bug, as far as the writer can tell).
    void throw_on_next_pass();
    // Called by the writer before each batch: blocks while held.
    void pass();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held { false };
    bool m_throw { false };
};

// The queue between producers and one writer thread.
template<typename T>
class WriterChannel {
public:
    explicit WriterChannel(std::size_t capacity, std::shared_ptr<WriterStall> stall = nullptr)
        : m_capacity(capacity)
        , m_stall(std::move(stall))
    {
    }

    // Queues the item without waiting. False when the queue is full, the
    // sending end is closed or the writer has gone: the item is dropped and counted.
    bool send(T item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_sending_closed && !m_receiver_gone && m_items.size() < m_capacity) {
                m_items.push_back(std::move(item));
                m_ready.notify_one();
                return true;
            }
        }
        m_dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    // No more items; the writer drains what is queued and ends.
    void close_sending()
    {
        std::lock_guard lock(m_mutex);
        m_sending_closed = true;
        m_ready.notify_all();
    }

    // Writer side: waits for at least one item and moves every waiting item into
    // `batch` (cleared first). False once the sending end closed and nothing is left.
    bool receive(std::vector<T>& batch)
    {
        batch.clear();
        if (m_stall)
            m_stall->pass();
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_items.empty() || m_sending_closed; });
        if (m_items.empty())
            return false;
        batch.reserve(m_items.size());
        for (auto& item : m_items)
            batch.push_back(std::move(item));
        m_items.clear();
        return true;
    }

    // Writer side: the writer has ended; queued and later items are dropped.
    void receiver_gone()
    {
        std::lock_guard lock(m_mutex);
        m_receiver_gone = true;
        m_items.clear();
    }

    std::uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    std::size_t const m_capacity;
    std::shared_ptr<WriterStall> const m_stall;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;
    bool m_sending_closed { false };
    bool m_receiver_gone { false };
    std::atomic<std::uint64_t> m_dropped { 0 };
};

// How a writer thread ended.
struct WriterOutcome {
    std::optional<Error> failure; // the writer returned this error
    bool panicked { false };      // an exception escaped the writer
};

// One named thread running a writer body. The body's channel is told the
// receiver has gone when the body ends, however it ends.
class WriterThread {
public:
    WriterThread() = default;
    WriterThread(WriterThread&&) = default;
    WriterThread& operator=(WriterThread&&) = default;
    // Joins if still running.
    ~WriterThread();

    // Starts the thread; a failed start is an error (kind unavailable) and runs nothing.
    template<typename T>
    static Result<WriterThread> start(std::string_view name, std::shared_ptr<WriterChannel<T>> channel, std::function<Result<void>()> body)
    {
        auto gone = [channel] { channel->receiver_gone(); };
        auto close = [channel] { channel->close_sending(); };
        return start_thread(name, std::move(body), std::move(gone), std::move(close));
    }

    // Closes the sending end, waits for the writer to drain and end, and reports how it ended.
    WriterOutcome join();

private:
    struct Shared;
    static Result<WriterThread> start_thread(std::string_view name, std::function<Result<void>()> body, std::function<void()> gone,
        std::function<void()> close_sending);

    std::shared_ptr<Shared> m_shared;
    std::function<void()> m_close_sending;
    std::thread m_thread;
};

} // namespace palavo::decision_trail
