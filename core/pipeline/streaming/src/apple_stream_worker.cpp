#include <palavo/streaming/apple_live_session.h>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/streaming/apple_seal_state.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <palavo/apple_stt/readiness.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/decision_trail/session_artefacts.h>
#include <palavo/energy/speech_islands.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/live_events.h>
#include <palavo/streaming/session_conservation.h>
#include <palavo/streaming/speech_progress.h>

namespace palavo::streaming {

namespace {

// The stream worker's own thread logs apart from the session task.
constexpr std::string_view log_target = "palavo::streaming::apple_stream_worker";
constexpr std::string_view no_recognizer = "No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed.";

namespace ev = pipeline::events;

class BridgeStream final : public LiveRecognizerStream {
public:
    explicit BridgeStream(apple_stt::LiveStreamSession session)
        : m_session(std::move(session))
    {
    }
    Result<void> write_pcm(std::span<float const> samples) override { return m_session.write_pcm(samples); }
    std::vector<apple_stt::LiveStreamEvent> poll_events() override
    {
        if (!m_left.empty())
            return std::exchange(m_left, {});
        return m_session.poll_events();
    }
    // A failed finish leaves what the bridge said before it for the next poll.
    Result<std::vector<apple_stt::LiveStreamEvent>> finish() override
    {
        std::vector<apple_stt::LiveStreamEvent> events;
        if (auto finished = std::move(m_session).finish_into(events); !finished) {
            m_left = std::move(events);
            return std::unexpected(std::move(finished.error()));
        }
        return events;
    }

private:
    apple_stt::LiveStreamSession m_session;
    std::vector<apple_stt::LiveStreamEvent> m_left;
};

double seconds_of(std::uint64_t samples, std::uint32_t rate)
{
    return static_cast<double>(samples) / static_cast<double>(std::max<std::uint32_t>(rate, 1));
}

// The worker's state for one session; its destruction releases the guard and
// the event sender, which lets the session task finish.
class StreamWorker {
public:
    explicit StreamWorker(AppleStreamWorkerInputs inputs)
        : m_in(std::move(inputs))
        , m_raw(LiveAudioBuffer::for_rate(m_in.native_rate))
        , m_enhanced(LiveAudioBuffer::for_rate(m_in.native_rate))
    {
        m_lane = std::move(m_in.seal_lane);
    }

    Result<AppleStreamOutcome> run();

private:
    SealLaneContext context()
    {
        SealLaneContext context { m_in.session_id, m_in.capture_epoch, m_in.native_rate, m_written, m_ingress ? &*m_ingress : nullptr, &m_progress,
            m_owned ? &*m_owned : nullptr, &m_raw, nullptr, nullptr, m_input_ended, m_terminal_pcm_settled };
        if (m_in.enhanced) {
            context.enhanced_pcm = &m_enhanced;
            context.speech_archive = m_in.speech_archive.get();
        }
        return context;
    }
    void emit(std::vector<apple_stt::LiveStreamEvent> events)
    {
        auto shifted = shift_events(std::move(events), seconds_of(m_epoch_start, m_in.native_rate));
        emit_stream_events(shifted, m_in.events, *m_lane, context(), seconds_of(m_written, m_in.native_rate));
    }
    void poll_stream()
    {
        if (m_stream)
            emit(m_stream->poll_events());
    }
    // A failed write still hands on what the recogniser said before it
    // stopped taking audio (a partial read ahead of its error).
    Result<void> write_stream(std::span<float const> samples)
    {
        auto written = m_stream->write_pcm(samples);
        if (!written)
            poll_stream();
        return written;
    }
    Result<void> finish_stream()
    {
        if (!m_stream)
            return {};
        auto stream = std::move(m_stream);
        auto events = stream->finish();
        if (!events) {
            // What the recogniser said before its finish failed is still the take's.
            emit(stream->poll_events());
            return std::unexpected(std::move(events.error()));
        }
        emit(std::move(*events));
        return {};
    }
    Result<void> open_stream()
    {
        m_stream = TRY(m_in.options.open_stream(m_in.native_rate));
        return {};
    }
    Result<void> start_up();
    Result<void> on_frame(audio::SpeechInputFrame frame);
    Result<void> epoch_step(bool in_speech, std::uint64_t frame_start, std::span<float const> frame);
    // Completes every decode already back, without waiting.
    void collect_ready_refinement_returns()
    {
        if (!m_in.completions)
            return;
        while (auto completion = m_in.completions->try_recv())
            m_lane->complete_whisper_window(context(), m_in.events, std::move(*completion));
    }
    Result<void> end_of_input();
    // The live consultation's pass: its returns, then the next ready input.
    void tick_consultation()
    {
        if (!m_in.consultation || !m_in.ledger)
            return;
        auto const silero = [this]() -> std::optional<energy::AcousticSpeechEvidence> {
            if (!m_ingress || !m_ingress->model_available())
                return std::nullopt;
            return m_ingress->acoustic_speech_evidence();
        };
        m_in.consultation->tick(m_in.ledger, silero, m_in.events);
    }
    // Cloud notices already queued, then the commits overdue at the head.
    void handle_cloud_notices();
    // Blocks until the cloud lane's closed or lost notice (a gone task counts as lost).
    void await_cloud_close();
    void terminal_steps();
    void send_coverage(bool note_unrecovered, std::optional<energy::SpeechIslandEvidence> islands = std::nullopt);
    std::optional<energy::SpeechIslandEvidence> measure_islands() const;

    AppleStreamWorkerInputs m_in;
    std::unique_ptr<LiveSealLane> m_lane;
    LiveAudioBuffer m_raw;
    LiveAudioBuffer m_enhanced;
    std::optional<SileroIngress> m_ingress;
    SpeechProgress m_progress;
    std::unique_ptr<decision_trail::SlotReceiptSink> m_artefacts;
    std::unique_ptr<LiveRecognizerStream> m_stream;
    std::optional<OwnedTerminalPcm> m_owned;
    std::uint64_t m_written { 0 };
    pipeline::EngineTuning m_tuning;
    bool m_apple_live { true };
    // The engine lifecycle (speech epochs).
    bool m_lifecycle { false };
    std::uint64_t m_close_silence { 0 };
    bool m_epoch_open { false };
    std::uint64_t m_epoch_start { 0 };
    std::uint64_t m_last_speech { 0 };
    std::uint64_t m_previous_epoch_end { 0 };
    // The lane is the capture's own seal state.
    bool m_seal_state_slicing { false };
    bool m_input_ended { false };
    bool m_terminal_pcm_settled { false };
};

// Offers each newly sealed occurrence's label to the live formatter lane, once.
std::function<void(EngineEventSender const&, OccurrenceIdentity const&)> formatter_scheduler(LedgerHandle ledger,
    std::shared_ptr<FormatterRequestQueue> requests)
{
    auto scheduled = std::make_shared<std::set<OccurrenceIdentity>>();
    return [ledger = std::move(ledger), requests = std::move(requests), scheduled](EngineEventSender const&, OccurrenceIdentity const& occurrence) {
        ledger->with_lock([&](AcousticLedger& l) { schedule_formatter_for_sealed_label(l, requests.get(), *scheduled, occurrence); });
    };
}

// The capture's calibration: given by the session's options, else sealed from
// the settings snapshot for the capture device.
struct CalibrationOutcome {
    std::optional<CaptureCalibration> calibration;
    std::string_view log;
};

CalibrationOutcome seal_calibration(AppleStreamWorkerInputs const& in)
{
    constexpr std::string_view sealed = "acoustic admission calibration sealed for session";
    constexpr std::string_view refused = "acoustic admission calibration refused; session cannot qualify occurrences";
    constexpr std::string_view unbound = "no capture device bound to session; acoustic admission stays fail-closed";
    if (in.options.calibration) {
        auto c = in.options.calibration(in.device_name, in.native_rate);
        return { std::move(c), c ? sealed : unbound };
    }
    auto const snapshot = in.settings ? in.settings->runtime_snapshot() : nullptr;
    if (!snapshot || in.device_name.empty())
        return { std::nullopt, unbound };
    auto calibration = snapshot->energy_calibration.for_capture(in.device_name, in.native_rate);
    if (!calibration)
        return { std::nullopt, refused };
    CaptureCalibration c { std::move(*calibration), std::nullopt, std::nullopt };
    if (auto floor = snapshot->energy_calibration.existence_floor_rms_for_capture(in.device_name, in.native_rate))
        c.existence_floor = *floor;
    if (auto floor = snapshot->energy_calibration.speech_anchor_floor_for_capture(in.device_name, in.native_rate))
        c.speech_anchor_floor = *floor;
    return { std::move(c), sealed };
}

Result<void> StreamWorker::start_up()
{
    auto& settings = *m_in.settings;
    m_apple_live = settings.apple_live_enabled();
    auto calibration = seal_calibration(m_in);
    if (!m_lane && m_in.ledger) {
        auto state = AppleSealState::new_for_session_with_ledger(m_in.native_rate, m_in.session_id, m_in.capture_epoch, m_in.ledger,
            calibration.calibration ? std::optional(calibration.calibration->calibration) : std::nullopt);
        if (calibration.calibration)
            state.existence_floor = calibration.calibration->existence_floor;
        state.dictation_witness_enabled = m_in.options.dictation_witness.value_or(apple_stt::dictation_transcriber_enabled());
        state.witness_budgets = m_in.options.witness_budgets;
        if (m_in.energy)
            state.set_capture_energy(*m_in.energy);
        if (m_in.formatter_requests)
            state.lanes.schedule_formatter = formatter_scheduler(m_in.ledger, m_in.formatter_requests);
        m_seal_state_slicing = true;
        m_lane = make_apple_seal_lane(std::move(state));
    }
    if (!m_lane)
        m_lane = std::make_unique<InertSealLane>();
    // 4. Word admission for this take, from the ledger slider.
    if (auto const snapshot = settings.runtime_snapshot()) {
        m_tuning = pipeline::EngineTuning::with_ledger_sensitivity(snapshot->config.ledger_sensitivity);
        if (m_tuning != pipeline::EngineTuning {})
            log::info(log_target, "ledger slider moved word admission off the default for this take sensitivity={}", snapshot->config.ledger_sensitivity);
    }
    m_lane->set_engine_tuning(m_tuning);
    auto& emission = m_lane->emission();
    emission.seal_ledger_enabled = settings.seal_ledger_enabled();
    emission.apple_live_enabled = m_apple_live;
    if (!emission.seal_ledger_enabled)
        emission.guard.emplace(m_in.capture_epoch, m_in.session_id, m_in.events);
    m_progress.bind(m_in.session_id, m_in.capture_epoch, m_in.native_rate);

    // 1. Nothing to recognise with: Apple is off and no cloud lane is armed.
    bool const cloud = m_in.cloud_notices != nullptr;
    if (cloud)
        m_lane->attach_cloud(std::move(m_in.cloud_commits));
    emission.cloud_selected = cloud && !m_apple_live;
    if (!m_apple_live && !cloud) {
        m_in.events.send(ev::NoSpeech { std::string(no_recognizer) });
        m_in.flush.drop();
        m_in.finals_admitted.drop();
        m_in.end_of_capture.drop();
        return err("{}", no_recognizer);
    }

    // 2. The capture's slot receipts and decision trail; the session runs without them when they fail.
    auto const base = m_in.options.artefacts_base ? m_in.options.artefacts_base() : config::config_dir();
    m_artefacts = decision_trail::SlotReceiptSink::open(base, m_in.session_id, m_in.capture_epoch, m_in.native_rate);

    // 3. The capture's energy calibration.
    if (calibration.calibration)
        log::info(log_target, "{}", calibration.log);
    else
        log::warn(log_target, "{}", calibration.log);
    if (calibration.calibration && calibration.calibration->speech_anchor_floor && m_in.ledger) {
        float const floor = *calibration.calibration->speech_anchor_floor;
        m_in.ledger->with_lock([&](AcousticLedger& ledger) { ledger.bind_speech_anchor_floor(floor); });
    }

    // 5. The utterance chunker and the engine lifecycle.
    auto ingress = m_in.options.ingress ? m_in.options.ingress(m_in.session_id, m_in.capture_epoch, m_in.native_rate)
                                        : SileroIngress::create(m_in.session_id, m_in.capture_epoch, m_in.native_rate, m_in.buffered_interim_sec);
    if (ingress)
        m_ingress.emplace(std::move(*ingress));
    else
        log::warn(log_target, "utterance chunker unavailable: {}", ingress.error());
    bool const silero = m_ingress && m_ingress->model_available();
    if (silero)
        log::info(log_target, "Silero ingress armed — single VAD feeding utterance identity and engine lifecycle");
    else
        log::warn(log_target, "Silero model unavailable — no utterance identity and no engine lifecycle this session; Apple segment boundaries stay the seal authority");
    if (m_in.hands_free_silence_sec && silero) {
        m_lifecycle = true;
        double const seconds = std::max(0.1, static_cast<double>(*m_in.hands_free_silence_sec));
        m_close_silence = static_cast<std::uint64_t>(seconds * m_in.native_rate);
        log::info(log_target, "Apple progressive engine lifecycle armed — SFSpeech rests between utterances close_silence_samples={}", m_close_silence);
    } else if (m_in.hands_free_silence_sec) {
        log::warn(log_target, "Silero unavailable — Apple engine lifecycle disarmed, falling back to one continuous stream for this session");
    }
    if (m_seal_state_slicing) {
        auto const snapshot = settings.runtime_snapshot();
        bool const armed = m_in.options.silero_slicing.value_or(snapshot && snapshot->seal_lane_armed);
        m_lane->set_silero_slicing(armed && silero);
    }
    if (!m_lifecycle && m_apple_live)
        TRY(open_stream());
    return {};
}

Result<void> StreamWorker::epoch_step(bool in_speech, std::uint64_t frame_start, std::span<float const> frame)
{
    if (!m_lifecycle) {
        if (m_stream) {
            TRY(write_stream(frame));
            poll_stream();
        }
        return {};
    }
    if (!m_epoch_open) {
        if (!in_speech)
            return {};
        std::uint64_t const lead = static_cast<std::uint64_t>(0.4 * m_in.native_rate);
        m_epoch_start = std::max(m_previous_epoch_end, frame_start > lead ? frame_start - lead : 0);
        if (m_apple_live) {
            TRY(open_stream());
            auto window = m_raw.window_by_samples(m_epoch_start, m_written);
            if (window) {
                TRY(write_stream(window->samples));
            } else {
                m_epoch_start = frame_start;
                TRY(write_stream(frame));
            }
        }
        m_epoch_open = true;
        m_last_speech = m_written;
        log::info(log_target, "apple_lifecycle: epoch open (speech edge) start_sec={:.3}", seconds_of(m_epoch_start, m_in.native_rate));
        poll_stream();
        return {};
    }
    if (in_speech)
        m_last_speech = m_written;
    if (m_written - m_last_speech < m_close_silence) {
        if (m_stream) {
            TRY(write_stream(frame));
            poll_stream();
        }
        return {};
    }
    if (m_stream) {
        TRY(finish_stream());
        m_lane->seal_open_partial(context(), m_in.events, seconds_of(m_written, m_in.native_rate));
        m_lane->pump_capture_windows(context(), m_in.events);
    }
    log::info(log_target, "apple_lifecycle: epoch close (hands-free silence) end_sec={:.3}", seconds_of(m_written, m_in.native_rate));
    m_epoch_open = false;
    m_previous_epoch_end = m_written;
    return {};
}

Result<void> StreamWorker::on_frame(audio::SpeechInputFrame frame)
{
    auto const raw = frame.raw_samples();
    std::uint64_t const frame_start = m_written;
    m_written += raw.size();
    m_raw.push(raw);
    if (frame.raw)
        m_enhanced.push(frame.samples);
    m_lane->pump_capture_windows(context(), m_in.events);
    handle_cloud_notices();

    bool in_speech = false;
    if (m_ingress) {
        auto step = m_ingress->feed(raw);
        in_speech = step.in_speech;
        for (auto& record : step.sideband)
            m_in.events.send(ev::Sideband { std::move(record) });
        // Each closed utterance ends a consultation group at its padded end:
        // the raw VAD end would cut the utterance's occurrence, whose words
        // reach into that padding.
        if (m_in.consultation && step.utterance.closed)
            for (auto const& utterance : m_ingress->utterances().utterances())
                if (utterance.id == *step.utterance.closed)
                    m_in.consultation->observe(false, utterance.range.sample_end);
        // A recogniser's final may have come before Silero closed its utterance.
        if (step.utterance.closed)
            m_lane->seal_waiting_words(context(), m_in.events);
        m_progress.observe_silero(m_ingress->acoustic_speech_evidence(), m_in.native_rate, !m_progress.apple_words().empty());
    }
    // The recogniser hears what the speech input made of the frame.
    std::span<float const> const heard = frame.raw ? std::span<float const>(frame.samples) : raw;
    TRY(epoch_step(in_speech, frame_start, heard));
    tick_consultation();
    m_lane->emit_speech_integrity(context(), m_in.events);
    return {};
}

void StreamWorker::send_coverage(bool note_unrecovered, std::optional<energy::SpeechIslandEvidence> islands)
{
    if (!m_in.ledger)
        return;
    energy::AcousticSpeechEvidence evidence;
    if (m_ingress)
        evidence = m_ingress->acoustic_speech_evidence();
    auto const threshold = m_lane->coverage_threshold_samples(m_in.native_rate);
    auto receipt = m_in.ledger->with_lock([&](AcousticLedger& ledger) {
        auto r = ledger.assess_seal_coverage(m_in.session_id, m_in.capture_epoch, evidence, threshold);
        ledger.record_seal_coverage(r);
        if (note_unrecovered)
            for (auto const& range : r.uncovered_speech_ranges)
                ledger.note_unrecovered_speech(range);
        if (islands && !ledger.record_speech_islands(std::move(*islands)))
            log::warn(log_target, "speech islands refused by the ledger: its occurrences belong to another capture");
        return r;
    });
    m_in.events.send(ev::SealCoverage { std::nullopt, std::move(receipt) });
}

// The take's speech islands: the energy owner's active speech joined with what
// Silero observed, measured against the owner's hops. None without an energy owner.
std::optional<energy::SpeechIslandEvidence> StreamWorker::measure_islands() const
{
    if (!m_in.energy)
        return std::nullopt;
    energy::SpeechIslandInput input;
    input.capture_id = m_in.session_id;
    input.capture_epoch = m_in.capture_epoch;
    input.observed_samples = m_written;
    input.sample_rate = m_in.native_rate;
    input.hops = m_in.energy->session_hop_levels(m_in.session_id, m_in.capture_epoch);
    auto add = [&](energy::AcousticSpeechEvidence const& evidence) {
        if (evidence.availability.kind() != energy::AcousticAvailability::Kind::Observed)
            return;
        for (auto const& r : evidence.ranges)
            if (r.session == m_in.session_id && r.capture_epoch == m_in.capture_epoch)
                input.speech_ranges.emplace_back(r.sample_start, r.sample_end);
    };
    add(m_in.energy->session_active_speech_ranges(m_in.session_id, m_in.capture_epoch, m_in.native_rate));
    if (m_ingress)
        add(m_ingress->acoustic_speech_evidence());
    return energy::measure_speech_islands(input);
}

void StreamWorker::handle_cloud_notices()
{
    if (!m_in.cloud_notices)
        return;
    while (auto notice = m_in.cloud_notices->try_recv())
        m_lane->handle_cloud_notice(context(), m_in.events, *notice);
    m_lane->tick_cloud(context(), m_in.events);
}

void StreamWorker::await_cloud_close()
{
    if (!m_in.cloud_notices)
        return;
    auto const deadline = std::chrono::steady_clock::now() + m_in.options.cloud_close_wait;
    bool ended = false;
    while (!ended) {
        auto notice = m_in.cloud_notices->recv_for(std::chrono::milliseconds(40));
        if (!notice) {
            if (m_in.cloud_notices->closed()) {
                m_lane->handle_cloud_notice(context(), m_in.events, CloudLaneLost {});
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                log::warn(log_target, "cloud lane sent no closing notice within {} ms; its observers are given up", m_in.options.cloud_close_wait.count());
                m_lane->handle_cloud_notice(context(), m_in.events, CloudLaneLost {});
                break;
            }
            continue;
        }
        ended = !std::holds_alternative<asr_session::TranscriptEvent>(*notice);
        m_lane->handle_cloud_notice(context(), m_in.events, *notice);
    }
    m_lane->return_outstanding_cloud(context(), m_in.events);
}

Result<void> StreamWorker::end_of_input()
{
    // 1. The last windows; the measured speech and the open utterance close.
    m_lane->pump_capture_windows(context(), m_in.events);
    if (m_ingress) {
        auto step = m_ingress->finish();
        for (auto& record : step.sideband)
            m_in.events.send(ev::Sideband { std::move(record) });
        m_lane->seal_waiting_words(context(), m_in.events);
    }
    // The windows' speech evidence is final from here on.
    m_input_ended = true;
    // 2. and 3. The open phrase and the open stream.
    if (!is_blank(m_lane->emission().last_partial) && !m_stream)
        m_lane->seal_open_partial(context(), m_in.events, seconds_of(m_written, m_in.native_rate));
    if (m_stream) {
        // A recogniser that never gave its answer fails the take as a failed write does.
        if (auto finished = finish_stream(); !finished) {
            log::warn(log_target, "Apple live stream finish failed at end of input: {}", finished.error());
            return finished;
        }
        m_lane->seal_open_partial(context(), m_in.events, seconds_of(m_written, m_in.native_rate));
        m_lane->publish_unadmitted_words(context(), m_in.events);
    }
    m_in.finals_admitted.fire();
    // 4. The cloud lane stops; its last finals come in before the terminal steps.
    m_in.end_of_capture.fire();
    await_cloud_close();
    m_lane->pump_capture_windows(context(), m_in.events);
    m_lane->publish_unadmitted_words(context(), m_in.events);
    terminal_steps();
    return {};
}

void StreamWorker::terminal_steps()
{
    // 5. The take's archive, checked against the capture.
    std::optional<FinalizedArchiveResult> archive;
    if (m_in.archive)
        archive = m_in.archive->recv_for(m_in.options.archive_wait);
    Result<OwnedTerminalPcm> owned = err("no terminal archive within {} ms", m_in.options.archive_wait.count());
    if (archive && *archive)
        owned = OwnedTerminalPcm::load(**archive, TerminalArchiveExpectation { m_in.session_id, m_in.capture_epoch, m_in.native_rate, m_written });
    else if (archive)
        owned = err("{}", archive->error());
    if (owned) {
        m_owned.emplace(std::move(*owned));
    } else {
        log::warn(log_target, "terminal archive handoff failed: {}", owned.error());
        log::info(log_target, "terminal_owned_pcm_unavailable");
    }
    m_terminal_pcm_settled = true;

    // 6. Outstanding refinement work, under a deadline the local jobs share.
    m_lane->pump_capture_windows(context(), m_in.events);
    auto const now = std::chrono::steady_clock::now();
    bool const pending = m_lane->refinement_work_pending();
    bool const completed = m_lane->whisper_window_completed();
    auto const budget = completed || !pending ? m_in.options.drain_short : m_in.options.drain_long;
    auto const deadline = now + budget;
    if (pending)
        log::info(log_target, "tail-patch closure wait started window_completed={} deadline_ms={}", completed, budget.count());
    if (m_in.local) {
        auto& control = m_in.local->control();
        auto const current = control.drain_deadline();
        if (!current || *current > deadline)
            control.set_drain_deadline(deadline);
    }
    std::string_view ended = "stop deadline reached";
    while (m_lane->refinement_work_pending() && std::chrono::steady_clock::now() < deadline) {
        if (!m_in.completions || m_in.completions->closed()) {
            ended = "completion queue closed";
            break;
        }
        if (auto completion = m_in.completions->recv_for(std::chrono::milliseconds(40)))
            m_lane->complete_whisper_window(context(), m_in.events, std::move(*completion));
        m_lane->tick_refinements(context(), m_in.events, std::chrono::steady_clock::now());
    }
    if (m_lane->refinement_work_pending()) {
        log::warn(log_target, "tail-patch closure wait ended before all observations returned: {}", ended);
        m_lane->return_outstanding_whisper_without_label(context(), m_in.events);
    }

    // 7. and 8. The remaining seals, then the coverage of the take.
    m_lane->seal_remaining_at_session_end(context(), m_in.events);
    send_coverage(true);
    // 9. The dictation witness over what stays doubtful.
    m_lane->run_terminal_witness(context(), m_in.events);
    // 10. The capture's end closes the last consultation group; then the last words.
    if (m_in.consultation) {
        m_in.consultation->observe(false, m_written);
        tick_consultation();
    }
    m_lane->publish_unadmitted_words(context(), m_in.events);
    // 11. The take's speech islands, and its coverage once more.
    send_coverage(false, measure_islands());
    m_lane->emit_speech_integrity(context(), m_in.events);

    // 12. The terminal seal of the take.
    m_lane->log_cloud_take();
    log::info(log_target, "apple_fusion_session_receipt cloud_live={} samples={}", m_in.cloud_notices != nullptr, m_written);
    if (!m_in.ledger)
        return;
    auto sealed = m_in.ledger->with_lock([&](AcousticLedger& ledger) { return ledger.seal_terminal(m_in.session_id, m_in.capture_epoch); });
    if (sealed) {
        m_in.events.send(ev::LedgerSeal { std::move(*sealed) });
        return;
    }
    auto const latest = m_in.ledger->with_lock([](AcousticLedger& ledger) { return ledger.latest_seal_coverage(); });
    if (sealed.error() == ledger::SealRefusal::CoverageIncomplete && latest) {
        using K = ledger::SealCoverageStatus::Kind;
        if (latest->status.kind == K::Unavailable) {
            m_in.events.send(ev::Warning { "terminal_seal_coverage_unavailable",
                fmt::format("reason={} producer={} availability={}", ledger::as_str(latest->status.gap), latest->speech_producer, latest->availability) });
        } else {
            auto message = fmt::format("covered={}/{} max_uncovered={} threshold={}", latest->covered_samples, latest->speech_samples,
                latest->max_uncovered_samples, latest->incomplete_threshold_samples);
            // A direct take's words never become ledger seals: its coverage is
            // always short, and saying so on every take would only be noise.
            if (m_lane->emission().seal_ledger_enabled)
                m_in.events.send(ev::Warning { "terminal_seal_coverage_incomplete", std::move(message) });
            else
                log::info(log_target, "direct take sealed without ledger coverage {}", message);
        }
        return;
    }
    m_in.events.send(ev::Warning { "acoustic_ledger_terminal_seal_refused", std::string(ledger::as_str(sealed.error())) });
}

Result<AppleStreamOutcome> StreamWorker::run()
{
    TRY(start_up());
    if (m_in.tail_requests.valid())
        m_lane->attach_tail_requests(std::move(m_in.tail_requests));
    for (;;) {
        collect_ready_refinement_returns();
        m_lane->tick_refinements(context(), m_in.events, std::chrono::steady_clock::now());
        if (m_in.cloud_notices)
            m_lane->tick_cloud(context(), m_in.events);
        auto message = m_in.pcm->recv_for(std::chrono::milliseconds(40));
        // A witness answer is handled before the next frame.
        m_lane->drain_witness_returns(context(), m_in.events);
        if (!message) {
            // A channel closed without its end: the session task has gone.
            if (m_in.pcm->closed())
                return err("live session task ended before the end of input");
            poll_stream();
            tick_consultation();
            continue;
        }
        if (std::holds_alternative<PcmEnd>(*message))
            break;
        if (auto const* error = std::get_if<PcmError>(&*message))
            return err("{}", error->text);
        TRY(on_frame(std::get<audio::SpeechInputFrame>(std::move(*message))));
    }
    TRY(end_of_input());
    AppleStreamOutcome outcome;
    outcome.drain = m_lane->drain();
    outcome.tuning = m_tuning;
    if (m_in.ledger) {
        outcome.conservation = m_in.ledger->with_lock(
            [&](AcousticLedger& ledger) { return session_conservation(ledger, m_in.session_id, m_in.capture_epoch, *m_lane); });
    }
    return outcome;
}

} // namespace

LiveStreamOpener bridge_stream_opener(std::optional<std::string> locale)
{
    return [locale = std::move(locale)](std::uint32_t rate) -> Result<std::unique_ptr<LiveRecognizerStream>> {
        auto session = TRY(apple_stt::LiveStreamSession::open(locale ? std::optional<std::string_view>(*locale) : std::nullopt, rate));
        return std::make_unique<BridgeStream>(std::move(session));
    };
}

Result<AppleStreamOutcome> apple_stream_worker(AppleStreamWorkerInputs inputs)
{
    if (!inputs.options.open_stream)
        inputs.options.open_stream = bridge_stream_opener(std::nullopt);
    StreamWorker worker(std::move(inputs));
    return worker.run();
}

} // namespace palavo::streaming
