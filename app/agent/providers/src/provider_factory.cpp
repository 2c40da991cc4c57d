/*
 * Picks the agent provider for a settings snapshot and holds the helpers the providers share for
 * keys, events and default services. The snapshot's assistive lane is first asked for a reason it
 * cannot serve; then its timeouts are read and its wire family decides which `from_lane` builds
 * the provider. Services the caller left empty come from one process-wide set, built on first use.
 * The availability checks can also be asked on their own: an empty optional means nothing stands
 * in the way.
 */
#include <palavo/agent/providers/provider_factory.h>

#include "provider_common.h"

#include <palavo/agent/providers/anthropic_provider.h>
#include <palavo/agent/providers/openai_provider.h>
#include <palavo/agent/tools/prompt_sections.h>
#include <palavo/ai_formatting/account_access.h>
#include <palavo/ai_formatting/formatting_lane.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/base/log.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace palavo::agent::providers {

namespace asio = boost::asio;

namespace detail {

bool holds_image_bytes(content_block::Image const& image, std::string_view what)
{
    if (!image.data.empty())
        return true;
    log::warn(log_target, "Skipping {} with no bytes (likely restored from history)", what);
    return false;
}

asio::awaitable<std::string> request_key(std::optional<std::string> account, std::string configured)
{
    // An account that is set but empty counts as no account, so the credential lookup is skipped.
    if (!account || account->empty())
        co_return configured;
    // Only references cross `on_blocking_pool`: GCC 12's coroutines destroy a
    // captured or returned string there twice.
    std::optional<std::string> key;
    // The lambda writes into locals of this coroutine's frame. They outlive the read because the
    // frame stays suspended until the `co_await` below finishes; the returned bool carries no
    // information.
    auto read = [&key, &account] {
        key = config::runtime_key(*account);
        return true;
    };
    co_await llm::client::on_blocking_pool(read);
    if (key)
        co_return std::move(*key);
    co_return configured;
}

asio::awaitable<bool> send_event(AgentEventChannel& channel, std::optional<AgentEvent>& event)
{
    boost::system::error_code ok;
    // `as_tuple` turns a closed channel into an error value instead of an exception, which is what
    // lets the function answer false.
    auto [ec] = co_await channel.async_send(ok, std::move(event), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> send_end(AgentEventChannel& channel)
{
    std::optional<AgentEvent> end;
    co_await send_event(channel, end);
}

Result<ProviderServices> with_default_services(ProviderServices services, std::string_view vendor)
{
    // Fetched even when the caller supplied every service, so the first call also builds the
    // process defaults.
    auto const& defaults = default_provider_services();
    if (!services.client)
        services.client = defaults.client;
    if (!services.assets)
        services.assets = defaults.assets;
    if (!services.accounts)
        services.accounts = defaults.accounts;
    // Tested after the fill-in, so it fails only when neither the caller nor the defaults have a
    // client.
    if (!services.client)
        return err(ErrorKind::unavailable, "Failed to create {} agent HTTP client", vendor);
    return services;
}

} // namespace detail

ProviderServices const& default_provider_services()
{
    // A function-local static: the initialiser runs once, also under concurrent first calls, and
    // every later caller shares the same client, accounts and assets. A client that came out empty
    // therefore stays empty for the life of the process.
    static ProviderServices const services = [] {
        llm::client::HttpClientOptions options;
        // A turn of the agent may stream for a long time; each request also
        // carries its own total timeout.
        options.total_timeout = std::chrono::seconds(3600);
        ProviderServices out;
        out.client = llm::client::HttpClient::create(options);
        out.accounts = llm::signed_in_account_access();
        out.assets = std::make_shared<AgentAssetStore const>();
        return out;
    }();
    return services;
}

ProviderTimeouts provider_timeouts(config::RuntimeSettingsSnapshot const& snapshot)
{
    return { snapshot.formatter.attempt_timeout, snapshot.formatter.inter_chunk_timeout };
}

// Fractions are cut off, not rounded: 1500 ms becomes 1 and 900 ms becomes 0. Negative durations
// are raised to 0 before the cast, since -2 as an unsigned 64-bit value would be an enormous
// timeout.
StreamTimeouts whole_seconds(ProviderTimeouts const& timeouts)
{
    return { static_cast<std::uint64_t>(std::max<std::int64_t>(0, detail::whole_seconds(timeouts.initial))),
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, detail::whole_seconds(timeouts.inter_chunk))) };
}

Result<std::unique_ptr<AgentProvider>> create_agent_provider(config::RuntimeSettingsSnapshot const& snapshot)
{
    return create_agent_provider(snapshot, default_provider_services());
}

Result<std::unique_ptr<AgentProvider>> create_agent_provider(config::RuntimeSettingsSnapshot const& snapshot,
    ProviderServices const& services)
{
    auto const& lane = snapshot.assistive_lane;
    // Refused before any provider is built, with the lane's own reason as the error text.
    if (auto reason = lane.request_unavailable_reason())
        return err(ErrorKind::unavailable, "{}", *reason);
    auto timeouts = provider_timeouts(snapshot);
    // Only the Anthropic wire family is singled out; every other value goes to the OpenAI
    // provider, so a new family lands there unless it gets a branch here.
    if (lane.provider.wire == llm::WireFamily::AnthropicMessages) {
        auto provider = TRY(AnthropicProvider::from_lane(lane, timeouts, services));
        return std::unique_ptr<AgentProvider>(std::move(provider));
    }
    auto provider = TRY(OpenAiProvider::from_lane(lane, timeouts, services));
    return std::unique_ptr<AgentProvider>(std::move(provider));
}

StreamOptions agent_stream_options(config::RuntimeSettingsSnapshot const& snapshot, std::int32_t max_output_tokens,
    bool use_sealed_prompt)
{
    StreamOptions options;
    options.model = snapshot.assistive_lane.model;
    options.instructions = compose_agent_system_prompt(use_sealed_prompt, snapshot.formatter.assistive_prompt.composed_content);
    // Zero or a negative limit means "not set" and leaves the default of `StreamOptions`; the test
    // also keeps the cast to unsigned from wrapping.
    if (max_output_tokens > 0)
        options.max_output_tokens = static_cast<std::uint32_t>(max_output_tokens);
    return options;
}

std::string compose_agent_system_prompt(bool use_sealed_prompt, std::string_view prompt)
{
    // The flag alone decides: an empty `prompt` is still used when it is set, and a filled one is
    // ignored when it is not. The three tool sections follow either base, each after a blank line.
    auto const base = use_sealed_prompt ? prompt : builtin_agent_prompt;
    return fmt::format("{}\n\n{}\n\n{}\n\n{}", base, tools::workspace_prompt_section(), tools::review_doctrine_prompt_section(),
        tools::responses_api_prompt_section());
}

std::optional<std::string> assistive_unavailable_reason(config::RuntimeLlmLane const& lane)
{
    return lane.request_unavailable_reason();
}

std::optional<std::string> max_unavailable_reason(config::RuntimeSettingsSnapshot const& snapshot)
{
    if (auto reason = assistive_unavailable_reason(snapshot.assistive_lane))
        return fmt::format("Vez uses the Agent model. {}", *reason);
    return std::nullopt;
}

// Each policy depends on a different part of the snapshot: Correction and Smart on text
// formatting, Vez on the assistive lane. Off always gives a reason, so an empty result means
// formatting can run.
std::optional<std::string> formatting_unavailable_reason(config::RuntimeSettingsSnapshot const& snapshot)
{
    switch (snapshot.formatting_policy) {
    case config::FormattingPolicy::Off:
        return std::string("Formatting is off");
    case config::FormattingPolicy::Correction:
    case config::FormattingPolicy::Smart:
        return llm::text_formatting_unavailable_reason(snapshot);
    case config::FormattingPolicy::Vez:
        return max_unavailable_reason(snapshot);
    }
    return std::nullopt;
}

// Tool output goes back to the model as a message of the user role, tied to its request by
// `call_id`.
Message user_tool_result(std::string const& call_id, std::vector<ContentBlock> content, bool is_error)
{
    return Message::create(Role::User, { ContentBlock::tool_result(call_id, std::move(content), is_error) });
}

ContentBlock image_block(std::vector<std::uint8_t> data, std::string media_type)
{
    return ContentBlock::image(std::move(data), std::move(media_type));
}

Message ConfiguredProvider::build_tool_result(std::string const& call_id, std::vector<ContentBlock> content, bool is_error) const
{
    return user_tool_result(call_id, std::move(content), is_error);
}

ContentBlock ConfiguredProvider::build_image_block(std::vector<std::uint8_t> data, std::string media_type) const
{
    return image_block(std::move(data), std::move(media_type));
}

std::optional<StreamTimeouts> ConfiguredProvider::stream_timeouts() const { return whole_seconds(m_timeouts); }

Result<void> ConfiguredProvider::configure(std::string endpoint, std::string model, std::string key, ProviderTimeouts timeouts,
    ProviderServices services, std::string_view vendor)
{
    // Comes first because it is the only step that can fail: on an error `TRY` returns before any
    // member has changed.
    m_services = TRY(detail::with_default_services(std::move(services), vendor));
    m_endpoint = std::move(endpoint);
    m_model = std::move(model);
    m_key = std::move(key);
    m_timeouts = timeouts;
    return {};
}

void ConfiguredProvider::take_lane_credential(config::RuntimeLlmLane const& lane)
{
    // A lane without an account leaves `m_key_account` as it was, while the effort below is
    // overwritten each time.
    if (!lane.credential.key_account.empty())
        m_key_account = lane.credential.key_account;
    m_effort = lane.reasoning;
}

} // namespace palavo::agent::providers
