#pragma once

// What a scripted live transcription gateway on loopback reads of a client's
// messages and the answers it gives, for the tests of the cloud lane.

#include <palavo/testing/http_server.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace palavo::testing {

// The "type" and "commit_id" of a client's message; each empty when the message
// is not a JSON object or lacks it.
struct GatewayMessage {
    std::string type;
    std::string commit_id;
};

inline GatewayMessage gateway_message(WebSocketScript::Message const& message)
{
    auto parsed = nlohmann::json::parse(message.payload, nullptr, false);
    if (!parsed.is_object())
        return {};
    return { parsed.value("type", ""), parsed.value("commit_id", "") };
}

// The gateway's final answer to a commit; `more` is written as it stands after
// the commit id (further members, each led by a comma). The text goes in
// unescaped: tests pass plain words.
inline WebSocketScript::Action gateway_final(std::string_view text, std::string_view commit_id, std::string_view more = {})
{
    std::string answer = R"({"type":"transcript.final","text":")";
    answer.append(text).append(R"(","commit_id":")").append(commit_id).append("\"").append(more).append("}");
    return WebSocketScript::Action::text(std::move(answer));
}

// The gateway's answer to the client's end of stream.
inline WebSocketScript::Action gateway_end() { return WebSocketScript::Action::text(R"({"type":"end"})"); }

} // namespace palavo::testing
