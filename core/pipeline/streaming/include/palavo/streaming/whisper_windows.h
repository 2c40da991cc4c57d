// The Whisper refinement windows of one Apple-first capture: the capture is
// cut into 9-second windows every 3 seconds; each due window that holds
// speech becomes a `TailPatchRequest` for the local tail-patch lane, each
// returned decode is checked, measured word by word and admitted into the
// ledger for the unsealed occurrences it covers, and failures and the stop are
// accounted so that every Whisper observation scheduled on an occurrence
// returns exactly once, with or without a label. Between windows a bounded
// word trial may take the lane to decode a disputed word again, under a
// request number of its own. With an enhanced speech input the windows hear
// the speech input's projection, not the raw capture.
//
//   WhisperWindows windows(state, tuning);
//   windows.attach(std::move(request_sender));        // the lane is armed
//   windows.tick_refinements(sink, now);               // each worker turn
//   windows.complete_whisper_window(sink, completion); // a job came back
//
// Threading: owned by the stream worker's seal lane beside the seal state it
// refines, and driven from the worker thread only. It installs the seal
// state's Whisper hooks (`SealStateLanes`), which capture `this`: it must not
// move once attached.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <palavo/pipeline_contracts/engine_tuning.h>
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/layer1_window.h>
#include <palavo/whisper_word_speech/whisper_word_speech.h>

namespace palavo::streaming {

// A window whose decode came back, and whether it held any text or words.
struct DecodedWindow {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    bool heard { false };
};

// A decoded word held back from its owner until its decode fence is proven.
struct WhisperStub {
    stt::TailRequestIdentity request;
    OccurrenceIdentity occurrence;
    RoutedPin pin;
    bool operator==(WhisperStub const&) const = default;
};

// The window geometry: 9 seconds every 3 seconds.
inline constexpr std::uint64_t whisper_window_seconds = 9;
inline constexpr std::uint64_t whisper_stride_seconds = 3;

class WhisperWindows {
public:
    WhisperWindows(AppleSealState& state, pipeline::EngineTuning tuning);
    WhisperWindows(WhisperWindows const&) = delete;
    WhisperWindows& operator=(WhisperWindows const&) = delete;

    // The lane is armed: requests go through `sender`. Installs the seal
    // state's Whisper hooks.
    void attach(BoundedSender<TailPatchRequest> sender);
    void set_tuning(pipeline::EngineTuning tuning) { m_tuning = tuning; }
    // Where the worker stands (PCM, capture end, terminal archive).
    void observe(SealLaneContext const& context);

    bool armed() const { return m_armed; }
    bool plan_only() const { return m_plan_only; }

    // ---- Planning and submission ----
    void tick_refinements(EngineEventSender const& sink, std::chrono::steady_clock::time_point now);
    void pump_capture_windows(EngineEventSender const& sink);
    void retry_refinements(EngineEventSender const& sink);
    bool skip_speechless_decode_window(EngineEventSender const& sink, TailSampleRange const& window);
    bool planned_work_pending() const;
    bool whisper_work_may_cover(OccurrenceIdentity const& occurrence) const;
    // Planned work, windows in flight or queued requests remain.
    bool work_pending() const { return planned_work_pending() || !m_in_flight.empty() || !m_queue.empty(); }

    // ---- Audio ----
    std::optional<ResolvedAudioWindow> recognizer_window_by_samples(std::uint64_t start, std::uint64_t end) const;

    // ---- Completion ----
    void complete_whisper_window(EngineEventSender const& sink, TailPatchCompletion completion);
    // True when an owner's label took effect in the ledger.
    bool admit_completed_window(EngineEventSender const& sink, stt::TailProviderPayload const& payload, bool replay);
    void replay_completed_windows(EngineEventSender const& sink);
    std::vector<whisper_word_speech::WhisperWordSpeechDecision> measure_whisper_window_speech(stt::TailProviderPayload const& payload);
    // Stores the fence's first and last hop with the energy owner in the ledger.
    void record_decode_fence_measurement(std::optional<std::uint32_t> trial_rate, std::uint64_t fence_start, std::uint64_t fence_end);
    bool direct_range_measured_quiet(OccurrenceIdentity const& range) const;

    // ---- Returns and failures ----
    void register_whisper_owner(OccurrenceIdentity const& occurrence);
    void return_whisper_without_label(EngineEventSender const& sink, OccurrenceIdentity const& occurrence);
    void return_outstanding_whisper_without_label(EngineEventSender const& sink);
    void finish_whisper_frontier(EngineEventSender const& sink, OccurrenceIdentity const& occurrence);
    // The held-back words of the occurrence whose decode fence was not proven:
    // each gives way to a later decode that heard it whole; when `final`, the
    // rest stay visible and are kept as rejected decode words.
    void settle_whisper_stubs(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, bool final);
    std::size_t whisper_stubs() const { return m_stubs.size(); }
    // The direct path's transcript of a decode from `from` on: words over
    // measured silence and unpinned repeats dropped, each drop warned.
    std::string direct_transcript_text(EngineEventSender const& sink, stt::TailProviderPayload const& payload, std::uint64_t from = 0);
    void fail_refinement(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, RefinementFailure reason);
    void refuse_tail_patch(EngineEventSender const& sink, std::string_view code, std::uint64_t request, std::string_view message);
    // True while work remains before the deadline; at the deadline every
    // outstanding Whisper observation returns without a label.
    bool stop_refinements_tick(EngineEventSender const& sink, std::chrono::steady_clock::time_point now,
        std::chrono::steady_clock::time_point deadline);
    // At the end of the take: every Whisper observation still open returns
    // (without a label when the ledger has no text), so no frontier stays open.
    void return_open_frontiers_at_end(EngineEventSender const& sink);

    // ---- Word trials ----
    // Plans a bounded word trial's decode of [start, end) as the plan's
    // offered window and queues its request under the trial's request number;
    // the refusal ("trial_budget_or_scope_refused", "trial_pcm_unavailable")
    // when it cannot.
    std::optional<std::string> offer_word_trial(EngineEventSender const& sink, ledger::WordTrial const& trial, std::uint64_t start, std::uint64_t end);
    // A trial's request number: its sequence number with the top bit set.
    static std::uint64_t trial_request_number(ledger::WordTrial const& trial) { return trial.id | trial_request_bit; }
    static constexpr std::uint64_t trial_request_bit = std::uint64_t { 1 } << 63;
    std::size_t word_trials_in_flight() const { return m_trials.size(); }

    // ---- Receipts ----
    void refinement_receipt(OccurrenceIdentity const& occurrence, std::string_view word) const;
    void window_plan_receipt(TailSampleRange const& window, std::string_view word) const;
    void note_window_refused_before_inference(std::string_view reason);

    // ---- Figures ----
    bool window_completed() const { return m_window_completed; }
    std::uint64_t windows_submitted() const { return m_submitted; }
    std::uint64_t windows_coalesced() const { return m_coalesced; }
    std::uint64_t windows_admitted() const { return m_admitted; }
    std::uint64_t windows_unresolved() const { return m_unresolved; }
    std::uint64_t tail_patches_refused() const { return m_tail_patches_refused; }
    std::map<std::string, std::uint64_t> const& refused_before_inference() const { return m_refused_before_inference; }
    std::vector<DecodedWindow> const& decoded_windows() const { return m_decoded; }
    // Completions trusted, failed or refused, and windows expired in flight.
    std::uint64_t windows_returned() const { return m_returned_count; }
    std::uint64_t windows_failed() const { return m_failed_count; }
    std::uint64_t windows_expired() const { return m_expired_count; }
    std::size_t queued() const { return m_queue.size(); }
    std::size_t in_flight() const { return m_in_flight.size(); }
    CaptureWindowPlan const& plan() const { return m_plan; }

private:
    using InFlightKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
    static InFlightKey key_of(TailPatchInFlight const& in_flight);
    std::uint32_t rate() const;
    std::uint64_t horizon() const;
    void lose_lane(EngineEventSender const& sink);
    void fail_owners_of(EngineEventSender const& sink, std::vector<TailSampleRange> const& owners, RefinementFailure reason);
    bool whisper_open(OccurrenceIdentity const& occurrence);
    bool queued_or_in_flight_covers(OccurrenceIdentity const& occurrence) const;
    void emit_pending_seal_of(EngineEventSender const& sink, OccurrenceIdentity const& occurrence);
    // Takes the word trial a request carries out of the map (none for a plain window).
    std::optional<ledger::WordTrial> take_trial(std::uint64_t request);
    // A request for the window's PCM with the unsealed owners it overlaps and their words as the prompt.
    TailPatchRequest build_request(TailSampleRange const& window, std::vector<float> samples, std::uint64_t number) const;
    void close_trial_of(std::uint64_t request, std::string_view reason);
    // Opens and answers the word trials a completed decode covers.
    void complete_shared_word_trials(EngineEventSender const& sink, stt::TailProviderPayload const& payload);

    AppleSealState* m_state;
    SealLaneContext m_context;
    pipeline::EngineTuning m_tuning;
    CaptureWindowPlan m_plan;
    std::deque<TailPatchRequest> m_queue;
    BoundedSender<TailPatchRequest> m_sender;
    bool m_armed { false };
    bool m_plan_only { false };
    bool m_capture_ended { false };
    bool m_terminal_pcm_settled { false };
    bool m_stopping { false };
    std::uint64_t m_submission { 0 };
    std::map<InFlightKey, TailPatchInFlight> m_in_flight;
    std::vector<WhisperStub> m_stubs;
    // The word trials of queued and in-flight requests, by request number.
    std::map<std::uint64_t, ledger::WordTrial> m_trials;
    // Completed payloads kept for owners created after their decode arrived.
    std::deque<stt::TailProviderPayload> m_retained;
    std::set<std::pair<InFlightKey, OccurrenceIdentity>> m_admitted_pairs;
    std::vector<DecodedWindow> m_decoded;
    bool m_window_completed { false };
    // Occurrences with a registered Whisper observation, and those already failed with a warning.
    std::set<OccurrenceIdentity> m_owners;
    std::set<OccurrenceIdentity> m_failed;
    std::uint64_t m_submitted { 0 };
    std::uint64_t m_coalesced { 0 };
    std::uint64_t m_admitted { 0 };
    std::uint64_t m_unresolved { 0 };
    std::uint64_t m_tail_patches_refused { 0 };
    std::uint64_t m_returned_count { 0 };
    std::uint64_t m_failed_count { 0 };
    std::uint64_t m_expired_count { 0 };
    std::map<std::string, std::uint64_t> m_refused_before_inference;
    std::optional<std::chrono::steady_clock::time_point> m_clock_start;
    std::chrono::steady_clock::time_point m_now {};
    bool m_unmeasured_logged { false };
};

} // namespace palavo::streaming
