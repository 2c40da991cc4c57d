/*
 * Keeps a custom lexicon on disk as one JSON object per line, each tying a term to its misheard
 * variants. Reading flattens the rows into variant-to-term entries and skips malformed lines with
 * a warning. Writing needs a LexiconWriteLock: the whole text is rebuilt in memory, a backup is
 * attempted when the newest is at least an hour old, and the file is then replaced atomically.
 * Backups sit in the config directory with their Unix time in the name, and that name decides when
 * the next is due. Temporaries left by interrupted writes are removed once an hour old.
 */
#include <palavo/quality/lexicon_store.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include <palavo/base/json.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/whole_number.h>

#include "files.h"
#include "unicode_text.h"

namespace palavo::quality {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "palavo::quality";

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lexicon_temp_name()
{
    return atomic_temp_name(fs::path(std::string(custom_lexicon_file_name)));
}

// The lexicon's files are replaced through a temporary under its own name,
// which the orphan clean-up knows.
AtomicWrite lexicon_write()
{
    // Backups use these settings as well as the lexicon itself, so both are created for the owner
    // alone and both leave temporaries that the same clean-up recognises.
    return { .mode = 0600, .temp_name = lexicon_temp_name(), .before_rename = files::before_replace_rename };
}

std::optional<Json> parse_json(std::string_view line, std::string& error)
{
    // The limit matches the one for lines of the file, so a single line handed to
    // parse_lexicon_row is held to the same length.
    auto value = palavo::json::parse_strict(line, { .max_bytes = files::line_limit });
    if (!value) {
        error = value.error().to_string();
        return std::nullopt;
    }
    return std::move(*value);
}

// The string elements of an optional JSON array.
void collect_strings(Json const* array, std::vector<std::string>& out)
{
    if (!array || !array->is_array())
        return;
    for (auto const& element : *array)
        if (element.is_string())
            out.push_back(element.get<std::string>());
}

// Null stands for both a non-object and an absent key, which lets callers chain lookups without
// checks. The pointer leads into `object` and must not outlive it or a change to it.
Json const* member(Json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A stored row, strictly: an object with a string term, an optional array of
// strings under `mispronunciations` and an optional string `source`.
struct StoredRow {
    std::string term;
    std::vector<std::string> variants;
    std::optional<std::string> source;
};

// One wrong type under a top-level field rejects the whole row, so a caller never gets half of its
// variants. Texts come back untrimmed, and a blank term passes here; callers check for that
// themselves.
Result<StoredRow> parse_stored_row(Json const& value, bool with_extras)
{
    if (!value.is_object())
        return err("expected a JSON object");
    auto const* term = member(value, "term");
    if (!term)
        return err("missing field `term`");
    if (!term->is_string())
        return err("`term` is not a string");
    StoredRow row;
    row.term = term->get<std::string>();
    // An absent list gives a row without variants, but an explicit null is not an array and is
    // refused.
    if (auto const* list = member(value, "mispronunciations")) {
        if (!list->is_array())
            return err("`mispronunciations` is not an array");
        for (auto const& element : *list) {
            if (!element.is_string())
                return err("`mispronunciations` holds a non-string element");
            row.variants.push_back(element.get<std::string>());
        }
    }
    // Unlike the list, a null source counts as absent.
    if (auto const* source = member(value, "source"); source && !source->is_null()) {
        if (!source->is_string())
            return err("`source` is not a string");
        row.source = source->get<std::string>();
    }
    // Variants under `extras` join the same list, leniently: a wrong shape or a non-string element
    // there is passed over and does not reject the row.
    if (with_extras)
        if (auto const* extras = member(value, "extras"))
            collect_strings(member(*extras, "mispronunciations"), row.variants);
    return row;
}

// Removes every string element whose normalised form is `normalized`.
void remove_variant(Json* list, std::string_view normalized)
{
    if (!list || !list->is_array())
        return;
    auto& array = *list;
    // `erase` returns the element after the removed one, so the iterator advances by itself only
    // when nothing was removed. Stepping in both cases would miss the second match in ["foo",
    // "Foo"].
    for (auto it = array.begin(); it != array.end();) {
        if (it->is_string() && normalized_variant(it->get_ref<std::string const&>()) == normalized)
            it = array.erase(it);
        else
            ++it;
    }
}

// Decides whether a row still earns its place in the rebuilt file. Blank strings do not count, so
// [" "] is treated like an empty list.
bool has_variant(Json const* list)
{
    if (!list || !list->is_array())
        return false;
    return std::any_of(list->begin(), list->end(), [](Json const& element) {
        return element.is_string() && !text::trim_unicode(element.get_ref<std::string const&>()).empty();
    });
}

// One line of the lexicon while it is rebuilt: a parsed row, or a line that is
// not JSON and is kept as it was.
struct RebuildLine {
    std::optional<Json> value;
    std::string text;
};

// Applies the pairs to the current text and returns the complete new text, touching no file. Every
// pair first takes its variant away from all parsed rows, whatever their term, and then appends a
// row of its own, so a variant ends up under one term only.
Result<std::string> rebuild(std::string const& current, std::vector<LexiconPair> const& pairs)
{
    std::vector<RebuildLine> lines;
    files::visit_lines(current, [&](files::Line const& line) {
        if (text::trim_unicode(line.text).empty())
            return;
        std::string error;
        // An oversized line is not parsed and so travels through the rebuild as plain text, like
        // one that is not JSON.
        auto value = line.oversized ? std::nullopt : parse_json(line.text, error);
        lines.push_back({ std::move(value), std::string(line.text) });
    });
    // Pairs run in order, each on the result of the one before, so the last wins. With foo -> Bar
    // followed by Foo -> Baz, the second pass strips "foo" from the Bar row, which is then empty
    // and dropped, leaving only the Baz row.
    for (auto const& pair : pairs) {
        auto normalized = normalized_variant(pair.variant);
        std::vector<RebuildLine> next;
        // Holds the texts already kept in this pass, so that identical lines collapse into the
        // first of them. Unparsed lines are deduplicated too.
        std::unordered_set<std::string> emitted;
        for (auto& line : lines) {
            if (line.value) {
                auto& value = *line.value;
                if (value.is_object()) {
                    remove_variant(value.contains("mispronunciations") ? &value["mispronunciations"] : nullptr, normalized);
                    if (value.contains("extras") && value["extras"].is_object() && value["extras"].contains("mispronunciations"))
                        remove_variant(&value["extras"]["mispronunciations"], normalized);
                }
                auto const* extras = member(value, "extras");
                // A parsed row with no variant left in either list is dropped, including one that
                // had none before this pass. A row whose own list is now empty survives if
                // `extras` still holds a variant.
                if (!has_variant(member(value, "mispronunciations")) && !has_variant(extras ? member(*extras, "mispronunciations") : nullptr))
                    continue;
                try {
                    // `text` is what gets written, so it must be renewed after a removal. Dumping
                    // also evens out spacing, which lets rows that differ only in that match as
                    // duplicates.
                    line.text = value.dump();
                } catch (Json::exception const& e) {
                    return err("serialize preserved lexicon row: {}", e.what());
                }
            }
            if (emitted.insert(line.text).second)
                next.push_back(std::move(line));
        }
        // The ordered JSON type writes keys in insertion order, so a given pair always yields the
        // same bytes. The check against `emitted` relies on that.
        Json row = Json::object();
        row["mispronunciations"] = Json::array({ std::string(text::trim_unicode(pair.variant)) });
        row["source"] = "correction";
        row["term"] = std::string(text::trim_unicode(pair.canonical));
        std::string row_text;
        // `dump` throws on a string that is not valid UTF-8. Turning that into an error abandons
        // the rebuild before anything is written.
        try {
            row_text = row.dump();
        } catch (Json::exception const& e) {
            return err("serialize lexicon upsert: {}", e.what());
        }
        if (emitted.insert(row_text).second)
            next.push_back({ std::move(row), std::move(row_text) });
        lines = std::move(next);
    }
    std::string out;
    for (auto const& line : lines) {
        out += line.text;
        out += '\n';
    }
    return out;
}

// Reads the time out of a backup's file name. Only plain digits may follow the prefix: a suffix of
// "3600" gives 3600, while "", "-5" and "36x" give nothing, so other files sharing the prefix do
// not affect the rotation.
std::optional<std::uint64_t> backup_time(std::string const& name)
{
    if (!name.starts_with(lexicon_backup_prefix))
        return std::nullopt;
    std::string_view digits = std::string_view(name).substr(lexicon_backup_prefix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return whole_number<std::uint64_t>(digits);
}

} // namespace

fs::path custom_lexicon_path(fs::path const& config_dir)
{
    return config_dir / std::string(custom_lexicon_file_name);
}

// This is the form in which variants are compared: " Foo " and "foo" are the same variant. The
// stored text keeps its case.
std::string normalized_variant(std::string_view variant)
{
    return text::lower(text::trim_unicode(variant));
}

// Yields one entry per non-blank variant, in file order, so a row with three variants gives three
// entries that share its term. Bad lines never fail the call; `name` serves only the warnings,
// which are capped and closed with a count of those held back.
std::vector<CustomLexiconEntry> parse_custom_lexicon(std::string_view content, std::string_view name)
{
    std::vector<CustomLexiconEntry> entries;
    log::RepeatCap warnings;
    files::visit_lines(content, [&](files::Line const& line) {
        if (text::trim_unicode(line.text).empty())
            return;
        if (line.oversized) {
            if (warnings.admit())
                log::warn(log_target, "quality: skipping malformed custom lexicon entry at {}:{}: line exceeds {} bytes", name, line.number, files::line_limit);
            return;
        }
        std::string error;
        auto value = parse_json(line.text, error);
        Result<StoredRow> row = value ? parse_stored_row(*value, true) : err("{}", error);
        if (!row) {
            if (warnings.admit())
                log::warn(log_target, "quality: skipping malformed custom lexicon entry at {}:{}: {}", name, line.number, row.error());
            return;
        }
        auto term = text::trim_unicode(row->term);
        if (term.empty())
            return;
        // `term` and `source` are views into `row`, which lives until the lambda ends, so the
        // entries below take their own copies.
        auto source = row->source ? text::trim_unicode(*row->source) : std::string_view {};
        for (auto const& variant : row->variants) {
            auto trimmed = text::trim_unicode(variant);
            if (trimmed.empty())
                continue;
            entries.push_back({ std::string(trimmed), std::string(term), source.empty() ? std::string("legacy") : std::string(source) });
        }
    });
    if (warnings.suppressed() > 0)
        log::warn(log_target, "quality: skipped {} more malformed custom lexicon entries in {}", warnings.suppressed(), name);
    return entries;
}

// Changes nothing on disk and takes no lock. A lexicon that does not exist yet is an empty list,
// while any other failure to open or read it is an error.
Result<std::vector<CustomLexiconEntry>> custom_lexicon_entries_read_only(fs::path const& config_dir)
{
    auto path = custom_lexicon_path(config_dir);
    auto fd = files::open_regular(path);
    if (!fd) {
        if (fd.error().is_not_found())
            return std::vector<CustomLexiconEntry> {};
        return err(std::move(fd.error()).context(fmt::format("open custom lexicon {}", path.string())));
    }
    auto content = read_fd_bounded(fd->get(), files::lexicon_read_limit, path.string());
    if (!content)
        return err(std::move(content.error()).context(fmt::format("read custom lexicon {}", path.string())));
    return parse_custom_lexicon(*content, path.string());
}

// Despite being a read, this may delete stale temporaries first. Use the read-only form where the
// directory must stay untouched.
Result<std::vector<CustomLexiconEntry>> custom_lexicon_entries(fs::path const& config_dir)
{
    cleanup_orphaned_lexicon_temps(custom_lexicon_path(config_dir).parent_path());
    return custom_lexicon_entries_read_only(config_dir);
}

// Members are destroyed in reverse order, so the file lock is given up by closing its descriptor
// before the mutex lets the next thread in. Keep `file_lock` declared after `process_lock`.
struct LexiconWriteLock::State {
    std::unique_lock<std::mutex> process_lock;
    UniqueFd file_lock;
    fs::path config_dir;
};

namespace {
std::mutex& lexicon_write_mutex()
{
    static std::mutex mutex;
    return mutex;
}
} // namespace

LexiconWriteLock::LexiconWriteLock(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
LexiconWriteLock::LexiconWriteLock(LexiconWriteLock&&) noexcept = default;
LexiconWriteLock& LexiconWriteLock::operator=(LexiconWriteLock&&) noexcept = default;
LexiconWriteLock::~LexiconWriteLock() = default;

// Must not be called on a lock that has been moved from, since its state pointer is then null.
fs::path const& LexiconWriteLock::config_dir() const
{
    return m_state->config_dir;
}

// Waits without a time limit, first for other threads on the mutex and then for other processes on
// the lock file. The mutex is not recursive, so a thread that already holds this lock must not
// acquire it again. On an early return the state is destroyed and the mutex released.
Result<LexiconWriteLock> LexiconWriteLock::acquire(fs::path const& config_dir)
{
    auto state = std::make_unique<State>();
    state->process_lock = std::unique_lock(lexicon_write_mutex());
    state->config_dir = config_dir;
    auto directory = custom_lexicon_path(config_dir).parent_path();
    // An empty `config_dir` leaves just the bare file name, which has no parent.
    if (directory.empty())
        return err("custom lexicon path has no parent directory");
    TRY_CONTEXT(files::create_directories(directory), "create custom lexicon directory {}", directory.string());
    auto lock_path = directory / std::string(lexicon_lock_file_name);
    // The lock lives on a file of its own because the lexicon is replaced on each write, and a
    // lock on the old file would not hold back someone opening the new one. O_NOFOLLOW makes a
    // symbolic link at this name an error.
    auto fd = TRY_CONTEXT(open_file(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600),
        "lock custom lexicon {}", lock_path.string());
    int rc;
    do {
        // O_NONBLOCK above does not affect this call, which blocks until the lock is free. A
        // signal can interrupt the wait, hence the retry on EINTR.
        rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return err(Error::from_errno(fmt::format("lock custom lexicon {}", lock_path.string()), errno));
    state->file_lock = std::move(fd);
    return LexiconWriteLock(std::move(state));
}

// Where both locks are needed, as in promote_pair, this one is taken before the LexiconWriteLock.
// Taking them in the other order elsewhere could deadlock.
std::mutex& teach_and_promote_lock()
{
    static std::mutex mutex;
    return mutex;
}

// The caller must hold `lock` throughout: the read, the rebuild and the replace form one
// read-modify-write, and another writer in between would lose its rows. Pairs that are not
// sensible are dropped silently, and if none remain the call succeeds without touching the disk.
Result<void> upsert_corrections_unlocked(LexiconWriteLock const& lock, std::vector<LexiconPair> const& pairs)
{
    std::vector<LexiconPair> sensible;
    for (auto const& pair : pairs)
        if (is_sensible_lexicon_candidate(pair.variant, pair.canonical))
            sensible.push_back(pair);
    if (sensible.empty())
        return {};

    auto const& config_dir = lock.config_dir();
    auto path = custom_lexicon_path(config_dir);
    auto directory = path.parent_path();
    cleanup_orphaned_lexicon_temps(directory);

    std::string current;
    if (auto content = files::read_regular(path, files::lexicon_read_limit)) {
        current = std::move(*content);
    } else if (content.error().is_not_found()) {
        // A missing lexicon is a normal first write, so curated backups cause only a warning and
        // the write goes on from an empty text.
        if (auto backup = any_backup_with_curated_rows(config_dir))
            log::warn(log_target, "creating a fresh custom lexicon while curated backups exist; `palavo lexicon restore` would merge them back path={} backup={}",
                path.string(), backup->string());
    } else {
        return err(std::move(content.error()).context(fmt::format("read custom lexicon {}", path.string())));
    }

    auto next = TRY(rebuild(current, sensible));
    // The check uses the same limit as the readers, so a lexicon too large to be read back is
    // never written. It also comes before the backup, so a refused write leaves no new one behind.
    if (next.size() > files::lexicon_read_limit)
        return err(ErrorKind::too_large, "atomically replace {}: the custom lexicon would exceed {} bytes", path.string(), files::lexicon_read_limit);

    (void)rotate_lexicon_backup_if_stale(config_dir);

    // The rotation above has to run first, while the live file still holds the old rows. Its
    // result is ignored, so a failed backup does not stop the correction from being saved.
    auto replaced = replace_file_atomic(path, next, lexicon_write());
    if (!replaced)
        return err(std::move(replaced.error()).context(fmt::format("atomically replace {}", path.string())));
    return {};
}

// Takes the write lock itself, so a caller already holding it must use the unlocked form.
Result<void> upsert_corrections_in_custom_lexicon(fs::path const& config_dir, std::vector<LexiconPair> const& pairs)
{
    // Nothing to write takes no lock and touches no disk.
    if (std::none_of(pairs.begin(), pairs.end(), [](LexiconPair const& pair) { return is_sensible_lexicon_candidate(pair.variant, pair.canonical); }))
        return {};
    auto lock = TRY(LexiconWriteLock::acquire(config_dir));
    return upsert_corrections_unlocked(lock, pairs);
}

Result<void> upsert_correction_in_custom_lexicon_unlocked(LexiconWriteLock const& lock, std::string_view variant, std::string_view canonical)
{
    return upsert_corrections_unlocked(lock, { { std::string(variant), std::string(canonical) } });
}

// Age is what tells an abandoned temporary from one another writer is still filling, as the read
// path calls this without the lock. Failures are logged and never returned. `now_unix_seconds`
// replaces the clock when given.
void cleanup_orphaned_lexicon_temps(fs::path const& directory, std::optional<std::int64_t> now_unix_seconds)
{
    auto now = now_unix_seconds.value_or(now_seconds());
    for (auto const& item : files::folder_entries(directory.empty() ? fs::path(".") : directory)) {
        auto const& entry = item.path();
        auto name = entry.filename().string();
        if (!name.starts_with(lexicon_temp_prefix))
            continue;
        auto modified = files::modified_unix_seconds(entry).value_or(0);
        // With now at 10000 the bound is 6400: a file modified at 6401 stays and one modified at
        // 6400 is removed.
        if (modified > now - 3600)
            continue;
        if (::unlink(entry.c_str()) == 0)
            log::info(log_target, "quality: removed orphaned lexicon temp {}", entry.string());
        else
            log::warn(log_target, "quality: failed to remove orphaned lexicon temp {}: {}", entry.string(), std::strerror(errno));
    }
}

// Unlike the file readers, this reports a bad line to the caller as an error. Variants under
// `extras` are not included.
Result<LexiconRow> parse_lexicon_row(std::string_view line)
{
    std::string error;
    auto value = parse_json(line, error);
    if (!value)
        return err("{}", error);
    auto row = TRY(parse_stored_row(*value, false));
    if (text::trim_unicode(row.term).empty())
        return err("row without a term");
    return LexiconRow { std::move(row.term), std::move(row.variants), std::move(row.source) };
}

std::optional<std::uint64_t> lexicon_backup_seconds(std::string_view file_name)
{
    return backup_time(std::string(file_name));
}

// Returns rows in their stored shape, texts untrimmed and without the variants under `extras`. Bad
// lines are logged and skipped, and a missing file gives no rows, so an empty result does not
// prove that the file exists or was empty.
Result<std::vector<LexiconRow>> read_rows(fs::path const& path)
{
    auto content = files::read_regular(path, files::lexicon_read_limit);
    if (!content) {
        if (content.error().is_not_found())
            return std::vector<LexiconRow> {};
        return err(std::move(content.error()).context(fmt::format("read lexicon {}", path.string())));
    }
    std::vector<LexiconRow> rows;
    files::visit_filled_lines(*content, "restore: skip malformed line", [&](files::Line const& line) {
        std::string error;
        auto value = parse_json(line.text, error);
        Result<StoredRow> row = value ? parse_stored_row(*value, false) : err("{}", error);
        if (!row) {
            log::warn(log_target, "restore: skip malformed line {}: {}", line.number, row.error());
            return;
        }
        if (text::trim_unicode(row->term).empty()) {
            log::warn(log_target, "restore: skip row without a term at line {}", line.number);
            return;
        }
        rows.push_back({ std::move(row->term), std::move(row->variants), std::move(row->source) });
    });
    return rows;
}

// A row counts as curated unless its source is exactly "correction", the value that rebuild
// writes. A row without a source is therefore curated. Terms are trimmed and lower-cased, so "Foo"
// and " foo" count once.
std::set<std::string> curated_terms(std::vector<LexiconRow> const& rows)
{
    std::set<std::string> terms;
    for (auto const& row : rows)
        if (row.source != "correction")
            terms.insert(text::lower(text::trim_unicode(row.term)));
    return terms;
}

// Returns the first match in directory order, which need not be the newest. Backups that cannot be
// read are passed over.
std::optional<fs::path> any_backup_with_curated_rows(fs::path const& config_dir)
{
    for (auto const& item : files::folder_entries(config_dir)) {
        auto const& entry = item.path();
        if (!entry.filename().string().starts_with(lexicon_backup_prefix))
            continue;
        auto rows = read_rows(entry);
        if (rows && !curated_terms(*rows).empty())
            return entry;
    }
    return std::nullopt;
}

// Copies the live bytes unchanged, malformed lines included. An empty optional means there was no
// lexicon to copy, which is not an error. Two backups in the same second share a name, and the
// later replaces the earlier.
Result<std::optional<fs::path>> backup_custom_lexicon(fs::path const& config_dir, std::int64_t now_unix_seconds)
{
    auto live = custom_lexicon_path(config_dir);
    auto content = files::read_regular(live, files::lexicon_read_limit);
    if (!content) {
        if (content.error().is_not_found())
            return std::optional<fs::path> {};
        return err(std::move(content.error()));
    }
    auto backup = config_dir / fmt::format("{}{}", lexicon_backup_prefix, now_unix_seconds);
    // Written under the lexicon's own temporary name, so a crash mid-copy leaves
    // nothing that passes for a backup and the orphan clean-up removes it.
    TRY(replace_file_atomic(backup, *content, lexicon_write()));
    return std::optional<fs::path>(backup);
}

// Returns the path only when a backup was written; nothing due, nothing to save and a failure all
// look the same to the caller. A lexicon without one usable row is not backed up, so an emptied
// file does not start a new backup.
std::optional<fs::path> rotate_lexicon_backup_if_stale(fs::path const& config_dir, std::optional<std::int64_t> now_unix_seconds)
{
    auto rows = read_rows(custom_lexicon_path(config_dir));
    if (!rows || rows->empty())
        return std::nullopt;
    auto now = now_unix_seconds.value_or(now_seconds());
    if (now < 0)
        return std::nullopt;
    std::error_code ec;
    // Opening the directory here makes a listing failure end the rotation, so that it is not taken
    // for a directory without backups.
    fs::directory_iterator probe(config_dir, ec);
    if (ec)
        return std::nullopt;
    std::optional<std::uint64_t> newest;
    for (auto const& entry : files::folder_entries(config_dir))
        if (auto time = backup_time(entry.path().filename().string()))
            newest = std::max(newest.value_or(0), *time);
    // With now at 10000, a newest backup of 7000 has age 3000 and nothing is written, while one of
    // 6400 has age 3600 and a new one is due. A backup dated in the future gets age 0, which
    // avoids unsigned wrap-around. With no backup, the age is the whole of `now`.
    std::uint64_t age = newest ? (std::uint64_t(now) > *newest ? std::uint64_t(now) - *newest : 0) : std::uint64_t(now);
    if (age < 3600)
        return std::nullopt;
    auto written = backup_custom_lexicon(config_dir, now);
    if (!written)
        return std::nullopt;
    return *written;
}

} // namespace palavo::quality
