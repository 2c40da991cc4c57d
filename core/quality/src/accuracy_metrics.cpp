/*
 * Scores one text against another by words or by characters, and averages floats. The error rates
 * and the parity reduce both texts to a lower-cased form, take an edit distance and divide it by a
 * length. The error rates divide by the reference length, so swapping the arguments can change the
 * result, while parity and similarity divide by the longer side. Each text divisor is at least 1,
 * so empty texts never divide by zero.
 */
#include <palavo/quality/accuracy_metrics.h>

#include <palavo/base/unicode.h>
#include <palavo/quality/teacher.h>

#include "unicode_text.h"

#include <unordered_map>

namespace palavo::quality::metrics {

namespace {

// Words become small integers so the distance compares numbers, not strings.
std::size_t word_distance(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    // One map serves both lists, so a word gets the same number on either side: "a b a" becomes 0
    // 1 0. The keys are views into a and b, which outlive the map.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    ids.reserve(a.size() + b.size());
    auto intern = [&ids](std::vector<std::string> const& words) {
        std::vector<std::uint32_t> out;
        out.reserve(words.size());
        for (auto const& word : words)
            out.push_back(ids.try_emplace(word, std::uint32_t(ids.size())).first->second);
        return out;
    };
    auto const x = intern(a);
    auto const y = intern(b);
    return edit_distance<std::uint32_t>(x, y);
}

} // namespace

// Every code point that is not alphanumeric ends a word, so "don't" yields "don" and "t".
std::vector<std::string> normalized_words(std::string_view utf8)
{
    std::vector<std::string> words;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty())
            words.push_back(to_lower(piece));
        piece.clear();
    };
    for (char32_t c : text::code_points(utf8)) {
        if (text::is_alphanumeric(c))
            text::append_utf8(piece, c);
        else
            flush();
    }
    flush();
    return words;
}

std::u32string normalized_characters(std::string_view utf8)
{
    // Lower-casing works code point by code point and maps white space to
    // itself, so the whole text is lowered first and the white space dropped.
    std::u32string out;
    for (char32_t c : text::code_points(text::lower(utf8)))
        if (!text::is_white_space(c))
            out += c;
    return out;
}

double word_error_rate(std::string_view reference, std::string_view hypothesis)
{
    auto const ref = normalized_words(reference);
    auto const hyp = normalized_words(hypothesis);
    // The rate may exceed 1: one reference word against three hypothesis words, one of them
    // matching, gives 2 / 1 = 2.0.
    return double(word_distance(ref, hyp)) / double(std::max<std::size_t>(ref.size(), 1));
}

double character_error_rate(std::string_view reference, std::string_view hypothesis)
{
    auto const ref = normalized_characters(reference);
    auto const hyp = normalized_characters(hypothesis);
    return double(edit_distance<char32_t>(ref, hyp)) / double(std::max<std::size_t>(ref.size(), 1));
}

double character_parity(std::string_view a, std::string_view b)
{
    auto const x = normalized_characters(a);
    auto const y = normalized_characters(b);
    // Two texts without characters have distance 0 over the floor of 1, which makes their parity
    // 1.0.
    auto const longest = std::max({ x.size(), y.size(), std::size_t { 1 } });
    auto const parity = 1.0 - double(edit_distance<char32_t>(x, y)) / double(longest);
    return std::clamp(parity, 0.0, 1.0);
}

double teacher_similarity(std::string_view a, std::string_view b)
{
    // Runs of white space collapse to one space before tokenising.
    auto prepare = [](std::string_view text) { return text::join(text::split_white_space(text), " "); };
    auto const left = teacher::tokenize(prepare(a));
    auto const right = teacher::tokenize(prepare(b));
    std::size_t equal = 0;
    for (auto const& op : teacher::align_words(left, right))
        if (op.kind == teacher::AlignOp::Kind::Equal)
            ++equal;
    // "a b c" against "a c" has two equal words over the longer length of three, about 0.67.
    return double(equal) / double(std::max({ left.size(), right.size(), std::size_t { 1 } }));
}

std::optional<float> mean_f32(std::span<float const> values)
{
    if (values.empty())
        return std::nullopt;
    float sum = 0.0f;
    for (float value : values)
        sum += value;
    return sum / float(values.size());
}

} // namespace palavo::quality::metrics
