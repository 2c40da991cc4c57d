// Small ASCII text helpers shared by parsers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palavo {

// Without leading and trailing ASCII white space (space, \t, \n, \r, \f,
// \v); the Unicode form is `trim_unicode` (palavo/base/unicode.h).
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// The text trimmed as above; none when there is none or nothing is left.
std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text);
std::string ascii_lower(std::string_view text);
// Runs of ASCII white space folded to one space, none at either end.
std::string collapse_whitespace(std::string_view text);
// The words between runs of ASCII white space, as views into `text`.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// Whether the text holds a C0 control (NUL included), DEL or a C1 control
// (U+0080..U+009F, "\xC2\x80".."\xC2\x9F").
bool has_control_character(std::string_view text);
// The text in double quotes with \", \\, \n, \r, \t, \0 and \u{..} escapes for
// other control characters: the quoted form that messages and reports show.
std::string debug_quoted(std::string_view text);
// Every occurrence of `from` (not empty) replaced by `to`, left to right; the
// replacement text is not searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The text with the user information ("user:pass@") removed from every URL in
// it ("scheme://user:pass@host/x" becomes "scheme://host/x"), for log lines.
// The user information ends at the last "@" of the authority; a password that
// holds "/", "?" or "#" (which ends the authority early) is recognised by the
// ":" before it, and then everything up to the URL's last "@" goes, so a log
// line may lose a host rather than show a password. A ":" followed by more
// than digits before the URL ends at white space or a quote is a password
// too: up to the line's next "@" goes.
std::string without_url_userinfo(std::string_view text);

// The text with every occurrence of the secret (trimmed; nothing when shorter
// than four characters, which is no credential) replaced by "[redacted]": for any text a peer sends back (error bodies,
// stream error events, failure messages) before it reaches a log line, an
// error or an event. Occurrences are found in the original text only, so a
// secret that appears inside "[redacted]" cannot make it loop.
std::string redact_secret(std::string_view text, std::string_view secret);

} // namespace palavo
