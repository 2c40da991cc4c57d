/*
 * Starts a microphone take, after a delay for a hold or at once for a toggle, and undoes a partial
 * start when a step fails. Under start_lock, both paths fix a settings snapshot, take an audio
 * lease, pass admission, lock and prepare the recorder, open a transcript bus, install sinks and
 * start the event session. A hold start is tied to a generation number, and bumping that number
 * makes its task end at the next check. The state stays IDLE until the recorder runs, so a failed
 * start clears the session fields itself instead of going through a stop.
 */
#include <palavo/controller/recording_controller.h>

#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/ipc/ipc_event.h>
#include <palavo/presentation/cli_transcript_lane.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/state/audio_retention.h>

#include <fmt/format.h>

#include <algorithm>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::controller";

// Gives "ab12" for "ab12:stopping" and returns an id without the suffix unchanged. The result is a
// view into the caller's text and must not outlive it.
std::string_view without_stopping_suffix(std::string_view id)
{
    constexpr std::string_view stopping = ":stopping";
    if (id.ends_with(stopping))
        id.remove_suffix(stopping.size());
    return id;
}

} // namespace

// ---- Small pieces ----

std::uint64_t RecordingController::cancel_pending_hold_start()
{
    // fetch_add returns the old value, so from 7 this stores 8 and returns 8, and a task started
    // with 7 finds a mismatch at its next check. The bump happens even with no task pending, which
    // also invalidates a start still waiting to be scheduled.
    auto const next = hold_generation->fetch_add(1) + 1;
    // The task is never aborted: it reads the generation and ends by itself.
    auto handle = pending_hold_start.exchange(std::nullopt);
    if (handle) {
        // An unfinished task leaves behind the app that was latched for it, so that latch is
        // dropped. A finished task may have become the running take, whose latch has to stay.
        if (!handle->is_finished()) {
            log::debug(log_target, "Invalidated pending hold-start task (generation={})", next);
            trigger_app.set(std::nullopt);
        } else {
            log::debug(log_target, "Cleared finished hold-start task (generation={})", next);
        }
        handle->detach();
    }
    return next;
}

// Three layers can fail: the worker may not start, it may not join, or begin_capture may refuse.
// The first two get the worker context added, and the last is passed on as it is.
asio::awaitable<Result<void>> RecordingController::begin_audio_capture(std::string take_id, config::AudioRetention policy)
{
    auto root = m_data_dir;
    auto job = runtime().spawn_blocking([root, take_id, policy] { return state::retention::begin_capture(root, take_id, policy); });
    if (!job)
        co_return err(Error(job.error().message).context("audio capture lease worker failed"));
    auto joined = co_await job->join();
    if (!joined)
        co_return err(Error(joined.error().text).context("audio capture lease worker failed"));
    co_return std::move(*joined);
}

void RecordingController::finish_audio_capture(std::string_view take_id)
{
    auto const id = without_stopping_suffix(take_id);
    if (state::retention::valid_id(id))
        state::retention::finish_capture(m_data_dir, std::string(id));
}

bool RecordingController::latch_trigger_context(os::AssistiveContext context)
{
    // The name is tested and copied before the context is moved away below. A context without a
    // name still replaces the earlier one and leaves trigger_app empty.
    bool const named = context.app_name.has_value();
    trigger_app.set(context.app_name);
    assistive_context.set(std::move(context));
    return named;
}

asio::awaitable<os::AssistiveContext> RecordingController::capture_paste_target_context()
{
    auto desktop = m_deps.desktop;
    auto prior = trigger_app.get();
    auto job = runtime().spawn_blocking([desktop, prior] {
        return os::capture_frontmost_app_only_with_prior_frontmost(*desktop, prior ? std::optional<std::string_view>(*prior) : std::nullopt);
    });
    // A missing context does not refuse the take. Either worker failure gives an empty context,
    // and the start goes on without a named target.
    if (!job)
        co_return os::AssistiveContext {};
    auto joined = co_await job->join();
    if (!joined)
        co_return os::AssistiveContext {};
    co_return std::move(*joined);
}

std::shared_ptr<llm::FormattingAgent> RecordingController::select_live_vez(SnapshotHandle const& snapshot, bool skip)
{
    // A null agent means transcription without live formatting. It is the answer when the caller
    // skips formatting, when the policy is Off and when no executor is available, so the last case
    // costs the formatting but not the take.
    if (skip || snapshot->formatting_policy == config::FormattingPolicy::Off)
        return nullptr;
    auto selected = m_deps.live_vez_executor(snapshot);
    if (!selected) {
        log::warn(log_target, "Vez live executor unavailable; capture remains transcription-only: {}", selected.error());
        return nullptr;
    }
    return std::move(*selected);
}

// Has to run before the event session starts, and again before a retry. Each call writes the
// options, silence callback, assistive flag, snapshot binding and agent together, so that values
// of an earlier take are replaced.
void RecordingController::prepare_recorder_for_take(streaming::StreamingRecorder& recorder, config::RuntimeSettingsSnapshot const& snapshot,
    std::string const& take_id, SnapshotHandle const& handle, bool take_assistive, bool composer, bool hold,
    streaming::TranscriptionProfile profile, std::shared_ptr<llm::FormattingAgent> vez)
{
    // The recorder's own silence stop is configured off when it is created;
    // a take ends by the silence limit of its live session instead.
    streaming::TakeOptions options;
    if (!composer)
        options.utterance_silence_sec = snapshot.config.toggle_silence_sec;
    options.composer_turn = composer;
    if (auto hint = config::whisper_hint(snapshot.config.whisper_language))
        options.language = std::string(*hint);
    options.profile = profile;
    recorder.set_take_options(std::move(options));
    // For a hold, the recorder's silence callback raises vad_stop; other takes install an empty
    // callback, which replaces one left by an earlier hold. The weak pointer keeps the recorder
    // from owning the controller, and a callback that fires after the controller is gone just
    // logs.
    if (hold) {
        std::weak_ptr<RecordingController> weak = weak_from_this();
        recorder.recorder().set_on_vad_stop([weak] {
            log::info(log_target, "VAD callback: setting vad_triggered flag");
            if (auto self = weak.lock())
                self->vad_stop.store(true);
        });
    } else {
        recorder.recorder().set_on_vad_stop([] { });
    }
    set_assistive_session(take_assistive);
    recorder.bind_session_snapshot(take_id, handle);
    recorder.set_live_formatting_agent(std::move(vez));
}

// Builds the chain for a take's events: the recorder reports to one sink, which joins the
// late-final receipt, the emitter for bus and overlay, and a fanout to IPC and the delivery
// tagger. Toggle takes use it as well as holds.
RecordingController::TakeSinks RecordingController::configure_hold_event_sink(streaming::StreamingRecorder& recorder, bool painted,
    std::shared_ptr<presentation::TranscriptBus> bus)
{
    // An agent channel already feeds levels from a running recorder.
    if (!recorder.recorder().is_active())
        configure_level_broadcast(recorder);

    presentation::PresentationEmitter::Options options;
    options.bus = std::move(bus);
    options.ledger = recorder.acoustic_ledger_handle();
    // The overlay's text is what the stop path delivers.
    options.buffer = recorder.transcript_buffer_handle();
    // The emitter gets a pause between 0.3 and 2.0 seconds: a setting of 0.1 becomes 0.3, and one
    // of 5 becomes 2.0.
    options.sentence_pause_sec = std::clamp(static_cast<float>(recorder.light_plus_sentence_pause_sec()), 0.3f, 2.0f);
    options.seal_ledger_enabled = recorder.seal_ledger_enabled();
    options.apple_live_enabled = recorder.apple_live_enabled();
    options.runtime = runtime();
    // The controller keeps the emitter in presentation, so an observer with a strong pointer back
    // to the controller would form a cycle that keeps both alive.
    std::weak_ptr<RecordingController> weak = weak_from_this();
    options.projection_observer = [weak](presentation::TranscriptBusEvidenceEvent const& event) {
        if (auto self = weak.lock())
            self->broadcast_transcript_projection(event);
    };
    options.cursor_observer = [weak](presentation::CompactProjection const& projection) {
        if (auto self = weak.lock())
            self->broadcast_compact_projection(projection);
    };
    // Deltas are applied to one growing text, and the whole text is painted each time. It sits
    // behind a shared pointer because a lambda's captures are const during its call. A retry that
    // installs the sinks again starts from an empty text.
    if (painted) {
        auto chrome = m_deps.chrome;
        auto token = chrome->take_token();
        auto text = std::make_shared<std::string>();
        // The paint worker calls in send order from one thread.
        options.delta_sink = [chrome, token, text](pipeline::TranscriptDelta const& delta) {
            delta.apply_to(*text);
            chrome->paint_overlay(token, *text);
        };
    }
    auto emitter = presentation::PresentationEmitter::create(std::move(options));
    auto receipt = std::make_shared<SharedLateFinalReceipt>();
    auto external = std::make_shared<pipeline::FanoutEventSink>(std::vector<std::shared_ptr<pipeline::EventSink>> {
        std::make_shared<ipc::IpcBroadcastSink>(events, m_deps.clock), delivery_tagger });
    auto sink = std::make_shared<TakeExternalEventSink>(receipt, emitter, std::move(external), m_deps.steady_clock);
    recorder.set_event_sink(sink);
    return TakeSinks { std::move(receipt), std::move(sink), std::move(emitter) };
}

void RecordingController::end_transcript_bus(presentation::TranscriptSessionEndReason reason)
{
    end_transcript_bus(reason, presentation::TranscriptDelivery::Unattempted, false, std::nullopt);
}

asio::awaitable<Result<void>> RecordingController::discard_recorder_session(streaming::StreamingRecorder& recorder)
{
    // The worker gets a bare pointer, so the recorder must stay valid and locked by the caller
    // until the join returns. Worker start, join and the stop itself can each fail, and the error
    // comes back as text.
    auto* held = &recorder;
    auto job = runtime().spawn_blocking([held] { return held->stop_and_discard_path(); });
    if (!job)
        co_return err("{}", job.error().message);
    auto joined = co_await job->join();
    if (!joined)
        co_return err("{}", joined.error().text);
    if (!*joined)
        co_return err("{}", joined->error().to_string());
    co_return Result<void> {};
}

// Undoes a hold start that has its lease but has not reached REC_HOLD; the state is still IDLE and
// is left alone. A caller with a recorder passes it while holding its lock, and null means there
// is none to stop or clear. A failed stop is logged, and the rest of the cleanup still runs.
asio::awaitable<void> RecordingController::unwind_hold_start(streaming::StreamingRecorder* recorder, HoldStartAbort reason)
{
    std::string_view const reason_name = [&] {
        switch (reason) {
        case HoldStartAbort::AdmissionRefused: return "AdmissionRefused";
        case HoldStartAbort::RecorderUnavailable: return "RecorderUnavailable";
        case HoldStartAbort::RecorderStartFailed: return "RecorderStartFailed";
        case HoldStartAbort::Superseded: return "Superseded";
        }
        return "Superseded";
    }();
    log::info(log_target, "Hold-start unwound before recording became active: {}", reason_name);
    if (recorder) {
        if (recorder->recorder().is_active()) {
            if (auto stopped = co_await discard_recorder_session(*recorder); !stopped)
                log::warn(log_target, "Hold-start unwind: stale-session stop failed: {}", stopped.error());
        }
        clear_recorder_callbacks(*recorder);
    }
    end_transcript_bus(reason == HoldStartAbort::Superseded ? presentation::TranscriptSessionEndReason::StartSuperseded
                                                             : presentation::TranscriptSessionEndReason::StartFailed);
    presentation.set(nullptr);
    // The exchange hands the id to one finisher, so a repeated cleanup finds nothing and does not
    // finish the lease twice.
    if (auto id = session_id.exchange(std::nullopt))
        finish_audio_capture(*id);
    assistive_context.set(std::nullopt);
    trigger_app.set(std::nullopt);
    set_assistive_session(false);
    settle_failed_start_chrome(*m_deps.chrome);
}

// The toggle path's counterpart of unwind_hold_start. It does not touch the recorder, so a caller
// that has installed callbacks must clear them first. It resets assistive too, because
// start_toggle_recording sets that flag before the steps that can end here.
void RecordingController::reset_session_after_start_failure(std::string_view label)
{
    log::warn(log_target, "{}: resetting controller flags after failed start", label);
    presentation.set(nullptr);
    assistive.set(false);
    hold_mode.set(HoldMode::Raw);
    force_raw.set(false);
    force_ai.set(false);
    auto id = session_id.exchange(std::nullopt);
    end_transcript_bus(presentation::TranscriptSessionEndReason::StartFailed);
    if (id)
        finish_audio_capture(*id);
    transcript_bus.set(nullptr);
    set_state(State::IDLE);
    assistive_context.set(std::nullopt);
    set_assistive_session(false);
    settle_failed_start_chrome(*m_deps.chrome);
}

// Retries at most once, and only when the error says a session is already in progress; other
// errors return at once with retried false. prepare_again is held by reference across awaits, so
// the caller's function must live until this coroutine ends.
asio::awaitable<RecordingController::SessionStart> RecordingController::start_take_session(streaming::StreamingRecorder& rec,
    std::string_view stale_line, std::string_view recovery_failed, std::function<void()> const& prepare_again)
{
    auto started = m_deps.start_event_session(rec);
    if (started)
        note_take_archive(rec);
    if (started || !is_already_in_progress_error(started.error()))
        co_return SessionStart { std::move(started), false };
    log::warn(log_target, "{}", stale_line);
    // A failed stop does not end the recovery. The second start decides, and its error is the one
    // the caller gets.
    if (rec.recorder().is_active())
        if (auto stopped = co_await discard_recorder_session(rec); !stopped)
            log::warn(log_target, "{}: {}", recovery_failed, stopped.error());
    clear_recorder_callbacks(rec);
    // The stop released the take's binding: the retry prepares the take
    // whole again, or it would start unbound (or without its options).
    prepare_again();
    auto retried = m_deps.start_event_session(rec);
    if (retried)
        note_take_archive(rec);
    co_return SessionStart { std::move(retried), true };
}

void RecordingController::note_take_archive(streaming::StreamingRecorder& rec)
{
    auto const take = rec.take_archive_path();
    auto const id = session_id.get();
    // Needs an archive path, a session id and a lease for that id; if one is missing, no note is
    // written. The worker shares the lease, which keeps it alive until the write is over.
    auto lease = take && id ? state::retention::capture(m_data_dir, *id) : nullptr;
    if (!lease)
        return;
    // A crash from here on leaves a take the next start can give its session's
    // text. Written beside the take, not before it: the start does not wait for the disk.
    auto job = runtime().spawn_blocking([lease, path = *take] {
        if (auto noted = lease->note_take(path); !noted)
            log::debug(log_target, "take not noted for its capture; a crash leaves it without its session: {}", noted.error());
    });
    if (job)
        job->detach();
}

std::shared_ptr<presentation::TranscriptBus> RecordingController::open_take_bus(std::string const& take_id, bool take_assistive)
{
    auto bus = m_deps.open_transcript_bus(presentation::TranscriptSession { take_id, std::nullopt, false, false, false,
        take_assistive ? presentation::TranscriptMode::Assistive : presentation::TranscriptMode::Dictation });
    transcript_bus.set(bus);
    return bus;
}

void RecordingController::install_take_sinks(streaming::StreamingRecorder& rec, bool painted,
    std::shared_ptr<presentation::TranscriptBus> const& bus)
{
    // Runs again on a retry: the new receipt and emitter replace those of the failed attempt,
    // while the bus stays the same. force_raw is read at this moment, so it has to be settled
    // before the sinks are installed.
    auto sinks = configure_hold_event_sink(rec, painted, bus);
    sinks.emitter->set_literal_delivery(force_raw.get());
    late_final_receipt.set(sinks.receipt);
    presentation.set(sinks.emitter);
}

// ---- Hold start ----

asio::awaitable<Result<void>> RecordingController::schedule_hold_start(std::uint64_t generation, HotkeyInput input)
{
    auto start = co_await start_lock.lock();
    if (capture_admission_closed->load())
        co_return err("capture admission closed for shutdown");
    // Another event may have bumped the number while this call waited for start_lock. That is
    // reported as success, because the newer event has taken over and there is nothing left to do.
    if (generation != hold_generation->load())
        co_return Result<void> {};
    // Invalidates the previous task and claims the next number for this one. With generation 4 the
    // result must be 5; a 6 means someone else bumped the number between the check above and this
    // call, and this start gives way.
    auto const next = cancel_pending_hold_start();
    if (next != generation + 1)
        co_return Result<void> {};
    if (auto refreshed = refresh_pending_runtime_settings_locked(); !refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
    auto snapshot = runtime_settings_arc();
    bool const take_assistive = input.assistive || assistive.get();
    auto vez = select_live_vez(snapshot, take_assistive || input.force_raw || force_raw.get());

    toggle_assistive.store(false);
    auto const configured = snapshot->config.hold_start_delay_ms;
    auto const delay = effective_hold_start_delay_ms(configured, take_assistive);
    log::debug(log_target, "Scheduling hold-start after {}ms delay (configured={}ms, assistive={}, hold_mode={})", delay, configured,
        take_assistive, debug_name(hold_mode.get()));

    hold_context.set(std::nullopt);
    os::AssistiveContext trigger;
    // The target is fixed before the delay, so it is the app in front when the hold was scheduled,
    // not when recording begins. Modes other than Raw use the context already stored, or an empty
    // one if there is none.
    if (hold_mode.get() != HoldMode::Raw)
        trigger = assistive_context.get().value_or(os::AssistiveContext {});
    else
        trigger = co_await capture_paste_target_context();
    (void)latch_trigger_context(std::move(trigger));
    vad_stop.store(false);

    // The task gets a weak pointer and the generation cell itself, so it can learn that it was
    // superseded without keeping the controller alive during the delay. start_lock is released
    // when this call returns, not held while the task waits.
    auto task = runtime().spawn(run_hold_start(weak_from_this(), hold_generation, next, std::chrono::milliseconds(delay), m_deps.hold_delay,
        std::move(snapshot), input, std::move(vez)));
    if (!task)
        co_return err("{}", task.error().message);
    pending_hold_start.set(std::move(*task));
    co_return Result<void> {};
}

asio::awaitable<void> RecordingController::run_hold_start(std::weak_ptr<RecordingController> weak,
    std::shared_ptr<std::atomic<std::uint64_t>> generation_cell, std::uint64_t generation, std::chrono::milliseconds delay,
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> hold_delay, SnapshotHandle snapshot, HotkeyInput input,
    std::shared_ptr<llm::FormattingAgent> vez)
{
    co_await hold_delay(delay);
    // A start superseded during the delay ends here, before it disturbs the paste of the previous
    // stop. Preempting that paste is awaited and can take time, so the number is checked again
    // afterwards, and once more under start_lock in hold_start_body.
    if (generation_cell->load() != generation) {
        log::debug(log_target, "Hold-start cancelled: superseded generation before lock");
        co_return;
    }
    auto self = weak.lock();
    if (!self)
        co_return;
    if (auto preempted = co_await self->preempt_previous_stop_paste(); !preempted) {
        log::warn(log_target, "Hold-start refused: {}", preempted.error());
        co_return;
    }
    if (generation_cell->load() != generation) {
        log::debug(log_target, "Hold-start cancelled: superseded generation while the previous take settled");
        co_return;
    }
    co_await self->hold_start_body(generation, std::move(snapshot), input, std::move(vez));
}

asio::awaitable<void> RecordingController::hold_start_body(std::uint64_t generation, SnapshotHandle snapshot, HotkeyInput input,
    std::shared_ptr<llm::FormattingAgent> vez)
{
    auto superseded = [&] { return hold_generation->load() != generation; };
    // From here the lock is held to the end of the coroutine. The earlier checks may be out of
    // date by the time it is gained, since another start or a shutdown can come first.
    auto start = co_await start_lock.lock();
    if (superseded()) {
        log::debug(log_target, "Hold-start cancelled: superseded generation while waiting for lock");
        co_return;
    }
    if (capture_admission_closed->load())
        co_return;
    if (auto current = state.get(); current != State::IDLE) {
        log::debug(log_target, "Hold-start cancelled: state changed to {}", display_name(current));
        co_return;
    }
    if (superseded()) {
        log::debug(log_target, "Hold-start cancelled: superseded generation before recorder start");
        co_return;
    }
    if (auto current = state.get(); current != State::IDLE) {
        log::debug(log_target, "Hold-start cancelled before recorder start: state changed to {}", display_name(current));
        co_return;
    }

    if (!(input.assistive || assistive.get())) {
        auto closed = co_await m_deps.close_agent_channels_for_dictation(shared_from_this());
        if (!closed) {
            log::warn(log_target, "Hold-start refused: agent channel did not close: {}", closed.error());
            co_return;
        }
        if (superseded()) {
            log::debug(log_target, "Hold-start cancelled while closing the preceding channels");
            co_return;
        }
    }

    AtomicFlagGuard in_flight(start_in_flight);
    auto const id = uuid_v4();
    // The lease comes before admission and the microphone. If it is refused, session_id is not yet
    // set and there is no lease to finish, so a plain return is enough.
    if (auto lease = co_await begin_audio_capture(id, snapshot->config.audio_retention); !lease) {
        log::warn(log_target, "capture storage lease refused; microphone remains closed: {}", lease.error());
        co_return;
    }
    session_id.set(id);
    log::info(log_target, "Starting hold recording (session={})", id);

    // Read once and used for the profile, badge, bus mode and overlay, so a later change of the
    // flag cannot split the take between two modes.
    bool const take_assistive = assistive.get();
    auto const profile = transcription_profile(*snapshot, take_assistive);
    log::debug(log_target, "take transcription profile: {}", describe(profile));

    auto admission = co_await admission_readiness();
    // A blocker that refuses the take is broadcast and unwound, with the recorder locked so that
    // an active session can be stopped. Any other blocker gives a warning, and the capture goes
    // on.
    if (!admission) {
        auto const& blocker = admission.error();
        if (blocker.refuses_take()) {
            log::warn(log_target, "Hold-start refused (acoustic admission): {}", blocker.display());
            broadcast_admission_refusal(id, blocker);
            auto access = co_await lock_recorder();
            co_await unwind_hold_start(access.recorder, HoldStartAbort::AdmissionRefused);
            co_return;
        }
        broadcast_capture_transcription_warning(blocker);
    } else {
        log::info(log_target, "acoustic admission granted for hold start");
    }

    auto const& config = snapshot->config;
    publish_recording_indicator(take_assistive ? os::BadgeMode::Assistive : os::BadgeMode::Hold, config.hold_indicator);

    auto access = co_await lock_recorder();
    auto recorder = recorder_from_guard(access, "Hold-start");
    if (!recorder) {
        log::info(log_target, "Hold-start aborted: {}", recorder.error());
        co_await unwind_hold_start(nullptr, HoldStartAbort::RecorderUnavailable);
        co_return;
    }
    auto& rec = **recorder;
    if (auto ready = ensure_recorder_ready_for_start(rec, "Hold-start preflight"); !ready) {
        log::info(log_target, "Hold-start aborted: {}", ready.error());
        co_await unwind_hold_start(&rec, HoldStartAbort::RecorderUnavailable);
        co_return;
    }

    // Copied into each prepare call instead of moved, because a retry has to hand over the same
    // agent again.
    auto const rec_vez = vez;
    prepare_recorder_for_take(rec, *snapshot, id, snapshot, take_assistive, false, true, profile, rec_vez);
    delivery_tagger->begin(std::string(take_assistive ? "assistive" : "dictation"), std::string(config::as_str(config.whisper_language)));
    pending_assistive_transcript.set(std::nullopt);

    auto bus = open_take_bus(id, take_assistive);
    bool const painted = take_assistive || config.transcription_overlay_enabled;
    auto install_sinks = [&] { install_take_sinks(rec, painted, bus); };
    install_sinks();

    std::function<void()> const prepare_again = [&] {
        prepare_recorder_for_take(rec, *snapshot, id, snapshot, take_assistive, false, true, profile, rec_vez);
        install_sinks();
    };
    auto started = co_await start_take_session(rec, "Hold-start hit stale recorder lock; forcing stop and retrying once",
        "Hold-start stale-recorder recovery failed", prepare_again);
    if (!started.result) {
        if (started.retried)
            log::warn(log_target, "Failed to start recorder after recovery: {}", started.result.error());
        else
            log::warn(log_target, "Failed to start recorder: {}", started.result.error());
        co_await unwind_hold_start(&rec, HoldStartAbort::RecorderStartFailed);
        co_return;
    }

    // Published after the recorder has started, so a failed start ends the bus without a start
    // event. The start is awaited, so the number is checked a last time: a hold cancelled
    // meanwhile is discarded before the state becomes REC_HOLD.
    bus->publish_started();
    if (superseded()) {
        log::info(log_target, "Hold-start superseded after recorder start; stopping stale session");
        co_await unwind_hold_start(&rec, HoldStartAbort::Superseded);
        co_return;
    }
    set_state_with_broadcast(State::REC_HOLD);
    log::info(log_target, "STATE TRANSITION: IDLE → REC_HOLD (assistive={})", take_assistive);
    if (config.beep_on_start)
        m_deps.play_sound("Tink", config.sound_volume);
}

// ---- Toggle start ----

asio::awaitable<Result<std::optional<std::string>>> RecordingController::start_toggle_recording(bool composer, bool take_assistive)
{
    (void)m_deps.preempt_stop_paste_for_next_take();
    auto start = co_await start_lock.lock();
    // An empty optional means that no capture was admitted, because of shutdown or a state other
    // than IDLE. Failures of a start step come back as errors.
    if (capture_admission_closed->load())
        co_return std::nullopt;
    if (auto current = state.get(); current != State::IDLE) {
        log::debug(log_target, "start_toggle_recording: state already changed to {}", display_name(current));
        co_return std::nullopt;
    }
    if (!take_assistive && !composer) {
        if (auto closed = co_await m_deps.close_agent_channels_for_dictation(shared_from_this()); !closed)
            co_return std::unexpected(std::move(closed.error()));
    }
    last_delivery.set(presentation::TranscriptDelivery::Unattempted);
    if (auto refreshed = refresh_pending_runtime_settings_locked(); !refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
    auto snapshot = runtime_settings_arc();
    auto const& config = snapshot->config;
    AtomicFlagGuard in_flight(start_in_flight);

    co_await archive_context_bucket("session-start-discard");

    os::AssistiveContext trigger;
    if (take_assistive) {
        auto desktop = m_deps.desktop;
        auto prior = trigger_app.get();
        auto job = runtime().spawn_blocking([desktop, prior] {
            return os::capture_assistive_context_with_image_with_prior_frontmost(*desktop,
                prior ? std::optional<std::string_view>(*prior) : std::nullopt);
        });
        if (job)
            if (auto joined = co_await job->join())
                trigger = std::move(joined->context);
    } else {
        trigger = co_await capture_paste_target_context();
    }
    (void)latch_trigger_context(std::move(trigger));

    auto const id = uuid_v4();
    if (auto lease = co_await begin_audio_capture(id, config.audio_retention); !lease)
        co_return std::unexpected(std::move(lease.error()));
    session_id.set(id);
    // Set after the lease is granted, so a refused lease leaves these flags as they were.
    // force_raw must be cleared before install_take_sinks, which turns it into literal delivery.
    if (take_assistive) {
        assistive.set(true);
        force_raw.set(false);
        force_ai.set(false);
    }
    toggle_assistive.store(take_assistive);
    take_flag_a.store(false);
    take_flag_b.store(false);
    log::info(log_target, "Starting toggle recording (session={})", id);

    auto const profile = transcription_profile(*snapshot, take_assistive);
    log::debug(log_target, "take transcription profile: {}", describe(profile));
    pending_assistive_transcript.set(std::nullopt);

    auto admission = co_await admission_readiness();
    if (!admission) {
        auto const blocker = admission.error();
        if (blocker.refuses_take()) {
            log::warn(log_target, "Toggle-start refused (acoustic admission): {}", blocker.display());
            broadcast_admission_refusal(id, blocker);
            reset_session_after_start_failure("Toggle-start admission");
            co_return err("{}", blocker.display());
        }
        broadcast_capture_transcription_warning(blocker);
    } else {
        log::info(log_target, "acoustic admission granted for toggle start");
    }

    publish_recording_indicator(take_assistive ? os::BadgeMode::Assistive : os::BadgeMode::Toggle, config.hold_indicator);

    auto access = co_await lock_recorder();
    auto recorder = recorder_from_guard(access, "Toggle-start");
    if (!recorder) {
        reset_session_after_start_failure("Toggle-start");
        co_return std::unexpected(std::move(recorder.error()));
    }
    auto& rec = **recorder;
    if (auto ready = ensure_recorder_ready_for_start(rec, "Toggle-start preflight"); !ready) {
        reset_session_after_start_failure("Toggle-start preflight");
        co_return std::unexpected(std::move(ready.error()));
    }

    // A composer turn gets no live agent, because the final-pass stop formats its text once.
    // Assistive and raw takes go without one too.
    auto vez = select_live_vez(snapshot, take_assistive || composer || force_raw.get());
    prepare_recorder_for_take(rec, *snapshot, id, snapshot, take_assistive, composer, false, profile, vez);
    delivery_tagger->begin(std::string(take_assistive ? "agent" : "dictation"), std::string(config::as_str(config.whisper_language)));

    auto bus = open_take_bus(id, take_assistive);
    bool const painted = take_assistive || config.transcription_overlay_enabled;
    auto install_sinks = [&] { install_take_sinks(rec, painted, bus); };
    install_sinks();

    std::function<void()> const prepare_again = [&] {
        prepare_recorder_for_take(rec, *snapshot, id, snapshot, take_assistive, composer, false, profile, vez);
        install_sinks();
    };
    auto started = co_await start_take_session(rec, "Toggle start hit stale recorder lock; forcing stop and retrying once",
        "Toggle stale-recorder recovery failed", prepare_again);
    if (!started.result) {
        auto error = std::move(started.result.error());
        // The callbacks go while the recorder is still locked, because the reset below does not
        // clear them. The error was moved out first, to be returned after the cleanup.
        clear_recorder_callbacks(rec);
        reset_session_after_start_failure(started.retried ? "Toggle-start retry" : "Toggle-start");
        if (started.retried)
            co_return err("Failed to start event session after recovery: {}", error.to_string());
        co_return std::unexpected(std::move(error));
    }

    bus->publish_started();
    set_state(State::REC_TOGGLE);
    log::info(log_target, "STATE TRANSITION: IDLE → REC_TOGGLE (pulsing badge)");
    take_counter.store(0);
    if (config.beep_on_start)
        m_deps.play_sound("Tink", config.sound_volume);
    co_return std::optional<std::string>(id);
}

asio::awaitable<Result<std::string>> RecordingController::start_composer_turn_recording()
{
    // A quick answer taken without the lock. start_toggle_recording checks the state again under
    // start_lock, and its empty optional becomes an error here, so the caller gets either a take
    // id or a reason.
    if (state.get() != State::IDLE)
        co_return err("Another transcription capture already owns the microphone");
    auto started = co_await start_toggle_recording(true, true);
    if (!started)
        co_return std::unexpected(std::move(started.error()));
    if (!*started)
        co_return err("composer take refused: start admitted no capture");
    co_return std::move(**started);
}

} // namespace palavo::controller
