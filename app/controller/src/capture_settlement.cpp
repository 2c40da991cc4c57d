/*
 * Stops a capture through a task of its own and lets several callers wait for the one result. A
 * stop is registered in the `capture_settlement` slot, and callers that arrive while it runs join
 * it instead of starting another. The task reports through two watches: `admitted`, which can come
 * early and lets the next gesture go on, and `outcome`, which carries the final answer. The waits
 * have deadlines, and a caller that gives up does not cancel the task. Shutdown uses the same
 * path, then also waits for the work that follows a capture.
 */
#include <palavo/controller/recording_controller.h>

#include <palavo/base/log.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

namespace palavo::controller {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "palavo::controller";

using StopAnswer = std::expected<CaptureStopOutcome, std::string>;

// Owns both senders. When the coroutine ends they are destroyed, which closes the watches, so a
// waiter is woken even if no outcome was sent. The shared pointer keeps the controller alive until
// then.
asio::awaitable<void> run_stop_task(std::shared_ptr<RecordingController> controller, std::string capture_id,
    runtime::WatchSender<PublishedStop> outcome, AdmittedSender admitted)
{
    auto body = controller->deps().stop_path;
    // Empty means the stop path threw. An error it returned is a normal answer and is published
    // like any other.
    std::optional<Result<CaptureStopOutcome>> answer;
    std::string death;
    try {
        answer = co_await body(controller, std::move(capture_id), std::move(admitted));
    } catch (std::exception const& e) {
        death = e.what();
    } catch (...) {
        death = "unknown exception";
    }
    if (!answer) {
        // No outcome is sent: the waiters learn the settlement was lost, and
        // the next stop registers afresh. A stop that died after it made the
        // controller BUSY would leave it refusing every stop: the take ends as
        // failed (its audio stays with the retention policy) and IDLE returns.
        log::error(log_target, "capture stop task died: {}", death);
        if (controller->state.get() == State::BUSY)
            controller->reset_finished_recording_state(ProcessRecordingOutcome::failed(fmt::format("stop task died: {}", death)));
        co_return;
    }
    auto& result = *answer;
    if (result)
        outcome.send(PublishedStop { *result });
    else
        outcome.send(PublishedStop { std::unexpected(result.error().to_string()) });
}

// Prints without trailing zeros: 1500 ms gives "1.5s" and 2000 ms gives "2s".
std::string seconds_text(std::chrono::milliseconds limit)
{
    return fmt::format("{:g}s", double(limit.count()) / 1000.0);
}

} // namespace

// The caller holds the lock of the slot and has ruled out a running settlement there, because the
// slot is overwritten outright. The returned receiver watches the same outcome as the one stored
// in the slot.
StopOutcomeReceiver RecordingController::register_capture_stop(std::optional<CaptureSettlement>& slot, std::string capture_id)
{
    auto [outcome_sender, outcome] = runtime::make_watch<PublishedStop>(std::nullopt);
    auto [admitted_sender, admitted] = runtime::make_watch<bool>(false);
    // A stop task that cannot be spawned drops its senders with the
    // coroutine: its waiters learn that no outcome will come.
    auto task = runtime().spawn(run_stop_task(shared_from_this(), capture_id, std::move(outcome_sender), std::move(admitted_sender)));
    std::optional<runtime::Task<void>> handle;
    if (task)
        handle.emplace(std::move(*task));
    else
        log::warn(log_target, "capture stop task could not start: {}", task.error().message);
    // The slot is filled even when the spawn failed. It then has no task handle, and its closed
    // receivers tell the waiters that no answer will come.
    slot = CaptureSettlement { std::move(capture_id), outcome, std::move(admitted), std::move(handle) };
    return outcome;
}

// Decides without waiting: each lock is merely tried, and a busy one gives AdmissionUnavailable.
// The slot stays locked throughout, so two simultaneous stops cannot both register.
CurrentStop RecordingController::current_capture_stop()
{
    auto answer = capture_settlement.try_with([&](std::optional<CaptureSettlement>& slot) -> CurrentStop {
        // Comes before the look at the state. A stop under way may already have made the
        // controller BUSY, and a second caller should join it rather than be refused.
        if (slot && slot->active())
            return JoinedStop { slot->outcome, slot->admitted };
        auto current = state.try_get();
        if (!current)
            return CaptureStopOutcome::AdmissionUnavailable;
        switch (*current) {
        case State::IDLE: {
            // IDLE alone does not prove that nothing is live, since a start may be in progress.
            // Holding `start_lock` until the return rules that out.
            auto held = start_lock.try_lock();
            if (!held)
                return CaptureStopOutcome::AdmissionUnavailable;
            // Invalidates a delayed hold start that has not begun.
            hold_generation->fetch_add(1);
            return CaptureStopOutcome::NoLiveCapture;
        }
        case State::REC_HOLD:
        case State::REC_TOGGLE: {
            auto id = session_id.try_get();
            if (!id || !*id)
                return CaptureStopOutcome::AdmissionUnavailable;
            // Must run before `slot->admitted` is read on the next line, because this call is what
            // fills the slot.
            auto outcome = register_capture_stop(slot, **id);
            return JoinedStop { std::move(outcome), slot->admitted };
        }
        case State::BUSY:
        case State::CONVERSATION: return CaptureStopOutcome::AdmissionUnavailable;
        }
        return CaptureStopOutcome::AdmissionUnavailable;
    });
    if (!answer)
        return CaptureStopOutcome::AdmissionUnavailable;
    return std::move(*answer);
}

// Pending means that the wait ran out, not that the stop failed: the task goes on and a later
// caller can still join it.
asio::awaitable<StopAnswer> RecordingController::await_capture_stop(StopOutcomeReceiver outcome)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, m_deps.limits.stop_wait);
    for (;;) {
        // The outcome is read before the closed check. A task that publishes and then ends leaves
        // both true, and the other order would report a lost settlement.
        if (auto published = outcome.borrow())
            co_return *published;
        if (outcome.is_closed())
            co_return std::unexpected(std::string(settlement_lost_message));
        // The timer was armed once, outside the loop, so repeated wake-ups do not extend the total
        // wait.
        auto woke = co_await (outcome.changed() || deadline.async_wait(asio::use_awaitable));
        if (woke.index() == 1)
            co_return CaptureStopOutcome::Pending;
    }
}

asio::awaitable<StopAnswer> RecordingController::stop_current_capture()
{
    auto stop = current_capture_stop();
    if (auto const* immediate = std::get_if<CaptureStopOutcome>(&stop))
        co_return *immediate;
    co_return co_await await_capture_stop(std::move(std::get<JoinedStop>(stop).outcome));
}

asio::awaitable<Result<void>> RecordingController::stop_recording_from_external_surface()
{
    auto outcome = co_await stop_current_capture();
    if (!outcome)
        co_return err("{}", outcome.error());
    // Both answers mean that no capture is running any more. Every other outcome, Pending
    // included, becomes an error.
    if (*outcome == CaptureStopOutcome::Stopped || *outcome == CaptureStopOutcome::NoLiveCapture)
        co_return Result<void> {};
    co_return err("Stop remains unresolved: {}", debug_name(*outcome));
}

// Succeeds as soon as the stop is admitted, without waiting for its final result. A finished stop
// also counts, even if `admitted` was never sent.
asio::awaitable<Result<void>> RecordingController::await_admitted_stop(CurrentStop stop)
{
    if (auto const* immediate = std::get_if<CaptureStopOutcome>(&stop)) {
        if (*immediate == CaptureStopOutcome::NoLiveCapture)
            co_return Result<void> {};
        co_return err("Stop admission unresolved: {}", debug_name(*immediate));
    }
    auto joined = std::move(std::get<JoinedStop>(stop));
    auto executor = co_await asio::this_coro::executor;
    // Bounded: one stuck stop must not freeze every later gesture.
    asio::steady_timer deadline(executor, m_deps.limits.admitted_stop_wait);
    // Once the `admitted` watch is closed, its `changed()` would complete at once every time and
    // the loop would spin. From then on the outcome and the deadline are awaited alone.
    bool admitted_open = true;
    for (;;) {
        if (joined.admitted.borrow())
            co_return Result<void> {};
        if (auto published = joined.outcome.borrow()) {
            if (!*published)
                co_return err("{}", published->error());
            if (**published == CaptureStopOutcome::Stopped || **published == CaptureStopOutcome::NoLiveCapture)
                co_return Result<void> {};
            co_return err("Stop admission unresolved: {}", debug_name(**published));
        }
        if (joined.outcome.is_closed())
            co_return err("{}", settlement_owner_lost_message);
        if (admitted_open) {
            // The index follows the order of the operands: 0 is the outcome, 1 the admission, 2
            // the deadline. A false value from `changed()` means that the sender is gone.
            auto woke = co_await (joined.outcome.changed() || joined.admitted.changed() || deadline.async_wait(asio::use_awaitable));
            if (woke.index() == 2)
                co_return err("Stop admission unresolved: {}", debug_name(CaptureStopOutcome::Pending));
            if (woke.index() == 1 && !std::get<1>(woke))
                admitted_open = false;
        } else {
            auto woke = co_await (joined.outcome.changed() || deadline.async_wait(asio::use_awaitable));
            if (woke.index() == 1)
                co_return err("Stop admission unresolved: {}", debug_name(CaptureStopOutcome::Pending));
        }
    }
}

// A repeated stop for the same capture returns the answer already published, so the stop path does
// not run twice. A running stop of another capture refuses this one.
asio::awaitable<StopAnswer> RecordingController::stop_capture_if_owned(std::string capture_id)
{
    using Step = std::variant<CaptureStopOutcome, StopOutcomeReceiver>;
    auto step = capture_settlement.try_with([&](std::optional<CaptureSettlement>& slot) -> Step {
        if (slot && slot->capture_id == capture_id) {
            // A settlement whose task died without an outcome already told its
            // waiters; this stop registers afresh.
            if (slot->active() || slot->outcome.borrow())
                return slot->outcome;
        } else if (slot && slot->active()) {
            return CaptureStopOutcome::AdmissionUnavailable;
        }
        return register_capture_stop(slot, capture_id);
    });
    if (!step)
        co_return CaptureStopOutcome::AdmissionUnavailable;
    if (auto const* immediate = std::get_if<CaptureStopOutcome>(&*step))
        co_return *immediate;
    co_return co_await await_capture_stop(std::move(std::get<StopOutcomeReceiver>(*step)));
}

// An empty result means go ahead. With "a1" expected, a current id of "a1" passes, "a1:stopping"
// gives AlreadyStopping, "b2" gives ForeignCapture, and no id at all gives NoLiveCapture.
std::optional<CaptureStopOutcome> RecordingController::capture_gate(std::optional<std::string_view> expected)
{
    if (!expected)
        return std::nullopt;
    auto current = session_id.get();
    if (!current)
        return CaptureStopOutcome::NoLiveCapture;
    if (*current == *expected)
        return std::nullopt;
    constexpr std::string_view stopping = ":stopping";
    std::string_view id = *current;
    if (id.ends_with(stopping) && id.substr(0, id.size() - stopping.size()) == *expected)
        return CaptureStopOutcome::AlreadyStopping;
    return CaptureStopOutcome::ForeignCapture;
}

asio::awaitable<Result<void>> RecordingController::settle_capture_for_shutdown()
{
    request_capture_shutdown();
    auto executor = co_await asio::this_coro::executor;
    // One timer covers both waits. With a limit of 10 s, a stop that takes 7 s leaves 3 s for the
    // remaining work.
    asio::steady_timer deadline(executor, m_deps.limits.shutdown);
    auto settled = co_await (stop_current_capture() || deadline.async_wait(asio::use_awaitable));
    if (settled.index() == 1)
        co_return err("application shutdown timed out after {} while stopping recording", seconds_text(m_deps.limits.shutdown));
    auto outcome = std::move(std::get<0>(settled));
    bool work_done = false;
    // The remaining work is awaited only after a settled stop. Otherwise `work_done` stays false
    // and the answer is an error anyway.
    if (outcome && (*outcome == CaptureStopOutcome::Stopped || *outcome == CaptureStopOutcome::NoLiveCapture)) {
        auto work = co_await (capture_shutdown_settled_after_work() || deadline.async_wait(asio::use_awaitable));
        if (work.index() == 1)
            co_return err("application shutdown timed out after {} while stopping recording", seconds_text(m_deps.limits.shutdown));
        work_done = std::get<0>(work);
    }
    co_return shutdown_settlement(outcome, work_done);
}

Result<void> shutdown_settlement(std::expected<CaptureStopOutcome, std::string> const& stopped, bool settled)
{
    if (!stopped)
        return err("application shutdown could not settle recording: {}", stopped.error());
    if ((*stopped == CaptureStopOutcome::Stopped || *stopped == CaptureStopOutcome::NoLiveCapture) && settled)
        return {};
    return err("application shutdown refused: Stop remains {}", debug_name(*stopped));
}

asio::awaitable<Result<CaptureStopOutcome>> stop_capture_discarding_take(
    std::shared_ptr<RecordingController> controller, std::string capture_id, AdmittedSender admitted)
{
    if (auto gate = controller->capture_gate(capture_id))
        co_return *gate;
    // Held to the end of the function, so no start that takes this lock can slip in between the
    // discard and the return to IDLE.
    auto start = co_await controller->start_lock.lock();
    {
        auto access = co_await controller->lock_recorder();
        // A failed discard returns before `admitted` is sent and before the session id is cleared,
        // so the capture still counts as live.
        if (access.recorder && access.recorder->recorder().is_active())
            if (auto stopped = co_await controller->discard_recorder_session(*access.recorder); !stopped)
                co_return std::unexpected(std::move(stopped.error()));
        if (access.recorder)
            RecordingController::clear_recorder_callbacks(*access.recorder);
    }
    // Sent after the recorder lock is released, so that a caller woken by it does not find the
    // recorder held by this stop.
    admitted.send(true);
    // The exchange clears the id and hands back the old one in a single step, so a given id is
    // finished at most once here.
    if (auto id = controller->session_id.exchange(std::nullopt))
        controller->finish_audio_capture(*id);
    controller->set_state(State::IDLE);
    co_return CaptureStopOutcome::Stopped;
}

} // namespace palavo::controller
