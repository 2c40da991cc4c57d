// Titles for threads nobody named: when a title counts as readable, and how
// one is cut from the first user message while skipping the context that
// wraps a dictated request (labelled lines, selection and image markers).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace palavo::agent {

struct Thread;

// Longest heuristic title, in Unicode scalar values.
inline constexpr std::size_t heuristic_title_limit = 72;
inline constexpr std::string_view fallback_thread_title = "Palavo Agent Chat";

// Trimmed, not starting with "<<<", and holding at least one letter or digit
// of any script.
bool title_is_meaningful(std::string_view text);
// Two or more characters, none of them a vowel after lower-casing.
bool fragment_lacks_vowel(std::string_view characters);
// Byte range of the first "{selection_N}" or "{image_N}" (N one or more ASCII digits).
std::optional<std::pair<std::size_t, std::size_t>> find_context_marker(std::string_view text);
// Whether the word around a removed marker was cut in two: the letters at the
// end of `left` or at the start of `right` make a fragment without a vowel.
bool glues_split_word(std::string_view left, std::string_view right);
// `line` with every context marker removed, the two sides joined with one
// space or, for a word the marker cut in two, with none.
std::string remove_context_markers(std::string_view line);

// Gives an unnamed thread whose title is not readable the heuristic title
// (or the fallback); returns whether it replaced the title.
bool normalize_heuristic_title(Thread& thread);

} // namespace palavo::agent
