#include <palavo/acoustic_ledger/json_value.h>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <vector>

namespace palavo::ledger::json {

namespace {

constexpr std::array<std::string_view, 7> producer_names {
    "Apple", "CloudLive", "AppleDictation", "Whisper", "Lexicon", "Formatter", "ManualHuman",
};

constexpr std::array<std::string_view, 17> refuse_reason_names {
    "SealedReplay",
    "SlotAdmissionRejected",
    "AuthorityConflict",
    "BatchDuplicate",
    "EmptyLabel",
    "ReplayedRangeIdentity",
    "IntersectingPinNotExclusive",
    "ReplacedByWhisper",
    "ReplacedByCloudLive",
    "ClockLie",
    "UnrecoveredSpeech",
    "NoVoicedHopInPin",
    "SpanWithoutOwnSpeech",
    "SpanExceedsSyllableCeiling",
    "IdenticalRepeatWithoutOwnVoicedSegment",
    "ConfirmedNoSpeech",
    "NoSpeechNearSpan",
};

constexpr std::array<std::string_view, 9> no_authority_names {
    "ZeroWidth",
    "NoRange",
    "OverlapWithoutWordPins",
    "ExclusiveTailAwaitingWholeSpan",
    "LateWhisperWordSealedOwner",
    "LateCloudLiveWordSealedOwner",
    "LateAppleWordSealedOwner",
    "LateAppleWordNotCurrent",
    "NoMeasuredSpeech",
};

constexpr std::array<std::string_view, 4> silence_tokens {
    "digital_zero", "below_floor", "sound_without_speech", "energy_unmeasured",
};

constexpr std::array<std::string_view, 3> confidence_tokens {
    "whisper_token_logprob", "apple_segment_confidence", "vendor_word_probability",
};

using ::palavo::json::expected_list;
using ::palavo::json::variant_of;

template<typename T>
constexpr std::string_view integer_type()
{
    if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else
        return "i32";
}

// An integer of type T for the field `field`, its type named in errors as the type word.
template<typename T>
Result<T> integer_from(Json const& value, std::string_view field)
{
    return integer_of<T>(value, field, integer_type<T>());
}

// The fields of a record, given as an object (by key) or as an array (by
// position, every field present), each read by its type.
class Fields {
public:
    static Result<Fields> of(Json const& value, std::string_view record, std::span<std::string_view const> names,
        ::palavo::json::FieldPolicy policy = {})
    {
        return Fields(TRY(FieldReader::of(value, record, names, policy)));
    }

    Result<Json const*> required(std::size_t index) const { return m_reader.required(index); }

    template<typename T>
    Result<T> get(std::size_t index) const
    {
        // An integer's error already names its field.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
            return integer_from<T>(*TRY(m_reader.required(index)), m_reader.name(index));
        else
            return m_reader.get(index, value_of<T>);
    }

    // Absent or null is none.
    template<typename T>
    Result<std::optional<T>> optional(std::size_t index) const
    {
        auto const* field = m_reader.find(index);
        if (!field || field->is_null())
            return std::optional<T> {};
        return std::optional<T>(TRY(get<T>(index)));
    }

private:
    explicit Fields(FieldReader reader)
        : m_reader(std::move(reader))
    {
    }
    FieldReader m_reader;
};

// One-entry object {"Variant": payload}: the variant name and its payload.
Result<std::pair<std::string, Json const*>> tagged(Json const& value, std::string_view)
{
    // A variant with keys is an object whose one key names it.
    if (value.is_string())
        return err(ErrorKind::invalid_argument, "invalid type: unit variant, expected struct variant");
    if (!value.is_object())
        return invalid_type(value, "string or map");
    if (value.size() != 1)
        return err(ErrorKind::invalid_argument, "invalid value: map, expected map with a single key");
    auto it = value.begin();
    return std::pair<std::string, Json const*>(it.key(), &it.value());
}

} // namespace

Result<Json> parse_strict(std::string_view text, ::palavo::json::ReadBounds bounds)
{
    return ::palavo::json::parse_strict(text, bounds);
}

Json float_value(float value)
{
    if (!std::isfinite(value))
        return nullptr;
    return ::palavo::json::shortest_double(value);
}

Json double_value(double value)
{
    if (!std::isfinite(value))
        return nullptr;
    return value;
}

std::string dump(Json const& value, JsonStyle style)
{
    if (style == JsonStyle::compact)
        return ::palavo::json::dump_compact(value);
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// ---- Writers ----

constexpr std::array<std::string_view, 4> occurrence_identity_fields { "session", "capture_epoch", "sample_start",
    "sample_end" };

Json to_value(OccurrenceIdentity const& value)
{
    auto const& names = occurrence_identity_fields;
    Json object = Json::object();
    object[names[0]] = value.session;
    object[names[1]] = value.capture_epoch;
    object[names[2]] = value.sample_start;
    object[names[3]] = value.sample_end;
    return object;
}

Json to_value(ObservationProducer value) { return std::string(producer_name(value)); }

constexpr std::array<std::string_view, 4> observation_identity_fields { "producer", "request", "generation",
    "occurrence" };

Json to_value(ObservationIdentity const& value)
{
    auto const& names = observation_identity_fields;
    Json object = Json::object();
    object[names[0]] = to_value(value.producer);
    object[names[1]] = value.request;
    object[names[2]] = value.generation;
    object[names[3]] = to_value(value.occurrence);
    return object;
}

constexpr std::array<std::string_view, 3> word_confidence_fields { "source", "milli_value", "token_count" };

Json to_value(WordConfidence const& value)
{
    auto const& names = word_confidence_fields;
    Json object = Json::object();
    object[names[0]] = std::string(as_str(value.source));
    object[names[1]] = value.milli_value;
    object[names[2]] = value.token_count;
    return object;
}

Json to_value(std::optional<WordConfidence> const& value) { return value ? to_value(*value) : Json(nullptr); }

Json to_value(SlotWitness const& value)
{
    if (std::holds_alternative<SlotWitness::Unwitnessed>(value.value))
        return "Unwitnessed";
    if (std::holds_alternative<SlotWitness::Confirmed>(value.value))
        return "Confirmed";
    Json payload = Json::object();
    Json object = Json::object();
    if (auto const* contested = std::get_if<SlotWitness::Contested>(&value.value)) {
        payload["witness_label"] = contested->witness_label;
        payload["range"] = to_value(contested->range);
        object["Contested"] = std::move(payload);
    } else {
        payload["range"] = to_value(std::get<SlotWitness::Absent>(value.value).range);
        object["Absent"] = std::move(payload);
    }
    return object;
}

constexpr std::array<std::string_view, 8> word_slot_fields { "sample_start", "sample_end", "text", "producer",
    "observation", "witness", "confidence", "surface_rewritten" };

Json to_value(WordSlot const& value)
{
    auto const& names = word_slot_fields;
    Json object = Json::object();
    object[names[0]] = value.sample_start;
    object[names[1]] = value.sample_end;
    object[names[2]] = value.text;
    object[names[3]] = to_value(value.producer);
    object[names[4]] = to_value(value.observation);
    object[names[5]] = to_value(value.witness);
    object[names[6]] = to_value(value.confidence);
    object[names[7]] = value.surface_rewritten;
    return object;
}

Json to_value(AcousticEvidence const& value)
{
    auto optional = [](std::optional<std::uint64_t> sample) { return sample ? Json(*sample) : Json(nullptr); };
    Json object = Json::object();
    object["occurrence"] = to_value(value.occurrence);
    object["duration_ms"] = double_value(value.duration_ms);
    object["energy_integral"] = double_value(value.energy_integral);
    object["mean_rms_dbfs"] = double_value(value.mean_rms_dbfs);
    object["peak_dbfs"] = double_value(value.peak_dbfs);
    object["vad_open_sample"] = optional(value.vad_open_sample);
    object["vad_close_sample"] = optional(value.vad_close_sample);
    object["evidence_calibration_version"] = value.evidence_calibration_version;
    return object;
}

Json to_value(EnergyCalibration const& value)
{
    Json object = Json::object();
    object["version"] = value.version;
    object["min_energy_integral"] = double_value(value.min_energy_integral);
    object["min_valley_samples"] = value.min_valley_samples;
    return object;
}

constexpr std::array<std::string_view, 3> slot_target_fields { "observation", "sample_start", "sample_end" };

Json to_value(SlotTarget const& value)
{
    auto const& names = slot_target_fields;
    Json object = Json::object();
    object[names[0]] = to_value(value.observation);
    object[names[1]] = value.sample_start;
    object[names[2]] = value.sample_end;
    return object;
}

Json to_value(SilenceUnderSpan value) { return std::string(as_str(value)); }

constexpr std::array<std::string_view, 2> refuse_reason_fields { "silence", "distance_ms" };

Json to_value(RefuseReason const& value)
{
    auto const& names = refuse_reason_fields;
    if (value.code != RefuseReasonCode::NoSpeechNearSpan)
        return std::string(variant_name(value.code));
    Json payload = Json::object();
    payload[names[0]] = to_value(value.silence);
    payload[names[1]] = value.distance_ms ? Json(*value.distance_ms) : Json(nullptr);
    Json object = Json::object();
    object["NoSpeechNearSpan"] = std::move(payload);
    return object;
}

Json to_value(NoAuthorityReason value) { return std::string(variant_name(value)); }

Json to_value(MutationReceipt const& value)
{
    Json payload = Json::object();
    std::string_view name;
    std::visit(
        [&]<typename V>(V const& variant) {
            payload["occurrence"] = to_value(variant.occurrence);
            if constexpr (std::is_same_v<V, MutationReceipt::Preserve>) {
                name = "Preserve";
                payload["held_by"] = to_value(variant.held_by);
            } else if constexpr (std::is_same_v<V, MutationReceipt::Correct>) {
                name = "Correct";
                payload["from"] = to_value(variant.from);
                payload["to"] = to_value(variant.to);
            } else if constexpr (std::is_same_v<V, MutationReceipt::Insert>) {
                name = "Insert";
            } else if constexpr (std::is_same_v<V, MutationReceipt::KeepVisibleUnanchored>) {
                name = "KeepVisibleUnanchored";
                payload["label"] = variant.label;
                payload["reason"] = to_value(variant.reason);
            } else {
                name = "Refuse";
                payload["reason"] = to_value(variant.reason);
            }
        },
        value.value);
    Json object = Json::object();
    object[std::string(name)] = std::move(payload);
    return object;
}

constexpr std::array<std::string_view, 10> manual_document_revision_receipt_fields { "receipt_id", "provenance",
    "session_id", "source_revision", "revision", "source_occurrences", "source_seal_receipts", "rendered_text",
    "capture_epoch", "capture_receipt_id" };

Json to_value(ManualDocumentRevisionReceipt const& value)
{
    auto const& names = manual_document_revision_receipt_fields;
    Json object = Json::object();
    object[names[0]] = value.receipt_id;
    object[names[1]] = value.provenance;
    object[names[2]] = value.session_id;
    object[names[3]] = value.source_revision;
    object[names[4]] = value.revision;
    Json occurrences = Json::array();
    for (auto const& occurrence : value.source_occurrences)
        occurrences.push_back(to_value(occurrence));
    object[names[5]] = std::move(occurrences);
    object[names[6]] = value.source_seal_receipts;
    object[names[7]] = value.rendered_text;
    if (value.capture_epoch)
        object[names[8]] = *value.capture_epoch;
    if (value.capture_receipt_id)
        object[names[9]] = *value.capture_receipt_id;
    return object;
}

Json to_value(TailRequestIdentity const& value)
{
    Json range = Json::object();
    range["session"] = value.range.session;
    range["capture_epoch"] = value.range.capture_epoch;
    range["sample_start"] = value.range.sample_start;
    range["sample_end"] = value.range.sample_end;
    Json object = Json::object();
    object["request_id"] = value.request_id;
    object["range"] = std::move(range);
    return object;
}

namespace {

Json window_value(std::optional<SampleWindow> const& window)
{
    return window ? Json::array({ window->first, window->second }) : Json(nullptr);
}

Json text_value(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

template<typename T>
Json list_value(std::vector<T> const& items)
{
    Json list = Json::array();
    for (auto const& item : items)
        list.push_back(to_value(item));
    return list;
}

} // namespace

constexpr std::array<std::string_view, 8> source_word_fields { "lexical_position", "sample_start", "sample_end",
    "original_text", "surface", "confidence", "surface_rewritten", "decode" };

Json to_value(SourceWord const& value)
{
    auto const& names = source_word_fields;
    Json object = Json::object();
    if (value.lexical_position)
        object[names[0]] = *value.lexical_position;
    object[names[1]] = value.sample_start;
    object[names[2]] = value.sample_end;
    object[names[3]] = text_value(value.original_text);
    object[names[4]] = value.surface;
    object[names[5]] = to_value(value.confidence);
    object[names[6]] = value.surface_rewritten;
    object[names[7]] = window_value(value.decode);
    return object;
}

constexpr std::array<std::string_view, 13> word_hypothesis_fields { "producer_request", "observation", "pins",
    "targets", "decode", "original_text", "surface", "backend", "finality", "timing", "complete",
    "acoustic_boundaries_complete", "q" };

Json to_value(WordHypothesis const& value)
{
    auto const& names = word_hypothesis_fields;
    Json object = Json::object();
    object[names[0]] = value.producer_request ? to_value(*value.producer_request) : Json(nullptr);
    object[names[1]] = to_value(value.observation);
    object[names[2]] = list_value(value.pins);
    object[names[3]] = list_value(value.targets);
    object[names[4]] = window_value(value.decode);
    object[names[5]] = text_value(value.original_text);
    object[names[6]] = value.surface;
    object[names[7]] = text_value(value.backend);
    object[names[8]] = value.finality;
    object[names[9]] = value.timing;
    object[names[10]] = value.complete;
    object[names[11]] = value.acoustic_boundaries_complete;
    object[names[12]] = value.q;
    return object;
}

constexpr std::array<std::string_view, 6> word_trial_fields { "id", "owner", "targets", "source_ranges", "q",
    "fresh_decode" };

Json to_value(WordTrial const& value)
{
    auto const& names = word_trial_fields;
    Json object = Json::object();
    object[names[0]] = value.id;
    object[names[1]] = to_value(value.owner);
    object[names[2]] = list_value(value.targets);
    object[names[3]] = list_value(value.source_ranges);
    object[names[4]] = value.q;
    object[names[5]] = value.fresh_decode;
    return object;
}

constexpr std::array<std::string_view, 2> word_trial_receipt_fields { "trial", "reason" };

Json to_value(WordTrialReceipt const& value)
{
    auto const& names = word_trial_receipt_fields;
    Json object = Json::object();
    object[names[0]] = to_value(value.trial);
    object[names[1]] = value.reason;
    return object;
}

constexpr std::array<std::string_view, 10> word_choice_receipt_fields { "policy", "observation", "targets",
    "source_ranges", "candidate", "support", "selected_label", "reason", "accepted", "lexical_resolved" };

Json to_value(WordChoiceReceipt const& value)
{
    auto const& names = word_choice_receipt_fields;
    Json object = Json::object();
    object[names[0]] = value.policy;
    object[names[1]] = to_value(value.observation);
    object[names[2]] = list_value(value.targets);
    object[names[3]] = list_value(value.source_ranges);
    object[names[4]] = to_value(value.candidate);
    object[names[5]] = list_value(value.support);
    object[names[6]] = value.selected_label;
    object[names[7]] = value.reason;
    object[names[8]] = value.accepted;
    object[names[9]] = value.lexical_resolved;
    return object;
}

constexpr std::array<std::string_view, 4> word_finality_fields { "targets", "selected", "unresolved", "trial" };

Json to_value(WordFinality const& value)
{
    auto const& names = word_finality_fields;
    Json object = Json::object();
    object[names[0]] = list_value(value.targets);
    object[names[1]] = to_value(value.selected);
    object[names[2]] = value.unresolved;
    object[names[3]] = value.trial ? to_value(*value.trial) : Json(nullptr);
    return object;
}

constexpr std::array<std::string_view, 9> uncertain_span_fields { "occurrence", "slot_sample_start", "slot_sample_end", "utf16_start",
    "utf16_end", "producer", "source", "milli_value", "surface_rewritten" };

Json to_value(UncertainSpan const& value)
{
    auto const& names = uncertain_span_fields;
    Json object = Json::object();
    object[names[0]] = to_value(value.occurrence);
    object[names[1]] = value.slot_sample_start;
    object[names[2]] = value.slot_sample_end;
    object[names[3]] = value.utf16_start;
    object[names[4]] = value.utf16_end;
    object[names[5]] = to_value(value.producer);
    object[names[6]] = std::string(as_str(value.source));
    object[names[7]] = value.milli_value;
    object[names[8]] = value.surface_rewritten;
    return object;
}

// ---- Readers ----

template<>
Result<std::string> from_value<std::string>(Json const& value)
{
    return text_of(value);
}

template<>
Result<bool> from_value<bool>(Json const& value)
{
    return bool_of(value);
}

template<>
Result<OccurrenceIdentity> from_value<OccurrenceIdentity>(Json const& value)
{
    static constexpr auto const& names = occurrence_identity_fields;
    auto fields = TRY(Fields::of(value, "OccurrenceIdentity", names));
    OccurrenceIdentity occurrence;
    occurrence.session = TRY(fields.get<std::string>(0));
    occurrence.capture_epoch = TRY(fields.get<std::uint64_t>(1));
    occurrence.sample_start = TRY(fields.get<std::uint64_t>(2));
    occurrence.sample_end = TRY(fields.get<std::uint64_t>(3));
    return occurrence;
}

template<>
Result<ObservationProducer> from_value<ObservationProducer>(Json const& value)
{
    return variant_of<ObservationProducer>(value, producer_names);
}

template<>
Result<ObservationIdentity> from_value<ObservationIdentity>(Json const& value)
{
    static constexpr auto const& names = observation_identity_fields;
    auto fields = TRY(Fields::of(value, "ObservationIdentity", names));
    ObservationIdentity observation;
    observation.producer = TRY(fields.get<ObservationProducer>(0));
    observation.request = TRY(fields.get<std::uint64_t>(1));
    observation.generation = TRY(fields.get<std::uint64_t>(2));
    observation.occurrence = TRY(fields.get<OccurrenceIdentity>(3));
    return observation;
}

template<>
Result<WordConfidenceSource> from_value<WordConfidenceSource>(Json const& value)
{
    return variant_of<WordConfidenceSource>(value, confidence_tokens);
}

template<>
Result<WordConfidence> from_value<WordConfidence>(Json const& value)
{
    static constexpr auto const& names = word_confidence_fields;
    auto fields = TRY(Fields::of(value, "WordConfidence", names));
    WordConfidence confidence;
    confidence.source = TRY(fields.get<WordConfidenceSource>(0));
    confidence.milli_value = TRY(fields.get<std::int32_t>(1));
    confidence.token_count = TRY(fields.get<std::uint16_t>(2));
    return confidence;
}

template<>
Result<SlotWitness> from_value<SlotWitness>(Json const& value)
{
    static constexpr std::array<std::string_view, 4> names { "Unwitnessed", "Confirmed", "Contested", "Absent" };
    if (value.is_string()) {
        auto index = TRY(variant_of<std::size_t>(value, names));
        if (index == 0)
            return SlotWitness { SlotWitness::Unwitnessed {} };
        if (index == 1)
            return SlotWitness { SlotWitness::Confirmed {} };
        return invalid_type(value, "struct variant");
    }
    auto [name, payload] = TRY(tagged(value, "SlotWitness"));
    if (name == "Contested") {
        static constexpr std::array<std::string_view, 2> fields_names { "witness_label", "range" };
        auto fields = TRY(Fields::of(*payload, "variant SlotWitness::Contested", fields_names));
        SlotWitness::Contested contested;
        contested.witness_label = TRY(fields.get<std::string>(0));
        contested.range = TRY(fields.get<OccurrenceIdentity>(1));
        return SlotWitness { std::move(contested) };
    }
    if (name == "Absent") {
        static constexpr std::array<std::string_view, 1> fields_names { "range" };
        auto fields = TRY(Fields::of(*payload, "variant SlotWitness::Absent", fields_names));
        return SlotWitness { SlotWitness::Absent { TRY(fields.get<OccurrenceIdentity>(0)) } };
    }
    return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", name, expected_list(names));
}

template<>
Result<WordSlot> from_value<WordSlot>(Json const& value)
{
    static constexpr auto const& names = word_slot_fields;
    auto fields = TRY(Fields::of(value, "WordSlot", names));
    WordSlot slot;
    slot.sample_start = TRY(fields.get<std::uint64_t>(0));
    slot.sample_end = TRY(fields.get<std::uint64_t>(1));
    slot.text = TRY(fields.get<std::string>(2));
    slot.producer = TRY(fields.get<ObservationProducer>(3));
    slot.observation = TRY(fields.get<ObservationIdentity>(4));
    slot.witness = TRY(fields.get<SlotWitness>(5));
    slot.confidence = TRY(fields.optional<WordConfidence>(6));
    slot.surface_rewritten = TRY(fields.get<bool>(7));
    return slot;
}

template<>
Result<SlotTarget> from_value<SlotTarget>(Json const& value)
{
    static constexpr auto const& names = slot_target_fields;
    auto fields = TRY(Fields::of(value, "SlotTarget", names, { .unknown = ::palavo::json::FieldPolicy::Unknown::refuse }));
    SlotTarget target;
    target.observation = TRY(fields.get<ObservationIdentity>(0));
    target.sample_start = TRY(fields.get<std::uint64_t>(1));
    target.sample_end = TRY(fields.get<std::uint64_t>(2));
    return target;
}

template<>
Result<SilenceUnderSpan> from_value<SilenceUnderSpan>(Json const& value)
{
    return variant_of<SilenceUnderSpan>(value, silence_tokens);
}

template<>
Result<NoAuthorityReason> from_value<NoAuthorityReason>(Json const& value)
{
    return variant_of<NoAuthorityReason>(value, no_authority_names);
}

template<>
Result<RefuseReason> from_value<RefuseReason>(Json const& value)
{
    if (value.is_string()) {
        auto code = TRY(variant_of<RefuseReasonCode>(value, refuse_reason_names));
        if (code == RefuseReasonCode::NoSpeechNearSpan)
            return invalid_type(value, "struct variant RefuseReason::NoSpeechNearSpan");
        return RefuseReason(code);
    }
    auto [name, payload] = TRY(tagged(value, "RefuseReason"));
    if (name != "NoSpeechNearSpan")
        return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected `NoSpeechNearSpan`", name);
    static constexpr auto const& names = refuse_reason_fields;
    auto fields = TRY(Fields::of(*payload, "variant RefuseReason::NoSpeechNearSpan", names));
    auto silence = TRY(fields.get<SilenceUnderSpan>(0));
    auto distance = TRY(fields.optional<std::uint32_t>(1));
    return RefuseReason::no_speech_near_span(silence, distance);
}

template<>
Result<MutationReceipt> from_value<MutationReceipt>(Json const& value)
{
    auto [name, payload] = TRY(tagged(value, "MutationReceipt"));
    if (name == "Preserve") {
        static constexpr std::array<std::string_view, 2> names { "occurrence", "held_by" };
        auto fields = TRY(Fields::of(*payload, "variant MutationReceipt::Preserve", names));
        auto occurrence = TRY(fields.get<OccurrenceIdentity>(0));
        auto held_by = TRY(fields.get<ObservationProducer>(1));
        return MutationReceipt { MutationReceipt::Preserve { std::move(occurrence), std::move(held_by) } };
    }
    if (name == "Correct") {
        static constexpr std::array<std::string_view, 3> names { "occurrence", "from", "to" };
        auto fields = TRY(Fields::of(*payload, "variant MutationReceipt::Correct", names));
        MutationReceipt::Correct correct;
        correct.occurrence = TRY(fields.get<OccurrenceIdentity>(0));
        correct.from = TRY(fields.get<ObservationProducer>(1));
        correct.to = TRY(fields.get<ObservationProducer>(2));
        return MutationReceipt { std::move(correct) };
    }
    if (name == "Insert") {
        static constexpr std::array<std::string_view, 1> names { "occurrence" };
        auto fields = TRY(Fields::of(*payload, "variant MutationReceipt::Insert", names));
        return MutationReceipt { MutationReceipt::Insert { TRY(fields.get<OccurrenceIdentity>(0)) } };
    }
    if (name == "KeepVisibleUnanchored") {
        static constexpr std::array<std::string_view, 3> names { "occurrence", "label", "reason" };
        auto fields = TRY(Fields::of(*payload, "variant MutationReceipt::KeepVisibleUnanchored", names));
        MutationReceipt::KeepVisibleUnanchored kept;
        kept.occurrence = TRY(fields.get<OccurrenceIdentity>(0));
        kept.label = TRY(fields.get<std::string>(1));
        kept.reason = TRY(fields.get<NoAuthorityReason>(2));
        return MutationReceipt { std::move(kept) };
    }
    if (name == "Refuse") {
        static constexpr std::array<std::string_view, 2> names { "occurrence", "reason" };
        auto fields = TRY(Fields::of(*payload, "variant MutationReceipt::Refuse", names));
        MutationReceipt::Refuse refuse;
        refuse.occurrence = TRY(fields.get<OccurrenceIdentity>(0));
        refuse.reason = TRY(fields.get<RefuseReason>(1));
        return MutationReceipt { std::move(refuse) };
    }
    return err(ErrorKind::invalid_argument,
        "unknown variant `{}`, expected one of `Preserve`, `Correct`, `Insert`, `KeepVisibleUnanchored`, `Refuse`", name);
}

template<typename T>
Result<std::vector<T>> list_from(Json const& value)
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<T> items;
    for (auto const& item : value)
        items.push_back(TRY(from_value<T>(item)));
    return items;
}

template<>
Result<std::vector<OccurrenceIdentity>> from_value<std::vector<OccurrenceIdentity>>(Json const& value)
{
    return list_from<OccurrenceIdentity>(value);
}

template<>
Result<std::vector<std::string>> from_value<std::vector<std::string>>(Json const& value)
{
    return list_from<std::string>(value);
}

template<>
Result<ManualDocumentRevisionReceipt> from_value<ManualDocumentRevisionReceipt>(Json const& value)
{
    static constexpr auto const& names = manual_document_revision_receipt_fields;
    if (value.is_array() && value.size() == 8) {
        // The optional capture fields may be left off the end of the array form.
        Json padded = value;
        padded.push_back(nullptr);
        padded.push_back(nullptr);
        return from_value<ManualDocumentRevisionReceipt>(padded);
    }
    auto fields = TRY(Fields::of(value, "ManualDocumentRevisionReceipt", names));
    ManualDocumentRevisionReceipt receipt;
    receipt.receipt_id = TRY(fields.get<std::string>(0));
    receipt.provenance = TRY(fields.get<std::string>(1));
    receipt.session_id = TRY(fields.get<std::string>(2));
    receipt.source_revision = TRY(fields.get<std::uint64_t>(3));
    receipt.revision = TRY(fields.get<std::uint64_t>(4));
    receipt.source_occurrences = TRY(fields.get<std::vector<OccurrenceIdentity>>(5));
    receipt.source_seal_receipts = TRY(fields.get<std::vector<std::string>>(6));
    receipt.rendered_text = TRY(fields.get<std::string>(7));
    receipt.capture_epoch = TRY(fields.optional<std::uint64_t>(8));
    receipt.capture_receipt_id = TRY(fields.optional<std::string>(9));
    return receipt;
}

template<>
Result<std::vector<SlotTarget>> from_value<std::vector<SlotTarget>>(Json const& value)
{
    return list_from<SlotTarget>(value);
}

template<>
Result<std::vector<SourceWord>> from_value<std::vector<SourceWord>>(Json const& value)
{
    return list_from<SourceWord>(value);
}

template<>
Result<std::vector<WordHypothesis>> from_value<std::vector<WordHypothesis>>(Json const& value)
{
    return list_from<WordHypothesis>(value);
}

template<>
Result<SampleWindow> from_value<SampleWindow>(Json const& value)
{
    if (!value.is_array() || value.size() != 2)
        return invalid_type(value, "a tuple of size 2");
    auto start = TRY(integer_from<std::uint64_t>(value[0], "decode"));
    auto end = TRY(integer_from<std::uint64_t>(value[1], "decode"));
    return SampleWindow { start, end };
}

template<>
Result<TailRequestIdentity> from_value<TailRequestIdentity>(Json const& value)
{
    static constexpr std::array<std::string_view, 2> names { "request_id", "range" };
    static constexpr std::array<std::string_view, 4> range_names { "session", "capture_epoch", "sample_start", "sample_end" };
    auto fields = TRY(Fields::of(value, "TailRequestIdentity", names));
    TailRequestIdentity identity;
    identity.request_id = TRY(fields.get<std::uint64_t>(0));
    auto range = TRY(Fields::of(*TRY(fields.required(1)), "TailSampleRange", range_names));
    identity.range.session = TRY(with_context(range.get<std::string>(0), "range"));
    identity.range.capture_epoch = TRY(with_context(range.get<std::uint64_t>(1), "range"));
    identity.range.sample_start = TRY(with_context(range.get<std::uint64_t>(2), "range"));
    identity.range.sample_end = TRY(with_context(range.get<std::uint64_t>(3), "range"));
    return identity;
}

template<>
Result<SourceWord> from_value<SourceWord>(Json const& value)
{
    static constexpr auto const& names = source_word_fields;
    auto fields = TRY(Fields::of(value, "SourceWord", names));
    SourceWord word;
    word.lexical_position = TRY(fields.optional<std::size_t>(0));
    word.sample_start = TRY(fields.get<std::uint64_t>(1));
    word.sample_end = TRY(fields.get<std::uint64_t>(2));
    word.original_text = TRY(fields.optional<std::string>(3));
    word.surface = TRY(fields.get<std::string>(4));
    word.confidence = TRY(fields.optional<WordConfidence>(5));
    word.surface_rewritten = TRY(fields.get<bool>(6));
    word.decode = TRY(fields.optional<SampleWindow>(7));
    return word;
}

template<>
Result<WordHypothesis> from_value<WordHypothesis>(Json const& value)
{
    static constexpr auto const& names = word_hypothesis_fields;
    auto fields = TRY(Fields::of(value, "WordHypothesis", names));
    WordHypothesis hypothesis;
    hypothesis.producer_request = TRY(fields.optional<TailRequestIdentity>(0));
    hypothesis.observation = TRY(fields.get<ObservationIdentity>(1));
    hypothesis.pins = TRY(fields.get<std::vector<SourceWord>>(2));
    hypothesis.targets = TRY(fields.get<std::vector<SlotTarget>>(3));
    hypothesis.decode = TRY(fields.optional<SampleWindow>(4));
    hypothesis.original_text = TRY(fields.optional<std::string>(5));
    hypothesis.surface = TRY(fields.get<std::string>(6));
    hypothesis.backend = TRY(fields.optional<std::string>(7));
    hypothesis.finality = TRY(fields.get<std::string>(8));
    hypothesis.timing = TRY(fields.get<std::string>(9));
    hypothesis.complete = TRY(fields.get<bool>(10));
    hypothesis.acoustic_boundaries_complete = TRY(fields.get<bool>(11));
    hypothesis.q = TRY(fields.get<std::uint32_t>(12));
    return hypothesis;
}

template<>
Result<WordTrial> from_value<WordTrial>(Json const& value)
{
    static constexpr auto const& names = word_trial_fields;
    auto fields = TRY(Fields::of(value, "WordTrial", names));
    WordTrial trial;
    trial.id = TRY(fields.get<std::uint64_t>(0));
    trial.owner = TRY(fields.get<OccurrenceIdentity>(1));
    trial.targets = TRY(fields.get<std::vector<SlotTarget>>(2));
    trial.source_ranges = TRY(fields.get<std::vector<OccurrenceIdentity>>(3));
    trial.q = TRY(fields.get<std::uint32_t>(4));
    trial.fresh_decode = TRY(fields.get<bool>(5));
    return trial;
}

template<>
Result<WordTrialReceipt> from_value<WordTrialReceipt>(Json const& value)
{
    static constexpr auto const& names = word_trial_receipt_fields;
    auto fields = TRY(Fields::of(value, "WordTrialReceipt", names));
    WordTrialReceipt receipt;
    receipt.trial = TRY(fields.get<WordTrial>(0));
    receipt.reason = TRY(fields.get<std::string>(1));
    return receipt;
}

template<>
Result<WordChoiceReceipt> from_value<WordChoiceReceipt>(Json const& value)
{
    static constexpr auto const& names = word_choice_receipt_fields;
    auto fields = TRY(Fields::of(value, "WordChoiceReceipt", names));
    WordChoiceReceipt receipt;
    receipt.policy = TRY(fields.get<std::string>(0));
    receipt.observation = TRY(fields.get<ObservationIdentity>(1));
    receipt.targets = TRY(fields.get<std::vector<SlotTarget>>(2));
    receipt.source_ranges = TRY(fields.get<std::vector<OccurrenceIdentity>>(3));
    receipt.candidate = TRY(fields.get<WordHypothesis>(4));
    receipt.support = TRY(fields.get<std::vector<WordHypothesis>>(5));
    receipt.selected_label = TRY(fields.get<std::string>(6));
    receipt.reason = TRY(fields.get<std::string>(7));
    receipt.accepted = TRY(fields.get<bool>(8));
    receipt.lexical_resolved = TRY(fields.get<bool>(9));
    return receipt;
}

template<>
Result<WordFinality> from_value<WordFinality>(Json const& value)
{
    static constexpr auto const& names = word_finality_fields;
    auto fields = TRY(Fields::of(value, "WordFinality", names));
    WordFinality finality;
    finality.targets = TRY(fields.get<std::vector<SlotTarget>>(0));
    finality.selected = TRY(fields.get<WordHypothesis>(1));
    finality.unresolved = TRY(fields.get<bool>(2));
    finality.trial = TRY(fields.optional<WordTrialReceipt>(3));
    return finality;
}

template<>
Result<UncertainSpan> from_value<UncertainSpan>(Json const& value)
{
    static constexpr auto const& names = uncertain_span_fields;
    auto fields = TRY(Fields::of(value, "UncertainSpan", names));
    UncertainSpan span;
    span.occurrence = TRY(fields.get<OccurrenceIdentity>(0));
    span.slot_sample_start = TRY(fields.get<std::uint64_t>(1));
    span.slot_sample_end = TRY(fields.get<std::uint64_t>(2));
    span.utf16_start = TRY(fields.get<std::uint32_t>(3));
    span.utf16_end = TRY(fields.get<std::uint32_t>(4));
    span.producer = TRY(fields.get<ObservationProducer>(5));
    span.source = TRY(fields.get<WordConfidenceSource>(6));
    span.milli_value = TRY(fields.get<std::int32_t>(7));
    span.surface_rewritten = TRY(fields.get<bool>(8));
    return span;
}

} // namespace palavo::ledger::json

namespace palavo::ledger {

std::string_view variant_name(RefuseReasonCode code)
{
    auto index = std::size_t(code);
    return index < json::refuse_reason_names.size() ? json::refuse_reason_names[index] : std::string_view {};
}

std::string_view variant_name(NoAuthorityReason reason)
{
    auto index = std::size_t(reason);
    return index < json::no_authority_names.size() ? json::no_authority_names[index] : std::string_view {};
}

#define PALAVO_LEDGER_JSON(Type)                                                  \
    std::string to_json(Type value, JsonStyle style)                              \
    {                                                                             \
        return json::dump(json::to_value(value), style);                          \
    }

PALAVO_LEDGER_JSON(OccurrenceIdentity const&)
PALAVO_LEDGER_JSON(ObservationProducer)
PALAVO_LEDGER_JSON(ObservationIdentity const&)
PALAVO_LEDGER_JSON(WordConfidence const&)
PALAVO_LEDGER_JSON(SlotWitness const&)
PALAVO_LEDGER_JSON(WordSlot const&)
PALAVO_LEDGER_JSON(SlotTarget const&)
PALAVO_LEDGER_JSON(AcousticEvidence const&)
PALAVO_LEDGER_JSON(EnergyCalibration const&)
PALAVO_LEDGER_JSON(RefuseReason const&)
PALAVO_LEDGER_JSON(NoAuthorityReason)
PALAVO_LEDGER_JSON(SilenceUnderSpan)
PALAVO_LEDGER_JSON(MutationReceipt const&)
PALAVO_LEDGER_JSON(ManualDocumentRevisionReceipt const&)
PALAVO_LEDGER_JSON(TailRequestIdentity const&)
PALAVO_LEDGER_JSON(SourceWord const&)
PALAVO_LEDGER_JSON(WordHypothesis const&)
PALAVO_LEDGER_JSON(WordTrial const&)
PALAVO_LEDGER_JSON(WordTrialReceipt const&)
PALAVO_LEDGER_JSON(WordChoiceReceipt const&)
PALAVO_LEDGER_JSON(WordFinality const&)

#undef PALAVO_LEDGER_JSON

template<typename T>
Result<T> from_json(std::string_view text)
{
    auto value = TRY(json::parse_strict(text));
    return json::from_value<T>(value);
}

template Result<OccurrenceIdentity> from_json<OccurrenceIdentity>(std::string_view);
template Result<ObservationProducer> from_json<ObservationProducer>(std::string_view);
template Result<ObservationIdentity> from_json<ObservationIdentity>(std::string_view);
template Result<WordConfidence> from_json<WordConfidence>(std::string_view);
template Result<SlotWitness> from_json<SlotWitness>(std::string_view);
template Result<WordSlot> from_json<WordSlot>(std::string_view);
template Result<SlotTarget> from_json<SlotTarget>(std::string_view);
template Result<RefuseReason> from_json<RefuseReason>(std::string_view);
template Result<NoAuthorityReason> from_json<NoAuthorityReason>(std::string_view);
template Result<SilenceUnderSpan> from_json<SilenceUnderSpan>(std::string_view);
template Result<MutationReceipt> from_json<MutationReceipt>(std::string_view);
template Result<ManualDocumentRevisionReceipt> from_json<ManualDocumentRevisionReceipt>(std::string_view);
template Result<TailRequestIdentity> from_json<TailRequestIdentity>(std::string_view);
template Result<SourceWord> from_json<SourceWord>(std::string_view);
template Result<WordHypothesis> from_json<WordHypothesis>(std::string_view);
template Result<WordTrial> from_json<WordTrial>(std::string_view);
template Result<WordTrialReceipt> from_json<WordTrialReceipt>(std::string_view);
template Result<WordChoiceReceipt> from_json<WordChoiceReceipt>(std::string_view);
template Result<WordFinality> from_json<WordFinality>(std::string_view);

} // namespace palavo::ledger
