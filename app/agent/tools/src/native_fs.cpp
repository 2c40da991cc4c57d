/*
 * Lists, searches, writes, patches and moves files under the configured workspace roots, and
 * registers these calls as agent tools. A call first resolves its path against the roots, refuses
 * protected paths if it changes something, and then works beneath a root. The preview repeats
 * those path checks and changes nothing. The search takes a longer way: it walks on a detached
 * thread, which hands its result to the waiting coroutine through a shared job, and a shared
 * atomic flag lets the waiting side end the walk early.
 */
#include <palavo/agent/tools/native_fs.h>

#include "tool_common.h"

#include <palavo/agent/tool_registry.h>
#include <palavo/agent/tools/output_guard.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/base/code_points.h>
#include <palavo/base/fd.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

namespace palavo::agent::tools {

namespace {

namespace asio = boost::asio;
using detail::Json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> listing_skipped_names { ".git", "target", "node_modules" };

bool is_existing_directory(fs::path const& path)
{
    std::error_code ec;
    // With an error code the call does not throw, and a path that cannot be examined counts as no
    // directory.
    return fs::is_directory(path, ec);
}

// The first root in configured order that holds the path.
Result<fs::path> first_root(fs::path const& path, std::vector<fs::path> const& roots)
{
    // The order matters when roots nest: with /w and /w/a configured in that order, /w/a/x yields
    // /w.
    for (auto const& root : roots)
        if (util::path_starts_with(path, root))
            return root;
    return err(ErrorKind::permission_denied, "Path is outside configured agent workspace roots");
}

// A path below a root, relative to it; the root itself is refused.
Result<fs::path> below_root(fs::path const& path, fs::path const& root)
{
    // Purely lexical, so both paths must already be canonical. /w/a/b under /w gives a/b, and /w
    // itself gives ".", which has no parent and name inside the root that a rename could use.
    auto relative = path.lexically_relative(root);
    if (relative.empty() || relative == ".")
        return err(ErrorKind::invalid_argument, "Refusing to operate on root path: {}", root.string());
    return relative;
}

// "dir" for a directory (links followed), "file" for a regular file, else "other".
char const* kind_at(int directory_fd, std::string_view name)
{
    struct stat st {};
    // Flags of 0 follow links, so a link to a folder is a "dir". A dangling link fails here and
    // becomes "other". The view is copied into a string because the call needs a terminating null.
    if (::fstatat(directory_fd, std::string(name).c_str(), &st, 0) != 0)
        return "other";
    if (S_ISDIR(st.st_mode))
        return "dir";
    return S_ISREG(st.st_mode) ? "file" : "other";
}

// Creates each missing directory of `relative` beneath the root's handle.
Result<void> make_directories_beneath(int root_fd, fs::path const& relative)
{
    fs::path walked;
    for (auto const& part : relative) {
        if (part.empty() || part == ".")
            continue;
        // Each parent is reached anew from the root's handle. For a/b/c this makes a in the root,
        // then b in a, then c in a/b. An empty path makes nothing and succeeds.
        auto parent = walked.empty() ? util::open_beneath(root_fd, ".", O_RDONLY | O_DIRECTORY)
                                     : util::open_beneath(root_fd, walked, O_RDONLY | O_DIRECTORY);
        if (!parent)
            return err(std::move(parent.error()));
        // A part that already exists is accepted, whatever it is. If it is no directory, the next
        // open with O_DIRECTORY fails, be it in this loop or in the caller.
        if (::mkdirat(parent->get(), part.c_str(), 0777) != 0 && errno != EEXIST)
            return errno_error(fmt::format("mkdir {}", (walked / part).string()), errno);
        walked /= part;
    }
    return {};
}

Result<UniqueFd> open_directory_beneath(int root_fd, fs::path const& relative)
{
    // An empty path stands for the root itself, as when the parent of a file directly below the
    // root is opened.
    return util::open_beneath(root_fd, relative.empty() ? fs::path(".") : relative, O_RDONLY | O_DIRECTORY);
}

// ---------------------------------------------------------------- search

struct Hit {
    std::string path;
    // Counted from 1.
    std::uint64_t line;
    std::string snippet;
};

// Handles on the roots, opened once per search.
class RootHandles {
public:
    int get(fs::path const& root)
    {
        auto it = m_fds.find(root.string());
        if (it == m_fds.end()) {
            // A root that cannot be opened is stored as an empty handle, so it is not tried again
            // for each folder. The caller sees a negative descriptor and passes over what lies
            // below.
            auto fd = util::open_root_dir(root);
            it = m_fds.emplace(root.string(), fd ? std::move(*fd) : UniqueFd()).first;
        }
        return it->second.get();
    }

private:
    std::map<std::string, UniqueFd> m_fds;
};

bool has_skipped_component(fs::path const& relative)
{
    // Looks at all parts below the root, not just the last, so a link into node_modules/x is
    // caught although x itself is an ordinary name.
    for (auto const& part : relative)
        if (is_skipped_name(part.native()))
            return true;
    return false;
}

// Carries out one search: run walks and collects, then hits and stopped are read. The query is
// held as a view and the control by reference, so both must outlive the object; search_files keeps
// them in its own frame. The counter and the hits are never reset, so each search needs a new
// object.
class Searcher {
public:
    Searcher(std::string_view query, std::optional<std::string> glob, std::vector<fs::path> roots,
        SearchControl const& control)
        : m_query(query)
        , m_glob(std::move(glob))
        , m_roots(std::move(roots))
        , m_control(control)
    {
        // Allocated once and reused for each file. Its size is also the most that read_bounded
        // takes from one.
        m_buffer.resize(fs_content_limit);
    }

    void run(fs::path const& start)
    {
        auto began = now();
        // An explicit stack instead of recursion. The folder pushed last is walked first, so the
        // search goes deep before it goes wide, and hits come in that order.
        std::vector<std::pair<fs::path, int>> stack { { start, 0 } };
        // Holds canonical paths, so a folder reached again through a link is not walked twice and
        // a link to its own ancestor cannot make the walk endless.
        std::unordered_set<std::string> visited { start.string() };
        while (!stack.empty()) {
            auto [dir, depth] = std::move(stack.back());
            stack.pop_back();
            auto root = containing_root(dir, m_roots);
            // A folder that has no root or can no longer be opened is passed over; the search goes
            // on with the rest.
            if (!root)
                continue;
            int root_fd = m_handles.get(*root);
            if (root_fd < 0)
                continue;
            auto dir_fd = open_directory_beneath(root_fd, dir.lexically_relative(*root));
            if (!dir_fd)
                continue;
            detail::DirectoryEntries entries(dir_fd->get());
            while (auto entry = entries.next()) {
                // Returns without a stop reason. search_files recognises this case by the number
                // of hits and still reports the result as truncated.
                if (m_hits.size() >= search_hit_limit)
                    return;
                // Looked at before each entry, so a cancelled walk ends at the next one. Relaxed
                // order is enough because the flag tells nothing about other data.
                if (m_control.cancelled && m_control.cancelled->load(std::memory_order_relaxed)) {
                    m_stopped = "cancelled";
                    return;
                }
                // The cast drops the fraction and the test asks for more than the limit, so the
                // walk ends once a full second beyond it has passed.
                if (std::chrono::duration_cast<std::chrono::seconds>(now() - began).count() > search_time_limit_secs) {
                    m_stopped = "time_limit";
                    return;
                }
                // Counts skipped names too, since the test stands before the skip. A folder full
                // of hidden files therefore uses up the budget as well.
                if (++m_examined > search_entry_limit) {
                    m_stopped = "entry_limit";
                    return;
                }
                if (is_skipped_name(entry->name))
                    continue;
                visit(entries.fd(), dir, depth, *entry, stack, visited);
            }
        }
    }

    std::vector<Hit>& hits() { return m_hits; }
    // Empty after a full walk and at the hit limit. "depth_limit" does not end the walk, so it
    // means that some folders were left out, and a later reason may replace it.
    std::optional<std::string_view> stopped() const { return m_stopped; }

private:
    // A clock given in the control takes the place of the real one, both for the start time and
    // for the checks.
    SteadyClock::time_point now() const { return m_control.now ? m_control.now() : SteadyClock::now(); }

    // Handles one entry: settles its canonical path, pushes a folder on the stack, or opens a
    // regular file and scans it. An entry that fails a check or cannot be read is dropped
    // silently, so one bad file does not end the search.
    void visit(int dir_fd, fs::path const& dir, int depth, detail::DirectoryEntries::Entry const& entry,
        std::vector<std::pair<fs::path, int>>& stack, std::unordered_set<std::string>& visited)
    {
        std::string name(entry.name);
        // Some file systems report no entry type. Such an entry is treated like a link, which
        // costs a path resolution and a stat but gives the right answer for any kind.
        bool link = entry.type == DT_LNK || entry.type == DT_UNKNOWN;
        // In a canonical directory only a link changes the entry's canonical path.
        fs::path canonical = dir / name;
        if (link) {
            auto resolved = util::safe_canonicalize(canonical);
            if (!resolved)
                return;
            canonical = std::move(*resolved);
        }
        // A link may lead into another root, which is allowed, or out of all of them, which ends
        // here. The root is therefore looked up again for the resolved path.
        auto root = containing_root(canonical, m_roots);
        if (!root)
            return;
        auto relative = canonical.lexically_relative(*root);
        if (has_skipped_component(relative))
            return;

        bool directory = entry.type == DT_DIR;
        bool regular = entry.type == DT_REG;
        if (link) {
            struct stat st {};
            // Follows the link, so the type is that of its target.
            if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0)
                return;
            directory = S_ISDIR(st.st_mode);
            regular = S_ISREG(st.st_mode);
        }
        if (directory) {
            // Marks the search as cut short but lets it continue with the entries at permitted
            // depths.
            if (depth >= search_depth_limit) {
                m_stopped = "depth_limit";
                return;
            }
            if (visited.insert(canonical.string()).second)
                stack.emplace_back(std::move(canonical), depth + 1);
            return;
        }
        // Anything but a regular file (a FIFO, socket or device) is never opened.
        if (!regular)
            return;
        // Despite its name this is a plain suffix: ".rs" accepts main.rs. For a link its own name
        // is compared, not that of its target.
        if (m_glob && !std::string_view(name).ends_with(*m_glob))
            return;
        // Tested on the resolved path, so a link with a harmless name does not expose a protected
        // file.
        if (m_protected.contains_resolved(canonical))
            return;
        // A plain entry is opened beneath its directory's handle, a link's
        // target beneath its root's: neither can leave the root.
        auto fd = link ? util::open_beneath(m_handles.get(*root), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY)
                       : util::open_beneath(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        if (!fd)
            return;
        struct stat st {};
        // Checked again on the open file, which may no longer be the one that was listed. Files
        // over the size limit are left out whole rather than searched in part.
        if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) > fs_content_limit
            || m_protected.is_guarded_file(st))
            return;
        auto length = read_bounded(fd->get());
        if (!length)
            return;
        scan(canonical.string(), std::string_view(m_buffer.data(), *length));
    }

    std::optional<std::size_t> read_bounded(int fd)
    {
        std::size_t filled = 0;
        while (filled < m_buffer.size()) {
            auto got = ::read(fd, m_buffer.data() + filled, m_buffer.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            // After a read error the bytes already read are still searched; without any, the file
            // is dropped.
            if (got < 0)
                return filled > 0 ? std::optional(filled) : std::nullopt;
            if (got == 0)
                break;
            filled += std::size_t(got);
        }
        // The buffer is not cleared between files, so only the first bytes up to this count belong
        // to the current one.
        return filled;
    }

    // Lines up to the first one that is not well-formed UTF-8, each at most one hit.
    void scan(std::string const& path, std::string_view bytes)
    {
        auto valid = valid_utf8_prefix(bytes);
        // Cuts back to the last complete line before the bad byte. For "ab\nc" followed by an
        // invalid byte the valid length is 4, the newline is found at 2, and "ab\n" remains.
        // Without an earlier newline nothing is searched, so a binary file usually drops out here.
        if (valid < bytes.size()) {
            auto line_start = bytes.rfind('\n', valid == 0 ? std::string_view::npos : valid - 1);
            bytes = valid == 0 || line_start == std::string_view::npos ? std::string_view() : bytes.substr(0, line_start + 1);
        }
        std::size_t at = 0;
        std::size_t counted = 0;
        std::uint64_t line = 1;
        while (at < bytes.size() && m_hits.size() < search_hit_limit) {
            // Searches the raw bytes from the current position on and works out the line only for
            // a match, so lines without one cost no extra work.
            auto const* found = static_cast<char const*>(
                ::memmem(bytes.data() + at, bytes.size() - at, m_query.data(), m_query.size()));
            if (!found)
                return;
            auto offset = std::size_t(found - bytes.data());
            // The line starts after the newline before the match. Offset 0 is handled apart,
            // because offset - 1 would wrap around and search the whole text.
            auto start = offset == 0 ? std::string_view::npos : bytes.rfind('\n', offset - 1);
            start = start == std::string_view::npos ? 0 : start + 1;
            auto end = bytes.find('\n', offset);
            auto content_end = end;
            if (end == std::string_view::npos) {
                content_end = end = bytes.size();
            } else if (content_end > start && bytes[content_end - 1] == '\r') {
                --content_end;
            }
            // A match must lie within one line. One that runs into the line end is dropped and the
            // search moves on by one byte, so a query containing a newline gets no hits.
            if (offset + m_query.size() > content_end) {
                at = offset + 1;
                continue;
            }
            line += std::uint64_t(std::count(bytes.begin() + std::ptrdiff_t(counted), bytes.begin() + std::ptrdiff_t(start), '\n'));
            counted = start;
            auto content = bytes.substr(start, content_end - start);
            m_hits.push_back(Hit { path, line, std::string(code_point_prefix(content, search_snippet_chars)) });
            // Continues after the line end, so further matches on the same line give no second
            // hit.
            at = end + 1;
        }
    }

    std::string_view m_query;
    std::optional<std::string> m_glob;
    std::vector<fs::path> m_roots;
    SearchControl const& m_control;
    // Guarded and secret files are passed over, also under another name.
    ProtectedPaths m_protected;
    RootHandles m_handles;
    std::vector<char> m_buffer;
    std::vector<Hit> m_hits;
    std::optional<std::string_view> m_stopped;
    std::uint64_t m_examined { 0 };
};

// The walk's result, handed from its thread to the awaiting coroutine.
class SearchJob {
public:
    void finish(Result<std::string> value)
    {
        std::move_only_function<void()> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_result.emplace(std::move(value));
            // Taken out under the lock but called after it is released, so a coroutine that
            // resumes at once on another thread does not have to wait for the lock in take.
            waiting = std::move(m_resume);
        }
        if (waiting)
            waiting();
    }

    // Completes once the walk has finished. Cancelling the wait (through the
    // handler's cancellation slot) raises `flag`; the walk then ends at its
    // next entry and the wait completes as usual.
    template<typename Token>
    auto wait(std::shared_ptr<std::atomic<bool>> const& flag, Token&& token)
    {
        return asio::async_initiate<Token, void()>(
            [this, flag](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                // The slot is connected only if the awaiting side can cancel. The callback shares
                // ownership of the flag, so it stays valid however long the slot keeps it.
                if (slot.is_connected())
                    slot.assign([flag](asio::cancellation_type) { flag->store(true); });
                auto executor = asio::get_associated_executor(handler);
                std::unique_lock lock(m_mutex);
                // The walk has already finished. The handler is posted and not called here, so the
                // coroutine is never resumed from within its own wait, and the lock is released
                // first.
                if (m_result) {
                    lock.unlock();
                    asio::post(executor, std::move(handler));
                    return;
                }
                // Tracked work: the context's run() cannot return, and the
                // context cannot go, while the walk still has to post here.
                m_resume = [executor = asio::prefer(executor, asio::execution::outstanding_work.tracked),
                               handler = std::move(handler)]() mutable { asio::post(executor, std::move(handler)); };
            },
            token);
    }

    // Call once and only after wait has completed: before that there is no result to read, and
    // afterwards it has been moved out.
    Result<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::move(*m_result);
    }

private:
    std::mutex m_mutex;
    std::optional<Result<std::string>> m_result;
    std::move_only_function<void()> m_resume;
};

// Raises the flag when the awaiting frame goes, however it goes.
struct RaiseOnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~RaiseOnDrop() { flag->store(true); }
};

} // namespace

bool is_skipped_name(std::string_view name)
{
    return name.starts_with('.') || name == "target" || name == "node_modules";
}

Result<std::string> list_directory(Json const& input)
{
    auto path = TRY(detail::required_string(input, "path"));
    bool recursive = detail::true_flag(input, "recursive");
    auto roots = tools::roots();
    // Resolves the path and checks it against the roots; the folder is then opened through
    // open_dir_under_roots, and the listing reads from that handle.
    auto canonical = TRY(validate_existing(path, roots));
    if (!is_existing_directory(canonical))
        return err(ErrorKind::invalid_argument, "Path is not a directory: {}", canonical.string());
    auto dir = TRY(open_dir_under_roots(canonical.string(), roots));
    detail::DirectoryEntries entries(dir.fd.get());

    struct Listed {
        std::string name;
        std::string path;
        char const* kind;
    };
    std::vector<Listed> listed;
    // Children count against the same limit as the top level, so one large subfolder can use up
    // the room for the entries after it.
    while (listed.size() < list_entry_limit) {
        auto entry = entries.next();
        if (!entry)
            break;
        auto entry_path = dir.path / std::string(entry->name);
        // Leaves out an entry that leads outside the roots, such as a link to a folder elsewhere.
        if (!path_stays_under_roots(entry_path, roots))
            continue;
        if (std::ranges::find(listing_skipped_names, entry->name) != listing_skipped_names.end())
            continue;
        auto const* kind = kind_at(entries.fd(), entry->name);
        // The JSON library refuses to print a string that is not UTF-8, so names are repaired for
        // output. The raw name is still used to examine and open the entry.
        listed.push_back({ utf8_lossy(entry->name), utf8_lossy(entry_path.string()), kind });
        if (!recursive || std::string_view(kind) != "dir")
            continue;
        auto sub_name = std::string(entry->name);
        auto failed = [&] { return err(ErrorKind::io, "Failed to list subdirectory {}", entry_path.string()); };
        auto sub = open_dir_under_roots(entry_path.string(), roots);
        // A subfolder that cannot be opened fails the whole listing, so the result does not pass
        // it off as empty.
        if (!sub)
            return failed();
        detail::DirectoryEntries children(sub->fd.get());
        while (listed.size() < list_entry_limit) {
            auto child = children.next();
            if (!child)
                break;
            auto child_path = sub->path / std::string(child->name);
            if (!path_stays_under_roots(child_path, roots))
                continue;
            // Named with its folder, as in src/main.cpp. Children are not entered in turn, so
            // recursion ends one level down.
            listed.push_back({ utf8_lossy(fmt::format("{}/{}", sub_name, child->name)), utf8_lossy(child_path.string()),
                kind_at(children.fd(), child->name) });
        }
    }
    // Reaching the limit counts as truncated, even if the last entry taken was also the last there
    // was.
    bool truncated = listed.size() >= list_entry_limit;
    // Sorted after the limit was applied, so a truncated listing is a sorted selection and not the
    // first names of the folder. The order is by bytes: "src", "src.txt", "src/a", as '.' comes
    // before '/'.
    std::ranges::stable_sort(listed, {}, &Listed::name);
    Json items = Json::array();
    for (auto const& item : listed)
        items.push_back(Json { { "name", item.name }, { "path", item.path }, { "kind", item.kind } });
    return detail::pretty(Json { { "path", dir.path.string() }, { "count", listed.size() }, { "truncated", truncated },
        { "entries", std::move(items) }, { "provider", "native" }, { "capability", "fs.list" } });
}

Result<std::string> search_files(Json const& input, SearchControl const& control)
{
    auto path = TRY(detail::required_string(input, "path"));
    auto query = TRY(detail::required_string(input, "query"));
    // An empty text is found at every position, so each line of each file would be a hit.
    if (query.empty())
        return err(ErrorKind::invalid_argument, "query must not be empty");
    auto glob = detail::optional_string(input, "glob");
    auto roots = tools::roots();
    auto start = TRY(validate_existing(path, roots));
    if (!is_existing_directory(start))
        return err(ErrorKind::invalid_argument, "Search path is not a directory: {}", start.string());

    // The roots are copied in, while query and control stay here and are only referred to; both
    // outlive the searcher.
    Searcher searcher(query, std::move(glob), roots, control);
    searcher.run(start);
    auto& hits = searcher.hits();
    Json items = Json::array();
    for (auto& hit : hits)
        items.push_back(Json { { "path", std::move(hit.path) }, { "line", hit.line }, { "snippet", std::move(hit.snippet) } });
    auto stopped = searcher.stopped();
    // An early stop and a full hit list both count as truncated, but only the former gives a
    // reason in "stopped", which is null otherwise.
    auto text = detail::pretty(Json { { "path", start.string() }, { "query", query }, { "count", hits.size() },
        { "truncated", stopped.has_value() || hits.size() >= search_hit_limit },
        { "stopped", stopped ? Json(std::string(*stopped)) : Json(nullptr) }, { "hits", std::move(items) },
        { "provider", "native" }, { "capability", "fs.search" } });
    // The finished JSON goes through the output guard, which gets the default folder when the
    // control names none.
    OutputGuard guard(control.spill_dir.empty() ? default_spill_dir() : control.spill_dir, control.now_ms);
    return guard.guard(text, fmt::format("fs.search '{}' in {}", query, start.string()));
}

asio::awaitable<Result<std::string>> search_files_async(Json input, SearchControl control)
{
    // The walk, the cancellation slot and the guard below need one common flag. A flag supplied by
    // the caller is raised too when this coroutine ends, so it cannot serve for a second search.
    if (!control.cancelled)
        control.cancelled = std::make_shared<std::atomic<bool>>(false);
    RaiseOnDrop guard { control.cancelled };

    auto job = std::make_shared<SearchJob>();
    try {
        // The thread owns copies of the input and the control and a share of the job, so it can
        // outlive this coroutine. That is needed because it is detached and nobody joins it.
        std::thread([job, input = std::move(input), control]() {
            Result<std::string> result = err(ErrorKind::other, "search worker stopped");
            try {
                result = search_files(input, control);
            } catch (...) {
                // An exception leaving a thread would end the process, and without finish the
                // coroutine would wait forever. So whatever happens, a result is handed over.
                result = err(ErrorKind::other, "search worker stopped");
            }
            job->finish(std::move(result));
        }).detach();
    } catch (std::system_error const&) {
        co_return err(ErrorKind::unavailable, "search worker stopped");
    }
    co_await job->wait(control.cancelled, asio::use_awaitable);
    co_return job->take();
}

Result<std::string> write_file(Json const& input)
{
    auto path = TRY(detail::required_string(input, "path"));
    auto content = TRY(detail::required_string(input, "content"));
    // Checked before any path work, and in bytes, so text with many multi-byte characters reaches
    // the limit with fewer characters.
    if (content.size() > fs_content_limit)
        return err(ErrorKind::too_large, "Content exceeds write size limit ({} bytes)", fs_content_limit);
    auto roots = tools::roots();
    // Uses the check for new targets and not validate_existing, since the file need not exist yet.
    auto target = TRY(validate_new_target(path, roots));
    TRY(refuse_protected(target));
    auto root = TRY(first_root(target, roots));
    if (auto written = util::safe_write_bounded(target, root, content); !written)
        return err(std::move(written.error()).context(fmt::format("Failed to write {}", target.string())));
    return detail::compact(Json { { "ok", true }, { "path", target.string() }, { "bytes", content.size() },
        { "provider", "native" }, { "capability", "fs.write" } });
}

Result<std::string> apply_patch(Json const& input)
{
    auto path = TRY(detail::required_string(input, "path"));
    auto old_string = TRY(detail::required_string(input, "old_string"));
    auto new_string = TRY(detail::required_string(input, "new_string"));
    // An empty text would be found at 0 and the search would advance by 0, so the counting loop
    // below would never end.
    if (old_string.empty())
        return err(ErrorKind::invalid_argument, "old_string must not be empty");
    auto roots = tools::roots();
    auto canonical = TRY(validate_existing(path, roots));
    std::error_code ec;
    if (!fs::is_regular_file(canonical, ec))
        return err(ErrorKind::invalid_argument, "Path is not a file: {}", canonical.string());
    TRY(refuse_protected(canonical));
    auto root = TRY(first_root(canonical, roots));
    auto name = canonical.string();
    // A patch may shrink a file, so the read allows more than a write does,
    // within a bound that keeps a huge file out of memory.
    auto text = util::safe_read_to_string_bounded(canonical, root, 16 * fs_content_limit);
    if (!text)
        return err(std::move(text.error()).context(fmt::format("Failed to read {}", name)));
    std::size_t count = 0;
    std::size_t first = std::string::npos;
    // Goes on after the first match to count them all for the message. Each step jumps past the
    // match, so "aa" in "aaaa" counts 2 and not 3.
    for (auto at = text->find(old_string); at != std::string::npos; at = text->find(old_string, at + old_string.size())) {
        if (count++ == 0)
            first = at;
    }
    if (count == 0)
        return err(ErrorKind::not_found, "old_string not found in {}", name);
    if (count > 1)
        return err(ErrorKind::invalid_argument, "old_string matched {} times in {}; must match exactly once", count, name);
    // Exactly one match is certain here, so its position is enough. The change happens in memory,
    // and a result that is too large is refused before the file is touched.
    text->replace(first, old_string.size(), new_string);
    if (text->size() > fs_content_limit)
        return err(ErrorKind::too_large, "Patched content exceeds write size limit ({} bytes)", fs_content_limit);
    if (auto written = util::safe_write_bounded(canonical, root, *text); !written)
        return err(std::move(written.error()).context(fmt::format("Failed to write patched {}", name)));
    return detail::compact(Json { { "ok", true }, { "path", name }, { "bytes", text->size() }, { "provider", "native" },
        { "capability", "fs.patch" } });
}

Result<std::string> move_path(Json const& input)
{
    auto from = TRY(detail::required_string(input, "from"));
    auto to = TRY(detail::required_string(input, "to"));
    auto roots = tools::roots();
    auto source = TRY(validate_existing(from, roots));
    auto destination = TRY(validate_new_target(to, roots));
    // Both ends are tested: a protected file may neither be moved away nor be replaced.
    TRY(refuse_protected(source));
    TRY(refuse_protected(destination));
    auto moving = [&](Error cause) {
        return err(std::move(cause).context(fmt::format("Failed to move {} → {}", source.string(), destination.string())));
    };

    auto source_root = TRY(first_root(source, roots));
    auto destination_root = TRY(first_root(destination, roots));
    // Refuses a root as either end, because below it has no parent folder through which to rename
    // it.
    auto source_relative = below_root(source, source_root);
    if (!source_relative)
        return moving(std::move(source_relative.error()));
    auto destination_relative = below_root(destination, destination_root);
    if (!destination_relative)
        return moving(std::move(destination_relative.error()));

    // Both ends through handles on their roots, so neither parent can be
    // swapped for a link that leads out between the check and the rename.
    auto destination_root_fd = util::open_root_dir(destination_root);
    if (!destination_root_fd)
        return err(std::move(destination_root_fd.error()).context(fmt::format("Failed to create parent {}", destination.parent_path().string())));
    // The missing folders must exist before the parent can be opened for the rename. It comes
    // after all path checks, so a refused move creates no folders.
    if (auto made = make_directories_beneath(destination_root_fd->get(), destination_relative->parent_path()); !made)
        return err(std::move(made.error()).context(fmt::format("Failed to create parent {}", destination.parent_path().string())));
    auto destination_parent = open_directory_beneath(destination_root_fd->get(), destination_relative->parent_path());
    if (!destination_parent)
        return err(std::move(destination_parent.error()).context(fmt::format("Failed to create parent {}", destination.parent_path().string())));
    auto source_root_fd = util::open_root_dir(source_root);
    if (!source_root_fd)
        return moving(std::move(source_root_fd.error()));
    auto source_parent = open_directory_beneath(source_root_fd->get(), source_relative->parent_path());
    if (!source_parent)
        return moving(std::move(source_parent.error()));
    // Renames by the last name within two open parent folders, so the longer paths are not
    // resolved again. Files and whole folders are moved alike. Between two file systems the rename
    // fails, and that error is returned, since nothing is copied.
    if (::renameat(source_parent->get(), source_relative->filename().c_str(), destination_parent->get(),
            destination_relative->filename().c_str())
        != 0)
        return moving(Error::from_errno("rename", errno));
    return detail::compact(Json { { "ok", true }, { "from", source.string() }, { "to", destination.string() },
        { "provider", "native" }, { "capability", "fs.move" } });
}

// Builds the text shown for a call before it runs. The tool name decides which arguments are
// existing paths and which are new targets, and these go through the same checks as in the call,
// so a bad path is already refused here.
Result<ToolCallPreview> native_fs_preview(std::string_view tool, Json const& input)
{
    std::vector<char const*> existing;
    std::vector<char const*> new_targets;
    bool writes = true;
    if (tool == "list_directory" || tool == "search_files") {
        existing = { "path" };
        writes = false;
    } else if (tool == "write_file") {
        new_targets = { "path" };
    } else if (tool == "apply_patch") {
        existing = { "path" };
    } else if (tool == "move_path") {
        existing = { "from" };
        new_targets = { "to" };
    } else {
        return err(ErrorKind::invalid_argument, "unknown file-system tool {}", tool);
    }
    auto roots = tools::roots();
    std::vector<std::string> paths;
    // Existing paths are added before new targets, so for a move the list holds the source and
    // then the destination, as the summary's arrow requires.
    for (auto const* name : existing)
        paths.push_back(TRY(validate_existing(TRY(detail::required_string(input, name)), roots)).string());
    for (auto const* name : new_targets)
        paths.push_back(TRY(validate_new_target(TRY(detail::required_string(input, name)), roots)).string());
    // Listing and searching are exempt, because a folder may hold protected files; the search
    // passes over those one by one.
    if (writes)
        for (auto const& path : paths)
            TRY(refuse_protected(path));

    auto targets = fmt::format("{}", fmt::join(paths, ", "));
    // A missing text counts as 0 bytes, so the preview itself does not fail over it; the call then
    // does, through required_string.
    auto length_of = [&](char const* name) { return detail::optional_string(input, name).value_or("").size(); };
    std::string summary;
    if (tool == "list_directory")
        summary = fmt::format("List {} {}", targets, detail::true_flag(input, "recursive") ? "recursively" : "non-recursively");
    else if (tool == "search_files")
        summary = fmt::format("Search {} for “{}”", targets,
            code_point_prefix(detail::optional_string(input, "query").value_or(""), 80));
    else if (tool == "write_file")
        summary = fmt::format("Write {} byte(s) to {}", length_of("content"), targets);
    else if (tool == "apply_patch")
        summary = fmt::format("Replace {} byte(s) with {} byte(s) in {}", length_of("old_string"), length_of("new_string"), targets);
    else
        summary = fmt::format("Move {}", fmt::join(paths, " → "));
    return ToolCallPreview { std::move(summary), std::nullopt, std::nullopt, std::move(paths) };
}

Result<void> register_native_fs_tools(ToolRegistry& registry)
{
    auto policy = [](ToolRisk risk) { return ToolPolicy { .origin = ToolOrigin::native(), .requires_approval = false, .risk = risk }; };
    // The closure keeps only the pointer to the name, which is valid for good because string
    // literals are passed in.
    auto preview = [](char const* tool) { return [tool](Json const& input) { return native_fs_preview(tool, input); }; };
    using Call = Result<std::string> (*)(Json const&);
    // Runs the call directly on the awaiting thread and turns its Result into content items. The
    // search does not use this wrapper, as a long walk would hold up that thread.
    auto handler = [](Call call) {
        return [call](Json input) -> asio::awaitable<Result<std::vector<ToolResultContent>>> {
            co_return detail::items_of(call(input));
        };
    };
    using detail::definition;
    using detail::property;
    // Each TRY returns at the first refused registration, so the tools before it stay registered
    // and those after it are not tried.
    TRY(registry.register_with_policy(
        definition("list_directory",
            "List files and directories under a workspace path (canonical capability: fs.list). Bounded, non-recursive by default.",
            Json { { "path", property("string", "Absolute directory path inside workspace roots") },
                { "recursive", property("boolean", "When true, recurse one level of subdirectories (default false)") } },
            { "path" }),
        handler(&list_directory), policy(ToolRisk::ReadOnly), preview("list_directory")));
    TRY(registry.register_with_policy(
        definition("search_files",
            "Search file contents under a workspace path for a literal substring (canonical capability: fs.search). Returns bounded matches.",
            Json { { "path", property("string", "Absolute root directory to search") },
                { "query", property("string", "Literal text to find") },
                { "glob", property("string", "Optional filename suffix filter, e.g. .rs") } },
            { "path", "query" }),
        [](Json input) -> asio::awaitable<Result<std::vector<ToolResultContent>>> {
            // Named: GCC 12 destroys a temporary or defaulted argument twice inside co_await.
            SearchControl control;
            // The control is left at its defaults, so search_files_async makes the flag itself,
            // and the walk uses the real clock and the default spill folder.
            auto searched = co_await search_files_async(std::move(input), std::move(control));
            co_return detail::items_of(std::move(searched));
        },
        policy(ToolRisk::ReadOnly), preview("search_files")));
    TRY(registry.register_with_policy(
        definition("write_file",
            "Write UTF-8 text to a file inside workspace roots (canonical capability: fs.write). Creates parent directories. Requires approval by default.",
            Json { { "path", property("string", "Absolute file path") },
                { "content", property("string", "Full file contents to write") } },
            { "path", "content" }),
        handler(&write_file), policy(ToolRisk::Mutating), preview("write_file")));
    TRY(registry.register_with_policy(
        definition("apply_patch",
            "Replace an exact substring in a workspace file (canonical capability: fs.patch). old_string must match exactly once.",
            Json { { "path", property("string") }, { "old_string", property("string") }, { "new_string", property("string") } },
            { "path", "old_string", "new_string" }),
        handler(&apply_patch), policy(ToolRisk::Mutating), preview("apply_patch")));
    TRY(registry.register_with_policy(
        definition("move_path", "Move or rename a file/directory inside workspace roots (canonical capability: fs.move).",
            Json { { "from", property("string") }, { "to", property("string") } }, { "from", "to" }),
        handler(&move_path), policy(ToolRisk::Mutating), preview("move_path")));
    return {};
}

} // namespace palavo::agent::tools
