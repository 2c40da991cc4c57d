// The recorder's input levels on their way to the GUI (tag-17 events) and, in
// batches, to an optional local lab endpoint on the loopback interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <palavo/base/time.h>
#include <palavo/ipc/ipc_event.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/pcm_fanout.h>

namespace palavo::controller {

// A batch is posted once it holds this many levels or this long passed since
// the last flush.
inline constexpr std::size_t level_batch_size = 64;
inline constexpr std::chrono::milliseconds level_flush_interval { 250 };
// The whole feed request, connection included.
inline constexpr std::chrono::milliseconds level_feed_timeout { 400 };

// The lab feed's port from "{home}/.palavo/tovasco/port": the trimmed text as
// an unsigned 16-bit decimal ("+" allowed). Without the file there is no feed
// at all (no default port: a fixed port would tell any local process when and
// how loud the user speaks); so also for a file that is not a regular file of
// this user, is group- or world-writable, is a symbolic link, holds more than
// 64 bytes, does not parse, or names a port below 1024.
std::optional<std::uint16_t> lab_feed_port(std::filesystem::path const& home);

// The feed's batching: levels collect until the batch holds 64 or 250 ms
// passed since the last flush; then the batch is handed out whole and the
// next one starts empty.
class LevelBatcher {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    explicit LevelBatcher(TimePoint start);
    // The batch to post when this level completes one.
    std::optional<std::vector<float>> push(float level, TimePoint now);

private:
    std::vector<float> m_buffer;
    TimePoint m_last_flush;
};

// Starts a level task on `runtime`: every level offered to the returned
// callback is broadcast on `events` as a tag-17 event and, with a port, fed
// in batches to the lab endpoint. The callback never waits (a level that
// finds the one-slot channel full is dropped); the task ends when the last
// copy of the callback is gone.
streaming::LevelCallback start_level_broadcast(runtime::RuntimeHandle const& runtime, ipc::IpcBroadcast events,
    std::function<SystemTime()> clock, std::function<std::chrono::steady_clock::time_point()> steady, std::optional<std::uint16_t> port);

// {"frames":[{"rms":…,"peak":…},…]}, "peak" the batch's largest level (at least 0).
std::string level_feed_body(std::span<float const> levels);

} // namespace palavo::controller
