// Publishing a take's truth card beside its audio ("take.wav" gives
// "take.wav.truth.json"). A publication never writes through a symbolic link,
// never leaves the directory it names, never leaves a half-written card and
// never overwrites the card of another capture: the directory is reached
// component by component without following links, locked, and the card is
// written to an exclusive temporary file and renamed over the destination.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>
#include <palavo/take_truth/take_truth.h>

namespace palavo::take_truth {

namespace fs = std::filesystem;

// The largest card: an hour of speech with every word pinned is well under a
// megabyte. The replace check reads no more (a larger file counts as
// unreadable) and publication refuses to write a larger card, so every card
// written can be read back.
inline constexpr std::size_t truth_card_read_limit = 8u << 20;

// The audio path with its file name followed by ".truth.json"; "artifact.truth.json"
// when the path has no file name or it is not UTF-8.
fs::path truth_sidecar_path(fs::path const& audio_path);

// Publishes beside `audio_path`; returns the card's path.
Result<fs::path> write_truth_sidecar(fs::path const& audio_path, TakeTruth const& card);
// Publishes into the directory of `directory_fd` (which stays the caller's),
// under the name derived from `audio_file_name`.
Result<fs::path> write_truth_sidecar_at(int directory_fd, fs::path const& audio_file_name, TakeTruth const& card);

// ---- Building blocks ----

// (parent directory, leaf name) of a sidecar path.
Result<std::pair<fs::path, std::string>> truth_directory_parts(fs::path const& sidecar_path);
// The directory, reached from "/" by its canonical path without following links.
Result<UniqueFd> admit_truth_directory(fs::path const& directory);

// An exclusive advisory lock on an open directory, held until destruction.
class TruthDirLock {
public:
    static Result<TruthDirLock> lock_owned(UniqueFd directory);
    TruthDirLock(TruthDirLock&&) = default;
    TruthDirLock& operator=(TruthDirLock&&) = default;
    ~TruthDirLock();
    int fd() const { return m_fd.get(); }

private:
    explicit TruthDirLock(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }
    UniqueFd m_fd;
};

enum class TruthLeafKind : unsigned char { Absent, Regular, Symlink, Other };

// A non-empty name without "/" or NUL that is neither "." nor "..".
Result<void> truth_component(std::string_view name);
Result<TruthLeafKind> truth_leaf_kind(int directory_fd, std::string_view name);
// Opens a safe name relative to the directory, never following a link (mode 0600 when creating).
Result<UniqueFd> open_truth_entry(int directory_fd, std::string_view name, int flags);

Result<void> publish_admitted_truth_card(TruthDirLock const& lock, std::string_view leaf, fs::path const& sidecar_path,
    TakeTruth const& card);

} // namespace palavo::take_truth
