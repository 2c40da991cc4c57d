/*
 * Keeps the queue of consultation turns on disk as a whole-state JSON file plus a journal of
 * single changes made since. A turn is appended, begun while it is at the front, then completed;
 * an unstarted one can be discarded. ConsultationJournal checks each change, writes it, and only
 * then alters its state in memory, while read_stored rebuilds that state by replaying the journal
 * over the file it names. When the journal outgrows the state, fold writes a new state file and
 * restarts the journal. An uncertain write puts the object into recovery, where further changes
 * are refused until work is given up through abandon_unfinished.
 */
#include <palavo/agent/consultation_journal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <span>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <palavo/agent/message_json.h>
#include <palavo/base/code_points.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>

#include "thread_files.h"

namespace palavo::agent {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view write_uncertain = "consultation journal write uncertain";

Error corrupt(Error cause)
{
    return std::move(cause).context("corrupt consultation admission state");
}

Result<std::string> string_of(Json const& value, std::string_view field)
{
    if (!value.is_string())
        return err(std::move(json::invalid_type(value, "a string")).error().context(fmt::format("field `{}`", field)));
    return value.get<std::string>();
}

// Unlike a lenient reader, this takes neither a missing list nor a null for an empty one: both are
// errors. One item that is not a string fails the whole list.
Result<std::vector<std::string>> id_list(Json const& object, std::string_view field)
{
    auto found = object.find(std::string(field));
    if (found == object.end())
        return err(ErrorKind::corrupt, "missing field `{}`", field);
    if (!found->is_array())
        return err(std::move(json::invalid_type(*found, "an array")).error().context(fmt::format("field `{}`", field)));
    std::vector<std::string> ids;
    for (auto const& item : *found)
        ids.push_back(TRY(string_of(item, field)));
    return ids;
}

// Reads what queued_entry writes. All five keys must be there, and `group` may be null but not
// absent. `options` and `group` are kept as JSON text, so this layer needs to know nothing of
// their members.
Result<QueuedInstruction> instruction_from(Json const& value)
{
    if (!value.is_object())
        return json::invalid_type(value, "an object");
    QueuedInstruction out;
    // Checked first, so that the at() calls below cannot meet a missing key.
    for (auto name : { "turn_id", "input", "provider_name", "options", "group" })
        if (!value.contains(name))
            return err(ErrorKind::corrupt, "missing field `{}`", name);
    out.turn_id = TRY(string_of(value.at("turn_id"), "turn_id"));
    out.input = TRY(message_from_record(value.at("input")));
    out.provider_name = TRY(string_of(value.at("provider_name"), "provider_name"));
    auto const& options = value.at("options");
    if (!options.is_object())
        return err(std::move(json::invalid_type(options, "an object")).error().context("field `options`"));
    out.options = options.dump();
    auto const& group = value.at("group");
    if (!group.is_null()) {
        if (!group.is_object())
            return err(std::move(json::invalid_type(group, "an object or null")).error().context("field `group`"));
        out.group = group.dump();
    }
    return out;
}

// Needs `ids` already sorted and keeps it sorted and free of duplicates. Adding "b" to {"a", "c"}
// gives {"a", "b", "c"}; adding it again changes nothing.
void insert_sorted(std::vector<std::string>& ids, std::string const& id)
{
    auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id)
        ids.insert(at, id);
}

bool contains(std::vector<std::string> const& ids, std::string_view id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// "current.json" → "current.<uuid>.tmp", "c_1.json" → "c_1.<uuid>.tmp".
std::string temp_name_for(fs::path const& path)
{
    auto stem = path.filename();
    stem.replace_extension();
    return fmt::format("{}.{}.tmp", stem.string(), uuid_v4());
}

// A bare file name such as "current.json" has no parent path and is refused. The temporary's name
// starts with the target's stem, which is how ConsultationJournal::open recognises leftovers.
Result<void> write_durably(fs::path const& path, std::string_view text, std::function<void()> const& before_rename)
{
    if (path.parent_path().empty())
        return err(ErrorKind::invalid_argument, "consultation state parent");
    return detail::write_private_atomic(path, text, temp_name_for(path), before_rename);
}

bool is_space_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

namespace {

// The bytes of a queued image go into the text as a number array directly:
// as a JSON value of millions of numbers they took seconds to build, copy and
// free. A marker with a fresh random part stands in for each array until the
// text is written, so no user text can match it.
struct ImageSplice {
    std::string marker = fmt::format("image-bytes-{}-", uuid_v4());
    // Views into the queued messages, not copies: the messages must stay alive and unchanged until
    // dump_spliced has run.
    std::vector<std::span<std::uint8_t const>> images;
};

// Builds the record from a light copy whose images carry only their media type, then puts a
// numbered marker where each image's data belongs. The numbering runs on across entries that share
// one splice, so the second image of a whole queue gets number 1 whichever entry holds it.
Json queued_entry(QueuedInstruction const& item, ImageSplice& splice)
{
    Message light { item.input.role, {}, item.input.timestamp };
    light.content.reserve(item.input.content.size());
    for (auto const& block : item.input.content) {
        if (auto const* image = block.as<content_block::Image>())
            light.content.push_back(ContentBlock::image({}, image->media_type));
        else
            light.content.push_back(block);
    }
    auto input = to_record(light);
    // The light copy has one block for each original block, so index i names the same block in
    // both.
    for (std::size_t i = 0; i < item.input.content.size(); ++i) {
        if (auto const* image = item.input.content[i].as<content_block::Image>()) {
            input["content"][i]["payload"]["data"] = fmt::format("{}{}", splice.marker, splice.images.size());
            splice.images.emplace_back(image->data);
        }
    }
    Json entry = Json::object();
    entry.get_ref<Json::object_t&>().reserve(5);
    entry["turn_id"] = item.turn_id;
    entry["input"] = std::move(input);
    // This and the keys around it must match the names that instruction_from requires.
    entry["provider_name"] = item.provider_name;
    // Written by this process from parsed objects; an unparsable text
    // would be a programming fault, kept visible as an empty object.
    entry["options"] = Json::parse(item.options, nullptr, false);
    if (entry["options"].is_discarded())
        entry["options"] = Json::object();
    if (item.group) {
        entry["group"] = Json::parse(*item.group, nullptr, false);
        if (entry["group"].is_discarded())
            entry["group"] = Json::object();
    } else {
        entry["group"] = nullptr;
    }
    return entry;
}

// Replaces the markers in one forward pass. That works because images were numbered in the order
// in which their markers appear in the text, so each search can start where the last one ended.
std::string dump_spliced(Json const& value, ImageSplice const& splice)
{
    auto text = value.dump();
    auto const& images = splice.images;
    if (images.empty())
        return text;

    // Upper bound for each image: three digits and a comma per byte, plus two brackets. The bytes
    // {7, 255} become "[7,255]", 7 characters against 10 reserved.
    std::size_t extra = 0;
    for (auto const& bytes : images)
        extra += bytes.size() * 4 + 2;
    std::string spliced;
    spliced.reserve(text.size() + extra);
    std::size_t from = 0;
    for (std::size_t k = 0; k < images.size(); ++k) {
        // The quotes are part of the search, so the marker becomes an array and not a string, and
        // number 1 cannot match the start of number 10.
        auto const quoted = fmt::format("\"{}{}\"", splice.marker, k);
        auto const at = text.find(quoted, from);
        spliced.append(text, from, at - from);
        spliced += '[';
        // A byte has at most three digits, so to_chars cannot run out of room.
        char digits[4];
        for (std::size_t i = 0; i < images[k].size(); ++i) {
            if (i)
                spliced += ',';
            auto const end = std::to_chars(digits, digits + sizeof digits, unsigned(images[k][i])).ptr;
            spliced.append(digits, end);
        }
        spliced += ']';
        from = at + quoted.size();
    }
    spliced.append(text, from);
    return spliced;
}

} // namespace

// Writes null for `pending` when nothing executes, since the reader insists on the key. The splice
// is shared by all queued entries and must outlive the dump.
std::string admission_state_to_text(AdmissionState const& state)
{
    ImageSplice splice;
    // Room for every key up front: a growing ordered map copies its members.
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(4);
    out["completed"] = state.completed;
    out["pending"] = state.pending ? Json(*state.pending) : Json(nullptr);
    Json queued = Json::array();
    for (auto const& item : state.queued)
        queued.push_back(queued_entry(item, splice));
    out["queued"] = std::move(queued);
    out["abandoned"] = state.abandoned;
    return dump_spliced(out, splice);
}

// Inverse of admission_state_to_text. The inner lambda lets each field error return early and
// still get the same context on the way out. Queue order is kept as read, because the front is the
// next turn to run.
Result<AdmissionState> admission_state_from_text(std::string_view text)
{
    auto parsed = json::parse_strict(text, { .max_bytes = consultation_state_read_limit, .max_depth = 128, .kind = ErrorKind::corrupt });
    if (!parsed)
        return err(corrupt(std::move(parsed.error())));
    auto const& value = *parsed;
    auto read = [&]() -> Result<AdmissionState> {
        if (!value.is_object())
            return json::invalid_type(value, "an object");
        AdmissionState state;
        state.completed = TRY(id_list(value, "completed"));
        state.abandoned = TRY(id_list(value, "abandoned"));
        if (!value.contains("pending"))
            return err(ErrorKind::corrupt, "missing field `pending`");
        if (!value.at("pending").is_null())
            state.pending = TRY(string_of(value.at("pending"), "pending"));
        if (!value.contains("queued") || !value.at("queued").is_array())
            return err(ErrorKind::corrupt, "field `queued` is not an array");
        for (auto const& item : value.at("queued"))
            state.queued.push_back(TRY(instruction_from(item)));
        // insert_sorted relies on sorted lists without duplicates, so a file holding {"b", "a",
        // "b"} is brought to {"a", "b"} here.
        std::sort(state.completed.begin(), state.completed.end());
        state.completed.erase(std::unique(state.completed.begin(), state.completed.end()), state.completed.end());
        std::sort(state.abandoned.begin(), state.abandoned.end());
        state.abandoned.erase(std::unique(state.abandoned.begin(), state.abandoned.end()), state.abandoned.end());
        return state;
    }();
    if (!read)
        return err(corrupt(std::move(read.error())));
    return read;
}

// Makes a one-line preview of at most 120 code points for a dropped user message; other roles give
// an empty string. Text blocks are joined with a space, images are skipped, and each run of ASCII
// whitespace becomes one space.
std::string dropped_input_text(Message const& input)
{
    if (input.role != Role::User)
        return {};
    std::string joined;
    bool first = true;
    for (auto const& block : input.content)
        if (auto const* text = block.as<content_block::Text>()) {
            if (!first)
                joined += ' ';
            joined += text->text;
            first = false;
        }
    std::string collapsed;
    collapsed.reserve(joined.size());
    std::size_t characters = 0;
    bool in_space = false;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        char c = joined[i];
        bool lead = starts_code_point(c);
        if (is_space_byte(c)) {
            if (in_space)
                continue;
            in_space = true;
            c = ' ';
        } else if (lead) {
            in_space = false;
        }
        if (lead) {
            // The limit is tested only where a code point starts. The remaining bytes of the 120th
            // still go in, so a multi-byte character is not cut in half.
            if (characters == 120)
                break;
            ++characters;
        }
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == ' ')
        collapsed.pop_back();
    return collapsed;
}

// Creates the directory if needed and then syncs its parent, because a new directory entry can be
// lost in a crash until the parent itself is synced. selection_path does the same one level down.
Result<fs::path> consultation_directory(ThreadStore const& store)
{
    auto const& root = store.threads_dir();
    auto directory = root / "consultations";
    TRY(create_private_directories(directory));
    TRY(fsync_directory(root));
    auto child = TRY(detail::canonical_child(root, directory, "Consultation directory"));
    return child.file;
}

Result<fs::path> selection_path(ThreadStore const& store)
{
    auto consultations = TRY(consultation_directory(store));
    auto directory = consultations / "selection";
    TRY(create_private_directories(directory));
    TRY(fsync_directory(consultations));
    auto child = TRY(detail::canonical_child(consultations, directory, "Selection directory"));
    return child.file / "current.json";
}

// Only looks and creates nothing: a missing directory is an empty optional, not an error. lstat
// does not follow links, so a symbolic link is refused even if it points to a directory.
Result<std::optional<fs::path>> existing_consultation_directory(fs::path const& directory, std::string_view child)
{
    auto path = directory / child;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<fs::path> {};
        return errno_error("inspect consultation directory", errno);
    }
    if (!S_ISDIR(info.st_mode))
        return err(ErrorKind::invalid_argument, "consultation directory is not a directory");
    return std::optional<fs::path> { std::move(path) };
}

// The returned descriptor is the ownership: the flock lasts until it is closed, so the caller must
// hold on to it. The lock is advisory and binds only those who also take it. A lock held elsewhere
// is reported as `unavailable`, other failures as `io`.
Result<UniqueFd> exclusive_owner(fs::path const& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular file check then refuses.
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the
    // lock.
    int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (raw < 0) {
        // Saved at once, since formatting the message may change errno.
        int code = errno;
        return err(Error(fmt::format("consultation already owned or lock unavailable: {}", std::strerror(code)), ErrorKind::io, code));
    }
    UniqueFd fd(raw);
    TRY(require_regular_file(fd.get(), path.string()));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        return err(Error(fmt::format("consultation already owned or lock unavailable: {}", std::strerror(code)),
            code == EWOULDBLOCK ? ErrorKind::unavailable : ErrorKind::io, code));
    }
    return fd;
}

Result<void> persist_json(fs::path const& path, std::string_view json_text)
{
    return write_durably(path, json_text, {});
}

// One change, checked against the state it follows exactly as the live call
// checks it, then made.
struct detail::JournalChange {
    enum class Kind : unsigned char { append, begin, complete, discard } kind;
    std::string turn_id;
    // Set for `append` alone; the other kinds need just the turn id.
    std::optional<QueuedInstruction> item;
};

namespace {

// "c_1.json" → "c_1.journal".
fs::path journal_path_of(fs::path const& state_path)
{
    auto path = state_path;
    path.replace_extension(".journal");
    return path;
}

// What a journal's first line names: the state file it continues, by inode,
// size and modification time ("none" while there is no state file). A fold
// writes the new state beside the old one, so the two never share an inode.
std::string state_identity(struct stat const* st)
{
    if (!st)
        return "none";
    // Inode 42, 300 bytes, modified at 5 s and 7 ns gives "42:300:5.000000007". The padding to
    // nine digits keeps the fraction unambiguous.
    return fmt::format("{}:{}:{}.{:09}", st->st_ino, st->st_size, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
}

std::string base_line(std::string const& identity)
{
    Json line = Json::object();
    line["op"] = "base";
    line["state"] = identity;
    return line.dump() + '\n';
}

std::string turn_line(std::string_view op, std::string_view turn_id)
{
    Json line = Json::object();
    line["op"] = op;
    line["turn_id"] = turn_id;
    return line.dump() + '\n';
}

// The whole change is one line: dump() without an indent escapes line breaks inside strings, so
// the newline added here is the only one.
std::string append_line(QueuedInstruction const& item)
{
    ImageSplice splice;
    Json line = Json::object();
    line["op"] = "append";
    line["item"] = queued_entry(item, splice);
    return dump_spliced(line, splice) + '\n';
}

using Change = detail::JournalChange;

// Holds the order rules for live calls and replay alike. A turn stays at the front of the queue
// while it is pending, and leaves on `complete`. `append` is accepted in any state.
Result<void> check_change(AdmissionState const& state, Change const& change)
{
    auto const& id = change.turn_id;
    switch (change.kind) {
    case Change::Kind::append:
        return {};
    case Change::Kind::begin:
        if (state.pending)
            return err(ErrorKind::invalid_argument, "a consultation turn is already executing");
        // Tested before the front check, so a turn that has already run or been given up is
        // reported as `already_exists`, even when it is queued again.
        if (contains(state.completed, id) || contains(state.abandoned, id))
            return err(ErrorKind::already_exists, "turn {} is already resolved; refusing replay", id);
        if (state.queued.empty() || state.queued.front().turn_id != id)
            return err(ErrorKind::invalid_argument, "consultation execution is not the admitted front");
        return {};
    case Change::Kind::complete:
        // An empty `pending` differs from every id, so completing a turn that was never begun
        // fails here too.
        if (state.pending != id)
            return err(ErrorKind::invalid_argument, "consultation completion identity mismatch");
        if (state.queued.empty() || state.queued.front().turn_id != id)
            return err(ErrorKind::invalid_argument, "consultation completion is not the admitted front");
        return {};
    case Change::Kind::discard:
        if (state.pending)
            return err(ErrorKind::invalid_argument, "cannot discard a potentially executed turn");
        if (state.queued.empty() || state.queued.front().turn_id != id)
            return err(ErrorKind::invalid_argument, "consultation discard is out of order");
        return {};
    }
    return {};
}

// Does no checking: check_change must have accepted the same change against the same state, or the
// erase of the front could hit an empty queue.
void make_change(AdmissionState& state, Change change)
{
    switch (change.kind) {
    case Change::Kind::append:
        state.queued.push_back(std::move(*change.item));
        return;
    case Change::Kind::begin:
        state.pending = std::move(change.turn_id);
        return;
    case Change::Kind::complete:
        state.queued.erase(state.queued.begin());
        insert_sorted(state.completed, change.turn_id);
        state.pending.reset();
        return;
    // A discarded id goes into neither `completed` nor `abandoned`, so it leaves no trace in the
    // state.
    case Change::Kind::discard:
        state.queued.erase(state.queued.begin());
        return;
    }
}

Result<Change> change_from_line(std::string_view line)
{
    auto value = TRY(json::parse_strict(line, { .max_bytes = line.size(), .max_depth = 128, .kind = ErrorKind::corrupt }));
    if (!value.is_object() || !value.contains("op"))
        return err(ErrorKind::corrupt, "not a change");
    auto op = TRY(string_of(value.at("op"), "op"));
    if (op == "append") {
        if (!value.contains("item"))
            return err(ErrorKind::corrupt, "missing field `item`");
        auto item = TRY(instruction_from(value.at("item")));
        // Copied before the item is moved into the change.
        auto id = item.turn_id;
        return Change { Change::Kind::append, std::move(id), std::move(item) };
    }
    Change::Kind kind;
    if (op == "begin")
        kind = Change::Kind::begin;
    else if (op == "complete")
        kind = Change::Kind::complete;
    else if (op == "discard")
        kind = Change::Kind::discard;
    else
        return err(ErrorKind::corrupt, "unknown change `{}`", op);
    if (!value.contains("turn_id"))
        return err(ErrorKind::corrupt, "missing field `turn_id`");
    auto turn_id = TRY(string_of(value.at("turn_id"), "turn_id"));
    return Change { kind, std::move(turn_id), std::nullopt };
}

// The journal's changes after its base line, each checked against the state
// it follows and made.
Result<void> replay(std::string_view text, AdmissionState& state)
{
    return detail::for_each_journal_change(text, "journal line", [&](std::string_view line) -> Result<void> {
        auto change = TRY(change_from_line(line));
        TRY(check_change(state, change));
        make_change(state, std::move(change));
        return {};
    });
}

// A consultation's state as its files hold it.
struct StoredState {
    AdmissionState state;
    bool state_file = false;
    bool journal_file = false;
    // False also when a journal exists but names another state; its changes are then left out of
    // `state`.
    bool continued = false; // the journal continues the state file
    std::uint64_t state_size = 0;
};

// The journal is opened before the state: a fold meanwhile replaces names,
// not what is open, and an old journal names the old state.
Result<StoredState> read_stored(fs::path const& path, std::string_view what)
{
    StoredState out;
    auto journal_path = journal_path_of(path);
    std::optional<UniqueFd> journal;
    if (auto fd = open_regular_file(journal_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
        journal = std::move(*fd);
    else if (!fd.error().is_not_found())
        return err(std::move(fd.error()).context(std::string(what)));
    out.journal_file = journal.has_value();

    std::optional<struct stat> status;
    if (auto fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
        struct stat st {};
        // Taken from the open descriptor, so the identity belongs to the very file whose text is
        // read next, even if the name is replaced meanwhile.
        if (::fstat(fd->get(), &st) != 0)
            return err(errno_error(fmt::format("stat {}", path.string()), errno).error().context(std::string(what)));
        auto text = read_fd_bounded(fd->get(), consultation_state_read_limit, path.string());
        if (!text)
            return err(std::move(text.error()).context(std::string(what)));
        out.state = TRY(admission_state_from_text(*text));
        out.state_file = true;
        out.state_size = text->size();
        status = st;
    } else if (!fd.error().is_not_found()) {
        return err(std::move(fd.error()).context(std::string(what)));
    }

    if (!journal)
        return out;
    auto text = read_fd_bounded(journal->get(), consultation_state_read_limit, journal_path.string());
    if (!text)
        return err(std::move(text.error()).context(std::string(what)));
    // With no state file the journal must name "none". On a mismatch the state file alone counts,
    // as after a fold that stopped before it restarted the journal: that state already holds the
    // old journal's changes.
    if (detail::journal_base(*text, "state") != state_identity(status ? &*status : nullptr))
        return out;
    if (auto replayed = replay(*text, out.state); !replayed)
        return err(corrupt(std::move(replayed.error())));
    out.continued = true;
    return out;
}

} // namespace

Result<AdmissionState> read_admission_state(fs::path const& path)
{
    return std::move(TRY(read_stored(path, "read consultation admission state")).state);
}

// The caller passes the lock from taking ownership, and the journal keeps it for its own lifetime.
// The sweep comes after that lock, or it could remove a temporary another owner is still writing.
Result<ConsultationJournal> ConsultationJournal::open(fs::path path, UniqueFd owner_lock)
{
    // The owner alone writes this state file and its journal: a temporary of
    // either left by a crash is no one's write in progress.
    auto stem = path.stem().string();
    detail::sweep_temporaries(path.parent_path(), [&](std::string_view temporary) { return temporary == stem; });
    auto stored = TRY(read_stored(path, "read consultation admission state"));
    ConsultationJournal journal(std::move(path), std::move(stored.state), std::move(owner_lock));
    journal.m_continued = stored.continued;
    // Fresh means neither file exists, so the first change may start a journal on "none". A
    // journal that names something else makes the object neither fresh nor continued, and record
    // then writes the state whole.
    journal.m_fresh = !stored.state_file && !stored.journal_file;
    journal.m_state_size = stored.state_size;
    return journal;
}

Result<void> ConsultationJournal::refuse_in_recovery() const
{
    if (m_recovery)
        return err(ErrorKind::unavailable, "consultation requires recovery");
    return {};
}

// The first reason stays; later ones are dropped.
void ConsultationJournal::require_recovery(std::string reason)
{
    if (!m_recovery)
        m_recovery = std::move(reason);
}

// Writes the state first and then a journal holding nothing but the base line that names it. The
// reverse order is impossible, as the new file's inode and time are known only once it is in
// place.
Result<void> ConsultationJournal::fold(AdmissionState const& next)
{
    // Cleared before any write, so that after a failure at any step the next change does not
    // append to a journal that may no longer fit the state file.
    m_continued = false;
    auto text = admission_state_to_text(next);
    TRY(write_durably(m_path, text, m_before_rename));
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) != 0)
        return errno_error(fmt::format("stat {}", m_path.string()), errno);
    // A crash before this rename leaves a journal that names the old state: it is not applied.
    TRY(write_durably(journal_path_of(m_path), base_line(state_identity(&st)), m_before_rename));
    m_continued = true;
    m_fresh = false;
    m_state_size = text.size();
    return {};
}

// After a failure it is unknown whether the new state took its place on disk, so the object goes
// into recovery and takes no more changes on a guess.
Result<void> ConsultationJournal::write_state(AdmissionState const& next)
{
    auto written = fold(next);
    if (!written) {
        require_recovery(std::string(write_uncertain));
        return err(std::move(written.error()).context(std::string(write_uncertain)));
    }
    return {};
}

// The check comes before any write, so a refused change leaves files and memory alone and does not
// lead to recovery. m_state changes only after the write has succeeded.
Result<void> ConsultationJournal::record(std::string line, Change change)
{
    TRY(check_change(m_state, change));
    if (!m_continued && !m_fresh) {
        // The journal continues nothing here (none yet beside an old state
        // file, or one naming another state): the state is written whole.
        auto next = m_state;
        make_change(next, std::move(change));
        TRY(write_state(next));
        m_state = std::move(next);
        return {};
    }
    // The base line and the first change go out in one append, so the journal does not start with
    // a change that has no base.
    if (m_fresh)
        line = base_line(state_identity(nullptr)) + line;
    auto directory = m_path.parent_path();
    auto size = detail::append_line_synced(directory, journal_path_of(m_path).filename().string(), line);
    if (!size) {
        require_recovery(std::string(write_uncertain));
        return err(std::move(size.error()).context(std::string(write_uncertain)));
    }
    m_fresh = false;
    m_continued = true;
    make_change(m_state, std::move(change));
    // Folded in once it outgrows the state: each change then costs its own
    // line, amortised. A failed fold loses nothing (the journal still names
    // the old state, or the new state holds every change); the next change
    // writes the state whole.
    if (*size > std::max<std::uint64_t>(consultation_journal_floor, m_state_size))
        (void)fold(m_state);
    return {};
}

Result<void> ConsultationJournal::persist()
{
    TRY(refuse_in_recovery());
    return write_state(m_state);
}

Result<void> ConsultationJournal::begin(std::string_view turn_id)
{
    TRY(refuse_in_recovery());
    return record(turn_line("begin", turn_id), { Change::Kind::begin, std::string(turn_id), std::nullopt });
}

Result<void> ConsultationJournal::complete(std::string_view turn_id)
{
    TRY(refuse_in_recovery());
    return record(turn_line("complete", turn_id), { Change::Kind::complete, std::string(turn_id), std::nullopt });
}

Result<void> ConsultationJournal::discard_unstarted(std::string_view turn_id)
{
    TRY(refuse_in_recovery());
    return record(turn_line("discard", turn_id), { Change::Kind::discard, std::string(turn_id), std::nullopt });
}

// The line and the id are taken while the instruction is still whole; the last line moves it into
// the change.
Result<void> ConsultationJournal::append(QueuedInstruction instruction)
{
    TRY(refuse_in_recovery());
    auto line = append_line(instruction);
    auto id = instruction.turn_id;
    return record(std::move(line), { Change::Kind::append, std::move(id), std::move(instruction) });
}

// Drops the whole queue and returns what was lost, or an empty optional without writing when there
// was nothing to give up. A pending turn is still at the front of the queue, so it shows up both
// in `dropped` and as `abandoned_pending`.
Result<std::optional<ConsultationRecovery>> ConsultationJournal::abandon_unfinished(std::string reason)
{
    if (!m_state.pending && m_state.queued.empty())
        return std::optional<ConsultationRecovery> {};
    auto next = m_state;
    ConsultationRecovery recovery;
    for (auto const& item : next.queued)
        recovery.dropped.push_back({ item.turn_id, dropped_input_text(item.input) });
    recovery.reason = std::move(reason);
    recovery.abandoned_pending = next.pending;
    next.queued.clear();
    // Only the pending turn is remembered as abandoned, since it may have run in part; begin then
    // refuses its id. Turns that never started are not recorded.
    if (next.pending)
        insert_sorted(next.abandoned, *next.pending);
    next.pending.reset();
    // The write goes through even in recovery: giving work up is how a
    // consultation leaves recovery behind.
    TRY(write_state(next));
    m_state = std::move(next);
    return std::optional<ConsultationRecovery> { std::move(recovery) };
}

// Reads without taking the owner lock and changes nothing on disk. The id is validated before it
// becomes part of a file name. An absent directory, or no state from either file, gives an empty
// optional, while a state that breaks the rules below is `corrupt`.
Result<std::optional<ConsultationRecoverySnapshot>> inspect_retained_input(ThreadStore const& store,
    std::string_view consultation_id)
{
    TRY(validate_thread_id(consultation_id));
    auto directory = TRY(existing_consultation_directory(store.threads_dir(), "consultations"));
    if (!directory)
        return std::optional<ConsultationRecoverySnapshot> {};
    auto path = *directory / fmt::format("{}.json", consultation_id);
    auto stored = TRY(read_stored(path, "inspect consultation input"));
    if (!stored.state_file && !stored.continued)
        return std::optional<ConsultationRecoverySnapshot> {};
    auto state = std::move(stored.state);

    std::vector<std::string> seen;
    ConsultationRecoverySnapshot snapshot { std::string(consultation_id), state.pending, {} };
    for (auto& item : state.queued) {
        // Each retained id must be non-blank, unique in the queue and not completed. Queued ids
        // {"t1", "t1"} fail on the second entry.
        if (is_blank(item.turn_id) || contains(seen, item.turn_id) || contains(state.completed, item.turn_id))
            return err(ErrorKind::corrupt, "invalid retained consultation identity");
        seen.push_back(item.turn_id);
        // Any block other than text or an image disqualifies the input. A user message with no
        // blocks passes, as all_of is true for an empty range.
        bool source = item.input.role == Role::User
            && std::all_of(item.input.content.begin(), item.input.content.end(), [](ContentBlock const& block) {
                   return block.as<content_block::Text>() || block.as<content_block::Image>();
               });
        if (!source)
            return err(ErrorKind::corrupt, "retained consultation input is not source user content");
        snapshot.inputs.push_back({ std::move(item.turn_id), std::move(item.input), std::move(item.provider_name) });
    }
    if (state.pending) {
        if (is_blank(*state.pending) || contains(state.completed, *state.pending))
            return err(ErrorKind::corrupt, "invalid pending consultation identity");
        // A pending id with an empty queue is accepted; if inputs remain, the first must be the
        // pending turn, as begin allows only the front to start.
        if (!snapshot.inputs.empty() && snapshot.inputs.front().turn_id != *state.pending)
            return err(ErrorKind::corrupt, "pending consultation is not the retained front");
    }
    return std::optional<ConsultationRecoverySnapshot> { std::move(snapshot) };
}

} // namespace palavo::agent
