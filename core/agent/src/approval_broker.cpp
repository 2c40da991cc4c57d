#include <palavo/agent/approval_broker.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/agent/permission_policy.h>
#include <palavo/base/log.h>

namespace palavo::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::agent::approvals";

// The one-shot answer. Its identity is the registration token: a newer
// registration of the same call has another channel.
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
// A wake-up for one change listener; one slot, so bursts coalesce.
using ChangeSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Entry {
    // The call as its card shows it: `call_id` is this registration's own.
    ToolApprovalRequest request;
    // The call as the model named it.
    ApprovalKey model_key;
    std::shared_ptr<AnswerChannel> answer;
};

} // namespace

struct ApprovalBroker::ChangeReceiver::Subscription {
    ChangeSignal signal { asio::system_executor(), 1 };
    std::optional<std::uint64_t> seen;
};

struct ApprovalBroker::State {
    mutable std::mutex mutex;
    // By the card's identity.
    std::map<ApprovalKey, Entry> pending;
    // Every card identity ever issued. A model may reuse a call id once its
    // earlier call was dropped; the later registration's card then gets an
    // id of its own, so an answer to the old card can never reach the new
    // call. Grows with held calls only, which come at the pace of the user's
    // answers.
    std::set<ApprovalKey> issued;
    std::uint64_t counter { 0 };
    std::vector<std::weak_ptr<ChangeReceiver::Subscription>> listeners;

    // Called with the mutex held; the returned listeners are woken after it is released.
    std::vector<std::shared_ptr<ChangeReceiver::Subscription>> bump()
    {
        ++counter;
        std::vector<std::shared_ptr<ChangeReceiver::Subscription>> live;
        std::erase_if(listeners, [&](auto const& weak) {
            auto strong = weak.lock();
            if (strong)
                live.push_back(std::move(strong));
            return !strong;
        });
        return live;
    }

    static void wake(std::vector<std::shared_ptr<ChangeReceiver::Subscription>> const& listeners)
    {
        for (auto const& listener : listeners)
            (void)listener->signal.try_send(boost::system::error_code {});
    }

    std::uint64_t current() const
    {
        std::lock_guard lock(mutex);
        return counter;
    }
};

namespace {

// Held by a waiting answer: removes its own registration when the wait ends
// or is dropped, and never a newer one under the same key.
class PendingGuard {
public:
    PendingGuard(std::shared_ptr<ApprovalBroker::State> state, ApprovalKey key, std::shared_ptr<AnswerChannel> answer)
        : m_state(std::move(state))
        , m_key(std::move(key))
        , m_answer(std::move(answer))
    {
    }
    PendingGuard(PendingGuard&& other) noexcept = default;
    PendingGuard& operator=(PendingGuard&&) = delete;
    ~PendingGuard()
    {
        if (!m_state)
            return;
        // A late resolve now finds the waiter gone and reports false.
        m_answer->close();
        std::vector<std::shared_ptr<ApprovalBroker::ChangeReceiver::Subscription>> wake;
        {
            std::lock_guard lock(m_state->mutex);
            auto it = m_state->pending.find(m_key);
            if (it != m_state->pending.end() && it->second.answer == m_answer) {
                m_state->pending.erase(it);
                wake = m_state->bump();
            }
        }
        ApprovalBroker::State::wake(wake);
    }

    AnswerChannel& answer() { return *m_answer; }

private:
    std::shared_ptr<ApprovalBroker::State> m_state;
    ApprovalKey m_key;
    std::shared_ptr<AnswerChannel> m_answer;
};

// The guard is a parameter so that it lives in the coroutine frame from the
// start: dropping the wait before it ever ran still removes the registration.
asio::awaitable<bool> wait_for_answer(PendingGuard guard)
{
    auto [ec, approved] = co_await guard.answer().async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec && approved;
}

asio::awaitable<bool> answer_no() { co_return false; }

} // namespace

ApprovalBroker::ApprovalBroker()
    : m_state(std::make_shared<State>())
{
}

ApprovalBroker& ApprovalBroker::shared()
{
    static ApprovalBroker broker;
    return broker;
}

asio::awaitable<bool> ApprovalBroker::begin(ToolApprovalRequest request) const
{
    ApprovalKey model_key { request.session_id, request.thread_id, request.call_id };
    auto key = model_key;
    auto answer = std::make_shared<AnswerChannel>(asio::system_executor(), 1);
    std::vector<std::shared_ptr<ChangeReceiver::Subscription>> wake;
    {
        std::lock_guard lock(m_state->mutex);
        bool pending = std::ranges::any_of(m_state->pending, [&](auto const& item) { return item.second.model_key == model_key; });
        if (pending)
            return answer_no();
        for (std::uint64_t n = 2; m_state->issued.contains(key); ++n)
            key.call_id = fmt::format("{}#{}", model_key.call_id, n);
        m_state->issued.insert(key);
        request.call_id = key.call_id;
        m_state->pending.emplace(key, Entry { std::move(request), model_key, answer });
        wake = m_state->bump();
    }
    State::wake(wake);
    return wait_for_answer(PendingGuard(m_state, std::move(key), std::move(answer)));
}

bool ApprovalBroker::resolve(std::string_view session_id, std::string_view thread_id, std::string_view call_id,
    bool approved, bool remember) const
{
    ApprovalKey key { std::string(session_id), std::string(thread_id), std::string(call_id) };
    std::optional<Entry> entry;
    std::vector<std::shared_ptr<ChangeReceiver::Subscription>> wake;
    {
        std::lock_guard lock(m_state->mutex);
        auto it = m_state->pending.find(key);
        if (it == m_state->pending.end())
            return false;
        entry = std::move(it->second);
        m_state->pending.erase(it);
        wake = m_state->bump();
    }
    State::wake(wake);
    if (approved && remember) {
        auto const& request = entry->request;
        Result<void> persisted;
        std::string target;
        if (auto const* mcp = request.origin.as_mcp()) {
            target = fmt::format("{}:{}", mcp->server, mcp->tool_name);
            persisted = AgentPermissions::remember_allow(mcp->server, mcp->tool_name);
        } else {
            target = tool_identity(request.origin, request.tool);
            persisted = AgentPermissions::set_tool_level(target, PermissionLevel::Allow);
        }
        if (!persisted)
            log::warn(log_target, "tool grant persist failed; allowing once error={} target={}", persisted.error(), target);
    }
    return entry->answer->try_send(boost::system::error_code {}, approved);
}

std::vector<ToolApprovalRequest> ApprovalBroker::pending_for_thread(std::string_view thread_id) const
{
    std::vector<ToolApprovalRequest> out;
    {
        std::lock_guard lock(m_state->mutex);
        for (auto const& [key, entry] : m_state->pending) {
            if (key.thread_id == thread_id)
                out.push_back(entry.request);
        }
    }
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) {
        return std::tie(a.session_id, a.call_id) < std::tie(b.session_id, b.call_id);
    });
    return out;
}

void ApprovalBroker::cancel_thread(std::string_view thread_id) const
{
    std::vector<std::shared_ptr<AnswerChannel>> dropped;
    std::vector<std::shared_ptr<ChangeReceiver::Subscription>> wake;
    {
        std::lock_guard lock(m_state->mutex);
        std::erase_if(m_state->pending, [&](auto const& item) {
            if (item.first.thread_id != thread_id)
                return false;
            dropped.push_back(item.second.answer);
            return true;
        });
        wake = m_state->bump();
    }
    // A closed answer channel makes its waiter yield false.
    for (auto const& answer : dropped)
        answer->close();
    State::wake(wake);
}

std::uint64_t ApprovalBroker::changes() const { return m_state->current(); }

ApprovalBroker::ChangeReceiver ApprovalBroker::subscribe_changes() const { return ChangeReceiver(m_state); }

ApprovalBroker::ChangeReceiver::ChangeReceiver(std::shared_ptr<State> state)
    : m_state(std::move(state))
    , m_subscription(std::make_shared<Subscription>())
{
    std::lock_guard lock(m_state->mutex);
    m_state->listeners.push_back(m_subscription);
}

ApprovalBroker::ChangeReceiver::ChangeReceiver(ChangeReceiver&&) noexcept = default;
ApprovalBroker::ChangeReceiver& ApprovalBroker::ChangeReceiver::operator=(ChangeReceiver&&) noexcept = default;
ApprovalBroker::ChangeReceiver::~ChangeReceiver() = default;

asio::awaitable<std::uint64_t> ApprovalBroker::ChangeReceiver::changed()
{
    while (true) {
        auto now = m_state->current();
        if (!m_subscription->seen || *m_subscription->seen != now) {
            m_subscription->seen = now;
            co_return now;
        }
        auto [ec] = co_await m_subscription->signal.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return now;
    }
}

} // namespace palavo::agent
