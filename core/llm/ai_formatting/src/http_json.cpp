/*
 * Carries out one JsonPost and returns the peer's status and body as a JsonReply. The endpoint
 * check runs before sending, and the status then decides how the body is read. A non-2xx status
 * still comes back as a value, so callers test ok(); an error means the endpoint check, the
 * transfer or a 2xx body read failed.
 */
#include "http_json.h"

#include <palavo/base/text.h>

#include <palavo/llm_client/co_try.h>
#include <palavo/llm_streaming/sse.h>
#include <palavo/base/utf8.h>

namespace palavo::llm {

namespace asio = boost::asio;

// JsonPost holds references, so whatever it refers to has to stay alive until this coroutine
// finishes.
asio::awaitable<Result<JsonReply>> post_json(JsonPost const& post)
{
    std::string const exempt(provider_kind::endpoint(ProviderKind::CorvaneResponses));
    auto endpoint = co_await client::validate_endpoint(*post.services.client, post.endpoint, exempt);
    if (!endpoint)
        co_return err(ErrorKind::invalid_argument, "Invalid endpoint URL: {}", endpoint.error().message());
    client::HttpRequest request;
    request.method = "POST";
    request.url = endpoint->url;
    request.pinned_addresses = endpoint->addresses;
    request.headers = post.headers;
    request.body = post.body;
    auto const idle = post.services.client->options().total_timeout;
    auto sent = co_await post.services.client->send(std::move(request), std::nullopt);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    auto& response = **sent;
    JsonReply reply;
    reply.status = response.status();
    reply.status_line = client::status_line(response);
    if (reply.ok()) {
        // JSON cut off at the budget would not parse, so exceeding it is an error here.
        auto body = co_await response.read_body(post.services.max_reply_bytes, idle, client::OverBudget::fail);
        if (!body)
            co_return std::unexpected(std::move(body).error());
        reply.body = std::move(*body);
    } else {
        // An unreadable error body counts as empty.
        auto body = co_await response.read_body(post.services.stream_limits.max_error_body_bytes, idle, client::OverBudget::truncate);
        // Callers quote this body in their error texts, so an echoed credential is removed first.
        reply.body = redact_secret(utf8_lossy(body.value_or("")), post.secret);
    }
    co_return reply;
}

} // namespace palavo::llm
