// The one text normalisation that every agent-side full-text search shares
// (the thread index and the agent-bus conversation search): words split on
// Unicode white space, joined with single spaces, lower-cased (Unicode).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::agent {

// The words of `text` (split on Unicode white space) joined with single
// spaces and lower-cased; empty when the text holds no word.
std::string normalize_search_text(std::string_view text);

// The white-space separated words of the normalised query.
std::vector<std::string> query_terms(std::string_view query);

// Whether the normalised document holds every query term as a substring; a
// query without terms matches everything.
bool query_matches(std::string_view document, std::string_view query);

// The same test when the document is already normalised and the query
// already split (a search over many documents splits the query once).
bool terms_match(std::string_view normalized_document, std::span<std::string const> terms);

} // namespace palavo::agent
