// What the agent knows about a tool: its definition for the model, where it
// comes from, how risky it is, what a call will touch, and what it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/agent/image_asset.h>
#include <palavo/agent/message.h>

namespace palavo::agent {

// What the model provider sees of a tool; the name is unique in a registry.
// `input_schema` is the JSON schema of the input as compact JSON text, so that
// this header stays free of a JSON library.
struct ToolDefinition {
    std::string name;
    std::string description;
    std::string input_schema { "{}" };
    bool operator==(ToolDefinition const&) const = default;
};

// A native tool, or the tool `tool_name` of the MCP server `server`.
struct ToolOrigin {
    struct Native {
        bool operator==(Native const&) const = default;
    };
    struct Mcp {
        std::string server;
        std::string tool_name;
        bool operator==(Mcp const&) const = default;
    };
    std::variant<Native, Mcp> kind;

    static ToolOrigin native() { return ToolOrigin { Native {} }; }
    static ToolOrigin mcp(std::string server, std::string tool_name)
    {
        return ToolOrigin { Mcp { std::move(server), std::move(tool_name) } };
    }
    bool is_native() const { return std::holds_alternative<Native>(kind); }
    Mcp const* as_mcp() const { return std::get_if<Mcp>(&kind); }
    bool operator==(ToolOrigin const&) const = default;
};

enum class ToolRisk : std::uint8_t { ReadOnly, Mutating, ProcessControl, Network, Destructive, Unknown };

// "read_only", "mutating", "process_control", "network", "destructive", "unknown".
std::string_view as_str(ToolRisk risk);

struct ToolPolicy {
    ToolOrigin origin;
    // A call the defaults would allow is asked instead.
    bool requires_approval { false };
    ToolRisk risk { ToolRisk::Unknown };
    bool operator==(ToolPolicy const&) const = default;
};

// What one call will do, as the tool's preview reports it; `paths` are the
// call's targets, checked again after an approval.
struct ToolCallPreview {
    std::string summary;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::vector<std::string> paths;
    // The call starts programs of its own choosing (a program runner): it is
    // asked about whatever the policy or an always-allow grant says.
    bool always_ask { false };
    bool operator==(ToolCallPreview const&) const = default;
};

namespace tool_result {
// A text or an image item is the message's own block.
using Text = content_block::Text;
using Image = content_block::Image;
struct Asset {
    ImageAsset asset;
    bool operator==(Asset const&) const = default;
};
struct ErrorText {
    std::string text;
    bool operator==(ErrorText const&) const = default;
};
} // namespace tool_result

// One item of a tool's result.
using ToolResultContent = std::variant<tool_result::Text, tool_result::Image, tool_result::Asset, tool_result::ErrorText>;

} // namespace palavo::agent
