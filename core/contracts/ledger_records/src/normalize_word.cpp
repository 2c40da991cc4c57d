#include <palavo/acoustic_ledger/normalize_word.h>

#include <algorithm>

#include <palavo/base/utf8.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace palavo::acoustic_ledger {

namespace {

// Byte offset just past the code point starting at `offset`; `alnum` tells
// whether it is a letter or digit.
std::size_t next_code_point(std::string_view text, std::size_t offset, bool& alnum)
{
    auto const step = utf8_step(text, offset);
    alnum = u_isalnum(UChar32(step.code));
    return step.next;
}

// The span from the first to the last alphanumeric code point (empty when there is none).
std::string_view alnum_span(std::string_view word)
{
    std::size_t begin = word.size();
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < word.size();) {
        bool alnum = false;
        auto next = next_code_point(word, offset, alnum);
        if (alnum) {
            begin = std::min(begin, offset);
            end = next;
        }
        offset = next;
    }
    return begin >= end ? std::string_view() : word.substr(begin, end - begin);
}

} // namespace

std::string normalize_word_token(std::string_view word) { return std::string(alnum_span(word)); }

std::string normalize_word(std::string_view word)
{
    // Plain ASCII needs no Unicode tables: its letters and digits are [A-Za-z0-9] and lowering
    // it in the root locale maps only A-Z.
    if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        auto const alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        auto const first = std::find_if(word.begin(), word.end(), alnum);
        if (first == word.end())
            return {};
        auto const last = std::find_if(word.rbegin(), word.rend(), alnum).base();
        std::string out(first, last);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    auto const core = alnum_span(word);
    if (core.empty())
        return {};
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(core.data(), static_cast<std::int32_t>(core.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

} // namespace palavo::acoustic_ledger
