// A provider whose every stream starts and then says nothing: for the time
// limits that wait on a reply that never comes. It counts the streams it was
// asked for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <palavo/agent/testing/plain_provider.h>

namespace palavo::agent::testing {

class SilentProvider final : public PlainProvider {
public:
    boost::asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const&, std::vector<ToolDefinition> const&,
        StreamOptions const&) override
    {
        ++requests;
        // Only the receiver holds the channel, so it goes with the receiver and
        // never outlives the executor that made it.
        auto channel = std::make_shared<AgentEventChannel>(co_await boost::asio::this_coro::executor, agent_event_channel_capacity);
        co_return AgentEventReceiver(channel);
    }
    std::string name() const override { return "silent"; }

    int requests { 0 };
};

} // namespace palavo::agent::testing
