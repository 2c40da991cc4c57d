/*
 * Wires an AccountWorld so that account code runs on its fake store, environment, settings and
 * clock. The callbacks in deps capture this and read the members at call time, so a test can
 * change env, settings_ids or now between calls, and the world must outlive any work that uses
 * deps.
 */
#include "account_fixture.h"

#include <palavo/base/crypto.h>
#include <palavo/config/testing/memory_keychain.h>

#include <algorithm>

namespace palavo::llm::account::testing {

std::string make_jwt(std::string const& payload_json)
{
    // Converts to unpadded base64url, the encoding JWT parts use: "{}" encodes to "e30=" and
    // becomes "e30".
    auto url = [](std::string text) {
        text = base64_encode(text);
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        std::replace(text.begin(), text.end(), '+', '-');
        std::replace(text.begin(), text.end(), '/', '_');
        return text;
    };
    return url(R"({"alg":"none"})") + "." + url(payload_json) + ".sig";
}

AccountWorld::AccountWorld()
{
    log_lines();
    keychain = config::test_support::memory_keychain(store);
    deps.keychain = keychain.get();
    deps.env = [this](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end())
            return std::nullopt;
        return found->second;
    };
    deps.settings_client_id = [this](ProviderOAuthConfig const& row) -> std::optional<std::string> {
        auto found = settings_ids.find(std::string(row.client_id_setting));
        if (found == settings_ids.end())
            return std::nullopt;
        return found->second;
    };
    deps.now_unix = [this] { return now.load(); };
}

std::optional<std::string> AccountWorld::stored(std::string_view account) const
{
    // Reads the raw store item rather than asking the keychain service, so a test sees what was
    // really written. A missing item, an undecodable bundle and an absent account all give
    // nullopt.
    auto value = store->value("com.tamberlin.palavo.test", config::keychain_bundle_account);
    if (!value)
        return std::nullopt;
    auto bundle = config::decode_bundle_value(*value);
    if (!bundle)
        return std::nullopt;
    return bundle->key_of(account);
}

void AccountWorld::set_issuer(ProviderKind kind)
{
    // The kind must have an OAuth config row; the result is not checked.
    auto row = provider_oauth_config(kind);
    env[std::string((*row)->issuer_env)] = issuer.url("");
}

} // namespace palavo::llm::account::testing
