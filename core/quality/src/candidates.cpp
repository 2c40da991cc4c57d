/*
 * Finds word pairs, heard form to corrected form, by comparing a raw text with its edited version.
 * Both texts are cut into tokens, aligned on lower-cased keys, and each stretch where removed
 * words meet inserted words becomes one pair. Texts that are too long to align, or that differ too
 * much to be a correction, give no pairs. The closing sanity test is also callable by itself, so
 * pairs from other sources can meet the same rules.
 */
#include <palavo/quality/candidates.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <palavo/base/log.h>

#include "unicode_text.h"

namespace palavo::quality {

namespace {

constexpr std::string_view log_target = "palavo::quality";

// Compared with a whole lower-cased variant, so a longer phrase that merely contains one of these
// words is not stopped by the list.
constexpr std::array<std::string_view, 46> stop_words {
    "a", "ale", "an", "and", "are", "być", "by", "co", "czy", "do", "go", "i", "in", "is", "it", "jak",
    "jest", "jestem", "jesteś", "już", "ma", "mam", "mi", "na", "nie", "no", "o", "od", "of", "on", "or",
    "po", "się", "są", "tak", "tam", "te", "ten", "the", "to", "tu", "w", "was", "z", "za", "że",
};

// Both apostrophe forms stay inside a token, so "don't" is one token, while a hyphen splits a word
// in two.
bool is_token_char(char32_t c)
{
    return c == U'\'' || c == U'\u2019' || text::is_alphanumeric(c);
}

enum class Op : std::uint8_t { equal, remove, insert };

// Operations of a longest-common-subsequence alignment, in text order; ties
// prefer an insertion while walking back.
std::vector<Op> align(std::vector<std::string> const& raw, std::vector<std::string> const& edited)
{
    auto n = raw.size();
    auto m = edited.size();
    // The product is bounded, so the shorter side has at most 2000 tokens and
    // every entry fits 16 bits.
    std::vector<std::uint16_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * (m + 1) + j]; };
    // Row 0 and column 0 stay zero, standing for an empty side. Each cell needs its upper, left
    // and diagonal neighbours, hence the rising order.
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            at(i, j) = raw[i - 1] == edited[j - 1] ? std::uint16_t(at(i - 1, j - 1) + 1) : std::max(at(i - 1, j), at(i, j - 1));

    std::vector<Op> ops;
    ops.reserve(n + m);
    auto i = n;
    auto j = m;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0) {
            if (raw[i - 1] == edited[j - 1]) {
                ops.push_back(Op::equal);
                --i;
                --j;
            } else if (at(i, j - 1) >= at(i - 1, j)) {
                // Taking the insertion first while walking backwards puts it last after the
                // reversal. A replaced word, "a" by "b", therefore comes out as remove, then
                // insert.
                ops.push_back(Op::insert);
                --j;
            } else {
                ops.push_back(Op::remove);
                --i;
            }
        } else if (j > 0) {
            ops.push_back(Op::insert);
            --j;
        } else {
            ops.push_back(Op::remove);
            --i;
        }
    }
    std::reverse(ops.begin(), ops.end());
    return ops;
}

std::string join_tokens(std::vector<std::string_view> const& tokens)
{
    return text::join(tokens, " ");
}

} // namespace

std::vector<std::string> tokenize_for_alignment(std::string_view input)
{
    std::vector<std::string> tokens;
    std::string current;
    auto points = text::code_points(input);
    for (auto c : points) {
        if (is_token_char(c)) {
            text::append_utf8(current, c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    }
    // A token that runs to the end of the input has no separator after it and is stored here.
    if (!current.empty())
        tokens.push_back(std::move(current));
    return tokens;
}

std::string token_key(std::string_view token)
{
    return text::lower(token);
}

bool unicode_casefold_eq(std::string_view a, std::string_view b)
{
    return a == b || text::lower(a) == text::lower(b);
}

std::string normalized_correction_text(std::string_view input)
{
    return text::join(text::split_white_space(input), " ");
}

std::vector<LexiconPair> extract_lexicon_candidates(std::string_view raw_text, std::string_view edited_text)
{
    auto raw_trimmed = text::trim_unicode(raw_text);
    auto edited_trimmed = text::trim_unicode(edited_text);
    if (raw_trimmed.empty() || edited_trimmed.empty() || unicode_casefold_eq(raw_trimmed, edited_trimmed))
        return {};
    auto raw = tokenize_for_alignment(raw_trimmed);
    auto edited = tokenize_for_alignment(edited_trimmed);
    // Text made only of punctuation passes the trim but has no tokens. Returning here also keeps
    // the division by edited.size() below from dividing by zero.
    if (raw.empty() || edited.empty())
        return {};
    // Checked before any table is built: the table is quadratic in memory.
    if (raw.size() > max_alignment_cells / edited.size()
        || raw.size() * edited.size() > max_alignment_cells) {
        log::warn(log_target, "quality: correction too long to align ({} x {} tokens); no lexicon candidates", raw.size(), edited.size());
        return {};
    }

    std::vector<std::string> raw_keys;
    std::vector<std::string> edited_keys;
    raw_keys.reserve(raw.size());
    edited_keys.reserve(edited.size());
    for (auto const& token : raw)
        raw_keys.push_back(token_key(token));
    for (auto const& token : edited)
        edited_keys.push_back(token_key(token));

    // The alignment sees only the lower-cased keys, so a word whose casing alone changed counts as
    // equal and starts no pair. The pairs themselves take the original spelling from raw and
    // edited.
    auto ops = align(raw_keys, edited_keys);
    std::size_t common = std::count(ops.begin(), ops.end(), Op::equal);
    auto longest = std::max(raw.size(), edited.size());
    // From six tokens on, more than 40% unmatched means a rewrite, not a correction: with 6
    // tokens, 4 in common pass (0.33) and 3 do not (0.5). Shorter texts skip the test, since one
    // changed word is already a large share of them.
    if (longest >= 6 && double(longest - common) / double(longest) > 0.4)
        return {};

    std::vector<LexiconPair> pairs;
    std::vector<std::string_view> raw_run;
    std::vector<std::string_view> edited_run;
    // A pair needs words on both sides, so a pure insertion or deletion is dropped. "we use cube
    // control today" edited to "we use kubectl today" gives the single pair "cube control" and
    // "kubectl", closed when "today" matches.
    auto close_runs = [&] {
        if (!raw_run.empty() && !edited_run.empty())
            pairs.push_back({ join_tokens(raw_run), join_tokens(edited_run) });
        raw_run.clear();
        edited_run.clear();
    };
    std::size_t i = 0;
    std::size_t j = 0;
    for (auto op : ops) {
        switch (op) {
        case Op::remove:
            raw_run.push_back(raw[i++]);
            break;
        case Op::insert:
            edited_run.push_back(edited[j++]);
            break;
        case Op::equal:
            close_runs();
            ++i;
            ++j;
            break;
        }
    }
    // A change at the very end has no equal word after it to close it.
    close_runs();

    std::erase_if(pairs, [](LexiconPair const& pair) { return !is_sensible_lexicon_candidate(pair.variant, pair.canonical); });
    return pairs;
}

bool is_sensible_lexicon_candidate(std::string_view variant, std::string_view canonical)
{
    auto v = text::trim_unicode(variant);
    auto c = text::trim_unicode(canonical);
    if (v.empty() || c.empty() || unicode_casefold_eq(v, c))
        return false;
    auto v_points = text::code_points(v);
    auto c_points = text::code_points(c);
    // Lengths are counted in code points, not bytes, so a single accented letter is still too
    // short.
    auto sized = [](std::u32string const& points) { return points.size() >= 2 && points.size() <= 80; };
    if (!sized(v_points) || !sized(c_points))
        return false;
    // Both sides need a letter, which rejects pairs made of digits, such as "2024".
    auto has_letter = [](std::u32string const& points) { return std::any_of(points.begin(), points.end(), text::is_alphabetic); };
    if (!has_letter(v_points) || !has_letter(c_points))
        return false;
    // Only the variant is held against the stop words: a rule that rewrites "the" would touch
    // ordinary speech, whereas a canonical form on the list is not rejected for it.
    auto lowered = text::lower(v);
    if (std::find(stop_words.begin(), stop_words.end(), lowered) != stop_words.end())
        return false;
    return text::levenshtein(v_points, c_points) <= 20;
}

} // namespace palavo::quality
