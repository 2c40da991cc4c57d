// Chaining of consecutive formatting requests. Within a take, each request
// names the previous response of the same take, or replays the take's last
// turns when no usable id exists; outside a take (and always for the
// assistive mode) the per-mode previous response id is used instead.
//
//   auto chain = TakeFormatterChain::create();
//   auto job = [&](std::shared_ptr<TakeFormatterChain> turn) { return format_pass(text, snapshot, turn); };
//   auto result = co_await chain->next_turn(job);
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/state/conversation_state.h>

namespace palavo::llm {

using state::AiMode;

inline constexpr std::size_t take_chain_history_limit = 8;

class TakeFormatterChain : public std::enable_shared_from_this<TakeFormatterChain> {
public:
    struct State {
        std::deque<std::pair<std::string, std::string>> history; // (user message, output), oldest first
        std::optional<std::string> previous_response_id;
    };

    static std::shared_ptr<TakeFormatterChain> create();

    // A copy of the state.
    State state() const;
    template<typename F>
    void update(F&& change)
    {
        std::lock_guard lock(m_mutex);
        change(m_state);
    }

    // Runs `turn` (called with this chain) once the previous turn of the
    // take has finished; turns of one take never overlap. A wait that is
    // cancelled gives up its place without running the turn: the result is
    // an error of kind cancelled when the turn returns a `Result`, else the
    // operation_aborted system error a cancelled wait throws. Pass a named
    // callable that outlives the call: GCC 12 may destroy a temporary made
    // inside a `co_await` expression twice.
    template<typename F>
    auto next_turn(F&& turn) -> decltype(turn(std::shared_ptr<TakeFormatterChain>()))
    {
        using Value = typename decltype(turn(std::shared_ptr<TakeFormatterChain>()))::value_type;
        auto self = shared_from_this();
        if (!co_await acquire()) {
            if constexpr (std::is_constructible_v<Value, std::unexpected<Error>>)
                co_return std::unexpected(Error("formatting turn given up while the previous turn ran", ErrorKind::cancelled));
            else
                throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        struct Release {
            TakeFormatterChain* chain;
            ~Release() { chain->release(); }
        } release { this };
        co_return co_await turn(self);
    }

private:
    TakeFormatterChain();
    using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    // True once the turn lock is held; false when the wait was cancelled
    // (nothing is held then).
    boost::asio::awaitable<bool> acquire();
    void release();
    // A waiter that leaves: out of the queue, or, when the lock was handed to
    // it meanwhile, the lock passes on.
    void leave(std::shared_ptr<Wakeup> const& wakeup);

    mutable std::mutex m_mutex;
    State m_state;
    // The turn lock: whether a turn runs, and the waiting turns in arrival
    // order, each woken on its own executor (turns may run on different
    // runtimes over the life of a take).
    bool m_turn_running { false };
    std::deque<std::shared_ptr<Wakeup>> m_waiting;
};

using TakeChainRef = std::shared_ptr<TakeFormatterChain>;

// The chain a pass uses for `mode`: none for assistive.
inline TakeChainRef take_chain(AiMode mode, TakeChainRef const& chain) { return mode == AiMode::Formatting ? chain : nullptr; }

// The JSON body of a Responses request, keys in the order of `to_json`.
struct ResponsesRequest {
    struct InputItem {
        std::string role;
        std::string content_type; // "input_text" or "output_text"
        std::string text;
    };
    std::string model;
    std::vector<InputItem> input;
    std::optional<std::string> previous_response_id;
    std::optional<std::string> instructions;
    std::optional<std::uint32_t> max_output_tokens;
    std::optional<float> temperature;
    std::optional<bool> store;
    std::optional<std::string> reasoning_effort;
    bool stream { false };
    AiMode mode { AiMode::Formatting }; // not serialised

    // Compact JSON; absent keys omitted, "stream" only when true.
    std::string to_json() const;
};

ResponsesRequest responses_chain_request(std::string const& user_text, std::string const& instructions, AiMode mode,
    std::string const& model, bool stream, bool unchained, std::optional<std::string> const& effort, TakeChainRef const& chain);

void remember_completed_turn(AiMode mode, std::string const& user_text, std::string const& output_text,
    std::optional<std::string> const& response_id, TakeChainRef const& chain);

void forget_rejected_predecessor(AiMode mode, TakeChainRef const& chain);

// "previous_response_not_found", or both "response_not_found" and "previous_response_id".
bool is_stale_chain_error(Error const& error);
bool is_stale_chain_text(std::string_view text);

} // namespace palavo::llm
