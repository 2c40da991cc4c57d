#include <palavo/apple_stt/live_stream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/apple_stt/protocol.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/apple_stt/transcribe.h>
#include <palavo/apple_stt/vocabulary.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/util/sigpipe.h>

namespace palavo::apple_stt {

namespace {

using Clock = std::chrono::steady_clock;

// A longer output line is malformed and skipped.
constexpr std::size_t stream_line_limit = 1u << 20;
constexpr auto collect_step = std::chrono::milliseconds(200);
// How long a write that found the bridge gone waits for the bridge's last
// lines to come through the reader.
constexpr auto closed_stream_drain = std::chrono::seconds(2);
// How long a bridge that has closed its output gets to exit before it is
// counted as still running: closing stdout and exiting are two steps.
constexpr auto exit_after_close = std::chrono::seconds(2);

// How many events wait for the session at most; a reader that finds the
// queue full stops reading, so a bridge that outruns the take blocks on its
// own output instead of growing this process.
constexpr std::size_t event_queue_limit = 4096;

// Appends `event`; a partial replaces the partial it follows, since the newer
// hypothesis supersedes the older one (a final in between keeps both).
template <class Events>
void push_coalesced(Events& events, LiveStreamEvent event)
{
    if (event.kind == LiveStreamEvent::Kind::Partial && !events.empty() && events.back().kind == LiveStreamEvent::Kind::Partial)
        events.back() = std::move(event);
    else
        events.push_back(std::move(event));
}

// The events the reader thread hands to the session.
struct Channel {
    std::mutex lock;
    std::condition_variable arrived;
    // Signalled when the session takes events out (room for the reader).
    std::condition_variable taken;
    std::deque<LiveStreamEvent> events;
    bool closed { false };
    // The furthest word end the bridge's events have reached, in seconds of
    // the stream's audio: a recogniser still catching up moves it on.
    double decoded_to { 0 };

    // The oldest queued event. REQUIRES: `lock` held, `events` not empty.
    LiveStreamEvent pop()
    {
        auto event = std::move(events.front());
        events.pop_front();
        taken.notify_all();
        return event;
    }
};

std::vector<TranscriptSegment> converted(std::optional<std::vector<BridgeSegment>> const& segments, bool with_confidence)
{
    std::vector<TranscriptSegment> out;
    if (!segments)
        return out;
    for (auto const& segment : *segments) {
        auto kept = bridge_segment_to_transcript_segment(segment);
        if (!kept)
            continue;
        if (!with_confidence)
            kept->confidence.reset();
        out.push_back(std::move(*kept));
    }
    return out;
}

// Writes all of `bytes` to the non-blocking `fd`, waiting for room at most
// until `deadline`.
Result<void> write_before(int fd, std::string_view bytes, Clock::time_point deadline, std::chrono::milliseconds timeout)
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return err(Error::from_errno("write", errno));
        auto now = Clock::now();
        if (now >= deadline)
            return err(ErrorKind::timeout, "the bridge read nothing for {} ms", timeout.count());
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd { fd, POLLOUT, 0 };
        if (::poll(&pfd, 1, int(std::min<long long>(wait, 1000))) < 0 && errno != EINTR)
            return err(Error::from_errno("poll", errno));
    }
    return {};
}

} // namespace

std::optional<LiveStreamEvent> parse_stream_stdout_line(std::string_view raw)
{
    auto line = trim(raw);
    if (line.empty() || line.size() > stream_line_limit)
        return std::nullopt;
    using Kind = LiveStreamEvent::Kind;
    if (is_stream_event_line(line)) {
        auto parsed = parse_stream_event_line(line);
        if (!parsed)
            return std::nullopt;
        auto kind = parsed->kind();
        if (!kind)
            return std::nullopt;
        LiveStreamEvent event;
        switch (*kind) {
        case StreamEventKind::Ready:
            event.kind = Kind::Ready;
            break;
        case StreamEventKind::Partial:
        case StreamEventKind::Final:
            event.kind = *kind == StreamEventKind::Partial ? Kind::Partial : Kind::Final;
            event.text = std::string(trim(parsed->text.value_or("")));
            event.segments = converted(parsed->segments, *kind == StreamEventKind::Final);
            break;
        case StreamEventKind::End:
            event.kind = Kind::End;
            break;
        case StreamEventKind::Error:
            event.kind = Kind::Error;
            event.error = parsed->message ? *parsed->message : parsed->error ? *parsed->error : std::string("stream error");
            break;
        }
        return event;
    }
    auto response = parse_bridge_response(line);
    if (!response)
        return std::nullopt;
    auto transcript = raw_transcript_from_bridge_response(*response);
    LiveStreamEvent event;
    event.kind = Kind::Response;
    event.text = std::move(transcript.text);
    event.segments = std::move(transcript.segments);
    event.error = response->error;
    event.ok = response->is_ok();
    return event;
}

struct LiveStreamSession::State {
    // Declared first so that it is released last, after the child is gone.
    std::unique_lock<std::mutex> guard;
    BridgeChild child;
    std::shared_ptr<Channel> channel { std::make_shared<Channel>() };
    std::shared_ptr<std::atomic<bool>> stop { std::make_shared<std::atomic<bool>>(false) };
    std::thread reader;
    std::uint32_t sample_rate { 0 };
    std::uint64_t written { 0 };
    std::chrono::milliseconds write_timeout { live_stream_write_timeout };
    std::chrono::milliseconds quiet_limit { live_stream_quiet_limit };
    // Set when a write gave up on the bridge and stopped it.
    bool stopped_on_write { false };
    // Set when `poll_events` handed out the bridge's answer.
    bool answered { false };

    Result<void> write(std::string_view bytes)
    {
        return write_before(child.stdin_fd().get(), bytes, Clock::now() + write_timeout, write_timeout);
    }

    void shut_down()
    {
        child.stdin_fd().reset();
        if (!child.reaped()) {
            child.kill();
            child.reap();
        }
        stop->store(true);
        if (reader.joinable())
            reader.join();
    }

    ~State() { shut_down(); }
};

namespace {

void read_events(int fd, std::shared_ptr<Channel> channel, std::shared_ptr<std::atomic<bool>> stop)
{
    std::string pending;
    bool skipping = false; // inside a line longer than the limit
    char buffer[65536];
    bool done = false;
    auto deliver = [&](std::string_view line) {
        auto event = parse_stream_stdout_line(line);
        if (!event)
            return;
        bool terminal = event->terminal();
        {
            std::unique_lock guard(channel->lock);
            bool const coalesces = event->kind == LiveStreamEvent::Kind::Partial && !channel->events.empty()
                && channel->events.back().kind == LiveStreamEvent::Kind::Partial;
            while (!coalesces && channel->events.size() >= event_queue_limit && !stop->load())
                channel->taken.wait_for(guard, std::chrono::milliseconds(100));
            for (auto const& segment : event->segments)
                if (std::isfinite(segment.end_ts))
                    channel->decoded_to = std::max(channel->decoded_to, double(segment.end_ts));
            push_coalesced(channel->events, std::move(*event));
        }
        channel->arrived.notify_all();
        done = terminal;
    };
    while (!done && !stop->load()) {
        pollfd pfd { fd, POLLIN, 0 };
        int ready = ::poll(&pfd, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        ssize_t n = ready < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            if (!skipping && !pending.empty())
                deliver(pending);
            break;
        }
        std::string_view chunk(buffer, std::size_t(n));
        while (!chunk.empty() && !done) {
            auto newline = chunk.find('\n');
            auto piece = chunk.substr(0, newline);
            if (!skipping) {
                pending.append(piece);
                if (pending.size() > stream_line_limit) {
                    pending.clear();
                    skipping = true;
                }
            }
            if (newline == std::string_view::npos)
                break;
            if (!skipping)
                deliver(pending);
            pending.clear();
            skipping = false;
            chunk.remove_prefix(newline + 1);
        }
    }
    {
        std::lock_guard guard(channel->lock);
        channel->closed = true;
    }
    channel->arrived.notify_all();
}

} // namespace

LiveStreamSession::LiveStreamSession(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

LiveStreamSession::LiveStreamSession(LiveStreamSession&&) noexcept = default;
LiveStreamSession& LiveStreamSession::operator=(LiveStreamSession&&) noexcept = default;
LiveStreamSession::~LiveStreamSession() = default;

Result<LiveStreamSession> LiveStreamSession::open(std::optional<std::string_view> locale, std::uint32_t sample_rate,
    std::chrono::milliseconds write_timeout, std::chrono::milliseconds quiet_limit)
{
    if (sample_rate == 0)
        return err(ErrorKind::invalid_argument, "live stream: sample_rate must be > 0");
    auto state = std::make_unique<State>();
    state->guard = std::unique_lock(bridge_global_lock());
    state->sample_rate = sample_rate;
    state->write_timeout = write_timeout;
    state->quiet_limit = quiet_limit;
    auto resolved = resolved_locale(locale);
    auto path = bridge_binary();
    // The bridge's diagnostics are never read here; sending them nowhere keeps
    // a chatty bridge from blocking on a full pipe.
    state->child = TRY_CONTEXT(spawn_bridge(path, false, false), "failed to spawn Apple STT bridge for live stream '{}'", path);
    // From here on a failure destroys the state, which kills and reaps the child.
    if (!state->child.stdin_fd().valid())
        return err("Apple STT bridge stdin unavailable");
    util::disable_sigpipe(state->child.stdin_fd().get());
    // Writes wait for the bridge with a deadline, never in a blocking write.
    if (int fd = state->child.stdin_fd().get(), flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return err(Error::from_errno("fcntl", errno).context("Apple STT bridge stdin unavailable"));
    if (!state->child.stdout_fd().valid())
        return err("Apple STT bridge stdout unavailable");

    auto vocabulary = RecognizerVocabulary::load_read_only();
    BridgeRequest request { .command = "stream", .locale = resolved, .contextual_strings = vocabulary.apple_contextual_strings(),
        .allow_download = env_bool("PALAVO_APPLE_STT_ALLOW_DOWNLOAD", true) };
    auto line = TRY_CONTEXT(request_line(request), "serialize stream request");
    TRY_CONTEXT(state->write(std::string_view(line).substr(0, line.size() - 1)), "write stream request");
    TRY_CONTEXT(state->write("\n"), "write stream request EOL");
    TRY_CONTEXT(state->write(stream_header_line(sample_rate)), "write stream PCM header");

    UniqueFd out = std::move(state->child.stdout_fd());
    state->reader = std::thread([fd = std::move(out), channel = state->channel, stop = state->stop]() mutable {
        read_events(fd.get(), std::move(channel), std::move(stop));
    });
    return LiveStreamSession(std::move(state));
}

Result<void> LiveStreamSession::write_pcm(std::span<float const> samples)
{
    if (!m_state || !m_state->child.stdin_fd().valid())
        return err("live stream: stdin already closed");
    if (samples.empty())
        return {};
    auto written = m_state->write(stream_pcm_bytes(samples));
    if (!written) {
        if (written.error().is(ErrorKind::timeout)) {
            // Part of a frame may have gone: the bridge is stopped, its
            // events so far stay for `poll_events` and `finish`.
            m_state->child.stdin_fd().reset();
            m_state->child.kill();
            m_state->stopped_on_write = true;
        } else {
            // The bridge stopped reading because it ended the stream (an
            // answered error) or exited. What it wrote before that is still
            // on its way through the reader; let it arrive so the caller's
            // next poll sees the bridge's answer, not only the broken pipe.
            auto& channel = *m_state->channel;
            std::unique_lock lock(channel.lock);
            channel.arrived.wait_for(lock, closed_stream_drain, [&] { return channel.closed; });
        }
        return err(std::move(written.error()).context("write live stream PCM frames"));
    }
    m_state->written += samples.size();
    return {};
}

std::vector<LiveStreamEvent> LiveStreamSession::poll_events()
{
    std::vector<LiveStreamEvent> out;
    if (!m_state)
        return out;
    std::lock_guard guard(m_state->channel->lock);
    while (!m_state->channel->events.empty()) {
        auto event = m_state->channel->pop();
        m_state->answered = m_state->answered || event.terminal();
        push_coalesced(out, std::move(event));
    }
    return out;
}

std::uint64_t LiveStreamSession::samples_written() const
{
    return m_state ? m_state->written : 0;
}

Result<std::vector<LiveStreamEvent>> LiveStreamSession::finish() &&
{
    std::vector<LiveStreamEvent> collected;
    TRY(std::move(*this).finish_into(collected));
    return collected;
}

Result<void> LiveStreamSession::finish_into(std::vector<LiveStreamEvent>& collected) &&
{
    auto state = std::move(m_state);
    if (!state)
        return {};
    state->child.stdin_fd().reset();
    double const audio_seconds = double(state->written) / double(std::max<std::uint32_t>(state->sample_rate, 1));
    auto const start = Clock::now();
    auto const deadline = start + stream_timeout(audio_seconds);
    auto last_event = start;
    auto& channel = *state->channel;
    bool answered = state->answered;
    bool output_closed = false;
    {
        std::unique_lock lock(channel.lock);
        // How far into the audio the recogniser has got; it cannot get past
        // the audio it was given.
        auto reached = [&] { return std::min(channel.decoded_to, audio_seconds); };
        double decoded = reached();
        for (;;) {
            auto now = Clock::now();
            if (now >= deadline)
                break;
            auto wait = std::min<Clock::duration>(collect_step, deadline - now);
            channel.arrived.wait_for(lock, wait, [&] { return !channel.events.empty() || channel.closed; });
            if (!channel.events.empty()) {
                bool terminal = false;
                // A partial is progress only when it reaches further into the
                // audio: a bridge that keeps revising its hypothesis after the
                // input ended must not hold the take open, one still decoding
                // its backlog must not be cut off.
                bool progress = false;
                while (!channel.events.empty() && !terminal) {
                    auto event = channel.pop();
                    terminal = event.terminal();
                    progress = progress || event.kind != LiveStreamEvent::Kind::Partial;
                    push_coalesced(collected, std::move(event));
                }
                if (reached() > decoded) {
                    decoded = reached();
                    progress = true;
                }
                if (progress)
                    last_event = Clock::now();
                if (terminal) {
                    answered = true;
                    break;
                }
            }
            if (channel.closed || Clock::now() - last_event >= state->quiet_limit)
                break;
        }
        output_closed = channel.closed;
    }
    auto exited = state->child.try_wait();
    // A bridge that closed its output is on its way out; give it a moment.
    for (auto const until = Clock::now() + exit_after_close; exited && !*exited && output_closed && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        exited = state->child.try_wait();
    }
    if (!exited)
        return err(std::move(exited.error()));
    // A bridge still running here never gave its answer; stopping it is a
    // failure as much as a bridge that crashed.
    int status = *exited ? **exited : (state->child.kill(), state->child.reap());
    state->stop->store(true);
    if (state->reader.joinable())
        state->reader.join();
    {
        std::lock_guard lock(channel.lock);
        while (!channel.events.empty()) {
            auto event = channel.pop();
            answered = answered || event.terminal();
            push_coalesced(collected, std::move(event));
        }
    }
    if (!answered && (state->stopped_on_write || !*exited || !exit_success(status)))
        return err("Apple STT bridge (live stream) exited with status {}", exit_status_text(status));
    return {};
}

} // namespace palavo::apple_stt
