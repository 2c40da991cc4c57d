/*
 * Sends MCP messages to a server over HTTP POST and picks the matching reply out of a plain JSON
 * body or an event stream. connect checks the endpoint and loads the bearer token before any
 * traffic. Requests and notifications then go through post, which adds the token and the session
 * id and stores a session id the server returns, so a later post depends on earlier ones.
 * Event-stream bytes run through McpSseReader, which turns bytes into lines, lines into frames and
 * a frame into an outcome; an empty outcome means keep reading.
 */
#include <palavo/mcp/remote_connection.h>

#include <cstring>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <palavo/base/json.h>
#include <palavo/base/json_flat.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/net/url.h>

#include "handshake.h"

namespace palavo::mcp {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Space, CR, LF and bytes above ASCII all fail, as does an empty string. post relies on this
// before it echoes a server's session id in a header, where a line break would start a new header.
bool visible_ascii(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Never returns less than 1 ms, even once the deadline has passed, so no wait gets a zero or
// negative time. A caller that loops must therefore compare the clock with the deadline itself.
milliseconds remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(left, milliseconds(1));
}

Error timed_out(std::string_view method)
{
    return Error(fmt::format("Timed out waiting for remote MCP response to '{}'", method), ErrorKind::timeout);
}

Error omitted(std::string_view method, std::uint64_t id)
{
    return Error(fmt::format("Remote MCP response to '{}' omitted request id {}", method, id), ErrorKind::corrupt);
}

} // namespace

McpSseReader::McpSseReader(std::uint64_t id, std::string method)
    : m_id(id)
    , m_method(std::move(method))
{
}

// A blank line, bare or with its "\r", closes the frame; another line only adds to it. Both paths
// leave m_line empty, so the next byte starts a fresh line.
McpSseReader::Outcome McpSseReader::push(char byte)
{
    if (byte != '\n') {
        m_line.push_back(byte);
        return std::nullopt;
    }
    if (m_line.empty() || m_line == "\r") {
        m_line.clear();
        return finish_frame();
    }
    return finish_line();
}

// Works like push for each byte, but copies whole runs up to a newline. A tail without one stays
// in m_line, so an event may be split anywhere between chunks. m_line has no bound here;
// request_with_timeout caps what it feeds in.
McpSseReader::Outcome McpSseReader::push_bytes(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto newline = static_cast<char const*>(std::memchr(bytes.data(), '\n', bytes.size()));
        if (newline == nullptr) {
            m_line.append(bytes);
            return std::nullopt;
        }
        auto length = static_cast<std::size_t>(newline - bytes.data());
        m_line.append(bytes.substr(0, length));
        bytes.remove_prefix(length + 1);
        if (auto outcome = push('\n'))
            return outcome;
    }
    return std::nullopt;
}

// Only data fields are kept; other fields and comment lines are dropped. One space after the colon
// is removed, so "data: {}\r" adds "{}", and further data lines of the same frame are joined with
// a newline.
McpSseReader::Outcome McpSseReader::finish_line()
{
    std::string_view line = m_line;
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.starts_with("data:")) {
        line.remove_prefix(5);
        if (line.starts_with(' '))
            line.remove_prefix(1);
        // Counts the joining newline too: with 10 bytes held, a 5-byte line adds 6. Checking
        // before the append keeps m_data within the limit.
        auto added = line.size() + (m_data.empty() ? 0 : 1);
        if (m_data.size() + added > mcp_response_byte_limit) {
            m_line.clear();
            return Result<JsonValue>(std::unexpected(mcp_client_error(McpClientError::ResponseBytes)));
        }
        if (!m_data.empty())
            m_data.push_back('\n');
        m_data.append(line);
    }
    m_line.clear();
    return std::nullopt;
}

// Frames without data count as well, so a stream of bare blank lines still ends with SseFrames.
// With a limit of N, frame N is handled and the next one fails.
McpSseReader::Outcome McpSseReader::finish_frame()
{
    if (m_frames >= mcp_sse_frame_limit)
        return Result<JsonValue>(std::unexpected(mcp_client_error(McpClientError::SseFrames)));
    ++m_frames;
    if (m_data.empty())
        return std::nullopt;
    // Strings are copied whole: a large event is mostly string bytes.
    auto message = json::FlatJson::parse(m_data, { .max_bytes = mcp_response_byte_limit, .max_depth = 256 });
    m_data.clear();
    if (!message)
        return Result<JsonValue>(std::unexpected(std::move(message).error().context("mcp_invalid_sse_json")));
    return matching_mcp_result(std::move(*message), m_id, m_method);
}

Result<std::unique_ptr<RemoteConnection>> RemoteConnection::connect(McpServerConfig const& server, McpLimits limits,
    llm::client::HttpTestOptions test)
{
    auto endpoint = std::string(trim(server.endpoint.value_or("")));
    if (endpoint.empty())
        return err(ErrorKind::invalid_argument, "Remote MCP endpoint is empty");
    auto url = net::Url::parse(endpoint);
    if (!url)
        return err(Error("invalid URL", ErrorKind::invalid_argument).context(fmt::format("Invalid remote MCP endpoint: {}", endpoint)));
    if (url->scheme != "http" && url->scheme != "https")
        return err(ErrorKind::invalid_argument, "Remote MCP endpoint must use http or https");
    if (url->has_credentials())
        return err(ErrorKind::invalid_argument, "Remote MCP credentials must be stored in Keychain, not in the endpoint URL");
    std::unique_ptr<RemoteConnection> connection(new RemoteConnection());
    // The scheme is checked before the Keychain is read, so no token is loaded for a plain http
    // endpoint.
    if (server.auth_ref) {
        if (url->scheme != "https")
            return err(ErrorKind::permission_denied,
                "Remote MCP endpoint with auth_ref must use https — refusing to send the Keychain bearer token over plaintext http");
        auto token = config::runtime_key(*server.auth_ref);
        if (!token || token->empty())
            return err(ErrorKind::not_found, "Missing Keychain token for auth ref '{}'", *server.auth_ref);
        connection->m_bearer = std::move(*token);
    }
    llm::client::HttpClientOptions options;
    options.total_timeout = limits.request;
    options.test = std::move(test);
    // A bearer token never leaves over plaintext, whatever a later hop says.
    options.https_only = connection->m_bearer.has_value();
    connection->m_client = llm::client::HttpClient::create(std::move(options));
    if (!connection->m_client)
        return err("Failed to build remote MCP HTTP client");
    connection->m_endpoint = std::move(endpoint);
    connection->m_limits = limits;
    return connection;
}

asio::awaitable<Result<std::unique_ptr<llm::client::HttpResponse>>> RemoteConnection::post(std::string body,
    std::optional<milliseconds> head_timeout)
{
    llm::client::HttpRequest request;
    request.method = "POST";
    request.url = m_endpoint;
    request.headers.emplace_back("Accept", "application/json, text/event-stream");
    request.headers.emplace_back("Content-Type", "application/json");
    if (m_bearer)
        request.headers.emplace_back("Authorization", "Bearer " + *m_bearer);
    if (m_session_id)
        request.headers.emplace_back("Mcp-Session-Id", *m_session_id);
    request.body = std::move(body);
    auto sent = co_await m_client->send(request, head_timeout);
    if (!sent) {
        // The error is rebuilt with the token masked in its text. Its kind must survive, because
        // request_with_timeout tests it to recognise a timeout.
        auto error = std::move(sent).error();
        if (m_bearer)
            error = Error(redact_secret(error.to_string(), *m_bearer), error.kind(), error.os_error());
        co_return std::unexpected(std::move(error).context(fmt::format("Remote MCP connector '{}' is unreachable", m_endpoint)));
    }
    auto response = std::move(*sent);
    // The session id is taken before the status check, so an error response can also replace it. A
    // missing or unacceptable one leaves the stored id as it was.
    if (auto session = response->header("Mcp-Session-Id"); session && visible_ascii(*session))
        m_session_id = *session;
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected(Error(fmt::format("Remote MCP connector '{}' returned HTTP {}", m_endpoint, response->status()),
            ErrorKind::unavailable));
    co_return std::move(response);
}

asio::awaitable<Result<JsonValue>> RemoteConnection::request(std::string method, nlohmann::json params)
{
    co_return co_await request_with_timeout(std::move(method), std::move(params), m_limits.request);
}

asio::awaitable<Result<JsonValue>> RemoteConnection::request_with_timeout(std::string method, nlohmann::json params, milliseconds limit)
{
    auto id = m_next_id;
    if (m_next_id != std::numeric_limits<std::uint64_t>::max())
        ++m_next_id;
    auto text = mcp_request_text(id, method, params);
    if (!text)
        co_return std::unexpected(std::move(text).error());
    // One deadline covers both the response head and the body: with a 30 s limit and a head that
    // took 12 s, 18 s are left for the chunks.
    auto deadline = Clock::now() + limit;
    auto posted = co_await post(std::move(*text), remaining(deadline));
    if (!posted) {
        if (posted.error().is(ErrorKind::timeout))
            co_return std::unexpected(timed_out(method));
        co_return std::unexpected(std::move(posted).error());
    }
    auto response = std::move(*posted);
    auto chunk_failure = [&](Error error) {
        if (error.is(ErrorKind::timeout))
            return timed_out(method);
        return std::move(error).context("Failed reading remote MCP response body");
    };

    // An event stream is read to the first event that answers; a plain reply is gathered whole.
    bool const event_stream = response->content_type().find("text/event-stream") != std::string::npos;
    // A declared length over the limit is refused before any body is read, which also keeps the
    // reserve below bounded. An event stream is exempt here and is counted as it arrives.
    auto declared = response->content_length();
    if (!event_stream && declared && *declared > mcp_response_byte_limit)
        co_return std::unexpected(mcp_client_error(McpClientError::ResponseBytes));
    McpSseReader reader(id, method);
    std::size_t fed = 0;
    std::string body;
    if (!event_stream && declared)
        body.reserve(std::size_t(*declared));
    for (;;) {
        auto chunk = co_await response->next_chunk(remaining(deadline));
        if (!chunk)
            co_return std::unexpected(chunk_failure(std::move(chunk).error()));
        if (!*chunk)
            break;
        if (event_stream) {
            std::string_view bytes = **chunk;
            while (!bytes.empty()) {
                // The chunk is cut at the limit, not refused whole. With 10 bytes left and a
                // 25-byte chunk, 10 are parsed; if they give no outcome, the next round fails with
                // ResponseBytes.
                if (fed >= mcp_response_byte_limit)
                    co_return std::unexpected(mcp_client_error(McpClientError::ResponseBytes));
                auto take = std::min(bytes.size(), mcp_response_byte_limit - fed);
                fed += take;
                if (auto outcome = reader.push_bytes(bytes.substr(0, take)))
                    co_return std::move(*outcome);
                bytes.remove_prefix(take);
            }
        } else {
            if (body.size() + (*chunk)->size() > mcp_response_byte_limit)
                co_return std::unexpected(mcp_client_error(McpClientError::ResponseBytes));
            body += **chunk;
        }
        // remaining never drops below 1 ms, so without this check a server that keeps sending
        // small chunks could hold the loop open past the deadline.
        if (Clock::now() >= deadline)
            co_return std::unexpected(timed_out(method));
    }
    if (event_stream) {
        // A stream may end without its last newline or blank line. The line is finished first
        // because that can add the data the frame then parses.
        if (reader.has_pending_line())
            if (auto outcome = reader.finish_line())
                co_return std::move(*outcome);
        if (reader.has_pending_data())
            if (auto outcome = reader.finish_frame())
                co_return std::move(*outcome);
        co_return std::unexpected(omitted(method, id));
    }
    auto message = json::FlatJson::parse(body, { .max_bytes = mcp_response_byte_limit, .max_depth = 256 });
    if (!message)
        co_return std::unexpected(std::move(message).error().context(fmt::format("Malformed remote MCP JSON response to '{}'", method)));
    if (auto outcome = matching_mcp_result(std::move(*message), id, method))
        co_return std::move(*outcome);
    co_return std::unexpected(omitted(method, id));
}

// Succeeds on a 2xx status alone; the response body is not read and no head timeout is passed.
asio::awaitable<Result<void>> RemoteConnection::notification(std::string method, nlohmann::json params)
{
    auto text = mcp_notification_text(method, params);
    if (!text)
        co_return std::unexpected(std::move(text).error());
    auto posted = co_await post(std::move(*text), std::nullopt);
    if (!posted)
        co_return std::unexpected(std::move(posted).error());
    co_return Result<void> {};
}

// Runs under the handshake limit, not the request limit, and uses this connection, which must
// outlive the returned awaitable.
asio::awaitable<Result<McpHandshake>> RemoteConnection::initialize()
{
    auto limit = m_limits.handshake;
    return initialize_over(*this, limit);
}

} // namespace palavo::mcp
