// The speech phase of one open agent channel. The channel's presentation
// reports each voice-activity boundary; the clock follows them (speaking,
// quiet since when, or not measured) and publishes the phase into a small
// per-digit file of the agent-bridge home that outside agents watch, so they
// know when the user is talking to them. The auto-seal guard asks it whether
// the quiet has lasted the auto-seal delay.
//
//   ChannelSpeechClock clock;
//   clock.publish_to(channel_speech_now_path(home, 3), 3, capture_id, opened_at);   // "fresh"
//   clock.observe(observation, now);
//   clock.publish_now(now);                        // written only when the phase text changed
//   if (clock.silence_due(now, channel_autoseal_secs())) ...
//
// Not thread-safe: the owner keeps it behind its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::pipeline {
struct SidebandEvidence;
}

namespace palavo::agent_channel {

namespace fs = std::filesystem;

inline constexpr std::string_view speech_now_schema = "palavo.channel-speech-now.v1";

// "<bridge home>/runtime/channel-speech-{digit}.json".
fs::path channel_speech_now_path(fs::path const& bridge_home, std::uint8_t digit);
// PALAVO_CHANNEL_AUTOSEAL_SECS (trimmed, unsigned seconds), else 5; 0 is off. Read at every call.
std::uint64_t channel_autoseal_secs();
// Seconds to milliseconds, rounded and saturating; zero, negative or not finite gives 0.
std::uint32_t utterance_silence_ms(float seconds);
// Milliseconds since the epoch, saturating; 0 before it.
std::uint64_t since_epoch_ms(SystemTime time);

struct SpeechObservation {
    enum class Kind : std::uint8_t { Speech, Silence, Other };
    Kind kind { Kind::Other };
    std::uint64_t source { 0 }; // 0: unknown source
    std::uint32_t capture_epoch { 0 };
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::uint64_t sequence { 0 };

    // A voice-activity boundary of the presentation: speech start or end at one sample.
    static SpeechObservation from_sideband(pipeline::SidebandEvidence const& evidence);
};

class ChannelSpeechClock {
public:
    struct Unknown {
        bool operator==(Unknown const&) const = default;
    };
    struct Speaking {
        bool operator==(Speaking const&) const = default;
    };
    struct Quiet {
        SystemTime since;
        bool operator==(Quiet const&) const = default;
    };
    struct Target {
        fs::path path;
        std::uint8_t digit { 0 };
        std::string capture_id;
        SystemTime opened_at;
    };

    void observe(SpeechObservation const& observation, SystemTime now);
    // Aims the clock at the file and publishes at once.
    void publish_to(fs::path path, std::uint8_t digit, std::string capture_id, SystemTime opened_at);
    // Writes the file when the phase text changed since the last write.
    void publish_now(SystemTime now);
    // Deletes the file (errors ignored) and forgets it.
    void withdraw_now();
    bool silence_due(SystemTime now, std::uint64_t autoseal_secs) const;
    std::optional<SystemTime> deadline(std::uint64_t autoseal_secs) const;

    // "fresh", "unmeasured", "speaking" or "quiet".
    std::string_view phase_text() const;
    std::optional<std::string> const& last_published() const { return m_published; }
    std::optional<Target> const& target() const { return m_target; }

private:
    struct Last {
        std::uint64_t source { 0 };
        std::uint64_t sequence { 0 };
        std::uint64_t position { 0 };
        std::uint32_t capture_epoch { 0 };
    };
    std::optional<Last> m_last;
    std::variant<Unknown, Speaking, Quiet> m_phase;
    std::optional<Target> m_target;
    std::optional<std::string> m_published;
};

} // namespace palavo::agent_channel
