/*
 * Carries audio levels from a recorder callback to IPC events and, when a port is given, in
 * batches by HTTP POST to a loopback service. The callback puts a level into a one-slot channel; a
 * spawned task takes it out, sends the event and feeds the batcher, and each batch goes out in a
 * task of its own. A shared atomic value lets one post run at a time and turns the feed off after
 * a failure. Dropping the last copy of the callback closes the channel, which ends the task.
 */
#include <palavo/controller/level_broadcast.h>
#include <palavo/controller/recording_controller.h>

#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/llm_client/http_client.h>

#include <nlohmann/json.hpp>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::controller";
constexpr std::size_t port_file_max_bytes = 64;

// A bounded channel of one level: the audio path offers without waiting and
// a level that finds it full is dropped (the waiting one is kept).
class LevelChannel {
public:
    void offer(float level)
    {
        // The waiter is taken out under the lock but called after it is released, so the mutex is
        // not held while the resume is posted.
        std::move_only_function<void()> wake;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_value)
                return;
            m_value = level;
            wake = std::exchange(m_parked, nullptr);
        }
        if (wake)
            wake();
    }
    void close()
    {
        std::move_only_function<void()> wake;
        {
            std::lock_guard lock(m_mutex);
            // A level still waiting is kept, so recv hands it out before it reports the end.
            m_closed = true;
            wake = std::exchange(m_parked, nullptr);
        }
        if (wake)
            wake();
    }
private:
    // Suspends the reader until a level arrives or the channel closes. There is one m_parked slot,
    // so only one reader may wait at a time.
    template<typename Token>
    auto park(Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                // Executor and slot must be read before the next step moves the handler away.
                auto executor = asio::get_associated_executor(handler);
                auto slot = asio::get_associated_cancellation_slot(handler);
                // The handler sits in a shared optional because both the wake-up and the
                // cancellation callback need to reach it; whichever runs empties it, so it
                // completes once.
                auto parked = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
                auto resume_with = [executor, parked](boost::system::error_code error) {
                    // Posting to the handler's executor keeps the coroutine from running inside
                    // offer, on the audio thread.
                    if (auto held = std::exchange(*parked, std::nullopt))
                        asio::post(executor, [handler = std::move(*held), error]() mutable { std::move(handler)(error); });
                };
                std::unique_lock lock(m_mutex);
                // Checked again under the lock, since a level or a close may have come after recv
                // released it. Without this the reader could park with a level already waiting,
                // and later offers would be dropped without waking it.
                if (m_value || m_closed) {
                    lock.unlock();
                    resume_with({});
                    return;
                }
                m_parked = [resume_with] { resume_with({}); };
                if (slot.is_connected()) {
                    // The runtime's shutdown cancels the wait; the frame must not
                    // stay parked here.
                    slot.assign([this, resume_with](asio::cancellation_type) {
                        {
                            std::lock_guard guard(m_mutex);
                            if (!m_parked)
                                return; // already woken
                            m_parked = nullptr;
                        }
                        resume_with(asio::error::operation_aborted);
                    });
                }
            },
            token);
    }

    // Guards m_value, m_closed and m_parked; taking m_parked under it decides whether a wake-up or
    // a cancellation resumes the reader.
    std::mutex m_mutex;
    std::optional<float> m_value;
    bool m_closed { false };
    std::move_only_function<void()> m_parked;

public:
    // The next level; none once the channel closed and is empty.
    asio::awaitable<std::optional<float>> recv()
    {
        // A wake-up carries no level, so each pass looks at the slot again.
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_value)
                    co_return std::exchange(m_value, std::nullopt);
                if (m_closed)
                    co_return std::nullopt;
            }
            co_await park(asio::use_awaitable);
        }
    }
};

// Closes the channel when the recorder drops the last copy of the callback.
class LevelSender {
public:
    explicit LevelSender(std::shared_ptr<LevelChannel> channel)
        : m_channel(std::move(channel))
    {
    }
    // Not copyable, because every destructor run closes the channel; the callback's copies share
    // one sender instead.
    LevelSender(LevelSender const&) = delete;
    LevelSender& operator=(LevelSender const&) = delete;
    ~LevelSender() { m_channel->close(); }

    void offer(float level) const { m_channel->offer(level); }

private:
    std::shared_ptr<LevelChannel> m_channel;
};

// States of the HTTP feed: idle goes to in flight when a batch is taken, then back to idle or to
// off. Nothing leads out of off, so one failed post ends the feed for the life of its task.
enum : std::uint8_t { feed_off = 0, feed_idle = 1, feed_in_flight = 2 };

asio::awaitable<void> post_levels(std::shared_ptr<llm::client::HttpClient> client, std::string url, std::string body,
    std::shared_ptr<std::atomic<std::uint8_t>> feed)
{
    llm::client::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = { { "Content-Type", "application/json" } };
    request.body = std::move(body);
    request.total_timeout = level_feed_timeout;
    auto response = co_await client->send(request, level_feed_timeout);
    // Only a response with a 2xx status counts as delivered; a failed send or a 404 turns the feed
    // off.
    bool const delivered = response && (*response)->status() >= 200 && (*response)->status() <= 299;
    feed->store(delivered ? feed_idle : feed_off);
}

asio::awaitable<void> run_level_task(std::shared_ptr<LevelChannel> channel, ipc::IpcBroadcast events, std::function<SystemTime()> clock,
    std::function<std::chrono::steady_clock::time_point()> steady, std::optional<std::uint16_t> port, runtime::RuntimeHandle runtime)
{
    auto feed = std::make_shared<std::atomic<std::uint8_t>>(feed_idle);
    std::shared_ptr<llm::client::HttpClient> client;
    if (port) {
        llm::client::HttpClientOptions options;
        options.total_timeout = level_feed_timeout;
        options.connect_timeout = level_feed_timeout;
        options.no_proxy = true;
        client = llm::client::HttpClient::create(std::move(options));
    }
    auto const url = port ? fmt::format("http://127.0.0.1:{}/lab/live-frames", *port) : std::string();
    LevelBatcher batcher(steady());
    for (;;) {
        // (Awaiting in a loop's condition miscompiles with GCC 12.)
        auto level = co_await channel->recv();
        if (!level)
            break;
        // The event goes out for every level received, whether or not there is an HTTP feed.
        events.send(ipc::IpcEvent::stamped(ipc::kinds::AudioLevel { *level }, clock()));
        if (!client)
            continue;
        auto batch = batcher.push(*level, steady());
        if (!batch)
            continue;
        // Set afresh for each batch, because a failed exchange overwrites it with the current
        // state.
        auto expected = std::uint8_t { feed_idle };
        if (!feed->compare_exchange_strong(expected, feed_in_flight))
            continue; // a post is in flight or the feed is off: the batch is dropped
        // Spawned rather than awaited, so a slow post does not hold up the level events. The state
        // is already in flight here, so the post's own store comes after it.
        auto post = runtime.spawn(post_levels(client, url, level_feed_body(*batch), feed));
        if (post)
            post->detach();
        else
            feed->store(feed_off);
    }
}

} // namespace

// Reads the feed's port from a small file under home; any doubt about the file or its text yields
// no port, and the levels then go out as events only.
std::optional<std::uint16_t> lab_feed_port(std::filesystem::path const& home)
{
    auto const path = home / ".palavo" / "tovasco" / "port";
    // O_NOFOLLOW refuses a symlink as the last path component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO before the file type is known.
    int const raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0)
        return std::nullopt;
    UniqueFd fd(raw);
    struct stat info { };
    // Checked on the open descriptor, so the result holds for the very file that is read: a
    // regular one, owned by the effective user, not writable by group or others, and at most 64
    // bytes.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0
        || info.st_size > static_cast<off_t>(port_file_max_bytes))
        return std::nullopt;
    auto text = read_fd_bounded(fd.get(), port_file_max_bytes, path.string());
    if (!text)
        return std::nullopt;
    auto value = trim(*text);
    // from_chars does not accept a leading plus, so one is removed here.
    if (value.starts_with('+'))
        value.remove_prefix(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // The whole text must be one number: "+8080" gives 8080, while "8080x" leaves a rest, "70000"
    // overflows 16 bits and "80" is below 1024.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || port < 1024)
        return std::nullopt;
    return port;
}

LevelBatcher::LevelBatcher(TimePoint start)
    : m_last_flush(start)
{
    m_buffer.reserve(level_batch_size);
}

// Hands back a batch once the buffer is full or the flush interval has passed. Time is looked at
// only on a push, so no batch leaves while levels pause.
std::optional<std::vector<float>> LevelBatcher::push(float level, TimePoint now)
{
    m_buffer.push_back(level);
    if (m_buffer.size() < level_batch_size && now - m_last_flush < level_flush_interval)
        return std::nullopt;
    m_last_flush = now;
    auto batch = std::exchange(m_buffer, {});
    // The exchange leaves a buffer without capacity, so it is reserved again for the next batch.
    m_buffer.reserve(level_batch_size);
    return batch;
}

std::string level_feed_body(std::span<float const> levels)
{
    // The peak spans the whole batch and is repeated in each frame: levels 0.1 and 0.4 both carry
    // a peak of 0.4. It starts at zero, so it is never negative.
    float peak = 0.0f;
    for (float level : levels)
        peak = std::max(peak, level);
    auto frames = nlohmann::json::array();
    for (float level : levels)
        frames.push_back({ { "rms", level }, { "peak", peak } });
    return nlohmann::json { { "frames", std::move(frames) } }.dump();
}

streaming::LevelCallback start_level_broadcast(runtime::RuntimeHandle const& runtime, ipc::IpcBroadcast events,
    std::function<SystemTime()> clock, std::function<std::chrono::steady_clock::time_point()> steady, std::optional<std::uint16_t> port)
{
    auto channel = std::make_shared<LevelChannel>();
    // Must be built before channel is moved into the task below. The returned callback holds the
    // sender, so its last copy decides when the task ends.
    auto sender = std::make_shared<LevelSender const>(channel);
    auto task = runtime.spawn(run_level_task(std::move(channel), std::move(events), std::move(clock), std::move(steady), port, runtime));
    if (task)
        task->detach();
    else
        log::warn(log_target, "level broadcast could not start: {}", task.error().message);
    return [sender](float level) { sender->offer(level); };
}

void RecordingController::configure_level_broadcast(streaming::StreamingRecorder& recorder)
{
    // Another subscriber keeps the capture open and already feeds levels.
    if (recorder.recorder().is_active())
        return;
    auto home = m_deps.home_dir();
    auto port = home ? lab_feed_port(*home) : std::nullopt;
    recorder.set_level_callback(start_level_broadcast(runtime(), events, m_deps.clock, m_deps.steady_clock, port));
}

} // namespace palavo::controller
