/*
 * Rewrites a group label with the wording of a content label, without losing words only the group
 * has. Both labels are split into tokens and normalized, and a longest common subsequence finds
 * the tokens they share. The Aligner then settles each gap between shared tokens, in order, and
 * collects the output. Where more than one alignment is plausible the result is an error rather
 * than a guess, and where group words have no counterpart the group label is returned unchanged.
 */
#include <palavo/acoustic_ledger/group_content.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <palavo/base/edit_distance.h>
#include <palavo/base/utf8.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace palavo::ledger {

namespace {

// Longer tokens are never similar, which bounds the quadratic cost of the edit distance.
constexpr std::size_t similarity_max_chars = 128;

struct Token {
    // A view into the caller's label, so the label must outlive the token.
    std::string_view text;   // as written
    std::u32string normal;   // trimmed and lower-cased, in code points
    bool event { false };
};

// Splits on white space, except inside square brackets: a bracketed event of several words is one token.
// Answers false past `limit` tokens.
bool tokenize(std::string_view label, std::size_t limit, std::vector<std::string_view>& tokens)
{
    // The depth of open brackets. A stray closing bracket at depth 0 is ignored, and an unclosed
    // opening one makes the rest of the label a single token.
    std::size_t depth = 0;
    std::size_t start = 0;
    bool in_token = false;
    for (std::size_t at = 0; at < label.size();) {
        auto const step = utf8_step(label, at);
        auto const c = UChar32(step.code);
        bool const space = u_isUWhiteSpace(c) && depth == 0;
        if (c == '[')
            ++depth;
        else if (c == ']' && depth > 0)
            --depth;
        if (space && in_token) {
            tokens.push_back(label.substr(start, at - start));
            in_token = false;
        } else if (!space && !in_token) {
            start = at;
            in_token = true;
        }
        // Checked inside the loop so that a very long label is given up early; the check at the
        // end covers the last token.
        if (tokens.size() > limit)
            return false;
        at = step.next;
    }
    if (in_token)
        tokens.push_back(label.substr(start));
    return tokens.size() <= limit;
}

// Brackets are kept so that make_token can still recognise an event after trimming.
bool kept_char(UChar32 c) { return c == '[' || c == ']' || u_isalnum(c); }

std::u32string normalize_token(std::string_view token)
{
    // Starts past any possible end, so a token with no kept character leaves begin >= end and
    // normalizes to nothing. Only the outer marks are cut: "(Don't)," becomes "don't".
    std::size_t begin = token.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < token.size();) {
        auto const step = utf8_step(token, at);
        if (kept_char(UChar32(step.code))) {
            begin = std::min(begin, at);
            end = step.next;
        }
        at = step.next;
    }
    if (begin >= end)
        return {};
    auto const core = token.substr(begin, end - begin);
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(core.data(), std::int32_t(core.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules, for one,
    // lower-case "I" differently.
    unicode.toLower(icu::Locale::getRoot());
    std::u32string out;
    for (std::int32_t i = 0; i < unicode.length();) {
        UChar32 c = unicode.char32At(i);
        out.push_back(char32_t(c));
        i += U16_LENGTH(c);
    }
    return out;
}

Token make_token(std::string_view text)
{
    Token token { text, normalize_token(text), false };
    auto const& n = token.normal;
    // The size is tested first because front and back are undefined on an empty text.
    token.event = n == U"yyy" || (n.size() >= 2 && n.front() == U'[' && n.back() == U']');
    return token;
}

bool similar(Token const& a, Token const& b)
{
    if (a.event || b.event)
        return false;
    auto const longer = std::max(a.normal.size(), b.normal.size());
    auto const shorter = std::min(a.normal.size(), b.normal.size());
    if (longer < 1 || longer > similarity_max_chars)
        return false;
    // A third of the longer length, rounded down: six characters allow two edits, while one or two
    // allow none. The length difference is a lower bound of the edit distance, so testing it first
    // spares the costlier call.
    auto const third = longer / 3;
    return longer - shorter <= third && edit_distance<char32_t>(a.normal, b.normal) <= third;
}

// Tokens of punctuation alone normalize to nothing and match no token, not even an identical one.
bool matches(Token const& a, Token const& b) { return !a.normal.empty() && a.normal == b.normal; }

using Tokens = std::vector<Token>;
using Span = std::pair<std::size_t, std::size_t>; // [begin, end) into a token list

// Fills the gaps between shared tokens. out grows strictly left to right, so gaps must be settled
// in order, and after a false answer it holds a partial result that must be dropped. The token
// lists are held by reference and must outlive the aligner.
class Aligner {
public:
    Aligner(Tokens const& group, Tokens const& content)
        : m_group(group)
        , m_content(content)
        , m_similar(group.size() * content.size(), -1)
    {
    }

    // Settles the unmatched group tokens `g` against the unmatched content tokens `c`.
    bool settle(Span g, Span c)
    {
        if (g.first == g.second) {
            emit(c);
            return true;
        }
        bool const content_only_events = std::all_of(m_content.begin() + std::ptrdiff_t(c.first),
            m_content.begin() + std::ptrdiff_t(c.second), [](Token const& token) { return token.event; });
        // The content has no spoken word to set against these group tokens. They are kept, and
        // kept_group later makes the caller return the whole group label.
        if (c.first == c.second || content_only_events) {
            emit(g, m_group);
            emit(c);
            kept_group = true;
            return true;
        }
        std::vector<std::size_t> non_events;
        for (auto j = c.first; j < c.second; ++j) {
            if (!m_content[j].event)
                non_events.push_back(j);
        }
        // One word against one word is taken as a replacement however different they look; events
        // around the content word are emitted with it.
        if (g.second - g.first == 1 && !m_group[g.first].event && non_events.size() == 1) {
            emit(c);
            return true;
        }
        // Pair a group token with the one content token similar to it, when it is similar to this group token only.
        std::vector<std::pair<std::size_t, std::size_t>> pairs;
        for (auto i = g.first; i < g.second; ++i) {
            std::optional<std::size_t> only;
            std::size_t count = 0;
            for (auto j : non_events) {
                if (similar_at(i, j)) {
                    only = j;
                    ++count;
                }
            }
            if (count != 1)
                continue;
            std::size_t back = 0;
            // Counts the group tokens similar to that content token, so a pair is made only when
            // each is the other's sole candidate.
            for (auto k = g.first; k < g.second; ++k)
                back += similar_at(k, *only) ? 1 : 0;
            if (back == 1)
                pairs.emplace_back(i, *only);
        }
        if (pairs.empty())
            return false;
        // The pairs ascend by group position, so their content positions must ascend too; a
        // crossing pair would mean reordered words.
        for (std::size_t k = 1; k < pairs.size(); ++k) {
            if (pairs[k].second <= pairs[k - 1].second)
                return false;
        }
        // Splits the gap at its first pair: left part, pair, right part. Each call has fewer group
        // tokens, so the recursion ends. "kolor blu" against "color blue" pairs "kolor" with
        // "color", then settles "blu" and "blue" as one against one.
        auto const [i, j] = pairs.front();
        if (!settle({ g.first, i }, { c.first, j }))
            return false;
        out.push_back(m_content[j].text);
        return settle({ i + 1, g.second }, { j + 1, c.second });
    }

    std::vector<std::string_view> out;
    bool kept_group { false };

private:
    // Nested gaps ask the same pairs again; each is computed once.
    bool similar_at(std::size_t i, std::size_t j)
    {
        auto& known = m_similar[i * m_content.size() + j];
        if (known < 0)
            known = similar(m_group[i], m_content[j]) ? 1 : 0;
        return known == 1;
    }
    void emit(Span c) { emit(c, m_content); }
    void emit(Span span, Tokens const& tokens)
    {
        for (auto k = span.first; k < span.second; ++k)
            out.push_back(tokens[k].text);
    }

    Tokens const& m_group;
    Tokens const& m_content;
    std::vector<signed char> m_similar; // -1 unknown, 0, 1
};

} // namespace

bool group_tokens_similar(std::string_view a, std::string_view b) { return similar(make_token(a), make_token(b)); }

std::expected<PreservedGroupContent, std::string_view> preserve_group_content(std::string_view group_label,
    std::string_view content_label)
{
    std::vector<std::string_view> group_words;
    std::vector<std::string_view> content_words;
    if (!tokenize(group_label, group_content_max_tokens, group_words)
        || !tokenize(content_label, group_content_max_tokens, content_words))
        return std::unexpected(group_alignment_ambiguous);
    Tokens group;
    Tokens content;
    for (auto word : group_words)
        group.push_back(make_token(word));
    for (auto word : content_words)
        content.push_back(make_token(word));
    auto const n = group.size();
    auto const m = content.size();

    // suffix[i][j]: longest common subsequence of group[i..] and content[j..]; prefix likewise of the heads.
    auto const width = m + 1;
    // The extra row and column stay zero and stand for an empty tail or head, so the loops need no
    // edge checks.
    std::vector<std::uint16_t> suffix((n + 1) * width, 0);
    std::vector<std::uint16_t> prefix((n + 1) * width, 0);
    auto at = [width](std::vector<std::uint16_t>& table, std::size_t i, std::size_t j) -> std::uint16_t& { return table[i * width + j]; };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            at(suffix, i, j) = matches(group[i], content[j]) ? std::uint16_t(at(suffix, i + 1, j + 1) + 1)
                                                             : std::max(at(suffix, i + 1, j), at(suffix, i, j + 1));
        }
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            at(prefix, i, j) = matches(group[i - 1], content[j - 1]) ? std::uint16_t(at(prefix, i - 1, j - 1) + 1)
                                                                     : std::max(at(prefix, i - 1, j), at(prefix, i, j - 1));
        }
    }

    // A content token matching two group positions that both lie on an optimal path is ambiguous,
    // unless the labels are one word repeated.
    bool const one_repeated_word = n > 0 && std::all_of(group.begin(), group.end(), [&](Token const& t) { return t.normal == group[0].normal; })
        && std::all_of(content.begin(), content.end(), [&](Token const& t) { return t.normal == group[0].normal; });
    if (!one_repeated_word) {
        auto const best = at(suffix, 0, 0);
        for (std::size_t j = 0; j < m; ++j) {
            std::size_t on_path = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // The common tokens before the pair, the pair itself and those after it add up to
                // the best length exactly when the pair lies on a longest alignment. For "go to
                // go" against "go" both group positions qualify, so the alignment is ambiguous.
                if (matches(group[i], content[j]) && at(prefix, i, j) + 1 + at(suffix, i + 1, j + 1) == best)
                    ++on_path;
            }
            if (on_path > 1)
                return std::unexpected(group_alignment_ambiguous);
        }
    }

    Aligner aligner(group, content);
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t gap_i = 0;
    std::size_t gap_j = 0;
    while (i < n && j < m) {
        if (matches(group[i], content[j])) {
            // The gap before a shared token must be settled before that token is emitted, or the
            // output would be out of order.
            if (!aligner.settle({ gap_i, i }, { gap_j, j }))
                return std::unexpected(group_alignment_ambiguous);
            aligner.out.push_back(content[j].text);
            gap_i = ++i;
            gap_j = ++j;
        } else if (at(suffix, i + 1, j) >= at(suffix, i, j + 1)) {
            ++i; // skipping the group token keeps at least as much in common
        } else {
            ++j;
        }
    }
    // Settles the tail, and also the whole labels when either is empty, since the loop then never
    // runs.
    if (!aligner.settle({ gap_i, n }, { gap_j, m }))
        return std::unexpected(group_alignment_ambiguous);

    // The collected output is discarded here: a mix of both labels is not returned.
    if (aligner.kept_group)
        return PreservedGroupContent { std::string(group_label), true };
    std::string text;
    for (auto word : aligner.out) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return PreservedGroupContent { std::move(text), false };
}

} // namespace palavo::ledger
