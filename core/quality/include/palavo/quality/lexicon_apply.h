// Rewrites a transcript with the custom lexicon: every whole-word,
// case-insensitive occurrence of a variant becomes its canonical form. Longer
// variants go first, so a two-word variant wins over its single words.
//
//   apply_custom_lexicon(config_dir, "zolc i ZOLC");   // "żółć i żółć" after teaching zolc -> żółć
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/quality/lexicon_store.h>

namespace palavo::quality {

// Never fails: an unreadable lexicon returns the text unchanged. Compiled
// patterns are kept per lexicon file (its identity, size and modification
// time), so an unchanged lexicon is not compiled again.
std::string apply_custom_lexicon(std::filesystem::path const& config_dir, std::string_view text);

// The same rewrite with the given entries (nothing cached).
std::string apply_lexicon_entries(std::vector<CustomLexiconEntry> const& entries, std::string_view text);

} // namespace palavo::quality
