/*
 * Turns the archives of a closed take into one outcome: a WAV path, nothing, or a StopError. The
 * take's own archive is settled first, and only an owned path lets the auxiliary archive be
 * deleted. ClosedTake does this in a spawned task which it joins, stores the result, and sends it
 * to the live session before waiting for the finals to be admitted. ClosedChannel::finish settles
 * on the calling thread instead, and there a failed auxiliary archive is only logged. Archives are
 * moved out of their optionals, which are then emptied so that none is settled twice.
 */
#include <palavo/streaming/closed_take.h>

#include <system_error>
#include <thread>

#include <palavo/base/log.h>
#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::streaming {

namespace {

constexpr std::string_view log_target = "palavo::audio";

std::optional<fs::path> wav_path_of(ArchiveResult const& result)
{
    // A failed result and a success without a file both come out as no path, so callers can't tell
    // them apart from this value.
    if (result)
        return *result;
    return std::nullopt;
}

Result<audio::RecoveredCaptureArchive> recover_archive(audio::CaptureArchiveError const& archive_error, TakesDir const& takes_dir)
{
    // takes_dir is an optional callable. It is asked for a directory only once a recovery is
    // needed, and its own error is returned before any recovery is tried.
    if (takes_dir) {
        auto dir = TRY(takes_dir());
        return archive_error.recover_complete_archive_in(dir);
    }
    return archive_error.recover_complete_archive();
}

// The take's own archive. When it could not hold the whole take (its queue
// refused chunks faster input brought, its disk filled) its error still
// carries every sample: the take is rebuilt from it, as a failed spill is,
// instead of being reported lost. A rebuild that fails leaves the error, and
// with it the samples, as it was.
std::expected<audio::ArchivedPcm, StopError> settle_take_archive(audio::TakeArchive archive, std::uint64_t captured, TakesDir const& takes_dir)
{
    auto finalized = audio::finalize_take_archive(std::move(archive), captured);
    if (finalized)
        return std::move(*finalized);
    // archive_error points into finalized, so finalized must stay alive and unmoved for the rest
    // of the function. The move below is reached only when the pointer is null.
    auto const* archive_error = std::get_if<audio::CaptureArchiveError>(&finalized.error());
    if (!archive_error)
        return std::unexpected(StopError::from(std::move(finalized).error()));
    auto recovered = recover_archive(*archive_error, takes_dir);
    if (!recovered) {
        log::warn(log_target, "take archive could not be rebuilt; its pieces stay with the error: {}; recovery: {}", archive_error->to_string(),
            recovered.error());
        return std::unexpected(StopError(*archive_error));
    }
    // The error is told of the rebuilt file only after the rebuild succeeded. A refused
    // acknowledgement fails the whole settling, even though a rebuilt file exists.
    if (auto ack = archive_error->acknowledge_recovery(*recovered); !ack)
        return std::unexpected(StopError(std::move(ack).error()));
    log::warn(log_target, "take archive rebuilt from its pieces: path={} samples={} ({})", recovered->path.string(), archive_error->captured,
        archive_error->message);
    return audio::ArchivedPcm { recovered->path, archive_error->captured };
}

} // namespace

void discard_auxiliary_archive(fs::path const& path)
{
    std::error_code ec;
    // fs::remove returns false with a clear error code when there was no file, hence the separate
    // wording in the log. A failure here never reaches the caller.
    if (!fs::remove(path, ec) || ec) {
        log::warn(log_target, "auxiliary physical archive could not be discarded: path={} error={}", path.string(),
            ec ? ec.message() : std::string("file not found"));
        return;
    }
    log::info(log_target, "auxiliary physical archive discarded beside an exact owned archive: path={}", path.string());
}

void settle_auxiliary_physical_archive(audio::ClosedCaptureArchive auxiliary, bool exact_owned_archive_exists)
{
    // Finalising comes first even for an archive about to be deleted, because its path is known
    // only from the finalised result.
    auto finalized = std::move(auxiliary).finalize();
    if (!finalized) {
        log::warn(log_target, "auxiliary physical archive failed; its source stays as evidence: {}", finalized.error().to_string());
        return;
    }
    if (exact_owned_archive_exists) {
        discard_auxiliary_archive(finalized->path);
        return;
    }
    log::warn(log_target, "auxiliary physical archive kept: no exact owned archive: path={} samples={}", finalized->path.string(),
        finalized->samples);
}

ArchiveResult finalize_closed_take_archives(std::optional<audio::TakeArchive> take_archive,
    std::optional<audio::ClosedCaptureArchive> auxiliary, std::uint64_t take_captured,
    std::optional<ArchiveResult> kept, TakesDir const& takes_dir)
{
    // An archive handed in takes precedence over a kept result, which is used only without one.
    // With neither, the outcome is a success that holds no path.
    ArchiveResult owned = std::optional<fs::path> {};
    if (take_archive) {
        auto settled = settle_take_archive(std::move(*take_archive), take_captured, takes_dir);
        if (settled)
            owned = std::optional<fs::path>(settled->path);
        else
            owned = std::unexpected(std::move(settled).error());
    } else if (kept) {
        owned = std::move(*kept);
    }
    if (!auxiliary)
        return owned;

    // The outer check is for an error, the inner one for a path. A success without a path goes on
    // below, so the auxiliary archive is then kept rather than deleted.
    if (owned && owned->has_value()) {
        auto aux = std::move(*auxiliary).finalize();
        if (aux)
            discard_auxiliary_archive(aux->path);
        else
            log::warn(log_target, "auxiliary physical archive failed beside an exact take WAV; its source stays: path={} error={}",
                aux.error().source ? aux.error().source->string() : std::string("none"), aux.error().to_string());
        return owned;
    }

    auto aux = std::move(*auxiliary).finalize();
    if (aux) {
        log::warn(log_target, "auxiliary physical archive kept: no exact take WAV: path={} samples={}", aux->path.string(), aux->samples);
        return owned;
    }
    auto const& archive_error = aux.error();
    // With no owned file the auxiliary audio matters, so it gets a rebuild attempt, unlike in the
    // branch above. If it succeeds, owned is still returned as it was: the recovered path is only
    // logged.
    auto recovered = recover_archive(archive_error, takes_dir);
    if (recovered) {
        if (auto ack = archive_error.acknowledge_recovery(*recovered); !ack)
            return std::unexpected(StopError(std::move(ack).error()));
        log::warn(log_target, "auxiliary physical archive recovered separately from owned take: path={}", recovered->path.string());
        return owned;
    }
    // The owned error, if there is one, stays the primary cause; otherwise the failed recovery
    // becomes it. Moving the error out leaves owned in its error state, so wav_path_of can still
    // be asked below and yields no path.
    StopError cause = owned ? StopError(Error(fmt::format("auxiliary physical archive recovery failed: {}", recovered.error())))
                            : std::move(owned).error();
    return std::unexpected(StopError(stop_failure(std::nullopt, 0, wav_path_of(owned), std::move(cause), StopError(archive_error))));
}

void ClosedTake::prepare_terminal_audio()
{
    // A job that is already running is joined below, not replaced. std::exchange is needed because
    // a moved-from optional still counts as engaged, which would start a second job and keep
    // is_settled false.
    if (!archive_job && (take_archive || auxiliary_archive)) {
        auto owned = std::exchange(take_archive, std::nullopt);
        auto auxiliary = std::exchange(auxiliary_archive, std::nullopt);
        std::uint64_t const captured = take_captured ? take_captured->load() : 0;
        auto kept = std::exchange(archive_result, std::nullopt);
        auto dir = takes_dir;
        // The job owns everything it finalises.
        auto parts = std::make_shared<std::tuple<std::optional<audio::TakeArchive>, std::optional<audio::ClosedCaptureArchive>,
            std::optional<ArchiveResult>>>(std::move(owned), std::move(auxiliary), std::move(kept));
        // The callable holds copies of the count and the directory source and shares the tuple, so
        // the worker does not touch this ClosedTake.
        archive_job = Task<ArchiveResult>::spawn("take-archive", [parts, captured, dir]() {
            auto& [o, a, k] = *parts;
            return finalize_closed_take_archives(std::move(o), std::move(a), captured, std::move(k), dir);
        });
    }
    if (archive_job) {
        // There are two layers of failure: joined fails when the worker itself did, while an
        // archive failure sits inside the joined value.
        auto joined = archive_job->join();
        archive_job.reset();
        if (joined)
            archive_result = std::move(*joined);
        else
            archive_result = std::unexpected(StopError(Error(fmt::format("take archive worker failed: {}", joined.error()))));
    }
    if (!finalized_archive_sender)
        return;
    auto sender = std::move(finalized_archive_sender);
    ArchiveResult const outcome = archive_result ? *archive_result : ArchiveResult(std::optional<fs::path> {});
    std::optional<fs::path> path;
    if (outcome) {
        path = *outcome;
    } else if (auto const* failure = outcome.error().as_stop_failure(); failure && failure->audio_path) {
        // A stop failure may still name a usable file. That path is then sent as a finalised
        // archive, although archive_result keeps the error.
        path = failure->audio_path;
    }
    FinalizedArchiveResult message = std::unexpected(std::string("capture finalized without a WAV archive"));
    if (path) {
        message = FinalizedPcmArchive { session_id.value_or(""), *path, capture_epoch, take_captured ? take_captured->load() : 0, sample_rate };
    } else if (!outcome) {
        message = std::unexpected(fmt::format("capture archive finalization failed: {}", outcome.error().to_string()));
    }
    // A live session that has ended no longer listens.
    (void)sender->send(std::move(message));
}

bool ClosedTake::wait_live_finals_admitted()
{
    // The value 2 means not decided yet. 1 (admitted) and 0 (not admitted) are remembered answers,
    // returned without touching the archives or the receiver.
    if (direct_completion_mode && direct_completion != 2)
        return direct_completion == 1;
    // The archive outcome goes out before this thread blocks on the receiver, so the wait can't
    // hold that message back.
    prepare_terminal_audio();
    if (!live_finals_receiver)
        return false;
    // The receiver can be read once, so outside direct mode a second call finds none and returns
    // false.
    auto receiver = std::move(*live_finals_receiver);
    live_finals_receiver.reset();
    bool admitted = false;
    try {
        receiver.get();
        admitted = true;
    } catch (std::future_error const&) {
        // A promise dropped without a value ends here as not admitted. Any other exception stored
        // in it passes to the caller and leaves direct_completion unchanged.
        admitted = false;
    }
    if (direct_completion_mode)
        direct_completion = admitted ? 1 : 0;
    return admitted;
}

bool ClosedTake::is_settled() const
{
    // This tells whether work or handles remain, not whether archiving succeeded: archive_result
    // is not looked at.
    return !take_archive && !auxiliary_archive && !archive_job && !session_task && !event_sink;
}

std::expected<std::optional<audio::ArchivedPcm>, StopError> ClosedChannel::finish() &&
{
    std::expected<std::optional<audio::ArchivedPcm>, StopError> owned = std::optional<audio::ArchivedPcm> {};
    if (take_archive) {
        // The count has to be read before the archive is moved into the settling call.
        std::uint64_t const captured = take_archive->captured_samples();
        auto settled = settle_take_archive(std::move(*take_archive), captured, takes_dir);
        take_archive.reset();
        if (settled)
            owned = std::optional<audio::ArchivedPcm>(std::move(*settled));
        else
            owned = std::unexpected(std::move(settled).error());
    }
    if (auxiliary_archive) {
        auto auxiliary = std::move(*auxiliary_archive);
        auxiliary_archive.reset();
        // If the own archive failed or was absent, the flag is false and the auxiliary file stays
        // on disk.
        settle_auxiliary_physical_archive(std::move(auxiliary), owned && owned->has_value());
    }
    return owned;
}

} // namespace palavo::streaming
