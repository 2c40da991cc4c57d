// The live lexicon: corrects recogniser labels of a live session toward known
// vocabulary. A rule rewriter replaces known mis-hearings by their canonical
// spelling, registered merges join runs of words that a multi-word
// mis-hearing names into one term, and a fuzzy matcher proposes one canonical
// term for a short phrase. The rules come from three built-in vocabularies
// and the user's "lexicon.custom.jsonl". Pure: no events, no ledger.
//
//   auto [text, custom] = live_lexicon::rewrite("use postgress here", path);   // "use PostgreSQL here"
//   auto [merges, n] = live_lexicon::registered_merges(tokens, path);
//   auto term = live_lexicon::FuzzyLexicon::load(path).candidate("kubernetis");
//
// Threading: the built-in tables are built once and read from any thread; the
// custom rules cache is guarded by one mutex; rule lists are shared and immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palavo::streaming {

// "lexicon.custom.jsonl" in the configuration directory.
std::filesystem::path live_custom_lexicon_path();

namespace live_lexicon {

// The rules file is read only when it is a regular file of at most this size.
inline constexpr std::size_t custom_rules_read_limit = 16u << 20;
// Longer lines of the rules file are skipped.
inline constexpr std::size_t custom_rules_line_limit = 64u << 10;

// The text lower-cased, keeping only letters and digits.
std::string retrieval_key(std::string_view text);
// Polish letters folded, then "ph" → "f", "rz" → "z", "x" → "ks".
std::string phonetic_key(std::string_view key);
// The characters before `start` and at `end` (byte offsets of UTF-8 text) are
// absent or not letters or digits.
bool whole_word_match(std::string_view text, std::size_t start, std::size_t end);

class Rule {
public:
    // None for an empty variant or canonical, or a variant equal to its canonical.
    static std::optional<Rule> make(std::string_view variant, std::string_view canonical, bool case_sensitive, bool protected_lexicon);

    std::string const& variant() const { return m_variant; }
    std::string const& variant_lower() const { return m_variant_lower; }
    std::string const& first_word_lower() const { return m_first_word_lower; }
    std::string const& canonical() const { return m_canonical; }
    bool case_sensitive() const { return m_case_sensitive; }
    bool protected_lexicon() const { return m_protected; }
    std::size_t variant_words() const { return m_variant_words; }
    std::size_t canonical_words() const { return m_canonical_words; }
    // The pattern (the escaped words joined by "\s+") compiles on first use;
    // a rule whose pattern does not compile is inert.
    struct Compiled;
    Compiled& compiled() const { return *m_compiled; }

private:
    std::string m_variant;
    std::string m_variant_lower;
    std::string m_first_word_lower;
    std::string m_canonical;
    bool m_case_sensitive { false };
    bool m_protected { false };
    std::size_t m_variant_words { 0 };
    std::size_t m_canonical_words { 0 };
    std::shared_ptr<Compiled> m_compiled;
};

using RuleList = std::shared_ptr<std::vector<Rule> const>;

// The user's rules, cached by path and modification time (nanoseconds).
RuleList custom_rules(std::filesystem::path const& path);
// The built-in rules (seed, term and protected vocabularies).
std::vector<Rule> const& builtin_rules();
std::size_t builtin_rule_count();

std::string rewrite_once(std::string_view text, std::vector<Rule> const& custom);
// The rewritten text (the input when a second pass would change it again)
// and the number of custom rules in force.
std::pair<std::string, std::size_t> rewrite(std::string_view text, std::filesystem::path const& custom_rules_path);

struct RegisteredMerge {
    std::string rule_id;
    std::vector<std::string> tokens;
    std::string replacement;
    std::size_t first_token { 0 };
    std::size_t end_token { 0 }; // exclusive
    bool operator==(RegisteredMerge const&) const = default;
};
// Merges of adjacent tokens named by multi-word mis-hearings of one-word
// terms, and the number of custom rules in force.
std::pair<std::vector<RegisteredMerge>, std::size_t> registered_merges(std::span<std::string const> tokens,
    std::filesystem::path const& custom_rules_path);

struct RetrievalTerm {
    std::string canonical;
    std::string key;
    std::string phonetic;
    std::size_t key_length { 0 };
    // The key's code points, for the near-key search.
    std::u32string key_points;
    std::uint64_t key_mask { 0 };
    // None unless the surface's key has 4 to 64 characters and the canonical is one word.
    static std::optional<RetrievalTerm> make(std::string_view surface, std::string_view canonical);
};

class RetrievalIndex {
public:
    void add(RetrievalTerm term);
    // Terms whose key length lies within two of `length`.
    std::vector<RetrievalTerm const*> nearby(std::size_t length) const;
    std::set<std::string> const* canonicals_of(std::string const& key) const;

private:
    std::map<std::size_t, std::vector<RetrievalTerm>> m_by_length;
    std::map<std::string, std::set<std::string>> m_by_key;
};

class FuzzyLexicon {
public:
    // From the custom rules of `custom_rules_path` and the protected terms of
    // its directory (or "." without one).
    static FuzzyLexicon load(std::filesystem::path const& custom_rules_path);
    std::optional<std::string> candidate(std::string_view phrase) const;
    std::optional<std::string> registered_candidate(std::string_view text) const;

private:
    struct Impl;
    std::shared_ptr<Impl const> m_impl;
};

} // namespace live_lexicon
} // namespace palavo::streaming
