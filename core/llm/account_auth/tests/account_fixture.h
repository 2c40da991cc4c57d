// Account tests: a credential bundle on an in-memory store, an injected
// environment and clocks, a fake OAuth issuer on loopback, and a log capture
// for secret checks.
#pragma once

#include <palavo/testing/log_capture.h>

#include <palavo/account_auth/account_tokens.h>
#include <palavo/base/log.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/run_awaitable.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palavo::llm::account::testing {

template<typename T>
T run(boost::asio::awaitable<T> task)
{
    return palavo::testing::run_awaitable(std::move(task));
}

// The program's log capture, installed at debug level on first use.
inline palavo::testing::LogCapture& log_lines() { return *palavo::testing::log_capture("debug"); }

// A JWT with the given JSON payload (signature part is a placeholder).
std::string make_jwt(std::string const& payload_json);

struct AccountWorld {
    AccountWorld();

    std::shared_ptr<config::MemoryCredentialStore> store = std::make_shared<config::MemoryCredentialStore>();
    std::unique_ptr<config::KeychainBundleService> keychain;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> settings_ids;
    std::atomic<std::int64_t> now { 1'800'000'000 };
    palavo::testing::LoopbackHttpServer issuer;
    AccountDeps deps;

    std::size_t store_reads() const { return store->calls(config::MemoryCredentialStore::Operation::Get); }
    // The stored secret of a token account, if any.
    std::optional<std::string> stored(std::string_view account) const;
    void set_issuer(ProviderKind kind);
};

} // namespace palavo::llm::account::testing
