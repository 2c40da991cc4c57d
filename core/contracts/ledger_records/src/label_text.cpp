#include <palavo/acoustic_ledger/label_text.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace palavo::ledger {

namespace {

// Calls `visit(offset, length, is_space)` for each code point.
template<typename Visit>
void each_code_point(std::string_view text, Visit&& visit)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = std::int32_t(text.size());
    std::int32_t offset = 0;
    while (offset < length) {
        std::int32_t const start = offset;
        if (bytes[offset] < 0x80) {
            // ASCII: white space is tab to carriage return and the space, as the Unicode property has it.
            auto const c = bytes[offset++];
            visit(std::size_t(start), std::size_t(1), c == 0x20 || (c >= 0x09 && c <= 0x0d));
            continue;
        }
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        visit(std::size_t(start), std::size_t(offset - start), c >= 0 && u_isUWhiteSpace(c));
    }
}

} // namespace

bool is_blank_label(std::string_view label)
{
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
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(label.data());
    auto const length = std::int32_t(label.size());
    std::int32_t offset = 0;
    std::size_t count = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        if (c >= 0 && u_isalnum(c))
            ++count;
    }
    return count;
}

} // namespace palavo::ledger
