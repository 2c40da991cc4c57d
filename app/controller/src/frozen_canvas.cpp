/*
 * Decides at the stop of a take whether the text already on the canvas can be delivered at once.
 * begin_stop_paste freezes the canvas and registers a wait; deliver_frozen_canvas_at_stop waits
 * for the live finals and a paint, takes a second snapshot, and then delivers the shaped begin
 * canvas, retains it with a warning, or returns an empty result. The next take can end the wait
 * early through preempt_stop_paste_for_next_take. Session ids, capture epochs and revisions tie
 * the snapshots to one take.
 */
#include <palavo/controller/frozen_canvas.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/controller/stop_delivery.h>
#include <palavo/os/accessibility.h>
#include <palavo/streaming/closed_take.h>
#include <palavo/take_stop/session_audio_retention.h>
#include <palavo/take_stop/terminal_settlement.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>

namespace palavo::controller {

namespace asio = boost::asio;
using presentation::StopCanvasSnapshot;
using presentation::TranscriptDelivery;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "palavo::delivery";

// Guards registered, the one wait that a next take can preempt.
std::mutex registration_mutex;
// Weak, so a wait that was dropped without close() expires by itself instead of being kept alive
// here.
std::weak_ptr<StopPasteWaitRegistration> registered;

// Drops a snapshot of another session, so a canvas that has moved on to a different take is
// neither compared nor delivered as this one.
std::optional<StopCanvasSnapshot> of_session(std::optional<StopCanvasSnapshot> snapshot, std::string_view session)
{
    if (snapshot && snapshot->canvas.session_id == session)
        return snapshot;
    return std::nullopt;
}

std::size_t word_count(std::string_view text) { return split_ascii_whitespace(text).size(); }

std::size_t count_of(std::string_view text, char c) { return static_cast<std::size_t>(std::ranges::count(text, c)); }

// Without a final snapshot there is nothing to compare, so the list is empty. Without a begin
// snapshot no word of the final one can be explained: three painted words then give three
// unaccounted entries.
std::vector<presentation::MissingVisibleWord> missing_words(std::optional<StopCanvasSnapshot> const& begin,
    std::optional<StopCanvasSnapshot> const& final_snapshot)
{
    if (!final_snapshot)
        return {};
    if (!begin) {
        std::vector<presentation::MissingVisibleWord> all;
        for (auto const& word : final_snapshot->canvas.words)
            all.push_back({ word.text, "unaccounted" });
        return all;
    }
    return begin->canvas.missing_words_from(final_snapshot->canvas);
}

// Passes on one reason per missing word; the verdict covers the list as a whole.
bool needs_accounting(std::vector<presentation::MissingVisibleWord> const& missing)
{
    std::vector<std::string> reasons;
    reasons.reserve(missing.size());
    for (auto const& word : missing)
        reasons.push_back(word.reason);
    return requires_terminal_accounting(reasons);
}

// A fate can hold several parts joined by a semicolon and a space. For "moved_to pending;
// relabeled_in_place occurrence=4" the first part ends at 16, so the search resumes at 18 and
// finds the second prefix there. An empty fate is still tested once, as one empty part.
bool has_part(std::string_view fate, std::string_view prefix)
{
    for (std::size_t at = 0; at <= fate.size();) {
        auto const end = fate.find("; ", at);
        auto const part = fate.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (part.starts_with(prefix))
            return true;
        if (end == std::string_view::npos)
            break;
        at = end + 2;
    }
    return false;
}

// Whether the finals are in and painted; runs on the blocking pool, ends
// early on a preemption. The closed take's finals receiver is read and put
// back holding the same answer, so terminal settlement reads it again.
struct FinalsWait {
    // Stays true when the finals arrived but the paint wait after them timed out or was preempted,
    // so read it together with the other two flags.
    bool admitted { false };
    bool timed_out { false };
    bool preempted { false };
};

// Polls in short slices so that a preemption or the deadline is noticed soon. One deadline covers
// both phases: first the finals, then the paint that follows them.
FinalsWait wait_for_finals(streaming::ClosedTake& closed, std::shared_ptr<presentation::PresentationEmitter> const& emitter,
    StopPasteWaitRegistration& registration, Clock::time_point deadline)
{
    FinalsWait out;
    closed.prepare_terminal_audio();
    auto slice = [&] { return std::min(std::chrono::milliseconds(5), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())); };
    while (true) {
        if (registration.requested()) {
            out.preempted = true;
            return out;
        }
        // While direct_completion is 2 the receiver below is consulted as well. The value 1 admits
        // the finals, and a different one ends the wait without them.
        if (closed.direct_completion_mode && closed.direct_completion != 2) {
            out.admitted = closed.direct_completion == 1;
            break;
        }
        if (!closed.live_finals_receiver || !closed.live_finals_receiver->valid())
            break;
        if (closed.live_finals_receiver->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            std::promise<void> again;
            try {
                closed.live_finals_receiver->get();
                again.set_value();
                out.admitted = true;
            } catch (...) {
                // A broken promise stays broken for the settlement.
            }
            // get() uses up the old future, so the new one must take its place in both cases. If
            // get() threw, the promise leaves scope without a value, and the next reader gets a
            // broken_promise error.
            closed.live_finals_receiver = again.get_future();
            break;
        }
        // Tested after readiness, so finals that are already in are admitted even with a limit of
        // zero.
        if (Clock::now() >= deadline) {
            out.timed_out = true;
            return out;
        }
        // Sleeps on the registration rather than on the finals: a preemption wakes the loop at
        // once, while arriving finals are seen at the next slice, at most 5 ms later.
        registration.wait_for(slice());
    }
    // Finals that were not admitted rule out a delivery, so there is no point in waiting for their
    // paint.
    if (!out.admitted || !emitter)
        return out;
    // The caller takes its second snapshot after this wait, so the paint has to come first for
    // that snapshot to follow the finals.
    auto painted = emitter->wait_paint_published();
    while (painted.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        if (registration.requested()) {
            out.preempted = true;
            return out;
        }
        if (Clock::now() >= deadline) {
            out.timed_out = true;
            return out;
        }
    }
    return out;
}

// Shapes, accounts for and (when everything holds) delivers the begin canvas.
asio::awaitable<Result<TranscriptDelivery>> settle_frozen_canvas_at_stop(std::shared_ptr<RecordingController> controller,
    StopCanvasRequest const& request, StopCanvasWait const& wait, StopTakeFlags flags)
{
    auto& c = *controller;
    auto emitter = c.presentation.get();
    auto const begin = of_session(wait.begin, request.take_id);
    std::string text;
    // Serves the closing log line only and does not steer the delivery.
    std::string_view light_plus = "literal";
    // The revision the canvas is at once our own shaping pass ran.
    std::optional<std::uint64_t> shaped_revision;
    if (!begin || begin->canvas.canvas_text.empty()) {
        log::debug(log_target, "stop_canvas_empty take_id={} stop_final_wait_ms={} stop_final_timeout={} qualified_occurrences={} capture_epoch={}",
            request.take_id, wait.wait_ms, wait.stop_final_timeout, begin ? begin->qualified_occurrences : 0, request.capture_epoch);
    } else {
        if (!emitter)
            co_return std::unexpected(Error("stop canvas has no presentation owner"));
        bool const literal = emitter->literal_delivery();
        auto shaped = emitter->shape_frozen_canvas_at_stop(*begin);
        if (!shaped)
            co_return std::unexpected(Error(fmt::format("Light+ stop revision refused: {}", shaped.error().message())));
        text = shaped->canvas.canvas_text;
        // Shaping can move the canvas to another revision. Keeping the resulting number lets the
        // check below tell our own change from a foreign one.
        shaped_revision = shaped->revision;
        // Preview words take precedence over literal mode in this label. Such a canvas also fails
        // committed_canvas, so it is not delivered.
        if (begin->preview_words > 0)
            light_plus = "skipped_preview";
        else if (literal)
            light_plus = "literal";
        else
            light_plus = text == begin->canvas.canvas_text ? "unchanged" : "applied";
    }

    auto const final_snapshot = of_session(wait.final_snapshot, request.take_id);
    auto const missing = missing_words(begin, final_snapshot);
    auto const fates = WordFates::of(missing);
    auto const paste_words = word_count(text);
    auto const at_stop = begin ? begin->canvas.words.size() : 0;
    auto const at_snapshot = final_snapshot ? final_snapshot->canvas.words.size() : 0;
    // Three missing words, one of them without a fate, log a warning with unaccounted=1 and
    // defect=true, followed by an error. If all three have a fate, the warning stands alone.
    if (!missing.empty()) {
        log::warn(log_target, "stop_paste_lost_visible_words take_id={} paste_words={} painted_words_at_stop={} painted_words_at_snapshot={} "
                              "missing_words={} unaccounted={} defect={}",
            request.take_id, paste_words, at_stop, at_snapshot, missing.size(), fates.unaccounted, fates.unaccounted > 0);
        if (fates.unaccounted > 0)
            log::error(log_target, "stop_paste_visible_word_defect take_id={} missing_words={}", request.take_id, missing.size());
    }

    // Takes a fresh snapshot to see whether the canvas moved since the stop. If begin was at
    // revision 7 and shaping returned 8, only 8 passes; had no shaping run, 7 would be expected.
    bool const unchanged = [&] {
        if (!begin || !emitter)
            return false;
        auto now = emitter->snapshot_canvas();
        return now && now->canvas.session_id == begin->canvas.session_id && now->canvas.capture_epoch == begin->canvas.capture_epoch
            && now->revision == shaped_revision.value_or(begin->revision);
    }();
    // The caller also lets through takes whose accounting is still open; needs_accounting holds
    // those back here. begin is tested before committed_canvas dereferences it.
    bool const deliver = !wait.preempted && wait.live_finals_admitted && begin && committed_canvas(*begin) && unchanged && !needs_accounting(missing)
        && !is_blank(text);

    Result<TranscriptDelivery> delivered = TranscriptDelivery::Retained;
    if (deliver) {
        delivered = co_await deliver_stop_transcript_with_sink(controller, text, flags, request.target);
    } else {
        // An empty text with no missing words has lost nothing, so it is retained without a
        // warning.
        if (!text.empty() || !missing.empty()) {
            log::warn(log_target, "stop canvas retained without committed delivery accounting take_id={} unaccounted={} closed_by_final_words={}",
                request.take_id, fates.unaccounted, fates.closed_by_final);
            c.publish_stop_warning(std::string(stop_canvas_unsettled_code), std::string(stop_canvas_unsettled_text));
        }
        c.record_delivery_disposition(TranscriptDelivery::Retained);
    }
    // A failed delivery counts as Retained for the log and the receipt, while the error itself
    // still goes back to the caller in delivered.
    auto const disposition = delivered ? *delivered : TranscriptDelivery::Retained;
    log::info(log_target,
        "stop canvas delivery settled stop_to_delivery_ms={} delivery={} stop_final_wait_ms={} stop_final_timeout={} live_finals_admitted={} "
        "painted_words_at_stop={} painted_words_at_snapshot={} superseded_by_partial_words={} admitted_into_words={} closed_by_final_words={} "
        "retained_as_evidence_words={} moved_to_pending_words={} moved_to_unmatched_words={} covered_by_committed_words={} "
        "relabeled_in_place_words={} reshaped_in_place_words={} unaccounted={} untimed_final_phrases={} light_plus={} capture_epoch={} "
        "reducer_revision={} preview_only_words={} paste_words={} paste_periods={} paste_commas={} paste_qe={}",
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request.stopped_at).count(), delivery_log_label(disposition),
        wait.wait_ms, wait.stop_final_timeout, wait.live_finals_admitted, at_stop, at_snapshot, fates.superseded_by_partial, fates.admitted_into,
        fates.closed_by_final, fates.retained_as_evidence, fates.moved_to_pending, fates.moved_to_unmatched, fates.covered_by_committed,
        fates.relabeled_in_place, fates.reshaped_in_place, fates.unaccounted, begin ? begin->untimed_phrases.size() : 0, light_plus,
        request.capture_epoch, begin ? begin->revision : 0, begin ? begin->preview_words : 0, paste_words, count_of(text, '.'),
        count_of(text, ','), count_of(text, '?') + count_of(text, '!'));

    // Only with these outcomes did the text leave the canvas or get armed to do so. Otherwise the
    // receipt is settled with an empty string, so it does not record text that was not handed out.
    bool const handed_out = disposition == TranscriptDelivery::SinkAccepted || disposition == TranscriptDelivery::CopiedToClipboard
        || disposition == TranscriptDelivery::DeferredInsertArmed;
    if (auto receipt = c.late_final_receipt.get()) {
        std::lock_guard lock(receipt->mutex);
        receipt->receipt.settle(request.take_id, wait.stop_final_timeout, handed_out ? text : std::string());
    }
    co_return delivered;
}

} // namespace

// A new registration replaces the previous one, so a preemption reaches the newest wait only. The
// caller has to hold the returned pointer, because the registry does not own it.
std::shared_ptr<StopPasteWaitRegistration> StopPasteWaitRegistration::create()
{
    auto registration = std::make_shared<StopPasteWaitRegistration>();
    std::lock_guard lock(registration_mutex);
    registered = registration;
    return registration;
}

// Ends the wait's registration and reports whether it was preempted. The flag is read after the
// removal, so a request made just before it still counts.
bool StopPasteWaitRegistration::close()
{
    {
        std::lock_guard lock(registration_mutex);
        // A newer take may have registered in the meantime. Resetting without this comparison
        // would remove its entry and make it impossible to preempt.
        if (registered.lock().get() == this)
            registered.reset();
    }
    return requested();
}

void StopPasteWaitRegistration::request()
{
    {
        // wait_for tests the flag under the same mutex, so the store and the notification cannot
        // slip in between a waiter's test and its sleep.
        std::lock_guard lock(m_mutex);
        m_requested.store(true);
    }
    m_wake.notify_all();
}

// Returns at once if the request came earlier, and sleeps on through spurious wakeups. False means
// that the timeout passed without a request.
bool StopPasteWaitRegistration::wait_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, timeout, [this] { return m_requested.load(); });
    return m_requested.load();
}

// True means that a registered wait was told to stop, not that it has ended; the caller must wait
// for that separately.
bool preempt_stop_paste_for_next_take()
{
    std::shared_ptr<StopPasteWaitRegistration> current;
    {
        // Only the pointer is copied under this lock. The request follows outside it, so the
        // registry mutex and the registration's own mutex are not held together.
        std::lock_guard lock(registration_mutex);
        current = registered.lock();
    }
    if (!current)
        return false;
    current->request();
    return true;
}

// One preview word disqualifies the whole canvas, and so does blank text. Beyond that a single
// word with committed members is enough: ten words of which one is committed pass.
bool committed_canvas(StopCanvasSnapshot const& snapshot)
{
    if (snapshot.preview_words > 0 || is_blank(snapshot.canvas.canvas_text))
        return false;
    return std::ranges::any_of(snapshot.canvas.words, [](presentation::VisibleWord const& word) { return !word.source.committed_members().empty(); });
}

// Checks everything except the missing words. A final snapshot is optional, but if there is one it
// must share session and epoch and must not be newer than begin: with begin at revision 9, a final
// revision of 9 passes and 10 is refused.
bool StopCanvasWait::permits_ignoring_accounting(std::string_view session_id) const
{
    if (preempted || !live_finals_admitted || !begin || begin->canvas.session_id != session_id || !committed_canvas(*begin))
        return false;
    if (!final_snapshot)
        return true;
    return final_snapshot->canvas.session_id == begin->canvas.session_id && final_snapshot->canvas.capture_epoch == begin->canvas.capture_epoch
        && final_snapshot->revision <= begin->revision;
}

bool StopCanvasWait::permits_first_delivery(std::string_view session_id) const
{
    // Success here also guarantees that begin is set, which the dereference below depends on.
    if (!permits_ignoring_accounting(session_id))
        return false;
    return !final_snapshot || !needs_accounting(begin->canvas.missing_words_from(final_snapshot->canvas));
}

// The tests are independent, not exclusive. A fate such as "admitted_into occurrence=2;
// reshaped_in_place occurrence=2" raises two counters, so their sum can exceed the number of
// words, and a reason of unknown form raises none.
WordFates WordFates::of(std::vector<presentation::MissingVisibleWord> const& missing)
{
    WordFates fates;
    for (auto const& word : missing) {
        std::string_view const fate = word.reason;
        if (fate.starts_with("superseded_by_partial rev="))
            ++fates.superseded_by_partial;
        if (fate.starts_with("admitted_into occurrence="))
            ++fates.admitted_into;
        if (fate.starts_with("closed_by_final phrase="))
            ++fates.closed_by_final;
        if (fate.starts_with("retained_as_evidence occurrence="))
            ++fates.retained_as_evidence;
        if (fate == "moved_to pending")
            ++fates.moved_to_pending;
        if (fate == "moved_to unmatched")
            ++fates.moved_to_unmatched;
        if (fate.starts_with("covered_by_committed occurrence="))
            ++fates.covered_by_committed;
        // These in-place fates may stand behind another part, so the parts are searched one by one
        // instead of testing only the start.
        if (has_part(fate, "relabeled_in_place occurrence="))
            ++fates.relabeled_in_place;
        if (has_part(fate, "reshaped_in_place occurrence="))
            ++fates.reshaped_in_place;
        // A word with no reason at all counts as unaccounted too, so it cannot drop out of the
        // tally.
        if (fate == "unaccounted" || fate.empty())
            ++fates.unaccounted;
    }
    return fates;
}

// Records at the moment of the stop what the later steps compare against: the paste target, the
// take id and the canvas. The id must be set before the snapshot is taken, since of_session
// filters by it.
std::shared_ptr<StopCanvasRequest> begin_stop_paste(std::shared_ptr<RecordingController> controller)
{
    auto request = std::make_shared<StopCanvasRequest>();
    request->registration = StopPasteWaitRegistration::create();
    request->stopped_at = Clock::now();
    if (auto a11y = controller->deps().accessibility)
        request->target = os::StopPasteTarget::capture(*a11y);
    auto const session = controller->session_id.get();
    if (session)
        request->take_id = retainable_session_id(*session).value_or(*session);
    if (auto emitter = controller->presentation.get())
        request->begin = of_session(emitter->begin_stop_canvas(), request->take_id);
    if (request->begin)
        request->capture_epoch = request->begin->canvas.capture_epoch;
    // The receipt is opened with the id that settlement passes again later.
    if (auto receipt = controller->late_final_receipt.get()) {
        std::lock_guard lock(receipt->mutex);
        receipt->receipt.begin(request->take_id, request->capture_epoch, request->stopped_at);
    }
    return request;
}

// limit covers finals and paint together, counted from this call. An empty delivered value means
// that nothing was settled here; preempted tells a cut-off wait from a take that is left to
// terminal settlement.
asio::awaitable<FrozenCanvasResult> deliver_frozen_canvas_at_stop(std::shared_ptr<RecordingController> controller,
    std::shared_ptr<StopCanvasRequest> request, streaming::ClosedTake& closed, StopTakeFlags flags, std::chrono::milliseconds limit)
{
    if (!request)
        co_return FrozenCanvasResult {};
    auto& c = *controller;
    auto emitter = c.presentation.get();
    auto const started = Clock::now();
    auto const deadline = started + limit;
    auto registration = request->registration;
    // The job uses closed by reference, so that object must live until the job is done; the join
    // below waits for this.
    auto job = c.runtime().spawn_blocking(
        [&closed, emitter, registration, deadline] { return wait_for_finals(closed, emitter, *registration, deadline); });
    FinalsWait finals;
    if (!job) {
        log::warn(log_target, "stop canvas wait could not start: {}", job.error().message);
        // A wait that did not run is treated as a timeout: the finals stay unadmitted, so nothing
        // is delivered from here.
        finals.timed_out = true;
    } else if (auto joined = co_await job->join(); !joined) {
        log::warn(log_target, "stop canvas wait failed: {}", joined.error().text);
        finals.timed_out = true;
    } else {
        finals = *joined;
    }

    StopCanvasWait wait;
    wait.begin = request->begin;
    // Called after a timeout or a preemption as well, so the begin_stop_canvas of the request is
    // matched by a finish whenever an emitter is present.
    if (emitter)
        wait.final_snapshot = of_session(emitter->finish_stop_canvas(), request->take_id);
    wait.wait_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    wait.stop_final_timeout = finals.timed_out;
    wait.live_finals_admitted = finals.admitted;
    // close() also catches a preemption that came after the worker had returned, when
    // finals.preempted is still false.
    wait.preempted = registration->close() || finals.preempted;
    if (wait.preempted) {
        wait.stop_final_timeout = true;
        wait.live_finals_admitted = false;
        FrozenCanvasResult result { .delivered = std::nullopt, .preempted = true };
        // A composer turn gets only the preempted mark. For other takes the text is recorded as
        // Retained, so the caller receives a definite outcome.
        if (!flags.composer_turn) {
            c.record_delivery_disposition(TranscriptDelivery::Retained);
            result.delivered = TranscriptDelivery::Retained;
        }
        co_return result;
    }
    // A composer turn does wait for its finals and finish the canvas, but its text is not pasted
    // from here.
    if (flags.composer_turn)
        co_return FrozenCanvasResult {};
    // Unsettled accounting is settled here: the text is retained with a warning, never pasted.
    if (!wait.permits_first_delivery(request->take_id) && !wait.permits_ignoring_accounting(request->take_id)) {
        log::info(log_target,
            "stop paste deferred until terminal text settlement take_id={} stop_final_wait_ms={} stop_final_timeout={} live_finals_admitted={} "
            "committed_canvas={}",
            request->take_id, wait.wait_ms, wait.stop_final_timeout, wait.live_finals_admitted, wait.begin && committed_canvas(*wait.begin));
        co_return FrozenCanvasResult {};
    }
    auto delivered = co_await settle_frozen_canvas_at_stop(controller, *request, wait, flags);
    co_return FrozenCanvasResult { .delivered = std::move(delivered), .preempted = false };
}

} // namespace palavo::controller
