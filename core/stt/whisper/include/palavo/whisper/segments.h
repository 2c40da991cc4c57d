// Timestamped token lists as transcript segments, and the two small pieces of
// word timing that work on text and attention rows: the median filter of
// attention rows and the joining of word texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/whisper/bundle.h>
#include <palavo/whisper/tokenizer.h>

namespace palavo::whisper {

using pipeline::TranscriptSegment;

// Seconds of one timestamp step ("<|0.02|>" follows "<|0.00|>").
inline constexpr float timestamp_step_seconds = 0.02f;

inline bool is_timestamp(TimestampRange range, std::uint32_t token)
{
    return token >= range.begin && token <= range.end;
}

// The full text (every non-timestamp token decoded, special tokens skipped;
// empty when decoding fails) and one segment per closed pair of timestamps
// that encloses text. Text before the first timestamp belongs to the first
// segment; text after the last timestamp has no segment.
std::pair<std::string, std::vector<TranscriptSegment>> extract_segments(std::span<std::uint32_t const> tokens,
    Tokenizer const& tokenizer, TimestampRange range);

// A width-7 median along each row, the row extended by reflection (without
// repeating the edge value) at both ends. Rows shorter than 4 are left unchanged.
void median_filter_rows(std::vector<std::vector<float>>& rows);
void median_filter_row(std::span<float> row);

// Joins a word to the text so far: directly after opening marks or before a
// closing mark, else with one space.
std::string join_word_text(std::string_view text, std::string_view word);

// Opening marks join the following word; closing marks the preceding one.
bool is_leading_mark(std::string_view ch);
bool is_trailing_mark(std::string_view ch);

// Without surrounding white space (ASCII and the Unicode space characters).
std::string_view trim_whitespace(std::string_view text);

} // namespace palavo::whisper
