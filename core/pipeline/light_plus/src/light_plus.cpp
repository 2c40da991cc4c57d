/*
 * Polishes a span of live dictated Polish so that it can follow the text on its left. A span
 * passes through brand respelling, spacing and punctuation, commas before conjunctions, and
 * finally sentence capitals, each stage working on the string the previous one produced. Brand
 * respelling comes first because it must see the original line breaks, which the spacing stage
 * folds into single spaces. Positions are byte indices into UTF-8 text, while letters and white
 * space are judged by whole code points. The brand pattern is compiled once and shared, and each
 * thread keeps its own matcher for it.
 */
#include <palavo/light_plus/light_plus.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <palavo/base/panic.h>
#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>

namespace palavo::light_plus {

namespace {

// ---- Code points over UTF-8 bytes ----

struct CodePoint {
    UChar32 value;
    std::size_t next; // byte index just past it
};

// Callers keep `index` below the text's size. Loops continue from `next`, so a two-byte letter
// such as "ż" is taken whole.
CodePoint code_point_at(std::string_view text, std::size_t index)
{
    auto const step = utf8_step(text, index);
    return { static_cast<UChar32>(step.code), step.next };
}

// The code point ending just before `index`; none at the start.
std::optional<UChar32> code_point_before(std::string_view text, std::size_t index)
{
    if (index == 0)
        return std::nullopt;
    return static_cast<UChar32>(utf8_step_back(text, index).code);
}

// A value that UTF-8 cannot encode, such as a surrogate, sets `error` and is written as U+FFFD, so
// the output stays well formed.
void append_code_point(std::string& out, UChar32 c)
{
    std::array<char, 4> bytes {};
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(bytes.data(), length, 4, c, error);
    if (error)
        out += "\xEF\xBF\xBD";
    else
        out.append(bytes.data(), static_cast<std::size_t>(length));
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }
bool is_alnum(UChar32 c) { return u_isalnum(c); }
// The one-character ellipsis (U+2026) ends a sentence but is not in the normalised set below, so
// `normalise` neither merges repeats of it nor removes a space before it.
bool is_sentence_end(UChar32 c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }
bool is_normalised_punctuation(UChar32 c) { return c == '.' || c == '!' || c == '?' || c == ',' || c == ';' || c == ':'; }

// An index at or past the end answers false, so callers may pass `end + 1` without checking it.
bool alnum_at(std::string_view text, std::size_t index)
{
    return index < text.size() && is_alnum(code_point_at(text, index).value);
}

bool alnum_before(std::string_view text, std::size_t index)
{
    auto c = code_point_before(text, index);
    return c && is_alnum(*c);
}

// ---- Comma tables ----

// Lower case, with the non-alphabetic characters at both ends trimmed.
std::string comparison_word(std::string_view word)
{
    // Starting `first` at the size and `last` at 0 leaves the copying loop nothing to do when the
    // word has no letter, so "123" gives an empty key.
    std::size_t first = word.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < word.size();) {
        auto cp = code_point_at(word, i);
        if (u_isalpha(cp.value)) {
            if (first == word.size())
                first = i;
            // `last` moves on at each letter, so only the outer marks fall away: "(Np.)" becomes
            // "np", while "m.in." keeps its inner stop and becomes "m.in".
            last = cp.next;
        }
        i = cp.next;
    }
    std::string key;
    for (std::size_t i = first; i < last;) {
        auto cp = code_point_at(word, i);
        append_code_point(key, u_tolower(cp.value));
        i = cp.next;
    }
    return key;
}

// Entries are lower case because they are compared with `comparison_word` keys. An empty third
// element marks a phrase of two words.
constexpr std::array<std::array<std::string_view, 3>, 9> comma_phrases { {
    { "mimo", "że", "" },
    { "chyba", "że", "" },
    { "zwłaszcza", "że", "" },
    { "tak", "że", "" },
    { "tylko", "że", "" },
    { "podczas", "gdy", "" },
    { "dlatego", "że", "" },
    { "po", "to", "żeby" },
    { "po", "to", "aby" },
} };

// Each of these takes a comma before it unless it sits inside a phrase from the table above.
constexpr std::array<std::string_view, 30> comma_words { "że", "iż", "żeby", "aby", "bo", "ponieważ", "gdyż", "który",
    "która", "które", "którego", "której", "którym", "którą", "których", "którymi", "ale", "lecz", "więc", "czyli", "gdy",
    "kiedy", "jeśli", "jeżeli", "chociaż", "choć", "zanim", "dopóki", "gdyby", "jakby" };

// After one of these the comma is left out: "albo że" stays as it is.
constexpr std::array<std::string_view, 8> no_comma_after_words { "i", "oraz", "lub", "albo", "ani", "czy", "a", "no" };

// Abbreviations whose full stop ends no sentence ("np. jutro").
constexpr std::array<std::string_view, 17> abbreviations { "np", "tzn", "tj", "m.in", "tzw", "wg", "zob", "godz", "ul", "nr",
    "dr", "prof", "mgr", "inż", "św", "tel", "ds" };

template<std::size_t N>
bool listed(std::array<std::string_view, N> const& list, std::string_view word)
{
    // The comparison is exact, so `word` must already be a lower-case key without its outer
    // punctuation.
    for (auto entry : list) {
        if (entry == word)
            return true;
    }
    return false;
}

// The length of the comma phrase the words begin at `i`, or 0.
std::size_t phrase_at(std::vector<std::string> const& words, std::size_t i)
{
    for (auto const& phrase : comma_phrases) {
        std::size_t length = phrase[2].empty() ? 2 : 3;
        // A phrase that would run past the last word is skipped, which keeps `words[i + k]` in
        // range.
        if (i + length > words.size())
            continue;
        bool matches = true;
        for (std::size_t k = 0; k < length && matches; ++k)
            matches = words[i + k] == phrase[k];
        if (matches)
            return length;
    }
    return 0;
}

// ---- Normalised spacing and punctuation ----

std::string normalise(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    // The last character written, not the last one read. White space leaves it alone, so "! !"
    // also shrinks to "!".
    std::optional<UChar32> previous;
    for (std::size_t i = 0; i < text.size();) {
        auto cp = code_point_at(text, i);
        i = cp.next;
        if (is_space(cp.value)) {
            // A space is only remembered here and written before the next ordinary character. That
            // drops leading and trailing space, turns a run into one space, and removes space
            // before punctuation: "ok , dobrze" becomes "ok, dobrze".
            pending_space = true;
            continue;
        }
        // `i` is already past the stop, which is one byte long, so `i - 1` points back at it. Two
        // stops do not qualify and are merged into one further down.
        if (cp.value == '.' && text.substr(i - 1).starts_with("...")) {
            // An ellipsis stays one: three stops, however many were heard.
            pending_space = false;
            auto const run_end = text.find_first_not_of('.', i);
            i = run_end == std::string_view::npos ? text.size() : run_end;
            // A stop already written counts towards the three: ". ..." gets two more and gives
            // "...". When the output already ends in three, nothing is added.
            if (!std::string_view(out).ends_with("..."))
                out += previous == UChar32('.') ? ".." : "...";
            previous = cp.value;
            continue;
        }
        if (is_normalised_punctuation(cp.value)) {
            pending_space = false;
            if (previous == cp.value)
                continue;
        } else if (pending_space && !out.empty()) {
            out += ' ';
        }
        pending_space = false;
        append_code_point(out, cp.value);
        previous = cp.value;
    }
    return out;
}

// The words are views into `text`, so the string behind it must outlive them.
std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t start = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        auto cp = code_point_at(text, i);
        if (is_space(cp.value)) {
            if (in_word)
                words.push_back(text.substr(start, i - start));
            in_word = false;
        } else if (!in_word) {
            start = i;
            in_word = true;
        }
        i = cp.next;
    }
    if (in_word)
        words.push_back(text.substr(start));
    return words;
}

// ---- Brand hearings ----

// The product word as recognisers mishear it: its halves joined directly, by
// a space or a hyphen ("pala vo"), the second half heard as the English
// "vow", Polish phonetic halves with an optional space inside ("pa ła wo",
// "pała-wo"), and two one-token spellings ("pallavo", "palabo").
constexpr char16_t brand_hearings_source[] =
    u"\\b(?:pala[ \\-]?(?:vo|vow)|pa ?[lł]a[ \\-]?wo|pallavo|palabo)\\b";

icu::RegexPattern const& brand_hearings()
{
    // The static is initialised once even when several threads arrive together, and the compiled
    // pattern is then only read. A pattern that does not compile is a programming error, hence the
    // panic instead of a status for the caller.
    static std::unique_ptr<icu::RegexPattern> const pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse_error {};
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString(brand_hearings_source), UREGEX_CASE_INSENSITIVE, parse_error, status));
        if (U_FAILURE(status) || !compiled)
            panic("brand hearing pattern");
        return compiled;
    }();
    return *pattern;
}

// A mark directly before the match means it is part of a handle, path or longer name, as in
// "@pallavo" or "/tmp/pallavo". Comparing single bytes is enough, since ASCII values never occur
// inside a multi-byte UTF-8 sequence.
bool preceded_by_identifier_mark(std::string_view text, std::size_t start)
{
    if (start == 0)
        return false;
    switch (text[start - 1]) {
    case '@': case '\\': case '_': case '~': case '-': case '.': case '/':
        return true;
    default:
        return false;
    }
}

bool followed_by_identifier_mark(std::string_view text, std::size_t end)
{
    if (end >= text.size())
        return false;
    switch (text[end]) {
    case '/': case '@': case '\\': case '_':
        return true;
    // These three also occur as ordinary punctuation, so they count only when a letter or digit
    // follows: "pallavo.x" is left alone, "pallavo. x" is respelled.
    case '-': case '.': case ':':
        return alnum_at(text, end + 1);
    default:
        return false;
    }
}

using Span = std::pair<std::size_t, std::size_t>; // [start, end)

// End of a fenced block opened at `start` by a run of `run` markers: the end
// of the closing line, or the end of the text.
std::size_t fence_end(std::string_view text, std::size_t start, std::size_t run, char marker)
{
    auto line_end = text.find('\n', start);
    while (line_end != std::string_view::npos) {
        std::size_t k = line_end + 1;
        // A closing line may be indented by up to three spaces, the same limit `opens_line` sets
        // for the opening one.
        for (int spaces = 0; spaces < 3 && k < text.size() && text[k] == ' '; ++spaces)
            ++k;
        auto const closing = marker_run(text.substr(k), marker);
        auto eol = text.find('\n', k);
        if (eol == std::string_view::npos)
            eol = text.size();
        // The closing run may be longer than the opening one but not shorter: "~~~~" is closed by
        // "~~~~~", while "~~" does not close "~~~". Anything but white space after the run makes
        // the line ordinary content.
        if (closing >= run) {
            bool blank_rest = true;
            for (auto i = k + closing; i < eol && blank_rest;) {
                auto cp = code_point_at(text, i);
                blank_rest = is_space(cp.value);
                i = cp.next;
            }
            if (blank_rest)
                return eol;
        }
        // The next round starts from this line's own break. Without one the text is used up and
        // the block reaches its end.
        line_end = eol < text.size() ? eol : std::string_view::npos;
    }
    return text.size();
}

// Just past the next run of exactly `run` backticks at or after `from`.
std::optional<std::size_t> closing_backticks(std::string_view text, std::size_t from, std::size_t run)
{
    for (auto j = text.find('`', from); j != std::string_view::npos; j = text.find('`', j)) {
        auto const length = marker_run(text.substr(j), '`');
        if (length == run)
            return j + length;
        // The whole run is skipped, so the tail of a longer run cannot pass for a match. In "``a `
        // b``" the single backtick is passed over and the final pair closes.
        j += length;
    }
    return std::nullopt;
}

// Just past the next unescaped apostrophe at or after `from` that no letter or digit follows.
std::optional<std::size_t> closing_apostrophe(std::string_view text, std::size_t from)
{
    for (auto j = text.find('\'', from); j != std::string_view::npos; j = text.find('\'', j + 1)) {
        if (unescaped(text, j) && !alnum_at(text, j + 1))
            return j + 1;
    }
    return std::nullopt;
}

// Scans from left to right, and the first opener that finds its closer claims everything up to it,
// so quotes inside a code span open nothing. The spans come out in order and do not overlap.
std::vector<Span> protected_spans(std::string_view text)
{
    std::vector<Span> spans;
    std::size_t i = 0;
    while (i < text.size()) {
        char const c = text[i];
        if (c == '`' || c == '~') {
            auto const run = marker_run(text.substr(i), c);
            // A run of three or more that does not open a line, or is indented too far, can still
            // be inline code if it is made of backticks. Tildes only make fences.
            if (run >= 3 && opens_line(text, i)) {
                auto const end = fence_end(text, i, run, c);
                spans.emplace_back(i, end);
                i = end;
                continue;
            }
            if (c == '`') {
                if (auto end = closing_backticks(text, i + run, run)) {
                    spans.emplace_back(i, *end);
                    i = *end;
                    continue;
                }
            }
            // An opener without a closer protects nothing. The entire run is stepped over so that
            // its remainder is not tried as a shorter opener.
            i += run;
            continue;
        }
        if (c == '"' && unescaped(text, i)) {
            if (auto end = closing_quote(text, i + 1, '"')) {
                spans.emplace_back(i, *end);
                i = *end;
                continue;
            }
        } else if (c == '\'' && unescaped(text, i) && !alnum_before(text, i)) {
            if (auto end = closing_apostrophe(text, i + 1)) {
                spans.emplace_back(i, *end);
                i = *end;
                continue;
            }
        }
        ++i;
    }
    return spans;
}

bool inside(std::vector<Span> const& spans, std::size_t start, std::size_t end)
{
    for (auto const& [from, to] : spans) {
        // Both ranges are half-open: a partial overlap counts, merely touching at an end does not.
        if (start < to && from < end)
            return true;
    }
    return false;
}

// Lets a unique_ptr own the ICU text handle, so every return path closes it.
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

} // namespace

// An even number of backslashes before `index` escape one another and leave the character plain;
// an odd number escapes it. The `index > backslashes` test stops the count at the start of the
// text.
bool unescaped(std::string_view text, std::size_t index)
{
    std::size_t backslashes = 0;
    while (index > backslashes && text[index - backslashes - 1] == '\\')
        ++backslashes;
    return backslashes % 2 == 0;
}

std::size_t marker_run(std::string_view text, char marker)
{
    std::size_t run = 0;
    while (run < text.size() && text[run] == marker)
        ++run;
    return run;
}

// Only spaces may stand between the line's start and `index`, three at most; a tab or any other
// character makes it false.
bool opens_line(std::string_view text, std::size_t index)
{
    std::size_t spaces = 0;
    while (index > spaces && text[index - spaces - 1] != '\n') {
        if (text[index - spaces - 1] != ' ')
            return false;
        ++spaces;
    }
    return spaces <= 3;
}

std::optional<std::size_t> closing_quote(std::string_view text, std::size_t from, char quote)
{
    for (auto j = text.find(quote, from); j != std::string_view::npos; j = text.find(quote, j + 1)) {
        if (unescaped(text, j))
            return j + 1;
    }
    return std::nullopt;
}

std::string brand_spelling(std::string_view text)
{
    if (text.size() > INT32_MAX)
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    // A matcher is costly to build and belongs to one thread: each thread keeps one.
    thread_local std::unique_ptr<icu::RegexMatcher> const matcher(brand_hearings().matcher(status));
    // `status` can carry a matcher failure only on the thread's first call, since the matcher is
    // built just once. The null test covers later calls, which then also return the text
    // unchanged.
    if (U_FAILURE(status) || !matcher)
        return std::string(text);
    std::unique_ptr<UText, UTextCloser> input(utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    if (U_FAILURE(status))
        return std::string(text);
    matcher->reset(input.get());

    std::string out;
    // Everything before `copied` is already in `out`. A skipped match leaves it where it is, so
    // those bytes are copied with the next replacement or with the tail.
    std::size_t copied = 0;
    bool replaced = false;
    std::optional<std::vector<Span>> spans;
    while (matcher->find(status) && U_SUCCESS(status)) {
        // Native indices of a UTF-8 text are its byte offsets.
        auto const start = static_cast<std::size_t>(matcher->start64(status));
        auto const end = static_cast<std::size_t>(matcher->end64(status));
        if (U_FAILURE(status) || start < copied || end > text.size())
            break;
        if (preceded_by_identifier_mark(text, start) || followed_by_identifier_mark(text, end))
            continue;
        auto const heard = text.substr(start, end - start);
        // Both spellings are accepted as written, although the case-insensitive pattern finds
        // them. "PALAVO" is not exempt and becomes "Palavo".
        if (heard == "Palavo" || heard == "palavo")
            continue;
        // The spans need a scan of the whole text, so they are worked out only once a match has
        // passed the cheaper tests, and then reused.
        if (!spans)
            spans = protected_spans(text);
        if (inside(*spans, start, end))
            continue;
        out.append(text.substr(copied, start - copied));
        out += "Palavo";
        copied = end;
        replaced = true;
    }
    // The matcher must not keep reading the caller's text after this call.
    static icu::UnicodeString const nothing;
    // The matcher outlives this call while `input` and the caller's bytes may not. The string it
    // is reset to is static because the matcher keeps a reference to it.
    matcher->reset(nothing);
    if (!replaced)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string place_polish_commas(std::vector<std::string_view> const& words)
{
    std::vector<std::string> keys;
    keys.reserve(words.size());
    for (auto word : words)
        keys.push_back(comparison_word(word));

    std::vector<bool> comma_before(words.size(), false);
    std::vector<bool> in_phrase(words.size(), false);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // A phrase takes one comma before its first word and none inside: in "wiem tak że" the
        // mark falls on "tak", and "że" is flagged so that its own table entry adds nothing.
        if (auto const length = phrase_at(keys, i)) {
            comma_before[i] = true;
            for (std::size_t k = 1; k < length; ++k)
                in_phrase[i + k] = true;
        } else if (!in_phrase[i] && listed(comma_words, keys[i])) {
            comma_before[i] = true;
        }
    }

    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The first word never gets a comma, even when it is marked.
        if (i > 0) {
            if (comma_before[i] && !listed(no_comma_after_words, keys[i - 1])) {
                // Looking at the last byte is enough for these ASCII marks. It prevents a doubled
                // comma in "mówię, że", while a closing quotation mark still lets one follow.
                char const last = words[i - 1].empty() ? '\0' : words[i - 1].back();
                if (last != ',' && last != ';' && last != ':' && last != '.' && last != '!' && last != '?')
                    out += ',';
            }
            out += ' ';
        }
        out.append(words[i]);
    }
    return out;
}

std::string capitalize_span(std::string_view text, bool capitalize_first)
{
    std::string out;
    out.reserve(text.size());
    bool flag = capitalize_first;
    // A sentence ends at a stop followed by white space: a stop inside a
    // token (a file name, an address) or after an abbreviation ends none.
    bool after_end = false;
    std::size_t word_start = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto const at = i;
        auto cp = code_point_at(text, i);
        i = cp.next;
        // `after_end` describes only the character just before this one, so the stop in
        // "notes.txt" has no effect. Once set, `flag` survives further spaces until a letter uses
        // it.
        if (after_end && is_space(cp.value))
            flag = true;
        after_end = false;
        if (flag && u_isalpha(cp.value)) {
            append_code_point(out, u_toupper(cp.value));
            flag = false;
            continue;
        }
        // The word is taken from the last white space up to the stop and reduced to its key. In
        // "m.in. jutro" the first stop is followed by a letter and the second completes "m.in",
        // which is listed, so "jutro" stays lower case.
        if (is_sentence_end(cp.value))
            after_end = cp.value != '.' || !listed(abbreviations, comparison_word(text.substr(word_start, at - word_start)));
        else if (!is_space(cp.value))
            flag = false;
        if (is_space(cp.value))
            word_start = cp.next;
        append_code_point(out, cp.value);
    }
    return out;
}

bool left_ends_sentence(std::string_view left)
{
    std::optional<UChar32> last;
    for (std::size_t i = 0; i < left.size();) {
        auto cp = code_point_at(left, i);
        if (!is_space(cp.value))
            last = cp.value;
        i = cp.next;
    }
    // Empty or blank text counts as ended, so the first span of a session starts with a capital.
    return !last || is_sentence_end(*last);
}

std::string apply_live_span(std::string_view left_context, std::string_view span, bool sentence_break)
{
    auto const trimmed = trim_unicode(span);
    if (trimmed.empty())
        return {};
    auto const branded = brand_spelling(trimmed);
    auto const normalised = normalise(branded);
    auto const commas = place_polish_commas(split_words(normalised));
    auto const polished = trim_unicode(commas);
    if (polished.empty())
        return {};
    // Without a break the left text alone decides the first capital: after "zdanie" the span
    // "dalej idę" stays lower case.
    if (!sentence_break)
        return capitalize_span(polished, left_ends_sentence(left_context));
    auto capitalised = capitalize_span(polished, true);
    // The break closes the unfinished sentence on the left: "abc" and "dalej" give ". Dalej". When
    // the left already ends in a stop, or is empty, no stop is added.
    if (!left_context.empty() && !left_ends_sentence(left_context))
        return ". " + capitalised;
    return capitalised;
}

} // namespace palavo::light_plus
