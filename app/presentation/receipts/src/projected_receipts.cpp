/*
 * Copies ledger receipts into flat bus records and carries those records to and from JSON. Each
 * `PALAVO_JSON_RECORD` describes a record once, and both directions work from that description, so
 * a field is added there and in the matching `from`. Writing goes through `write_record` and then
 * a compact dump; reading parses the text strictly first and only then looks at fields. The
 * functions keep no state between calls. The macro lines at the end come last because they
 * instantiate templates that need the descriptions and definitions above them.
 */
#include <palavo/presentation/projected_receipts.h>

#include <limits>

#include <palavo/acoustic_ledger/json_value.h>
#include <palavo/base/json_record.h>
#include <palavo/presentation/projected_receipts_json.h>

namespace palavo::json {

using presentation::ProjectedAcousticReceipt;
using presentation::ProjectedConsultationMember;
using presentation::ProjectedConsultationPresentation;
using presentation::ProjectedPresentationReceipt;
using presentation::ProjectedSealCoverageRange;
using presentation::ProjectedSealCoverageReceipt;
using presentation::ProjectedTranscriptComparisonReceipt;

namespace {

// Receipts are read often and name each field in their own errors; unknown
// keys are skipped, except by the presentation receipt.
constexpr FieldPolicy receipt_fields { .array_form = false, .index_once = true, .errors = FieldPolicy::Errors::in_text };
// Differs from `receipt_fields` only in refusing unknown keys. The policy belongs to the record,
// so a presentation receipt nested in an acoustic receipt stays strict while the acoustic receipt
// around it skips keys it does not know.
constexpr FieldPolicy strict_receipt_fields {
    .unknown = FieldPolicy::Unknown::refuse, .array_form = false, .index_once = true, .errors = FieldPolicy::Errors::in_text
};

// A level the ledger could not measure is written as null (JSON has no
// infinity); it reads back as silence.
struct Level : FieldValue<float> {
    // Only null is replaced; any other value takes the ordinary float read, with `key` passed on
    // for its errors. Minus infinity therefore survives a round trip, while a NaN level comes back
    // as minus infinity and no longer compares equal.
    Result<float> read(Json const& value, std::string_view key) const
    {
        return value.is_null() ? -std::numeric_limits<float>::infinity() : FieldValue<float>::read(value, key);
    }
};

// Energy the ledger could not hold as a finite number is written as null and read as unbounded.
struct Energy : FieldValue<double> {
    // Null becomes plus infinity here, the opposite sign from `Level`, so the two readers can't be
    // exchanged.
    Result<double> read(Json const& value, std::string_view key) const
    {
        return value.is_null() ? std::numeric_limits<double>::infinity() : FieldValue<double>::read(value, key);
    }
};

} // namespace

// In these descriptions the member name is also the JSON key and the listed order is the written
// order, so renaming or moving an entry changes the bus text. `omit_empty` leaves an empty value
// out of the text: an unsealed acoustic receipt has no `word_finality` key at all. A reader object
// such as `Level {}` replaces the default handling of that one field.
PALAVO_JSON_RECORD(ProjectedSealCoverageRange, receipt_fields, sample_start, sample_end)

PALAVO_JSON_RECORD(ProjectedSealCoverageReceipt, receipt_fields, status, (sample_rate_hz, Presence::omit_empty),
    (unavailable_reason, Presence::omit_empty), speech_samples, covered_samples, uncovered_speech_ranges, max_uncovered_samples,
    incomplete_threshold_samples, (speech_producer, Presence::defaulted), (availability, Presence::defaulted),
    (observed_samples, Presence::omit_empty), (coverage_ratio, Presence::omit_empty))

PALAVO_JSON_RECORD(ProjectedPresentationReceipt, strict_receipt_fields, receipt_id, provenance, session_id, source_revision,
    revision, capture_epoch, sample_start, sample_end, (source_seal_receipt, Presence::omit_empty),
    (sentence_break_before, Presence::defaulted), source_label, left_context, left_context_sha256, shaped_text)

PALAVO_JSON_RECORD(ProjectedTranscriptComparisonReceipt, receipt_fields, apple_sha256, apple_char_count, apple_rendered_text,
    final_pass_sha256, final_pass_char_count, final_pass_rendered_text)

PALAVO_JSON_RECORD(ProjectedConsultationMember, receipt_fields, session_id, capture_epoch, sample_start, sample_end, source_label,
    seal_receipt)

PALAVO_JSON_RECORD(ProjectedConsultationPresentation, receipt_fields, receipt_id, consultation_id, turn_id, source_revision,
    revision, members, rendered_text)

PALAVO_JSON_RECORD(ProjectedAcousticReceipt, receipt_fields,
    (word_finality, ListOf<ledger::json::RecordValue<ledger::WordFinality>> {}, Presence::omit_empty), acoustic_serial_version,
    acoustic_serial, session_id, capture_epoch, sample_start, sample_end, duration_ms, (energy_integral, Energy {}),
    (mean_rms_dbfs, Level {}), (peak_dbfs, Level {}), vad_open_sample, vad_close_sample, evidence_calibration_version,
    word_evidence_receipts, layer_decision_receipts, seal_receipt, manual_edit_receipt,
    (presentation_receipt, Presence::omit_empty))

} // namespace palavo::json

namespace palavo::presentation {

namespace {

// `json::` here is `palavo::json`, which knows the record descriptions; `ledger::json::` is the
// ledger's own namespace, which turns the value into text.
template<typename T>
std::string compact(T const& value)
{
    return ledger::json::dump(json::write_record(value), ledger::JsonStyle::compact);
}

// `TRY` returns a parse error at once, so `read_record` only sees a value that passed the strict
// parse. Callers get errors from both stages through the same `Result`.
template<typename T>
Result<T> parse(std::string_view text)
{
    return json::read_record<T>(TRY(ledger::json::parse_strict(text)));
}

} // namespace

// ---- Conversions ----

std::uint64_t whole_milliseconds(double duration_ms)
{
    // Written as a negated `>` because every comparison with NaN is false: NaN lands here and
    // gives 0. A test for `<= 0.0` would let it through to the cast below.
    if (!(duration_ms > 0.0))
        return 0;
    // 2^64 is exact in a double; everything below it truncates into range.
    if (duration_ms >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    // Converting a double outside the target range is undefined behaviour, so both guards must
    // come first. In range the fraction is dropped: 1999.9 gives 1999 and 0.9 gives 0.
    return std::uint64_t(duration_ms);
}

namespace {

// One projected record per ledger record, in their order.
template<typename Projected, typename Items>
std::vector<Projected> projected_each(Items const& items)
{
    std::vector<Projected> projected;
    // The final size is known, so the vector allocates at most once; an empty input gives an empty
    // vector.
    projected.reserve(items.size());
    for (auto const& item : items)
        projected.push_back(Projected::from(item));
    return projected;
}

// An absent ledger record stays absent.
template<typename Projected, typename Receipt>
std::optional<Projected> projected_if(std::optional<Receipt> const& receipt)
{
    if (!receipt)
        return std::nullopt;
    // Dereferencing selects the `from` overload for a plain receipt. Passing the optional itself
    // would select the overload that calls this helper, and recurse without end.
    return Projected::from(*receipt);
}

} // namespace

ProjectedSealCoverageRange ProjectedSealCoverageRange::from(ledger::OccurrenceIdentity const& range)
{
    // Filled by position. Both members are 64-bit integers, so reordering them in the struct would
    // swap start and end without a compile error.
    return { range.sample_start, range.sample_end };
}

ProjectedSealCoverageReceipt ProjectedSealCoverageReceipt::from(ledger::SealCoverageReceipt const& receipt)
{
    using Kind = ledger::SealCoverageStatus::Kind;
    ProjectedSealCoverageReceipt projected;
    // The status is the ledger's own verdict put into words; it is not worked out again from the
    // sample counts and threshold copied below.
    projected.status = std::string(ledger::as_str(receipt.status.kind));
    // The gap is read only for an unavailable status. For other kinds the reason stays absent, and
    // its key is left out of the text.
    if (receipt.status.kind == Kind::Unavailable)
        projected.unavailable_reason = std::string(ledger::as_str(receipt.status.gap));
    projected.sample_rate_hz = receipt.sample_rate_hz;
    projected.speech_samples = receipt.speech_samples;
    projected.covered_samples = receipt.covered_samples;
    projected.uncovered_speech_ranges = projected_each<ProjectedSealCoverageRange>(receipt.uncovered_speech_ranges);
    projected.max_uncovered_samples = receipt.max_uncovered_samples;
    projected.incomplete_threshold_samples = receipt.incomplete_threshold_samples;
    projected.speech_producer = receipt.speech_producer;
    projected.availability = receipt.availability;
    projected.observed_samples = receipt.observed_samples;
    // A method call, unlike the plain copies above: the ledger derives the ratio, and an absent
    // one stays absent.
    projected.coverage_ratio = receipt.coverage_ratio();
    return projected;
}

std::optional<ProjectedSealCoverageReceipt> ProjectedSealCoverageReceipt::from(std::optional<ledger::SealCoverageReceipt> const& receipt)
{
    return projected_if<ProjectedSealCoverageReceipt>(receipt);
}

ProjectedPresentationReceipt ProjectedPresentationReceipt::from(ledger::IncrementalShapingReceipt const& receipt)
{
    // The epoch and sample range come from the occurrence, but the session is the receipt's own.
    // Designated initializers must keep the declaration order, and a member left out would
    // silently take its default, so a new field needs a line here.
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
    // The braces initialise the base part, which is the whole record, since the derived struct
    // adds no data members. A field added to the ledger receipt is copied here by itself but
    // reaches the JSON only once it is listed in the record description.
    return { receipt };
}

std::optional<ProjectedTranscriptComparisonReceipt> ProjectedTranscriptComparisonReceipt::from(
    std::optional<ledger::TranscriptComparisonReceipt> const& receipt)
{
    return projected_if<ProjectedTranscriptComparisonReceipt>(receipt);
}

ProjectedConsultationMember ProjectedConsultationMember::from(ledger::ConsultationPresentationMember const& member)
{
    // Also by position: the label and seal receipt are adjacent strings, so their order here must
    // match the struct. The session is the occurrence's, unlike in a presentation receipt.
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
    // Members are projected one by one in the receipt's order.
    projected.members = projected_each<ProjectedConsultationMember>(receipt.members);
    projected.rendered_text = receipt.rendered_text;
    return projected;
}

std::vector<ProjectedConsultationPresentation> ProjectedConsultationPresentation::from(
    std::vector<ledger::ConsultationPresentationReceipt> const& receipts)
{
    return projected_each<ProjectedConsultationPresentation>(receipts);
}

ProjectedAcousticReceipt ProjectedAcousticReceipt::from(ledger::AcousticSerial const& serial, ledger::LedgerSealReceipt const* seal,
    AcousticReceiptCitations citations)
{
    ProjectedAcousticReceipt projected;
    // A null `seal` means unsealed and leaves the list empty. The seal supplies only word
    // finality; the `seal_receipt` string comes from the citations, so the caller has to pass a
    // seal and citations for the same occurrence.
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
    // The narrowing happens before the record is written, so a finite level read back from the
    // text is compared with the float, not with the ledger's wider value.
    projected.mean_rms_dbfs = float(serial.mean_rms_dbfs);
    projected.peak_dbfs = float(serial.peak_dbfs);
    // Each end falls back separately. With a range of 4800 to 9600 and only an opening sample of
    // 5000, the result is 5000 and 9600. A measured sample 0 is a value and is kept.
    projected.vad_open_sample = serial.vad_open_sample.value_or(serial.occurrence.sample_start);
    projected.vad_close_sample = serial.vad_close_sample.value_or(serial.occurrence.sample_end);
    projected.evidence_calibration_version = serial.evidence_calibration_version;
    // `citations` was taken by value, so these moves empty only this function's copy.
    projected.word_evidence_receipts = std::move(citations.word_evidence_receipts);
    projected.layer_decision_receipts = std::move(citations.layer_decision_receipts);
    projected.seal_receipt = std::move(citations.seal_receipt);
    projected.manual_edit_receipt = std::move(citations.manual_edit_receipt);
    // The citation holds the ledger's form of the shaping receipt, so it is projected rather than
    // moved.
    if (citations.presentation_receipt)
        projected.presentation_receipt = ProjectedPresentationReceipt::from(*citations.presentation_receipt);
    return projected;
}

// ---- Text forms ----

namespace receipt_json {

// Defined in this source file, not in the header, so other files can use it only for the types
// instantiated below.
template<typename T>
Json to_value(T const& value)
{
    return json::write_record(value);
}

template<typename T>
SortedJson to_sorted_value(T const& value)
{
    // Works from the same record description as `to_value`; only the key order differs.
    return json::write_sorted_record(value);
}

template<typename T>
Result<T> from_value(Json const& value)
{
    // Enters at the second stage of `parse`: there is no text here, so the strict text parse does
    // not run.
    return json::read_record<T>(value);
}

} // namespace receipt_json

// Each record's text forms and JSON values, as its declarations promise.
#define PALAVO_RECEIPT_FORMS(T)                                                                                                    \
    std::string T::to_json() const { return compact(*this); }                                                                      \
    Result<T> T::from_json(std::string_view text) { return parse<T>(text); }                                                      \
    template receipt_json::Json receipt_json::to_value<T>(T const&);                                                               \
    template receipt_json::SortedJson receipt_json::to_sorted_value<T>(T const&);                                                  \
    template Result<T> receipt_json::from_value<T>(receipt_json::Json const&);
// Each line defines `to_json` and `from_json` for one record and instantiates its three value
// functions. A new record needs its description above and a line here; without the line, code that
// uses these functions compiles but does not link.
PALAVO_RECEIPT_FORMS(ProjectedSealCoverageRange)
PALAVO_RECEIPT_FORMS(ProjectedSealCoverageReceipt)
PALAVO_RECEIPT_FORMS(ProjectedPresentationReceipt)
PALAVO_RECEIPT_FORMS(ProjectedTranscriptComparisonReceipt)
PALAVO_RECEIPT_FORMS(ProjectedConsultationMember)
PALAVO_RECEIPT_FORMS(ProjectedConsultationPresentation)
PALAVO_RECEIPT_FORMS(ProjectedAcousticReceipt)
#undef PALAVO_RECEIPT_FORMS

} // namespace palavo::presentation
