#include <palavo/agent/tools/native_fs.h>

#include "workspace_fixture.h"

#include <palavo/agent/tool_registry.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <concepts>
#include <future>
#include <thread>

namespace {

std::vector<std::string> names_of(Json const& listing)
{
    std::vector<std::string> names;
    for (auto const& entry : listing.at("entries"))
        names.push_back(entry.at("name"));
    return names;
}

// A new folder of `count` files named by `pattern` (their index), each holding `text`.
fs::path folder_of_files(fs::path const& folder, int count, fmt::format_string<int> pattern, std::string const& text)
{
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        pt::write_file(folder / fmt::format(pattern, int(i)), text);
    return folder;
}

Json search(Json input, SearchControl const& control = {})
{
    return Workspace::json_of(search_files(input, control));
}

std::vector<std::string> hit_files(Json const& result, fs::path const& base)
{
    std::vector<std::string> files;
    for (auto const& hit : result.at("hits"))
        files.push_back(fs::path(hit.at("path").get<std::string>()).lexically_relative(base).string());
    std::ranges::sort(files);
    return files;
}

} // namespace

TEST(ListDirectory, KeepsTheFirst500EntriesTheSystemYieldsSorted)
{
    Workspace ws;
    auto big = folder_of_files(ws.w / "big", 600, "f{:03}", "");
    auto listing = Workspace::json_of(list_directory(Json { { "path", big.string() } }));
    ASSERT_FALSE(listing.contains("error")) << listing.dump();
    EXPECT_EQ(listing["count"], 500);
    EXPECT_EQ(listing["truncated"], true);
    EXPECT_EQ(listing["capability"], "fs.list");
    EXPECT_EQ(listing["provider"], "native");
    auto names = names_of(listing);
    EXPECT_TRUE(std::ranges::is_sorted(names));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 500u);

    pt::write_file(ws.w / "file.txt", "x");
    EXPECT_EQ(Workspace::error_of(list_directory(Json { { "path", (ws.w / "file.txt").string() } })),
        "Path is not a directory: " + (ws.w / "file.txt").string());
    EXPECT_EQ(Workspace::error_of(list_directory(Json { { "path", 7 } })), "Missing required string field 'path'");
}

TEST(ListDirectory, RecursesOneLevelSkipsFirstLevelNamesAndLinksOut)
{
    Workspace ws;
    auto outside = ws.base / "outside";
    fs::create_directories(outside);
    pt::write_file(outside / "secret.txt", "s");
    fs::create_directories(ws.w / "a" / ".git");
    fs::create_directories(ws.w / "a" / "x" / "deeper");
    fs::create_directories(ws.w / ".git");
    fs::create_directories(ws.w / "node_modules");
    fs::create_directories(ws.w / "target");
    fs::create_directories(ws.w / ".hidden");
    pt::write_file(ws.w / "b", "b");
    fs::create_symlink(outside / "secret.txt", ws.w / "leak");
    fs::create_directory_symlink(outside, ws.w / "a" / "out");
    fs::create_directory_symlink(ws.w / "a", ws.w / "c");
    ::mkfifo((ws.w / "pipe").c_str(), 0600);

    auto flat = Workspace::json_of(list_directory(Json { { "path", ws.w.string() } }));
    EXPECT_EQ(names_of(flat), (std::vector<std::string> { ".hidden", "a", "b", "c", "pipe" })) << flat.dump();
    std::map<std::string, std::string> kinds;
    for (auto const& entry : flat["entries"])
        kinds[entry["name"]] = entry["kind"];
    EXPECT_EQ(kinds["a"], "dir");
    EXPECT_EQ(kinds["b"], "file");
    EXPECT_EQ(kinds["c"], "dir"); // a link to a directory inside the roots
    EXPECT_EQ(kinds["pipe"], "other");
    EXPECT_EQ(flat["entries"][1]["path"], (ws.w / "a").string());

    auto deep = Workspace::json_of(list_directory(Json { { "path", ws.w.string() }, { "recursive", true } }));
    EXPECT_EQ(names_of(deep), (std::vector<std::string> { ".hidden", "a", "a/.git", "a/x", "b", "c", "c/.git", "c/x", "pipe" }))
        << deep.dump();
    EXPECT_EQ(deep["truncated"], false);
    // "recursive" counts only as the JSON value true.
    auto text = Workspace::json_of(list_directory(Json { { "path", ws.w.string() }, { "recursive", "true" } }));
    EXPECT_EQ(text["count"], 5);
}

TEST(SearchFiles, FiltersFilesAndReadsOnlyRegularOnes)
{
    Workspace ws;
    auto src = ws.w / "src";
    fs::create_directories(src / "nested");
    fs::create_directories(ws.w / ".config");
    fs::create_directories(ws.w / "target");
    fs::create_directories(ws.base / "outside");
    pt::write_file(src / "a.md", "first\r\nneedle here\r\nlast needle\n");
    pt::write_file(src / "notes.mdx", "needle\n");
    pt::write_file(src / "nested" / "b.md", "x\nneedle\n");
    pt::write_file(src / "big.md", std::string(600 * 1024, 'a') + "needle\n");
    pt::write_file(ws.w / ".config" / "c.md", "needle\n");
    pt::write_file(ws.w / "target" / "t.md", "needle\n");
    pt::write_file(src / "mcp.json", "needle\n");
    pt::write_file(ws.base / "outside" / "o.md", "needle\n");
    fs::create_symlink(ws.base / "outside" / "o.md", src / "link.md");
    // A link inside the roots is searched; its hits name the file it leads to.
    fs::create_symlink(src / "a.md", src / "alias.md");
    // Well-formed lines before a Latin-1 one are searched; nothing after it.
    pt::write_file(src / "latin.md", "needle one\nneedle caf\xe9\nneedle three\n");
    // A FIFO named like a text file must not block the walk.
    ASSERT_EQ(::mkfifo((src / "x.txt").c_str(), 0600), 0);
    pt::write_file(src / "long.txt", std::string(300, 'z') + "needle" + std::string(50, 'y') + "\n");

    auto result = search(Json { { "path", ws.w.string() }, { "query", "needle" }, { "glob", ".md" } });
    ASSERT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(hit_files(result, ws.w),
        (std::vector<std::string> { "src/a.md", "src/a.md", "src/a.md", "src/a.md", "src/latin.md", "src/nested/b.md" }))
        << result.dump(2);
    EXPECT_EQ(result["truncated"], false);
    EXPECT_EQ(result["stopped"], nullptr);
    EXPECT_EQ(result["query"], "needle");
    EXPECT_EQ(result["path"], ws.w.string());
    for (auto const& hit : result["hits"]) {
        if (hit["path"] == (src / "a.md").string()) {
            EXPECT_TRUE((hit["line"] == 2 && hit["snippet"] == "needle here") || (hit["line"] == 3 && hit["snippet"] == "last needle"))
                << hit.dump();
        }
        if (hit["path"] == (src / "latin.md").string()) {
            EXPECT_EQ(hit["line"], 1);
        }
    }

    auto all = search(Json { { "path", src.string() }, { "query", "needle" } });
    auto files = hit_files(all, ws.w);
    EXPECT_TRUE(std::ranges::find(files, "src/long.txt") != files.end());
    EXPECT_TRUE(std::ranges::find(files, "src/notes.mdx") != files.end());
    EXPECT_TRUE(std::ranges::find(files, "src/mcp.json") == files.end());
    for (auto const& hit : all["hits"])
        if (hit["path"] == (src / "long.txt").string()) {
            EXPECT_EQ(hit["snippet"], std::string(200, 'z'));
        }

    // Searching inside a hidden folder of a root finds nothing.
    auto hidden = search(Json { { "path", (ws.w / ".config").string() }, { "query", "needle" } });
    EXPECT_EQ(hidden["count"], 0);

    EXPECT_EQ(Workspace::error_of(search_files(Json { { "path", ws.w.string() }, { "query", "" } })), "query must not be empty");
    EXPECT_EQ(Workspace::error_of(search_files(Json { { "path", (src / "a.md").string() }, { "query", "x" } })),
        "Search path is not a directory: " + (src / "a.md").string());
}

TEST(SearchFiles, StopsAtEachLimit)
{
    Workspace ws;
    auto many = folder_of_files(ws.w / "many", 60, "f{}.txt", "hit\n");
    auto fifty = search(Json { { "path", many.string() }, { "query", "hit" } });
    EXPECT_EQ(fifty["count"], 50);
    EXPECT_EQ(fifty["truncated"], true);
    EXPECT_EQ(fifty["stopped"], nullptr);

    // 33 nested folders: the 33rd lies 33 levels down and is not entered.
    auto deep = ws.w / "deep";
    auto at = deep;
    for (int i = 1; i <= 33; ++i) {
        at /= fmt::format("d{}", i);
        fs::create_directories(at);
        pt::write_file(at / "f.txt", fmt::format("level {}\n", i));
    }
    auto nested = search(Json { { "path", deep.string() }, { "query", "level" } });
    EXPECT_EQ(nested["stopped"], "depth_limit");
    EXPECT_EQ(nested["truncated"], true);
    EXPECT_EQ(nested["count"], 32);

    // An injected clock: fifteen seconds after the start the walk stops.
    int calls = 0;
    auto start = std::chrono::steady_clock::time_point {};
    SearchControl slow;
    slow.now = [&] { return start + std::chrono::seconds(calls++ == 0 ? 0 : 15); };
    EXPECT_EQ(search(Json { { "path", many.string() }, { "query", "hit" } }, slow)["stopped"], "time_limit");
    SearchControl fourteen;
    fourteen.now = [&] { return start + std::chrono::milliseconds(14'999); };
    EXPECT_EQ(search(Json { { "path", many.string() }, { "query", "hit" } }, fourteen)["stopped"], nullptr);

    SearchControl cancelled;
    cancelled.cancelled = std::make_shared<std::atomic<bool>>(true);
    auto stopped = search(Json { { "path", many.string() }, { "query", "hit" } }, cancelled);
    EXPECT_EQ(stopped["stopped"], "cancelled");
    EXPECT_EQ(stopped["count"], 0);
}

TEST(SearchFiles, StopsAfter100000Entries)
{
    Workspace ws;
    auto wide = ws.w / "wide";
    fs::create_directories(wide);
    int dir_fd = ::open(wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (int i = 0; i < 100'001; ++i) {
        int fd = ::openat(dir_fd, fmt::format("{}", i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ::close(dir_fd);
    // A clock that stands still: a slow machine must not reach the time limit first.
    SearchControl frozen;
    frozen.now = [] { return std::chrono::steady_clock::time_point {}; };
    auto result = search(Json { { "path", wide.string() }, { "query", "x" } }, frozen);
    EXPECT_EQ(result["stopped"], "entry_limit");
    EXPECT_EQ(result["truncated"], true);
}

// An executor of `context` that, when the walk's thread hands it the
// resumption, holds that thread inside the hand-over until released: what
// the context does meanwhile is what it would do in the race.
struct HandOver {
    std::thread::id caller = std::this_thread::get_id();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

template<typename Inner>
struct HoldingExecutor {
    Inner inner;
    HandOver* hand_over;

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept
    {
        return boost::asio::query(inner, boost::asio::execution::context);
    }
    static constexpr auto query(boost::asio::execution::blocking_t) noexcept { return boost::asio::execution::blocking.never; }
    HoldingExecutor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
    template<typename Work>
        requires std::same_as<Work, boost::asio::execution::outstanding_work_t::tracked_t>
        || std::same_as<Work, boost::asio::execution::outstanding_work_t::untracked_t>
    auto require(Work work) const
    {
        auto required = boost::asio::require(inner, work);
        return HoldingExecutor<decltype(required)> { required, hand_over };
    }
    template<typename F>
    void execute(F&& f) const
    {
        inner.execute(std::forward<F>(f));
        if (std::this_thread::get_id() != hand_over->caller) {
            hand_over->entered.set_value();
            hand_over->released.wait();
        }
    }
    bool operator==(HoldingExecutor const& other) const noexcept { return inner == other.inner; }
    bool operator!=(HoldingExecutor const& other) const noexcept { return !(*this == other); }
};

TEST(SearchFiles, TheContextRunsUntilTheWalkHasHandedOver)
{
    Workspace ws;
    pt::write_file(ws.w / "f.txt", "hit\n");
    boost::asio::io_context context;
    HandOver hand_over;
    HoldingExecutor<boost::asio::io_context::executor_type> executor { context.get_executor(), &hand_over };
    // The walk holds in its first clock reading until the call waits for it:
    // a walk that ended first would have its answer posted by this thread.
    std::promise<void> go;
    auto gone = go.get_future().share();
    bool first = true;
    SearchControl control;
    control.now = [&] {
        if (std::exchange(first, false))
            gone.wait();
        return std::chrono::steady_clock::time_point {};
    };
    std::optional<Result<std::string>> outcome;
    boost::asio::co_spawn(executor, search_files_async(Json { { "path", ws.w.string() }, { "query", "hit" } }, control),
        [&](std::exception_ptr, Result<std::string> value) { outcome.emplace(std::move(value)); });
    context.poll();
    go.set_value();
    // The walk has posted its answer and is still inside the hand-over.
    hand_over.entered.get_future().wait();
    context.poll();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(Json::parse(**outcome)["count"], 1);
    // Answered, yet the context must not be done (and so cannot go) while the walk still posts to it.
    EXPECT_FALSE(context.stopped());
    hand_over.release.set_value();
    context.run();
}

TEST(SearchFiles, AnAbandonedCallCancelsTheWalk)
{
    Workspace ws;
    for (int i = 0; i < 5; ++i)
        pt::write_file(ws.w / fmt::format("f{}.txt", i), "hit\n");
    // The walk holds in its first clock reading until the call has been cancelled.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    SearchControl control;
    control.now = [&] {
        if (std::exchange(first, false)) {
            entered.set_value();
            released.wait();
        }
        return std::chrono::steady_clock::time_point {};
    };
    boost::asio::io_context context;
    boost::asio::cancellation_signal signal;
    std::optional<Result<std::string>> outcome;
    boost::asio::co_spawn(context, search_files_async(Json { { "path", ws.w.string() }, { "query", "hit" } }, control),
        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<std::string> value) {
            outcome.emplace(std::move(value));
        }));
    context.poll();
    entered.get_future().wait();
    signal.emit(boost::asio::cancellation_type::terminal);
    // Whatever the cancellation posts runs before the walk may go on.
    context.poll();
    release.set_value();
    context.run();
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message() : "no result");
    auto result = Json::parse(**outcome);
    EXPECT_EQ(result["stopped"], "cancelled");
    EXPECT_EQ(result["count"], 0);

    // Run to its end, the call answers as the walk on the calling thread does.
    outcome.reset();
    boost::asio::io_context again;
    boost::asio::co_spawn(again, search_files_async(Json { { "path", ws.w.string() }, { "query", "hit" } }),
        [&](std::exception_ptr, Result<std::string> value) { outcome.emplace(std::move(value)); });
    again.run();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(Json::parse(**outcome)["count"], 5);
}

TEST(WriteFile, CreatesParentsKeepsModeAndRefusesLimitsAndProtectedFiles)
{
    Workspace ws;
    auto target = ws.w / "new" / "dir" / "file.txt";
    auto written = Workspace::json_of(write_file(Json { { "path", target.string() }, { "content", "héllo" } }));
    EXPECT_EQ(written, (Json { { "ok", true }, { "path", target.string() }, { "bytes", 6 }, { "provider", "native" },
                           { "capability", "fs.write" } }));
    EXPECT_EQ(pt::read_file(target), "héllo");

    auto kept = ws.w / "kept.txt";
    pt::write_file(kept, "old");
    ::chmod(kept.c_str(), 0640);
    ASSERT_TRUE(write_file(Json { { "path", kept.string() }, { "content", "new" } }));
    struct stat st {};
    ::stat(kept.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    EXPECT_EQ(Workspace::error_of(write_file(Json { { "path", kept.string() }, { "content", std::string(524'289, 'x') } })),
        "Content exceeds write size limit (524288 bytes)");
    EXPECT_TRUE(write_file(Json { { "path", kept.string() }, { "content", std::string(524'288, 'x') } }));
    EXPECT_EQ(Workspace::error_of(write_file(Json { { "path", (ws.w / ".." / "x").string() }, { "content", "" } })),
        "New target paths may not contain '.' or '..' components: " + (ws.w / ".." / "x").string());
    EXPECT_EQ(Workspace::error_of(write_file(Json { { "path", (ws.base / "elsewhere.txt").string() }, { "content", "" } })),
        "Path is outside configured agent workspace roots: " + ws.base.string());
    auto env = ws.w / ".env";
    EXPECT_EQ(Workspace::error_of(write_file(Json { { "path", env.string() }, { "content", "K=v" } })),
        "Path is a protected credential or policy file: " + env.string());
    EXPECT_FALSE(fs::exists(env));
}

TEST(WriteFile, TheConfigurationsCredentialFilesAreProtectedUnderTheDefaultRoot)
{
    Workspace ws("");
    for (auto const* name : { "mcp.json", "settings.json", ".env", "tool_grants.json" }) {
        auto path = ws.data / name;
        EXPECT_EQ(Workspace::error_of(write_file(Json { { "path", path.string() }, { "content", "{}" } })),
            "Path is a protected credential or policy file: " + path.string());
        EXPECT_FALSE(fs::exists(path)) << name;
    }
    // Other files under the default root are writable.
    EXPECT_TRUE(write_file(Json { { "path", (ws.data / "notes.txt").string() }, { "content", "n" } }));
}

TEST(WriteFile, AFileSizeLimitMidWriteLeavesTheOldFileWhole)
{
    Workspace ws;
    auto path = ws.w / "whole.txt";
    std::string old(4096, 'o');
    pt::write_file(path, old);
    int status = pt::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { 1024, 1024 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = write_file(Json { { "path", path.string() }, { "content", std::string(100'000, 'n') } });
        return result ? 0 : 3;
    });
    EXPECT_EQ(status, 3);
    EXPECT_EQ(pt::read_file(path), old);
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(ws.w))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string> { "whole.txt" });
}

TEST(ApplyPatch, ReplacesExactlyOneOccurrence)
{
    Workspace ws;
    auto path = ws.w / "code.txt";
    pt::write_file(path, "aaa b aaa");
    struct Case {
        Json input;
        std::string expected;
    } refused[] = {
        { { { "old_string", "aaa" }, { "new_string", "x" } }, "old_string matched 2 times in " + path.string() + "; must match exactly once" },
        // Non-overlapping: "aa" occurs once in "aaa".
        { { { "old_string", "zz" }, { "new_string", "x" } }, "old_string not found in " + path.string() },
        { { { "old_string", "" }, { "new_string", "x" } }, "old_string must not be empty" },
        { { { "old_string", "b" }, { "new_string", std::string(524'288, 'x') } },
            "Patched content exceeds write size limit (524288 bytes)" },
        { { { "old_string", "b" } }, "Missing required string field 'new_string'" },
    };
    for (auto& [input, expected] : refused) {
        input["path"] = path.string();
        EXPECT_EQ(Workspace::error_of(apply_patch(input)), expected) << input.dump().substr(0, 100);
        EXPECT_EQ(pt::read_file(path), "aaa b aaa");
    }
    pt::write_file(path, "aaaa");
    EXPECT_EQ(Workspace::error_of(apply_patch(Json { { "path", path.string() }, { "old_string", "aa" }, { "new_string", "" } })),
        "old_string matched 2 times in " + path.string() + "; must match exactly once");
    pt::write_file(path, "aaa b");
    auto patched = Workspace::json_of(apply_patch(Json { { "path", path.string() }, { "old_string", "aa" }, { "new_string", "XYZ" } }));
    EXPECT_EQ(patched, (Json { { "ok", true }, { "path", path.string() }, { "bytes", 6 }, { "provider", "native" },
                           { "capability", "fs.patch" } }));
    EXPECT_EQ(pt::read_file(path), "XYZa b");
    EXPECT_EQ(Workspace::error_of(apply_patch(Json { { "path", ws.w.string() }, { "old_string", "a" }, { "new_string", "" } })),
        "Path is not a file: " + ws.w.string());
}

TEST(MovePath, MovesInsideTheRootsOnly)
{
    Workspace ws;
    auto from = ws.w / "a.txt";
    pt::write_file(from, "a");
    auto to = ws.w / "sub" / "dir" / "b.txt";
    auto moved = Workspace::json_of(move_path(Json { { "from", from.string() }, { "to", to.string() } }));
    EXPECT_EQ(moved, (Json { { "ok", true }, { "from", from.string() }, { "to", to.string() }, { "provider", "native" },
                         { "capability", "fs.move" } }));
    EXPECT_EQ(pt::read_file(to), "a");
    EXPECT_FALSE(fs::exists(from));

    // An existing destination is replaced.
    pt::write_file(from, "new");
    ASSERT_TRUE(move_path(Json { { "from", from.string() }, { "to", to.string() } }));
    EXPECT_EQ(pt::read_file(to), "new");

    pt::write_file(from, "x");
    auto dotted = (ws.w / "sub" / ".." / "c.txt").string();
    EXPECT_EQ(Workspace::error_of(move_path(Json { { "from", from.string() }, { "to", dotted } })),
        "New target paths may not contain '.' or '..' components: " + dotted);
    EXPECT_EQ(Workspace::error_of(move_path(Json { { "from", from.string() }, { "to", (ws.base / "out.txt").string() } })),
        "Path is outside configured agent workspace roots: " + ws.base.string());
    EXPECT_EQ(Workspace::error_of(move_path(Json { { "from", from.string() }, { "to", (ws.w / "id_rsa").string() } })),
        "Path is a protected credential or policy file: " + (ws.w / "id_rsa").string());
    pt::write_file(ws.w / ".env", "K=v");
    EXPECT_EQ(Workspace::error_of(move_path(Json { { "from", (ws.w / ".env").string() }, { "to", (ws.w / "env.txt").string() } })),
        "Path is a protected credential or policy file: " + (ws.w / ".env").string());
    EXPECT_EQ(Workspace::error_of(move_path(Json { { "from", ws.w.string() }, { "to", (ws.w / "inner").string() } })),
        "Failed to move " + ws.w.string() + " → " + (ws.w / "inner").string());
    EXPECT_TRUE(fs::exists(from));
}

TEST(NativeFsPreview, SummariesAndRefusals)
{
    Workspace ws;
    pt::write_file(ws.w / "f.txt", "x");
    auto f = (ws.w / "f.txt").string();
    auto w = ws.w.string();
    struct Case {
        char const* tool;
        Json input;
        std::string summary;
        std::vector<std::string> paths;
    } cases[] = {
        { "list_directory", { { "path", w } }, "List " + w + " non-recursively", { w } },
        { "list_directory", { { "path", w }, { "recursive", true } }, "List " + w + " recursively", { w } },
        { "search_files", { { "path", w }, { "query", std::string(100, 'q') } }, "Search " + w + " for “" + std::string(80, 'q') + "”", { w } },
        { "search_files", { { "path", w } }, "Search " + w + " for “”", { w } },
        { "write_file", { { "path", w + "/n/new.txt" }, { "content", "héllo" } }, "Write 6 byte(s) to " + w + "/n/new.txt", { w + "/n/new.txt" } },
        { "write_file", { { "path", f } }, "Write 0 byte(s) to " + f, { f } },
        { "apply_patch", { { "path", f }, { "old_string", "ab" }, { "new_string", "c" } }, "Replace 2 byte(s) with 1 byte(s) in " + f, { f } },
        { "move_path", { { "from", f }, { "to", w + "/g.txt" } }, "Move " + f + " → " + w + "/g.txt", { f, w + "/g.txt" } },
    };
    for (auto const& c : cases) {
        auto preview = native_fs_preview(c.tool, c.input);
        ASSERT_TRUE(preview) << c.tool << ": " << preview.error().message();
        EXPECT_EQ(preview->summary, c.summary);
        EXPECT_EQ(preview->paths, c.paths);
        EXPECT_FALSE(preview->command);
        EXPECT_FALSE(preview->cwd);
    }
    EXPECT_EQ(Workspace::error_of(native_fs_preview("move_path", Json { { "from", w + "/missing" }, { "to", w + "/x" } })),
        "Path does not exist: " + w + "/missing");
    EXPECT_EQ(Workspace::error_of(native_fs_preview("write_file", Json { { "path", w + "/.env" } })),
        "Path is a protected credential or policy file: " + w + "/.env");
    EXPECT_EQ(Workspace::error_of(native_fs_preview("write_file", Json { { "content", "x" } })),
        "Missing required string field 'path'");
}

TEST(NativeFsTools, RegisterInOrderWithTheirClasses)
{
    Workspace ws;
    agent::ToolRegistry registry;
    ASSERT_TRUE(register_native_fs_tools(registry));
    std::map<std::string, agent::ToolRisk> expected { { "list_directory", agent::ToolRisk::ReadOnly },
        { "search_files", agent::ToolRisk::ReadOnly }, { "write_file", agent::ToolRisk::Mutating },
        { "apply_patch", agent::ToolRisk::Mutating }, { "move_path", agent::ToolRisk::Mutating } };
    auto definitions = registry.definitions();
    ASSERT_EQ(definitions.size(), expected.size());
    for (auto const& [name, risk] : expected)
        EXPECT_EQ(registry.policy(name)->risk, risk) << name;
    // A preview refusal denies the call before any prompt.
    auto decision = registry.decide_with_targets("write_file", Json { { "path", (ws.w / "id_rsa").string() }, { "content", "k" } },
        "call", "session", "thread");
    auto const* denied = std::get_if<agent::tool_decision::Denied>(&decision.decision);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->reason, "Path is a protected credential or policy file: " + (ws.w / "id_rsa").string());
}
