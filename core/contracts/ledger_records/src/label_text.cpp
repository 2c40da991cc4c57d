/*
 * Walks UTF-8 labels to split them into words at Unicode white space and to count words, code
 * points and letters or digits. Most functions pass a callback to one shared walk and keep their
 * state in captured locals; the alphanumeric count steps through the text itself. Nothing persists
 * between calls. The words returned are views into the caller's label, so they must not outlive
 * its bytes.
 */
#include <palavo/acoustic_ledger/label_text.h>

#include <palavo/base/utf8.h>

#include <unicode/uchar.h>

namespace palavo::ledger {

namespace {

// Calls `visit(offset, length, is_space)` for each code point.
template<typename Visit>
void each_code_point(std::string_view text, Visit&& visit)
{
    for (std::size_t offset = 0; offset < text.size();) {
        auto const byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            // ASCII: white space is tab to carriage return and the space, as the Unicode property has it.
            visit(offset, std::size_t(1), byte == 0x20 || (byte >= 0x09 && byte <= 0x0d));
            ++offset;
            continue;
        }
        auto const step = utf8_step(text, offset);
        visit(offset, step.next - offset, u_isUWhiteSpace(UChar32(step.code)));
        offset = step.next;
    }
}

} // namespace

bool is_blank_label(std::string_view label)
{
    // An empty label never reaches the callback, so it counts as blank.
    bool blank = true;
    each_code_point(label, [&](std::size_t, std::size_t, bool space) { blank = blank && space; });
    return blank;
}

std::vector<std::string_view> label_words(std::string_view label)
{
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    bool in_word = false;
    each_code_point(label, [&](std::size_t offset, std::size_t length, bool space) {
        // A word ends at the first space after it: in " ab c" the space at offset 3 pushes
        // substr(1, 2), "ab", while "c" is pushed after the walk.
        if (space && in_word) {
            words.push_back(label.substr(word_start, offset - word_start));
            in_word = false;
        } else if (!space && !in_word) {
            word_start = offset;
            in_word = true;
        }
        (void)length;
    });
    if (in_word)
        words.push_back(label.substr(word_start));
    return words;
}

std::size_t count_label_words(std::string_view label)
{
    std::size_t count = 0;
    bool in_word = false;
    each_code_point(label, [&](std::size_t, std::size_t, bool space) {
        // Adds one only where a word begins, so in_word must still describe the previous code
        // point here.
        count += !space && !in_word;
        in_word = !space;
    });
    return count;
}

std::size_t count_chars(std::string_view label)
{
    std::size_t count = 0;
    each_code_point(label, [&](std::size_t, std::size_t, bool) { ++count; });
    return count;
}

std::size_t count_alphanumerics(std::string_view label)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < label.size();) {
        auto const step = utf8_step(label, offset);
        offset = step.next;
        if (u_isalnum(UChar32(step.code)))
            ++count;
    }
    return count;
}

} // namespace palavo::ledger
