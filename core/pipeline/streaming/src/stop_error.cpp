/*
 * Builds, copies and prints the errors that stopping a recording can end in. to_string gives a
 * readable sentence and debug_string a dump of the fields, in which missing values appear as None.
 * A CaptureStopFailure holds its cause and task failure as shared constant StopErrors, so failures
 * can nest; stop_failure builds such a node and copy_stop_error duplicates the whole tree.
 */
#include <palavo/streaming/stop_error.h>

#include <fmt/format.h>

namespace palavo::streaming {

namespace {

std::string path_text(fs::path const& path) { return path.string(); }

std::string optional_debug(std::optional<std::string> const& text)
{
    return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

std::string optional_path_debug(std::optional<fs::path> const& path)
{
    return path ? fmt::format("Some({:?})", path->string()) : std::string("None");
}

std::string cause_text(std::shared_ptr<StopError const> const& error)
{
    return error ? error->to_string() : std::string("unknown cause");
}

} // namespace

std::string CaptureStopFailure::to_string() const
{
    std::string out = fmt::format("capture processing failed: {}", cause_text(cause));
    // The text says in either case whether a WAV was kept, so the reader knows if the audio can
    // still be found.
    if (audio_path)
        out += fmt::format("; source WAV retained at {}", path_text(*audio_path));
    else
        out += "; no finalized WAV receipt";
    if (task_failure)
        out += fmt::format("; transcription task also failed: {}", task_failure->to_string());
    return out;
}

std::string CaptureStopFailure::debug_string() const
{
    // The nested errors are put in as their quoted to_string text, not as dumps of their own.
    return fmt::format("CaptureStopFailure {{ session_id: {}, capture_epoch: {}, audio_path: {}, cause: {:?}, task_failure: {} }}",
        optional_debug(session_id), capture_epoch, optional_path_debug(audio_path), cause_text(cause),
        task_failure ? fmt::format("Some({:?})", task_failure->to_string()) : std::string("None"));
}

std::string TerminalSealRefused::to_string() const
{
    std::string out = fmt::format("terminal transcript refused: {}", as_str(finality.reason));
    if (finality.coverage) {
        auto const& c = *finality.coverage;
        out += fmt::format(" ({}/{} samples covered; measured max gap {}; threshold {})", c.covered_samples,
            c.speech_samples, c.max_uncovered_samples, c.incomplete_threshold_samples);
    }
    return out;
}

std::string TerminalSealRefused::debug_string() const
{
    return fmt::format("TerminalSealRefused {{ finality: TerminalFinalityRefusal {{ session_id: {:?}, capture_epoch: {}, reason: {} }}, audio_path: {}, committed_text: {:?} }}",
        finality.session_id, finality.capture_epoch, as_str(finality.reason), optional_path_debug(audio_path), committed_text);
}

StopError StopError::from(audio::TakeArchiveFailure failure)
{
    // The failure is either a plain Error or a CaptureArchiveError, and keeping the second one
    // typed lets copy_stop_error recognise it later through as_archive_error.
    if (auto* plain = std::get_if<Error>(&failure))
        return StopError(std::move(*plain));
    return StopError(std::get<audio::CaptureArchiveError>(std::move(failure)));
}

StopError& StopError::context(std::string message)
{
    // A plain Error carries its own context. For the other kinds the newest message goes to the
    // front, so adding "a" and then "b" prints "b: a: " before the inner text.
    if (auto* plain = std::get_if<Error>(&value))
        plain->context(std::move(message));
    else
        contexts.insert(contexts.begin(), std::move(message));
    return *this;
}

std::string StopError::to_string() const
{
    std::string out;
    for (auto const& message : contexts) {
        out += message;
        out += ": ";
    }
    std::visit([&](auto const& inner) { out += inner.to_string(); }, value);
    return out;
}

std::shared_ptr<StopError const> share(StopError error) { return std::make_shared<StopError const>(std::move(error)); }

CaptureStopFailure stop_failure(std::optional<std::string> session_id, std::uint64_t epoch, std::optional<fs::path> path,
    StopError cause, std::optional<StopError> task_failure)
{
    CaptureStopFailure failure;
    failure.session_id = std::move(session_id);
    failure.capture_epoch = epoch;
    failure.audio_path = std::move(path);
    failure.cause = share(std::move(cause));
    if (task_failure)
        failure.task_failure = share(std::move(*task_failure));
    return failure;
}

// Archive errors and stop failures keep their type and their contexts. Any other kind is flattened
// into a plain Error made from its printed text, so the copy can no longer be told apart by type.
StopError copy_stop_error(StopError const& error)
{
    if (auto const* archive = error.as_archive_error()) {
        StopError copy(*archive);
        copy.contexts = error.contexts;
        return copy;
    }
    if (auto const* failure = error.as_stop_failure()) {
        CaptureStopFailure copy;
        copy.session_id = failure->session_id;
        copy.capture_epoch = failure->capture_epoch;
        copy.audio_path = failure->audio_path;
        // Nested errors are copied in turn, so the copy shares none of them with the original. A
        // null cause stays null and prints as "unknown cause".
        copy.cause = failure->cause ? share(copy_stop_error(*failure->cause)) : nullptr;
        copy.task_failure = failure->task_failure ? share(copy_stop_error(*failure->task_failure)) : nullptr;
        StopError out(std::move(copy));
        out.contexts = error.contexts;
        return out;
    }
    // to_string has already put the contexts into the text; copying them as well would print them
    // twice.
    return StopError(Error(error.to_string()));
}

} // namespace palavo::streaming
