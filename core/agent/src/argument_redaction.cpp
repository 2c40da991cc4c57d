#include <palavo/agent/redaction.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/text.h>

#include "text_scan.h"

namespace palavo::agent {

namespace {

using Json = nlohmann::json;

// Deeper values are hidden whole: the walk stays within a bounded stack, and
// nothing a model nests out of sight is shown unredacted.
constexpr std::size_t max_redaction_depth = 128;

constexpr std::array<std::string_view, 7> header_name_keys { "key", "name", "header", "field", "variable", "env",
    "setting" };
constexpr std::array<std::string_view, 6> header_value_keys { "value", "val", "values", "data", "content", "secret" };

template<std::size_t N>
bool contains(std::array<std::string_view, N> const& list, std::string_view key)
{
    for (auto entry : list)
        if (entry == key)
            return true;
    return false;
}

Json redact_value(Json const& value, bool sensitive, std::size_t depth);

Json redact_array(Json const& elements, std::size_t depth)
{
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(elements.size());
    CommandRedactor redactor;
    for (auto const& element : elements) {
        if (element.is_string()) {
            out.push_back(bound_string(redactor.redact_argument(element.get_ref<std::string const&>())));
        } else {
            redactor.reset();
            out.push_back(redact_value(element, false, depth + 1));
        }
    }
    return out;
}

// {"name": "Authorization", "value": "..."}: a member naming a secret makes
// the value members secret too.
bool is_header_like(Json const& object)
{
    for (auto const& [key, value] : object.items()) {
        if (value.is_string() && contains(header_name_keys, ascii_lower(key))
            && contains_sensitive_key(value.get_ref<std::string const&>()))
            return true;
    }
    return false;
}

Json redact_value(Json const& value, bool sensitive, std::size_t depth)
{
    if (sensitive || depth > max_redaction_depth)
        return Json(redacted_text);
    if (value.is_string())
        return Json(bound_string(redact_command_line(value.get_ref<std::string const&>())));
    if (value.is_array())
        return redact_array(value, depth);
    if (value.is_object()) {
        bool header_like = is_header_like(value);
        Json out = Json::object();
        for (auto const& [key, member] : value.items()) {
            bool member_sensitive
                = contains_sensitive_key(key) || (header_like && contains(header_value_keys, ascii_lower(key)));
            out[key] = redact_value(member, member_sensitive, depth + 1);
        }
        return out;
    }
    return value;
}

} // namespace

Json redact_argument_value(Json const& value, bool sensitive) { return redact_value(value, sensitive, 0); }

std::vector<Json> redact_argument_array(std::vector<Json> const& elements)
{
    Json array(elements);
    auto redacted = redact_array(array, 0);
    return std::move(redacted.get_ref<Json::array_t&>());
}

std::optional<std::string> redacted_arguments(Json const& arguments)
{
    if (arguments.is_null() || (arguments.is_object() && arguments.empty()))
        return std::nullopt;
    std::string text;
    try {
        text = redact_value(arguments, false, 0).dump(2);
    } catch (Json::exception const&) {
        return std::string(redacted_text);
    }
    if (text.size() <= argument_snapshot_limit)
        return text;
    auto kept = detail::char_boundary_at_or_before(text, argument_snapshot_limit);
    return fmt::format("{}\n\u2026 [truncated, {} more bytes]", std::string_view(text).substr(0, kept), text.size() - kept);
}

} // namespace palavo::agent
