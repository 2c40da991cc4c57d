// Keeping a group's words when a group label replaces committed content: the
// content label's words are aligned with the group label's, and the group
// label is kept whole when the content lacks one of its events.
//
//   preserve_group_content("ala [śmiech] ma", "Ala ma");
//   // { "ala [śmiech] ma", kept_group = true }: the content lacks the event
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace palavo::ledger {

// More tokens than this in either label cannot be aligned.
inline constexpr std::size_t group_content_max_tokens = 256;
// The only failure.
inline constexpr std::string_view group_alignment_ambiguous = "group_alignment_ambiguous";

struct PreservedGroupContent {
    std::string text;
    bool kept_group { false }; // words of the group were kept (then `text` is the group label)

    bool operator==(PreservedGroupContent const&) const = default;
};

std::expected<PreservedGroupContent, std::string_view> preserve_group_content(std::string_view group_label,
    std::string_view content_label);

// Two normalised group tokens are close enough to be one word: neither is an
// event, the longer has 1 to 128 code points, and both the length difference
// and the edit distance (in code points) are at most a third of it.
bool group_tokens_similar(std::string_view a, std::string_view b);

} // namespace palavo::ledger
