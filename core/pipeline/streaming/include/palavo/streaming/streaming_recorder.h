// The streaming recorder: the single owner of the live microphone capture.
// It wraps one `Recorder` and lets several subscribers share its capture: at
// most one dictation take and any number of agent channels, each with its own
// PCM feed (and WAV archive) served by the fan-out. For a dictation take it
// binds the session (id, settings snapshot, a fresh acoustic ledger), starts
// an event session (next capture epoch, the take's archive and feed, the live
// session task) and, on stop, settles the closed take.
//
//   auto ledger = recorder->bind_session_authority("take-1", snapshot);
//   recorder->set_event_sink(sink);
//   TRY(recorder->start_event_session(params));
//   ...
//   auto text = recorder->stop_and_discard_path();   // the committed text, or a StopError
//
// Threading: the owner (the recording controller) serialises every call; the
// fan-out runs on the audio thread and shares only the feeds list and the
// counters with these calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <palavo/audio_devices/recorder.h>
#include <palavo/streaming/closed_take.h>
#include <palavo/streaming/pcm_fanout.h>
#include <palavo/streaming/session_services.h>
#include <palavo/streaming/stop_error.h>
#include <palavo/streaming/task.h>

namespace palavo::streaming {

// The presentation drain of a stop waits this long for the sink's paint.
inline constexpr std::chrono::seconds presentation_drain_timeout { 3 };
// An explicit Stop keeps the capture running this long after the request.
inline constexpr std::chrono::milliseconds stop_grace { 1500 };

struct StreamingRecorderDeps {
    // What each take's fresh ledger is built with; its shaper defaults to Light+'s `apply_live_span`.
    ledger::LedgerDeps ledger;
    LiveSessionServices live_session;
    // Where the production live session runs when `live_session` brings none.
    LiveSessionExecutor executor;
    // The speech duck; the process-wide one by default.
    std::function<bool()> channel_capture_should_drop;
    // Where take archives go; the data directory's "takes" by default.
    TakesDir takes_dir;
};

// What the controller hands an agent-channel session.
struct ChannelSessionStart {
    std::shared_ptr<pipeline::EventSink> event_sink;
    std::string session_id;
    SnapshotHandle snapshot;
    LedgerHandle ledger;
    std::uint64_t capture_epoch { 0 };
    SessionParams params;
    TranscriptBufferHandle transcript_buffer;
};

struct ChannelSession {
    CaptureSubscriberId id;
    std::optional<audio::TakeArchive> archive;
    Task<Result<void>> task;
};

class StreamingRecorder {
public:
    static Result<std::unique_ptr<StreamingRecorder>> create(StreamingRecorderDeps deps,
        audio_devices::RecorderConfig config = audio_devices::RecorderConfig::defaults(),
        audio_devices::RecorderDeps recorder_deps = audio_devices::RecorderDeps::defaults());
    ~StreamingRecorder();
    StreamingRecorder(StreamingRecorder const&) = delete;
    StreamingRecorder& operator=(StreamingRecorder const&) = delete;

    audio_devices::Recorder& recorder() { return *m_recorder; }

    void set_event_sink(std::shared_ptr<pipeline::EventSink> sink) { m_event_sink = std::move(sink); }
    void set_level_callback(std::optional<LevelCallback> callback);
    void set_utterance_callback(std::shared_ptr<UtteranceCallback> callback) { m_utterance_callback = std::move(callback); }
    void set_live_formatting_agent(std::shared_ptr<llm::FormattingAgent> agent) { m_live_formatting_agent = std::move(agent); }
    void set_session_params(SessionParams params) { m_session_params = params; }
    // The next take's options, handed to its live session.
    void set_take_options(TakeOptions options) { m_take_options = std::move(options); }
    TakeOptions const& take_options() const { return m_take_options; }

    // A fresh ledger for the take; epoch back to 0. Called once per take before the start.
    LedgerHandle bind_session_authority(std::string session_id, SnapshotHandle snapshot);
    // The same, the take's settings read from the runtime snapshot captured for it.
    LedgerHandle bind_session_snapshot(std::string session_id, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot);

    std::shared_ptr<pipeline::EventSink> event_sink_handle() const { return m_event_sink; }
    LedgerHandle acoustic_ledger_handle() const { return m_ledger; }
    TranscriptBufferHandle transcript_buffer_handle() const { return m_transcript_buffer; }

    bool apple_live_enabled() const { return m_snapshot && m_snapshot->apple_live_enabled(); }
    bool seal_ledger_enabled() const { return m_snapshot && m_snapshot->seal_ledger_enabled(); }
    double light_plus_sentence_pause_sec() const { return m_snapshot ? m_snapshot->light_plus_sentence_pause_sec() : 0.7; }

    bool has_capture_subscribers() const { return !m_subscribers.empty(); }
    std::size_t capture_subscriber_count() const { return m_subscribers.size(); }
    bool has_take_subscriber() const;
    bool has_non_take_subscriber() const;

    // Installs the fan-out as the recorder's PCM callback; needed before every
    // recorder start, because a start consumes the callback.
    void install_pcm_fanout_callback();
    CaptureSubscriberId acquire_archived_capture_subscriber(CaptureSubscriberKind kind, audio::PcmSender feed,
        std::optional<audio::ArchiveFeed> archive);
    struct ChannelFeed {
        std::shared_ptr<audio::PcmReceiver> receiver;
        CaptureSubscriberId id;
        bool needs_start { false };
    };
    ChannelFeed register_channel_feed_archived(std::optional<audio::ArchiveFeed> archive);
    // True when no subscriber remains.
    bool release_capture_subscriber(CaptureSubscriberId id);
    // 1: other subscribers still hold the capture; 0: none does; 2: there was no take feed.
    int release_take_pcm_feed();

    Result<void> start_event_session(SessionParams params);
    Result<void> start_event_session() { return start_event_session(m_session_params); }
    // Releases the take's share; closes the recorder's capture when no one else holds it.
    bool close_capture();
    bool note_sleep_wake();

    // An agent-channel session on the shared capture (started when not yet active).
    Result<ChannelSession> begin_channel_session(ChannelSessionStart start);
    // Releases the channel's share; when it was the last, closes the capture
    // and hands over the recorder's spill too.
    ClosedChannel close_channel_session(ChannelSession session);

    std::shared_ptr<llm::FormattingAgent> live_max_capability(std::uint8_t mode, config::FormattingPolicy policy,
        std::shared_ptr<llm::FormattingAgent> agent) const;
    static std::uint32_t channel_session_silence() { return 1; }

    // ---- Stop path ----
    ClosedTake& detach_closed_take(bool had_capture);
    std::optional<ClosedTake>& closed_take() { return m_closed_take; }
    // Hands the closed take to the caller (the controller settles or drops it).
    std::optional<ClosedTake> take_closed_take() { return std::exchange(m_closed_take, std::nullopt); }
    void await_stop_pause(std::optional<CaptureSubscriberId> id, std::chrono::steady_clock::time_point stop_requested);
    std::expected<std::string, StopError> stop_and_discard_path();

    // Observers for the owner and tests.
    std::uint64_t dropped_chunks() const { return m_dropped_chunks->load(); }
    std::uint64_t capture_epoch() const { return m_capture_epoch; }
    void set_capture_epoch_for_test(std::uint64_t epoch) { m_capture_epoch = epoch; }
    std::uint8_t capture_closed_flag() const { return m_capture_closed_flag; }
    std::uint32_t capture_rate() const { return m_capture_rate; }
    std::optional<CaptureSubscriberId> take_feed() const { return m_take_feed; }
    // The WAV the open take is written to.
    std::optional<fs::path> take_archive_path() const { return m_take_archive ? std::optional(m_take_archive->path()) : std::nullopt; }
    std::size_t live_feed_count() const;

private:
    StreamingRecorder(std::unique_ptr<audio_devices::Recorder> recorder, StreamingRecorderDeps deps);
    CaptureSubscriberId next_subscriber_id() { return CaptureSubscriberId { ++m_next_subscriber }; }
    Task<Result<void>> spawn_session_task(LiveSessionInputs inputs);
    Result<std::pair<audio::TakeArchive, audio::ArchiveFeed>> spawn_archive(std::uint32_t rate, SharedCounter captured) const;

    StreamingRecorderDeps m_deps;
    std::unique_ptr<audio_devices::Recorder> m_recorder;
    std::optional<CaptureSubscriberId> m_take_feed;
    std::vector<std::pair<CaptureSubscriberId, CaptureSubscriberKind>> m_subscribers;
    std::uint64_t m_next_subscriber { 0 };
    std::shared_ptr<FeedList> m_feeds { std::make_shared<FeedList>() };
    SharedCounter m_dropped_chunks { std::make_shared<std::atomic<std::uint64_t>>(0) };
    SharedCounter m_take_captured { std::make_shared<std::atomic<std::uint64_t>>(0) };
    TranscriptBufferHandle m_transcript_buffer { std::make_shared<TranscriptBuffer>() };
    std::optional<audio::TakeArchive> m_take_archive;
    std::optional<ClosedTake> m_closed_take;
    std::optional<ArchiveResult> m_archive_result;
    FinalizedArchiveSender m_finalized_archive_sender;
    std::optional<LiveFinalsReceiver> m_live_finals_receiver;
    std::optional<std::string> m_session_id;
    SnapshotHandle m_snapshot;
    LedgerHandle m_ledger;
    std::uint64_t m_capture_epoch { 0 };
    std::shared_ptr<pipeline::EventSink> m_event_sink;
    std::shared_ptr<LevelCallback const> m_level_callback;
    std::shared_ptr<UtteranceCallback> m_utterance_callback;
    std::shared_ptr<llm::FormattingAgent> m_live_formatting_agent;
    std::optional<Task<Result<void>>> m_session_task;
    std::optional<RecorderLifecycleHandle> m_lifecycle_handle;
    SessionParams m_session_params;
    TakeOptions m_take_options;
    std::uint32_t m_capture_rate { 16000 };
    std::uint8_t m_capture_closed_flag { 2 };
};

} // namespace palavo::streaming
