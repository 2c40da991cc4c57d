/*
 * Brings a closed take to its final result: prepares the audio, waits for the session task and the
 * presentation with time limits, classifies the outcome and rescues the audio when it failed. One
 * attempt is try_stop_closed_take_for_terminal, which either settles the take or hands it back for
 * another attempt. settle_detached_take repeats that attempt until the retry limit, then settles
 * the take as failed. A refused transcript still has its audio retained, and a failed capture goes
 * through recovery. Blocking steps run on workers that share ownership of the take, so they do not
 * depend on the waiting coroutine's frame.
 */
#include <palavo/take_stop/terminal_settlement.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/pipeline_contracts/event_sink.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::controller";
using streaming::StopError;
using Clock = std::chrono::steady_clock;

// Suspends the coroutine without holding its thread. The timer lives in the coroutine frame, so it
// exists for the whole wait.
asio::awaitable<void> pause(std::chrono::milliseconds length)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// Drops needless zeros: 1500 ms gives "1.5s" and 2000 ms gives "2s".
std::string seconds_text(std::chrono::milliseconds length) { return fmt::format("{:g}s", double(length.count()) / 1000.0); }

// The path can come from either side: a successful archive names it directly, while a stop failure
// carries the path it knew of. It is empty when there is no outcome yet or the error is of another
// kind.
std::optional<fs::path> audio_path_of(streaming::ClosedTake const& take)
{
    auto const& outcome = take.archive_outcome();
    if (!outcome)
        return std::nullopt;
    if (*outcome)
        return **outcome;
    if (auto const* failure = outcome->error().as_stop_failure())
        return failure->audio_path;
    return std::nullopt;
}

// Tells two gaps apart: "none" means the refusal has no coverage data, "unavailable" means it has
// data but no ratio. A ratio of 0.98765 is shown as "0.988".
std::string coverage_text(streaming::TerminalFinalityRefusal const& refusal)
{
    if (!refusal.coverage)
        return "none";
    auto ratio = refusal.coverage->coverage_ratio();
    return ratio ? fmt::format("{:.3f}", *ratio) : std::string("unavailable");
}

// Waits for the live session task within the limit. A task still running
// then is let go (its thread keeps what it owns) and the take fails.
asio::awaitable<void> await_session_task(TerminalSettlementDeps const& deps, std::shared_ptr<streaming::ClosedTake> const& take)
{
    if (!take->session_task)
        co_return;
    log::info(log_target, "Waiting for transcription session task to finish...");
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    auto const deadline = Clock::now() + deps.timing.session_task_wait;
    // Polls instead of joining, because a join could not be given up at the deadline.
    while (!take->session_task->is_finished() && Clock::now() < deadline)
        co_await pause(deps.timing.session_task_poll);
    // Asked again after the loop, since the task may have finished during the last pause. It is
    // then joined normally even though the deadline has passed.
    if (!take->session_task->is_finished()) {
        take->session_task.reset();
        // Recording the failure here also makes the caller skip its wait for live finals.
        take->task_failure = StopError(Error(fmt::format("did not finish within {}", seconds_text(deps.timing.session_task_wait)),
            ErrorKind::timeout)
                .context("Transcription session task failed"));
        co_return;
    }
    // The task has finished, but the join is still a blocking call and so goes to a worker. The
    // captured pointer keeps the take alive for it.
    auto job = deps.runtime.spawn_blocking([take] { return take->session_task->join(); });
    if (!job) {
        take->task_failure = StopError(Error(job.error().message).context("Transcription session task failed"));
        co_return;
    }
    auto ended = co_await job->join();
    take->session_task.reset();
    // The result has three layers, checked from the outside in: the worker that ran the join, the
    // join of the task, and the result of the session itself. The first one that failed is
    // recorded.
    if (!ended)
        take->task_failure = StopError(Error(ended.error().text).context("Transcription session task failed"));
    else if (!*ended)
        take->task_failure = StopError(std::move(*ended).error().context("Transcription session task failed"));
    else if (!**ended)
        take->task_failure = StopError(std::move(**ended).error().context("Transcription session task failed"));
}

// The presentation's drain of the take's last paint; an error when it does not come in time.
asio::awaitable<std::optional<StopError>> drain_presentation(TerminalSettlementDeps const& deps, std::shared_ptr<streaming::ClosedTake> const& take)
{
    if (!take->event_sink)
        co_return std::nullopt;
    // The wait is looked up by session and epoch, so without a session id there is nothing to wait
    // for and the drain counts as failed.
    if (!take->session_id)
        co_return StopError(Error("presentation terminal drain has no capture identity"));
    // Shared so that the worker still has a valid wait if this frame is destroyed while it is
    // blocked.
    auto wait = std::make_shared<pipeline::PresentationWait>(take->event_sink->wait_presentation_published(*take->session_id, take->capture_epoch));
    auto limit = deps.timing.presentation_drain;
    auto job = deps.runtime.spawn_blocking([wait, limit]() -> Result<void> {
        // The validity check comes first because waiting on a future without a state is not
        // allowed. get is called only once the result is ready, so the worker blocks for the limit
        // at the longest.
        if (!wait->valid() || wait->wait_for(limit) != std::future_status::ready)
            return err(ErrorKind::timeout, "presentation terminal drain timed out");
        return wait->get();
    });
    if (!job)
        co_return StopError(Error(fmt::format("presentation drain worker failed: {}", job.error().message)));
    auto published = co_await job->join();
    if (!published)
        co_return StopError(Error(fmt::format("presentation drain worker failed: {}", published.error().text)));
    if (!*published)
        co_return StopError(std::move(*published).error());
    // Released only after a confirmed drain. On a timeout or error the sink stays with the take,
    // so the next attempt can drain it again.
    take->event_sink.reset();
    co_return std::nullopt;
}

// A failed capture: its audio rebuilt where it can be and retained under a protected lease.
asio::awaitable<StopError> settle_failed_capture(TerminalSettlementDeps const& deps, StopError& error, std::string const& session_id,
    std::pair<std::optional<std::string>, std::uint64_t> const& identity, take_truth::TakeTruth const& truth,
    streaming::TakesDir const& takes_dir)
{
    // Stays null if the id cannot be retained; recovery then refuses the take on its own identity
    // check.
    std::shared_ptr<state::retention::CaptureLease> lease;
    if (auto id = retainable_session_id(session_id))
        lease = state::retention::capture(deps.retention.config_dir, *id);
    // Done before the worker is started, so the protection holds even if the job never runs.
    if (lease)
        lease->protect_retry();
    // Moves the error out of the caller's reference. A caller must therefore put the returned
    // error in its place, as both callers do by assigning a new result.
    auto job = deps.runtime.spawn_blocking([target = deps.retention, error = std::move(error), session_id, identity, truth, lease,
                                               takes_dir]() mutable {
        auto held = std::move(lease);
        return recover_capture_stop_failure(target, std::move(error), session_id, identity, truth, held.get(), takes_dir);
    });
    if (!job)
        co_return StopError(Error(fmt::format("audio recovery worker failed: {}", job.error().message)));
    auto recovered = co_await job->join();
    if (!recovered)
        co_return StopError(Error(fmt::format("audio recovery worker failed: {}", recovered.error().text)));
    co_return std::move(*recovered);
}

asio::awaitable<void> follow_up(TerminalSettlementDeps const& deps, TerminalResult& result, std::string const& session_id,
    std::pair<std::optional<std::string>, std::uint64_t> const& identity, take_truth::TakeTruth const& truth,
    streaming::TakesDir const& takes_dir)
{
    if (result)
        co_return;
    // Refers into the result, so a change of context shows there directly. After the result is
    // reassigned this reference must not be used.
    auto& error = result.error();
    // The capture itself stopped well here and only the transcript was refused, so the audio is
    // retained as usual and the result keeps the refusal.
    if (auto const* refused = error.as_seal_refused()) {
        log::warn(log_target, "terminal transcript refused after a successful capture stop; retaining take audio session={} reason={} coverage={}",
            session_id, as_str(refused->finality.reason), coverage_text(refused->finality));
        if (!refused->audio_path) {
            log::warn(log_target, "refused take has no audio path to retain session={}", session_id);
            co_return;
        }
        auto archive = refused_take_archive(*refused);
        // The returned transcript path is stored under the session id, from where
        // take_refused_take_archive can fetch it once. With an empty id or no transcript nothing
        // is stored.
        auto archived = co_await retain_session_audio(deps.runtime, deps.retention, session_id, *refused->audio_path, std::move(archive), truth);
        if (!session_id.empty() && archived)
            store_refused_take_archive(session_id, *archived);
        co_return;
    }
    // The failure is replaced by what recovery returns, which may be the same failure with added
    // context or with the path of the rebuilt audio.
    if (error.as_stop_failure()) {
        auto settled = co_await settle_failed_capture(deps, error, session_id, identity, truth, takes_dir);
        result = std::unexpected(std::move(settled));
        co_return;
    }
    error.context("Failed to stop recorder");
}

// Guards the slot below. Both functions that touch the slot take this lock first.
std::mutex refused_slot_mutex;
// Has room for one refused take. Storing another replaces it, whether or not the first was
// fetched.
std::optional<std::pair<std::string, fs::path>>& refused_slot()
{
    static std::optional<std::pair<std::string, fs::path>> slot;
    return slot;
}

} // namespace

take_truth::TakeTruth observe_take_ledger(std::optional<std::string> const& session_id, std::uint64_t capture_epoch,
    streaming::LedgerHandle const& ledger, std::optional<std::string_view> take_id)
{
    // Compared after the suffix is stripped, so "abc:stopping" agrees with "abc". An id that
    // cannot be retained gives an empty value and counts as disagreement. The evidence is then
    // returned without session or epoch, since it is unclear which take it would describe.
    if (session_id && take_id && retainable_session_id(*take_id) != *session_id) {
        log::warn(log_target, "take observer session disagreed with retention id; evidence unavailable");
        return take_truth::TakeTruth::unavailable_evidence(std::nullopt, std::nullopt);
    }
    if (!ledger) {
        log::warn(log_target, "take observer ledger handle missing; evidence unavailable");
        return take_truth::TakeTruth::unavailable_evidence(session_id, capture_epoch);
    }
    // Epoch 0 is treated as no capture, so the ledger is not asked about it.
    if (!session_id || capture_epoch == 0)
        return take_truth::TakeTruth::unavailable_evidence(session_id, capture_epoch);
    // Observed under the ledger's lock, so the evidence is one consistent view while other threads
    // may still be using it.
    return ledger->with_lock(
        [&](streaming::AcousticLedger& held) { return take_truth::TakeTruth::observe_ledger(held, *session_id, capture_epoch); });
}

StopError recover_capture_stop_failure(RetentionTarget const& target, StopError error, std::string_view session_id,
    std::pair<std::optional<std::string>, std::uint64_t> const& identity, take_truth::TakeTruth const& truth,
    state::retention::CaptureLease* lease, streaming::TakesDir const& takes_dir)
{
    // Points into the local error, so that error must stay in place while the pointer is used.
    // Other kinds of error are handed back unchanged.
    auto* failure = std::get_if<streaming::CaptureStopFailure>(&error.value);
    if (!failure)
        return error;
    auto const id = retainable_session_id(session_id);
    // The id to retain under, the id in the failure and the captured identity must all be the
    // same, and the epochs must match. Otherwise audio of one take could be filed under another,
    // so nothing is rebuilt or retained.
    if (!id || failure->session_id != *id || identity.first != *id || identity.second != failure->capture_epoch) {
        error.context("capture recovery refused: session/epoch identity mismatch");
        return error;
    }
    std::optional<audio::RecoveredCaptureArchive> recovered;
    std::optional<fs::path> audio = failure->audio_path;
    // Only an archive error offers a rebuild. With another cause, or none, the path already in the
    // failure is used as it is.
    if (auto const* archive_error = failure->cause ? failure->cause->as_archive_error() : nullptr) {
        Result<audio::RecoveredCaptureArchive> rebuilt = err("no takes directory");
        // A caller that supplies a directory source has the archive rebuilt there, and a failure
        // to get that directory counts as a failed rebuild. Without one, the archive error picks
        // the place itself.
        if (takes_dir) {
            auto dir = takes_dir();
            rebuilt = dir ? archive_error->recover_complete_archive_in(*dir) : std::unexpected(std::move(dir.error()));
        } else {
            rebuilt = archive_error->recover_complete_archive();
        }
        if (!rebuilt) {
            error.context(fmt::format("CRITICAL: complete audio recovery failed: {}", rebuilt.error()));
            return error;
        }
        recovered = std::move(*rebuilt);
        audio = recovered->path;
    }
    // Without a path there is nothing to retain, so the failure goes back as it came.
    if (!audio)
        return error;
    // The capture failed, so no committed text can be vouched for. The archive gets the reason
    // instead of a transcript.
    auto retained = retain_owned_session_audio(target, *id, *audio,
        state::SessionTranscriptArchive::no_speech_because("capture processing failed; committed text unavailable"), truth, lease);
    // The new error carries both texts, because returning only the retention failure would lose
    // why the take failed in the first place.
    if (!retained)
        return StopError(Error(fmt::format("CRITICAL: recovery retention failed for {}: {}; original processing error: {}", *id,
            retained.error(), error.to_string())));
    // Acknowledged only after retention has succeeded. If retention fails, the function has
    // already returned and the rebuilt archive is left unacknowledged.
    if (recovered) {
        auto const* archive_error = failure->cause->as_archive_error();
        if (auto acknowledged = archive_error->acknowledge_recovery(*recovered); !acknowledged) {
            error.context(fmt::format("recovered archive ownership refused: {}", acknowledged.error()));
            return error;
        }
        // From here on the failure names the rebuilt file in place of the path it carried before.
        failure->audio_path = recovered->path;
        error.context(recovered->to_string());
    }
    return error;
}

// Returns true if the caller may deliver this take and remembers its id. No lock is taken, so the
// caller has to guard the slot. A take without an id, or with an empty one, is let through and
// leaves the slot as it was.
bool claim_take_delivery(std::optional<std::string>& slot, std::optional<std::string_view> session_id)
{
    if (!session_id)
        return true;
    std::string_view id = trim(*session_id);
    // Strips every trailing suffix, unlike retainable_session_id, which strips one.
    // "abc:stopping:stopping" and "abc" therefore claim the same delivery.
    while (id.ends_with(":stopping"))
        id.remove_suffix(std::string_view(":stopping").size());
    if (id.empty())
        return true;
    // Compares with the last claimed id only. The order A, A, B refuses the second A, while A, B,
    // A lets all three through.
    if (slot == id)
        return false;
    slot = std::string(id);
    return true;
}

state::SessionTranscriptArchive refused_take_archive(streaming::TerminalSealRefused const& refusal)
{
    // Committed text is kept even though its coverage was refused. If it is blank, the reason for
    // the refusal is archived in its place.
    if (!is_blank(refusal.committed_text))
        return state::SessionTranscriptArchive::from_committed(refusal.committed_text);
    return state::SessionTranscriptArchive::no_speech_because(std::string(as_str(refusal.finality.reason)));
}

void store_refused_take_archive(std::string session_id, fs::path transcript)
{
    std::lock_guard lock(refused_slot_mutex);
    refused_slot() = std::pair { std::move(session_id), std::move(transcript) };
}

// Hands the path out once and empties the slot. Asking with another session id returns nothing and
// leaves the stored path for its owner.
std::optional<fs::path> take_refused_take_archive(std::string_view session_id)
{
    std::lock_guard lock(refused_slot_mutex);
    auto& slot = refused_slot();
    if (!slot || slot->first != session_id)
        return std::nullopt;
    auto path = std::move(slot->second);
    slot.reset();
    return path;
}

// Returns true as soon as one reason does not start with an accounted prefix. An empty list gives
// false; an empty string in the list gives true, as it matches no prefix.
bool requires_terminal_accounting(std::vector<std::string> const& word_reasons)
{
    constexpr std::string_view accounted[] = { "covered_by_committed occurrence=", "relabeled_in_place occurrence=",
        "reshaped_in_place occurrence=" };
    auto const is_accounted = [&](std::string_view reason) {
        for (auto prefix : accounted)
            if (reason.starts_with(prefix))
                return true;
        return false;
    };
    // One entry may hold several reasons joined by "; ". For "relabeled_in_place occurrence=1;
    // dropped" the first part is accounted for, the second is not, and the answer is true.
    for (auto const& reasons : word_reasons) {
        std::string_view rest = reasons;
        for (;;) {
            auto cut = rest.find("; ");
            // When no separator is left, cut is npos and substr yields the whole remainder, so the
            // last reason is checked as well before the loop ends.
            if (!is_accounted(rest.substr(0, cut)))
                return true;
            if (cut == std::string_view::npos)
                break;
            rest.remove_prefix(cut + 2);
        }
    }
    return false;
}

asio::awaitable<ClosedTakeTerminal> try_stop_closed_take_for_terminal(TerminalSettlementDeps const& deps, streaming::ClosedTake closed,
    std::optional<std::string> take_id)
{
    // Shared with the blocking jobs, which may outlive this frame if it is destroyed.
    auto take = std::make_shared<streaming::ClosedTake>(std::move(closed));
    // Read before the steps below release parts of the take; both are needed again after the
    // classification.
    auto const identity = take->capture_identity();
    auto const ledger = take->acoustic_ledger_handle();

    auto prepare = deps.runtime.spawn_blocking([take] {
        take->prepare_terminal_audio();
        take->lifecycle_handle.reset();
        return true;
    });
    // A failed preparation is recorded, not returned, so the session task and the presentation are
    // still waited for and the classification sees the failure.
    if (!prepare)
        take->task_failure = StopError(Error(fmt::format("take archive worker failed: {}", prepare.error().message)));
    else if (auto prepared = co_await prepare->join(); !prepared)
        take->task_failure = StopError(Error(fmt::format("take archive worker failed: {}", prepared.error().text)));
    co_await await_session_task(deps, take);

    bool finals_admitted = false;
    // After a session task that was let go the finals can no longer come; the
    // task's failure decides the take then.
    if (take->direct_completion_mode && !take->task_failure) {
        auto wait = deps.runtime.spawn_blocking([take] { return take->wait_live_finals_admitted(); });
        // If the worker cannot start or fails, the finals count as not admitted.
        if (wait) {
            auto finals = co_await wait->join();
            finals_admitted = finals && *finals;
        }
    }
    auto drain_error = co_await drain_presentation(deps, take);
    // Read after the session task has ended or been let go, so that text it added while finishing
    // is included.
    std::string const text = take->transcript_buffer ? take->transcript_buffer->read() : std::string();
    TerminalResult result = streaming::classify_closed_take(*take, text, drain_error, finals_admitted);

    std::optional<std::string_view> observed_id;
    // The view points into take_id, which lives in this frame until the take is observed.
    if (take_id)
        observed_id = *take_id;
    auto truth = observe_take_ledger(identity.first, identity.second, ledger, observed_id);
    // Taken before the take may be moved into the return value.
    auto audio = audio_path_of(*take);
    // An unsettled take goes back to the caller whole, together with its provisional result.
    // Nothing is retained or recovered on this path, so a later attempt does not repeat that work.
    if (!take->is_settled())
        co_return ClosedTakeTerminal { std::move(result), std::move(truth), std::move(*take), std::move(audio) };

    // The given take id wins over the captured one. With neither the id is empty, which retention
    // refuses.
    auto const session_id = take_id ? *take_id : identity.first.value_or("");
    co_await follow_up(deps, result, session_id, identity, truth, take->takes_dir);
    // The empty third field tells the caller that the take is settled and needs no further
    // attempt.
    co_return ClosedTakeTerminal { std::move(result), std::move(truth), std::nullopt, std::move(audio) };
}

asio::awaitable<void> settle_detached_take(TerminalSettlementDeps deps, streaming::ClosedTake take, std::optional<std::string> take_id,
    std::shared_ptr<state::retention::CaptureLease> lease, DetachedTakeEnd end)
{
    auto const started = Clock::now();
    // Read now because the take is moved into the first attempt just below.
    auto const identity = take.capture_identity();
    auto const session_id = take_id ? *take_id : identity.first.value_or("");
    auto stop = co_await try_stop_closed_take_for_terminal(deps, std::move(take), take_id);
    bool noted = false;
    // Each round moves the take out of the last answer and into the next attempt, so there is one
    // owner at a time. The log line is written once, not per round.
    while (stop.unsettled) {
        if (!noted) {
            log::info(log_target, "closed take publication pending; original owner retained for retry session_id={}", session_id);
            noted = true;
        }
        co_await pause(deps.timing.retry_interval);
        stop = co_await try_stop_closed_take_for_terminal(deps, std::move(*stop.unsettled), take_id);
        // The limit counts from before the first attempt and is checked only after a retry. With a
        // limit of 60 s, a take still unsettled at 59 s gets another attempt, while one still
        // unsettled at 61 s is settled as failed.
        if (!stop.unsettled || Clock::now() - started < deps.timing.retry_limit)
            continue;
        // Settled as failed: what the take still holds is let go, its audio kept.
        auto& held = *stop.unsettled;
        held.event_sink.reset();
        held.session_task.reset();
        // Built from the identity read at the start, so the match of session and epoch in the
        // recovery step can succeed. The audio path is the one the last attempt reported.
        streaming::CaptureStopFailure failure;
        failure.session_id = identity.first;
        failure.capture_epoch = identity.second;
        failure.audio_path = stop.audio_path;
        failure.cause = streaming::share(StopError(Error(fmt::format("closed take publication did not settle within {}",
            seconds_text(deps.timing.retry_limit)), ErrorKind::timeout)));
        // Copied out first, because the next step destroys the take that held refers to. That
        // reset is also what ends the loop.
        auto takes_dir = held.takes_dir;
        stop.unsettled.reset();
        StopError error(std::move(failure));
        auto settled = co_await settle_failed_capture(deps, error, session_id, identity, stop.truth, takes_dir);
        stop.result = std::unexpected(std::move(settled));
    }

    auto reason = presentation::TranscriptSessionEndReason::Completed;
    if (!stop.result) {
        // The audio of a refused or failed take has already been dealt with while settling, so
        // these branches only choose the reason to report.
        if (stop.result.error().as_seal_refused()) {
            reason = presentation::TranscriptSessionEndReason::CoverageRefused;
        } else {
            log::warn(log_target, "retired take terminal drain failed session={} error={}", session_id, stop.result.error().to_string());
            reason = presentation::TranscriptSessionEndReason::TranscriptionFailed;
        }
    } else if (stop.audio_path) {
        // A successful take is retained here and not in the attempt itself, under the lease handed
        // in by the caller. A success without an audio path has nothing to retain.
        auto archive = state::SessionTranscriptArchive::from_committed(*stop.result);
        (void)co_await retain_session_audio_with_lease(deps.runtime, deps.retention, lease, session_id, *stop.audio_path, std::move(archive),
            stop.truth);
    }
    bool retained = false;
    if (auto id = retainable_session_id(session_id))
        if (auto path = session_audio_path(deps.retention.config_dir, *id))
            retained = fs::is_regular_file(fs::symlink_status(*path));
    if (end)
        end(reason, retained);
    // Let go only after the end callback has returned, so this holder of the lease stays alive
    // while the callback runs.
    lease.reset();
}

runtime::RuntimeResult<runtime::Task<void>> spawn_detached_settlement(TerminalSettlementDeps deps, streaming::ClosedTake take,
    std::optional<std::string> take_id, std::shared_ptr<state::retention::CaptureLease> lease, DetachedTakeEnd end)
{
    // Copied out before deps is moved into the coroutine, since the spawn itself still needs it.
    // The coroutine takes its arguments by value and so does not rely on the caller's objects.
    auto runtime = deps.runtime;
    return runtime.spawn(settle_detached_take(std::move(deps), std::move(take), std::move(take_id), std::move(lease), std::move(end)));
}

} // namespace palavo::controller
