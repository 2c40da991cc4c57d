/*
 * Turns tool results into short strings fit to show, with secrets hidden and the length bounded.
 * Text that parses as JSON is redacted member by member and written out again; other text is
 * replaced whole as soon as one word looks secret. Redaction comes before truncation, because a
 * token cut short might no longer be recognised. Two small classifiers stand beside this: one
 * takes the server name out of an MCP tool name, the other tells which stream start errors are
 * transient.
 */
#include <palavo/agent/tool_summary.h>

#include <nlohmann/json.hpp>

#include <palavo/agent/redaction.h>
#include <palavo/base/text.h>

#include "text_scan.h"

namespace palavo::agent {

namespace {

namespace tr = tool_result;

// Deeper values are replaced whole: a summary never needs them, and a hostile
// result must not exhaust the stack.
constexpr std::size_t redaction_depth_limit = 128;

bool is_word_edge(char c) { return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ';'; }

// Whether prose shows a secret: a word whose key (before "=") is sensitive,
// a token of a known shape, or a URL with user information.
bool shows_secret(std::string_view text)
{
    // Stripping the user information changes the text only if there was some, so a difference is
    // the finding.
    if (text.find("://") != std::string_view::npos && without_url_userinfo(text) != text)
        return true;
    std::string_view rest = text;
    while (true) {
        rest = detail::trim_start_whitespace(rest);
        if (rest.empty())
            return false;
        std::size_t end = 0;
        while (end < rest.size() && detail::whitespace_length_at(rest, end) == 0)
            ++end;
        auto word = rest.substr(0, end);
        rest.remove_prefix(end);
        // Quotes, brackets and separators are peeled off both ends, so ("key=abc"), is judged as
        // key=abc.
        while (!word.empty() && is_word_edge(word.front()))
            word.remove_prefix(1);
        while (!word.empty() && is_word_edge(word.back()))
            word.remove_suffix(1);
        auto equals = word.find('=');
        // Without "=" the whole word serves as both key and value; a=b gives the key a and the
        // value b.
        auto key = word.substr(0, equals);
        auto value = equals == std::string_view::npos ? word : word.substr(equals + 1);
        // The last test takes what follows the first colon, as in name:token. With no colon, npos
        // + 1 wraps to 0 and the whole word is tested.
        if (contains_sensitive_key(key) || looks_like_token(value) || looks_like_token(word.substr(word.find(':') + 1)))
            return true;
    }
}

// Members under a sensitive key and strings that show a secret become
// "[REDACTED]": a JSON result is judged as its text would be as prose.
void hide_secrets(nlohmann::json& value, std::size_t depth)
{
    if (depth >= redaction_depth_limit) {
        if (value.is_structured())
            value = std::string(redacted_text);
        return;
    }
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            // The member goes whatever its type, so an object or array under such a key disappears
            // in one piece.
            if (contains_sensitive_key(key))
                member = std::string(redacted_text);
            else
                hide_secrets(member, depth + 1);
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            hide_secrets(element, depth + 1);
    } else if (value.is_string() && shows_secret(value.get_ref<std::string const&>())) {
        value = std::string(redacted_text);
    }
}

std::string shown(std::string_view text, std::size_t limit)
{
    return truncate_summary(redact_tool_summary(detail::trim_whitespace(text)), limit);
}

} // namespace

void redact_json_value(nlohmann::json& value) { hide_secrets(value, 0); }

std::string redact_tool_summary(std::string_view text)
{
    // With exceptions off, a failed parse yields a discarded value. A bare number or quoted string
    // is JSON too and takes this branch; the output is compact, so the spacing of the input is
    // lost.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
        redact_json_value(parsed);
        // dump throws on a string that is not valid UTF-8. A fixed text is returned then, not the
        // input.
        try {
            return parsed.dump();
        } catch (nlohmann::json::exception const&) {
            return "[redacted tool output]";
        }
    }
    if (shows_secret(text))
        return "[redacted sensitive tool output]";
    return std::string(text);
}

std::string truncate_summary(std::string_view text, std::size_t limit)
{
    auto whole = detail::cut_scalars(text, limit);
    if (whole.rest == 0)
        return std::string(text);
    // The dots count against the limit: with a limit of 10, a longer text keeps 7 and then gets
    // "...".
    auto keep = detail::cut_scalars(text, limit >= 3 ? limit - 3 : 0);
    return std::string(text.substr(0, keep.bytes)) + "...";
}

std::string summarize_tool_result(std::vector<ToolResultContent> const& items)
{
    // The first text item settles the summary, even if it is blank or if errors and images
    // surround it. The items are walked again only when there is no text at all.
    for (auto const& item : items) {
        if (auto const* text = std::get_if<tr::Text>(&item)) {
            if (detail::trim_whitespace(text->text).empty())
                return "Empty tool output";
            return shown(text->text, tool_summary_limit);
        }
    }
    std::size_t images = 0;
    std::size_t errors = 0;
    tr::ErrorText const* first_error = nullptr;
    for (auto const& item : items) {
        if (std::holds_alternative<tr::Image>(item) || std::holds_alternative<tr::Asset>(item))
            ++images;
        if (auto const* error = std::get_if<tr::ErrorText>(&item)) {
            ++errors;
            if (!first_error)
                first_error = error;
        }
    }
    // Images and assets are counted together and take precedence over errors. The error count is
    // shown only when the first error is blank.
    if (images > 0)
        return fmt::format("{} image result(s)", images);
    if (first_error) {
        if (detail::trim_whitespace(first_error->text).empty())
            return fmt::format("{} error result(s)", errors);
        return shown(first_error->text, tool_summary_limit);
    }
    return "No tool output";
}

std::string first_error_line(std::vector<ToolResultContent> const& items)
{
    for (auto const& item : items) {
        if (auto const* error = std::get_if<tr::ErrorText>(&item)) {
            std::string_view line = error->text;
            // Without a line break find gives npos and the whole text is the line. A "\r" left
            // over from "\r\n" is dropped next.
            line = line.substr(0, line.find('\n'));
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            return shown(line, error_line_limit);
        }
    }
    return {};
}

std::optional<std::string> mcp_server_name(std::string_view tool_name)
{
    constexpr std::string_view prefix = "mcp__";
    if (!tool_name.starts_with(prefix))
        return std::nullopt;
    auto rest = tool_name.substr(prefix.size());
    // "mcp__files__read" gives "files"; "mcp__files" has no second separator and gives nothing.
    auto split = rest.find("__");
    if (split == std::string_view::npos)
        return std::nullopt;
    return std::string(rest.substr(0, split));
}

bool is_transient_stream_start_error(Error const& error)
{
    static constexpr std::string_view markers[] = { "timeout", "timed out", "connection reset", "connection refused",
        "temporarily unavailable", "temporary failure", "broken pipe", "eof", "transport", "rate limit", "429", "502",
        "503", "previous_response_not_found", "previous response not found", "previous_response_id not found" };
    // Lowered once because the markers are lower case and are sought anywhere in the message:
    // "HTTP 503 Service Unavailable" matches "503".
    auto message = ascii_lower(error.message());
    for (auto marker : markers) {
        if (message.find(marker) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace palavo::agent
