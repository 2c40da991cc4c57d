/*
 * Stops a running take and carries its words to their destination. stop_external_capture takes
 * start_lock, checks the capture id and picks the final-pass or the plain route. Both set BUSY,
 * begin the paste request, close the microphone, release the locks, then settle, retain and
 * deliver the take, with StopRun carrying locks, flags and times along. finish_stop ends the
 * transcript bus, finishes the audio lease, returns the state to IDLE and reports the outcome. A
 * take that is preempted or still unsettled goes to a background task, which ends its bus later.
 */
#include <palavo/controller/recording_controller.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/memory_relief/memory_relief.h>
#include <palavo/presentation/bus_compaction.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/channel_publication.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/state/audio_retention.h>
#include <palavo/take_stop/session_audio_retention.h>

#include <fmt/format.h>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::controller";
using Clock = std::chrono::steady_clock;
using presentation::TranscriptSessionEndReason;

std::string elapsed_since(Clock::time_point since)
{
    return fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

double seconds_since(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

StopFailure failure_of(streaming::StopError const& error)
{
    // Delivery failures are not made here; they are built where a delivery is awaited, since they
    // do not come from a StopError.
    auto kind = error.as_seal_refused() ? StopFailure::Kind::SealRefused : StopFailure::Kind::Processing;
    return StopFailure { kind, error.to_string() };
}

// What one stop carries from its entry to its reset.
struct StopRun {
    std::shared_ptr<RecordingController> controller;
    bool final_pass { false };
    Clock::time_point started;
    // Copied from the controller early, because reset_finished_recording_state clears assistive
    // and force_ai before the result is reported.
    StopTakeFlags flags;
    // The plain id, without the ":stopping" mark that the final pass puts on the controller's own
    // copy.
    std::optional<std::string> session_id;
    // Held from the entry until close_capture lets go, so that a new start cannot come in while
    // the microphone is still being closed.
    std::optional<runtime::AsyncLockGuard> start;
    std::optional<AdmittedSender> admitted;
    Clock::time_point closed_at;
    // The frozen canvas as the stop began.
    std::shared_ptr<StopCanvasRequest> stop_paste;

    void log_phase(std::string_view line) const
    {
        if (final_pass)
            log::info(log_target, "stop_toggle_inner: {}", line);
    }
};

// Closes the microphone and detaches the take. The caller holds the recorder;
// the recorder lock and `start_lock` are released here, then the stop is
// admitted (a waiting hotkey resumes while settlement goes on).
asio::awaitable<std::optional<streaming::ClosedTake>> close_capture(StopRun& run, RecordingController::RecorderAccess access)
{
    // The pointer stays valid for the worker because access keeps the recorder locked until the
    // join is over.
    auto* recorder = access.recorder;
    auto const stop_requested = run.started;
    auto pause = run.controller->deps().await_stop_pause;
    auto job = run.controller->runtime().spawn_blocking([recorder, stop_requested, pause] {
        pause(*recorder, stop_requested);
        (void)recorder->release_take_pcm_feed();
        bool had_capture = false;
        // An agent channel that shares the microphone keeps it open.
        if (!recorder->has_capture_subscribers())
            had_capture = recorder->close_capture();
        // Detaching follows the close and is told whether a capture was closed; that is false when
        // a subscriber keeps the microphone open. The take is then moved out, so it can be settled
        // without the recorder lock.
        recorder->detach_closed_take(had_capture);
        return recorder->take_closed_take();
    });
    std::optional<streaming::ClosedTake> closed;
    if (!job) {
        log::error(log_target, "capture close worker failed: {}", job.error().message);
    } else if (auto joined = co_await job->join(); !joined) {
        log::error(log_target, "capture close worker failed: {}", joined.error().text);
    } else {
        closed = std::move(*joined);
    }
    // Cleared while the recorder is still locked, or the callbacks of a waiting start could be
    // wiped. These steps run after a worker failure too: the locks are released, the sender gets
    // true, and the caller sees the failure as an empty result.
    RecordingController::clear_recorder_callbacks(*recorder);
    access.guard.unlock();
    run.start.reset();
    if (run.admitted)
        run.admitted->send(true);
    run.closed_at = Clock::now();
    co_return closed;
}

// Frozen canvas, settlement, formatting, retention and delivery of a closed take.
asio::awaitable<ProcessRecordingOutcome> process_closed_take(StopRun& run, streaming::ClosedTake closed)
{
    auto& c = *run.controller;
    auto const& steps = c.deps().stop_delivery;
    // Delivery is tried here before settlement. Further down, an empty frozen.delivered means that
    // no attempt was made, a success means the words are out, and an error means the attempt
    // failed.
    auto frozen = co_await steps.deliver_frozen_canvas_at_stop(run.controller, std::move(run.stop_paste), closed, run.flags);
    // A preempted stop does not wait for its final text. The take goes to background settlement,
    // and this stop answers with the delivery failure or with a completion that has no transcript.
    if (frozen.preempted) {
        c.detach_preempted_stop(std::move(closed));
        if (frozen.delivered && !*frozen.delivered)
            co_return ProcessRecordingOutcome::failed(frozen.delivered->error().to_string());
        co_return ProcessRecordingOutcome::completed(false);
    }

    // Read before closed is moved into the settlement, as is engine. The three tests ask whether
    // an archive outcome exists, whether it is a success and whether it holds a value.
    bool const has_wav = closed.archive_outcome() && *closed.archive_outcome() && **closed.archive_outcome();
    auto const engine = closed.engine;
    auto const settlement = c.settlement_deps();
    auto terminal = co_await try_stop_closed_take_for_terminal(settlement, std::move(closed), run.session_id);
    // An unsettled take comes back from the attempt and is handed to the background, while this
    // stop goes on with the result it already has.
    bool const settled = !terminal.unsettled;
    if (!settled)
        c.detach_preempted_stop(std::move(*terminal.unsettled));
    log::info(log_target, "stop duration {} (capture closed after {})", elapsed_since(run.started),
        fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(run.closed_at - run.started).count()));
    if (engine.empty())
        log::warn(log_target, "no live engine reported for the stopped take; serving verdict unchanged");
    else
        c.publish_live_serving_verdict(engine);

    if (!terminal.result)
        co_return co_await c.process_terminal_stop_error(std::move(terminal.result).error(), frozen, run.session_id, run.flags);

    std::string const text = std::move(*terminal.result);
    run.log_phase(fmt::format("PHASE 2 — recorder.stop() returned in {} (streaming_text={} chars, has_wav={})", elapsed_since(run.started),
        text.size(), has_wav));
    run.log_phase("PHASE 3 — reducer-owned transcript already delivered");
    auto const handoff = Clock::now();

    std::string chosen;
    // The final pass formats the emitter's document once. Composer and assistive takes use that
    // text as it is, while a dictation goes through select_paste_projection. Without the final
    // pass the settled text is projected directly.
    if (run.final_pass) {
        auto formatted = co_await format_composer_turn_once(c.deps().composer_formatting, emitter_document(c.presentation.get()),
            c.runtime_settings_arc(), text);
        chosen = run.flags.composer_turn || run.flags.assistive ? std::move(formatted) : steps.select_paste_projection(c, std::move(formatted));
    } else {
        chosen = steps.select_paste_projection(c, text);
    }

    // A take still publishing is retained by its background settlement.
    if (settled && terminal.audio_path) {
        // Retention and linking come before the late delivery below, so a delivery that fails
        // there still leaves the audio kept with its text.
        auto archived = co_await retain_session_audio(c.runtime(), c.deps().retention, run.session_id.value_or(""), *terminal.audio_path,
            state::SessionTranscriptArchive::from_committed(chosen), terminal.truth);
        co_await steps.link_live_archive(run.controller, std::move(archived), run.session_id.value_or(""));
    }

    // Delivery is made now only if the frozen canvas was not tried; otherwise the words could
    // arrive twice.
    if (frozen.delivered) {
        if (!*frozen.delivered)
            co_return ProcessRecordingOutcome::failed(frozen.delivered->error().to_string());
    } else if (auto delivered = co_await steps.deliver_stop_transcript(run.controller, chosen, run.flags); !delivered) {
        co_return ProcessRecordingOutcome::failed(StopFailure { StopFailure::Kind::Delivery, delivered.error().to_string() });
    }
    run.log_phase(fmt::format("PHASE 3 — reducer handoff completed in {}", elapsed_since(handoff)));
    co_return ProcessRecordingOutcome::completed(!is_blank(chosen));
}

// The reset and the report of a stop, then what the stop task answers.
asio::awaitable<Result<CaptureStopOutcome>> finish_stop(StopRun& run, ProcessRecordingOutcome outcome)
{
    auto& c = *run.controller;
    // Whatever still holds the stop's locks lets go before the reset.
    run.start.reset();
    if (run.final_pass) {
        c.take_flag_a.store(false);
        c.take_flag_b.store(false);
    }
    auto const cleanup = Clock::now();
    // The reset comes first, so the controller is IDLE with its session fields cleared when the
    // outcome is published. That is why the assistive flag is taken from run.
    c.reset_finished_recording_state(outcome);
    c.handle_processed_recording_result(outcome, run.flags.assistive);
    if (run.final_pass) {
        log::info(log_target, "stop_toggle_inner: PHASE 4 — cleanup + result handler completed in {} (total stop time: {}, cleanup={:.3f}s)",
            elapsed_since(cleanup), elapsed_since(run.started), seconds_since(cleanup));
        log::debug(log_target, "stop_toggle_inner: mechanical stop timing capture_close={} total={}",
            fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(run.closed_at - run.started).count()), elapsed_since(run.started));
    }
    // CoverageRefused still answers Stopped, as its warning has been published by the handler.
    if (outcome.kind == ProcessRecordingOutcome::Kind::Failed)
        co_return err("{}", outcome.failure ? outcome.failure->message : std::string("stop failed"));
    co_return CaptureStopOutcome::Stopped;
}

asio::awaitable<Result<CaptureStopOutcome>> stop_toggle_final_pass(StopRun run)
{
    auto& c = *run.controller;
    log::info(log_target, "stop_toggle_inner: PHASE 0 — acquiring serial_lock");
    log::info(log_target, "stop_toggle_inner: PHASE 0 — serial_lock acquired in {}", elapsed_since(run.started));
    if (auto gate = c.capture_gate(run.session_id)) {
        log::warn(log_target, "conditional stop refused: capture identity mismatch outcome={}", debug_name(*gate));
        co_return *gate;
    }
    if (c.state.get() != State::REC_TOGGLE)
        co_return CaptureStopOutcome::AlreadyStopping;
    log::info(log_target, "Stopping toggle recording with final-pass adjudication");
    run.flags.assistive = c.assistive.get();
    run.flags.force_ai = c.force_ai.get();
    // run keeps "ab12" while the controller's copy becomes "ab12:stopping". finish_audio_capture
    // strips the mark again when the lease is finished.
    run.session_id = c.session_id.get();
    // Marks the capture as stopping for the identity gate of a second stop.
    if (run.session_id)
        c.session_id.set(*run.session_id + ":stopping");
    // Set before the recorder lock is awaited and while start_lock is still held, so a start that
    // gets start_lock later finds a state other than IDLE and gives up.
    c.set_state(State::BUSY);
    c.show_processing_badge_if_enabled();
    run.flags.formatting = true;
    run.stop_paste = c.deps().stop_delivery.begin_stop_paste(run.controller);

    log::info(log_target, "stop_toggle_inner: PHASE 1 — locking recorder mutex");
    auto const locking = Clock::now();
    auto access = co_await c.lock_recorder();
    log::info(log_target, "stop_toggle_inner: PHASE 1 — recorder mutex acquired in {}", elapsed_since(locking));
    auto recorder = c.recorder_from_guard(access, "Toggle-adjudicate");
    if (!recorder) {
        // There is nothing to close, but the state is already BUSY, so the stop must still pass
        // through finish_stop to get back to IDLE.
        access.guard.unlock();
        co_return co_await finish_stop(run, ProcessRecordingOutcome::failed(recorder.error().to_string()));
    }
    // Read while the recorder is locked, because the next take may write its own options once
    // close_capture lets go.
    run.flags.composer_turn = (*recorder)->take_options().composer_turn;
    log::info(log_target, "stop_toggle_inner: PHASE 2 — closing capture before delivery");
    auto closed = co_await close_capture(run, std::move(access));
    if (!closed)
        co_return co_await finish_stop(run, ProcessRecordingOutcome::failed("Toggle-adjudicate: capture close produced no take"));
    auto outcome = co_await process_closed_take(run, std::move(*closed));
    co_return co_await finish_stop(run, std::move(outcome));
}

// The route for holds and for toggles without a final pass. It first invalidates a pending hold
// start, so that a delayed task cannot open the microphone after this stop.
asio::awaitable<Result<CaptureStopOutcome>> process_recording(StopRun run)
{
    auto& c = *run.controller;
    (void)c.cancel_pending_hold_start();
    auto const current = c.state.get();
    if (current == State::IDLE || current == State::BUSY) {
        log::info(log_target, "finish_recording called while state={}; ignoring (race?)", display_name(current));
        co_return CaptureStopOutcome::Stopped;
    }
    log::info(log_target, "Finishing recording (state={})", display_name(current));
    log::info(log_target, "STATE TRANSITION: {} → BUSY", display_name(current));
    c.set_state(State::BUSY);
    c.show_processing_badge_if_enabled();
    run.session_id = c.session_id.get();
    run.flags.assistive = c.assistive.get();
    run.flags.force_ai = c.force_ai.get();
    // Made before the recorder lock is awaited, so that the request belongs to the moment of the
    // stop and not to the end of the wait.
    run.stop_paste = c.deps().stop_delivery.begin_stop_paste(run.controller);

    auto access = co_await c.lock_recorder();
    auto recorder = c.recorder_from_guard(access, "Process-recording");
    if (!recorder) {
        access.guard.unlock();
        co_return co_await finish_stop(run, ProcessRecordingOutcome::failed(recorder.error().to_string()));
    }
    run.flags.composer_turn = (*recorder)->take_options().composer_turn;
    auto closed = co_await close_capture(run, std::move(access));
    if (!closed)
        co_return co_await finish_stop(run, ProcessRecordingOutcome::failed("Process-recording: capture close produced no take"));
    auto outcome = co_await process_closed_take(run, std::move(*closed));
    co_return co_await finish_stop(run, std::move(outcome));
}

} // namespace

TranscriptSessionEndReason ProcessRecordingOutcome::end_reason() const
{
    // A failure is split by its kind: SealRefused gives CoverageRefusedEmpty, Delivery gives
    // DeliveryFailed, and Processing or a missing failure gives TranscriptionFailed.
    switch (kind) {
    case Kind::Completed: return TranscriptSessionEndReason::Completed;
    case Kind::CoverageRefused: return TranscriptSessionEndReason::CoverageRefused;
    case Kind::Failed: break;
    }
    if (failure && failure->kind == StopFailure::Kind::SealRefused)
        return TranscriptSessionEndReason::CoverageRefusedEmpty;
    if (failure && failure->kind == StopFailure::Kind::Delivery)
        return TranscriptSessionEndReason::DeliveryFailed;
    return TranscriptSessionEndReason::TranscriptionFailed;
}

asio::awaitable<Result<CaptureStopOutcome>> stop_external_capture(std::shared_ptr<RecordingController> controller, std::string capture_id,
    AdmittedSender admitted)
{
    StopRun run;
    run.controller = controller;
    // Taken before the lock, so the reported times include the wait for start_lock.
    run.started = Clock::now();
    run.start.emplace(co_await controller->start_lock.lock());
    // Asked under start_lock, so a new start cannot replace the session between the check and the
    // stop. On a mismatch the sender is not handed to the run, and true is not sent.
    if (auto gate = controller->capture_gate(capture_id))
        co_return *gate;
    run.admitted.emplace(std::move(admitted));

    auto const current = controller->state.get();
    bool const take_assistive = controller->assistive.get();
    if (current == State::REC_TOGGLE) {
        // This lock ends with the block; both stop routes lock the recorder again and would
        // otherwise wait on themselves. A composer turn takes the final pass, and so does a toggle
        // without a recorder, which then reports that as its failure.
        auto access = co_await controller->lock_recorder();
        run.final_pass = !access.recorder || access.recorder->take_options().composer_turn;
    }
    // Other toggles take the final pass if it is enabled and the take is not assistive. A hold
    // keeps false and goes to process_recording.
    if (!run.final_pass)
        run.final_pass = current == State::REC_TOGGLE && toggle_final_pass_enabled() && !take_assistive;
    if (run.final_pass)
        co_return co_await stop_toggle_final_pass(std::move(run));
    // IDLE goes to the finish path too, which reports the race and answers Stopped.
    if (current != State::REC_HOLD && current != State::REC_TOGGLE && current != State::IDLE)
        co_return CaptureStopOutcome::AlreadyStopping;
    co_return co_await process_recording(std::move(run));
}

// ---- Controller operations of the stop ----

void RecordingController::show_processing_badge_if_enabled()
{
    publish_recording_indicator(os::BadgeMode::Processing, get_config().hold_indicator);
}

// Kept until the take ends, when the reset or the background settlement reports it on the bus.
void RecordingController::record_delivery_disposition(presentation::TranscriptDelivery disposition) { last_delivery.set(disposition); }

TerminalSettlementDeps RecordingController::settlement_deps() const
{
    return TerminalSettlementDeps { runtime(), m_deps.retention, m_deps.settlement_timing };
}

void RecordingController::end_transcript_bus(presentation::TranscriptSessionEndReason reason, presentation::TranscriptDelivery delivery,
    bool audio_retained, std::optional<std::string> delivery_text)
{
    // The exchange lets the end be published once: a later call, or one after
    // detach_preempted_stop took the bus, finds null and returns.
    auto bus = transcript_bus.exchange(nullptr);
    if (!bus)
        return;
    if (auto terminal = bus->publish_ended_with_delivery_text(reason, audio_retained, delivery, std::move(delivery_text)))
        broadcast_transcript_projection(*terminal);
}

void RecordingController::detach_preempted_stop(streaming::ClosedTake take)
{
    if (auto emitter = presentation.get())
        emitter->retire_presentation();
    // With the bus taken out, the reset that follows has none to end, and the background task
    // publishes the end once it knows the reason. The lease is fetched now as well, because that
    // reset drops the id and finishes the capture.
    auto bus = transcript_bus.exchange(nullptr);
    auto take_id = session_id.get();
    std::shared_ptr<state::retention::CaptureLease> lease;
    if (take_id)
        if (auto id = retainable_session_id(*take_id))
            lease = state::retention::capture(m_deps.retention.config_dir, *id);
    // Read now, since the reset puts last_delivery back to Unattempted while the settlement may
    // still be running.
    auto const delivery = last_delivery.get();
    std::weak_ptr<RecordingController> weak = weak_from_this();
    // Owns the bus but not the controller. If the controller is gone, the end still goes to the
    // bus and just the broadcast is left out.
    DetachedTakeEnd end = [weak, bus, delivery](TranscriptSessionEndReason reason, bool audio_retained) {
        if (!bus)
            return;
        auto terminal = bus->publish_ended_with_delivery_text(reason, audio_retained, delivery, std::nullopt);
        if (auto self = weak.lock(); self && terminal)
            self->broadcast_transcript_projection(*terminal);
    };
    auto task = spawn_detached_settlement(settlement_deps(), std::move(take), take_id, std::move(lease), end);
    if (!task) {
        // The take went with the refused task; its bus is not left open.
        log::error(log_target, "background settlement could not start: {}", task.error().message);
        end(TranscriptSessionEndReason::TranscriptionFailed, false);
        return;
    }
    capture_work.with([&](std::vector<runtime::Task<void>>& work) {
        // Finished tasks are dropped whenever a new one is added, so the list does not grow with
        // the number of takes.
        std::erase_if(work, [](runtime::Task<void> const& running) { return running.is_finished(); });
        work.push_back(std::move(*task));
    });
}

asio::awaitable<ProcessRecordingOutcome> RecordingController::process_terminal_stop_error(streaming::StopError error,
    FrozenCanvasResult const& frozen, std::optional<std::string> take_id, StopTakeFlags flags)
{
    // The delivery error goes to the log, while the outcome carries the stop error.
    if (frozen.delivered && !*frozen.delivered) {
        log::warn(log_target, "initial delivery failed before terminal stop refusal: {}", frozen.delivered->error());
        co_return ProcessRecordingOutcome::failed(failure_of(error));
    }
    auto const* refused = error.as_seal_refused();
    if (!refused)
        co_return ProcessRecordingOutcome::failed(failure_of(error));
    auto const retainable = take_id ? retainable_session_id(*take_id) : std::nullopt;
    // Words from a refused seal are used only if the refusal names this session and, further down,
    // the bus holds the matching document. A mismatch becomes a failure, so text of another take
    // is not delivered.
    if (!retainable || refused->finality.session_id != *retainable)
        co_return ProcessRecordingOutcome::failed("terminal refusal does not match the active capture");
    if (is_blank(refused->committed_text))
        co_return ProcessRecordingOutcome::failed(failure_of(error));
    auto bus = transcript_bus.get();
    if (!bus || !presentation::matches_refused_document(*bus, refused->finality, refused->committed_text))
        co_return ProcessRecordingOutcome::failed("terminal refusal has no matching authenticated Bus document");

    auto archived = take_refused_take_archive(*retainable);
    co_await m_deps.stop_delivery.link_live_archive(shared_from_this(), std::move(archived), *retainable);
    // Skipped if the frozen canvas was already delivered. The last field of the failure marks that
    // a refusal came with it, which makes the warning mention the missing seal along with the
    // delivery error.
    if (!frozen.delivered) {
        flags.seal_refused = true;
        auto delivered = co_await m_deps.stop_delivery.deliver_stop_transcript(shared_from_this(), refused->committed_text, flags);
        if (!delivered)
            co_return ProcessRecordingOutcome::failed(StopFailure { StopFailure::Kind::Delivery,
                fmt::format("{}: {}", refused->to_string(), delivered.error().to_string()), true });
    }
    ProcessRecordingOutcome outcome;
    outcome.kind = ProcessRecordingOutcome::Kind::CoverageRefused;
    outcome.refusal = refused->finality;
    co_return outcome;
}

// The order matters: the end of the bus is published, the lease is finished, and IDLE is set after
// both. A start that is let in by IDLE then finds the old bus and session id gone.
void RecordingController::reset_finished_recording_state(ProcessRecordingOutcome const& outcome)
{
    auto const reason = outcome.end_reason();
    assistive.set(false);
    hold_mode.set(HoldMode::Raw);
    force_raw.set(false);
    force_ai.set(false);
    auto const id = session_id.exchange(std::nullopt);
    auto const retainable = id ? retainable_session_id(*id) : std::nullopt;
    bool audio_retained = false;
    if (retainable)
        if (auto path = session_audio_path(m_deps.retention.config_dir, *retainable)) {
            std::error_code ignored;
            // symlink_status does not follow links, so a link at this path does not count as
            // retained audio. A missing file or a lookup error is not a regular file either and
            // reads as not retained.
            audio_retained = fs::is_regular_file(fs::symlink_status(*path, ignored));
        }
    // The next take starts without a disposition of its own.
    auto const delivery = last_delivery.exchange(presentation::TranscriptDelivery::Unattempted);
    std::optional<std::string> delivery_text;
    // The pending text is taken out in any case, but used only if its id is empty or matches. Text
    // stored for "ab12" is dropped when the session is "cd34".
    if (auto pending = pending_assistive_transcript.exchange(std::nullopt))
        if (pending->first.empty() || (retainable && pending->first == *retainable))
            delivery_text = std::move(pending->second);
    end_transcript_bus(reason, delivery, audio_retained, std::move(delivery_text));
    if (id)
        finish_audio_capture(*id);
    assistive_context.set(std::nullopt);
    start_in_flight->store(false);
    toggle_assistive.store(false);
    take_flag_a.store(false);
    take_flag_b.store(false);
    set_state(State::IDLE);
    // The path is read here: the environment belongs to this thread, not to a pool thread.
    auto compaction = runtime().spawn_blocking([bus_path = presentation::transcript_bus_path()] {
        // A failure here costs a warning and nothing else: the controller is already IDLE, and the
        // job is detached, so the stop does not wait for it.
        if (auto compacted = presentation::compaction::compact_bus_if_enabled(bus_path, "idle"); !compacted)
            log::warn(log_target, "idle bus compaction unavailable: {}", compacted.error());
    });
    if (compaction)
        compaction->detach();
    else
        log::warn(log_target, "idle bus compaction unavailable: {}", compaction.error().message);
    set_assistive_session(false);
}

void RecordingController::handle_processed_recording_result(ProcessRecordingOutcome const& outcome, bool take_assistive)
{
    switch (outcome.kind) {
    case ProcessRecordingOutcome::Kind::Failed: {
        // A failed outcome without details is treated as a processing failure, so the switch below
        // has a kind to go by.
        auto const failure = outcome.failure.value_or(StopFailure { StopFailure::Kind::Processing, "stop failed" });
        log::error(log_target, "Processing failed: {}", failure.message);
        switch (failure.kind) {
        case StopFailure::Kind::Delivery:
            publish_stop_warning("transcription_failed",
                failure.carries_refusal ? fmt::format("The transcript has no current terminal seal. {}", failure.message) : failure.message);
            break;
        case StopFailure::Kind::SealRefused:
            publish_stop_warning("transcription_failed",
                "Recording stopped without a current terminal seal or committed words. Retained audio may be used for recovery.");
            break;
        case StopFailure::Kind::Processing:
            publish_stop_warning("transcription_failed", fmt::format("Transcription failed: {}", failure.message));
            break;
        }
        return;
    }
    case ProcessRecordingOutcome::Kind::CoverageRefused:
        publish_stop_warning("terminal_coverage_refused",
            "Recording stopped. Available words are retained, but the transcript has no current terminal seal. Destination acceptance is "
            "reported separately.");
        return;
    case ProcessRecordingOutcome::Kind::Completed: break;
    }
    log::info(log_target, "Processing finished successfully. State reset to IDLE.");
    memory_relief::release_freed_heap();
    if (take_assistive)
        return;
    auto const config = get_config();
    // These branches just write the log; the delivery itself was done earlier, in
    // process_closed_take.
    if (config.quick_notes_enabled && config.quick_notes_save_only)
        log::info(log_target, "COMMIT decision: skipped (quick_notes_save_only)");
    else if (outcome.transcript_present)
        log::info(log_target, "COMMIT decision: trigger=transcript_present");
    else
        log::info(log_target, "COMMIT decision: skipped (delivery conditions not met)");
}

asio::awaitable<void> RecordingController::sync_live_archive(std::shared_ptr<presentation::PresentationEmitter> emitter,
    std::string session_id)
{
    if (!emitter)
        co_return;
    // A named reader: a lambda temporary inside the co_await expression is destroyed twice.
    DocumentTimelineReader read = [emitter, session_id] { return emitter->document_timeline(session_id).second; };
    // The qualifier selects the free function, since a bare name would find this member instead.
    // The reader shares the emitter, so the document stays reachable for as long as the reader
    // lives.
    co_await controller::sync_live_archive(runtime(), live_archive, session_id, std::move(read));
}

} // namespace palavo::controller
