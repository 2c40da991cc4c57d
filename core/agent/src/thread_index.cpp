/*
 * Keeps the summaries of all conversations in index.json and records single changes in
 * index.journal beside it, so that a change usually costs one appended line instead of a rewrite
 * of the index. Loading reads the index, replays the journal if its base line names that very
 * index, and adds rows for thread files that have none. Changes come through a loaded ThreadIndex
 * or through record_saved and record_removed, which load it only when they must. Once the journal
 * has outgrown the index, save folds its changes into a new index and starts a new journal.
 */
#include <palavo/agent/thread_index.h>

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <palavo/agent/search_text.h>
#include <palavo/agent/thread.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/util/rooted.h>

#include "json_fields.h"
#include "thread_files.h"
#include "unicode_scan.h"

namespace palavo::agent {

namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;

// A row's fields, in the index's order.
constexpr auto summary_fields = [](auto& visit, auto& row) {
    // The same list serves reading and writing, so a field named here goes both ways, and its
    // place sets the order in the file.
    visit("id", row.id);
    visit("title", row.title);
    visit("created_at", row.created_at);
    visit("updated_at", row.updated_at);
    visit("message_count", row.message_count);
    visit("mode", row.mode);
    visit("tags", row.tags);
    visit("summary", row.summary);
    visit("has_notes", row.has_notes);
    visit("latest_message", row.latest_message);
    visit("latest_note", row.latest_note);
    // Rows without this field still load, with an empty text; search then builds a haystack from
    // the other fields.
    visit("search_text", row.search_text, detail::Absent::reads_empty);
    visit("is_favorite", row.is_favorite);
    visit("model", row.model);
    visit("total_tokens", row.total_tokens);
};

OJson summary_to_value(ThreadSummary const& row) { return detail::write_stored_record<OJson>(row, summary_fields); }

Result<ThreadSummary> summary_from_value(json::Json const& value)
{
    if (!value.is_object())
        return detail::field_type_error(value, "struct ThreadSummary", "threads");
    return detail::read_stored_record<ThreadSummary>(value, summary_fields);
}

Result<ThreadIndexData> parse_index(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, { .max_bytes = text.size(), .max_depth = 16, .kind = ErrorKind::corrupt }));
    if (!value.is_object())
        return err(ErrorKind::corrupt, "invalid type: {}, expected struct ThreadIndexData", detail::json_type_word(value));
    ThreadIndexData data;
    auto version = TRY(detail::u64_of(*TRY(detail::required(value, "version")), "version"));
    // The version is held in 32 bits: without this check 4294967297 would be cut down to 1 and
    // taken for an old index.
    if (version > std::numeric_limits<std::uint32_t>::max())
        return err(ErrorKind::corrupt, "invalid value: integer `{}` out of range for `version`", version);
    data.version = std::uint32_t(version);
    auto& rows = *TRY(detail::required(value, "threads"));
    if (!rows.is_array())
        return detail::field_type_error(rows, "a sequence", "threads");
    data.threads.reserve(rows.size());
    // One row that cannot be read fails the whole parse, and with it the load; rows are not
    // dropped silently.
    for (auto const& row : rows)
        data.threads.push_back(TRY(summary_from_value(row)));
    return data;
}

std::string serialise(ThreadIndexData const& data)
{
    OJson rows = OJson::array();
    for (auto const& row : data.threads)
        rows.push_back(summary_to_value(row));
    OJson out = OJson::object();
    out["version"] = data.version;
    out["threads"] = std::move(rows);
    return out.dump(2);
}

constexpr std::string_view journal_name = "index.journal";

// One change of the journal: {"op":"upsert","row":{…}}, {"op":"remove","id":…}
// or {"op":"favorite","id":…,"is_favorite":…}. An upsert's own flag is not a
// change: the row keeps the flag it had.
Result<std::string> change_line(OJson change)
{
    try {
        // dump without an indent puts no line break between tokens and escapes those inside
        // strings, so one change is exactly one line, which the journal's reader relies on. It
        // throws on a string that is not valid UTF-8; the handler turns that into an Error.
        return change.dump() + '\n';
    } catch (std::exception const& e) {
        return err(Error(e.what()).context("Failed to serialize thread index change"));
    }
}

Result<std::string> upsert_line(ThreadSummary const& row)
{
    OJson change = OJson::object();
    change["op"] = "upsert";
    change["row"] = summary_to_value(row);
    return change_line(std::move(change));
}

Result<std::string> remove_line(std::string_view id)
{
    OJson change = OJson::object();
    change["op"] = "remove";
    change["id"] = id;
    return change_line(std::move(change));
}

// What the journal's first line names: the index it continues, by size and
// modification time. A journal that names another index (a fold's rename
// done and its new journal not yet in place, or an index rewritten by
// something else) is not applied.
std::string index_identity(struct stat const& st)
{
    // An index of 512 bytes changed at 100 s and 42 ns gives "512:100.000000042". Both the base
    // line and the check against it come from here, so a change of format makes existing journals
    // name no index.
    return fmt::format("{}:{}.{:09}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

Result<std::string> base_line(std::string const& identity)
{
    OJson change = OJson::object();
    change["op"] = "base";
    change["index"] = identity;
    return change_line(std::move(change));
}

// The journal, opened before the index is read: a fold meanwhile replaces
// the name, not what is open, and the old journal names the old index.
Result<std::optional<UniqueFd>> open_journal(fs::path const& threads_dir)
{
    auto display = (threads_dir / journal_name).string();
    auto directory = TRY(util::open_root_dir(threads_dir));
    auto fd = open_regular_at(directory.get(), journal_name, O_RDONLY, 0, display);
    // No journal is not an error; it reads as no changes.
    if (!fd && fd.error().os_error() == ENOENT)
        return std::optional<UniqueFd> {};
    if (!fd)
        return err(std::move(fd.error()).context(fmt::format("Failed to open thread index journal: {}", display)));
    return std::optional<UniqueFd>(std::move(*fd));
}

// Applies the journal's whole lines after its base line in order; a last
// line without its "\n" is a write a crash cut short and is ignored.
Result<void> apply_journal(std::string_view text, std::vector<ThreadSummary>& rows)
{
    // Maps an id to the first row that has it; try_emplace leaves the entry alone when the id
    // comes again. During the walk rows are only marked in `dropped`, never erased, so the
    // positions stored here stay valid.
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        first.try_emplace(rows[i].id, i);
    std::vector<bool> dropped(rows.size(), false);
    // An error leaves `rows` partly changed. That does no harm in load_or_create, which fails then
    // and discards them.
    TRY(detail::for_each_journal_change(text, "line", [&](std::string_view line) -> Result<void> {
        auto value = TRY(json::parse_strict(line, { .max_bytes = line.size(), .max_depth = 16, .kind = ErrorKind::corrupt }));
        if (!value.is_object())
            return err(ErrorKind::corrupt, "invalid type: {}, expected a change", detail::json_type_word(value));
        auto op = TRY(detail::required_string(value, "op"));
        if (op == "upsert") {
            auto row = TRY(summary_from_value(*TRY(detail::required(value, "row"))));
            if (auto at = first.find(row.id); at != first.end()) {
                row.is_favorite = rows[at->second].is_favorite;
                rows[at->second] = std::move(row);
            } else {
                // A new row starts without the flag whatever the line says; only a later
                // "favorite" line sets it.
                row.is_favorite = false;
                // The id and position are stored before the row is moved from and before the list
                // grows.
                first.emplace(row.id, rows.size());
                rows.push_back(std::move(row));
                dropped.push_back(false);
            }
            return {};
        }
        auto id = TRY(detail::required_string(value, "id"));
        auto at = first.find(id);
        if (op == "remove") {
            if (at == first.end())
                return {};
            // With the id out of the map, a later upsert appends a fresh row instead of filling
            // the dropped one. Removing "a" and then upserting "a" thus leaves one row, at the end
            // and without its old flag. The whole list is scanned because the index may hold an id
            // more than once.
            first.erase(at);
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (rows[i].id == id)
                    dropped[i] = true;
            return {};
        }
        if (op == "favorite") {
            auto favorite = TRY(detail::bool_of(*TRY(detail::required(value, "is_favorite")), "is_favorite"));
            // A flag for an id that is no longer listed is ignored, as is a removal of one.
            if (at != first.end())
                rows[at->second].is_favorite = favorite;
            return {};
        }
        // An unknown operation fails the load rather than being passed over.
        return err(ErrorKind::corrupt, "unknown change `{}`", op);
    }));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!dropped[i]) {
            // Kept rows close up in place: with the second of three dropped, row 2 moves to
            // position 1 and the size becomes 2. The test avoids moving a row onto itself.
            if (kept != i)
                rows[kept] = std::move(rows[i]);
            ++kept;
        }
    rows.resize(kept);
    sort_by_updated_desc(rows);
    return {};
}

Result<void> apply_journal_from(std::optional<UniqueFd> const& journal, fs::path const& threads_dir, struct stat const& index,
    std::vector<ThreadSummary>& rows)
{
    if (!journal)
        return {};
    auto display = (threads_dir / journal_name).string();
    auto applied = [&]() -> Result<void> {
        auto text = TRY(read_fd_bounded(journal->get(), thread_index_read_limit, display));
        // `index` must be the status of the bytes the rows were parsed from. A journal that names
        // another index, or has no whole base line (nullopt equals no string), is left aside
        // without an error.
        if (detail::journal_base(text, "index") != index_identity(index))
            return {};
        return apply_journal(text, rows);
    }();
    if (!applied)
        return err(std::move(applied.error()).context(fmt::format("Failed to read thread index journal: {}", display)));
    return {};
}

// Whether the journal's base line names the index as it is now.
Result<bool> journal_continues_index(fs::path const& threads_dir)
{
    struct stat index {};
    // False sends the callers to the long way, where the index is loaded if need be and save
    // writes both files.
    if (::stat((threads_dir / "index.json").c_str(), &index) != 0)
        return false;
    auto journal = TRY(open_journal(threads_dir));
    if (!journal)
        return false;
    // A base line is short: its identity is two numbers.
    char head[256];
    auto got = ::pread(journal->get(), head, sizeof head, 0);
    if (got < 0)
        return errno_error(fmt::format("read {}", (threads_dir / journal_name).string()), errno);
    std::string_view text(head, std::size_t(got));
    auto end = text.find('\n');
    return end != std::string_view::npos && detail::journal_base(text, "index") == index_identity(index);
}

// Whether the journal, `journal_size` bytes now, is due to be folded in.
bool journal_outgrew(fs::path const& threads_dir, std::uint64_t journal_size)
{
    // Below the floor the journal is not folded, however small the index is, or a nearly empty
    // index would be rewritten at almost every change. Above it the journal must be larger than
    // the index; an index whose size cannot be read counts as outgrown.
    if (journal_size <= thread_index_journal_floor)
        return false;
    std::error_code ec;
    auto index_size = fs::file_size(threads_dir / "index.json", ec);
    return ec || journal_size > index_size;
}

// The haystack of a row written before search texts existed.
std::string legacy_haystack(ThreadSummary const& row)
{
    std::string out = normalize_search_text(row.title);
    // The spaces keep the last word of one field from running into the first word of the next.
    out += ' ';
    out += normalize_search_text(row.mode);
    out += ' ';
    for (auto const& tag : row.tags) {
        out += normalize_search_text(tag);
        out += ' ';
    }
    if (row.summary)
        out += normalize_search_text(*row.summary);
    return out;
}

// The thread files ("t_*.json") of the folder, in name order.
std::vector<fs::path> thread_files_in(fs::path const& threads_dir, std::error_code& ec)
{
    std::vector<fs::path> files;
    fs::directory_iterator entries(threads_dir, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        auto name = entries->path().filename().string();
        if (name.starts_with("t_") && entries->path().extension() == ".json")
            files.push_back(entries->path());
    }
    // The listing comes in no fixed order. Since the later sort is stable, this makes rows with
    // equal times come out in the same order on each load.
    std::sort(files.begin(), files.end());
    return files;
}

std::optional<Thread> read_thread_file(fs::path const& threads_dir, fs::path const& file)
{
    // Any failure on the way gives nullopt, which the callers skip, so a damaged thread file costs
    // its own row and not the whole index.
    auto child = detail::canonical_child(threads_dir, file, "Thread path");
    if (!child)
        return std::nullopt;
    auto text = detail::read_confined(*child, thread_file_read_limit);
    if (!text)
        return std::nullopt;
    auto thread = thread_from_json_text(*text);
    if (!thread)
        return std::nullopt;
    return std::move(*thread);
}

// A save writes the thread file before the index: a crash in between leaves
// a file with no row. Such files get their row here; the next save of the
// index keeps it. Costs one listing unless a row is missing.
void add_missing_rows(fs::path const& threads_dir, std::vector<ThreadSummary>& rows)
{
    std::error_code ec;
    auto files = thread_files_in(threads_dir, ec);
    if (files.empty())
        return;
    // The views point into the ids held by `rows`, so `rows` must not change while this set is in
    // use. New rows therefore wait in `found` until the loop is done.
    std::unordered_set<std::string_view> listed;
    listed.reserve(rows.size());
    for (auto const& row : rows)
        listed.insert(row.id);
    std::vector<ThreadSummary> found;
    for (auto const& file : files) {
        auto id = file.stem().string();
        if (listed.contains(id))
            continue;
        auto thread = read_thread_file(threads_dir, file);
        // The id inside must match the file's name; otherwise a copy of t_a.json saved as t_b.json
        // would add a second row for t_a.
        if (thread && thread->id == id)
            found.push_back(ThreadSummary::from_thread(*thread, false));
    }
    if (found.empty())
        return;
    std::move(found.begin(), found.end(), std::back_inserter(rows));
    sort_by_updated_desc(rows);
}

} // namespace

// Returns whether the whole chunk went in; a chunk with nothing to add counts as whole. Were the
// limit 10, "hello" would leave room for 4 bytes after the separating space: "wide open" would be
// cut to "wide", the text would become "hello wide", and the answer would be false.
bool append_search_chunk(std::string& search_text, std::string_view chunk)
{
    if (chunk.empty())
        return true;
    if (search_text.size() > search_text_limit - 1)
        return false;
    auto normalized = normalize_search_text(chunk);
    if (normalized.empty())
        return true;
    // A text that is not empty gives up one byte to the separating space. Its size is below the
    // limit here, so the subtraction cannot wrap.
    std::size_t room = search_text.empty() ? search_text_limit : search_text_limit - 1 - search_text.size();
    std::string_view piece = normalized;
    if (piece.size() > room) {
        piece = piece.substr(0, grapheme_floor(piece, room));
        // A cut just after a space would leave two spaces in a row.
        while (piece.ends_with(' '))
            piece.remove_suffix(1);
        // Leaves before the separator is added, so the text does not end in a stray space.
        if (piece.empty())
            return false;
    }
    if (!search_text.empty())
        search_text += ' ';
    search_text.append(piece);
    return piece.size() == normalized.size();
}

void sort_by_updated_desc(std::vector<ThreadSummary>& rows)
{
    // Stable, so rows with the same time keep their order however often the list is sorted.
    std::stable_sort(rows.begin(), rows.end(), [](ThreadSummary const& a, ThreadSummary const& b) { return a.updated_at > b.updated_at; });
}

ThreadSummary ThreadSummary::from_thread(Thread const& thread, bool favorite)
{
    ThreadSummary row;
    row.id = thread.id;
    row.title = thread.title;
    row.created_at = thread.created_at;
    row.updated_at = thread.updated_at;
    row.message_count = thread.messages.size();
    row.mode = thread.mode;
    row.tags = thread.tags;
    row.summary = thread.summary;
    row.has_notes = !thread.notes.empty();
    // Goes backwards and stops at the first message that has a preview, so trailing messages
    // without one do not hide an earlier one.
    for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it)
        if (auto preview = thread_message_preview_text(*it)) {
            row.latest_message = std::move(preview);
            break;
        }
    for (auto it = thread.notes.rbegin(); it != thread.notes.rend(); ++it)
        if (auto text = normalize_search_text(it->text); !text.empty()) {
            row.latest_note = std::move(text);
            break;
        }
    auto& text = row.search_text;
    // The order decides what survives the limit: title, mode, tags and summary first, then the
    // latest note and message, then all notes and messages from the oldest on. A long conversation
    // can thus still be found by its newest words, at the price of holding them twice if the text
    // reaches that far.
    append_search_chunk(text, thread.title);
    append_search_chunk(text, thread.mode);
    std::string tags;
    // Joined first, so that all tags go in as one chunk.
    for (auto const& tag : thread.tags) {
        if (!tags.empty())
            tags += ' ';
        tags += tag;
    }
    append_search_chunk(text, tags);
    if (thread.summary)
        append_search_chunk(text, *thread.summary);
    if (row.latest_note)
        append_search_chunk(text, *row.latest_note);
    if (row.latest_message)
        append_search_chunk(text, *row.latest_message);
    // Once a chunk had to be cut the text is full: the few bytes a cluster
    // left over never take the start of a later note or message.
    bool room_left = true;
    for (auto const& note : thread.notes) {
        if (!room_left || text.size() >= search_text_limit)
            break;
        room_left = append_search_chunk(text, note.text);
    }
    for (auto const& message : thread.messages) {
        if (!room_left || text.size() > search_text_limit - 1)
            break;
        if (auto preview = thread_message_preview_text(message))
            room_left = append_search_chunk(text, *preview);
    }
    row.is_favorite = favorite;
    if (!thread.model.empty())
        row.model = thread.model;
    if (thread.total_tokens) {
        auto const& usage = *thread.total_tokens;
        auto sum = usage.input + usage.output;
        // An unsigned sum that wraps is smaller than its first term: the largest input plus an
        // output of 2 gives 1, and the total is held at the maximum instead.
        row.total_tokens = sum < usage.input ? std::numeric_limits<std::uint64_t>::max() : sum;
    }
    return row;
}

Result<ThreadIndex> ThreadIndex::load_or_create(fs::path const& threads_dir)
{
    TRY(with_context(create_private_directories(threads_dir), fmt::format("Failed to create threads directory: {}", threads_dir.string())));
    auto journal = TRY(open_journal(threads_dir));
    auto path = threads_dir / "index.json";
    if (!TRY(path_present(path))) {
        // Only the index is written here. The first change finds no journal that continues it and
        // goes through save, which writes both.
        ThreadIndex index(path, ThreadIndexData {});
        TRY(index.write_index());
        return index;
    }
    auto child = TRY(detail::canonical_child(threads_dir, path, "Thread index path"));
    struct stat status {};
    // `status` comes from the handle the bytes were read through, so the identity tested later
    // belongs to these bytes even if the name has been replaced since.
    auto text = detail::read_confined(child, thread_index_read_limit, &status);
    if (!text)
        return err(std::move(text.error()).context(fmt::format("Failed to read thread index: {}", path.string())));
    auto data = parse_index(*text);
    if (!data)
        return err(std::move(data.error()).context(fmt::format("Failed to parse thread index: {}", path.string())));
    ThreadIndex index(path, std::move(*data));
    // An index of the current version or a later one is taken as it stands. An older one has its
    // rows made anew from the thread files and is saved at once, so this happens a single time.
    if (index.m_data.version >= thread_index_version) {
        TRY(apply_journal_from(journal, threads_dir, status, index.m_data.threads));
        add_missing_rows(threads_dir, index.m_data.threads);
        return index;
    }
    index.m_data.threads = TRY(rebuild_index_from_threads(threads_dir, index.m_data.threads));
    index.m_data.version = thread_index_version;
    TRY(index.save());
    return index;
}

Result<std::vector<ThreadSummary>> rebuild_index_from_threads(fs::path const& threads_dir, std::vector<ThreadSummary> const& old_rows)
{
    std::vector<ThreadSummary> rows;
    std::error_code ec;
    auto files = thread_files_in(threads_dir, ec);
    if (ec && files.empty())
        return err(Error::from_errno(ec.message(), ec.value()).context(fmt::format("Failed to read threads directory: {}", threads_dir.string())));
    for (auto const& file : files) {
        // Files that cannot be read or parsed get no row.
        auto thread = read_thread_file(threads_dir, file);
        if (!thread)
            continue;
        // from_thread takes the flag as an argument, so it has to be carried over from the old
        // rows; a thread they do not list starts without it.
        bool favorite = std::any_of(old_rows.begin(), old_rows.end(), [&](ThreadSummary const& row) { return row.id == thread->id && row.is_favorite; });
        rows.push_back(ThreadSummary::from_thread(*thread, favorite));
    }
    sort_by_updated_desc(rows);
    return rows;
}

Result<void> ThreadIndex::add(Thread const& thread)
{
    auto& rows = m_data.threads;
    auto it = std::find_if(rows.begin(), rows.end(), [&](ThreadSummary const& row) { return row.id == thread.id; });
    // The flag is read from the old row before that row is overwritten.
    if (it != rows.end())
        *it = ThreadSummary::from_thread(thread, it->is_favorite);
    else
        rows.push_back(ThreadSummary::from_thread(thread, false));
    sort_by_updated_desc(rows);
    // Sorting moves rows about, so `it` may now stand on another thread's row; the changed one is
    // looked up again by its id.
    auto row = std::find_if(rows.begin(), rows.end(), [&](ThreadSummary const& each) { return each.id == thread.id; });
    return record(TRY(upsert_line(*row)));
}

Result<void> ThreadIndex::remove(std::string_view id)
{
    std::erase_if(m_data.threads, [&](ThreadSummary const& row) { return row.id == id; });
    // Recorded even when no row had the id, since replaying such a line does nothing.
    return record(TRY(remove_line(id)));
}

namespace {

// Appends the change; whether the journal is now due to be folded in.
Result<bool> append_change(fs::path const& threads_dir, std::string const& line)
{
    auto size = detail::append_line_synced(threads_dir, journal_name, line);
    if (!size)
        return err(std::move(size.error()).context(fmt::format("Failed to write thread index journal {}", (threads_dir / journal_name).string())));
    return journal_outgrew(threads_dir, *size);
}

} // namespace

Result<void> ThreadIndex::record_saved(fs::path const& threads_dir, Thread const& thread)
{
    // An index the journal does not continue is read (a corrupt one fails
    // the save) and written whole with the change.
    if (!TRY(journal_continues_index(threads_dir)))
        return TRY(load_or_create(threads_dir)).add(thread);
    // The false flag does not clear a favourite: apply_journal keeps the flag of a row it already
    // has. That is why the old row need not be read here.
    auto line = TRY(upsert_line(ThreadSummary::from_thread(thread, false)));
    if (!TRY(append_change(threads_dir, line)))
        return {};
    // The load replays the line just appended, so the index that save writes already contains this
    // change.
    return TRY(load_or_create(threads_dir)).save();
}

Result<void> ThreadIndex::record_removed(fs::path const& threads_dir, std::string_view id)
{
    // A removal lasts only if the thread's file is gone as well: while a readable file with that
    // id is in the folder, load_or_create gives it a row again. In the fold below, that row would
    // even be written to the new index.
    if (!TRY(journal_continues_index(threads_dir)))
        return TRY(load_or_create(threads_dir)).remove(id);
    auto line = TRY(remove_line(id));
    if (!TRY(append_change(threads_dir, line)))
        return {};
    return TRY(load_or_create(threads_dir)).save();
}

Result<void> ThreadIndex::record(std::string const& line) const
{
    auto threads_dir = m_path.parent_path();
    // The line is appended only if the journal continues the index; if not, or if the journal is
    // now due, everything is written whole. m_data must therefore hold the change before this is
    // called. The rows saved are this object's own, whereas record_saved loads them afresh.
    if (!TRY(journal_continues_index(threads_dir)) || TRY(append_change(threads_dir, line)))
        return save();
    return {};
}

Result<bool> ThreadIndex::set_favorite(std::string_view id, bool favorite)
{
    auto& rows = m_data.threads;
    auto it = std::find_if(rows.begin(), rows.end(), [&](ThreadSummary const& row) { return row.id == id; });
    // False means that there is no such thread. Setting the value a row already has returns true
    // and writes nothing.
    if (it == rows.end())
        return false;
    if (it->is_favorite != favorite) {
        it->is_favorite = favorite;
        OJson change = OJson::object();
        change["op"] = "favorite";
        change["id"] = id;
        change["is_favorite"] = favorite;
        TRY(record(TRY(change_line(std::move(change)))));
    }
    return true;
}

std::vector<ThreadSummary> ThreadIndex::list(std::optional<ThreadFilter> const& filter) const
{
    std::vector<ThreadSummary> out;
    for (auto const& row : m_data.threads) {
        // The conditions add up: a row must meet all that are set. Mode and tag are compared
        // without regard to ASCII case, and one matching tag is enough.
        if (filter) {
            if (filter->mode && !iequals_ascii(*filter->mode, row.mode))
                continue;
            if (filter->favorites_only && !row.is_favorite)
                continue;
            if (filter->has_notes && !row.has_notes)
                continue;
            if (filter->tag
                && std::none_of(row.tags.begin(), row.tags.end(), [&](std::string const& tag) { return iequals_ascii(tag, *filter->tag); }))
                continue;
        }
        out.push_back(row);
    }
    sort_by_updated_desc(out);
    return out;
}

std::vector<ThreadSummary> ThreadIndex::search(std::string_view query) const
{
    auto terms = query_terms(query);
    // A query that yields no terms lists everything instead of matching nothing.
    if (terms.empty())
        return list();
    std::vector<ThreadSummary> out;
    for (auto const& row : m_data.threads) {
        // Search texts are written normalised.
        bool match = row.search_text.empty() ? terms_match(legacy_haystack(row), terms) : terms_match(row.search_text, terms);
        if (match)
            out.push_back(row);
    }
    sort_by_updated_desc(out);
    return out;
}

Result<void> ThreadIndex::save() const
{
    // The index must be in place first, because the journal's base line is made from its status.
    // After a crash between the two writes the old journal still names the old index and is
    // ignored; its changes are in the new index already, so nothing is lost or applied twice.
    TRY(write_index());
    struct stat index {};
    if (::stat(m_path.c_str(), &index) != 0)
        return errno_error(fmt::format("Failed to stat thread index {}", m_path.string()), errno);
    auto journal = m_path.parent_path() / journal_name;
    // This replaces the journal with its base line alone, so whatever it held must be in m_data by
    // now.
    auto written = detail::write_private_atomic(journal, TRY(base_line(index_identity(index))), {}, nullptr);
    if (!written)
        return err(std::move(written.error()).context(fmt::format("Failed to write thread index journal {}", journal.string())));
    return {};
}

Result<void> ThreadIndex::write_index() const
{
    std::string bytes;
    try {
        bytes = serialise(m_data);
    } catch (std::exception const& e) {
        return err(Error(e.what()).context("Failed to serialize thread index"));
    }
    auto parent = m_path.parent_path();
    TRY(with_context(create_private_directories(parent), fmt::format("Failed to create parent directory for {}", m_path.string())));
    // The hook runs for the index only; the journal's write in save passes none.
    auto written = detail::write_private_atomic(m_path, bytes, {}, m_before_rename);
    if (!written)
        return err(std::move(written.error()).context(fmt::format("Failed to write thread index {}", m_path.string())));
    return {};
}

} // namespace palavo::agent
