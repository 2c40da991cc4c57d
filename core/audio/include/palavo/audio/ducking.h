// The speech duck: a deadline on a monotonic millisecond clock. While it lies
// in the future the capture fan-out drops agent-channel PCM, so that an agent
// channel never hears the system's own speech. The deadline only grows;
// overlapping arms keep the latest end. Lock-free: readers (the capture
// callback) do one atomic load and one clock read.
//
//   arm_for(std::chrono::seconds(2));          // the player, before playing
//   if (channel_capture_should_drop()) ...     // the fan-out, per callback
//
// Another process announces its own playback through a small JSON marker file
// ("agent-playback-now.json"); `watch_external_playback` keeps the duck armed
// while that marker says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace palavo::audio {

// A duck with its own clock; the process-wide one uses the steady clock from
// its first use. Tests build one with a clock they move by hand.
class SpeechDuck {
public:
    using Clock = std::function<std::uint64_t()>; // milliseconds since the duck's start

    SpeechDuck();
    explicit SpeechDuck(Clock clock);

    std::uint64_t mono_ms() const { return m_clock(); }
    void arm_for(std::chrono::milliseconds duration);
    void observe_spoken_reply(bool spoken);
    bool channel_capture_should_drop() const;
    // The deadline, 0 before the first arm.
    std::uint64_t until_ms() const { return m_until_ms.load(std::memory_order_acquire); }

private:
    void raise_to(std::uint64_t deadline);

    Clock m_clock;
    std::atomic<std::uint64_t> m_until_ms { 0 };
};

// The process-wide duck.
SpeechDuck& speech_duck();

// Milliseconds since the process-wide duck's clock started (on first use).
std::uint64_t mono_ms();
void arm_for(std::chrono::milliseconds duration);
// A spoken reply pushes the deadline to at least 750 ms ahead.
void observe_spoken_reply(bool spoken);
bool channel_capture_should_drop();

// The marker's limits and schema.
inline constexpr std::size_t playback_marker_max_bytes = 4096;
inline constexpr char const* playback_marker_schema = "palavo.agent-playback-now.v1";

// Whether the marker says another process is playing now: schema, a pid below
// 2^32 and above 0 as a signed 32-bit number, now before `until_ms`, and that
// process alive (or existing under another user). Every failure answers false.
bool external_playback_active(std::filesystem::path const& marker, std::uint64_t now_epoch_ms);

// Starts the thread "tts-duck-external" once per process: every 40 ms, an
// active marker arms the duck for 340 ms. Later calls (any path) do nothing.
void watch_external_playback(std::filesystem::path const& marker);

} // namespace palavo::audio
