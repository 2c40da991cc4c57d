#include <palavo/controller/recording_controller.h>

#include <algorithm>
#include <bit>

#include <palavo/agent_channel/channels.h>

#include <palavo/audio_devices/audio_output.h>
#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/panic.h>
#include <palavo/base/thread.h>
#include <palavo/base/env.h>
#include <palavo/controller/conversation_mode.h>
#include <palavo/controller/frozen_canvas.h>
#include <palavo/controller/stranded_takes.h>
#include <palavo/controller/stt_prewarm.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/hotkeys/listener.h>
#include <palavo/models/catalog.h>
#include <palavo/os/accessibility.h>
#include <palavo/os/hold_badge.h>
#include <palavo/os/shortcut_conflicts.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/os/tray_status.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_rows_json.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/presentation/visible_paint.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/state/audio_retention.h>
#include <palavo/stt_engines/engines.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <mutex>
#include <vector>
#include <thread>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::controller";

// A projection's JSON for the shell, or none when writing it threw: "{what}
// serialization failed: {reason}" is logged at `level` and nothing is sent.
template<typename Write>
std::optional<std::string> projection_json(Write const& write, std::string_view what, log::Level level)
{
    try {
        return write();
    } catch (std::exception const& error) {
        log::log(level, log_target, "{} serialization failed: {}", what, error.what());
        return std::nullopt;
    }
}

// The warm-up threads still running (one per controller built). A warm-up
// that ends on its own leaves and detaches itself, so none is left unjoined;
// one that finish_stt_prewarms took is joined there. Never destroyed: a thread
// still held at exit must not end the process.
struct Prewarms {
    std::mutex mutex;
    std::vector<std::thread> threads;

    void leave(std::thread::id id)
    {
        std::lock_guard lock(mutex);
        auto held = std::ranges::find(threads, id, &std::thread::get_id);
        if (held == threads.end())
            return; // being joined
        held->detach();
        threads.erase(held);
    }
};

Prewarms& prewarms()
{
    static auto* instance = new Prewarms;
    return *instance;
}

class SystemChrome final : public ControllerChrome {
public:
    void hide_badge() override { os::hide_hold_badge(); }
    void set_tray_idle() override { os::update_tray_status(os::TrayStatus::Idle); }
    std::uint64_t take_token() override { return os::take_token(); }
    void update_voice(std::uint64_t token, pipeline::CursorVoice voice) override
    {
        os::update_voice_state(token, voice);
        os::set_tray_voice_for_take(token, voice);
    }
};

Guarded<std::optional<LastServingVerdict>>& serving_slot()
{
    static Guarded<std::optional<LastServingVerdict>> slot;
    return slot;
}

Guarded<std::vector<std::string>>& acquisition_log()
{
    static Guarded<std::vector<std::string>> log;
    return log;
}

} // namespace

std::string_view display_name(State state)
{
    switch (state) {
    case State::IDLE: return "IDLE";
    case State::REC_HOLD: return "REC_HOLD";
    case State::REC_TOGGLE: return "REC_TOGGLE";
    case State::BUSY: return "BUSY";
    case State::CONVERSATION: return "CONVERSATION";
    }
    return "UNKNOWN";
}

std::string_view to_ipc_str(State state)
{
    switch (state) {
    case State::IDLE: return "idle";
    case State::REC_HOLD: return "rec_hold";
    case State::REC_TOGGLE: return "rec_toggle";
    case State::BUSY: return "busy";
    case State::CONVERSATION: return "conversation";
    }
    return "unknown";
}

std::string_view to_ipc_str(std::optional<State> state) { return state ? to_ipc_str(*state) : "unknown"; }

std::string_view debug_name(CaptureStopOutcome outcome)
{
    switch (outcome) {
    case CaptureStopOutcome::Stopped: return "Stopped";
    case CaptureStopOutcome::ForeignCapture: return "ForeignCapture";
    case CaptureStopOutcome::NoLiveCapture: return "NoLiveCapture";
    case CaptureStopOutcome::AlreadyStopping: return "AlreadyStopping";
    case CaptureStopOutcome::Pending: return "Pending";
    case CaptureStopOutcome::AdmissionUnavailable: return "AdmissionUnavailable";
    }
    return "Unknown";
}

std::shared_ptr<ControllerChrome> system_chrome() { return std::make_shared<SystemChrome>(); }

void ControllerChrome::show_badge(os::HoldBadgeConfig config) { os::show_hold_badge_with_config(config); }
void ControllerChrome::set_tray_indicator_mode(os::BadgeMode mode) { os::set_tray_indicator_mode(mode); }
void ControllerChrome::set_tray_assistive_session(bool active) { os::set_tray_assistive_session(active); }
void ControllerChrome::paint_overlay(std::uint64_t take_token, std::string_view text) { os::update_transcript(take_token, text); }

void finish_stt_prewarms()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(prewarms().mutex);
        threads.swap(prewarms().threads);
    }
    for (auto& thread : threads)
        thread.join();
}

void settle_failed_start_chrome(ControllerChrome& chrome)
{
    chrome.hide_badge();
    chrome.set_tray_idle();
}

LastServingVerdict LastServingVerdict::from_live_session(std::string_view engine)
{
    std::string name(engine);
    if (engine == "live_apple")
        name = "local_apple";
    else if (engine == "live_whisper")
        name = "local_whisper";
    return LastServingVerdict { std::move(name), "live", std::nullopt, false };
}

void publish_last_serving(LastServingVerdict verdict) { serving_slot().set(std::move(verdict)); }

std::optional<LastServingVerdict> current_last_serving() { return serving_slot().get(); }

void note_startup_acquisition(std::string_view resource)
{
    acquisition_log().with([resource](std::vector<std::string>& names) { names.emplace_back(resource); });
}

std::vector<std::string> startup_acquisitions()
{
    return acquisition_log().get();
}

// ---- Deps ----

bool sleep_unless_stopped(std::chrono::milliseconds length, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies the variable: the wait ends at the length or at a stop request.
    woken.wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
}

RecordingControllerDeps RecordingControllerDeps::defaults()
{
    RecordingControllerDeps deps;
    deps.recorder_factory = [] {
        streaming::StreamingRecorderDeps recorder;
        recorder.executor = { .block_on = runtime::application_runtime::block_on,
            .spawn_blocking = runtime::application_runtime::spawn_blocking_detached };
        return streaming::StreamingRecorder::create(std::move(recorder));
    };
    deps.desktop = os::shared_desktop();
    deps.accessibility = os::shared_accessibility();
    deps.chrome = system_chrome();
    deps.clock = [] { return std::chrono::system_clock::now(); };
    deps.steady_clock = [] { return std::chrono::steady_clock::now(); };
    deps.data_dir = config::config_dir();
    deps.list_local_models = []() -> Result<std::vector<std::string>> {
        auto manager = TRY(models::ModelManager::create());
        return manager.list_models();
    };
    deps.prewarm = [](config::RuntimeSettingsSnapshot const& snapshot) { return stt::prewarm_active_engine(snapshot); };
    deps.start_retention_maintenance = [] {
        // A take a crash interrupted is archived with what the bus holds of its session.
        state::retention::start_maintenance([](std::string const& session_id) {
            return bus_session_text(presentation::transcript_bus_path(), session_id);
        });
    };
    deps.load_snapshot = []() -> Result<SnapshotHandle> {
        auto snapshot = config::load_runtime_snapshot_without_keychain();
        if (auto admitted = config::settings_snapshot_validation::admit(*snapshot); !admitted)
            return err("{}", admitted.error().to_string());
        return snapshot;
    };
    deps.load_startup_snapshot = [] { return config::load_startup_runtime_snapshot(false); };
    deps.stop_path = stop_external_capture;
    // The Vez seams are bound to the controller's own consultation once it exists.
    deps.select_consultation = nullptr;
    deps.hotkey_manager_active = [] { return hotkeys::is_global_hotkey_manager_active(); };
    deps.home_dir = []() -> std::optional<std::filesystem::path> {
        if (auto home = env_utf8("HOME"); home && !home->empty())
            return std::filesystem::path(*home);
        return std::nullopt;
    };
    deps.sleep = sleep_unless_stopped;
    deps.preempt_stop_paste_for_next_take = [] { return controller::preempt_stop_paste_for_next_take(); };
    deps.close_agent_channels_for_dictation = agent_channel::close_agent_channels_for_dictation;
    install_conversation_mode(deps, std::make_shared<ConversationMode>(ConversationModeDeps::defaults()));
    deps.live_vez_executor = nullptr;
    deps.hold_delay = [](std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    };
    deps.open_transcript_bus = [](presentation::TranscriptSession session) { return presentation::TranscriptBus::open(std::move(session)); };
    deps.start_event_session = [](streaming::StreamingRecorder& recorder) { return recorder.start_event_session(); };
    deps.play_sound = [](std::string_view name, float volume) { audio_devices::play_sound_with_volume(name, volume); };
    deps.await_stop_pause = [](streaming::StreamingRecorder& recorder, std::chrono::steady_clock::time_point stop_requested) {
        recorder.await_stop_pause(std::nullopt, stop_requested);
    };
    deps.stop_delivery = StopDeliverySteps::delivering();
    deps.composer_formatting = ComposerTurnFormatting::defaults();
    deps.composer_formatting.selected_max_consultation = nullptr;
    return deps;
}

RecordingControllerDeps RecordingControllerDeps::completed() &&
{
    auto base = defaults();
    auto fill = [](auto& field, auto& fallback) {
        if (!field)
            field = std::move(fallback);
    };
    fill(recorder_factory, base.recorder_factory);
    fill(desktop, base.desktop);
    fill(accessibility, base.accessibility);
    fill(chrome, base.chrome);
    if (!runtime) {
        if (auto handle = runtime::ApplicationRuntime::global().handle()) {
            runtime = std::move(*handle);
        } else if (auto stopped = runtime::Runtime::build({ .worker_threads = 1 })) {
            // After the application's shutdown: a runtime that refuses every
            // task, so each operation fails with "runtime is shut down".
            runtime = (*stopped)->handle();
            (*stopped)->shutdown();
        } else {
            panic(fmt::format("recording controller without a runtime: {}", stopped.error().message));
        }
    }
    fill(clock, base.clock);
    fill(steady_clock, base.steady_clock);
    if (data_dir.empty())
        data_dir = base.data_dir;
    fill(list_local_models, base.list_local_models);
    fill(prewarm, base.prewarm);
    fill(start_retention_maintenance, base.start_retention_maintenance);
    fill(load_snapshot, base.load_snapshot);
    fill(load_startup_snapshot, base.load_startup_snapshot);
    fill(stop_path, base.stop_path);
    fill(select_consultation, base.select_consultation);
    fill(hotkey_manager_active, base.hotkey_manager_active);
    fill(home_dir, base.home_dir);
    fill(sleep, base.sleep);
    fill(preempt_stop_paste_for_next_take, base.preempt_stop_paste_for_next_take);
    fill(close_agent_channels_for_dictation, base.close_agent_channels_for_dictation);
    fill(start_conversation_mode, base.start_conversation_mode);
    fill(stop_conversation_mode, base.stop_conversation_mode);
    fill(live_vez_executor, base.live_vez_executor);
    fill(hold_delay, base.hold_delay);
    fill(open_transcript_bus, base.open_transcript_bus);
    fill(start_event_session, base.start_event_session);
    fill(play_sound, base.play_sound);
    fill(await_stop_pause, base.await_stop_pause);
    fill(stop_delivery.begin_stop_paste, base.stop_delivery.begin_stop_paste);
    fill(stop_delivery.deliver_frozen_canvas_at_stop, base.stop_delivery.deliver_frozen_canvas_at_stop);
    fill(stop_delivery.deliver_stop_transcript, base.stop_delivery.deliver_stop_transcript);
    fill(stop_delivery.select_paste_projection, base.stop_delivery.select_paste_projection);
    fill(stop_delivery.link_live_archive, base.stop_delivery.link_live_archive);
    fill(composer_formatting.format, base.composer_formatting.format);
    fill(composer_formatting.max_unavailable_reason, base.composer_formatting.max_unavailable_reason);
    fill(composer_formatting.selected_max_consultation, base.composer_formatting.selected_max_consultation);
    if (retention.config_dir.empty())
        retention.config_dir = data_dir;
    vez = std::move(vez).completed();
    auto admission_base = AdmissionDeps::defaults(desktop);
    fill(admission.microphone_permission, admission_base.microphone_permission);
    fill(admission.probe_capture_path, admission_base.probe_capture_path);
    fill(admission.seal_lane, admission_base.seal_lane);
    fill(admission.clock, admission_base.clock);
    return std::move(*this);
}

// ---- Construction ----

std::shared_ptr<RecordingController> RecordingController::new_without_keychain(RecordingControllerDeps deps)
{
    deps = std::move(deps).completed();
    auto snapshot = deps.load_startup_snapshot();
    return with_runtime_settings(std::move(deps), std::move(snapshot), "RecordingController::new_without_keychain");
}

std::shared_ptr<RecordingController> RecordingController::with_runtime_settings(RecordingControllerDeps deps,
    SnapshotHandle snapshot, std::string_view label)
{
    deps = std::move(deps).completed();

    note_startup_acquisition("streaming recorder");
    std::unique_ptr<streaming::StreamingRecorder> recorder;
    if (auto created = deps.recorder_factory())
        recorder = std::move(*created);
    else
        log::warn(log_target, "{}: failed to initialize streaming recorder: {}", label, created.error());

    note_startup_acquisition("model discovery");
    if (auto models = deps.list_local_models(); !models)
        log::warn(log_target, "Model manager unavailable during startup: {}", models.error());
    else if (!models->empty())
        log::info(log_target, "Available local models: {}", fmt::join(*models, ", "));

    note_startup_acquisition("STT prewarm thread");
    try {
        std::lock_guard lock(prewarms().mutex);
        prewarms().threads.emplace_back([prewarm = deps.prewarm, snapshot] {
            set_current_thread_name("stt-prewarm");
            if (auto warmed = prewarm(*snapshot); !warmed)
                log::warn(log_target, "STT background prewarm failed (will lazy-load on first use): {}", warmed.error());
            prewarms().leave(std::this_thread::get_id());
        });
    } catch (std::system_error const&) {
        // A warm-up that cannot start only delays the first take.
    }

    auto data_dir = deps.data_dir;
    return from_startup_inputs(std::move(deps), std::move(snapshot), std::move(recorder), std::move(data_dir));
}

// The Vez seams a caller left empty serve the controller's own consultation.
void RecordingController::bind_vez_seams(RecordingController& controller)
{
    std::weak_ptr<RecordingController> weak = controller.weak_from_this();
    auto& d = controller.m_deps;
    if (!d.live_vez_executor)
        d.live_vez_executor = [weak](SnapshotHandle const& snapshot) -> Result<std::shared_ptr<llm::FormattingAgent>> {
            auto self = weak.lock();
            if (!self)
                return std::shared_ptr<llm::FormattingAgent> {};
            return TRY(selected_max_consultation(*self, snapshot));
        };
    if (!d.select_consultation)
        d.select_consultation = [weak](SnapshotHandle const& snapshot) -> Result<std::optional<ConsultationPreparation>> {
            auto self = weak.lock();
            if (!self)
                return std::nullopt;
            auto selected = TRY(selected_max_consultation(*self, snapshot));
            if (!selected)
                return std::nullopt;
            auto runtime = self->runtime();
            // Runs on the blocking pool (the settings install detaches it there).
            return ConsultationPreparation([selected, snapshot, runtime]() -> Result<void> {
                auto prepared = runtime.block_on(selected->prepare(*snapshot));
                if (!prepared || !*prepared)
                    return err("Vez preparation did not finish");
                if (!**prepared)
                    return std::unexpected(std::move(**prepared).error());
                return {};
            });
        };
    if (!d.composer_formatting.selected_max_consultation)
        d.composer_formatting.selected_max_consultation = [weak]() -> std::shared_ptr<llm::FormattingAgent> {
            auto self = weak.lock();
            if (!self)
                return nullptr;
            auto selected = selected_max_consultation(*self, self->runtime_settings_arc());
            if (!selected) {
                log::warn(log_target, "Vez consultation unavailable: {}", selected.error());
                return nullptr;
            }
            return *selected;
        };
}

std::shared_ptr<RecordingController> RecordingController::from_startup_inputs(RecordingControllerDeps deps,
    SnapshotHandle snapshot, std::unique_ptr<streaming::StreamingRecorder> recorder, std::filesystem::path data_dir)
{
    deps = std::move(deps).completed();
    deps.start_retention_maintenance();
    auto const& config = snapshot->config;
    log::info(log_target, "Initializing RecordingController (hold_delay={}ms, beep={}, language={})", config.hold_start_delay_ms,
        config.beep_on_start, config::as_str(config.whisper_language));
    bool const has_recorder = recorder != nullptr;
    std::shared_ptr<RecordingController> controller(
        new RecordingController(std::move(deps), std::move(snapshot), std::move(recorder), std::move(data_dir)));
    if (!has_recorder)
        log::warn(log_target, "Recorder unavailable at controller init; voice capture is disabled");
    bind_vez_seams(*controller);
    return controller;
}

RecordingController::RecordingController(RecordingControllerDeps deps, SnapshotHandle snapshot,
    std::unique_ptr<streaming::StreamingRecorder> recorder, std::filesystem::path data_dir)
    : runtime_settings(std::move(snapshot))
    , m_deps(std::move(deps))
    , m_data_dir(std::move(data_dir))
    , m_recorder(std::move(recorder))
{
    context_bucket = std::make_shared<Locked<ContextBucket>>(ContextBucket::for_palavo_data_dir(m_data_dir));
    agent_channels = agent_channel::make_channel_table();
    // The deps live in this object, so the seams cannot outlive it.
    if (!m_deps.refuse_exclusive_while_agent_channel_open)
        m_deps.refuse_exclusive_while_agent_channel_open = [this](std::string_view label) {
            return agent_channel::refuse_exclusive_while_agent_channel_open(*this, label);
        };
    if (!m_deps.open_channel_count)
        m_deps.open_channel_count = [table = agent_channels.get()] { return std::size_t(std::popcount(table->open_digits.load())); };
}

RecordingController::~RecordingController()
{
    // The level callback refers to a channel this object no longer serves.
    if (m_recorder)
        m_recorder->set_level_callback(std::nullopt);
}

// ---- State and broadcasts ----

void RecordingController::send(ipc::IpcEventKind kind)
{
    // No receiver is not an error.
    events.send(ipc::IpcEvent::stamped(std::move(kind), m_deps.clock()));
}

void RecordingController::set_state(State next)
{
    auto previous = state.exchange(next);
    if (previous == next)
        return;
    log::info(log_target, "state {} -> {}", display_name(previous), display_name(next));
    if (next == State::IDLE)
        m_deps.chrome->hide_badge();
    send(ipc::kinds::StateChanged { std::string(to_ipc_str(previous)), std::string(to_ipc_str(next)) });
}

void RecordingController::broadcast_capture_transcription_warning(AdmissionBlocker const& blocker)
{
    log::warn(log_target, "transcription readiness unavailable; audio admission continues");
    events.send(ipc::IpcEvent::warning("capture_transcription_unavailable",
        fmt::format("Audio recording remains available; transcription cannot qualify: {} {}", blocker.explanation(), blocker.action()),
        m_deps.clock()));
}

void RecordingController::publish_stop_warning(std::string code, std::string message)
{
    events.send(ipc::IpcEvent::warning(std::move(code), std::move(message), m_deps.clock()));
}

void RecordingController::broadcast_transcript_projection(presentation::TranscriptBusEvidenceEvent const& event)
{
    if (auto json = projection_json([&] { return event.to_transport_json(); }, "transcript projection", log::Level::warn))
        send(ipc::kinds::TranscriptProjectionJson { std::move(*json) });
}

void RecordingController::broadcast_transcript_projection(std::string json)
{
    if (json.empty()) {
        log::warn(log_target, "transcript projection serialization failed");
        return;
    }
    send(ipc::kinds::TranscriptProjectionJson { std::move(json) });
}

void RecordingController::broadcast_presentation_status(presentation::PresentationStatusProjection const& status)
{
    if (auto json = projection_json([&] { return status.to_json(); }, "presentation status", log::Level::error))
        send(ipc::kinds::PresentationStatusJson { std::move(*json) });
}

void RecordingController::broadcast_admission_refusal(std::optional<std::string> take_id, AdmissionBlocker const& blocker)
{
    broadcast_presentation_status(presentation::PresentationStatusProjection::admission_refused(
        std::move(take_id), std::string(blocker.code()), blocker.message(), m_deps.clock()));
    settle_failed_start_chrome(*m_deps.chrome);
}

void RecordingController::broadcast_compact_projection(presentation::CompactProjection const& projection)
{
    m_deps.chrome->update_voice(m_deps.chrome->take_token(), projection.voice);
    if (auto json = projection_json([&] { return projection.to_json(); }, "compact projection", log::Level::warn))
        send(ipc::kinds::CompactProjectionJson { std::move(*json) });
}

void RecordingController::publish_live_serving_verdict(std::string_view engine)
{
    auto verdict = LastServingVerdict::from_live_session(engine);
    log::info(log_target, "serving verdict published engine={} routing_mode={} disposition={} fallback_used={}", verdict.engine,
        verdict.routing_mode, verdict.disposition.value_or("-"), verdict.fallback_used);
    publish_last_serving(std::move(verdict));
}

// ---- Recorder ----

boost::asio::awaitable<RecordingController::RecorderAccess> RecordingController::lock_recorder()
{
    auto guard = co_await m_recorder_lock.lock();
    co_return RecorderAccess { std::move(guard), m_recorder.get() };
}

std::optional<RecordingController::RecorderAccess> RecordingController::try_lock_recorder()
{
    auto guard = m_recorder_lock.try_lock();
    if (!guard)
        return std::nullopt;
    return RecorderAccess { std::move(*guard), m_recorder.get() };
}

Result<streaming::StreamingRecorder*> RecordingController::recorder_from_guard(RecorderAccess const& access, std::string_view label) const
{
    if (!access.recorder)
        return std::unexpected(recorder_unavailable_error(label));
    return access.recorder;
}

Error RecordingController::recorder_unavailable_error(std::string_view label)
{
    log::warn(log_target, "{}: streaming recorder unavailable; voice capture is disabled", label);
    return Error(fmt::format("{}: streaming recorder unavailable", label));
}

bool RecordingController::is_already_in_progress_error(Error const& error)
{
    return error.to_string().find("Recording is already in progress") != std::string::npos;
}

void RecordingController::clear_recorder_callbacks(streaming::StreamingRecorder& recorder)
{
    recorder.set_utterance_callback(nullptr);
    recorder.set_session_params(streaming::SessionParams {});
    recorder.set_take_options(streaming::TakeOptions {});
    recorder.recorder().set_on_vad_stop(nullptr);
    recorder.set_event_sink(nullptr);
    recorder.set_live_formatting_agent(nullptr);
    // An agent channel that still holds the capture keeps its level feed.
    if (!(recorder.recorder().is_active() && recorder.has_capture_subscribers()))
        recorder.set_level_callback(std::nullopt);
}

Result<void> RecordingController::ensure_recorder_ready_for_start(streaming::StreamingRecorder& recorder, std::string_view label)
{
    if (recorder.recorder().is_active() && !recorder.has_capture_subscribers()) {
        log::warn(log_target, "{}: recorder already active before start; forcing stale-session stop", label);
        if (auto stopped = recorder.stop_and_discard_path(); !stopped)
            return err(Error(stopped.error().to_string()).context(fmt::format("{}: failed stale-session stop", label)));
        log::info(log_target, "{}: stale recorder stopped before start", label);
    }
    clear_recorder_callbacks(recorder);
    return {};
}

// ---- Delivery helpers ----

DeferredPayloadArm RecordingController::arm_or_copy_deferred_payload(std::string_view payload, config::Config const& settings)
{
    DeferredPayloadArm answer;
    answer.armed = m_deps.desktop && os::arm_deferred_insert(*m_deps.desktop, payload);
    if (!answer.armed)
        return answer;
    auto shortcut = settings.deferred_insert_shortcut;
    if (shortcut == config::DeferredInsertShortcut::Disabled)
        answer.unavailable_reason = "Paste Here shortcut is disabled";
    else if (!m_deps.hotkey_manager_active())
        answer.unavailable_reason = "Paste Here hotkey registration failed";
    else if (auto conflict = os::deferred_insert_shortcut_conflict(shortcut))
        answer.unavailable_reason = std::move(*conflict);
    else
        answer.shortcut_label = std::string(config::label(shortcut));
    return answer;
}

// ---- Capture admission gate ----

bool RecordingController::capture_work_is_quiescent()
{
    auto settled = capture_settlement.try_with([](std::optional<CaptureSettlement>& slot) {
        return !slot || !slot->active();
    });
    if (!settled || !*settled)
        return false;
    auto work_done = capture_work.try_with([](std::vector<runtime::Task<void>>& work) {
        for (auto const& task : work)
            if (!task.is_finished())
                return false;
        return true;
    });
    if (!work_done || !*work_done)
        return false;
    auto current = state.try_get();
    if (!current || *current != State::IDLE)
        return false;
    auto session = session_id.try_get();
    if (!session || *session)
        return false;
    auto recorder = try_lock_recorder();
    if (!recorder)
        return false;
    if (recorder->recorder && recorder->recorder->recorder().is_active())
        return false;
    auto conversation = conversation_task.try_with([](std::optional<runtime::Task<void>>& task) {
        return !task || task->is_finished();
    });
    return conversation && *conversation;
}

bool RecordingController::reserve_idle_restart()
{
    auto start = start_lock.try_lock();
    if (!start)
        return false;
    // The channel table is the recorder lock's domain while no channel exists.
    auto channels = try_lock_recorder();
    if (!channels)
        return false;
    if (capture_admission_closed->load() || m_deps.open_channel_count() > 0 || hold_start_scheduled())
        return false;
    channels.reset();
    if (!capture_work_is_quiescent())
        return false;
    capture_admission_closed->store(true);
    return true;
}

bool RecordingController::hold_start_scheduled()
{
    auto scheduled = pending_hold_start.try_with([](std::optional<runtime::Task<void>>& task) { return task && !task->is_finished(); });
    // Contended: the slot is being changed right now, so a start is in play.
    return !scheduled || *scheduled;
}

bool RecordingController::capture_shutdown_settled()
{
    if (!capture_admission_closed->load())
        return false;
    if (!start_lock.try_lock())
        return false;
    return capture_work_is_quiescent();
}

boost::asio::awaitable<bool> RecordingController::capture_shutdown_settled_after_work()
{
    // A stop answers when its take is stopped; the settlement it started may
    // still be linking the archive or delivering. That work ends by itself, so
    // shutdown waits for it rather than refusing a take that settles a moment
    // later. What never ends by itself (an open channel) is answered at once.
    auto in_flight = [this] {
        auto settling = capture_settlement.try_with([](std::optional<CaptureSettlement>& slot) { return slot && slot->active(); });
        auto working = capture_work.try_with([](std::vector<runtime::Task<void>>& work) {
            return std::ranges::any_of(work, [](runtime::Task<void> const& task) { return !task.is_finished(); });
        });
        auto current = state.try_get();
        return !settling || *settling || !working || *working || !current || *current == State::BUSY;
    };
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (capture_admission_closed->load() && !capture_shutdown_settled() && in_flight()) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(boost::asio::use_awaitable);
    }
    co_return capture_shutdown_settled();
}

bool RecordingController::stopped_capture_feed_closed()
{
    return capture_settlement.with([](std::optional<CaptureSettlement>& slot) {
        return slot && slot->admitted.borrow();
    });
}

boost::asio::awaitable<bool> RecordingController::note_sleep_wake()
{
    auto access = co_await lock_recorder();
    co_return access.recorder && access.recorder->note_sleep_wake();
}

} // namespace palavo::controller
