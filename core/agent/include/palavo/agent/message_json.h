// The two JSON forms of the agent's messages. Heavy (nlohmann/json): include
// it from source files only, never from a public header.
//
// The record form is the lossless JSON of a `Message` (keys in declared
// order), embedded wherever a message sits inside another record. The stored
// form is one `ThreadMessage` of a thread file: its content is plain objects
// with sorted keys, image bytes are moved to the asset store, and it is read
// back leniently (`to_message`) or strictly (`try_to_message`, for a history
// that is replayed to a model).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <palavo/agent/message.h>
#include <palavo/base/error.h>

namespace palavo::agent {

class AgentAssetStore;

// ---- record form ----------------------------------------------------------

// {"role", "content", "timestamp"} in that order; "timestamp" is null when absent.
nlohmann::ordered_json to_record(Message const& message);
// {"type": tag, "payload": ...}; image bytes are an array of integers 0–255.
nlohmann::ordered_json to_record(ContentBlock const& block);
// {"asset_id", "path", "media_type", "size_bytes"}.
nlohmann::ordered_json to_record(ImageAsset const& asset);

// Readers in the JSON reader's words: "missing field `role`", "invalid type:
// integer, expected a string", "unknown variant `robot`, expected one of
// `user`, `assistant`, `system`". Unknown keys are ignored; "type" and
// "payload" may come in either order.
Result<Message> message_from_record(nlohmann::ordered_json const& value);
Result<ContentBlock> content_block_from_record(nlohmann::ordered_json const& value);
Result<ImageAsset> image_asset_from_record(nlohmann::ordered_json const& value);

// The record form as compact text, and read from text through the strict
// reader (duplicate keys, trailing text and deep nesting refused).
std::string message_to_record_text(Message const& message);
Result<Message> message_from_record_text(std::string_view text);

// ---- stored form ----------------------------------------------------------

// How deep a stored tool result may nest before a strict read refuses it.
inline constexpr std::size_t context_block_depth_limit = 32;

struct ThreadMessage {
    // Free text; written as "user", "assistant" or "system".
    std::string role;
    // One stored-form object per block, in block order.
    std::vector<nlohmann::json> content;
    SystemTime timestamp;
    // Written only when present.
    std::optional<nlohmann::json> metadata;

    // The stored form of a message: inline images are saved to `assets`
    // (the default store when none is given); no metadata; a message without
    // a timestamp is stamped now.
    static ThreadMessage from_message(Message const& message, AgentAssetStore const* assets = nullptr);

    // Lenient: never fails. The role is ASCII lower-cased; anything but
    // "assistant" and "system" reads as user.
    Message to_message() const;
    // Strict: the exact role (else context "Unknown role in executable
    // conversation history"), every content value validated.
    Result<Message> try_to_message() const;

    // {"content", "metadata"?, "role", "timestamp"}.
    nlohmann::json to_value() const;
    // "role", "content" and "timestamp" are required; "metadata" may be
    // missing or null; other keys are ignored.
    static Result<ThreadMessage> from_value(nlohmann::json const& value);
};

// One block in the stored form (keys sorted). An image with bytes is saved as
// an inline asset; an empty one, or one whose save failed (a warning is
// logged), becomes the "data_omitted" placeholder.
nlohmann::json content_block_to_value(ContentBlock const& block, AgentAssetStore const* assets = nullptr);
// Lenient: never fails; an unknown or missing "type" gives a text block
// holding the whole value as compact JSON.
ContentBlock value_to_content_block(nlohmann::json const& value);
// Strict check of one stored value at `depth` (top-level values at 0).
Result<void> validate_context_block(nlohmann::json const& value, std::size_t depth = 0);

// Appends the readable text pieces of one stored value to `chunks`.
void collect_message_text(nlohmann::json const& value, std::vector<std::string>& chunks);
// The normalised text of a whole stored message (white space collapsed,
// lower-cased); none when empty.
std::optional<std::string> thread_message_preview_text(ThreadMessage const& message);

// Date-times of both forms: RFC 3339 in UTC with the suffix Z and 0, 3, 6 or 9
// fractional digits, as needed; any offset is accepted on reading.
std::string format_message_time(SystemTime time);
Result<SystemTime> parse_message_time(std::string_view text);

} // namespace palavo::agent
