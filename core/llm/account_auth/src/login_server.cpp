/*
 * Signs a user in through the browser: it listens on a loopback port, builds the authorize URL and
 * waits for the redirect that brings a code, which it exchanges for tokens and stores.
 * run_login_server binds the port and starts one thread that runs the io_context, where the accept
 * loop and the sessions take turns. The sign-in ends once, through Impl::finish, which closes the
 * port and sets the shared outcome that block_until_done and wait_for read. The state value ties
 * requests to this sign-in, and a process-wide map lets a new start cancel an older one on the
 * same port.
 */
#include <palavo/account_auth/login_server.h>

#include "oauth_http.h"

#include <palavo/base/child.h>
#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/net/url.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace palavo::llm::account {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view log_target = "palavo::account_auth::server";

// The script first removes the query from the address bar, because it can hold the authorization
// code and state, and then tries to close the window. A browser may refuse that, hence the text.
constexpr std::string_view success_page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="robots" content="noindex">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Palavo signed in</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #111214; color: #e8e8ea; font: 16px/1.5 system-ui, sans-serif; }
  main { text-align: left; padding: 2rem; }
  .brand { font-weight: 600; letter-spacing: .02em; color: #a0a0a8; }
  .dot { display: inline-block; width: .5rem; height: .5rem; border-radius: 50%; background: #ff8a1f; margin-left: .3rem; }
  h1 { margin: .6rem 0 .2rem; font-size: 1.8rem; }
  h1 .ok { color: #3ecf6e; }
  p { margin: .2rem 0; color: #b8b8c0; }
</style>
</head>
<body>
<main>
  <div class="brand">palavo<span class="dot"></span></div>
  <h1><span class="ok">Signed in.</span> Back to Palavo.</h1>
  <p>You can close this window.</p>
</main>
<script>
  try { history.replaceState(null, "", location.pathname); } catch (e) {}
  setTimeout(function () { window.close(); }, 800);
</script>
</body>
</html>
)html";

// The state of every running sign-in server of this process by port, so a
// new start can cancel the older one with the state it expects.
std::mutex& running_mutex()
{
    static std::mutex mutex;
    return mutex;
}
std::map<std::uint16_t, std::string>& running_states()
{
    static std::map<std::uint16_t, std::string> states;
    return states;
}

// Query parameters; a repeated name keeps its last value.
std::map<std::string, std::string> query_map(std::string_view query)
{
    // Splits at & first and then at the first =. For example, "a=1&&b&a=2" skips the empty piece,
    // gives b an empty value and leaves a as 2. Decoding comes after the split, so an encoded &
    // stays part of its value.
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        auto eq = pair.find('=');
        auto name = net::form_decode(pair.substr(0, eq));
        auto value = eq == std::string_view::npos ? std::string() : net::form_decode(pair.substr(eq + 1));
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
}

// Asks whatever listens on 127.0.0.1:port to cancel; every error is ignored.
void send_cancel_request(std::uint16_t port, std::optional<std::string> const& state)
{
    // Non-blocking at first, so that poll can bound the connect; the caller is about to retry its
    // bind and must not hang here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A pending connect becomes writable when it succeeds and also when it fails, so SO_ERROR has
    // to tell which. The wait is at most two seconds.
    if (!connected && errno == EINPROGRESS) {
        pollfd poll_fd { fd, POLLOUT, 0 };
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::poll(&poll_fd, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (connected) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval timeout { 2, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        std::string target = "/cancel";
        if (state)
            target += "?state=" + www_form_escape(*state);
        auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            // The content is not used, but waiting for it matters: a server of this code closes
            // its port in finish before it answers a matching cancel, so by then the port can be
            // bound again.
            char reply[64];
            [[maybe_unused]] auto got = ::recv(fd, reply, sizeof reply, 0);
        }
    }
    ::close(fd);
}

// Can be called again on the same acceptor after a failure, since it closes whatever is open
// first. Port 0 lets the system pick a free port.
Result<void> try_bind(tcp::acceptor& acceptor, std::uint16_t port)
{
    boost::system::error_code ec;
    if (acceptor.is_open())
        acceptor.close(ec);
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    // Opened close-on-exec here (asio would not): a browser started later
    // must not keep the port, or the next sign-in cannot bind it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return errno_error("open sign-in socket", errno);
    // After a successful assign the acceptor owns fd and closes it; if assign fails, fd is still
    // ours to close.
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec)
        ::close(fd);
    // From here a step runs only while ec is clear, so the first failure is the one reported.
    // accept_loop calls accept4 itself and relies on the non-blocking mode.
    if (!ec)
        acceptor.non_blocking(true, ec);
    // Must be set before bind. It allows binding while old connections of the port are still in
    // TIME_WAIT, but a live listener still causes address_in_use.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // address_in_use gets its own kind because run_login_server answers it by trying to cancel an
    // older server.
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(Error(ec.message(), ec == asio::error::address_in_use ? ErrorKind::already_exists : ErrorKind::io));
    }
    return {};
}

} // namespace

// PKCE and the authorize URL.

std::string base64url_no_pad(std::string_view bytes)
{
    // Turns ordinary base64 into the URL-safe alphabet and drops the padding, so 32 bytes become
    // 43 characters instead of 44.
    auto text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (auto& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

// The S256 method of PKCE: the hash covers the verifier's text as it is sent later, not the random
// bytes behind it.
std::string challenge_for_verifier(std::string_view verifier)
{
    auto digest = sha256(verifier);
    return base64url_no_pad(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
}

// 64 random bytes encode to 86 characters, within the 43 to 128 that PKCE allows for a verifier.
// The challenge goes into the authorize URL, while the verifier is held back until the token
// exchange.
PkceCodes generate_pkce()
{
    PkceCodes codes;
    codes.code_verifier = base64url_no_pad(random_bytes(64));
    codes.code_challenge = challenge_for_verifier(codes.code_verifier);
    return codes;
}

std::string generate_state() { return base64url_no_pad(random_bytes(32)); }

// Leaves state for the caller to set; if it stays unset, run_login_server generates one.
AuthResult<ServerOptions> ServerOptions::make(AccountDeps const& deps, ProviderKind kind, std::string client_id)
{
    auto const* row = TRY(provider_oauth_config(kind));
    ServerOptions options;
    options.client_id = std::move(client_id);
    options.issuer = issuer_for(deps, kind);
    options.port = row->redirect_port;
    options.provider = kind;
    return options;
}

// The redirect_uri given here must be the same text that the later token exchange sends, since
// OAuth servers compare the two.
AuthResult<std::string> build_authorize_url(ProviderOAuthConfig const& row, ServerOptions const& options,
    std::string_view redirect_uri, PkceCodes const& pkce, std::string_view state)
{
    auto base = issuer_url(options.issuer, row.authorize_path);
    auto parsed = net::Url::parse(base);
    if (!parsed || !parsed->host || (parsed->scheme != "http" && parsed->scheme != "https"))
        return std::unexpected(AccountAuthError::failed("issuer must parse"));
    std::vector<std::pair<std::string_view, std::string>> params {
        { "response_type", "code" },
        { "client_id", options.client_id },
        { "redirect_uri", std::string(redirect_uri) },
        { "scope", std::string(row.scopes) },
        { "code_challenge", pkce.code_challenge },
        { "code_challenge_method", "S256" },
        { "nonce", generate_state() },
    };
    for (auto const& [name, value] : row.extra_authorize_params)
        params.emplace_back(name, std::string(value));
    params.emplace_back("state", std::string(state));
    std::string query;
    for (auto const& [name, value] : params) {
        query += query.empty() ? "" : "&";
        query += www_form_escape(name);
        query += '=';
        query += www_form_escape(value);
    }
    auto url = parsed->serialize();
    // A browser does not send the fragment to the server, so parameters placed behind it would be
    // lost. An existing query is extended: a base ending in /a?x=1#f becomes
    // /a?x=1&response_type=code and so on.
    if (auto hash = url.find('#'); hash != std::string::npos)
        url.resize(hash);
    url += url.find('?') == std::string::npos ? "?" : "&";
    return url + query;
}

// Leaves storing the tokens to the caller, so that session can first check whether the sign-in was
// cancelled meanwhile.
asio::awaitable<AuthResult<AccountTokens>> exchange_code_for_tokens(AccountDeps deps, ProviderKind kind, std::string issuer,
    std::string client_id, std::string code, std::string redirect_uri, std::string code_verifier)
{
    auto const* row = CO_TRY(provider_oauth_config(kind));
    auto client = CO_TRY(oauth_http_client(deps));
    FormPairs pairs {
        { "grant_type", "authorization_code" },
        { "code", std::move(code) },
        { "redirect_uri", std::move(redirect_uri) },
        { "client_id", std::move(client_id) },
        { "code_verifier", std::move(code_verifier) },
    };
    auto const url = issuer_url(issuer, row->token_path);
    std::string_view const endpoint = "token";
    auto answered = co_await request_tokens(*client, url, pairs, row->token_request_json, endpoint);
    auto parsed = CO_TRY(std::move(answered));
    co_return tokens_from_reply(kind, deps.now(), std::move(parsed));
}

// The server.

struct LoginServer::Impl : std::enable_shared_from_this<LoginServer::Impl> {
    AccountDeps deps;
    ServerOptions options;
    ProviderOAuthConfig const* row { nullptr };
    std::string state;
    PkceCodes pkce;
    std::string redirect_uri;
    std::string auth_url;
    // The port really bound, which differs from options.port when that is 0.
    std::uint16_t port { 0 };

    // Declared before the acceptor, which is built from it and must be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor { io };
    std::thread thread;

    std::mutex outcome_mutex;
    bool done { false }; // guarded by outcome_mutex
    std::promise<AuthResult<void>> promise;
    // Shared, so that several callers can wait and the result can be read repeatedly. It is taken
    // from promise, which therefore has to be declared above it.
    std::shared_future<AuthResult<void>> outcome { promise.get_future().share() };

    // Records the outcome once, stops accepting and frees the port. Runs on
    // the server thread.
    bool finish(AuthResult<void> result)
    {
        {
            std::lock_guard lock(outcome_mutex);
            // A second set_value would throw, so later calls stop here. The false result tells
            // session not to send a closing page.
            if (done)
                return false;
            done = true;
        }
        boost::system::error_code ignored;
        // This also ends the wait in accept_loop, which then sees the closed acceptor and returns.
        acceptor.close(ignored);
        {
            std::lock_guard lock(running_mutex());
            // A newer server may already have taken the freed port and entered its own state; the
            // comparison keeps that entry.
            if (auto found = running_states().find(port); found != running_states().end() && found->second == state)
                running_states().erase(found);
        }
        // Done last, so that a waiter that wakes up finds the port already released.
        promise.set_value(std::move(result));
        return true;
    }

    bool is_done()
    {
        std::lock_guard lock(outcome_mutex);
        return done;
    }

    asio::awaitable<void> respond(beast::tcp_stream& stream, http::status status, std::string body)
    {
        http::response<http::string_body> response { status, 11 };
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.keep_alive(false);
        response.body() = std::move(body);
        response.prepare_payload();
        // as_tuple delivers a write error as a value, which is dropped here: a browser that has
        // gone away must not end the sign-in.
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    }

    // The last response of a sign-in, written by hand: exactly one
    // "Connection: close" and the body's length.
    asio::awaitable<void> send_response_with_disconnect(beast::tcp_stream& stream, std::string_view content_type,
        std::string_view body)
    {
        auto text = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
            content_type, body.size(), body);
        co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Handles one request per connection. Bad requests, a wrong state and a failed exchange or
    // save are answered but leave the sign-in open for another callback; a stored login, or a
    // matching /success or /cancel, ends it.
    asio::awaitable<void> session(tcp::socket socket)
    {
        beast::tcp_stream stream(std::move(socket));
        // Keeps a connection that sends nothing from staying open; the parser limits bound how
        // much it can send.
        stream.expires_after(std::chrono::seconds(10));
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        auto [ec, bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec || is_done())
            co_return;
        auto target = std::string(parser.get().target());
        // The target normally has no host, so a fixed one is put in front for the parser. The
        // leading slash is required because a target such as x/y would otherwise run into the host
        // name as localhostx.
        auto url = net::Url::parse("http://localhost" + target);
        if (!url || target.empty() || target.front() != '/') {
            co_await respond(stream, http::status::bad_request, "Bad Request: invalid request target");
            co_return;
        }
        auto params = query_map(url->query.value_or(""));
        auto state_matches = [&] {
            auto found = params.find("state");
            return found != params.end() && found->second == state;
        };

        if (url->path == row->redirect_path) {
            // Compared before the code is used, so a redirect that belongs to another sign-in
            // cannot complete this one.
            if (!state_matches()) {
                co_await respond(stream, http::status::bad_request, "State mismatch");
                co_return;
            }
            auto code = params.find("code");
            if (code == params.end() || code->second.empty()) {
                co_await respond(stream, http::status::bad_request, "Missing authorization code");
                co_return;
            }
            auto tokens = co_await exchange_code_for_tokens(deps, options.provider, options.issuer, options.client_id,
                code->second, redirect_uri, pkce.code_verifier);
            if (!tokens) {
                log::warn(log_target, "Token exchange failed: {}", tokens.error().message());
                auto const body = fmt::format("Token exchange failed: {}", tokens.error().message());
                co_await respond(stream, http::status::internal_server_error, body);
                co_return;
            }
            // A cancel may have run while the exchange was suspended. Nothing suspends between
            // this check and finish, so tokens are not stored for a sign-in that has already
            // ended.
            if (is_done())
                co_return;
            auto stored = store_account_tokens(deps, options.provider, *tokens);
            if (!stored) {
                auto const body = fmt::format("Unable to persist account tokens: {}", stored.error().message());
                co_await respond(stream, http::status::internal_server_error, body);
                co_return;
            }
            // Called after the store, so a waiter that sees success can rely on the store having
            // succeeded.
            if (finish({}))
                co_await send_response_with_disconnect(stream, "text/html; charset=utf-8", success_page);
            io.stop();
            co_return;
        }
        if (url->path == "/success" || url->path == "/cancel") {
            // Either ends the sign-in, so only the page this server sent the
            // browser to (which carries its state) may reach them.
            if (!state_matches()) {
                co_await respond(stream, http::status::bad_request, "State mismatch");
                co_return;
            }
            bool success = url->path == "/success";
            AuthResult<void> result = success ? AuthResult<void>() : std::unexpected(AccountAuthError::failed("login cancelled"));
            if (finish(std::move(result))) {
                if (success)
                    co_await send_response_with_disconnect(stream, "text/html; charset=utf-8", success_page);
                else
                    co_await send_response_with_disconnect(stream, "text/plain; charset=utf-8", "Login cancelled");
            }
            io.stop();
            co_return;
        }
        co_await respond(stream, http::status::not_found, "Not Found");
    }

    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            // Waits just for readiness and leaves the accepting to accept4 below. The open check
            // comes before the error check, because a closed acceptor also reports an error and
            // the loop would otherwise go on.
            auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
            if (!acceptor.is_open())
                co_return;
            if (ec)
                continue;
            // accept4 gives the connection close-on-exec from the start.
            int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                continue;
            tcp::socket socket(io);
            boost::system::error_code assigned;
            socket.assign(tcp::v4(), fd, assigned);
            if (assigned) {
                ::close(fd);
                continue;
            }
            // Runs apart from this loop, so one slow connection does not hold up the browser's
            // callback.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    void shut_down()
    {
        // Posted rather than run directly, because the server thread may be using the acceptor;
        // this lets other threads call it. The weak pointer avoids a cycle, as io belongs to the
        // object that the handler would keep alive.
        asio::post(io, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->finish(std::unexpected(AccountAuthError::failed("login was not completed")));
                self->io.stop();
            }
        });
    }
};

LoginServer::LoginServer(std::shared_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

// Ends an unfinished sign-in and joins the thread, which uses the Impl through a raw pointer and
// so must stop before it is released. An outcome already recorded stays as it is.
LoginServer::~LoginServer()
{
    m_impl->shut_down();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    // A stopped loop never ran the posted shut-down; record the outcome here.
    m_impl->finish(std::unexpected(AccountAuthError::failed("login was not completed")));
}

std::string const& LoginServer::auth_url() const { return m_impl->auth_url; }
std::uint16_t LoginServer::actual_port() const { return m_impl->port; }

AuthResult<void> LoginServer::block_until_done() { return m_impl->outcome.get(); }

// nullopt means that the sign-in is still running; it goes on, and the caller may wait again.
std::optional<AuthResult<void>> LoginServer::wait_for(std::chrono::milliseconds timeout)
{
    if (m_impl->outcome.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    return m_impl->outcome.get();
}

// Does not wait for the end. Waiters then get "login was not completed", whereas a /cancel request
// gives "login cancelled".
void LoginServer::cancel() { m_impl->shut_down(); }

std::function<void()> LoginServer::cancel_handle() const
{
    // Holds no ownership, so the function may be kept longer than the LoginServer and then does
    // nothing.
    return [weak = std::weak_ptr(m_impl)] {
        if (auto impl = weak.lock())
            impl->shut_down();
    };
}

AuthResult<std::unique_ptr<LoginServer>> run_login_server(AccountDeps const& deps, ServerOptions options)
{
    auto const* row = TRY(provider_oauth_config(options.provider));
    if (row->flow != LoginFlow::Loopback)
        return std::unexpected(AccountAuthError::unsupported(fmt::format("{} does not use a local callback server (login flow: {})",
            provider_kind::as_str(options.provider), debug_name(row->flow))));

    auto impl = std::make_shared<LoginServer::Impl>();
    impl->deps = deps;
    impl->row = row;
    impl->pkce = generate_pkce();
    impl->state = options.state ? *options.state : generate_state();
    // Moved from after the provider and state have been read out of it.
    impl->options = std::move(options);

    auto port = impl->options.port;
    auto bound = try_bind(impl->acceptor, port);
    if (!bound) {
        // Only an occupied port is worth a cancel request. Its holder may be a sign-in of this
        // process or another program, for which no state is known here.
        if (bound.error().is(ErrorKind::already_exists)) {
            std::optional<std::string> older_state;
            {
                // The lock is released before the network call, because an older server of this
                // process needs the same mutex in finish before it can answer.
                std::lock_guard lock(running_mutex());
                if (auto found = running_states().find(port); found != running_states().end())
                    older_state = found->second;
            }
            send_cancel_request(port, older_state);
        }
        bound = try_bind(impl->acceptor, port);
        if (!bound)
            return std::unexpected(AccountAuthError::io(bound.error().message()));
    }
    boost::system::error_code ec;
    // Asks for the actual port, as 0 may have been requested and the redirect address has to name
    // the real one.
    auto local = impl->acceptor.local_endpoint(ec);
    if (ec || local.port() == 0)
        return std::unexpected(AccountAuthError::io("unable to determine server port"));
    impl->port = local.port();
    impl->redirect_uri = fmt::format("http://{}:{}{}", row->redirect_host, impl->port, row->redirect_path);
    // This can fail, so it comes before the port is registered and the thread started; an early
    // return then has just impl to release.
    impl->auth_url = TRY(build_authorize_url(*row, impl->options, impl->redirect_uri, impl->pkce, impl->state));
    {
        std::lock_guard lock(running_mutex());
        running_states().insert_or_assign(impl->port, impl->state);
    }
    // Queued before the thread starts, because io.run returns at once when there is no work.
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
    log::info(log_target, "Sign-in server for {} listening on 127.0.0.1:{}", provider_kind::as_str(impl->options.provider), impl->port);
    return std::make_unique<LoginServer>(std::move(impl));
}

// The browser.

namespace {

class XdgOpenBrowser final : public BrowserOpener {
public:
    Result<void> open(std::string const& url) override
    {
        std::string program = "xdg-open";
        // posix_spawnp takes non-const pointers but does not change the strings. It involves no
        // shell, so characters such as & in the URL reach the opener unchanged.
        std::vector<char*> argv { program.data(), const_cast<char*>(url.c_str()), nullptr };
        // The browser outlives us: it gets no key or token from our
        // environment and none of our descriptors.
        MinimalChildEnvironment environment;
        ChildFileActions actions;
        ChildSpawnAttributes attributes;
        pid_t pid = 0;
        // The error number is the return value itself. Success means that the opener was started,
        // not that a page was shown.
        int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environment.get());
        if (rc != 0)
            return errno_error("start xdg-open", rc);
        // Reap the opener whenever it ends; its outcome changes nothing here.
        std::thread([pid] {
            // Without a wait the ended child would remain as a zombie. A separate thread does it
            // so that open need not block until the opener ends.
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
        return {};
    }
};

} // namespace

std::shared_ptr<BrowserOpener> system_browser_opener() { return std::make_shared<XdgOpenBrowser>(); }

} // namespace palavo::llm::account
