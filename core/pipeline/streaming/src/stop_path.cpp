/*
 * Ends a recording and decides what the caller gets: the transcript, an empty string, or a
 * StopError that carries the audio path where one is known. stop_and_discard_path releases the
 * take's feed, moves the per-take state into a ClosedTake, waits for the session task and the
 * event sink, and then lets classify_closed_take judge the result. The ClosedTake stays in the
 * recorder until it is settled, so a repeated stop continues with the same take instead of
 * detaching another one.
 */
#include <palavo/streaming/streaming_recorder.h>

#include <algorithm>
#include <thread>

#include <palavo/base/log.h>
#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::streaming {

namespace {

constexpr std::string_view log_target = "palavo::audio";

} // namespace

// The first matching case wins: a failed presentation drain, a failed archive, a failed session
// task, direct completion, a very short silent take, and last the ledger's verdict. Each failure
// found on the way is folded into the error that is returned, so a later one is not hidden by an
// earlier one.
std::expected<std::string, StopError> classify_closed_take(ClosedTake const& take, std::string const& text,
    std::optional<StopError> const& drain_error, bool live_finals_admitted)
{
    // With no archive result recorded, the take is treated as archived without a path.
    ArchiveResult const archive = take.archive_result ? *take.archive_result : ArchiveResult(std::optional<fs::path> {});
    auto const identity = take.session_id;
    auto const epoch = take.capture_epoch;
    auto const task_failure = [&]() -> std::optional<StopError> {
        if (take.task_failure)
            return copy_stop_error(*take.task_failure);
        return std::nullopt;
    };
    // Joins the archive's own task failure with the take's.
    auto const joined_task_failures = [&](CaptureStopFailure const& failure) -> std::optional<StopError> {
        std::optional<StopError> own = failure.task_failure ? std::optional(copy_stop_error(*failure.task_failure)) : std::nullopt;
        auto take_failure = task_failure();
        if (own && take_failure) {
            // The archive's own failure leads and the take's failure is added as context, because
            // a CaptureStopFailure has room for just one task failure.
            own->context(fmt::format(" transcription task also failed: {}", take_failure->to_string()));
            return own;
        }
        return own ? own : take_failure;
    };
    if (drain_error) {
        std::string const also = fmt::format(" presentation drain also failed: {}", drain_error->to_string());
        // This tests whether archiving succeeded, not whether there is a path: a successful result
        // may still hold an empty optional.
        if (archive) {
            // With a sound archive the task failure becomes the cause and the drain error its
            // context. Without a task failure the drain error is itself the cause.
            if (auto failure = task_failure()) {
                failure->context(also);
                return std::unexpected(StopError(stop_failure(identity, epoch, *archive, std::move(*failure), std::nullopt)));
            }
            return std::unexpected(StopError(stop_failure(identity, epoch, *archive, *drain_error, std::nullopt)));
        }
        // An existing stop failure is unpacked and rebuilt, not nested, so its path and cause stay
        // at the top level and "capture processing failed" is not printed twice.
        if (auto const* failure = archive.error().as_stop_failure()) {
            StopError cause = failure->cause ? copy_stop_error(*failure->cause) : StopError(Error("unknown cause"));
            cause.context(also);
            return std::unexpected(StopError(stop_failure(identity, epoch, failure->audio_path, std::move(cause), joined_task_failures(*failure))));
        }
        StopError cause = copy_stop_error(archive.error());
        cause.context(also);
        return std::unexpected(StopError(stop_failure(identity, epoch, std::nullopt, std::move(cause), task_failure())));
    }
    if (!archive) {
        if (auto const* failure = archive.error().as_stop_failure()) {
            StopError cause = failure->cause ? copy_stop_error(*failure->cause) : StopError(Error("unknown cause"));
            return std::unexpected(StopError(stop_failure(identity, epoch, failure->audio_path, std::move(cause), joined_task_failures(*failure))));
        }
        return std::unexpected(StopError(stop_failure(identity, epoch, std::nullopt, copy_stop_error(archive.error()), task_failure())));
    }
    auto const path = *archive;
    if (auto failure = task_failure())
        return std::unexpected(StopError(stop_failure(identity, epoch, path, std::move(*failure), std::nullopt)));
    // In this mode the ledger is not consulted; the admitted live finals alone decide whether the
    // text counts.
    if (take.direct_completion_mode) {
        if (live_finals_admitted)
            return text;
        return std::unexpected(StopError(stop_failure(identity, epoch, path, Error("direct recognizer completion unavailable or failed"), std::nullopt)));
    }
    std::uint64_t const captured = take.take_captured ? take.take_captured->load() : 0;
    // The limit is 0.3 seconds, at 48000 Hz 14400 samples. A take this short ends as an empty
    // success only if the text is empty and the ledger, where there is one, holds no capture
    // facts; otherwise it goes on to the ledger's verdict.
    if (captured <= std::uint64_t { take.sample_rate } * 3 / 10 && text.empty()) {
        bool const no_facts = !take.ledger || take.ledger->with_lock([](AcousticLedger& ledger) { return ledger.has_no_capture_facts(); });
        if (no_facts)
            return std::string();
    }
    auto const unavailable = [&] {
        return std::unexpected(StopError(stop_failure(identity, epoch, path, Error("recording terminal authority unavailable or inconsistent"), std::nullopt)));
    };
    if (!identity || !take.ledger)
        return unavailable();
    auto finality = take.ledger->with_lock([&](AcousticLedger& ledger) { return ledger.terminal_finality(*identity, epoch); });
    if (finality.sealed())
        return text;
    // No speech together with some text is a contradiction, so it is reported as inconsistent and
    // the text is not returned.
    if (finality.no_speech()) {
        if (text.empty())
            return text;
        return unavailable();
    }
    // The refusal takes the path and the text along, so the caller still has both although the
    // transcript was not accepted.
    return std::unexpected(StopError(TerminalSealRefused { *finality.refused(), path, text }));
}

// ---- The streaming recorder's stop path ----

ClosedTake& StreamingRecorder::detach_closed_take(bool had_capture)
{
    m_capture_closed_flag = 2;
    // Detaching twice is harmless: the second call returns the take that is already there and
    // moves nothing.
    if (m_closed_take)
        return *m_closed_take;

    ClosedTake take;
    // A moved-from optional still holds a value, so members are emptied with exchange here and
    // with reset further down. Otherwise start_event_session would go on seeing an archive owned
    // by the recorder.
    take.take_archive = std::exchange(m_take_archive, std::nullopt);
    if (had_capture)
        take.auxiliary_archive = m_recorder->detach_closed_spill();
    take.archive_result = std::exchange(m_archive_result, std::nullopt);
    // The recorder finalizes its own capture only if the take has neither a finished result nor an
    // archive that can still produce one.
    if (!take.archive_result && !take.take_archive) {
        auto finalized = m_recorder->finalize_closed_capture(had_capture);
        if (finalized)
            take.archive_result = ArchiveResult(std::move(*finalized));
        else
            take.archive_result = ArchiveResult(std::unexpected(StopError::from(std::move(finalized).error())));
    }
    // The recorder goes on with a fresh buffer, so the next take cannot clear or extend the text
    // of this one.
    take.transcript_buffer = std::exchange(m_transcript_buffer, std::make_shared<TranscriptBuffer>());
    if (m_live_finals_receiver)
        take.live_finals_receiver = std::move(*m_live_finals_receiver);
    m_live_finals_receiver.reset();
    take.finalized_archive_sender = std::move(m_finalized_archive_sender);
    if (m_session_task) {
        take.session_task = std::move(*m_session_task);
        take.engine = m_deps.live_session.engine;
    }
    m_session_task.reset();
    take.event_sink = std::exchange(m_event_sink, nullptr);
    if (m_lifecycle_handle)
        take.lifecycle_handle.emplace(std::move(*m_lifecycle_handle));
    m_lifecycle_handle.reset();
    take.session_id = m_session_id;
    take.ledger = m_ledger;
    take.capture_epoch = m_capture_epoch;
    take.sample_rate = m_capture_rate;
    take.take_captured = m_take_captured;
    // Without a snapshot the take is judged by the ledger, not by direct completion.
    take.direct_completion_mode = m_snapshot ? !m_snapshot->seal_ledger_enabled() : false;
    take.direct_completion = 2;
    take.takes_dir = m_deps.takes_dir;
    m_closed_take.emplace(std::move(take));
    return *m_closed_take;
}

// Blocks the calling thread until stop_grace has passed since the stop was requested, so time
// already spent counts towards it. It returns at once if there is no feed to wait for, the
// recorder is idle or the subscriber has gone.
void StreamingRecorder::await_stop_pause(std::optional<CaptureSubscriberId> id, std::chrono::steady_clock::time_point stop_requested)
{
    auto const subscriber = id ? id : m_take_feed;
    if (!subscriber || !m_recorder->is_active())
        return;
    bool const still_subscribed = std::ranges::any_of(m_subscribers, [&](auto const& s) { return s.first == *subscriber; });
    if (!still_subscribed)
        return;
    log::info(log_target, "retaining live PCM for explicit Stop grace: subscriber={}", subscriber->debug_string());
    std::this_thread::sleep_until(stop_requested + stop_grace);
}

std::expected<std::string, StopError> StreamingRecorder::stop_and_discard_path()
{
    log::info(log_target, "Stopping streaming recorder...");
    if (auto const dropped = m_dropped_chunks->load(); dropped != 0)
        log::warn(log_target, "Recording session: dropped {} audio chunk(s) due to backpressure", dropped);

    // Another subscriber (an agent channel) keeps the capture running.
    bool had_capture = false;
    (void)release_take_pcm_feed();
    // The take's feed has to be released before this test, or the take would count as a subscriber
    // and keep the capture open.
    if (!has_capture_subscribers())
        had_capture = m_recorder->close_capture();
    m_capture_closed_flag = had_capture ? 1 : 0;

    ClosedTake& take = m_closed_take ? *m_closed_take : detach_closed_take(had_capture);
    take.prepare_terminal_audio();

    take.lifecycle_handle.reset();
    if (take.session_task) {
        log::info(log_target, "Waiting for transcription session task to finish...");
        // The result has two layers: the outer one says whether the task could be joined, the
        // inner one is what the session returned. Either failure becomes the take's task failure.
        // The task is dropped after the join, so a repeated stop does not join it again.
        auto joined = take.session_task->join();
        take.session_task.reset();
        if (!joined)
            take.task_failure = StopError(std::move(joined).error().context("Transcription session task failed"));
        else if (!*joined)
            take.task_failure = StopError(std::move(*joined).error().context("Transcription session task failed"));
    }

    bool live_finals_admitted = false;
    if (take.direct_completion_mode)
        live_finals_admitted = take.wait_live_finals_admitted();

    std::optional<StopError> drain_error;
    if (take.event_sink) {
        if (!take.session_id) {
            drain_error = StopError(Error("presentation terminal drain has no capture identity"));
        } else {
            auto wait = take.event_sink->wait_presentation_published(*take.session_id, take.capture_epoch);
            // The wait is bounded so that a stuck sink cannot hold up the stop for good. Only a
            // confirmed publication drops the sink; after a timeout or an error it stays in the
            // take.
            if (wait.wait_for(presentation_drain_timeout) != std::future_status::ready) {
                drain_error = StopError(Error("presentation terminal drain timed out", ErrorKind::timeout));
            } else if (auto published = wait.get(); !published) {
                drain_error = StopError(std::move(published).error());
            } else {
                take.event_sink.reset();
            }
        }
    }

    // Read after the join, so that the last text written by the session task is included.
    std::string const text = take.transcript_buffer ? take.transcript_buffer->read() : std::string();
    auto outcome = classify_closed_take(take, text, drain_error, live_finals_admitted);

    // Only now may the take go: take refers into m_closed_take, and classify_closed_take still
    // needed it.
    if (take.is_settled())
        m_closed_take.reset();
    return outcome;
}

} // namespace palavo::streaming
