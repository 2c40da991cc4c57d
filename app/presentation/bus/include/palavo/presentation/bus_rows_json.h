// The JSON values of the bus rows, for the bus's own writers and readers:
// declared key order (`to_value`) or sorted keys (`to_sorted_value`). Heavy:
// include it from source files only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/projected_receipts_json.h>

namespace palavo::presentation::row_json {

using Json = ::palavo::json::Json;
using SortedJson = nlohmann::json;

Json to_value(CleanTranscriptEvent const& row);
Json to_value(TranscriptBusEvidenceEvent const& row);
Json to_value(DurableRevision const& revision);
SortedJson to_sorted_value(CleanTranscriptEvent const& row);
SortedJson to_sorted_value(TranscriptBusEvidenceEvent const& row);

Result<CleanTranscriptEvent> clean_event_from(Json const& value);
Result<TranscriptBusEvidenceEvent> evidence_event_from(Json const& value);

// See `expand_shared_revision`; the value is consumed.
Result<std::vector<Json>> expand_shared_revision(Json row);

// The text at `key` of a row read loosely (either key order); none when the
// row is no object or the value is missing or not text.
template<typename J>
std::optional<std::string> text_of(J const& row, char const* key)
{
    if (!row.is_object())
        return std::nullopt;
    auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return it->template get<std::string>();
}

} // namespace palavo::presentation::row_json
