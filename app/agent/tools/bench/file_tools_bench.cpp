// The file, git and project tools against the programs a user would run by
// hand, on the same trees in the same run: search_files against `grep -rF`,
// git_status against `git status --short --branch`; how soon a search stops
// at its entry limit and after a cancellation; list_projects over a wide tree.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tools/native_fs.h>
#include <palavo/agent/tools/repo.h>
#include <palavo/agent/tools/workspace.h>
#include <palavo/testing/testing.h>

// Handed to posix_spawnp, so that grep and git run with the HOME that Trees sets.
extern char** environ;

namespace {

using namespace palavo::agent::tools;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Contains a hyphen, which the filler text does not, so only the planted lines can match.
constexpr char const* query = "needle-7f3a";

// One temporary folder for the whole run: the workspace root, HOME and the
// data folder, with the trees the benchmarks share made on first use.
struct Trees {
    // The environment is changed here, before any tree is built, so the tools and the child
    // processes both see the temporary folders.
    Trees()
    {
        fs::create_directories(base / "w");
        fs::create_directories(base / "home" / ".palavo");
        ::setenv("HOME", (base / "home").c_str(), 1);
        ::setenv("PALAVO_DATA_DIR", (base / "home" / ".palavo").c_str(), 1);
        ::setenv("AGENT_WORKSPACE_ROOTS", (base / "w").c_str(), 1);
        ::unsetenv("PALAVO_ENV_PATH");
        // git commit needs a user name and email. HOME points at the temporary folder, so they
        // have to be supplied there.
        std::ofstream(base / "home" / ".gitconfig") << "[user]\n\tname = B\n\temail = b@example.com\n";
    }
    // 20,000 files of 10 KB (200 MB) in 200 folders; the query on one line of every 1,000th file.
    fs::path const& text_tree()
    {
        // An empty path means "not built yet". The later calls return at once, so benchmarks
        // sharing this tree pay for it once. The other trees work the same way.
        if (text.empty()) {
            text = base / "w" / "text";
            std::string line = "the quick brown fox jumps over the lazy dog 0123456789 abcdefghijklmnopqrstuv\n";
            std::string body;
            // The line is 78 bytes long, so 131 of them fit and the body is 10,218 bytes.
            while (body.size() + line.size() <= 10'240)
                body += line;
            for (int d = 0; d < 200; ++d) {
                auto dir = text / fmt::format("d{:03}", d);
                fs::create_directories(dir);
                for (int f = 0; f < 100; ++f) {
                    int n = d * 100 + f;
                    std::ofstream out(dir / fmt::format("f{:03}.txt", f), std::ios::binary);
                    // Twenty files match, from n = 0 to n = 19,000. The query and its newline
                    // replace 12 bytes of the body at offset 5,000, so a matching file is exactly
                    // as long as the others.
                    if (n % 1000 == 0)
                        out << body.substr(0, 5000) << query << "\n" << body.substr(5000 + std::string(query).size() + 1);
                    else
                        out << body;
                }
            }
        }
        return text;
    }

    // 100,001 empty files in one folder.
    fs::path const& wide_tree()
    {
        if (wide.empty()) {
            wide = base / "w" / "wide";
            fs::create_directories(wide);
            // Creating files relative to an open folder saves resolving the full path 100,001
            // times. Each file is closed at once, so descriptors do not pile up.
            int dir = ::open(wide.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // The inclusive bound makes the one file beyond 100,000, so the folder is larger than
            // the entry count the limit benchmark is named after.
            for (int i = 0; i <= 100'000; ++i)
                ::close(::openat(dir, fmt::format("{}", i).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            ::close(dir);
        }
        return wide;
    }

    // A committed repository of 10,000 files in 100 folders.
    fs::path const& repository()
    {
        if (repo.empty()) {
            repo = base / "w" / "repo";
            for (int d = 0; d < 100; ++d) {
                fs::create_directories(repo / fmt::format("d{:02}", d));
                for (int f = 0; f < 100; ++f)
                    std::ofstream(repo / fmt::format("d{:02}/f{:02}.txt", d, f)) << d << ' ' << f << '\n';
            }
            // Everything is committed, so both status benchmarks look at a clean tree. The shell
            // chain stops at the first failing step and its non-zero result aborts the program.
            auto script = fmt::format("cd '{}' && git init -q && git add -A && git commit -qm init", repo.string());
            if (std::system(script.c_str()) != 0)
                std::abort();
        }
        return repo;
    }

    // 5,000 folders: 50 groups of 99 folders, the first of each group a checkout.
    fs::path const& projects_tree()
    {
        if (projects.empty()) {
            projects = base / "w" / "projects";
            // 50 × 99 gives 4,950 folders, and the 50 group folders bring that to 5,000. The .git
            // folders come on top and are empty; the directory alone marks a checkout here.
            for (int g = 0; g < 50; ++g)
                for (int p = 0; p < 99; ++p) {
                    auto dir = projects / fmt::format("g{:02}", g) / fmt::format("p{:02}", p);
                    fs::create_directories(p == 0 ? dir / ".git" : dir);
                }
        }
        return projects;
    }

    // Must precede `base`, which is computed from it. The four tree paths start out empty, as the
    // lazy builders require.
    palavo::testing::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path text;
    fs::path wide;
    fs::path repo;
    fs::path projects;
};

Trees& trees()
{
    static Trees shared;
    return shared;
}

// Runs a program with output discarded; its exit status.
int run_quietly(std::vector<std::string> args, fs::path const& cwd = {})
{
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The working directory changes in the child only; the benchmark process stays where it is.
    if (!cwd.empty())
        ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // argv points into the strings of `args`. That vector is taken by value, so the pointers are
    // writable and stay valid until the spawn returns. The list must end with a null pointer.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Starts at -1 so that a program that could not be spawned counts as a failure. Otherwise this
    // is the raw wait status: 0 for a clean exit, but 256 for exit code 1, so callers compare it
    // with 0 only.
    int status = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        ::waitpid(pid, &status, 0);
    ::posix_spawn_file_actions_destroy(&actions);
    return status;
}

void BM_SearchFiles20000Files(benchmark::State& state)
{
    // The tree is built before the loop, which keeps its creation out of the measured time.
    auto const& dir = trees().text_tree();
    SearchControl control;
    control.spill_dir = trees().base / "spill";
    Json input { { "path", dir.string() }, { "query", query } };
    for (auto _ : state) {
        auto result = search_files(input, control);
        // Checking for the 20 planted matches keeps a search that ended early from passing as a
        // fast one.
        if (!result || Json::parse(*result)["count"] != 20)
            state.SkipWithError("unexpected search result");
    }
    // Uses the nominal 10,240 bytes per file, or 204,800,000 per iteration. The grep benchmark
    // uses the same figure, so the two throughputs can be compared directly.
    state.SetBytesProcessed(state.iterations() * 200 * 100 * 10'240);
}
BENCHMARK(BM_SearchFiles20000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepRF20000Files(benchmark::State& state)
{
    auto const& dir = trees().text_tree();
    // grep exits with 0 only when it found a match, so this check covers more than a failed start.
    // The time includes starting the process.
    for (auto _ : state)
        if (run_quietly({ "grep", "-rF", query, dir.string() }) != 0)
            state.SkipWithError("grep failed");
    state.SetBytesProcessed(state.iterations() * 200 * 100 * 10'240);
}
BENCHMARK(BM_GrepRF20000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchStopsAt100000Entries(benchmark::State& state)
{
    auto const& dir = trees().wide_tree();
    Json input { { "path", dir.string() }, { "query", query } };
    SearchControl control;
    control.spill_dir = trees().base / "spill";
    for (auto _ : state) {
        auto result = search_files(input, control);
        // Reaching the limit is the expected result here; a search that ends for another reason is
        // reported as an error.
        if (!result || Json::parse(*result)["stopped"] != "entry_limit")
            state.SkipWithError("did not stop at the entry limit");
    }
}
BENCHMARK(BM_SearchStopsAt100000Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

// From raising the flag to the walk's return, with the walk busy in a big tree.
void BM_SearchCancelToReturn(benchmark::State& state)
{
    auto const& dir = trees().text_tree();
    Json input { { "path", dir.string() }, { "query", query } };
    for (auto _ : state) {
        // The flag, the promise and the counter are all single-use, so each iteration makes its
        // own set.
        SearchControl control;
        control.spill_dir = trees().base / "spill";
        control.cancelled = std::make_shared<std::atomic<bool>>(false);
        std::promise<void> started;
        std::atomic<int> readings { 0 };
        control.now = [&] {
            // fetch_add returns the old value, so exactly one reading, the 201st, fulfils the
            // promise; a second set_value would throw. The search must read the clock at least
            // that often, or the wait below never ends.
            if (readings.fetch_add(1) == 200)
                started.set_value();
            return std::chrono::steady_clock::now();
        };
        std::chrono::steady_clock::time_point raised;
        std::thread walker([&] { (void)search_files(input, control); });
        started.get_future().wait();
        // Taken before the flag is stored, so the measured time covers the whole path from raising
        // it to the end of join().
        raised = std::chrono::steady_clock::now();
        control.cancelled->store(true);
        walker.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - raised).count());
    }
}
// Manual time counts only what SetIterationTime reports. The walk up to the 201st clock reading
// and the setup are left out.
BENCHMARK(BM_SearchCancelToReturn)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_GitStatusTool10000Files(benchmark::State& state)
{
    // The repository is created and committed before timing starts, and the direct git benchmark
    // reuses the same one.
    auto const& repo = trees().repository();
    GitOptions options;
    options.spill_dir = trees().base / "spill";
    Json input { { "cwd", repo.string() } };
    for (auto _ : state)
        if (!git_status(input, options))
            state.SkipWithError("git_status failed");
}
BENCHMARK(BM_GitStatusTool10000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusDirect10000Files(benchmark::State& state)
{
    auto const& repo = trees().repository();
    // Each iteration starts a git process of its own, and its start-up is part of the measured
    // time.
    for (auto _ : state)
        if (run_quietly({ "git", "status", "--short", "--branch" }, repo) != 0)
            state.SkipWithError("git status failed");
}
BENCHMARK(BM_GitStatusDirect10000Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListProjects5000Folders(benchmark::State& state)
{
    auto const& dir = trees().projects_tree();
    for (auto _ : state) {
        // The projects folder is passed as the only root, so the other trees under the workspace
        // are not part of the listing.
        auto payload = list_projects_payload({ dir });
        benchmark::DoNotOptimize(payload);
    }
}
BENCHMARK(BM_ListProjects5000Folders)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
