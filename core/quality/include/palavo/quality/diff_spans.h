// What a correction changed, as word spans classified into tiers, and the
// canonical targets the user keeps correcting to, as dictionary rule candidates.
//
//   auto spans = diff_spans("to jest kot w domu", "to jest pies w domu");
//   // one span: raw "kot", edited "pies", tier Vocabulary, context "to jest" / "w domu"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/quality/lexicon_store.h>
#include <palavo/quality/quality_record.h>

namespace palavo::quality {

// The changed middle is aligned word by word only up to this many word pairs;
// a larger rewrite is one coarse span.
inline constexpr std::size_t max_diff_cells = 40'000;

enum class DiffTier : unsigned char { Vocabulary, Casing, Punctuation, Insert, Delete };

struct DiffSpan {
    std::string raw;
    std::string edited;
    DiffTier tier { DiffTier::Vocabulary };
    std::string context_before; // up to 5 raw words before the span
    std::string context_after;  // up to 5 raw words after the span
    std::optional<std::string> occurrence_ref; // reserved; never set here
    bool operator==(DiffSpan const&) const = default;
};

struct RuleCandidate {
    std::string target;
    std::vector<std::string> variants; // ascending
    std::uint64_t occurrences { 0 };    // distinct (correction, variant) pairs
    bool operator==(RuleCandidate const&) const = default;
};

// Never fails; identical texts give no spans.
std::vector<DiffSpan> diff_spans(std::string_view raw, std::string_view edited);
DiffTier tier_for(std::string_view raw, std::string_view edited);
std::string head_words(std::vector<std::string_view> const& words);
std::string tail_words(std::vector<std::string_view> const& words);
// The alphabetic and numeric characters of the text in NFC.
std::string strip_punctuation(std::string_view text);
// NFC.
std::string word_key(std::string_view text);
// NFC, lower-cased.
std::string norm_casefold(std::string_view text);

// Vocabulary targets corrected at least `min_occurrences` times, backed by two
// corrections or two variants, and not yet known to the lexicon; by target.
std::vector<RuleCandidate> rule_candidates(std::vector<QualityRecord> const& records,
    std::vector<CustomLexiconEntry> const& entries, std::size_t min_occurrences);

} // namespace palavo::quality
