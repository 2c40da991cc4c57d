#include <palavo/agent/redaction.h>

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
    }

    if (auto colon = bare.find(':'); colon != std::string_view::npos) {
        auto key = bare.substr(0, colon);
        auto value = bare.substr(colon + 1);
        if (!contains_sensitive_key(key)) {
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
}

std::string CommandRedactor::redact(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // White space is copied as it is.
        if (auto length = detail::whitespace_length_at(text, at); length > 0) {
            out.append(text.substr(at, length));
            at += length;
            continue;
        }
        std::size_t end = at + 1;
        while (end < text.size() && detail::whitespace_length_at(text, end) == 0)
            ++end;
        redact_word(text.substr(at, end - at), out);
        at = end;
    }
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
            std::size_t at = 0;
            while (at < value.size()) {
                if (auto length = detail::whitespace_length_at(value, at); length > 0) {
                    result.append(value.substr(at, length));
                    at += length;
                    continue;
                }
                while (at < value.size() && detail::whitespace_length_at(value, at) == 0)
                    ++at;
                result += redacted_text;
            }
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
