/*
 * Decides whether two words count as the same, by normalised label, by letters and digits alone,
 * or by how their sample ranges overlap.
 */
#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/acoustic_ledger/word_comparison.h>

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace palavo::ledger {

bool label_equal(std::string_view a, std::string_view b)
{
    return acoustic_ledger::normalize_word(a) == acoustic_ledger::normalize_word(b);
}

std::string word_letters(std::string_view text)
{
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
    auto const length = std::int32_t(text.size());
    icu::UnicodeString letters;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT gives a negative value for malformed bytes, which are skipped like punctuation.
        if (c < 0 || !u_isalnum(c))
            continue;
        // Each character on its own: no context (a final sigma stays a plain sigma).
        icu::UnicodeString one(c);
        one.toLower(icu::Locale::getRoot());
        letters.append(one);
    }
    std::string out;
    letters.toUTF8String(out);
    return out;
}

bool same_letters(std::string_view a, std::string_view b)
{
    auto const letters = word_letters(a);
    // Two words without letters, such as "..." and "!", are never the same here.
    return !letters.empty() && letters == word_letters(b);
}

bool declared_ranges_share_word(std::uint64_t s1, std::uint64_t e1, std::uint64_t s2, std::uint64_t e2)
{
    if (s1 >= e1 || s2 >= e2)
        return false;
    auto const low = std::max(s1, s2);
    auto const high = std::min(e1, e2);
    std::uint64_t const overlap = high > low ? high - low : 0;
    std::uint64_t const shorter = std::min(e1 - s1, e2 - s2);
    // Half of the shorter range, rounded up: a length of 5 needs an overlap of 3.
    if (overlap < shorter - shorter / 2)
        return false;
    auto const mid2 = s2 + (e2 - s2) / 2;
    auto const mid1 = s1 + (e1 - s1) / 2;
    // One midpoint inside the other range is enough. For 0 to 10 and 5 to 15 the overlap of 5
    // suffices, mid2 = 10 falls outside, but mid1 = 5 lies inside.
    return (s1 <= mid2 && mid2 < e1) || (s2 <= mid1 && mid1 < e2);
}

} // namespace palavo::ledger
