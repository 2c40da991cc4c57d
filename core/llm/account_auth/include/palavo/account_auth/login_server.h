// Browser sign-in: a small HTTP server on 127.0.0.1 receives the vendor's
// redirect, checks the state, exchanges the code (PKCE) for tokens and stores
// them. The server has a thread of its own and lives until one outcome:
// success, "/cancel", `cancel()`, or destruction.
//
//   auto options = TRY(ServerOptions::make(deps, ProviderKind::OpenAiResponses, client_id));
//   auto server = TRY(run_login_server(deps, options));
//   opener.open(server->auth_url());
//   auto outcome = server->wait_for(std::chrono::seconds(300));
#pragma once

#include <palavo/account_auth/account_tokens.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace palavo::llm::account {

struct ServerOptions {
    std::string client_id;
    std::string issuer;
    // Absent: a fresh state is generated at the start.
    std::optional<std::string> state;
    std::uint16_t port { 0 };
    ProviderKind provider { ProviderKind::OpenAiResponses };

    // The row's port and the issuer of `issuer_for`; Unsupported without a row.
    static AuthResult<ServerOptions> make(AccountDeps const& deps, ProviderKind kind, std::string client_id);
};

struct PkceCodes {
    std::string code_verifier;  // 64 random bytes, base64url (86 characters)
    std::string code_challenge; // SHA-256 of the verifier, base64url (43 characters)
};
PkceCodes generate_pkce();
std::string challenge_for_verifier(std::string_view verifier);
// 32 random bytes, base64url without padding.
std::string generate_state();
std::string base64url_no_pad(std::string_view bytes);

// The authorize URL: response_type, client_id, redirect_uri, scope,
// code_challenge, code_challenge_method, nonce, the row's extra parameters,
// state. Fails with "issuer must parse" when the issuer is not a URL.
AuthResult<std::string> build_authorize_url(ProviderOAuthConfig const& row, ServerOptions const& options,
    std::string_view redirect_uri, PkceCodes const& pkce, std::string_view state);

// The code exchange at the row's token endpoint.
boost::asio::awaitable<AuthResult<AccountTokens>> exchange_code_for_tokens(AccountDeps deps, ProviderKind kind,
    std::string issuer, std::string client_id, std::string code, std::string redirect_uri, std::string code_verifier);

class LoginServer {
public:
    struct Impl;
    explicit LoginServer(std::shared_ptr<Impl> impl);
    ~LoginServer();
    LoginServer(LoginServer const&) = delete;
    LoginServer& operator=(LoginServer const&) = delete;

    std::string const& auth_url() const;
    std::uint16_t actual_port() const;
    // Waits for the outcome.
    AuthResult<void> block_until_done();
    // Waits at most `timeout`; none when the sign-in is still open.
    std::optional<AuthResult<void>> wait_for(std::chrono::milliseconds timeout);
    // Ends the sign-in with "login was not completed".
    void cancel();
    // A handle that cancels this server; safe to call after it ended.
    std::function<void()> cancel_handle() const;

private:
    std::shared_ptr<Impl> m_impl;
};

// Binds 127.0.0.1 on the options' port and starts listening. When the port is
// held, an older sign-in server of this process is asked to cancel (with its
// state) and the bind is tried once more; a second failure is `Io`.
AuthResult<std::unique_ptr<LoginServer>> run_login_server(AccountDeps const& deps, ServerOptions options);

// Opens a URL in the user's browser.
class BrowserOpener {
public:
    virtual ~BrowserOpener() = default;
    virtual Result<void> open(std::string const& url) = 0;
};
// "xdg-open" started with an argument list (never through a shell).
std::shared_ptr<BrowserOpener> system_browser_opener();

} // namespace palavo::llm::account
