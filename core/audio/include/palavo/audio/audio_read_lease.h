// The audio read lease: a shared advisory lock (flock) on the storage root (the
// data directory), held by every reader of retained audio and by every open
// capture. Retention expiry takes the lock exclusively without waiting and
// skips its pass while any shared holder exists, in this or another process,
// so a file is never deleted while it is read.
#pragma once

#include <filesystem>
#include <optional>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::audio {

namespace fs = std::filesystem;

struct LeasedAudioPath;

class AudioReadLease {
public:
    // Creates the root (mode 0700) when missing, then waits for the shared lock.
    static Result<AudioReadLease> acquire(fs::path const& root);
    // The same on an existing root; a missing root fails with kind not_found.
    static Result<AudioReadLease> acquire_existing(fs::path const& root);

    // A lease for reading `path`: none when the root does not exist or the
    // path lies outside it.
    static Result<LeasedAudioPath> acquire_for_path(fs::path const& root, fs::path const& path);

    AudioReadLease(AudioReadLease&&) noexcept = default;
    AudioReadLease& operator=(AudioReadLease&& other) noexcept;
    ~AudioReadLease();

    // The locked root directory (for opening files relative to it).
    int fd() const { return m_root.get(); }

private:
    explicit AudioReadLease(UniqueFd root)
        : m_root(std::move(root))
    {
    }
    void release();

    UniqueFd m_root;
};

struct LeasedAudioPath {
    fs::path path; // canonical
    std::optional<AudioReadLease> lease; // only for a path inside the root
};

// Opens the canonical parent of `path` one component at a time from "/"
// without following links, and returns it with the leaf name. Refuses ".."
// ("archive refuses parent traversal") and a path without a leaf ("archive needs leaf").
struct ParentDirectory {
    UniqueFd directory;
    std::string leaf;
};
Result<ParentDirectory> open_parent_directory(fs::path const& path);

// The directory `name` below `directory`, created 0700 when missing and opened
// without following a link.
Result<UniqueFd> open_subdirectory(int directory, std::string const& name, bool create);

} // namespace palavo::audio
