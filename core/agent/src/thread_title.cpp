/*
 * Derives a readable title for a thread from its first user message when it has no usable one.
 * Each line is stripped of context markers, checked against known label prefixes, collapsed and
 * cut to length, and the first line that survives becomes the title. Taking out a marker can leave
 * two halves of one word, so a vowel test decides whether they are joined or spaced.
 */
#include <palavo/agent/thread_title.h>

#include <array>

#include <palavo/agent/thread.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>

#include "text_scan.h"
#include "unicode_scan.h"

namespace palavo::agent {

namespace {

// Lower case only; fragment_lacks_vowel lowers each character before looking it up here.
constexpr std::u32string_view vowels = U"aeiouyąęóàáâäãåèéêëìíîïòôöõùúûü";

// Lines that label the context around a dictated request, never the request.
constexpr std::array<std::string_view, 18> skipped_prefixes {
    "user_instruction:",
    "user instruction:",
    "selected_text:",
    "selected text:",
    "context:",
    "instrukcja_użytkownika:",
    "instrukcja użytkownika:",
    "zaznaczony_tekst:",
    "zaznaczony tekst:",
    "kontekst:",
    "kontekst_aplikacji:",
    "kontekst aplikacji:",
    "aplikacja:",
    "okno:",
    "system prompt",
    "you are an agent",
    "jesteś agentem",
    "jestes agentem",
};

constexpr std::array<std::string_view, 2> marker_kinds { "selection_", "image_" };

// The trailing run of alphabetic characters of `text`.
std::string_view trailing_letters(std::string_view text)
{
    // previous_scalar moves a copy of the position, and start follows only after a letter, so the
    // cut falls on a character boundary. For "ab1cd" the result is "cd".
    std::size_t start = text.size();
    while (start > 0) {
        std::size_t at = start;
        if (!detail::is_alphabetic(detail::previous_scalar(text, at)))
            break;
        start = at;
    }
    return text.substr(start);
}

std::string_view leading_letters(std::string_view text)
{
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t at = end;
        if (!detail::is_alphabetic(detail::next_scalar(text, at)))
            break;
        end = at;
    }
    return text.substr(0, end);
}

// Returns nothing when the line can't serve as a title, which sends the caller on to the next
// line. A label prefix rejects the whole line, including any text after the label.
std::optional<std::string> title_from_line(std::string_view raw)
{
    std::string line = remove_context_markers(raw);
    auto trimmed = detail::trim_whitespace(line);
    if (!title_is_meaningful(trimmed))
        return std::nullopt;
    auto lowered = to_lower(trimmed);
    for (auto prefix : skipped_prefixes)
        if (lowered.starts_with(prefix))
            return std::nullopt;
    auto words = detail::collapse_whitespace(trimmed);
    words.resize(detail::cut_scalars(words, heuristic_title_limit).bytes);
    // Checked again because the cut may have dropped the only letters, as in a long row of dashes
    // followed by a word.
    if (!title_is_meaningful(words))
        return std::nullopt;
    return words;
}

} // namespace

// One letter or digit is enough: "?a" passes and "..." does not. Text opening with "<<<" is
// refused whatever follows.
bool title_is_meaningful(std::string_view text)
{
    text = detail::trim_whitespace(text);
    if (text.starts_with("<<<"))
        return false;
    std::size_t at = 0;
    while (at < text.size())
        if (detail::is_alphanumeric(detail::next_scalar(text, at)))
            return true;
    return false;
}

// Counts characters, not bytes. At least two are required, so an empty run or a single letter
// never counts as a broken piece: "str" gives true, "s" and "ok" give false.
bool fragment_lacks_vowel(std::string_view characters)
{
    std::size_t count = 0;
    bool vowel = false;
    std::size_t at = 0;
    while (at < characters.size()) {
        auto c = detail::lower_scalar(detail::next_scalar(characters, at));
        ++count;
        if (vowels.find(c) != std::u32string_view::npos)
            vowel = true;
    }
    return count >= 2 && !vowel;
}

// Returns byte offsets with the end exclusive. For "{image_12}" the digits start at 7, the closing
// brace is at 9 and the result is {0, 10}. At least one digit is required, so "{image_}" is
// ordinary text.
std::optional<std::pair<std::size_t, std::size_t>> find_context_marker(std::string_view text)
{
    for (auto open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        for (auto kind : marker_kinds) {
            auto after = text.substr(open + 1);
            if (!after.starts_with(kind))
                continue;
            std::size_t digits = open + 1 + kind.size();
            std::size_t end = digits;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                ++end;
            if (end > digits && end < text.size() && text[end] == '}')
                return std::pair { open, end + 1 };
        }
    }
    return std::nullopt;
}

bool glues_split_word(std::string_view left, std::string_view right)
{
    return fragment_lacks_vowel(trailing_letters(left)) || fragment_lacks_vowel(leading_letters(right));
}

// Removes markers one at a time, searching from the start again after each. "Fix {image_1} this"
// becomes "Fix this", while "str {image_1} ong" becomes "strong" because "str" has no vowel. Every
// pass shortens the text, so the loop ends.
std::string remove_context_markers(std::string_view line)
{
    std::string text(line);
    while (auto marker = find_context_marker(text)) {
        auto [start, end] = *marker;
        std::string_view view = text;
        auto before = view.substr(0, start);
        // Trim trailing white space by scanning forward (multi-byte white space).
        std::size_t left_end = 0;
        {
            std::size_t at = 0;
            while (at < before.size()) {
                if (auto length = detail::whitespace_length_at(before, at); length > 0) {
                    at += length;
                    continue;
                }
                detail::next_scalar(before, at);
                left_end = at;
            }
        }
        auto after = view.substr(end);
        std::size_t right_start = end + (after.size() - detail::trim_start_whitespace(after).size());
        std::string joined;
        joined.reserve(text.size());
        joined.append(view.substr(0, left_end));
        // A space is added only where white space stood beside the marker and text remains on both
        // sides; "foo{image_1}bar" therefore closes up to "foobar".
        bool spaced = left_end < start || right_start > end;
        if (left_end > 0 && right_start < view.size() && spaced) {
            if (!glues_split_word(view.substr(0, left_end), view.substr(right_start)))
                joined += ' ';
        }
        joined.append(view.substr(right_start));
        // The result is built in a separate string because the views above point into text; they
        // must not be used after this assignment.
        text = std::move(joined);
    }
    return text;
}

// True means the title was replaced, including by the fallback, and tells the caller that the
// thread needs saving. Custom and generated titles are left alone even if they hold no readable
// text.
bool normalize_heuristic_title(Thread& thread)
{
    if (thread.title_is_custom || thread.title_is_generated || title_is_meaningful(thread.title))
        return false;
    for (auto const& message : thread.messages) {
        if (!iequals_ascii(message.role, "user"))
            continue;
        std::vector<std::string> chunks;
        for (auto const& value : message.content)
            collect_message_text(value, chunks);
        for (auto const& chunk : chunks) {
            std::string_view rest = chunk;
            while (true) {
                auto newline = rest.find('\n');
                // Without a newline the count is npos, so substr takes the whole remainder and the
                // loop stops after this line.
                auto line = rest.substr(0, newline);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                if (auto title = title_from_line(line)) {
                    thread.title = std::move(*title);
                    return true;
                }
                if (newline == std::string_view::npos)
                    break;
                rest.remove_prefix(newline + 1);
            }
        }
        // Only the first user message is considered; if none of its lines fits, the fallback is
        // used even when later messages would give a title.
        break;
    }
    thread.title = std::string(fallback_thread_title);
    return true;
}

} // namespace palavo::agent
