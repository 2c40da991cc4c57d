#include <palavo/presentation/projected_receipts.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/presentation/projected_receipts_json.h>

#include <palavo/presentation/record_fields.h>

namespace palavo::presentation {

namespace {

using receipt_json::Json;
using receipt_json::RecordFields;
using receipt_json::UnknownKeys;
using receipt_json::read_record;

// ---- Key tables, in declared (written) order ----

constexpr std::array<std::string_view, 2> range_keys { "sample_start", "sample_end" };

constexpr std::array<std::string_view, 12> coverage_keys { "status", "sample_rate_hz", "unavailable_reason", "speech_samples",
    "covered_samples", "uncovered_speech_ranges", "max_uncovered_samples", "incomplete_threshold_samples", "speech_producer",
    "availability", "observed_samples", "coverage_ratio" };

constexpr std::array<std::string_view, 14> presentation_keys { "receipt_id", "provenance", "session_id", "source_revision",
    "revision", "capture_epoch", "sample_start", "sample_end", "source_seal_receipt", "sentence_break_before", "source_label",
    "left_context", "left_context_sha256", "shaped_text" };

constexpr std::array<std::string_view, 6> comparison_keys { "apple_sha256", "apple_char_count", "apple_rendered_text",
    "final_pass_sha256", "final_pass_char_count", "final_pass_rendered_text" };

constexpr std::array<std::string_view, 6> member_keys { "session_id", "capture_epoch", "sample_start", "sample_end",
    "source_label", "seal_receipt" };

constexpr std::array<std::string_view, 7> consultation_keys { "receipt_id", "consultation_id", "turn_id", "source_revision",
    "revision", "members", "rendered_text" };

constexpr std::array<std::string_view, 19> acoustic_keys { "word_finality", "acoustic_serial_version", "acoustic_serial",
    "session_id", "capture_epoch", "sample_start", "sample_end", "duration_ms", "energy_integral", "mean_rms_dbfs", "peak_dbfs",
    "vad_open_sample", "vad_close_sample", "evidence_calibration_version", "word_evidence_receipts", "layer_decision_receipts",
    "seal_receipt", "manual_edit_receipt", "presentation_receipt" };

// ---- Writing: one builder per record, for either key order ----

// An empty object with room for `keys` members: growing an ordered object
// copies its members (their key is const), so it is sized once.
template<typename J>
J object_of(std::size_t keys)
{
    J object = J::object();
    if constexpr (std::is_same_v<J, Json>)
        object.template get_ref<typename J::object_t&>().reserve(keys);
    return object;
}

template<typename J>
J optional_text(std::optional<std::string> const& value)
{
    return value ? J(*value) : J(nullptr);
}

template<typename J>
J build(ProjectedSealCoverageRange const& value)
{
    static constexpr auto const& names = range_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = value.sample_start;
    object[names[1]] = value.sample_end;
    return object;
}

template<typename J>
J build(ProjectedSealCoverageReceipt const& value)
{
    static constexpr auto const& names = coverage_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = value.status;
    if (value.sample_rate_hz)
        object[names[1]] = *value.sample_rate_hz;
    if (value.unavailable_reason)
        object[names[2]] = *value.unavailable_reason;
    object[names[3]] = value.speech_samples;
    object[names[4]] = value.covered_samples;
    J ranges = J::array();
    for (auto const& range : value.uncovered_speech_ranges)
        ranges.push_back(build<J>(range));
    object[names[5]] = std::move(ranges);
    object[names[6]] = value.max_uncovered_samples;
    object[names[7]] = value.incomplete_threshold_samples;
    object[names[8]] = value.speech_producer;
    object[names[9]] = value.availability;
    if (value.observed_samples)
        object[names[10]] = *value.observed_samples;
    if (value.coverage_ratio)
        object[names[11]] = J(ledger::json::double_value(*value.coverage_ratio));
    return object;
}

template<typename J>
J build(ProjectedPresentationReceipt const& value)
{
    static constexpr auto const& names = presentation_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = value.receipt_id;
    object[names[1]] = value.provenance;
    object[names[2]] = value.session_id;
    object[names[3]] = value.source_revision;
    object[names[4]] = value.revision;
    object[names[5]] = value.capture_epoch;
    object[names[6]] = value.sample_start;
    object[names[7]] = value.sample_end;
    if (value.source_seal_receipt)
        object[names[8]] = *value.source_seal_receipt;
    object[names[9]] = value.sentence_break_before;
    object[names[10]] = value.source_label;
    object[names[11]] = value.left_context;
    object[names[12]] = value.left_context_sha256;
    object[names[13]] = value.shaped_text;
    return object;
}

template<typename J>
J build(ProjectedTranscriptComparisonReceipt const& value)
{
    static constexpr auto const& names = comparison_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = value.apple_sha256;
    object[names[1]] = value.apple_char_count;
    object[names[2]] = value.apple_rendered_text;
    object[names[3]] = value.final_pass_sha256;
    object[names[4]] = value.final_pass_char_count;
    object[names[5]] = value.final_pass_rendered_text;
    return object;
}

template<typename J>
J build(ProjectedConsultationMember const& value)
{
    static constexpr auto const& names = member_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = value.session_id;
    object[names[1]] = value.capture_epoch;
    object[names[2]] = value.sample_start;
    object[names[3]] = value.sample_end;
    object[names[4]] = value.source_label;
    object[names[5]] = value.seal_receipt;
    return object;
}

template<typename J>
J build(ProjectedConsultationPresentation const& value)
{
    static constexpr auto const& names = consultation_keys;
    J object = object_of<J>(names.size());
    object[names[0]] = value.receipt_id;
    object[names[1]] = value.consultation_id;
    object[names[2]] = value.turn_id;
    object[names[3]] = value.source_revision;
    object[names[4]] = value.revision;
    J members = J::array();
    for (auto const& member : value.members)
        members.push_back(build<J>(member));
    object[names[5]] = std::move(members);
    object[names[6]] = value.rendered_text;
    return object;
}

template<typename J>
J build(ProjectedAcousticReceipt const& value)
{
    static constexpr auto const& names = acoustic_keys;
    J object = object_of<J>(names.size());
    if (!value.word_finality.empty()) {
        J finality = J::array();
        for (auto const& word : value.word_finality)
            finality.push_back(J(ledger::json::to_value(word)));
        object[names[0]] = std::move(finality);
    }
    object[names[1]] = value.acoustic_serial_version;
    object[names[2]] = value.acoustic_serial;
    object[names[3]] = value.session_id;
    object[names[4]] = value.capture_epoch;
    object[names[5]] = value.sample_start;
    object[names[6]] = value.sample_end;
    object[names[7]] = value.duration_ms;
    object[names[8]] = J(ledger::json::double_value(value.energy_integral));
    object[names[9]] = J(ledger::json::float_value(value.mean_rms_dbfs));
    object[names[10]] = J(ledger::json::float_value(value.peak_dbfs));
    object[names[11]] = value.vad_open_sample;
    object[names[12]] = value.vad_close_sample;
    object[names[13]] = value.evidence_calibration_version;
    object[names[14]] = value.word_evidence_receipts;
    object[names[15]] = value.layer_decision_receipts;
    object[names[16]] = optional_text<J>(value.seal_receipt);
    object[names[17]] = optional_text<J>(value.manual_edit_receipt);
    if (value.presentation_receipt)
        object[names[18]] = build<J>(*value.presentation_receipt);
    return object;
}

template<typename T>
std::string compact(T const& value)
{
    return ledger::json::dump(build<Json>(value), ledger::JsonStyle::compact);
}

template<typename T>
Result<T> parse(std::string_view text)
{
    return receipt_json::from_value<T>(TRY(ledger::json::parse_strict(text)));
}

// A level the ledger could not measure is written as null (JSON has no
// infinity); it reads back as silence.
Result<float> level_of(Json const& value, std::string_view key)
{
    if (value.is_null())
        return -std::numeric_limits<float>::infinity();
    return ::palavo::json::f32_of(value, key);
}

} // namespace

// ---- Conversions ----

std::uint64_t whole_milliseconds(double duration_ms)
{
    if (!(duration_ms > 0.0))
        return 0;
    // 2^64 is exact in a double; everything below it truncates into range.
    if (duration_ms >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(duration_ms);
}

ProjectedSealCoverageRange ProjectedSealCoverageRange::from(ledger::OccurrenceIdentity const& range)
{
    return { range.sample_start, range.sample_end };
}

ProjectedSealCoverageReceipt ProjectedSealCoverageReceipt::from(ledger::SealCoverageReceipt const& receipt)
{
    using Kind = ledger::SealCoverageStatus::Kind;
    ProjectedSealCoverageReceipt projected;
    switch (receipt.status.kind) {
    case Kind::Complete: projected.status = "complete"; break;
    case Kind::Incomplete: projected.status = "incomplete"; break;
    case Kind::Unavailable:
        projected.status = "unavailable";
        projected.unavailable_reason = std::string(ledger::as_str(receipt.status.gap));
        break;
    }
    projected.sample_rate_hz = receipt.sample_rate_hz;
    projected.speech_samples = receipt.speech_samples;
    projected.covered_samples = receipt.covered_samples;
    projected.uncovered_speech_ranges.reserve(receipt.uncovered_speech_ranges.size());
    for (auto const& range : receipt.uncovered_speech_ranges)
        projected.uncovered_speech_ranges.push_back(ProjectedSealCoverageRange::from(range));
    projected.max_uncovered_samples = receipt.max_uncovered_samples;
    projected.incomplete_threshold_samples = receipt.incomplete_threshold_samples;
    projected.speech_producer = receipt.speech_producer;
    projected.availability = receipt.availability;
    projected.observed_samples = receipt.observed_samples;
    projected.coverage_ratio = receipt.coverage_ratio();
    return projected;
}

std::optional<ProjectedSealCoverageReceipt> ProjectedSealCoverageReceipt::from(std::optional<ledger::SealCoverageReceipt> const& receipt)
{
    if (!receipt)
        return std::nullopt;
    return from(*receipt);
}

ProjectedPresentationReceipt ProjectedPresentationReceipt::from(ledger::IncrementalShapingReceipt const& receipt)
{
    return {
        .receipt_id = receipt.receipt_id,
        .provenance = receipt.provenance,
        .session_id = receipt.session_id,
        .source_revision = receipt.source_revision,
        .revision = receipt.revision,
        .capture_epoch = receipt.occurrence.capture_epoch,
        .sample_start = receipt.occurrence.sample_start,
        .sample_end = receipt.occurrence.sample_end,
        .source_seal_receipt = receipt.source_seal_receipt,
        .sentence_break_before = receipt.sentence_break_before,
        .source_label = receipt.source_label,
        .left_context = receipt.left_context,
        .left_context_sha256 = receipt.left_context_sha256,
        .shaped_text = receipt.shaped_text,
    };
}

ProjectedTranscriptComparisonReceipt ProjectedTranscriptComparisonReceipt::from(ledger::TranscriptComparisonReceipt const& receipt)
{
    return { receipt.apple_sha256, receipt.apple_char_count, receipt.apple_rendered_text, receipt.final_pass_sha256,
        receipt.final_pass_char_count, receipt.final_pass_rendered_text };
}

std::optional<ProjectedTranscriptComparisonReceipt> ProjectedTranscriptComparisonReceipt::from(
    std::optional<ledger::TranscriptComparisonReceipt> const& receipt)
{
    if (!receipt)
        return std::nullopt;
    return from(*receipt);
}

ProjectedConsultationMember ProjectedConsultationMember::from(ledger::ConsultationPresentationMember const& member)
{
    return { member.occurrence.session, member.occurrence.capture_epoch, member.occurrence.sample_start,
        member.occurrence.sample_end, member.source_label, member.seal_receipt };
}

ProjectedConsultationPresentation ProjectedConsultationPresentation::from(ledger::ConsultationPresentationReceipt const& receipt)
{
    ProjectedConsultationPresentation projected;
    projected.receipt_id = receipt.receipt_id;
    projected.consultation_id = receipt.consultation_id;
    projected.turn_id = receipt.turn_id;
    projected.source_revision = receipt.source_revision;
    projected.revision = receipt.revision;
    projected.members.reserve(receipt.members.size());
    for (auto const& member : receipt.members)
        projected.members.push_back(ProjectedConsultationMember::from(member));
    projected.rendered_text = receipt.rendered_text;
    return projected;
}

std::vector<ProjectedConsultationPresentation> ProjectedConsultationPresentation::from(
    std::vector<ledger::ConsultationPresentationReceipt> const& receipts)
{
    std::vector<ProjectedConsultationPresentation> projected;
    projected.reserve(receipts.size());
    for (auto const& receipt : receipts)
        projected.push_back(from(receipt));
    return projected;
}

ProjectedAcousticReceipt ProjectedAcousticReceipt::from(ledger::AcousticSerial const& serial, ledger::LedgerSealReceipt const* seal,
    AcousticReceiptCitations citations)
{
    ProjectedAcousticReceipt projected;
    if (seal)
        projected.word_finality = seal->word_finality;
    projected.acoustic_serial_version = serial.version;
    projected.acoustic_serial = serial.digest;
    projected.session_id = serial.occurrence.session;
    projected.capture_epoch = serial.occurrence.capture_epoch;
    projected.sample_start = serial.occurrence.sample_start;
    projected.sample_end = serial.occurrence.sample_end;
    projected.duration_ms = whole_milliseconds(serial.duration_ms);
    projected.energy_integral = serial.energy_integral;
    projected.mean_rms_dbfs = float(serial.mean_rms_dbfs);
    projected.peak_dbfs = float(serial.peak_dbfs);
    projected.vad_open_sample = serial.vad_open_sample.value_or(serial.occurrence.sample_start);
    projected.vad_close_sample = serial.vad_close_sample.value_or(serial.occurrence.sample_end);
    projected.evidence_calibration_version = serial.evidence_calibration_version;
    projected.word_evidence_receipts = std::move(citations.word_evidence_receipts);
    projected.layer_decision_receipts = std::move(citations.layer_decision_receipts);
    projected.seal_receipt = std::move(citations.seal_receipt);
    projected.manual_edit_receipt = std::move(citations.manual_edit_receipt);
    if (citations.presentation_receipt)
        projected.presentation_receipt = ProjectedPresentationReceipt::from(*citations.presentation_receipt);
    return projected;
}

// ---- Text forms ----

std::string ProjectedSealCoverageRange::to_json() const { return compact(*this); }
std::string ProjectedSealCoverageReceipt::to_json() const { return compact(*this); }
std::string ProjectedPresentationReceipt::to_json() const { return compact(*this); }
std::string ProjectedTranscriptComparisonReceipt::to_json() const { return compact(*this); }
std::string ProjectedConsultationMember::to_json() const { return compact(*this); }
std::string ProjectedConsultationPresentation::to_json() const { return compact(*this); }
std::string ProjectedAcousticReceipt::to_json() const { return compact(*this); }

Result<ProjectedSealCoverageRange> ProjectedSealCoverageRange::from_json(std::string_view text)
{
    return parse<ProjectedSealCoverageRange>(text);
}
Result<ProjectedSealCoverageReceipt> ProjectedSealCoverageReceipt::from_json(std::string_view text)
{
    return parse<ProjectedSealCoverageReceipt>(text);
}
Result<ProjectedPresentationReceipt> ProjectedPresentationReceipt::from_json(std::string_view text)
{
    return parse<ProjectedPresentationReceipt>(text);
}
Result<ProjectedTranscriptComparisonReceipt> ProjectedTranscriptComparisonReceipt::from_json(std::string_view text)
{
    return parse<ProjectedTranscriptComparisonReceipt>(text);
}
Result<ProjectedConsultationMember> ProjectedConsultationMember::from_json(std::string_view text)
{
    return parse<ProjectedConsultationMember>(text);
}
Result<ProjectedConsultationPresentation> ProjectedConsultationPresentation::from_json(std::string_view text)
{
    return parse<ProjectedConsultationPresentation>(text);
}
Result<ProjectedAcousticReceipt> ProjectedAcousticReceipt::from_json(std::string_view text)
{
    return parse<ProjectedAcousticReceipt>(text);
}

namespace receipt_json {

Json to_value(ProjectedSealCoverageRange const& value) { return build<Json>(value); }
Json to_value(ProjectedSealCoverageReceipt const& value) { return build<Json>(value); }
Json to_value(ProjectedPresentationReceipt const& value) { return build<Json>(value); }
Json to_value(ProjectedTranscriptComparisonReceipt const& value) { return build<Json>(value); }
Json to_value(ProjectedConsultationMember const& value) { return build<Json>(value); }
Json to_value(ProjectedConsultationPresentation const& value) { return build<Json>(value); }
Json to_value(ProjectedAcousticReceipt const& value) { return build<Json>(value); }

SortedJson to_sorted_value(ProjectedSealCoverageRange const& value) { return build<SortedJson>(value); }
SortedJson to_sorted_value(ProjectedSealCoverageReceipt const& value) { return build<SortedJson>(value); }
SortedJson to_sorted_value(ProjectedPresentationReceipt const& value) { return build<SortedJson>(value); }
SortedJson to_sorted_value(ProjectedTranscriptComparisonReceipt const& value) { return build<SortedJson>(value); }
SortedJson to_sorted_value(ProjectedConsultationMember const& value) { return build<SortedJson>(value); }
SortedJson to_sorted_value(ProjectedConsultationPresentation const& value) { return build<SortedJson>(value); }
SortedJson to_sorted_value(ProjectedAcousticReceipt const& value) { return build<SortedJson>(value); }

// ---- Reading ----

template<>
Result<ProjectedSealCoverageRange> from_value<ProjectedSealCoverageRange>(Json const& value)
{
    return read_record<ProjectedSealCoverageRange>(value, "ProjectedSealCoverageRange", range_keys, UnknownKeys::skip,
        [](RecordFields<2> const& f) -> Result<ProjectedSealCoverageRange> {
            auto start = TRY(f.integer<std::uint64_t>(0, "u64"));
            auto end = TRY(f.integer<std::uint64_t>(1, "u64"));
            return ProjectedSealCoverageRange { start, end };
        });
}

template<>
Result<ProjectedSealCoverageReceipt> from_value<ProjectedSealCoverageReceipt>(Json const& value)
{
    return read_record<ProjectedSealCoverageReceipt>(value, "ProjectedSealCoverageReceipt", coverage_keys, UnknownKeys::skip,
        [](RecordFields<12> const& f) -> Result<ProjectedSealCoverageReceipt> {
            ProjectedSealCoverageReceipt out;
            out.status = TRY(f.text(0));
            out.sample_rate_hz = TRY(f.optional_integer<std::uint32_t>(1, "u32"));
            out.unavailable_reason = TRY(f.optional_text(2));
            out.speech_samples = TRY(f.integer<std::uint64_t>(3, "u64"));
            out.covered_samples = TRY(f.integer<std::uint64_t>(4, "u64"));
            out.uncovered_speech_ranges = TRY(f.records<ProjectedSealCoverageRange>(5));
            out.max_uncovered_samples = TRY(f.integer<std::uint64_t>(6, "u64"));
            out.incomplete_threshold_samples = TRY(f.integer<std::uint64_t>(7, "u64"));
            out.speech_producer = TRY(f.text_or_empty(8));
            out.availability = TRY(f.text_or_empty(9));
            out.observed_samples = TRY(f.optional_integer<std::uint64_t>(10, "u64"));
            if (auto const* ratio = f.find(11); ratio && !ratio->is_null())
                out.coverage_ratio = TRY(::palavo::json::f64_of(*ratio, f.key(11)));
            return out;
        });
}

template<>
Result<ProjectedPresentationReceipt> from_value<ProjectedPresentationReceipt>(Json const& value)
{
    return read_record<ProjectedPresentationReceipt>(value, "ProjectedPresentationReceipt", presentation_keys,
        UnknownKeys::refuse, [](RecordFields<14> const& f) -> Result<ProjectedPresentationReceipt> {
            ProjectedPresentationReceipt out;
            out.receipt_id = TRY(f.text(0));
            out.provenance = TRY(f.text(1));
            out.session_id = TRY(f.text(2));
            out.source_revision = TRY(f.integer<std::uint64_t>(3, "u64"));
            out.revision = TRY(f.integer<std::uint64_t>(4, "u64"));
            out.capture_epoch = TRY(f.integer<std::uint64_t>(5, "u64"));
            out.sample_start = TRY(f.integer<std::uint64_t>(6, "u64"));
            out.sample_end = TRY(f.integer<std::uint64_t>(7, "u64"));
            out.source_seal_receipt = TRY(f.optional_text(8));
            out.sentence_break_before = TRY(f.boolean_or_false(9));
            out.source_label = TRY(f.text(10));
            out.left_context = TRY(f.text(11));
            out.left_context_sha256 = TRY(f.text(12));
            out.shaped_text = TRY(f.text(13));
            return out;
        });
}

template<>
Result<ProjectedTranscriptComparisonReceipt> from_value<ProjectedTranscriptComparisonReceipt>(Json const& value)
{
    return read_record<ProjectedTranscriptComparisonReceipt>(value, "ProjectedTranscriptComparisonReceipt", comparison_keys,
        UnknownKeys::skip, [](RecordFields<6> const& f) -> Result<ProjectedTranscriptComparisonReceipt> {
            ProjectedTranscriptComparisonReceipt out;
            out.apple_sha256 = TRY(f.text(0));
            out.apple_char_count = TRY(f.integer<std::uint64_t>(1, "u64"));
            out.apple_rendered_text = TRY(f.text(2));
            out.final_pass_sha256 = TRY(f.text(3));
            out.final_pass_char_count = TRY(f.integer<std::uint64_t>(4, "u64"));
            out.final_pass_rendered_text = TRY(f.text(5));
            return out;
        });
}

template<>
Result<ProjectedConsultationMember> from_value<ProjectedConsultationMember>(Json const& value)
{
    return read_record<ProjectedConsultationMember>(value, "ProjectedConsultationMember", member_keys, UnknownKeys::skip,
        [](RecordFields<6> const& f) -> Result<ProjectedConsultationMember> {
            ProjectedConsultationMember out;
            out.session_id = TRY(f.text(0));
            out.capture_epoch = TRY(f.integer<std::uint64_t>(1, "u64"));
            out.sample_start = TRY(f.integer<std::uint64_t>(2, "u64"));
            out.sample_end = TRY(f.integer<std::uint64_t>(3, "u64"));
            out.source_label = TRY(f.text(4));
            out.seal_receipt = TRY(f.text(5));
            return out;
        });
}

template<>
Result<ProjectedConsultationPresentation> from_value<ProjectedConsultationPresentation>(Json const& value)
{
    return read_record<ProjectedConsultationPresentation>(value, "ProjectedConsultationPresentation", consultation_keys,
        UnknownKeys::skip, [](RecordFields<7> const& f) -> Result<ProjectedConsultationPresentation> {
            ProjectedConsultationPresentation out;
            out.receipt_id = TRY(f.text(0));
            out.consultation_id = TRY(f.text(1));
            out.turn_id = TRY(f.text(2));
            out.source_revision = TRY(f.integer<std::uint64_t>(3, "u64"));
            out.revision = TRY(f.integer<std::uint64_t>(4, "u64"));
            out.members = TRY(f.records<ProjectedConsultationMember>(5));
            out.rendered_text = TRY(f.text(6));
            return out;
        });
}

template<>
Result<ProjectedAcousticReceipt> from_value<ProjectedAcousticReceipt>(Json const& value)
{
    return read_record<ProjectedAcousticReceipt>(value, "ProjectedAcousticReceipt", acoustic_keys, UnknownKeys::skip,
        [](RecordFields<19> const& f) -> Result<ProjectedAcousticReceipt> {
            ProjectedAcousticReceipt out;
            if (auto const* finality = f.find(0)) {
                if (!finality->is_array())
                    return ::palavo::json::invalid_type(*finality, "a sequence for `word_finality`");
                out.word_finality.reserve(finality->size());
                for (std::size_t i = 0; i < finality->size(); ++i)
                    out.word_finality.push_back(
                        TRY_CONTEXT(ledger::json::from_value<ledger::WordFinality>((*finality)[i]), "word_finality[{}]", i));
            }
            out.acoustic_serial_version = TRY(f.integer<std::uint16_t>(1, "u16"));
            out.acoustic_serial = TRY(f.text(2));
            out.session_id = TRY(f.text(3));
            out.capture_epoch = TRY(f.integer<std::uint64_t>(4, "u64"));
            out.sample_start = TRY(f.integer<std::uint64_t>(5, "u64"));
            out.sample_end = TRY(f.integer<std::uint64_t>(6, "u64"));
            out.duration_ms = TRY(f.integer<std::uint64_t>(7, "u64"));
            // Energy the ledger could not hold as a finite number is written as null and read as unbounded.
            auto const* energy = TRY(f.required(8));
            out.energy_integral = energy->is_null() ? std::numeric_limits<double>::infinity()
                                                    : TRY(::palavo::json::f64_of(*energy, f.key(8)));
            out.mean_rms_dbfs = TRY(level_of(*TRY(f.required(9)), f.key(9)));
            out.peak_dbfs = TRY(level_of(*TRY(f.required(10)), f.key(10)));
            out.vad_open_sample = TRY(f.integer<std::uint64_t>(11, "u64"));
            out.vad_close_sample = TRY(f.integer<std::uint64_t>(12, "u64"));
            out.evidence_calibration_version = TRY(f.text(13));
            out.word_evidence_receipts = TRY(f.texts(14));
            out.layer_decision_receipts = TRY(f.texts(15));
            out.seal_receipt = TRY(f.optional_text(16));
            out.manual_edit_receipt = TRY(f.optional_text(17));
            if (auto const* presentation = f.find(18); presentation && !presentation->is_null())
                out.presentation_receipt = TRY_CONTEXT(from_value<ProjectedPresentationReceipt>(*presentation), "presentation_receipt");
            return out;
        });
}

} // namespace receipt_json

} // namespace palavo::presentation
