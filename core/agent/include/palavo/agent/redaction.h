// Masking of credentials in what a tool call shows or logs: command lines,
// argument lists and JSON arguments. Every function here is pure and linear in
// its input; shown strings keep at most 200 characters and an argument
// snapshot at most 4,096 bytes.
//
//   redact_command_line("curl -H 'Authorization: Bearer abc' x");
//       // "curl -H 'Authorization: [REDACTED] [REDACTED]' x"
//   redacted_arguments(arguments);   // indented JSON with secrets hidden, or none
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace palavo::agent {

inline constexpr std::string_view redacted_text = "[REDACTED]";
// The most characters (Unicode scalar values) a shown string keeps.
inline constexpr std::size_t shown_string_limit = 200;
// The most bytes of an argument snapshot.
inline constexpr std::size_t argument_snapshot_limit = 4096;

// Whether the ASCII letters and digits of `text`, lower-cased, hold one of the
// markers "token", "password", "passwd", "secret", "apikey", "accesskey",
// "privatekey", "authorization", "cookie", "credential", "bearer",
// "environment". So "api_key", "X-Access-Key" and "GITHUB_TOKEN" are
// sensitive; "keyboard" is not.
bool contains_sensitive_key(std::string_view text);

// Whether the word (quotes aside) is an issued token whose shape says so
// whatever it is stored under: "ghp_", "gho_", "ghu_", "ghs_", "ghr_",
// "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "sk-" or "AKIA" and at
// least 12 more letters, digits, "_" or "-".
bool looks_like_token(std::string_view text);

// The quote ('"' or '\'') that opens `word` without closing it; a one-character
// quote counts as opening.
std::optional<char> opening_quote(std::string_view word);

// `text` when it has at most 200 characters; else its first 200 followed by
// "… [{} more characters]". Characters are Unicode scalar values.
std::string bound_string(std::string_view text);

// One redaction pass over a command line, or over the elements of an argument
// list: a flag such as "--token" hides the word (or element) after it, and a
// quoted secret that spans several words stays hidden to its closing quote.
// URL user information is removed, tokens of a known shape are hidden under
// any name, "-u"/"--user" hide the password of "user:password", and after a
// MySQL client "-p{password}" hides its password. The state carries over from
// one call to the next.
class CommandRedactor {
public:
    // The text word by word (runs without white space), white space kept.
    std::string redact(std::string_view text);
    // One element of an argument list.
    std::string redact_argument(std::string_view argument);
    // Forgets pending secret words and any open quote.
    void reset()
    {
        m_pending = 0;
        m_open_quote.reset();
        m_user_password = false;
        m_glued_password = false;
    }

private:
    void redact_word(std::string_view word, std::string& out);

    unsigned m_pending { 0 };
    std::optional<char> m_open_quote;
    // The word after "-u" and its kin is "user:password".
    bool m_user_password { false };
    // A MySQL client was named: "-p" holds the password.
    bool m_glued_password { false };
};

// CommandRedactor::redact with a fresh state.
std::string redact_command_line(std::string_view text);

// A JSON argument value with its secrets hidden: a sensitive value becomes
// "[REDACTED]"; a string is redacted as a command line and bounded; an object
// hides the members whose key is sensitive and, when it looks like a header
// ({"name": "Authorization", "value": ...}), its value members too.
nlohmann::json redact_argument_value(nlohmann::json const& value, bool sensitive);
// An argument list: string elements share one CommandRedactor, so "--api-key"
// in one element hides the next; any other element resets it.
std::vector<nlohmann::json> redact_argument_array(std::vector<nlohmann::json> const& elements);

// The redacted arguments as indented JSON, cut at 4,096 bytes on a character
// boundary with "\n… [truncated, {} more bytes]"; none for null or {}.
std::optional<std::string> redacted_arguments(nlohmann::json const& arguments);

} // namespace palavo::agent
