// The JSON value of a transcript segment, for the records and events that
// embed one. Heavy (nlohmann/json): include it from source files only.
#pragma once

#include <palavo/base/json.h>
#include <palavo/pipeline_contracts/transcript.h>

namespace palavo::pipeline {

// The value `to_json` writes: the same keys in the same order, and text that
// is not valid UTF-8 with each ill-formed run replaced by U+FFFD, as the
// written form replaces it (a recogniser's text is not trusted to be valid).
::palavo::json::Json to_value(TranscriptSegment const& segment);

} // namespace palavo::pipeline
