#include <palavo/agent/redaction.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <palavo/base/text.h>

#include "text_scan.h"

namespace palavo::agent {

namespace {

constexpr std::array<std::string_view, 12> sensitive_markers { "token", "password", "passwd", "secret", "apikey",
    "accesskey", "privatekey", "authorization", "cookie", "credential", "bearer", "environment" };

bool is_quote(char c) { return c == '"' || c == '\''; }

std::string_view trim_quotes(std::string_view text)
{
    while (!text.empty() && is_quote(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_quote(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_auth_scheme(std::string_view word) { return iequals_ascii(word, "bearer") || iequals_ascii(word, "basic"); }

// Issued tokens that say what they are whatever name they are stored under
// ("GH_PAT=ghp_..."): GitHub, GitLab, Slack, OpenAI-style and AWS access keys.
constexpr std::array<std::string_view, 12> token_prefixes { "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-",
    "xoxb-", "xoxp-", "xoxa-", "sk-", "AKIA" };
// The shortest run after a prefix taken as a token: "sk-learn" is a word.
constexpr std::size_t token_body_minimum = 12;

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Flags whose next word is "user:password".
constexpr std::array<std::string_view, 4> user_password_flags { "-u", "--user", "-U", "--proxy-user" };
// Clients that take the password glued to "-p" ("mysql -phunter2").
constexpr std::array<std::string_view, 8> glued_password_programs { "mysql", "mysqldump", "mysqladmin", "mysqlimport",
    "mysqlshow", "mysqlcheck", "mariadb", "mariadb-dump" };

template<std::size_t N>
bool listed(std::array<std::string_view, N> const& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string_view program_name(std::string_view word)
{
    auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// "user:password" shown as "user:[REDACTED]"; a word without ":" (a user
// name alone, or "sort -u file") as it is.
void put_user_password(std::string_view word, std::string& out)
{
    auto colon = word.find(':');
    if (colon == std::string_view::npos) {
        out += word;
        return;
    }
    out += word.substr(0, colon + 1);
    out += redacted_text;
}

// Copies `text`'s white space to `out` as it is and hands each run of other
// characters to `word`.
template<typename Word>
void each_word(std::string_view text, std::string& out, Word&& word)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (auto length = detail::whitespace_length_at(text, at); length > 0) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        std::size_t end = at + 1;
        while (end < text.size() && detail::whitespace_length_at(text, end) == 0)
            ++end;
        word(text.substr(at, end - at));
        at = end;
    }
}

} // namespace

bool contains_sensitive_key(std::string_view text)
{
    std::string folded;
    folded.reserve(text.size());
    for (char c : text) {
        if (c >= 'A' && c <= 'Z')
            folded.push_back(char(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            folded.push_back(c);
    }
    for (auto marker : sensitive_markers)
        if (folded.find(marker) != std::string::npos)
            return true;
    return false;
}

bool looks_like_token(std::string_view text)
{
    auto word = trim_quotes(text);
    for (auto prefix : token_prefixes) {
        if (!word.starts_with(prefix) || word.size() < prefix.size() + token_body_minimum)
            continue;
        if (std::all_of(word.begin(), word.end(), is_token_char))
            return true;
    }
    return false;
}

std::optional<char> opening_quote(std::string_view word)
{
    if (word.empty() || !is_quote(word.front()))
        return std::nullopt;
    if (word.size() > 1 && word.back() == word.front())
        return std::nullopt;
    return word.front();
}

std::string bound_string(std::string_view text)
{
    auto cut = detail::cut_scalars(text, shown_string_limit);
    if (cut.rest == 0)
        return std::string(text);
    return fmt::format("{}\u2026 [{} more characters]", text.substr(0, cut.bytes), cut.rest);
}

void CommandRedactor::redact_word(std::string_view word, std::string& out)
{
    // Inside a quoted secret: everything up to the closing quote is hidden.
    if (m_open_quote) {
        out += redacted_text;
        if (word.back() == *m_open_quote) {
            out.push_back(*m_open_quote);
            m_open_quote.reset();
        }
        return;
    }

    auto bare = trim_quotes(word);

    if (m_user_password) {
        m_user_password = false;
        if (!bare.starts_with('-')) {
            put_user_password(word, out);
            return;
        }
    }
    if (listed(glued_password_programs, program_name(bare)))
        m_glued_password = true;
    if (m_glued_password && bare.starts_with("-p") && bare.size() > 2 && bare[2] != '-') {
        out += "-p";
        out += redacted_text;
        return;
    }
    if (looks_like_token(bare)) {
        out += redacted_text;
        m_pending = 0;
        return;
    }

    if (m_pending > 0) {
        if (bare.starts_with('-')) {
            m_pending = 0;
        } else {
            --m_pending;
            if (auto quote = opening_quote(word)) {
                out.push_back(*quote);
                out += redacted_text;
                m_open_quote = quote;
                m_pending = 0;
            } else {
                out += redacted_text;
            }
            return;
        }
    }

    if (auto equals = bare.find('='); equals != std::string_view::npos) {
        auto key = bare.substr(0, equals);
        if (contains_sensitive_key(key)) {
            if (auto quote = opening_quote(bare.substr(equals + 1)))
                m_open_quote = quote;
            out += key;
            out.push_back('=');
            out += redacted_text;
            m_pending = 0;
            return;
        }
        auto value = bare.substr(equals + 1);
        if (looks_like_token(value) || (listed(user_password_flags, key) && value.find(':') != std::string_view::npos)) {
            out += key;
            out.push_back('=');
            if (looks_like_token(value))
                out += redacted_text;
            else
                put_user_password(value, out);
            m_pending = 0;
            return;
        }
    }

    if (auto colon = bare.find(':'); colon != std::string_view::npos) {
        auto key = bare.substr(0, colon);
        auto value = bare.substr(colon + 1);
        if (looks_like_token(value)) {
            out += key;
            out.push_back(':');
            out += redacted_text;
            m_pending = 0;
        } else if (!contains_sensitive_key(key)) {
            out += word;
            m_pending = 0;
        } else if (auto quote = opening_quote(word)) {
            m_open_quote = quote;
            if (!value.empty()) {
                out.push_back(*quote);
                out += key;
                out.push_back(':');
                out += redacted_text;
            } else {
                out += word;
            }
            m_pending = 0;
        } else if (!value.empty()) {
            out += key;
            out.push_back(':');
            out += redacted_text;
            m_pending = is_auth_scheme(value) ? 1 : 0;
        } else {
            out += word;
            m_pending = ascii_lower(key).find("authorization") != std::string::npos ? 2 : 1;
        }
        return;
    }

    out += word;
    m_pending = is_auth_scheme(bare) || (bare.starts_with('-') && contains_sensitive_key(bare)) ? 1 : 0;
    m_user_password = listed(user_password_flags, bare);
}

std::string CommandRedactor::redact(std::string_view input)
{
    // "https://bob:hunter2@host/" loses its user information first, so a
    // password holding white space is gone as well.
    auto const without_userinfo = without_url_userinfo(input);
    std::string_view text = without_userinfo;
    std::string out;
    out.reserve(text.size());
    each_word(text, out, [&](std::string_view word) { redact_word(word, out); });
    return out;
}

std::string CommandRedactor::redact_argument(std::string_view argument)
{
    std::string result;
    auto trimmed = trim_quotes(detail::trim_start_whitespace(argument));
    if (m_pending > 0 && !trimmed.empty() && !trimmed.starts_with('-')) {
        --m_pending;
        result = std::string(redacted_text);
    } else {
        auto body = detail::trim_start_whitespace(argument);
        auto leading = argument.substr(0, argument.size() - body.size());
        // The first ":" or "=" of the first word, with something after it.
        std::size_t separator = std::string_view::npos;
        for (std::size_t i = 0; i < body.size() && detail::whitespace_length_at(body, i) == 0; ++i) {
            if (body[i] == ':' || body[i] == '=') {
                separator = i;
                break;
            }
        }
        bool split = separator != std::string_view::npos && separator + 1 < body.size()
            && detail::whitespace_length_at(body, separator + 1) == 0;
        auto key = split ? body.substr(0, separator) : std::string_view();
        auto value = split ? body.substr(separator + 1) : std::string_view();
        if (split && !detail::trim_whitespace(value).empty() && contains_sensitive_key(trim_quotes(key))) {
            result.append(leading);
            result.append(key);
            result.push_back(body[separator]);
            // Each run of non-white-space becomes one marker; white space stays.
            each_word(value, result, [&](std::string_view) { result += redacted_text; });
            m_pending = 0;
        } else {
            result = redact(argument);
        }
    }
    m_open_quote.reset();
    return result;
}

std::string redact_command_line(std::string_view text)
{
    CommandRedactor redactor;
    return redactor.redact(text);
}

} // namespace palavo::agent
