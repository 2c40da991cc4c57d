/*
 * Orders the turns of a conversation and builds the provider request that links a turn to earlier
 * ones. acquire() and release() form an asynchronous lock, served first come, first served.
 * responses_chain_request() picks the link or the history to replay and to_json() serialises it;
 * afterwards remember_completed_turn() records the result, or forget_rejected_predecessor() drops
 * a link the provider refused. That memory lives in the chain object when there is one, otherwise
 * in the per-mode conversation state.
 */
#include <palavo/ai_formatting/provider_call.h>
#include <palavo/ai_formatting/take_chain.h>

#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace palavo::llm {

namespace asio = boost::asio;

TakeFormatterChain::TakeFormatterChain() = default;

std::shared_ptr<TakeFormatterChain> TakeFormatterChain::create()
{
    return std::shared_ptr<TakeFormatterChain>(new TakeFormatterChain());
}

// Hands out a copy made under the mutex, so responses_chain_request() can move the history out of
// it without touching the chain.
TakeFormatterChain::State TakeFormatterChain::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

// Takes a free turn at once, otherwise queues and waits for release(). True means the caller holds
// the turn and owes a release(); false means the wait was cancelled and nothing is held.
asio::awaitable<bool> TakeFormatterChain::acquire()
{
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Wakeup> wakeup;
    {
        std::lock_guard lock(m_mutex);
        if (!m_turn_running) {
            m_turn_running = true;
            co_return true;
        }
        // The one-message buffer lets release() signal before async_receive() has started, without
        // losing the signal.
        wakeup = std::make_shared<Wakeup>(executor, 1);
        m_waiting.push_back(wakeup);
    }
    // Also when this frame is destroyed while it waits (its executor went away).
    struct Leave {
        TakeFormatterChain* chain;
        std::shared_ptr<Wakeup> const& wakeup;
        bool settled { false };
        ~Leave()
        {
            if (!settled)
                chain->leave(wakeup);
        }
    } leave { this, wakeup };
    // The releasing turn hands the lock over directly (it stays taken).
    boost::system::error_code failed;
    try {
        auto [ec] = co_await wakeup->async_receive(asio::as_tuple(asio::use_awaitable));
        failed = ec;
    } catch (boost::system::system_error const& error) {
        // A coroutine cancelled before this wait throws here instead.
        failed = error.code();
    }
    leave.settled = !failed;
    co_return !failed;
}

// An entry still queued was never given the turn, so erasing it is enough. If it is gone,
// release() has already popped it and this waiter owns the turn, which must be passed on or later
// callers would wait forever.
void TakeFormatterChain::leave(std::shared_ptr<Wakeup> const& wakeup)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_waiting.begin(), m_waiting.end(), wakeup);
        if (it != m_waiting.end()) {
            m_waiting.erase(it);
            return;
        }
    }
    // release() takes m_mutex itself, so it runs after the scope above has let it go.
    release();
}

void TakeFormatterChain::release()
{
    std::shared_ptr<Wakeup> next;
    {
        std::lock_guard lock(m_mutex);
        // The flag is cleared only when nobody waits. With waiters it stays true, so a newcomer
        // cannot slip in between the pop and the signal.
        if (m_waiting.empty()) {
            m_turn_running = false;
            return;
        }
        next = std::move(m_waiting.front());
        m_waiting.pop_front();
    }
    next->try_send(boost::system::error_code {});
}

std::string ResponsesRequest::to_json() const
{
    // nlohmann's ordered_json keeps the declared key order.
    nlohmann::ordered_json body;
    body["model"] = model;
    auto& items = body["input"] = nlohmann::ordered_json::array();
    for (auto const& item : input) {
        nlohmann::ordered_json part;
        part["type"] = item.content_type;
        part["text"] = item.text;
        nlohmann::ordered_json entry;
        entry["role"] = item.role;
        entry["content"] = nlohmann::ordered_json::array({ part });
        items.push_back(std::move(entry));
    }
    if (previous_response_id)
        body["previous_response_id"] = *previous_response_id;
    if (instructions)
        body["instructions"] = *instructions;
    if (max_output_tokens)
        body["max_output_tokens"] = *max_output_tokens;
    if (temperature)
        body["temperature"] = std::stod(fmt::format("{}", *temperature)); // the float's shortest form: 0.3, not 0.30000001
    if (store)
        body["store"] = *store;
    if (reasoning_effort)
        body["reasoning"] = nlohmann::ordered_json { { "effort", *reasoning_effort } };
    if (stream)
        body["stream"] = true;
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ResponsesRequest responses_chain_request(std::string const& user_text, std::string const& instructions, AiMode mode,
    std::string const& model, bool stream, bool unchained, std::optional<std::string> const& effort, TakeChainRef const& chain_in)
{
    auto chain = take_chain(mode, chain_in);
    std::optional<std::string> previous;
    std::deque<std::pair<std::string, std::string>> history;
    if (!unchained) {
        if (chain) {
            auto state = chain->state();
            previous = state.previous_response_id;
            // A stored id already stands for the earlier turns, so the history is replayed only
            // without one.
            if (!previous)
                history = std::move(state.history);
        } else {
            previous = state::get_previous_response_id_for_mode(mode);
        }
    } else if (chain) {
        history = chain->state().history;
    }
    if (previous && previous->empty())
        previous.reset();

    ResponsesRequest request;
    request.model = model;
    request.mode = mode;
    // Beside a previous id the instructions travel as a developer message in the input; without
    // one they use the instructions field.
    if (previous)
        request.input.push_back({ "developer", "input_text", instructions });
    for (auto const& [user, output] : history) {
        request.input.push_back({ "user", "input_text", user });
        request.input.push_back({ "assistant", "output_text", output });
    }
    request.input.push_back({ "user", "input_text", user_text });
    if (!previous)
        request.instructions = instructions;
    request.previous_response_id = previous;
    if (!unchained)
        request.temperature = get_temperature(mode == AiMode::Assistive);
    // Unchained requests ask the provider not to store the response and carry no temperature.
    request.store = !unchained;
    request.stream = stream;
    request.reasoning_effort = effort;
    return request;
}

void remember_completed_turn(AiMode mode, std::string const& user_text, std::string const& output_text,
    std::optional<std::string> const& response_id, TakeChainRef const& chain_in)
{
    auto chain = take_chain(mode, chain_in);
    bool const has_id = response_id && !response_id->empty();
    if (chain) {
        chain->update([&](TakeFormatterChain::State& state) {
            state.history.emplace_back(user_text, output_text);
            while (state.history.size() > take_chain_history_limit)
                state.history.pop_front();
            // A turn without an id clears the old link, which would skip this turn; the next
            // request then replays the history instead.
            state.previous_response_id = has_id ? response_id : std::nullopt;
        });
        return;
    }
    if (has_id)
        state::set_response_id_for_mode(mode, *response_id);
}

void forget_rejected_predecessor(AiMode mode, TakeChainRef const& chain_in)
{
    if (auto chain = take_chain(mode, chain_in)) {
        // Only the id goes. The history stays, so the next request can replay it.
        chain->update([](TakeFormatterChain::State& state) { state.previous_response_id.reset(); });
        return;
    }
    state::reset_conversation_for_mode(mode);
}

bool is_stale_chain_text(std::string_view text)
{
    // A plain response_not_found counts only when the text also mentions previous_response_id.
    return text.find("previous_response_not_found") != std::string_view::npos
        || (text.find("response_not_found") != std::string_view::npos && text.find("previous_response_id") != std::string_view::npos);
}

bool is_stale_chain_error(Error const& error) { return is_stale_chain_text(error.to_string()); }

} // namespace palavo::llm
