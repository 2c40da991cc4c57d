// A Silero session touches nothing outside the process: no telemetry files in
// HOME or TMPDIR, no resolver, no socket to another host.
#include <palavo/base/exec_pointers.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace palavo::vad {
namespace {

namespace fs = std::filesystem;

struct Run {
    int status { -1 };
    pid_t pid { 0 };
};

enum class Tracing { None, Ptrace };

// Runs argv with exactly HOME, TMPDIR, PATH and the sanitizer options. The leak
// checker cannot run under ptrace (it stops the process to scan it), so a
// traced run switches it off; an address build still checks everything else.
Run run(std::vector<std::string> argv, fs::path const& home, fs::path const& tmp, Tracing tracing = Tracing::None)
{
    std::vector<std::string> environment { "HOME=" + home.string(), "TMPDIR=" + tmp.string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin" };
    for (char const* name : { "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS" }) {
        std::string value = std::getenv(name) ? std::getenv(name) : "";
        if (tracing == Tracing::Ptrace && std::string_view(name) == "ASAN_OPTIONS")
            value += value.empty() ? "detect_leaks=0" : ":detect_leaks=0";
        if (!value.empty())
            environment.push_back(fmt::format("{}={}", name, value));
    }
    auto args = exec_pointers(argv);
    auto env = exec_pointers(environment);
    Run out;
    if (::posix_spawn(&out.pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0)
        return out;
    while (::waitpid(out.pid, &out.status, 0) < 0 && errno == EINTR) { }
    return out;
}

bool exited_cleanly(Run const& run) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0; }

std::vector<std::string> entries(fs::path const& folder)
{
    std::vector<std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(entry.path(), folder).string());
    return out;
}

// ONNX Runtime's telemetry names its debug log after the process and may put
// it in /tmp whatever TMPDIR says. Another process that once had the same pid
// may have left one there, so only a log that is new or changed since the run
// began counts against it.
struct DebugLogs {
    struct Seen {
        fs::file_time_type written;
        std::uintmax_t size;
        bool operator==(Seen const&) const = default;
    };
    std::map<std::string, Seen> seen;

    static DebugLogs now()
    {
        DebugLogs out;
        std::error_code error;
        for (fs::directory_iterator it("/tmp", error), end; !error && it != end; it.increment(error)) {
            auto const name = it->path().filename().string();
            if (!name.starts_with("mat-debug-"))
                continue;
            std::error_code stat_error;
            auto const written = fs::last_write_time(it->path(), stat_error);
            auto const size = fs::file_size(it->path(), stat_error);
            if (!stat_error)
                out.seen.emplace(name, Seen { written, size });
        }
        return out;
    }
};

struct Sandbox {
    testing::TempDir root;
    fs::path home = root / "home";
    fs::path tmp = root / "tmp";
    DebugLogs before = DebugLogs::now();
    Sandbox()
    {
        fs::create_directories(home);
        fs::create_directories(tmp);
    }
    void expect_untouched(Run const& run) const
    {
        EXPECT_EQ(entries(home), std::vector<std::string> {});
        EXPECT_EQ(entries(tmp), std::vector<std::string> {});
        auto const name = fmt::format("mat-debug-{}.log", run.pid);
        auto const after = DebugLogs::now();
        auto const now = after.seen.find(name);
        if (now != after.seen.end()) {
            auto const earlier = before.seen.find(name);
            EXPECT_TRUE(earlier != before.seen.end() && earlier->second == now->second) << "/tmp/" << name << " was written by the run";
        }
    }
};

TEST(SileroPrivacy, ASessionLeavesNoFileInHomeOrTmp)
{
    Sandbox sandbox;
    auto probe = run({ PALAVO_SILERO_PROBE }, sandbox.home, sandbox.tmp);
    ASSERT_TRUE(exited_cleanly(probe)) << probe.status;
    sandbox.expect_untouched(probe);
}

TEST(SileroPrivacy, ASessionOpensNoSocketAndAsksNoResolver)
{
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    Sandbox sandbox;
    auto const trace = sandbox.root / "trace.txt";
    auto traced = run({ "/usr/bin/strace", "-f", "-qq", "-e", "trace=network,file", "-o", trace.string(), PALAVO_SILERO_PROBE },
        sandbox.home, sandbox.tmp, Tracing::Ptrace);
    if (!fs::exists(trace))
        GTEST_SKIP() << "strace cannot trace here";
    ASSERT_TRUE(exited_cleanly(traced)) << testing::read_file(trace);
    auto const calls = testing::read_file(trace);
    for (std::string_view needle : { "AF_INET", "connect(", "resolv.conf", "nsswitch.conf", "/etc/hosts", "Microsoft", "mat-debug" })
        EXPECT_EQ(calls.find(needle), std::string::npos) << needle;
    sandbox.expect_untouched(traced);
}

TEST(SileroPrivacy, ASessionRunsWithoutANetwork)
{
    Sandbox sandbox;
    if (!exited_cleanly(run({ "/usr/bin/unshare", "-n", "/bin/true" }, sandbox.home, sandbox.tmp)))
        GTEST_SKIP() << "unshare -n is not permitted here";
    auto probe = run({ "/usr/bin/unshare", "-n", PALAVO_SILERO_PROBE }, sandbox.home, sandbox.tmp);
    ASSERT_TRUE(exited_cleanly(probe)) << probe.status;
    sandbox.expect_untouched(probe);
}

} // namespace
} // namespace palavo::vad
