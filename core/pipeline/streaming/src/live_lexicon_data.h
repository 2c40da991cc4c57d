// The built-in vocabularies of the live lexicon, embedded at build time as
// JSON Lines (one object a line).
#pragma once

#include <string_view>

namespace palavo::streaming::live_lexicon::detail {

std::string_view seed_lexicon();
std::string_view term_lexicon();
std::string_view protected_lexicon();

} // namespace palavo::streaming::live_lexicon::detail
