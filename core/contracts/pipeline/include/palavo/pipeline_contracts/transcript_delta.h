// One change of a visible text as keystrokes: backspaces, then text to type.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::pipeline {

inline constexpr char backspace = '\x08';

struct TranscriptDelta {
    std::string text; // a run of U+0008, then the text to type

    // None when the texts are equal; otherwise backspaces for every character
    // (Unicode scalar value) of `old_text` after the common prefix.
    static std::optional<TranscriptDelta> from_diff(std::string_view old_text, std::string_view new_text);
    static TranscriptDelta replace(std::size_t backspaces, std::string_view text);

    std::size_t backspaces() const;
    std::string_view typed() const;
    // Deletes `backspaces()` characters from the end of `current` and appends the rest.
    void apply_to(std::string& current) const;

    bool operator==(TranscriptDelta const&) const = default;
};

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t utf8_length(std::string_view text);

} // namespace palavo::pipeline
