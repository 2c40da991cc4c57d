/*
 * Builds trail events from the ledger's state and writes them as JSON lines. Each TrailEvent
 * factory fills the same struct the reader produces and wraps it in a body that writes itself
 * through the shared description, so both directions use one set of field names. SlotTrace
 * brackets a slot operation: open records the state before it and remembers how long the ledger's
 * lists were, and finish_on records what was appended since. It must therefore be opened before
 * the ledger changes and finished after, on the same ledger.
 */
#include "event_body.h"
#include "trail_json.h"

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>
#include <palavo/decision_trail/trail_sink.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::decision_trail {

using ledger::json::Json;
using ledger::json::to_value;

namespace {

// A described trail record as its JSON value.
template<typename T>
Json record_value(T const& value)
{
    return ::palavo::json::write_record(value);
}

// A list of ledger values, or of trail records.
template<typename T>
Json list(std::vector<T> const& values)
{
    // Starts as an array, so an empty vector is written as [] and not as null, which the reader's
    // list functions would refuse.
    Json array = Json::array();
    for (auto const& value : values) {
        // Chosen at compile time: a type with a description is written through it, and any other
        // needs a to_value overload of the ledger.
        if constexpr (::palavo::json::described<T>)
            array.push_back(record_value(value));
        else
            array.push_back(to_value(value));
    }
    return array;
}

} // namespace

// The counterpart of slot_input_of. Tags and keys must match the ones read there, and only the
// members that belong to the operation are written, so anything left in the others is lost.
Json slot_input_value(TrailSlotInput const& input)
{
    Json object = Json::object();
    switch (input.operation) {
    case TrailSlotInput::Operation::Words:
        object["operation"] = "words";
        object["words"] = list(input.words);
        break;
    case TrailSlotInput::Operation::Rewrite:
        object["operation"] = "rewrite";
        object["rewrites"] = list(input.rewrites);
        break;
    case TrailSlotInput::Operation::Merge:
        object["operation"] = "merge";
        object["targets"] = list(input.targets);
        object["rule"] = record_value(input.rule);
        break;
    case TrailSlotInput::Operation::Split:
        object["operation"] = "split";
        object["target"] = record_value(input.target);
        // A split keeps its children in `words` but writes them as "children", and the reader puts
        // them back into `words`.
        object["children"] = list(input.words);
        break;
    }
    return object;
}

// Writes the tag together with the single field its alternative has. The reasons go out as ledger
// tokens, which the reader matches against the tokens of every enumerator it knows.
Json non_mutating_value(TrailNonMutatingInput const& input)
{
    Json object = Json::object();
    if (auto const* refuse = std::get_if<TrailNonMutatingInput::Refuse>(&input.value)) {
        object["operation"] = "refuse";
        object["reason"] = std::string(ledger::as_str(refuse->reason));
    } else if (auto const* keep = std::get_if<TrailNonMutatingInput::KeepVisible>(&input.value)) {
        object["operation"] = "keep_visible";
        object["reason"] = std::string(ledger::as_str(keep->reason));
    } else if (auto const* stub = std::get_if<TrailNonMutatingInput::SupersededStub>(&input.value)) {
        object["operation"] = "superseded_stub";
        object["pin"] = to_value(stub->pin);
    }
    return object;
}

namespace {

// An event described once: its members written into the record, after "kind".
template<typename Event>
struct DescribedEvent final : detail::EventBody {
    Event event;
    explicit DescribedEvent(Event event)
        : event(std::move(event))
    {
    }
    // Members are assigned into the envelope's own object, so an event field named "schema",
    // "session", "capture_epoch", "observed_ns" or "kind" would overwrite the envelope's value.
    void write(Json& record) const override { ::palavo::json::trail::write_members(record, event); }
};
// An event's place in the variant of the events as they read back.
template<typename Event, std::size_t I = 0>
constexpr std::size_t kind_index()
{
    // Steps through the variant until the type matches, so the first alternative gives 0 and the
    // next 1. An event type that is not in the variant runs past its end and fails to compile.
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ReadTrailEvent>, Event>)
        return I;
    else
        return kind_index<Event, I + 1>();
}

} // namespace

TrailSlotOperation TrailSlotOperation::from(SlotOperationReceipt const& receipt)
{
    // Filled by position, so the order here must follow the order of the struct's members. The
    // kind is stored as its ledger token, as text.
    return { receipt.observation, std::string(ledger::as_str(receipt.kind)), receipt.sources, receipt.source_ranges, receipt.outputs,
        receipt.rule_id };
}

TrailSlotAlternative TrailSlotAlternative::from(SlotAlternative const& alternative)
{
    return { alternative.observation, alternative.candidate, alternative.sources, alternative.reason };
}

TrailSpeechEvidence TrailSpeechEvidence::from_evidence(energy::AcousticSpeechEvidence const& evidence)
{
    TrailSpeechEvidence out;
    out.session = evidence.identity.capture_id;
    out.capture_epoch = evidence.identity.capture_epoch;
    out.producer = evidence.producer;
    // The sample is read only when the availability is Observed. For other kinds observed_samples
    // keeps its default.
    if (evidence.availability.kind() == energy::AcousticAvailability::Kind::Observed)
        out.observed_samples = evidence.availability.sample();
    for (auto const& range : evidence.ranges)
        out.ranges.emplace_back(range);
    return out;
}

// Copies what the evidence itself holds. The capture end and the quiet fences come from the
// ledger, and SlotTrace::open adds them afterwards.
TrailAnchorEvidence TrailAnchorEvidence::from_evidence(energy::SpeechAnchorEvidence const& evidence)
{
    TrailAnchorEvidence out;
    out.session = evidence.identity.capture_id;
    out.capture_epoch = evidence.identity.capture_epoch;
    if (evidence.availability.kind() == energy::AcousticAvailability::Kind::Observed)
        out.observed_samples = evidence.availability.sample();
    // Written for every kind, so a reader can tell why observed_samples was left at its default.
    out.availability = std::string(evidence.availability.as_str());
    for (auto const& anchor : evidence.anchors) {
        // Each anchor becomes a pair: its sample range under its own capture id and epoch, and
        // whether it sits at the live edge.
        out.anchors.emplace_back(OccurrenceIdentity(anchor.identity.capture_id, anchor.identity.capture_epoch, anchor.sample_start,
                                     anchor.sample_end),
            anchor.at_live_edge);
    }
    return out;
}

// Looks up the kind by the event's place in the variant, in the table the reader matches against,
// so a written name is one that can be read back. The body is held by a shared pointer, so copies
// of a TrailEvent share it instead of copying the event.
template<typename Event>
TrailEvent TrailEvent::of(Event event)
{
    return { trail_kind_names()[kind_index<Event>()], std::make_shared<DescribedEvent<Event>>(std::move(event)) };
}

// This factory and those after it put their arguments into the event struct by position, so a
// change in a struct's member order has to be followed here. A new event needs a place in the
// variant, a description and a factory.
TrailEvent TrailEvent::recovery_required(RecoveryDiagnostic recovery)
{
    return of(read_event::RecoveryRequired { std::move(recovery) });
}
TrailEvent TrailEvent::coverage_diagnostics(CoverageDiagnostics diagnostics)
{
    return of(read_event::CoverageDiagnosticsRead { std::move(diagnostics) });
}
TrailEvent TrailEvent::decode_skipped_no_speech(OccurrenceIdentity decode, TrailSpeechEvidence speech)
{
    return of(read_event::DecodeSkippedNoSpeech { std::move(decode), std::move(speech) });
}
TrailEvent TrailEvent::decode_work(ObservationIdentity observation, OccurrenceIdentity decode, TrailSpeechEvidence speech, bool accounted)
{
    return of(read_event::DecodeWork { std::move(observation), std::move(decode), std::move(speech), accounted });
}
TrailEvent TrailEvent::occurrence_sealed(OccurrenceIdentity occurrence, std::string receipt_id, std::vector<WordFinality> word_finality)
{
    return of(read_event::OccurrenceSealed { std::move(occurrence), std::move(receipt_id), std::move(word_finality) });
}
TrailEvent TrailEvent::word_trial_opened(WordTrial trial)
{
    return of(read_event::WordTrialOpened { std::move(trial) });
}
TrailEvent TrailEvent::word_trial_closed(WordTrialReceipt receipt)
{
    return of(read_event::WordTrialClosed { std::move(receipt) });
}
TrailEvent TrailEvent::start()
{
    // The name of the sample clock is fixed, so the body of a start event is the same for every
    // session.
    return of(read_event::Start { "capture_samples" });
}
TrailEvent TrailEvent::qualification(AcousticEvidence evidence, EnergyCalibration calibration)
{
    return of(read_event::Qualification { std::move(evidence), std::move(calibration) });
}
TrailEvent TrailEvent::decision(TrailDecision decision)
{
    return of(read_event::Decision { std::move(decision) });
}
TrailEvent TrailEvent::decision_effects(TrailDecisionEffects effects)
{
    return of(read_event::DecisionEffects { std::move(effects) });
}
TrailEvent TrailEvent::checkpoint(std::uint64_t record_count)
{
    return of(read_event::Checkpoint { record_count });
}
TrailEvent TrailEvent::slot_start(TrailSlotStart operation)
{
    return of(read_event::SlotStart { std::move(operation) });
}
TrailEvent TrailEvent::slot_end(TrailSlotEnd operation)
{
    return of(read_event::SlotEnd { std::move(operation) });
}
TrailEvent TrailEvent::frontier(OccurrenceIdentity occurrence, std::string operation, std::vector<ObservationProducer> producers)
{
    return of(read_event::Frontier { std::move(occurrence), std::move(operation), std::move(producers) });
}
TrailEvent TrailEvent::projection(std::uint64_t revision_before, std::uint64_t revision_after, std::string action,
    std::vector<std::string> decision_receipts)
{
    // Both revisions are plain integers side by side, so swapping them would compile without
    // complaint.
    return of(read_event::Projection { revision_before, revision_after, std::move(action), std::move(decision_receipts) });
}
TrailEvent TrailEvent::end(std::uint64_t dropped_records, bool persistence_complete, bool evidence_complete)
{
    return of(read_event::End { dropped_records, persistence_complete, evidence_complete });
}

std::string to_json_line(TrailRecord const& record)
{
    Json object = Json::object();
    object["schema"] = std::string(trail_schema);
    object["session"] = record.session;
    object["capture_epoch"] = record.capture_epoch;
    object["observed_ns"] = record.observed_ns;
    // The kind goes out by name, though the reader would take an index as well; a name stays right
    // when the order of the variant changes.
    object["kind"] = std::string(record.event.kind());
    // An event without a body leaves a record of the envelope alone. Otherwise its members are
    // added beside the five keys above.
    if (auto const& body = record.event.body())
        body->write(object);
    return ledger::json::dump(object, ledger::JsonStyle::compact);
}

// Copies one receipt into a form that no longer depends on the ledger. The revisions before and
// after and the scheduled, returned and transferred times are not set here and keep their defaults
// until the caller fills them in.
TrailDecision decision_snapshot(AcousticLedger const& ledger, LayerDecisionReceipt const& receipt, std::optional<TrailAdmission> input)
{
    TrailDecision decision;
    decision.ordinal = receipt.ordinal;
    decision.receipt_id = receipt.receipt_id;
    decision.producer = std::string(ledger::as_str(receipt.observation.producer));
    decision.layer = std::string(receipt.layer());
    decision.observation = receipt.observation;
    decision.candidate_label = receipt.candidate_label;
    decision.candidate_tokens = receipt.candidate_tokens;
    decision.verdict = receipt.verdict;
    if (receipt.predecessor_ordinal)
        decision.predecessor_ordinal = *receipt.predecessor_ordinal;
    decision.clock_lie = receipt.clock_lie;
    decision.clock_lie_blocker = receipt.clock_lie_blocker;
    decision.input = std::move(input);
    // These are the occurrence's slots at the moment of this call, not at the moment of the
    // receipt, so take the snapshot before later decisions change them.
    decision.result_slots = ledger.slots_of(receipt.observation.occurrence);
    return decision;
}

// Goes through the ledger's complete lists and keeps the entries of the receipt's observation. The
// match is by observation and not by ordinal, so two receipts for one observation would both get
// all of its operations and alternatives.
TrailDecisionEffects decision_effects(AcousticLedger const& ledger, LayerDecisionReceipt const& receipt)
{
    TrailDecisionEffects effects;
    effects.ordinal = receipt.ordinal;
    for (auto const& operation : ledger.slot_operations()) {
        if (operation.observation == receipt.observation)
            effects.operations.push_back(TrailSlotOperation::from(operation));
    }
    for (auto const& alternative : ledger.slot_alternatives()) {
        if (alternative.observation == receipt.observation)
            effects.alternatives.push_back(TrailSlotAlternative::from(alternative));
    }
    return effects;
}

std::vector<TrailWordPin> saved_pins(std::vector<WordPin> const& pins)
{
    std::vector<TrailWordPin> out;
    out.reserve(pins.size());
    for (auto const& pin : pins)
        out.push_back({ pin.sample_start, pin.sample_end, pin.text, pin.confidence, pin.surface_rewritten, pin.decode_start, pin.decode_end });
    return out;
}

// The reverse of saved_pins: same order, same count. The constructor takes only the range and the
// text, so the other four members are assigned after it. A member added to the pin has to be
// carried in both functions.
std::vector<WordPin> word_pins(std::vector<TrailWordPin> const& pins)
{
    std::vector<WordPin> out;
    out.reserve(pins.size());
    for (auto const& pin : pins) {
        WordPin word(pin.sample_start, pin.sample_end, pin.text);
        word.confidence = pin.confidence;
        word.surface_rewritten = pin.surface_rewritten;
        word.decode_start = pin.decode_sample_start;
        word.decode_end = pin.decode_sample_end;
        out.push_back(std::move(word));
    }
    return out;
}

SlotTrace SlotTrace::open(AcousticLedger const& ledger, ObservationIdentity const& observation, TrailSlotInput input,
    std::optional<std::string> word_policy)
{
    SlotTrace trace;
    auto const& occurrence = observation.occurrence;
    // Checked before anything is copied, so a disabled trail costs little. The trace returned has
    // no start, which makes finish_on do nothing.
    if (!is_enabled(occurrence))
        return trace;
    auto const& state = ledger.state();
    TrailSlotStart start;
    start.recovery_pending = ledger.text_recovery_pending(occurrence);
    start.word_policy = std::move(word_policy);
    if (auto const* staged = ledger.word_evidence_input(observation))
        start.word_evidence = *staged;
    // This count and the three below are positions in lists that grow by appending. With 5 choices
    // now and 7 at the end, finish_on reports those at 5 and 6.
    start.word_choices_before = state.word_adjudication.word_choices.size();
    start.observation = observation;
    start.input = std::move(input);
    start.source_slots = ledger.slots_of(occurrence);
    start.capture_rate_hz = state.sample_rate;
    // The number of decisions so far serves as the ordinal of the next one. With 12 decisions at
    // the start and 15 at the end, the end record says first_ordinal 12 and decisions 3.
    start.first_ordinal = state.layer_decisions.size();
    start.operations_before = state.slot_operations.size();
    start.alternatives_before = state.slot_alternatives.size();
    if (state.speech_evidence)
        start.speech = TrailSpeechEvidence::from_evidence(*state.speech_evidence);
    if (state.anchor_evidence) {
        auto anchor = TrailAnchorEvidence::from_evidence(*state.anchor_evidence);
        // The two members that TrailAnchorEvidence::from_evidence leaves unset are filled here,
        // since they belong to the ledger and not to the evidence.
        anchor.capture_end = state.measured_capture_extent;
        anchor.quiet_fences = ledger.authenticated_anchor_quiet_fences();
        start.anchor = std::move(anchor);
    }
    // The ledger may hold pins assigned for another observation. Those are no part of this
    // operation, so assignments stays empty then.
    if (state.assigned_word_pins && state.assigned_word_pins->observation == observation)
        start.assignments = state.assigned_word_pins->pins;
    // The event gets a copy because finish_on still needs the start, which is moved into the trace
    // on the next line.
    record(occurrence, TrailEvent::slot_start(start));
    trace.m_start = std::move(start);
    return trace;
}

SlotTrace SlotTrace::rewrite(AcousticLedger const& ledger, ObservationIdentity const& observation,
    std::vector<std::pair<SlotTarget, DictionarySlotRule>> const& rewrites)
{
    TrailSlotInput input;
    input.operation = TrailSlotInput::Operation::Rewrite;
    for (auto const& [target, rule] : rewrites)
        input.rewrites.push_back({ TrailSlotTarget::from(target), TrailDictionaryRule::from(rule) });
    return open(ledger, observation, std::move(input));
}

void SlotTrace::finish_on(AcousticLedger const& ledger)
{
    // Covers both a trace opened while the trail was disabled and one already finished, so calling
    // this twice records a single end.
    if (!m_start)
        return;
    auto const& start = *m_start;
    auto const& occurrence = start.observation.occurrence;
    auto const& state = ledger.state();
    TrailSlotEnd end;
    // Asks about both ends of the operation: a recovery that was pending and got resolved is
    // recorded, and so is one that the operation itself gave rise to.
    if (start.recovery_pending || ledger.text_recovery_pending(occurrence))
        end.recovery = ledger.recovery_diagnostic(occurrence);
    auto const& choices = state.word_adjudication.word_choices;
    // If the list is now shorter than it was at the start, the loop does not run and nothing is
    // reported. The loops over operations and alternatives below behave the same way.
    for (auto i = start.word_choices_before; i < choices.size(); ++i)
        end.word_choices.push_back(choices[i]);
    end.observation = start.observation;
    end.first_ordinal = start.first_ordinal;
    // The sizes are unsigned, so the comparison comes first: fewer decisions than at the start
    // give 0 instead of wrapping round to a huge count.
    end.decisions = state.layer_decisions.size() >= start.first_ordinal ? state.layer_decisions.size() - start.first_ordinal : 0;
    end.result_slots = ledger.slots_of(occurrence);
    for (auto i = start.operations_before; i < state.slot_operations.size(); ++i)
        end.operations.push_back(TrailSlotOperation::from(state.slot_operations[i]));
    for (auto i = start.alternatives_before; i < state.slot_alternatives.size(); ++i)
        end.alternatives.push_back(TrailSlotAlternative::from(state.slot_alternatives[i]));
    record(occurrence, TrailEvent::slot_end(std::move(end)));
    // Has to be last, because `start` and `occurrence` refer into m_start. Clearing it is what
    // marks the trace as finished.
    m_start.reset();
}

void record_projection(OccurrenceIdentity const& identity, std::uint64_t revision_before, std::uint64_t revision_after,
    std::string action, std::vector<std::string> decision_receipts)
{
    // Unlike a slot operation, a projection is recorded as a single event with both revisions, so
    // it needs no trace to be opened and finished.
    record(identity, TrailEvent::projection(revision_before, revision_after, std::move(action), std::move(decision_receipts)));
}

} // namespace palavo::decision_trail
