// Lexicon candidates from a correction: the raw text and the text the user
// kept are aligned word by word, and each run of raw words the user replaced
// becomes one (variant, canonical) pair.
//
//   auto pairs = extract_lexicon_candidates("Pan Kowalsky przyszedł", "Pan Kowalski przyszedł");
//   // one pair: {"Kowalsky", "Kowalski"}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::quality {

// A (variant, canonical) text pair: the variant is what was heard, the
// canonical what it must become.
struct LexiconPair {
    std::string variant;
    std::string canonical;
    bool operator==(LexiconPair const&) const = default;
};

// Alignment never runs on more than this many token pairs (raw x edited);
// larger corrections yield no pairs.
inline constexpr std::size_t max_alignment_cells = 4'000'000;

// Maximal runs of alphanumeric characters, "'" and U+2019; everything else separates.
std::vector<std::string> tokenize_for_alignment(std::string_view text);
// The token lower-cased code point by code point.
std::string token_key(std::string_view token);
// Equal after lower-casing every code point of both sides.
bool unicode_casefold_eq(std::string_view a, std::string_view b);
// The white-space separated words joined by single spaces.
std::string normalized_correction_text(std::string_view text);

// The sane replaced runs of `raw` against `edited`, in text order.
std::vector<LexiconPair> extract_lexicon_candidates(std::string_view raw, std::string_view edited);
// The test every learned pair passes: 2 to 80 characters a side, a letter on
// each side, not a stop word, at most 20 edits apart.
bool is_sensible_lexicon_candidate(std::string_view variant, std::string_view canonical);

} // namespace palavo::quality
