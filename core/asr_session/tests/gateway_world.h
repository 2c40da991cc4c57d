// A scripted gateway on 127.0.0.1 and the transport options that reach it,
// for the transport and session tests.
#pragma once

#include <palavo/asr_session/cloud/gateway.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/testing/memory_keychain.h>
#include <palavo/llm_client/endpoint.h>
#include <palavo/speech/speech.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

namespace palavo::asr_session::test {

using palavo::testing::LoopbackHttpServer;
using palavo::testing::Reply;
using palavo::testing::WebSocketScript;
using Action = WebSocketScript::Action;
using Message = WebSocketScript::Message;

// Every name is 127.0.0.1.
struct LoopbackResolver final : llm::client::HostResolver {
    // Ignores both arguments. The URL keeps its real host name, so the rules that depend on the
    // host still apply while the connection stays on this machine.
    Result<std::vector<llm::client::IpAddress>> resolve(std::string const&, std::uint16_t) override
    {
        return std::vector<llm::client::IpAddress> { *llm::client::IpAddress::parse("127.0.0.1") };
    }
};

// Gives an empty string for frames that are not text, for broken JSON and for a missing or
// non-string type, so scripts can compare the result without checks.
inline std::string type_of(Message const& message)
{
    if (message.kind != Message::Kind::text)
        return {};
    // With exceptions turned off, a parse error gives a discarded value, which is not an object
    // and so falls through to the empty string.
    auto parsed = nlohmann::json::parse(message.payload, nullptr, false);
    return parsed.is_object() && parsed.contains("type") && parsed["type"].is_string() ? parsed["type"].get<std::string>() : "";
}

inline std::string field_of(Message const& message, std::string const& key)
{
    auto parsed = nlohmann::json::parse(message.payload, nullptr, false);
    return parsed.is_object() && parsed.contains(key) && parsed[key].is_string() ? parsed[key].get<std::string>() : "";
}

// Must outlive the transports it makes: they share speech, which holds a bare pointer to the
// keychain owned here. Declare the world before the transport in a test.
struct GatewayWorld {
    explicit GatewayWorld(bool tls = false, std::vector<std::string> names = { "gateway.test", "api.x.ai", "api.openai.com" })
        : server(LoopbackHttpServer::Options { .tls = tls, .extra_names = std::move(names) })
    {
        // Captures from debug level up, so the key check in the destructor covers detailed lines
        // too.
        palavo::testing::log_capture("debug");
        keychain = config::test_support::memory_keychain(store);
        auto deps = std::make_shared<llm::speech::SpeechDeps>();
        deps->accounts.keychain = keychain.get();
        // Lookups in the environment find nothing, so a real key on the developer's machine cannot
        // change a result.
        deps->accounts.env = [](std::string_view) { return std::optional<std::string>(); };
        deps->accounts.settings_client_id = [](auto const&) { return std::optional<std::string>(); };
        deps->env = deps->accounts.env;
        speech = deps;
    }
    // Every test that uses a world also checks that neither key reached the log. The check knows
    // just these two strings, so a test with another key has to add it here.
    ~GatewayWorld()
    {
        auto const text = palavo::testing::log_capture()->text();
        for (auto const* secret : { "gw-SECRET-KEY-123", "xai-SECRET-KEY-456" })
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }

    std::string ws_url(std::string_view path = "/live") const
    {
        // The literal loopback address may be used with ws and without a key.
        return fmt::format("ws://127.0.0.1:{}{}", server.port(), path);
    }

    // The options that reach the server whatever the URL names.
    GatewayTransportOptions options(bool trust = true) const
    {
        GatewayTransportOptions out;
        out.resolver = std::make_shared<LoopbackResolver>();
        out.connect_port = server.port();
        // With trust false the CA is withheld, and the server's certificate then fails the check.
        if (trust && !server.ca_file().empty())
            out.extra_ca_file = server.ca_file();
        out.speech = speech;
        return out;
    }

    std::unique_ptr<GatewayWebSocketTransport> transport(std::string_view endpoint, std::string_view credential = "",
        CloudSessionLimits limits = {}, bool trust = true) const
    {
        auto connection = GatewayConnection::make(endpoint, credential);
        // Records a failure but does not stop, and the next line reads the connection, so the
        // endpoint and credential must be ones that make accepts.
        EXPECT_TRUE(connection) << endpoint;
        auto made = GatewayWebSocketTransport::create(*connection, limits, options(trust));
        EXPECT_TRUE(made);
        return std::move(*made);
    }

    LoopbackHttpServer server;
    std::shared_ptr<config::MemoryCredentialStore> store = std::make_shared<config::MemoryCredentialStore>();
    // Declared after the store it was built on, so it is destroyed before it.
    std::unique_ptr<config::KeychainBundleService> keychain;
    std::shared_ptr<llm::speech::SpeechDeps const> speech;
};

// Everything the transport reports until the worker is done.
struct Collected {
    std::vector<GatewayEvent> events;
    std::optional<AsrSessionError> failure;
    // Stays false when collect ran out of time before the worker was done.
    bool closed { false };
};

// Takes signals off the transport until the closing one comes or the time is up. Running out of
// time is not reported as an error, so a test that cares checks closed.
inline Collected collect(GatewayWebSocketTransport& transport, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    Collected out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto signal = transport.poll();
        // An empty poll means nothing is waiting yet, not that the worker is done.
        if (!signal) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (auto* event = std::get_if<GatewayEvent>(&*signal))
            out.events.push_back(std::move(*event));
        else if (auto* code = std::get_if<AsrSessionError>(&*signal))
            out.failure = *code;
        else {
            // Neither an event nor a code: the signal that ends the stream. A failure does not
            // stop the loop, because this one still follows it.
            out.closed = true;
            break;
        }
    }
    return out;
}

// 16-bit PCM bytes of `samples` samples.
inline std::string pcm_bytes(std::size_t samples, std::uint8_t fill = 1) { return std::string(samples * 2, static_cast<char>(fill)); }

} // namespace palavo::asr_session::test
