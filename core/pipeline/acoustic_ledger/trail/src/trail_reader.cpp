#include <palavo/decision_trail/trail_reader.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json_position.h>
#include <palavo/acoustic_ledger/recovery_diagnostics_json.h>

namespace palavo::decision_trail {

namespace {

using ledger::json::Json;
using ledger::json::value_of;
using palavo::json::FieldReader;
namespace pj = palavo::json;

constexpr std::size_t trail_max_depth = 128;

// The innermost value whose reader failed, for the position of the message.
// Set once per failing line by the deepest reader that saw the failure.
thread_local Json const* t_failed = nullptr;

template<typename T>
Result<T> mark(Json const& node, Result<T> result)
{
    if (!result && !t_failed)
        t_failed = &node;
    return result;
}

constexpr std::array<std::string_view, 17> kind_names { "recovery_required", "coverage_diagnostics", "decode_skipped_no_speech",
    "decode_work", "occurrence_sealed", "word_trial_opened", "word_trial_closed", "start", "qualification", "decision",
    "decision_effects", "checkpoint", "slot_start", "slot_end", "frontier", "projection", "end" };

// The fields of one record (an object, or an array of its values in key
// order), read by type; integer errors name their field.
class Record {
public:
    static Result<Record> of(Json const& value, std::string_view name, std::span<std::string_view const> keys, bool array_form = true)
    {
        return Record(TRY(FieldReader::of(value, name, keys, { .array_form = array_form, .index_once = true })));
    }

    Result<Json const*> required(std::size_t i) const { return m_reader.required(i); }
    Json const* present(std::size_t i) const { return m_reader.present(i); }

    Result<std::uint64_t> u64(std::size_t i) const { return number<std::uint64_t>(*TRY(required(i)), i); }
    Result<std::optional<std::uint64_t>> optional_u64(std::size_t i) const { return optional_number<std::uint64_t>(i); }
    Result<std::optional<std::uint32_t>> optional_u32(std::size_t i) const { return optional_number<std::uint32_t>(i); }
    Result<std::string> text(std::size_t i) const { return m_reader.get(i, pj::text_of); }
    Result<std::optional<std::string>> optional_text(std::size_t i) const { return m_reader.optional(i, pj::text_of); }
    Result<bool> flag(std::size_t i) const { return m_reader.get(i, pj::bool_of); }
    Result<bool> optional_flag(std::size_t i) const
    {
        auto read = TRY(m_reader.optional(i, pj::bool_of));
        return read.value_or(false);
    }

    template<typename Read>
    auto get(std::size_t i, Read&& read) const
    {
        return m_reader.get(i, std::forward<Read>(read));
    }
    template<typename Read>
    auto optional(std::size_t i, Read&& read) const
    {
        return m_reader.optional(i, std::forward<Read>(read));
    }
    template<typename T>
    Result<T> value(std::size_t i) const
    {
        return m_reader.get(i, value_of<T>);
    }
    template<typename T>
    Result<std::optional<T>> optional_value(std::size_t i) const
    {
        return m_reader.optional(i, value_of<T>);
    }
    // A list of ledger values; a missing optional list is empty.
    template<typename T>
    Result<std::vector<T>> values(std::size_t i) const
    {
        return m_reader.get(i, pj::list_of(value_of<T>));
    }
    template<typename T>
    Result<std::vector<T>> optional_values(std::size_t i) const
    {
        auto read = TRY(m_reader.optional(i, pj::list_of(value_of<T>)));
        return read ? std::move(*read) : std::vector<T> {};
    }

private:
    explicit Record(FieldReader reader)
        : m_reader(std::move(reader))
    {
    }
    template<typename T>
    Result<T> number(Json const& value, std::size_t i) const
    {
        return pj::integer_of<T>(value, m_reader.name(i), sizeof(T) == 8 ? "u64" : "u32");
    }
    template<typename T>
    Result<std::optional<T>> optional_number(std::size_t i) const
    {
        auto const* field = present(i);
        if (!field)
            return std::optional<T> {};
        return std::optional<T>(TRY(number<T>(*field, i)));
    }

    FieldReader m_reader;
};

// An internally tagged variant's position: its name, or its index as an
// unsigned integer.
Result<std::size_t> tag_index(Json const& tag, std::span<std::string_view const> names)
{
    if (tag.is_number_unsigned()) {
        auto const index = tag.get<std::uint64_t>();
        if (index >= names.size())
            return err(ErrorKind::invalid_argument, "invalid value: integer `{}`, expected variant index 0 <= i < {}", index, names.size());
        return std::size_t(index);
    }
    if (!tag.is_string())
        return pj::invalid_type(tag, "variant identifier");
    auto const& name = tag.get_ref<std::string const&>();
    auto found = std::ranges::find(names, std::string_view(name));
    if (found == names.end())
        return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", name, pj::expected_list(names));
    return std::size_t(found - names.begin());
}

Result<std::size_t> read_tag(Json const& value, std::string_view tag_key, std::span<std::string_view const> names)
{
    if (!value.is_object())
        return pj::invalid_type(value, "internally tagged enum");
    auto const found = value.find(std::string(tag_key));
    if (found == value.end())
        return err(ErrorKind::invalid_argument, "missing field `{}`", tag_key);
    return mark(*found, tag_index(*found, names));
}

// A snake_case token of the ledger, matched against every value of E.
template<typename E, std::size_t N, typename Token>
Result<E> token_value(Json const& value, Token token)
{
    static auto const names = [&] {
        std::array<std::string_view, N> out {};
        for (std::size_t i = 0; i < N; ++i)
            out[i] = token(E(i));
        return out;
    }();
    return E(TRY(pj::variant_index(value, names)));
}

// ---- Ledger records the ledger's own readers do not cover ----

Result<double> measured(Json const& value)
{
    // The writer leaves a non-finite level (silence: minus infinity) as null.
    if (value.is_null())
        return -std::numeric_limits<double>::infinity();
    return pj::f64_of(value);
}

Result<AcousticEvidence> acoustic_evidence(Json const& value)
{
    static constexpr std::array<std::string_view, 8> keys { "occurrence", "duration_ms", "energy_integral", "mean_rms_dbfs", "peak_dbfs",
        "vad_open_sample", "vad_close_sample", "evidence_calibration_version" };
    auto r = TRY(mark(value, Record::of(value, "AcousticEvidence", keys)));
    auto read = [&]() -> Result<AcousticEvidence> {
        AcousticEvidence out;
        out.occurrence = TRY(r.value<OccurrenceIdentity>(0));
        out.duration_ms = TRY(r.get(1, measured));
        out.energy_integral = TRY(r.get(2, measured));
        out.mean_rms_dbfs = TRY(r.get(3, measured));
        out.peak_dbfs = TRY(r.get(4, measured));
        out.vad_open_sample = TRY(r.optional_u64(5));
        out.vad_close_sample = TRY(r.optional_u64(6));
        out.evidence_calibration_version = TRY(r.text(7));
        return out;
    };
    return mark(value, read());
}

Result<EnergyCalibration> energy_calibration(Json const& value)
{
    static constexpr std::array<std::string_view, 3> keys { "version", "min_energy_integral", "min_valley_samples" };
    auto r = TRY(mark(value, Record::of(value, "EnergyCalibration", keys)));
    auto read = [&]() -> Result<EnergyCalibration> {
        EnergyCalibration out;
        out.version = TRY(r.text(0));
        out.min_energy_integral = TRY(r.get(1, measured));
        out.min_valley_samples = TRY(r.u64(2));
        return out;
    };
    return mark(value, read());
}

// A word trial as `word_trial_opened` carries it: `fresh_decode` may be left out.
Result<WordTrial> word_trial(Json const& value)
{
    static constexpr std::array<std::string_view, 6> keys { "id", "owner", "targets", "source_ranges", "q", "fresh_decode" };
    auto r = TRY(mark(value, Record::of(value, "WordTrial", keys)));
    auto read = [&]() -> Result<WordTrial> {
        WordTrial out;
        out.id = TRY(r.u64(0));
        out.owner = TRY(r.value<OccurrenceIdentity>(1));
        out.targets = TRY(r.values<SlotTarget>(2));
        out.source_ranges = TRY(r.values<OccurrenceIdentity>(3));
        out.q = static_cast<std::uint32_t>(TRY(r.get(4, pj::integer<std::uint32_t>("q"))));
        out.fresh_decode = TRY(r.optional_flag(5));
        return out;
    };
    return mark(value, read());
}

// ---- Trail records ----

template<typename T, typename Read>
auto listed(Read read)
{
    return [read](Json const& value) -> Result<std::vector<T>> {
        if (!value.is_array())
            return mark(value, Result<std::vector<T>>(pj::invalid_type(value, "a sequence")));
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value)
            out.push_back(TRY(read(element)));
        return out;
    };
}

Result<TrailWordPin> word_pin(Json const& value)
{
    static constexpr std::array<std::string_view, 7> keys { "sample_start", "sample_end", "text", "confidence", "surface_rewritten",
        "decode_sample_start", "decode_sample_end" };
    auto r = TRY(mark(value, Record::of(value, "TrailWordPin", keys)));
    auto read = [&]() -> Result<TrailWordPin> {
        TrailWordPin out;
        out.sample_start = TRY(r.u64(0));
        out.sample_end = TRY(r.u64(1));
        out.text = TRY(r.text(2));
        out.confidence = TRY(r.optional_value<WordConfidence>(3));
        out.surface_rewritten = TRY(r.flag(4));
        out.decode_sample_start = TRY(r.optional_u64(5));
        out.decode_sample_end = TRY(r.optional_u64(6));
        return out;
    };
    return mark(value, read());
}

Result<TrailSlotTarget> slot_target(Json const& value)
{
    static constexpr std::array<std::string_view, 3> keys { "observation", "sample_start", "sample_end" };
    auto r = TRY(mark(value, Record::of(value, "TrailSlotTarget", keys)));
    auto read = [&]() -> Result<TrailSlotTarget> {
        TrailSlotTarget out;
        out.observation = TRY(r.value<ObservationIdentity>(0));
        out.sample_start = TRY(r.u64(1));
        out.sample_end = TRY(r.u64(2));
        return out;
    };
    return mark(value, read());
}

Result<SlotTarget> ledger_target(Json const& value) { return TRY(slot_target(value)).target(); }

Result<TrailDictionaryRule> dictionary_rule(Json const& value)
{
    static constexpr std::array<std::string_view, 3> keys { "id", "input", "canonical" };
    auto r = TRY(mark(value, Record::of(value, "TrailDictionaryRule", keys)));
    auto read = [&]() -> Result<TrailDictionaryRule> {
        TrailDictionaryRule out;
        out.id = TRY(r.text(0));
        out.input = TRY(r.get(1, pj::list_of(pj::text_of)));
        out.canonical = TRY(r.text(2));
        return out;
    };
    return mark(value, read());
}

Result<TrailDictionaryRewrite> dictionary_rewrite(Json const& value)
{
    static constexpr std::array<std::string_view, 2> keys { "target", "rule" };
    auto r = TRY(mark(value, Record::of(value, "TrailDictionaryRewrite", keys)));
    auto read = [&]() -> Result<TrailDictionaryRewrite> {
        auto target = TRY(r.get(0, slot_target));
        auto rule = TRY(r.get(1, dictionary_rule));
        return TrailDictionaryRewrite { std::move(target), std::move(rule) };
    };
    return mark(value, read());
}

Result<TrailSlotInput> slot_input(Json const& value)
{
    static constexpr std::array<std::string_view, 4> names { "words", "rewrite", "merge", "split" };
    auto const index = TRY(mark(value, read_tag(value, "operation", names)));
    auto read = [&]() -> Result<TrailSlotInput> {
        TrailSlotInput out;
        out.operation = TrailSlotInput::Operation(index);
        switch (out.operation) {
        case TrailSlotInput::Operation::Words: {
            static constexpr std::array<std::string_view, 1> keys { "words" };
            auto r = TRY(Record::of(value, "TrailSlotInput::Words", keys, false));
            out.words = TRY(r.get(0, listed<TrailWordPin>(word_pin)));
            break;
        }
        case TrailSlotInput::Operation::Rewrite: {
            static constexpr std::array<std::string_view, 1> keys { "rewrites" };
            auto r = TRY(Record::of(value, "TrailSlotInput::Rewrite", keys, false));
            out.rewrites = TRY(r.get(0, listed<TrailDictionaryRewrite>(dictionary_rewrite)));
            break;
        }
        case TrailSlotInput::Operation::Merge: {
            static constexpr std::array<std::string_view, 2> keys { "targets", "rule" };
            auto r = TRY(Record::of(value, "TrailSlotInput::Merge", keys, false));
            out.targets = TRY(r.get(0, listed<SlotTarget>(ledger_target)));
            out.rule = TRY(r.get(1, dictionary_rule));
            break;
        }
        case TrailSlotInput::Operation::Split: {
            static constexpr std::array<std::string_view, 2> keys { "target", "children" };
            auto r = TRY(Record::of(value, "TrailSlotInput::Split", keys, false));
            out.target = TRY(r.get(0, slot_target));
            out.words = TRY(r.get(1, listed<TrailWordPin>(word_pin)));
            break;
        }
        }
        return out;
    };
    return mark(value, read());
}

Result<TrailNonMutatingInput> non_mutating_input(Json const& value)
{
    static constexpr std::array<std::string_view, 3> names { "refuse", "keep_visible", "superseded_stub" };
    auto const index = TRY(mark(value, read_tag(value, "operation", names)));
    auto read = [&]() -> Result<TrailNonMutatingInput> {
        // The writer names the reasons by their ledger tokens ("empty_label").
        if (index == 0) {
            static constexpr std::array<std::string_view, 1> keys { "reason" };
            auto r = TRY(Record::of(value, "TrailNonMutatingInput::Refuse", keys, false));
            auto code = TRY(r.get(0, [](Json const& v) {
                return token_value<RefuseReasonCode, std::size_t(RefuseReasonCode::NoSpeechNearSpan) + 1>(v,
                    [](RefuseReasonCode c) { return ledger::as_str(RefuseReason(c)); });
            }));
            return TrailNonMutatingInput { TrailNonMutatingInput::Refuse { RefuseReason(code) } };
        }
        if (index == 1) {
            static constexpr std::array<std::string_view, 1> keys { "reason" };
            auto r = TRY(Record::of(value, "TrailNonMutatingInput::KeepVisible", keys, false));
            auto reason = TRY(r.get(0, [](Json const& v) {
                return token_value<NoAuthorityReason, std::size_t(NoAuthorityReason::NoMeasuredSpeech) + 1>(v,
                    [](NoAuthorityReason c) { return ledger::as_str(c); });
            }));
            return TrailNonMutatingInput { TrailNonMutatingInput::KeepVisible { reason } };
        }
        static constexpr std::array<std::string_view, 1> keys { "pin" };
        auto r = TRY(Record::of(value, "TrailNonMutatingInput::SupersededStub", keys, false));
        return TrailNonMutatingInput { TrailNonMutatingInput::SupersededStub { TRY(r.value<OccurrenceIdentity>(0)) } };
    };
    return mark(value, read());
}

Result<TrailAdmission> admission(Json const& value)
{
    static constexpr std::array<std::string_view, 5> keys { "source_slots", "offered_slots", "slot_revision", "capture_rate_hz", "non_mutating" };
    auto r = TRY(mark(value, Record::of(value, "TrailAdmission", keys)));
    auto read = [&]() -> Result<TrailAdmission> {
        TrailAdmission out;
        out.source_slots = TRY(r.values<WordSlot>(0));
        out.offered_slots = TRY(r.optional(1, pj::list_of(value_of<WordSlot>)));
        out.slot_revision = TRY(r.flag(2));
        out.capture_rate_hz = TRY(r.optional_u32(3));
        out.non_mutating = TRY(r.optional(4, non_mutating_input));
        return out;
    };
    return mark(value, read());
}

Result<WordEvidenceInput> word_evidence(Json const& value)
{
    static constexpr std::array<std::string_view, 7> keys { "producer_request", "observation", "words", "backend", "finality", "timing", "trial" };
    auto r = TRY(mark(value, Record::of(value, "WordEvidenceInput", keys)));
    auto read = [&]() -> Result<WordEvidenceInput> {
        WordEvidenceInput out;
        out.producer_request = TRY(r.optional_value<TailRequestIdentity>(0));
        out.observation = TRY(r.value<ObservationIdentity>(1));
        out.words = TRY(r.values<SourceWord>(2));
        out.backend = TRY(r.optional_text(3));
        out.finality = TRY(r.text(4));
        out.timing = TRY(r.text(5));
        out.trial = TRY(r.optional(6, word_trial));
        return out;
    };
    return mark(value, read());
}

Result<TrailSpeechEvidence> speech_evidence(Json const& value)
{
    static constexpr std::array<std::string_view, 5> keys { "session", "capture_epoch", "producer", "observed_samples", "ranges" };
    auto r = TRY(mark(value, Record::of(value, "TrailSpeechEvidence", keys)));
    auto read = [&]() -> Result<TrailSpeechEvidence> {
        TrailSpeechEvidence out;
        out.session = TRY(r.text(0));
        out.capture_epoch = TRY(r.u64(1));
        out.producer = TRY(r.text(2));
        out.observed_samples = TRY(r.optional_u64(3));
        out.ranges = TRY(r.values<OccurrenceIdentity>(4));
        return out;
    };
    return mark(value, read());
}

Result<std::pair<OccurrenceIdentity, bool>> anchor_pair(Json const& value)
{
    if (!value.is_array() || value.size() != 2)
        return mark(value, Result<std::pair<OccurrenceIdentity, bool>>(pj::invalid_type(value, "a tuple of size 2")));
    auto read = [&]() -> Result<std::pair<OccurrenceIdentity, bool>> {
        auto occurrence = TRY(value_of<OccurrenceIdentity>(value[0]));
        auto flag = TRY(pj::bool_of(value[1]));
        return std::pair { std::move(occurrence), flag };
    };
    return mark(value, read());
}

Result<std::pair<OccurrenceIdentity, OccurrenceIdentity>> assignment_pair(Json const& value)
{
    if (!value.is_array() || value.size() != 2)
        return mark(value, Result<std::pair<OccurrenceIdentity, OccurrenceIdentity>>(pj::invalid_type(value, "a tuple of size 2")));
    auto read = [&]() -> Result<std::pair<OccurrenceIdentity, OccurrenceIdentity>> {
        auto first = TRY(value_of<OccurrenceIdentity>(value[0]));
        auto second = TRY(value_of<OccurrenceIdentity>(value[1]));
        return std::pair { std::move(first), std::move(second) };
    };
    return mark(value, read());
}

Result<TrailAnchorEvidence> anchor_evidence(Json const& value)
{
    static constexpr std::array<std::string_view, 7> keys { "session", "capture_epoch", "observed_samples", "availability", "anchors",
        "capture_end", "quiet_fences" };
    auto r = TRY(mark(value, Record::of(value, "TrailAnchorEvidence", keys)));
    auto read = [&]() -> Result<TrailAnchorEvidence> {
        TrailAnchorEvidence out;
        out.session = TRY(r.text(0));
        out.capture_epoch = TRY(r.u64(1));
        out.observed_samples = TRY(r.optional_u64(2));
        out.availability = TRY(r.text(3));
        out.anchors = TRY(r.get(4, listed<std::pair<OccurrenceIdentity, bool>>(anchor_pair)));
        out.capture_end = TRY(r.optional_value<OccurrenceIdentity>(5));
        out.quiet_fences = TRY(r.optional_values<OccurrenceIdentity>(6));
        return out;
    };
    return mark(value, read());
}

Result<TrailSlotOperation> slot_operation(Json const& value)
{
    static constexpr std::array<std::string_view, 6> keys { "observation", "kind", "sources", "source_ranges", "outputs", "rule_id" };
    auto r = TRY(mark(value, Record::of(value, "TrailSlotOperation", keys)));
    auto read = [&]() -> Result<TrailSlotOperation> {
        TrailSlotOperation out;
        out.observation = TRY(r.value<ObservationIdentity>(0));
        out.kind = TRY(r.text(1));
        out.sources = TRY(r.values<WordSlot>(2));
        out.source_ranges = TRY(r.values<OccurrenceIdentity>(3));
        out.outputs = TRY(r.values<WordSlot>(4));
        out.rule_id = TRY(r.text(5));
        return out;
    };
    return mark(value, read());
}

Result<TrailSlotAlternative> slot_alternative(Json const& value)
{
    static constexpr std::array<std::string_view, 4> keys { "observation", "candidate", "sources", "reason" };
    auto r = TRY(mark(value, Record::of(value, "TrailSlotAlternative", keys)));
    auto read = [&]() -> Result<TrailSlotAlternative> {
        TrailSlotAlternative out;
        out.observation = TRY(r.value<ObservationIdentity>(0));
        out.candidate = TRY(r.text(1));
        out.sources = TRY(r.values<WordSlot>(2));
        out.reason = TRY(r.text(3));
        return out;
    };
    return mark(value, read());
}

Result<TrailDecision> decision(Json const& value)
{
    static constexpr std::array<std::string_view, 18> keys { "ordinal", "receipt_id", "producer", "layer", "observation", "candidate_label",
        "candidate_tokens", "verdict", "predecessor_ordinal", "clock_lie", "clock_lie_blocker", "input", "result_slots", "revision_before",
        "revision_after", "scheduled_ns", "returned_ns", "transferred_ns" };
    auto r = TRY(mark(value, Record::of(value, "TrailDecision", keys)));
    auto read = [&]() -> Result<TrailDecision> {
        TrailDecision out;
        out.ordinal = TRY(r.u64(0));
        out.receipt_id = TRY(r.text(1));
        out.producer = TRY(r.text(2));
        out.layer = TRY(r.text(3));
        out.observation = TRY(r.value<ObservationIdentity>(4));
        out.candidate_label = TRY(r.text(5));
        out.candidate_tokens = TRY(r.get(6, pj::list_of(pj::text_of)));
        out.verdict = TRY(r.value<MutationReceipt>(7));
        out.predecessor_ordinal = TRY(r.optional_u64(8));
        out.clock_lie = TRY(r.optional_flag(9));
        out.clock_lie_blocker = TRY(r.optional_value<OccurrenceIdentity>(10));
        out.input = TRY(r.optional(11, admission));
        out.result_slots = TRY(r.values<WordSlot>(12));
        out.revision_before = TRY(r.optional_u64(13));
        out.revision_after = TRY(r.optional_u64(14));
        out.scheduled_ns = TRY(r.optional_u64(15));
        out.returned_ns = TRY(r.optional_u64(16));
        out.transferred_ns = TRY(r.optional_u64(17));
        return out;
    };
    return mark(value, read());
}

Result<TrailDecisionEffects> decision_effects_record(Json const& value)
{
    static constexpr std::array<std::string_view, 3> keys { "ordinal", "operations", "alternatives" };
    auto r = TRY(mark(value, Record::of(value, "TrailDecisionEffects", keys)));
    auto read = [&]() -> Result<TrailDecisionEffects> {
        TrailDecisionEffects out;
        out.ordinal = TRY(r.u64(0));
        out.operations = TRY(r.get(1, listed<TrailSlotOperation>(slot_operation)));
        out.alternatives = TRY(r.get(2, listed<TrailSlotAlternative>(slot_alternative)));
        return out;
    };
    return mark(value, read());
}

// The writer counts the word choices made before the operation; a list is
// read as its length.
Result<std::uint64_t> choices_before(Json const& value)
{
    if (value.is_array())
        return std::uint64_t(value.size());
    return pj::integer_of<std::uint64_t>(value, "word_choices_before", "u64");
}

Result<TrailSlotStart> slot_start(Json const& value)
{
    static constexpr std::array<std::string_view, 14> keys { "recovery_pending", "word_policy", "word_evidence", "word_choices_before",
        "observation", "input", "source_slots", "capture_rate_hz", "first_ordinal", "operations_before", "alternatives_before", "speech",
        "anchor", "assignments" };
    auto r = TRY(mark(value, Record::of(value, "TrailSlotStart", keys)));
    auto read = [&]() -> Result<TrailSlotStart> {
        TrailSlotStart out;
        out.recovery_pending = TRY(r.optional_flag(0));
        out.word_policy = TRY(r.optional_text(1));
        out.word_evidence = TRY(r.optional(2, word_evidence));
        out.word_choices_before = TRY(r.optional(3, choices_before)).value_or(0);
        out.observation = TRY(r.value<ObservationIdentity>(4));
        out.input = TRY(r.get(5, slot_input));
        out.source_slots = TRY(r.values<WordSlot>(6));
        out.capture_rate_hz = TRY(r.optional_u32(7));
        out.first_ordinal = TRY(r.u64(8));
        out.operations_before = TRY(r.u64(9));
        out.alternatives_before = TRY(r.u64(10));
        out.speech = TRY(r.optional(11, speech_evidence));
        out.anchor = TRY(r.optional(12, anchor_evidence));
        auto assignments = TRY(r.optional(13, listed<std::pair<OccurrenceIdentity, OccurrenceIdentity>>(assignment_pair)));
        out.assignments = assignments ? std::move(*assignments) : decltype(out.assignments) {};
        return out;
    };
    return mark(value, read());
}

Result<TrailSlotEnd> slot_end(Json const& value)
{
    static constexpr std::array<std::string_view, 8> keys { "recovery", "word_choices", "observation", "first_ordinal", "decisions",
        "result_slots", "operations", "alternatives" };
    auto r = TRY(mark(value, Record::of(value, "TrailSlotEnd", keys)));
    auto read = [&]() -> Result<TrailSlotEnd> {
        TrailSlotEnd out;
        out.recovery = TRY(r.optional(0, ledger::json::recovery_diagnostic_from));
        out.word_choices = TRY(r.optional_values<WordChoiceReceipt>(1));
        out.observation = TRY(r.value<ObservationIdentity>(2));
        out.first_ordinal = TRY(r.u64(3));
        out.decisions = TRY(r.u64(4));
        out.result_slots = TRY(r.values<WordSlot>(5));
        out.operations = TRY(r.get(6, listed<TrailSlotOperation>(slot_operation)));
        out.alternatives = TRY(r.get(7, listed<TrailSlotAlternative>(slot_alternative)));
        return out;
    };
    return mark(value, read());
}

// The event's own keys, in the envelope's object.
Result<ReadTrailEvent> event_of(Json const& value, std::size_t kind)
{
    namespace re = read_event;
    auto record = [&](auto const& keys) { return Record::of(value, fmt::format("TrailEvent::{}", kind_names[kind]), keys, false); };
    switch (kind) {
    case 0: {
        static constexpr std::array<std::string_view, 1> keys { "recovery" };
        auto r = TRY(record(keys));
        return re::RecoveryRequired { TRY(r.get(0, ledger::json::recovery_diagnostic_from)) };
    }
    case 1: {
        static constexpr std::array<std::string_view, 1> keys { "diagnostics" };
        auto r = TRY(record(keys));
        return re::CoverageDiagnosticsRead { TRY(r.get(0, ledger::json::coverage_diagnostics_from)) };
    }
    case 2: {
        static constexpr std::array<std::string_view, 2> keys { "decode", "speech" };
        auto r = TRY(record(keys));
        auto decode = TRY(r.value<OccurrenceIdentity>(0));
        auto speech = TRY(r.get(1, speech_evidence));
        return re::DecodeSkippedNoSpeech { std::move(decode), std::move(speech) };
    }
    case 3: {
        static constexpr std::array<std::string_view, 4> keys { "observation", "decode", "speech", "accounted" };
        auto r = TRY(record(keys));
        auto observation = TRY(r.value<ObservationIdentity>(0));
        auto decode = TRY(r.value<OccurrenceIdentity>(1));
        auto speech = TRY(r.get(2, speech_evidence));
        auto accounted = TRY(r.flag(3));
        return re::DecodeWork { std::move(observation), std::move(decode), std::move(speech), accounted };
    }
    case 4: {
        static constexpr std::array<std::string_view, 3> keys { "occurrence", "receipt_id", "word_finality" };
        auto r = TRY(record(keys));
        auto occurrence = TRY(r.value<OccurrenceIdentity>(0));
        auto receipt_id = TRY(r.text(1));
        auto word_finality = TRY(r.values<WordFinality>(2));
        return re::OccurrenceSealed { std::move(occurrence), std::move(receipt_id), std::move(word_finality) };
    }
    case 5: {
        static constexpr std::array<std::string_view, 1> keys { "trial" };
        auto r = TRY(record(keys));
        return re::WordTrialOpened { TRY(r.get(0, word_trial)) };
    }
    case 6: {
        static constexpr std::array<std::string_view, 1> keys { "receipt" };
        auto r = TRY(record(keys));
        return re::WordTrialClosed { TRY(r.value<WordTrialReceipt>(0)) };
    }
    case 7: {
        static constexpr std::array<std::string_view, 1> keys { "sample_clock" };
        auto r = TRY(record(keys));
        return re::Start { TRY(r.text(0)) };
    }
    case 8: {
        static constexpr std::array<std::string_view, 2> keys { "evidence", "calibration" };
        auto r = TRY(record(keys));
        auto evidence = TRY(r.get(0, acoustic_evidence));
        auto calibration = TRY(r.get(1, energy_calibration));
        return re::Qualification { std::move(evidence), std::move(calibration) };
    }
    case 9: {
        static constexpr std::array<std::string_view, 1> keys { "decision" };
        auto r = TRY(record(keys));
        return re::Decision { TRY(r.get(0, decision)) };
    }
    case 10: {
        static constexpr std::array<std::string_view, 1> keys { "effects" };
        auto r = TRY(record(keys));
        return re::DecisionEffects { TRY(r.get(0, decision_effects_record)) };
    }
    case 11: {
        static constexpr std::array<std::string_view, 1> keys { "record_count" };
        auto r = TRY(record(keys));
        return re::Checkpoint { TRY(r.u64(0)) };
    }
    case 12: {
        static constexpr std::array<std::string_view, 1> keys { "operation" };
        auto r = TRY(record(keys));
        return re::SlotStart { TRY(r.get(0, slot_start)) };
    }
    case 13: {
        static constexpr std::array<std::string_view, 1> keys { "operation" };
        auto r = TRY(record(keys));
        return re::SlotEnd { TRY(r.get(0, slot_end)) };
    }
    case 14: {
        static constexpr std::array<std::string_view, 3> keys { "occurrence", "operation", "producers" };
        auto r = TRY(record(keys));
        auto occurrence = TRY(r.value<OccurrenceIdentity>(0));
        auto operation = TRY(r.text(1));
        auto producers = TRY(r.values<ObservationProducer>(2));
        return re::Frontier { std::move(occurrence), std::move(operation), std::move(producers) };
    }
    case 15: {
        static constexpr std::array<std::string_view, 4> keys { "revision_before", "revision_after", "action", "decision_receipts" };
        auto r = TRY(record(keys));
        auto revision_before = TRY(r.u64(0));
        auto revision_after = TRY(r.u64(1));
        auto action = TRY(r.text(2));
        auto decision_receipts = TRY(r.get(3, pj::list_of(pj::text_of)));
        return re::Projection { revision_before, revision_after, std::move(action), std::move(decision_receipts) };
    }
    default: {
        static constexpr std::array<std::string_view, 3> keys { "dropped_records", "persistence_complete", "evidence_complete" };
        auto r = TRY(record(keys));
        auto dropped_records = TRY(r.u64(0));
        auto persistence_complete = TRY(r.flag(1));
        auto evidence_complete = TRY(r.flag(2));
        return re::End { dropped_records, persistence_complete, evidence_complete };
    }
    }
}

Result<ReadTrailRecord> record_of(Json const& value)
{
    static constexpr std::array<std::string_view, 5> keys { "schema", "session", "capture_epoch", "observed_ns", "kind" };
    auto r = TRY(Record::of(value, "TrailRecord", keys, false));
    auto schema = TRY(r.text(0));
    auto session = TRY(r.text(1));
    auto capture_epoch = TRY(r.u64(2));
    auto observed_ns = TRY(r.u64(3));
    ReadTrailRecord out { std::move(schema), std::move(session), capture_epoch, observed_ns, read_event::Start {} };
    auto const kind = TRY(mark(value, read_tag(value, "kind", kind_names)));
    out.event = TRY(event_of(value, kind));
    return out;
}

Error positioned(Error const& error, std::string_view text, Json const* root, Json const* failed)
{
    auto const at = pj::failure_position(text, root, failed, trail_max_depth);
    return Error(fmt::format("{} at line {} column {}", error.root_cause(), at.line, at.column), ErrorKind::corrupt);
}

} // namespace

std::span<std::string_view const> trail_kind_names() { return kind_names; }

Result<ReadTrailRecord> read_trail_line(std::string_view line)
{
    if (line.size() > trail_line_limit)
        return err(ErrorKind::too_large, "trail line of {} bytes exceeds the {}-byte bound", line.size(), trail_line_limit);
    auto parsed = ledger::json::parse_strict(line, { .max_bytes = trail_line_limit, .max_depth = trail_max_depth });
    if (!parsed)
        return std::unexpected(positioned(parsed.error(), line, nullptr, nullptr));
    t_failed = nullptr;
    auto record = record_of(*parsed);
    auto const* failed = t_failed;
    t_failed = nullptr;
    if (!record)
        return std::unexpected(positioned(record.error(), line, &*parsed, failed ? failed : &*parsed));
    return record;
}

std::vector<ReadTrailRecord const*> word_evidence_coverage(std::span<ReadTrailRecord const> records)
{
    std::vector<ReadTrailRecord const*> out;
    for (auto const& record : records) {
        auto const* start = std::get_if<read_event::SlotStart>(&record.event);
        if (!start)
            continue;
        auto const operation = start->operation.input.operation;
        if (operation == TrailSlotInput::Operation::Words || operation == TrailSlotInput::Operation::Split)
            out.push_back(&record);
    }
    return out;
}

} // namespace palavo::decision_trail
