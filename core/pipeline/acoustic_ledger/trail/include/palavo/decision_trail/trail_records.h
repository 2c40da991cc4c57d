// The decision trail's records: one JSON line per event in which the acoustic
// ledger explains itself (schema "palavo.decision-trail.v3"). Events are
// plain values built on the ledger's thread and serialised by the trail's
// writer thread; the large snapshots are shared, so a queued record stays
// small.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/recovery_diagnostics.h>
#include <palavo/acoustic_ledger/trail_admission.h>
#include <palavo/acoustic_ledger/word_trials.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::energy {
// These evidence types appear below only as references, so a declaration is enough here. Code that
// calls the `from_evidence` builders needs the full definitions from elsewhere.
struct AcousticSpeechEvidence;
struct SpeechAnchorEvidence;
}

namespace palavo::ledger {
class AcousticLedger;
}

namespace palavo::decision_trail {

using namespace palavo::ledger;

// The line reader accepts any schema text, so a caller that must turn away other layouts has to
// compare against this value itself.
inline constexpr std::string_view trail_schema = "palavo.decision-trail.v3";

// The trail's own copy of a ledger `WordPin`. `saved_pins` and `word_pins` convert in the two
// directions, so a field that only one of them handles is lost on the round trip.
struct TrailWordPin {
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::string text;
    std::optional<WordConfidence> confidence;
    bool surface_rewritten { false };
    // The two decode bounds are separate optionals, so one can be set without the other; test each
    // before using them as a range.
    std::optional<std::uint64_t> decode_sample_start;
    std::optional<std::uint64_t> decode_sample_end;

    bool operator==(TrailWordPin const&) const = default;
};

struct TrailSlotTarget {
    ObservationIdentity observation;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    // Both conversions fill their result by position. The two sample fields share a type, so
    // swapping them in either struct would still compile and would exchange start and end.
    static TrailSlotTarget from(SlotTarget const& target) { return { target.observation, target.sample_start, target.sample_end }; }
    SlotTarget target() const { return { observation, sample_start, sample_end }; }
    bool operator==(TrailSlotTarget const&) const = default;
};

struct TrailDictionaryRule {
    std::string id;
    std::vector<std::string> input;
    std::string canonical;

    // Filled by position as well: `id` and `canonical` are both text, so the order here has to
    // follow the order of the members.
    static TrailDictionaryRule from(DictionarySlotRule const& rule) { return { rule.id, rule.input, rule.canonical }; }
    DictionarySlotRule rule() const { return { id, input, canonical }; }
    bool operator==(TrailDictionaryRule const&) const = default;
};

struct TrailDictionaryRewrite {
    TrailSlotTarget target;
    TrailDictionaryRule rule;

    bool operator==(TrailDictionaryRewrite const&) const = default;
};

// What a slot operation was asked to do.
struct TrailSlotInput {
    // Selects which of the fields below carry meaning. A default-constructed input is therefore a
    // words operation with no words, not an unset one.
    enum class Operation : unsigned char { Words, Rewrite, Merge, Split };
    Operation operation { Operation::Words };
    std::vector<TrailWordPin> words;              // words; a split's children
    std::vector<TrailDictionaryRewrite> rewrites; // rewrite
    // Merge keeps the ledger's own `SlotTarget`, while rewrite and split use `TrailSlotTarget`, so
    // code that handles every operation needs the conversion for only two of them.
    std::vector<SlotTarget> targets;              // merge
    TrailDictionaryRule rule;                     // merge
    TrailSlotTarget target;                       // split

    // Compares every field, including those the operation does not use. Leave unused fields at
    // their defaults, or two inputs that ask for the same thing compare unequal.
    bool operator==(TrailSlotInput const&) const = default;
};

// Holds its slots as values rather than as pointers into the ledger, so the writer thread can
// serialise it after the ledger lock has been released.
struct TrailSlotOperation {
    ObservationIdentity observation;
    std::string kind;
    std::vector<WordSlot> sources;
    std::vector<OccurrenceIdentity> source_ranges;
    std::vector<WordSlot> outputs;
    std::string rule_id;

    static TrailSlotOperation from(SlotOperationReceipt const& receipt);
    bool operator==(TrailSlotOperation const&) const = default;
};

struct TrailSlotAlternative {
    ObservationIdentity observation;
    std::string candidate;
    std::vector<WordSlot> sources;
    std::string reason;

    static TrailSlotAlternative from(SlotAlternative const& alternative);
    bool operator==(TrailSlotAlternative const&) const = default;
};

struct TrailSpeechEvidence {
    std::string session;
    std::uint64_t capture_epoch { 0 };
    std::string producer;
    // Empty is not the same as zero: empty means nothing was observed, while zero is an observed
    // count of no samples.
    std::optional<std::uint64_t> observed_samples; // only when observed
    std::vector<OccurrenceIdentity> ranges;

    static TrailSpeechEvidence from_evidence(energy::AcousticSpeechEvidence const& evidence);
    bool operator==(TrailSpeechEvidence const&) const = default;
};

struct TrailAnchorEvidence {
    std::string session;
    std::uint64_t capture_epoch { 0 };
    std::optional<std::uint64_t> observed_samples; // only when observed
    std::string availability;
    std::vector<std::pair<OccurrenceIdentity, bool>> anchors;
    std::optional<OccurrenceIdentity> capture_end;
    // An empty list cannot tell "no fences" from "the caller never filled this in", so fill it
    // right after `from_evidence`.
    std::vector<OccurrenceIdentity> quiet_fences;

    // Leaves `capture_end` and `quiet_fences` for the caller.
    static TrailAnchorEvidence from_evidence(energy::SpeechAnchorEvidence const& evidence);
    bool operator==(TrailAnchorEvidence const&) const = default;
};

struct TrailDecision {
    // `TrailDecisionEffects` carries an ordinal too and is built from the same kind of receipt, so
    // the two events of one decision can be joined on it.
    std::uint64_t ordinal { 0 };
    std::string receipt_id;
    std::string producer;
    std::string layer;
    ObservationIdentity observation;
    std::string candidate_label;
    std::vector<std::string> candidate_tokens;
    MutationReceipt verdict;
    // Optional because zero is an ordinary value for an ordinal here and cannot stand for "no
    // predecessor".
    std::optional<std::uint64_t> predecessor_ordinal;
    bool clock_lie { false };
    std::optional<OccurrenceIdentity> clock_lie_blocker;
    std::optional<TrailAdmission> input;
    std::vector<WordSlot> result_slots;
    // Kept in the record for the trail's readers; this writer leaves them unset.
    std::optional<std::uint64_t> revision_before;
    std::optional<std::uint64_t> revision_after;
    std::optional<std::uint64_t> scheduled_ns;
    std::optional<std::uint64_t> returned_ns;
    std::optional<std::uint64_t> transferred_ns;

    bool operator==(TrailDecision const&) const = default;
};

struct TrailDecisionEffects {
    std::uint64_t ordinal { 0 };
    std::vector<TrailSlotOperation> operations;
    std::vector<TrailSlotAlternative> alternatives;

    bool operator==(TrailDecisionEffects const&) const = default;
};

struct TrailSlotStart {
    bool recovery_pending { false };
    std::optional<std::string> word_policy;
    std::optional<WordEvidenceInput> word_evidence;
    // A baseline for the matching end. With 5 word choices here and 7 at the finish, the 2 new
    // ones are what `TrailSlotEnd::word_choices` holds.
    std::uint64_t word_choices_before { 0 };
    ObservationIdentity observation;
    TrailSlotInput input;
    std::vector<WordSlot> source_slots;
    // Without a rate, sample positions cannot be turned into time. At 16000 Hz, for example, a
    // slot 800 samples long lasts 50 ms.
    std::optional<std::uint32_t> capture_rate_hz;
    std::uint64_t first_ordinal { 0 };
    std::uint64_t operations_before { 0 };
    std::uint64_t alternatives_before { 0 };
    // Absence has two levels here: no evidence at all, or evidence whose `observed_samples` is
    // empty. Readers have to check both.
    std::optional<TrailSpeechEvidence> speech;
    std::optional<TrailAnchorEvidence> anchor;
    std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> assignments;

    bool operator==(TrailSlotStart const&) const = default;
};

struct TrailSlotEnd {
    std::optional<RecoveryDiagnostic> recovery;
    std::vector<WordChoiceReceipt> word_choices; // added since the start
    ObservationIdentity observation;
    // Repeated from the start record, as `observation` is, so a reader can pair the two lines even
    // with other events between them.
    std::uint64_t first_ordinal { 0 };
    // A count, not a last ordinal. When it is zero, `first_ordinal` does not name a decision of
    // this operation.
    std::uint64_t decisions { 0 };
    std::vector<WordSlot> result_slots;
    std::vector<TrailSlotOperation> operations;
    std::vector<TrailSlotAlternative> alternatives;

    bool operator==(TrailSlotEnd const&) const = default;
};

namespace detail {
// Left incomplete on purpose of layout: a `shared_ptr` to it can be copied and queued anywhere,
// but only code that sees the definition can look inside.
struct EventBody;
}

// One event kind with its members. Build with the named constructors.
class TrailEvent {
public:
    std::string_view kind() const { return m_kind; }

    static TrailEvent recovery_required(RecoveryDiagnostic recovery);
    static TrailEvent coverage_diagnostics(CoverageDiagnostics diagnostics);
    static TrailEvent decode_skipped_no_speech(OccurrenceIdentity decode, TrailSpeechEvidence speech);
    static TrailEvent decode_work(ObservationIdentity observation, OccurrenceIdentity decode, TrailSpeechEvidence speech, bool accounted);
    static TrailEvent occurrence_sealed(OccurrenceIdentity occurrence, std::string receipt_id, std::vector<WordFinality> word_finality);
    static TrailEvent word_trial_opened(WordTrial trial);
    static TrailEvent word_trial_closed(WordTrialReceipt receipt);
    // Takes no argument, so the `sample_clock` text that the reader finds in this event is not the
    // caller's to choose.
    static TrailEvent start();
    static TrailEvent qualification(AcousticEvidence evidence, EnergyCalibration calibration);
    static TrailEvent decision(TrailDecision decision);
    static TrailEvent decision_effects(TrailDecisionEffects effects);
    static TrailEvent checkpoint(std::uint64_t record_count);
    static TrailEvent slot_start(TrailSlotStart operation);
    static TrailEvent slot_end(TrailSlotEnd operation);
    static TrailEvent frontier(OccurrenceIdentity occurrence, std::string operation, std::vector<ObservationProducer> producers);
    static TrailEvent projection(std::uint64_t revision_before, std::uint64_t revision_after, std::string action,
        std::vector<std::string> decision_receipts);
    // The two flags are neighbouring bools, so swapped arguments compile without a warning; the
    // order matches `read_event::End`.
    static TrailEvent end(std::uint64_t dropped_records, bool persistence_complete, bool evidence_complete);

    std::shared_ptr<detail::EventBody const> const& body() const { return m_body; }

private:
    // The event's kind is its place among the events as they read back.
    template<typename Event>
    static TrailEvent of(Event event);

    // Private, so a kind and a body can be paired only by the named constructors, which keeps the
    // name and the contents in agreement.
    TrailEvent(std::string_view kind, std::shared_ptr<detail::EventBody const> body)
        : m_kind(kind)
        , m_body(std::move(body))
    {
    }
    // A view that owns nothing: the name it points at must outlive every copy of the event,
    // including those waiting in the writer's queue.
    std::string_view m_kind;
    // Copies of an event share this one body. It is const because the ledger's thread and the
    // writer's thread may both hold it.
    std::shared_ptr<detail::EventBody const> m_body;
};

// `TrailEvent` has no public default constructor, so a record cannot be created empty and given
// its event later.
struct TrailRecord {
    std::string session;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t observed_ns { 0 };
    TrailEvent event;
};

// The record as one compact JSON line, without the line feed.
std::string to_json_line(TrailRecord const& record);

// ---- Builders over the ledger (run under its lock) ----

TrailDecision decision_snapshot(AcousticLedger const& ledger, LayerDecisionReceipt const& receipt, std::optional<TrailAdmission> input);
TrailDecisionEffects decision_effects(AcousticLedger const& ledger, LayerDecisionReceipt const& receipt);
std::vector<TrailWordPin> saved_pins(std::vector<WordPin> const& pins);
std::vector<WordPin> word_pins(std::vector<TrailWordPin> const& pins);

// Brackets one slot operation: empty when no trail was open at its start.
class SlotTrace {
public:
    // Opens the trace (and records "slot_start") when the observation's capture has a trail.
    static SlotTrace open(AcousticLedger const& ledger, ObservationIdentity const& observation, TrailSlotInput input,
        std::optional<std::string> word_policy = std::nullopt);
    // Takes the ledger's own pairs, so a caller with dictionary rewrites need not build a
    // `TrailSlotInput` first.
    static SlotTrace rewrite(AcousticLedger const& ledger, ObservationIdentity const& observation,
        std::vector<std::pair<SlotTarget, DictionarySlotRule>> const& rewrites);
    bool is_open() const { return m_start.has_value(); }
    // Points into this trace, so it is valid only while the trace lives and is not assigned to;
    // null when the trace is not open.
    TrailSlotStart const* start() const { return m_start ? &*m_start : nullptr; }

    // Records "slot_end" for an open trace; returns the result unchanged.
    template<typename R>
    static R finish(SlotTrace trace, R result, AcousticLedger const& ledger)
    {
        // The operation's result already exists when this runs, so the end is read from the ledger
        // after the change. The trace comes in by value: move it in, since a copy left behind
        // would still count as open.
        trace.finish_on(ledger);
        return result;
    }
    // No destructor does this work, so an open trace that is dropped on an early return leaves a
    // "slot_start" without its "slot_end".
    void finish_on(AcousticLedger const& ledger);

private:
    // Both the open flag and the saved start state: empty means that no trail was open when the
    // operation began.
    std::optional<TrailSlotStart> m_start;
};

// One "projection" event for the identity's capture (the presentation, per accepted revision).
void record_projection(OccurrenceIdentity const& identity, std::uint64_t revision_before, std::uint64_t revision_after,
    std::string action, std::vector<std::string> decision_receipts);

} // namespace palavo::decision_trail
