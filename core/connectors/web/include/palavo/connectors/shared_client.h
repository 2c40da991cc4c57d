// The one HTTP client of connector requests (the agent's GitHub and web
// tools): user agent "Palavo/1.0 (speech-to-text assistant)", 15 seconds per
// request, https only, at most 3 redirects followed by hand. Every hop's host
// is resolved and each address checked (`is_blocked_connector_ipv4/6`)
// before anything is sent, the connection goes only to the addresses that
// passed, and a bearer token goes only to the first request's origin.
//
//   ConnectorRequest request;
//   request.url = "https://api.github.com/repos/o/r";
//   auto response = co_await shared_client().send(std::move(request));
//
// (GCC 12 destroys a braced temporary passed straight to a coroutine twice:
// build the request as a variable.)
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/llm_client/endpoint.h>
#include <palavo/llm_client/http_client.h>

namespace palavo::connectors {

inline constexpr std::string_view connector_user_agent = "Palavo/1.0 (speech-to-text assistant)";
inline constexpr unsigned connector_max_redirects = 3;
inline constexpr std::chrono::milliseconds connector_timeout { 15000 };

struct ConnectorRequest {
    std::string method { "GET" };
    std::string url;
    llm::client::Headers headers;
    std::string body;
    // Sent as "Authorization: Bearer …" to the first request's origin only.
    std::optional<std::string> bearer_token;
    // Off: a redirect is the response, so nothing (a token least of all)
    // ever goes to a second address.
    bool follow_redirects { true };
    // The whole request's time-out instead of the client's.
    std::optional<std::chrono::milliseconds> timeout;
};

struct ConnectorClientOptions {
    std::chrono::milliseconds timeout { connector_timeout };
    // The system resolver when empty.
    std::shared_ptr<llm::client::HostResolver> resolver;
    llm::client::HttpTestOptions test;
};

class ConnectorClient {
public:
    static Result<std::shared_ptr<ConnectorClient>> create(ConnectorClientOptions options);

    // The final response (a redirect without "Location" is returned as it
    // is). Errors: "Connector requests must use https", "Connector URL is not
    // valid", "Connector host {host} resolves to a private or internal
    // address", "Too many redirects (more than 3)", and the client's own.
    boost::asio::awaitable<Result<std::unique_ptr<llm::client::HttpResponse>>> send(ConnectorRequest request);

private:
    ConnectorClient(ConnectorClientOptions options, std::shared_ptr<llm::client::HttpClient> client);

    ConnectorClientOptions m_options;
    std::shared_ptr<llm::client::HttpClient> m_client;
};

// Built on first use and shared for the life of the process; a failure to
// build it ends the process with "Failed to build shared HTTP client".
ConnectorClient& shared_client();

// The credential account GITHUB_TOKEN; none when missing or empty.
std::optional<std::string> load_github_token();

// Where `location` (a redirect's "Location") leads from `base`: absolute,
// scheme-relative, absolute-path or relative to the base's folder.
std::string resolve_location(std::string_view base, std::string_view location);

} // namespace palavo::connectors
