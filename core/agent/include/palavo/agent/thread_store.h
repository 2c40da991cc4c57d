// The thread store: every agent conversation as one thread file
// "threads/<id>.json" under the application data directory, with the thread
// index kept in step. Nothing is cached: every call reads and writes the
// disk, so any number of stores may exist at once.
//
// Every read-modify-write of thread files or of the index (saves, renames,
// deletes, favourites, title repairs) runs wholly under `THREAD_RMW_LOCK` for
// the threads of this process and an exclusive flock on "threads/.lock" for
// other processes, so a rename racing a delivery cannot drop its messages.
// Thread files are written through a unique 0600 temporary, fsynced and
// renamed; a crash leaves the old file whole.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/agent/thread.h>
#include <palavo/base/error.h>
#include <palavo/base/file_lock.h>

namespace palavo::agent {

// The application data root: the runtime host's data directory, else
// PALAVO_DATA_DIR ("~" expanded), else "~/Library/Application Support/Palavo".
// Without a home directory it fails "no home directory for agent data"
// (a shared fallback folder could be pre-created by another local user).
Result<std::filesystem::path> app_data_dir();

// The process-wide half of the store's read-modify-write lock.
extern std::mutex THREAD_RMW_LOCK;

// Thread files are read up to this size.
inline constexpr std::size_t thread_file_read_limit = std::size_t { 256 } << 20;

// "Thread id cannot be empty" (empty after trimming white space), "Thread id
// contains invalid path characters: {id}" ("/", "\" or ".." anywhere).
Result<void> validate_thread_id(std::string_view id);
// The canonical `file`, which must lie under the canonical `base`:
// "Thread path escaped threads dir: {file} outside {base}".
Result<std::filesystem::path> canonical_existing_child(std::filesystem::path const& base, std::filesystem::path const& file);

// Held while a read-modify-write of a threads directory runs.
using ThreadStoreLock = ExclusiveFileLock;

struct ThreadStoreHooks {
    // Runs between a flushed temporary and its rename (crash tests).
    std::function<void()> before_rename;
    // Runs inside a title change between its load and its save.
    std::function<void()> after_title_load;
};

class ThreadStore {
public:
    // The store at app_data_dir()/threads, or at `directory`; both create the
    // directory (0700 when new) and its "blobs" folder.
    static Result<ThreadStore> create();
    static Result<ThreadStore> create_in(std::filesystem::path directory);

    std::filesystem::path const& threads_dir() const { return m_dir; }
    static std::string generate_id();

    // The thread file of an id, after validate_thread_id.
    Result<std::filesystem::path> thread_path(std::string_view id) const;
    Result<std::filesystem::path> thread_file_path(std::string_view id) const { return thread_path(id); }

    // The thread with a degenerate heuristic title repaired (and the repair
    // saved when the file still needs it; a failed save is logged).
    Result<Thread> load_thread(std::string_view id) const;
    // The thread exactly as stored.
    Result<Thread> load_thread_raw(std::string_view id) const;
    // Writes the thread file (a copy with the heuristic title when the title
    // is degenerate) and updates the index. `updated_at` is the caller's.
    Result<void> save_thread(Thread const& thread) const;
    // Removes the file (a missing one is fine) and the index row.
    Result<void> delete_thread(std::string_view id) const;
    // false when there is no such thread.
    Result<bool> set_thread_title(std::string_view id, std::string_view title) const;
    // false when there is no such thread or its title is the user's.
    Result<bool> set_generated_title(std::string_view id, std::string_view title) const;
    // Whether the index has a row for the id.
    Result<bool> set_thread_favorite(std::string_view id, bool favorite) const;
    // The number of threads whose degenerate title was repaired.
    Result<std::size_t> heal_degenerate_titles() const;

    // Takes the store's read-modify-write lock (mutex, then flock).
    Result<ThreadStoreLock> lock() const;
    // save_thread for a caller that already holds the lock.
    Result<void> save_thread_locked(ThreadStoreLock const&, Thread const& thread) const { return save_locked(thread); }

    void set_hooks(ThreadStoreHooks hooks) { m_hooks = std::move(hooks); }

private:
    explicit ThreadStore(std::filesystem::path dir)
        : m_dir(std::move(dir))
    {
    }
    Result<void> save_locked(Thread const& thread) const;
    Result<bool> change_title_locked(std::string_view id, std::string_view title, bool generated) const;
    // A title the user or the generator chose; `refusal` when it holds no readable text.
    Result<bool> retitle(std::string_view id, std::string_view title, bool generated, std::string_view refusal) const;

    std::filesystem::path m_dir;
    ThreadStoreHooks m_hooks;
};

} // namespace palavo::agent
