// The controller's stop-time questions: the frozen canvas, the delivery
// projection and its row, and the document revisions the user, the timeline
// and the formatter commit after the take.
#include <palavo/presentation/presentation_emitter.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/presentation/revision_publication.h>

namespace palavo::presentation {

namespace {

constexpr std::string_view log_target = "palavo::presentation_emitter";

using Kind = UserRevisionRefusal::Kind;
using Refusal = UserRevisionRefusal;

bool ended_with_a_document(TranscriptSessionEndReason reason)
{
    using R = TranscriptSessionEndReason;
    return reason == R::Completed || reason == R::CoverageRefused || reason == R::CoverageRefusedEmpty || reason == R::DeliveryFailed
        || reason == R::TranscriptionFailed;
}

} // namespace

// ---- The canvas ----

std::optional<StopCanvasSnapshot> PresentationEmitter::snapshot_canvas()
{
    auto held = identity();
    if (!held)
        return std::nullopt;
    auto take = [&](ledger::AcousticLedger const* ledger) {
        std::lock_guard lock(m_reducer_mutex);
        StopCanvasSnapshot snapshot;
        auto paint = m_reducer.read_paint(m_apple);
        snapshot.preview_words = paint.preview_words;
        snapshot.refused_untimed_words = paint.refused_untimed_words;
        for (auto const& [number, phrase] : m_apple.closed_phrases)
            if (phrase.untimed)
                snapshot.untimed_phrases.emplace_back(phrase.phrase_id, number);
        snapshot.canvas = VisibleCanvasSnapshot::of(held->session_id, held->capture_epoch, std::move(paint), m_apple.closed_phrases);
        snapshot.revision = m_reducer.revision();
        if (ledger) {
            auto const qualified = ledger->qualified_occurrences();
            snapshot.qualified_occurrences = static_cast<std::uint64_t>(std::ranges::count_if(qualified, [&](auto const& occurrence) {
                return occurrence.session == held->session_id && occurrence.capture_epoch == held->capture_epoch;
            }));
        }
        snapshot.had_entries = !m_reducer.ledger_entries().empty() || !m_reducer.direct_entries().empty();
        return snapshot;
    };
    if (!m_ledger)
        return take(nullptr);
    return m_ledger->with_lock([&](ledger::AcousticLedger& ledger) { return take(&ledger); });
}

std::optional<StopCanvasSnapshot> PresentationEmitter::begin_stop_canvas()
{
    m_stop_canvas_open.store(true);
    return snapshot_canvas();
}

std::optional<StopCanvasSnapshot> PresentationEmitter::finish_stop_canvas()
{
    auto snapshot = snapshot_canvas();
    m_stop_canvas_open.store(false);
    return snapshot;
}

std::expected<StopCanvasSnapshot, UserRevisionRefusal> PresentationEmitter::shape_frozen_canvas_at_stop(StopCanvasSnapshot snapshot)
{
    bool direct = false;
    {
        std::lock_guard lock(m_reducer_mutex);
        direct = !m_reducer.direct_entries().empty();
    }
    if (snapshot.preview_words != 0 || !snapshot.had_entries || literal_delivery() || trim(snapshot.canvas.canvas_text).empty() || direct)
        return snapshot;
    auto const budget = schedule_light_plus();
    if (!m_ledger)
        return std::unexpected(Refusal::of(Kind::AuthorityUnavailable));
    auto commit = m_ledger->with_lock([&](ledger::AcousticLedger& ledger)
                                          -> std::expected<std::optional<UserRevisionCommit>, UserRevisionRefusal> {
        {
            std::lock_guard lock(m_reducer_mutex);
            auto occurrences = m_reducer.authenticated_presentation_occurrences(ledger, snapshot.canvas.session_id, snapshot.revision);
            if (!occurrences)
                return std::unexpected(occurrences.error());
            if (m_reducer.committed_rendered_text() != snapshot.canvas.canvas_text)
                return std::unexpected(Refusal::stale(m_reducer.revision(), snapshot.revision));
        }
        return tick(ledger, budget, snapshot.canvas.session_id, std::nullopt);
    });
    if (!commit)
        return std::unexpected(commit.error());
    if (!*commit)
        return snapshot;
    auto const& done = **commit;
    auto sources = snapshot.canvas.committed_sources;
    std::vector<CommittedPaintSource> members;
    for (auto& [occurrence, source] : sources) {
        source.receipt = done.receipt.receipt_id;
        members.push_back(source);
    }
    std::vector<VisibleWord> words;
    std::uint64_t index = 0;
    for (auto word : split_ascii_whitespace(done.committed_text)) {
        VisibleWord visible;
        visible.text = std::string(word);
        visible.index = index++;
        visible.source.value = paint_source::Group { members, done.receipt.receipt_id, 0 };
        words.push_back(std::move(visible));
    }
    for (auto const& word : snapshot.canvas.words)
        if (word.covering_occurrence)
            words.push_back(word);
    snapshot.canvas.canvas_text = done.committed_text;
    snapshot.canvas.committed_sources = std::move(sources);
    snapshot.canvas.words = std::move(words);
    snapshot.revision = done.revision;
    return snapshot;
}

void PresentationEmitter::wait_for_occurrence_projections(FormattingMode mode, std::string_view text, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_paint_notify_mutex);
    for (;;) {
        if (!presentation_active() || !m_formatter_pending.load())
            return;
        {
            std::lock_guard reducer(m_reducer_mutex);
            if (!m_reducer.needs_occurrence_projection_wait(mode, text))
                return;
        }
        if (m_paint_notify.wait_until(lock, deadline) == std::cv_status::timeout)
            return;
    }
}

// ---- Delivery ----

std::optional<DerivedTranscriptProjection> PresentationEmitter::delivery_projection(FormattingMode mode, std::string_view payload)
{
    std::optional<DerivedTranscriptProjection> projection;
    {
        std::lock_guard lock(m_reducer_mutex);
        auto& reducer = m_reducer;
        if (reducer.current_projection())
            return reducer.current_projection();
        if (reducer.ledger_entries().empty() && reducer.direct_entries().empty())
            return std::nullopt;
        auto const committed = reducer.committed_rendered_text();
        bool const settled = committed == payload;
        std::uint64_t const source_revision = settled ? reducer.revision() : 0;
        auto const sealed = [](auto const& entries) {
            return std::ranges::all_of(entries, [](auto const& item) { return item.second.seal_receipt.has_value(); });
        };
        bool const exact = mode != FormattingMode::Off && settled && sealed(reducer.ledger_entries()) && sealed(reducer.direct_entries())
            && !reducer.document_revised() && reducer.context_markers().empty();
        auto const mode_name = as_str(mode);
        auto const& stored = reducer.derived_projections();
        for (auto it = stored.rbegin(); it != stored.rend() && !projection; ++it) {
            if (!it->source_observation && it->source_state == "raw_document" && it->source_raw_revision == source_revision
                && it->requested_mode == mode_name && it->source_raw_text == payload)
                projection = *it;
        }
        if (!projection) {
            std::optional<std::string> text;
            if (mode == FormattingMode::Max && settled && !reducer.document_revised() && reducer.consultation_count() > 0) {
                text = reducer.consulted_rendered_text();
            } else if (exact) {
                std::string joined;
                bool whole = true;
                for (auto const& [occurrence, entry] : reducer.ledger_entries()) {
                    auto const* found = entry.manual_edit_receipt ? nullptr : reducer.derived_projection_of(occurrence, entry, mode_name);
                    if (!found || found->status != "applied") {
                        whole = false;
                        break;
                    }
                    append_exact_fragment(joined, found->rendered_text);
                }
                if (whole)
                    text = std::move(joined);
            }
            ProjectionDelivery delivery { text.value_or(std::string(payload)), std::nullopt, false };
            if (mode != FormattingMode::Off && !text)
                delivery.unavailable = true;
            auto const session = m_bus ? m_bus->session().session_id : identity().value_or(Identity {}).session_id;
            auto minted = reducer.mint_derived_projection(session, source_revision, payload, mode, delivery, std::nullopt);
            if (!settled) {
                minted.source_state = "stop_canvas_unsettled";
                minted = reducer.restamp(std::move(minted));
            } else if (mode != FormattingMode::Off && minted.status == "applied" && minted.rendered_text != payload) {
                reducer.anchor_document_timeline(session);
                reducer.push_document_step(reducer.snapshot_step("formatter", std::string(mode_name), minted.receipt_id, minted));
            }
            projection = std::move(minted);
        }
        reducer.set_current_projection(projection);
    }
    publish_derived_paint(*projection);
    return projection;
}

void PresentationEmitter::record_projection_delivery(std::string_view payload, TranscriptDelivery disposition)
{
    if (!m_bus)
        return;
    std::lock_guard lock(m_reducer_mutex);
    auto const& projection = m_reducer.current_projection();
    if (!projection || projection->session_id != m_bus->session().session_id || !projection->authenticates_publication())
        return;
    nlohmann::json row = {
        { "schema", "palavo.projection-delivery.v1" },
        { "session_id", projection->session_id },
        { "source_raw_revision", projection->source_raw_revision },
        { "source_state", projection->source_state },
        { "source_raw_text", projection->source_raw_text },
        { "projection_receipt", projection->receipt_id },
        { "requested_mode", projection->requested_mode },
        { "selected_mode", projection->delivered_mode },
        { "payload_utf8", std::string(payload) },
        { "disposition", std::string(as_str(disposition)) },
    };
    auto locked = m_bus->lock();
    // nlohmann::json keeps its keys sorted.
    auto written = m_bus->append_json_locked(locked.state, row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!written)
        m_bus->log_write_error(written.error());
}

std::pair<std::uint64_t, DocumentTimeline> PresentationEmitter::document_timeline(std::string_view session_id)
{
    std::string owner;
    if (m_bus)
        owner = m_bus->session().session_id;
    else if (auto held = identity())
        owner = held->session_id;
    std::lock_guard lock(m_reducer_mutex);
    if (owner.empty() || owner != session_id)
        return { m_reducer.revision(), DocumentTimeline {} };
    return { m_reducer.revision(), m_reducer.timeline() };
}

std::optional<TranscriptReducer::FormatterRequest> PresentationEmitter::terminal_formatter_request()
{
    if (literal_delivery() || !m_ledger)
        return std::nullopt;
    auto held = identity();
    auto const session = m_bus ? m_bus->session().session_id : held ? held->session_id : std::string();
    return m_ledger->with_lock([&](ledger::AcousticLedger& ledger) {
        std::lock_guard lock(m_reducer_mutex);
        return m_reducer.terminal_formatter_request(ledger, session);
    });
}

// ---- Document revisions ----

std::expected<UserRevisionCommit, UserRevisionRefusal> PresentationEmitter::apply_user_revision(DocumentEditRequest const& request)
{
    return commit_document_revision(DocumentRequest { request, std::nullopt, std::nullopt });
}

std::expected<UserRevisionCommit, UserRevisionRefusal> PresentationEmitter::navigate_document(std::string_view session_id,
    std::uint64_t source_revision, std::size_t target_step)
{
    DocumentEditRequest request { std::string(session_id), {}, source_revision, DocumentRevisionProvenance::Navigation };
    return commit_document_revision(DocumentRequest { std::move(request), target_step, std::nullopt });
}

std::expected<UserRevisionCommit, UserRevisionRefusal> PresentationEmitter::apply_formatter_revision(std::string_view session_id,
    std::uint64_t source_revision, FormattingMode mode, FormatterOutcome const& outcome)
{
    switch (outcome.kind) {
    case FormatterOutcome::Kind::GatewayFailed: return std::unexpected(Refusal::of(Kind::FormatterFailed));
    case FormatterOutcome::Kind::Unavailable: return std::unexpected(Refusal::of(Kind::FormatterUnavailable));
    case FormatterOutcome::Kind::Unchanged: return std::unexpected(Refusal::of(Kind::FormatterNoop));
    case FormatterOutcome::Kind::Applied: break;
    }
    DocumentEditRequest request { std::string(session_id), outcome.text, source_revision, DocumentRevisionProvenance::Formatter };
    return commit_document_revision(DocumentRequest { std::move(request), std::nullopt, mode });
}

std::expected<UserRevisionCommit, UserRevisionRefusal> PresentationEmitter::commit_document_revision(DocumentRequest const& document)
{
    if (!m_ledger)
        return std::unexpected(Refusal::of(Kind::AuthorityUnavailable));
    auto const& request = document.request;
    bool const user = !document.navigation_step && !document.formatter_mode;
    using P = DocumentRevisionProvenance;
    struct Committed {
        TranscriptRevision revision;
        std::optional<DerivedTranscriptProjection> derived;
        bool direct { false };
        std::vector<TranscriptBusEvidenceEvent> rows;
    };
    auto committed = m_ledger->with_lock([&](ledger::AcousticLedger& ledger) -> std::expected<Committed, UserRevisionRefusal> {
        std::unique_lock lock(m_reducer_mutex);
        auto& reducer = m_reducer;
        bool const empty = reducer.ledger_entries().empty() && reducer.direct_entries().empty() && reducer.unanchored_projections().empty();
        if (empty) {
            if (user && (request.provenance == P::Formatter || request.provenance == P::LightPlus))
                return std::unexpected(Refusal::of(Kind::NoCommittedDocument));
            auto held = identity();
            if (!held)
                return std::unexpected(Refusal::of(Kind::AuthorityUnavailable));
            if (request.session_id != held->session_id)
                return std::unexpected(Refusal::of(Kind::SessionMismatch));
            if (request.source_revision != reducer.revision())
                return std::unexpected(Refusal::stale(reducer.revision(), request.source_revision));
            if (reducer.revision() == UINT64_MAX)
                return std::unexpected(Refusal::of(Kind::RevisionExhausted));
            if (user && trim(request.text).empty())
                return std::unexpected(Refusal::of(Kind::EmptyText));
            {
                std::lock_guard sender(m_sender_mutex);
                if (!sender_locked())
                    return std::unexpected(Refusal::of(Kind::AuthorityUnavailable));
            }
            if (!m_bus)
                return std::unexpected(Refusal::of(Kind::NotTerminal));
            if (m_bus->session().session_id == request.session_id) {
                auto locked = m_bus->lock();
                auto const& state = locked.state;
                auto const recorded = state.last_event ? state.last_event->reducer_revision : state.last_revision;
                if (!state.started || !state.ended || state.capture_epoch != held->capture_epoch || !state.end_reason
                    || !ended_with_a_document(*state.end_reason) || recorded != request.source_revision)
                    return std::unexpected(Refusal::of(Kind::NotTerminal));
            } else {
                return std::unexpected(Refusal::of(Kind::NotTerminal));
            }
            auto capture = reducer.manual_capture();
            if (!capture || !capture->matches(held->session_id, held->capture_epoch) || !ledger.authenticates_manual_document_capture(*capture))
                return std::unexpected(Refusal::of(Kind::AuthorityUnavailable));
            if (!capture->completed()) {
                auto completed = ledger.complete_manual_document_capture(*capture, reducer.revision());
                if (!completed)
                    return std::unexpected(Refusal::ledger(completed.error()));
                reducer.set_manual_capture(std::move(*completed));
            }
        }

        Committed out;
        if (document.navigation_step) {
            auto navigated = reducer.navigate_document(ledger, request.session_id, request.source_revision, *document.navigation_step);
            if (!navigated)
                return std::unexpected(navigated.error());
            out.revision = std::move(navigated->first);
            out.derived = std::move(navigated->second);
        } else if (document.formatter_mode) {
            auto source = reducer.terminal_revision_source(ledger, request.session_id, request.source_revision);
            if (!source)
                return std::unexpected(source.error());
            reducer.anchor_document_timeline(request.session_id);
            auto minted = reducer.mint_derived_projection(request.session_id, request.source_revision, *source, *document.formatter_mode,
                ProjectionDelivery { request.text, request.text, false }, std::nullopt);
            if (minted.status != "applied")
                return std::unexpected(Refusal::ledger("formatter_result_not_applied"));
            auto applied = reducer.apply_document_text(ledger, request, false, std::nullopt);
            if (!applied)
                return std::unexpected(applied.error());
            out.revision = std::move(*applied);
            reducer.push_document_step(
                reducer.snapshot_step("formatter", std::string(as_str(*document.formatter_mode)), minted.receipt_id, minted));
            out.derived = std::move(minted);
        } else {
            auto applied = reducer.apply_user_revision(ledger, request);
            if (!applied)
                return std::unexpected(applied.error());
            out.revision = std::move(*applied);
        }
        lock.unlock();

        out.direct = std::holds_alternative<action::ApplyDirectTranscript>(out.revision.action);
        bool const authentic = out.direct ? out.revision.authenticates_direct_publication(request.session_id).has_value()
                                          : authenticates_revision(out.revision, ledger);
        if (!authentic)
            return std::unexpected(Refusal::ledger("publication_authentication_failed"));
        if (m_bus) {
            out.rows = out.direct ? publish_direct_revision(*m_bus, out.revision) : publish_revision(*m_bus, out.revision, ledger);
            notice_bus_persistence();
            if (out.rows.empty())
                return std::unexpected(Refusal::ledger("bus_publication_refused"));
        }
        return out;
    });
    if (!committed)
        return std::unexpected(committed.error());
    emit_overlay_events(committed->rows);
    auto const& revision = committed->revision;
    send_committed_paint(revision.rendered_text);
    if (committed->derived)
        publish_derived_paint(*committed->derived);

    UserRevisionCommit commit;
    commit.session_id = request.session_id;
    commit.source_revision = request.source_revision;
    commit.revision = revision.revision;
    commit.committed_text = revision.rendered_text;
    if (auto const* edit = std::get_if<action::ApplyUserRevision>(&revision.action)) {
        commit.receipt = edit->receipt;
    } else if (auto const* direct = std::get_if<action::ApplyDirectTranscript>(&revision.action)) {
        if (auto receipt = direct->capability.document_revision_receipt())
            commit.receipt = std::move(*receipt);
    }
    commit.persisted = m_bus && m_bus->persistence_enabled();
    log::debug(log_target, "document revision committed: session {}, revision {}", log::escaped(commit.session_id), commit.revision);
    return commit;
}

} // namespace palavo::presentation
