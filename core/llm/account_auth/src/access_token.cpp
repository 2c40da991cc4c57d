#include <palavo/account_auth/access_token.h>

#include "oauth_http.h"

#include <palavo/base/log.h>
#include <palavo/llm_client/co_try.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <thread>

namespace palavo::llm::account {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::account_auth";

// The runtime refreshes run on: one thread for the whole process, so that a
// refresh outlives the caller that started it. Never torn down.
struct AccountRuntime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work { io.get_executor() };
    std::thread thread { [this] { io.run(); } };
};

asio::io_context& account_runtime()
{
    static auto* runtime = new AccountRuntime;
    return runtime->io;
}

// The refresh gate of one provider. Used only on the account runtime's
// thread, so plain fields suffice; waiters park on the timer.
struct RefreshGate {
    bool held { false };
    asio::steady_timer wake { account_runtime(), asio::steady_timer::time_point::max() };
};

RefreshGate& refresh_gate(ProviderKind kind)
{
    static std::map<ProviderKind, std::unique_ptr<RefreshGate>> gates; // runtime thread only
    auto& gate = gates[kind];
    if (!gate)
        gate = std::make_unique<RefreshGate>();
    return *gate;
}

asio::awaitable<void> acquire(RefreshGate& gate)
{
    while (gate.held)
        co_await gate.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    gate.held = true;
}

struct GateHold {
    RefreshGate& gate;
    ~GateHold()
    {
        gate.held = false;
        gate.wake.cancel_one();
    }
};

using Outcome = AuthResult<std::string>;
using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Outcome>)>;

// The caller's end of a detached refresh; cut when the caller goes away, so
// the refresh never touches a channel whose executor is gone.
struct OutcomeLink {
    std::mutex mutex;
    OutcomeChannel* channel { nullptr };
};

asio::awaitable<Outcome> refresh_path(AccountDeps deps, ProviderKind kind, std::shared_ptr<ProviderAuthState> state)
{
    auto& gate = refresh_gate(kind);
    co_await acquire(gate);
    GateHold hold { gate };
    auto provider_id = std::string(provider_kind::as_str(kind));

    auto read_tokens = [&] { return state->snapshot_with([&] { return load_account_tokens(deps, kind); }); };
    auto snapshot = co_await client::on_blocking_pool(read_tokens);
    auto& tokens = snapshot.first;
    auto const generation = snapshot.second;
    if (!tokens)
        co_return std::unexpected(std::move(tokens).error());
    if (!tokens->expires_within(deps.now(), refresh_margin_seconds))
        co_return tokens->access_token;

    auto refreshed = co_await refresh_provider_tokens(deps, kind, *tokens);
    if (!refreshed) {
        log::warn(log_target, "Refreshing the {} account token failed: {}", provider_id, refreshed.error().message());
        co_return std::unexpected(std::move(refreshed).error());
    }
    auto commit_tokens = [&] {
        return state->commit_with(generation, [&] { return persist_account_tokens(deps, kind, *refreshed); }, provider_id);
    };
    auto committed = co_await client::on_blocking_pool(commit_tokens);
    if (!committed)
        co_return std::unexpected(std::move(committed).error());
    co_return refreshed->access_token;
}

asio::awaitable<void> run_refresh(AccountDeps deps, ProviderKind kind, std::shared_ptr<ProviderAuthState> state,
    std::shared_ptr<OutcomeLink> link)
{
    auto outcome = co_await refresh_path(std::move(deps), kind, std::move(state));
    std::lock_guard lock(link->mutex);
    if (link->channel)
        link->channel->try_send(boost::system::error_code {}, std::make_shared<Outcome>(std::move(outcome)));
}

} // namespace

asio::awaitable<AuthResult<std::string>> access_token(AccountDeps deps, ProviderKind kind)
{
    CO_TRY(ensure_provider_supported(kind));
    auto state = provider_auth_state(kind);
    auto read_tokens = [&] { return state->snapshot_with([&] { return load_account_tokens(deps, kind); }); };
    auto snapshot = co_await client::on_blocking_pool(read_tokens);
    auto& tokens = snapshot.first;
    if (!tokens)
        co_return std::unexpected(std::move(tokens).error());
    if (!tokens->expires_within(deps.now(), refresh_margin_seconds))
        co_return tokens->access_token;

    OutcomeChannel channel(co_await asio::this_coro::executor, 1);
    auto link = std::make_shared<OutcomeLink>();
    link->channel = &channel;
    struct Cut {
        std::shared_ptr<OutcomeLink> link;
        ~Cut()
        {
            std::lock_guard lock(link->mutex);
            link->channel = nullptr;
        }
    } cut { link };
    asio::co_spawn(account_runtime(), run_refresh(std::move(deps), kind, std::move(state), link), asio::detached);
    auto [ec, outcome] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !outcome)
        co_return std::unexpected(AccountAuthError::storage(fmt::format("credential refresh task ended: {}", ec.message())));
    co_return std::move(*outcome);
}

asio::awaitable<AuthResult<AccountTokens>> refresh_provider_tokens(AccountDeps deps, ProviderKind kind, AccountTokens tokens)
{
    auto const* row = CO_TRY(provider_oauth_config(kind));
    if (!tokens.refresh_token)
        co_return std::unexpected(AccountAuthError::failed("stored account has no refresh token"));
    auto client_id = CO_TRY(client_id_for_provider(deps, kind));
    auto url = issuer_url(issuer_for(deps, kind), row->token_path);
    auto client = CO_TRY(oauth_http_client(deps));
    FormPairs pairs {
        { "grant_type", "refresh_token" },
        { "client_id", client_id },
        { "refresh_token", *tokens.refresh_token },
    };
    std::string_view const endpoint = "refresh";
    auto answered = co_await request_tokens(*client, url, pairs, row->token_request_json, endpoint);
    auto parsed = CO_TRY(std::move(answered));
    // A reply without a refresh token keeps the one the account had.
    if (!parsed.refresh_token)
        parsed.refresh_token = std::move(tokens.refresh_token);
    co_return tokens_from_reply(kind, deps.now(), std::move(parsed));
}

std::optional<AccountResponsesRoute> account_responses_route(AccountDeps const& deps, ProviderKind kind)
{
    if (kind != ProviderKind::OpenAiResponses)
        return std::nullopt;
    AccountResponsesRoute route;
    route.headers.emplace_back("originator", "palavo");
    if (auto id = account_id(deps, kind))
        route.headers.emplace_back("ChatGPT-Account-ID", *id);
    else
        log::warn(log_target, "Codex backend route without a ChatGPT-Account-ID: the stored tokens carry no workspace claim");
    auto configured = non_empty_trimmed(deps.env_value("PALAVO_CODEX_BACKEND_ENDPOINT").value_or(""));
    route.endpoint = configured ? *configured : std::string(default_codex_backend_endpoint);
    return route;
}

} // namespace palavo::llm::account
