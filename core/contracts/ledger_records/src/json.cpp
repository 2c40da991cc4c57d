/*
 * Converts ledger records to JSON and back. Plain records are described once by their field list,
 * which serves both writing and reading; types with variants have a to_value and a from_value
 * written by hand, and the two must agree on names and fields. to_json builds a value through
 * to_value and then dumps it, while from_json parses strictly and hands the value to from_value.
 * Readers stop at the first error and pass it up through TRY, so a caller gets either a complete
 * record or an error.
 */
#include <palavo/acoustic_ledger/json_value.h>

#include <palavo/base/json_record.h>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <span>
#include <vector>

namespace palavo::ledger::json {

namespace {

// The position of a name is the number of its enumerator, so the order must follow
// ObservationProducer. The spellings must equal those of producer_name, which the writer uses, or
// written producers could not be read back.
constexpr std::array<std::string_view, 7> producer_names {
    "Apple", "CloudLive", "AppleDictation", "Whisper", "Lexicon", "Formatter", "ManualHuman",
};

// Indexed by RefuseReasonCode and used in both directions: variant_name looks names up here for
// writing, and the reader searches the same table. Inserting or moving an entry without the same
// change in the enum would rename every reason after it.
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

// Indexed by NoAuthorityReason and shared by variant_name and the reader in the same way, so its
// order is bound to that enum.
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

using ::palavo::json::expected_list;
using ::palavo::json::variant_of;

// An integer of type T for the field `field`, its type named in errors as the type word.
template<typename T>
Result<T> integer_from(Json const& value, std::string_view field)
{
    return integer_of<T>(value, field, ::palavo::json::integer_word<T>());
}

// The fields of a record, given as an object (by key) or as an array (by
// position, every field present), each read by its type.
class Fields {
public:
    // The order of `names` fixes the index that get, required and optional take, and the position
    // of each field in the array form. The callers below pass static tables, so the span remains
    // valid as long as the reader.
    static Result<Fields> of(Json const& value, std::string_view record, std::span<std::string_view const> names,
        ::palavo::json::FieldPolicy policy = {})
    {
        return Fields(TRY(FieldReader::of(value, record, names, policy)));
    }

    // Gives the raw value of a field, for a nested object that the caller opens with its own
    // Fields.
    Result<Json const*> required(std::size_t index) const { return m_reader.required(index); }

    // bool counts as an integral type in C++, so it is ruled out explicitly and read through
    // value_of like the other types.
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
        // Only an absent or null field gives none. A field that is present with the wrong type is
        // still an error, since it goes through get.
        auto const* field = m_reader.find(index);
        if (!field || field->is_null())
            return std::optional<T> {};
        return std::optional<T>(TRY(get<T>(index)));
    }

private:
    // Private, so that a Fields can be made only through of, after the value's shape was accepted.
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
    // Strings were refused above with their own message, so this covers numbers, booleans, arrays
    // and null.
    if (!value.is_object())
        return invalid_type(value, "string or map");
    // The single key selects the variant; an empty object would select none, and two keys would
    // leave the choice open.
    if (value.size() != 1)
        return err(ErrorKind::invalid_argument, "invalid value: map, expected map with a single key");
    auto it = value.begin();
    // The name is copied, but the payload points into `value`, which must stay alive while the
    // payload is read.
    return std::pair<std::string, Json const*>(it.key(), &it.value());
}

} // namespace

} // namespace palavo::ledger::json

namespace palavo::json {

using ledger::AcousticEvidence;
using ledger::EnergyCalibration;
using ledger::ManualDocumentRevisionReceipt;
using ledger::ObservationIdentity;
using ledger::ObservationProducer;
using ledger::OccurrenceIdentity;
using ledger::SlotTarget;
using ledger::SourceWord;
using ledger::UncertainSpan;
using ledger::WordChoiceReceipt;
using ledger::WordConfidence;
using ledger::WordConfidenceSource;
using ledger::WordFinality;
using ledger::WordHypothesis;
using ledger::WordSlot;
using ledger::WordTrial;
using ledger::WordTrialReceipt;

namespace {

// Ledger records take the array form too; an integer's error names its field and width.
constexpr FieldPolicy ledger_fields { .errors = FieldPolicy::Errors::integers_in_text };

// Binds the enum to its table for the record descriptions below, where fields of this type are
// written as pairs with `producer`.
constexpr auto producer = named<ObservationProducer>(ledger::json::producer_names);
// Uses the table in the words header, so sources appear in snake_case while producers keep their
// capitalised names.
constexpr auto confidence_source = named<WordConfidenceSource>(ledger::word_confidence_source_names);

// A sample window as the array of its two ends.
struct Window : ledger::json::WindowWriter {
    // Accepts an array of exactly two entries. Both ends are read under the field name "decode",
    // the one field of SourceWord and WordHypothesis that uses this reader.
    Result<ledger::SampleWindow> read(Json const& value, std::string_view) const
    {
        if (!value.is_array() || value.size() != 2)
            return invalid_type(value, "a tuple of size 2");
        auto start = TRY(integer_of<std::uint64_t>(value[0], "decode", "u64"));
        auto end = TRY(integer_of<std::uint64_t>(value[1], "decode", "u64"));
        return ledger::SampleWindow { start, end };
    }
};

// A level or amount the ledger could not measure is written as null (JSON
// has no infinity); it reads back as silence.
struct Measured : Value<double> {
    // Only null becomes minus infinity; any other value must read as a double, and a failure there
    // names the field.
    Result<double> read(Json const& value, std::string_view field) const
    {
        return value.is_null() ? -std::numeric_limits<double>::infinity() : Value<double>::read(value, field);
    }
};

} // namespace

// In each description the members give the keys, and their order gives the positions of the array
// form, so reordering them changes how arrays are read. A member in parentheses carries its own
// reader and writer, or a rule about its presence. SlotTarget has its own policy: it refuses
// unknown fields while reporting errors in the style of the other records.
PALAVO_JSON_RECORD(OccurrenceIdentity, ledger_fields, session, capture_epoch, sample_start, sample_end)

PALAVO_JSON_RECORD(ObservationIdentity, ledger_fields, (producer, producer), request, generation, occurrence)

PALAVO_JSON_RECORD(WordConfidence, ledger_fields, (source, confidence_source), milli_value, token_count)

PALAVO_JSON_RECORD(WordSlot, ledger_fields, sample_start, sample_end, text, (producer, producer), observation,
    (witness, ledger::json::RecordValue<ledger::SlotWitness> {}), confidence, surface_rewritten)

PALAVO_JSON_RECORD(SlotTarget, (FieldPolicy { .unknown = FieldPolicy::Unknown::refuse, .errors = ledger_fields.errors }),
    observation, sample_start, sample_end)

PALAVO_JSON_RECORD(ManualDocumentRevisionReceipt, ledger_fields, receipt_id, provenance, session_id, source_revision, revision,
    source_occurrences, source_seal_receipts, rendered_text, (capture_epoch, Presence::omit_empty),
    (capture_receipt_id, Presence::omit_empty))

PALAVO_JSON_RECORD(SourceWord, ledger_fields, (lexical_position, Presence::omit_empty), sample_start, sample_end, original_text,
    surface, confidence, surface_rewritten, (decode, Window {}))

PALAVO_JSON_RECORD(WordHypothesis, ledger_fields, (producer_request, ledger::json::RecordValue<ledger::TailRequestIdentity> {}),
    observation, pins, targets, (decode, Window {}), original_text, surface, backend, finality, timing, complete,
    acoustic_boundaries_complete, q)

PALAVO_JSON_RECORD(WordTrial, ledger_fields, id, owner, targets, source_ranges, q, fresh_decode)

PALAVO_JSON_RECORD(WordTrialReceipt, ledger_fields, trial, reason)

PALAVO_JSON_RECORD(WordChoiceReceipt, ledger_fields, policy, observation, targets, source_ranges, candidate, support,
    selected_label, reason, accepted, lexical_resolved)

PALAVO_JSON_RECORD(WordFinality, ledger_fields, targets, selected, unresolved, trial)

PALAVO_JSON_RECORD(AcousticEvidence, ledger_fields, occurrence, (duration_ms, Measured {}), (energy_integral, Measured {}),
    (mean_rms_dbfs, Measured {}), (peak_dbfs, Measured {}), vad_open_sample, vad_close_sample, evidence_calibration_version)

PALAVO_JSON_RECORD(EnergyCalibration, ledger_fields, version, (min_energy_integral, Measured {}), min_valley_samples)

PALAVO_JSON_RECORD(UncertainSpan, ledger_fields, occurrence, slot_sample_start, slot_sample_end, utf16_start, utf16_end,
    (producer, producer), (source, confidence_source), milli_value, surface_rewritten)

} // namespace palavo::json

namespace palavo::ledger::json {

Result<Json> parse_strict(std::string_view text, ::palavo::json::ReadBounds bounds)
{
    return ::palavo::json::parse_strict(text, bounds);
}

// JSON has no notation for infinity or NaN, so both become null. A float widened plainly to double
// would show digits it never had: 0.1f would print as 0.10000000149011612.
Json float_value(float value)
{
    if (!std::isfinite(value))
        return nullptr;
    return ::palavo::json::shortest_double(value);
}

// The null is placed in the value itself, so code that inspects the tree before it is dumped sees
// null too.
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
    // Indents by two spaces and leaves non-ASCII text unescaped. Invalid UTF-8 is written as the
    // replacement character; with the library's default handler the dump would throw instead.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The records described once above: their values are the one writer's and the one reader's.
#define PALAVO_LEDGER_DESCRIBED(Type)                    \
    Json to_value(Type const& value)                     \
    {                                                    \
        return ::palavo::json::write_record(value);      \
    }                                                    \
    template<>                                           \
    Result<Type> from_value<Type>(Json const& value)     \
    {                                                    \
        return ::palavo::json::read_record<Type>(value); \
    }

// Each line defines both directions for one type, so what is written and what is read come from
// the same field list. ManualDocumentRevisionReceipt is described above but not listed here,
// because its reader first has to pad short arrays.
PALAVO_LEDGER_DESCRIBED(OccurrenceIdentity)
PALAVO_LEDGER_DESCRIBED(ObservationIdentity)
PALAVO_LEDGER_DESCRIBED(WordConfidence)
PALAVO_LEDGER_DESCRIBED(WordSlot)
PALAVO_LEDGER_DESCRIBED(SlotTarget)
PALAVO_LEDGER_DESCRIBED(AcousticEvidence)
PALAVO_LEDGER_DESCRIBED(EnergyCalibration)
PALAVO_LEDGER_DESCRIBED(SourceWord)
PALAVO_LEDGER_DESCRIBED(WordHypothesis)
PALAVO_LEDGER_DESCRIBED(WordTrial)
PALAVO_LEDGER_DESCRIBED(WordTrialReceipt)
PALAVO_LEDGER_DESCRIBED(WordChoiceReceipt)
PALAVO_LEDGER_DESCRIBED(WordFinality)
PALAVO_LEDGER_DESCRIBED(UncertainSpan)

#undef PALAVO_LEDGER_DESCRIBED

// ---- Writers ----

Json to_value(ObservationProducer value) { return std::string(producer_name(value)); }

// No confidence is written as an explicit null rather than left to the caller to omit.
Json to_value(std::optional<WordConfidence> const& value) { return value ? to_value(*value) : Json(nullptr); }

Json to_value(SlotWitness const& value)
{
    // States without data are written as plain strings, and those with data as an object with one
    // key, as in {"Absent": {"range": ...}}. The reader tells the two forms apart by whether the
    // value is a string.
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
        // The three tests above leave only Absent. A new alternative added to the variant would
        // reach this std::get and throw.
        payload["range"] = to_value(std::get<SlotWitness::Absent>(value.value).range);
        object["Absent"] = std::move(payload);
    }
    return object;
}

Json to_value(SilenceUnderSpan value) { return std::string(as_str(value)); }

// Shared by the writer and the reader of RefuseReason. The order matters to both: entry 0 is the
// silence and entry 1 the distance.
constexpr std::array<std::string_view, 2> refuse_reason_fields { "silence", "distance_ms" };

Json to_value(RefuseReason const& value)
{
    auto const& names = refuse_reason_fields;
    // NoSpeechNearSpan is the one reason that carries data; the others are written as their name
    // alone.
    if (value.code != RefuseReasonCode::NoSpeechNearSpan)
        return std::string(variant_name(value.code));
    Json payload = Json::object();
    payload[names[0]] = to_value(value.silence);
    // The key is written even without a distance. The reader takes null as none, so the value
    // survives a round trip.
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
    // The visitor fills the payload and the variant's name together. The name is a view of a
    // string literal, so it is still valid after the visit, when it becomes the outer key.
    std::visit(
        [&]<typename V>(V const& variant) {
            // Written before the branches because all the alternatives have an occurrence.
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
                // The last branch takes whatever the others left, which is Refuse. A new
                // alternative that also has a reason would compile and be written under this name,
                // so it needs a branch of its own.
                name = "Refuse";
                payload["reason"] = to_value(variant.reason);
            }
        },
        value.value);
    Json object = Json::object();
    // Gives the form {"Insert": {"occurrence": ...}}, the one-key object that tagged expects.
    object[std::string(name)] = std::move(payload);
    return object;
}

Json to_value(ManualDocumentRevisionReceipt const& value)
{
    return ::palavo::json::write_record(value);
}

Json to_value(TailRequestIdentity const& value)
{
    // Written key by key; the reader below repeats the same four names in range_names, so a change
    // here must be made there too.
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
Result<ObservationProducer> from_value<ObservationProducer>(Json const& value)
{
    // The table position found for the name becomes the enumerator, which is why the table follows
    // the enum's order.
    return variant_of<ObservationProducer>(value, producer_names);
}

template<>
Result<SlotWitness> from_value<SlotWitness>(Json const& value)
{
    // The order is relied on below, where index 0 and index 1 are the two states without data. The
    // table also supplies the list of expected names for the error.
    static constexpr std::array<std::string_view, 4> names { "Unwitnessed", "Confirmed", "Contested", "Absent" };
    if (value.is_string()) {
        auto index = TRY(variant_of<std::size_t>(value, names));
        if (index == 0)
            return SlotWitness { SlotWitness::Unwitnessed {} };
        if (index == 1)
            return SlotWitness { SlotWitness::Confirmed {} };
        // The bare strings "Contested" and "Absent" end here: the names are known, but these
        // states need a payload that a string cannot carry.
        return invalid_type(value, "struct variant");
    }
    // From here on the value must be an object with one key, whose payload is read by that
    // variant's own fields.
    auto [name, payload] = TRY(tagged(value, "SlotWitness"));
    if (name == "Contested") {
        // Must match the keys the writer puts in the payload; the indexes passed to get refer to
        // this order.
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
    // An object that names Unwitnessed or Confirmed also lands here, since those two are accepted
    // only as strings.
    return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", name, expected_list(names));
}

template<>
Result<SilenceUnderSpan> from_value<SilenceUnderSpan>(Json const& value)
{
    return variant_of<SilenceUnderSpan>(value, silence_under_span_names);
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
        // This reason needs its silence, so the bare name is refused even though the table
        // contains it.
        if (code == RefuseReasonCode::NoSpeechNearSpan)
            return invalid_type(value, "struct variant RefuseReason::NoSpeechNearSpan");
        return RefuseReason(code);
    }
    auto [name, payload] = TRY(tagged(value, "RefuseReason"));
    // The other reasons are accepted only as strings, so in object form this is the single valid
    // key.
    if (name != "NoSpeechNearSpan")
        return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected `NoSpeechNearSpan`", name);
    static constexpr auto const& names = refuse_reason_fields;
    auto fields = TRY(Fields::of(*payload, "variant RefuseReason::NoSpeechNearSpan", names));
    auto silence = TRY(fields.get<SilenceUnderSpan>(0));
    // In the object form the distance may be null or missing altogether, while the silence is
    // required.
    auto distance = TRY(fields.optional<std::uint32_t>(1));
    return RefuseReason::no_speech_near_span(silence, distance);
}

template<>
Result<MutationReceipt> from_value<MutationReceipt>(Json const& value)
{
    // Every variant of a receipt carries data, so a plain string is refused here with the error
    // tagged gives for one.
    auto [name, payload] = TRY(tagged(value, "MutationReceipt"));
    if (name == "Preserve") {
        // Each branch lists its fields in the order of the indexes it reads. In the array form
        // that order is the only thing that tells the fields apart.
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
        // `from` and `to` have the same type, so a swapped index would read without an error and
        // reverse the correction.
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
        // Read by name from the table of NoAuthorityReason; an unknown name fails the whole
        // receipt.
        kept.reason = TRY(fields.get<NoAuthorityReason>(2));
        return MutationReceipt { std::move(kept) };
    }
    if (name == "Refuse") {
        static constexpr std::array<std::string_view, 2> names { "occurrence", "reason" };
        auto fields = TRY(Fields::of(*payload, "variant MutationReceipt::Refuse", names));
        MutationReceipt::Refuse refuse;
        refuse.occurrence = TRY(fields.get<OccurrenceIdentity>(0));
        // The reason may itself be a string or a one-key object; its own reader settles which, so
        // Refuse is the one variant with a second tagged level.
        refuse.reason = TRY(fields.get<RefuseReason>(1));
        return MutationReceipt { std::move(refuse) };
    }
    // Reached when the single key names none of the five variants. The list in the message is
    // written out by hand and has to follow the branches above.
    return err(ErrorKind::invalid_argument,
        "unknown variant `{}`, expected one of `Preserve`, `Correct`, `Insert`, `KeepVisibleUnanchored`, `Refuse`", name);
}

template<>
Result<ManualDocumentRevisionReceipt> from_value<ManualDocumentRevisionReceipt>(Json const& value)
{
    // Eight is the number of fields before the two optional ones at the end of the record's
    // description, so the test must change if a field is added. An array of nine entries is not
    // padded and goes to the reader as it is.
    if (value.is_array() && value.size() == 8) {
        // The optional capture fields may be left off the end of the array form.
        Json padded = value;
        // Works on a copy because the input is const. Two nulls bring the array to ten entries, so
        // the call below skips this branch and the recursion goes one level deep.
        padded.push_back(nullptr);
        padded.push_back(nullptr);
        return from_value<ManualDocumentRevisionReceipt>(padded);
    }
    return ::palavo::json::read_record<ManualDocumentRevisionReceipt>(value);
}

template<>
Result<TailRequestIdentity> from_value<TailRequestIdentity>(Json const& value)
{
    static constexpr std::array<std::string_view, 2> names { "request_id", "range" };
    // The same keys, in the same order, as the writer of this type uses for the nested range.
    static constexpr std::array<std::string_view, 4> range_names { "session", "capture_epoch", "sample_start", "sample_end" };
    auto fields = TRY(Fields::of(value, "TailRequestIdentity", names));
    TailRequestIdentity identity;
    identity.request_id = TRY(fields.get<std::uint64_t>(0));
    // The range is opened as a record of its own, so it too may come as an object or as an array
    // of four.
    auto range = TRY(Fields::of(*TRY(fields.required(1)), "TailSampleRange", range_names));
    // The context marks an error as lying inside the range; without it, a bad "session" would read
    // as if it were a field of the outer record.
    identity.range.session = TRY(with_context(range.get<std::string>(0), "range"));
    identity.range.capture_epoch = TRY(with_context(range.get<std::uint64_t>(1), "range"));
    identity.range.sample_start = TRY(with_context(range.get<std::uint64_t>(2), "range"));
    identity.range.sample_end = TRY(with_context(range.get<std::uint64_t>(3), "range"));
    return identity;
}

} // namespace palavo::ledger::json

namespace palavo::ledger {

std::string_view variant_name(RefuseReasonCode code)
{
    auto index = std::size_t(code);
    // A code beyond the table gives an empty view instead of reading past the end.
    return index < json::refuse_reason_names.size() ? json::refuse_reason_names[index] : std::string_view {};
}

std::string_view variant_name(NoAuthorityReason reason)
{
    auto index = std::size_t(reason);
    // The same guard as above, for the authority reasons.
    return index < json::no_authority_names.size() ? json::no_authority_names[index] : std::string_view {};
}

// The parameter is taken exactly as the list spells it, so enums are passed by value and records
// by const reference. A listed type needs a matching to_value.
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
    // Text that fails the strict parse returns its error here, before any record reader runs.
    auto value = TRY(json::parse_strict(text));
    return json::from_value<T>(value);
}

// The template's body is in this source file, so a type can be read elsewhere only if it is
// instantiated here; leaving one out shows up as a link error. AcousticEvidence and
// EnergyCalibration can be written with to_json but are not in this list.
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
