#include <palavo/audio/audio_read_lease.h>

#include <palavo/base/os_error.h>
#include <palavo/util/rooted.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::audio {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<AudioReadLease> lock_shared(UniqueFd root, auto make)
{
    while (::flock(root.get(), LOCK_SH) != 0) {
        if (errno != EINTR)
            return err(os_error(errno, "lock audio root"));
    }
    return make(std::move(root));
}

} // namespace

Result<ParentDirectory> open_parent_directory(fs::path const& path)
{
    for (auto const& part : path) {
        if (part == "..")
            return err(ErrorKind::invalid_argument, "archive refuses parent traversal");
    }
    auto leaf = path.filename();
    if (leaf.empty() || leaf == ".")
        return err(ErrorKind::invalid_argument, "archive needs leaf");
    auto parent = path.parent_path();
    if (parent.empty())
        parent = ".";
    auto canonical = TRY(util::safe_canonicalize(parent));

    int fd = ::open("/", directory_flags);
    if (fd < 0)
        return err(os_error(errno, "open /"));
    UniqueFd current(fd);
    for (auto const& part : canonical) {
        if (part == canonical.root_path() || part == "/")
            continue;
        if (part.empty() || part == "." || part == ".." || part.string().find('/') != std::string::npos)
            return err(ErrorKind::invalid_argument, "archive parent must be absolute");
        int next = ::openat(current.get(), part.c_str(), directory_flags);
        if (next < 0)
            return err(os_error(errno, fmt::format("open {}", part.string())));
        current = UniqueFd(next);
    }
    return ParentDirectory { std::move(current), leaf.string() };
}

Result<UniqueFd> open_subdirectory(int directory, std::string const& name, bool create)
{
    if (create && ::mkdirat(directory, name.c_str(), 0700) != 0 && errno != EEXIST)
        return err(os_error(errno, fmt::format("create {}", name)));
    int fd = ::openat(directory, name.c_str(), directory_flags);
    if (fd < 0)
        return err(os_error(errno, fmt::format("open {}", name)));
    return UniqueFd(fd);
}

Result<AudioReadLease> AudioReadLease::acquire(fs::path const& root)
{
    auto parent = TRY(open_parent_directory(root));
    auto directory = TRY(open_subdirectory(parent.directory.get(), parent.leaf, true));
    return lock_shared(std::move(directory), [](UniqueFd fd) { return AudioReadLease(std::move(fd)); });
}

Result<AudioReadLease> AudioReadLease::acquire_existing(fs::path const& root)
{
    auto parent = TRY(open_parent_directory(root));
    auto directory = TRY(open_subdirectory(parent.directory.get(), parent.leaf, false));
    return lock_shared(std::move(directory), [](UniqueFd fd) { return AudioReadLease(std::move(fd)); });
}

Result<LeasedAudioPath> AudioReadLease::acquire_for_path(fs::path const& root, fs::path const& path)
{
    auto lease = acquire_existing(root);
    if (!lease) {
        if (lease.error().is_not_found())
            return LeasedAudioPath { TRY(util::safe_canonicalize(path)), std::nullopt };
        return err(std::move(lease.error()).context("acquire audio input lease"));
    }
    auto canonical_root = TRY(util::safe_canonicalize(root));
    auto canonical = TRY(util::safe_canonicalize(path));
    struct stat locked {};
    struct stat resolved {};
    if (::fstat(lease->fd(), &locked) != 0 || ::stat(canonical_root.c_str(), &resolved) != 0
        || locked.st_dev != resolved.st_dev || locked.st_ino != resolved.st_ino)
        return err(ErrorKind::unavailable, "audio input root changed during resolution");
    if (util::path_starts_with(canonical, canonical_root))
        return LeasedAudioPath { std::move(canonical), std::move(*lease) };
    return LeasedAudioPath { std::move(canonical), std::nullopt };
}

AudioReadLease& AudioReadLease::operator=(AudioReadLease&& other) noexcept
{
    if (this != &other) {
        release();
        m_root = std::move(other.m_root);
    }
    return *this;
}

AudioReadLease::~AudioReadLease() { release(); }

void AudioReadLease::release()
{
    if (m_root.valid())
        ::flock(m_root.get(), LOCK_UN);
    m_root.reset();
}

} // namespace palavo::audio
