// What both wire providers are built from and answer alike: the endpoint,
// model and key (or the account that holds it), the timeouts, the shared
// services and the lane's reasoning effort; tool results and images in the
// neutral message form, each wire applying its own defaults when it sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/providers/provider_factory.h>
#include <palavo/llm/provider_registry.h>

namespace palavo::agent::providers {

class ConfiguredProvider : public AgentProvider {
public:
    Message build_tool_result(std::string const& call_id, std::vector<ContentBlock> content, bool is_error) const override;
    ContentBlock build_image_block(std::vector<std::uint8_t> data, std::string media_type) const override;
    std::optional<StreamTimeouts> stream_timeouts() const override;

    std::optional<llm::ReasoningEffort> reasoning_effort() const { return m_effort; }

protected:
    ConfiguredProvider() = default;

    // Fails with "Failed to create {vendor} agent HTTP client" when neither
    // the services nor the process defaults hold a client.
    Result<void> configure(std::string endpoint, std::string model, std::string key, ProviderTimeouts timeouts,
        ProviderServices services, std::string_view vendor);
    // The lane's key account (when it names one) and its reasoning effort.
    void take_lane_credential(config::RuntimeLlmLane const& lane);

    std::string m_endpoint;
    std::string m_model;
    std::string m_key;
    std::optional<std::string> m_key_account;
    ProviderTimeouts m_timeouts;
    ProviderServices m_services;
    std::optional<llm::ReasoningEffort> m_effort;
};

} // namespace palavo::agent::providers
