// The answer text and reasoning summary of a Responses answer: the one
// reading that the one-shot call, thread titles and the streaming client share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::llm {

struct ResponsesContentPart {
    std::string type;
    std::optional<std::string> text;
    std::optional<std::string> summary;
};

struct ResponsesOutputItem {
    std::string type;
    std::optional<std::vector<ResponsesContentPart>> content;
};

struct OutputChannels {
    std::string text;
    std::optional<std::string> reasoning;
};

// The part's "text", else its "summary", trimmed; none when absent or blank.
std::optional<std::string_view> part_text(ResponsesContentPart const& part);

// Text parts of "message" items and reasoning-summary parts of "message" and
// "reasoning" items, each joined as delivered and trimmed once ("Hello " +
// "world" gives "Hello world"); reasoning is none when empty.
OutputChannels extract_output_channels(std::vector<ResponsesOutputItem> const& items);

// A one-shot Responses body: "id" (optional) and the required "output" array.
struct ResponsesResponse {
    std::optional<std::string> id;
    std::vector<ResponsesOutputItem> output;
};
Result<ResponsesResponse> parse_responses_response(std::string_view json);

} // namespace palavo::llm
