// Where a held tool call meets the user's answer. A session's approval
// callback registers the call with `begin` and waits on what it returns; the
// user interface lists the pending calls of a thread, answers one by its exact
// identity (optionally remembering an always-allow grant) and cancels a
// thread's calls when its turn is cancelled. A change counter tells listeners
// to refresh. One broker serves the whole process (`ApprovalBroker::shared`).
//
//   auto answer = broker.begin(request);     // registered now
//   bool approved = co_await std::move(answer);
//   ...elsewhere: broker.resolve(session, thread, call, true, false);
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/tool_registry.h>

namespace palavo::agent {

struct ApprovalKey {
    std::string session_id;
    std::string thread_id;
    std::string call_id;
    auto operator<=>(ApprovalKey const&) const = default;
};

class ApprovalBroker {
public:
    // An empty broker with counter 0. Copies share the broker.
    ApprovalBroker();

    // The process-wide broker of the agent surfaces.
    static ApprovalBroker& shared();
    // Whether both are the same broker (a copy is).
    bool operator==(ApprovalBroker const& other) const { return m_state == other.m_state; }

    // Registers the request at once and returns the wait for its answer: true
    // when approved; false when rejected, cancelled, or when the same call is
    // already pending (that registration stays). Finishing or dropping the
    // wait removes this registration (never a newer one of the same call).
    // Each registration's card has an identity of its own: a call id this
    // broker issued before (a model reusing the id of a dropped call) is
    // listed as "{call id}#{n}", and only that identity answers it.
    boost::asio::awaitable<bool> begin(ToolApprovalRequest request) const;
    // True when the exact call was pending and its waiter received the answer.
    // Approved and remembered calls persist an allow rule first (an MCP tool
    // also a grant); when that fails the call is still approved, once.
    bool resolve(std::string_view session_id, std::string_view thread_id, std::string_view call_id, bool approved,
        bool remember) const;
    // Sorted by session id, then call id.
    std::vector<ToolApprovalRequest> pending_for_thread(std::string_view thread_id) const;
    // Every waiter of the thread answers false.
    void cancel_thread(std::string_view thread_id) const;

    // The change counter: grows with every registration and removal.
    std::uint64_t changes() const;

    struct State;
    // A listener of the change counter.
    class ChangeReceiver {
    public:
        explicit ChangeReceiver(std::shared_ptr<State> state);
        ChangeReceiver(ChangeReceiver&&) noexcept;
        ChangeReceiver& operator=(ChangeReceiver&&) noexcept;
        ~ChangeReceiver();
        // The counter once it differs from the value this receiver saw last;
        // the first call completes at once.
        boost::asio::awaitable<std::uint64_t> changed();

        struct Subscription;

    private:
        std::shared_ptr<State> m_state;
        std::shared_ptr<Subscription> m_subscription;
    };
    ChangeReceiver subscribe_changes() const;

private:
    std::shared_ptr<State> m_state;
};

} // namespace palavo::agent
