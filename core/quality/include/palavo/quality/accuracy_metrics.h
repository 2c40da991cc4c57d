// Accuracy of a transcript against a reference: word and character error
// rates, character parity, teacher similarity and the single-precision mean
// used for averages. Pure functions of their texts; they never fail and hold
// no more than the normalised sequences and two rows of counters.
//
// Words: the text cut at every character that is not alphabetic or numeric,
// each piece lower-cased as a whole (Unicode default mapping). Characters:
// each code point lower-cased on its own, white space dropped, punctuation kept.
//
//   auto wer = metrics::word_error_rate("Ala ma kota", "ala ma psa"); // 1/3
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/edit_distance.h>

namespace palavo::quality::metrics {

std::vector<std::string> normalized_words(std::string_view text);
std::u32string normalized_characters(std::string_view text);

using palavo::edit_distance;

// Reference first; distance of the normalised sequences ÷ max(reference length, 1).
double word_error_rate(std::string_view reference, std::string_view hypothesis);
double character_error_rate(std::string_view reference, std::string_view hypothesis);
// 1 − distance ÷ max(characters of a, characters of b, 1), within 0..1; symmetric.
double character_parity(std::string_view a, std::string_view b);
// Equal steps of the teacher alignment ÷ max(token counts, 1).
double teacher_similarity(std::string_view a, std::string_view b);
// The f32 sum in list order ÷ the count as f32; none for an empty list.
std::optional<float> mean_f32(std::span<float const> values);

} // namespace palavo::quality::metrics
