// Typographic quotes for delivered text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palavo::util {

enum class QuoteStyle { Polish, English, Auto };

// No code, a blank code or "auto" (any case) gives Auto; a first subtag "pl"
// gives Polish; anything else English.
QuoteStyle quote_style_for_language(std::optional<std::string_view> code);
// Polish when the text holds any Polish diacritic letter, else English.
QuoteStyle guess_quote_style(std::string_view text);

// Converts straight double quotes in prose to pairs of the style (English “…”,
// Polish „…”), line by line; code fences, inline code spans and a final unpaired
// quote stay as written. Single quotes are never changed.
std::string typographic_quotes(std::string_view text, bool english_style);

} // namespace palavo::util
