// The JSON values behind json.h, for sources that embed ledger records in
// their own documents (trail, truth card, contracts). Heavy: include it from
// source files only, never from a public header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include <palavo/acoustic_ledger/json.h>
#include <palavo/acoustic_ledger/word_confidence.h>
#include <palavo/base/error.h>
#include <palavo/base/json.h>

namespace palavo::ledger::json {

// The largest ledger document read: a truth card or a wire reply of a long take.
inline constexpr ::palavo::json::ReadBounds ledger_read_bounds { .max_bytes = std::size_t { 16 } << 20, .max_depth = 64 };

using Json = ::palavo::json::Json;

// Ledger documents go through the strict reader of base: a syntax error is
// "invalid JSON", a repeated key at any depth "duplicate field `text`", a NUL
// byte or text after the value is refused; the text is bounded by `bounds`.
Result<Json> parse_strict(std::string_view text, ::palavo::json::ReadBounds bounds = ledger_read_bounds);

// "string", "integer", "floating point", "map", "sequence", "boolean", "null";
// "invalid type: {type}, expected {expected}".
using ::palavo::json::invalid_type;
using ::palavo::json::type_name;

// A float written with the shortest decimal form that reads back as the same
// float (0.1f is written 0.1, not 0.10000000149011612); non-finite is null.
Json float_value(float value);
// A double as is; non-finite is null.
Json double_value(double value);

// Compact, or pretty with two-space indents; invalid UTF-8 is replaced, never thrown.
std::string dump(Json const& value, JsonStyle style);

Json to_value(OccurrenceIdentity const& value);
Json to_value(ObservationProducer value);
Json to_value(ObservationIdentity const& value);
Json to_value(WordConfidence const& value);
Json to_value(std::optional<WordConfidence> const& value); // null when absent
Json to_value(SlotWitness const& value);
Json to_value(WordSlot const& value);
Json to_value(SlotTarget const& value);
Json to_value(AcousticEvidence const& value);
Json to_value(EnergyCalibration const& value);
Json to_value(RefuseReason const& value);
Json to_value(NoAuthorityReason value);
Json to_value(SilenceUnderSpan value);
Json to_value(MutationReceipt const& value);
Json to_value(ManualDocumentRevisionReceipt const& value);
Json to_value(TailRequestIdentity const& value);
Json to_value(SourceWord const& value);
Json to_value(WordHypothesis const& value);
Json to_value(WordTrial const& value);
Json to_value(WordTrialReceipt const& value);
Json to_value(WordChoiceReceipt const& value);
Json to_value(WordFinality const& value);
Json to_value(UncertainSpan const& value);

// Defined for the same types as `to_value`.
template<typename T>
Result<T> from_value(Json const& value);
template<>
Result<OccurrenceIdentity> from_value<OccurrenceIdentity>(Json const& value);
template<>
Result<ObservationProducer> from_value<ObservationProducer>(Json const& value);
template<>
Result<ObservationIdentity> from_value<ObservationIdentity>(Json const& value);
template<>
Result<WordConfidence> from_value<WordConfidence>(Json const& value);
template<>
Result<SlotWitness> from_value<SlotWitness>(Json const& value);
template<>
Result<WordSlot> from_value<WordSlot>(Json const& value);
template<>
Result<SlotTarget> from_value<SlotTarget>(Json const& value);
template<>
Result<RefuseReason> from_value<RefuseReason>(Json const& value);
template<>
Result<NoAuthorityReason> from_value<NoAuthorityReason>(Json const& value);
template<>
Result<SilenceUnderSpan> from_value<SilenceUnderSpan>(Json const& value);
template<>
Result<MutationReceipt> from_value<MutationReceipt>(Json const& value);
template<>
Result<ManualDocumentRevisionReceipt> from_value<ManualDocumentRevisionReceipt>(Json const& value);
template<>
Result<TailRequestIdentity> from_value<TailRequestIdentity>(Json const& value);
template<>
Result<SourceWord> from_value<SourceWord>(Json const& value);
template<>
Result<WordHypothesis> from_value<WordHypothesis>(Json const& value);
template<>
Result<WordTrial> from_value<WordTrial>(Json const& value);
template<>
Result<WordTrialReceipt> from_value<WordTrialReceipt>(Json const& value);
template<>
Result<WordChoiceReceipt> from_value<WordChoiceReceipt>(Json const& value);
template<>
Result<WordFinality> from_value<WordFinality>(Json const& value);
template<>
Result<UncertainSpan> from_value<UncertainSpan>(Json const& value);
// A level or amount written as null (not measured) reads as minus infinity.
template<>
Result<AcousticEvidence> from_value<AcousticEvidence>(Json const& value);
template<>
Result<EnergyCalibration> from_value<EnergyCalibration>(Json const& value);

// `from_value` as a reader for the field readers of base.
template<typename T>
Result<T> value_of(Json const& value)
{
    return from_value<T>(value);
}

// A ledger record as a field of a record described once (json_record.h),
// read and written by the ledger's own codec.
template<typename T>
struct RecordValue {
    Result<T> read(Json const& value, std::string_view) const { return from_value<T>(value); }
    void write(auto& out, T const& value) const { out.value(to_value(value)); }
};

// Writes a window of samples as the array [start, end], for a record described
// once; each record reads it with its own errors.
struct WindowWriter {
    void write(auto& out, std::pair<std::uint64_t, std::uint64_t> const& window) const
    {
        out.begin_array();
        out.element();
        out.unsigned_integer(window.first);
        out.element();
        out.unsigned_integer(window.second);
        out.end_array();
    }
};

// The record readers of base, for the readers of ledger documents.
using ::palavo::json::bool_of;
using ::palavo::json::FieldReader;
using ::palavo::json::integer;
using ::palavo::json::integer_of;
using ::palavo::json::list_of;
using ::palavo::json::text_of;

} // namespace palavo::ledger::json
