/*
 * Keeps a JSON list of monitored runs on disk and judges from a run's own files how that run is
 * doing. The store methods that write hold one lock for the whole change. observe_record reads the
 * meta file, looks up report and transcript, and passes the facts to classify_run_state;
 * decide_heartbeat then compares the new state with the one last notified, and heartbeat_text
 * words the message. None of these functions alters the record they are given, so a new state,
 * length or poll time reaches the disk only when a caller puts it in a record and hands that to
 * the store.
 */
#include <palavo/agent/run_monitor.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <palavo/agent/secret_paths.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/crypto.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/file_lock.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include "json_fields.h"
#include "text_scan.h"
#include "thread_files.h"

namespace palavo::agent {

namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;
using Json = json::Json;

// Caps the configured interval as well as the backoff: an interval of 600 is polled after 300
// seconds even with no failures.
constexpr std::uint64_t max_poll_delay_secs = 300;

// A monitor's fields, in the store's order.
constexpr auto monitor_fields = [](auto& visit, auto& record) {
    // Writing and reading both go through this list, so a member missing here is neither stored
    // nor restored. The names are the keys on disk: a renamed one is no longer found in existing
    // stores.
    visit("monitor_id", record.monitor_id);
    visit("run_id", record.run_id);
    visit("thread_store_id", record.thread_store_id);
    visit("meta_path", record.meta_path);
    visit("transcript_path", record.transcript_path);
    visit("report_path", record.report_path);
    visit("state", record.state);
    visit("created_at", record.created_at);
    visit("updated_at", record.updated_at);
    visit("last_notified_state", record.last_notified_state);
    visit("done", record.done);
    visit("cancelled", record.cancelled);
    visit("poll_interval_secs", record.poll_interval_secs);
    visit("stale_after_secs", record.stale_after_secs);
    visit("consecutive_read_failures", record.consecutive_read_failures);
    visit("next_poll_at", record.next_poll_at);
    visit("meta_len", record.meta_len);
    visit("transcript_len", record.transcript_len);
};

// The store's text, written straight into one string: with a thousand
// monitors a pass rewrites the file every two seconds, and building a JSON
// tree first costs several times the write. The bytes are exactly those of
// nlohmann's dump with two-space indentation (the store's format).
class StoreWriter {
public:
    // About the size of one record, so the text grows without copying.
    explicit StoreWriter(std::size_t records) { m_out.reserve(64 + records * 640); }
    // Moves the text out, so the writer is spent afterwards.
    std::string take() { return std::move(m_out); }

    void begin_document(bool empty)
    {
        // The empty form is already a whole document, with the array closed on the same line;
        // end_document must not follow it, which is why serialize_store returns early.
        m_out += empty ? "{\n  \"monitors\": []\n}" : "{\n  \"monitors\": [\n";
    }
    void end_document() { m_out += "\n  ]\n}"; }

    void record(RunMonitorRecord const& record, bool first)
    {
        if (!first)
            m_out += ",\n";
        m_out += "    {\n";
        // Reset for each record, or the second record's first key would start with a comma.
        m_first_field = true;
        monitor_fields(*this, record);
        m_out += "\n    }";
    }

    // Each field by its member's type, as nlohmann would dump it.
    void operator()(std::string_view name, std::string const& text) { string_field(name, text); }
    void operator()(std::string_view name, fs::path const& path) { string_field(name, path.string()); }
    void operator()(std::string_view name, std::optional<fs::path> const& path) { optional_path_field(name, path); }
    void operator()(std::string_view name, RunMonitorState state) { string_field(name, as_str(state)); }
    void operator()(std::string_view name, std::optional<RunMonitorState> state)
    {
        if (state)
            string_field(name, as_str(*state));
        else
            raw_field(name, "null");
    }
    void operator()(std::string_view name, SystemTime time) { string_field(name, format_message_time(time)); }
    // Overloads are picked by the member's type. A plain int member would not compile, being
    // equally convertible to bool and to both unsigned widths.
    void operator()(std::string_view name, bool flag) { raw_field(name, flag ? "true" : "false"); }
    void operator()(std::string_view name, std::uint64_t count) { raw_field(name, fmt::to_string(count)); }
    void operator()(std::string_view name, std::uint32_t count) { raw_field(name, fmt::to_string(count)); }

private:
    void key(std::string_view name)
    {
        // The comma goes before a field rather than after it, so the last field needs no special
        // case. The name is copied without escaping and must be plain text.
        if (!m_first_field)
            m_out += ",\n";
        m_first_field = false;
        m_out += "      \"";
        m_out += name;
        m_out += "\": ";
    }
    void raw_field(std::string_view name, std::string_view value)
    {
        key(name);
        m_out += value;
    }
    // Plain printable ASCII is copied; anything else goes through nlohmann's
    // own escaping, which also refuses invalid UTF-8 (thrown, caught by the
    // caller as a serialisation failure).
    void string_field(std::string_view name, std::string_view value)
    {
        key(name);
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second. Non-ASCII text thus takes the escaping path on either
        // kind of platform.
        bool plain = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
        if (plain) {
            m_out += '"';
            m_out += value;
            m_out += '"';
        } else {
            m_out += OJson(std::string(value)).dump();
        }
    }
    void optional_path_field(std::string_view name, std::optional<fs::path> const& path)
    {
        if (path)
            string_field(name, path->string());
        else
            raw_field(name, "null");
    }

    std::string m_out;
    bool m_first_field { true };
};

Result<std::string> serialize_store(std::span<RunMonitorRecord const> records)
{
    // Exceptions end here and become an Error, since the callers work with Result.
    try {
        StoreWriter writer(records.size());
        writer.begin_document(records.empty());
        if (records.empty())
            return writer.take();
        for (std::size_t i = 0; i < records.size(); ++i)
            writer.record(records[i], i == 0);
        writer.end_document();
        return writer.take();
    } catch (std::exception const& e) {
        return err(Error(e.what()).context("Failed to serialize monitors"));
    }
}

// An unknown name is an error, not a default. It travels up through parse_store, so one unreadable
// state makes the whole load fail.
Result<RunMonitorState> state_of(Json const& value, std::string_view field)
{
    auto text = TRY(detail::string_of(value, field));
    auto state = parse_run_monitor_state(text);
    if (!state)
        return err(ErrorKind::invalid_argument,
            "unknown variant `{}`, expected one of `started`, `running`, `stale`, `blocked`, `completed`, `failed`, `needs-rerun`", text);
    return *state;
}

} // namespace

// A stored monitor's states, for its field list: read by name.
template<typename J>
static Result<void> read_stored(J const& object, std::string_view field, RunMonitorState& state, detail::Absent)
{
    // The unnamed last parameter is ignored: a plain state has to be present. The overload stands
    // outside the unnamed namespaces because lookup by argument type does not search those, and a
    // template in another namespace could not find it there.
    state = TRY(state_of(*TRY(detail::required(object, field)), field));
    return {};
}
template<typename J>
static Result<void> read_stored(J const& object, std::string_view field, std::optional<RunMonitorState>& state, detail::Absent)
{
    // Without a value the optional is left as it was, which for a fresh record means no state has
    // been notified.
    if (auto const* value = detail::optional_field(object, field))
        state = TRY(state_of(*value, field));
    return {};
}

namespace {

Result<RunMonitorRecord> record_from_value(Json const& value)
{
    if (!value.is_object())
        return detail::field_type_error(value, "struct RunMonitorRecord", "monitors");
    return detail::read_stored_record<RunMonitorRecord>(value, monitor_fields);
}

Result<std::vector<RunMonitorRecord>> parse_store(std::string_view text)
{
    // The size limit is the text's own length because read_store_text has already bounded the
    // read. The store nests three levels (object, array, record), well within the depth of 8.
    auto value = TRY(json::parse_strict(text, { .max_bytes = text.size(), .max_depth = 8, .kind = ErrorKind::corrupt }));
    if (!value.is_object())
        return err(ErrorKind::corrupt, "invalid type: {}, expected struct RunMonitorStoreData", detail::json_type_word(value));
    auto const& monitors = *TRY(detail::required(value, "monitors"));
    if (!monitors.is_array())
        return detail::field_type_error(monitors, "a sequence", "monitors");
    std::vector<RunMonitorRecord> records;
    // One bad record fails the parse instead of being skipped; otherwise the next rewrite would
    // drop it from the file.
    for (auto const& element : monitors)
        records.push_back(TRY(record_from_value(element)));
    return records;
}

std::mutex& store_mutex()
{
    // One mutex serves every store in the process, whatever its folder. It is not recursive, so a
    // method holding the lock must call load_at and save_at, never save or update.
    static std::mutex mutex;
    return mutex;
}

// Every read-modify-write of the store holds this process's mutex and a flock
// on "monitors.json.lock" for other processes.
Result<ExclusiveFileLock> lock_store(fs::path const& path)
{
    auto lock_path = path;
    lock_path += ".lock";
    return ExclusiveFileLock::acquire(store_mutex(), lock_path, edit_lock_wait, "run monitor store");
}

// The file's bytes, or none when there is no file.
Result<std::optional<std::string>> read_store_text(fs::path const& path)
{
    // No file and an empty file differ: the first means no monitors yet, the second goes to the
    // parser as text.
    if (!TRY(path_present(path)))
        return std::optional<std::string> {};
    auto text = read_file_bounded(path, monitor_store_read_limit, FollowLinks::no);
    if (!text)
        return err(std::move(text.error()).context(fmt::format("Failed to read {}", path.string())));
    return std::optional<std::string>(std::move(*text));
}

Result<std::vector<RunMonitorRecord>> parse_store_at(fs::path const& path, std::optional<std::string> const& text)
{
    if (!text)
        return std::vector<RunMonitorRecord> {};
    auto records = parse_store(*text);
    if (!records)
        return err(std::move(records.error()).context(fmt::format("Failed to parse {}", path.string())));
    return records;
}

// Takes no lock itself; methods that write back what they read must already hold it.
Result<std::vector<RunMonitorRecord>> load_at(fs::path const& path) { return parse_store_at(path, TRY(read_store_text(path))); }

Result<void> save_at(fs::path const& path, std::span<RunMonitorRecord const> records)
{
    // Serialised in full before the file is touched, so a failure here leaves the stored list as
    // it was.
    auto bytes = TRY(serialize_store(records));
    auto written = detail::write_private_atomic(path, bytes, {}, {});
    if (!written)
        return err(std::move(written.error()).context(fmt::format("Failed to store {}", path.string())));
    return {};
}

// A path a run names for its report or transcript, resolved against the meta
// file's folder; none when it leaves that folder, does not exist or names a
// secret-bearing file.
std::optional<fs::path> confined_run_path(fs::path const& named, fs::path const& meta_dir)
{
    // The name is tested as given and again once links are resolved, since an innocent name may
    // link to a secret file and a secret name may link to an innocent one.
    if (named.empty() || is_secret_path(named.string()))
        return std::nullopt;
    auto joined = named.is_absolute() ? named : meta_dir / named;
    std::error_code ec;
    // Fails for a path that does not exist. A missing report therefore yields no path, and a run
    // that ended without failing becomes needs_rerun.
    auto canonical = fs::canonical(joined, ec);
    // meta_dir must itself be canonical, or the prefix test compares unlike forms. With /r/run1 as
    // the folder, "out/log.txt" passes, while "../run2/log.txt" resolves to /r/run2/log.txt and is
    // refused.
    if (ec || !util::path_starts_with(canonical, meta_dir) || canonical == meta_dir || is_secret_path(canonical.string()))
        return std::nullopt;
    return canonical;
}

// Size of a regular file without blocking on a FIFO; none otherwise.
std::optional<std::uint64_t> regular_file_size(fs::path const& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::uint64_t(st.st_size);
}

} // namespace

namespace {
// In the order of RunMonitorState; a state is read back by its exact name.
constexpr std::string_view state_names[] = { "started", "running", "stale", "blocked", "completed", "failed", "needs-rerun" };
// Fails the build when a state is added without its name. It counts up to needs_rerun, so that has
// to stay the last enumerator.
static_assert(std::size(state_names) == std::size_t(RunMonitorState::needs_rerun) + 1);
} // namespace

std::string_view as_str(RunMonitorState state) { return enum_name(state_names, state, "started"); }

std::optional<RunMonitorState> parse_run_monitor_state(std::string_view text) { return enum_named<RunMonitorState>(state_names, text); }

Result<RunMonitorStore> RunMonitorStore::create()
{
    auto root = TRY(app_data_dir());
    return create_in(root / "agent_monitors");
}

Result<RunMonitorStore> RunMonitorStore::create_in(fs::path directory)
{
    TRY(with_context(create_private_directories(directory), fmt::format("Failed to create monitor dir: {}", directory.string())));
    // The file itself is not created here; until the first save, load finds none and returns an
    // empty list.
    return RunMonitorStore(directory / "monitors.json");
}

// Reads without the lock, so the list may be outdated as soon as it is returned.
Result<std::vector<RunMonitorRecord>> RunMonitorStore::load() const { return load_at(m_path); }

// Replaces the whole list without reading the current one. The lock covers just the write, so a
// change made between a caller's load and this call is overwritten; update and update_all merge by
// id instead.
Result<void> RunMonitorStore::save(std::vector<RunMonitorRecord> const& records) const
{
    auto lock = TRY(lock_store(m_path));
    return save_at(m_path, records);
}

// The result is a part of the list. Giving it to save would delete the finished and cancelled
// monitors; update_all leaves them in place.
Result<std::vector<RunMonitorRecord>> RunMonitorStore::active() const
{
    auto records = TRY(load());
    std::erase_if(records, [](RunMonitorRecord const& record) { return record.done || record.cancelled; });
    return records;
}

// Registering the same run and thread twice returns the live monitor unchanged, with its old paths
// and intervals, and writes nothing. Once that monitor is done or cancelled, a new one with a new
// id is added. Search and append share one lock, so two callers cannot both add.
Result<RunMonitorRecord> RunMonitorStore::register_monitor(std::string_view run_id, std::string_view thread_store_id,
    fs::path const& meta_path, std::optional<fs::path> transcript_path, std::optional<fs::path> report_path,
    std::uint64_t poll_interval_secs, std::uint64_t stale_after_secs, SystemTime now) const
{
    auto lock = TRY(lock_store(m_path));
    auto records = TRY(load_at(m_path));
    for (auto const& record : records)
        if (!record.done && !record.cancelled && record.run_id == run_id && record.thread_store_id == thread_store_id)
            return record;
    RunMonitorRecord record;
    record.monitor_id = "mon-" + uuid_v4();
    record.run_id = std::string(run_id);
    record.thread_store_id = std::string(thread_store_id);
    record.meta_path = meta_path;
    record.transcript_path = std::move(transcript_path);
    record.report_path = std::move(report_path);
    // Zero is raised to one second for both settings. With a stale limit of zero, no age would be
    // below the limit and a quiet run would count as stale at once.
    record.poll_interval_secs = std::max<std::uint64_t>(poll_interval_secs, 1);
    record.stale_after_secs = std::max<std::uint64_t>(stale_after_secs, 1);
    // A new monitor is due for its first poll immediately.
    record.created_at = record.updated_at = record.next_poll_at = now;
    records.push_back(record);
    TRY(save_at(m_path, records));
    return record;
}

// Text and records come from the same read, which lets update_all take the records as the parsed
// form of that text.
Result<RunMonitorSnapshot> RunMonitorStore::load_snapshot() const
{
    RunMonitorSnapshot snapshot;
    snapshot.text = TRY(read_store_text(m_path));
    snapshot.records = TRY(parse_store_at(m_path, snapshot.text));
    return snapshot;
}

Result<std::vector<std::string>> RunMonitorStore::update_all(std::span<RunMonitorRecord const> records, RunMonitorSnapshot const* base) const
{
    auto lock = TRY(lock_store(m_path));
    auto text = TRY(read_store_text(m_path));
    // The base is used only when the file still holds exactly the bytes it
    // was read from; any write in between (a registration, another process)
    // makes this read the file again, so nothing written meanwhile is lost.
    std::vector<RunMonitorRecord> current;
    // A match saves the parsing, not the read. Two absent files also compare equal, and the base
    // then holds an empty list.
    if (base && base->text == text)
        current = base->records;
    else
        current = TRY(parse_store_at(m_path, text));
    std::vector<std::string> missing;
    bool replaced = false;
    for (auto const& record : records) {
        auto it = std::find_if(current.begin(), current.end(), [&](RunMonitorRecord const& r) { return r.monitor_id == record.monitor_id; });
        // An unknown id is reported back rather than added, and the other records are still
        // applied.
        if (it == current.end()) {
            missing.push_back(record.monitor_id);
            continue;
        }
        // A monitor finished or cancelled meanwhile stays so.
        bool done = it->done || record.done;
        bool cancelled = it->cancelled || record.cancelled;
        *it = record;
        // Set after the assignment, which has just overwritten both flags. If the file says
        // cancelled and the caller's older copy does not, the result is still cancelled.
        it->done = done;
        it->cancelled = cancelled;
        replaced = true;
    }
    // When no id matched there is nothing to write, and the file stays untouched.
    if (replaced)
        TRY(save_at(m_path, current));
    return missing;
}

// Replaces the stored record whole, with done and cancelled as given, so the caller's copy should
// be fresh. Unlike in update_all, an unknown id is an error.
Result<void> RunMonitorStore::update(RunMonitorRecord const& record) const
{
    auto lock = TRY(lock_store(m_path));
    auto records = TRY(load_at(m_path));
    auto it = std::find_if(records.begin(), records.end(), [&](RunMonitorRecord const& r) { return r.monitor_id == record.monitor_id; });
    if (it == records.end())
        return err(ErrorKind::not_found, "Monitor {} is not registered", record.monitor_id);
    *it = record;
    return save_at(m_path, records);
}

// Accepts 1 to 128 characters that fit in a single path component: no slash, and no leading dot,
// which also rules out "." and "..". "run-1.2" passes; ".run" and "a/b" do not.
bool is_valid_run_id(std::string_view text)
{
    if (text.empty() || text.size() > 128 || text.front() == '.')
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
}

// Every field may be absent, so an empty object parses to a snapshot with nothing set, and the run
// is then judged by progress and age. A document that is not an object is an error.
Result<RunMetaSnapshot> parse_run_meta(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, { .max_bytes = run_meta_read_limit }));
    if (!value.is_object())
        return err(ErrorKind::invalid_argument, "invalid type: {}, expected struct RunMetaSnapshot", detail::json_type_word(value));
    RunMetaSnapshot meta;
    meta.status = TRY(detail::optional_string(value, "status"));
    if (auto const* code = detail::optional_field(value, "exit_code"))
        meta.exit_code = TRY(json::integer_of<std::int64_t>(*code, "exit_code", "i64"));
    meta.completed_at = TRY(detail::optional_string(value, "completed_at"));
    meta.report = TRY(detail::optional_string(value, "report"));
    meta.transcript = TRY(detail::optional_string(value, "transcript"));
    return meta;
}

// A failure at any step on the meta file is returned as an error, not turned into a state; trouble
// with report or transcript just leaves them missing or empty.
Result<RunObservation> observe_record(RunMonitorRecord const& record, SystemTime now)
{
    // Each failure names the meta file and the step that failed.
    auto failed = [&](std::string_view step) { return fmt::format("Failed to {} {}", step, record.meta_path.string()); };
    auto meta_path = TRY(with_context(util::safe_canonicalize(record.meta_path), failed("canonicalize")));
    auto meta_dir = meta_path.parent_path();
    // The meta file is read through a handle of its folder: a link swapped in
    // after the check cannot redirect the read.
    auto directory = TRY(with_context(util::open_root_dir(meta_dir), failed("stat")));
    // With O_NONBLOCK, opening a FIFO does not wait for a writer. The regular-file check below
    // then rejects it before anything is read.
    auto fd = TRY(with_context(util::open_beneath(directory.get(), meta_path.filename(), O_RDONLY | O_NONBLOCK), failed("stat")));
    struct stat st {};
    // Taken from the open descriptor, so size and time belong to the very file that is read below.
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(failed("stat"), errno);
    std::uint64_t age = 0;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future leaves the age at 0; converting the negative difference to
    // unsigned would give a huge age and make the run look stale.
    if (now > modified)
        age = std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - modified).count());
    TRY(with_context(require_regular_file(fd.get(), record.meta_path.string()), failed("read")));
    auto text = TRY(with_context(read_fd_bounded(fd.get(), run_meta_read_limit, record.meta_path.string()), failed("read")));
    auto meta = TRY(with_context(parse_run_meta(text), failed("parse")));

    RunObservation observation;
    observation.run_dir = meta_dir;
    observation.meta = std::move(meta);
    observation.meta_len = std::uint64_t(st.st_size);
    // The record's path, else the one the meta file names, confined to the run's folder.
    auto run_path = [&](std::optional<fs::path> const& recorded, std::optional<std::string> const& named) -> std::optional<fs::path> {
        // A recorded path that fails the check gives none; the name in the meta file is not tried
        // in its place.
        if (recorded)
            return confined_run_path(*recorded, meta_dir);
        if (named)
            return confined_run_path(fs::path(*named), meta_dir);
        return std::nullopt;
    };
    observation.report_path = run_path(record.report_path, observation.meta.report);
    // A folder or other special file under the report's name does not count as a report.
    if (observation.report_path)
        observation.report_exists = regular_file_size(*observation.report_path).has_value();
    observation.transcript_path = run_path(record.transcript_path, observation.meta.transcript);
    if (observation.transcript_path)
        observation.transcript_len = regular_file_size(*observation.transcript_path).value_or(0);
    // A recorded length of 0 stands for a run not observed before, so its first look counts as
    // progress. After that any change of length counts, shrinking too: a transcript going from
    // 4000 to 4096 bytes is progress even if the meta file kept its size.
    bool progressed = record.meta_len == 0 || observation.meta_len != record.meta_len || observation.transcript_len != record.transcript_len;
    observation.state = classify_run_state(observation.meta.status, observation.meta.exit_code, observation.meta.completed_at.has_value(),
        observation.report_exists, age, record.stale_after_secs, progressed);
    return observation;
}

// The tests run from strongest evidence to weakest, and their order decides mixed cases. Status
// "completed" with exit code 1 is failed; exit code 0 without a report is needs_rerun.
RunMonitorState classify_run_state(std::optional<std::string_view> status, std::optional<std::int64_t> exit_code,
    bool completed_at_present, bool report_exists, std::uint64_t age_secs, std::uint64_t stale_after_secs, bool progressed)
{
    // Any exit code ends the run, even 0 beside a status of "running". An absent status equals
    // none of the names.
    bool terminal = status == "completed" || status == "failed" || exit_code || completed_at_present;
    if (terminal) {
        if (status == "failed" || (exit_code && *exit_code != 0))
            return RunMonitorState::failed;
        return report_exists ? RunMonitorState::completed : RunMonitorState::needs_rerun;
    }
    // Tested before progress, so a run that reports a block stays blocked even while its
    // transcript grows.
    if (status == "blocked")
        return RunMonitorState::blocked;
    if (progressed)
        return RunMonitorState::running;
    // Also the state of a known run that is merely quiet: nothing grew, but the meta file is
    // recent. With a limit of 600, an age of 599 is started and 600 is not.
    if (age_secs < stale_after_secs)
        return RunMonitorState::started;
    // A run silent for too long counts as completed if its report is there, although nothing in
    // the meta file says it ended.
    return report_exists ? RunMonitorState::completed : RunMonitorState::stale;
}

// Repeats are held back only through last_notified_state, so the caller must record the state it
// announced, or the same message comes again at the next poll.
std::optional<HeartbeatKind> decide_heartbeat(RunMonitorRecord const& record, RunMonitorState new_state)
{
    if (record.done || record.cancelled)
        return std::nullopt;
    if (record.last_notified_state == new_state)
        return std::nullopt;
    switch (new_state) {
    case RunMonitorState::started: return std::nullopt;
    case RunMonitorState::running:
        // Running is news only after a stall or block was announced; a run first seen running
        // sends nothing.
        if (record.last_notified_state == RunMonitorState::stale || record.last_notified_state == RunMonitorState::blocked)
            return HeartbeatKind::recovered;
        return std::nullopt;
    case RunMonitorState::stale: return HeartbeatKind::stalled;
    case RunMonitorState::blocked: return HeartbeatKind::blocked;
    case RunMonitorState::completed: return HeartbeatKind::completed;
    case RunMonitorState::failed: return HeartbeatKind::failed;
    case RunMonitorState::needs_rerun: return HeartbeatKind::needs_rerun;
    }
    return std::nullopt;
}

std::string heartbeat_text(HeartbeatKind kind, RunMonitorRecord const& record, RunMetaSnapshot const& meta, std::optional<std::string_view> tail)
{
    auto const& id = record.run_id;
    std::string text;
    switch (kind) {
    case HeartbeatKind::recovered: text = fmt::format("Run `{}` recovered and is progressing again.", id); break;
    case HeartbeatKind::stalled:
        // The seconds shown are the configured limit, not the measured silence.
        text = fmt::format("Run `{}` looks stalled: no control-plane progress for over {}s.", id, record.stale_after_secs);
        break;
    case HeartbeatKind::blocked: text = fmt::format("Run `{}` is blocked: its control-plane meta is unreadable or reports a block.", id); break;
    case HeartbeatKind::completed:
        // Prints the report as the meta file names it, not the resolved path. A report known only
        // from the record is not mentioned.
        text = meta.report ? fmt::format("Run `{}` completed. Report: {}", id, *meta.report) : fmt::format("Run `{}` completed.", id);
        break;
    case HeartbeatKind::failed:
        text = meta.exit_code ? fmt::format("Run `{}` failed (exit code {}).", id, *meta.exit_code) : fmt::format("Run `{}` failed.", id);
        break;
    case HeartbeatKind::needs_rerun:
        text = fmt::format("Run `{}` claims success but its promised report artifact is missing \u2014 needs rerun.", id);
        break;
    }
    if (tail) {
        text += "\n\nLast output:\n```\n";
        text += *tail;
        text += "\n```";
    }
    return text;
}

// Uses the file's own folder as the root. A bare name such as "log.txt" has no parent folder and
// gives none.
std::optional<std::string> bounded_tail(fs::path const& path, std::size_t limit)
{
    if (!path.has_filename() || !path.has_parent_path())
        return std::nullopt;
    return bounded_tail(path.parent_path(), path, limit);
}

std::optional<std::string> bounded_tail(fs::path const& root, fs::path const& path, std::size_t limit)
{
    // Opened beneath the root's handle, the last component no link: a
    // transcript or folder swapped for a link after the run's paths were
    // checked reads nothing outside the root.
    auto relative = path.lexically_relative(root);
    // The comparison is purely textual. Root /r/run1 with path /r/run2/log gives "../run2/log" and
    // is refused; an empty result means the two cannot be related.
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    auto directory = util::open_root_dir(root);
    if (!directory)
        return std::nullopt;
    auto fd = util::open_beneath(directory->get(), relative, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd || !require_regular_file(fd->get(), path.string()))
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || st.st_size <= 0)
        return std::nullopt;
    auto size = std::uint64_t(st.st_size);
    // For 10000 bytes and a limit of 4096, reading starts at 5904. The size is fixed here, so
    // output appended during the read is left out.
    auto start = size > limit ? size - limit : 0;
    std::string bytes;
    bytes.resize(std::size_t(std::min<std::uint64_t>(size - start, limit)));
    std::size_t have = 0;
    // pread may return fewer bytes than asked, hence the loop. An interrupted call is retried; end
    // of file or an error stops it, and what was read so far is kept.
    while (have < bytes.size()) {
        auto got = ::pread(fd->get(), bytes.data() + have, bytes.size() - have, off_t(start + have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += std::size_t(got);
    }
    bytes.resize(have);
    // The cut at start can fall inside a multi-byte character, so the bytes are made valid UTF-8
    // before use.
    auto text = utf8_lossy(bytes);
    auto trimmed = detail::trim_whitespace(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Doubles the interval for each failure in a row. An interval of 30 gives 30, 60, 120 and 240
// seconds for 0 to 3 failures, then 300, as 480 exceeds the cap.
std::uint64_t next_poll_delay_secs(std::uint64_t poll_interval_secs, std::uint32_t consecutive_failures)
{
    // Keeps the factor at 256 or less; shifting a 64-bit value by 64 or more would be undefined.
    auto exponent = std::min<std::uint32_t>(consecutive_failures, 8);
    std::uint64_t factor = std::uint64_t { 1 } << exponent;
    // Tested by division before multiplying, because a wrapped product could come out as a tiny
    // delay. The clamp then brings the maximum down to the cap and raises 0 to 1.
    std::uint64_t delay = poll_interval_secs > std::numeric_limits<std::uint64_t>::max() / factor ? std::numeric_limits<std::uint64_t>::max()
                                                                                                : poll_interval_secs * factor;
    return std::clamp<std::uint64_t>(delay, 1, max_poll_delay_secs);
}

} // namespace palavo::agent
