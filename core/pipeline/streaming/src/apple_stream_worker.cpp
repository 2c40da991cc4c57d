#include <palavo/streaming/apple_live_session.h>

#include <algorithm>
#include <cmath>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/decision_trail/session_artefacts.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/live_events.h>
#include <palavo/streaming/speech_progress.h>

namespace palavo::streaming {

namespace {

constexpr std::string_view log_target = "palavo::streaming::apple_live_session";
constexpr std::string_view no_recognizer = "No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed.";

namespace ev = pipeline::events;

class BridgeStream final : public LiveRecognizerStream {
public:
    explicit BridgeStream(apple_stt::LiveStreamSession session)
        : m_session(std::move(session))
    {
    }
    Result<void> write_pcm(std::span<float const> samples) override { return m_session.write_pcm(samples); }
    std::vector<apple_stt::LiveStreamEvent> poll_events() override { return m_session.poll_events(); }
    Result<std::vector<apple_stt::LiveStreamEvent>> finish() override { return std::move(m_session).finish(); }

private:
    apple_stt::LiveStreamSession m_session;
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
        m_lane = m_in.seal_lane ? std::move(m_in.seal_lane) : std::make_unique<InertSealLane>();
    }

    Result<AppleStreamOutcome> run();

private:
    SealLaneContext context() const
    {
        return SealLaneContext { m_in.session_id, m_in.capture_epoch, m_in.native_rate, m_written, m_ingress ? &*m_ingress : nullptr, &m_progress,
            m_owned ? &*m_owned : nullptr };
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
    Result<void> finish_stream()
    {
        if (!m_stream)
            return {};
        auto stream = std::move(m_stream);
        auto events = TRY(stream->finish());
        emit(std::move(events));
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
    void end_of_input();
    void terminal_steps();
    void send_coverage();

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
    bool m_apple_live { true };
    // The engine lifecycle (speech epochs).
    bool m_lifecycle { false };
    std::uint64_t m_close_silence { 0 };
    bool m_epoch_open { false };
    std::uint64_t m_epoch_start { 0 };
    std::uint64_t m_last_speech { 0 };
    std::uint64_t m_previous_epoch_end { 0 };
};

Result<void> StreamWorker::start_up()
{
    auto& settings = *m_in.settings;
    m_apple_live = settings.apple_live_enabled();
    auto& emission = m_lane->emission();
    emission.seal_ledger_enabled = settings.seal_ledger_enabled();
    emission.apple_live_enabled = m_apple_live;
    if (!emission.seal_ledger_enabled)
        emission.guard.emplace(m_in.capture_epoch, m_in.session_id, m_in.events);
    m_progress.bind(m_in.session_id, m_in.capture_epoch, m_in.native_rate);

    // 1. Nothing to recognise with: no cloud lane is armed here.
    if (!m_apple_live) {
        m_in.events.send(ev::NoSpeech { std::string(no_recognizer) });
        m_in.flush.drop();
        m_in.finals_admitted.drop();
        m_in.end_of_capture.drop();
        return err("{}", no_recognizer);
    }

    // 2. The capture's slot receipts and decision trail; the session runs without them when they fail.
    auto const base = m_in.options.artefacts_base ? m_in.options.artefacts_base() : config::config_dir();
    m_artefacts = decision_trail::SlotReceiptSink::open(base, m_in.session_id, m_in.capture_epoch, m_in.native_rate);

    // 3. No capture device calibration reaches the worker through the take's settings.
    log::info(log_target, "no capture device bound to session; acoustic admission stays fail-closed");

    // 5. The utterance chunker and the engine lifecycle.
    auto ingress = m_in.options.ingress ? m_in.options.ingress(m_in.session_id, m_in.capture_epoch, m_in.native_rate)
                                        : SileroIngress::create(m_in.session_id, m_in.capture_epoch, m_in.native_rate);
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
    if (!m_lifecycle && m_apple_live)
        TRY(open_stream());
    return {};
}

Result<void> StreamWorker::epoch_step(bool in_speech, std::uint64_t frame_start, std::span<float const> frame)
{
    if (!m_lifecycle) {
        if (m_stream) {
            TRY(m_stream->write_pcm(frame));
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
                TRY(m_stream->write_pcm(window->samples));
            } else {
                m_epoch_start = frame_start;
                TRY(m_stream->write_pcm(frame));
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
            TRY(m_stream->write_pcm(frame));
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

    bool in_speech = false;
    if (m_ingress) {
        auto step = m_ingress->feed(raw);
        in_speech = step.in_speech;
        for (auto& record : step.sideband)
            m_in.events.send(ev::Sideband { std::move(record) });
        m_progress.observe_silero(m_ingress->acoustic_speech_evidence(), m_in.native_rate, !m_progress.apple_words().empty());
    }
    // The recogniser hears what the speech input made of the frame.
    std::span<float const> const heard = frame.raw ? std::span<float const>(frame.samples) : raw;
    TRY(epoch_step(in_speech, frame_start, heard));
    m_lane->emit_speech_integrity(context(), m_in.events);
    return {};
}

void StreamWorker::send_coverage()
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
        for (auto const& range : r.uncovered_speech_ranges)
            ledger.note_unrecovered_speech(range);
        return r;
    });
    m_in.events.send(ev::SealCoverage { std::nullopt, std::move(receipt) });
}

void StreamWorker::end_of_input()
{
    // 1. The last windows; the measured speech and the open utterance close.
    m_lane->pump_capture_windows(context(), m_in.events);
    if (m_ingress) {
        auto step = m_ingress->finish();
        for (auto& record : step.sideband)
            m_in.events.send(ev::Sideband { std::move(record) });
    }
    // 2. and 3. The open phrase and the open stream.
    if (!is_blank(m_lane->emission().last_partial) && !m_stream)
        m_lane->seal_open_partial(context(), m_in.events, seconds_of(m_written, m_in.native_rate));
    if (m_stream) {
        if (auto finished = finish_stream(); !finished)
            log::warn(log_target, "Apple live stream finish failed at end of input: {}", finished.error());
        m_lane->seal_open_partial(context(), m_in.events, seconds_of(m_written, m_in.native_rate));
        m_lane->publish_unadmitted_words(context(), m_in.events);
    }
    m_in.finals_admitted.fire();
    // 4. No cloud lane here: nothing to wait for before the terminal steps.
    m_in.end_of_capture.fire();
    m_lane->pump_capture_windows(context(), m_in.events);
    m_lane->publish_unadmitted_words(context(), m_in.events);
    terminal_steps();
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

    // 6. Outstanding refinement work, under a deadline the local jobs share.
    m_lane->pump_capture_windows(context(), m_in.events);
    auto const now = std::chrono::steady_clock::now();
    bool const pending = m_lane->refinement_work_pending();
    auto const deadline = now + (m_lane->whisper_window_completed() || !pending ? m_in.options.drain_short : m_in.options.drain_long);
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
    send_coverage();
    // 10. and 11.
    m_lane->publish_unadmitted_words(context(), m_in.events);
    send_coverage();
    m_lane->emit_speech_integrity(context(), m_in.events);

    // 12. The terminal seal of the take.
    log::info(log_target, "apple_fusion_session_receipt cloud_live=false samples={}", m_written);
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
            m_in.events.send(ev::Warning { "terminal_seal_coverage_incomplete",
                fmt::format("covered={}/{} max_uncovered={} threshold={}", latest->covered_samples, latest->speech_samples,
                    latest->max_uncovered_samples, latest->incomplete_threshold_samples) });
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
        m_lane->tick_refinements(context(), m_in.events, std::chrono::steady_clock::now());
        auto message = m_in.pcm->recv_for(std::chrono::milliseconds(40));
        if (!message) {
            // A channel closed without its end: the session task has gone.
            if (m_in.pcm->closed())
                return err("live session task ended before the end of input");
            poll_stream();
            continue;
        }
        if (std::holds_alternative<PcmEnd>(*message))
            break;
        if (auto const* error = std::get_if<PcmError>(&*message))
            return err("{}", error->text);
        TRY(on_frame(std::get<audio::SpeechInputFrame>(std::move(*message))));
    }
    end_of_input();
    AppleStreamOutcome outcome;
    outcome.drain = m_lane->drain();
    if (m_in.ledger) {
        auto const counts = m_in.ledger->with_lock([](AcousticLedger& ledger) { return ledger.conservation(); });
        auto& receipt = outcome.conservation;
        receipt.session_id = m_in.session_id;
        receipt.capture_epoch = m_in.capture_epoch;
        receipt.session_counters = m_lane->session_counters();
        receipt.revision = counts.revision;
        receipt.decisions_recorded = counts.decisions_recorded;
        receipt.committed_occurrences = counts.committed_occurrences;
        receipt.mutating_decisions = counts.mutating_decisions;
        receipt.kept_visible = counts.kept_visible_unanchored;
        for (auto const& [reason, count] : counts.refusals_by_reason)
            receipt.refusals.insert_or_assign(reason, count);
        receipt.complete = true;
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
