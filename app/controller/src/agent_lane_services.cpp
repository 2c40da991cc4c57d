/*
 * Backs the agent lane's service interface with the process's real agent session, thread store and
 * delivery bus. A lane first gets its runtime parts, where the session writes UI events into the
 * same channel that the lane reads. It then registers each turn, publishes the turn's events and
 * hands the finished thread over for delivery. The thread store is opened on first use and kept
 * under one mutex, which the history readers share. Delivery and turn registration go through
 * their own entry points and do not touch that mutex.
 */
#include <palavo/controller/agent_lane_services.h>

#include <palavo/agent/agent_session.h>
#include <palavo/agent/message_json.h>
#include <palavo/agent/providers/provider_factory.h>
#include <palavo/agent/registry/configured_registry.h>
#include <palavo/agent/thread.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_store.h>
#include <palavo/agent_delivery/delivery_bus.h>
#include <palavo/config/runtime/install_lease.h>
#include <palavo/config_snapshot/runtime_snapshot.h>

#include <mutex>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::size_t ui_channel_capacity = 256;

// Adapts a shared AgentSession to the lane's interface by forwarding calls, so the lane can depend
// on LaneSession alone. It shares ownership, which keeps the session alive for as long as a caller
// holds the adapter.
class SessionLane final : public LaneSession {
public:
    explicit SessionLane(std::shared_ptr<agent::AgentSession> session)
        : m_session(std::move(session))
    {
    }
    std::vector<agent::Message> messages() const override { return m_session->messages(); }
    std::optional<std::string> thread_id() const override { return m_session->thread_id(); }
    void restore_messages(std::vector<agent::Message> messages) override { m_session->restore_messages(std::move(messages)); }
    void bind_execution_thread(std::string thread_id) override { m_session->bind_execution_thread(std::move(thread_id)); }
    std::optional<std::string> response_snapshot() const override { return m_session->thread_id(); }
    // The history goes back; the provider's chain starts over from it.
    void restore_after_user_stop(std::vector<agent::Message> messages, std::optional<std::string>) override
    {
        m_session->restore_messages(std::move(messages));
    }
    asio::awaitable<Result<void>> send(std::string text, agent::StreamOptions options) override
    {
        // Voice turns carry text only, so the session's image argument is filled with an empty
        // list.
        std::vector<agent::ImageAttachment> no_images;
        co_return co_await m_session->send(std::move(text), std::move(no_images), std::move(options));
    }

private:
    std::shared_ptr<agent::AgentSession> m_session;
};

class ProcessAgentLaneServices final : public AgentLaneServices {
public:
    explicit ProcessAgentLaneServices(runtime::RuntimeHandle runtime)
        : m_runtime(std::move(runtime))
    {
    }

    // The provider comes first because it is the step that reports failure; an error returns
    // before a registry, channel or session exists. The id generated here is a fallback: the lane
    // uses it when neither its durable thread nor the session supplies one.
    Result<LaneRuntimeParts> initialize_agent_runtime(config::RuntimeSettingsSnapshot const& snapshot) override
    {
        auto provider = agent::providers::create_agent_provider(snapshot);
        if (!provider)
            return std::unexpected(std::move(provider.error()).context("Failed to create default agent provider"));
        auto registry = std::make_shared<agent::ToolRegistry const>(agent::tools::configured_registry());
        auto events = std::make_shared<agent::AgentUiChannel>(m_runtime.executor(), ui_channel_capacity);
        // The channel is copied into the session here and moved into the parts below, so both ends
        // refer to the same object. Moving it at this point would leave the lane with a null
        // channel to read from.
        auto session = std::make_shared<agent::AgentSession>(std::shared_ptr<agent::AgentProvider>(std::move(*provider)), registry, events);
        LaneRuntimeParts parts;
        parts.session = std::make_shared<SessionLane>(std::move(session));
        parts.events = std::move(events);
        parts.thread_id = agent::ThreadStore::generate_id();
        parts.provider = snapshot.assistive_lane.provider_display_name();
        parts.model = snapshot.assistive_lane.model;
        return parts;
    }

    // Safe to call repeatedly: once a store exists, later calls return success without creating
    // another. A failed creation leaves the optional empty, so the next call tries again.
    Result<void> open_thread_store() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_store)
            m_store = TRY(agent::ThreadStore::create());
        return {};
    }

    Result<std::vector<agent::ThreadSummary>> thread_index() override
    {
        // This call takes and releases the mutex itself, so it has to come before the lock below.
        // std::mutex is not recursive, and calling it with the lock held would be undefined
        // behaviour.
        TRY(open_thread_store());
        std::lock_guard lock(m_mutex);
        auto index = TRY(agent::ThreadIndex::load_or_create(m_store->threads_dir()));
        return index.list();
    }

    // Separates three outcomes: an error when the store or thread cannot be read, an empty
    // optional when the thread has no file yet, and a message list otherwise. A thread that was
    // named but not yet saved is therefore no failure.
    Result<std::optional<std::vector<agent::Message>>> load_thread_messages(std::string const& thread_id) override
    {
        TRY(open_thread_store());
        std::lock_guard lock(m_mutex);
        auto path = TRY(m_store->thread_path(thread_id));
        std::error_code ignored;
        // The link itself is examined, not its destination, so a dangling link counts as present
        // and goes on to load_thread instead of passing for a thread without history.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ignored)))
            return std::optional<std::vector<agent::Message>> {};
        auto thread = TRY(m_store->load_thread(thread_id));
        std::vector<agent::Message> messages;
        messages.reserve(thread.messages.size());
        for (auto const& stored : thread.messages)
            messages.push_back(stored.to_message());
        return std::optional(std::move(messages));
    }

    Result<void> deliver(agent::ThreadDeliveryRequest const& request) override
    {
        auto gateway = TRY(agent::ThreadDeliveryGateway::create());
        TRY(gateway.deliver(request));
        return {};
    }

    LaneTurn register_turn(std::string const& thread_id) override
    {
        // Shared ownership lets the finish closure be copied while all copies refer to one
        // registration, which lives until the last of them is gone.
        auto handle = std::make_shared<agent_delivery::AgentDeliveryTurnCancellation>(agent_delivery::register_agent_delivery_turn(thread_id));
        return LaneTurn { handle->cancel_receiver(), [handle] { (void)handle->finish(); } };
    }

    // The bus gets the event alone; TurnStarted and Cancelled carry the thread id inside
    // themselves.
    void publish(std::string const&, AgentDeliveryEvent event) override { agent_delivery::publish_agent_delivery_event(std::move(event)); }

    Result<std::shared_ptr<void>> acquire_turn_lease() override
    {
        auto lease = TRY(config::acquire_agent_turn_lease());
        // Erasing the type to void keeps the real destructor, because the shared pointer remembers
        // how to destroy what it was made with. The lease object lives until the caller drops the
        // last copy.
        return std::shared_ptr<void>(std::make_shared<config::AgentTurnLease>(std::move(lease)));
    }

private:
    runtime::RuntimeHandle m_runtime;
    std::mutex m_mutex;
    std::optional<agent::ThreadStore> m_store;
};

} // namespace

std::shared_ptr<AgentLaneServices> make_process_agent_lane_services(runtime::RuntimeHandle runtime)
{
    return std::make_shared<ProcessAgentLaneServices>(std::move(runtime));
}

} // namespace palavo::controller
