// The recording controller: the single owner of takes. It holds the controller
// state, the streaming recorder, the flags of the current take, the stop
// settlement of the current capture, the settings generation in force, and the
// broadcast of `IpcEvent`s that the bridge forwards to the GUI shell.
//
//   auto controller = RecordingController::new_without_keychain(deps);
//   auto events = controller->subscribe_events();
//   co_await controller->set_state_with_broadcast(State::REC_TOGGLE);   // tag 15 "idle" → "rec_toggle"
//   auto outcome = co_await controller->stop_current_capture();
//
// Locks: `start_lock` and the recorder lock are asynchronous FIFO mutexes that
// may be held across awaits (start_lock first, then the recorder). Every other
// field is a small value behind its own reader/writer lock that is never held
// across a suspension. The quiescence and stop-admission checks only try
// locks and answer "busy" rather than wait behind a take. Blocking work
// (probes, calibration, the recorder's stop pause) runs on the runtime's
// blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/audio_devices/device.h>
#include <palavo/audio_devices/recorder.h>
#include <palavo/base/error.h>
#include <palavo/base/time.h>
#include <palavo/calibration/sealed_calibration.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/controller/admission.h>
#include <palavo/controller/capture_settlement.h>
#include <palavo/controller/context_bucket.h>
#include <palavo/controller/controller_state.h>
#include <palavo/controller/delivery_tagger.h>
#include <palavo/controller/hotkey_admission.h>
#include <palavo/controller/last_serving_verdict.h>
#include <palavo/controller/stop_path.h>
#include <palavo/controller/take_sink.h>
#include <palavo/controller/vez_control.h>
#include <palavo/ipc/ipc_event.h>
#include <palavo/os/desktop.h>
#include <palavo/os/hold_badge.h>
#include <palavo/os/selection.h>
#include <palavo/pipeline_contracts/cursor_voice.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/presentation_status.h>
#include <palavo/runtime/async_mutex.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/streaming_recorder.h>
#include <palavo/take_stop/composer_turn_formatting.h>
#include <palavo/take_stop/live_archive_mirror.h>
#include <palavo/take_stop/terminal_settlement.h>

namespace palavo::presentation {
struct CompactProjection;
class PresentationEmitter;
class TranscriptBus;
enum class TranscriptSessionEndReason : unsigned char;
}
namespace palavo::llm {
class FormattingAgent;
}
namespace palavo::agent_channel {
struct ChannelTable;
}
namespace palavo::os {
class Accessibility;
}

namespace palavo::controller {

using SnapshotHandle = std::shared_ptr<config::RuntimeSettingsSnapshot const>;
using SystemClock = std::function<SystemTime()>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class RecordingController;

// The hold badge and the tray as the controller drives them.
class ControllerChrome {
public:
    virtual ~ControllerChrome() = default;
    virtual void hide_badge() = 0;
    virtual void set_tray_idle() = 0;
    // The current take's token of the badge.
    virtual std::uint64_t take_token() = 0;
    // The recording indicator of a take (the process's badge and tray by default).
    virtual void show_badge(os::HoldBadgeConfig config);
    virtual void set_tray_indicator_mode(os::BadgeMode mode);
    virtual void set_tray_assistive_session(bool active);
    // The live text of a painted take (the badge's preview).
    virtual void paint_overlay(std::uint64_t take_token, std::string_view text);
    // The voice under the cursor for the badge and the tray of that take.
    virtual void update_voice(std::uint64_t take_token, pipeline::CursorVoice voice) = 0;
};
// The process's hold badge and tray.
std::shared_ptr<ControllerChrome> system_chrome();

// The stop path of a capture: given the controller, the capture id and the
// sender of the admitted flag (true once the microphone is closed), it stops
// the capture and answers the outcome.
using StopPathBody = std::function<boost::asio::awaitable<Result<CaptureStopOutcome>>(
    std::shared_ptr<RecordingController> controller, std::string capture_id, AdmittedSender admitted)>;

// The stop of a capture that has no take processing behind it: the identity
// gate, then the recorder's session stopped and discarded, the microphone
// closed, the session and its capture lease released and the state back to IDLE.
boost::asio::awaitable<Result<CaptureStopOutcome>> stop_capture_discarding_take(
    std::shared_ptr<RecordingController> controller, std::string capture_id, AdmittedSender admitted);

// The stop of a take (the default stop path): the capture closed, the take
// settled, formatted once when its mode asks, its audio retained, its text
// handed to the delivery, its bus ended and the controller back to IDLE.
// Stopped after a processed take, the error of a failed one, or the identity
// gate's outcome.
boost::asio::awaitable<Result<CaptureStopOutcome>> stop_external_capture(
    std::shared_ptr<RecordingController> controller, std::string capture_id, AdmittedSender admitted);

// Work of another part of the controller that the gesture and start paths
// call at a fixed point.
using ControllerStep = std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<RecordingController> controller)>;
// The live formatting agent (Vez) of the selected consultation for a take;
// none when no consultation serves live takes.
using LiveVezSelection = std::function<Result<std::shared_ptr<llm::FormattingAgent>>(SnapshotHandle const&)>;

// A preparation of the selected Vez consultation for a new settings
// generation; none when no consultation is selected.
using ConsultationPreparation = std::function<Result<void>()>;
using ConsultationSelection = std::function<Result<std::optional<ConsultationPreparation>>(SnapshotHandle const&)>;

// Sleeps the calling thread for `length`, or less when `stop` is requested;
// true when the whole length passed.
bool sleep_unless_stopped(std::chrono::milliseconds length, std::stop_token stop);

// What the controller is built from. Every member has a production default;
// tests replace what they observe.
struct RecordingControllerDeps {
    // Creates the recorder; a failure leaves the controller without one.
    std::function<Result<std::unique_ptr<streaming::StreamingRecorder>>()> recorder_factory;
    std::shared_ptr<os::Desktop> desktop;
    // The focused element and field of the frontmost application (AT-SPI by default).
    std::shared_ptr<os::Accessibility> accessibility;
    std::shared_ptr<ControllerChrome> chrome;
    // The runtime tasks run on; the application runtime by default.
    std::optional<runtime::RuntimeHandle> runtime;
    SystemClock clock;
    SteadyClock steady_clock;
    // The configuration (data) directory.
    std::filesystem::path data_dir;
    // Lists the local models (the model manager); an error logs and goes on.
    std::function<Result<std::vector<std::string>>()> list_local_models;
    // Warms the speech engine on the "stt-prewarm" thread.
    std::function<Result<void>(config::RuntimeSettingsSnapshot const&)> prewarm;
    std::function<void()> start_retention_maintenance;
    // A fresh settings snapshot without populating the Keychain, or why it was refused.
    std::function<Result<SnapshotHandle>()> load_snapshot;
    // The startup snapshot (no Keychain population).
    std::function<SnapshotHandle()> load_startup_snapshot;
    // The stop path of a capture.
    StopPathBody stop_path;
    // Refuses work that needs the microphone alone while an agent channel is
    // open; how many are open. Empty: the controller's own channel table.
    std::function<Result<void>(std::string_view label)> refuse_exclusive_while_agent_channel_open;
    std::function<std::size_t()> open_channel_count;
    ConsultationSelection select_consultation;
    // Whether the global hotkey manager runs (Paste Here needs it).
    std::function<bool()> hotkey_manager_active;
    // The home directory (the lab feed's port file); none when unknown.
    std::function<std::optional<std::filesystem::path>()> home_dir;
    AdmissionDeps admission;
    // Sleeps a blocking-pool thread (the calibration capture) for the length or
    // until `stop` is requested; true when the whole length passed.
    std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
    SettlementLimits limits;

    // ---- Gestures and take starts ----
    // Lets the previous take's pending stop paste give way; true when one was waiting.
    std::function<bool()> preempt_stop_paste_for_next_take;
    // Closes the open agent channels before a dictation take.
    ControllerStep close_agent_channels_for_dictation;
    ControllerStep start_conversation_mode;
    ControllerStep stop_conversation_mode;
    LiveVezSelection live_vez_executor;
    // Waits out a hold's start delay (a steady timer by default).
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> hold_delay;
    // Opens the take's transcript bus (the process's bus file by default).
    std::function<std::shared_ptr<presentation::TranscriptBus>(presentation::TranscriptSession)> open_transcript_bus;
    // Starts the recorder's event session of a take.
    std::function<Result<void>(streaming::StreamingRecorder&)> start_event_session;
    std::function<void(std::string_view name, float volume)> play_sound;

    // ---- Stop path ----
    // The explicit stop's grace on a blocking-pool thread: live PCM keeps
    // flowing briefly after the release (the recorder's own by default).
    std::function<void(streaming::StreamingRecorder&, std::chrono::steady_clock::time_point stop_requested)> await_stop_pause;
    StopDeliverySteps stop_delivery;
    ComposerTurnFormatting composer_formatting;
    // ---- Vez consultation ----
    VezControlDeps vez;
    // Where a stopped take's audio is retained; the data directory (and the
    // process's clock and encoder) when its directory is empty.
    RetentionTarget retention;
    TerminalSettlementTiming settlement_timing;

    // The process's real neighbours.
    static RecordingControllerDeps defaults();
    // Fills every empty member from `defaults()`.
    RecordingControllerDeps completed() &&;
};

void publish_last_serving(LastServingVerdict verdict);
std::optional<LastServingVerdict> current_last_serving();

// Startup acquisitions in the order they were announced.
void note_startup_acquisition(std::string_view resource);
std::vector<std::string> startup_acquisitions();

// What `arm_or_copy_deferred_payload` answers: whether the payload was armed
// and, when it was, the Paste Here shortcut's label or why it cannot insert it.
struct DeferredPayloadArm {
    bool armed { false };
    std::optional<std::string> shortcut_label;
    std::optional<std::string> unavailable_reason;
};

// Settles the chrome of a start that failed: hides the badge, tray Idle.
void settle_failed_start_chrome(ControllerChrome& chrome);

struct CalibrationReport {
    std::string device;
    std::uint32_t rate { 0 };
    std::string profile;
};

// Why a guided calibration failed: its text, and the refusal of the
// measurement when that was the cause.
struct CalibrationError {
    std::string message;
    std::optional<calibration::EnergyCalibrationRefusal> refusal;
};
using CalibrationOutcome = std::expected<CalibrationReport, CalibrationError>;

class RecordingController : public std::enable_shared_from_this<RecordingController> {
public:
    // Loads the startup snapshot (no Keychain) and builds the controller.
    static std::shared_ptr<RecordingController> new_without_keychain(RecordingControllerDeps deps);
    // Acquires the startup resources (recorder, model discovery, warm-up) and builds.
    static std::shared_ptr<RecordingController> with_runtime_settings(RecordingControllerDeps deps, SnapshotHandle snapshot,
        std::string_view label);
    static std::shared_ptr<RecordingController> from_startup_inputs(RecordingControllerDeps deps, SnapshotHandle snapshot,
        std::unique_ptr<streaming::StreamingRecorder> recorder, std::filesystem::path data_dir);

    ~RecordingController();
    RecordingController(RecordingController const&) = delete;
    RecordingController& operator=(RecordingController const&) = delete;

    // ---- Accessors ----
    State current_state() const { return state.get(); }
    SnapshotHandle runtime_settings_arc() const { return runtime_settings.get(); }
    config::Config get_config() const { return runtime_settings.get()->config; }
    ipc::IpcReceiver subscribe_events() { return events.subscribe(); }
    // Closes capture admission and cuts a running calibration short.
    void request_capture_shutdown()
    {
        capture_admission_closed->store(true);
        shutdown_requested.request_stop();
    }
    RecordingControllerDeps const& deps() const { return m_deps; }
    runtime::RuntimeHandle const& runtime() const { return *m_deps.runtime; }
    SystemTime now() const { return m_deps.clock(); }

    // ---- State and broadcasts ----
    // Replaces the state; on a change hides the badge when it becomes IDLE
    // and broadcasts one tag-15 state change. The same state again sends nothing.
    void set_state(State next);
    void set_state_with_broadcast(State next) { set_state(next); }
    void broadcast_capture_transcription_warning(AdmissionBlocker const& blocker);
    void publish_stop_warning(std::string code, std::string message);
    // Tag 18: a transcript-bus evidence event as JSON.
    void broadcast_transcript_projection(presentation::TranscriptBusEvidenceEvent const& event);
    // The same for an event already serialised; empty text is a failed serialisation.
    void broadcast_transcript_projection(std::string json);
    void broadcast_presentation_status(presentation::PresentationStatusProjection const& status);
    // Tag 19 admission-refused status, then the failed start's chrome.
    void broadcast_admission_refusal(std::optional<std::string> take_id, AdmissionBlocker const& blocker);
    // Tag 20 and the badge/tray voice.
    void broadcast_compact_projection(presentation::CompactProjection const& projection);
    void publish_live_serving_verdict(std::string_view engine);

    // ---- Recorder ----
    struct RecorderAccess {
        runtime::AsyncLockGuard guard;
        streaming::StreamingRecorder* recorder { nullptr };
    };
    boost::asio::awaitable<RecorderAccess> lock_recorder();
    std::optional<RecorderAccess> try_lock_recorder();
    bool has_recorder() const { return m_recorder != nullptr; }
    Result<streaming::StreamingRecorder*> recorder_from_guard(RecorderAccess const& access, std::string_view label) const;
    static Error recorder_unavailable_error(std::string_view label);
    static bool is_already_in_progress_error(Error const& error);
    static void clear_recorder_callbacks(streaming::StreamingRecorder& recorder);
    // Stops and discards the recorder's session on the blocking pool.
    boost::asio::awaitable<Result<void>> discard_recorder_session(streaming::StreamingRecorder& recorder);
    static Result<void> ensure_recorder_ready_for_start(streaming::StreamingRecorder& recorder, std::string_view label);

    // ---- Delivery helpers ----
    DeferredPayloadArm arm_or_copy_deferred_payload(std::string_view payload, config::Config const& settings);

    // ---- Capture admission gate ----
    bool capture_work_is_quiescent();
    bool reserve_idle_restart();
    bool capture_shutdown_settled();
    // `capture_shutdown_settled` once the work a stop left running (the take's
    // background settlement, its close tasks) has ended; the caller bounds the wait.
    boost::asio::awaitable<bool> capture_shutdown_settled_after_work();
    bool stopped_capture_feed_closed();

    // ---- Capture-stop settlement ----
    // The caller holds the settlement slot (`settlement_lock`).
    StopOutcomeReceiver register_capture_stop(std::optional<CaptureSettlement>& slot, std::string capture_id);
    CurrentStop current_capture_stop();
    boost::asio::awaitable<std::expected<CaptureStopOutcome, std::string>> await_capture_stop(StopOutcomeReceiver outcome);
    boost::asio::awaitable<std::expected<CaptureStopOutcome, std::string>> stop_current_capture();
    boost::asio::awaitable<Result<void>> stop_recording_from_external_surface();
    boost::asio::awaitable<Result<void>> await_admitted_stop(CurrentStop stop);
    boost::asio::awaitable<std::expected<CaptureStopOutcome, std::string>> stop_capture_if_owned(std::string capture_id);
    // None: the named capture is the current one (or none was named).
    std::optional<CaptureStopOutcome> capture_gate(std::optional<std::string_view> expected);
    // Closes admission and settles the current capture within the shutdown limit.
    boost::asio::awaitable<Result<void>> settle_capture_for_shutdown();

    // ---- Admission ----
    AdmissionResult evaluate_live_admission(config::RuntimeSettingsSnapshot const& snapshot);
    // On a blocking task; a probe that throws becomes CaptureDeviceUnavailable.
    boost::asio::awaitable<AdmissionResult> admission_readiness();

    // ---- Settings generations and calibration ----
    void install_runtime_settings_generation(SnapshotHandle snapshot);
    // The caller holds `start_lock`.
    Result<void> refresh_pending_runtime_settings_locked();
    boost::asio::awaitable<void> refresh_runtime_settings_from_disk();
    boost::asio::awaitable<SnapshotHandle> formatter_revision_settings(std::optional<config::FormattingPolicy> level);
    // Records `seconds` (clamped to 4..30) of speech, stores the device's
    // profile and installs a new settings generation.
    boost::asio::awaitable<CalibrationOutcome> capture_energy_calibration(std::uint32_t seconds);
    boost::asio::awaitable<bool> note_sleep_wake();

    // ---- Hotkey admission and dispatch ----
    // The state without waiting for its lock ("hotkey admission unavailable"
    // while it is busy) and whether the gesture stops the running take.
    Result<HotkeyStopDecision> hotkey_stop_decision(HotkeyInput const& input);
    // The bridge's entry for one gesture.
    boost::asio::awaitable<Result<void>> admit_hotkey_event(HotkeyInput input);
    boost::asio::awaitable<Result<void>> handle_hotkey_event(HotkeyInput input);
    boost::asio::awaitable<Result<void>> handle_hold_event(HotkeyInput input, std::optional<std::uint64_t> generation);
    boost::asio::awaitable<Result<void>> handle_toggle_event(HotkeyInput input);
    boost::asio::awaitable<Result<void>> handle_conversation_event(HotkeyInput input);
    // Stops a recorder left running while the controller is IDLE.
    boost::asio::awaitable<void> recover_stale_recorder_if_idle();
    // Adds the current selection to the take that is starting or running.
    boost::asio::awaitable<void> attach_hold_selection();

    // ---- Context ----
    // Selection, frontmost application and (when asked) an image, recorded
    // in the bucket and marked in the live transcript.
    boost::asio::awaitable<os::AssistiveContext> capture_assistive_combo_context(std::optional<std::string> trigger_app, State state,
        bool include_image);
    // Archives and empties the bucket; logs the outcome, never fails the caller.
    boost::asio::awaitable<void> archive_context_bucket(std::string channel);

    // ---- Take start ----
    boost::asio::awaitable<Result<void>> schedule_hold_start(std::uint64_t generation, HotkeyInput input);
    // Invalidates a scheduled hold start; answers the new generation.
    std::uint64_t cancel_pending_hold_start();
    // A hold's start is scheduled and has not run yet (its delay is running).
    bool hold_start_scheduled();
    // The take id; none when the start was abandoned (state changed, admission closed).
    boost::asio::awaitable<Result<std::optional<std::string>>> start_toggle_recording(bool composer, bool assistive);
    boost::asio::awaitable<Result<std::string>> start_composer_turn_recording();
    boost::asio::awaitable<Result<void>> begin_audio_capture(std::string take_id, config::AudioRetention policy);
    void finish_audio_capture(std::string_view take_id);
    bool latch_trigger_context(os::AssistiveContext context);
    boost::asio::awaitable<os::AssistiveContext> capture_paste_target_context();
    struct TakeSinks {
        LateFinalReceiptHandle receipt;
        std::shared_ptr<TakeExternalEventSink> sink;
        std::shared_ptr<presentation::PresentationEmitter> emitter;
    };
    // Level broadcast, emitter, late-final receipt and the take's sink
    // installed on the recorder.
    TakeSinks configure_hold_event_sink(streaming::StreamingRecorder& recorder, bool painted,
        std::shared_ptr<presentation::TranscriptBus> bus);
    TakeSinks configure_toggle_event_sink(streaming::StreamingRecorder& recorder, bool painted,
        std::shared_ptr<presentation::TranscriptBus> bus)
    {
        return configure_hold_event_sink(recorder, painted, std::move(bus));
    }
    // Ends the take's bus with `reason` and broadcasts its terminal row.
    void end_transcript_bus(presentation::TranscriptSessionEndReason reason);
    // The same with the take's delivery, whether its audio was retained and
    // the text delivered for it.
    void end_transcript_bus(presentation::TranscriptSessionEndReason reason, presentation::TranscriptDelivery delivery,
        bool audio_retained, std::optional<std::string> delivery_text);
    void reset_session_after_start_failure(std::string_view label);
    // Badge mode and tray indicator of the running take.
    void publish_recording_indicator(os::BadgeMode mode, bool show_badge);
    void set_assistive_session(bool active);

    // ---- Stop path ----
    // The Processing indicator, with the badge when the settings show one.
    void show_processing_badge_if_enabled();
    void record_delivery_disposition(presentation::TranscriptDelivery disposition);
    // The settlement's neighbours: this runtime, retention and timing.
    TerminalSettlementDeps settlement_deps() const;
    // Hands a closed take (with the take's bus) to a background settlement
    // kept in `capture_work`; returns at once.
    void detach_preempted_stop(streaming::ClosedTake take);
    // A refused or failed terminal result of the stop of `session_id`.
    boost::asio::awaitable<ProcessRecordingOutcome> process_terminal_stop_error(streaming::StopError error,
        FrozenCanvasResult const& frozen, std::optional<std::string> session_id, StopTakeFlags flags);
    // Back to IDLE after a stop, whatever its outcome: flags cleared, bus
    // ended, capture lease finished, the idle bus compaction started.
    void reset_finished_recording_state(ProcessRecordingOutcome const& outcome);
    // Tells the GUI shell how the stop ended (tag 14), or logs a completed one.
    void handle_processed_recording_result(ProcessRecordingOutcome const& outcome, bool take_assistive);
    // Mirrors the take's accepted document versions into its archived transcript.
    boost::asio::awaitable<void> sync_live_archive(std::shared_ptr<presentation::PresentationEmitter> emitter, std::string session_id);
    std::optional<ArchiveRefusal> live_archive_refusal(std::string_view session_id) { return live_archive.refusal(session_id); }

    // ---- Levels ----
    // Installs the recorder's level callback and starts the level task,
    // unless the recorder is already active (another subscriber feeds levels).
    void configure_level_broadcast(streaming::StreamingRecorder& recorder);

    // ---- Fields ----
    Locked<SnapshotHandle> runtime_settings;
    Locked<State> state { State::IDLE };
    Locked<bool> assistive { false };
    Locked<HoldMode> hold_mode { HoldMode::Raw };
    Locked<bool> force_raw { false };
    Locked<bool> force_ai { false };
    Locked<std::optional<std::string>> session_id;
    Locked<std::optional<runtime::Task<void>>> pending_hold_start;
    std::shared_ptr<std::atomic<std::uint64_t>> hold_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> start_in_flight = std::make_shared<std::atomic<bool>>(false);
    runtime::AsyncMutex start_lock;
    std::shared_ptr<std::atomic<bool>> capture_admission_closed = std::make_shared<std::atomic<bool>>(false);
    std::stop_source shutdown_requested;
    Locked<std::optional<CaptureSettlement>> capture_settlement;
    Locked<std::vector<runtime::Task<void>>> capture_work;
    Locked<presentation::TranscriptDelivery> last_delivery { presentation::TranscriptDelivery::Unattempted };
    Locked<std::optional<std::pair<std::string, std::string>>> pending_assistive_transcript;
    // The last take whose delivery was claimed: a take is handed out once.
    Locked<std::optional<std::string>> delivery_claim;
    std::atomic<bool> vad_stop { false };
    std::atomic<bool> toggle_assistive { false };
    std::atomic<bool> take_flag_a { false };
    std::atomic<bool> take_flag_b { false };
    Locked<std::optional<std::string>> trigger_app;
    Locked<std::optional<std::string>> spare_text_slot;
    std::atomic<std::size_t> take_counter { 0 };
    std::atomic<bool> conversation_stop { false };
    std::atomic<std::uint64_t> conversation_generation { 0 };
    Locked<std::optional<runtime::Task<void>>> conversation_task;
    ipc::IpcBroadcast events = ipc::make_ipc_broadcast();
    std::atomic<bool> settings_refresh_pending { false };
    Locked<std::optional<os::AssistiveContext>> assistive_context;
    Locked<std::optional<os::AssistiveContext>> hold_context;
    // File work of the bucket runs on the blocking pool under this lock.
    std::shared_ptr<Locked<ContextBucket>> context_bucket;
    Locked<std::shared_ptr<presentation::TranscriptBus>> transcript_bus;
    Locked<std::shared_ptr<presentation::PresentationEmitter>> presentation;
    Locked<LateFinalReceiptHandle> late_final_receipt { std::make_shared<SharedLateFinalReceipt>() };
    std::shared_ptr<TranscriptDeliveryTagger> delivery_tagger = std::make_shared<TranscriptDeliveryTagger>();
    // The live archive mirror of the last archived take.
    LiveArchiveSlot live_archive;
    // The open agent channels and their cohort.
    std::shared_ptr<agent_channel::ChannelTable> agent_channels;
    // The Vez consultation of the "max" policy, its approvals and events.
    std::shared_ptr<MaxConsultationSlot> max_consultation = std::make_shared<MaxConsultationSlot>();

private:
    RecordingController(RecordingControllerDeps deps, SnapshotHandle snapshot,
        std::unique_ptr<streaming::StreamingRecorder> recorder, std::filesystem::path data_dir);

    static void bind_vez_seams(RecordingController& controller);
    CalibrationOutcome calibrate_locked(streaming::StreamingRecorder& recorder, std::chrono::seconds length);
    enum class HoldStartAbort : std::uint8_t { AdmissionRefused, RecorderUnavailable, RecorderStartFailed, Superseded };
    // The delayed hold start; it holds the controller only once its delay
    // passed and its generation is still current.
    static boost::asio::awaitable<void> run_hold_start(std::weak_ptr<RecordingController> weak,
        std::shared_ptr<std::atomic<std::uint64_t>> generation_cell, std::uint64_t generation, std::chrono::milliseconds delay,
        std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> hold_delay, SnapshotHandle snapshot, HotkeyInput input,
        std::shared_ptr<llm::FormattingAgent> vez);
    boost::asio::awaitable<void> hold_start_body(std::uint64_t generation, SnapshotHandle snapshot, HotkeyInput input,
        std::shared_ptr<llm::FormattingAgent> vez);
    // A newer take really starts: the previous take's pending stop paste
    // gives way, and the settlement it then finishes is waited for.
    boost::asio::awaitable<Result<void>> preempt_previous_stop_paste();
    boost::asio::awaitable<void> unwind_hold_start(streaming::StreamingRecorder* recorder, HoldStartAbort reason);
    // The recorder's take options and callbacks for a take.
    void prepare_recorder_for_take(streaming::StreamingRecorder& recorder, config::RuntimeSettingsSnapshot const& snapshot,
        std::string const& take_id, SnapshotHandle const& handle, bool assistive, bool composer, bool hold,
        streaming::TranscriptionProfile profile, std::shared_ptr<llm::FormattingAgent> vez);
    std::shared_ptr<llm::FormattingAgent> select_live_vez(SnapshotHandle const& snapshot, bool skip);
    // The take's bus, kept in `transcript_bus`.
    std::shared_ptr<presentation::TranscriptBus> open_take_bus(std::string const& take_id, bool take_assistive);
    // The take's sinks on the recorder; its emitter and receipt kept.
    void install_take_sinks(streaming::StreamingRecorder& recorder, bool painted, std::shared_ptr<presentation::TranscriptBus> const& bus);
    // Starts the take's event session. A recorder that refuses because a
    // stale session is still in progress is stopped once, the take prepared
    // again, and the start tried once more.
    struct SessionStart {
        Result<void> result;
        bool retried { false };
    };
    // Notes the open take's WAV for its capture (what a crash leaves behind).
    void note_take_archive(streaming::StreamingRecorder& recorder);
    boost::asio::awaitable<SessionStart> start_take_session(streaming::StreamingRecorder& recorder, std::string_view stale_line,
        std::string_view recovery_failed, std::function<void()> const& prepare_again);
    void send(ipc::IpcEventKind kind);

    RecordingControllerDeps m_deps;
    std::filesystem::path m_data_dir;
    runtime::AsyncMutex m_recorder_lock;
    std::unique_ptr<streaming::StreamingRecorder> m_recorder;
};

} // namespace palavo::controller
