// The agent's conversation model: a `Message` is a role and an ordered list of
// `ContentBlock`s. The same values travel between the session turn loop, the
// model providers, the thread store and the consultation journal. Their JSON
// forms (the lossless record form and the stored form of thread files) are in
// message_json.h.
//
//   auto message = Message::create(Role::User, { ContentBlock::text("hello") });
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/agent/image_asset.h>
#include <palavo/base/time.h>

namespace palavo::agent {

enum class Role : std::uint8_t { User, Assistant, System };

// "user", "assistant", "system".
std::string_view as_str(Role role);
// The role named exactly so; none for any other text.
std::optional<Role> role_named(std::string_view text);

struct ContentBlock;

namespace content_block {

struct Text {
    std::string text;
    bool operator==(Text const&) const = default;
};
// Raw bytes (never Base64) and their media type ("image/png").
struct Image {
    std::vector<std::uint8_t> data;
    std::string media_type;
    bool operator==(Image const&) const = default;
};
// `input` is the call's JSON arguments as compact JSON text, so that this
// header stays free of a JSON library; it always parses.
struct ToolUse {
    std::string id;
    std::string name;
    std::string input { "{}" };
    bool operator==(ToolUse const&) const = default;
};
// Answers the tool use whose `id` equals `tool_use_id`.
struct ToolResult {
    std::string tool_use_id;
    std::vector<ContentBlock> content;
    bool is_error { false };
};
bool operator==(ToolResult const& a, ToolResult const& b);

} // namespace content_block

// The variant index is the order of the record form's tags: "text", "image",
// "image_asset", "tool_use", "tool_result".
struct ContentBlock {
    using Value = std::variant<content_block::Text, content_block::Image, ImageAsset, content_block::ToolUse,
        content_block::ToolResult>;
    Value value;

    static ContentBlock text(std::string text) { return { content_block::Text { std::move(text) } }; }
    static ContentBlock image(std::vector<std::uint8_t> data, std::string media_type)
    {
        return { content_block::Image { std::move(data), std::move(media_type) } };
    }
    static ContentBlock image_asset(ImageAsset asset) { return { std::move(asset) }; }
    static ContentBlock tool_use(std::string id, std::string name, std::string input)
    {
        return { content_block::ToolUse { std::move(id), std::move(name), std::move(input) } };
    }
    static ContentBlock tool_result(std::string tool_use_id, std::vector<ContentBlock> content, bool is_error)
    {
        return { content_block::ToolResult { std::move(tool_use_id), std::move(content), is_error } };
    }

    template<typename T>
    T const* as() const { return std::get_if<T>(&value); }
    template<typename T>
    T* as() { return std::get_if<T>(&value); }

    bool operator==(ContentBlock const&) const = default;
};

inline bool content_block::operator==(ToolResult const& a, ToolResult const& b)
{
    return a.tool_use_id == b.tool_use_id && a.is_error == b.is_error && a.content == b.content;
}

struct Message {
    Role role { Role::User };
    std::vector<ContentBlock> content;
    std::optional<SystemTime> timestamp;

    // Stamped with the current time.
    static Message create(Role role, std::vector<ContentBlock> content);

    bool operator==(Message const&) const = default;
};

} // namespace palavo::agent
