/*
 * Describes how an edited text differs from the raw one, and gathers repeated word changes into
 * proposed rules. A diff strips the words common to both ends, aligns the middle, and turns each
 * changed block into a span with a tier and some neighbouring words. Rule gathering runs that diff
 * over every record, keeps the vocabulary spans, and groups them by their case-folded edited text.
 * Words are compared in NFC throughout, so composed and decomposed accents match.
 */
#include <palavo/quality/diff_spans.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <palavo/base/unicode.h>

#include "unicode_text.h"

namespace palavo::quality {

namespace {

using Words = std::vector<std::string_view>;

// A change holds the differing words of both sides, one of which may be empty. An unchanged run
// fills only `raw`, which is where the context words are taken from.
struct DiffBlock {
    bool change { false };
    Words raw;
    Words edited;
};

std::string joined(Words const& words)
{
    return text::join(words, " ");
}

// Blocks of an aligned middle: unchanged runs and changes, in text order.
std::vector<DiffBlock> align_middle(Words const& raw, std::vector<std::string> const& raw_keys,
    Words const& edited, std::vector<std::string> const& edited_keys)
{
    auto n = raw.size();
    auto m = edited.size();
    // L[l][k]: longest common subsequence of raw[l..] and edited[k..].
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t l, std::size_t k) -> std::uint32_t& { return table[l * (m + 1) + k]; };
    // Filled from the end, with the last row and column left at zero, so that the walk below can
    // run forwards and emit blocks in text order.
    for (std::size_t l = n; l-- > 0;)
        for (std::size_t k = m; k-- > 0;)
            at(l, k) = raw_keys[l] == edited_keys[k] ? at(l + 1, k + 1) + 1 : std::max(at(l + 1, k), at(l, k + 1));

    std::vector<DiffBlock> blocks;
    DiffBlock pending { true, {}, {} };
    auto close_change = [&] {
        if (!pending.raw.empty() || !pending.edited.empty())
            blocks.push_back(std::move(pending));
        // The block may have been moved from, so it is rebuilt before it collects again.
        pending = DiffBlock { true, {}, {} };
    };
    std::size_t l = 0;
    std::size_t k = 0;
    while (l < n || k < m) {
        if (l < n && k < m && raw_keys[l] == edited_keys[k]) {
            close_change();
            // Matching words in a row extend one unchanged block; a new one starts only at the
            // beginning or after a change.
            if (blocks.empty() || blocks.back().change)
                blocks.push_back(DiffBlock { false, {}, {} });
            blocks.back().raw.push_back(raw[l]);
            ++l;
            ++k;
        } else if (l < n && (k >= m || at(l + 1, k) >= at(l, k + 1))) {
            // On a tie the raw word is skipped first. The test k >= m has to come before the table
            // lookup, since at(l, k + 1) would then land in the next row.
            pending.raw.push_back(raw[l++]);
        } else {
            pending.edited.push_back(edited[k++]);
        }
    }
    close_change();
    return blocks;
}

} // namespace

// Casing and punctuation still count here, so "Word" and "word," are different keys and show up as
// a change.
std::string word_key(std::string_view input)
{
    return to_nfc(input);
}

std::string norm_casefold(std::string_view input)
{
    return text::lower(to_nfc(input));
}

// A word made only of punctuation becomes empty, so two such words compare equal in the tier test.
std::string strip_punctuation(std::string_view input)
{
    std::string out;
    for (auto c : text::code_points(to_nfc(input)))
        if (text::is_alphanumeric(c))
            text::append_utf8(out, c);
    return out;
}

std::string head_words(Words const& words)
{
    return joined(Words(words.begin(), words.begin() + std::ptrdiff_t(std::min<std::size_t>(5, words.size()))));
}

// The cap at the list's own size keeps the start from falling before the first word when there are
// fewer than five.
std::string tail_words(Words const& words)
{
    return joined(Words(words.end() - std::ptrdiff_t(std::min<std::size_t>(5, words.size())), words.end()));
}

DiffTier tier_for(std::string_view raw_span, std::string_view edited_span)
{
    auto raw = text::trim_unicode(raw_span);
    auto edited = text::trim_unicode(edited_span);
    // Checked first, so two blank spans are reported as an insertion.
    if (raw.empty())
        return DiffTier::Insert;
    if (edited.empty())
        return DiffTier::Delete;
    auto raw_words = text::split_white_space(raw);
    auto edited_words = text::split_white_space(edited);
    // Words are compared by position, which only makes sense for equal counts. "data base" against
    // "database" is therefore vocabulary, although the letters are the same.
    if (raw_words.size() == edited_words.size()) {
        bool punctuation = true;
        bool casing = true;
        for (std::size_t i = 0; i < raw_words.size(); ++i) {
            auto a = strip_punctuation(raw_words[i]);
            auto b = strip_punctuation(edited_words[i]);
            if (a != b)
                punctuation = false;
            if (text::lower(a) != text::lower(b))
                casing = false;
        }
        // Punctuation must be tested before casing, because words equal without punctuation are
        // also equal when lower-cased. "world." against "world" stops here, while "Hello," against
        // "hello" goes on to casing.
        if (punctuation)
            return DiffTier::Punctuation;
        if (casing)
            return DiffTier::Casing;
    }
    return DiffTier::Vocabulary;
}

std::vector<DiffSpan> diff_spans(std::string_view raw_text, std::string_view edited_text)
{
    auto raw = text::split_white_space(raw_text);
    auto edited = text::split_white_space(edited_text);
    std::vector<std::string> raw_keys;
    std::vector<std::string> edited_keys;
    for (auto word : raw)
        raw_keys.push_back(word_key(word));
    for (auto word : edited)
        edited_keys.push_back(word_key(word));

    std::size_t prefix = 0;
    while (prefix < raw.size() && prefix < edited.size() && raw_keys[prefix] == edited_keys[prefix])
        ++prefix;
    // Equal word lists give no spans, even if the white space between the words differs.
    if (prefix == raw.size() && prefix == edited.size())
        return {};
    std::size_t suffix = 0;
    // Keeps the suffix from claiming words the prefix already took. For raw "a a" and edited "a"
    // the prefix is 1 and the room 0, which leaves one raw "a" as deleted.
    auto room = std::min(raw.size(), edited.size()) - prefix;
    while (suffix < room && raw_keys[raw.size() - 1 - suffix] == edited_keys[edited.size() - 1 - suffix])
        ++suffix;

    auto raw_end = raw.size() - suffix;
    auto edited_end = edited.size() - suffix;
    Words middle_raw(raw.begin() + std::ptrdiff_t(prefix), raw.begin() + std::ptrdiff_t(raw_end));
    Words middle_edited(edited.begin() + std::ptrdiff_t(prefix), edited.begin() + std::ptrdiff_t(edited_end));
    std::vector<DiffBlock> blocks;
    // The emptiness tests guard the division, and dividing avoids an overflowing product. If one
    // side is empty or the table would be too large, the whole middle becomes one change.
    if (!middle_raw.empty() && !middle_edited.empty() && middle_raw.size() <= max_diff_cells / middle_edited.size()) {
        std::vector<std::string> middle_raw_keys(raw_keys.begin() + std::ptrdiff_t(prefix), raw_keys.begin() + std::ptrdiff_t(raw_end));
        std::vector<std::string> middle_edited_keys(edited_keys.begin() + std::ptrdiff_t(prefix), edited_keys.begin() + std::ptrdiff_t(edited_end));
        blocks = align_middle(middle_raw, middle_raw_keys, middle_edited, middle_edited_keys);
    } else {
        blocks.push_back(DiffBlock { true, middle_raw, middle_edited });
    }

    Words common_prefix(raw.begin(), raw.begin() + std::ptrdiff_t(prefix));
    Words common_suffix(raw.begin() + std::ptrdiff_t(raw_end), raw.end());
    std::vector<DiffSpan> spans;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i].change)
            continue;
        DiffSpan span;
        span.raw = joined(blocks[i].raw);
        span.edited = joined(blocks[i].edited);
        span.tier = tier_for(span.raw, span.edited);
        // Context comes from the unchanged run next to the change, or from the common ends at the
        // edges of the middle. For "we ship cube control today" edited to "we ship kubectl today",
        // it is "we ship" before and "today" after.
        bool run_before = i > 0 && !blocks[i - 1].change;
        bool run_after = i + 1 < blocks.size() && !blocks[i + 1].change;
        span.context_before = tail_words(run_before ? blocks[i - 1].raw : common_prefix);
        span.context_after = head_words(run_after ? blocks[i + 1].raw : common_suffix);
        spans.push_back(std::move(span));
    }
    return spans;
}

std::vector<RuleCandidate> rule_candidates(std::vector<QualityRecord> const& records,
    std::vector<CustomLexiconEntry> const& entries, std::size_t min_occurrences)
{
    if (min_occurrences == 0)
        return {};
    struct CandidateAccum {
        std::string target;
        std::set<std::string> variants;
        // Pairs of record id and raw span, so the same change repeated within one record counts
        // once.
        std::set<std::pair<std::string, std::string>> occurrences;
    };
    std::map<std::string, CandidateAccum> accumulators;
    for (auto const& record : records) {
        auto id = record.logical_id();
        for (auto const& span : diff_spans(record.raw_text, record.edited_text)) {
            if (span.tier != DiffTier::Vocabulary)
                continue;
            auto target = text::trim_unicode(span.edited);
            if (target.empty())
                continue;
            auto& accumulator = accumulators[norm_casefold(target)];
            // Targets that differ only in casing share one accumulator, and the spelling seen last
            // is the one proposed.
            accumulator.target = std::string(target);
            accumulator.variants.insert(std::string(text::trim_unicode(span.raw)));
            accumulator.occurrences.emplace(id, to_nfc(span.raw));
        }
    }

    // Both sides of every existing entry go in, so a target already used as a canonical form or as
    // a variant is not proposed again.
    std::set<std::string> known;
    for (auto const& entry : entries) {
        known.insert(norm_casefold(entry.canonical));
        known.insert(norm_casefold(entry.variant));
    }

    std::vector<RuleCandidate> candidates;
    for (auto const& [key, accumulator] : accumulators) {
        if (accumulator.occurrences.size() < min_occurrences || known.contains(key))
            continue;
        std::set<std::string> corrections;
        for (auto const& occurrence : accumulator.occurrences)
            corrections.insert(occurrence.first);
        // A rule needs two records or two raw variants behind it, even when min_occurrences is 1.
        // One variant seen in two records passes; one variant in a single record does not.
        if (corrections.size() < 2 && accumulator.variants.size() < 2)
            continue;
        candidates.push_back({ accumulator.target, { accumulator.variants.begin(), accumulator.variants.end() }, accumulator.occurrences.size() });
    }
    // The map is ordered by case-folded key, whereas the result is ordered by the target as
    // spelled, so capital ASCII letters come before small ones.
    std::stable_sort(candidates.begin(), candidates.end(), [](RuleCandidate const& a, RuleCandidate const& b) { return a.target < b.target; });
    return candidates;
}

} // namespace palavo::quality
