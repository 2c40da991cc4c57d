/*
 * Builds the term list given to the recognizer from active names, custom dictionary entries and
 * protected terms. with_dictionary gathers the three sources and from_sources passes them through
 * add_source in that order. They share one list and one set of seen keys, so an earlier source
 * keeps a duplicate and is first to use the room under the limit. The stored counts say what a
 * source really added, not how long it was.
 */
#include <palavo/apple_stt/vocabulary.h>

#include <map>
#include <set>

#include <palavo/apple_stt/leases.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/config/runtime/paths.h>

namespace palavo::apple_stt {

namespace {

constexpr std::string_view log_target = "apple_stt";

// Adds one source; returns how many terms it contributed.
std::size_t add_source(std::vector<std::string> const& texts, std::vector<std::string>& terms, std::set<std::string>& seen)
{
    // Being sorted, the map makes the order within a source depend on the keys, not on the input
    // order.
    std::map<std::string, std::string> entries; // key -> smallest display form
    for (auto const& text : texts) {
        auto trimmed = trim(text);
        if (trimmed.empty())
            continue;
        auto key = case_fold(trimmed);
        auto [it, inserted] = entries.emplace(std::move(key), std::string(trimmed));
        // Compared bytewise: of "apple" and "Apple", which fold to one key, "Apple" stays because
        // capitals sort first.
        if (!inserted && std::string_view(trimmed) < std::string_view(it->second))
            it->second = std::string(trimmed);
    }
    std::size_t added = 0;
    for (auto& [key, display] : entries) {
        // The limit counts terms of earlier sources too, and is tested before the key is marked as
        // seen.
        if (terms.size() >= recognizer_vocabulary_limit)
            break;
        if (!seen.insert(key).second)
            continue;
        terms.push_back(std::move(display));
        ++added;
    }
    return added;
}

} // namespace

RecognizerVocabulary RecognizerVocabulary::from_sources(std::vector<std::string> const& active_names,
    std::vector<std::string> const& custom_canonicals, quality::ProtectedTerms const& protected_terms)
{
    RecognizerVocabulary vocabulary;
    std::set<std::string> seen;
    vocabulary.active_names = add_source(active_names, vocabulary.terms, seen);
    vocabulary.custom_canonicals = add_source(custom_canonicals, vocabulary.terms, seen);
    std::vector<std::string> protected_list(protected_terms.terms().begin(), protected_terms.terms().end());
    vocabulary.protected_terms = add_source(protected_list, vocabulary.terms, seen);
    return vocabulary;
}

RecognizerVocabulary RecognizerVocabulary::with_dictionary(Result<std::vector<quality::CustomLexiconEntry>> const& lexicon)
{
    auto names = apple_stt::active_names();
    std::vector<std::string> canonicals;
    // A dictionary that failed to load costs its own terms and nothing else; the build goes on.
    if (lexicon) {
        for (auto const& entry : *lexicon)
            canonicals.push_back(entry.canonical);
    } else {
        log::warn(log_target, "recognizer vocabulary: custom dictionary unavailable error={}", lexicon.error());
    }
    auto protected_terms = quality::ProtectedTerms::load_from(quality::ProtectedTerms::default_path(config::config_dir()));
    auto vocabulary = from_sources(names, canonicals, protected_terms);
    log::info(log_target, "recognizer vocabulary built terms={} active_names={} custom_canonicals={} protected_terms={}",
        vocabulary.terms.size(), vocabulary.active_names, vocabulary.custom_canonicals, vocabulary.protected_terms);
    log::debug(log_target, "recognizer vocabulary terms terms={}", fmt::join(vocabulary.terms, ", "));
    return vocabulary;
}

RecognizerVocabulary RecognizerVocabulary::load_read_only()
{
    return with_dictionary(quality::custom_lexicon_entries_read_only(config::config_dir()));
}

std::optional<std::vector<std::string>> RecognizerVocabulary::apple_contextual_strings() const
{
    // No terms is reported as no list, so a caller never gets an empty one.
    if (terms.empty())
        return std::nullopt;
    return terms;
}

} // namespace palavo::apple_stt
