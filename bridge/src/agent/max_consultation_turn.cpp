/*
 * Runs one typed Vez turn against a `MaxConsultationHost`: it subscribes to the host's broadcast,
 * queues the turn, then relays the events carrying its thread and turn ids to the listener until
 * the answer arrives. The answer is awaited by a detached coroutine that shares an `AnswerCell`
 * with the driver. The cell has no lock, so both coroutines must run on one strand, the executor
 * the driver was started on. Events only feed the listener; the returned text comes from the
 * answer.
 */
#include "agent/max_consultation_turn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/agent_delivery/awaitable_receive.h>
#include <palavo/base/log.h>

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::agent";

using Answer = Result<agent::ConsultationAnswer>;

// The answer, awaited by a task of its own on the driver's strand; it wakes
// the driver by cancelling the timer the driver is waiting on.
struct AnswerCell {
    // Set even when the receiver yields nothing, so the driver's loop ends either way; arrived
    // with an empty `answer` means that no reply will come.
    bool arrived { false };
    std::optional<Answer> answer;
    // Not owned: it points at a timer in the driver's frame and is null whenever the driver is not
    // waiting.
    boost::asio::steady_timer* wake { nullptr };
};

boost::asio::awaitable<void> await_answer(agent::OneShotReceiver<Answer> receiver, std::shared_ptr<AnswerCell> cell)
{
    auto answer = co_await receiver.receive();
    cell->arrived = true;
    cell->answer = std::move(answer);
    // Null while the driver is busy with an event; it then finds `arrived` at its next loop test,
    // so the wake-up is not lost.
    if (cell->wake)
        cell->wake->cancel();
}

} // namespace

SharedSlot<MaxConsultationHost>& max_consultation_host()
{
    // Never deleted, so the slot stays usable for code that still runs during static destruction.
    static auto* slot = new SharedSlot<MaxConsultationHost>();
    return *slot;
}

bool forward_max_consultation_event(agent::AgentUiEvent const& event, AgentTurnListener& listener)
{
    namespace e = agent::agent_ui_event;
    // In each overload the comma operator makes the void listener call and then yields false,
    // meaning the turn goes on.
    struct Visitor {
        AgentTurnListener& listener;
        bool operator()(e::TextDelta const& v) const { return listener.on_text_delta(v.text), false; }
        bool operator()(e::TextDone const& v) const { return listener.on_text_done(v.text), false; }
        bool operator()(e::ReasoningDelta const& v) const { return listener.on_reasoning_delta(v.text), false; }
        bool operator()(e::ToolExecuting const& v) const { return listener.on_tool_executing(v.tool_name, v.call_id), false; }
        bool operator()(e::ToolApprovalRequested const& v) const { return listener.on_tool_approval_requested(v.request), false; }
        bool operator()(e::ToolResult const& v) const
        {
            return listener.on_tool_result(v.tool_name, v.call_id, v.summary, v.is_error), false;
        }
        bool operator()(e::Done const&) const { return true; }
        bool operator()(e::Error const&) const { return true; }
    };
    return std::visit(Visitor { listener }, event);
}

boost::asio::awaitable<Result<agent::OneShotReceiver<Answer>>> enqueue_max_consultation_text_turn(MaxConsultationHost& host,
    std::string const& thread_id, std::string const& turn_id, std::string const& text, std::vector<agent::ImageAttachment> images)
{
    auto settings = co_await host.runtime_settings();
    // The snapshot checked for image support is the one handed to `enqueue`, so the turn runs with
    // the settings it was checked against.
    auto snapshot = settings->with_formatting_level(config::FormattingPolicy::Vez);
    if (!images.empty() && !snapshot.assistive_lane.supports_vision())
        co_return err("The selected Vez model does not support images");
    auto selected = co_await host.selected_max_consultation();
    if (!selected)
        co_return std::unexpected(std::move(selected.error()));
    if (!*selected)
        co_return err("Vez consultation is not selected");
    // Keeps text typed into an older thread from landing in the consultation selected now.
    if ((*selected)->id() != thread_id)
        co_return err("This Vez consultation is no longer active. Continue the current consultation, or start a new one in "
                      "Settings → Creator.");
    co_return (*selected)->enqueue(turn_id, text, std::move(images), snapshot);
}

boost::asio::awaitable<PlResult<std::string>> run_max_consultation_turn(std::shared_ptr<MaxConsultationHost> host,
    std::string text, std::string thread_id, std::string turn_id, std::vector<agent::ImageAttachment> images,
    AgentTurnListener& listener)
{
    using Status = ipc::Received<MaxConsultationEvent>::Status;
    if (!host)
        co_return std::unexpected(PlError::agent("Vez consultation needs the running app; open it from the menu bar app"));
    // Subscribed before the turn is queued, so none of its events is missed.
    auto events = host->subscribe_max_consultation_events();
    auto receiver = co_await enqueue_max_consultation_text_turn(*host, thread_id, turn_id, text, std::move(images));
    if (!receiver)
        co_return std::unexpected(PlError::agent(receiver.error().to_string()));
    log::info(log_target, "max_composer_turn_admitted thread_id={} turn_id={}", thread_id, turn_id);

    auto executor = co_await boost::asio::this_coro::executor;
    auto cell = std::make_shared<AnswerCell>();
    boost::asio::co_spawn(executor, await_answer(std::move(*receiver), cell), boost::asio::detached);
    // The answer task must not reach a timer of a frame that is gone.
    struct ForgetWake {
        std::shared_ptr<AnswerCell> cell;
        ~ForgetWake() { cell->wake = nullptr; }
    } forget { cell };

    // Goes false on a closed broadcast or on this turn's terminal event; the answer is still
    // awaited after that.
    bool reading = true;
    // Forwards an event of this turn; false once reading should stop.
    auto handle = [&](ipc::Received<MaxConsultationEvent>& got) {
        switch (got.status) {
        case Status::closed:
            return false;
        case Status::lagged:
            // The missed events are not replayed to the listener, but the returned text is
            // unaffected because it comes from the answer.
            log::warn(log_target, "Vez consultation renderer lagged by {} events; history stays durable", got.missed);
            return true;
        case Status::empty:
            return true;
        case Status::value:
            break;
        }
        auto const& event = *got.value;
        // The broadcast carries other turns too: while waiting for turn "t1", an event of "t2" is
        // skipped and reading goes on.
        if (event.thread_id != thread_id || event.turn_id != turn_id)
            return true;
        return !forward_max_consultation_event(event.event, listener);
    };
    while (!cell->arrived) {
        if (reading) {
            // Queued events first, without waiting.
            auto got = events.try_recv();
            if (got.status != Status::empty) {
                reading = handle(got);
                continue;
            }
        }
        // This timer never expires by itself; only the answer task's cancel ends the wait.
        boost::asio::steady_timer wake(executor, boost::asio::steady_timer::time_point::max());
        cell->wake = &wake;
        if (reading) {
            using namespace boost::asio::experimental::awaitable_operators;
            // `as_tuple` turns the cancelled wait into a plain result. Without it the wait would
            // throw, and `||` would treat that as a failure and keep waiting for an event.
            auto outcome = co_await (agent_delivery::receive(events) || wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
            cell->wake = nullptr;
            if (outcome.index() == 0)
                reading = handle(std::get<0>(outcome));
        } else {
            co_await wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            cell->wake = nullptr;
        }
    }
    // What the owner broadcast before answering.
    while (reading) {
        auto got = events.try_recv();
        if (got.status == Status::empty)
            break;
        reading = handle(got);
    }
    // Three outcomes are nested here: no answer at all, an answer holding the consultation's
    // error, and the finished text.
    if (!cell->answer)
        co_return std::unexpected(PlError::agent("Vez consultation owner stopped before replying"));
    if (!*cell->answer)
        co_return std::unexpected(PlError::agent(cell->answer->error().to_string()));
    // Reached on success only; the failures above go back as the return value, with neither
    // `on_done` nor `on_error` called.
    listener.on_done();
    co_return std::move((*cell->answer)->text);
}

} // namespace palavo::bridge
