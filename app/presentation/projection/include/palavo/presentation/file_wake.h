// Waking a follower of the bus when the file changes: an inotify watch on the
// file now at the bus path (writes, attribute and link changes, its deletion
// or move) and on its folder (a file created or moved in). The watch follows
// the file's (device, inode): a bus replaced at its path is watched anew by
// `refresh_target`. Events only shorten the wait; a follower reads the bus
// after every wait, event or not.
//
//   auto wake = TRY(PlatformFileWake::create(bus));
//   TRY(wake.refresh_target());
//   auto outcome = TRY(wake.wait(std::chrono::seconds(2), cancel_fd));
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::presentation {

namespace fs = std::filesystem;

// Events taken from the watch per wait.
inline constexpr std::size_t file_wake_event_limit = 4;

struct FileIdentity {
    std::uint64_t device { 0 };
    std::uint64_t inode { 0 };
    friend bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

class PlatformFileWake {
public:
    enum class Outcome : unsigned char { timed_out, woken, cancelled };

    // A new watch for the bus, on nothing yet but the bus's folder (when it exists).
    static Result<PlatformFileWake> create(fs::path bus);

    // Points the watch at the file now at the bus path. A missing bus is
    // nothing to watch (success); a bus that is not a regular file, or a
    // watch that cannot be added, is the error.
    Result<void> refresh_target();

    // `refresh_target`, then waits up to `timeout` for the watch to fire, or
    // for `cancel_fd` (when not -1) to become readable.
    Result<Outcome> wait(std::chrono::milliseconds timeout, int cancel_fd = -1);

    fs::path const& bus() const { return m_bus; }
    std::optional<FileIdentity> watched() const { return m_identity; }

private:
    PlatformFileWake(fs::path bus, UniqueFd inotify)
        : m_bus(std::move(bus))
        , m_inotify(std::move(inotify))
    {
    }
    void watch_folder();
    void forget_file();

    fs::path m_bus;
    UniqueFd m_inotify;
    int m_file_watch { -1 };
    int m_folder_watch { -1 };
    std::optional<FileIdentity> m_identity;
};

} // namespace palavo::presentation
