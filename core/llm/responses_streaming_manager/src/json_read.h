// Lenient readers of the JSON records of Responses answers and events: a
// field of the wrong type reads as absent. The text itself goes through the
// strict parse (a repeated key, a NUL byte or text after the value is no JSON).
#pragma once

#include <palavo/base/json.h>
#include <palavo/llm_streaming/responses_output.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace palavo::llm::json_read {

// Nesting a peer's event or answer may have; their length is bounded where
// they are read (the framer's line limit, the body budget).
inline constexpr std::size_t max_depth = 128;

// The value, or a discarded one when the text is not strict JSON.
inline nlohmann::json parse(std::string_view text)
{
    auto value = ::palavo::json::parse_strict_sorted(text, { .max_bytes = text.size(), .max_depth = max_depth });
    return value ? std::move(*value) : nlohmann::json(nlohmann::json::value_t::discarded);
}

inline std::optional<std::string> optional_string(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

inline nlohmann::json const* optional_object(nlohmann::json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        return nullptr;
    return &*it;
}

inline std::vector<ResponsesOutputItem> output_items(nlohmann::json const& array)
{
    std::vector<ResponsesOutputItem> items;
    if (!array.is_array())
        return items;
    for (auto const& entry : array) {
        if (!entry.is_object())
            continue;
        ResponsesOutputItem item;
        item.type = optional_string(entry, "type").value_or("");
        auto content = entry.find("content");
        if (content != entry.end() && content->is_array()) {
            item.content.emplace();
            for (auto const& part_json : *content) {
                if (!part_json.is_object())
                    continue;
                ResponsesContentPart part;
                part.type = optional_string(part_json, "type").value_or("");
                part.text = optional_string(part_json, "text");
                part.summary = optional_string(part_json, "summary");
                item.content->push_back(std::move(part));
            }
        }
        items.push_back(std::move(item));
    }
    return items;
}

} // namespace palavo::llm::json_read
