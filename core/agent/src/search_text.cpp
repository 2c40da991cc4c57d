/*
 * Matches a query against a document by lowering both, reducing white space to single spaces, and
 * requiring each word of the query to occur somewhere in the document, in any order.
 */
#include <palavo/agent/search_text.h>

#include <palavo/base/text.h>
#include <palavo/base/unicode.h>

#include "text_scan.h"

namespace palavo::agent {

namespace {

bool is_ascii(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

std::string normalize_search_text(std::string_view text)
{
    auto joined = detail::collapse_whitespace(text);
    if (is_ascii(joined)) {
        for (auto& c : joined)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return joined;
    }
    return to_lower(joined);
}

std::vector<std::string> query_terms(std::string_view query)
{
    std::vector<std::string> terms;
    // The normalised text holds no white space but the single spaces between words.
    auto normalized = normalize_search_text(query);
    for (auto word : split_ascii_whitespace(normalized))
        terms.emplace_back(word);
    return terms;
}

bool terms_match(std::string_view normalized_document, std::span<std::string const> terms)
{
    // Plain substring search: "run" also matches "rerun". The document must already be normalised,
    // as the terms from query_terms are, or capitals in it would never match.
    for (auto const& term : terms)
        if (normalized_document.find(term) == std::string_view::npos)
            return false;
    return true;
}

bool query_matches(std::string_view document, std::string_view query)
{
    auto terms = query_terms(query);
    // A blank query matches any document, and returning here saves normalising it.
    if (terms.empty())
        return true;
    return terms_match(normalize_search_text(document), terms);
}

} // namespace palavo::agent
