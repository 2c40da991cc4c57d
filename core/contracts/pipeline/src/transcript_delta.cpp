/*
 * Expresses a change of transcript text as one string: leading backspace characters, one for each
 * character to remove, then the text to type. The diff keeps the longest common prefix of whole
 * UTF-8 characters and replaces the rest; applying a delta does the same steps on a string in
 * place.
 */
#include <palavo/pipeline_contracts/transcript_delta.h>

namespace palavo::pipeline {

namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Byte length of the character starting at `index`.
std::size_t char_bytes(std::string_view text, std::size_t index)
{
    std::size_t end = index + 1;
    while (end < text.size() && is_continuation(text[end]))
        ++end;
    return end - index;
}

} // namespace

std::size_t utf8_length(std::string_view text)
{
    std::size_t count = 0;
    for (char byte : text) {
        if (!is_continuation(byte))
            ++count;
    }
    return count;
}

std::optional<TranscriptDelta> TranscriptDelta::from_diff(std::string_view old_text, std::string_view new_text)
{
    if (old_text == new_text)
        return std::nullopt;
    // Walk whole characters so that a shared lead byte of two different
    // characters never splits one.
    std::size_t common = 0;
    while (common < old_text.size() && common < new_text.size()) {
        auto old_len = char_bytes(old_text, common);
        auto new_len = char_bytes(new_text, common);
        // Equal length and equal bytes are both required, so `common` stays on a character
        // boundary in both texts.
        if (old_len != new_len || old_text.substr(common, old_len) != new_text.substr(common, new_len))
            break;
        common += old_len;
    }
    // For "abc" to "abd" the loop stops at 2, leaving one character to erase and "d" to type.
    return replace(utf8_length(old_text.substr(common)), new_text.substr(common));
}

TranscriptDelta TranscriptDelta::replace(std::size_t backspaces, std::string_view text)
{
    TranscriptDelta delta;
    delta.text.reserve(backspaces + text.size());
    delta.text.append(backspaces, backspace);
    delta.text.append(text);
    return delta;
}

std::size_t TranscriptDelta::backspaces() const
{
    std::size_t count = 0;
    while (count < text.size() && text[count] == backspace)
        ++count;
    return count;
}

std::string_view TranscriptDelta::typed() const { return std::string_view(text).substr(backspaces()); }

void TranscriptDelta::apply_to(std::string& current) const
{
    // Surplus backspaces are ignored once the string is empty.
    for (auto remaining = backspaces(); remaining > 0 && !current.empty(); --remaining) {
        auto end = current.size() - 1;
        // Steps back to the lead byte, so a two-byte "ą" goes with one backspace.
        while (end > 0 && is_continuation(current[end]))
            --end;
        current.erase(end);
    }
    current.append(typed());
}

} // namespace palavo::pipeline
