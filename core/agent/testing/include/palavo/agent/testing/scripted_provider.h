// A provider that answers each `stream` with the next scripted reply: a list
// of events delivered in that exact order, or a start failure. It records
// what it was asked, so tests can check the history, the tools and the
// options of every request.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <palavo/agent/testing/plain_provider.h>

namespace palavo::agent::testing {

class ScriptedProvider final : public PlainProvider {
public:
    struct Request {
        std::vector<Message> history;
        std::vector<ToolDefinition> tools;
        StreamOptions options;
        std::chrono::steady_clock::time_point at;
    };

    explicit ScriptedProvider(std::string name = "scripted")
        : m_name(std::move(name))
    {
    }

    // The next reply: these events, then the end of the stream.
    void script(std::vector<AgentEvent> events);
    // The next `stream` fails with this message.
    void fail_start(std::string message);
    // The chain id `response_chain_id` reports.
    void set_chain_id(std::optional<std::string> id);

    std::vector<Request> requests() const;
    // Every argument of `restore_response_chain`, in order.
    std::vector<std::optional<std::string>> restored_chains() const;

    boost::asio::awaitable<Result<AgentEventReceiver>> stream(std::vector<Message> const& history,
        std::vector<ToolDefinition> const& tools, StreamOptions const& options) override;
    std::string name() const override { return m_name; }
    boost::asio::awaitable<std::optional<std::string>> response_chain_id() override;
    boost::asio::awaitable<void> restore_response_chain(std::optional<std::string> chain_id) override;

private:
    struct Reply {
        std::vector<AgentEvent> events;
        std::optional<std::string> failure;
    };
    mutable std::mutex m_mutex;
    std::string m_name;
    std::deque<Reply> m_replies;
    std::vector<Request> m_requests;
    std::vector<std::optional<std::string>> m_restored;
    std::optional<std::string> m_chain_id;
};

} // namespace palavo::agent::testing
