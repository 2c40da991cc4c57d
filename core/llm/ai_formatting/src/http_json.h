// One credentialed JSON POST of the formatting calls: the endpoint is
// validated (and its addresses pinned) first, a successful body is read up
// to the reply budget and an error body up to 64 KiB, and the credential is
// scrubbed from whatever the peer sends back.
#pragma once

#include <palavo/ai_formatting/provider_call.h>

#include <string>

namespace palavo::llm {

struct JsonReply {
    std::uint16_t status { 0 };
    std::string status_line;
    std::string body;
    bool ok() const { return status >= 200 && status <= 299; }
};

struct JsonPost {
    FormattingServices const& services;
    std::string const& endpoint;
    client::Headers const& headers;
    std::string const& body;
    std::string const& secret;
};

boost::asio::awaitable<Result<JsonReply>> post_json(JsonPost const& post);

} // namespace palavo::llm
