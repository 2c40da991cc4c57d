// The HTTP layer of the language-model calls: libcurl transfers whose
// results are awaited from Boost.Asio coroutines. Bodies stream chunk by
// chunk; every wait has a deadline and every read a byte budget. Redirects
// are never followed, and a request goes only to the addresses it names.
//
//   auto client = HttpClient::create({});
//   auto response = co_await client->send(request, 30s);
//   while (auto chunk = TRY(co_await response->next_chunk(30s))) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/llm_client/endpoint.h>

namespace palavo::llm::client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Options a test gives the client factory; production code leaves them
// empty. They are never read from the environment.
struct HttpTestOptions {
    // Every connection goes to 127.0.0.1 on this port, whatever the URL
    // names (the URL's host still decides TLS names and the Host header).
    std::optional<std::uint16_t> connect_to_loopback_port;
    // A PEM file of extra certificate authorities to trust.
    std::optional<std::filesystem::path> extra_ca_file;
};

struct HttpClientOptions {
    std::chrono::milliseconds total_timeout { 90000 };
    std::chrono::milliseconds connect_timeout { 5000 };
    std::chrono::milliseconds pool_idle_timeout { 90000 };
    std::chrono::milliseconds tcp_keepalive { 30000 };
    // The resolver of endpoint validation; the system resolver when empty.
    std::shared_ptr<HostResolver> resolver;
    // Only https URLs are fetched, so a credential never travels in clear.
    bool https_only { false };
    // Proxies named by the environment are not used (requests to loopback).
    bool no_proxy { false };
    HttpTestOptions test;
};

// One part of a multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct HttpRequest {
    std::string method { "POST" };
    std::string url;
    Headers headers;
    std::string body;
    // When not empty, the body is this multipart/form-data form (in order)
    // and `body` is ignored.
    std::vector<MultipartPart> multipart;
    // Overrides the client's total timeout for this request.
    std::optional<std::chrono::milliseconds> total_timeout;
    // The vetted addresses of the URL's host (from validation); when given,
    // the connection uses only these.
    std::vector<IpAddress> pinned_addresses;
};

// What to do when a body outgrows the budget of `read_body`.
enum class OverBudget : std::uint8_t { fail, truncate };

// One response whose body is still arriving. Dropping it abandons the
// transfer. Use from one coroutine at a time.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;
    virtual std::uint16_t status() const = 0;
    // The standard reason phrase of the status ("Too Many Requests"); empty when unknown.
    virtual std::string const& reason() const = 0;
    // The body length the response head declared; none when it declared none.
    virtual std::optional<std::uint64_t> content_length() const { return std::nullopt; }
    // The response's Content-Type header; empty without one.
    virtual std::string const& content_type() const;
    // The first response header of that name (ASCII case-insensitive),
    // without surrounding white space; none when absent.
    virtual std::optional<std::string> header(std::string_view /*name*/) const { return std::nullopt; }
    // The next body bytes, or none at the end of the body. Errors: kind
    // timeout when `idle_timeout` passes without data, kind io when the
    // transfer fails.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk(std::chrono::milliseconds idle_timeout) = 0;
    // The rest of the body, at most `limit` bytes: beyond it the read either
    // fails (kind too_large) or stops and returns the first `limit` bytes.
    // With a deadline the whole read ends by then, however steadily bytes
    // trickle in: it fails (kind timeout), or under `truncate` returns what
    // arrived.
    boost::asio::awaitable<Result<std::string>> read_body(std::size_t limit, std::chrono::milliseconds idle_timeout,
        OverBudget over_budget, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
};

// "200 OK", "429 Too Many Requests": the status and its standard reason.
std::string status_line(HttpResponse const& response);

class HttpClient {
public:
    // Transport errors of the client carry this root message prefix, so that
    // callers can tell them from errors of the peer or of their own.
    static constexpr std::string_view error_prefix = "transport: ";

    static std::shared_ptr<HttpClient> create(HttpClientOptions options);
    virtual ~HttpClient() = default;

    // Sends the request and waits for the response head, at most
    // `head_timeout` when given (kind timeout after it). Runs on the calling
    // coroutine's executor; the transfer itself runs on a thread of its own.
    // The request is copied before the first suspension.
    virtual boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> send(HttpRequest const& request,
        std::optional<std::chrono::milliseconds> head_timeout)
        = 0;

    virtual HostResolver& resolver() = 0;
    virtual HttpClientOptions const& options() const = 0;
};

// True when the root cause of `error` is a transport error of the client.
bool is_http_client_error(Error const& error);

// The process-wide pool for blocking work (host lookups, credential reads).
boost::asio::thread_pool& blocking_pool();

// Runs `function` (blocking file or credential work) on the blocking pool; the
// caller resumes on its own executor with the result.
namespace detail {
// The work is a parameter, so it lives in this coroutine's own frame. (A
// lambda coroutine that captured it, built inside the co_await expression,
// was freed twice by GCC 12.)
template<typename T, typename F>
boost::asio::awaitable<T> run_owned(F function)
{
    co_return function();
}
} // namespace detail

template<typename F>
auto on_blocking_pool(F function) -> boost::asio::awaitable<decltype(function())>
{
    using T = decltype(function());
    auto work = detail::run_owned<T>(std::move(function));
    // Blocking work cannot be interrupted: a cancellation of the caller is not
    // passed to the hop (a cancelled hop could throw on the pool's thread once
    // the work had finished); the caller's next wait sees it instead.
    co_return co_await boost::asio::co_spawn(blocking_pool(), std::move(work),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Validates an endpoint on the blocking pool with the client's resolver and
// resumes on the caller's executor.
boost::asio::awaitable<Result<ValidatedEndpoint>> validate_endpoint(HttpClient& client, std::string const& endpoint,
    std::string const& private_exempt_url);

} // namespace palavo::llm::client
