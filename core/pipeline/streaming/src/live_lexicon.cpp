#include <palavo/streaming/live_lexicon.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstdlib>
#include <limits>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/quality/lexicon_gate.h>
#include <palavo/quality/lexicon_store.h>

#include "live_lexicon_data.h"

namespace palavo::streaming {

std::filesystem::path live_custom_lexicon_path()
{
    return config::config_dir() / quality::custom_lexicon_file_name;
}

namespace live_lexicon {

struct Rule::Compiled {
    std::once_flag once;
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

constexpr std::string_view log_target = "palavo::streaming::live_lexicon";

icu::UnicodeString to_unicode(std::string_view utf8)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

std::string to_utf8(icu::UnicodeString const& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string lower(std::string_view text)
{
    auto u = to_unicode(text);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

std::string trim_text(std::string_view text)
{
    auto u = to_unicode(text);
    u.trim();
    return to_utf8(u);
}

bool is_space(UChar32 c)
{
    return u_isUWhiteSpace(c);
}

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    auto u = to_unicode(text);
    std::int32_t i = 0;
    while (i < u.length()) {
        while (i < u.length() && is_space(u.char32At(i)))
            i = u.moveIndex32(i, 1);
        std::int32_t const start = i;
        while (i < u.length() && !is_space(u.char32At(i)))
            i = u.moveIndex32(i, 1);
        if (i > start)
            words.push_back(to_utf8(u.tempSubStringBetween(start, i)));
    }
    return words;
}

std::size_t word_count(icu::UnicodeString const& u, std::int32_t start, std::int32_t end)
{
    std::size_t count = 0;
    bool in_word = false;
    for (std::int32_t i = start; i < end; i = u.moveIndex32(i, 1)) {
        bool const space = is_space(u.char32At(i));
        if (!space && !in_word)
            ++count;
        in_word = !space;
    }
    return count;
}

// ASCII punctuation and symbols are quoted; everything else stands for itself.
std::string escape_word(std::string_view word)
{
    std::string out;
    for (char c : word) {
        auto const byte = static_cast<unsigned char>(c);
        bool const plain = byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        if (!plain)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

icu::RegexPattern const* compile_pattern(std::string const& source, bool case_sensitive)
{
    UParseError parse_error {};
    UErrorCode status = U_ZERO_ERROR;
    auto* pattern = icu::RegexPattern::compile(to_unicode(source), case_sensitive ? 0 : UREGEX_CASE_INSENSITIVE, parse_error, status);
    if (U_FAILURE(status)) {
        delete pattern;
        return nullptr;
    }
    return pattern;
}

bool whole_word_u(icu::UnicodeString const& u, std::int32_t start, std::int32_t end)
{
    if (start > 0 && u_isalnum(u.char32At(start - 1)))
        return false;
    if (end < u.length() && u_isalnum(u.char32At(end)))
        return false;
    return true;
}

// Every match of the pattern in the text, in UTF-16 offsets.
template<typename Visit>
void each_match(icu::RegexPattern const& pattern, icu::UnicodeString const& text, Visit&& visit)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher)
        return;
    while (matcher->find(status) && U_SUCCESS(status)) {
        auto const start = matcher->start(status);
        auto const end = matcher->end(status);
        if (U_FAILURE(status))
            return;
        visit(start, end);
        if (end == start)
            break;
    }
}

icu::RegexPattern const* rule_pattern(Rule const& rule)
{
    auto& compiled = rule.compiled();
    std::call_once(compiled.once, [&] {
        std::string source;
        for (auto const& word : split_words(rule.variant())) {
            if (!source.empty())
                source += "\\s+";
            source += escape_word(word);
        }
        compiled.pattern.reset(const_cast<icu::RegexPattern*>(compile_pattern(source, rule.case_sensitive())));
    });
    return compiled.pattern.get();
}

struct TermRow {
    std::string term;
    std::vector<std::string> mishearings;
};

// A row is an object whose `key` is a text; anything else is skipped.
struct KeyedRow {
    nlohmann::json json;
    std::string key;
};

std::optional<KeyedRow> row_keyed_by(std::string_view line, char const* key)
{
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains(key) || !json[key].is_string())
        return std::nullopt;
    auto text = json[key].get<std::string>();
    return KeyedRow { std::move(json), std::move(text) };
}

// The texts of a list; other values, and a value that is not a list, add nothing.
void append_texts(nlohmann::json const& list, std::vector<std::string>& out)
{
    if (!list.is_array())
        return;
    for (auto const& v : list)
        if (v.is_string())
            out.push_back(v.get<std::string>());
}

// The member `key` of an object, or null when there is none.
nlohmann::json const& member_of(nlohmann::json const& object, char const* key)
{
    static nlohmann::json const none;
    if (!object.is_object())
        return none;
    auto const found = object.find(key);
    return found == object.end() ? none : *found;
}

std::optional<TermRow> parse_term_row(std::string_view line)
{
    auto parsed = row_keyed_by(line, "term");
    if (!parsed)
        return std::nullopt;
    TermRow row { std::move(parsed->key), {} };
    append_texts(member_of(parsed->json, "mispronunciations"), row.mishearings);
    append_texts(member_of(member_of(parsed->json, "extras"), "mispronunciations"), row.mishearings);
    return row;
}

struct SeedRow {
    std::string canonical;
    bool enabled { true };
    bool case_sensitive { false };
    std::vector<std::string> variants;
    std::vector<std::string> synonyms;
};

std::optional<SeedRow> parse_seed_row(std::string_view line)
{
    auto parsed = row_keyed_by(line, "canonical");
    if (!parsed)
        return std::nullopt;
    SeedRow row;
    row.canonical = std::move(parsed->key);
    if (auto const& n = member_of(parsed->json, "normalization"); n.is_object()) {
        if (n.contains("enabled") && n["enabled"].is_boolean())
            row.enabled = n["enabled"].get<bool>();
        if (n.contains("case_sensitive") && n["case_sensitive"].is_boolean())
            row.case_sensitive = n["case_sensitive"].get<bool>();
        append_texts(member_of(n, "input_variants"), row.variants);
    }
    append_texts(member_of(member_of(parsed->json, "knowledge"), "synonyms"), row.synonyms);
    return row;
}

template<typename Visit>
void each_line(std::string_view data, Visit&& visit)
{
    while (!data.empty()) {
        auto const nl = data.find('\n');
        auto line = data.substr(0, nl);
        data = nl == std::string_view::npos ? std::string_view {} : data.substr(nl + 1);
        if (!line.empty() && line.size() <= custom_rules_line_limit)
            visit(line);
    }
}

// Rules by the first three bytes of their lower-case first word: a text
// only tries the rules whose prefix occurs in it (shorter first words are
// always tried). The substring test then runs on these alone.
struct FirstWordIndex {
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_prefix;
    std::vector<std::uint32_t> short_words;

    static FirstWordIndex build(std::vector<Rule> const& rules)
    {
        FirstWordIndex index;
        for (std::uint32_t i = 0; i < rules.size(); ++i) {
            auto const& first = rules[i].first_word_lower();
            if (first.size() < 3)
                index.short_words.push_back(i);
            else
                index.by_prefix[first.substr(0, 3)].push_back(i);
        }
        return index;
    }
    // The rules whose first word occurs in the lowered text, in rule order.
    std::vector<std::uint32_t> candidates(std::vector<Rule> const& rules, std::string const& lowered) const
    {
        std::vector<std::uint32_t> out(short_words);
        if (lowered.size() >= 3) {
            std::unordered_set<std::string_view> seen;
            for (std::size_t i = 0; i + 3 <= lowered.size(); ++i) {
                std::string_view const key(lowered.data() + i, 3);
                if (!seen.insert(key).second)
                    continue;
                if (auto it = by_prefix.find(std::string(key)); it != by_prefix.end())
                    out.insert(out.end(), it->second.begin(), it->second.end());
            }
        }
        std::ranges::sort(out);
        std::erase_if(out, [&](std::uint32_t i) { return lowered.find(rules[i].first_word_lower()) == std::string::npos; });
        return out;
    }
};

struct ProtectedTerm {
    std::string term;
    std::string lower;
    std::unique_ptr<icu::RegexPattern const> pattern;
};

struct Builtins {
    std::vector<Rule> rules;
    FirstWordIndex index_of_rules;
    std::vector<ProtectedTerm> protected_terms;
    RetrievalIndex index;
};

Builtins build_builtins()
{
    Builtins b;
    for (auto const& data : { detail::seed_lexicon(), detail::term_lexicon(), detail::protected_lexicon() }) {
        // The vocabularies are part of the program: text that is not UTF-8 is a build fault.
        if (to_utf8(to_unicode(data)) != data) {
            log::error(log_target, "a built-in vocabulary is not valid UTF-8");
            std::abort();
        }
    }
    each_line(detail::seed_lexicon(), [&](std::string_view line) {
        auto row = parse_seed_row(line);
        if (!row || !row->enabled)
            return;
        for (auto const& v : row->variants)
            if (auto rule = Rule::make(v, row->canonical, row->case_sensitive, false))
                b.rules.push_back(std::move(*rule));
        for (auto const& surface : { std::vector<std::string> { row->canonical }, row->variants, row->synonyms })
            for (auto const& s : surface)
                if (auto term = RetrievalTerm::make(s, row->canonical))
                    b.index.add(std::move(*term));
    });
    auto const terms = [&](std::string_view data, bool protected_lexicon) {
        each_line(data, [&](std::string_view line) {
            auto row = parse_term_row(line);
            if (!row)
                return;
            for (auto const& m : row->mishearings)
                if (auto rule = Rule::make(m, row->term, false, protected_lexicon))
                    b.rules.push_back(std::move(*rule));
            if (protected_lexicon && !trim_text(row->term).empty()) {
                auto const term = trim_text(row->term);
                if (std::ranges::none_of(b.protected_terms, [&](auto const& p) { return p.term == term; }))
                    b.protected_terms.push_back(ProtectedTerm { term, lower(term),
                        std::unique_ptr<icu::RegexPattern const>(compile_pattern(escape_word(term), false)) });
            }
            if (auto term = RetrievalTerm::make(row->term, row->term))
                b.index.add(std::move(*term));
            for (auto const& m : row->mishearings)
                if (auto term = RetrievalTerm::make(m, row->term))
                    b.index.add(std::move(*term));
        });
    };
    terms(detail::term_lexicon(), false);
    terms(detail::protected_lexicon(), true);
    b.index_of_rules = FirstWordIndex::build(b.rules);
    return b;
}

Builtins const& builtins()
{
    static Builtins const b = build_builtins();
    return b;
}

struct Candidate {
    std::int32_t start { 0 };
    std::int32_t end { 0 };
    int priority { 0 };
    Rule const* rule { nullptr };
};

struct ProtectedSpan {
    std::int32_t start { 0 };
    std::int32_t end { 0 };
    std::string const* lower_term { nullptr };
};

std::vector<ProtectedSpan> protected_spans(icu::UnicodeString const& u, std::string const& lowered)
{
    std::vector<ProtectedSpan> spans;
    for (auto const& p : builtins().protected_terms) {
        if (!p.pattern || lowered.find(p.lower) == std::string::npos)
            continue;
        each_match(*p.pattern, u, [&](std::int32_t s, std::int32_t e) { spans.push_back(ProtectedSpan { s, e, &p.lower }); });
    }
    return spans;
}

int priority_of(Rule const& rule, bool custom)
{
    return custom ? 0 : rule.protected_lexicon() ? 1 : 2;
}

FirstWordIndex const* custom_index_of(std::vector<Rule> const& custom);

// The rules of both lists that pass `keep` and whose first word occurs in the lowered text.
template<typename Keep, typename Visit>
void each_rule(std::vector<Rule> const& custom, std::string const& lowered, Keep&& keep, Visit&& visit)
{
    if (auto const* index = custom_index_of(custom)) {
        for (auto i : index->candidates(custom, lowered))
            if (keep(custom[i]))
                visit(custom[i], priority_of(custom[i], true));
    } else {
        for (auto const& rule : custom)
            if (keep(rule) && lowered.find(rule.first_word_lower()) != std::string::npos)
                visit(rule, priority_of(rule, true));
    }
    auto const& b = builtins();
    for (auto i : b.index_of_rules.candidates(b.rules, lowered))
        if (keep(b.rules[i]))
            visit(b.rules[i], priority_of(b.rules[i], false));
}

struct CustomCache {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
    std::optional<std::int64_t> mtime_ns;
    RuleList rules;
    // The index of each list handed out, kept while the list lives.
    std::map<std::vector<Rule> const*, std::pair<std::weak_ptr<std::vector<Rule> const>, std::shared_ptr<FirstWordIndex const>>> indexes;
};

CustomCache& custom_cache()
{
    static CustomCache cache;
    return cache;
}

FirstWordIndex const* custom_index_of(std::vector<Rule> const& custom)
{
    if (custom.empty())
        return nullptr;
    auto& cache = custom_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.indexes.find(&custom);
    if (it == cache.indexes.end() || it->second.first.expired())
        return nullptr;
    // The list is alive while its caller reads it, and so is its index.
    return it->second.second.get();
}

std::optional<std::int64_t> modification_time_ns(std::filesystem::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

RuleList read_custom_rules(std::filesystem::path const& path, bool exists)
{
    auto rules = std::make_shared<std::vector<Rule>>();
    if (!exists)
        return rules;
    auto bytes = read_file_bounded(path, custom_rules_read_limit, FollowLinks::no);
    if (!bytes) {
        log::warn(log_target, "custom lexicon rules unavailable; no custom rules in force: {}", bytes.error());
        return rules;
    }
    each_line(*bytes, [&](std::string_view line) {
        auto row = parse_term_row(line);
        if (!row)
            return;
        for (auto const& m : row->mishearings)
            if (auto rule = Rule::make(m, row->term, false, false))
                rules->push_back(std::move(*rule));
    });
    return rules;
}

std::u32string code_points(std::string_view utf8)
{
    auto const u = to_unicode(utf8);
    std::u32string out;
    for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        out.push_back(static_cast<char32_t>(u.char32At(i)));
    return out;
}

// The edit distance when it is at most `bound`, else none: a band of width
// 2 × bound + 1 around the diagonal, stopped once a whole row exceeds it.
std::optional<std::size_t> distance_within(std::u32string_view a, std::u32string_view b, std::size_t bound)
{
    std::size_t const n = a.size();
    std::size_t const m = b.size();
    if ((n > m ? n - m : m - n) > bound)
        return std::nullopt;
    constexpr std::size_t far = std::numeric_limits<std::size_t>::max() / 2;
    std::vector<std::size_t> previous(m + 1, far);
    std::vector<std::size_t> current(m + 1, far);
    for (std::size_t j = 0; j <= std::min(m, bound); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        std::fill(current.begin(), current.end(), far);
        std::size_t const low = i > bound ? i - bound : 0;
        std::size_t const high = std::min(m, i + bound);
        if (low == 0)
            current[0] = i;
        std::size_t best = low == 0 ? current[0] : far;
        for (std::size_t j = std::max<std::size_t>(low, 1); j <= high; ++j) {
            std::size_t const cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({ previous[j - 1] + cost, previous[j] + 1, current[j - 1] + 1 });
            best = std::min(best, current[j]);
        }
        if (best > bound)
            return std::nullopt;
        std::swap(previous, current);
    }
    return previous[m] <= bound ? std::optional(previous[m]) : std::nullopt;
}

// Which characters occur (folded into 64 bits). Two keys within k edits
// differ in at most 2k of these bits, so most far keys are skipped unseen.
std::uint64_t presence_mask(std::u32string_view points)
{
    std::uint64_t mask = 0;
    for (char32_t c : points)
        mask |= std::uint64_t(1) << (c % 64);
    return mask;
}

} // namespace

// ---- Keys ----

std::string retrieval_key(std::string_view text)
{
    auto u = to_unicode(text);
    u.toLower(icu::Locale::getRoot());
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
        UChar32 const c = u.char32At(i);
        if (u_isalnum(c))
            kept.append(c);
    }
    return to_utf8(kept);
}

std::string phonetic_key(std::string_view key)
{
    static constexpr std::pair<std::string_view, std::string_view> folds[] = {
        { "ó", "u" }, { "ą", "a" }, { "ć", "c" }, { "ę", "e" }, { "ł", "l" }, { "ń", "n" }, { "ś", "s" }, { "ź", "z" }, { "ż", "z" },
    };
    auto const replace_all = [](std::string text, std::string_view from, std::string_view to) {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (text.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
            } else {
                out += text[i++];
            }
        }
        return out;
    };
    std::string out(key);
    for (auto const& [from, to] : folds)
        out = replace_all(std::move(out), from, to);
    out = replace_all(std::move(out), "ph", "f");
    out = replace_all(std::move(out), "rz", "z");
    out = replace_all(std::move(out), "x", "ks");
    return out;
}

bool whole_word_match(std::string_view text, std::size_t start, std::size_t end)
{
    auto const before = to_unicode(text.substr(0, std::min(start, text.size())));
    auto const after = to_unicode(end < text.size() ? text.substr(end) : std::string_view {});
    if (before.length() > 0 && u_isalnum(before.char32At(before.length() - 1)))
        return false;
    if (after.length() > 0 && u_isalnum(after.char32At(0)))
        return false;
    return true;
}

// ---- Rules ----

std::optional<Rule> Rule::make(std::string_view variant, std::string_view canonical, bool case_sensitive, bool protected_lexicon)
{
    Rule rule;
    rule.m_variant = trim_text(variant);
    rule.m_canonical = trim_text(canonical);
    if (rule.m_variant.empty() || rule.m_canonical.empty() || rule.m_variant == rule.m_canonical)
        return std::nullopt;
    rule.m_variant_lower = lower(rule.m_variant);
    auto const words = split_words(rule.m_variant_lower);
    rule.m_first_word_lower = words.empty() ? rule.m_variant_lower : words.front();
    rule.m_variant_words = words.size();
    rule.m_canonical_words = split_words(rule.m_canonical).size();
    rule.m_case_sensitive = case_sensitive;
    rule.m_protected = protected_lexicon;
    rule.m_compiled = std::make_shared<Compiled>();
    return rule;
}

RuleList custom_rules(std::filesystem::path const& path)
{
    auto const mtime = modification_time_ns(path);
    auto& cache = custom_cache();
    std::lock_guard lock(cache.mutex);
    if (cache.rules && cache.path == path && cache.mtime_ns == mtime)
        return cache.rules;
    cache.path = path;
    cache.mtime_ns = mtime;
    cache.rules = read_custom_rules(path, mtime.has_value());
    std::erase_if(cache.indexes, [](auto const& entry) { return entry.second.first.expired(); });
    cache.indexes[cache.rules.get()] = { cache.rules, std::make_shared<FirstWordIndex const>(FirstWordIndex::build(*cache.rules)) };
    return cache.rules;
}

std::vector<Rule> const& builtin_rules()
{
    return builtins().rules;
}

std::size_t builtin_rule_count()
{
    return builtins().rules.size();
}

// ---- Rewriting ----

std::string rewrite_once(std::string_view text, std::vector<Rule> const& custom)
{
    auto const u = to_unicode(text);
    std::string const lowered = lower(text);
    auto const spans = protected_spans(u, lowered);

    std::vector<Candidate> candidates;
    each_rule(custom, lowered, [](Rule const&) { return true; }, [&](Rule const& rule, int priority) {
        auto const* pattern = rule_pattern(rule);
        if (!pattern)
            return;
        auto const canonical = to_unicode(rule.canonical());
        auto const canonical_lower = lower(rule.canonical());
        each_match(*pattern, u, [&](std::int32_t s, std::int32_t e) {
            if (!whole_word_u(u, s, e))
                return;
            if (u.tempSubStringBetween(s, e) == canonical)
                return;
            if (word_count(u, s, e) != rule.canonical_words())
                return;
            for (auto const& span : spans)
                if (span.start < e && s < span.end && *span.lower_term != canonical_lower)
                    return;
            // The same span to the same canonical is taken once.
            for (auto const& c : candidates)
                if (c.start == s && c.end == e && c.rule->canonical() == rule.canonical())
                    return;
            candidates.push_back(Candidate { s, e, priority, &rule });
        });
    });
    std::stable_sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.end - a.start != b.end - b.start)
            return a.end - a.start > b.end - b.start;
        return a.priority < b.priority;
    });
    icu::UnicodeString out;
    std::int32_t cursor = 0;
    for (auto const& c : candidates) {
        if (c.start < cursor)
            continue;
        out.append(u, cursor, c.start - cursor);
        out.append(to_unicode(c.rule->canonical()));
        cursor = c.end;
    }
    out.append(u, cursor, u.length() - cursor);
    return to_utf8(out);
}

std::pair<std::string, std::size_t> rewrite(std::string_view text, std::filesystem::path const& custom_rules_path)
{
    auto const rules = custom_rules(custom_rules_path);
    auto once = rewrite_once(text, *rules);
    if (once == text)
        return { std::move(once), rules->size() };
    auto twice = rewrite_once(once, *rules);
    if (twice == once)
        return { std::move(once), rules->size() };
    // A rewrite that does not settle after one more pass is not applied.
    return { std::string(text), rules->size() };
}

// ---- Registered merges ----

std::pair<std::vector<RegisteredMerge>, std::size_t> registered_merges(std::span<std::string const> tokens, std::filesystem::path const& custom_rules_path)
{
    auto const rules = custom_rules(custom_rules_path);
    std::vector<RegisteredMerge> merges;
    if (tokens.size() < 2)
        return { merges, rules->size() };

    // The phrase in UTF-16 with each token's span.
    icu::UnicodeString phrase;
    std::vector<std::pair<std::int32_t, std::int32_t>> token_spans;
    for (auto const& token : tokens) {
        if (phrase.length() > 0)
            phrase.append(UChar(' '));
        std::int32_t const start = phrase.length();
        phrase.append(to_unicode(token));
        token_spans.emplace_back(start, phrase.length());
    }
    std::string const lowered = lower(to_utf8(phrase));
    auto const spans = protected_spans(phrase, lowered);
    auto const token_at = [&](std::int32_t position, bool end) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < token_spans.size(); ++i) {
            auto const [s, e] = token_spans[i];
            if (end ? (position > s && position <= e) : (position >= s && position < e))
                return i;
        }
        return std::nullopt;
    };
    auto const word_char = [](UChar32 c) { return u_isalnum(c) || c == '_'; };
    auto const clean = [&](std::int32_t from, std::int32_t to) {
        for (std::int32_t i = from; i < to; i = phrase.moveIndex32(i, 1))
            if (word_char(phrase.char32At(i)))
                return false;
        return true;
    };

    struct MergeCandidate {
        std::size_t first { 0 };
        std::size_t end { 0 };
        std::int32_t length { 0 };
        int priority { 0 };
        RegisteredMerge merge;
    };
    std::vector<MergeCandidate> candidates;
    each_rule(*rules, lowered, [](Rule const& r) { return r.variant_words() >= 2 && r.canonical_words() == 1; }, [&](Rule const& rule, int priority) {
        auto const* pattern = rule_pattern(rule);
        if (!pattern)
            return;
        auto const canonical_lower = lower(rule.canonical());
        each_match(*pattern, phrase, [&](std::int32_t s, std::int32_t e) {
            if (!whole_word_u(phrase, s, e))
                return;
            auto const i = token_at(s, false);
            auto const j = token_at(e, true);
            if (!i || !j || *i == *j)
                return;
            if (!clean(token_spans[*i].first, s) || !clean(e, token_spans[*j].second))
                return;
            for (auto const& span : spans)
                if (span.start < e && s < span.end && *span.lower_term != canonical_lower && whole_word_u(phrase, span.start, span.end))
                    return;
            if (rewrite_once(rule.canonical(), *rules) != rule.canonical())
                return;
            MergeCandidate c;
            c.first = *i;
            c.end = *j + 1;
            c.length = e - s;
            c.priority = priority;
            c.merge.rule_id = fmt::format("registered-lexicon/merge/v1/{}=>{}", rule.variant(), rule.canonical());
            c.merge.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(*i), tokens.begin() + static_cast<std::ptrdiff_t>(*j + 1));
            c.merge.replacement = to_utf8(phrase.tempSubStringBetween(token_spans[*i].first, s)) + rule.canonical()
                + to_utf8(phrase.tempSubStringBetween(e, token_spans[*j].second));
            c.merge.first_token = *i;
            c.merge.end_token = *j + 1;
            candidates.push_back(std::move(c));
        });
    });
    std::stable_sort(candidates.begin(), candidates.end(), [](MergeCandidate const& a, MergeCandidate const& b) {
        if (a.first != b.first)
            return a.first < b.first;
        if (a.length != b.length)
            return a.length > b.length;
        return a.priority < b.priority;
    });
    std::size_t last_end = 0;
    for (auto& c : candidates) {
        if (!merges.empty() && c.first < last_end)
            continue;
        last_end = c.end;
        merges.push_back(std::move(c.merge));
    }
    return { std::move(merges), rules->size() };
}

// ---- Retrieval and the fuzzy matcher ----

std::optional<RetrievalTerm> RetrievalTerm::make(std::string_view surface, std::string_view canonical)
{
    auto key = retrieval_key(surface);
    auto const length = static_cast<std::size_t>(to_unicode(key).countChar32());
    auto const canonical_trimmed = trim_text(canonical);
    if (length < 4 || length > 64 || split_words(canonical_trimmed).size() != 1)
        return std::nullopt;
    RetrievalTerm term;
    term.canonical = canonical_trimmed;
    term.phonetic = phonetic_key(key);
    term.key_points = code_points(key);
    term.key_mask = presence_mask(term.key_points);
    term.key = std::move(key);
    term.key_length = length;
    return term;
}

void RetrievalIndex::add(RetrievalTerm term)
{
    m_by_key[term.key].insert(term.canonical);
    m_by_length[term.key_length].push_back(std::move(term));
}

std::vector<RetrievalTerm const*> RetrievalIndex::nearby(std::size_t length) const
{
    std::vector<RetrievalTerm const*> out;
    std::size_t const low = length >= 2 ? length - 2 : 0;
    for (auto it = m_by_length.lower_bound(low); it != m_by_length.end() && it->first <= length + 2; ++it)
        for (auto const& term : it->second)
            out.push_back(&term);
    return out;
}

std::set<std::string> const* RetrievalIndex::canonicals_of(std::string const& key) const
{
    auto it = m_by_key.find(key);
    return it == m_by_key.end() ? nullptr : &it->second;
}

struct FuzzyLexicon::Impl {
    RetrievalIndex index;
    quality::ProtectedTerms protected_terms;
};

FuzzyLexicon FuzzyLexicon::load(std::filesystem::path const& custom_rules_path)
{
    auto impl = std::make_shared<Impl>();
    for (auto const& rule : *custom_rules(custom_rules_path)) {
        for (auto const& surface : { rule.variant(), rule.canonical() })
            if (auto term = RetrievalTerm::make(surface, rule.canonical()))
                impl->index.add(std::move(*term));
    }
    auto const dir = custom_rules_path.has_parent_path() ? custom_rules_path.parent_path() : std::filesystem::path(".");
    impl->protected_terms = quality::ProtectedTerms::load_from(quality::ProtectedTerms::default_path(dir));
    FuzzyLexicon lexicon;
    lexicon.m_impl = std::move(impl);
    return lexicon;
}

std::optional<std::string> FuzzyLexicon::registered_candidate(std::string_view text) const
{
    auto const key = retrieval_key(text);
    auto const length = static_cast<std::size_t>(to_unicode(key).countChar32());
    std::set<std::string> found;
    for (auto const* index : { &m_impl->index, &builtins().index })
        for (auto const* term : index->nearby(length))
            if (term->key == key)
                found.insert(term->canonical);
    if (found.size() != 1)
        return std::nullopt;
    return *found.begin();
}

std::optional<std::string> FuzzyLexicon::candidate(std::string_view phrase_in) const
{
    auto const phrase = trim_text(phrase_in);
    auto const key = retrieval_key(phrase);
    auto const length = static_cast<std::size_t>(to_unicode(key).countChar32());
    if (length < 4 || length > 64)
        return std::nullopt;
    auto const words = split_words(phrase);
    if (words.size() > 3)
        return std::nullopt;
    auto const u = to_unicode(phrase);
    for (std::int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
        if (u_isdigit(u.char32At(i)) || u_getNumericValue(u.char32At(i)) != U_NO_NUMERIC_VALUE)
            return std::nullopt;
    for (auto const& word : words) {
        auto const w = lower(trim_text(word));
        if (quality::is_common_word(w) || w == "bez" || w == "not" || w == "never" || w == "without")
            return std::nullopt;
    }
    // Exact keys first.
    std::set<std::string> exact;
    for (auto const* index : { &m_impl->index, &builtins().index })
        if (auto const* canonicals = index->canonicals_of(key))
            exact.insert(canonicals->begin(), canonicals->end());
    std::optional<std::string> chosen;
    if (exact.size() > 1)
        return std::nullopt;
    if (exact.size() == 1)
        return *exact.begin();
    {
        if (m_impl->protected_terms.contains(phrase))
            return std::nullopt;
        // Near keys: at most two edits, the smallest per canonical.
        std::map<std::string, std::pair<std::size_t, std::string>> best;
        auto const key_points = code_points(key);
        auto const key_mask = presence_mask(key_points);
        for (auto const* index : { &m_impl->index, &builtins().index }) {
            for (auto const* term : index->nearby(length)) {
                if (std::popcount(key_mask ^ term->key_mask) > 4)
                    continue;
                auto const within = distance_within(key_points, term->key_points, 2);
                if (!within)
                    continue;
                auto const distance = *within;
                auto it = best.find(term->canonical);
                if (it == best.end() || distance < it->second.first)
                    best.insert_or_assign(term->canonical, std::pair { distance, term->phonetic });
            }
        }
        std::vector<std::tuple<std::size_t, std::string, std::string>> ranked;
        for (auto const& [canonical, entry] : best)
            ranked.emplace_back(entry.first, canonical, entry.second);
        std::ranges::sort(ranked);
        if (ranked.empty() || (ranked.size() > 1 && std::get<0>(ranked[0]) == std::get<0>(ranked[1])))
            return std::nullopt;
        auto const& [distance, canonical, phonetic] = ranked.front();
        if (length * 3 < distance * 10)
            return std::nullopt;
        if (quality::edit_distance_chars(phonetic_key(key), phonetic) >= 3)
            return std::nullopt;
        chosen = canonical;
    }
    auto verdicts = quality::adjudicate_lexicon_candidates({ quality::LexiconPair { phrase, *chosen } }, m_impl->protected_terms);
    if (verdicts.empty() || !verdicts.front().is_accept())
        return std::nullopt;
    return chosen;
}

} // namespace live_lexicon
} // namespace palavo::streaming
