/*
 * Turns a stored conversation into a Markdown document and supplies the JSON walkers that pull
 * text, tool names and tool results out of message content. thread_to_markdown works in two
 * passes: the first maps tool call ids to tool names over the whole thread, the second writes a
 * section for a message that has text and one for a tool result that has text. Content comes in
 * several shapes (a string, an array, a typed block), so the walkers pass over what they do not
 * recognise instead of failing. No state outlives a call.
 */
#include <palavo/agent/thread_export.h>

#include <ctime>

#include <palavo/base/text.h>

#include "text_scan.h"
#include "unicode_scan.h"

namespace palavo::agent {

namespace {

using SJson = nlohmann::json;

// Stored values are read with a nesting bound far below this; a value built
// in memory must not exhaust the stack either.
constexpr std::size_t depth_limit = 256;

// A string yields itself, an array its elements in order, an object its "text" when it is untyped
// or of a text kind. Other typed blocks yield nothing, except a "tool_result" when `include` is
// set. So ["a", {"type":"text","text":" b "}, {"type":"tool_use"}] gives "a" and "b".
void collect(SJson const& value, std::vector<std::string>& chunks, bool include, std::size_t depth)
{
    if (depth > depth_limit)
        return;
    auto push = [&](std::string_view text) {
        auto trimmed = detail::trim_whitespace(text);
        if (!trimmed.empty())
            chunks.emplace_back(trimmed);
    };
    if (value.is_string()) {
        push(value.get_ref<std::string const&>());
        return;
    }
    if (value.is_array()) {
        for (auto const& element : value)
            collect(element, chunks, include, depth + 1);
        return;
    }
    if (!value.is_object())
        return;
    auto type = value.find("type");
    bool typed = type != value.end() && type->is_string();
    std::string_view kind = typed ? std::string_view(type->get_ref<std::string const&>()) : std::string_view {};
    if (!typed || kind == "text" || kind == "input_text" || kind == "output_text") {
        if (auto text = value.find("text"); text != value.end() && text->is_string())
            push(text->get_ref<std::string const&>());
        return;
    }
    if (kind == "tool_result" && include)
        if (auto content = value.find("content"); content != value.end())
            collect(*content, chunks, true, depth + 1);
}

// Calls `visit` on each block of `type` in `value`, arrays walked to the depth bound.
template<typename Visit>
void each_block(SJson const& value, std::string_view type, std::size_t depth, Visit const& visit)
{
    if (depth > depth_limit)
        return;
    if (value.is_array()) {
        for (auto const& element : value)
            each_block(element, type, depth + 1, visit);
        return;
    }
    if (!value.is_object())
        return;
    // Only the block itself is tested, its fields are not searched. A tool_result inside another
    // one's content is therefore not reported on its own but joins the outer result's text through
    // collect.
    auto found = value.find("type");
    if (found == value.end() || !found->is_string() || found->get_ref<std::string const&>() != type)
        return;
    // The depth goes along so that a visitor that descends further counts against the same bound
    // instead of starting again at 0.
    visit(value, depth);
}

void names_of(SJson const& value, std::map<std::string, std::string>& names)
{
    each_block(value, "tool_use", 0, [&](SJson const& block, std::size_t) {
        auto id = block.find("id");
        auto name = block.find("name");
        // A block without both strings is passed over; when an id occurs twice the later name
        // wins.
        if (id != block.end() && id->is_string() && name != block.end() && name->is_string())
            names[id->get<std::string>()] = name->get<std::string>();
    });
}

void results_of(SJson const& value, std::vector<ExportedToolResult>& results)
{
    each_block(value, "tool_result", 0, [&](SJson const& block, std::size_t depth) {
        ExportedToolResult result;
        // A result is kept even when its id, content or error flag is missing or of the wrong
        // type: they read as empty, empty and false.
        if (auto id = block.find("tool_use_id"); id != block.end() && id->is_string())
            result.tool_use_id = id->get<std::string>();
        if (auto content = block.find("content"); content != block.end()) {
            std::vector<std::string> chunks;
            collect(*content, chunks, true, depth + 1);
            result.text = join_chunks(chunks);
        }
        auto is_error = block.find("is_error");
        result.is_error = is_error != block.end() && is_error->is_boolean() && is_error->get<bool>();
        results.push_back(std::move(result));
    });
}

std::string local_time(SystemTime time, char const* format)
{
    // The cast truncates toward zero: -1.5 s becomes -1, which is later than the time given, and
    // the step below makes it -2.
    auto seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
    // A time before the epoch with a fraction rounds toward the earlier second.
    if (std::chrono::system_clock::from_time_t(seconds) > time)
        --seconds;
    std::tm tm {};
    ::localtime_r(&seconds, &tm);
    char buffer[64];
    // strftime returns 0 when the result does not fit, which gives an empty string; the longest
    // format used here makes 19 characters for a four-digit year.
    auto length = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, length);
}

std::string_view trim_end(std::string_view text)
{
    auto trimmed = detail::trim_whitespace(text);
    if (trimmed.empty())
        return {};
    // The result keeps its leading whitespace: for "  a b \n" leading is 2 and the trimmed size 3,
    // so the first 5 bytes "  a b" remain.
    auto leading = text.size() - detail::trim_start_whitespace(text).size();
    return text.substr(0, leading + trimmed.size());
}

void section(std::string& out, std::string_view label, SystemTime time, std::string_view text)
{
    out += "## ";
    out += label;
    out += " \u00b7 ";
    out += local_timestamp(time);
    out += "\n\n";
    out += trim_end(text);
    out += "\n\n";
}

} // namespace

void collect_text(SJson const& value, std::vector<std::string>& chunks, bool include_tool_results)
{
    collect(value, chunks, include_tool_results, 0);
}

std::string join_chunks(std::vector<std::string> const& chunks)
{
    std::string out;
    for (auto const& chunk : chunks) {
        auto trimmed = detail::trim_whitespace(chunk);
        // Tested again because the chunks need not come from collect; a blank one must not add a
        // separator.
        if (trimmed.empty())
            continue;
        if (!out.empty())
            out += "\n\n";
        out += trimmed;
    }
    return out;
}

void gather_tool_names(SJson const& value, std::map<std::string, std::string>& names) { names_of(value, names); }

void gather_tool_results(SJson const& value, std::vector<ExportedToolResult>& results) { results_of(value, results); }

std::string local_timestamp(SystemTime time) { return local_time(time, "%Y-%m-%d %H:%M"); }

std::string role_label(std::string_view role)
{
    // "user", "assistant", "system" and "tool" take the general rule too.
    auto lower = ascii_lower(role);
    if (lower.empty())
        return "Message";
    std::size_t at = 0;
    // `at` moves past the first character, which may take several bytes. "ASSISTANT" is lowered to
    // "assistant", then becomes "A" plus "ssistant".
    auto first = detail::upper_scalar(detail::next_scalar(lower, at));
    return detail::encode_scalar(first) + lower.substr(at);
}

std::string thread_to_markdown(Thread const& thread, bool assistant_only, SystemTime exported_at)
{
    std::string out;
    auto title = detail::trim_whitespace(thread.title);
    out += "# ";
    out += title.empty() ? std::string_view("Untitled conversation") : title;
    out += "\n\n- exported_at: ";
    out += local_time(exported_at, "%Y-%m-%d %H:%M:%S");
    out += "\n- scope: ";
    out += assistant_only ? "assistant_only" : "all";
    out += "\n\n";

    // A result may stand in another message than its call, and the call's message may be one the
    // scope leaves out, so the names are gathered from all messages first.
    std::map<std::string, std::string> names;
    for (auto const& message : thread.messages)
        for (auto const& value : message.content)
            gather_tool_names(value, names);

    for (auto const& message : thread.messages) {
        if (assistant_only && !iequals_ascii(message.role, "assistant"))
            continue;
        std::vector<std::string> chunks;
        // False here because tool results get sections of their own below; true would print them
        // twice.
        for (auto const& value : message.content)
            collect_text(value, chunks, false);
        auto text = join_chunks(chunks);
        if (!detail::trim_whitespace(text).empty())
            section(out, role_label(message.role), message.timestamp, text);
        std::vector<ExportedToolResult> results;
        for (auto const& value : message.content)
            gather_tool_results(value, results);
        for (auto const& result : results) {
            // A result without text gets no section, even when it is marked as an error.
            if (detail::trim_whitespace(result.text).empty())
                continue;
            auto name = names.find(result.tool_use_id);
            std::string label = name != names.end() ? "Tool \u00b7 " + name->second : std::string("Tool result");
            if (result.is_error)
                label += " (error)";
            section(out, label, message.timestamp, result.text);
        }
    }
    // A section ends with a blank line; this leaves exactly one "\n" at the end of the document.
    out.resize(trim_end(out).size());
    out += '\n';
    return out;
}

} // namespace palavo::agent
