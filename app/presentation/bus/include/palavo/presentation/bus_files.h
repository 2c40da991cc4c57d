// Where the transcript bus lives and how a process holds it open: the bus
// path (from the environment or the data directory), the one shared handle
// per bus file and process, the cross-process generation lease, and the
// check a bus file passes before rows are appended to it.
//
//   auto file = TRY(open_persistence_file(transcript_bus_path()));
//   std::scoped_lock lock(file->mutex);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::presentation {

namespace fs = std::filesystem;

inline constexpr std::string_view bus_file_name = "transcript-events.jsonl";

// $PALAVO_TRANSCRIPT_BUS_PATH (trimmed, when not blank), else
// $XDG_STATE_HOME/palavo/transcript-events.jsonl, else the data directory's
// "transcript-events.jsonl".
fs::path transcript_bus_path();

// The bus file opened for reading and appending, created 0600 when missing
// and set to 0600 when it exists. A symbolic link, FIFO, device or socket in
// its place is refused (without blocking).
Result<UniqueFd> open_bus_append_file(fs::path const& path);

// The one open descriptor of a bus file in this process; writers take `mutex`.
struct SharedBusFile {
    fs::path path;
    std::mutex mutex;
    UniqueFd fd;
};

// The process's shared handle of the file, opened (parent directories
// created) when no live handle exists. The descriptor closes when the last
// holder drops it.
Result<std::shared_ptr<SharedBusFile>> shared_bus_file(fs::path const& path);

// "<bus path>.generation.lock", flock'ed exclusively for as long as the lease lives.
class GenerationLease {
public:
    static Result<GenerationLease> acquire(fs::path const& bus_path);
    static fs::path lock_path(fs::path const& bus_path);

private:
    explicit GenerationLease(UniqueFd fd)
        : m_fd(std::move(fd))
    {
    }
    UniqueFd m_fd;
};

// The shared handle of a bus file ready for appending. A file that does not
// end with "\n" (a row torn by a crash or a full disk) keeps its whole rows:
// under the generation lease the bytes after the last "\n" move to a new file
// "<bus path>.torn-<uuid>" (0600, flushed to disk) and the bus is cut back to
// its last whole row, so later rows start on a line of their own.
Result<std::shared_ptr<SharedBusFile>> open_persistence_file(fs::path const& path);

// The same cut for a caller that holds the file's mutex and the lease: the
// bytes after the bus's last whole row (a torn row, or a chunk group whose
// last part never came) move to "<bus path>.torn-<uuid>". Returns how many.
Result<std::uint64_t> quarantine_torn_tail_leased(SharedBusFile& file);
Result<std::uint64_t> quarantine_torn_tail_leased(int fd, fs::path const& path);

} // namespace palavo::presentation
