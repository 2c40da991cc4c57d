// The values a Layer-1 live recogniser hands the recorder lane: its error
// codes, audio ranges on the capture clock, commits and the normalised
// transcript, error and usage events.
//
//   auto range = AudioRange::from_capture_samples(0, 16000, 16000); // 0 s .. 1 s
//   if (auto const* final = std::get_if<AsrFinal>(&event)) use(final->transcript.text);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palavo::asr_session {

// The one-byte error of every provider and transport operation.
enum class AsrSessionError : std::uint8_t {
    transport = 0, // network failure, time-out, unexpected close
    auth = 1,
    rate_limited = 2,
    quota = 3,
    backpressure = 4,
    unsupported = 5,
    protocol = 6, // invalid argument, state or message
    cancelled = 7,
};
std::string_view as_token(AsrSessionError error);

// Nothing on success, else the error.
using AsrResult = std::expected<void, AsrSessionError>;
inline std::unexpected<AsrSessionError> fail(AsrSessionError error) { return std::unexpected(error); }

// What kind of Layer-1 refiner a provider is: "off", "cloud_session", "local_helper".
enum class Layer1RefinerMode : std::uint8_t { off = 0, cloud_session = 1, local_helper = 2 };
std::string_view as_token(Layer1RefinerMode mode);

// The argument of a provider's `open`.
struct SessionInput {
    std::string session_id;
    std::optional<std::string> language;
    std::uint32_t sample_rate { 0 };
};

// A span of audio in seconds, at most two minutes long.
class AudioRange {
public:
    static constexpr float max_seconds = 120.0f;
    // Both finite, start ≥ 0, end > start, end − start ≤ 120 s.
    static std::optional<AudioRange> make(float start, float end);
    // Start and end sample over the rate; none for rate 0 or start ≥ end.
    static std::optional<AudioRange> from_capture_samples(std::uint64_t start, std::uint64_t end, std::uint32_t rate);

    float start() const { return m_start; }
    float end() const { return m_end; }
    bool operator==(AudioRange const&) const = default;

private:
    AudioRange(float start, float end)
        : m_start(start)
        , m_end(end)
    {
    }
    float m_start;
    float m_end;
};

// A non-blank session id.
class SessionId {
public:
    static std::optional<SessionId> make(std::string id);
    std::string const& str() const { return m_id; }

private:
    explicit SessionId(std::string id)
        : m_id(std::move(id))
    {
    }
    std::string m_id;
};

// A word placed on the capture's sample clock.
struct CaptureWord {
    std::string text;
    std::optional<float> confidence;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    bool operator==(CaptureWord const&) const = default;
};

// A commit sent to the gateway and not yet closed by a final: capture samples [start, end).
struct PendingCommit {
    std::string commit_id;
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    bool operator==(PendingCommit const&) const = default;
};

// A final whose server time range disagrees with its commit by more than the tolerance.
struct CommitRangeMismatch {
    std::string commit_id;
    std::uint64_t expected_start { 0 };
    std::uint64_t expected_end { 0 };
    std::uint64_t server_start { 0 };
    std::uint64_t server_end { 0 };
    std::uint32_t sample_rate { 0 };
    bool operator==(CommitRangeMismatch const&) const = default;
};

// How a final found its commit.
enum class CommitMatchKind : std::uint8_t { by_id = 0, by_server_range = 1, oldest_pending = 2 };

// The commit a final transcript closes, with its words on capture samples.
struct FinalCommit {
    std::string commit_id;
    std::vector<CaptureWord> words;
    std::optional<CommitRangeMismatch> range_mismatch;
    std::uint64_t commit_start { 0 };
    std::uint64_t commit_end { 0 };
    std::uint64_t clamped_words { 0 };
    std::uint32_t sample_rate { 0 };
    bool no_words_placed { false };
    bool words_unusable { false };
    bool frame_dropped_earlier { false };
    CommitMatchKind match { CommitMatchKind::by_id };
    bool operator==(FinalCommit const&) const = default;
};

// A note about the stream's trustworthiness, kept in order by the session.
struct DroppedFrameNotice {
    bool operator==(DroppedFrameNotice const&) const = default;
};
using Layer1ProtocolNotice = std::variant<DroppedFrameNotice, CommitRangeMismatch>;

struct TranscriptEvent {
    std::string session_id;
    std::string text;
    std::optional<FinalCommit> commit; // present exactly on finals
    std::uint64_t utterance_id { 0 };
    std::uint64_t sequence_id { 0 };
    std::optional<AudioRange> range;
    bool operator==(TranscriptEvent const&) const = default;
};

struct AsrPartial {
    TranscriptEvent transcript;
    bool operator==(AsrPartial const&) const = default;
};
struct AsrFinal {
    TranscriptEvent transcript;
    bool operator==(AsrFinal const&) const = default;
};
struct AsrError {
    std::string session_id;
    std::uint64_t utterance_id { 0 }; // 0 for errors the session raised itself
    std::uint64_t sequence_id { 0 };
    AsrSessionError code { AsrSessionError::transport };
    bool operator==(AsrError const&) const = default;
};
struct AsrUsage {
    std::string session_id;
    std::optional<std::uint64_t> billable_units;
    std::uint64_t sequence_id { 0 };
    double audio_seconds { 0.0 };
    bool operator==(AsrUsage const&) const = default;
};

using AsrSessionEvent = std::variant<AsrPartial, AsrFinal, AsrError, AsrUsage>;

std::uint64_t sequence_id(AsrSessionEvent const& event);
std::string const& session_id(AsrSessionEvent const& event);

} // namespace palavo::asr_session
