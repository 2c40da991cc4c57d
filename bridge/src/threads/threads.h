// PalavoThreads: the agent's stored conversations and the transcript history
// as the shell reads and edits them. The object keeps no state: every call
// opens the thread store (and index) or the history afresh, so a handle always
// reflects what is on disk. Two free functions store pasted images and
// clipboard files for the composer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/agent/bus_search.h>
#include <palavo/agent/thread_index.h>
#include <palavo/agent/token_usage.h>
#include <palavo/state/daily_archive.h>

#include "frame/frame.h"
#include "frame/types.h"

namespace palavo::bridge {

using PlTokenUsage = agent::TokenUsage;

// A note attached to a thread, with its creation time in milliseconds since the Unix epoch.
struct PlThreadNote {
    std::string id;
    std::uint64_t created_at_ms { 0 };
    std::string text;
    // Empty when the note is not tied to a particular message.
    std::optional<std::uint64_t> anchored_to_message;
    bool operator==(PlThreadNote const&) const = default;
};

// One message in two forms, built from the same content blocks by thread_of.
struct PlThreadMessage {
    std::string role;
    // Made by flatten_message_text for display; the block structure is lost.
    std::string text;
    // The content blocks as a compact JSON array. Empty when the blocks could not be serialized,
    // for instance because of invalid UTF-8.
    std::string raw_json;
    std::uint64_t timestamp_ms { 0 };
    bool operator==(PlThreadMessage const&) const = default;
};

// A whole conversation with its notes and messages, as load_thread returns it.
struct PlThread {
    std::string id;
    std::uint64_t created_at_ms { 0 };
    // Like the other thread times, an instant in UTC milliseconds; a time before 1970 is given as
    // 0.
    std::uint64_t updated_at_ms { 0 };
    std::string title;
    std::string mode;
    std::vector<std::string> tags;
    std::vector<PlThreadNote> notes;
    std::vector<PlThreadMessage> messages;
    std::optional<std::string> summary;
    // Split into input and output, unlike the single number in PlThreadSummary.
    std::optional<PlTokenUsage> total_tokens;
    std::string provider;
    std::string model;
};

// One row of a thread list or search result. It carries a message count and the latest texts in
// place of the messages, so a list can be shown without loading each thread.
struct PlThreadSummary {
    std::string id;
    std::string title;
    std::uint64_t created_at_ms { 0 };
    std::uint64_t updated_at_ms { 0 };
    std::uint64_t message_count { 0 };
    std::string mode;
    std::vector<std::string> tags;
    std::optional<std::string> summary;
    bool has_notes { false };
    std::optional<std::string> latest_message;
    std::optional<std::string> latest_note;
    bool is_favorite { false };
    // Optional here, while PlThread holds a plain string.
    std::optional<std::string> model;
    std::optional<std::uint64_t> total_tokens;
};

using PlThreadFilter = agent::ThreadFilter;

// Each alternative is a Unit with its own tag. The tags make them distinct types; without them
// std::holds_alternative could not tell one kind from another.
struct PlTranscriptKind {
    using Raw = Unit<struct PlTranscriptKindRawTag>;
    using Cloud = Unit<struct PlTranscriptKindCloudTag>;
    using FormattedTranscript = Unit<struct PlTranscriptKindFormattedTag>;
    using AssistantInterpretation = Unit<struct PlTranscriptKindInterpretationTag>;
    using FormattingFailed = Unit<struct PlTranscriptKindFormattingFailedTag>;
    using Failed = Unit<struct PlTranscriptKindFailedTag>;
    // A default-constructed value holds Raw, the first alternative, which is also the fallback in
    // kind_of.
    std::variant<Raw, Cloud, FormattedTranscript, AssistantInterpretation, FormattingFailed, Failed> value;
    bool operator==(PlTranscriptKind const&) const = default;
};

// One recent transcript; its path is what the history methods take to read or edit it.
struct PlHistoryEntry {
    std::string path;
    // Local wall-clock time encoded as if it were UTC, so format it as UTC to show the original
    // clock time. It is not comparable with the thread timestamps, which are true instants.
    std::uint64_t timestamp_ms { 0 };
    std::string preview;
    PlTranscriptKind kind;
};

// One accepted version of an archived transcript, oldest first from step 0.
struct PlDocumentVersion {
    // The version's index in the timeline, and the value to pass to navigate_history_revision. It
    // is not a revision number.
    std::uint64_t step { 0 };
    std::string provenance;
    std::optional<std::string> detail;
    std::string rendered_text;
    std::string emitted_at;
    // Identifies the acceptance of this version as the timeline recorded it.
    std::string receipt_id;
    bool operator==(PlDocumentVersion const&) const = default;
};

// A snapshot of an archived transcript taken by read(). It does not follow later edits; commit and
// navigate return a fresh one.
struct PlArchivedDocument {
    std::string path;
    // The text as archived, kept apart from rendered_text so that edits do not hide it.
    std::string original_text;
    // The head revision number, which need not equal the position in `versions`.
    std::uint64_t revision { 0 };
    std::string rendered_text;
    // Describes the selected version, and is "original" when that is revision 0.
    std::string provenance;
    // Empty when the selected version is revision 0.
    std::string receipt_id;
    std::vector<PlDocumentVersion> versions;
    // The index in `versions` of the selected version.
    std::uint64_t cursor { 0 };

    // The archived transcript at `path` with its revision chain; a failure is
    // a Recording error with its chain of causes.
    static PlResult<PlArchivedDocument> read(std::string const& path);
};

// Tells why a new revision is committed; commit_history_revision turns it into the archive's
// provenance.
struct PlArchiveRevisionKind {
    using UserEdit = Unit<struct PlArchiveRevisionKindUserEditTag>;
    using Retranscribe = Unit<struct PlArchiveRevisionKindRetranscribeTag>;
    // The first alternative is the default, so an unset value counts as a UserEdit.
    std::variant<UserEdit, Retranscribe> value;
};

using PlBusConversationSearchResult = agent::BusConversationSearchHit;
using PlBusConversationSearchResponse = agent::BusConversationSearchResponse;

// The message flattened for reading: the readable text pieces of every
// content block, each trimmed, joined with a blank line.
std::string flatten_message_text(std::vector<nlohmann::json> const& content);

// `read_history_text` reads at most this much.
inline constexpr std::size_t history_text_read_limit = std::size_t { 64 } << 20;

// The methods are const because changes go to disk and not into the object. Methods that can fail
// return a PlResult; the others have plain return types and cannot report an error.
class PalavoThreads final : public FfiObject {
public:
    PalavoThreads();

    PlResult<PlThread> load_thread(std::string const& id) const;
    // Runs the title repair before reading the index, as search_threads does, so a failed repair
    // fails the call.
    PlResult<std::vector<PlThreadSummary>> list_threads(std::optional<PlThreadFilter> const& filter) const;
    PlResult<std::vector<PlThreadSummary>> search_threads(std::string const& query) const;
    PlResult<void> delete_thread(std::string const& id) const;
    // For this and the next two methods the bool is the store's own answer, separate from the
    // error.
    PlResult<bool> rename_thread(std::string const& id, std::string const& title) const;
    PlResult<bool> set_generated_title(std::string const& id, std::string const& title) const;
    PlResult<bool> set_thread_favorite(std::string const& id, bool is_favorite) const;
    std::string generate_thread_id() const;
    // Returns the path of the file written, not the Markdown text. An existing export is never
    // replaced; a number is added to the name instead.
    PlResult<std::string> export_thread_markdown(std::string const& id, bool assistant_only) const;
    // The same with the local time of the export given (the name's clock).
    PlResult<std::string> export_thread_markdown_at(std::string const& id, bool assistant_only, state::LocalDateTime const& now) const;
    std::vector<PlHistoryEntry> recent_history(std::uint32_t limit) const;
    PlResult<std::string> read_history_text(std::string const& path) const;
    PlResult<PlArchivedDocument> history_document(std::string const& path) const;
    // `source_revision` is the revision the edit started from. The returned document is read back
    // from disk after the commit.
    PlResult<PlArchivedDocument> commit_history_revision(std::string const& path, std::uint64_t source_revision,
        std::string const& rendered_text, PlArchiveRevisionKind const& kind, std::optional<std::string> const& detail) const;
    // `step` is an index into `versions`; one past the end gives a Recording error and leaves the
    // archive untouched.
    PlResult<PlArchivedDocument> navigate_history_revision(std::string const& path, std::uint64_t source_revision, std::uint64_t step) const;
    std::optional<std::string> history_audio_path(std::string const& path) const;
    PlResult<PlBusConversationSearchResponse> search_bus_conversations(std::string const& root_path, std::string const& query) const;
};

// Both paste functions return the path of the stored file.
PlResult<std::string> save_pasted_image(std::span<std::uint8_t const> data);
PlResult<std::string> save_pasted_attachment(std::span<std::uint8_t const> data, std::string const& name);

// --- wire declarations ---

PALAVO_WIRE_RECORD(PlTokenUsage, &S::input, &S::output)
PALAVO_WIRE_RECORD(PlThreadNote, &S::id, &S::created_at_ms, &S::text, &S::anchored_to_message)
PALAVO_WIRE_RECORD(PlThreadMessage, &S::role, &S::text, &S::raw_json, &S::timestamp_ms)
PALAVO_WIRE_RECORD(PlThread, &S::id, &S::created_at_ms, &S::updated_at_ms, &S::title, &S::mode, &S::tags, &S::notes, &S::messages,
    &S::summary, &S::total_tokens, &S::provider, &S::model)
PALAVO_WIRE_RECORD(PlThreadSummary, &S::id, &S::title, &S::created_at_ms, &S::updated_at_ms, &S::message_count, &S::mode,
    &S::tags, &S::summary, &S::has_notes, &S::latest_message, &S::latest_note, &S::is_favorite, &S::model, &S::total_tokens)
PALAVO_WIRE_RECORD(PlThreadFilter, &S::mode, &S::favorites_only, &S::has_notes, &S::tag)
template<>
struct Enum<PlTranscriptKind> {
    // A variant has no fixed list of fields, so it is described through an Enum specialization
    // instead of PALAVO_WIRE_RECORD.
    static constexpr std::string_view name = "PlTranscriptKind";
};
// The record contains a PlTranscriptKind, so the Enum specialization stands before it; C++
// requires a specialization to be declared before its first use.
PALAVO_WIRE_RECORD(PlHistoryEntry, &S::path, &S::timestamp_ms, &S::preview, &S::kind)
PALAVO_WIRE_RECORD(PlDocumentVersion, &S::step, &S::provenance, &S::detail, &S::rendered_text, &S::emitted_at, &S::receipt_id)
PALAVO_WIRE_RECORD(PlArchivedDocument, &S::path, &S::original_text, &S::revision, &S::rendered_text, &S::provenance,
    &S::receipt_id, &S::versions, &S::cursor)
template<>
struct Enum<PlArchiveRevisionKind> {
    static constexpr std::string_view name = "PlArchiveRevisionKind";
};
// These two names are aliases of agent types, so renaming a field there breaks the listings here.
PALAVO_WIRE_RECORD(PlBusConversationSearchResult, &S::conversation_id, &S::last_activity)
PALAVO_WIRE_RECORD(PlBusConversationSearchResponse, &S::results, &S::complete, &S::error_count)

} // namespace palavo::bridge
