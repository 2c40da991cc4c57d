/*
 * Decides which proposed variant and canonical pairs may enter the lexicon, giving each a verdict
 * of accept, review or reject. adjudicate_lexicon_candidates first indexes the whole batch by
 * folded text, then judge runs its checks on one pair at a time and stops at the first that
 * applies. Comparisons use fold, so case and outer white space do not count. Protected terms are
 * the built-in ones plus those of an optional file.
 */
#include <palavo/quality/lexicon_gate.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <palavo/base/log.h>

#include "files.h"
#include "unicode_text.h"

namespace palavo::quality {

namespace {

constexpr std::string_view log_target = "palavo::quality";

constexpr std::array<std::string_view, 26> builtin_terms {
    "anthropic", "apple", "bash", "claude", "palavo", "codex", "docker", "fork", "github",
    "grok", "junie", "launch", "ferncap", "merge", "opencode", "oauth", "wrennick", "python",
    "rust", "silero", "tamberlin", "quillmoor", "whisper", "windows", "tessaloom", "worktree",
};

// Sorted by byte order for binary search.
constexpr auto common_words = [] {
    // Sorted during compilation, so words may be added in any place, but in lower case, since
    // lookups pass folded text. The array length must match the list: a larger one would pad it
    // with empty strings, and empty text would then count as a common word.
    std::array<std::string_view, 148> words {
        "a", "aby", "ale", "an", "and", "are", "asset", "być", "bo", "by", "chciał", "chciałby",
        "chciałbym", "chwila", "chwilę", "co", "czego", "czemu", "czy", "czym", "dać", "daje",
        "dlaczego", "do", "dobra", "dobre", "dobry", "dodaje", "dotyczy", "film", "gdzie", "gitara",
        "go", "i", "ich", "im", "in", "is", "it", "itd", "itp", "ja", "jak", "jakby", "jako", "jedna",
        "jedno", "jeden", "jego", "jej", "jest", "jestem", "jesteś", "już", "kiedy", "kim", "kogo",
        "komu", "ma", "mam", "może", "można", "mi", "mnie", "mów", "mówi", "mówimy", "mówić", "my",
        "na", "nam", "nas", "nasz", "nasza", "nasze", "nie", "no", "np", "o", "od", "of", "on", "ona",
        "one", "oni", "ono", "or", "oraz", "pisać", "pisze", "piwo", "play", "po", "prawidłowo",
        "prawidłowy", "raz", "sam", "sama", "same", "sami", "samo", "się", "ski", "skąd", "sprawdź",
        "sprawdzić", "stać", "stanie", "stało", "są", "swoja", "swoje", "swój", "ta", "tak", "taka",
        "taki", "takich", "takie", "tam", "te", "tego", "tej", "ten", "the", "to", "trzeba", "trzy",
        "tu", "ty", "tych", "tym", "też", "w", "wam", "was", "wasz", "wiem", "wiemy", "wróci",
        "wrócić", "wróć", "wy", "z", "za", "zerknij", "że", "żeby",
    };
    std::sort(words.begin(), words.end());
    return words;
}();

std::size_t word_count(std::string_view text)
{
    return text::split_white_space(text).size();
}

std::string last_word_folded(std::string_view text)
{
    auto words = text::split_white_space(text);
    return words.empty() ? std::string {} : fold(words.back());
}

// Counts code points rather than bytes, so a letter such as "ż" counts once.
std::size_t shared_prefix(std::u32string const& a, std::u32string const& b)
{
    auto limit = std::min(a.size(), b.size());
    std::size_t p = 0;
    while (p < limit && a[p] == b[p])
        ++p;
    return p;
}

using Reason = LexiconVerdict::Reason;

// The order of the checks decides the reason reported: rejections come before reviews, and the
// checks against the batch and the protected terms come before those on the shape of the words.
LexiconVerdict judge(LexiconPair const& pair, ProtectedTerms const& protected_terms,
    std::set<std::pair<std::string, std::string>> const& folded_pairs,
    std::map<std::string, std::set<std::string>> const& canonicals_by_variant)
{
    auto v = fold(pair.variant);
    auto c = fold(pair.canonical);
    auto n = word_count(pair.variant);
    auto m = word_count(pair.canonical);

    // The batch also holds the reverse pair. Both directions are rejected, since neither can be
    // preferred.
    if (v != c && folded_pairs.contains({ c, v }))
        return LexiconVerdict::reject(Reason::contradiction);
    // The same variant points to more than one canonical in this batch, so all its pairs are
    // rejected. Canonicals that differ only in case count as one.
    if (auto found = canonicals_by_variant.find(v); found != canonicals_by_variant.end() && found->second.size() > 1)
        return LexiconVerdict::reject(Reason::ambiguous_variant);
    if (protected_terms.contains(pair.variant))
        return LexiconVerdict::reject(Reason::protected_variant);

    auto v_points = text::code_points(v);
    auto c_points = text::code_points(c);
    // Two single words with a long common start are taken as forms of one word. "gitara" and
    // "gitary" share 5 of 6 letters with 1 left over on each side, and 5 is at least 0.7 * 6 =
    // 4.2, so the pair is rejected. A protected canonical is exempt.
    if (n == 1 && m == 1 && !protected_terms.contains(pair.canonical)) {
        auto p = shared_prefix(v_points, c_points);
        auto lv = v_points.size();
        auto lc = c_points.size();
        if (p >= 4 && lv - p <= 3 && lc - p <= 3 && double(p) >= 0.7 * double(std::min(lv, lc)))
            return LexiconVerdict::reject(Reason::inflection);
    }
    if (n == 1 && m > 3)
        return LexiconVerdict::reject(Reason::phrase_rewrite);
    if (n > 3 || (n != 1 && m > 3))
        return LexiconVerdict::reject(Reason::phrase_rewrite);
    // The counts are unsigned, so the smaller is taken from the larger. One word to three is
    // rejected here, two to three passes.
    if ((n > m ? n - m : m - n) >= 2)
        return LexiconVerdict::reject(Reason::phrase_rewrite);

    auto longest = std::max(v_points.size(), c_points.size());
    // The distance is a share of the longer text. "kodeks" to "codex" takes 3 edits over 6
    // characters, 0.5, and passes; 4 edits would give 0.67 and be rejected. The length test avoids
    // dividing by zero when both are empty.
    if (longest > 0 && double(text::levenshtein(v_points, c_points)) / double(longest) > 0.55)
        return LexiconVerdict::reject(Reason::not_phonetic);

    if (n == 1 && is_common_word(v))
        return LexiconVerdict::review(Reason::common_word);
    // The canonical ends in a common word that the variant does not end in, as when "dokerdo"
    // becomes "docker do".
    if (m > 1 && is_common_word(last_word_folded(pair.canonical)) && !is_common_word(last_word_folded(pair.variant)))
        return LexiconVerdict::review(Reason::dangling_function_word);
    return LexiconVerdict::accept();
}

} // namespace

std::string fold(std::string_view input)
{
    return text::lower(text::trim_unicode(input));
}

bool is_common_word(std::string_view folded)
{
    // The argument must already be folded; a capitalized word is not found.
    return std::binary_search(common_words.begin(), common_words.end(), folded);
}

std::size_t edit_distance_chars(std::string_view a, std::string_view b)
{
    return text::levenshtein(text::code_points(a), text::code_points(b));
}

ProtectedTerms ProtectedTerms::builtin()
{
    ProtectedTerms terms;
    // Inserted without folding, so the built-in list has to be written in folded form for contains
    // to find its terms.
    for (auto term : builtin_terms)
        terms.m_terms.emplace(term);
    return terms;
}

std::filesystem::path ProtectedTerms::default_path(std::filesystem::path const& directory)
{
    return directory / "protected_terms.txt";
}

ProtectedTerms ProtectedTerms::load_from(std::filesystem::path const& path)
{
    auto terms = builtin();
    auto content = files::read_regular(path, protected_terms_read_limit);
    if (!content) {
        // A missing or unreadable file is the ordinary case; only an oversized one
        // is worth telling, since the user wrote it and it is being ignored.
        if (content.error().is(ErrorKind::too_large))
            log::warn(log_target, "quality: ignoring protected terms: {}", content.error());
        return terms;
    }
    std::string_view rest = *content;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = text::trim_unicode(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        // A "#" starts a comment only at the beginning of a line; later in the line it is part of
        // the term.
        if (line.empty() || line.front() == '#')
            continue;
        terms.m_terms.insert(fold(line));
    }
    return terms;
}

bool ProtectedTerms::contains(std::string_view input) const
{
    return m_terms.contains(fold(input));
}

std::string_view LexiconVerdict::label() const
{
    switch (m_kind) {
    case Kind::accept:
        return "accept";
    case Kind::review:
        switch (m_reason) {
        case Reason::common_word:
            return "review:common-word";
        case Reason::dangling_function_word:
            return "review:dangling-function-word";
        default:
            return "review";
        }
    case Kind::reject:
        switch (m_reason) {
        case Reason::contradiction:
            return "reject:contradiction";
        case Reason::ambiguous_variant:
            return "reject:ambiguous-variant";
        case Reason::protected_variant:
            return "reject:protected-variant";
        case Reason::inflection:
            return "reject:inflection";
        case Reason::phrase_rewrite:
            return "reject:phrase-rewrite";
        case Reason::not_phonetic:
            return "reject:not-phonetic";
        default:
            return "reject";
        }
    }
    return "reject";
}

std::vector<LexiconVerdict> adjudicate_lexicon_candidates(std::vector<LexiconPair> const& pairs, ProtectedTerms const& protected_terms)
{
    std::set<std::pair<std::string, std::string>> folded_pairs;
    std::map<std::string, std::set<std::string>> canonicals_by_variant;
    // The whole batch is indexed before the first verdict, so the outcome for a pair does not
    // depend on its place in the list.
    for (auto const& pair : pairs) {
        auto v = fold(pair.variant);
        auto c = fold(pair.canonical);
        canonicals_by_variant[v].insert(c);
        // A pair equal after folding is left out, since it would read as its own reverse. The
        // strings are moved here, so this must stay after the insertion above.
        if (v != c)
            folded_pairs.emplace(std::move(v), std::move(c));
    }
    std::vector<LexiconVerdict> verdicts;
    verdicts.reserve(pairs.size());
    // One verdict per pair in the same order; callers match them by index.
    for (auto const& pair : pairs)
        verdicts.push_back(judge(pair, protected_terms, folded_pairs, canonicals_by_variant));
    return verdicts;
}

} // namespace palavo::quality
