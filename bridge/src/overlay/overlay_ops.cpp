/*
 * Carries out the overlay's text delivery, document revisions, version listing and history reads.
 * Paste, defer and copy obtain the controller through ensure_shared_controller, while the
 * revision, navigation and formatting calls use current_controller and fail when there is none.
 * Commits end in one to_pl overload, which turns the library result into the shell's record and
 * adds the session's archive refusal. Rereading an archived document and reading the history run
 * on the blocking pool, so the awaiting coroutine is suspended meanwhile.
 */
#include "overlay/overlay_ops.h"

#include <fmt/format.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/controller/overlay_actions.h>
#include <palavo/controller/overlay_documents.h>
#include <palavo/presentation/document_history.h>

#include "frame/blocking_pool.h"

namespace palavo::bridge::overlay {

// The runtime is looked up first because ensure_controller needs a reference to it; without one
// the caller gets an error and no controller is requested. Callers receive a PlResult and must
// test it before dereferencing.
boost::asio::awaitable<PlResult<ControllerPtr>> ensure_shared_controller()
{
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::recording("no asynchronous runtime"));
    co_return ensure_controller(*shared_controller(), *runtime);
}

namespace {

PlError recording(std::string text) { return PlError::recording(std::move(text)); }

// The success value is already the shell's type, so only the error changes form.
PlResult<PlPasteResult> to_pl(Result<PlPasteResult> result)
{
    if (!result)
        return std::unexpected(recording(result.error().to_string()));
    return std::move(*result);
}

// Shared ending of the edit, retranscription, navigation and formatter commits. A failed commit
// returns before the controller is asked anything.
PlResult<PlUserRevisionResult> to_pl(controller::RecordingController& controller, Result<presentation::UserRevisionCommit> commit)
{
    if (!commit)
        return std::unexpected(recording(commit.error().to_string()));
    // Asked after the commit and for the session the commit names, so the record describes the
    // document as it now stands. The refusal accompanies a successful commit and does not turn it
    // into an error.
    auto refusal = controller.live_archive_refusal(commit->session_id);
    return PlUserRevisionResult { commit->session_id, commit->source_revision, commit->revision, std::move(commit->committed_text),
        std::move(commit->receipt.receipt_id), refusal };
}

// The step number is not stored in the version itself; the caller supplies its position in the
// timeline.
PlDocumentVersion to_pl(std::size_t step, presentation::DocumentVersionStep const& version)
{
    return PlDocumentVersion { step, version.provenance, version.detail, version.rendered_text, version.emitted_at, version.receipt_id };
}

} // namespace

boost::asio::awaitable<PlResult<PlPasteResult>> paste_text(std::string text)
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(controller.error());
    // The library call is awaited first and its result translated afterwards, so a refused paste
    // reaches the shell as a recording error.
    co_return to_pl(co_await controller::paste_text_from_overlay(*controller, std::move(text)));
}

boost::asio::awaitable<PlResult<PlPasteResult>> defer_text(std::string text)
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(controller.error());
    // The first dereference opens the PlResult and the second the pointer. This call is
    // synchronous, so it can take a reference while the local pointer keeps the controller alive.
    co_return to_pl(controller::defer_text_from_overlay(**controller, text));
}

boost::asio::awaitable<PlResult<void>> copy_text_tagged(std::string text)
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(controller.error());
    auto copied = controller::copy_text_from_overlay(**controller, text);
    // The shell shows this line as is; the cause is in the controller's log.
    if (!copied)
        co_return std::unexpected(recording(copied.error().message()));
    co_return PlResult<void> {};
}

// Looks only at a controller that already exists, since a question about the paste target is no
// reason to create one. No controller and no latched app both give an empty optional.
std::optional<std::string> paste_target_app_name()
{
    auto controller = current_controller();
    if (!controller)
        return std::nullopt;
    // Taken once, so the test and the trimming below work on the same reading.
    auto latched = controller->trigger_app.get();
    if (!latched)
        return std::nullopt;
    return trimmed_non_empty(*latched);
}

boost::asio::awaitable<PlResult<PlUserRevisionResult>> commit_revision(RevisionKind kind, std::string session_id,
    std::uint64_t source_revision, std::string rendered_text)
{
    // This one flag picks the error text, the provenance and the controller call, so the three
    // agree. Any kind other than UserEdit is handled as a retranscription.
    auto const edit = kind == RevisionKind::UserEdit;
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(
            recording(edit ? "no recording controller for transcript revision" : "no recording controller for retranscription revision"));
    // session_id and rendered_text are moved into the request and must not be used after this
    // line.
    presentation::DocumentEditRequest request { std::move(session_id), std::move(rendered_text), source_revision,
        edit ? presentation::DocumentRevisionProvenance::UserEdit : presentation::DocumentRevisionProvenance::Retranscribe };
    // Only the chosen branch is evaluated, so the request is moved from once. The controller is
    // passed without a move because it is needed again for the result.
    auto commit = edit ? co_await controller::apply_user_revision_from_overlay(controller, std::move(request))
                       : co_await controller::apply_retranscription_revision_from_overlay(controller, std::move(request));
    // Logged before to_pl consumes the commit. A refused user edit is not logged here and is
    // reported through the returned error alone.
    if (!commit && !edit)
        log::warn("palavo::documents", "retranscription revision refused refusal={}", commit.error().to_string());
    co_return to_pl(*controller, std::move(commit));
}

boost::asio::awaitable<PlResult<PlUserRevisionResult>> navigate_document_version(std::string session_id, std::uint64_t source_revision,
    std::uint64_t step)
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("no recording controller for transcript navigation"));
    auto commit = co_await controller::navigate_document_from_overlay(controller, std::move(session_id), source_revision, step);
    co_return to_pl(*controller, std::move(commit));
}

// Needs no controller, so the exports can reject an unknown level before a task starts. A missing
// level succeeds with an empty policy, while a present but unparsable one is an error.
LevelArg parse_level(std::optional<std::string> const& level)
{
    if (!level)
        return std::optional<config::FormattingPolicy> {};
    auto parsed = config::formatting_policy::parse(*level);
    if (!parsed)
        return std::unexpected(recording(parsed.error().to_string()));
    return std::optional<config::FormattingPolicy> { *parsed };
}

boost::asio::awaitable<PlResult<PlUserRevisionResult>> commit_formatter_revision(std::string session_id, std::uint64_t source_revision,
    std::optional<config::FormattingPolicy> level)
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("no recording controller for formatter revision"));
    // An empty level is handed on as such, leaving the choice of policy to the controller.
    auto commit = co_await controller::apply_formatter_revision_from_overlay(controller, std::move(session_id), source_revision, level);
    co_return to_pl(*controller, std::move(commit));
}

boost::asio::awaitable<PlResult<PlArchivedFormat>> format_archived_transcript(std::string archive_path, std::uint64_t source_revision,
    std::optional<config::FormattingPolicy> level)
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("no recording controller for archived transcript formatting"));
    // archive_path is not moved here because the reread below still needs it.
    auto settled = co_await controller::format_archived_transcript(controller, archive_path, source_revision, level);
    if (!settled)
        co_return std::unexpected(recording(settled.error().to_string()));
    // Starts with the outcome and no document, so the early return below already has a complete
    // answer.
    PlArchivedFormat out { settled->outcome.kind, std::nullopt };
    // The file is reread only when formatting was applied and a revision came of it; other
    // outcomes go back with an empty document.
    if (settled->outcome.kind != controller::ArchivedFormatOutcome::Kind::Applied || !settled->revision)
        co_return out;
    // Named before the await: a lambda temporary inside the co_await
    // expression was freed twice (its moved-in path with it).
    auto read = [path = std::move(archive_path)] { return PlArchivedDocument::read(path); };
    auto document = co_await on_blocking_pool("archived transcript read task failed", std::move(read));
    if (!document)
        co_return std::unexpected(std::move(document.error()));
    out.document = std::move(*document);
    co_return out;
}

PlDocumentVersions document_versions(std::string const& session_id)
{
    PlDocumentVersions out;
    auto controller = current_controller();
    if (!controller)
        return out;
    auto versions = controller::document_versions(*controller, session_id);
    // Set before the versions are tested, so a session without a timeline still reports its
    // refusal.
    out.archive_refusal = controller->live_archive_refusal(session_id);
    if (!versions)
        return out;
    out.source_revision = versions->revision;
    out.cursor = versions->timeline.cursor;
    out.versions.reserve(versions->timeline.steps.size());
    // Steps count from 0 in timeline order: three versions become steps 0, 1 and 2, in the same
    // numbering as the index used here.
    for (std::size_t step = 0; step < versions->timeline.steps.size(); ++step)
        out.versions.push_back(to_pl(step, versions->timeline.steps[step]));
    return out;
}

// Reads by session id without a controller, so history is available before recording has started.
boost::asio::awaitable<PlResult<std::vector<PlDocumentHistoryEntry>>> document_history(std::string session_id)
{
    // The closure owns the session id because it runs on the pool, apart from this coroutine's own
    // code.
    auto read = [session_id = std::move(session_id)]() -> PlResult<std::vector<PlDocumentHistoryEntry>> {
        auto entries = presentation::document_history(session_id);
        // The prefix is added inside the closure, which keeps a failed read distinct from a failed
        // pool task with its own message.
        if (!entries)
            return std::unexpected(recording(fmt::format("Transcript history unavailable: {}", entries.error().to_string())));
        return std::move(*entries);
    };
    // Named before the await, as above.
    co_return co_await on_blocking_pool("document history task failed", std::move(read));
}

} // namespace palavo::bridge::overlay
