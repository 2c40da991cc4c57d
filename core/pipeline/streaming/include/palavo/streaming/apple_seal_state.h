// The seal state of one Apple-first live capture: it decides when a
// producer's label is offered to the capture's acoustic ledger, which
// occurrence it belongs to, when the occurrence may be sealed, which Apple
// words are still outside the transcript, and which engine events announce
// each decision. The committed text itself lives in the ledger.
//
//   auto state = AppleSealState::new_for_session_with_ledger(48000, "take-1", 1, ledger, calibration);
//   state.observe(context);                     // where the worker stands
//   state.close_apple_phrase(sink, id, text, segments, false, final_seconds);
//
// Threading: owned and driven by the stream worker thread only. Every ledger
// access takes the ledger's lock for one decision and never calls back into
// the state while holding it; events go to an unbounded sender, so a send
// under the lock never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/energy/capture_energy.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/stt_tail/contracts.h>
#include <palavo/streaming/dictation_witness.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/live_channels.h>
#include <palavo/streaming/live_seal_lane.h>
#include <palavo/streaming/silero_fusion.h>

namespace palavo::streaming {

using ledger::ObservationIdentity;
using ledger::ObservationProducer;
using ledger::OccurrenceIdentity;
using pipeline::ApplePhraseOutcome;
using pipeline::ClosedApplePhrase;
using pipeline::PreviewFinalDisposition;
using pipeline::RefusedPreviewEvidence;
using pipeline::UnadmittedAppleWord;
using stt::TimedTailSegment;

// How an admitted label's occurrence must stand before the label enters.
enum class QualificationMode : std::uint8_t {
    // The occurrence is first qualified from owned PCM.
    Qualify,
    // The frontier opens for the admitting producer alone; its return seals.
    SoleProducer,
    // No qualification step (Apple whole-phrase labels).
    Unqualified,
};

// One label offered to the ledger through `admit_ledger_label`.
struct LabelAdmission {
    TailSampleRange range;
    std::uint64_t request { 0 };
    std::uint64_t generation { 0 };
    ObservationProducer producer { ObservationProducer::Apple };
    std::string label;
    QualificationMode mode { QualificationMode::Qualify };
};

// An Apple phrase admitted to the ledger and not yet announced as sealed.
struct PendingAppleSeal {
    OccurrenceIdentity occurrence;
    std::string apple_label;
    // The Apple label after the custom lexicon; replaced by the ledger's
    // committed text whenever that changes.
    std::string label;
    std::vector<TranscriptSegment> segments;
    float first_start { 0.0f };
    float last_end { 0.0f };
};

// An untimed Apple phrase kept for the dictation witness.
struct RetainedOpenPhrase {
    std::string text;
    std::uint64_t utterance_id { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
};

// One word pin a refining producer offers to an occurrence.
struct RoutedPin {
    TailSampleRange range;
    std::string text;
    std::optional<ledger::WordConfidence> confidence;
    std::size_t index { 0 };
    bool operator==(RoutedPin const&) const = default;
};

// The pins routed to one member occurrence of a decode window.
struct MemberPinRoute {
    std::vector<RoutedPin> pins;
    // A refused pin overlapped this member.
    bool refused_overlap { false };
};

// A word owner: the id of the owner's pending Apple seal (0 without one) and
// a qualified occurrence of this capture.
struct WordOwner {
    std::uint64_t seal_id { 0 };
    OccurrenceIdentity occurrence;
    bool operator==(WordOwner const&) const = default;
};

// What the Apple final closing produced.
struct ApplePhraseClosing {
    bool occurrence_created { false };
    std::vector<EngineEvent> events;
};

// Yes, no, or not known.
enum class Tristate : std::uint8_t { Unknown, Yes, No };

// The voice-activity decision of one Whisper window: its sample range and
// whether the VAD found speech in it.
struct WindowVadDecision {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    bool speech { false };
};

// Why a Whisper observation was not completed, by index.
enum class RefinementFailure : std::uint8_t {
    LaneGone = 0,
    PcmUnavailable = 1,
    InvalidIdentity = 2,
    NoLabel = 3,
    StopDeadline = 4,
    NotScheduled = 5,
    QualificationRefused = 6,
};
// "live_refinement_lane_gone" … "live_refinement_qualification_refused".
std::string_view as_str(RefinementFailure reason);

// What other lanes of the live session contribute to the seal state's
// decisions. Each member is optional: an absent one answers "not active" or
// does nothing, which is how a session without that lane behaves.
struct SealStateLanes {
    // The cloud live session (a cloud recogniser runs beside Apple).
    std::function<bool()> cloud_session_active;
    // A pending cloud commit already covers the occurrence.
    std::function<bool(OccurrenceIdentity const&)> cloud_commit_covers;
    // Note the occurrence among the ones waiting for a cloud answer.
    std::function<void(OccurrenceIdentity const&)> add_cloud_observer;
    // Whisper refinement: an owner is registered, or the refinement lane is engaged.
    std::function<bool()> whisper_owner_active;
    std::function<bool()> refinement_lane_engaged;
    // Records the occurrence's Whisper reservation with a reason.
    std::function<void(OccurrenceIdentity const&, std::string_view)> reserve_whisper;
    std::function<void(OccurrenceIdentity const&)> register_whisper_owner;
    // Owned Silero measured the range quiet (the direct path withholds it).
    std::function<bool(OccurrenceIdentity const&)> direct_range_measured_quiet;
    // Timing for an untimed Apple final from the dictation witness.
    std::function<std::vector<TranscriptSegment>(std::string_view text, std::uint64_t start, std::uint64_t end)> witness_timed_segments;
    // Offers the dictation witness the capture up to `head`.
    std::function<void(EngineEventSender const&, std::uint64_t head)> offer_witness;
    // Offers a sealed occurrence's label to the formatter lane.
    std::function<void(EngineEventSender const&, OccurrenceIdentity const&)> schedule_formatter;
    // Whisper refinement receipts and failures of an occurrence.
    std::function<void(OccurrenceIdentity const&, std::string_view receipt)> record_refinement_receipt;
    std::function<void(EngineEventSender const&, OccurrenceIdentity const&, RefinementFailure reason)> fail_refinement;
    // Whisper work (planned, queued or in flight) may still cover the occurrence.
    std::function<bool(OccurrenceIdentity const&)> whisper_may_cover;
    // The occurrence's frontier closing waits for the running witness request.
    std::function<bool(OccurrenceIdentity const&)> witness_parked;
    std::function<void(EngineEventSender const&, OccurrenceIdentity const&)> return_whisper_without_label;
    // Commits the cloud close of a closed Silero utterance.
    std::function<void(EngineEventSender const&, SileroUtterance const&)> commit_cloud_close;
    // Counts a pin the cloud lane's words kept visible without an owner.
    std::function<void()> count_cloud_kept_visible;
    // Word trials: the capture is stopping; a refinement request is queued or
    // in flight; the window plan is engaged on a window it offers; the
    // refinement clock; the earliest start of a window in flight.
    std::function<bool()> capture_stopping;
    std::function<bool()> refinement_busy;
    std::function<bool()> refinement_window_offered;
    std::function<std::chrono::steady_clock::time_point()> refinement_now;
    std::function<std::optional<std::uint64_t>()> earliest_inflight_window_start;
    // Plans a trial's decode window and queues its request; the refusal reason
    // ("trial_budget_or_scope_refused", "trial_pcm_unavailable") when it cannot.
    std::function<std::optional<std::string>(EngineEventSender const&, ledger::WordTrial const&, std::uint64_t start, std::uint64_t end)> offer_word_trial;
    // The speech measurement of a Whisper payload: per segment, in order, the
    // reason it was refused (none when it carries speech or stays unmeasured).
    std::function<std::vector<std::optional<ledger::RefuseReason>>(stt::TailProviderPayload const&)> measure_whisper_window_speech;
    // Records the fence energy of a decode window [start, end) before its words' onsets and ends are proven.
    std::function<void(std::uint64_t start, std::uint64_t end)> record_decode_fence;
    // The terminal order: replay the completed windows against owners that
    // appeared after their decode; the refinement payloads the lane kept.
    std::function<void(EngineEventSender const&)> replay_completed_windows;
    std::function<std::vector<stt::TailProviderPayload>()> retained_refinement_payloads;
    // Finishes a Whisper frontier the witness had parked (the capture still runs).
    std::function<void(EngineEventSender const&, OccurrenceIdentity const&)> finish_whisper_frontier;
};

// The window a refining producer decoded, and its request number.
struct DecodeWindow {
    std::uint64_t request { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
};

// What admitting late Apple words did.
struct LateAppleAdmission {
    std::map<OccurrenceIdentity, std::uint64_t> admitted_into;
    std::uint64_t dropped_by_slot_rules { 0 };
    std::uint64_t unmatched { 0 };
    std::uint64_t kept_unanchored { 0 };
};

class AppleSealState {
public:
    // Records the sample rate in the ledger when it is known (not 0).
    static AppleSealState new_for_session_with_ledger(std::uint32_t sample_rate, std::string session_id,
        std::uint64_t capture_epoch, ledger::LedgerHandle ledger, std::optional<ledger::EnergyCalibration> energy_calibration);

    AppleSealState(AppleSealState&&) noexcept = default;
    AppleSealState& operator=(AppleSealState&&) noexcept = default;

    // Where the worker stands: capture head, Silero ingress, speech progress,
    // live and owned PCM. Called by the worker before it drives the state.
    void observe(SealLaneContext const& context);
    std::uint64_t capture_head() const { return m_context.samples_written; }

    // ---- Mode switches (set by the worker after construction) ----
    bool seal_ledger_enabled { true };
    bool apple_live_enabled { true };
    bool silero_slicing { false };
    bool stream_final_received { false };
    bool direct_source_cloud { false };
    // The existence floor (RMS) of the capture device.
    std::optional<float> existence_floor;
    std::filesystem::path custom_lexicon_path;
    SealStateLanes lanes;
    // Told how long each ledger decision held the lock (benchmarks and diagnostics).
    std::function<void(std::chrono::nanoseconds)> lock_hold_observer;

    // ---- Label admission and phrase closing ----
    std::optional<ledger::MutationReceipt> admit_ledger_label(EngineEventSender const& sink, LabelAdmission admission);
    bool qualify_owned_occurrence(TailSampleRange const& range);
    ApplePhraseClosing close_apple_phrase(EngineEventSender const& sink, std::uint64_t utterance_id, std::string_view text,
        std::span<TranscriptSegment const> segments, bool force, float final_seconds);
    bool seal_utterance_final(EngineEventSender const& sink, std::string_view text, std::span<TranscriptSegment const> segments,
        float final_seconds);
    void seal_open_partial(EngineEventSender const& sink, float final_seconds);
    void retain_open_apple_phrase(EngineEventSender const& sink, float final_seconds);
    static std::pair<PreviewFinalDisposition, std::vector<RefusedPreviewEvidence>> phrase_final_disposition(
        std::span<EngineEvent const> events, std::string_view text);
    void emit_pending_seal(EngineEventSender const& sink, std::uint64_t seal_id);
    void refresh_pending_label(std::uint64_t seal_id, OccurrenceIdentity const& occurrence);
    void publish_unadmitted_words(EngineEventSender const& sink);
    bool publish_direct_transcript(EngineEventSender const& sink, ObservationIdentity const& identity, std::string_view text, bool final);
    std::vector<TimedTailSegment> apple_segments_on_pcm_clock(std::span<TranscriptSegment const> segments) const;

    // Records the open Apple partial (its text, segments and where it
    // starts); an empty text clears it.
    void note_open_partial(std::string_view text, std::span<TranscriptSegment const> segments);
    // The utterance id of the next Apple final: the one the end-of-capture
    // path already closed from the open partial, else the next id.
    std::uint64_t take_final_utterance_id();
    std::uint64_t direct_cursor() const { return m_direct_cursor; }
    // Where the next direct Whisper decode may start: the end of the last one published.
    std::uint64_t direct_whisper_cursor() const { return m_direct_whisper_cursor; }
    // A final published on the direct path used up its utterance id.
    void advance_direct_utterance();
    // The next partial revision, the generation of a new direct publication.
    std::uint64_t advance_partial_revision();

    // ---- Utterance seals and Silero slicing ----
    void seal_sliced_by_silero(EngineEventSender const& sink, std::span<TranscriptSegment const> segments);
    // Once a Silero utterance has closed: the Apple words still waiting for
    // one (a final can come before its utterance closes) are sliced.
    void seal_waiting_words(EngineEventSender const& sink);
    // The current words (a later word of the same range replaces an earlier
    // one) and the superseded ones.
    static std::pair<std::vector<FusionWord>, std::vector<FusionWord>> select_current_apple_words(std::vector<FusionWord> words);
    void retain_superseded_apple_word(EngineEventSender const& sink, std::uint64_t utterance_id, FusionWord const& word);
    // Apple words whose owner was committed already.
    LateAppleAdmission admit_late_apple_words(EngineEventSender const& sink, std::uint64_t utterance_id, std::vector<FusionWord> words,
        std::span<TranscriptSegment const> segments);
    // Words that leave without an occurrence of their own, with the reason.
    void retain_apple_words_at_exit(EngineEventSender const& sink, std::string_view reason, std::uint64_t utterance_id,
        std::vector<FusionWord> words, std::span<TranscriptSegment const> segments);
    // The Silero speech evidence of this capture when it is measured.
    std::optional<energy::AcousticSpeechEvidence> observed_silero() const;
    Tristate silero_speech_on_span(std::uint64_t start, std::uint64_t end) const;
    static energy::AcousticSpeechEvidence within_capture(energy::AcousticSpeechEvidence evidence, std::uint64_t capture_head);
    Tristate energy_above_existence_floor(std::uint64_t start, std::uint64_t end) const;
    std::optional<double> floor_clearing_energy(OccurrenceIdentity const& occurrence, std::span<float const> window) const;
    static bool ranges_overlap_span(energy::AcousticSpeechEvidence const& evidence, std::uint64_t start, std::uint64_t end);
    static bool range_overlaps_occurrence(TailSampleRange const& range, OccurrenceIdentity const& occurrence);
    static std::vector<TailSampleRange> fusion_utterance_ranges(UtteranceLedger const& utterances);
    // Notes `producer`'s return on the occurrence's frontier and, when that closes it, seals it and sends the seal;
    // answers whether it sealed.
    static bool seal_on_return(AcousticLedger& ledger, EngineEventSender const& sink, OccurrenceIdentity const& occurrence,
        ObservationProducer producer);

    // The admission horizon: the position up to which the session no longer
    // waits for refiners (u64 maximum at the end of capture).
    void close_admission_horizon(EngineEventSender const& sink, std::uint64_t horizon);
    std::uint64_t admission_horizon() const { return m_admission_horizon; }

    // ---- Word verdicts and lexicon merges ----
    // Removes committed words that owned PCM and Silero prove speechless.
    void adjudicate_current_word_slots(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, std::uint64_t request);
    // Registered (and, while capturing, corroborated) lexicon merges over the occurrence's committed slots.
    void apply_lexicon_merges(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, std::uint64_t request);
    // Set when the capture has ended: only registered merges run then.
    bool capture_ended { false };

    // ---- Overlap pins and word trials ----
    std::vector<WordOwner> word_owners_in_window(std::uint64_t start, std::uint64_t end, std::span<TimedTailSegment const> segments);
    // Decides pin by pin which owner a refiner's word belongs to; pins of no
    // owner are refused or kept visible (each a ledger decision and an event).
    std::vector<MemberPinRoute> route_overlap_pins(EngineEventSender const& sink, DecodeWindow const& window, std::span<WordOwner const> owners,
        std::span<TimedTailSegment const> pins, ObservationProducer producer);
    // True when the admission corrected or inserted committed text.
    bool admit_routed_words_with_decode_window(EngineEventSender const& sink, std::uint64_t seal_id, OccurrenceIdentity const& owner,
        DecodeWindow const& window, std::span<RoutedPin const> pins, ObservationProducer producer);
    void keep_routed_visible(EngineEventSender const& sink, std::uint64_t request, std::span<RoutedPin const> pins);
    void emit_whisper_word_nonadmission(EngineEventSender const& sink, ObservationIdentity const& observation, std::string_view word,
        std::optional<ledger::RefuseReason> reason, bool count);
    static std::string exclusive_label(std::span<RoutedPin const> pins);
    // Per owner, (owner occurrence, pin occurrence) of the pins routed to it.
    static std::vector<std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>>> neighbour_pin_assignments(std::span<WordOwner const> owners,
        std::span<MemberPinRoute const> routes);
    // For each white-space token of the label, the index of the next unconsumed pin with the same word.
    static std::vector<std::optional<std::size_t>> pin_text_tokens(std::string_view label, std::span<RoutedPin const> pins);
    // Opens a bounded word trial at the admission horizon (at most one per 250 ms); true when one was offered.
    bool schedule_bounded_word_trial(EngineEventSender const& sink, std::chrono::steady_clock::time_point now);
    // True when the trial's admission corrected or inserted committed text.
    bool complete_word_trial(EngineEventSender const& sink, ledger::WordTrial const& trial, stt::TailProviderPayload const& payload);
    void close_word_trial(ledger::WordTrial const& trial, std::string_view reason);
    // Pins refused for want of a voiced hop, counted.
    std::uint64_t no_voiced_hop_count() const { return m_no_voiced_hop_count; }

    // ---- Word owners and seals ----
    std::vector<WordOwner> word_owners_overlapping(std::uint64_t start, std::uint64_t end);
    std::vector<WordOwner> unsealed_word_owners();
    void publish_resolved_word_seals(EngineEventSender const& sink);
    void seal_remaining_at_session_end(EngineEventSender const& sink);

    // ---- Terminal sealing and coverage ----
    // Which ranges of the capture carry speech, for the admissions' coverage.
    energy::AcousticSpeechEvidence coverage_speech_evidence() const;
    // The voice-activity decisions of the Whisper windows (the refinement lane appends them).
    std::vector<WindowVadDecision> window_vad_decisions;
    // Speech no qualified occurrence of the capture covers (gaps of at least `min_gap` samples). Caller holds the lock.
    static std::vector<TailSampleRange> uncovered_gap_ranges(AcousticLedger const& ledger, std::string_view session, std::uint64_t capture_epoch,
        energy::AcousticSpeechEvidence const& evidence, std::uint64_t min_gap);
    // Decoder or witness segments wholly inside a material gap become occurrences of their own.
    void admit_full_pass_gap_segments(EngineEventSender const& sink, stt::TailProviderPayload const& payload, std::span<TailSampleRange const> gaps,
        std::uint64_t min_gap);
    // Single Whisper words no occurrence owns become occurrences of their own;
    // true when one was admitted. `strict`: only words proven complete before `limit`.
    bool admit_retained_unowned_words(EngineEventSender const& sink, stt::TailProviderPayload const& payload, bool strict, std::uint64_t limit);
    // The terminal order's refinement steps: replay, unowned words, replay, gap segments of each retained payload.
    void admit_terminal_refinements(EngineEventSender const& sink);
    static std::uint64_t sum_range_samples(std::span<TailSampleRange const> ranges);

    // ---- Dictation witness ----
    bool dictation_witness_enabled { false };
    std::optional<std::string> witness_locale;
    // Set by the worker when the terminal pass starts: no live request after it.
    bool witness_closed { false };
    // Installed by the worker; no witness is asked without it.
    std::shared_ptr<WitnessReturnQueue> witness_returns;
    WitnessTranscriber witness_transcriber { bridge_witness_transcriber() };
    WitnessBudgets witness_budgets;
    // Asks the live witness about the doubtful occurrences and uncovered speech up to `head`.
    void maybe_spawn_utterance_witness(EngineEventSender const& sink, std::uint64_t head);
    // The doubtful, unsealed occurrences of the capture and the uncovered speech gaps.
    std::pair<std::vector<OccurrenceIdentity>, std::vector<TailSampleRange>> witness_recovery_targets(std::uint64_t min_gap);
    // Timing for an untimed Apple phrase from the last witness payload, when its words match it exactly.
    std::optional<std::vector<TranscriptSegment>> witness_timed_segments(std::string_view text, std::uint64_t start, std::uint64_t end) const;
    void drain_dictation_witness_returns(EngineEventSender const& sink);
    void handle_dictation_witness_return(EngineEventSender const& sink, WitnessReturn item);
    void admit_dictation_witness_payload(EngineEventSender const& sink, ledger::TailRequestIdentity const& request, stt::TailProviderPayload const& payload,
        std::span<OccurrenceIdentity const> targets, std::span<TailSampleRange const> gaps, std::uint64_t min_gap);
    void finish_dictation_witness_frontier();
    void resume_witness_waiting_closures(EngineEventSender const& sink);
    // The bounded pass over the terminal archive at the end of the capture.
    void run_terminal_dictation_witness(EngineEventSender const& sink);
    // A Whisper frontier whose closing waits for the running witness request.
    void park_whisper_frontier(OccurrenceIdentity const& occurrence);
    bool witness_parked(OccurrenceIdentity const& occurrence) const;
    // The occurrence's parked frontier is being released right now.
    bool witness_released(OccurrenceIdentity const& occurrence) const;
    bool witness_in_flight() const { return m_witness_in_flight; }
    std::uint64_t witness_request_counter() const { return m_witness_request_counter; }
    std::vector<WitnessAttempt> const& witness_attempts() const { return m_witness_attempts; }
    std::vector<OccurrenceIdentity> const& witnessed_occurrences() const { return m_witnessed_occurrences; }
    std::optional<stt::TailProviderPayload> const& last_witness_payload() const { return m_last_witness_payload; }

    // ---- Read access ----
    std::string const& session_id() const { return m_session_id; }
    std::uint64_t capture_epoch() const { return m_capture_epoch; }
    std::uint32_t sample_rate() const { return m_sample_rate; }
    ledger::LedgerHandle const& ledger() const { return m_ledger; }
    std::optional<ledger::EnergyCalibration> const& energy_calibration() const { return m_energy_calibration; }
    energy::CaptureEnergyOwner const& capture_energy() const { return m_capture_energy; }
    void set_capture_energy(energy::CaptureEnergyOwner owner) { m_capture_energy = std::move(owner); }
    std::map<std::uint64_t, PendingAppleSeal> const& pending_seals() const { return m_pending_seals; }
    std::map<std::uint64_t, ClosedApplePhrase> const& closed_phrases() const { return m_closed_phrases; }
    std::vector<RetainedOpenPhrase> const& retained_open_phrases() const { return m_retained_open_phrases; }
    std::map<std::uint64_t, std::vector<UnadmittedAppleWord>> const& untimed_words() const { return m_untimed_words; }
    std::vector<FusionWord> const& unmatched_apple_words() const { return m_unmatched_apple_words; }
    std::map<std::uint64_t, std::vector<FusionWord>> const& words_by_utterance() const { return m_words_by_utterance; }
    std::set<std::uint64_t> const& sliced_utterances() const { return m_sliced_utterances; }
    std::string const& open_partial_text() const { return m_open_partial_text; }
    std::uint64_t next_utterance_id() const { return m_next_utterance_id; }
    std::optional<std::uint64_t> last_closed_utterance() const { return m_last_closed_utterance; }
    std::uint64_t last_seal_id() const { return m_last_seal_id; }
    std::uint64_t sealed_phrase_count() const { return m_sealed_phrase_count; }
    std::string const& last_sealed_label() const { return m_last_sealed_label; }
    std::uint64_t unadmitted_revision() const { return m_unadmitted_revision; }
    std::uint64_t partial_revision() const { return m_partial_revision; }
    float apple_time_cursor() const { return m_apple_time_cursor; }
    std::uint64_t direct_suppressed_count() const { return m_direct_suppressed_count; }
    std::uint64_t unmatched_report_count() const { return m_unmatched_report_count; }
    std::uint64_t lexicon_rewrite_count() const { return m_lexicon_rewrite_count; }
    std::uint64_t lexicon_rule_count() const { return m_lexicon_rule_count; }

    // The direct transcript's end guard, present while the direct path
    // publishes. A lane that keeps the guard itself points the state at it.
    std::optional<DirectTranscriptEndGuard>& direct_end_guard() { return m_direct_guard ? *m_direct_guard : m_direct_end_guard; }
    void attach_direct_end_guard(std::optional<DirectTranscriptEndGuard>* slot) { m_direct_guard = slot; }

private:
    AppleSealState(std::uint32_t sample_rate, std::string session_id, std::uint64_t capture_epoch, ledger::LedgerHandle ledger,
        std::optional<ledger::EnergyCalibration> energy_calibration);

    // One ledger decision under the ledger's lock.
    template<typename F>
    decltype(auto) locked(F&& f)
    {
        if (!lock_hold_observer)
            return m_ledger->with_lock(std::forward<F>(f));
        return m_ledger->with_lock([&](AcousticLedger& l) -> decltype(auto) {
            struct Timer {
                std::function<void(std::chrono::nanoseconds)> const& observer;
                std::chrono::steady_clock::time_point start { std::chrono::steady_clock::now() };
                ~Timer() { observer(std::chrono::steady_clock::now() - start); }
            } timer { lock_hold_observer };
            return f(l);
        });
    }
    std::uint32_t rate_or_one() const { return m_sample_rate < 2 ? 1 : m_sample_rate; }
    std::uint64_t seconds_to_sample(double seconds) const;
    bool of_this_capture(std::string_view session, std::uint64_t epoch) const
    {
        return session == m_session_id && epoch == m_capture_epoch;
    }
    OccurrenceIdentity occurrence_of(TailSampleRange const& range) const { return OccurrenceIdentity(range); }
    std::optional<ResolvedAudioWindow> owned_window(std::uint64_t start, std::uint64_t end) const;
    bool cloud_active() const { return lanes.cloud_session_active && lanes.cloud_session_active(); }
    bool whisper_engaged() const
    {
        return (lanes.whisper_owner_active && lanes.whisper_owner_active()) || (lanes.refinement_lane_engaged && lanes.refinement_lane_engaged());
    }
    std::string lexicon_rewrite(std::string_view text);
    std::string custom_lexicon_label(std::string_view label) const;
    void retain_untimed(std::uint64_t utterance_id, std::string_view text, float final_seconds, std::size_t words);
    void announce_pending_seal_locked(AcousticLedger& ledger, EngineEventSender const& sink, std::uint64_t seal_id);
    std::optional<ledger::MutationReceipt> admit_label(EngineEventSender const& sink, LabelAdmission admission,
        std::optional<std::vector<ledger::WordPin>> pins);
    std::uint64_t seal_id_of(OccurrenceIdentity const& occurrence) const;
    std::vector<FusionWord> fusion_words(std::span<TranscriptSegment const> segments) const;
    // Nothing was ever said through Apple in this capture.
    bool nothing_said_through_apple() const;
    // Every range avoids the windows the VAD marked speech and lies wholly in windows it marked silent.
    bool vad_silent_windows_cover(std::span<TailSampleRange const> ranges) const;
    // Pins with merges and the live lexicon applied.
    std::vector<ledger::WordPin> lexicon_pins(std::span<RoutedPin const> pins, std::optional<DecodeWindow> window);
    // Which of the tokens the registered merges take (each of those is left to the merge).
    std::vector<bool> merged_by_lexicon(std::vector<std::string> const& tokens);

    // Identity and shared handles.
    std::string m_session_id;
    std::uint64_t m_capture_epoch { 0 };
    std::uint32_t m_sample_rate { 0 };
    ledger::LedgerHandle m_ledger;
    energy::CaptureEnergyOwner m_capture_energy;
    std::optional<ledger::EnergyCalibration> m_energy_calibration;
    SealLaneContext m_context;

    // Apple phrase bookkeeping.
    std::string m_open_partial_text;
    std::vector<TranscriptSegment> m_open_partial_segments;
    std::uint64_t m_open_partial_start { 0 };
    std::uint64_t m_partial_revision { 0 };
    std::uint64_t m_next_utterance_id { 1 };
    std::optional<std::uint64_t> m_closed_open_partial;
    std::optional<std::uint64_t> m_last_closed_utterance;
    float m_apple_time_cursor { 0.0f };
    std::map<std::uint64_t, ClosedApplePhrase> m_closed_phrases;
    std::map<std::uint64_t, std::vector<UnadmittedAppleWord>> m_untimed_words;
    std::vector<RetainedOpenPhrase> m_retained_open_phrases;
    std::vector<FusionWord> m_unmatched_apple_words;
    std::map<std::uint64_t, std::vector<FusionWord>> m_words_by_utterance;

    // Pending seals and publication.
    std::map<std::uint64_t, PendingAppleSeal> m_pending_seals;
    std::uint64_t m_last_seal_id { 0 };
    std::uint64_t m_sealed_phrase_count { 0 };
    std::string m_last_sealed_label;
    std::vector<UnadmittedAppleWord> m_published_unadmitted;
    std::map<std::uint64_t, ClosedApplePhrase> m_published_closed_phrases;
    std::uint64_t m_unadmitted_revision { 0 };
    std::uint64_t m_lexicon_rewrite_count { 0 };
    std::uint64_t m_lexicon_rule_count { 0 };
    std::optional<DirectTranscriptEndGuard> m_direct_end_guard;
    std::optional<DirectTranscriptEndGuard>* m_direct_guard { nullptr };
    std::uint64_t m_direct_cursor { 0 };
    std::uint64_t m_direct_whisper_cursor { 0 };
    std::uint64_t m_direct_suppressed_count { 0 };

    // Silero slicing.
    std::vector<TranscriptSegment> m_last_sliced_segments;
    std::optional<std::pair<std::size_t, SileroUtterance>> m_last_silero_utterance;
    std::set<std::uint64_t> m_sliced_utterances;
    std::set<std::pair<std::uint64_t, std::uint64_t>> m_reported_unmatched;
    std::uint64_t m_unmatched_report_count { 0 };

    // Admission horizon.
    std::uint64_t m_admission_horizon { 0 };
    std::optional<std::chrono::steady_clock::time_point> m_last_word_trial_at;
    std::uint64_t m_no_voiced_hop_count { 0 };

    // Dictation witness.
    void offer_witness(EngineEventSender const& sink, std::uint64_t head);
    std::optional<std::vector<TranscriptSegment>> timed_by_witness(std::string_view text, std::uint64_t start, std::uint64_t end) const;
    // The terminal pass's wait for a live request still in flight.
    void await_live_witness(EngineEventSender const& sink, std::chrono::steady_clock::time_point deadline);
    std::uint64_t m_witness_request_counter { 0 };
    bool m_witness_in_flight { false };
    std::optional<ledger::TailRequestIdentity> m_witness_request;
    std::vector<OccurrenceIdentity> m_witness_waiting;
    std::vector<WitnessAttempt> m_witness_attempts;
    std::vector<OccurrenceIdentity> m_witnessed_occurrences;
    std::vector<OccurrenceIdentity> m_witness_parked_frontiers;
    std::vector<OccurrenceIdentity> m_witness_releasing;
    std::optional<stt::TailProviderPayload> m_last_witness_payload;
    std::unique_ptr<WitnessThread> m_witness_thread;
};

// The worker's seal lane over an `AppleSealState`.
std::unique_ptr<LiveSealLane> make_apple_seal_lane(AppleSealState state);

} // namespace palavo::streaming
