// Pure comparisons of words and of the sample ranges words were declared on,
// shared by the ledger's anchored-word questions and the word admission.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

} // namespace palavo::ledger
