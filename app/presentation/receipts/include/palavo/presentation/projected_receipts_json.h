// The JSON values of the projected receipts, for the rows that embed them.
// Rows written directly take the declared key order (`to_value`); rows
// assembled as a generic JSON object first take sorted keys
// (`to_sorted_value`). Both carry the same keys and values, and `from_value`
// reads either. Heavy: include it from source files only.
#pragma once

#include <nlohmann/json.hpp>

#include <palavo/base/json.h>
#include <palavo/presentation/projected_receipts.h>

namespace palavo::presentation::receipt_json {

using Json = ::palavo::json::Json; // keys in declared order
using SortedJson = nlohmann::json; // keys in ascending byte order

Json to_value(ProjectedSealCoverageRange const& value);
Json to_value(ProjectedSealCoverageReceipt const& value);
Json to_value(ProjectedPresentationReceipt const& value);
Json to_value(ProjectedTranscriptComparisonReceipt const& value);
Json to_value(ProjectedConsultationMember const& value);
Json to_value(ProjectedConsultationPresentation const& value);
Json to_value(ProjectedAcousticReceipt const& value);

SortedJson to_sorted_value(ProjectedSealCoverageRange const& value);
SortedJson to_sorted_value(ProjectedSealCoverageReceipt const& value);
SortedJson to_sorted_value(ProjectedPresentationReceipt const& value);
SortedJson to_sorted_value(ProjectedTranscriptComparisonReceipt const& value);
SortedJson to_sorted_value(ProjectedConsultationMember const& value);
SortedJson to_sorted_value(ProjectedConsultationPresentation const& value);
SortedJson to_sorted_value(ProjectedAcousticReceipt const& value);

// Defined for the seven records above. A value parsed by
// `palavo::json::parse_strict` has no repeated key; one built otherwise is
// checked again.
template<typename T>
Result<T> from_value(Json const& value);
template<>
Result<ProjectedSealCoverageRange> from_value<ProjectedSealCoverageRange>(Json const& value);
template<>
Result<ProjectedSealCoverageReceipt> from_value<ProjectedSealCoverageReceipt>(Json const& value);
template<>
Result<ProjectedPresentationReceipt> from_value<ProjectedPresentationReceipt>(Json const& value);
template<>
Result<ProjectedTranscriptComparisonReceipt> from_value<ProjectedTranscriptComparisonReceipt>(Json const& value);
template<>
Result<ProjectedConsultationMember> from_value<ProjectedConsultationMember>(Json const& value);
template<>
Result<ProjectedConsultationPresentation> from_value<ProjectedConsultationPresentation>(Json const& value);
template<>
Result<ProjectedAcousticReceipt> from_value<ProjectedAcousticReceipt>(Json const& value);

} // namespace palavo::presentation::receipt_json
