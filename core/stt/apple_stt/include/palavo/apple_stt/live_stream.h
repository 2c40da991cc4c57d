// The progressive recogniser of a live take: one bridge child runs the "stream"
// command for the whole take, gets PCM as it arrives and reports hypotheses and
// settled phrases, which a reader thread turns into events.
//
//   auto session = TRY(LiveStreamSession::open(std::nullopt, 16000));
//   TRY(session.write_pcm(tick));          // every tick
//   for (auto& event : session.poll_events()) ...
//   auto last = TRY(std::move(session).finish());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/apple_stt/protocol.h>
#include <palavo/base/error.h>

namespace palavo::apple_stt {

struct LiveStreamEvent {
    enum class Kind : unsigned char { Ready, Partial, Final, End, Error, Response };
    Kind kind { Kind::Ready };
    std::string text;                        // Partial, Final, Response
    std::vector<TranscriptSegment> segments; // Partial, Final, Response
    std::optional<std::string> error;        // the message of Error; the "error" of Response
    bool ok { false };                       // Response

    bool terminal() const { return kind == Kind::Error || kind == Kind::Response; }
    bool operator==(LiveStreamEvent const&) const = default;
};

// One output line of the bridge as an event; none for blank, malformed or
// unknown lines.
std::optional<LiveStreamEvent> parse_stream_stdout_line(std::string_view line);

// How long one write to the bridge may wait for it to take the bytes.
inline constexpr std::chrono::milliseconds live_stream_write_timeout { 10000 };
// How long `finish` waits for the bridge's next sign of progress (since the
// finish's start): a final, or a partial whose words reach further into the
// audio; a partial that only revises words already heard does not count.
inline constexpr std::chrono::milliseconds live_stream_quiet_limit { 10000 };

class LiveStreamSession {
public:
    // Holds the process-wide bridge lock until finished or destroyed, so it
    // blocks while another bridge child runs. Every write to the bridge waits
    // at most `write_timeout` for it to read.
    static Result<LiveStreamSession> open(std::optional<std::string_view> locale, std::uint32_t sample_rate,
        std::chrono::milliseconds write_timeout = live_stream_write_timeout,
        std::chrono::milliseconds quiet_limit = live_stream_quiet_limit);

    LiveStreamSession(LiveStreamSession&&) noexcept;
    LiveStreamSession& operator=(LiveStreamSession&&) noexcept;
    // An unfinished session kills and reaps its child.
    ~LiveStreamSession();

    // Mono 32-bit float samples at the session's rate, sent whole. A bridge
    // that takes none of them within the write timeout fails the write (kind
    // timeout) and is stopped: the stream cannot go on from a torn frame.
    Result<void> write_pcm(std::span<float const> samples);
    // Every event received so far, oldest first; never blocks.
    std::vector<LiveStreamEvent> poll_events();
    // Ends the audio and collects the remaining events until a terminal one,
    // the end of output, the quiet limit or the deadline. Without a terminal
    // event, a bridge that exited with a failure status, or that had to be
    // stopped, is an error: "Apple STT bridge (live stream) exited with status {}".
    Result<std::vector<LiveStreamEvent>> finish() &&;
    // As `finish`, appending the events to `collected`; on a failure what the
    // bridge said before it stays there (a final ahead of a crash is words).
    Result<void> finish_into(std::vector<LiveStreamEvent>& collected) &&;

    std::uint64_t samples_written() const;

    struct State;

private:
    explicit LiveStreamSession(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace palavo::apple_stt
