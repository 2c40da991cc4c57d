/*
 * Searches the stored thread index for a query, returns the matches as JSON text, and registers
 * that search as a read-only tool. A call goes from the registered handler to
 * search_threads_from_input, which checks the input, opens the store and then its index, cuts the
 * rows to the limit and builds one object per row. thread_snippet supplies the excerpt of each
 * row, and the UTF-8 helpers above it keep its cuts on whole characters. No state is held here
 * between calls: store and index are opened anew each time.
 */
#include <palavo/agent/tools/thread_search.h>

#include <nlohmann/json.hpp>

#include <palavo/agent/message_json.h>
#include <palavo/agent/thread_store.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/base/code_points.h>
#include <palavo/base/json_or_null.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>

#include "tool_common.h"

namespace palavo::agent::tools {

namespace {

using OJson = nlohmann::ordered_json;

// The length of the UTF-8 sequence starting at `i` (1 for a stray byte) and
// its code point (U+FFFD for a stray byte).
std::pair<std::size_t, char32_t> decode_at(std::string_view text, std::size_t i)
{
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the text
    // counts as a stray byte. The length is at least 1 in every case, which is what lets the
    // callers' loops end.
    if (i + length > text.size())
        return { 1, U'\uFFFD' };
    if (length == 1)
        return { 1, c < 0x80 ? char32_t(c) : U'\uFFFD' };
    // The mask keeps the payload bits of the lead byte. For E2 80 89 the length is 3, the mask
    // 0x0F and the start value 2; the two further bytes make it 0x80 and then 0x2009.
    char32_t point = c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return { 1, U'\uFFFD' };
        point = (point << 6) | (next & 0x3F);
    }
    return { length, point };
}

// Unicode White_Space.
bool is_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string collapse_unicode_whitespace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [length, point] = decode_at(text, i);
        if (is_space(point)) {
            // A space is only noted here and written before the next visible character, so leading
            // and trailing white space vanish: "  a \t b " becomes "a b".
            pending_space = !out.empty();
        } else {
            if (pending_space)
                out += ' ';
            pending_space = false;
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string_view first_word(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto [length, point] = decode_at(text, i);
        if (!is_space(point))
            break;
        i += length;
    }
    std::size_t end = i;
    while (end < text.size()) {
        auto [length, point] = decode_at(text, end);
        if (is_space(point))
            break;
        end += length;
    }
    return text.substr(i, end - i);
}

// The byte offset `count` characters before `at` (or 0).
std::size_t back_chars(std::string_view text, std::size_t at, std::size_t count)
{
    while (at > 0 && count > 0) {
        --at;
        // Continuation bytes are skipped to reach the lead byte. In "aéb", one character back from
        // offset 3 passes offset 2 and stops at 1.
        while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            --at;
        --count;
    }
    return at;
}

} // namespace

std::string thread_snippet(ThreadSummary const& row, std::string_view query)
{
    std::string joined;
    // The order decides the excerpt, since the first hit wins: a word in both title and
    // search_text is shown from the title. An absent part still adds a space, which the collapse
    // below removes.
    for (auto const* part : { &row.title, row.summary ? &*row.summary : nullptr, row.latest_note ? &*row.latest_note : nullptr,
             row.latest_message ? &*row.latest_message : nullptr, &row.search_text }) {
        if (part != &row.title)
            joined += ' ';
        if (part)
            joined += *part;
    }
    auto corpus = collapse_unicode_whitespace(joined);
    if (corpus.empty())
        return {};
    auto needle = ascii_lower(first_word(query));
    std::size_t start = 0;
    // The offset comes from the lowered copy but is applied to corpus, so ascii_lower must keep
    // byte positions. Without a hit, or with an empty needle, the snippet starts at the beginning.
    if (auto hit = ascii_lower(corpus).find(needle); hit != std::string::npos)
        start = back_chars(corpus, hit, thread_snippet_lead);
    return std::string(code_point_prefix(std::string_view(corpus).substr(start), thread_snippet_chars));
}

Result<std::string> search_threads_from_input(nlohmann::json const& input)
{
    auto query_text = detail::optional_string(input, "query");
    auto query = query_text ? trim_unicode(*query_text) : std::string_view {};
    if (query.empty())
        return err(ErrorKind::invalid_argument, "Missing required non-empty string field 'query'");
    std::size_t limit = thread_search_default_limit;
    // The minimum is taken in 64 bits before narrowing, so a huge value cannot wrap. A limit of 0
    // is raised to 1 below.
    if (auto it = detail::field(input, "limit"); it != input.end() && detail::is_unsigned_integer(*it))
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), thread_search_max_limit));
    limit = std::clamp<std::size_t>(limit, 1, thread_search_max_limit);

    auto store = ThreadStore::create();
    if (!store)
        return std::unexpected(std::move(store).error().context("Failed to initialize ThreadStore"));
    auto index = ThreadIndex::load_or_create(store->threads_dir());
    if (!index)
        return std::unexpected(std::move(index).error().context("Failed to load thread index"));
    auto rows = index->search(query);
    if (rows.size() > limit)
        rows.resize(limit);

    OJson matches = OJson::array();
    for (auto const& row : rows) {
        OJson match = OJson::object();
        match["id"] = row.id;
        match["title"] = row.title;
        match["updated_at"] = format_message_time(row.updated_at);
        match["mode"] = row.mode;
        match["tags"] = row.tags;
        match["snippet"] = thread_snippet(row, query);
        match["summary"] = json::or_null<OJson>(row.summary);
        match["latest_message"] = json::or_null<OJson>(row.latest_message);
        match["latest_note"] = json::or_null<OJson>(row.latest_note);
        matches.push_back(std::move(match));
    }
    OJson output = OJson::object();
    output["query"] = std::string(query);
    // Counted after the cut, so this is the number of matches returned, not of all hits.
    output["count"] = rows.size();
    output["matches"] = std::move(matches);
    // The replace handler turns invalid UTF-8 in stored text into U+FFFD, where the default
    // handler would throw.
    try {
        return output.dump(2, ' ', false, OJson::error_handler_t::replace);
    } catch (std::exception const&) {
        return err("Failed to serialize search_threads output");
    }
}

Result<void> register_thread_search_tools(ToolRegistry& registry)
{
    auto limit = detail::property("integer", "Maximum number of matches to return.");
    limit["minimum"] = 1;
    limit["maximum"] = thread_search_max_limit;
    limit["default"] = thread_search_default_limit;
    return registry.register_native(
        detail::definition("search_threads",
            "Search the local Palavo thread index by title, tags, summary, notes, and message text. Read-only; returns "
            "top matching thread ids and snippets.",
            { { "query", detail::property("string", "Search query. All words must match the indexed thread corpus.") },
                { "limit", std::move(limit) } },
            { "query" }),
        [](nlohmann::json input) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            // The handler owns its input by value and never suspends, so the search runs to its
            // end on the calling thread.
            co_return detail::items_of(search_threads_from_input(input));
        },
        ToolRisk::ReadOnly);
}

} // namespace palavo::agent::tools
