// Pieces of the gateway reader shared by the protocol and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <palavo/asr_session/cloud/gateway.h>

namespace palavo::asr_session {

struct GatewayWordList {
    std::vector<GatewayWord> words;
    bool readable { true };
    // More than max_final_words: the message is refused.
    bool too_many { false };
};

// An array whose every element has "word", "start_ms" and "end_ms" (and may
// have a numeric "probability"); anything else gives no words, unreadable.
GatewayWordList parse_word_array(nlohmann::json const& value);

} // namespace palavo::asr_session

namespace palavo::asr_session {

// The "type" of a JSON object text; none when the text is no such object.
std::optional<std::string> message_type(std::string_view text);

} // namespace palavo::asr_session
