/*
 * Compares word labels by spelling, by position in the sample stream and by the negation words
 * they contain, and scores how well a decode window surrounds a word. The spelling checks reduce
 * both sides to a common form first: normalize_word for label_equal, bare lower-case letters and
 * digits for same_letters. The polarity check splits labels with word_list and compares each
 * negation word together with its neighbours.
 */
#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/acoustic_ledger/word_comparison.h>

#include <algorithm>

#include <palavo/base/utf8.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace palavo::ledger {

bool label_equal(std::string_view a, std::string_view b)
{
    // The same bytes normalise alike; only different spellings need normalising.
    if (a == b)
        return true;
    return acoustic_ledger::normalize_word(a) == acoustic_ledger::normalize_word(b);
}

// Keeps letters and digits in lower case and drops the rest, spaces included, so "Dom-2!" gives
// "dom2".
std::string word_letters(std::string_view text)
{
    icu::UnicodeString letters;
    for (std::size_t offset = 0; offset < text.size();) {
        auto const step = utf8_step(text, offset);
        offset = step.next;
        auto const c = UChar32(step.code);
        if (!u_isalnum(c))
            continue;
        // Each character on its own: no context (a final sigma stays a plain sigma).
        icu::UnicodeString one(c);
        // The root locale keeps the result independent of the machine; Turkish rules, for one,
        // would turn "I" into a dotless i.
        one.toLower(icu::Locale::getRoot());
        letters.append(one);
    }
    std::string out;
    letters.toUTF8String(out);
    return out;
}

// Two labels made of punctuation alone both reduce to nothing, and the empty test keeps them from
// matching.
bool same_letters(std::string_view a, std::string_view b)
{
    auto const letters = word_letters(a);
    return !letters.empty() && letters == word_letters(b);
}

// Ranges are half-open. They share a word when the overlap covers at least half of the shorter
// range and the midpoint of one lies in the other. For [0, 100) and [60, 120) the overlap is 40,
// the shorter length 60, the need 30, and midpoint 90 lies in the first, so the answer is true.
bool declared_ranges_share_word(std::uint64_t s1, std::uint64_t e1, std::uint64_t s2, std::uint64_t e2)
{
    if (s1 >= e1 || s2 >= e2)
        return false;
    auto const low = std::max(s1, s2);
    auto const high = std::min(e1, e2);
    // The values are unsigned, so the difference is taken only when it is positive; otherwise it
    // would wrap to a huge overlap.
    std::uint64_t const overlap = high > low ? high - low : 0;
    std::uint64_t const shorter = std::min(e1 - s1, e2 - s2);
    // Subtracting the rounded-down half rounds the need up: a shorter range of 5 needs 3.
    if (overlap < shorter - shorter / 2)
        return false;
    // Halving the length rather than the sum s2 + e2 keeps large positions from overflowing.
    auto const mid2 = s2 + (e2 - s2) / 2;
    auto const mid1 = s1 + (e1 - s1) / 2;
    return (s1 <= mid2 && mid2 < e1) || (s2 <= mid1 && mid1 < e2);
}

} // namespace palavo::ledger

#include <palavo/acoustic_ledger/json.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/base/crypto.h>

namespace palavo::ledger {

namespace {

std::string join(std::vector<std::string> const& words, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) {
        if (i)
            out += ' ';
        out += words[i];
    }
    return out;
}

// A negation word at either edge gets an empty string for the neighbour it lacks.
std::vector<NegationContext> contexts_of(std::vector<std::string> const& words)
{
    std::vector<NegationContext> contexts;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (std::find(negation_words.begin(), negation_words.end(), words[i]) == negation_words.end())
            continue;
        contexts.push_back({ i ? words[i - 1] : std::string(), words[i], i + 1 < words.size() ? words[i + 1] : std::string() });
    }
    return contexts;
}

} // namespace

std::vector<std::string> word_list(std::string_view label)
{
    std::vector<std::string> words;
    for (auto raw : label_words(label)) {
        auto const normalized = acoustic_ledger::normalize_word(raw);
        std::string word;
        std::string_view rest = normalized;
        for (auto at = rest.find("\u2019"); at != std::string_view::npos; at = rest.find("\u2019")) {
            word += rest.substr(0, at);
            word += '\'';
            // U+2019 takes three bytes in UTF-8, so at + 3 steps just past it.
            rest.remove_prefix(at + 3);
        }
        word += rest;
        if (!word.empty())
            words.push_back(std::move(word));
    }
    return words;
}

std::vector<NegationContext> negation_contexts(std::string_view label) { return contexts_of(word_list(label)); }

// The arguments are not interchangeable: b may extend a, and negation far enough from the part
// they share does not count. A shorter b with different contexts disagrees at once.
bool coarse_polarity_disagrees(std::string_view a, std::string_view b)
{
    auto const contexts_a = negation_contexts(a);
    if (contexts_a == negation_contexts(b))
        return false;
    auto const wa = word_list(a);
    auto const wb = word_list(b);
    // When b starts with all of a, one more word of b is compared. With N standing for a negation
    // word, "p q" against "p q N" disagrees, but against "p q r N" it does not.
    if (!wa.empty() && wb.size() > wa.size() && std::equal(wa.begin(), wa.end(), wb.begin()))
        return negation_contexts(join(wb, wa.size() + 1)) != contexts_a;
    if (!contexts_a.empty())
        return true;
    if (wa.empty() || wb.size() <= wa.size())
        return true;
    // Here a has no negation. One place where a occurs in b with no negation directly beside it is
    // enough to agree: "q" agrees with "N p q" but not with "N q".
    for (std::size_t j = 0; j + wa.size() <= wb.size(); ++j) {
        if (!std::equal(wa.begin(), wa.end(), wb.begin() + std::ptrdiff_t(j)))
            continue;
        auto const from = j == 0 ? 0 : j - 1;
        auto const to = std::min(wb.size(), j + wa.size() + 1);
        std::vector<std::string> window(wb.begin() + std::ptrdiff_t(from), wb.begin() + std::ptrdiff_t(to));
        if (negation_contexts(join(window, window.size())).empty())
            return false;
    }
    return true;
}

// Scores the smaller margin around the word, reaching the cap of 1,000,000 when it is a third of
// the window. A word at 4000 to 8000 in a window 0 to 48000 has margin 4000 and scores 250,000. An
// empty range, or a word sticking out of the window, scores 0.
std::uint32_t context_quality(std::uint64_t word_start, std::uint64_t word_end, std::uint64_t window_start,
    std::uint64_t window_end)
{
    if (window_start >= window_end || word_start >= word_end || word_start < window_start || window_end < word_end)
        return 0;
    auto const margin = std::min(window_end - word_end, word_start - window_start);
    // The product needs 128 bits, since a margin above about 6.1e12 would overflow 64.
    auto const quality = static_cast<unsigned __int128>(margin) * 3'000'000u / (window_end - window_start);
    return quality >= 1'000'000u ? 1'000'000u : std::uint32_t(quality);
}

std::u32string respelled_toward_fence(bool toward_end, std::string_view word)
{
    auto const letters = word_letters(word);
    std::u32string out;
    for (std::size_t offset = 0; offset < letters.size();) {
        auto const step = utf8_step(letters, offset);
        offset = step.next;
        if (step.well_formed)
            out.push_back(step.code);
    }
    // Reversal works on code points, not bytes, so multi-byte letters stay whole: "Dom" becomes
    // "mod".
    if (!toward_end)
        std::reverse(out.begin(), out.end());
    return out;
}

// The digest covers the JSON text, so a changed key name or field order changes it even when the
// trial's values stay the same.
std::array<std::uint8_t, 32> trial_digest(WordTrial const& trial) { return sha256(to_json(trial)); }

} // namespace palavo::ledger
