// The trail's records described once, for its writer and its reader. A
// record that fails to read marks its own value, so the refusal's position
// is the innermost trail record that failed (the ledger's own records do not
// mark). Heavy: include it from the trail's sources only.
#pragma once

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>
#include <palavo/base/json_record.h>
#include <palavo/decision_trail/trail_reader.h>
#include <palavo/decision_trail/trail_records.h>

namespace palavo::decision_trail {

// The value whose reader failed, for the position of the message (kept by
// the first, innermost, caller on a failing line).
void mark_refused(ledger::json::Json const& node);

// The records with a shape of their own, read and written by hand.
Result<ledger::WordTrial> word_trial_from(ledger::json::Json const& value);
Result<TrailSlotInput> slot_input_from(ledger::json::Json const& value);
Result<ledger::TrailNonMutatingInput> non_mutating_from(ledger::json::Json const& value);
ledger::json::Json slot_input_value(TrailSlotInput const& input);
ledger::json::Json non_mutating_value(ledger::TrailNonMutatingInput const& input);

} // namespace palavo::decision_trail

namespace palavo::json::trail {

// Trail records take the array form too; an integer's error names its field and width.
inline constexpr FieldPolicy fields { .index_once = true, .errors = FieldPolicy::Errors::integers_in_text };

template<typename T>
using Ledger = ledger::json::RecordValue<T>;

// A list of trail records; a value that is not a list marks itself.
template<typename C>
struct Listed : Each<C> {
    Result<std::vector<typename Each<C>::Element>> read(Json const& value, std::string_view field) const
    {
        if (!value.is_array())
            decision_trail::mark_refused(value);
        return Each<C>::read(value, field);
    }
};

// A flag a record may leave out or write as null: unset.
struct Flag : Value<bool> {
    Result<bool> read(Json const& value, std::string_view field) const
    {
        return value.is_null() ? false : Value<bool>::read(value, field);
    }
};

// A value absent or null reads as the member's empty value.
template<typename C>
struct NullIsEmpty : C {
    auto read(Json const& value, std::string_view field) const -> decltype(C::read(value, field))
    {
        if (value.is_null())
            return {};
        return C::read(value, field);
    }
};

// A pair as the array of its two values; its error marks the pair.
template<typename First, typename Second>
struct Pair {
    First first {};
    Second second {};
    using Type = std::pair<typename decltype(first.read(std::declval<Json const&>(), {}))::value_type,
        typename decltype(second.read(std::declval<Json const&>(), {}))::value_type>;

    Result<Type> read(Json const& value, std::string_view field) const
    {
        auto read = [&]() -> Result<Type> {
            if (!value.is_array() || value.size() != 2)
                return invalid_type(value, "a tuple of size 2");
            auto a = TRY(first.read(value[0], field));
            auto b = TRY(second.read(value[1], field));
            return Type { std::move(a), std::move(b) };
        };
        auto out = read();
        if (!out)
            decision_trail::mark_refused(value);
        return out;
    }
    void write(auto& out, Type const& pair) const
    {
        out.begin_array();
        out.element();
        first.write(out, pair.first);
        out.element();
        second.write(out, pair.second);
        out.end_array();
    }
};

// A described record's members written into an object that holds others
// (an event's into its envelope, a comparison's into its container).
template<typename T>
void write_members(Json& object, T const& record)
{
    auto members = write_record(record);
    for (auto member = members.begin(); member != members.end(); ++member)
        object[member.key()] = std::move(*member);
}

// A ledger record whose failure marks its own value.
template<typename T>
struct Marked : Ledger<T> {
    Result<T> read(Json const& value, std::string_view field) const
    {
        auto out = Ledger<T>::read(value, field);
        if (!out)
            decision_trail::mark_refused(value);
        return out;
    }
};

// An event's keys stand in the envelope's object, beside the envelope's own;
// read without the array form.
inline constexpr FieldPolicy event_fields { .array_form = false, .index_once = true,
    .errors = FieldPolicy::Errors::integers_in_text };

// A value read and written by functions of its own.
template<typename T, auto Read, auto Write>
struct Hand {
    Result<T> read(Json const& value, std::string_view) const { return Read(value); }
    void write(auto& out, T const& value) const { out.value(Write(value)); }
};

using Trial = Hand<ledger::WordTrial, decision_trail::word_trial_from,
    static_cast<Json (*)(ledger::WordTrial const&)>(ledger::json::to_value)>;
using SlotInput = Hand<decision_trail::TrailSlotInput, decision_trail::slot_input_from, decision_trail::slot_input_value>;
using NonMutating = Hand<ledger::TrailNonMutatingInput, decision_trail::non_mutating_from, decision_trail::non_mutating_value>;
using Coverage = Hand<ledger::CoverageDiagnostics, ledger::json::coverage_diagnostics_from,
    static_cast<Json (*)(ledger::CoverageDiagnostics const&)>(ledger::json::to_value)>;
using Recovery = Hand<ledger::RecoveryDiagnostic, ledger::json::recovery_diagnostic_from,
    static_cast<Json (*)(ledger::RecoveryDiagnostic const&)>(ledger::json::to_value)>;

// The writer counts the word choices made before the operation; a list is
// read as its length, null as none.
struct ChoicesBefore : Value<std::uint64_t> {
    static constexpr bool names_field = true;
    Result<std::uint64_t> read(Json const& value, std::string_view) const
    {
        if (value.is_null())
            return 0;
        if (value.is_array())
            return std::uint64_t(value.size());
        return integer_of<std::uint64_t>(value, "word_choices_before", "u64");
    }
};

} // namespace palavo::json::trail

// A trail record: its type's name, the trail's field policy, and a mark on
// its value when it fails.
#define PALAVO_TRAIL_RECORD(T, ...)                                                                                                \
    template<>                                                                                                                     \
    struct Described<T> {                                                                                                          \
        static constexpr std::string_view name = #T;                                                                               \
        static constexpr FieldPolicy policy = trail::fields;                                                                       \
        static void refused(Json const& value) { decision_trail::mark_refused(value); }                                            \
        PALAVO_JSON_FIELDS(__VA_ARGS__)                                                                                            \
    };

// A trail event, named by its kind ("decode_work"); its failure marks nothing
// of its own, as the envelope's does not.
#define PALAVO_TRAIL_EVENT(T, kind_name, ...)                                                                                     \
    template<>                                                                                                                     \
    struct Described<decision_trail::read_event::T> {                                                                              \
        static constexpr std::string_view kind = kind_name;                                                                        \
        static constexpr std::string_view name = "TrailEvent::" kind_name;                                                         \
        static constexpr FieldPolicy policy = trail::event_fields;                                                                 \
        PALAVO_JSON_FIELDS(__VA_ARGS__)                                                                                            \
    };

namespace palavo::json {

using decision_trail::TrailAnchorEvidence;
using decision_trail::TrailDecision;
using decision_trail::TrailDecisionEffects;
using decision_trail::TrailDictionaryRewrite;
using decision_trail::TrailDictionaryRule;
using decision_trail::TrailSlotAlternative;
using decision_trail::TrailSlotEnd;
using decision_trail::TrailSlotOperation;
using decision_trail::TrailSlotStart;
using decision_trail::TrailSlotTarget;
using decision_trail::TrailSpeechEvidence;
using decision_trail::TrailWordPin;
using ledger::TrailAdmission;
using ledger::WordEvidenceInput;

PALAVO_TRAIL_RECORD(TrailWordPin, sample_start, sample_end, text, (confidence, trail::Ledger<ledger::WordConfidence> {}),
    surface_rewritten, (decode_sample_start, Presence::omit_empty), (decode_sample_end, Presence::omit_empty))

PALAVO_TRAIL_RECORD(TrailSlotTarget, (observation, trail::Ledger<ledger::ObservationIdentity> {}), sample_start, sample_end)

PALAVO_TRAIL_RECORD(TrailDictionaryRule, id, input, canonical)

PALAVO_TRAIL_RECORD(TrailDictionaryRewrite, target, rule)

PALAVO_TRAIL_RECORD(TrailAdmission, (source_slots, Each<trail::Ledger<ledger::WordSlot>> {}),
    (offered_slots, Each<trail::Ledger<ledger::WordSlot>> {}), slot_revision, capture_rate_hz,
    (non_mutating, trail::NonMutating {}, Presence::omit_empty))

PALAVO_TRAIL_RECORD(WordEvidenceInput, (producer_request, trail::Ledger<ledger::TailRequestIdentity> {}),
    (observation, trail::Ledger<ledger::ObservationIdentity> {}), (words, Each<trail::Ledger<ledger::SourceWord>> {}), backend,
    finality, timing, (trial, trail::Trial {}))

PALAVO_TRAIL_RECORD(TrailSpeechEvidence, session, capture_epoch, producer, observed_samples,
    (ranges, Each<trail::Ledger<ledger::OccurrenceIdentity>> {}))

PALAVO_TRAIL_RECORD(TrailAnchorEvidence, session, capture_epoch, observed_samples, availability,
    (anchors, trail::Listed<trail::Pair<trail::Ledger<ledger::OccurrenceIdentity>, Value<bool>>> {}),
    (capture_end, trail::Ledger<ledger::OccurrenceIdentity> {}),
    (quiet_fences, trail::NullIsEmpty<Each<trail::Ledger<ledger::OccurrenceIdentity>>> {}, Presence::defaulted))

PALAVO_TRAIL_RECORD(TrailSlotOperation, (observation, trail::Ledger<ledger::ObservationIdentity> {}), kind,
    (sources, Each<trail::Ledger<ledger::WordSlot>> {}), (source_ranges, Each<trail::Ledger<ledger::OccurrenceIdentity>> {}),
    (outputs, Each<trail::Ledger<ledger::WordSlot>> {}), rule_id)

PALAVO_TRAIL_RECORD(TrailSlotAlternative, (observation, trail::Ledger<ledger::ObservationIdentity> {}), candidate,
    (sources, Each<trail::Ledger<ledger::WordSlot>> {}), reason)

PALAVO_TRAIL_RECORD(TrailDecision, ordinal, receipt_id, producer, layer, (observation, trail::Ledger<ledger::ObservationIdentity> {}),
    candidate_label, candidate_tokens, (verdict, trail::Ledger<ledger::MutationReceipt> {}), predecessor_ordinal,
    (clock_lie, trail::Flag {}, Presence::defaulted), (clock_lie_blocker, trail::Ledger<ledger::OccurrenceIdentity> {}), input,
    (result_slots, Each<trail::Ledger<ledger::WordSlot>> {}), revision_before, revision_after, scheduled_ns, returned_ns,
    transferred_ns)

PALAVO_TRAIL_RECORD(TrailDecisionEffects, ordinal, (operations, trail::Listed<Value<TrailSlotOperation>> {}),
    (alternatives, trail::Listed<Value<TrailSlotAlternative>> {}))

PALAVO_TRAIL_RECORD(TrailSlotStart, (recovery_pending, trail::Flag {}, Presence::defaulted), word_policy, word_evidence,
    (word_choices_before, trail::ChoicesBefore {}, Presence::defaulted), (observation, trail::Ledger<ledger::ObservationIdentity> {}),
    (input, trail::SlotInput {}), (source_slots, Each<trail::Ledger<ledger::WordSlot>> {}), capture_rate_hz, first_ordinal,
    operations_before, alternatives_before, speech, anchor,
    (assignments,
        trail::NullIsEmpty<trail::Listed<
            trail::Pair<trail::Ledger<ledger::OccurrenceIdentity>, trail::Ledger<ledger::OccurrenceIdentity>>>> {},
        Presence::defaulted))

PALAVO_TRAIL_RECORD(TrailSlotEnd, (recovery, trail::Recovery {}, Presence::omit_empty),
    (word_choices, trail::NullIsEmpty<Each<trail::Ledger<ledger::WordChoiceReceipt>>> {}, Presence::defaulted),
    (observation, trail::Ledger<ledger::ObservationIdentity> {}), first_ordinal, decisions,
    (result_slots, Each<trail::Ledger<ledger::WordSlot>> {}), (operations, trail::Listed<Value<TrailSlotOperation>> {}),
    (alternatives, trail::Listed<Value<TrailSlotAlternative>> {}))

PALAVO_TRAIL_EVENT(RecoveryRequired, "recovery_required", (recovery, trail::Recovery {}))

PALAVO_TRAIL_EVENT(CoverageDiagnosticsRead, "coverage_diagnostics", (diagnostics, trail::Coverage {}))

PALAVO_TRAIL_EVENT(DecodeSkippedNoSpeech, "decode_skipped_no_speech", (decode, trail::Ledger<ledger::OccurrenceIdentity> {}), speech)

PALAVO_TRAIL_EVENT(DecodeWork, "decode_work", (observation, trail::Ledger<ledger::ObservationIdentity> {}),
    (decode, trail::Ledger<ledger::OccurrenceIdentity> {}), speech, accounted)

PALAVO_TRAIL_EVENT(OccurrenceSealed, "occurrence_sealed", (occurrence, trail::Ledger<ledger::OccurrenceIdentity> {}), receipt_id,
    (word_finality, Each<trail::Ledger<ledger::WordFinality>> {}))

PALAVO_TRAIL_EVENT(WordTrialOpened, "word_trial_opened", (trial, trail::Trial {}))

PALAVO_TRAIL_EVENT(WordTrialClosed, "word_trial_closed", (receipt, trail::Ledger<ledger::WordTrialReceipt> {}))

PALAVO_TRAIL_EVENT(Start, "start", sample_clock)

PALAVO_TRAIL_EVENT(Qualification, "qualification", (evidence, trail::Marked<ledger::AcousticEvidence> {}),
    (calibration, trail::Marked<ledger::EnergyCalibration> {}))

PALAVO_TRAIL_EVENT(Decision, "decision", decision)

PALAVO_TRAIL_EVENT(DecisionEffects, "decision_effects", effects)

PALAVO_TRAIL_EVENT(Checkpoint, "checkpoint", record_count)

PALAVO_TRAIL_EVENT(SlotStart, "slot_start", operation)

PALAVO_TRAIL_EVENT(SlotEnd, "slot_end", operation)

PALAVO_TRAIL_EVENT(Frontier, "frontier", (occurrence, trail::Ledger<ledger::OccurrenceIdentity> {}), operation,
    (producers, Each<trail::Ledger<ledger::ObservationProducer>> {}))

PALAVO_TRAIL_EVENT(Projection, "projection", revision_before, revision_after, action, decision_receipts)

PALAVO_TRAIL_EVENT(End, "end", dropped_records, persistence_complete, evidence_complete)

} // namespace palavo::json
