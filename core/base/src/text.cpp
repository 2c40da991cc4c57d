#include <palavo/base/lines.h>
#include <palavo/base/text.h>

#include <fmt/format.h>

namespace palavo {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
} // namespace

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        std::size_t const start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        c = lower(c);
    return out;
}

std::string collapse_whitespace(std::string_view text)
{
    std::string out;
    std::size_t i = 0;
    auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        auto start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (start < i) {
            if (!out.empty())
                out += ' ';
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool has_control_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    if (from.empty())
        return text;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

std::string without_url_userinfo(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (;;) {
        auto scheme_end = text.find("://");
        if (scheme_end == std::string_view::npos)
            break;
        auto authority_begin = scheme_end + 3;
        out.append(text.substr(0, authority_begin));
        text.remove_prefix(authority_begin);
        // The URL itself ends at white space or a quote; its authority, as
        // RFC 3986 reads it, at the first "/", "?" or "#".
        auto url = text.substr(0, text.find_first_of("\"'`<> \t\r\n"));
        auto authority = url.substr(0, url.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            text.remove_prefix(at + 1);
        } else if (authority.find(':') != std::string_view::npos && !authority.starts_with('[')) {
            // "user:p/ss@host": a password that ends the authority early.
            if (auto last = url.rfind('@'); last != std::string_view::npos && last > authority.size()) {
                text.remove_prefix(last + 1);
            } else if (auto after = authority.substr(authority.find(':') + 1);
                       !after.empty() && after.find_first_not_of("0123456789") != std::string_view::npos) {
                // Not a port: "user:pa ss@host", a password holding white space
                // or a quote, runs to the next "@" of the line.
                auto line = text.substr(0, text.find('\n'));
                if (auto last = line.find('@'); last != std::string_view::npos)
                    text.remove_prefix(last + 1);
            }
        }
    }
    out.append(text);
    return out;
}

std::string redact_secret(std::string_view text, std::string_view secret)
{
    auto key = trim(secret);
    if (key.size() < 4)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key)) {
        out.append(text.substr(0, at));
        out.append("[redacted]");
        text.remove_prefix(at + key.size());
    }
    out.append(text);
    return out;
}

std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += char(c);
        }
    }
    out += '"';
    return out;
}

} // namespace palavo
