/*
 * Counts what a reset would take and carries it out by moving app data, agent data or the MCP
 * configuration into the user's Trash instead of deleting it. Previews and sizes come from one
 * descriptor-based walk that fills a Tally. The moves go through move_path_recoverably, which
 * tries a rename and falls back to copy, flush and remove. The full reset holds a gate, keeps
 * prompts in memory across the move, and appends audit records before, during and after. Errors
 * raised once data has left its place carry a relaunch marker, so the order of steps decides what
 * the caller is told.
 */
#include "config/config_resets.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include <nlohmann/json.hpp>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/base/utf8.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/prompts/prompts.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/retired_settings.h>
#include <palavo/config/settings/settings_edits.h>
#include <palavo/mcp/config_store.h>

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::config::reset";
// Put in front of an error's text once the gate reports destructive work, so a caller can tell a
// failure that changed nothing from one that left data moved.
constexpr std::string_view relaunch_marker = "PALAVO_RESET_RELAUNCH_REQUIRED";
// The agent reset's counterpart, chosen by a local flag in reset_agent_data because that path
// holds no gate.
constexpr std::string_view agent_relaunch_marker = "PALAVO_AGENT_RESET_RELAUNCH_REQUIRED";
// Deeper trees than this are not walked: counting and copying stay bounded.
constexpr int max_depth = 256;
// 64 MiB, or 67108864 bytes, as the cap for reading a thread index. When the bounded read fails,
// thread_index_count answers 0.
constexpr std::size_t thread_index_read_limit = 64u << 20;

// Deleted in this order by the full reset when keys are included; the first failure stops the loop
// and leaves the later names untouched.
constexpr std::array<std::string_view, 7> reset_key_accounts { "LLM_CORVANE_API_KEY", "LLM_OPENAI_API_KEY",
    "LLM_XAI_API_KEY", "LLM_ANTHROPIC_API_KEY", "STT_FILE_API_KEY", "STT_LIVE_API_KEY", "GITHUB_TOKEN" };
// The agent accounts known by name. The connector accounts depend on mcp.json and are added by
// agent_secret_accounts.
constexpr std::array<std::string_view, 7> agent_fixed_secret_accounts { "LLM_CORVANE_API_KEY", "LLM_OPENAI_API_KEY",
    "LLM_ANTHROPIC_API_KEY", "LLM_XAI_API_KEY", "LLM_OPENAI_ACCOUNT_TOKENS", "LLM_ANTHROPIC_ACCOUNT_TOKENS",
    "LLM_XAI_ACCOUNT_TOKENS" };
// Names handed to remove_env_keys by the agent reset. The secrets among them are also cleared as
// credentials, since the two steps go through different calls.
constexpr std::array<std::string_view, 16> agent_env_keys { "LLM_ASSISTIVE_MODEL", "LLM_ASSISTIVE_PROVIDER",
    "LLM_CORVANE_API_KEY", "LLM_OPENAI_API_KEY", "LLM_ANTHROPIC_API_KEY", "LLM_XAI_API_KEY", "LLM_OPENAI_ACCOUNT_TOKENS",
    "LLM_ANTHROPIC_ACCOUNT_TOKENS", "LLM_XAI_ACCOUNT_TOKENS", "LLM_OPENAI_OAUTH_CLIENT_ID", "LLM_ANTHROPIC_OAUTH_CLIENT_ID",
    "LLM_XAI_OAUTH_CLIENT_ID", "AGENT_WORKSPACE_ROOTS", "AGENT_ENTER_SENDS", "AGENT_AUTO_SEND", "PALAVO_AGENT_SEND_HOLD_SEC" };

// Totals stick at the maximum instead of wrapping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Comparing against max - b avoids doing the sum that could wrap: with b = 3 and a = max - 1,
    // a exceeds max - 3 and the answer is max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string text_of(fs::path const& path) { return utf8_lossy(path.string()); }

// Looks at the entry itself, so a dangling link still counts as present. On failure errno is left
// as lstat set it, and copy_at and remove_at depend on that to build their errors.
std::optional<struct stat> lstat_of(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

// The entries of a directory by name; unreadable gives none.
std::vector<fs::path> entries_of(fs::path const& directory)
{
    // Collected in full before returning, so remove_at can delete the entries without disturbing
    // an open directory listing.
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        out.push_back(it->path());
    // Directory order is arbitrary; sorting makes the removal order, and so the first error
    // reported, repeatable.
    std::ranges::sort(out);
    return out;
}

bool is_audio_name(std::string_view name)
{
    auto dot = name.rfind('.');
    // A name that is nothing but an extension, such as ".wav", is a hidden file and not audio.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    // Takes the last extension without regard to case: "a.WAV" matches, "a.wav.bak" does not.
    auto extension = ascii_lower(name.substr(dot));
    for (std::string_view audio : { ".wav", ".m4a", ".mp3", ".aac", ".caf", ".flac" }) {
        if (extension == audio)
            return true;
    }
    return false;
}

// What a tree holds, links not followed: `bytes` and `files` of its regular
// files, `entries` counting links too, `audio` the regular files with an audio
// extension.
struct Tally {
    std::uint64_t bytes { 0 };
    // Folders are not counted here, and neither are FIFOs, sockets or devices.
    std::uint64_t entries { 0 };
    std::uint64_t files { 0 };
    std::uint64_t audio { 0 };

    // Merges a subtree that was counted on its own, as reset_preview_for_dirs does for each day
    // folder.
    void add(Tally const& other)
    {
        bytes = saturating_add(bytes, other.bytes);
        entries = saturating_add(entries, other.entries);
        files = saturating_add(files, other.files);
        audio = saturating_add(audio, other.audio);
    }
};

// Calls visit with the open folder's descriptor and the entry's name. The name belongs to the
// directory stream and is valid just during the call, so a visitor must copy it to keep it.
template <typename Visit>
void for_each_entry(int parent, char const* name, Visit&& visit)
{
    // O_NOFOLLOW and O_DIRECTORY make a link or a plain file fail here, even if it took the
    // folder's place after the caller's stat.
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    // On success the stream owns the descriptor and closedir releases both; on failure it is still
    // ours and must be closed by hand.
    if (!dir) {
        ::close(fd);
        return;
    }
    while (auto* entry = ::readdir(dir)) {
        std::string_view entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..")
            continue;
        // Passing the stream's own descriptor lets the visitor stat and open children relative to
        // it, whatever happens to the path above.
        visit(::dirfd(dir), entry->d_name);
    }
    ::closedir(dir);
}

// One walk by descriptors relative to their folder, so a reset preview of a
// large archive costs one stat per entry and no path building. Unreadable
// parts count as empty. Answers the entry's type (0 when it cannot be read).
mode_t tally_at(int parent, char const* name, int depth, Tally& tally)
{
    struct stat st {};
    // A link is measured as itself, so a link to a large folder outside the tree adds one entry
    // and no bytes.
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    auto type = st.st_mode & S_IFMT;
    if (S_ISLNK(st.st_mode)) {
        tally.entries = saturating_add(tally.entries, 1);
    } else if (S_ISREG(st.st_mode)) {
        // The file's length, not its disk blocks, so a sparse file counts in full and a file with
        // two hard links counts twice.
        tally.bytes = saturating_add(tally.bytes, std::uint64_t(st.st_size));
        tally.entries = saturating_add(tally.entries, 1);
        tally.files = saturating_add(tally.files, 1);
        if (is_audio_name(name))
            tally.audio = saturating_add(tally.audio, 1);
    } else if (S_ISDIR(st.st_mode) && depth < max_depth) {
        // Depth grows by one per level and stops the recursion at max_depth. A folder holding a
        // 10-byte a.wav and one link gives bytes 10, entries 2, files 1, audio 1.
        for_each_entry(parent, name, [&](int folder, char const* child) { (void)tally_at(folder, child, depth + 1, tally); });
    }
    return type;
}

Tally tally_of(fs::path const& path)
{
    Tally tally;
    (void)tally_at(AT_FDCWD, path.c_str(), 0, tally);
    return tally;
}

// An empty HOME is treated like a missing one; otherwise the Trash and log paths would become
// relative to the working directory.
std::optional<fs::path> home()
{
    auto value = std::getenv("HOME");
    if (!value || !*value)
        return std::nullopt;
    return fs::path(value);
}

// errno_error yields a failed result; this takes the Error out of it for callers that need its
// text inside a longer message.
Error os_error(std::string context, int code) { return errno_error(context, code).error(); }

// Copies one entry and, for a folder, everything below it. The target must not exist: each way of
// creating it fails on a name already taken. An error ends the copy at once and leaves the part
// already written in place.
Result<void> copy_at(fs::path const& source, fs::path const& target, int depth)
{
    auto st = lstat_of(source);
    if (!st)
        return errno_error(fmt::format("read metadata of {}", text_of(source)), errno);
    if (S_ISDIR(st->st_mode)) {
        if (depth >= max_depth)
            return err("{} is nested too deeply to copy", text_of(source));
        // Owner access is added because children must be created inside: a source folder of mode
        // 0555 is requested as 0755.
        if (::mkdir(target.c_str(), (st->st_mode & 07777) | 0700) != 0)
            return errno_error(fmt::format("create {}", text_of(target)), errno);
        std::error_code error;
        for (fs::directory_iterator it(source, error), end; it != end; it.increment(error)) {
            if (error)
                break;
            // The first child that fails ends the whole copy, which keeps move_path_recoverably
            // from removing a source that was copied in part.
            if (auto copied = copy_at(it->path(), target / it->path().filename(), depth + 1); !copied)
                return copied;
        }
        // A failed open or step turns the iterator into the end iterator and the loop just stops.
        // This check tells that apart from a complete listing.
        if (error)
            return errno_error(fmt::format("list {}", text_of(source)), error.value());
        return {};
    }
    if (S_ISLNK(st->st_mode)) {
        std::error_code error;
        // The link's text is copied as it stands, so a relative link resolves against its new
        // folder afterwards.
        auto link = fs::read_symlink(source, error);
        if (error)
            return errno_error(fmt::format("read link {}", text_of(source)), error.value());
        if (::symlink(link.c_str(), target.c_str()) != 0)
            return errno_error(fmt::format("create link {}", text_of(target)), errno);
        return {};
    }
    if (S_ISFIFO(st->st_mode)) {
        // Never opened: a FIFO without a writer would block the reset.
        if (::mkfifo(target.c_str(), st->st_mode & 07777) != 0)
            return errno_error(fmt::format("create FIFO {}", text_of(target)), errno);
        return {};
    }
    // Sockets and device nodes end here with success and have no counterpart in the copy.
    if (!S_ISREG(st->st_mode)) {
        log::warn(log_target, "skipping special file during reset copy path={:?}", text_of(source));
        return {};
    }
    // The entry may have changed since lstat. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the
    // open from waiting if a FIFO is there now.
    int from = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0)
        return errno_error(fmt::format("open {}", text_of(source)), errno);
    UniqueFd in(from);
    struct stat opened {};
    // Checks what was really opened, since the earlier lstat spoke about the path and not this
    // descriptor.
    if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        return err("{}: not a regular file", text_of(source));
    // O_EXCL makes sure the file is new. A read-only mode such as 0444 does not hinder the
    // writing, because the mode is applied to later opens and not to this descriptor.
    int to = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st->st_mode & 07777);
    if (to < 0)
        return errno_error(fmt::format("create {}", text_of(target)), errno);
    UniqueFd out(to);
    // Flushed once for the whole tree by the caller: a flush per file made the
    // fallback many times slower than `cp -a`.
    if (auto copied = copy_from_start(in.get(), out.get()); !copied)
        return std::unexpected(copied.error());
    return {};
}

// Removes children before their folder and stops at the first error. An entry that is already gone
// counts as removed, so a repeated call after a partial removal can carry on.
Result<void> remove_at(fs::path const& path, int depth)
{
    auto st = lstat_of(path);
    if (!st) {
        if (errno == ENOENT)
            return {};
        return errno_error(fmt::format("read metadata of {}", text_of(path)), errno);
    }
    if (!S_ISDIR(st->st_mode)) {
        // unlink takes the link itself and leaves what it points to alone.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return errno_error(fmt::format("remove {}", text_of(path)), errno);
        return {};
    }
    // The same limit as in copy_at, so a tree that was copied whole is not too deep to remove.
    if (depth >= max_depth)
        return err("{} is nested too deeply to remove", text_of(path));
    for (auto const& entry : entries_of(path)) {
        if (auto removed = remove_at(entry, depth + 1); !removed)
            return removed;
    }
    // Also catches a folder whose entries could not be listed: rmdir fails on a folder that is not
    // empty, and the error is reported.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        return errno_error(fmt::format("remove {}", text_of(path)), errno);
    return {};
}

// One atomic step that never replaces what is at the target.
Result<void> rename_no_replace(fs::path const& source, fs::path const& target)
{
    // The kernel checks and renames in one step. EEXIST means the target is taken, EXDEV that it
    // lies on another file system; move_path_recoverably treats the two differently.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
        return errno_error(fmt::format("rename {} to {}", text_of(source), text_of(target)), errno);
    return {};
}

Result<void> create_private_directories(fs::path const& directory)
{
    std::error_code error;
    // Existing folders are fine. Modes are left to the umask here, and append_reset_audit sets its
    // folder's mode itself.
    fs::create_directories(directory, error);
    if (error)
        return errno_error(fmt::format("create {}", text_of(directory)), error.value());
    // lstat refuses a link as the last part of the path, even one that leads to a folder.
    auto st = lstat_of(directory);
    if (!st || !S_ISDIR(st->st_mode))
        return err("{} is not a directory", text_of(directory));
    return {};
}

// A prompt's raw contents, held in memory while the folder it came from is moved away.
struct PreservedPrompt {
    config::PromptKind kind;
    std::string bytes;
};

// Everything an audit record shows. One instance lives through the whole reset and is rendered
// again at each stage, so later records include the moves done so far.
struct AuditContext {
    PlResetPreview preview;
    bool include_keys { false };
    bool include_prompts { false };
    std::size_t preserved { 0 };
    std::vector<fs::path> roots;
    std::string timestamp;
    fs::path trash_path;
    // Pairs of source and destination, added after a move has succeeded; the size is therefore the
    // number of completed moves.
    std::vector<std::pair<fs::path, fs::path>> moved;
};

// Renders one record. Without an error or a failed move the matching fields are present as null,
// so each record has the same keys.
std::string audit_line(AuditContext const& context, std::string_view status, std::optional<std::string> const& error,
    std::optional<std::pair<fs::path, fs::path>> const& failed)
{
    // nlohmann's object keeps its keys in byte order.
    nlohmann::json record;
    record["action"] = "reset_app_data";
    record["audio_files"] = context.preview.audio_files;
    record["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
    record["failed_destination"] = failed ? nlohmann::json(text_of(failed->second)) : nlohmann::json(nullptr);
    record["failed_source"] = failed ? nlohmann::json(text_of(failed->first)) : nlohmann::json(nullptr);
    record["include_keys"] = context.include_keys;
    record["include_prompts"] = context.include_prompts;
    auto moved = nlohmann::json::array();
    for (auto const& [source, destination] : context.moved)
        moved.push_back({ { "destination", text_of(destination) }, { "source", text_of(source) } });
    record["moved_paths"] = std::move(moved);
    record["preserved_prompt_files"] = context.preserved;
    auto sources = nlohmann::json::array();
    for (auto const& root : context.roots)
        sources.push_back(text_of(root));
    record["source_paths"] = std::move(sources);
    record["status"] = status;
    record["threads"] = context.preview.threads;
    record["timestamp"] = context.timestamp;
    record["total_bytes"] = context.preview.total_bytes;
    record["transcript_days"] = context.preview.transcript_days;
    record["trash_path"] = text_of(context.trash_path);
    // An indent of -1 keeps the record on one line, which the log's line-per-record form needs.
    // Invalid UTF-8 is replaced, where the default handler would throw in the middle of a reset.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares whole path components: /a/b is a prefix of /a/b/c and of itself, but not of /a/bc. Both
// paths should be canonical, as links and ".." are not resolved here.
bool is_prefix_of(fs::path const& prefix, fs::path const& path)
{
    auto p = prefix.begin();
    auto q = path.begin();
    for (; p != prefix.end(); ++p, ++q) {
        if (q == path.end() || *p != *q)
            return false;
    }
    return true;
}

fs::path canonical_or_given(fs::path const& path)
{
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    // A path that does not exist yet has no canonical form and is used as given.
    return error ? path : canonical;
}

// Finds the accounts of configured connectors. The list exists just in mcp.json, so it must be
// read before that file is moved.
Result<std::vector<std::string>> agent_connector_secret_accounts()
{
    auto servers = mcp::list_servers_at(config::config_dir() / "mcp.json");
    if (!servers)
        return std::unexpected(servers.error());
    std::vector<std::string> out;
    for (auto const& server : *servers) {
        // The name pattern limits deletion to connector tokens; a server that refers to some other
        // account does not get that account cleared.
        if (server.auth_ref && server.auth_ref->starts_with("MCP_CONNECTOR_") && server.auth_ref->ends_with("_TOKEN"))
            out.push_back(*server.auth_ref);
    }
    // std::unique drops equal neighbours only, so two servers sharing a token need the sort to end
    // up as one account.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<std::string>> agent_secret_accounts()
{
    auto connectors = agent_connector_secret_accounts();
    if (!connectors)
        return std::unexpected(connectors.error());
    std::vector<std::string> out(agent_fixed_secret_accounts.begin(), agent_fixed_secret_accounts.end());
    out.insert(out.end(), connectors->begin(), connectors->end());
    return out;
}

// Shared by the agent preview and the agent reset, so what is counted is also what is moved.
std::vector<fs::path> agent_reset_paths()
{
    return { config::settings_dir() / "threads", config::config_dir() / "mcp.json", config::config_dir() / "tool_grants.json" };
}

} // namespace

// --- counting ---

std::vector<fs::path> app_data_dirs()
{
    // The canonical form is for comparing, the given form for returning, so callers and audit
    // records see the configured path.
    std::vector<std::pair<fs::path, fs::path>> kept; // (as given, canonical)
    for (auto const& root : { config::config_dir(), config::settings_dir() }) {
        auto canonical = canonical_or_given(root);
        // A root inside or equal to one already kept is dropped; otherwise its bytes would count
        // twice and its move would fail after the outer one.
        if (std::ranges::any_of(kept, [&](auto const& k) { return is_prefix_of(k.second, canonical); }))
            continue;
        // The opposite case: with /d/s kept first and /d coming next, /d/s is erased and /d alone
        // remains.
        std::erase_if(kept, [&](auto const& k) { return is_prefix_of(canonical, k.second); });
        kept.emplace_back(root, canonical);
    }
    std::vector<fs::path> out;
    for (auto const& k : kept)
        out.push_back(k.first);
    return out;
}

std::uint64_t path_size(fs::path const& path) { return tally_of(path).bytes; }
// Returns entries, not files, so links are included.
std::uint64_t path_file_count(fs::path const& path) { return tally_of(path).entries; }

bool is_audio_file(fs::path const& path) { return is_audio_name(path.filename().native()); }

// Returns the audio files first and all regular files second.
std::pair<std::uint64_t, std::uint64_t> count_transcription_tree(fs::path const& directory)
{
    auto tally = tally_of(directory);
    return { tally.audio, tally.files };
}

// A missing, unreadable or malformed index counts as no threads, because a preview should still be
// shown.
std::uint64_t thread_index_count(fs::path const& index_file)
{
    auto text = read_file_bounded(index_file, thread_index_read_limit, FollowLinks::no);
    if (!text)
        return 0;
    // With exceptions off, a parse failure gives a discarded value, which is tested next.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return 0;
    auto threads = json.find("threads");
    if (threads == json.end() || !threads->is_array())
        return 0;
    return threads->size();
}

// Sums bytes over the roots and derives audio files and transcript days from their
// "transcriptions" folders. Missing roots are skipped.
PlResetPreview reset_preview_for_dirs(std::vector<fs::path> const& roots)
{
    PlResetPreview out;
    for (auto const& root : roots) {
        // One walk per root: the day folders of "transcriptions" are tallied
        // one by one and their bytes added to the root's.
        Tally everything;
        auto st = lstat_of(root);
        if (!st)
            continue;
        // A root that is a file or a link adds at most its own bytes, as there is no folder to
        // look into.
        if (!S_ISDIR(st->st_mode)) {
            (void)tally_at(AT_FDCWD, root.c_str(), 1, everything);
            out.total_bytes = saturating_add(out.total_bytes, everything.bytes);
            continue;
        }
        for_each_entry(AT_FDCWD, root.c_str(), [&](int folder, char const* name) {
            if (std::string_view(name) != "transcriptions") {
                (void)tally_at(folder, name, 1, everything);
                return;
            }
            struct stat st {};
            // A "transcriptions" that is a file or link is still measured but has no days.
            if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
                (void)tally_at(folder, name, 1, everything);
                return;
            }
            for_each_entry(folder, name, [&](int days, char const* day) {
                Tally one;
                // Depth 2 because root and "transcriptions" lie above, which keeps max_depth
                // measured from the root.
                auto type = tally_at(days, day, 2, one);
                everything.add(one);
                // A day folder with a.wav and a.txt adds one audio file and one day; an empty one
                // adds no day. A loose b.wav beside the day folders adds an audio file but no day.
                if (type == S_IFDIR) {
                    out.audio_files = saturating_add(out.audio_files, one.audio);
                    if (one.files > 0)
                        out.transcript_days = saturating_add(out.transcript_days, 1);
                } else if (type != 0 && is_audio_name(day)) {
                    out.audio_files = saturating_add(out.audio_files, 1);
                }
            });
        });
        out.total_bytes = saturating_add(out.total_bytes, everything.bytes);
        // The first root with a nonzero count supplies the threads; counts from several roots are
        // not added up.
        if (out.threads == 0)
            out.threads = thread_index_count(root / "threads" / "index.json");
    }
    return out;
}

std::string timestamp_slug(std::chrono::system_clock::time_point time)
{
    // The RFC 3339 form with the colons a file name should not hold replaced.
    auto slug = format_rfc3339_ms(time);
    // 12:30:05 becomes 12-30-05.
    std::ranges::replace(slug, ':', '-');
    return slug;
}

std::optional<fs::path> palavo_trash_dir()
{
    auto dir = home();
    if (!dir)
        return std::nullopt;
    return *dir / ".Trash";
}

std::optional<fs::path> reset_audit_path()
{
    auto dir = home();
    if (!dir)
        return std::nullopt;
    return *dir / "Library/Logs/Palavo/reset-audit.log";
}

// Appends one record and returns after it is flushed, so the "started" record is on disk before
// any data moves.
Result<void> append_reset_audit(fs::path const& log, std::string const& line)
{
    auto folder = log.parent_path();
    if (auto made = create_private_directories(folder); !made)
        return made;
    ::chmod(folder.c_str(), 0700);
    // 0600 applies when the log is created. O_APPEND puts each record at the current end, also if
    // another process writes to it.
    auto file = open_regular_file(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!file)
        return std::unexpected(file.error());
    if (auto written = write_all(file->get(), line + "\n"); !written)
        return written;
    if (::fsync(file->get()) != 0)
        return errno_error(fmt::format("flush {}", text_of(log)), errno);
    return {};
}

// Index 0 gives "palavo-data", index 1 "application-support-1". Names come from the index because
// two roots may share a folder name.
fs::path reset_root_destination(fs::path const& destination, std::size_t index)
{
    return destination / (index == 0 ? std::string("palavo-data") : fmt::format("application-support-{}", index));
}

// Tries mcp.json, then mcp-1.json, up to mcp-10000.json. The answer is free just at the time of
// the check; the later no-replace rename guards against a name taken in between.
fs::path unique_destination(fs::path const& parent, std::string const& base, std::optional<std::string> const& extension)
{
    auto named = [&](std::string const& stem) { return parent / (extension ? stem + "." + *extension : stem); };
    for (int n = 0; n <= 10000; ++n) {
        auto candidate = named(n == 0 ? base : fmt::format("{}-{}", base, n));
        if (!lstat_of(candidate))
            return candidate;
    }
    // Not checked for existence; if it is taken, the move fails instead of overwriting.
    return named(fmt::format("{}-{}", base, ::getpid()));
}

Result<void> copy_path_without_following_symlinks(fs::path const& source, fs::path const& target)
{
    if (auto copied = copy_at(source, target, 0); !copied)
        return copied;
    // The source is removed right after this copy, so the copy must be on disk
    // first: one flush of the target's file system covers every file written.
    auto parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno_error(fmt::format("open {}", text_of(parent)), errno);
    UniqueFd folder(dir);
    // syncfs needs just some descriptor on the file system, and the parent folder serves even when
    // the target is a link or FIFO.
    if (::syncfs(folder.get()) != 0)
        return errno_error(fmt::format("flush {}", text_of(target)), errno);
    return {};
}

Result<void> remove_path_without_following_symlinks(fs::path const& path) { return remove_at(path, 0); }

// Moves by rename where possible, else by copy and remove. The guard may be null, as for the agent
// and MCP moves, which hold no gate.
Result<void> move_path_recoverably(fs::path const& source, fs::path const& target, config::AppDataResetGuard* guard)
{
    auto renamed = rename_no_replace(source, target);
    if (renamed) {
        // The gate learns that data left its place.
        if (guard)
            guard->mark_destructive_started();
        return {};
    }
    // A taken target must not reach the fallback. Other rename errors, such as EXDEV, go on to the
    // copy.
    if (renamed.error().os_error() == EEXIST)
        return renamed;
    // The source is still whole when the copy fails, so the gate is not marked. Both errors are
    // reported because the first explains why copying was tried.
    if (auto copied = copy_path_without_following_symlinks(source, target); !copied)
        return err("rename failed ({}); fallback copy failed ({})", renamed.error().to_string(),
            copied.error().to_string());
    // Marked before the removal, since that can fail halfway with part of the source already gone.
    if (guard)
        guard->mark_destructive_started();
    return remove_path_without_following_symlinks(source);
}

// --- previews ---

PlResetPreview reset_preview() { return reset_preview_for_dirs(app_data_dirs()); }

PlAgentResetPreview reset_agent_preview()
{
    PlAgentResetPreview out;
    for (auto const& path : agent_reset_paths()) {
        // Each missing path adds zero, so the preview works when the agent has not been used.
        out.files = saturating_add(out.files, path_file_count(path));
        out.total_bytes = saturating_add(out.total_bytes, path_size(path));
        if (path.filename() == "threads")
            out.threads = saturating_add(out.threads, thread_index_count(path / "index.json"));
    }
    auto accounts = agent_secret_accounts();
    if (!accounts) {
        out.secrets_present = true; // unknown connectors may hold secrets
        return out;
    }
    out.secrets_present = std::ranges::any_of(*accounts, [](std::string const& account) {
        // A stored but blank value does not count as a secret. any_of stops at the first real one.
        auto stored = config::load_key(account);
        return stored && !is_blank(*stored);
    });
    return out;
}

// --- the full reset ---

PlResult<void> reset_app_data(bool include_keys, bool include_prompts)
{
    // The gate comes first and is held until return, covering the counting, the moves and the
    // prompt restore.
    auto gate = config::begin_app_data_reset();
    if (!gate)
        return std::unexpected(PlError::config(fmt::format("cannot reset app data: {}", gate.error().display())));
    auto& guard = *gate;
    // Asks the guard at the time of each failure, so the same helper adds the marker once a move
    // has begun and leaves it out before.
    auto failure = [&](std::string text) {
        return std::unexpected(PlError::config(guard.destructive() ? fmt::format("{}: {}", relaunch_marker, text) : text));
    };

    AuditContext context;
    context.roots = app_data_dirs();
    context.preview = reset_preview_for_dirs(context.roots);
    context.include_keys = include_keys;
    context.include_prompts = include_prompts;

    // Read before the move, since the prompts folder can lie inside a root that is about to go.
    std::vector<PreservedPrompt> preserved;
    if (!include_prompts) {
        auto prompts = config::prompts_dir();
        for (auto kind : config::all_prompt_kinds) {
            auto path = prompts / config::prompt_kind::filename(kind);
            auto bytes = read_file_bounded(path, metadata_read_limit, FollowLinks::no);
            if (!bytes) {
                // A prompt without a file has nothing to keep. Any other read error stops the
                // reset while the data is still in place.
                if (bytes.error().os_error() == ENOENT)
                    continue;
                return failure(fmt::format("failed to preserve base prompts before reset: {}", bytes.error().to_string()));
            }
            preserved.push_back({ kind, std::move(*bytes) });
        }
    }
    context.preserved = preserved.size();

    // One time value serves the record and the folder name, so a log entry can be matched to its
    // Trash folder.
    auto now = std::chrono::system_clock::now();
    context.timestamp = format_rfc3339_ms(now);
    auto trash = palavo_trash_dir();
    if (!trash)
        return failure("could not resolve the user's Trash directory");
    auto audit = reset_audit_path();
    if (!audit)
        return failure("could not resolve the Palavo audit log directory");
    context.trash_path = *trash / fmt::format("palavo-reset-{}", timestamp_slug(now));
    if (auto made = create_private_directories(*trash); !made)
        return failure(fmt::format("failed to prepare Trash destination: {}", made.error().to_string()));
    // The folder must be new: an existing one is an error here, which keeps two resets from mixing
    // their contents.
    if (::mkdir(context.trash_path.c_str(), 0700) != 0)
        return failure(fmt::format("failed to prepare Trash destination: {}",
            os_error(fmt::format("create {}", text_of(context.trash_path)), errno).to_string()));
    // If this record cannot be written, the reset ends with no data moved.
    if (auto logged = append_reset_audit(*audit, audit_line(context, "started", std::nullopt, std::nullopt)); !logged)
        return failure(fmt::format("failed to append reset audit log: {}", logged.error().to_string()));

    // The position in this list, not in context.roots, picks the destination name; with the first
    // root missing, the second becomes "palavo-data".
    std::vector<fs::path> sources;
    for (auto const& root : context.roots) {
        if (lstat_of(root))
            sources.push_back(root);
    }
    // Records and reports one failed move. The result of the append is ignored because the reset
    // is failing already and the move error matters more. Roots moved earlier stay in the Trash.
    auto move_failed = [&](fs::path const& source, fs::path const& destination, std::string const& error) {
        auto text = fmt::format("{} -> {} failed after {} completed move(s): {}", text_of(source), text_of(destination),
            context.moved.size(), error);
        (void)append_reset_audit(*audit, audit_line(context, "move_failed", text, std::pair { source, destination }));
        return failure(fmt::format("failed to move app data to Trash: {}", text));
    };

    // Every source is checked before anything moves.
    auto canonical_trash = canonical_or_given(*trash);
    auto canonical_audit = canonical_or_given(audit->parent_path()) / audit->filename();
    auto canonical_home = canonical_or_given(*home());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::error_code error;
        auto canonical = fs::canonical(sources[i], error);
        auto destination = reset_root_destination(context.trash_path, i);
        if (error)
            return move_failed(sources[i], destination,
                os_error(fmt::format("canonicalize {}", text_of(sources[i])), error.value()).to_string());
        // Refuses the file system root, the home folder and any folder holding the Trash or the
        // audit log. With the Trash at /home/u/.Trash, a root of /home is refused, since it would
        // have to move into itself.
        if (!canonical.has_parent_path() || canonical == canonical.root_path() || canonical == canonical_home
            || is_prefix_of(canonical, canonical_trash) || is_prefix_of(canonical, canonical_audit))
            return move_failed(sources[i], destination, fmt::format("refusing unsafe reset source {}", text_of(canonical)));
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto destination = reset_root_destination(context.trash_path, i);
        if (auto moved = move_path_recoverably(sources[i], destination, &guard); !moved)
            return move_failed(sources[i], destination, moved.error().to_string());
        // Added after success, so a failure at the second root reports one completed move.
        context.moved.emplace_back(sources[i], destination);
    }

    auto store = config::PromptStore::standard();
    for (auto const& prompt : preserved) {
        // Made again for each prompt because the move may have taken the folder along; an existing
        // one is accepted.
        if (auto dir = create_private_directories(store.directory()); !dir)
            return failure(fmt::format("app data moved to Trash but base prompt restoration failed: {}", dir.error().to_string()));
        // The guard is passed along because the gate is still held by this reset while the prompts
        // are written.
        auto written = store.write_bytes_during_reset(guard, prompt.kind, prompt.bytes, config::PromptWriteReason::AppResetPreservation);
        if (!written) {
            auto text = written.error().to_string();
            (void)append_reset_audit(*audit, audit_line(context, "data_moved_prompt_restore_failed", text, std::nullopt));
            return failure(fmt::format("app data moved to Trash but base prompt restoration failed: {}", text));
        }
    }

    // Kept instead of returned at once, so that the final audit record is written with the error
    // in it.
    std::optional<std::string> key_error;
    if (include_keys) {
        auto editor = config::credential_editor();
        for (auto account : reset_key_accounts) {
            // Falls back to the plain delete when no credential editor is available.
            auto deleted = editor ? editor->delete_key(account) : config::delete_key(account);
            if (!deleted) {
                auto text = fmt::format("failed to remove keychain key {}: {}", account, deleted.error().to_string());
                // The marker is added here so that the audit record has it too; the return below
                // therefore bypasses failure(), which would add it twice.
                key_error = guard.destructive() ? fmt::format("{}: {}", relaunch_marker, text) : text;
                break;
            }
        }
    }
    auto final_status = key_error ? "data_moved_keychain_failed" : "completed";
    if (auto logged = append_reset_audit(*audit, audit_line(context, final_status, key_error, std::nullopt)); !logged)
        return failure(fmt::format("failed to append reset audit log: {}", logged.error().to_string()));
    if (key_error)
        return std::unexpected(PlError::config(*key_error));
    log::info(log_target, "app data moved to Trash roots={} trash={:?}", context.moved.size(), text_of(context.trash_path));
    return {};
}

// --- the agent reset ---

PlResult<void> reset_agent_data()
{
    // Must come before the moves: the connector accounts are read from mcp.json, which is one of
    // the files moved away.
    auto accounts = agent_secret_accounts();
    if (!accounts)
        return std::unexpected(PlError::config(accounts.error().to_string()));
    bool moved_any = false;
    // always is set for steps after the agent settings were cleared: state has changed by then
    // even if no file existed to move.
    auto failure = [&](std::string text, bool always) {
        return std::unexpected(
            PlError::config(moved_any || always ? fmt::format("{}: {}", agent_relaunch_marker, text) : text));
    };
    auto trash = palavo_trash_dir();
    if (!trash)
        return std::unexpected(PlError::config("could not resolve the user's Trash directory"));
    auto destination = *trash / fmt::format("palavo-agent-reset-{}", timestamp_slug(std::chrono::system_clock::now()));
    if (auto made = create_private_directories(*trash); !made)
        return std::unexpected(PlError::agent(made.error().to_string()));
    // An existing folder is accepted, because unique_destination finds a free name for each item
    // inside it.
    if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(PlError::agent(os_error(fmt::format("create {}", text_of(destination)), errno).to_string()));

    for (auto const& path : agent_reset_paths()) {
        if (!lstat_of(path))
            continue;
        if (path.filename().empty())
            return failure("Agent reset path has no filename", false);
        // A name already taken in the folder goes to the next free one.
        auto stem = path.filename().string();
        std::optional<std::string> extension;
        // "mcp.json" splits into "mcp" and "json", so a second copy becomes mcp-1.json. "threads"
        // has no extension and would become threads-1.
        if (path.has_extension()) {
            stem = path.stem().string();
            extension = path.extension().string().substr(1);
        }
        auto target = unique_destination(destination, stem, extension);
        if (auto moved = move_path_recoverably(path, target, nullptr); !moved)
            return failure(fmt::format("failed to move Agent data to Trash: {}", moved.error().to_string()), false);
        moved_any = true;
    }
    // Runs after the files are moved; a failed move thus leaves the agent settings as they were.
    if (auto cleared = config::remove_agent_owned_state(); !cleared)
        return failure(fmt::format("failed to clear Agent settings: {}", cleared.error().to_string()), false);
    std::vector<std::string> keys(agent_env_keys.begin(), agent_env_keys.end());
    if (auto removed = config::remove_env_keys(keys); !removed)
        return failure(fmt::format("failed to clear Agent .env settings: {}", removed.error().to_string()), true);
    // Credentials go last, and the first failure leaves the remaining accounts in place. The list
    // was fixed at the start, so the moved mcp.json is no longer needed.
    for (auto const& account : *accounts) {
        if (auto cleared = config::clear_credential(account); !cleared)
            return failure(fmt::format("failed to remove Agent secret {}: {}", account, cleared.error().to_string()), true);
    }
    log::info(log_target, "agent data moved to Trash folder={:?}", text_of(destination));
    return {};
}

// Moves mcp.json alone; connector tokens and tool grants are left as they are.
PlResult<void> clear_mcp_configuration()
{
    auto trash = palavo_trash_dir();
    if (!trash)
        return std::unexpected(PlError::config("could not resolve the user's Trash directory"));
    auto source = config::config_dir() / "mcp.json";
    // No configuration means success, decided before the Trash folder is created.
    if (!lstat_of(source))
        return {};
    auto fail = [](std::string const& text) {
        return std::unexpected(PlError::config(fmt::format("failed to move MCP configuration to Trash: {}", text)));
    };
    if (auto made = create_private_directories(*trash); !made)
        return fail(made.error().to_string());
    // The file goes straight into the Trash folder, so its name carries the time and gains -1 and
    // so on if taken.
    auto target = unique_destination(*trash, fmt::format("palavo-mcp-{}", timestamp_slug(std::chrono::system_clock::now())), "json");
    if (auto moved = move_path_recoverably(source, target, nullptr); !moved)
        return fail(moved.error().to_string());
    return {};
}

} // namespace palavo::bridge
