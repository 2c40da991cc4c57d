// Device-code sign-in: the vendor hands out a user code, the user approves in
// any browser, and the program polls until approval, refusal or expiry.
// xAI speaks the OAuth device authorization grant; every other kind speaks
// OpenAI's device-authorization variant (a user code, a poll that yields an
// authorization code with its PKCE verifier, then a code exchange).
//
//   auto config = DeviceAuthConfig::make(deps, ProviderKind::XaiResponses, client_id);
//   auto code = co_await request_device_code(deps, config);   // show code->user_code
//   auto done = co_await complete_device_code_login(deps, config, *code);
#pragma once

#include <palavo/account_auth/account_tokens.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace palavo::llm::account {

struct DeviceAuthConfig {
    std::string issuer;
    std::string client_id;
    std::chrono::seconds timeout { 900 };
    ProviderKind provider { ProviderKind::XaiResponses };

    static DeviceAuthConfig make(AccountDeps const& deps, ProviderKind kind, std::string client_id);
};

struct DeviceCode {
    std::string verification_url;
    std::string user_code;
    std::string device_code;
    std::uint64_t interval_secs { 0 };
};

// The shortest wait between two polls of either variant.
inline constexpr std::chrono::milliseconds min_poll_interval { 5000 };

// The issuer without trailing "/" followed by "/api/accounts".
std::string api_accounts_base(std::string_view issuer);

boost::asio::awaitable<AuthResult<DeviceCode>> request_device_code(AccountDeps deps, DeviceAuthConfig config);
// Polls, exchanges and stores the tokens. Waits go through `deps.sleep`; the
// caller bounds the whole wait.
boost::asio::awaitable<AuthResult<void>> complete_device_code_login(AccountDeps deps, DeviceAuthConfig config, DeviceCode code);

// The "interval" member of OpenAI's user-code reply: an unsigned integer or a
// string holding one (trimmed); absent reads as 0.
Result<std::uint64_t> deserialize_interval(std::string_view reply_json);

} // namespace palavo::llm::account
