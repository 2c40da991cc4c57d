// The overlay's document operations after a take: edit, retranscribe,
// format at another level, step through the versions and list them. Each is
// a new revision of the take's live document, allowed only while no take
// runs, and mirrored into the archived transcript.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/presentation/light_plus_tick.h>
#include <palavo/presentation/transcript_types.h>
#include <palavo/take_stop/composer_turn_formatting.h>
#include <palavo/take_stop/live_archive_mirror.h>

namespace palavo::controller {

class RecordingController;

boost::asio::awaitable<Result<presentation::UserRevisionCommit>> apply_document_revision_from_overlay(
    std::shared_ptr<RecordingController> controller, presentation::DocumentEditRequest request);
// A user edit of the document.
boost::asio::awaitable<Result<presentation::UserRevisionCommit>> apply_user_revision_from_overlay(
    std::shared_ptr<RecordingController> controller, presentation::DocumentEditRequest request);
// A retranscription's text as the document's new revision.
boost::asio::awaitable<Result<presentation::UserRevisionCommit>> apply_retranscription_revision_from_overlay(
    std::shared_ptr<RecordingController> controller, presentation::DocumentEditRequest request);
// Selects accepted version `step` (saved bytes only; nothing is re-run).
boost::asio::awaitable<Result<presentation::UserRevisionCommit>> navigate_document_from_overlay(
    std::shared_ptr<RecordingController> controller, std::string session_id, std::uint64_t source_revision, std::size_t step);
// Formats the revision's text once at `level` (the settings' level when none)
// and commits it, unless a take started meanwhile.
boost::asio::awaitable<Result<presentation::UserRevisionCommit>> apply_formatter_revision_from_overlay(
    std::shared_ptr<RecordingController> controller, std::string session_id, std::uint64_t source_revision,
    std::optional<config::FormattingPolicy> level);

// What formatting an archived transcript came to, and the revision it committed.
struct ArchivedFormatSettled {
    ArchivedFormatOutcome outcome;
    std::optional<std::uint64_t> revision;
};
// Formats the head of an archived transcript (history) once and commits an
// applied result as its formatter revision; a stale or blank head is refused.
boost::asio::awaitable<Result<ArchivedFormatSettled>> format_archived_transcript(std::shared_ptr<RecordingController> controller,
    std::filesystem::path path, std::uint64_t source_revision, std::optional<config::FormattingPolicy> level);

struct DocumentVersions {
    // The reducer's revision counter (what a navigation names).
    std::uint64_t revision { 0 };
    presentation::DocumentTimeline timeline;
    std::optional<ArchiveRefusal> archive_refusal;
};
// The take's versions and the archive mirror's refusal; none without a presentation.
std::optional<DocumentVersions> document_versions(RecordingController& controller, std::string_view session_id);

} // namespace palavo::controller
