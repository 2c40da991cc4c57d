// Provider-account sign-in of `PalavoConfig`: at most one pending sign-in per
// process, either a loopback callback server or a device authorisation. The
// slot's lock is held only to take or store the sign-in, never while waiting,
// so cancel and a new start never wait for a running await.
#include <algorithm>
#include <mutex>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/account_auth/account_tokens.h>
#include <palavo/account_auth/device_code.h>
#include <palavo/account_auth/login_server.h>
#include <palavo/base/log.h>
#include <palavo/runtime/application_runtime.h>

#include "config/palavo_config.h"

namespace palavo::bridge {

namespace {

namespace account = llm::account;
namespace asio = boost::asio;

constexpr std::string_view log_target = "palavo::bridge::config";

// Owns the running callback server, which makes the variant and the slot move-only: a sign-in has
// one owner at a time, either the slot or whoever took it.
struct LoopbackLogin {
    std::unique_ptr<account::LoginServer> server;
};
struct DeviceCodeLogin {
    account::DeviceAuthConfig config;
    account::DeviceCode code;
};
using PendingAccountLogin = std::variant<LoopbackLogin, DeviceCodeLogin>;

// An empty pending means there is no sign-in to cancel or await. The mutex guards just this field;
// a sign-in that has been moved out belongs to the taker and needs no lock.
struct LoginSlot {
    std::mutex mutex;
    std::optional<PendingAccountLogin> pending;
};
LoginSlot& active_account_login()
{
    static LoginSlot slot;
    return slot;
}

std::optional<PendingAccountLogin> take_pending()
{
    auto& slot = active_account_login();
    std::lock_guard lock(slot.mutex);
    auto taken = std::move(slot.pending);
    // A moved-from optional stays engaged. Without the reset, pending_login_port would still find
    // a LoopbackLogin here and call through its emptied server pointer.
    slot.pending.reset();
    return taken;
}

// A loopback server is shut down; a device authorisation is dropped, which
// abandons its polling.
void cancel(std::optional<PendingAccountLogin> pending)
{
    if (!pending)
        return;
    if (auto* loopback = std::get_if<LoopbackLogin>(&*pending))
        loopback->server->cancel();
}

PlError auth_error(account::AccountAuthError const& error) { return PlError::config(error.message()); }

PlResult<llm::ProviderKind> builtin_kind(std::string_view provider_id)
{
    auto kind = llm::provider_kind::from_str(provider_id);
    if (!kind)
        return std::unexpected(PlError::config(kind.error().message()));
    return *kind;
}

PlAccountLoginResult account_login_result(llm::ProviderKind kind, std::string status, std::string message,
    std::optional<std::string> auth_url = std::nullopt)
{
    auto current = account::account_status(account::AccountDeps::process(), kind);
    return PlAccountLoginResult { std::string(llm::provider_kind::as_str(kind)), std::move(status), std::move(message),
        std::move(auth_url), current.signed_in, current.client_id_configured };
}

PlError runtime_error(runtime::RuntimeFailure const& failure) { return PlError::runtime(failure.message); }

} // namespace

// take_pending has released the slot's lock before cancel runs, so a slow server shutdown does not
// hold up other users of the slot. With an empty slot this does nothing.
void cancel_pending_account_login() { cancel(take_pending()); }

// Empty in three cases: no sign-in, a device authorisation, which has no local port, and a
// loopback sign-in that await_account_login has already taken out of the slot.
std::optional<std::uint16_t> pending_login_port()
{
    auto& slot = active_account_login();
    std::lock_guard lock(slot.mutex);
    if (!slot.pending)
        return std::nullopt;
    if (auto* loopback = std::get_if<LoopbackLogin>(&*slot.pending))
        return loopback->server->actual_port();
    return std::nullopt;
}

// Checks the provider, client id and flow table first, so a refusal there leaves an earlier
// sign-in running. Past the cancel, a failure leaves the slot empty. The result returns as soon as
// the sign-in is stored; await_account_login does the waiting.
PlResult<PlAccountLoginResult> PalavoConfig::start_account_login(std::string const& provider_id) const
{
    auto kind = builtin_kind(provider_id);
    if (!kind)
        return std::unexpected(kind.error());
    auto deps = account::AccountDeps::process();
    auto client_id = account::client_id_for_provider(deps, *kind);
    if (!client_id)
        return std::unexpected(auth_error(client_id.error()));
    auto row = account::provider_oauth_config(*kind);
    if (!row)
        return std::unexpected(auth_error(row.error()));
    // A second start cancels the first.
    cancel(take_pending());
    auto id = std::string(llm::provider_kind::as_str(*kind));
    // Both flows report signed_in as false, since nothing has completed yet, and
    // client_id_configured as true, since the client id was resolved above.
    auto started = [&](std::string message, std::string url) {
        return PlAccountLoginResult { id, "started", std::move(message), std::move(url), false, true };
    };

    switch ((*row)->flow) {
    case account::LoginFlow::Loopback: {
        auto options = account::ServerOptions::make(deps, *kind, *client_id);
        if (!options)
            return std::unexpected(auth_error(options.error()));
        auto server = account::run_login_server(deps, std::move(*options));
        if (!server)
            return std::unexpected(auth_error(server.error()));
        auto url = (*server)->auth_url();
        {
            auto& slot = active_account_login();
            std::lock_guard lock(slot.mutex);
            slot.pending = LoopbackLogin { std::move(*server) };
        }
        log::info(log_target, "account sign-in started provider={} flow=loopback", id);
        return started("open the browser to finish sign-in", url);
    }
    case account::LoginFlow::DeviceCode: {
        auto config = account::DeviceAuthConfig::make(deps, *kind, *client_id);
        // Fifteen minutes, set in the configuration that travels with the code. It is separate
        // from the caller's limit in await_account_login, which runs its own timer.
        config.timeout = std::chrono::seconds(900);
        // Blocks the calling thread. The result has two layers, tested from the outside in: the
        // runtime failing to run the request, then the request itself failing.
        auto requested = runtime::ApplicationRuntime::global().block_on(account::request_device_code(deps, config));
        if (!requested)
            return std::unexpected(runtime_error(requested.error()));
        if (!*requested)
            return std::unexpected(auth_error(requested->error()));
        auto code = std::move(**requested);
        auto message = fmt::format("open the browser and approve access (code {} if asked)", code.user_code);
        auto url = code.verification_url;
        {
            auto& slot = active_account_login();
            std::lock_guard lock(slot.mutex);
            slot.pending = DeviceCodeLogin { std::move(config), std::move(code) };
        }
        log::info(log_target, "account sign-in started provider={} flow=device_code", id);
        return started(std::move(message), std::move(url));
    }
    case account::LoginFlow::PasteCode:
        break;
    }
    // The vendor's name without the wire qualifier: "Anthropic (Messages)" reads "Anthropic".
    auto name = llm::provider_kind::display_name(*kind);
    // Without a " (" find returns npos and substr keeps the whole name.
    name = name.substr(0, name.find(" ("));
    return std::unexpected(PlError::config(fmt::format("{} signs in by pasting a code; that UI is not wired yet", name)));
}

PlResult<PlAccountLoginResult> PalavoConfig::await_account_login(std::string const& provider_id, std::uint64_t timeout_seconds) const
{
    auto kind = builtin_kind(provider_id);
    if (!kind)
        return std::unexpected(kind.error());
    // The first wait consumes the sign-in, whatever its outcome.
    auto pending = take_pending();
    if (!pending)
        return account_login_result(*kind, "idle", "no sign-in in progress");
    // Zero becomes one second and anything above a day becomes 86400; the timeout texts quote this
    // clamped number, not the one passed in.
    auto limit_seconds = std::clamp<std::uint64_t>(timeout_seconds, 1, 24 * 3600);
    auto limit = std::chrono::seconds(limit_seconds);

    // Three states: empty means the limit passed, an engaged error means the sign-in failed, an
    // engaged success means it completed. The tests below check for empty before looking inside.
    std::optional<account::AuthResult<void>> outcome;
    std::string timeout_text;
    if (auto* loopback = std::get_if<LoopbackLogin>(&*pending)) {
        outcome = loopback->server->wait_for(limit);
        if (!outcome) {
            // The server has left the slot, so cancel_pending_account_login can't reach it; it has
            // to be stopped here.
            loopback->server->cancel();
            timeout_text = fmt::format("sign-in was not completed within {}s; the local login server was shut down", limit_seconds);
        }
    } else {
        auto& device = std::get<DeviceCodeLogin>(*pending);
        auto deps = account::AccountDeps::process();
        // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
        // frame and stay valid across suspensions.
        auto polled = runtime::ApplicationRuntime::global().block_on(
            [](account::AccountDeps deps, DeviceCodeLogin device, std::chrono::seconds limit)
                -> asio::awaitable<std::optional<account::AuthResult<void>>> {
                using namespace asio::experimental::awaitable_operators;
                asio::steady_timer timer(co_await asio::this_coro::executor, limit);
                // The login races the timer, and the one that finishes first cancels the other.
                // Index 0 is the login's result, success or error; index 1 means the limit passed.
                auto first = co_await (account::complete_device_code_login(deps, device.config, device.code)
                    || timer.async_wait(asio::use_awaitable));
                if (first.index() == 0)
                    co_return std::get<0>(std::move(first));
                co_return std::nullopt;
            }(deps, std::move(device), limit));
        if (!polled)
            return std::unexpected(runtime_error(polled.error()));
        outcome = std::move(*polled);
        if (!outcome)
            timeout_text = fmt::format("sign-in was not completed within {}s; device authorization abandoned", limit_seconds);
    }
    if (!outcome)
        return account_login_result(*kind, "timeout", timeout_text);
    if (!*outcome)
        return account_login_result(*kind, "failed", outcome->error().message());
    // Needed because the lane cache compares the settings file's time, which need not change when
    // tokens are stored. Timeouts and failures return earlier and leave the cache as it is.
    invalidate_runtime_snapshot_cache();
    auto status = account::account_status(account::AccountDeps::process(), *kind);
    return account_login_result(*kind, "signed_in", status.message);
}

void PalavoConfig::cancel_account_login() const { cancel_pending_account_login(); }

PlResult<void> PalavoConfig::sign_out_account(std::string const& provider_id) const
{
    auto kind = builtin_kind(provider_id);
    if (!kind)
        return std::unexpected(kind.error());
    // A pending sign-in stays in its slot. If clearing fails, the error returns before the cache
    // is invalidated.
    if (auto cleared = account::clear_account_tokens(account::AccountDeps::process(), *kind); !cleared)
        return std::unexpected(auth_error(cleared.error()));
    invalidate_runtime_snapshot_cache();
    return {};
}

} // namespace palavo::bridge
