/*
 * Turns hotkey events into starts, stops and mode changes of the recording state machine.
 * admit_hotkey_event separates stops from other events; handle_hotkey_event decides again,
 * preempts an earlier take's paste, updates the mode flags and passes on to the hold, toggle or
 * conversation handler. These coroutines suspend in many places, so the state is read again after
 * waits, and a hold down carries a generation number that shows whether it is still current.
 * Context capture and archiving run on the blocking pool, and their failures are logged without
 * stopping the event.
 */
#include <palavo/controller/assistive_indicators.h>
#include <palavo/controller/recording_controller.h>

#include <palavo/base/log.h>
#include <palavo/os/clipboard.h>
#include <palavo/pipeline_contracts/transcript_delta.h>
#include <palavo/streaming/session_services.h>

#include <fmt/format.h>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::controller";

} // namespace

// Returns an error instead of waiting when the state lock is taken. State and verdict come from
// one read, so they match each other.
Result<HotkeyStopDecision> RecordingController::hotkey_stop_decision(HotkeyInput const& input)
{
    // A start holding the state lock must never block a release.
    auto current = state.try_get();
    if (!current)
        return err("hotkey admission unavailable");
    return HotkeyStopDecision { *current, gesture_stops_take(*current, input) };
}

asio::awaitable<Result<void>> RecordingController::admit_hotkey_event(HotkeyInput input)
{
    auto decision = hotkey_stop_decision(input);
    if (!decision)
        co_return std::unexpected(std::move(decision.error()));
    log::info(log_target, "{}", input.decision_line(decision->state, decision->stop));
    // A stop joins the current capture stop directly and skips handle_hotkey_event, so it neither
    // touches the mode flags nor waits for a context capture.
    if (decision->stop)
        co_return co_await await_admitted_stop(current_capture_stop());
    co_return co_await handle_hotkey_event(input);
}

// Ends the waiting paste of the previous take, then waits until that take's capture is over. If no
// paste was waiting, or no settlement is active, the new take may go ahead at once.
asio::awaitable<Result<void>> RecordingController::preempt_previous_stop_paste()
{
    if (!m_deps.preempt_stop_paste_for_next_take())
        co_return Result<void> {};
    // The outcome receiver is copied out of the slot, so the callback has ended before the
    // coroutine suspends on it.
    auto pending = capture_settlement.with([](std::optional<CaptureSettlement>& slot) -> std::optional<StopOutcomeReceiver> {
        if (slot && slot->active())
            return slot->outcome;
        return std::nullopt;
    });
    if (!pending)
        co_return Result<void> {};
    auto outcome = co_await await_capture_stop(std::move(*pending));
    // Stopped and NoLiveCapture both leave no capture running. Another outcome, or a failed wait,
    // refuses the new take so that two captures do not overlap.
    if (!outcome || (*outcome != CaptureStopOutcome::Stopped && *outcome != CaptureStopOutcome::NoLiveCapture))
        co_return err("preceding take has not retired its foreground");
    co_return Result<void> {};
}

asio::awaitable<Result<void>> RecordingController::handle_hotkey_event(HotkeyInput input)
{
    // Read before the first suspension. If hold_generation moves during the awaits below, the
    // comparison near the end drops this press instead of scheduling a hold that is out of date.
    std::optional<std::uint64_t> generation;
    if (input.is_hold_down())
        generation = hold_generation->load();

    // The state may have changed since admit_hotkey_event asked, so the question is put again
    // before anything is modified.
    auto decision = hotkey_stop_decision(input);
    if (!decision)
        co_return std::unexpected(std::move(decision.error()));
    if (decision->stop)
        co_return co_await stop_recording_from_external_surface();

    // A hold down starts a take only once its delay passed (a tap after a
    // release must not cost that take its paste): the hold start preempts then.
    if (input.is_toggle_press()) {
        if (auto preempted = co_await preempt_previous_stop_paste(); !preempted)
            co_return preempted;
    }

    auto current = state.get();
    bool const hold_up = input.hotkey_type == HotkeyType::Hold && input.action == HotkeyAction::Up;
    // With nothing recording, a release has at most a pending hold start to cancel. It goes there
    // directly, since the recovery below may have to wait for start_lock.
    if (hold_up && current == State::IDLE)
        co_return co_await handle_hold_event(input, generation);
    if (current == State::IDLE) {
        co_await recover_stale_recorder_if_idle();
        // The recovery can suspend for some time, and a start may have changed the state
        // meanwhile.
        current = state.get();
    }

    log::debug(log_target, "Hotkey event: type={} action={} assistive={} hold_mode={} force_raw={} force_ai={} state={}",
        as_str(input.hotkey_type), as_str(input.action), input.assistive, debug_name(input.hold_mode), input.force_raw, input.force_ai,
        display_name(current));

    if (should_block_hotkey_during_agent_send(current, input, is_agent_send_in_flight())) {
        log::info(log_target, "Agent response is still streaming; ignoring hotkey start");
        co_return Result<void> {};
    }

    // Must come before the context capture below, which fills the same bucket. In the other order
    // the new hold's own context would be archived and reset.
    if (input.is_hold_down() && current == State::IDLE)
        co_await archive_context_bucket("session-start-discard");

    bool const recording = current == State::REC_HOLD || current == State::REC_TOGGLE;
    if (should_apply_incoming_mode_flags(current, input)) {
        switch (input.hotkey_type) {
        case HotkeyType::Hold:
            hold_mode.set(input.hold_mode);
            if (input.hold_mode == HoldMode::Selection || input.hold_mode == HoldMode::Chat) {
                assistive.set(true);
                force_raw.set(false);
                force_ai.set(false);
                // Passes true for include_image, so the clipboard may supply a picture if the
                // capture brings none.
                auto context = co_await capture_assistive_combo_context(trigger_app.get(), current, true);
                assistive_context.set(std::move(context));
                if (recording)
                    publish_recording_indicator(os::BadgeMode::Assistive, get_config().hold_indicator);
            } else {
                // A Raw hold event does not turn a running assistive session into a plain one.
                // Returning here leaves its context and force flags as they were.
                if (recording && assistive.get()) {
                    log::debug(log_target, "Ignoring Raw hold-mode update during assistive session");
                    co_return Result<void> {};
                }
                assistive.set(false);
                assistive_context.set(std::nullopt);
                // Exactly one of the two flags ends up set: a plain hold is raw unless the event
                // asks for AI.
                force_raw.set(!input.force_ai);
                force_ai.set(input.force_ai);
                if (recording)
                    set_assistive_session(false);
            }
            break;
        case HotkeyType::Toggle:
            // Toggle and conversation events also reset the hold mode and the context, so nothing
            // from an earlier Selection or Chat hold carries over into them.
            hold_mode.set(HoldMode::Raw);
            assistive_context.set(std::nullopt);
            assistive.set(input.assistive);
            force_raw.set(input.force_raw);
            force_ai.set(input.force_ai);
            break;
        case HotkeyType::Conversation:
            hold_mode.set(HoldMode::Raw);
            assistive_context.set(std::nullopt);
            assistive.set(false);
            force_raw.set(false);
            force_ai.set(false);
            break;
        }
    } else if (input.is_toggle_press() && current == State::REC_TOGGLE) {
        log::debug(log_target, "Preserving active toggle session flags during stop event (event assistive={} force_raw={} force_ai={})",
            input.assistive, input.force_raw, input.force_ai);
    }

    if (current == State::BUSY) {
        log::info(log_target, "App busy; ignoring hotkey event");
        co_return Result<void> {};
    }
    // Only a hold down has a generation, so other events pass. A press that read 4 is dropped here
    // if the counter now stands at 5.
    if (generation && *generation != hold_generation->load())
        co_return Result<void> {};

    switch (input.hotkey_type) {
    case HotkeyType::Hold: co_return co_await handle_hold_event(input, generation);
    case HotkeyType::Toggle: co_return co_await handle_toggle_event(input);
    case HotkeyType::Conversation: co_return co_await handle_conversation_event(input);
    }
    co_return Result<void> {};
}

// Down only schedules a start, which is why Up has two cases: it finishes a hold that is already
// recording, or cancels one whose delay is still running.
asio::awaitable<Result<void>> RecordingController::handle_hold_event(HotkeyInput input, std::optional<std::uint64_t> generation)
{
    switch (input.action) {
    case HotkeyAction::Press: co_return Result<void> {};
    case HotkeyAction::Up:
        if (state.get() == State::REC_HOLD) {
            log::info(log_target, "Hold released; finishing recording");
            co_return co_await stop_recording_from_external_surface();
        }
        (void)cancel_pending_hold_start();
        co_return Result<void> {};
    case HotkeyAction::Down: break;
    }
    // The state is read once more because the caller may have suspended since its own check.
    if (state.get() != State::IDLE || !generation)
        co_return Result<void> {};
    auto scheduled = co_await schedule_hold_start(*generation, input);
    if (!scheduled)
        co_return scheduled;
    // Selection and Chat holds get their context in handle_hotkey_event. A plain raw hold picks up
    // its selection here, after scheduling, so a slow capture does not hold back the start.
    if (!input.assistive && input.hold_mode == HoldMode::Raw)
        co_await attach_hold_selection();
    co_return Result<void> {};
}

// The same key starts and stops: a press in IDLE starts a take and a press in REC_TOGGLE ends it.
// During a hold only a force_raw toggle finishes the recording; another toggle is ignored there.
asio::awaitable<Result<void>> RecordingController::handle_toggle_event(HotkeyInput input)
{
    if (input.action != HotkeyAction::Press)
        co_return Result<void> {};
    auto const current = state.get();
    switch (current) {
    case State::IDLE: {
        auto started = co_await start_toggle_recording(false, input.assistive);
        if (!started)
            co_return std::unexpected(std::move(started.error()));
        co_return Result<void> {};
    }
    case State::REC_HOLD:
        if (input.force_raw) {
            log::info(log_target, "RAW toggle pressed during hold recording; finishing recording");
            toggle_assistive.store(false);
            co_return co_await stop_recording_from_external_surface();
        }
        log::debug(log_target, "Toggle event ignored in REC_HOLD (force_raw=false)");
        co_return Result<void> {};
    case State::REC_TOGGLE:
        log::info(log_target, "Toggle pressed; entering stop flow (state=REC_TOGGLE)");
        toggle_assistive.store(false);
        co_return co_await stop_recording_from_external_surface();
    case State::BUSY: co_return co_await stop_recording_from_external_surface();
    case State::CONVERSATION: log::debug(log_target, "Toggle event ignored in state {}", display_name(current)); co_return Result<void> {};
    }
    co_return Result<void> {};
}

// The mode lasts as long as the key is held. Both edges check the state, so a release after a
// start that did not take effect does nothing.
asio::awaitable<Result<void>> RecordingController::handle_conversation_event(HotkeyInput input)
{
    auto const current = state.get();
    if (input.action == HotkeyAction::Down && current == State::IDLE)
        co_return co_await m_deps.start_conversation_mode(shared_from_this());
    if (input.action == HotkeyAction::Up && current == State::CONVERSATION) {
        log::info(log_target, "Conversation mode key released; stopping");
        co_return co_await m_deps.stop_conversation_mode(shared_from_this());
    }
    co_return Result<void> {};
}

// Stops a recorder that still streams while the controller is idle, then resets what the lost take
// left behind. start_in_flight is tested first to avoid queueing for start_lock, and again under
// it, because a start may have begun during the wait.
asio::awaitable<void> RecordingController::recover_stale_recorder_if_idle()
{
    if (start_in_flight->load()) {
        log::debug(log_target, "RECOVERY decision: skip idle-recovery while start transition is in-flight");
        co_return;
    }
    auto start = co_await start_lock.lock();
    if (start_in_flight->load()) {
        log::debug(log_target, "RECOVERY decision: skip idle-recovery after lock (start transition still active)");
        co_return;
    }
    if (state.get() != State::IDLE)
        co_return;
    {
        // The recorder stays locked for this block only and is released before the controller's
        // own fields are reset.
        auto access = co_await lock_recorder();
        auto* recorder = access.recorder;
        // A recorder with a non-take subscriber may well be active while the controller is idle,
        // so it is left running.
        if (!recorder || recorder->has_non_take_subscriber() || !recorder->recorder().is_active())
            co_return;
        log::warn(log_target, "Recorder recovery: detected active stream while controller is IDLE; forcing stop");
        // A failed stop is logged and the cleanup goes on, so callbacks and flags of the old take
        // do not reach the next one.
        if (auto stopped = co_await discard_recorder_session(*recorder); !stopped)
            log::warn(log_target, "Recorder recovery: forced stop failed: {}", stopped.error());
        clear_recorder_callbacks(*recorder);
    }
    assistive.set(false);
    hold_mode.set(HoldMode::Raw);
    force_raw.set(false);
    force_ai.set(false);
    assistive_context.set(std::nullopt);
    // exchange takes the id and empties the slot in one step, so a second recovery does not finish
    // the same capture again.
    if (auto id = session_id.exchange(std::nullopt))
        finish_audio_capture(*id);
    toggle_assistive.store(false);
    take_flag_a.store(false);
    take_flag_b.store(false);
    set_assistive_session(false);
    log::info(log_target, "RECOVERY decision: stale active stream cleared, controller remains IDLE");
}

// Drops the returned context: the capture is wanted for the items it records in the bucket and the
// markers it sends to a live take.
asio::awaitable<void> RecordingController::attach_hold_selection()
{
    // A scheduled hold counts as well as a running one, because its delay may not have passed when
    // the selection is attached.
    bool const pending = pending_hold_start.with([](std::optional<runtime::Task<void>>& task) { return task && !task->is_finished(); });
    auto const current = state.get();
    if (!pending && current != State::REC_HOLD && current != State::REC_TOGGLE) {
        log::debug(log_target, "attach_hold_selection ignored: no in-flight hold");
        co_return;
    }
    (void)co_await capture_assistive_combo_context(trigger_app.get(), current, false);
}

// Captures the desktop context on the blocking pool, records it in the bucket and sends the
// resulting markers to the live event sink. A failed step does not end the call: the caller then
// gets the plain captured context, or an empty one if the capture itself failed.
asio::awaitable<os::AssistiveContext> RecordingController::capture_assistive_combo_context(std::optional<std::string> trigger_app_name,
    State current, bool include_image)
{
    auto desktop = m_deps.desktop;
    // The job owns the prior app name, because the string_view made from it must stay valid for
    // the whole capture.
    auto capture = runtime().spawn_blocking([desktop, prior = std::move(trigger_app_name)] {
        return os::capture_assistive_context_with_image_with_prior_frontmost(*desktop,
            prior ? std::optional<std::string_view>(*prior) : std::nullopt);
    });

    // The live position, read while the capture runs.
    std::optional<std::uint64_t> position;
    // Joining the capture first would move the position past words that arrived in the meantime.
    // Outside a recording it stays empty.
    if (current == State::REC_HOLD || current == State::REC_TOGGLE) {
        auto access = co_await lock_recorder();
        if (access.recorder) {
            auto buffer = access.recorder->transcript_buffer_handle();
            if (buffer) {
                std::lock_guard lock(buffer->mutex);
                position = pipeline::utf8_length(buffer->text);
            }
        }
    }

    os::CapturedAssistiveContext captured;
    if (capture) {
        if (auto joined = co_await capture->join())
            captured = std::move(*joined);
    }

    std::optional<std::vector<std::uint8_t>> clipboard_image;
    // The clipboard is the second choice, read only if an image is wanted and the capture brought
    // none.
    if (include_image && !captured.image_png) {
        auto read = runtime().spawn_blocking([desktop] { return os::get_image_png_best_effort(*desktop); });
        if (read)
            if (auto joined = co_await read->join())
                clipboard_image = std::move(*joined);
    }

    auto bucket = context_bucket;
    // captured is copied into the job here and moved only inside it, since the original still
    // supplies the fallback context right after.
    auto record = runtime().spawn_blocking([bucket, position, include_image, captured, clipboard_image]() mutable {
        return bucket->with([&](ContextBucket& held) {
            return record_captured_context(held, position, include_image, std::move(captured), std::move(clipboard_image));
        });
    });
    os::AssistiveContext context = captured.context;
    std::vector<pipeline::EngineEvent> markers;
    std::optional<std::string> failure;
    // Starting the job, running it and recording into the bucket can each fail. In all three cases
    // context keeps its captured value and markers stays empty.
    if (!record) {
        failure = record.error().message;
    } else if (auto joined = co_await record->join(); !joined) {
        failure = joined.error().text;
    } else if (!*joined) {
        failure = joined->error().to_string();
    } else {
        context = (*joined)->context;
        markers = std::move((*joined)->markers);
    }
    if (failure)
        log::warn(log_target, "Context bucket capture failed; retaining legacy selection context: {}", *failure);

    if (!markers.empty()) {
        // The sink handle is fetched under the recorder lock and used after its release, so
        // on_event does not run with the recorder locked. The shared pointer keeps the sink alive
        // until then.
        std::shared_ptr<pipeline::EventSink> sink;
        {
            auto access = co_await lock_recorder();
            if (access.recorder)
                sink = access.recorder->event_sink_handle();
        }
        if (!sink) {
            log::info(log_target, "Context markers captured without an active presentation reducer");
        } else {
            for (auto const& marker : markers)
                sink->on_event(marker);
        }
    }
    co_return context;
}

// Empties the bucket into an archive filed under the channel name. A failure is only logged, so it
// does not stop the hold that is about to start.
asio::awaitable<void> RecordingController::archive_context_bucket(std::string channel)
{
    auto bucket = context_bucket;
    auto const now = m_deps.clock();
    auto job = runtime().spawn_blocking([bucket, channel, now] {
        return bucket->with([&](ContextBucket& held) { return held.archive_and_reset(channel, now); });
    });
    if (!job) {
        log::warn(log_target, "Context bucket archive failed (items kept): {}", job.error().message);
        co_return;
    }
    auto joined = co_await job->join();
    if (!joined) {
        log::warn(log_target, "Context bucket archive failed (items kept): {}", joined.error().text);
    } else if (!*joined) {
        log::warn(log_target, "Context bucket archive failed (items kept): {}", joined->error().to_string());
    } else if (**joined) {
        // joined wraps a result that wraps an optional, hence the three dereferences. An empty
        // optional is a success without an archive and logs nothing.
        log::info(log_target, "Context bucket archived: {}", (***joined).string());
    }
}

} // namespace palavo::controller
