/*
 * Carries delivery events from publishers to subscribers over one process-wide broadcast channel,
 * and keeps a registry of running turns by thread id so that a cancel can reach them. Registering
 * a turn hands back a handle with the receiving end of a cancel watch and a token, while the
 * registry keeps the sending end. A cancel flips the watch of each turn under the thread id but
 * leaves the entries in place; an entry goes when its handle finishes, by a call or in the
 * destructor. One mutex guards the turn map and the token counter.
 */
#include <palavo/agent_delivery/delivery_bus.h>

#include <algorithm>

namespace palavo::agent_delivery {

ipc::Broadcast<AgentDeliveryEvent>& sender()
{
    // Never destroyed: publishers and the forwarder may run until the process ends.
    static auto* channel = new ipc::Broadcast<AgentDeliveryEvent>(agent_delivery_capacity);
    return *channel;
}

void publish_agent_delivery_event(AgentDeliveryEvent event) { sender().send(std::move(event)); }

ipc::BroadcastReceiver<AgentDeliveryEvent> subscribe_agent_delivery() { return sender().subscribe(); }

// Holds a plain pointer to the registry, so the registry must outlive each handle that is still
// active.
AgentDeliveryTurnCancellation::AgentDeliveryTurnCancellation(AgentDeliveryTurnRegistry& registry,
    std::string thread_id, runtime::WatchReceiver<bool> cancel, std::uint64_t token)
    : m_registry(&registry)
    , m_thread_id(std::move(thread_id))
    , m_cancel(std::move(cancel))
    , m_token(token)
    , m_active(true)
{
}

// Takes the active flag away from the source, so at most one of the two handles removes the entry.
AgentDeliveryTurnCancellation::AgentDeliveryTurnCancellation(AgentDeliveryTurnCancellation&& other) noexcept
    : m_registry(other.m_registry)
    , m_thread_id(std::move(other.m_thread_id))
    , m_cancel(std::move(other.m_cancel))
    , m_token(other.m_token)
    , m_active(std::exchange(other.m_active, false))
{
}

AgentDeliveryTurnCancellation::~AgentDeliveryTurnCancellation() { finish(); }

// Tells whether the turn had been cancelled by the time it finished. A second call, or one on a
// moved-from handle, returns false even if a cancel came.
bool AgentDeliveryTurnCancellation::finish()
{
    if (!m_active)
        return false;
    m_active = false;
    return m_registry->finish(m_thread_id, m_token);
}

AgentDeliveryTurnCancellation AgentDeliveryTurnRegistry::register_turn(std::string const& thread_id)
{
    auto [cancel_sender, cancel_receiver] = runtime::make_watch<bool>(false);
    std::uint64_t token;
    {
        std::lock_guard lock(m_mutex);
        // The token tells apart turns that share a thread id, so finishing one leaves its siblings
        // registered.
        token = m_next_token++;
        m_turns[thread_id].push_back(Entry { std::move(cancel_sender), token });
    }
    return AgentDeliveryTurnCancellation(*this, thread_id, std::move(cancel_receiver), token);
}

// True means that at least one turn was registered and signalled, not that it has stopped.
bool AgentDeliveryTurnRegistry::cancel(std::string const& thread_id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_turns.find(thread_id);
    if (found == m_turns.end() || found->second.empty())
        return false;
    for (auto& entry : found->second)
        entry.cancel.send(true);
    return true;
}

std::size_t AgentDeliveryTurnRegistry::turn_count(std::string const& thread_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_turns.find(thread_id);
    return found == m_turns.end() ? 0 : found->second.size();
}

bool AgentDeliveryTurnRegistry::finish(std::string const& thread_id, std::uint64_t token)
{
    // The entry leaves the map under the lock and is destroyed (closing its
    // cell, waking its watchers) after it.
    std::optional<Entry> removed;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_turns.find(thread_id);
        if (found == m_turns.end())
            return false;
        auto& entries = found->second;
        auto it = std::ranges::find_if(entries, [&](Entry const& entry) { return entry.token == token; });
        if (it == entries.end())
            return false;
        removed.emplace(std::move(*it));
        entries.erase(it);
        // Dropping the key with its last entry keeps the map from growing with each thread id
        // seen.
        if (entries.empty())
            m_turns.erase(found);
    }
    // Once the entry is out of the map cancel() cannot reach it, so the value read here is final.
    return removed->cancel.borrow();
}

AgentDeliveryTurnRegistry& delivery_turn_registry()
{
    // Never destroyed, so a handle that finishes during process exit still finds its registry.
    static auto* registry = new AgentDeliveryTurnRegistry();
    return *registry;
}

AgentDeliveryTurnCancellation register_agent_delivery_turn(std::string const& thread_id)
{
    return delivery_turn_registry().register_turn(thread_id);
}

bool cancel_agent_delivery_turn(std::string const& thread_id) { return delivery_turn_registry().cancel(thread_id); }

} // namespace palavo::agent_delivery
