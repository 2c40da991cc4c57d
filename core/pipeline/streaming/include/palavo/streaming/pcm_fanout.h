// The PCM fan-out: one capture shared by several subscribers (the dictation
// take and agent channels). Every mono chunk the recorder delivers is offered
// to each subscriber's feed, a bounded channel that drops (and counts) chunks
// when its reader falls behind, and, for archived feeds, to that subscriber's
// own WAV archive. It also measures the input level for the meter.
//
//   auto fanout = PcmFanout { feeds, dropped, level_callback, should_drop };
//   recorder.set_callback(fanout);          // runs on the audio thread
//
// Threading: the fan-out runs on the audio thread and takes only the feeds
// mutex (also taken by subscriber changes) and, for a refused archive chunk,
// the archive's refused-samples mutex. Every send is non-blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <palavo/audio/pcm_channel.h>
#include <palavo/audio/take_archive.h>

namespace palavo::streaming {

// Chunks one subscriber's feed buffers before it drops.
inline constexpr std::size_t capture_feed_chunks = 2048;

struct CaptureSubscriberId {
    std::uint64_t value { 0 };

    // "CaptureSubscriberId(7)"
    std::string debug_string() const;
    bool operator==(CaptureSubscriberId const&) const = default;
};

enum class CaptureSubscriberKind : std::uint8_t { Take = 0, AgentChannel = 1 };

// One subscriber's delivery.
struct PcmFeed {
    std::optional<audio::ArchiveFeed> archive;
    audio::PcmSender sender;
    CaptureSubscriberId id;
    CaptureSubscriberKind kind { CaptureSubscriberKind::AgentChannel };
};

struct FeedList {
    std::mutex mutex;
    std::vector<PcmFeed> feeds;
};

using LevelCallback = std::function<void(float rms)>;

// RMS of a chunk, summed in doubles; non-finite samples add 0; 0 for an empty chunk.
float chunk_rms(std::span<float const> chunk);

// The recorder's PCM callback.
struct PcmFanout {
    std::shared_ptr<FeedList> feeds;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_chunks;
    std::shared_ptr<LevelCallback const> level_callback; // may be null
    // True while agent-channel capture must be dropped (the assistant's own speech plays).
    std::function<bool()> channel_capture_should_drop;

    void operator()(std::span<float const> chunk) const;
};

} // namespace palavo::streaming
