/*
 * Answers the shell's calls about stored threads and transcript history by opening what a call
 * needs, running one operation and converting the outcome into Pl records. Listing and searching
 * go through the thread index, while loading, deleting, retitling and marking favorites go
 * straight to the store. Archive edits write first and then read the archive again, so the reply
 * shows the stored result. Failures come back as PlError values: thread store errors pass through
 * from_general_error, archive, bus search and paste errors through chained_recording, and plain
 * file errors through from_io_error.
 */
#include "threads/threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include <palavo/agent/asset_store.h>
#include <palavo/agent/bus_search.h>
#include <palavo/agent/message_json.h>
#include <palavo/agent/thread.h>
#include <palavo/agent/thread_export.h>
#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_store.h>
#include <palavo/attachments/attachments.h>
#include <palavo/base/fs.h>
#include <palavo/logging/logging.h>
#include <palavo/state/archived_document.h>
#include <palavo/state/history.h>

#include "pl_result.h"

namespace palavo::bridge {

namespace {

namespace fs = std::filesystem;

// Flattens the error to its to_string() text, because a Recording error takes one message rather
// than a nested error.
PlError chained_recording(Error const& error) { return PlError::recording(error.to_string()); }

// Converts a system time to the unsigned milliseconds since the Unix epoch that the Pl records
// carry.
std::uint64_t millis(SystemTime time)
{
    // The cast drops the part below a millisecond, so 1.9999 s gives 1999.
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // A time before 1970 has a negative count, and converting -1 straight to unsigned would give
    // 18446744073709551615, so such times become 0.
    return count < 0 ? 0 : std::uint64_t(count);
}

// A POSIX path is a run of bytes that need not be valid UTF-8, so it is converted before it leaves
// as a string.
std::string lossy(fs::path const& path) { return utf8_lossy(path.native()); }

// Opening the store can fail, so each caller checks the result and returns the PlError unchanged
// before it touches the store.
PlResult<agent::ThreadStore> open_store()
{
    auto store = agent::ThreadStore::create();
    if (!store)
        return std::unexpected(from_general_error(store.error()));
    // The local result and the return type have different error types, so the store is moved out
    // instead of returning the local itself.
    return std::move(*store);
}

// Opens the index for listing and searching. A failure at any of the three stages (store, title
// repair, index load) fails the whole call.
PlResult<agent::ThreadIndex> open_index()
{
    auto store = open_store();
    if (!store)
        return std::unexpected(store.error());
    // Titles are repaired before the index is loaded from the same threads directory. In the other
    // order the index would be loaded while the degenerate titles were still in place.
    if (auto healed = store->heal_degenerate_titles(); !healed)
        return std::unexpected(from_general_error(healed.error()));
    auto index = agent::ThreadIndex::load_or_create(store->threads_dir());
    if (!index)
        return std::unexpected(from_general_error(index.error()));
    return std::move(*index);
}

// Takes the store's result as an rvalue, so a loaded thread is moved through rather than copied,
// and only the error is converted.
template<typename T>
PlResult<T> agent_result(Result<T>&& result)
{
    return pl_result(std::move(result), from_general_error);
}

// Only the two times change form here; the other fields are copied as the index holds them. A
// field added to PlThreadSummary must also be set here or it keeps its default.
PlThreadSummary summary_of(agent::ThreadSummary const& row)
{
    return PlThreadSummary {
        .id = row.id,
        .title = row.title,
        .created_at_ms = millis(row.created_at),
        .updated_at_ms = millis(row.updated_at),
        .message_count = row.message_count,
        .mode = row.mode,
        .tags = row.tags,
        .summary = row.summary,
        .has_notes = row.has_notes,
        .latest_message = row.latest_message,
        .latest_note = row.latest_note,
        .is_favorite = row.is_favorite,
        .model = row.model,
        .total_tokens = row.total_tokens,
    };
}

// Keeps the order of the rows, so the order chosen by the index's list or search reaches the
// shell.
std::vector<PlThreadSummary> summaries_of(std::vector<agent::ThreadSummary> const& rows)
{
    std::vector<PlThreadSummary> out;
    out.reserve(rows.size());
    for (auto const& row : rows)
        out.push_back(summary_of(row));
    return out;
}

// Serializes the content blocks as one JSON array on a single line. Empty content gives "[]", so
// an empty string means that serialization failed.
std::string compact_json(std::vector<nlohmann::json> const& content)
{
    try {
        // An indent of -1 selects the compact form. The strict handler throws when a string holds
        // invalid UTF-8.
        return nlohmann::json(content).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (nlohmann::json::exception const&) {
        // The failure stays with this one message: its raw_json is empty, but the rest of the
        // thread still loads.
        return {};
    }
}

// Builds the full thread record. Notes and messages start empty and are filled by the loops below,
// in stored order.
PlThread thread_of(agent::Thread const& thread)
{
    PlThread out {
        .id = thread.id,
        .created_at_ms = millis(thread.created_at),
        .updated_at_ms = millis(thread.updated_at),
        .title = thread.title,
        .mode = thread.mode,
        .tags = thread.tags,
        .notes = {},
        .messages = {},
        .summary = thread.summary,
        .total_tokens = thread.total_tokens,
        .provider = thread.provider,
        .model = thread.model,
    };
    for (auto const& note : thread.notes)
        out.notes.push_back({ note.id, millis(note.created_at), note.text, note.anchored_to_message });
    // Each message is given twice: as flattened text for reading and as the JSON of its blocks,
    // which keeps what flattening leaves out.
    for (auto const& message : thread.messages)
        out.messages.push_back({ message.role, flatten_message_text(message.content), compact_json(message.content), millis(message.timestamp) });
    return out;
}

// Maps the state library's enum to the tagged variant that crosses to the shell.
PlTranscriptKind kind_of(state::TranscriptKind kind)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added.
    switch (kind) {
    case state::TranscriptKind::Raw:
        return { PlTranscriptKind::Raw {} };
    case state::TranscriptKind::Cloud:
        return { PlTranscriptKind::Cloud {} };
    case state::TranscriptKind::Formatted:
        return { PlTranscriptKind::FormattedTranscript {} };
    case state::TranscriptKind::Interpretation:
        return { PlTranscriptKind::AssistantInterpretation {} };
    case state::TranscriptKind::FormattingFailed:
        return { PlTranscriptKind::FormattingFailed {} };
    case state::TranscriptKind::Failed:
        return { PlTranscriptKind::Failed {} };
    }
    // Reached only for a value outside the cases above, which is shown as a raw transcript.
    return { PlTranscriptKind::Raw {} };
}

// The local wall-clock time counted as if it were UTC.
std::uint64_t wall_clock_millis(state::LocalDateTime const& time)
{
    using namespace std::chrono;
    // Turns the calendar date into whole days since 1970-01-01; 1970-01-02 gives 1.
    auto days = sys_days(year { time.year } / month { unsigned(time.month) } / day { unsigned(time.day) }).time_since_epoch().count();
    // The day count is widened to 64 bits first, because present-day values in milliseconds do not
    // fit in 32. For 1970-01-02 01:00:00 this is 86,400,000 + 3,600,000 = 90,000,000.
    auto ms = std::int64_t(days) * 86'400'000 + (std::int64_t(time.hour) * 3600 + time.minute * 60 + time.second) * 1000;
    // Dates before 1970 become 0, as in millis().
    return ms < 0 ? 0 : std::uint64_t(ms);
}

// Writes `bytes` to a new file in `directory`: the plain name first, then the
// numbered ones. O_EXCL makes the choice and the creation one step, so a file
// that appears meanwhile is never replaced.
PlResult<fs::path> write_export(fs::path const& directory, std::string const& stem, std::string_view bytes)
{
    // Bounds the search for a name. The plain name counts as n = 0, so up to 10,001 names are
    // tried.
    constexpr int last_number = 10'000;
    for (int n = 0; n <= last_number; ++n) {
        // For the stem "a" the names are a.md, a_1.md, a_2.md and so on up to a_10000.md.
        auto path = directory / (n == 0 ? stem + ".md" : fmt::format("{}_{}.md", stem, n));
        // Mode 0600 keeps the exported conversation readable by its owner only, and O_CLOEXEC
        // keeps the descriptor out of programs started meanwhile.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name moves on to the next number. Another error, such as a missing
            // directory, would most likely repeat for every name, so it is returned at once.
            if (errno == EEXIST)
                continue;
            return std::unexpected(from_io_error(Error::from_errno(fmt::format("create {}", path.string()), errno)));
        }
        UniqueFd file(fd);
        auto written = write_all(file.get(), bytes);
        // The flush runs only after a complete write, so an earlier write error is not
        // overwritten. A disk error that shows up only at fsync still counts as a failed export.
        if (written && ::fsync(file.get()) != 0)
            written = errno_error(fmt::format("fsync {}", path.string()), errno);
        if (!written) {
            // Never leave a half export behind under a name the shell would show.
            ::unlink(path.c_str());
            return std::unexpected(from_io_error(written.error()));
        }
        return path;
    }
    // Reached only when every candidate name already exists.
    return std::unexpected(PlError::config(fmt::format("no free export name for {} in {}", stem, directory.string())));
}

} // namespace

// All blocks append to one shared list, so the pieces are joined in block order whichever block
// they came from.
std::string flatten_message_text(std::vector<nlohmann::json> const& content)
{
    std::vector<std::string> chunks;
    for (auto const& block : content)
        agent::collect_message_text(block, chunks);
    return agent::join_chunks(chunks);
}

// Combines the document with its timeline: the head supplies the revision and text, the selected
// step supplies the provenance and receipt.
PlResult<PlArchivedDocument> PlArchivedDocument::read(std::string const& path)
{
    auto document = state::read_archived_document(fs::path(path));
    if (!document)
        return std::unexpected(chained_recording(document.error()));
    auto timeline = document->timeline();
    PlArchivedDocument out;
    out.path = path;
    out.original_text = document->text;
    out.revision = document->head_revision();
    out.rendered_text = document->head_text();
    auto const& selected = timeline.selected();
    // Revision 0 is the transcript as first archived, before any edit, so it is labelled
    // "original" and has no receipt. Other revisions report their own values.
    out.provenance = selected.revision == 0 ? std::string("original") : selected.provenance;
    out.receipt_id = selected.revision == 0 ? std::string() : selected.receipt_id;
    out.versions.reserve(timeline.steps.size());
    // The step number is the position in the timeline, which is what navigate_history_revision
    // uses to find the revision again.
    for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
        auto const& step = timeline.steps[i];
        out.versions.push_back({ i, step.provenance, step.detail, step.rendered_text, step.emitted_at, step.receipt_id });
    }
    out.cursor = timeline.selected_index;
    return out;
}

// Runs for each object constructed, not once per process.
PalavoThreads::PalavoThreads() { logging::init_logging(); }

// Reads by id straight from the store, so neither the index nor the title repair in open_index is
// involved.
PlResult<PlThread> PalavoThreads::load_thread(std::string const& id) const
{
    auto store = open_store();
    if (!store)
        return std::unexpected(store.error());
    auto thread = agent_result(store->load_thread(id));
    if (!thread)
        return std::unexpected(thread.error());
    return thread_of(*thread);
}

// The filter is applied by the index; an absent filter is handed on as it is.
PlResult<std::vector<PlThreadSummary>> PalavoThreads::list_threads(std::optional<PlThreadFilter> const& filter) const
{
    auto index = open_index();
    if (!index)
        return std::unexpected(index.error());
    return summaries_of(index->list(filter));
}

PlResult<std::vector<PlThreadSummary>> PalavoThreads::search_threads(std::string const& query) const
{
    auto index = open_index();
    if (!index)
        return std::unexpected(index.error());
    return summaries_of(index->search(query));
}

// The index is not opened here; the next listing or search loads it again from the threads
// directory.
PlResult<void> PalavoThreads::delete_thread(std::string const& id) const
{
    auto store = open_store();
    if (!store)
        return std::unexpected(store.error());
    return agent_result(store->delete_thread(id));
}

// The store's bool passes through as a success value, so false is an answer and not an error.
PlResult<bool> PalavoThreads::rename_thread(std::string const& id, std::string const& title) const
{
    auto store = open_store();
    if (!store)
        return std::unexpected(store.error());
    return agent_result(store->set_thread_title(id, title));
}

// Uses its own store call instead of set_thread_title, so the store can tell a generated title
// from one given through rename_thread.
PlResult<bool> PalavoThreads::set_generated_title(std::string const& id, std::string const& title) const
{
    auto store = open_store();
    if (!store)
        return std::unexpected(store.error());
    return agent_result(store->set_generated_title(id, title));
}

PlResult<bool> PalavoThreads::set_thread_favorite(std::string const& id, bool is_favorite) const
{
    auto store = open_store();
    if (!store)
        return std::unexpected(store.error());
    return agent_result(store->set_thread_favorite(id, is_favorite));
}

// Needs no open store, so it has no error to report.
std::string PalavoThreads::generate_thread_id() const { return agent::ThreadStore::generate_id(); }

PlResult<std::string> PalavoThreads::export_thread_markdown(std::string const& id, bool assistant_only) const
{
    // The clock is read once here and passed down, which also lets a caller of the _at variant fix
    // the time.
    return export_thread_markdown_at(id, assistant_only, state::LocalDateTime::now());
}

PlResult<std::string> PalavoThreads::export_thread_markdown_at(std::string const& id, bool assistant_only,
    state::LocalDateTime const& now) const
{
    auto store = open_store();
    if (!store)
        return std::unexpected(store.error());
    auto thread = agent_result(store->load_thread(id));
    if (!thread)
        return std::unexpected(thread.error());
    auto document = agent::thread_to_markdown(*thread, assistant_only);
    // The directory and the file name both derive from the same `now`, so they agree even if the
    // clock moves on during the export.
    auto directory = state::transcriptions_dir(now);
    // The suffix tells a full export from an assistant-only one. Two exports with the same time
    // text and suffix get the same stem, and write_export numbers the second with _1.
    auto stem = fmt::format("{}_{}", now.time_text(), assistant_only ? "chat-assistant" : "chat");
    auto path = write_export(directory, stem, document);
    if (!path)
        return std::unexpected(path.error());
    return lossy(*path);
}

// Has no error channel: the shell gets a list, which may be empty.
std::vector<PlHistoryEntry> PalavoThreads::recent_history(std::uint32_t limit) const
{
    std::vector<PlHistoryEntry> out;
    for (auto const& entry : state::recent_entries(limit))
        out.push_back({ lossy(entry.path), wall_clock_millis(entry.timestamp), entry.preview, kind_of(entry.kind) });
    return out;
}

// The size limit keeps a huge file from being loaded whole, and a symbolic link is not followed.
// Bytes that are not UTF-8 are replaced instead of failing the read.
PlResult<std::string> PalavoThreads::read_history_text(std::string const& path) const
{
    auto text = read_file_bounded(fs::path(path), history_text_read_limit, FollowLinks::no);
    if (!text)
        return std::unexpected(from_io_error(text.error()));
    return utf8_lossy(*text);
}

PlResult<PlArchivedDocument> PalavoThreads::history_document(std::string const& path) const { return PlArchivedDocument::read(path); }

PlResult<PlArchivedDocument> PalavoThreads::commit_history_revision(std::string const& path, std::uint64_t source_revision,
    std::string const& rendered_text, PlArchiveRevisionKind const& kind, std::optional<std::string> const& detail) const
{
    // The variant has two alternatives, so whatever is not a UserEdit is a Retranscribe. A third
    // alternative would need its own case here.
    auto provenance = std::holds_alternative<PlArchiveRevisionKind::UserEdit>(kind.value) ? state::ArchiveRevisionProvenance::UserEdit
                                                                                           : state::ArchiveRevisionProvenance::Retranscribe;
    auto committed = state::commit_archived_revision(fs::path(path), rendered_text, source_revision, provenance, detail);
    if (!committed)
        return std::unexpected(chained_recording(committed.error()));
    // Reads the archive again, so the reply includes the new revision with its receipt and the
    // updated versions list.
    return PlArchivedDocument::read(path);
}

// The shell names a version by its step, while the archive names it by revision, so the timeline
// is read first to translate. If the steps hold revisions 0, 2 and 5, step 2 means revision 5.
PlResult<PlArchivedDocument> PalavoThreads::navigate_history_revision(std::string const& path, std::uint64_t source_revision,
    std::uint64_t step) const
{
    auto document = state::read_archived_document(fs::path(path));
    if (!document)
        return std::unexpected(chained_recording(document.error()));
    auto timeline = document->timeline();
    // The check comes before the narrowing cast and the indexing below, so a step past the end is
    // refused rather than read out of bounds.
    if (step >= timeline.steps.size())
        return std::unexpected(PlError::recording("Selected transcript version is not in this transcript's history"));
    auto navigated = state::navigate_archived_revision(fs::path(path), source_revision, timeline.steps[std::size_t(step)].revision);
    if (!navigated)
        return std::unexpected(chained_recording(navigated.error()));
    return PlArchivedDocument::read(path);
}

// No paired recording is an ordinary answer, given as nullopt rather than an error.
std::optional<std::string> PalavoThreads::history_audio_path(std::string const& path) const
{
    auto audio = state::paired_audio_for_transcript(fs::path(path));
    if (!audio)
        return std::nullopt;
    return lossy(*audio);
}

// An error here means that the search as a whole failed; the response itself carries a complete
// flag and an error count beside its results.
PlResult<PlBusConversationSearchResponse> PalavoThreads::search_bus_conversations(std::string const& root_path, std::string const& query) const
{
    auto response = agent::search_bus_conversations(fs::path(root_path), query);
    if (!response)
        return std::unexpected(chained_recording(response.error()));
    return std::move(*response);
}

// The data is labelled image/png without being inspected here, so the caller must pass PNG bytes.
PlResult<std::string> save_pasted_image(std::span<std::uint8_t const> data)
{
    auto asset = agent::AgentAssetStore().save_inline_image(data, "image/png");
    if (!asset)
        return std::unexpected(chained_recording(asset.error()));
    return lossy(asset->path);
}

PlResult<std::string> save_pasted_attachment(std::span<std::uint8_t const> data, std::string const& name)
{
    // The view refers to the caller's bytes without copying them. Its length is passed explicitly,
    // so zero bytes inside the file do not cut it short.
    auto stored = attachments::AttachmentStore().save_clipboard(
        std::string_view(reinterpret_cast<char const*>(data.data()), data.size()), name);
    if (!stored)
        return std::unexpected(chained_recording(stored.error()));
    return lossy(*stored);
}

} // namespace palavo::bridge
