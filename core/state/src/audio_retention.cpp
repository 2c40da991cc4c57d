/*
 * Deletes recorded audio once its retention period is over, and keeps it when ownership is in
 * doubt. A capture registers a lease with begin_capture and names its files through record; when
 * the last reference goes, the destructor posts a job that writes a receipt into "sessions".
 * maintain later locks the root exclusively, reads receipts in bounded batches and removes the
 * listed files before the receipt itself. A capture's shared lock and this exclusive lock keep the
 * two apart. The first pass over a root in a process also adopts takes that a stopped process left
 * without a receipt.
 */
#include <palavo/audio/archive_encoder.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/json_record.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config_snapshot/runtime_snapshot.h>

#include <palavo/state/audio_retention.h>
#include <palavo/state/daily_archive.h>
#include <palavo/state/runtime_worker.h>
#include <palavo/util/rooted.h>

#include <array>
#include <atomic>
#include <csignal>
#include <set>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "schema_record.h"

namespace palavo::state::retention {

namespace {

constexpr char const* log_target = "palavo::state::retention";
constexpr std::size_t receipt_limit = 65536;
constexpr std::size_t max_receipt_files = 16;

// One pass of maintain reads at most this many folder names, receipts or not, and the cursor
// resumes there next time. With 300 names, three passes take 128, 128 and 44.
constexpr std::size_t entries_per_pass = 128;
// Seven days, 7 * 86400 seconds: a receipt quarantined at second 1000 becomes removable at 605800.
constexpr std::int64_t quarantine_seconds = 604800;
constexpr char receipt_suffix[] = ".audio-retention.json";


bool all_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the exact shape YYYY-MM-DD before converting, so std::stoi has four or two plain digits
// to work on and cannot throw. An accepted name holds no slash or dot and is therefore a single
// path component.
bool valid_date(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4))
        || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2)))
        return false;
    int year = std::stoi(std::string(text.substr(0, 4)));
    int month = std::stoi(std::string(text.substr(5, 2)));
    int day = std::stoi(std::string(text.substr(8, 2)));
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (month < 1 || month > 12 || day < 1)
        return false;
    // February gets its extra day from the leap rule: 2024-02-29 compares 29 with 28 + 1 and
    // passes, while 1900 divides by 100 but not by 400, so 1900-02-29 is refused.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Keeps empty parts: "takes/" yields "takes" and "", an empty path yields one empty part. There is
// thus at least one element, which lets open_parent_of call back() unchecked. The views point into
// the caller's text and must not outlive it.
std::vector<std::string_view> split_slash(std::string_view path)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = path.find('/', start);
        parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Gives the age in seconds at which a take expires under the current setting. Off and Forever both
// give none: Off works through the policy stored in the receipt, so switching to Off later does
// not expire takes recorded under another policy.
std::optional<std::int64_t> period_of(config::AudioRetention policy)
{
    switch (policy) {
    case config::AudioRetention::Days30:
        return 2592000;
    case config::AudioRetention::Days7:
        return 604800;
    case config::AudioRetention::Hours24:
        return 86400;
    case config::AudioRetention::Off:
    case config::AudioRetention::Forever:
        return std::nullopt;
    }
    return std::nullopt;
}

// A clock that cannot be read becomes 0, a completion time that handle_receipt defers instead of
// taking for a very old one.
std::int64_t unix_now()
{
    auto now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::int64_t>(now);
}

// The duplicate shares the open file description with `fd`, and with it a flock taken there and,
// for a folder, the read position. Such a lock lasts until the last duplicate is closed or it is
// explicitly released.
int dup_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// "sessions/.take-<id>.link": a link, never followed, to the take an open capture writes.
std::string take_note_name(std::string_view id) { return fmt::format(".take-{}.link", id); }

// Opens the directory of a root-relative path, one component at a time without
// following links; returns it with the file name.
Result<std::pair<UniqueFd, std::string>> open_parent_of(int root, std::string_view relative)
{
    auto parts = split_slash(relative);
    auto name = std::string(parts.back());
    if (name.empty())
        return err(ErrorKind::invalid_argument, "empty receipt path");
    int copy = dup_fd(root);
    if (copy < 0)
        return err(os_error(errno, "duplicate audio root"));
    UniqueFd current(copy);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto part = parts[i];
        if (!daily_archive::is_plain_name(part))
            return err(ErrorKind::invalid_argument, "unsafe receipt path");
        current = TRY(daily_archive::open_at(current.get(), part, O_RDONLY | O_DIRECTORY));
    }
    if (!daily_archive::is_plain_name(name))
        return err(ErrorKind::invalid_argument, "unsafe receipt path");
    return std::pair { std::move(current), std::move(name) };
}

// What a receipt records of the regular file at a root-relative path.
Result<OwnedFile> owned_file(int root, std::string const& relative)
{
    auto [directory, name] = TRY(open_parent_of(root, relative));
    // O_NONBLOCK keeps the open from hanging on a FIFO put in the file's place; the S_ISREG check
    // below then turns it away.
    auto file = TRY(daily_archive::open_at(directory.get(), name, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    struct stat dir_st {};
    if (::fstat(file.get(), &st) != 0 || ::fstat(directory.get(), &dir_st) != 0)
        return err(os_error(errno, fmt::format("stat {}", relative)));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "owned audio must be regular");
    // verify_file compares these values again before deletion, so a file rewritten or replaced
    // after it was recorded is kept.
    return OwnedFile { relative, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
        dir_st.st_dev, dir_st.st_ino };
}

// The staged name follows from the original alone, so a later pass can find an entry whose removal
// was interrupted: "a.wav" becomes ".expiry-a.wav.tmp". maintain undoes this by cutting 8
// characters in front and 4 behind; the two must change together.
std::string quarantine_name(std::string_view name) { return fmt::format(".expiry-{}.tmp", name); }

// Separates three results: the entry, an empty optional when the name does not exist, and an error
// for other failures, so a denied lookup is not taken for a finished deletion. A link is described
// itself, not its target.
Result<std::optional<struct stat>> stat_entry(int directory, std::string const& name)
{
    struct stat st {};
    if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return std::optional<struct stat> {};
        return err(os_error(errno, fmt::format("stat {}", name)));
    }
    return std::optional<struct stat>(st);
}

// A refused receipt may be anything but a folder (a link, a FIFO): it is
// quarantined and later removed as the entry it is.
enum class EntryType { Link, File, Refused };

// Compares device, inode and type but neither size nor times, which is why audio files also go
// through verify_file before they are removed.
bool matches(struct stat const& st, std::uint64_t device, std::uint64_t inode, EntryType type)
{
    bool type_ok = type == EntryType::Link ? S_ISLNK(st.st_mode)
        : type == EntryType::File          ? S_ISREG(st.st_mode)
                                           : !S_ISDIR(st.st_mode);
    return type_ok && st.st_dev == device && st.st_ino == inode;
}

// A missing entry is an error here, unlike in remove_entry, because callers have just seen it or
// moved it to this name. On a mismatch the entry stays in place.
Result<void> unlink_matching(int directory, std::string const& name, std::uint64_t device, std::uint64_t inode, EntryType type)
{
    auto st = TRY(stat_entry(directory, name));
    if (!st || !matches(*st, device, inode, type))
        return err(ErrorKind::unavailable, "expiration entry changed; preserving evidence");
    if (::unlinkat(directory, name.c_str(), 0) != 0)
        return err(ErrorKind::io, "audio deletion pending at {}: {}", name, std::strerror(errno));
    return {};
}

// RENAME_NOREPLACE makes the call fail when the target exists, so an entry already staged or
// quarantined under that name is not overwritten.
Result<void> rename_exclusive(int directory, std::string const& from, std::string const& to)
{
    if (::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) != 0)
        return err(os_error(errno, fmt::format("rename {} to {}", from, to)));
    return {};
}

// Removes in two steps: rename to the staged name, then check the identity again and unlink. An
// entry swapped in between the first check and the rename is caught under its staged name and
// kept. A repeated call finishes an interrupted removal, and finding neither name is success.
Result<void> remove_entry(int directory, std::string const& name, std::uint64_t device, std::uint64_t inode, EntryType type)
{
    auto staged = quarantine_name(name);
    if (TRY(stat_entry(directory, staged)))
        TRY(unlink_matching(directory, staged, device, inode, type));
    auto st = TRY(stat_entry(directory, name));
    if (!st)
        return {};
    if (!matches(*st, device, inode, type))
        return err(ErrorKind::unavailable, "expiration entry changed");
    TRY(rename_exclusive(directory, name, staged));
    daily_archive::fault_point("audio expiry staged");
    return unlink_matching(directory, staged, device, inode, type);
}

// Passes when the file is unchanged under its own or its staged name, and also when neither
// exists, so a retry after a partial deletion can go on. A missing or replaced parent folder is an
// error. Staging is a rename and leaves the modification time alone, so the comparison still
// holds.
Result<void> verify_file(int root, OwnedFile const& file)
{
    auto [directory, name] = TRY(open_parent_of(root, file.relative));
    struct stat dir_st {};
    if (::fstat(directory.get(), &dir_st) != 0)
        return err(os_error(errno, "stat audio parent"));
    if (dir_st.st_dev != file.parent_device || dir_st.st_ino != file.parent_inode)
        return err(ErrorKind::unavailable, "audio parent changed");
    for (auto const& candidate : { name, quarantine_name(name) }) {
        auto opened = daily_archive::open_at(directory.get(), candidate, O_RDONLY | O_NONBLOCK);
        if (!opened) {
            if (opened.error().is_not_found())
                continue;
            return err(ErrorKind::unavailable, "audio object changed; preserving retry evidence");
        }
        struct stat st {};
        if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.device || st.st_ino != file.inode
            || static_cast<std::uint64_t>(st.st_size) != file.length || st.st_mtim.tv_sec != file.modified
            || st.st_mtim.tv_nsec != file.modified_ns)
            return err(ErrorKind::unavailable, "audio object changed; preserving retry evidence");
    }
    return {};
}

// A receipt the pass will not act on: quarantined, its audio kept.
struct Refusal {
    std::string reason;
    std::uint64_t device;
    std::uint64_t inode;
};

// Keeps a folder stream open between passes so that maintain can resume. `folder` tells whether
// the path still leads to the same folder; if not, the cursor is replaced. The destructor closes
// the stream, so a copied cursor would close it twice.
struct Cursor {
    daily_archive::Identity folder;
    DIR* stream { nullptr };
    ~Cursor()
    {
        if (stream)
            ::closedir(stream);
    }
};

std::mutex cursor_mutex;
std::map<fs::path, std::unique_ptr<Cursor>> cursors;

std::mutex throttle_mutex;
// Maps a root and an entry name to the time its failure was last logged; guarded by
// throttle_mutex.
std::map<std::pair<fs::path, std::string>, std::int64_t> throttle;

std::atomic<RetentionSource> retention_source { nullptr };
std::atomic<bool> started { false };

// The root is compared as spelled, without normalizing: "/a/b" and "/a/b/" are different keys.
// begin_capture, capture and finish_capture must be given the same form.
struct RegistryKey {
    fs::path root;
    std::string id;
    auto operator<=>(RegistryKey const&) const = default;
};

std::mutex registry_mutex;
// The map is not destroyed at process exit, so a lease still registered then does not run its
// destructor, which asks for a runtime and logs, among the static destructors. Callers hold
// registry_mutex while they use the map.
std::map<RegistryKey, std::shared_ptr<CaptureLease>>& registry()
{
    static auto* captures = new std::map<RegistryKey, std::shared_ptr<CaptureLease>>();
    return *captures;
}

} // namespace

// With neither slash nor dot, an id can become part of a file name such as "<id>.wav" without
// leaving the folder. Dashes are allowed, which is why a quarantined name carries the id after its
// three numbers.
bool valid_id(std::string_view id)
{
    if (id.size() < 8 || id.size() > 80)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Decides which root-relative paths retention may own and therefore delete; recording, adopting
// and expiring all ask it. `id` matters for "sessions" alone. The other two folders go by name
// pattern, so adopt_stranded_takes can pass an empty id.
bool admitted(std::string_view relative, std::string_view id)
{
    auto parts = split_slash(relative);
    if (parts.size() == 2 && parts[0] == "takes") {
        auto name = parts[1];
        constexpr std::string_view prefix = "palavo_recording_";
        // "palavo_recording_1700000000.wav" has 31 characters, so the middle is 31 - 17 - 4 = 10
        // digits. Prefix and suffix cannot overlap, which keeps the subtraction from wrapping
        // below zero.
        return name.starts_with(prefix) && name.ends_with(".wav")
            && all_digits(name.substr(prefix.size(), name.size() - prefix.size() - 4));
    }
    if (parts.size() == 3 && parts[0] == "transcriptions") {
        auto name = parts[2];
        return valid_date(parts[1]) && name.size() >= 8 && all_digits(name.substr(0, 6)) && name[6] == '_'
            && (name.ends_with(".m4a") || name.ends_with(".wav") || name.ends_with(".txt.truth.json"));
    }
    if (parts.size() == 2 && parts[0] == "sessions") {
        auto name = parts[1];
        // Comparing the whole remainder makes "<id>-2.wav" fail, so a session cannot own the audio
        // of another whose id merely begins the same.
        return name.starts_with(id) && (name.substr(id.size()) == ".wav" || name.substr(id.size()) == ".wav.truth.json");
    }
    return false;
}

namespace {

// A capture policy by its settings name; a name that is none is refused as the field itself.
struct CapturePolicyName {
    static constexpr bool names_field = true;
    Result<config::AudioRetention> read(json::Json const& value, std::string_view field) const
    {
        auto policy = config::audio_retention_from_json(TRY(with_context(json::text_of(value), std::string(field))));
        if (!policy)
            return err(ErrorKind::corrupt, "{}", field);
        return *policy;
    }
    void write(auto& out, config::AudioRetention value) const { out.string(config::as_str(value)); }
};

} // namespace

} // namespace palavo::state::retention

namespace palavo::json {

using state::retention::OwnedFile;
using state::retention::Receipt;

PALAVO_JSON_RECORD(OwnedFile, { .array_form = false }, relative, device, inode, length, modified, modified_ns, parent_device,
    parent_inode)
// A receipt after its "schema".
PALAVO_JSON_RECORD(Receipt, { .array_form = false }, session_id, completed_at, (capture_policy, state::retention::CapturePolicyName {}),
    root_device, root_inode, files, retry_protected)

} // namespace palavo::json

namespace palavo::state::retention {

std::string Receipt::to_json() const { return write_schema_record(receipt_schema, *this); }

// Callers act on failure whatever its kind: handle_receipt quarantines the receipt, and
// adopt_stranded_takes gives up adopting.
Result<Receipt> Receipt::parse(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, { .max_bytes = receipt_limit, .kind = ErrorKind::corrupt }));
    auto receipt = read_schema_record<Receipt>(value, receipt_schema);
    // A receipt this process wrote that no longer reads is corrupt, whatever
    // the field; only a schema from elsewhere says so itself.
    if (!receipt && !receipt.error().is(ErrorKind::unsupported))
        return err(Error(receipt.error().to_string(), ErrorKind::corrupt));
    return receipt;
}

// root, id and policy are set before the lease is shared and then left unchanged; `mutex` guards
// `files` and `retry_protected`. root_fd duplicates the lease's descriptor and shares its lock, so
// both must be closed before the root can be locked exclusively.
struct CaptureLease::State {
    fs::path root;
    std::string id;
    UniqueFd root_fd;
    std::optional<audio::AudioReadLease> read_lease;
    config::AudioRetention policy;
    std::mutex mutex;
    std::vector<OwnedFile> files;
    bool retry_protected { false };
};

CaptureLease::CaptureLease(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

// Takes the shared lease on the root before registering, so maintenance cannot hold the root
// exclusively once this succeeds. The lease lasts until the registry entry and the references
// handed out by capture are gone.
Result<void> begin_capture(fs::path const& root, std::string const& id, config::AudioRetention policy)
{
    if (!valid_id(id))
        return err(ErrorKind::invalid_argument, "unsafe audio capture id");
    auto lease = TRY(audio::AudioReadLease::acquire(root));
    int fd = dup_fd(lease.fd());
    if (fd < 0)
        return err(os_error(errno, "duplicate audio root"));
    auto state = std::make_unique<CaptureLease::State>();
    state->root = root;
    state->id = id;
    state->root_fd = UniqueFd(fd);
    state->read_lease.emplace(std::move(lease));
    state->policy = policy;
    std::lock_guard lock(registry_mutex);
    auto& captures = registry();
    RegistryKey key { root, id };
    // A second lease for the same root and id is refused. The prepared state is simply dropped: no
    // CaptureLease was built around it, so its end posts no receipt job.
    if (captures.contains(key))
        return err(ErrorKind::already_exists, "duplicate audio capture lease");
    captures.emplace(std::move(key), std::shared_ptr<CaptureLease>(new CaptureLease(std::move(state))));
    return {};
}

// The pointer shares ownership: a caller that keeps it past finish_capture also puts off the
// receipt, because the destructor runs with the last reference. Null means that no such capture is
// registered.
std::shared_ptr<CaptureLease> capture(fs::path const& root, std::string const& id)
{
    std::lock_guard lock(registry_mutex);
    auto it = registry().find({ root, id });
    return it == registry().end() ? nullptr : it->second;
}

// Ends the registration, though not the lease if someone still holds a reference. An unknown id is
// ignored, so a repeated call does nothing.
void finish_capture(fs::path const& root, std::string const& id)
{
    std::shared_ptr<CaptureLease> released;
    {
        std::lock_guard lock(registry_mutex);
        auto it = registry().find({ root, id });
        if (it == registry().end())
            return;
        released = std::move(it->second);
        registry().erase(it);
    }
    // `released` may be the last reference: the lease ends outside the registry lock.
}

// Handles the paths in order; a failing one ends the call and leaves the earlier ones recorded.
// `protect` takes effect before the paths are checked, so the take is protected even if the call
// then fails.
Result<void> CaptureLease::record(std::vector<fs::path> const& paths, bool protect)
{
    auto& s = *m_state;
    std::lock_guard lock(s.mutex);
    if (protect)
        s.retry_protected = true;
    for (auto const& path : paths) {
        // Both sides are normalized first, so ".." is resolved before the prefix test. With root
        // "/a/b/" and path "/a/b/x/../takes/t.wav", the root is trimmed to "/a/b" and the part
        // from position 5 is "takes/t.wav". The added slash keeps "/a/bc" from matching.
        auto text = path.lexically_normal().string();
        auto root = s.root.lexically_normal().string();
        while (root.size() > 1 && root.ends_with('/'))
            root.pop_back();
        if (!text.starts_with(root + "/"))
            return err(ErrorKind::invalid_argument, "external audio is not owned");
        auto relative = text.substr(root.size() + 1);
        if (!is_valid_utf8(relative))
            return err(ErrorKind::invalid_argument, "audio path is not UTF-8");
        if (!admitted(relative, s.id))
            return err(ErrorKind::invalid_argument, "unadmitted audio path");
        auto owned = TRY(owned_file(s.root_fd.get(), relative));
        // A path recorded twice keeps its first identity. If the file was replaced in between,
        // verify_file sees the difference and the audio stays.
        bool known = std::any_of(s.files.begin(), s.files.end(), [&](OwnedFile const& f) { return f.relative == relative; });
        if (!known)
            s.files.push_back(std::move(owned));
    }
    return {};
}

// Lets adopt_stranded_takes find the session of a take whose process ended before a receipt was
// written. Id "abcd1234" gets "sessions/.take-abcd1234.link" pointing to "../takes/<name>". The
// take must lie directly in "takes" under an admitted name, but need not exist yet, since a link
// may dangle.
Result<void> CaptureLease::note_take(fs::path const& take)
{
    auto& s = *m_state;
    auto const leaf = take.filename().string();
    if (take.parent_path().lexically_normal() != (s.root / "takes").lexically_normal() || !admitted(fmt::format("takes/{}", leaf), s.id))
        return err(ErrorKind::invalid_argument, "unadmitted take path");
    auto sessions = TRY(daily_archive::subdir(s.root_fd.get(), "sessions"));
    // The link is made under a unique name and renamed over the final one, so an earlier note for
    // this id is replaced in one step, with no moment in between without a note.
    auto const temp = fmt::format(".take-{}.tmp", Uuid::v4().to_string());
    if (::symlinkat(fmt::format("../takes/{}", leaf).c_str(), sessions.get(), temp.c_str()) != 0)
        return err(os_error(errno, "note the take of an open capture"));
    if (::renameat(sessions.get(), temp.c_str(), sessions.get(), take_note_name(s.id).c_str()) != 0) {
        // Saved because the unlinkat below may overwrite errno.
        int e = errno;
        ::unlinkat(sessions.get(), temp.c_str(), 0);
        return err(os_error(e, "note the take of an open capture"));
    }
    if (::fsync(sessions.get()) != 0)
        return err(os_error(errno, "flush sessions folder"));
    return {};
}

// Can be called without recording a path. Once set, the flag stays, and handle_receipt defers the
// resulting receipt whatever its age.
void CaptureLease::protect_retry()
{
    std::lock_guard lock(m_state->mutex);
    m_state->retry_protected = true;
}

namespace {

// Works in the order write, flush, link, flush folder, so the final name appears when the content
// is already flushed and a reader does not meet a half-written receipt. On false the caller must
// keep the take note, since the receipt may be absent or not yet durable.
bool write_receipt(Receipt const& receipt, int root)
{
    auto written = [&]() -> Result<void> {
        auto sessions = TRY(daily_archive::subdir(root, "sessions"));
        auto temp = fmt::format(".retention-{}.tmp", Uuid::v4().to_string());
        auto file = TRY(daily_archive::open_at(sessions.get(), temp, O_WRONLY | O_CREAT | O_EXCL));
        daily_archive::Entry cleanup(UniqueFd(dup_fd(sessions.get())), temp);
        auto json = receipt.to_json();
        TRY_CONTEXT(write_all(file.get(), json), "write audio receipt");
        if (::fsync(file.get()) != 0)
            return err(os_error(errno, "flush audio receipt"));
        auto name = receipt.session_id + receipt_suffix;
        // linkat fails if the name exists, so a receipt already there for this session is not
        // replaced, as it would be by a plain rename.
        if (::linkat(sessions.get(), temp.c_str(), sessions.get(), name.c_str(), 0) != 0)
            return err(os_error(errno, fmt::format("publish {}", name)));
        if (::fsync(sessions.get()) != 0)
            return err(os_error(errno, "flush sessions folder"));
        return {};
    }();
    if (!written)
        log::error(log_target, "audio completion not recorded; preserving audio error={}", written.error());
    return written.has_value();
}

// The capture's take note goes once its receipt names what it owns.
void drop_take_note(int root, std::string const& id)
{
    if (auto sessions = daily_archive::open_at(root, "sessions", O_RDONLY | O_DIRECTORY))
        ::unlinkat(sessions->get(), take_note_name(id).c_str(), 0);
}

} // namespace

// Turns the finished capture into a receipt. The facts are gathered here, while a job on the
// runtime writes the receipt and then starts a maintenance pass. The early returns that log an
// error leave the take note in place, so a later process can still adopt the take under its
// session id.
CaptureLease::~CaptureLease()
{
    auto& s = *m_state;
    // std::exchange leaves the member empty; moving out of the optional alone would leave it
    // engaged. On an early return this local lease ends with the scope.
    auto read_lease = std::exchange(s.read_lease, std::nullopt);
    if (!read_lease)
        return;
    std::vector<OwnedFile> files;
    bool retry = false;
    {
        std::lock_guard lock(s.mutex);
        files = s.files;
        retry = s.retry_protected;
    }
    if (files.empty()) {
        drop_take_note(s.root_fd.get(), s.id);
        return;
    }
    struct stat root_st {};
    if (::fstat(s.root_fd.get(), &root_st) != 0) {
        log::error(log_target, "audio completion root unavailable; preserving audio error={}", std::strerror(errno));
        return;
    }
    Receipt receipt { s.id, static_cast<std::uint64_t>(unix_now()), s.policy, root_st.st_dev, root_st.st_ino, std::move(files), retry };
    auto runtime = current_runtime();
    if (!runtime) {
        log::error(log_target, "audio completion has no runtime worker; preserving audio");
        return;
    }
    auto shared_lease = std::make_shared<audio::AudioReadLease>(std::move(*read_lease));
    // The job owns the lease and the root descriptor itself (the descriptor
    // shares the shared lock's open file): held anywhere else, they would keep
    // the lock while the pass below asks for it exclusively.
    auto root_fd = std::make_shared<UniqueFd>(std::move(s.root_fd));
    runtime->post_blocking([receipt = std::move(receipt), root_fd = std::move(root_fd), shared_lease = std::move(shared_lease),
                               root = s.root]() mutable {
        // The note goes after the receipt is written. Dropped earlier, a stop in between would
        // lose the link between take and session.
        if (write_receipt(receipt, root_fd->get()))
            drop_take_note(root_fd->get(), receipt.session_id);
        shared_lease.reset();
        root_fd.reset();
        // The empty callback skips recovery with session text; maintain still does its own first
        // pass if this root has not had one.
        run_maintenance(root, {});
    });
}

namespace {

// Describes what happened to one folder entry; maintain adds the flags to its counters as 0 or 1.
// The default value stands for an entry that was left alone and is not counted.
struct EntryOutcome {
    bool examined { false };
    bool expired { false };
    bool deferred { false };
    std::optional<std::string> failure;
};

// Moves a refused receipt aside under a name that holds what handle_quarantined needs later.
// Second 1700000000, device 5, inode 42 and id "abcd1234" give
// ".refused-1700000000-5-42-abcd1234.audio-retention.json".
Result<void> quarantine(int sessions, std::string const& entry, Refusal const& refusal, std::string const& id, std::int64_t now)
{
    auto st = TRY(stat_entry(sessions, entry));
    if (!st || !matches(*st, refusal.device, refusal.inode, EntryType::Refused))
        return err(ErrorKind::unavailable, "refused audio receipt changed before quarantine");
    auto target = fmt::format(".refused-{}-{}-{}-{}{}", now, refusal.device, refusal.inode, id, receipt_suffix);
    TRY(rename_exclusive(sessions, entry, target));
    // The rename acts on a name, not on the object checked above, so what arrived is checked once
    // more.
    auto moved = TRY(stat_entry(sessions, target));
    if (!moved || !matches(*moved, refusal.device, refusal.inode, EntryType::Refused))
        return err(ErrorKind::unavailable, "refused audio receipt changed during quarantine");
    if (::fsync(sessions) != 0)
        return err(os_error(errno, "flush sessions folder"));
    return {};
}

// Removes "last_session.wav" when it is a link whose text is exactly "sessions/<id>.wav"; a link
// to another session stays. The staged name is tried too, in case an earlier removal stopped
// halfway.
void remove_alias(int root, std::string const& id, std::vector<std::string>& failures)
{
    auto expected = fmt::format("sessions/{}.wav", id);
    for (auto const& name : { std::string("last_session.wav"), quarantine_name("last_session.wav") }) {
        struct stat st {};
        if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            continue;
        // readlinkat neither terminates the text nor reports truncation. The buffer is one longer
        // than the 256 characters accepted, so n = 257 reveals a target that is too long.
        char target[257];
        ssize_t n = ::readlinkat(root, name.c_str(), target, sizeof target);
        if (n < 0 || n > 256 || std::string_view(target, static_cast<std::size_t>(n)) != expected)
            continue;
        // The staged name is unlinked directly, because remove_entry would stage it a second time
        // under a further ".expiry-" prefix.
        auto removed = name == "last_session.wav" ? remove_entry(root, name, st.st_dev, st.st_ino, EntryType::Link)
                                                  : unlink_matching(root, name, st.st_dev, st.st_ino, EntryType::Link);
        if (!removed)
            failures.push_back(fmt::format("{}: {}", name, removed.error()));
    }
}

// Judges one receipt and carries out its expiry. An error in `result` leaves the receipt for
// another try, a refusal sends it to quarantine with its audio untouched, and a deferral changes
// nothing. `entry` is the name found in the folder, possibly the staged one; `id` is taken from it
// without the wrapping.
EntryOutcome handle_receipt(int root, struct stat const& root_st, int sessions, std::string const& entry,
    std::string const& id, config::AudioRetention policy, std::int64_t now)
{
    EntryOutcome outcome { .examined = true };
    std::optional<Refusal> refusal;
    auto result = [&]() -> Result<void> {
        // A link or a FIFO in a receipt's place is refused as it is, never opened.
        auto entry_st = TRY(stat_entry(sessions, entry));
        if (!entry_st)
            return {};
        if (!S_ISREG(entry_st->st_mode)) {
            if (!S_ISDIR(entry_st->st_mode))
                refusal = Refusal { "invalid audio receipt", entry_st->st_dev, entry_st->st_ino };
            else
                outcome.examined = false;
            return {};
        }
        auto file = TRY(daily_archive::open_at(sessions, entry, O_RDONLY | O_NONBLOCK));
        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
            return err(os_error(errno, "stat audio receipt"));
        // Asked again of the open descriptor, because the name may have come to lead elsewhere
        // since stat_entry looked.
        if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(receipt_limit)) {
            refusal = Refusal { "invalid audio receipt", st.st_dev, st.st_ino };
            return {};
        }
        // One byte more than the limit: a file that grew after fstat fills 65537 bytes and is
        // refused, whereas a buffer of 65536 could not tell a full file from one too long.
        std::string bytes(receipt_limit + 1, '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return err(os_error(errno, "read audio receipt"));
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        if (done > receipt_limit) {
            refusal = Refusal { "oversized audio receipt", st.st_dev, st.st_ino };
            return {};
        }
        auto receipt = Receipt::parse(bytes);
        if (!receipt) {
            refusal = Refusal { "malformed audio receipt", st.st_dev, st.st_ino };
            return {};
        }
        // The content must agree with its surroundings: the id with the file name, device and
        // inode with this root. A receipt copied from another root or renamed to another id fails
        // here before its paths are used.
        if (receipt->session_id != id || receipt->root_device != root_st.st_dev || receipt->root_inode != root_st.st_ino
            || receipt->files.size() > max_receipt_files) {
            refusal = Refusal { "unadmitted audio receipt", st.st_dev, st.st_ino };
            return {};
        }
        if (receipt->retry_protected || receipt->completed_at == 0 || static_cast<std::int64_t>(receipt->completed_at) > now) {
            outcome.deferred = true;
            return {};
        }
        // Off at capture time expires the take at once, whatever the setting is now. Otherwise the
        // current setting decides, not the stored one: completed at 1000 under a 24-hour setting,
        // the take expires from 1000 + 86400 = 87400 on.
        bool expire = receipt->capture_policy == config::AudioRetention::Off;
        if (!expire) {
            auto period = period_of(policy);
            expire = period && now - static_cast<std::int64_t>(receipt->completed_at) >= *period;
        }
        if (!expire) {
            outcome.deferred = true;
            return {};
        }
        // The whole list is admitted and verified before the first deletion, so one changed or
        // unowned file found here keeps the rest of the take as well.
        for (auto const& owned : receipt->files) {
            if (!admitted(owned.relative, id)) {
                refusal = Refusal { "receipt includes unowned audio", st.st_dev, st.st_ino };
                return {};
            }
            TRY(verify_file(root, owned));
        }
        std::vector<std::string> alias_failures;
        // The alias goes before the session file it points to, so it is not left dangling. If it
        // cannot be removed, no audio is deleted in this pass.
        remove_alias(root, id, alias_failures);
        if (!alias_failures.empty())
            return err(ErrorKind::io, "{}", alias_failures.front());
        for (auto const& owned : receipt->files) {
            TRY(verify_file(root, owned));
            auto [directory, name] = TRY(open_parent_of(root, owned.relative));
            TRY(remove_entry(directory.get(), name, owned.device, owned.inode, EntryType::File));
        }
        // The receipt goes last: while it exists, an interrupted expiry can be repeated from it,
        // and files already gone pass both verify_file and remove_entry. The plain name is right
        // even when `entry` is the staged one, because remove_entry looks for both.
        TRY(remove_entry(sessions, id + receipt_suffix, st.st_dev, st.st_ino, EntryType::File));
        log::info(log_target, "completed take audio expired; text history retained session_id={}", id);
        outcome.expired = true;
        return {};
    }();
    if (!result) {
        outcome.failure = fmt::format("{}: {}", entry, result.error());
    } else if (refusal) {
        auto quarantined = quarantine(sessions, entry, *refusal, id, now);
        outcome.failure = quarantined ? fmt::format("{}: {}; receipt quarantined for seven days; audio preserved", entry, refusal->reason)
                                      : fmt::format("{}: {}; quarantine pending: {}", entry, refusal->reason, quarantined.error());
    }
    return outcome;
}

// A staged archive entry (".archive-<pid>-<n>.tmp") whose writer no longer runs.
bool stale_stage(std::string_view name)
{
    constexpr std::string_view prefix = ".archive-";
    if (!name.starts_with(prefix) || !name.ends_with(".tmp"))
        return false;
    // ".archive-1234-7.tmp" has 19 characters; 19 - 9 - 4 leaves the six of "1234-7", and the part
    // before the dash is the process asked about below.
    auto rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || !all_digits(rest.substr(0, dash))
        || rest.size() == dash + 1 || !all_digits(rest.substr(dash + 1)))
        return false;
    return daily_archive::writer_gone(rest.substr(0, dash));
}

// Calls `visit` with each name in the folder `fd` while `budget` lasts.
template<typename Visit>
void for_each_name(int fd, std::size_t& budget, Visit&& visit)
{
    // fdopendir takes over its descriptor, so the walk gets a duplicate and the caller keeps its
    // own. If fdopendir fails, ownership has not passed and the duplicate is closed by hand.
    int copy = dup_fd(fd);
    DIR* stream = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!stream) {
        if (copy >= 0)
            ::close(copy);
        return;
    }
    // The budget is the caller's variable, so nested walks draw on one amount, and "." and ".."
    // count too. A budget of 0 afterwards tells the caller that names may have been left unread.
    while (budget > 0) {
        dirent* entry = ::readdir(stream);
        if (!entry)
            break;
        --budget;
        visit(entry->d_name);
    }
    ::closedir(stream);
}

// Mends what a process that died mid-write left in the day folders of
// "transcriptions": a transcript it had flushed is published beside its audio,
// its reservations and staged entries go. Links, folders and special files are
// left alone; the walk is bounded.
void repair_interrupted_archives(int root)
{
    auto transcriptions = daily_archive::open_at(root, "transcriptions", O_RDONLY | O_DIRECTORY);
    if (!transcriptions)
        return;
    std::size_t budget = std::size_t { 1 } << 18;
    for_each_name(transcriptions->get(), budget, [&](char const* day_name) {
        if (!valid_date(day_name))
            return;
        auto day = daily_archive::open_at(transcriptions->get(), day_name, O_RDONLY | O_DIRECTORY);
        if (!day)
            return;
        for_each_name(day->get(), budget, [&](char const* name) {
            daily_archive::repair_interrupted_save(day->get(), name);
            struct stat st {};
            if (!stale_stage(name) || ::fstatat(day->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                return;
            if (::unlinkat(day->get(), name, 0) == 0)
                log::info(log_target, "removed a stale staged archive entry {}/{}", day_name, name);
        });
    });
}

// What a process killed during a stop left in "sessions" and "takes". The
// caller holds the root exclusively, so no capture runs anywhere: a take WAV
// that no receipt names belongs to no one and gets a receipt of its own under
// the current setting (kept or expired like every take, from its own age). A
// take its capture had noted keeps that capture's session id; when `text_of`
// knows the session's text, the take is archived with it first, as a settled
// take would have been. An interrupted retention's hard-link temporary goes
// when another link still holds its bytes. An unreadable receipt might name
// any take: then no take is adopted. The walks are bounded.
void adopt_stranded_takes(fs::path const& root_path, int root, struct stat const& root_st, config::AudioRetention policy,
    SessionText const& text_of)
{
    auto sessions = daily_archive::subdir(root, "sessions");
    auto takes = daily_archive::open_at(root, "takes", O_RDONLY | O_DIRECTORY);
    if (!sessions || !takes)
        return;
    std::set<std::string> named;
    std::map<std::string, std::string> noted; // take → the session id its capture noted
    std::vector<std::pair<std::string, std::string>> notes; // note → the take it names (empty: none)
    std::set<std::string> unsettled;                          // takes whose receipt could not be written
    bool doubt = false;
    std::size_t budget = std::size_t { 1 } << 16;
    for_each_name(sessions->get(), budget, [&](char const* entry) {
        std::string_view const name = entry;
        struct stat st {};
        if (::fstatat(sessions->get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (S_ISLNK(st.st_mode) && name.starts_with(".take-") && name.ends_with(".link")) {
            // Listed before it is checked, so a malformed note, whose take stays empty, is also
            // cleared at the end.
            auto& note = notes.emplace_back(std::string(name), std::string());
            auto const id = name.substr(std::strlen(".take-"), name.size() - std::strlen(".take-.link"));
            std::array<char, 256> target {};
            auto const length = ::readlinkat(sessions->get(), entry, target.data(), target.size());
            if (!valid_id(id) || length <= 0 || static_cast<std::size_t>(length) >= target.size())
                return;
            std::string_view const text(target.data(), static_cast<std::size_t>(length));
            // Dropping the three characters "../" turns the link text into the root-relative form
            // that receipts use: "../takes/x.wav" becomes "takes/x.wav".
            if (text.starts_with("../takes/") && admitted(text.substr(3), id)) {
                note.second = std::string(text.substr(3));
                noted.emplace(note.second, std::string(id));
            }
            return;
        }
        if (!S_ISREG(st.st_mode))
            return;
        if (name.starts_with(".retain-") && name.ends_with(".tmp")) {
            if (st.st_nlink > 1 && ::unlinkat(sessions->get(), entry, 0) == 0)
                log::info(log_target, "removed an interrupted session audio link {}", name);
            return;
        }
        // A receipt being written: published or not, its take is named or adopted here.
        if (name.starts_with(".retention-") && name.ends_with(".tmp")) {
            if (::unlinkat(sessions->get(), entry, 0) == 0)
                log::info(log_target, "removed an interrupted audio receipt {}", name);
            return;
        }
        // Quarantined receipts end in the same suffix and are read here too: one that parses still
        // keeps its takes from being adopted, and one that does not stops adoption altogether.
        if (!name.ends_with(receipt_suffix))
            return;
        auto file = daily_archive::open_at(sessions->get(), name, O_RDONLY | O_NONBLOCK);
        auto bytes = file ? read_fd_bounded(file->get(), receipt_limit, name) : std::unexpected(file.error());
        auto receipt = bytes ? Receipt::parse(*bytes) : std::unexpected(bytes.error());
        if (!receipt) {
            doubt = true;
            return;
        }
        for (auto const& owned : receipt->files)
            named.insert(owned.relative);
    });
    // A used-up budget counts as doubt, because a receipt among the unread names could own a take.
    // Returning here also leaves the notes in place.
    if (doubt || budget == 0)
        return;
    struct stat takes_st {};
    if (::fstat(takes->get(), &takes_st) != 0)
        return;
    for_each_name(takes->get(), budget, [&](char const* entry) {
        std::string const relative = fmt::format("takes/{}", entry);
        struct stat st {};
        if (!admitted(relative, {}) || named.contains(relative) || ::fstatat(takes->get(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(st.st_mode))
            return;
        std::string_view const name = entry;
        auto const note = noted.find(relative);
        auto id = fmt::format("recovered-{}", name.substr(std::strlen("palavo_recording_"), name.size() - std::strlen("palavo_recording_.wav")));
        // The noted id is preferred while no receipt uses it, since write_receipt cannot replace
        // one. Otherwise "palavo_recording_1700000000.wav" gets the id "recovered-1700000000", and
        // if that has a receipt too, the take is left alone.
        if (note != noted.end() && ::faccessat(sessions->get(), (note->second + receipt_suffix).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
            id = note->second;
        else if (::faccessat(sessions->get(), (id + receipt_suffix).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
            return;
        std::vector<OwnedFile> files { OwnedFile { relative, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec, st.st_mtim.tv_nsec, takes_st.st_dev, takes_st.st_ino } };
        std::optional<std::string> text;
        if (note != noted.end() && id == note->second && text_of)
            text = text_of(id);
        if (text) {
            auto source = daily_archive::open_at(takes->get(), name, O_RDONLY | O_NONBLOCK);
            auto const archived = source ? archive_session_take({ root_path, LocalDateTime::from_unix(st.st_mtim.tv_sec), nullptr }, source->get(),
                                               SessionTranscriptArchive::from_committed(*text), nullptr)
                                         : std::nullopt;
            // The archived audio joins the receipt so that it expires together with the take. If
            // archiving fails or the new path is not admitted, the receipt covers the take alone.
            auto relative_audio = archived ? archived->audio.lexically_relative(root_path).generic_string() : std::string();
            auto owned = archived ? owned_file(root, relative_audio) : Result<OwnedFile>(err("the take was not archived"));
            if (owned && admitted(relative_audio, id))
                files.push_back(std::move(*owned));
            log::warn(log_target, "a take a stopped process left unsettled is archived with its session's text: {} session_id={}", name, id);
        }
        // Age counts from the take's last modification, not from its adoption. The lower bound of
        // 1 matters because handle_receipt defers a completion time of 0 indefinitely. Under a
        // current setting of Off the receipt is stored as Off and expires as soon as a pass
        // handles it.
        Receipt receipt { id, static_cast<std::uint64_t>(std::max<std::int64_t>(st.st_mtim.tv_sec, 1)), policy, root_st.st_dev, root_st.st_ino,
            std::move(files), false };
        if (write_receipt(receipt, root))
            log::warn(log_target, "a take a stopped process left without a receipt is kept under the retention setting: {} session_id={}", name, id);
        else
            unsettled.insert(relative);
    });
    // A note stays only while its take still waits for a receipt.
    for (auto const& [note, take] : notes)
        if (!unsettled.contains(take))
            ::unlinkat(sessions->get(), note.c_str(), 0);
}

// What a stopped process left, mended once per root and process, when its maintenance first runs.
void first_pass(fs::path const& root, int root_dir, struct stat const& root_st, config::AudioRetention policy, SessionText const& text_of)
{
    repair_interrupted_archives(root_dir);
    adopt_stranded_takes(root, root_dir, root_st, policy, text_of);
    // An encoding lasts seconds; a staging folder an hour old belongs to no running encoding.
    audio::remove_stale_encoder_staging(std::chrono::hours(1));
}

// Leftovers are looked for once per root and process, when its maintenance first runs.
std::mutex swept_mutex;
std::set<fs::path> swept_roots;

// Works from the name and the entry's identity without opening it. A name that does not fit the
// pattern gives the default outcome and is left alone.
EntryOutcome handle_quarantined(int sessions, std::string const& entry, std::string_view rest, std::int64_t now)
{
    // "<secs>-<device>-<inode>-<id>.audio-retention.json"
    std::string_view fields[3];
    // Cuts at the first three dashes; later ones belong to the id.
    // "1700000000-5-42-ab-cd1234.audio-retention.json" gives 1700000000, 5 and 42, and leaves
    // "ab-cd1234" with the suffix.
    for (auto& field : fields) {
        auto dash = rest.find('-');
        if (dash == std::string_view::npos)
            return {};
        field = rest.substr(0, dash);
        rest.remove_prefix(dash + 1);
    }
    if (!rest.ends_with(receipt_suffix) || !valid_id(rest.substr(0, rest.size() - std::strlen(receipt_suffix))))
        return {};
    auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        // Nineteen digits reach at most 9999999999999999999, below the unsigned 64-bit limit of
        // about 1.8e19, so stoull does not throw.
        if (!all_digits(text) || text.size() > 19)
            return std::nullopt;
        return std::stoull(std::string(text));
    };
    auto seconds = number(fields[0]);
    auto device = number(fields[1]);
    auto inode = number(fields[2]);
    if (!seconds || !device || !inode)
        return {};
    EntryOutcome outcome { .examined = true };
    auto id = std::string(rest.substr(0, rest.size() - std::strlen(receipt_suffix)));
    std::int64_t age = now - static_cast<std::int64_t>(*seconds);
    if (age < 0)
        age = 0;
    if (age >= quarantine_seconds) {
        auto removed = remove_entry(sessions, entry, *device, *inode, EntryType::Refused);
        if (removed)
            log::info(log_target, "quarantined audio receipt expired; audio preserved session_id={}", id);
        else
            outcome.failure = fmt::format("{}: {}", entry, removed.error());
    } else {
        outcome.deferred = true;
    }
    return outcome;
}

// The root held exclusively for as long as this lives; no lock when another holds it.
struct HeldRoot {
    // `lock` duplicates `directory`, so both refer to one open file, and the exclusive flock ends
    // when the last duplicate is closed.
    UniqueFd directory;
    UniqueFd lock;
    struct stat st {};
};

// Returns an empty optional, not an error, when a capture or another pass has the lock. It does
// not wait, since that would block the worker for as long as the capture runs.
Result<std::optional<HeldRoot>> hold_root(fs::path const& root)
{
    auto parent = TRY(daily_archive::parent(root));
    HeldRoot held;
    held.directory = TRY(daily_archive::subdir(parent.directory.get(), parent.leaf));
    int lock_fd = dup_fd(held.directory.get());
    if (lock_fd < 0)
        return err(os_error(errno, "duplicate audio root"));
    held.lock = UniqueFd(lock_fd);
    if (::flock(held.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<HeldRoot>();
        return err(os_error(errno, "lock audio root"));
    }
    if (::fstat(held.directory.get(), &held.st) != 0)
        return err(os_error(errno, "stat audio root"));
    return std::optional<HeldRoot>(std::move(held));
}

// Runs the first pass of a held root unless this process already did.
bool first_pass_once(fs::path const& root, HeldRoot const& held, config::AudioRetention policy, SessionText const& text_of)
{
    std::lock_guard swept_lock(swept_mutex);
    // The root is marked before the work begins and swept_mutex is held throughout, so a second
    // caller waits and then gets false.
    if (!swept_roots.insert(root).second)
        return false;
    first_pass(root, held.directory.get(), held.st, policy, text_of);
    return true;
}

} // namespace

// Runs the first pass with a source of session text. False means that it had already run or that
// the root is in use; in the latter case a later call can still run it. This has to come before
// maintain, whose own first pass has no text source.
Result<bool> recover_interrupted_stops(fs::path const& root, config::AudioRetention policy, SessionText const& text_of)
{
    {
        // An early answer before the root is opened or locked. The mutex is released in between,
        // so first_pass_once checks again.
        std::lock_guard swept_lock(swept_mutex);
        if (swept_roots.contains(root))
            return false;
    }
    auto gate = TRY(config::enter_app_data_io());
    auto held = TRY(hold_root(root));
    return held && first_pass_once(root, *held, policy, text_of);
}

// Makes one bounded pass over "sessions". Failures of single entries go into the report and do not
// stop the others; an error result means that the pass could not be set up or the folder not read.
Result<MaintenanceReport> maintain(fs::path const& root, config::AudioRetention policy, std::int64_t now)
{
    auto gate = TRY(config::enter_app_data_io());
    auto held = TRY(hold_root(root));
    MaintenanceReport report;
    if (!held) {
        report.deferred = 1;
        return report;
    }
    auto const& root_dir = held->directory;
    auto const& root_st = held->st;
    (void)first_pass_once(root, *held, policy, {});
    auto sessions = daily_archive::open_at(root_dir.get(), "sessions", O_RDONLY | O_DIRECTORY);
    if (!sessions) {
        if (sessions.error().is_not_found())
            return report;
        return err(std::move(sessions.error()));
    }
    auto folder_id = TRY(daily_archive::identity(sessions->get()));

    std::lock_guard cursor_lock(cursor_mutex);
    auto& cursor = cursors[root];
    // A folder deleted and created anew has another identity; reading on through the old stream
    // would list the old folder.
    if (!cursor || cursor->folder != folder_id) {
        int fd = dup_fd(sessions->get());
        DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
        if (!stream) {
            if (fd >= 0)
                ::close(fd);
            return err(os_error(errno, "audio cursor descriptor unavailable"));
        }
        cursor = std::make_unique<Cursor>();
        cursor->folder = folder_id;
        cursor->stream = stream;
    }

    // Names are copied out before the first is handled, because handling renames and removes
    // entries in this folder and readdir may reuse its dirent.
    std::vector<std::string> names;
    bool at_end = false;
    while (names.size() < entries_per_pass) {
        // readdir returns null both at the end and on failure; clearing errno first tells them
        // apart.
        errno = 0;
        dirent* entry = ::readdir(cursor->stream);
        if (!entry) {
            if (errno != 0)
                return err(os_error(errno, "read sessions folder"));
            at_end = true;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    // Starting over lets the next pass look again at deferred receipts and find new ones.
    if (at_end)
        ::rewinddir(cursor->stream);

    for (auto const& name : names) {
        if (!is_valid_utf8(name))
            continue;
        // ".expiry-abcd1234.audio-retention.json.tmp" loses 8 characters in front and 4 behind, so
        // a receipt whose removal was interrupted is recognized and finished. `name` remains what
        // the folder really holds and is what gets opened.
        std::string_view logical = name;
        if (logical.starts_with(".expiry-") && logical.ends_with(".tmp"))
            logical = logical.substr(8, logical.size() - 12);
        EntryOutcome outcome;
        if (logical.starts_with(".refused-")) {
            if (logical.size() != name.size())
                continue; // an interrupted quarantine removal is finished by remove_entry of its own name
            outcome = handle_quarantined(sessions->get(), name, logical.substr(9), now);
        } else if (logical.ends_with(receipt_suffix)) {
            auto id = std::string(logical.substr(0, logical.size() - std::strlen(receipt_suffix)));
            if (!valid_id(id))
                continue;
            outcome = handle_receipt(root_dir.get(), root_st, sessions->get(), name, id, policy, now);
        } else {
            continue;
        }
        report.examined += outcome.examined;
        report.expired += outcome.expired;
        report.deferred += outcome.deferred;
        if (outcome.failure)
            report.failures.push_back(std::move(*outcome.failure));
    }
    return report;
}

// A source set here takes the place of the settings snapshot in run_maintenance; storing null goes
// back to the snapshot.
void set_retention_source(RetentionSource source) { retention_source.store(source); }

void run_maintenance(fs::path const& root, SessionText const& text_of)
{
    Result<config::AudioRetention> policy = [&]() -> Result<config::AudioRetention> {
        if (auto source = retention_source.load())
            return source();
        auto snapshot = config::load_runtime_snapshot_without_keychain();
        if (!snapshot)
            return err(ErrorKind::unavailable, "settings snapshot unavailable");
        if (!config::settings_snapshot_validation::admit(*snapshot))
            return err(ErrorKind::unavailable, "settings snapshot refused; preserving audio");
        return snapshot->config.audio_retention;
    }();
    // Recovery comes first because maintain would otherwise use up the one first pass without
    // session text. If it fails, that is logged and the regular pass still follows. Without a
    // policy neither runs, so nothing is deleted.
    if (policy && text_of)
        if (auto recovered = recover_interrupted_stops(root, *policy, text_of); !recovered)
            log::warn(log_target, "interrupted takes not recovered; preserving audio error={}", recovered.error());
    auto report = policy ? maintain(root, *policy, unix_now()) : Result<MaintenanceReport>(std::unexpected(policy.error()));
    if (!report) {
        log::warn(log_target, "audio retention maintenance refused; preserving audio error={}", report.error());
        return;
    }
    if (report->failures.empty()) {
        log::info(log_target, "audio retention maintenance examined={} expired={} deferred={}", report->examined,
            report->expired, report->deferred);
        return;
    }
    std::int64_t now = unix_now();
    std::lock_guard lock(throttle_mutex);
    // Failures logged more than an hour ago are forgotten, so a lasting one is logged again about
    // hourly instead of on each pass of the 60-second repeat.
    std::erase_if(throttle, [&](auto const& item) { return now - item.second > 3600; });
    for (auto const& failure : report->failures) {
        // The key is the entry name before the first colon, so a second failure of the same entry
        // within the hour stays silent even if its reason differs.
        auto key = failure.substr(0, failure.find(':'));
        if (throttle.emplace(std::pair { root, key }, now).second)
            log::error(log_target, "audio retention remains pending failure={}", failure);
    }
}

// Sets up the repeat at most once per process. The runtime is checked before `started` is set, so
// a call made before a runtime exists does not stop a later one from working.
void start_maintenance(SessionText text_of)
{
    auto runtime = current_runtime();
    if (!runtime || started.exchange(true))
        return;
    runtime->repeat(std::chrono::seconds(60), [text_of = std::move(text_of)] {
        try {
            run_maintenance(config::config_dir(), text_of);
        } catch (std::exception const& error) {
            log::error(log_target, "audio retention maintenance worker failed; preserving audio error={}", error.what());
        } catch (...) {
            log::error(log_target, "audio retention maintenance worker failed; preserving audio");
        }
    });
}

} // namespace palavo::state::retention
