// Light+: the light, deterministic polish of live Polish transcript text. It
// respells the product's name as recognisers mishear it, normalises spacing
// and punctuation, puts commas before Polish subordinating conjunctions and
// capitalises sentence starts. No language model, no state: the same input
// always gives the same output, so the ledger can replay a shaping to
// authenticate it.
//
//   apply_live_span("", "myślę że to działa", false);   // "Myślę, że to działa"
//   apply_live_span("abc", "dalej", true);               // ". Dalej"
//
// All positions are UTF-8 byte offsets. Ill-formed UTF-8 never crashes; it
// reads as U+FFFD where a character is classified.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::light_plus {

// The polished span, to be joined after `left_context`; "" for a blank span.
// With `sentence_break` the span starts a new sentence (". " is put first
// when the left context does not already end one).
std::string apply_live_span(std::string_view left_context, std::string_view span, bool sentence_break);

// Every plain-text mishearing of the product name respelled "Palavo"; code,
// quoted strings, paths, addresses and identifiers stay as they are.
std::string brand_spelling(std::string_view text);

// The words joined by single spaces, with a comma before each conjunction
// that opens a Polish subordinate clause.
std::string place_polish_commas(std::vector<std::string_view> const& words);

// Upper-cases the first letter of each sentence; with `capitalize_first` the
// text starts one.
std::string capitalize_span(std::string_view text, bool capitalize_first);

// The left context is empty (after trailing white space) or ends a sentence.
bool left_ends_sentence(std::string_view left);

// Just past the first unescaped `quote` at or after `from`; none without one.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t from, char quote);
// The byte at `index` is preceded by an even number of backslashes.
bool unescaped(std::string_view text, std::size_t index);
// How many leading bytes of `text` equal `marker`.
std::size_t marker_run(std::string_view text, char marker);
// Only spaces, at most three, lie between the previous line feed (or the
// start) and `index`.
bool opens_line(std::string_view text, std::size_t index);

} // namespace palavo::light_plus
