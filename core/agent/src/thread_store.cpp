/*
 * Stores conversation threads as one JSON file per id in a private directory, with an index kept
 * beside them. Saving and deleting take the store's lock, change the thread file first and then
 * record the change in the index; the favorite flag goes to the index alone. Methods that edit an
 * existing thread load it under that lock, because a copy read earlier may be out of date. Loading
 * takes no lock unless a title without readable text has to be replaced and written back.
 */
#include <palavo/agent/thread_store.h>

#include <palavo/agent/thread_index.h>
#include <palavo/agent/thread_title.h>
#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/paths.h>

#include "text_scan.h"
#include "thread_files.h"

namespace palavo::agent {

namespace fs = std::filesystem;

std::mutex THREAD_RMW_LOCK;

namespace {

constexpr std::string_view log_target = "palavo::agent::threads";

} // namespace

// Looks in a fixed order: the selected runtime host, then PALAVO_DATA_DIR, then the home
// directory. An empty variable counts as unset.
Result<fs::path> app_data_dir()
{
    if (auto host = config::runtime_host::selected())
        return host->data_dir();
    if (auto value = env_utf8("PALAVO_DATA_DIR"); value && !value->empty()) {
        // Only a bare ~ or a leading ~/ is expanded: ~/work becomes the home directory plus work,
        // while ~bob/work stays a literal path.
        if (*value == "~" || value->starts_with("~/")) {
            auto home = config::home_dir();
            if (!home)
                return err(ErrorKind::not_found, "no home directory for agent data");
            return *value == "~" ? *home : *home / value->substr(2);
        }
        return fs::path(*value);
    }
    if (auto home = config::home_dir())
        return *home / "Library/Application Support" / "Palavo";
    return err(ErrorKind::not_found, "no home directory for agent data");
}

// The id becomes a file name in thread_path, so separators are refused, and so is a double dot
// even inside a name such as a..b. Trimming serves only the emptiness test; an id with outer
// spaces is used as given.
Result<void> validate_thread_id(std::string_view id)
{
    if (detail::trim_whitespace(id).empty())
        return err(ErrorKind::invalid_argument, "Thread id cannot be empty");
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos)
        return err(ErrorKind::invalid_argument, "Thread id contains invalid path characters: {}", id);
    // "index.json" is the store's own file.
    if (id == "index")
        return err(ErrorKind::invalid_argument, "Thread id names a file of the thread store: {}", id);
    return {};
}

Result<fs::path> canonical_existing_child(fs::path const& base, fs::path const& file)
{
    return TRY(detail::canonical_child(base, file, "Thread path")).file;
}

Result<ThreadStore> ThreadStore::create()
{
    auto root = TRY(app_data_dir());
    return create_in(root / "threads");
}

Result<ThreadStore> ThreadStore::create_in(fs::path directory)
{
    TRY(with_context(create_private_directories(directory), fmt::format("Failed to create threads dir: {}", directory.string())));
    TRY(with_context(create_private_directories(directory / "blobs"), fmt::format("Failed to create blobs dir: {}", (directory / "blobs").string())));
    // The parameter is moved from here, so the code below must use store.m_dir.
    ThreadStore store(std::move(directory));
    // A save cut short by a crash leaves its temporary: a full 0600 copy of a
    // conversation. Swept under the store's lock, which every save holds.
    if (auto guard = store.lock()) {
        auto removed = detail::sweep_temporaries(store.m_dir,
            [](std::string_view stem) { return stem == "index.json" || validate_thread_id(stem).has_value(); });
        if (removed > 0)
            log::info(log_target, "Removed {} unfinished thread file temporaries", removed);
    }
    // Failing to get the lock only skips the sweep; the store is returned either way.
    return store;
}

std::string ThreadStore::generate_id() { return generate_thread_id(); }

Result<fs::path> ThreadStore::thread_path(std::string_view id) const
{
    TRY(validate_thread_id(id));
    return m_dir / (std::string(id) + ".json");
}

Result<ThreadStoreLock> ThreadStore::lock() const
{
    // Saves of large threads take a few fsyncs; ten seconds is far beyond any.
    return ExclusiveFileLock::acquire(THREAD_RMW_LOCK, m_dir / ".lock", edit_lock_wait, "threads");
}

// Reads the thread as it stands on disk, without repairing its title, so callers can tell whether
// normalize_heuristic_title changed anything. It takes no lock; callers that mean to write the
// result back must already hold one.
Result<Thread> ThreadStore::load_thread_raw(std::string_view id) const
{
    auto path = TRY(thread_path(id));
    auto child = TRY(detail::canonical_child(m_dir, path, "Thread path"));
    auto text = detail::read_confined(child, thread_file_read_limit);
    if (!text)
        return err(std::move(text.error()).context(fmt::format("Failed to read thread file: {}", path.string())));
    auto thread = thread_from_json_text(*text);
    if (!thread)
        return err(std::move(thread.error()).context(fmt::format("Failed to parse thread file: {}", path.string())));
    return thread;
}

// Returns the thread with a usable title even if that title can't be written back: a failed repair
// is logged and the caller still gets the copy healed in memory.
Result<Thread> ThreadStore::load_thread(std::string_view id) const
{
    auto thread = TRY(load_thread_raw(id));
    if (!normalize_heuristic_title(thread))
        return thread;
    auto persisted = [&]() -> Result<void> {
        auto guard = TRY(lock());
        // The first copy was read without the lock, so the file is read again here. Saving the
        // first copy could undo a change another writer made in between.
        auto fresh = TRY(load_thread_raw(id));
        if (normalize_heuristic_title(fresh))
            TRY(save_locked(fresh));
        return {};
    }();
    if (!persisted)
        log::warn(log_target, "Failed to persist healed thread title thread_id={} error={}", id,
            persisted.error().to_string());
    return thread;
}

Result<void> ThreadStore::save_thread(Thread const& thread) const
{
    auto guard = TRY(lock());
    return save_locked(thread);
}

// The caller must hold the guard from lock(), since nothing here acquires it. The thread file is
// replaced before the index is told, so a failed write leaves no index row for content that never
// reached the disk.
Result<void> ThreadStore::save_locked(Thread const& thread) const
{
    Thread const* to_write = &thread;
    std::optional<Thread> repaired;
    // The argument is const, so the title is repaired on a copy and the caller's object keeps its
    // old one. Custom and generated titles are written unchanged.
    if (!thread.title_is_custom && !thread.title_is_generated && !title_is_meaningful(thread.title)) {
        repaired = thread;
        normalize_heuristic_title(*repaired);
        to_write = &*repaired;
    }
    auto path = TRY(thread_path(to_write->id));
    std::string bytes;
    // Serialization finishes before any file is touched; an exception turns into an error result
    // and the previous thread file stays as it was.
    try {
        bytes = thread_to_json_text(*to_write);
    } catch (std::exception const& e) {
        return err(Error(e.what()).context("Failed to serialize thread JSON"));
    }
    // Lets a save succeed when the directory has disappeared since the store was created.
    TRY(with_context(create_private_directories(m_dir), fmt::format("Failed to create parent directory for {}", path.string())));
    auto temp_name = fmt::format("{}.{}.tmp", to_write->id, uuid_v4());
    auto written = detail::write_private_atomic(path, bytes, std::move(temp_name), m_hooks.before_rename);
    if (!written)
        return err(std::move(written.error()).context(fmt::format("Failed to write thread file {}", path.string())));
    // The index is not read: its journal takes the new row.
    return ThreadIndex::record_saved(m_dir, *to_write);
}

// A missing file is not an error: the removal is still recorded, so deleting the same id twice
// also clears a row left behind without its file.
Result<void> ThreadStore::delete_thread(std::string_view id) const
{
    auto path = TRY(thread_path(id));
    auto guard = TRY(lock());
    if (TRY(path_present(path))) {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec)
            return err(Error::from_errno(ec.message(), ec.value()).context(fmt::format("Failed to remove thread file: {}", path.string())));
        log::debug(log_target, "Removed thread file {}", path.string());
    }
    return ThreadIndex::record_removed(m_dir, id);
}

// Needs the store's lock held by the caller. False means nothing was written, either because the
// thread has no file or because a generated title met a custom one.
Result<bool> ThreadStore::change_title_locked(std::string_view id, std::string_view title, bool generated) const
{
    auto path = TRY(thread_path(id));
    // retitle makes the same test before it has the lock; a delete may have happened while it
    // waited.
    if (!TRY(path_present(path)))
        return false;
    auto thread = TRY(load_thread_raw(id));
    normalize_heuristic_title(thread);
    if (m_hooks.after_title_load)
        m_hooks.after_title_load();
    // A title the user chose outranks a generated one. The flag is read from the copy loaded under
    // the lock, so a rename that finished just before is respected.
    if (generated && thread.title_is_custom)
        return false;
    thread.title = std::string(title);
    thread.title_is_custom = !generated;
    thread.title_is_generated = generated;
    TRY(save_locked(thread));
    return true;
}

// Rejects unreadable titles and unknown threads before waiting for the lock. The refusal text
// comes from the caller, so both kinds of title share this path.
Result<bool> ThreadStore::retitle(std::string_view id, std::string_view title, bool generated, std::string_view refusal) const
{
    auto trimmed = detail::trim_whitespace(title);
    if (!title_is_meaningful(trimmed))
        return err(ErrorKind::invalid_argument, "{}", refusal);
    auto path = TRY(thread_path(id));
    if (!TRY(path_present(path)))
        return false;
    auto guard = TRY(lock());
    return change_title_locked(id, trimmed, generated);
}

Result<bool> ThreadStore::set_thread_title(std::string_view id, std::string_view title) const
{
    return retitle(id, title, false, "Thread title must contain readable text");
}

Result<bool> ThreadStore::set_generated_title(std::string_view id, std::string_view title) const
{
    return retitle(id, title, true, "Generated thread title must contain readable text");
}

// Changes the index only; the thread file is neither read nor rewritten.
Result<bool> ThreadStore::set_thread_favorite(std::string_view id, bool favorite) const
{
    TRY(validate_thread_id(id));
    auto guard = TRY(lock());
    auto index = TRY(ThreadIndex::load_or_create(m_dir));
    return index.set_favorite(id, favorite);
}

// Works in two phases: collect ids from the index under one lock, then repair each thread under a
// lock of its own. Other writers can get in between threads, and one failure is logged without
// stopping the rest. The result counts only threads that were rewritten.
Result<std::size_t> ThreadStore::heal_degenerate_titles() const
{
    std::vector<std::string> ids;
    {
        // This guard must be released at the end of the block, because the loop below takes the
        // same lock again.
        auto guard = TRY(lock());
        auto index = TRY(ThreadIndex::load_or_create(m_dir));
        for (auto const& row : index.data().threads)
            if (!title_is_meaningful(row.title))
                ids.push_back(row.id);
    }
    std::size_t healed = 0;
    for (auto const& id : ids) {
        auto step = [&]() -> Result<bool> {
            auto guard = TRY(lock());
            auto thread = TRY(load_thread_raw(id));
            // The index row may be older than the file, or the title may have changed since the
            // ids were collected; such a thread is left alone and not counted.
            if (!normalize_heuristic_title(thread))
                return false;
            TRY(save_locked(thread));
            return true;
        }();
        if (!step)
            log::warn(log_target, "Failed to heal legacy thread title thread_id={} error={}", id,
                step.error().to_string());
        else if (*step)
            ++healed;
    }
    return healed;
}

} // namespace palavo::agent
