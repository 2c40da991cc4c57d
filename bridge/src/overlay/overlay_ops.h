// The overlay operations of `PalavoHotkeys` after a take: delivering the
// edited text (Insert, Paste Here, Copy), naming the paste target, and the
// live take's document revisions, versions and history, plus formatting a
// transcript reopened from history. The bodies are the controller's; these
// entries find the shared controller and translate to the wire records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "frame/types.h"
#include "hotkeys/slots.h"
#include "overlay/overlay_records.h"

namespace palavo::bridge::overlay {

// The shared controller, built on the current runtime if none is yet.
boost::asio::awaitable<PlResult<ControllerPtr>> ensure_shared_controller();

boost::asio::awaitable<PlResult<PlPasteResult>> paste_text(std::string text);
boost::asio::awaitable<PlResult<PlPasteResult>> defer_text(std::string text);
boost::asio::awaitable<PlResult<void>> copy_text_tagged(std::string text);
// The latched paste target, trimmed; none without a controller or a name.
std::optional<std::string> paste_target_app_name();

enum class RevisionKind : std::uint8_t { UserEdit, Retranscribe };
boost::asio::awaitable<PlResult<PlUserRevisionResult>> commit_revision(RevisionKind kind, std::string session_id,
    std::uint64_t source_revision, std::string rendered_text);
boost::asio::awaitable<PlResult<PlUserRevisionResult>> navigate_document_version(std::string session_id, std::uint64_t source_revision,
    std::uint64_t step);

// A requested formatter level, parsed before any task runs: none means the
// settings' level; an unknown name is the parse error.
using LevelArg = PlResult<std::optional<config::FormattingPolicy>>;
LevelArg parse_level(std::optional<std::string> const& level);
boost::asio::awaitable<PlResult<PlUserRevisionResult>> commit_formatter_revision(std::string session_id, std::uint64_t source_revision,
    std::optional<config::FormattingPolicy> level);
boost::asio::awaitable<PlResult<PlArchivedFormat>> format_archived_transcript(std::string archive_path, std::uint64_t source_revision,
    std::optional<config::FormattingPolicy> level);

// Never an error: zeros and no versions without a controller or a take.
PlDocumentVersions document_versions(std::string const& session_id);
boost::asio::awaitable<PlResult<std::vector<PlDocumentHistoryEntry>>> document_history(std::string session_id);

} // namespace palavo::bridge::overlay
