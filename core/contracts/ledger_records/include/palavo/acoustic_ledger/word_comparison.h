// Pure comparisons of words and of the sample ranges words were declared on,
// shared by the ledger's anchored-word questions and the word admission.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>

namespace palavo::ledger {

// The two words have the same comparison key (`normalize_word`): punctuation
// around them and letter case do not count.
bool label_equal(std::string_view a, std::string_view b);

// The letters and digits of the text, in order, each lower-cased (one
// character may lower-case to several); everything else is dropped.
std::string word_letters(std::string_view text);

// `a` has letters and digits, and they equal those of `b` ("Re-do", "redo").
bool same_letters(std::string_view a, std::string_view b);

// Two declared word ranges [s1, e1) and [s2, e2) describe the same spoken word:
// both non-empty, they overlap by at least half (rounded up) of the shorter
// one, and the midpoint of one lies inside the other.
bool declared_ranges_share_word(std::uint64_t s1, std::uint64_t e1, std::uint64_t s2, std::uint64_t e2);

// The words of a label: split on Unicode whitespace, each normalised
// (`normalize_word`), U+2019 turned into "'", empty words dropped.
std::vector<std::string> word_list(std::string_view label);

// (previous word, negation word, next word); "" at either end of the label.
struct NegationContext {
    std::string previous;
    std::string negation;
    std::string next;

    bool operator==(NegationContext const&) const = default;
};

// The Polish and English negation words, in the order they are checked.
inline constexpr std::array<std::string_view, 13> negation_words {
    "nie", "bez", "nigdy", "not", "never", "without", "don't", "doesn't", "can't", "cannot", "won't", "isn't", "aren't",
};

// One context per negation word of the label's word list, in order.
std::vector<NegationContext> negation_contexts(std::string_view label);

// The candidate label `b` changes the negation polarity of the current label
// `a`. Asymmetric: only `b` is searched for `a`.
bool coarse_polarity_disagrees(std::string_view a, std::string_view b);

// How well the word [word_start, word_end) sits inside its decode window, in
// millionths: three times its smaller distance to a window edge over the
// window's length, capped at 1,000,000; 0 for a word outside the window.
std::uint32_t context_quality(std::uint64_t word_start, std::uint64_t word_end, std::uint64_t window_start,
    std::uint64_t window_end);

// The word's letters (see `word_letters`) as code points, reversed unless
// `toward_end`, so that a common prefix of two such lists is a common prefix
// (toward the end fence) or suffix (toward the start fence) of the words.
std::u32string respelled_toward_fence(bool toward_end, std::string_view word);

// SHA-256 of the trial's compact JSON.
std::array<std::uint8_t, 32> trial_digest(WordTrial const& trial);

} // namespace palavo::ledger
