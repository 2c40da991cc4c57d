/*
 * Answers each stream call with the next reply from a queue and records what was asked. script and
 * fail_start append to the same queue, so the order of those calls is the order of the answers.
 * One mutex guards the queue, the records and the chain id, and it is released before the first
 * suspension, so no coroutine waits while holding it.
 */
#include <palavo/agent/testing/scripted_provider.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace palavo::agent::testing {

namespace asio = boost::asio;

void ScriptedProvider::script(std::vector<AgentEvent> events)
{
    std::lock_guard lock(m_mutex);
    m_replies.push_back({ std::move(events), std::nullopt });
}

void ScriptedProvider::fail_start(std::string message)
{
    std::lock_guard lock(m_mutex);
    // The failure text being set, not the empty event list, is what marks a failed start; a script
    // without events is a stream that ends at once.
    m_replies.push_back({ {}, std::move(message) });
}

void ScriptedProvider::set_chain_id(std::optional<std::string> id)
{
    std::lock_guard lock(m_mutex);
    m_chain_id = std::move(id);
}

std::vector<ScriptedProvider::Request> ScriptedProvider::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::optional<std::string>> ScriptedProvider::restored_chains() const
{
    std::lock_guard lock(m_mutex);
    return m_restored;
}

asio::awaitable<Result<AgentEventReceiver>> ScriptedProvider::stream(std::vector<Message> const& history,
    std::vector<ToolDefinition> const& tools, StreamOptions const& options)
{
    // Declared outside the locked block so the reply can be used after the lock is gone.
    Reply reply;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the queue is looked at, so starts that fail or find no reply count as
        // requests too.
        m_requests.push_back({ history, tools, options, std::chrono::steady_clock::now() });
        if (m_replies.empty())
            co_return err("no scripted reply");
        reply = std::move(m_replies.front());
        m_replies.pop_front();
    }
    if (reply.failure)
        co_return err("{}", *reply.failure);
    // Events are sent from a coroutine of their own because the channel has a bounded capacity: a
    // long script sent from here would wait for a reader who gets the receiver only when this
    // returns.
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<AgentEventChannel>(executor, agent_event_channel_capacity);
    asio::co_spawn(
        executor,
        [channel, events = std::move(reply.events)]() mutable -> asio::awaitable<void> {
            boost::system::error_code const no_error;
            for (auto& event : events) {
                // as_tuple delivers the error as a value, so a closed channel ends the sender
                // quietly instead of throwing.
                auto [ec] = co_await channel->async_send(no_error, std::move(event), asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
            }
            // An empty optional tells the receiver that the stream is over.
            co_await channel->async_send(no_error, std::nullopt, asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    co_return AgentEventReceiver(std::move(channel));
}

asio::awaitable<std::optional<std::string>> ScriptedProvider::response_chain_id()
{
    std::lock_guard lock(m_mutex);
    co_return m_chain_id;
}

asio::awaitable<void> ScriptedProvider::restore_response_chain(std::optional<std::string> chain_id)
{
    std::lock_guard lock(m_mutex);
    // The copy is recorded before the argument is moved away; the other order would record a
    // moved-from value.
    m_restored.push_back(chain_id);
    m_chain_id = std::move(chain_id);
    co_return;
}

} // namespace palavo::agent::testing
