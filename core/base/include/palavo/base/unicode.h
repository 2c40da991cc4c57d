// Unicode text operations on UTF-8 strings, all from ICU so that every area
// agrees on one Unicode version: user-perceived characters, case-insensitive
// keys, lower case for display, composed form for comparison and storage.
//
// Ill-formed UTF-8 never fails and never crashes: each maximal ill-formed
// subsequence reads as one U+FFFD REPLACEMENT CHARACTER (so it counts as one
// character, and the transforming functions return well-formed UTF-8 with
// U+FFFD in its place). Callers that must refuse such text check
// is_valid_utf8 (palavo/base/utf8.h) first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palavo {

// Number of extended grapheme clusters: a flag (two regional indicators), a
// family joined with U+200D, a letter with its combining marks, a Hangul
// syllable written as conjoining jamo and "\r\n" each count as one.
std::size_t grapheme_count(std::string_view text);

// The largest offset at or before `max_bytes` where an extended grapheme
// cluster ends (0 when not even the first fits); the whole length when it fits.
std::size_t grapheme_floor(std::string_view text, std::size_t max_bytes);

// Full Unicode case folding (default mappings, not Turkic): the key for
// case-insensitive comparison. "Straße" and "STRASSE" fold alike, and so do
// "ΣΊΣΥΦΟΣ" and "σίσυφος" or "ПРИВЕТ" and "привет". Not meant for display.
std::string case_fold(std::string_view text);

// Full lower-casing in the root locale (context-sensitive: a word-final Greek
// capital sigma becomes "ς"; "İ" becomes "i̇").
std::string to_lower(std::string_view text);

// Canonical composition (NFC): "e" + U+0301 becomes "é", conjoining jamo
// become the Hangul syllable.
std::string to_nfc(std::string_view text);

// Without leading and trailing White_Space characters (U+00A0, U+2003,
// U+3000 and the ASCII ones among them); an ill-formed subsequence is no
// white space and stays. The ASCII-only form is `trim` (palavo/base/text.h).
std::string_view trim_unicode(std::string_view text);

} // namespace palavo
