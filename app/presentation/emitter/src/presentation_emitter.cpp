/*
 * Turns engine events into transcript revisions, bus rows, observer calls and paint commands for a
 * worker task. An event enters through on_event, changes the reducer under its mutex, and the
 * resulting revision goes to the bus, then to the projection observer, then through send_cmd into
 * the paint queue. Where both are needed, the ledger lock is taken before the reducer mutex, and
 * the reducer mutex is released before any publishing or painting step, because those steps take
 * it again. Observers are called only while a shared gate is open, and retire_presentation closes
 * that gate. A capture must be opened before events tied to a capture identity are accepted or the
 * cursor is painted.
 */
#include <palavo/presentation/presentation_emitter.h>

#include <algorithm>

#include <palavo/base/crypto.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/presentation/revision_publication.h>
#include <palavo/runtime/application_runtime.h>

#include "paint_worker.h"

namespace palavo::presentation {

namespace ev = pipeline::events;

namespace {

constexpr std::string_view log_target = "palavo::presentation_emitter";

// Counts UTF-8 code points, not bytes, so the cut does not split a well-formed character. For "aé"
// (bytes 61 C3 A9) and a count of 2, end moves to 1, then to 2, and the continuation byte A9
// carries it to 3. Text shorter than count comes back whole.
std::string first_characters(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them and
        // for no other byte. The cast keeps the test independent of whether char is signed.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    return std::string(text.substr(0, end));
}

std::string_view unadmitted_reason(UnadmittedAppleWord const& word)
{
    struct Names {
        std::string_view operator()(pipeline::UnadmittedAppleWordSource::Pending const&) const { return "apple_pending"; }
        std::string_view operator()(pipeline::UnadmittedAppleWordSource::OpenPartial const&) const { return "apple_open_partial"; }
        std::string_view operator()(pipeline::UnadmittedAppleWordSource::Unmatched const&) const { return "apple_unmatched"; }
        std::string_view operator()(pipeline::UnadmittedAppleWordSource::RefusedUntimed const&) const { return "apple_refused_untimed"; }
    };
    // The visitor has one overload per source and no catch-all, so a new alternative in the
    // variant stops the build here until it is given a name.
    return std::visit(Names {}, word.source.value);
}

// Rows that differ only in their revision and sequence, oldest first.
bool mergeable(std::vector<TranscriptBusEvidenceEvent> const& rows)
{
    // A single row gains nothing from merging, and this test also keeps front() below from running
    // on an empty vector.
    if (rows.size() < 2)
        return false;
    auto const& first = rows.front();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        // Terminal rows are never folded into others, so an observer gets each of them as a row of
        // its own.
        if (row.terminal || row.lifecycle_terminal)
            return false;
        // Revisions must rise strictly while sequences may repeat. Revisions 4, 5, 6 with
        // sequences 9, 9, 10 pass; revisions 4, 4 fail whatever their sequences are.
        if (i > 0 && (row.reducer_revision <= rows[i - 1].reducer_revision || row.sequence < rows[i - 1].sequence))
            return false;
        // The four fields that may differ, including the emission time and the acoustic receipts,
        // are overwritten in a copy with the first row's values. Comparing whole structs then
        // catches a difference in any other field that the type's equality covers, without listing
        // those fields here.
        auto normal = row;
        normal.reducer_revision = first.reducer_revision;
        normal.sequence = first.sequence;
        normal.emitted_at = first.emitted_at;
        normal.acoustic_receipts = first.acoustic_receipts;
        if (normal != first)
            return false;
    }
    return true;
}

} // namespace

// The dropped text itself stays out of this line. Its byte count and the first 12 hex digits of
// its SHA-256 are enough to tell whether two drops carried the same text. The reason is escaped so
// that it cannot break the line.
std::string dropped_log_line(ev::Dropped const& dropped)
{
    auto const digest = sha256_hex(dropped.text);
    return fmt::format("Engine dropped: {} — {} (text: {} bytes, sha256 {})", pipeline::variant_name(dropped.kind),
        log::escaped(dropped.reason), dropped.text.size(), digest.substr(0, 12));
}

std::string delta_log_line(SystemTime at, std::string_view delta)
{
    std::string line = "[" + format_rfc3339_ms(at) + "] ";
    // Reserves for the delta and the closing newline. Each escaped character needs one byte more
    // than that, so a delta with many of them may still grow the string.
    line.reserve(line.size() + delta.size() + 1);
    for (char c : delta) {
        // Line breaks and backspaces are written as two visible characters, which keeps one delta
        // on one line of the log. The real newline is added only after the loop.
        switch (c) {
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case pipeline::backspace: line += "\\b"; break;
        default: line += c;
        }
    }
    line += '\n';
    return line;
}

// Folds a run of near-identical rows into its newest one, so an observer is called once instead of
// once per row. Rows that cannot be merged come back unchanged.
std::vector<TranscriptBusEvidenceEvent> overlay_rows(std::vector<TranscriptBusEvidenceEvent> const& rows)
{
    if (!mergeable(rows))
        return rows;
    auto merged = rows.back();
    // The last row's own receipts are cleared first because the loop adds them again. Rows holding
    // receipts {a} and {b, c} give one row with {a, b, c}, oldest first, under the last row's
    // revision and sequence.
    merged.acoustic_receipts.clear();
    for (auto const& row : rows)
        merged.acoustic_receipts.insert(merged.acoustic_receipts.end(), row.acoustic_receipts.begin(), row.acoustic_receipts.end());
    return { std::move(merged) };
}

// Decides which warning codes on_warning keeps in the shared list as well as logging. The two
// prefixes match only at the start of a code, so "local_tail_patch_degraded" needs its own entry
// although it contains "tail_patch_".
bool is_refinement_warning(std::string_view code)
{
    return code.starts_with("live_refinement_") || code.starts_with("tail_patch_") || code == "agent_raw_whisper_disabled"
        || code == "local_tail_patch_degraded" || code == "layer1_lane_degraded" || code == "light_plus_tick_deadline"
        || code == bus_persistence_disabled;
}

// ---- Light+ results ----

class PresentationEmitter::Publisher final : public TickPublisher {
public:
    // Holds a plain reference to the emitter, so it must not outlive it. tick creates one on its
    // stack for the length of a single run.
    explicit Publisher(PresentationEmitter& emitter)
        : m_emitter(emitter)
    {
    }
    void publish(ledger::AcousticLedger const& ledger, TranscriptRevision const& revision) override
    {
        // A revision that fails authentication against the ledger is dropped silently: it reaches
        // neither the bus nor the observer.
        if (m_emitter.authenticates_revision(revision, ledger))
            m_emitter.emit_overlay_events(m_emitter.publish(revision, ledger));
    }
    void paint(TranscriptRevision const& revision) override { m_emitter.send_committed_paint(revision.rendered_text); }
    // Records that a tick ran out of time. It writes a JSON line to the bus and shows the observer
    // a copy of the last event with a new sequence and action; the copy keeps that event's
    // revision and text. With no bus or no earlier event there is nothing to copy, so it does
    // nothing.
    void append_deadline_row(std::uint64_t elapsed_ms) override
    {
        if (!m_emitter.m_bus)
            return;
        auto& bus = *m_emitter.m_bus;
        std::optional<TranscriptBusEvidenceEvent> row;
        {
            // The bus lock spans copying the last event, writing the line and taking the sequence
            // number, so no other row can slip between them. The block ends before
            // emit_overlay_events, so the observer does not run under this lock.
            auto locked = bus.lock();
            auto& state = locked.state;
            if (!state.last_event)
                return;
            row = *state.last_event;
            auto line = light_plus_deadline_row(bus.session().session_id, row->reducer_revision, elapsed_ms);
            // A failed write is only logged. The sequence still advances and the observer still
            // gets its row.
            if (auto written = bus.append_json_locked(state, line); !written)
                bus.log_write_error(written.error());
            row->sequence = state.next_sequence();
            // The number is stored back into the bus state so that the next row continues from it
            // instead of reusing it.
            state.sequence = row->sequence;
            row->reducer_action = "light_plus_tick_deadline";
            row->emitted_at = bus.now();
        }
        m_emitter.emit_overlay_events({ std::move(*row) });
    }
    void warn(std::string_view code, std::string_view message) override
    {
        m_emitter.on_event(ev::Warning { std::string(code), std::string(message) });
    }

private:
    PresentationEmitter& m_emitter;
};

// ---- Construction ----

std::shared_ptr<PresentationEmitter> PresentationEmitter::create(Options options)
{
    return std::shared_ptr<PresentationEmitter>(new PresentationEmitter(std::move(options)));
}

// Members are moved out of options one by one, so those not yet moved, such as the runtime, the
// delta log and the buffer, are still intact for the constructor body. The sentence pause is
// clamped: 0.1 becomes 0.3 and 5 becomes 2.0.
PresentationEmitter::PresentationEmitter(Options options)
    : m_cursor_observer(std::move(options.cursor_observer))
    , m_apple_preview_observer(std::move(options.apple_preview_observer))
    , m_speech_activity_observer(std::move(options.speech_activity_observer))
    , m_projection_observer(std::move(options.projection_observer))
    , m_clock(std::move(options.clock))
    , m_refinement_warnings(options.refinement_warnings ? std::move(options.refinement_warnings)
                                                        : std::make_shared<RefinementWarnings::element_type>())
    , m_reducer(std::move(options.utc_clock))
    , m_bus(std::move(options.bus))
    , m_ledger(std::move(options.ledger))
    , m_presentation_gate(std::make_shared<std::pair<std::mutex, bool>>())
    , m_sentence_pause_sec(std::clamp(options.sentence_pause_sec, 0.3f, 2.0f))
    , m_proposal_mode(options.proposal_mode)
    , m_seal_ledger_enabled(options.seal_ledger_enabled)
    , m_apple_live_enabled(options.apple_live_enabled)
{
    // The pair starts out false when value-initialised, so the gate must be opened here, before
    // the worker that shares it is spawned.
    m_presentation_gate->second = true;
    if (!m_clock) {
        auto const built = std::chrono::steady_clock::now();
        // The default clock gives the time elapsed since construction, not a time of day. The
        // start is captured by value, so the function stays valid after this scope ends.
        m_clock = [built] { return std::chrono::steady_clock::now() - built; };
    }
    m_reducer.set_direct_mode_disabled(m_seal_ledger_enabled);
    m_reducer.set_apple_direct_allowed(m_apple_live_enabled);

    // A runtime given in the options wins over the global one. If neither exists the emitter is
    // still built, without a worker: the reducer, bus and observers work, paint commands are
    // discarded and drains answer false.
    auto handle = options.runtime ? std::optional(*options.runtime) : std::optional<runtime::RuntimeHandle> {};
    if (!handle) {
        auto global = runtime::ApplicationRuntime::global().handle();
        if (global)
            handle = std::move(*global);
        else
            log::warn(log_target, "presentation paint worker unavailable: {}", global.error().message);
    }
    if (handle) {
        auto queue = std::make_shared<EmitterCommandQueue>();
        PaintWorkerState state { std::move(options.stream_delta_log), m_presentation_gate, std::move(options.delta_sink),
            std::move(options.buffer) };
        auto task = handle->spawn(run_paint_worker(queue, std::move(state)));
        if (task) {
            // The queue becomes the sender only after the spawn has succeeded, so a set sender
            // means that a worker was started for it.
            m_sender = std::move(queue);
            m_worker.emplace(std::move(*task));
        } else {
            log::warn(log_target, "presentation paint worker unavailable: {}", task.error().message);
        }
    }
}

PresentationEmitter::~PresentationEmitter()
{
    std::shared_ptr<EmitterCommandQueue> sender;
    {
        // The sender is taken out under its mutex and closed after the mutex is released. From
        // then on a send finds no queue, while the worker can still receive what was queued before
        // the close.
        std::lock_guard lock(m_sender_mutex);
        sender = std::move(m_sender);
    }
    if (sender)
        sender->close();
    m_worker.reset();
}

// ---- Identity and the gate ----

std::optional<PresentationEmitter::Identity> PresentationEmitter::identity() const
{
    std::lock_guard lock(m_identity_mutex);
    return m_identity;
}

// False until on_capture_opened has set an identity, so events checked through here are ignored
// before that point.
bool PresentationEmitter::matches_capture(std::string_view session_id, std::uint64_t capture_epoch) const
{
    std::lock_guard lock(m_identity_mutex);
    return m_identity && m_identity->session_id == session_id && m_identity->capture_epoch == capture_epoch;
}

// Runs the callback with the gate mutex held. Once retire_presentation has closed the gate, no
// callback is still running and none can start. The mutex is not recursive, so a callback must not
// call presentation_active, retire_presentation or anything else that takes the gate.
void PresentationEmitter::with_active_presentation(std::function<void()> const& callback)
{
    std::lock_guard lock(m_presentation_gate->first);
    if (m_presentation_gate->second)
        callback();
}

bool PresentationEmitter::presentation_active() const
{
    std::lock_guard lock(m_presentation_gate->first);
    return m_presentation_gate->second;
}

void PresentationEmitter::retire_presentation()
{
    {
        std::lock_guard lock(m_presentation_gate->first);
        m_presentation_gate->second = false;
    }
    // The flag is already false when this mutex is taken. A waiter that tests its condition under
    // the same mutex therefore either sees the closed gate or is already waiting when the
    // notification comes.
    std::lock_guard lock(m_paint_notify_mutex);
    m_paint_notify.notify_all();
}

std::vector<std::string> PresentationEmitter::refinement_warnings() const
{
    std::lock_guard lock(m_refinement_warnings->first);
    return m_refinement_warnings->second;
}

TickBudget PresentationEmitter::schedule_light_plus() const { return TickBudget::schedule(m_clock); }

// ---- Event sink ----

void PresentationEmitter::on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch)
{
    // An empty session or epoch 0 never becomes an identity; wait_presentation_published refuses
    // epoch 0 as well.
    if (session_id.empty() || capture_epoch == 0)
        return;
    if (m_bus && m_bus->session().session_id != session_id)
        return;
    {
        std::lock_guard lock(m_identity_mutex);
        // The first capture opened stays for the emitter's lifetime. A second call, even with the
        // same values, returns here without touching the bus, the ledger or the reducer.
        if (m_identity)
            return;
        m_identity = Identity { std::string(session_id), capture_epoch };
    }
    if (m_bus)
        m_bus->record_capture_epoch(capture_epoch);
    if (m_ledger) {
        m_ledger->with_lock([&](ledger::AcousticLedger& ledger) {
            auto bound = ledger.bind_manual_document_capture(session_id, capture_epoch);
            // Taken inside the ledger lock, the same order as in the event handlers. Taking the
            // two in the opposite order on another thread could deadlock.
            std::lock_guard lock(m_reducer_mutex);
            if (bound)
                m_reducer.set_manual_capture(std::move(*bound));
            else
                log::warn(log_target, "manual document capture ownership refused: {}", bound.error());
        });
    }
    // repaint_cursor does nothing without an identity, so this is the first moment at which the
    // cursor can be painted.
    repaint_cursor();
}

void PresentationEmitter::on_formatter_pending(bool pending)
{
    // The flag is stored before waiters are woken, so a woken waiter reads the new value. Setting
    // it to true wakes nobody.
    m_formatter_pending.store(pending);
    if (!pending) {
        std::lock_guard lock(m_paint_notify_mutex);
        m_paint_notify.notify_all();
    }
}

// The caller must hold m_sender_mutex. Returns null when there is no worker or it has finished,
// and in the second case clears the sender so later calls find none.
std::shared_ptr<EmitterCommandQueue> PresentationEmitter::sender_locked()
{
    // A worker cancelled with its runtime leaves nobody to read the queue.
    if (m_sender && m_worker && m_worker->is_finished()) {
        // Abandoning the queue destroys the commands it still holds. A queued Drain loses its
        // reply that way, which answers false, so a caller waiting on its future is not left
        // hanging.
        m_sender->abandon();
        m_sender.reset();
    }
    return m_sender;
}

void PresentationEmitter::drain(std::shared_ptr<DrainReply> reply)
{
    std::lock_guard lock(m_sender_mutex);
    if (auto sender = sender_locked())
        sender->send(EmitterCmd { EmitterCmd::Drain { std::move(reply) } });
    // Without a worker the reply is dropped here, answering false.
}

// The Drain goes into the same queue as the paints, so it is reached only after the paints sent
// before it. The promise sits in a shared_ptr because std::function needs a copyable callable, and
// DrainReply answers once, so set_value is not called twice.
std::future<bool> PresentationEmitter::wait_paint_published()
{
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    drain(std::make_shared<DrainReply>([promise](bool drained) { promise->set_value(drained); }));
    return future;
}

pipeline::PresentationWait PresentationEmitter::wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch)
{
    // A mismatch gets an error that is ready at once instead of a place in the queue, so the
    // caller does not wait for paints of another capture.
    if (capture_epoch == 0 || !matches_capture(session_id, capture_epoch))
        return pipeline::ready_presentation_wait(err("presentation completion capture identity mismatch"));
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto future = promise->get_future();
    drain(std::make_shared<DrainReply>([promise](bool drained) {
        if (drained)
            promise->set_value(Result<void> {});
        else
            promise->set_value(err("presentation FIFO closed without a drain acknowledgement"));
    }));
    return future;
}

// The refusals come before the reducer is touched: literal delivery first, then a missing or
// finished worker, then a missing ledger. A refused consultation therefore leaves the transcript
// as it was.
Result<void> PresentationEmitter::on_consultation_completed(pipeline::CompletedConsultationPresentation const& completion)
{
    if (literal_delivery())
        return err("{}", UserRevisionRefusal::of(UserRevisionRefusal::Kind::FormatterUnavailable).message());
    {
        std::lock_guard lock(m_sender_mutex);
        if (!sender_locked())
            return err("{}", UserRevisionRefusal::ledger("consultation_delivery_closed").message());
    }
    if (!m_ledger)
        return err("{}", UserRevisionRefusal::of(UserRevisionRefusal::Kind::AuthorityUnavailable).message());
    ConsultationRequest request { completion.consultation_id, completion.turn_id, completion.input.members, completion.rendered_text };
    auto projection = m_ledger->with_lock([&](ledger::AcousticLedger& ledger) {
        std::lock_guard lock(m_reducer_mutex);
        return m_reducer.apply_consultation_presentation(ledger, request);
    });
    if (!projection)
        return err("{}", projection.error().message());
    publish_derived_paint(*projection);
    return {};
}

void PresentationEmitter::on_event(pipeline::EngineEvent const& event)
{
    // The budget is scheduled before a handler waits for any lock, and one budget covers every
    // tick the event causes. A terminal seal with warnings, for example, can run two ticks on it.
    auto const budget = schedule_light_plus();
    auto const& value = event.value;
    bool const apple = std::holds_alternative<ev::Preview>(value) || std::holds_alternative<ev::UnadmittedWords>(value)
        || std::holds_alternative<ev::PhraseDisposition>(value);
    bool const sealing = std::holds_alternative<ev::LedgerMutation>(value) || std::holds_alternative<ev::LedgerSeal>(value)
        || std::holds_alternative<ev::SealCoverage>(value) || std::holds_alternative<ev::OccurrenceLabel>(value);
    // Switched-off sources are dropped before any state changes. Events outside these two groups
    // pass whatever the switches say.
    if ((apple && !m_apple_live_enabled) || (sealing && !m_seal_ledger_enabled))
        return;

    if (auto const* e = std::get_if<ev::IntegrityReport>(&value)) {
        auto const& report = e->report;
        if (!matches_capture(report.session_id, report.capture_epoch))
            return;
        {
            std::lock_guard lock(m_integrity_mutex);
            auto const& held = m_speech_integrity;
            // Within a capture only a higher sequence replaces the held report. With 7 held, a
            // report numbered 6 or 7 is ignored and 8 is stored.
            if (held && held->session_id == report.session_id && held->capture_epoch == report.capture_epoch
                && held->sequence >= report.sequence)
                return;
            m_speech_integrity = report;
        }
        // Called after the block has released the integrity mutex, because repaint_cursor takes
        // that mutex itself.
        repaint_cursor();
    } else if (auto const* e = std::get_if<ev::DirectTranscript>(&value)) {
        auto const& occurrence = e->identity.occurrence;
        if (!matches_capture(occurrence.session, occurrence.capture_epoch))
            return;
        std::optional<TranscriptRevision> revision;
        {
            std::lock_guard lock(m_reducer_mutex);
            revision = m_reducer.apply_direct_transcript(e->identity, e->text, e->mode == 1);
        }
        // The reducer mutex is free again here; publish_direct ends in send_committed_paint, which
        // locks it.
        if (revision)
            publish_direct(*revision);
    } else if (auto const* e = std::get_if<ev::DirectTranscriptEnd>(&value)) {
        if (!matches_capture(e->session_id, e->capture_epoch))
            return;
        std::optional<TranscriptRevision> revision;
        {
            std::lock_guard lock(m_reducer_mutex);
            revision = m_reducer.apply_direct_transcript_end(e->session_id, e->capture_epoch);
        }
        if (revision)
            publish_direct(*revision);
    } else if (auto const* e = std::get_if<ev::LedgerMutation>(&value)) {
        on_ledger_mutation(*e, budget);
    } else if (auto const* e = std::get_if<ev::LedgerSeal>(&value)) {
        on_ledger_seal(*e, budget);
    } else if (auto const* e = std::get_if<ev::SealCoverage>(&value)) {
        on_seal_coverage(*e);
    } else if (auto const* e = std::get_if<ev::OccurrenceLabel>(&value)) {
        on_label_proposal(*e, budget);
    } else if (auto const* e = std::get_if<ev::ContextMarker>(&value)) {
        on_context_marker(*e);
    } else if (std::holds_alternative<ev::SpeechStarted>(value)) {
    } else if (std::holds_alternative<ev::SpeechEnded>(value)) {
        if (m_apple_preview_observer)
            with_active_presentation([&] { m_apple_preview_observer(""); });
    } else if (auto const* e = std::get_if<ev::Sideband>(&value)) {
        if (!matches_capture(e->evidence.range.session, e->evidence.range.capture_epoch))
            return;
        // Pauses are sideband evidence too, but they are not reported as speech activity.
        if (!std::holds_alternative<pipeline::SidebandEvidenceKind::Pause>(e->evidence.kind.value) && m_speech_activity_observer)
            with_active_presentation([&] { m_speech_activity_observer(e->evidence); });
        log::debug(log_target, "PresentationEmitter observed sideband evidence without mutating text");
    } else if (auto const* e = std::get_if<ev::NoSpeech>(&value)) {
        if (m_apple_preview_observer)
            with_active_presentation([&] { m_apple_preview_observer(""); });
        {
            std::lock_guard lock(m_reducer_mutex);
            // Marked terminal before the paint below, since send_cmd reads the reducer's state
            // when it sends.
            m_reducer.mark_capture_terminal();
        }
        // While the stop canvas is open the event still marks the capture terminal and is logged,
        // but sends no paint.
        bool const stopping = m_stop_canvas_open.load();
        if (!stopping)
            send_visible_projection();
        log::info(log_target, "{}", pipeline::describe(*e, stopping ? pipeline::TakePhase::stopping : pipeline::TakePhase::running));
    } else if (auto const* e = std::get_if<ev::Preview>(&value)) {
        if (m_apple_preview_observer)
            with_active_presentation([&] { m_apple_preview_observer(e->text); });
        log::debug(log_target, "Recognizer preview receipt; Apple mirror owns paint");
    } else if (auto const* e = std::get_if<ev::UnadmittedWords>(&value)) {
        {
            std::lock_guard lock(m_reducer_mutex);
            // Only a higher revision is accepted, so a late or repeated word list cannot replace a
            // newer one. The reducer mutex also guards this number and the words, because painting
            // reads them together with the reducer.
            if (e->rev <= m_apple_generation)
                return;
            m_apple_generation = e->rev;
            // The list is replaced as a whole, not appended to, so words missing from the new
            // revision vanish from the next paint.
            m_apple = ApplePreviewState { e->words, e->closed_phrases };
        }
        send_cmd(EmitterCmd { EmitterCmd::Paint {} });
    } else if (std::holds_alternative<ev::PhraseDisposition>(value)) {
        {
            std::lock_guard lock(m_reducer_mutex);
            ++m_apple_dispositions;
        }
        log::debug(log_target, "Apple phrase disposition receipt");
    } else if (std::holds_alternative<ev::Correction>(value) || std::holds_alternative<ev::ReplaceRange>(value)
        || std::holds_alternative<ev::Annotation>(value)) {
        log::debug(log_target, "PresentationEmitter observed diagnostic text event without mutating product text");
    } else if (std::holds_alternative<ev::UtteranceFinal>(value)) {
        log::debug(log_target, "PresentationEmitter observed raw final without mutating product text");
    } else if (std::holds_alternative<ev::SessionFinalised>(value)) {
        {
            std::lock_guard lock(m_reducer_mutex);
            m_reducer.mark_capture_terminal();
        }
        if (!m_stop_canvas_open.load())
            send_visible_projection();
        if (m_seal_ledger_enabled && m_ledger)
            m_ledger->with_lock([&](ledger::AcousticLedger& ledger) { light_plus(ledger, budget, std::nullopt); });
    } else if (auto const* e = std::get_if<ev::Dropped>(&value)) {
        log::info(log_target, "{}", dropped_log_line(*e));
        log::debug(log_target, "Engine dropped text: '{}'", log::escaped(first_characters(e->text, 50)));
    } else if (auto const* e = std::get_if<ev::SessionStats>(&value)) {
        log::info(log_target, "{}", pipeline::describe(*e));
        if (!m_stop_canvas_open.load())
            send_visible_projection();
    } else if (auto const* e = std::get_if<ev::Warning>(&value)) {
        on_warning(*e);
    }
}

void PresentationEmitter::on_warning(ev::Warning const& event)
{
    log::warn(log_target, "{}", pipeline::describe(event));
    if (!is_refinement_warning(event.code))
        return;
    std::lock_guard lock(m_refinement_warnings->first);
    auto& list = m_refinement_warnings->second;
    // Each code is kept once, in order of first appearance, while the log line above is written
    // every time. on_ledger_seal only asks whether the list is empty.
    if (std::ranges::find(list, event.code) == list.end())
        list.push_back(event.code);
}

void PresentationEmitter::on_ledger_mutation(ev::LedgerMutation const& event, TickBudget const& budget)
{
    auto const& occurrence = event.identity.occurrence;
    // Only an identity already held can reject a mutation. Before a capture is opened the event
    // goes on to the ledger, unlike the events checked with matches_capture.
    if (auto held = identity(); held && (occurrence.session != held->session_id || occurrence.capture_epoch != held->capture_epoch))
        return;
    if (!m_ledger)
        return;
    bool const refused = std::holds_alternative<ledger::MutationReceipt::Refuse>(event.receipt.value);
    bool const preserve = std::holds_alternative<ledger::MutationReceipt::Preserve>(event.receipt.value);
    m_ledger->with_lock([&](ledger::AcousticLedger& ledger) {
        std::optional<TranscriptRevision> revision;
        std::string before;
        std::string after;
        {
            std::lock_guard lock(m_reducer_mutex);
            // The visible text is read before and after under one hold of the mutex, so a
            // difference comes from this mutation and not from another thread.
            before = m_reducer.visible_projection();
            revision = m_reducer.apply_ledger_mutation(ledger, event.identity, event.receipt);
            after = m_reducer.visible_projection();
        }
        if (before != after)
            repaint_cursor();
        // A refused mutation is never published. It only repaints the current text, and blank text
        // is not sent.
        if (refused) {
            if (!trim(after).empty())
                send_cmd(EmitterCmd { EmitterCmd::Paint { after } });
            return;
        }
        // A preserved mutation may change the visible text without yielding a revision, so its
        // paint does not depend on the check below.
        if (preserve && before != after)
            send_cmd(EmitterCmd { EmitterCmd::Paint { after } });
        if (!revision || !publish_and_paint(*revision, ledger))
            return;
        // The tick follows only a revision that was published. It passes an empty candidate list,
        // which is a different value from the nullopt used for terminal events.
        light_plus(ledger, budget, std::vector<OccurrenceIdentity> {});
    });
}

void PresentationEmitter::on_ledger_seal(ev::LedgerSeal const& event, TickBudget const& budget)
{
    if (!m_ledger)
        return;
    m_ledger->with_lock([&](ledger::AcousticLedger& ledger) {
        auto const& receipt = event.receipt;
        if (!ledger.authenticates_seal(receipt))
            return;
        bool warned = false;
        {
            std::lock_guard lock(m_refinement_warnings->first);
            warned = !m_refinement_warnings->second.empty();
        }
        // A terminal seal that arrives with warnings on record marks the capture terminal and runs
        // a tick before the seal itself is applied. The tick after the seal still runs if its
        // revision is accepted.
        if (receipt.terminal && warned) {
            {
                std::lock_guard lock(m_reducer_mutex);
                m_reducer.mark_capture_terminal();
            }
            light_plus(ledger, budget, std::nullopt);
        }
        std::optional<TranscriptRevision> revision;
        std::string before;
        std::string after;
        {
            std::lock_guard lock(m_reducer_mutex);
            before = m_reducer.visible_projection();
            revision = m_reducer.apply_ledger_seal(receipt);
            after = m_reducer.visible_projection();
        }
        if (before != after)
            repaint_cursor();
        if (!revision || !authenticates_revision(*revision, ledger))
            return;
        auto rows = publish(*revision, ledger);
        emit_overlay_events(rows);
        // The choice rests on the action the reducer recorded, not on the receipt. A terminal seal
        // runs the tick without a candidate list; any other passes the receipt's occurrences. The
        // seal sends rows but no paint of its own.
        auto const* seal = std::get_if<action::RecordLedgerSeal>(&revision->action);
        if (seal && seal->terminal)
            light_plus(ledger, budget, std::nullopt);
        else
            light_plus(ledger, budget, receipt.occurrences);
    });
}

void PresentationEmitter::on_seal_coverage(ev::SealCoverage const& event)
{
    if (!m_ledger)
        return;
    m_ledger->with_lock([&](ledger::AcousticLedger& ledger) {
        // Coverage the ledger has since replaced is ignored, so an older event cannot overwrite
        // the newer state.
        if (ledger.latest_seal_coverage() != event.coverage)
            return;
        TranscriptRevision revision;
        {
            std::lock_guard lock(m_reducer_mutex);
            revision = m_reducer.apply_seal_coverage(event.coverage, std::nullopt);
        }
        emit_overlay_events(publish(revision, ledger));
    });
}

void PresentationEmitter::on_label_proposal(ev::OccurrenceLabel const& event, TickBudget const& budget)
{
    if (!m_ledger)
        return;
    m_ledger->with_lock([&](ledger::AcousticLedger& ledger) {
        std::optional<DerivedTranscriptProjection> newest;
        std::string before;
        std::string after;
        {
            std::lock_guard lock(m_reducer_mutex);
            auto const held = m_reducer.derived_projections().size();
            before = m_reducer.visible_projection();
            m_reducer.apply_occurrence_label_proposal(ledger, LabelProposal { event.proposal, m_proposal_mode });
            // A grown list shows that the proposal was turned into a projection. It is copied
            // while the mutex is held, since the list may change once it is released.
            if (m_reducer.derived_projections().size() > held)
                newest = m_reducer.derived_projections().back();
            after = m_reducer.visible_projection();
        }
        if (newest && m_bus)
            m_bus->record_derived_projection(*newest);
        {
            std::lock_guard lock(m_paint_notify_mutex);
            m_paint_notify.notify_all();
        }
        if (before != after)
            repaint_cursor();
        // The tick runs even if the proposal changed nothing, with the labelled occurrence as its
        // only candidate.
        light_plus(ledger, budget, std::vector<OccurrenceIdentity> { event.proposal.occurrence });
    });
}

void PresentationEmitter::on_context_marker(ev::ContextMarker const& event)
{
    std::optional<TranscriptRevision> revision;
    {
        std::lock_guard lock(m_reducer_mutex);
        revision = m_reducer.record_context_marker(event.position, event.marker);
    }
    // The reducer mutex was released before the ledger is locked here; holding it across that call
    // would reverse the lock order used elsewhere.
    if (!revision || !m_ledger)
        return;
    m_ledger->with_lock([&](ledger::AcousticLedger& ledger) { (void)publish_and_paint(*revision, ledger); });
}

// ---- Publication ----

bool PresentationEmitter::authenticates_revision(TranscriptRevision const& revision, ledger::AcousticLedger const& ledger) const
{
    std::string session;
    if (m_bus) {
        session = m_bus->session().session_id;
    } else if (auto held = identity()) {
        session = held->session_id;
    } else if (!revision.entries.empty()) {
        session = revision.entries.front().occurrence.session;
    } else {
        return false;
    }
    return revision.authenticates_publication(ledger, session);
}

bool PresentationEmitter::publish_and_paint(TranscriptRevision const& revision, ledger::AcousticLedger const& ledger)
{
    if (!authenticates_revision(revision, ledger))
        return false;
    auto rows = publish(revision, ledger);
    // With a bus, no rows means nothing was recorded, so nothing is shown either. Without a bus
    // the list is always empty, and the paint goes ahead.
    if (m_bus && rows.empty())
        return false;
    emit_overlay_events(rows);
    send_committed_paint(revision.rendered_text);
    return true;
}

std::vector<TranscriptBusEvidenceEvent> PresentationEmitter::publish(TranscriptRevision const& revision, ledger::AcousticLedger const& ledger)
{
    if (!m_bus)
        return {};
    auto rows = publish_revision(*m_bus, revision, ledger);
    notice_bus_persistence();
    return rows;
}

void PresentationEmitter::publish_direct(TranscriptRevision const& revision)
{
    if (m_bus) {
        auto rows = publish_direct_revision(*m_bus, revision);
        notice_bus_persistence();
        if (rows.empty())
            return;
        emit_overlay_events(rows);
    }
    send_committed_paint(revision.rendered_text);
}

// A bus that lost its file keeps the live projection going; the user is told
// once, beside the refinement warnings, that this take is not being saved.
void PresentationEmitter::notice_bus_persistence()
{
    // A cheap early exit for the usual cases. It does not decide who reports, since two threads
    // may both read false here.
    if (!m_bus || m_persistence_warned.load() || m_bus->persistence_enabled())
        return;
    // The exchange settles it: just one caller gets false back and goes on to report, however many
    // arrive together.
    if (m_persistence_warned.exchange(true))
        return;
    on_warning(ev::Warning { std::string(bus_persistence_disabled),
        "The transcript bus could not be written; this take's transcript is not being saved." });
}

void PresentationEmitter::emit_overlay_events(std::vector<TranscriptBusEvidenceEvent> const& rows)
{
    if (!m_projection_observer || rows.empty())
        return;
    auto const delivered = overlay_rows(rows);
    // The whole batch is delivered under one hold of the gate, so retiring the presentation cannot
    // cut it in the middle.
    with_active_presentation([&] {
        for (auto const& row : delivered)
            m_projection_observer(row);
    });
}

void PresentationEmitter::publish_derived_paint(DerivedTranscriptProjection const& projection)
{
    if (m_bus) {
        m_bus->record_derived_projection(projection);
        std::optional<TranscriptBusEvidenceEvent> row;
        if (projection.authenticates_publication() && projection.session_id == m_bus->session().session_id) {
            auto locked = m_bus->lock();
            auto& state = locked.state;
            // The row is built only if the bus's last event is the raw revision and text this
            // projection came from. If it was derived from revision 12 and the bus is already at
            // 13, no row is shown, but the paint below is still sent.
            if (state.last_event && state.last_event->reducer_revision == projection.source_raw_revision
                && state.last_event->rendered_text == projection.source_raw_text) {
                row = *state.last_event;
                // The row keeps the raw revision number but takes a new sequence, so it sorts
                // after the raw row it replaces on screen.
                row->sequence = state.next_sequence();
                state.sequence = row->sequence;
                row->reducer_action = "derived_projection";
                row->rendered_text = projection.rendered_text;
                row->uncertain_spans.clear();
            }
        }
        if (row)
            emit_overlay_events({ std::move(*row) });
    }
    send_cmd(EmitterCmd { EmitterCmd::Paint { projection.rendered_text } });
}

// Of the two texts, only buffer_text reaches the worker as passed. send_cmd overwrites the visible
// one with the reducer's canvas text.
void PresentationEmitter::send_committed_paint(std::string buffer_text)
{
    std::string visible;
    {
        std::lock_guard lock(m_reducer_mutex);
        visible = m_reducer.visible_projection();
    }
    send_cmd(EmitterCmd { EmitterCmd::PaintWithBuffer { std::move(visible), std::move(buffer_text) } });
}

void PresentationEmitter::send_visible_projection() { send_cmd(EmitterCmd { EmitterCmd::Paint {} }); }

// The caller must not hold the reducer mutex, since a paint locks it here and again in
// repaint_cursor. Because the text is filled in here, handlers can send an empty Paint and still
// get the current state.
void PresentationEmitter::send_cmd(EmitterCmd command)
{
    bool const paint = !std::holds_alternative<EmitterCmd::Drain>(command.value);
    if (paint) {
        // The worker paints the reducer's state at send time, whatever the caller had.
        std::string text;
        {
            std::lock_guard lock(m_reducer_mutex);
            text = m_reducer.read_paint(m_apple).canvas_text;
        }
        if (auto* p = std::get_if<EmitterCmd::Paint>(&command.value))
            p->text = text;
        else if (auto* b = std::get_if<EmitterCmd::PaintWithBuffer>(&command.value))
            b->text = text;
        if (m_cursor_observer) {
            {
                std::lock_guard lock(m_cursor_text_mutex);
                // The move comes after the command has received its copy. The block ends before
                // repaint_cursor, which locks the same mutex.
                m_cursor_text = std::move(text);
            }
            repaint_cursor();
        }
    }
    std::lock_guard lock(m_sender_mutex);
    auto sender = sender_locked();
    // Warns only when an existing queue refuses the command. With no worker at all the command is
    // discarded without a log line.
    if (sender && !sender->send(std::move(command)))
        log::warn(log_target, "Emitter channel closed, dropping command");
}

// Builds a full cursor frame from the held integrity report, the last painted text and the current
// evidence. Callers must hold none of the mutexes taken here; holding the ledger lock is fine and
// several handlers do.
void PresentationEmitter::repaint_cursor()
{
    if (!m_cursor_observer)
        return;
    auto held = identity();
    if (!held)
        return;
    // Held until the observer returns, so frames from different threads arrive in the order of
    // their sequence numbers.
    std::lock_guard sequence_lock(m_cursor_sequence_mutex);
    // At the maximum the cursor stops being painted instead of the counter wrapping to 0 and
    // breaking the rising order.
    if (m_cursor_sequence == UINT64_MAX)
        return;
    std::lock_guard integrity_lock(m_integrity_mutex);
    std::lock_guard text_lock(m_cursor_text_mutex);
    std::lock_guard reducer_lock(m_reducer_mutex);
    CompactProjection paint;
    paint.session_id = held->session_id;
    paint.capture_epoch = held->capture_epoch;
    if (auto const& integrity = m_speech_integrity) {
        switch (integrity->integrity_status) {
        case 3:
        case 4:
        case 5:
            paint.voice = CursorVoice::Lagging;
            paint.degraded = true;
            break;
        case 1:
        case 2: paint.voice = integrity->debt_flag ? CursorVoice::Speaking : CursorVoice::Quiet; break;
        default: paint.voice = CursorVoice::Unobserved;
        }
    }
    paint.evidence = m_reducer.unanchored_evidence(held->session_id, held->capture_epoch);
    for (auto const& word : m_apple.words)
        paint.evidence.push_back({ word.order_primary, word.order_secondary, word.text, std::string(unadmitted_reason(word)) });
    // Reducer evidence and Apple words are mixed by sample position, with text and reason as
    // tie-breakers. The order thus does not depend on which source was added first.
    std::ranges::sort(paint.evidence, [](auto const& a, auto const& b) {
        return std::tie(a.sample_start, a.sample_end, a.text, a.reason) < std::tie(b.sample_start, b.sample_end, b.text, b.reason);
    });
    // The number is used up even if the gate turns out to be closed, so it rises but need not be
    // continuous for the observer.
    paint.sequence = ++m_cursor_sequence;
    paint.text = paint.degraded && m_cursor_text.empty() ? "…" : m_cursor_text;
    // The observer runs with all the locks above and the gate held, so it must return quickly and
    // must not call back into methods that take them.
    with_active_presentation([&] { m_cursor_observer(paint); });
}

// Expects the ledger reference from inside with_lock and the reducer mutex released, because the
// tick's paints lock the reducer again. With neither a bus nor an open capture there is no
// session, and no tick runs.
void PresentationEmitter::light_plus(ledger::AcousticLedger& ledger, TickBudget const& budget,
    std::optional<std::vector<OccurrenceIdentity>> candidates)
{
    std::string session;
    if (m_bus)
        session = m_bus->session().session_id;
    else if (auto held = identity())
        session = held->session_id;
    else
        return;
    tick(ledger, budget, std::move(session), std::move(candidates));
}

std::optional<UserRevisionCommit> PresentationEmitter::tick(ledger::AcousticLedger& ledger, TickBudget const& budget, std::string session,
    std::optional<std::vector<OccurrenceIdentity>> candidates)
{
    Publisher publisher(*this);
    // The reducer and its mutex are passed together by reference, along with the publisher on this
    // stack frame, so the run must not keep any of them after it returns.
    return run_light_plus_tick(LightPlusTick { m_reducer, m_reducer_mutex, ledger, publisher, budget, std::move(session),
        std::move(candidates), m_sentence_pause_sec, literal_delivery() });
}

} // namespace palavo::presentation
