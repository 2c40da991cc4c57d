/*
 * Writes a TakeTruth card beside its audio file by replacing the whole file in one step. Both
 * public writers derive the sidecar name, split off its leaf, obtain a descriptor for the
 * directory and lock it before publishing. From then on entries are addressed relative to that
 * descriptor, and the full path serves only for messages and the return value. Publishing checks
 * what stands at the destination, writes and syncs a temporary file in the same directory, checks
 * the destination again and renames the file over it.
 */
#include <palavo/take_truth/truth_files.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <palavo/base/fs.h>
#include <palavo/base/os_error.h>
#include <palavo/base/utf8.h>

namespace palavo::take_truth {

namespace {

// Stands in when the audio name is empty or not UTF-8, and in the temporary name when the leaf is
// not UTF-8.
constexpr std::string_view fallback_leaf = "artifact.truth.json";

// "{message}: {strerror}", the operating-system error as the cause.
std::unexpected<Error> os_failure(std::string message, int error_number)
{
    return std::unexpected<Error>(os_error(error_number, std::move(message)));
}

std::unexpected<Error> refusal(std::string message, ErrorKind kind = ErrorKind::invalid_argument)
{
    return std::unexpected<Error>(Error(std::move(message), kind));
}

std::unexpected<Error> with_outer(Error cause, std::string message)
{
    return std::unexpected<Error>(std::move(cause).context(std::move(message)));
}

bool valid_utf8(std::string const& text) { return is_valid_utf8(text); }

// The result is ignored because callers already have an error to report. The call can overwrite
// errno, so callers save it first.
void remove_temp(int directory_fd, std::string const& name) { ::unlinkat(directory_fd, name.c_str(), 0); }

// A clock set before 1970 gives 0; the cast alone would turn a negative count into a huge number.
std::uint64_t now_unix_ns()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : std::uint64_t(ns);
}

// What may be replaced: nothing there, an unbound card, or the card of this same capture.
Result<void> check_existing_card(int directory_fd, std::string_view leaf, fs::path const& sidecar_path, TakeTruth const& card)
{
    // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since its kind was
    // checked.
    auto file = open_truth_entry(directory_fd, leaf, O_RDONLY | O_NONBLOCK);
    if (!file)
        return with_outer(std::move(file.error()), "read existing truth sidecar " + sidecar_path.string());
    auto text = read_fd_bounded(file->get(), truth_card_read_limit, sidecar_path.string());
    if (!text)
        return with_outer(std::move(text.error()), "read existing truth sidecar " + sidecar_path.string());
    // A card that cannot be parsed does not show which capture it belongs to, so it is kept and
    // the write fails.
    auto existing = parse_take_truth(*text);
    if (!existing)
        return with_outer(std::move(existing.error()), "refusing to replace unreadable truth sidecar " + sidecar_path.string());
    if (!existing->session_id)
        return {};
    // Session and epoch must both agree: epoch 2 of "take-1" cannot replace the card of epoch 1,
    // and a card without a session cannot replace a bound one.
    if (card.session_id == existing->session_id && card.capture_epoch == existing->capture_epoch)
        return {};
    return refusal("refusing truth sidecar replacement that does not match this capture; preserving capture-bound observer at "
            + sidecar_path.string(),
        ErrorKind::already_exists);
}

// Absent and Regular pass. Publishing calls this twice, before the temporary file is written and
// just before the rename.
Result<void> refuse_kind(TruthLeafKind kind, fs::path const& sidecar_path)
{
    if (kind == TruthLeafKind::Symlink)
        return refusal("refusing to write truth sidecar through symlink " + sidecar_path.string());
    if (kind == TruthLeafKind::Other)
        return refusal("truth sidecar destination is not a regular file: " + sidecar_path.string());
    return {};
}

// Tests the opened descriptor, not a path, so the answer holds for the directory that will be
// used. Ownership passes through on success.
Result<UniqueFd> require_directory(UniqueFd fd, std::string message)
{
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return os_failure("stat truth directory", errno);
    if (!S_ISDIR(status.st_mode))
        return refusal(std::move(message));
    return fd;
}

// The lock takes over the descriptor and lives until this function returns, so it covers the
// checks, the write and the rename, and is released on early returns too.
Result<fs::path> publish_into(UniqueFd directory, std::string const& leaf, fs::path const& sidecar_path, TakeTruth const& card)
{
    auto lock = TRY(TruthDirLock::lock_owned(std::move(directory)));
    TRY(publish_admitted_truth_card(lock, leaf, sidecar_path, card));
    return sidecar_path;
}

} // namespace

// Appends to the full name, so "take.wav" gives "take.wav.truth.json" and does not collide with
// the card of "take.flac".
fs::path truth_sidecar_path(fs::path const& audio_path)
{
    auto name = audio_path.filename().string();
    auto const leaf = name.empty() || !valid_utf8(name) ? std::string(fallback_leaf) : name + ".truth.json";
    return audio_path.parent_path() / leaf;
}

// A name must denote one entry of the directory it is used with. A slash would let the system call
// walk elsewhere, and a NUL would cut the C string short.
Result<void> truth_component(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        return refusal("truth sidecar requires one safe component");
    return {};
}

// Refuses ".." at any depth, not only in the leaf. A bare "take.wav.truth.json" gets "." as its
// parent.
Result<std::pair<fs::path, std::string>> truth_directory_parts(fs::path const& sidecar_path)
{
    for (auto const& component : sidecar_path) {
        if (component == "..")
            return refusal("truth sidecar refuses parent traversal");
    }
    if (sidecar_path.has_root_name())
        return refusal("truth sidecar refuses unsafe path");
    auto const name = sidecar_path.filename().string();
    if (name.empty() || name == "." || name.find('\0') != std::string::npos)
        return refusal("truth sidecar requires a leaf");
    TRY(truth_component(name));
    auto parent = sidecar_path.parent_path();
    if (parent.empty())
        parent = ".";
    return std::pair { std::move(parent), name };
}

// Resolves symlinks once, then opens the result from the root one component at a time: for /a/b it
// opens "/", "a" and "b". A component that turns into a symlink after resolving makes the open
// fail, since O_NOFOLLOW is set at each step. The directory must exist already; none is created.
Result<UniqueFd> admit_truth_directory(fs::path const& directory)
{
    std::error_code ec;
    auto canonical = fs::canonical(directory, ec);
    if (ec)
        return os_failure("open truth directory " + directory.string(), ec.value());
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return os_failure("open truth directory /", errno);
    for (auto const& component : canonical.relative_path()) {
        auto const name = component.string();
        if (name.find('\0') != std::string::npos)
            return refusal("truth sidecar refuses unsafe path");
        if (name.empty() || name == "." || name == "..")
            return refusal("truth sidecar parent is not absolute and normalized");
        UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return os_failure("open truth directory " + canonical.string(), errno);
        current = std::move(next);
    }
    struct stat status {};
    if (::fstat(current.get(), &status) != 0)
        return errno_error("stat truth directory", errno);
    if (!S_ISDIR(status.st_mode))
        return refusal("truth sidecar parent is not a directory: " + directory.string());
    return current;
}

// Waits until another holder lets go, and retries when a signal interrupts the wait. The lock is
// advisory, so it holds back only those who also take it.
Result<TruthDirLock> TruthDirLock::lock_owned(UniqueFd directory)
{
    while (::flock(directory.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return os_failure("truth sidecar publication lock refused", errno);
    }
    return TruthDirLock(std::move(directory));
}

// Unlocks explicitly because a flock otherwise lasts until the last duplicate of the descriptor is
// closed.
TruthDirLock::~TruthDirLock()
{
    if (m_fd)
        ::flock(m_fd.get(), LOCK_UN);
}

// Looks at the entry itself: if links were followed, one to a regular file would pass as Regular
// and a dangling one as Absent. A missing entry is a result here, not an error.
Result<TruthLeafKind> truth_leaf_kind(int directory_fd, std::string_view name)
{
    TRY(truth_component(name));
    struct stat status {};
    if (::fstatat(directory_fd, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return TruthLeafKind::Absent;
        return errno_error("stat truth sidecar", errno);
    }
    if (S_ISLNK(status.st_mode))
        return TruthLeafKind::Symlink;
    if (S_ISREG(status.st_mode))
        return TruthLeafKind::Regular;
    return TruthLeafKind::Other;
}

// The mode matters only with O_CREAT and gives access to the owner alone. The name is copied into
// a string because a view need not end in NUL.
Result<UniqueFd> open_truth_entry(int directory_fd, std::string_view name, int flags)
{
    TRY(truth_component(name));
    UniqueFd fd(::openat(directory_fd, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return errno_error(fmt::format("open {}", name), errno);
    return fd;
}

// Requires the lock as an argument, so the directory can only be reached through a held lock.
Result<void> publish_admitted_truth_card(TruthDirLock const& lock, std::string_view leaf, fs::path const& sidecar_path,
    TakeTruth const& card)
{
    auto const directory_fd = lock.fd();
    auto bytes = to_pretty_json(card);
    if (!bytes)
        return with_outer(std::move(bytes.error()), "Failed to serialize truth sidecar");
    // This is the same bound that check_existing_card reads with; a larger card could be written
    // but not read back when it is next replaced.
    if (bytes->size() > truth_card_read_limit)
        return with_outer(Error(fmt::format("the card of {} bytes exceeds the {}-byte bound", bytes->size(), truth_card_read_limit),
                              ErrorKind::too_large),
            "Failed to serialize truth sidecar");

    auto const kind = TRY(truth_leaf_kind(directory_fd, leaf));
    TRY(refuse_kind(kind, sidecar_path));
    if (kind == TruthLeafKind::Regular)
        TRY(check_existing_card(directory_fd, leaf, sidecar_path, card));

    std::string leaf_text(leaf);
    if (!valid_utf8(leaf_text))
        leaf_text = fallback_leaf;
    // Process id and time keep the names of concurrent writers apart, as in
    // ".take.wav.truth.json.4242.1700000000.tmp". It lies in the target directory because a rename
    // cannot cross file systems.
    auto const temp = fmt::format(".{}.{}.{}.tmp", leaf_text, ::getpid(), now_unix_ns());
    TRY(truth_component(temp));

    // O_EXCL makes an existing file of that name an error, so it is not truncated.
    auto file = open_truth_entry(directory_fd, temp, O_WRONLY | O_CREAT | O_EXCL);
    if (!file)
        return with_outer(std::move(file.error()), "Failed to create truth sidecar " + sidecar_path.string());
    if (auto written = write_all(file->get(), *bytes); !written) {
        remove_temp(directory_fd, temp);
        return with_outer(std::move(written.error()), "Failed to write truth sidecar " + sidecar_path.string());
    }
    // The contents must reach the disk before the rename; after a crash the leaf could otherwise
    // name an incomplete file.
    if (::fsync(file->get()) != 0) {
        int const error = errno;
        remove_temp(directory_fd, temp);
        return os_failure("Failed to sync truth sidecar " + sidecar_path.string(), error);
    }

    auto again = truth_leaf_kind(directory_fd, leaf);
    if (!again) {
        remove_temp(directory_fd, temp);
        return std::unexpected(std::move(again.error()));
    }
    if (auto refused = refuse_kind(*again, sidecar_path); !refused) {
        remove_temp(directory_fd, temp);
        return refused;
    }
    // The rename swaps the entry atomically, so a reader opening the leaf gets the old card or the
    // whole new one.
    if (::renameat(directory_fd, temp.c_str(), directory_fd, std::string(leaf).c_str()) != 0) {
        int const error = errno;
        remove_temp(directory_fd, temp);
        return os_failure("Failed to finalize truth sidecar " + sidecar_path.string(), error);
    }
    return {};
}

Result<fs::path> write_truth_sidecar(fs::path const& audio_path, TakeTruth const& card)
{
    auto const sidecar = truth_sidecar_path(audio_path);
    auto [parent, leaf] = TRY(truth_directory_parts(sidecar));
    auto directory = TRY(admit_truth_directory(parent));
    return publish_into(std::move(directory), leaf, sidecar, card);
}

// The card lands in the directory behind directory_fd; of the derived path only the leaf decides
// where. Opening "." yields a separate open file description, so the lock taken and released here
// leaves the caller's descriptor as it was.
Result<fs::path> write_truth_sidecar_at(int directory_fd, fs::path const& audio_file_name, TakeTruth const& card)
{
    auto const sidecar = truth_sidecar_path(audio_file_name);
    auto [parent, leaf] = TRY(truth_directory_parts(sidecar));
    UniqueFd directory(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        if (errno == ENOTDIR)
            return refusal("truth sidecar parent is not a directory");
        return os_failure("truth sidecar directory capability refused", errno);
    }
    directory = TRY(require_directory(std::move(directory), "truth sidecar parent is not a directory"));
    return publish_into(std::move(directory), leaf, sidecar, card);
}

} // namespace palavo::take_truth
