/*
 * Turns messages and their content blocks into JSON and back in two shapes. The record form keeps
 * a block as `type` plus `payload`, with image bytes inline, and its reader refuses what does not
 * fit. The stored form is flat: writing it moves inline image bytes to the asset store, and
 * reading it is lenient, filling in missing parts. `ThreadMessage` holds stored blocks as raw
 * JSON, so a malformed block shows only at conversion; `try_to_message` runs
 * `validate_context_block` over the blocks before it uses the lenient conversion of `to_message`.
 * Both forms share one date-time format.
 */
#include <palavo/agent/message_json.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <palavo/agent/asset_store.h>
#include <palavo/agent/search_text.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/base/unicode.h>

#include "json_fields.h"
#include "text_scan.h"

namespace palavo::agent {

namespace {

constexpr std::string_view log_target = "palavo::agent::message";

using OJson = nlohmann::ordered_json;
using SJson = nlohmann::json;
namespace cb = content_block;

// Lenient readers and the text collector stop descending here: thread files
// are read with a nesting bound far below it, so only a value built in
// memory could reach it, and it must not exhaust the stack.
constexpr std::size_t lenient_depth_limit = 256;
// Record-form tool results may nest this deep.
constexpr std::size_t record_depth_limit = 128;

std::unexpected<Error> missing_field(std::string_view field)
{
    return err(ErrorKind::invalid_argument, "missing field `{}`", field);
}

std::unexpected<Error> unknown_variant(std::string_view found, std::string_view expected)
{
    return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", found, expected);
}

constexpr std::string_view role_variants = "`user`, `assistant`, `system`";
constexpr std::string_view block_variants = "`text`, `image`, `image_asset`, `tool_use`, `tool_result`";

Result<Role> role_from_text(std::string_view text)
{
    if (auto role = role_named(text))
        return *role;
    return unknown_variant(text, role_variants);
}

// The pointer refers into `object`, so it must not outlive that value. A key that holds null
// counts as present; the caller decides whether null fits.
Result<OJson const*> field(OJson const& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end())
        return missing_field(key);
    return &*it;
}

Result<std::string> string_field(OJson const& object, std::string_view key)
{
    auto const* value = TRY(field(object, key));
    if (!value->is_string())
        return json::invalid_type(*value, "a string");
    return value->get<std::string>();
}

Result<bool> bool_field(OJson const& object, std::string_view key)
{
    auto const* value = TRY(field(object, key));
    if (!value->is_boolean())
        return json::invalid_type(*value, "a boolean");
    return value->get<bool>();
}

Result<void> require_object(OJson const& value, std::string_view what)
{
    if (!value.is_object())
        return json::invalid_type(value, what);
    return {};
}

// Compact JSON text of the call arguments as a value; the text always parses
// (it was produced by a JSON writer), a broken one is kept as a string.
template<typename J>
J input_value(std::string const& text)
{
    // The `false` turns parse exceptions off, so broken text gives a discarded value to test for.
    // `{"a":1}` becomes an object, while `{"a":` becomes a JSON string with those five characters.
    auto parsed = J::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return J(text);
    return parsed;
}

// With `replace`, invalid UTF-8 in a string is written as U+FFFD; the default handler would throw
// out of `dump`.
std::string input_text(OJson const& value) { return value.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string input_text(SJson const& value) { return value.dump(-1, ' ', false, SJson::error_handler_t::replace); }

OJson block_record(ContentBlock const& block, std::size_t depth);

// An object with room for its keys: the ordered map copies its entries when it
// grows (its pairs are not moved), and an image block holds millions of bytes.
OJson object_with_room(std::size_t keys)
{
    OJson out = OJson::object();
    out.get_ref<OJson::object_t&>().reserve(keys);
    return out;
}

// Recurses together with `block_record`: the content of a tool result comes back here with the
// depth raised by one.
OJson blocks_record(std::vector<ContentBlock> const& blocks, std::size_t depth)
{
    auto out = OJson::array();
    for (auto const& block : blocks)
        out.push_back(block_record(block, depth));
    return out;
}

OJson block_record(ContentBlock const& block, std::size_t depth)
{
    OJson out = object_with_room(4);
    std::visit(
        [&](auto const& b) {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, cb::Text>) {
                out["type"] = "text";
                out["payload"] = b.text;
            } else if constexpr (std::is_same_v<T, cb::Image>) {
                out["type"] = "image";
                OJson payload = object_with_room(2);
                auto data = OJson::array();
                // Bytes go out as an array of numbers, so 0x89 0x50 becomes `[137,80]`; the reader
                // below expects that same array.
                for (auto byte : b.data)
                    data.push_back(static_cast<unsigned>(byte));
                payload["data"] = std::move(data);
                payload["media_type"] = b.media_type;
                out["payload"] = std::move(payload);
            } else if constexpr (std::is_same_v<T, ImageAsset>) {
                out["type"] = "image_asset";
                out["payload"] = to_record(b);
            } else if constexpr (std::is_same_v<T, cb::ToolUse>) {
                out["type"] = "tool_use";
                OJson payload = OJson::object();
                payload["id"] = b.id;
                payload["name"] = b.name;
                // Call arguments are text in memory but a real JSON value in the record.
                // `input_text` serialises them again on reading, so spacing in the text does not
                // survive a round trip.
                payload["input"] = input_value<OJson>(b.input);
                out["payload"] = std::move(payload);
            } else {
                out["type"] = "tool_result";
                OJson payload = OJson::object();
                payload["tool_use_id"] = b.tool_use_id;
                payload["content"] = blocks_record(b.content, depth + 1);
                payload["is_error"] = b.is_error;
                out["payload"] = std::move(payload);
            }
        },
        block.value);
    return out;
}

Result<ContentBlock> block_from_record(OJson const& value, std::size_t depth)
{
    // Blocks of a message are at depth 0 and each enclosing tool result adds one, so depth 127 is
    // the deepest accepted. The check comes first, which bounds the recursion.
    if (depth >= record_depth_limit)
        return err(ErrorKind::invalid_argument, "tool result nesting exceeds {} levels", record_depth_limit);
    TRY(require_object(value, "adjacently tagged enum ContentBlock"));
    auto tag = TRY(string_field(value, "type"));
    // The tag is judged before the payload is looked up, so an unknown kind is reported as such
    // even when `payload` is missing. Past the branches below, only `tool_result` remains.
    if (tag != "text" && tag != "image" && tag != "image_asset" && tag != "tool_use" && tag != "tool_result")
        return unknown_variant(tag, block_variants);
    auto const& payload = *TRY(field(value, "payload"));
    if (tag == "text") {
        if (!payload.is_string())
            return json::invalid_type(payload, "a string");
        return ContentBlock::text(payload.get<std::string>());
    }
    if (tag == "image") {
        TRY(require_object(payload, "struct variant ContentBlock::Image"));
        auto const& data = *TRY(field(payload, "data"));
        if (!data.is_array())
            return json::invalid_type(data, "a sequence");
        std::vector<std::uint8_t> bytes;
        bytes.reserve(data.size());
        for (auto const& element : data)
            bytes.push_back(TRY(json::integer_of<std::uint8_t>(element, "data", "u8")));
        return ContentBlock::image(std::move(bytes), TRY(string_field(payload, "media_type")));
    }
    if (tag == "image_asset")
        return ContentBlock::image_asset(TRY(image_asset_from_record(payload)));
    if (tag == "tool_use") {
        TRY(require_object(payload, "struct variant ContentBlock::ToolUse"));
        auto id = TRY(string_field(payload, "id"));
        auto name = TRY(string_field(payload, "name"));
        auto const& input = *TRY(field(payload, "input"));
        return ContentBlock::tool_use(std::move(id), std::move(name), input_text(input));
    }
    TRY(require_object(payload, "struct variant ContentBlock::ToolResult"));
    auto tool_use_id = TRY(string_field(payload, "tool_use_id"));
    auto const& content = *TRY(field(payload, "content"));
    if (!content.is_array())
        return json::invalid_type(content, "a sequence");
    std::vector<ContentBlock> nested;
    nested.reserve(content.size());
    // One bad nested block fails the whole tool result, and with it the message; nothing partial
    // is returned.
    for (auto const& element : content)
        nested.push_back(TRY(block_from_record(element, depth + 1)));
    auto is_error = TRY(bool_field(payload, "is_error"));
    return ContentBlock::tool_result(std::move(tool_use_id), std::move(nested), is_error);
}

// ---- stored form ----

bool is_text_type(std::string_view type) { return type == "text" || type == "input_text" || type == "output_text"; }

// Gives one answer for a missing key and a value of another type, which is what the lenient
// readers need to apply a default. The view points into the string held by `object`, so copy it
// before that value changes or goes away.
std::optional<std::string_view> string_at(SJson const& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return std::string_view(it->get_ref<std::string const&>());
}

SJson stored_block(ContentBlock const& block, AgentAssetStore const* assets, std::size_t depth);

SJson asset_value(ImageAsset const& asset)
{
    SJson out = SJson::object();
    out["asset_id"] = asset.asset_id;
    out["media_type"] = asset.media_type;
    out["path"] = asset.path.string();
    out["size_bytes"] = asset.size_bytes;
    out["type"] = "image_asset";
    return out;
}

// Here `type` sits beside the block's own keys instead of wrapping them in a `payload`. An inline
// image that holds bytes is saved through `assets` and returned as an `image_asset`, so this
// conversion can write to disk.
SJson stored_block(ContentBlock const& block, AgentAssetStore const* assets, std::size_t depth)
{
    return std::visit(
        [&](auto const& b) -> SJson {
            using T = std::decay_t<decltype(b)>;
            SJson out = SJson::object();
            if constexpr (std::is_same_v<T, cb::Text>) {
                out["text"] = b.text;
                out["type"] = "text";
            } else if constexpr (std::is_same_v<T, cb::Image>) {
                if (!b.data.empty()) {
                    // Declared outside the `if` so that a store made for a null `assets` is still
                    // alive when `save_inline_image` is called through the pointer.
                    std::optional<AgentAssetStore> fallback;
                    if (!assets)
                        assets = &fallback.emplace();
                    auto saved = assets->save_inline_image(b.data, b.media_type);
                    if (saved)
                        return asset_value(*saved);
                    // A failed save does not fail the conversion: it is logged, and the block is
                    // stored below without its bytes. An image with no bytes skips the save and
                    // takes the same form.
                    log::warn(log_target, "Failed to persist inline image as disk-backed asset: {}", saved.error());
                }
                // Marks that the bytes are not here; only their count and media type are kept.
                // `lenient_block` reads this back as an image with empty data.
                out["data_omitted"] = true;
                out["media_type"] = b.media_type;
                out["size_bytes"] = b.data.size();
                out["type"] = "image";
            } else if constexpr (std::is_same_v<T, ImageAsset>) {
                return asset_value(b);
            } else if constexpr (std::is_same_v<T, cb::ToolUse>) {
                out["id"] = b.id;
                out["input"] = input_value<SJson>(b.input);
                out["name"] = b.name;
                out["type"] = "tool_use";
            } else {
                auto content = SJson::array();
                // The caller's pointer is passed down, so images inside tool results go to the
                // same store as those at the top.
                for (auto const& nested : b.content)
                    content.push_back(stored_block(nested, assets, depth + 1));
                out["content"] = std::move(content);
                out["is_error"] = b.is_error;
                out["tool_use_id"] = b.tool_use_id;
                out["type"] = "tool_result";
            }
            return out;
        },
        block.value);
}

// Returns a block for whatever it is given and reports no error. A known `type` has its missing or
// mistyped parts filled with defaults, and anything else is kept as the text of its JSON.
ContentBlock lenient_block(SJson const& value, std::size_t depth)
{
    // The fallback keeps the JSON spelling, quotes included: a bare stored string hi becomes a
    // text block of four characters, `"hi"`.
    auto compact = [&] { return ContentBlock::text(value.dump(-1, ' ', false, SJson::error_handler_t::replace)); };
    if (!value.is_object())
        return compact();
    auto type = string_at(value, "type");
    if (!type)
        return compact();
    if (is_text_type(*type))
        return ContentBlock::text(std::string(string_at(value, "text").value_or("")));
    // Stored images carry no bytes, so the data is empty even when the value has extra keys.
    if (*type == "image")
        return ContentBlock::image({}, std::string(string_at(value, "media_type").value_or("application/octet-stream")));
    if (*type == "image_asset") {
        ImageAsset asset;
        asset.asset_id = std::string(string_at(value, "asset_id").value_or(""));
        asset.path = std::string(string_at(value, "path").value_or(""));
        asset.media_type = std::string(string_at(value, "media_type").value_or("application/octet-stream"));
        auto size = value.find("size_bytes");
        // A negative, fractional or missing size leaves the field as `ImageAsset` initialises it.
        if (size != value.end() && size->is_number_unsigned())
            asset.size_bytes = size->get<std::uint64_t>();
        return ContentBlock::image_asset(std::move(asset));
    }
    if (*type == "tool_use") {
        auto input = value.find("input");
        // Missing arguments become an empty object, so the text is still valid JSON; an explicit
        // null is kept as `null`.
        return ContentBlock::tool_use(std::string(string_at(value, "id").value_or("")),
            std::string(string_at(value, "name").value_or("unknown_tool")),
            input == value.end() ? std::string("{}") : input_text(*input));
    }
    if (*type == "tool_result") {
        std::vector<ContentBlock> nested;
        auto content = value.find("content");
        // At the depth limit the result block itself is kept and its content left empty, so
        // recursion ends without an error.
        if (content != value.end() && content->is_array() && depth + 1 < lenient_depth_limit) {
            nested.reserve(content->size());
            for (auto const& element : *content)
                nested.push_back(lenient_block(element, depth + 1));
        }
        auto is_error = value.find("is_error");
        // Only a real boolean true marks an error; a missing flag, or one stored as the string
        // "true", reads as false.
        return ContentBlock::tool_result(std::string(string_at(value, "tool_use_id").value_or("")), std::move(nested),
            is_error != value.end() && is_error->is_boolean() && is_error->get<bool>());
    }
    return compact();
}

Result<std::string_view> required_string(SJson const& value, std::string_view key, std::string_view type)
{
    auto text = string_at(value, key);
    if (!text)
        return err(ErrorKind::invalid_argument, "Missing {} in {}", key, type);
    return *text;
}

// Appends text in document order and leaves earlier entries of `chunks` in place. Whitespace-only
// pieces are skipped, others are added untrimmed. Past the depth limit the rest of that branch is
// silently left out.
void collect(SJson const& value, std::vector<std::string>& chunks, std::size_t depth)
{
    if (depth >= lenient_depth_limit)
        return;
    if (value.is_object()) {
        auto type = string_at(value, "type");
        // An object without a string `type` is treated as text if it has a `text` string. Tool
        // calls and images match neither branch and add nothing, so call arguments stay out of the
        // collected text.
        if (!type || is_text_type(*type)) {
            if (auto text = string_at(value, "text"); text && !detail::trim_whitespace(*text).empty())
                chunks.emplace_back(*text);
        } else if (*type == "tool_result") {
            // The content may be a string, an object or an array; the recursive call sorts that
            // out.
            if (auto content = value.find("content"); content != value.end())
                collect(*content, chunks, depth + 1);
        }
    } else if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (!detail::trim_whitespace(text).empty())
            chunks.push_back(text);
    } else if (value.is_array()) {
        // Numbers add no text, so an array made up of them, such as image bytes, is dropped
        // without a call for each element. An empty array also ends here.
        bool all_numbers = true;
        for (auto const& element : value)
            all_numbers = all_numbers && element.is_number();
        if (all_numbers)
            return;
        for (auto const& element : value)
            collect(element, chunks, depth + 1);
    }
}

std::unexpected<Error> stored_type_error(SJson const& value, std::string_view expected)
{
    return err(ErrorKind::invalid_argument, "invalid type: {}, expected {}", detail::json_type_word(value), expected);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the year's end.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and year 399 of
    // that era. Plain division would give era 0 and a negative year within it.
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    auto const yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For 1970-01-01 it is 306, the year of era is 369 and
    // the era 4; 584388 + 135080 - 719468 gives day 0.
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

// ---- record form ----

OJson to_record(Message const& message)
{
    OJson out = object_with_room(3);
    out["role"] = as_str(message.role);
    out["content"] = blocks_record(message.content, 0);
    // The key is always written, with null for a message that has no time.
    out["timestamp"] = message.timestamp ? OJson(format_message_time(*message.timestamp)) : OJson(nullptr);
    return out;
}

OJson to_record(ContentBlock const& block) { return block_record(block, 0); }

OJson to_record(ImageAsset const& asset)
{
    OJson out = OJson::object();
    out["asset_id"] = asset.asset_id;
    out["path"] = asset.path.string();
    out["media_type"] = asset.media_type;
    out["size_bytes"] = asset.size_bytes;
    return out;
}

Result<Message> message_from_record(OJson const& value)
{
    TRY(require_object(value, "struct Message"));
    auto const& role_value = *TRY(field(value, "role"));
    if (!role_value.is_string())
        return json::invalid_type(role_value, "enum Role");
    auto role = TRY(role_from_text(role_value.get_ref<std::string const&>()));
    auto const& content = *TRY(field(value, "content"));
    if (!content.is_array())
        return json::invalid_type(content, "a sequence");
    Message message { role, {}, std::nullopt };
    message.content.reserve(content.size());
    for (auto const& element : content)
        message.content.push_back(TRY(block_from_record(element, 0)));
    // The one optional key: absent and null both leave the message without a time, while a present
    // string must parse.
    if (auto it = value.find("timestamp"); it != value.end() && !it->is_null()) {
        if (!it->is_string())
            return json::invalid_type(*it, "a string");
        message.timestamp = TRY(parse_message_time(it->get_ref<std::string const&>()));
    }
    return message;
}

Result<ContentBlock> content_block_from_record(OJson const& value) { return block_from_record(value, 0); }

Result<ImageAsset> image_asset_from_record(OJson const& value)
{
    TRY(require_object(value, "struct ImageAsset"));
    ImageAsset asset;
    asset.asset_id = TRY(string_field(value, "asset_id"));
    asset.path = TRY(string_field(value, "path"));
    asset.media_type = TRY(string_field(value, "media_type"));
    asset.size_bytes = TRY(json::integer_of<std::uint64_t>(*TRY(field(value, "size_bytes")), "size_bytes", "u64"));
    return asset;
}

std::string message_to_record_text(Message const& message)
{
    return to_record(message).dump(-1, ' ', false, OJson::error_handler_t::replace);
}

Result<Message> message_from_record_text(std::string_view text)
{
    // Bounds the text to 64 MiB (67,108,864 bytes) and a nesting of 264 before a block is built;
    // `block_from_record` then counts tool result nesting on its own.
    auto value = TRY(json::parse_strict(text, { .max_bytes = std::size_t { 64 } << 20, .max_depth = 2 * record_depth_limit + 8 }));
    return message_from_record(value);
}

// ---- stored form ----

SJson content_block_to_value(ContentBlock const& block, AgentAssetStore const* assets)
{
    return stored_block(block, assets, 0);
}

ContentBlock value_to_content_block(SJson const& value) { return lenient_block(value, 0); }

// Stops at the first fault and changes nothing. It accepts only blocks complete enough that
// `lenient_block` need not invent an identity, name or status for them.
Result<void> validate_context_block(SJson const& value, std::size_t depth)
{
    if (depth >= context_block_depth_limit)
        return err(ErrorKind::invalid_argument, "Stored tool payload nesting exceeds context limit");
    // A value that is no object and an object without a string `type` get the same error.
    auto type_text = value.is_object() ? string_at(value, "type") : std::nullopt;
    if (!type_text)
        return err(ErrorKind::invalid_argument, "Missing content type");
    auto type = *type_text;
    if (is_text_type(type)) {
        // The text must be present but may be empty, unlike the identities checked below.
        TRY(required_string(value, "text", type));
        return {};
    }
    if (type == "image_asset") {
        for (std::string_view key : { "asset_id", "path", "media_type" }) {
            if (TRY(required_string(value, key, type)).empty())
                return err(ErrorKind::invalid_argument, "Empty image asset {}", key);
        }
        auto size = value.find("size_bytes");
        // A count parsed from JSON text is unsigned when it is not negative. A value built in
        // memory from a signed integer fails this check, even when positive.
        if (size == value.end() || !size->is_number_unsigned())
            return err(ErrorKind::invalid_argument, "Missing image size");
        return {};
    }
    if (type == "tool_use") {
        if (TRY(required_string(value, "id", type)).empty())
            return err(ErrorKind::invalid_argument, "Empty tool call identity");
        if (TRY(required_string(value, "name", type)).empty())
            return err(ErrorKind::invalid_argument, "Empty tool name");
        // Only presence matters: arguments may be any JSON value, null included.
        if (!value.contains("input"))
            return err(ErrorKind::invalid_argument, "Missing tool arguments");
        return {};
    }
    if (type == "tool_result") {
        if (TRY(required_string(value, "tool_use_id", type)).empty())
            return err(ErrorKind::invalid_argument, "Empty tool result identity");
        auto is_error = value.find("is_error");
        if (is_error == value.end() || !is_error->is_boolean())
            return err(ErrorKind::invalid_argument, "Missing tool result status");
        auto content = value.find("content");
        if (content == value.end() || !content->is_array())
            return err(ErrorKind::invalid_argument, "Missing tool result content");
        // Nested blocks obey the same rules one level deeper, so one incomplete block refuses the
        // whole result.
        for (auto const& element : *content)
            TRY(validate_context_block(element, depth + 1));
        return {};
    }
    // A stored `image` ends here as well: its bytes were left out on writing, so it cannot stand
    // in for the picture.
    return err(ErrorKind::invalid_argument, "Unsupported or incomplete stored context block: {}", type);
}

void collect_message_text(SJson const& value, std::vector<std::string>& chunks) { collect(value, chunks, 0); }

// Joins the collected pieces with single spaces and normalises the result as search text. A
// message with only tool calls or images has no pieces and gives none rather than an empty string.
std::optional<std::string> thread_message_preview_text(ThreadMessage const& message)
{
    std::vector<std::string> chunks;
    for (auto const& value : message.content)
        collect_message_text(value, chunks);
    std::string joined;
    for (auto const& chunk : chunks) {
        if (!joined.empty())
            joined += ' ';
        joined += chunk;
    }
    auto normalised = normalize_search_text(joined);
    if (normalised.empty())
        return std::nullopt;
    return normalised;
}

ThreadMessage ThreadMessage::from_message(Message const& message, AgentAssetStore const* assets)
{
    ThreadMessage out;
    out.role = std::string(as_str(message.role));
    out.content.reserve(message.content.size());
    for (auto const& block : message.content)
        out.content.push_back(content_block_to_value(block, assets));
    // A stored message must have a time, so one without gets the moment of conversion; converting
    // the same message twice can then give different times.
    out.timestamp = message.timestamp.value_or(std::chrono::system_clock::now());
    return out;
}

Message ThreadMessage::to_message() const
{
    auto lowered = ascii_lower(role);
    // Case is ignored and an unknown role falls back to user: "ASSISTANT" reads as assistant,
    // "tool" as user.
    Role parsed = lowered == "assistant" ? Role::Assistant : lowered == "system" ? Role::System : Role::User;
    Message message { parsed, {}, timestamp };
    message.content.reserve(content.size());
    for (auto const& value : content)
        message.content.push_back(value_to_content_block(value));
    return message;
}

// The strict counterpart of `to_message`: an unknown role or an incomplete block is an error
// instead of being patched over.
Result<Message> ThreadMessage::try_to_message() const
{
    auto parsed = role_from_text(role);
    if (!parsed)
        return err(std::move(parsed.error()).context("Unknown role in executable conversation history"));
    // This has to come before the conversion, because `lenient_block` would hide the faults behind
    // defaults.
    for (auto const& value : content)
        TRY(validate_context_block(value, 0));
    auto message = to_message();
    // Replaces the leniently read role with the one that `role_from_text` accepted.
    message.role = *parsed;
    return message;
}

SJson ThreadMessage::to_value() const
{
    SJson out = SJson::object();
    out["content"] = SJson(content);
    // The key is left out when there is no metadata, and `from_value` takes a missing key or null
    // as none.
    if (metadata)
        out["metadata"] = *metadata;
    out["role"] = role;
    out["timestamp"] = format_message_time(timestamp);
    return out;
}

Result<ThreadMessage> ThreadMessage::from_value(SJson const& value)
{
    if (!value.is_object())
        return stored_type_error(value, "struct ThreadMessage");
    ThreadMessage out;
    auto role_it = value.find("role");
    if (role_it == value.end())
        return missing_field("role");
    if (!role_it->is_string())
        return stored_type_error(*role_it, "a string");
    // The role is kept as found, without a check against the known names, and the blocks below are
    // copied unread. Loading therefore succeeds for content that `try_to_message` may later
    // refuse.
    out.role = role_it->get<std::string>();
    auto content = value.find("content");
    if (content == value.end())
        return missing_field("content");
    if (!content->is_array())
        return stored_type_error(*content, "a sequence");
    out.content.assign(content->begin(), content->end());
    auto timestamp = value.find("timestamp");
    if (timestamp == value.end())
        return missing_field("timestamp");
    if (!timestamp->is_string())
        return stored_type_error(*timestamp, "a string");
    out.timestamp = TRY(parse_message_time(timestamp->get_ref<std::string const&>()));
    if (auto metadata = value.find("metadata"); metadata != value.end() && !metadata->is_null())
        out.metadata = *metadata;
    return out;
}

// ---- date-times ----

std::string format_message_time(SystemTime time)
{
    using namespace std::chrono;
    // The cast gives the formatter a nanosecond count whatever the tick of the system clock is.
    return format_rfc3339_shortest(time_point_cast<nanoseconds>(time).time_since_epoch().count(), "Z");
}

// Reads left to right with one cursor, `at`, shared by the helpers. Syntax is settled first, then
// ranges, then the conversion to nanoseconds since 1970. A zone is required.
Result<SystemTime> parse_message_time(std::string_view text)
{
    // At most 64 bytes of the input are quoted, escaped, so a long or odd text cannot flood the
    // message.
    auto invalid = [&] { return err(ErrorKind::invalid_argument, "invalid RFC 3339 date-time: {}", log::escaped(text.substr(0, 64))); };
    std::size_t at = 0;
    auto digits = [&](std::size_t count) -> std::optional<std::int64_t> {
        // The cursor moves only after all `count` digits are read; a short or non-digit part
        // leaves it where it was.
        if (at + count > text.size())
            return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[at + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        at += count;
        return value;
    };
    // `count` digits and then one of the characters `after`.
    auto digits_then = [&](std::size_t count, std::string_view after) -> std::optional<std::int64_t> {
        auto value = digits(count);
        if (!value || at >= text.size() || after.find(text[at]) == std::string_view::npos)
            return std::nullopt;
        ++at;
        return value;
    };
    // Each part is read after the one before it failed too; the text is refused then all the same.
    auto year = digits_then(4, "-");
    auto month = digits_then(2, "-");
    // The date and time may be parted by `T`, `t` or a space.
    auto day = digits_then(2, "Tt ");
    auto hour = digits_then(2, ":");
    auto minute = digits_then(2, ":");
    // No separator is demanded here, since a fraction, `Z` or an offset may follow.
    auto second = digits(2);
    if (!year || !month || !day || !hour || !minute || !second)
        return invalid();
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::size_t count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // Digits past the ninth are read but dropped, so the fraction is cut, not rounded, and
            // `nanos` cannot overflow however long it is.
            if (count < 9)
                nanos = nanos * 10 + (text[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0)
            return invalid();
        // Scales a short fraction to nanoseconds: `.5` has count 1 and is multiplied by ten eight
        // times, giving 500,000,000.
        for (std::size_t i = count; i < 9; ++i)
            nanos *= 10;
    }
    std::int64_t offset_seconds = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int sign = text[at] == '-' ? -1 : 1;
        ++at;
        auto oh = digits_then(2, ":");
        if (!oh)
            return invalid();
        auto om = digits(2);
        if (!om || *oh > 23 || *om > 59)
            return invalid();
        // The sign covers hours and minutes together, so `-00:30` gives -1800; a sign taken from
        // the hour alone would be lost at zero.
        offset_seconds = sign * (*oh * 3600 + *om * 60);
    } else {
        return invalid();
    }
    // Anything left after the zone, even a space, refuses the text.
    if (at != text.size())
        return invalid();
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60)
        return invalid();
    std::chrono::year_month_day date { std::chrono::year(static_cast<int>(*year)),
        std::chrono::month(static_cast<unsigned>(*month)), std::chrono::day(static_cast<unsigned>(*day)) };
    // Catches days that the month does not have: 2023-02-29 is refused, 2024-02-29 accepted.
    if (!date.ok())
        return invalid();
    // A leap second reads as the last nanosecond of its minute.
    std::int64_t extra_nanos = 0;
    if (*second == 60) {
        *second = 59;
        // Cancels the fraction read earlier: for `:60.25`, 250,000,000 plus 749,999,999 makes
        // 999,999,999. Without this the sum could run into the next minute.
        extra_nanos = 999'999'999 - nanos;
    }
    auto days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // The offset is subtracted to reach UTC: 12:00 at `+02:00` is 10:00 UTC.
    auto total_seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    // The clock counts 64-bit nanoseconds (about 1677 to 2262): a time
    // outside is refused, never wrapped to another one.
    using Wide = __int128;
    // Widened before multiplying, because a four-digit year can exceed 64 bits in nanoseconds:
    // 2300-01-01 needs about 1.04e19 and the limit is about 9.22e18.
    auto const wide_nanos = Wide(total_seconds) * 1'000'000'000 + nanos + extra_nanos;
    auto const lowest = Wide(std::chrono::duration_cast<std::chrono::nanoseconds>(SystemTime::duration::min()).count());
    auto const highest = Wide(std::chrono::duration_cast<std::chrono::nanoseconds>(SystemTime::duration::max()).count());
    if (wide_nanos < lowest || wide_nanos > highest)
        return err(ErrorKind::invalid_argument, "date-time out of range: {}", log::escaped(text.substr(0, 64)));
    auto since_epoch = std::chrono::nanoseconds(std::int64_t(wide_nanos));
    // Narrowing to 64 bits is sound only after the range check above. A clock with a tick coarser
    // than a nanosecond loses the finer digits here.
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch));
}

} // namespace palavo::agent
