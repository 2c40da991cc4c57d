/*
 * Turns a user's file reference into owner, repo, ref and path, and encodes such parts for URLs.
 * Parsing trims the text, tries the web link form and falls back to the short form; the pieces are
 * cut as views into the caller's text and copied into strings only for the result. Both public
 * encoders share one byte loop and differ only in whether a slash survives.
 */
#include <palavo/connectors/github_ref.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include <palavo/base/text.h>

namespace palavo::connectors {

namespace {

// `text` split at "/" into at most `limit` parts, the last keeping any further "/".
std::vector<std::string_view> split_at_slash(std::string_view text, std::size_t limit)
{
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < limit) {
        // With a limit of 5, "o/r/blob/main/src/a.rs" gives "o", "r", "blob", "main" and
        // "src/a.rs"; the last part is pushed after the loop.
        auto slash = text.find('/');
        if (slash == std::string_view::npos)
            break;
        parts.push_back(text.substr(0, slash));
        text.remove_prefix(slash + 1);
    }
    parts.push_back(text);
    return parts;
}

std::optional<GitHubRef> parse_web_link(std::string_view text)
{
    for (auto scheme : { "https://", "http://" }) {
        auto prefix = fmt::format("{}{}/", scheme, github_web_host);
        if (!text.starts_with(prefix))
            continue;
        auto parts = split_at_slash(text.substr(prefix.size()), 5);
        // Fewer than five parts means the link has no path after the ref. The ref is one segment,
        // and everything after it is the path.
        if (parts.size() == 5 && (parts[2] == "blob" || parts[2] == "raw" || parts[2] == "tree"))
            return GitHubRef { std::string(parts[0]), std::string(parts[1]), std::string(parts[3]), std::string(parts[4]) };
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<GitHubRef> parse_short_form(std::string_view text)
{
    auto slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0)
        return std::nullopt;
    GitHubRef ref;
    ref.owner = std::string(text.substr(0, slash));
    auto rest = text.substr(slash + 1);
    // The "@" is looked for first and then needs a colon after it: "o/r:dir/a@b" takes this branch
    // and fails because "b" has none.
    if (auto at = rest.find('@'); at != std::string_view::npos) {
        if (at == 0)
            return std::nullopt;
        ref.repo = std::string(rest.substr(0, at));
        auto after = rest.substr(at + 1);
        auto colon = after.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        // The first colon ends the ref, so "feature/x:a/b.txt" gives the ref "feature/x" and the
        // path "a/b.txt".
        ref.ref = std::string(after.substr(0, colon));
        ref.path = std::string(after.substr(colon + 1));
    } else {
        auto colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        ref.repo = std::string(rest.substr(0, colon));
        ref.ref = "main";
        ref.path = std::string(rest.substr(colon + 1));
    }
    if (ref.path.empty())
        return std::nullopt;
    return ref;
}

std::string percent_encode(std::string_view text, bool keep_slash)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A plain char may be signed; without the cast a byte such as 0xC3 could be negative and
        // index before the table. As unsigned it yields 12 and 3, so "%C3".
        auto byte = static_cast<unsigned char>(c);
        bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || (keep_slash && byte == '/');
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

} // namespace

std::string GitHubRef::display() const { return fmt::format("{}/{}@{}:{}", owner, repo, ref, path); }

std::optional<GitHubRef> parse_github_ref(std::string_view text)
{
    auto trimmed = trim(text);
    if (auto link = parse_web_link(trimmed))
        return link;
    return parse_short_form(trimmed);
}

std::string percent_encode_path(std::string_view text) { return percent_encode(text, true); }
std::string percent_encode_param(std::string_view text) { return percent_encode(text, false); }

} // namespace palavo::connectors
