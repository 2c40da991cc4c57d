// The seal lane of a live session: everything the stream worker asks of the
// take's seal state (phrase closing, label admission, Whisper windows, the
// terminal seal). The worker owns one lane per session and calls it only from
// its own thread.
//
// `InertSealLane` is the lane of a session without a seal state: it admits
// nothing, plans no window and keeps only what event emission itself needs
// (counters, the stored partial and the `DirectTranscriptEndGuard`).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/asr_session/events.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/pipeline_contracts/engine_tuning.h>
#include <palavo/streaming/live_channels.h>
#include <palavo/streaming/tail_patch_lane.h>

namespace palavo::audio {
struct ArchiveSlot;
}

namespace palavo::streaming {

class SileroIngress;
class SpeechProgress;
class OwnedTerminalPcm;
class LiveAudioBuffer;

using pipeline::TranscriptSegment;

// Sends `DirectTranscriptEnd` exactly once, when it is fired or destroyed.
class DirectTranscriptEndGuard {
public:
    DirectTranscriptEndGuard(std::uint64_t capture_epoch, std::string session_id, EngineEventSender sender);
    DirectTranscriptEndGuard(DirectTranscriptEndGuard&&) noexcept = default;
    DirectTranscriptEndGuard& operator=(DirectTranscriptEndGuard&&) = delete;
    DirectTranscriptEndGuard(DirectTranscriptEndGuard const&) = delete;
    ~DirectTranscriptEndGuard();

private:
    std::uint64_t m_capture_epoch;
    std::string m_session_id;
    EngineEventSender m_sender;
};

// What the session task tells the worker about the cloud lane: a final of the
// lane, the lane is lost, or the lane closed with its finals covering the capture.
struct CloudLaneLost {
    bool operator==(CloudLaneLost const&) const = default;
};
struct CloudLaneClosed {
    bool operator==(CloudLaneClosed const&) const = default;
};
using CloudWorkerNotice = std::variant<asr_session::TranscriptEvent, CloudLaneLost, CloudLaneClosed>;

// The emission fields of the seal state.
struct EmissionState {
    bool seal_ledger_enabled { false };
    bool apple_live_enabled { true };
    // The cloud recogniser is the take's selected source.
    bool cloud_selected { false };
    bool cloud_delivered_text { false };
    std::uint64_t preview_counter { 0 };
    std::uint64_t phrase_counter { 0 };
    std::string last_partial;
    std::vector<TranscriptSegment> last_partial_segments;
    bool final_received_in_stream { false };
    // The direct transcript's end guard, while the direct transcript is open.
    std::optional<DirectTranscriptEndGuard> guard;
};

// Where the worker stands when it calls the lane.
struct SealLaneContext {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint32_t native_rate { 0 };
    std::uint64_t samples_written { 0 };
    SileroIngress const* ingress { nullptr };
    // The lane counts refreshed labels as spoken here.
    SpeechProgress* progress { nullptr };
    OwnedTerminalPcm const* owned_pcm { nullptr };
    // The recent raw PCM of the capture.
    LiveAudioBuffer const* live_pcm { nullptr };
    // With an enhanced speech input: the recent enhanced PCM, and the speech
    // input's archive of the whole projection (complete once the input ended).
    LiveAudioBuffer const* enhanced_pcm { nullptr };
    audio::ArchiveSlot* speech_archive { nullptr };
    // The PCM input has ended; the terminal archive was loaded or given up.
    bool input_ended { false };
    bool terminal_pcm_settled { false };
};

// The closing of an Apple phrase: its disposition and what closing produced.
struct PhraseClose {
    std::optional<pipeline::PreviewFinalDisposition> disposition;
    std::vector<EngineEvent> events;
};

// What the worker's end phase reports for the receipts.
struct SealLaneDrain {
    // Windows returned, failed and expired in flight.
    TailPatchOutcomeCounts outcomes;
    std::uint64_t unresolved { 0 };
    bool whisper_window_completed { false };
};

class LiveSealLane {
public:
    virtual ~LiveSealLane() = default;

    EmissionState& emission() { return m_emission; }
    // Apple finals are sliced along closed Silero utterances.
    virtual void set_silero_slicing(bool) { }
    // The take's word admission (the settings' ledger slider).
    virtual void set_engine_tuning(pipeline::EngineTuning const&) { }

    // ---- Apple phrases ----
    virtual void observe_apple_progress(SealLaneContext const&, std::string_view /*text*/, std::span<TranscriptSegment const>) { }
    // The valley test of a new partial against the stored one; true when the
    // open phrase was kept for sealing at a measured valley.
    virtual bool retain_open_phrase_at_valley(SealLaneContext const&, std::span<TranscriptSegment const> /*stored*/,
        std::span<TranscriptSegment const> /*latest*/)
    {
        return false;
    }
    virtual PhraseClose close_apple_phrase(SealLaneContext const&, std::string_view /*text*/, std::span<TranscriptSegment const>,
        std::uint64_t /*phrase*/, bool /*by_final*/)
    {
        return {};
    }
    // Whether a stream's end closes the open phrase through `close_apple_phrase`.
    virtual bool close_phrase_at_stream_end() const { return true; }
    virtual void record_closed_phrase(SealLaneContext const&, std::string_view /*text*/, std::size_t /*words*/, std::uint64_t /*phrase*/) { }
    virtual void seal_open_partial(SealLaneContext const&, EngineEventSender const&, double /*final_seconds*/) { }
    virtual void publish_unadmitted_words(SealLaneContext const&, EngineEventSender const&) { }
    // A Silero utterance closed: the Apple words that waited for it are sealed.
    virtual void seal_waiting_words(SealLaneContext const&, EngineEventSender const&) { }
    // The direct path (seal ledger off): true when the transcript was sent.
    virtual bool publish_direct_transcript(SealLaneContext const&, EngineEventSender const&, pipeline::ObservationIdentity const&,
        std::string_view /*text*/, bool /*final*/)
    {
        return false;
    }

    // ---- Dictation witness ----
    // Handles the live witness returns that arrived.
    virtual void drain_witness_returns(SealLaneContext const&, EngineEventSender const&) { }
    // The bounded terminal witness pass, then the seals it resolved.
    virtual void run_terminal_witness(SealLaneContext const&, EngineEventSender const&) { }

    // ---- Refinement windows ----
    // Called once with the request sender when the tail patch is armed; the
    // lane sends requests through it (a closed sender means the lane is gone).
    virtual void attach_tail_requests(BoundedSender<TailPatchRequest>) { }
    virtual void tick_refinements(SealLaneContext const&, EngineEventSender const&, std::chrono::steady_clock::time_point) { }
    virtual void pump_capture_windows(SealLaneContext const&, EngineEventSender const&) { }
    virtual void complete_whisper_window(SealLaneContext const&, EngineEventSender const&, TailPatchCompletion) { }
    // Planned work, windows in flight or queued requests remain.
    virtual bool refinement_work_pending() const { return false; }
    virtual bool whisper_window_completed() const { return false; }
    virtual void return_outstanding_whisper_without_label(SealLaneContext const&, EngineEventSender const&) { }

    // ---- Cloud commits (only while the take's cloud lane is armed) ----
    // Called once with the commit sender when the cloud lane is armed.
    virtual void attach_cloud(BoundedSender<std::uint64_t>) { }
    // Flushes queued commits, follows the capture head and gives up overdue commits.
    virtual void tick_cloud(SealLaneContext const&, EngineEventSender const&) { }
    virtual void handle_cloud_notice(SealLaneContext const&, EngineEventSender const&, CloudWorkerNotice const&) { }
    // The session ends: every occurrence still waiting for the cloud is returned.
    virtual void return_outstanding_cloud(SealLaneContext const&, EngineEventSender const&) { }
    // The take's cloud summary line.
    virtual void log_cloud_take() const { }

    // ---- End of the take ----
    virtual void seal_remaining_at_session_end(SealLaneContext const&, EngineEventSender const&) { }
    // The longest uncovered speech the terminal coverage tolerates.
    virtual std::uint64_t coverage_threshold_samples(std::uint32_t rate) const { return rate / 2; }
    virtual void emit_speech_integrity(SealLaneContext const&, EngineEventSender const&) { }
    virtual SealLaneDrain drain() const { return {}; }
    // The session counters of the conservation receipt.
    virtual std::array<std::uint64_t, 3> session_counters() const { return {}; }
    // Windows refused before inference, by reason.
    virtual pipeline::ReasonMap windows_refused_before_inference() const { return {}; }
    // Refiner words refused because the capture energy found no voiced hop under them.
    virtual std::uint64_t energy_lookups_without_voiced_hop() const { return 0; }

private:
    EmissionState m_emission;
};

// Admits nothing and plans nothing.
class InertSealLane final : public LiveSealLane { };

} // namespace palavo::streaming
