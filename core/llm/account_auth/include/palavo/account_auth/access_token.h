// Access tokens of signed-in accounts: the stored token, refreshed shortly
// before it expires. Refreshes of one provider run one at a time on the
// account runtime, finish even when their caller gives up, and never
// overwrite tokens that a sign-in or sign-out replaced meanwhile.
//
//   auto token = co_await access_token(deps, ProviderKind::OpenAiResponses);
//   if (auto route = account_responses_route(deps, ProviderKind::OpenAiResponses)) ...
#pragma once

#include <palavo/account_auth/account_tokens.h>

namespace palavo::llm::account {

// A token is refreshed when it expires within this many seconds.
inline constexpr std::int64_t refresh_margin_seconds = 60;

// The stored access token, refreshed first when due. Errors: those of
// loading (Unsupported, NoTokens, Storage), of the refresh, and NoTokens
// when the stored tokens changed during the refresh.
boost::asio::awaitable<AuthResult<std::string>> access_token(AccountDeps deps, ProviderKind kind);

// One refresh-token request; the reply's tokens (the old refresh token kept
// when the reply has none). Nothing is stored.
boost::asio::awaitable<AuthResult<AccountTokens>> refresh_provider_tokens(AccountDeps deps, ProviderKind kind,
    AccountTokens tokens);

// The default Codex backend endpoint of signed-in OpenAI accounts.
inline constexpr std::string_view default_codex_backend_endpoint = "https://chatgpt.com/backend-api/codex/responses";

struct AccountResponsesRoute {
    std::string endpoint;
    client::Headers headers;
};
// The account backend route for OpenAI ("originator" and, when the tokens
// carry a workspace claim, "ChatGPT-Account-ID"); none for other kinds.
std::optional<AccountResponsesRoute> account_responses_route(AccountDeps const& deps, ProviderKind kind);

} // namespace palavo::llm::account
