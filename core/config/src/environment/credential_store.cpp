/*
 * Keeps credential values under a service and account pair, either as files in a private folder or
 * in mutex-guarded maps in memory. The file store opens and locks its folder anew for each
 * operation, works through that descriptor and writes by atomic replacement. A label is a second
 * file beside the item and repeats the account in clear, because a hashed item name cannot be
 * turned back into one. Labels are written before their item and removed after it, so a call cut
 * short can leave a label without an item, which listing skips. The memory store can also be told
 * to fail chosen operations.
 */
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/runtime/paths.h>

#include <cerrno>
#include <memory>

#include <dirent.h>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::config {

namespace {

// Longest name in bytes that item_file_name keeps readable; at 256 it changes to a hash.
constexpr std::size_t max_file_name = 255;
// "~" is never a byte of an item's file name, so no item can look like a label.
constexpr std::string_view label_prefix = "~label-";
constexpr std::size_t label_read_limit = 65536;

// Explicit ASCII ranges keep the result independent of the locale. "%", "@" and "~" must stay out
// of this set: they mark an escape, the service/account separator and a label file.
bool plain_name_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Different texts give different results, because "%" is itself escaped. For example ".a b"
// becomes "%2Ea%20b", and empty text stays empty.
std::string escape_part(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the unsigned cast, a byte such as 0xC3 could be negative and the shift below
        // would index outside the hex table.
        auto c = static_cast<unsigned char>(text[i]);
        // A leading dot is escaped so that no name is hidden, "." or "..".
        if (plain_name_byte(c) && !(i == 0 && c == '.')) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// Decides what a missing folder means to open_folder: make it, or report that nothing is there.
enum class Create : bool { no, yes };

// Creates each missing component of `path` with mode 0700.
Result<void> make_private_dirs(std::filesystem::path const& path)
{
    std::filesystem::path partial;
    for (auto const& part : path) {
        partial /= part;
        // EEXIST is passed over, so existing components keep their mode. It also covers a last
        // component that is not a directory, which O_DIRECTORY in open_folder then turns down.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return errno_error(fmt::format("create credential folder {}", partial.string()), errno);
    }
    return {};
}

// The credential folder, opened and locked. The folder must be a real
// directory owned by this user; a wider mode is narrowed to 0700.
struct LockedFolder {
    // The flock belongs to this open descriptor and lasts until it is closed, so callers keep the
    // folder in a local variable for the whole operation.
    UniqueFd fd;
};

// The optional is empty only when the folder is missing and `create` is no; get and
// accounts_with_label take that as nothing stored, remove as not found. Readers pass LOCK_SH and
// writers LOCK_EX.
Result<std::optional<LockedFolder>> open_folder(std::filesystem::path const& root, Create create, int lock)
{
    if (create == Create::yes)
        TRY(make_private_dirs(root));
    int fd;
    do {
        // O_NOFOLLOW refuses a link only in the last component; links higher up the path are still
        // followed.
        fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT && create == Create::no)
            return std::optional<LockedFolder> {};
        return errno_error(fmt::format("open credential folder {}", root.string()), errno);
    }
    LockedFolder folder { UniqueFd(fd) };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat credential folder {}", root.string()), errno);
    // Ownership is tested before fchmod, so a process running as root does not change the mode of
    // another user's folder.
    if (st.st_uid != ::geteuid())
        return err(ErrorKind::permission_denied, "credential folder {} belongs to another user", root.string());
    // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset as well as 0755. A
    // mode tighter than 0700, such as 0500, is widened to it.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        return errno_error(fmt::format("restrict credential folder {}", root.string()), errno);
    int rc;
    do {
        // Without LOCK_NB this waits for other holders, and a signal can end the wait early with
        // EINTR, hence the loop.
        rc = ::flock(fd, lock);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return errno_error(fmt::format("lock credential folder {}", root.string()), errno);
    return std::optional<LockedFolder> { std::move(folder) };
}

Error not_found_error() { return Error(std::string(credential_item_not_found), ErrorKind::not_found); }

} // namespace

// Nothing on disk is touched here; the folder is created by the first write.
FileCredentialStore::FileCredentialStore(std::filesystem::path root)
    : m_root(std::move(root))
{
}

// An XDG_DATA_HOME that is unset, empty or relative is passed over in favour of the home
// directory. With "/data" the root is "/data/palavo-credentials".
Result<std::filesystem::path> FileCredentialStore::default_root()
{
    if (auto xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / "palavo-credentials";
    if (auto home = home_dir(); home && home->is_absolute())
        return *home / ".local/share/palavo-credentials";
    return err(ErrorKind::not_found, "no home directory for the credential folder");
}

// The only bare "@" in a readable name is the separator: service "app" with account "me@x" gives
// "app@me%40x". An escaped byte takes three characters, so the limit applies to the escaped
// length.
std::string FileCredentialStore::item_file_name(std::string_view service, std::string_view account)
{
    auto name = escape_part(service) + "@" + escape_part(account);
    if (name.size() <= max_file_name)
        return name;
    std::string joined(service);
    // The zero byte keeps "ab" with "c" and "a" with "bc" from hashing alike. The hashed name
    // holds no "@", so it cannot equal a readable one.
    joined.push_back('\0');
    joined.append(account);
    return "sha256-" + sha256_hex(joined);
}

// A missing folder and a missing item both give an empty optional; every other failure is an
// error.
Result<std::optional<std::string>> FileCredentialStore::get(std::string_view service, std::string_view account)
{
    auto folder = TRY(open_folder(m_root, Create::no, LOCK_SH));
    if (!folder)
        return std::optional<std::string> {};
    auto name = item_file_name(service, account);
    int fd;
    do {
        fd = ::openat(folder->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return errno_error(fmt::format("open credential item {}", name), errno);
    }
    UniqueFd item(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat credential item {}", name), errno);
    // The check uses the opened descriptor, so the file examined is the file read.
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::corrupt, "credential item {} is not a regular file", name);
    return std::optional<std::string> { TRY(read_fd_bounded(fd, value_limit, name)) };
}

Result<void> FileCredentialStore::add_or_replace(std::string_view service, std::string_view account, std::string_view value)
{
    // Checked before the folder is opened, so an oversized value does not create the folder. A
    // label stored earlier for this item is left as it is.
    if (value.size() > value_limit)
        return err(ErrorKind::too_large, "credential value exceeds the {}-byte limit", value_limit);
    auto folder = TRY(open_folder(m_root, Create::yes, LOCK_EX));
    int dir = folder->fd.get();
    auto name = item_file_name(service, account);
    // The temporary name starts with a dot, which no item or label name does, and the new UUID
    // keeps it apart from one left by an earlier write.
    AtomicWrite how { .mode = 0600, .temp_name = ".tmp-" + uuid_v4(), .exact_mode = true };
    TRY_CONTEXT(replace_file_atomic_at(dir, name, value, how, name), "store credential item {}", name);
    return {};
}

// Always hashed, so the name has a fixed length whatever the input; the readable service and
// account are inside the record.
std::string FileCredentialStore::label_file_name(std::string_view service, std::string_view account)
{
    std::string joined(service);
    joined.push_back('\0');
    joined.append(account);
    return std::string(label_prefix) + sha256_hex(joined);
}

Result<void> FileCredentialStore::add_or_replace_labelled(std::string_view service, std::string_view account, std::string_view value,
    std::string_view label)
{
    if (value.size() > value_limit)
        return err(ErrorKind::too_large, "credential value exceeds the {}-byte limit", value_limit);
    auto folder = TRY(open_folder(m_root, Create::yes, LOCK_EX));
    int dir = folder->fd.get();
    auto name = item_file_name(service, account);
    auto label_name = label_file_name(service, account);
    nlohmann::json record { { "account", account }, { "label", label }, { "service", service } };
    AtomicWrite how { .mode = 0600, .temp_name = ".tmp-" + uuid_v4(), .exact_mode = true };
    // If the item write then fails for a new item, listing ignores the lone label; in the other
    // order an item could exist that listing never finds. For an existing item, the old value
    // would stand under the new label.
    TRY_CONTEXT(replace_file_atomic_at(dir, label_name, record.dump(), how, label_name), "store credential label {}", label_name);
    how.temp_name = ".tmp-" + uuid_v4();
    TRY_CONTEXT(replace_file_atomic_at(dir, name, value, how, name), "store credential item {}", name);
    return {};
}

Result<std::vector<std::string>> FileCredentialStore::accounts_with_label(std::string_view service, std::string_view label, std::size_t limit)
{
    std::vector<std::string> accounts;
    auto folder = TRY(open_folder(m_root, Create::no, LOCK_SH));
    if (!folder)
        return accounts;
    // A second open has its own read position, and closedir can close it without touching the
    // descriptor that holds the lock.
    int const listing = ::openat(folder->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return errno_error(fmt::format("list credential folder {}", m_root.string()), errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
    // fdopendir takes over the descriptor only when it succeeds, so here it must be closed by
    // hand.
    if (!dir) {
        ::close(listing);
        return errno_error(fmt::format("list credential folder {}", m_root.string()), errno);
    }
    std::size_t seen = 0;
    while (accounts.size() < limit) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        auto const* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return errno_error(fmt::format("list credential folder {}", m_root.string()), errno);
            break;
        }
        // Items, "." and ".." count too, so this bounds the work of the scan and not the number of
        // matches.
        if (++seen > listing_entry_limit)
            return err(ErrorKind::too_large, "credential folder {} holds more than {} entries", m_root.string(), listing_entry_limit);
        std::string_view const name = entry->d_name;
        if (!name.starts_with(label_prefix))
            continue;
        // A label that cannot be opened or read ends the whole listing with an error, while one
        // that is not a fitting record is skipped.
        auto fd = TRY(open_regular_at(folder->fd.get(), name, O_RDONLY, 0600, name));
        auto text = TRY(read_fd_bounded(fd.get(), label_read_limit, name));
        auto record = nlohmann::json::parse(text, nullptr, false);
        if (!record.is_object() || !record.contains("account") || !record["account"].is_string())
            continue;
        if (record.value("service", "") != service || record.value("label", "") != label)
            continue;
        auto account = record["account"].get<std::string>();
        // A label whose item is gone (a removal cut short) names nothing.
        struct stat st {};
        if (::fstatat(folder->fd.get(), item_file_name(service, account).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        accounts.push_back(std::move(account));
    }
    return accounts;
}

Result<void> FileCredentialStore::remove(std::string_view service, std::string_view account)
{
    auto folder = TRY(open_folder(m_root, Create::no, LOCK_EX));
    if (!folder)
        return std::unexpected(not_found_error());
    auto name = item_file_name(service, account);
    if (::unlinkat(folder->fd.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT)
            return std::unexpected(not_found_error());
        return errno_error(fmt::format("delete credential item {}", name), errno);
    }
    auto label_name = label_file_name(service, account);
    // ENOENT is accepted because an item stored without a label has no label file.
    if (::unlinkat(folder->fd.get(), label_name.c_str(), 0) != 0 && errno != ENOENT)
        return errno_error(fmt::format("delete credential label {}", label_name), errno);
    // Unlinking changes the directory, so it is the directory that must be synced for the removal
    // to last through a crash.
    if (::fsync(folder->fd.get()) != 0)
        return errno_error(fmt::format("fsync credential folder {}", m_root.string()), errno);
    return {};
}

// The memory store.

Result<void> MemoryCredentialStore::enter(Operation operation)
{
    // Counted before the failure is looked up, so failed calls count too. Callers already hold
    // m_mutex, as this method takes no lock.
    ++m_calls[operation];
    auto failure = m_failures.find(operation);
    if (failure == m_failures.end())
        return {};
    // With two successes planned, the first two calls take the count from 2 to 0 and pass; the
    // third and later ones fail until clear_failures.
    if (failure->second.successes_left > 0) {
        --failure->second.successes_left;
        return {};
    }
    return std::unexpected(failure->second.error);
}

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    TRY(enter(Operation::Get));
    auto item = m_items.find({ std::string(service), std::string(account) });
    if (item == m_items.end())
        return std::optional<std::string> {};
    return std::optional<std::string> { item->second };
}

Result<void> MemoryCredentialStore::add_or_replace(std::string_view service, std::string_view account, std::string_view value)
{
    std::lock_guard lock(m_mutex);
    TRY(enter(Operation::AddOrReplace));
    m_items[{ std::string(service), std::string(account) }] = std::string(value);
    return {};
}

Result<void> MemoryCredentialStore::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    TRY(enter(Operation::Remove));
    // The label goes even when there is no item, whereas the file store returns before it reaches
    // the label.
    m_labels.erase({ std::string(service), std::string(account) });
    if (m_items.erase({ std::string(service), std::string(account) }) == 0)
        return std::unexpected(not_found_error());
    return {};
}

Result<void> MemoryCredentialStore::add_or_replace_labelled(std::string_view service, std::string_view account, std::string_view value,
    std::string_view label)
{
    std::lock_guard lock(m_mutex);
    // Shares its counter and planned failure with add_or_replace. Neither map has been changed
    // yet, so a failure stores nothing.
    TRY(enter(Operation::AddOrReplace));
    m_items[{ std::string(service), std::string(account) }] = std::string(value);
    m_labels[{ std::string(service), std::string(account) }] = std::string(label);
    return {};
}

Result<std::vector<std::string>> MemoryCredentialStore::accounts_with_label(std::string_view service, std::string_view label, std::size_t limit)
{
    std::lock_guard lock(m_mutex);
    TRY(enter(Operation::List));
    std::vector<std::string> accounts;
    for (auto const& [key, item_label] : m_labels)
        if (key.first == service && item_label == label && accounts.size() < limit)
            accounts.push_back(key.second);
    return accounts;
}

void MemoryCredentialStore::fail(Operation operation, Error error, std::size_t successes_first)
{
    std::lock_guard lock(m_mutex);
    // Replaces an earlier plan for this operation, with whatever count it had left. A count of
    // zero fails the very next call.
    m_failures.insert_or_assign(operation, Failure { std::move(error), successes_first });
}

void MemoryCredentialStore::clear_failures()
{
    std::lock_guard lock(m_mutex);
    m_failures.clear();
}

std::size_t MemoryCredentialStore::calls(Operation operation) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_calls.find(operation);
    return found == m_calls.end() ? 0 : found->second;
}

// Does not go through enter, so it is not counted and still works while Get is set to fail; put
// does the same for writes.
std::optional<std::string> MemoryCredentialStore::value(std::string_view service, std::string_view account) const
{
    std::lock_guard lock(m_mutex);
    auto item = m_items.find({ std::string(service), std::string(account) });
    if (item == m_items.end())
        return std::nullopt;
    return item->second;
}

void MemoryCredentialStore::put(std::string_view service, std::string_view account, std::string_view value)
{
    std::lock_guard lock(m_mutex);
    m_items[{ std::string(service), std::string(account) }] = std::string(value);
}

std::size_t MemoryCredentialStore::item_count() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

} // namespace palavo::config
