// The comparison key of a word: two words are the same word when their keys
// are equal, whatever punctuation or case surrounds them.
#pragma once

#include <string>
#include <string_view>

namespace palavo::acoustic_ledger {

// The word with every leading and trailing character that is not a letter or
// digit removed, then lower-cased with Unicode case mapping ("«Łódź»," ->
// "łódź"). Inner punctuation stays ("don't"). Bytes that are not valid UTF-8
// count as punctuation.
std::string normalize_word(std::string_view word);

// The word with every leading and trailing character that is not a letter or
// digit removed, case kept ("«Łódź»!" -> "Łódź", "--" -> "").
std::string normalize_word_token(std::string_view word);

} // namespace palavo::acoustic_ledger
