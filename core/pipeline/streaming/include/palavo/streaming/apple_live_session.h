// The live session of one capture: the asynchronous session task on the
// application runtime and the Apple stream worker thread it starts.
//
// The task owns the plumbing: it reads the speech input, feeds PCM frames to
// the worker, runs the tail-patch jobs the worker asks for and hands every
// engine event to the capture's sink. The worker runs the Silero chunker over
// the PCM, drives the platform recogniser in speech epochs (or one continuous
// stream), and at the end of the capture performs the terminal steps of the
// take through its seal lane.
//
//   StreamingRecorderDeps deps;
//   deps.live_session = live_session_services(executor);   // the recorder's run_session
//
//   co_await apple_stream_transcription_session(std::move(inputs), options);   // on the runtime
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <palavo/apple_stt/live_stream.h>
#include <palavo/audio/speech_input.h>
#include <palavo/base/error.h>
#include <palavo/energy/capture_energy.h>
#include <palavo/pipeline_contracts/engine_tuning.h>
#include <palavo/streaming/dictation_witness.h>
#include <palavo/streaming/formatter_lane.h>
#include <palavo/streaming/live_channels.h>
#include <palavo/streaming/live_consultation.h>
#include <palavo/streaming/live_seal_lane.h>
#include <palavo/streaming/session_services.h>
#include <palavo/streaming/silero_fusion.h>
#include <palavo/streaming/tail_patch_lane.h>

namespace palavo::streaming {

// A message of the PCM channel from the task to the worker.
struct PcmEnd { };
struct PcmError {
    std::string text;
};
using PcmMessage = std::variant<audio::SpeechInputFrame, PcmEnd, PcmError>;

// The platform recogniser's live stream as the worker uses it.
class LiveRecognizerStream {
public:
    virtual ~LiveRecognizerStream() = default;
    virtual Result<void> write_pcm(std::span<float const> samples) = 0;
    virtual std::vector<apple_stt::LiveStreamEvent> poll_events() = 0;
    virtual Result<std::vector<apple_stt::LiveStreamEvent>> finish() = 0;
};
using LiveStreamOpener = std::function<Result<std::unique_ptr<LiveRecognizerStream>>(std::uint32_t rate)>;
// `LiveStreamSession::open` (the bridge child) in the given locale.
LiveStreamOpener bridge_stream_opener(std::optional<std::string> locale);

// What the session can be built with; every default is the production one.
// The capture's sealed energy calibration and the existence floor (RMS) of its device.
struct CaptureCalibration {
    ledger::EnergyCalibration calibration;
    std::optional<float> existence_floor;
    std::optional<float> speech_anchor_floor;
};

struct LiveSessionOptions {
    // The seal lane of the worker; by default the seal state of the capture
    // (`InertSealLane` when the session has no ledger).
    std::function<std::unique_ptr<LiveSealLane>()> seal_lane;
    // What plans the speech input: the device's speech calibration (none by
    // default, which keeps the raw capture) and the noise suppressor of an
    // enhanced input (speexdsp by default).
    audio::SpeechCalibrationView speech_calibration;
    std::function<std::unique_ptr<audio::NoiseSuppressor>()> speech_suppressor;
    // The capture's calibration (by default sealed from the take's settings
    // snapshot for the capture device); none keeps acoustic admission closed.
    std::function<std::optional<CaptureCalibration>(std::string_view device_name, std::uint32_t rate)> calibration;
    // Apple finals are sliced along closed Silero utterances (by default when
    // the settings arm the seal lane and the Silero model runs).
    std::optional<bool> silero_slicing;
    // The dictation witness (by default armed as the bridge's dictation lane is) and its waits.
    std::optional<bool> dictation_witness;
    WitnessBudgets witness_budgets;
    // The tail provider of the local tail-patch jobs.
    TailProviderFactory tail_provider;
    // The Silero ingress (the chunker with the embedded model by default).
    std::function<Result<SileroIngress>(std::string session_id, std::uint64_t capture_epoch, std::uint32_t rate)> ingress;
    LiveStreamOpener open_stream;
    // Where the slot receipts and the decision trail go (the data directory by default).
    std::function<std::filesystem::path()> artefacts_base;
    // How long the worker waits for the terminal archive.
    std::chrono::milliseconds archive_wait { 30000 };
    // The end-of-input drain deadlines: after a completed Whisper window or
    // without pending work, and with work pending.
    std::chrono::milliseconds drain_short { 5000 };
    std::chrono::milliseconds drain_long { 20000 };
    // How long the end of the take waits for the cloud lane's closing notice.
    std::chrono::milliseconds cloud_close_wait { 60000 };
    // The live formatter's pass (`llm::format_text_with_status_for_policy` by default).
    FormatText format_text;
};

// The worker's result.
struct AppleStreamOutcome {
    pipeline::SessionConservationReceipt conservation;
    SealLaneDrain drain;
    // The take's word admission, as the settings' ledger slider set it.
    pipeline::EngineTuning tuning;
};

// Everything the worker starts with.
struct AppleStreamWorkerInputs {
    std::unique_ptr<ChannelReceiver<PcmMessage>> pcm;
    EngineEventSender events;
    SignalSender flush;
    SignalSender finals_admitted;
    SignalSender end_of_capture;
    BoundedSender<TailPatchRequest> tail_requests; // invalid when the tail patch is not armed
    std::unique_ptr<ChannelReceiver<TailPatchCompletion>> completions;
    // Only with an armed cloud lane: commit positions to the task, its notices back.
    BoundedSender<std::uint64_t> cloud_commits;
    std::unique_ptr<ChannelReceiver<CloudWorkerNotice>> cloud_notices;
    // Only with an armed live formatter lane: sealed labels to format.
    std::shared_ptr<FormatterRequestQueue> formatter_requests;
    // Only with a kept formatting agent: the capture's live consultation.
    std::unique_ptr<LiveConsultationCapture> consultation;
    FinalizedArchiveReceiver archive;
    LedgerHandle ledger;
    std::optional<energy::CaptureEnergyOwner> energy;
    std::shared_ptr<LocalExecutionOwner> local;
    SnapshotHandle settings;
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::optional<std::string> language;
    std::optional<float> hands_free_silence_sec;
    // The take's interim cadence; none reads the chunker's variable.
    std::optional<float> buffered_interim_sec;
    std::uint32_t native_rate { 0 };
    std::string device_name; // empty when unknown
    bool enhanced { false };
    // The speech input's archive (its projection, once the input has ended).
    std::shared_ptr<audio::ArchiveSlot> speech_archive;
    std::uint8_t capture_intent { 0 };
    std::unique_ptr<LiveSealLane> seal_lane;
    LiveSessionOptions options;
};

// The body of the worker thread; runs until the PCM input ends or fails.
Result<AppleStreamOutcome> apple_stream_worker(AppleStreamWorkerInputs inputs);

// Whether a `NoSpeech` reason is the worker's failure (an error or a panic):
// the take's words stop where the worker did, so they are not its result.
bool is_live_worker_failure(std::string_view no_speech_reason);

// The session task: every outcome leaves as engine events through the sink.
boost::asio::awaitable<void> apple_stream_transcription_session(LiveSessionInputs inputs, LiveSessionOptions options = {});

// Runs the session task through `executor` and waits for it (the recorder's
// session thread calls this).
Result<void> run_apple_live_session(LiveSessionExecutor const& executor, LiveSessionInputs inputs, LiveSessionOptions options = {});

// The recorder's live session: the replay card (`replay_card::record` as a
// background job of `executor`, under `artefacts_base` when set),
// `run_apple_live_session` and `stream_log_path`.
LiveSessionServices live_session_services(LiveSessionExecutor executor, LiveSessionOptions options = {});

// The local tail-patch disposition a Layer-1 decision carries in its receipt
// token ("local_tail_patch:{disposition}"); none for other decisions.
std::optional<TailPatchDisposition> local_tail_patch_disposition(Layer1Decision const& decision);

} // namespace palavo::streaming
