/*
 * Builds the JSON-RPC texts a client sends and turns the replies into typed values. A reply is
 * first matched to its request by id, and the result taken from it then goes to the parser for the
 * handshake, the tool list or the tool call. The parsers for tool lists and tool calls also
 * enforce size limits. Those failures carry fixed texts from one table, by which they can be
 * recognised again after context has been added.
 */
#include <palavo/mcp/protocol.h>

#include <array>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include <palavo/base/crypto.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

namespace palavo::mcp {

namespace {

constexpr std::string_view log_target = "palavo::mcp";

// Indexed by the numeric value of McpClientError, in both directions, so the order here must
// follow the enumerators and no text may appear twice.
constexpr std::array<std::string_view, 8> display_texts {
    "mcp_response_bytes_exceeded",
    "mcp_stdio_line_bytes_exceeded",
    "mcp_stderr_bytes_exceeded",
    "mcp_ignored_messages_exceeded",
    "mcp_sse_frames_exceeded",
    "mcp_tool_catalog_exceeded",
    "mcp_encoded_image_bytes_exceeded",
    "mcp_decoded_image_bytes_exceeded",
};

// Null is rejected here as a wrong type, unlike in optional_text_field.
Result<std::string> text_field(JsonValue const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end())
        return err(ErrorKind::invalid_argument, "missing field `{}`", key);
    if (!found->is_string())
        return json::invalid_type(*found, fmt::format("a string for `{}`", key));
    return found->get<std::string>();
}

// An absent key and a null both give an empty optional. A value of another type, such as 5, is an
// error and not treated as absent.
Result<std::optional<std::string>> optional_text_field(JsonValue const& object, std::string_view key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string>();
    if (!found->is_string())
        return json::invalid_type(*found, fmt::format("a string for `{}`", key));
    return std::optional<std::string>(found->get<std::string>());
}

Result<McpTool> parse_tool(JsonValue const& value)
{
    if (!value.is_object())
        return json::invalid_type(value, "a tool object");
    McpTool tool;
    tool.name = TRY(text_field(value, "name"));
    tool.description = TRY(optional_text_field(value, "description"));
    auto schema = value.find("inputSchema");
    // The schema is kept as JSON text and its shape is not checked. The default applies only when
    // the key is absent.
    tool.input_schema = schema == value.end() ? std::string(default_input_schema()) : schema->dump();
    return tool;
}

// The decoded size of base64 text, from its length and its final "=".
std::size_t estimated_decoded_size(std::string_view data)
{
    // Counts at most two "=", the most that valid base64 can end with.
    std::size_t padding = 0;
    for (auto it = data.rbegin(); it != data.rend() && *it == '=' && padding < 2; ++it)
        ++padding;
    // Rounds the length up to whole groups of four, each worth three bytes. "TQ==" gives 3 - 2 = 1
    // and "TWE=" gives 3 - 1 = 2. Unpadded "TWE" gives 3, one more than it decodes to. Empty text
    // gives 0.
    auto whole = (data.size() + 3) / 4 * 3;
    return whole > padding ? whole - padding : 0;
}

} // namespace

// at() throws for a value outside the table instead of reading past it.
std::string_view display(McpClientError kind) { return display_texts.at(static_cast<std::size_t>(kind)); }

Error mcp_client_error(McpClientError kind) { return Error(std::string(display(kind)), ErrorKind::too_large); }

// Looks through the whole chain, so a limit error is still found under added context. A message
// must equal the table text in full; containing it is not enough.
std::optional<McpClientError> mcp_client_error_of(Error const& error)
{
    for (auto const& message : error.chain())
        for (std::size_t i = 0; i < display_texts.size(); ++i)
            if (message == display_texts[i])
                return static_cast<McpClientError>(i);
    return std::nullopt;
}

std::string_view default_input_schema() { return R"({"type":"object"})"; }

namespace {

// `Message` is const for a message the caller keeps (its result is copied)
// and not for one it hands over (its result is moved out, no deep copy).
template<typename Message>
std::optional<Result<JsonValue>> match_result(Message& message, std::uint64_t id, std::string_view method)
{
    if (!message.is_object())
        return std::nullopt;
    // The id must be an unsigned number equal to the one sent: for 7, neither "7" nor -7 matches.
    // An empty optional means the message is not the answer to this request, which differs from an
    // answer that holds an error.
    auto found = message.find("id");
    if (found == message.end() || !found->is_number_unsigned() || found->template get<std::uint64_t>() != id)
        return std::nullopt;
    // Checked before "result", so an error wins if both are present. The replace handler keeps
    // dump from throwing on invalid UTF-8 in the server's text.
    if (auto error = message.find("error"); error != message.end())
        return Result<JsonValue>(std::unexpected(Error(fmt::format("MCP request '{}' failed: {}", method,
            error->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)))));
    // An answer with neither key counts as a success holding null. parse_handshake reads that as
    // an empty handshake, while the other two parsers reject it as not an object.
    auto result = message.find("result");
    if (result == message.end())
        return Result<JsonValue>(JsonValue());
    if constexpr (std::is_const_v<Message>)
        return Result<JsonValue>(*result);
    else
        return Result<JsonValue>(std::move(*result));
}

} // namespace

std::optional<Result<JsonValue>> matching_mcp_result(JsonValue const& message, std::uint64_t id, std::string_view method)
{
    return match_result(message, id, method);
}

// Inside this overload the named parameter is a non-const lvalue, so match_result deduces a
// non-const Message and moves the result out. The overload above deduces const and copies.
std::optional<Result<JsonValue>> matching_mcp_result(JsonValue&& message, std::uint64_t id, std::string_view method)
{
    return match_result(message, id, method);
}

McpHandshake parse_handshake(JsonValue const& result)
{
    // Any field of the wrong type makes the whole result unreadable, so the
    // handshake is empty rather than half read.
    if (!result.is_object())
        return {};
    McpHandshake handshake;
    auto version = optional_text_field(result, "protocolVersion");
    if (!version)
        return {};
    handshake.protocol_version = *version;
    auto info = result.find("serverInfo");
    if (info != result.end() && !info->is_null()) {
        if (!info->is_object())
            return {};
        auto name = optional_text_field(*info, "name");
        auto server_version = optional_text_field(*info, "version");
        if (!name || !server_version)
            return {};
        // Set whenever serverInfo is an object, even one with neither name nor version. An absent
        // or null serverInfo leaves it unset.
        handshake.server_info = McpServerInfo { *name, *server_version };
    }
    return handshake;
}

Result<std::vector<McpTool>> parse_tools_list(JsonValue const& result)
{
    // Checked before parsing, so an oversized catalogue is refused without reading its entries. A
    // list of exactly the limit passes.
    if (result.is_object()) {
        auto tools = result.find("tools");
        if (tools != result.end() && tools->is_array() && tools->size() > mcp_tool_catalog_limit)
            return std::unexpected(mcp_client_error(McpClientError::ToolCatalog));
    }
    // The steps are wrapped in a lambda so that each early error return picks up the same context
    // below.
    auto parse = [&]() -> Result<std::vector<McpTool>> {
        if (!result.is_object())
            return json::invalid_type(result, "a tools/list result object");
        std::vector<McpTool> tools;
        // A missing "tools" key means an empty list, but a null one fails as not being an array.
        auto list = result.find("tools");
        if (list == result.end())
            return tools;
        if (!list->is_array())
            return json::invalid_type(*list, "a sequence for `tools`");
        tools.reserve(list->size());
        // One malformed tool fails the whole list; no partial list is returned.
        for (auto const& item : *list)
            tools.push_back(TRY(parse_tool(item)));
        return tools;
    };
    return with_context(parse(), "Failed to parse MCP tools/list result");
}

// Works in two passes: the first checks the shape of every block, the second applies the image
// limits and builds the items. A malformed last block therefore fails the call before any image is
// decoded.
Result<std::vector<agent::ToolResultContent>> parse_tool_call_result(JsonValue const& result)
{
    struct Block {
        enum class Type : std::uint8_t { text, image, other } type;
        std::string text;
        std::string data;
        std::string mime_type;
    };
    // Read the whole shape first: a block that lacks a required key fails the result.
    auto read = [&]() -> Result<std::pair<std::vector<Block>, bool>> {
        if (!result.is_object())
            return json::invalid_type(result, "a tools/call result object");
        bool is_error = false;
        if (auto flag = result.find("isError"); flag != result.end() && !flag->is_null()) {
            if (!flag->is_boolean())
                return json::invalid_type(*flag, "a boolean for `isError`");
            is_error = flag->get<bool>();
        }
        std::vector<Block> blocks;
        auto content = result.find("content");
        if (content == result.end() || content->is_null())
            return std::pair { std::move(blocks), is_error };
        if (!content->is_array())
            return json::invalid_type(*content, "a sequence for `content`");
        for (auto const& item : *content) {
            if (!item.is_object())
                return json::invalid_type(item, "a content block object");
            // Each block needs a type, but an unknown one is accepted and later skipped, so it
            // neither fails the result nor adds an item.
            auto type = TRY(text_field(item, "type"));
            if (type == "text") {
                auto text = TRY(text_field(item, "text"));
                blocks.push_back({ Block::Type::text, std::move(text), {}, {} });
            } else if (type == "image") {
                auto data = TRY(text_field(item, "data"));
                auto mime_type = TRY(text_field(item, "mimeType"));
                blocks.push_back({ Block::Type::image, {}, std::move(data), std::move(mime_type) });
            } else
                blocks.push_back({ Block::Type::other, {}, {}, {} });
        }
        return std::pair { std::move(blocks), is_error };
    };
    auto [blocks, is_error] = TRY_CONTEXT(read(), "Failed to parse MCP tools/call result");

    std::vector<agent::ToolResultContent> items;
    std::size_t encoded_total = 0;
    std::size_t decoded_total = 0;
    for (auto& block : blocks) {
        switch (block.type) {
        case Block::Type::text:
            // The flag covers the whole result, so it turns every text block into error text.
            // Images are added the same way in either case.
            if (is_error)
                items.emplace_back(agent::tool_result::ErrorText { std::move(block.text) });
            else
                items.emplace_back(agent::tool_result::Text { std::move(block.text) });
            break;
        case Block::Type::image: {
            // Both totals run over all images in the result, so many small images can reach a
            // limit together. Exactly the limit is still allowed.
            encoded_total += block.data.size();
            if (encoded_total > mcp_encoded_image_byte_limit)
                return std::unexpected(mcp_client_error(McpClientError::EncodedImageBytes));
            // The estimate lets an oversized image be refused before it is decoded. With 10 bytes
            // already counted, "TQ==" is tested as 11.
            if (decoded_total + estimated_decoded_size(block.data) > mcp_decoded_image_byte_limit)
                return std::unexpected(mcp_client_error(McpClientError::DecodedImageBytes));
            auto bytes = TRY_CONTEXT(base64_decode(block.data), "Failed to decode MCP image content");
            // The running total takes the real size, so a high estimate for one image does not
            // carry over to the next.
            decoded_total += bytes.size();
            items.emplace_back(agent::tool_result::Image {
                std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(block.mime_type) });
            break;
        }
        case Block::Type::other:
            break;
        }
    }
    // Ensures that a failed call with no text or image still yields an item that says so. Skipped
    // blocks do not count, as they add nothing.
    if (items.empty() && is_error)
        items.emplace_back(agent::tool_result::ErrorText { "MCP tool failed" });
    return items;
}

// Shortens text to at most 200 characters, counted as UTF-8 code points and not bytes, after
// whitespace has been collapsed.
std::string truncate_stderr(std::string_view text)
{
    auto words = collapse_whitespace(utf8_lossy(text));
    std::size_t characters = 0;
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the first byte of each one is
        // counted.
        if ((static_cast<unsigned char>(words[i]) & 0xC0) == 0x80)
            continue;
        // Records the byte offset where the 198th character starts, so a cut there keeps 197 whole
        // characters and leaves room for three dots.
        if (characters == 197)
            cut = i;
        ++characters;
    }
    // Text of 200 characters is returned whole; 201 become 197 plus "...". Past this test more
    // than 197 were counted, so cut has been set.
    if (characters <= 200)
        return words;
    return words.substr(0, cut) + "...";
}

void warn_handshake_failure(std::string_view label, std::string_view operation, Error const& error, std::string_view stderr_text)
{
    if (stderr_text.empty())
        log::warn(log_target, "MCP server '{}' {} failed: {}", label, operation, error);
    else
        log::warn(log_target, "MCP server '{}' {} failed: {} — stderr: {}", label, operation, error, stderr_text);
}

namespace {

// Writes the message on a single line, since dump adds no line breaks at this indent and escapes
// those inside strings. The strict handler throws on invalid UTF-8, which becomes an
// invalid_argument error here.
Result<std::string> compact(nlohmann::json const& message)
{
    try {
        return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (nlohmann::json::exception const& e) {
        return err(Error(e.what(), ErrorKind::invalid_argument).context("Failed to serialize MCP message"));
    }
}

} // namespace

// nlohmann::json sorts its keys, so id 1 with "tools/list" and empty params reads
// {"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}}.
Result<std::string> mcp_request_text(std::uint64_t id, std::string_view method, nlohmann::json const& params)
{
    nlohmann::json message = nlohmann::json::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    return compact(message);
}

// Has no id, which in JSON-RPC marks a message that gets no reply, so there is nothing to match
// afterwards.
Result<std::string> mcp_notification_text(std::string_view method, nlohmann::json const& params)
{
    nlohmann::json message = nlohmann::json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = params;
    return compact(message);
}

nlohmann::json mcp_initialize_params()
{
    // The empty capabilities object is spelled out because a bare pair of braces would become
    // null.
    return nlohmann::json {
        { "capabilities", nlohmann::json::object() },
        { "clientInfo", { { "name", mcp_client_name }, { "version", mcp_client_version } } },
        { "protocolVersion", mcp_protocol_version },
    };
}

} // namespace palavo::mcp
