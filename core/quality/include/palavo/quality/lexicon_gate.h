// The lexicon gate: judges (variant, canonical) pairs before they may rewrite
// future transcripts. Protected terms are never rewritten, contradicting and
// ambiguous batches are refused, inflections, phrase rewrites and pairs that do
// not sound alike are refused, and common function words go to review.
//
//   auto terms = ProtectedTerms::load_from(ProtectedTerms::default_path(config_dir));
//   auto verdicts = adjudicate_lexicon_candidates(pairs, terms);
//   verdicts[0].label();   // "accept", "reject:inflection", ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/quality/candidates.h>

namespace palavo::quality {

// Trimmed and lower-cased code point by code point; every comparison of the gate is on folded text.
std::string fold(std::string_view text);
// One of the fixed Polish and English function and filler words (exact match on folded text).
bool is_common_word(std::string_view folded);
// Levenshtein distance over code points; an empty side gives the other side's length.
std::size_t edit_distance_chars(std::string_view a, std::string_view b);

// "protected_terms.txt" larger than this is ignored with a warning.
inline constexpr std::size_t protected_terms_read_limit = 1 << 20;

class ProtectedTerms {
public:
    // The built-in terms alone.
    static ProtectedTerms builtin();
    static std::filesystem::path default_path(std::filesystem::path const& directory);
    // The built-in terms plus the file's: one term a line, blank lines and "#"
    // comments ignored. An unreadable or missing file gives the built-ins.
    static ProtectedTerms load_from(std::filesystem::path const& path);

    bool contains(std::string_view text) const;
    std::set<std::string> const& terms() const { return m_terms; }

private:
    std::set<std::string> m_terms;
};

class LexiconVerdict {
public:
    enum class Kind : unsigned char { accept, review, reject };
    enum class Reason : unsigned char {
        none,
        common_word,
        dangling_function_word,
        contradiction,
        ambiguous_variant,
        protected_variant,
        inflection,
        phrase_rewrite,
        not_phonetic,
    };

    static LexiconVerdict accept() { return { Kind::accept, Reason::none }; }
    static LexiconVerdict review(Reason reason) { return { Kind::review, reason }; }
    static LexiconVerdict reject(Reason reason) { return { Kind::reject, reason }; }

    Kind kind() const { return m_kind; }
    Reason reason() const { return m_reason; }
    bool is_accept() const { return m_kind == Kind::accept; }
    // "accept", "review:common-word", "reject:not-phonetic", ...
    std::string_view label() const;
    bool operator==(LexiconVerdict const&) const = default;

private:
    LexiconVerdict(Kind kind, Reason reason)
        : m_kind(kind)
        , m_reason(reason)
    {
    }
    Kind m_kind;
    Reason m_reason;
};

// One verdict per pair, in input order; the whole batch is judged together.
std::vector<LexiconVerdict> adjudicate_lexicon_candidates(std::vector<LexiconPair> const& pairs, ProtectedTerms const& protected_terms);

} // namespace palavo::quality
