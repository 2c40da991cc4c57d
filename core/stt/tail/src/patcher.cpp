/*
 * Compares committed text with a retranscription, token by token, and turns the differences into
 * text edits on the committed text. Both texts are split at white space, reduced to lowercase keys
 * and numbered, so the alignment is a longest common subsequence over integers. The gaps between
 * aligned pairs become edit groups, and how many there are and what shape they have decides
 * between a patch, an under-commit result and a skip. Event positions are character offsets into
 * the committed text, not bytes, and events are sorted from the end backwards before they leave.
 */
#include <palavo/stt_tail/patcher.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <unicode/uchar.h>

#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>

namespace palavo::stt {

namespace {

constexpr std::string_view log_target = "palavo::stt::tail_patch";

// One decoded character and the byte offset where it starts; ill-formed
// bytes read as one U+FFFD each, as everywhere else.
struct Char {
    UChar32 code { 0 };
    std::size_t byte { 0 };
};

// The index of an entry is the character position that tokens and events use, while its byte field
// is what substr needs. Reserving one entry per byte is an upper bound, since a character takes at
// least one byte.
std::vector<Char> decode(std::string_view text)
{
    std::vector<Char> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const step = utf8_step(text, i);
        out.push_back({ static_cast<UChar32>(step.code), i });
        i = step.next;
    }
    return out;
}

bool is_whitespace(UChar32 c) { return u_isUWhiteSpace(c); }

// Number categories are tested besides the alphabetic property because digits are not alphabetic.
// Letter numbers and other numbers count too, so "½" is alphanumeric here.
bool is_alphanumeric(UChar32 c)
{
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Characters of the text without surrounding Unicode white space.
std::size_t trimmed_char_count(std::string_view text)
{
    // White space inside the text still counts: " a b " gives 3.
    auto chars = decode(text);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_whitespace(chars[begin].code))
        ++begin;
    while (end > begin && is_whitespace(chars[end - 1].code))
        --end;
    return end - begin;
}

bool is_unicode_blank(std::string_view text) { return trimmed_char_count(text) == 0; }

// False for empty text, which has no last character to test.
bool ends_with_alphanumeric(std::string_view text)
{
    auto chars = decode(text);
    return !chars.empty() && is_alphanumeric(chars.back().code);
}

// The trailing characters of a token that are not alphanumeric.
std::string closing_punctuation(std::string_view token)
{
    // "end?!" gives "?!", and a token without any alphanumeric character is returned whole. The
    // size comparison at the end keeps chars[keep] from being read past the last entry, which also
    // covers an empty token.
    auto chars = decode(token);
    std::size_t keep = chars.size();
    while (keep > 0 && !is_alphanumeric(chars[keep - 1].code))
        --keep;
    return keep == chars.size() ? std::string() : std::string(token.substr(chars[keep].byte));
}

std::size_t alphanumeric_count(std::string_view token)
{
    auto chars = decode(token);
    return std::size_t(std::count_if(chars.begin(), chars.end(), [](Char c) { return is_alphanumeric(c.code); }));
}

bool ascii_digits_only(std::string_view key)
{
    // all_of is true for an empty range, so the empty key has to be ruled out separately.
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template<typename T>
std::optional<T> parse_number(std::string_view text)
{
    // The number must fill the whole trimmed text: "12x" gives nothing. from_chars does not accept
    // a leading plus sign, so one is dropped first and "+5" reads as 5.
    text = trim(text);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    T value {};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The keys as small integers, so the alignment compares numbers.
struct KeyIds {
    std::vector<std::uint32_t> committed;
    std::vector<std::uint32_t> retranscribed;
    std::vector<std::string> committed_keys;
    std::unordered_map<std::string, std::uint32_t> ids;

    // The id of a key of another text; keys neither text has share one id
    // that no token of theirs carries.
    std::uint32_t known_id(std::string const& key) const
    {
        auto it = ids.find(key);
        return it == ids.end() ? std::numeric_limits<std::uint32_t>::max() : it->second;
    }
};

// Equal keys get equal ids across both texts. For committed "one two" and retranscribed "two
// three" the ids are 0 1 and 1 2.
KeyIds key_ids(std::vector<Token> const& committed, std::vector<Token> const& retranscribed)
{
    KeyIds out;
    auto& ids = out.ids;
    auto id_of = [&](std::string key) {
        // The map's size is read before the insertion, so a new key gets the next unused number
        // and a repeated key keeps the id it already has.
        auto [it, inserted] = ids.try_emplace(std::move(key), std::uint32_t(ids.size()));
        return it->second;
    };
    out.committed.reserve(committed.size());
    for (auto const& token : committed) {
        auto key = alignment_key(token.text);
        // A copy of the key goes to id_of, because the key itself is moved into committed_keys
        // just below.
        out.committed.push_back(id_of(key));
        out.committed_keys.push_back(std::move(key));
    }
    out.retranscribed.reserve(retranscribed.size());
    for (auto const& token : retranscribed)
        out.retranscribed.push_back(id_of(alignment_key(token.text)));
    return out;
}

// Every run of 4 consecutive key ids of a text, sorted, so that whether a
// text already carries some run of another one is a lookup per run.
class KeyRuns {
public:
    static constexpr std::size_t length = 4;
    using Run = std::array<std::uint32_t, length>;

    explicit KeyRuns(std::span<std::uint32_t const> ids)
    {
        // Written as n + length <= size because size − length would wrap for fewer than four ids.
        // Such a short text simply has no runs.
        for (std::size_t n = 0; n + length <= ids.size(); ++n)
            m_runs.push_back(run_at(ids, n));
        // Both unique and the later binary search depend on this order.
        std::sort(m_runs.begin(), m_runs.end());
        m_runs.erase(std::unique(m_runs.begin(), m_runs.end()), m_runs.end());
    }

    // One shared run is enough: a ten-token needle counts as carried when any four consecutive
    // keys of it occur in the other text. A needle of fewer than four tokens is never carried.
    bool carries_a_run_of(std::span<std::uint32_t const> needle) const
    {
        for (std::size_t n = 0; n + length <= needle.size(); ++n)
            if (std::binary_search(m_runs.begin(), m_runs.end(), run_at(needle, n)))
                return true;
        return false;
    }

private:
    // Spells out four elements by hand, so it must change together with length. The caller
    // guarantees that n + 3 is inside the span.
    static Run run_at(std::span<std::uint32_t const> ids, std::size_t n) { return { ids[n], ids[n + 1], ids[n + 2], ids[n + 3] }; }
    std::vector<Run> m_runs;
};

// A matrix of bits, one row per committed position.
class BitMatrix {
public:
    BitMatrix(std::size_t rows, std::size_t columns)
        : m_stride((columns + 63) / 64)
        , m_bits(rows * m_stride, 0)
    {
    }
    // The 64 bits of columns [64 × word, 64 × word + 64) of a row.
    std::uint64_t& word(std::size_t row, std::size_t word) { return m_bits[row * m_stride + word]; }
    bool get(std::size_t row, std::size_t column) const
    {
        return (m_bits[row * m_stride + column / 64] >> (column % 64)) & 1;
    }

private:
    // Must stay declared before m_bits, whose initialiser multiplies by it. The stride rounds up
    // to whole words: 65 columns take 2 words per row.
    std::size_t m_stride;
    std::vector<std::uint64_t> m_bits;
};

// Longest common subsequence of the keys, walked from the start; ties drop
// the committed token. L[i][j] (the LCS of committed[i..] and
// retranscribed[j..]) differs from its right and lower neighbours by 0 or 1,
// so two bits per cell hold all the walk compares: right[i][j] = L[i][j] −
// L[i][j+1] and down[i][j] = L[i][j] − L[i+1][j].
} // namespace

// Takes time proportional to rows × columns but keeps two rows of counts and two bits per cell
// instead of the full table. The pairs rise strictly in both indexes, which edit_groups relies on.
// For a = 0 1 2 and b = 0 2 the result is (0,0) and (2,1).
std::vector<std::pair<std::size_t, std::size_t>> aligned_pairs(std::span<std::uint32_t const> a,
    std::span<std::uint32_t const> b)
{
    auto const rows = a.size();
    auto const columns = b.size();
    // The extra row and column stand for the empty suffixes, where the LCS is 0. They are never
    // set, and the walk reads them when it looks at i + 1 or j + 1 on the last token.
    BitMatrix right(rows + 1, columns + 1);
    BitMatrix down(rows + 1, columns + 1);
    std::vector<std::uint32_t> next(columns + 1, 0);
    std::vector<std::uint32_t> current(columns + 1, 0);
    for (std::size_t i = rows; i-- > 0;) {
        current[columns] = 0;
        auto const key = a[i];
        // Bits gather in registers and are stored a word at a time.
        std::uint64_t right_bits = 0;
        std::uint64_t down_bits = 0;
        for (std::size_t j = columns; j-- > 0;) {
            // Here `next` holds row i + 1 of L and `current` holds row i, filled from right to
            // left.
            auto const value = key == b[j] ? next[j + 1] + 1 : std::max(next[j], current[j + 1]);
            current[j] = value;
            auto const shift = j % 64;
            right_bits |= std::uint64_t(value != current[j + 1]) << shift;
            down_bits |= std::uint64_t(value != next[j]) << shift;
            // Column 0 of every word flushes it, so a partly filled top word is stored too. With
            // 70 columns, word 1 is written at j = 64 and word 0 at j = 0.
            if (shift == 0) {
                right.word(i, j / 64) = right_bits;
                down.word(i, j / 64) = down_bits;
                right_bits = 0;
                down_bits = 0;
            }
        }
        // The finished row becomes the lower neighbour of the row above it; the old one is
        // overwritten.
        std::swap(current, next);
    }

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < rows && j < columns) {
        // Equal heads can be paired at once, since doing so never shortens the common subsequence.
        if (a[i] == b[j]) {
            pairs.emplace_back(i, j);
            ++i;
            ++j;
            continue;
        }
        // L[i+1][j] < L[i][j+1], both measured from L[i+1][j+1].
        bool below_smaller = !right.get(i + 1, j) && down.get(i, j + 1);
        // The retranscribed token is passed over only when that strictly keeps more matches. For a
        // = 0 1 and b = 1 0 both choices leave one match, so the tie drops a[0] and the result is
        // (1,0).
        if (below_smaller)
            ++j;
        else
            ++i;
    }
    return pairs;
}

namespace {

// Half-open token ranges of one stretch between aligned tokens; at least one side is non-empty. An
// empty committed side is an insertion, an empty retranscribed side a deletion, and two filled
// sides a replacement.
struct EditGroup {
    std::size_t committed_start { 0 };
    std::size_t committed_end { 0 };
    std::size_t retranscribed_start { 0 };
    std::size_t retranscribed_end { 0 };
    std::optional<std::size_t> anchor; // character end of the last aligned committed token before it

    std::size_t committed_len() const { return committed_end - committed_start; }
    std::size_t retranscribed_len() const { return retranscribed_end - retranscribed_start; }
};

// With 3 tokens on each side and pairs (0,0) and (2,1), the first group is committed token 1
// against nothing, and the second is retranscribed token 2 inserted after the last committed
// token. The pairs must be in ascending order.
std::vector<EditGroup> edit_groups(std::vector<std::pair<std::size_t, std::size_t>> const& pairs,
    std::vector<Token> const& committed, std::size_t committed_count, std::size_t retranscribed_count)
{
    std::vector<EditGroup> groups;
    std::size_t ei = 0;
    std::size_t ej = 0;
    std::optional<std::size_t> anchor;
    for (auto [i, j] : pairs) {
        // The group is pushed before the anchor moves on, so it carries the end of the aligned
        // token in front of it, or none when nothing was aligned yet.
        if (ei < i || ej < j)
            groups.push_back({ ei, i, ej, j, anchor });
        ei = i + 1;
        ej = j + 1;
        anchor = committed[i].end;
    }
    // What follows the last pair forms a final group; without any pairs this is both texts whole.
    if (ei < committed_count || ej < retranscribed_count)
        groups.push_back({ ei, committed_count, ej, retranscribed_count, anchor });
    return groups;
}

// Tokens are joined by single spaces, whatever white space stood between them in the source text.
std::string joined(std::vector<Token> const& tokens, std::size_t start, std::size_t end)
{
    std::string out;
    for (auto k = start; k < end; ++k) {
        if (k > start)
            out += ' ';
        out += tokens[k].text;
    }
    return out;
}

// Equal start and end make an insertion at that character; otherwise the text replaces [start,
// end).
TailPatchEvent event(std::uint64_t utterance_id, std::size_t start, std::size_t end, std::string text)
{
    return TailPatchEvent { pipeline::LayerSource::TailPatch, utterance_id, start, end, std::move(text) };
}

struct Counts {
    std::size_t committed_chars { 0 };
    std::size_t retranscribed_chars { 0 };
    std::size_t committed_tokens { 0 };
    std::size_t retranscribed_tokens { 0 };
};

TailPatchOutcome skip(std::uint64_t utterance_id, TailPatchSkipKind kind, std::string reason, Counts const& counts)
{
    // Logging comes first because the reason is moved into the outcome right after.
    log::debug(log_target,
        "legacy_char_diff: utterance_id={} reason={} committed_chars={} retranscribed_chars={} committed_tokens={} "
        "retranscribed_tokens={}",
        utterance_id, reason, counts.committed_chars, counts.retranscribed_chars, counts.committed_tokens,
        counts.retranscribed_tokens);
    return { TailPatchOutcome::Skipped { kind, std::move(reason) } };
}

} // namespace

std::string_view as_str(TailPatchSkipKind kind)
{
    switch (kind) {
    case TailPatchSkipKind::EmptyCommitted:
        return "empty_committed";
    case TailPatchSkipKind::EmptyRetranscription:
        return "empty_retranscription";
    case TailPatchSkipKind::NoCommittedTokens:
        return "no_committed_tokens";
    case TailPatchSkipKind::ChangeRatio:
        return "change_ratio";
    case TailPatchSkipKind::AlignmentTooLarge:
        return "alignment_too_large";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point out a kind without a name.
    return "change_ratio";
}

void sort_patch_events(std::vector<TailPatchEvent>& events)
{
    // Applying the edit with the highest start first leaves the offsets of the remaining ones
    // valid: an edit at 10 does not shift one at 3. The sort is stable, so events with the same
    // start keep their group order.
    std::stable_sort(events.begin(), events.end(), [](auto const& a, auto const& b) { return a.start > b.start; });
}

// A variable that is unset, malformed or out of range leaves the built-in default in place,
// without an error.
TailPatchConfig TailPatchConfig::from_env()
{
    TailPatchConfig config;
    if (auto text = env_utf8("PALAVO_TAIL_PATCH_MAX_CHANGE_RATIO"))
        if (auto ratio = parse_number<double>(*text); ratio && std::isfinite(*ratio) && *ratio >= 0.0 && *ratio <= 1.0)
            config.max_change_ratio = *ratio;
    // Zero is accepted and closes the small-substitution route, because any group counts as at
    // least one edited token.
    if (auto text = env_utf8("PALAVO_TAIL_PATCH_SMALL_EDIT_FLOOR"))
        if (auto floor = parse_number<std::size_t>(*text))
            config.small_edit_floor = *floor;
    return config;
}

// Token bounds are character positions: in "ąb c" the token "c" is [3, 4), although it starts at
// byte 4.
std::vector<Token> tokenize(std::string_view text)
{
    auto chars = decode(text);
    std::vector<Token> tokens;
    std::optional<std::size_t> start;
    auto close = [&](std::size_t end) {
        auto first = chars[*start].byte;
        // A token that reaches the end of the text has no following character, so its last byte
        // comes from the text size.
        auto last = end < chars.size() ? chars[end].byte : text.size();
        tokens.push_back({ std::string(text.substr(first, last - first)), *start, end });
        start.reset();
    };
    for (std::size_t k = 0; k < chars.size(); ++k) {
        if (is_whitespace(chars[k].code)) {
            if (start)
                close(k);
        } else if (!start) {
            start = k;
        }
    }
    if (start)
        close(chars.size());
    return tokens;
}

// Outer punctuation is dropped and inner punctuation kept, so "(Don't," becomes "don't".
std::string alignment_key(std::string_view token)
{
    auto chars = decode(token);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && !is_alphanumeric(chars[begin].code))
        ++begin;
    while (end > begin && !is_alphanumeric(chars[end - 1].code))
        --end;
    // A token of pure punctuation keeps its own text as key. With an empty key, all such tokens
    // would align with one another.
    if (begin == end)
        return to_lower(token);
    auto first = chars[begin].byte;
    auto last = end < chars.size() ? chars[end].byte : token.size();
    return to_lower(token.substr(first, last - first));
}

// Only the needle hands out ids. Haystack tokens it does not contain share the unknown id, which
// breaks any run they stand in. If either side has fewer than four tokens, the answer is false.
bool canvas_already_carries(std::span<Token const> haystack, std::span<Token const> needle)
{
    KeyIds keys;
    for (auto const& token : needle)
        keys.retranscribed.push_back(keys.ids.try_emplace(alignment_key(token.text), std::uint32_t(keys.ids.size())).first->second);
    std::vector<std::uint32_t> hay;
    hay.reserve(haystack.size());
    for (auto const& token : haystack)
        hay.push_back(keys.known_id(alignment_key(token.text)));
    return KeyRuns(hay).carries_a_run_of(keys.retranscribed);
}

TailPatchOutcome compute_tail_patch_with_context(std::string_view committed, std::string_view retranscription,
    std::string_view canvas, std::uint64_t utterance_id, TailPatchConfig const& config)
{
    // Counted before the first check, so that even an early skip logs both lengths.
    Counts counts { trimmed_char_count(committed), trimmed_char_count(retranscription), 0, 0 };
    if (is_unicode_blank(committed))
        return skip(utterance_id, TailPatchSkipKind::EmptyCommitted, "empty_committed", counts);
    auto committed_tokens = tokenize(committed);
    counts.committed_tokens = committed_tokens.size();
    if (is_unicode_blank(retranscription))
        return skip(utterance_id, TailPatchSkipKind::EmptyRetranscription, "empty_retranscription", counts);
    auto retranscribed_tokens = tokenize(retranscription);
    counts.retranscribed_tokens = retranscribed_tokens.size();
    if (committed_tokens.empty()) {
        counts.committed_tokens = 0;
        return skip(utterance_id, TailPatchSkipKind::NoCommittedTokens, "no_committed_tokens", counts);
    }

    auto const K = committed_tokens.size();
    auto const M = retranscribed_tokens.size();
    // The product is the cell count of the padded matrices in aligned_pairs, 12 for 2 × 3 tokens,
    // and it is checked before they are allocated.
    if ((K + 1) * (M + 1) > tail_patch_alignment_cell_limit)
        return skip(utterance_id, TailPatchSkipKind::AlignmentTooLarge,
            fmt::format("alignment of {} x {} tokens exceeds {} cells", K, M, tail_patch_alignment_cell_limit), counts);
    auto keys = key_ids(committed_tokens, retranscribed_tokens);
    auto pairs = aligned_pairs(keys.committed, keys.retranscribed);
    auto groups = edit_groups(pairs, committed_tokens, K, M);
    // Keys ignore case and outer punctuation, so "Hello, world" against "hello world" ends here
    // without an edit.
    if (groups.empty())
        return { TailPatchOutcome::Unchanged {} };

    auto const E = pairs.size();
    std::size_t edit_size = 0;
    // A replacement counts its longer side: two tokens turned into three count 3. The ratio is
    // taken against the committed length alone and can therefore exceed 1.
    for (auto const& group : groups)
        edit_size += std::max(group.committed_len(), group.retranscribed_len());
    double const change_ratio = double(edit_size) / double(K);
    double const coverage = double(E) / double(K);

    // Pure insertions and deletions do not qualify, and at least one token must have aligned.
    bool const small_substitution = E > 0 && edit_size <= config.small_edit_floor
        && std::all_of(groups.begin(), groups.end(),
            [](auto const& g) { return g.committed_len() >= 1 && g.retranscribed_len() >= 1; });
    // At most one committed token may be unaligned, and the retranscription may be only slightly
    // longer: up to 6 tokens for K = 3, up to 9 for K = 5.
    bool const near_length = E > 0 && M <= K + 4 && M <= 2 * K && E + 1 >= K;
    bool const trivial_edits = near_length && std::all_of(groups.begin(), groups.end(), [&](auto const& g) {
        if (g.retranscribed_len() == 0)
            return true;
        if (g.committed_len() == 0)
            return g.anchor.has_value();
        // Among replacements, only a single committed token made of digits passes, such as "5"
        // becoming "five".
        return g.committed_len() == 1 && ascii_digits_only(keys.committed_keys[g.committed_start]);
    });
    // K is unsigned, so K − 2 would wrap for a single token.
    std::size_t const lower = K >= 2 ? K - 2 : 0;
    // For K = 10 this admits 8 to 18 retranscribed tokens with at least 6 aligned.
    bool const well_aligned = E > 0 && lower <= M && M <= K + K / 2 + 3 && coverage >= 0.6 && K >= 4;
    // A replacement expands when it grows by more than two tokens: 1 to 4 does, 1 to 3 does not.
    // Any pure insertion expands as well.
    bool const expanding = std::any_of(groups.begin(), groups.end(), [](auto const& g) {
        return g.retranscribed_len() > 0 && (g.committed_len() == 0 || g.retranscribed_len() > g.committed_len() + 2);
    });

    // The committed text and the canvas are keyed once, on first need, not per group.
    std::optional<std::pair<KeyRuns, KeyRuns>> carried_runs;
    auto const carried = [&](EditGroup const& g) {
        if (!carried_runs) {
            std::vector<std::uint32_t> canvas_ids;
            for (auto const& token : tokenize(canvas))
                canvas_ids.push_back(keys.known_id(alignment_key(token.text)));
            // KeyRuns copies the runs out of the ids, so canvas_ids may go out of scope here.
            carried_runs.emplace(KeyRuns(keys.committed), KeyRuns(canvas_ids));
        }
        std::span<std::uint32_t const> inserted(keys.retranscribed.data() + g.retranscribed_start, g.retranscribed_len());
        return carried_runs->first.carries_a_run_of(inserted) || carried_runs->second.carries_a_run_of(inserted);
    };

    if (small_substitution || trivial_edits || change_ratio <= config.max_change_ratio || (well_aligned && !expanding)) {
        std::vector<TailPatchEvent> events;
        for (auto const& g : groups) {
            // Words missing from the retranscription are kept: a deletion group yields no event,
            // though it did count towards edit_size.
            if (g.retranscribed_len() == 0)
                continue;
            auto words = joined(retranscribed_tokens, g.retranscribed_start, g.retranscribed_end);
            if (g.committed_len() == 0) {
                if (carried(g))
                    continue;
                // After an anchor the words bring their own leading space, as the white space
                // behind the anchor stays where it is. With no anchor they go to the very front
                // only if fewer than three tokens are committed, and a lone word needs at least 4
                // alphanumeric characters: "well" qualifies, "um" does not.
                if (g.anchor) {
                    events.push_back(event(utterance_id, *g.anchor, *g.anchor, " " + words));
                } else if (K < 3
                    && (g.retranscribed_len() != 1
                        || alphanumeric_count(retranscribed_tokens[g.retranscribed_start].text) >= 4)) {
                    events.push_back(event(utterance_id, 0, 0, words + " "));
                }
                continue;
            }
            auto const& first = committed_tokens[g.committed_start];
            auto const& last = committed_tokens[g.committed_end - 1];
            // The closing punctuation of the replaced text survives when the new words bring none:
            // "cat." replaced by "dog" gives "dog.", while "dog!" stays as it is.
            if (ends_with_alphanumeric(words))
                words += closing_punctuation(last.text);
            events.push_back(event(utterance_id, first.start, last.end, std::move(words)));
        }
        // Happens when all groups were deletions or insertions held back above.
        if (events.empty())
            return { TailPatchOutcome::Unchanged {} };
        sort_patch_events(events);
        return { TailPatchOutcome::Patch { std::move(events) } };
    }

    // Under-commit: the committed text holds far fewer words than were spoken.
    auto const change_ratio_skip = [&] {
        return skip(utterance_id, TailPatchSkipKind::ChangeRatio,
            fmt::format("change_ratio {:.2f} exceeds max {:.2f}", change_ratio, config.max_change_ratio), counts);
    };
    double const commit_ratio = double(K) / double(M);
    // The lowest M that passes is 4 for K = 1 or 2 and 6 from K = 3 on. The ratio must hold as
    // well: K = 4 with M = 6 gives 0.67 and is skipped.
    if (M < std::min<std::size_t>(std::max<std::size_t>(2 * K, 4), 6) || !(commit_ratio < 0.6))
        return change_ratio_skip();
    double const min_coverage = commit_ratio > 0.35 ? 0.8 : 0.45;
    // Above 0.35 weak coverage ends in a skip. At or below it the function goes on, but without
    // trusted anchors: K = 3, M = 10 and one aligned token give coverage 0.33 against 0.45, hence
    // no appends and a required residual.
    if (commit_ratio > 0.35 && coverage < 0.8)
        return change_ratio_skip();
    bool const anchors_trusted = coverage >= min_coverage;
    bool residual = false;
    std::vector<TailPatchEvent> appends;
    if (anchors_trusted) {
        for (auto const& g : groups) {
            if (g.retranscribed_len() == 0)
                continue;
            if (g.committed_len() > 0) {
                // Replacements are not applied on this path. One that holds more retranscribed
                // than committed tokens means words are still missing, so it is reported as
                // residual.
                if (g.retranscribed_len() > g.committed_len())
                    residual = true;
                continue;
            }
            // Words that already occur elsewhere are not appended a second time, but the gap still
            // counts as unresolved.
            if (carried(g)) {
                residual = true;
                continue;
            }
            auto words = joined(retranscribed_tokens, g.retranscribed_start, g.retranscribed_end);
            // Unlike the patch path, an insertion at the front has no limit on K or on word length
            // here.
            if (g.anchor)
                appends.push_back(event(utterance_id, *g.anchor, *g.anchor, " " + words));
            else
                appends.push_back(event(utterance_id, 0, 0, words + " "));
        }
    }
    // With nothing to append, the shortfall is entirely open, even if no group raised the flag.
    bool const residual_required = residual || appends.empty();
    log::info(log_target,
        "tail_patch_under_commit: utterance_id={} reason={} committed_chars={} retranscribed_chars={} "
        "committed_tokens={} retranscribed_tokens={} commit_ratio={:.3f} coverage={:.3f} min_coverage={:.2f} "
        "starved_canvas={} anchors_trusted={} gap_appends={} residual_required={}",
        utterance_id, residual_required ? "under_commit_residual_required" : "under_commit_gap_append",
        counts.committed_chars, counts.retranscribed_chars, K, M, commit_ratio, coverage, min_coverage,
        min_coverage < 0.8, anchors_trusted, appends.size(), residual_required);
    sort_patch_events(appends);
    return { TailPatchOutcome::UnderCommit { std::move(appends), K, M, counts.committed_chars,
        counts.retranscribed_chars, commit_ratio, residual_required } };
}

} // namespace palavo::stt
