// The exports of the overlay surface: text delivery, document revisions,
// versions and history, and the archived transcript's formatter pass.
#include <palavo/ffi.h>

#include <palavo/base/log.h>

#include "export_calls.h"
#include "frame/frame.h"
#include "hotkeys.h"
#include "overlay/agent_entries.h"
#include "overlay/overlay_ops.h"

using namespace palavo::bridge;
namespace overlay = palavo::bridge::overlay;

namespace {

// The first failure among the object and the arguments.
template<typename... Args>
std::optional<ArgFailure> first_failure(uint64_t handle, Args const&... args)
{
    // The handle is judged before the arguments, so a bad handle together with bad text reports
    // the handle. Callers have already lifted their arguments by then; only the choice of the
    // reported failure happens here.
    if (auto self = borrow<PalavoHotkeys>("self", handle); !self)
        return self.error();
    return first_failure_of(args...);
}

// A read as a task's answer, never an error.
template<typename Read>
auto answered(Read read) -> boost::asio::awaitable<PlResult<std::invoke_result_t<Read&>>>
{
    // The read runs when the task is awaited, not when the export is called. Read is a by-value
    // parameter, so the callable and its captures live in the coroutine frame until then.
    co_return read();
}

// Fixes the return kind and the converter together for exports whose answer travels as a buffer. T
// is the payload without its PlResult, and make is a factory that yields the awaitable, so no work
// is started by building the arguments.
template<typename T, typename Make>
uint64_t buffer_async(std::optional<ArgFailure> failure, Make make)
{
    return make_async<T>(ReturnKind::buffer, std::move(failure), std::move(make), [](T const& value) { return as_buffer(value); });
}

// The level argument: lifted, then parsed before any task starts.
Arg<std::optional<palavo::config::FormattingPolicy>> level_of(PalavoBuffer level)
{
    auto lifted = lift_arg<std::optional<std::string>>("level", level);
    // A buffer that cannot be lifted and a word that cannot be parsed end in the same type, so
    // callers pass one Arg to first_failure.
    if (!lifted)
        return std::unexpected(lifted.error());
    auto parsed = overlay::parse_level(*lifted);
    if (!parsed)
        return std::unexpected(ArgFailure { std::move(parsed.error()), {} });
    // An empty optional here means that no level was given, which is a valid argument and not a
    // failure.
    return *parsed;
}

// Common path of the user edit and retranscription exports; kind travels through to
// commit_revision, which picks the controller call. source_revision is a plain integer and needs
// no lifting.
uint64_t revision_async(overlay::RevisionKind kind, uint64_t handle, PalavoBuffer session_id, uint64_t source_revision,
    PalavoBuffer rendered_text)
{
    auto session = lift_string_arg("session_id", session_id);
    auto text = lift_string_arg("rendered_text", rendered_text);
    auto failure = first_failure(handle, session, text);
    // The value_or fallbacks only let the closure be built when lifting failed; the failure handed
    // over beside it carries the real outcome. The same pattern recurs in the exports below.
    return buffer_async<PlUserRevisionResult>(std::move(failure),
        [kind, session = session.value_or(""), source_revision, text = text.value_or("")] {
            // The captures are const inside this closure, so the call copies them into the
            // by-value parameters of commit_revision. The coroutine then owns its strings and does
            // not depend on the closure staying alive.
            return overlay::commit_revision(kind, session, source_revision, text);
        });
}

// Takes the level already parsed, so the export without a level and the one with a level share the
// rest. A failed level is still reported through first_failure, after the handle and the session.
uint64_t formatter_async(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision, Arg<std::optional<palavo::config::FormattingPolicy>> level)
{
    auto session = lift_string_arg("session_id", session_id);
    auto failure = first_failure(handle, session, level);
    return buffer_async<PlUserRevisionResult>(std::move(failure),
        [session = session.value_or(""), source_revision, level = level.value_or(std::nullopt)] {
            return overlay::commit_formatter_revision(session, source_revision, level);
        });
}

// The read already returns a PlResult, so it has its own coroutine; passing it through answered
// would wrap one PlResult inside another.
boost::asio::awaitable<PlResult<std::optional<PlMaxConsultationSnapshot>>> inspected()
{
    co_return overlay::inspect_selected_max_consultation();
}

} // namespace

extern "C" {

uint64_t palavo_palavohotkeys_paste_text(uint64_t handle, PalavoBuffer text)
{
    // Lifting happens before the task is made, so the closure carries its own string and not the
    // caller's PalavoBuffer.
    auto lifted = lift_string_arg("text", text);
    auto failure = first_failure(handle, lifted);
    return buffer_async<PlPasteResult>(std::move(failure), [text = lifted.value_or("")] { return overlay::paste_text(text); });
}

// Mirrors the paste export up to the operation; both answer with a PlPasteResult, so the shell can
// read the two in the same way.
uint64_t palavo_palavohotkeys_defer_text(uint64_t handle, PalavoBuffer text)
{
    auto lifted = lift_string_arg("text", text);
    auto failure = first_failure(handle, lifted);
    return buffer_async<PlPasteResult>(std::move(failure), [text = lifted.value_or("")] { return overlay::defer_text(text); });
}

uint64_t palavo_palavohotkeys_copy_text_tagged(uint64_t handle, PalavoBuffer text)
{
    auto lifted = lift_string_arg("text", text);
    auto failure = first_failure(handle, lifted);
    // There is no payload to convert, so the task tells success from failure and no_value stands
    // in for the converter.
    return make_async<void>(ReturnKind::void_, std::move(failure), [text = lifted.value_or("")] { return overlay::copy_text_tagged(text); },
        no_value<>);
}

uint64_t palavo_palavohotkeys_paste_target_app_name(uint64_t handle)
{
    auto failure = first_failure(handle);
    // The operation returns a plain optional and has no error path, so answered turns it into a
    // task. A missing name arrives as an empty optional.
    return buffer_async<std::optional<std::string>>(std::move(failure), [] { return answered(overlay::paste_target_app_name); });
}

uint64_t palavo_palavohotkeys_commit_user_revision(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision,
    PalavoBuffer rendered_text)
{
    // The kind is fixed by the export and never read from the shell, so a retranscription cannot
    // be sent in as a user edit through this entry.
    return revision_async(overlay::RevisionKind::UserEdit, handle, session_id, source_revision, rendered_text);
}

uint64_t palavo_palavohotkeys_commit_retranscribe_revision(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision,
    PalavoBuffer rendered_text)
{
    return revision_async(overlay::RevisionKind::Retranscribe, handle, session_id, source_revision, rendered_text);
}

uint64_t palavo_palavohotkeys_commit_formatter_revision(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision)
{
    // Passes an empty policy, which is also what level_of yields for a missing level, so both
    // formatter exports reach commit_formatter_revision in the same form.
    return formatter_async(handle, session_id, source_revision, std::optional<palavo::config::FormattingPolicy> {});
}

uint64_t palavo_palavohotkeys_commit_formatter_revision_at_level(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision,
    PalavoBuffer level)
{
    // The level is parsed first but reported last: a bad session_id together with an unknown level
    // yields the session_id failure.
    return formatter_async(handle, session_id, source_revision, level_of(level));
}

uint64_t palavo_palavohotkeys_navigate_document_version(uint64_t handle, PalavoBuffer session_id, uint64_t source_revision, uint64_t step)
{
    auto session = lift_string_arg("session_id", session_id);
    auto failure = first_failure(handle, session);
    // Both numbers go unchanged to the controller, which judges the requested step against the
    // document; a refusal comes back as the task's error.
    return buffer_async<PlUserRevisionResult>(std::move(failure), [session = session.value_or(""), source_revision, step] {
        return overlay::navigate_document_version(session, source_revision, step);
    });
}

uint64_t palavo_palavohotkeys_document_versions(uint64_t handle, PalavoBuffer session_id)
{
    auto session = lift_string_arg("session_id", session_id);
    auto failure = first_failure(handle, session);
    // The inner closure needs its own copy of the session, because document_versions takes a
    // reference and runs later, inside the coroutine of answered. Capturing by reference would tie
    // that read to the outer closure.
    return buffer_async<PlDocumentVersions>(std::move(failure),
        [session = session.value_or("")] { return answered([session] { return overlay::document_versions(session); }); });
}

uint64_t palavo_palavohotkeys_document_history(uint64_t handle, PalavoBuffer session_id)
{
    auto session = lift_string_arg("session_id", session_id);
    auto failure = first_failure(handle, session);
    // document_history is already a coroutine returning a PlResult, so unlike the versions export
    // it needs no answered.
    return buffer_async<std::vector<PlDocumentHistoryEntry>>(std::move(failure),
        [session = session.value_or("")] { return overlay::document_history(session); });
}

uint64_t palavo_palavohotkeys_format_archived_transcript(uint64_t handle, PalavoBuffer archive_path, uint64_t source_revision, PalavoBuffer level)
{
    auto path = lift_string_arg("archive_path", archive_path);
    auto parsed = level_of(level);
    // Failures are ranked handle, path, level, whatever order they were found in.
    auto failure = first_failure(handle, path, parsed);
    return buffer_async<PlArchivedFormat>(std::move(failure), [path = path.value_or(""), source_revision, level = parsed.value_or(std::nullopt)] {
        return overlay::format_archived_transcript(path, source_revision, level);
    });
}

uint64_t palavo_palavohotkeys_toggle_agent_channel(uint64_t handle, uint8_t digit)
{
    // The digit crosses as a plain integer, so the handle is the only thing that can fail before
    // the task exists.
    return make_async<void>(ReturnKind::void_, first_failure(handle), [digit] { return overlay::toggle_agent_channel(digit); }, no_value<>);
}

uint64_t palavo_palavohotkeys_archive_agent_channel(uint64_t handle, PalavoBuffer request)
{
    auto lifted = lift_arg<PlAgentArchiveRequest>("request", request);
    auto failure = first_failure(handle, lifted);
    // A default request fills in when lifting failed. The closure passes a copy, which
    // archive_agent_channel may then move from.
    return buffer_async<std::string>(std::move(failure),
        [value = lifted.value_or(PlAgentArchiveRequest {})] { return overlay::archive_agent_channel(value); });
}

uint64_t palavo_palavohotkeys_pending_max_tool_approvals(uint64_t handle)
{
    // No controller and no pending cards both give an empty list, never an error.
    return buffer_async<std::vector<PlToolApprovalRequest>>(first_failure(handle),
        [] { return answered(overlay::pending_max_tool_approvals); });
}

uint64_t palavo_palavohotkeys_resolve_max_tool_approval(uint64_t handle, PalavoBuffer session_id, PalavoBuffer thread_id, PalavoBuffer call_id,
    int8_t approved, int8_t remember)
{
    auto session = lift_string_arg("session_id", session_id);
    auto thread = lift_string_arg("thread_id", thread_id);
    auto call = lift_string_arg("call_id", call_id);
    // The flags arrive as int8_t and their lifting can fail, so they take part in first_failure
    // like the strings.
    auto approve = lift_bool_arg("approved", approved);
    auto keep = lift_bool_arg("remember", remember);
    auto failure = first_failure(handle, session, thread, call, approve, keep);
    return make_async<bool>(ReturnKind::i8, std::move(failure),
        [session = session.value_or(""), thread = thread.value_or(""), call = call.value_or(""), approve = approve.value_or(false),
            keep = keep.value_or(false)] {
            // Copies the captures once more because resolve_max_tool_approval takes its ids by
            // reference and runs when the coroutine does. The fallbacks for approve and keep are
            // false, so a failed lift never turns into a consent.
            return answered([=] { return overlay::resolve_max_tool_approval(session, thread, call, approve, keep); });
        },
        as_bool);
}

uint64_t palavo_palavohotkeys_channel_roster_snapshot(uint64_t handle)
{
    return buffer_async<std::vector<PlChannelRosterState>>(first_failure(handle), [] { return overlay::channel_roster_snapshot(); });
}

uint64_t palavo_palavohotkeys_send_assistive_transcript(uint64_t handle, PalavoBuffer text)
{
    auto lifted = lift_string_arg("text", text);
    auto failure = first_failure(handle, lifted);
    // The shell can see three outcomes: true, false for a delivery that did not go through, and an
    // error such as a controller that could not be obtained.
    return make_async<bool>(ReturnKind::i8, std::move(failure), [text = lifted.value_or("")] { return overlay::send_assistive_transcript(text); },
        as_bool);
}

uint64_t palavo_palavohotkeys_send_archived_transcript(uint64_t handle, PalavoBuffer text)
{
    auto lifted = lift_string_arg("text", text);
    auto failure = first_failure(handle, lifted);
    return make_async<bool>(ReturnKind::i8, std::move(failure), [text = lifted.value_or("")] { return overlay::send_archived_transcript(text); },
        as_bool);
}

uint64_t palavo_palavohotkeys_inspect_selected_max_consultation(uint64_t handle)
{
    // Goes through the local coroutine and not straight to the operation, which is synchronous.
    return buffer_async<std::optional<PlMaxConsultationSnapshot>>(first_failure(handle),
        [] { return inspected(); });
}

uint64_t palavo_palavohotkeys_begin_new_max_consultation(uint64_t handle)
{
    return buffer_async<std::string>(first_failure(handle), [] { return overlay::begin_new_max_consultation(); });
}

uint64_t palavo_palavohotkeys_prepare_max_consultation(uint64_t handle)
{
    // PlMaxPreparation is sent as a buffer like the records, so Disabled reaches the shell as an
    // ordinary answer.
    return buffer_async<PlMaxPreparation>(first_failure(handle), [] { return overlay::prepare_max_consultation(); });
}

} // extern "C"
