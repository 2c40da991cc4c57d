/*
 * Replaces the variants of a custom lexicon in a text with their canonical spellings. Entries come
 * from the caller or from the lexicon file; compile orders them and drops duplicates, and
 * apply_rules then runs the rules one after another, each on the result of those before it. Rules
 * from the file are compiled up front and shared through a cache guarded by a mutex, while rules
 * from the caller are local and compile their patterns when first needed. If the file cannot be
 * loaded, the input comes back unchanged.
 */
#include <palavo/quality/lexicon_apply.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <type_traits>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/unicode.h>

#include "files.h"
#include "unicode_text.h"

namespace palavo::quality {

namespace {

struct CompiledRule {
    // Full case folding of the variant: a case-insensitive match of the
    // variant folds to it, so a text whose folding lacks it cannot match and
    // its pattern need not run.
    std::string folded_variant;
    icu::UnicodeString source;
    std::unique_ptr<icu::RegexPattern> pattern; // compiled on first need
    // Remembers a failed compilation, so that pattern_of does not try it again for the same rule.
    bool broken { false };
    icu::UnicodeString canonical;
};

enum class Compile : bool { lazily, now };

// Returns null for a rule whose pattern does not compile. It writes to the rule without a lock, so
// the rule must belong to one thread; shared rules have this done before they are published.
icu::RegexPattern* pattern_of(CompiledRule& rule)
{
    if (!rule.pattern && !rule.broken) {
        UParseError parse_error {};
        UErrorCode status = U_ZERO_ERROR;
        rule.pattern.reset(icu::RegexPattern::compile(rule.source, UREGEX_CASE_INSENSITIVE, parse_error, status));
        if (U_FAILURE(status) || !rule.pattern) {
            rule.pattern.reset();
            rule.broken = true;
        }
    }
    return rule.pattern.get();
}

using CompiledRules = std::vector<CompiledRule>;

// Ill-formed UTF-8 turns into replacement characters here, so converting back does not always
// restore the input.
icu::UnicodeString to_unicode(std::string_view utf8)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

// ASCII punctuation and symbols are quoted; letters, digits, spaces and every
// non-ASCII character stand for themselves in ICU's syntax.
std::string escape_for_regex(std::string_view literal)
{
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = byte >= 0x80 || byte == ' ' || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        // For example, "c++" becomes "c\+\+", so the plus signs are not read as quantifiers.
        if (!plain && byte > 0x20 && byte < 0x7F)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

CompiledRules compile(std::vector<CustomLexiconEntry> const& entries, Compile when)
{
    std::vector<CustomLexiconEntry const*> sorted;
    sorted.reserve(entries.size());
    for (auto const& entry : entries)
        sorted.push_back(&entry);
    // Longer variants run first: with both "git hub" and "hub" listed, the phrase is replaced
    // before the shorter rule can break it up. Equal lengths are ordered by bytes, and identical
    // variants keep the order of the entries, so the first of them wins below.
    std::stable_sort(sorted.begin(), sorted.end(), [](CustomLexiconEntry const* a, CustomLexiconEntry const* b) {
        auto la = text::char_count(a->variant);
        auto lb = text::char_count(b->variant);
        if (la != lb)
            return la > lb;
        return a->variant < b->variant;
    });

    CompiledRules rules;
    std::set<std::string> applied;
    for (auto const* entry : sorted) {
        auto variant = text::trim_unicode(entry->variant);
        auto canonical = text::trim_unicode(entry->canonical);
        // A pair that differs only in case makes no rule: "github" to "GitHub" is dropped here.
        if (variant.empty() || canonical.empty() || text::lower(variant) == text::lower(canonical))
            continue;
        if (!applied.insert(text::lower(variant)).second)
            continue;
        // The word boundaries keep a variant such as "cat" from matching inside "concat".
        CompiledRule rule { case_fold(variant), to_unicode("\\b" + escape_for_regex(variant) + "\\b"), nullptr, false, to_unicode(canonical) };
        if (when == Compile::now && !pattern_of(rule))
            continue; // a pattern that does not compile skips its entry
        rules.push_back(std::move(rule));
    }
    return rules;
}

// The canonical is inserted literally: a "$1" in it is text, not a group.
bool apply_rule(icu::RegexPattern const& pattern, icu::UnicodeString const& canonical, icu::UnicodeString& current)
{
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to current without copying it, so current must stay unchanged while the
    // matcher exists.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(current, status));
    if (U_FAILURE(status) || !matcher)
        return false;
    icu::UnicodeString out;
    std::int32_t last = 0;
    bool replaced = false;
    while (matcher->find(status) && U_SUCCESS(status)) {
        auto start = matcher->start(status);
        auto end = matcher->end(status);
        if (U_FAILURE(status))
            return false;
        // Copies the gap since the last match, then the canonical. In "use git hub now" the
        // variant "git hub" spans 4 to 11, so "use " and "GitHub" are appended and last becomes
        // 11; the tail " now" follows after the loop.
        out.append(current, last, start - last);
        out.append(canonical);
        last = end;
        replaced = true;
    }
    // find also returns false on an error, so the status tells a failure from the end of the
    // matches. In both cases of this test current is left as it was.
    if (U_FAILURE(status) || !replaced)
        return false;
    out.append(current, last, current.length() - last);
    matcher.reset();
    current = std::move(out);
    return true;
}

// `Rules` is a const vector (shared, compiled) or a local one (compiled lazily).
template<typename Rules>
std::string apply_rules(Rules& rules, std::string_view input)
{
    auto current = to_unicode(input);
    auto folded = case_fold(input);
    bool changed = false;
    for (auto& rule : rules) {
        if (folded.find(rule.folded_variant) == std::string::npos)
            continue;
        icu::RegexPattern const* pattern;
        // Const rules are shared between threads and were compiled by load_rules, so their pattern
        // is only read; local rules may still compile theirs here.
        if constexpr (std::is_const_v<std::remove_reference_t<decltype(rule)>>)
            pattern = rule.pattern.get();
        else
            pattern = pattern_of(rule);
        if (!pattern || !apply_rule(*pattern, rule.canonical, current))
            continue;
        changed = true;
        std::string text;
        current.toUTF8String(text);
        // Folded again after a change, so later rules are tested against the new text and can
        // match what an earlier rule inserted.
        folded = case_fold(text);
    }
    // Untouched text comes back byte for byte (ill-formed UTF-8 included).
    if (!changed)
        return std::string(input);
    std::string out;
    current.toUTF8String(out);
    return out;
}

// The compiled rules of the lexicon file last read, keyed by what identifies
// its content: every rewrite renames a new file into place.
struct CacheKey {
    std::string path;
    dev_t device {};
    ino_t inode {};
    off_t size {};
    std::int64_t mtime_ns {};
    bool operator==(CacheKey const&) const = default;
};

struct Cache {
    // Guards key and rules, which are replaced together. Callers hold their own shared_ptr, so a
    // set in use outlives its replacement in the cache.
    std::mutex mutex;
    std::optional<CacheKey> key;
    std::shared_ptr<CompiledRules const> rules;
};

Cache& cache()
{
    static Cache instance;
    return instance;
}

std::shared_ptr<CompiledRules const> load_rules(std::filesystem::path const& config_dir)
{
    auto path = custom_lexicon_path(config_dir);
    cleanup_orphaned_lexicon_temps(path.parent_path());
    auto fd = files::open_regular(path);
    if (!fd) {
        // A missing lexicon is an empty set of rules; null is kept for failures.
        // apply_custom_lexicon returns the input for both.
        if (fd.error().is_not_found())
            return std::make_shared<CompiledRules const>();
        return nullptr;
    }
    struct stat st {};
    // Taken from the open descriptor, so the key belongs to the very file whose content is read
    // below.
    if (::fstat(fd->get(), &st) != 0)
        return nullptr;
    CacheKey key { path.string(), st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec };
    {
        // The lock is not held while reading and compiling. Two threads may therefore both compile
        // the same file, and the one that finishes last leaves its set in the cache.
        std::lock_guard lock(cache().mutex);
        if (cache().key == key)
            return cache().rules;
    }
    auto content = read_fd_bounded(fd->get(), files::lexicon_read_limit, path.string());
    if (!content) {
        log::warn("palavo::quality", "quality: custom lexicon not applied: read custom lexicon {}: {}", path.string(), content.error());
        return nullptr;
    }
    auto rules = std::make_shared<CompiledRules const>(compile(parse_custom_lexicon(*content, path.string()), Compile::now));
    std::lock_guard lock(cache().mutex);
    cache().key = std::move(key);
    cache().rules = rules;
    return rules;
}

} // namespace

std::string apply_lexicon_entries(std::vector<CustomLexiconEntry> const& entries, std::string_view input)
{
    if (input.empty())
        return {};
    auto rules = compile(entries, Compile::lazily);
    return apply_rules(rules, input);
}

std::string apply_custom_lexicon(std::filesystem::path const& config_dir, std::string_view input)
{
    if (input.empty())
        return {};
    auto rules = load_rules(config_dir);
    if (!rules || rules->empty())
        return std::string(input);
    return apply_rules(*rules, input);
}

} // namespace palavo::quality
