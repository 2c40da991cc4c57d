#include <palavo/base/text.h>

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
        auto authority_end = text.find_first_of("/?#\"'` \t\r\n");
        auto authority = text.substr(0, authority_end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            text.remove_prefix(at + 1);
    }
    out.append(text);
    return out;
}

} // namespace palavo
