// The presentation of one recording: the event sink the live session feeds.
// It owns the recording's transcript reducer, turns every engine event into
// reducer actions, authenticates each revision against the acoustic ledger,
// publishes it on the transcript bus, forwards the evidence rows to the GUI,
// paints the overlay text through its own worker (in send order) and the
// cursor glyph through the cursor observer, runs Light+, and answers the
// controller's stop-time questions.
//
//   auto emitter = PresentationEmitter::create({ .buffer = buffer, .bus = bus, .ledger = ledger });
//   emitter->on_capture_opened("take-1", 1);
//   emitter->on_event(event);                       // from the live session
//   emitter->wait_paint_published().get();          // every earlier paint done
//   emitter->retire_presentation();                 // nothing reaches the GUI after this
//
// Lock order: the ledger, the reducer, the bus state (then the bus's file and
// lease); the presentation gate is the innermost lock and is held across
// every GUI callback. A callback must never call back into the emitter
// synchronously (it would wait for the gate it runs under); `retire_presentation`
// from another thread waits for a running callback, and none follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/pipeline_contracts/transcript_buffer.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/light_plus_tick.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/presentation/transcript_reducer.h>
#include <palavo/presentation/visible_paint.h>
#include <palavo/runtime/async_runtime.h>

namespace palavo::presentation {

class DrainReply;

// A command of the paint worker.
namespace emitter_cmd {
struct PaintWithBuffer {
    std::string text;
    std::string buffer;
};
struct Paint {
    std::string text;
};
// Answered once every earlier command has been handled; false when the worker
// went away first.
struct Drain {
    std::shared_ptr<DrainReply> reply;
};
} // namespace emitter_cmd

struct EmitterCmd {
    using PaintWithBuffer = emitter_cmd::PaintWithBuffer;
    using Paint = emitter_cmd::Paint;
    using Drain = emitter_cmd::Drain;
    std::variant<PaintWithBuffer, Paint, Drain> value;
};

class EmitterCommandQueue;

// The frozen canvas the controller takes at stop.
struct StopCanvasSnapshot {
    VisibleCanvasSnapshot canvas; // session, epoch, text, words, closed phrases, committed sources
    std::uint64_t preview_words { 0 };
    std::uint64_t refused_untimed_words { 0 };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> untimed_phrases; // (phrase id, phrase number)
    std::uint64_t revision { 0 };
    std::uint64_t qualified_occurrences { 0 };
    bool had_entries { false };
};

// "Engine dropped: {kind} — {reason} (text: {n} bytes, sha256 {prefix})": a
// dropped recognition carries dictated text, which never reaches the log; its
// first 50 characters only at debug level.
std::string dropped_log_line(pipeline::events::Dropped const& dropped);
// The line of a stream delta log: "[{utc ms}Z] {text with \n, \r, \b escaped}\n".
std::string delta_log_line(SystemTime at, std::string_view delta);
// The rows of one publication as the GUI gets them: rows that differ only in
// their revision and sequence (none terminal, revisions rising) become one
// row, the last, carrying every row's acoustic receipts.
std::vector<TranscriptBusEvidenceEvent> overlay_rows(std::vector<TranscriptBusEvidenceEvent> const& rows);
// Whether an engine warning joins the refinement warnings.
bool is_refinement_warning(std::string_view code);
inline constexpr std::string_view bus_persistence_disabled = "bus_persistence_disabled";

// What the formatter gateway answered for a terminal formatter request.
struct FormatterOutcome {
    enum class Kind : std::uint8_t { Applied, GatewayFailed, Unavailable, Unchanged };
    Kind kind { Kind::Applied };
    std::string text; // Applied
};

class PresentationEmitter final : public pipeline::EventSink, public std::enable_shared_from_this<PresentationEmitter> {
public:
    using Shared = std::shared_ptr<std::mutex>;
    // What the overlay shows, for the stop path (the recorder's buffer).
    using TranscriptBuffer = std::shared_ptr<pipeline::TranscriptBuffer>;
    using DeltaCallback = std::function<void(pipeline::TranscriptDelta const&)>;
    using CursorObserver = std::function<void(CompactProjection const&)>;
    using ApplePreviewObserver = std::function<void(std::string_view)>;
    using SpeechActivityObserver = std::function<void(pipeline::SidebandEvidence const&)>;
    using ProjectionObserver = std::function<void(TranscriptBusEvidenceEvent const&)>;
    // The time since the emitter was built.
    using Clock = std::function<std::chrono::nanoseconds()>;
    using RefinementWarnings = std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>>;

    struct Options {
        TranscriptBuffer buffer;
        DeltaCallback delta_sink;
        std::optional<std::filesystem::path> stream_delta_log;
        std::shared_ptr<TranscriptBus> bus;
        ledger::LedgerHandle ledger;
        ProjectionObserver projection_observer;
        CursorObserver cursor_observer;
        ApplePreviewObserver apple_preview_observer;
        SpeechActivityObserver speech_activity_observer;
        RefinementWarnings refinement_warnings;
        float sentence_pause_sec { 0.7f }; // clamped to [0.3, 2.0]
        // The policy the formatter's per-occurrence proposals answer.
        FormattingMode proposal_mode { FormattingMode::Smart };
        bool seal_ledger_enabled { true };
        bool apple_live_enabled { true };
        // Where the paint worker runs; the application runtime by default.
        std::optional<runtime::RuntimeHandle> runtime;
        // Default: the steady clock since construction.
        Clock clock;
        // Stamps of timeline steps and derived projections; default: the system clock.
        UtcClock utc_clock;
    };

    static std::shared_ptr<PresentationEmitter> create(Options options);
    ~PresentationEmitter() override;
    PresentationEmitter(PresentationEmitter const&) = delete;
    PresentationEmitter& operator=(PresentationEmitter const&) = delete;

    // ---- Event sink ----
    std::size_t consultation_destinations() const override { return 1; }
    Result<void> on_consultation_completed(pipeline::CompletedConsultationPresentation const& completion) override;
    void on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_formatter_pending(bool pending) override;
    pipeline::PresentationWait wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch) override;
    void on_event(pipeline::EngineEvent const& event) override;

    // ---- The controller and the bridge ----
    // Resolves once every paint sent before it was handled; false when the worker is gone.
    std::future<bool> wait_paint_published();
    void wait_for_occurrence_projections(FormattingMode mode, std::string_view text, std::chrono::milliseconds timeout);
    std::optional<StopCanvasSnapshot> snapshot_canvas();
    std::optional<StopCanvasSnapshot> begin_stop_canvas();
    std::optional<StopCanvasSnapshot> finish_stop_canvas();
    bool stop_canvas_open() const { return m_stop_canvas_open.load(); }
    std::expected<StopCanvasSnapshot, UserRevisionRefusal> shape_frozen_canvas_at_stop(StopCanvasSnapshot snapshot);
    // The first answer is final: a later call returns it whatever it asks.
    std::optional<DerivedTranscriptProjection> delivery_projection(FormattingMode mode, std::string_view payload);
    void record_projection_delivery(std::string_view payload, TranscriptDelivery disposition);
    std::pair<std::uint64_t, DocumentTimeline> document_timeline(std::string_view session_id);
    std::expected<UserRevisionCommit, UserRevisionRefusal> apply_user_revision(DocumentEditRequest const& request);
    std::expected<UserRevisionCommit, UserRevisionRefusal> navigate_document(std::string_view session_id, std::uint64_t source_revision,
        std::size_t target_step);
    std::expected<UserRevisionCommit, UserRevisionRefusal> apply_formatter_revision(std::string_view session_id,
        std::uint64_t source_revision, FormattingMode mode, FormatterOutcome const& outcome);
    std::optional<TranscriptReducer::FormatterRequest> terminal_formatter_request();
    void retire_presentation();
    bool presentation_active() const;
    bool literal_delivery() const { return m_literal_delivery.load(); }
    void set_literal_delivery(bool literal) { m_literal_delivery.store(literal); }
    // Runs `callback` only while the presentation is active, under the gate.
    void with_active_presentation(std::function<void()> const& callback);

    // The refinement warnings so far.
    std::vector<std::string> refinement_warnings() const;
    // The reducer, under its lock (tests and the controller's read-outs).
    template<typename F>
    decltype(auto) with_reducer(F&& f)
    {
        std::lock_guard lock(m_reducer_mutex);
        return std::forward<F>(f)(m_reducer);
    }

private:
    explicit PresentationEmitter(Options options);
    class Publisher;
    friend class Publisher;

    using Ledger = ledger::AcousticLedger;
    struct Identity {
        std::string session_id;
        std::uint64_t capture_epoch { 0 };
    };

    std::optional<Identity> identity() const;
    bool matches_capture(std::string_view session_id, std::uint64_t capture_epoch) const;
    TickBudget schedule_light_plus() const;
    void drain(std::shared_ptr<DrainReply> reply);
    // The queue of a live worker; the caller holds the sender lock.
    std::shared_ptr<EmitterCommandQueue> sender_locked();

    // Publication (the caller holds the ledger lock, not the reducer's).
    bool authenticates_revision(TranscriptRevision const& revision, Ledger const& ledger) const;
    std::vector<TranscriptBusEvidenceEvent> publish(TranscriptRevision const& revision, Ledger const& ledger);
    void publish_direct(TranscriptRevision const& revision);
    void emit_overlay_events(std::vector<TranscriptBusEvidenceEvent> const& rows);
    // An authentic revision published, told to the overlay and painted; false
    // when it was not authentic or the bus took none of its rows.
    bool publish_and_paint(TranscriptRevision const& revision, Ledger const& ledger);
    void notice_bus_persistence();
    void publish_derived_paint(DerivedTranscriptProjection const& projection);
    void send_committed_paint(std::string buffer_text);
    void send_visible_projection();
    void send_cmd(EmitterCmd command);
    void repaint_cursor();
    void light_plus(Ledger& ledger, TickBudget const& budget, std::optional<std::vector<OccurrenceIdentity>> candidates);
    // One Light+ tick whose results this emitter publishes and paints (the caller holds the ledger lock).
    std::optional<UserRevisionCommit> tick(Ledger& ledger, TickBudget const& budget, std::string session,
        std::optional<std::vector<OccurrenceIdentity>> candidates);
    struct DocumentRequest {
        DocumentEditRequest request;
        std::optional<std::size_t> navigation_step;  // a navigation
        std::optional<FormattingMode> formatter_mode; // a formatter revision
    };
    std::expected<UserRevisionCommit, UserRevisionRefusal> commit_document_revision(DocumentRequest const& document);

    // Event handlers.
    void on_ledger_mutation(pipeline::events::LedgerMutation const& event, TickBudget const& budget);
    void on_ledger_seal(pipeline::events::LedgerSeal const& event, TickBudget const& budget);
    void on_seal_coverage(pipeline::events::SealCoverage const& event);
    void on_label_proposal(pipeline::events::OccurrenceLabel const& event, TickBudget const& budget);
    void on_context_marker(pipeline::events::ContextMarker const& event);
    void on_warning(pipeline::events::Warning const& event);

    // Written once by `on_capture_opened`.
    mutable std::mutex m_identity_mutex;
    std::optional<Identity> m_identity;

    std::mutex m_paint_notify_mutex;
    std::condition_variable m_paint_notify;
    CursorObserver m_cursor_observer;
    ApplePreviewObserver m_apple_preview_observer;
    SpeechActivityObserver m_speech_activity_observer;
    ProjectionObserver m_projection_observer;
    std::mutex m_integrity_mutex;
    std::optional<pipeline::SpeechIntegrity> m_speech_integrity;
    Clock m_clock;
    RefinementWarnings m_refinement_warnings;
    std::mutex m_cursor_sequence_mutex;
    std::uint64_t m_cursor_sequence { 0 };
    std::mutex m_cursor_text_mutex;
    std::string m_cursor_text;
    std::mutex m_sender_mutex;
    std::shared_ptr<EmitterCommandQueue> m_sender;
    std::optional<runtime::Task<void>> m_worker;
    std::mutex m_reducer_mutex;
    TranscriptReducer m_reducer;
    ApplePreviewState m_apple; // under the reducer lock
    std::uint64_t m_apple_generation { 0 };
    std::uint64_t m_apple_dispositions { 0 };
    std::uint64_t m_paint_counter { 0 }; // under the reducer lock: moves with every visible change
    std::shared_ptr<TranscriptBus> m_bus;
    ledger::LedgerHandle m_ledger;
    std::shared_ptr<std::pair<std::mutex, bool>> m_presentation_gate;
    float m_sentence_pause_sec { 0.7f };
    FormattingMode m_proposal_mode { FormattingMode::Smart };
    std::atomic<bool> m_literal_delivery { false };
    std::atomic<bool> m_stop_canvas_open { false };
    std::atomic<bool> m_formatter_pending { false };
    std::atomic<bool> m_persistence_warned { false };
    bool m_seal_ledger_enabled { true };
    bool m_apple_live_enabled { true };
};

} // namespace palavo::presentation
