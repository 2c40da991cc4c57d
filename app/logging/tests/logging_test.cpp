/*
 * Checks the logging set-up from the outside, by running a probe program in a throwaway home
 * folder and examining its exit status, standard error and log file. A separate process is needed
 * because the set-up runs once per process and several cases end in a crash. The rotation and
 * file-type tests need no probe and call rotating_log_file directly on a temporary folder.
 */
#include <palavo/logging/logging.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <vector>

using palavo::testing::run_process;
using palavo::testing::TempDir;

namespace {

// Each instance has its own home, so no log file carries over from one case to the next.
struct Probe {
    TempDir home;
    std::filesystem::path log_path() const { return home.path() / ".palavo/data.noindex/logs/palavo.log"; }

    // Variables that steer the set-up and that the caller did not give are passed as bare names
    // without "=", so that the outcome depends on the test's own list.
    palavo::testing::ProcessResult run(std::string const& mode, std::vector<std::string> env = {}) const
    {
        env.push_back("HOME=" + home.path().string());
        for (auto name : { "PALAVO_DATA_DIR", "SPDLOG_LEVEL", "LOG_LEVEL", "XCTestBundlePath", "PALAVO_AGENT_BRIDGE_HOME" }) {
            bool set = false;
            // Including "=" in the prefix makes the whole name match, not just its beginning.
            for (auto const& e : env)
                set |= e.starts_with(std::string(name) + "=");
            if (!set)
                env.push_back(name);
        }
        return run_process({ PALAVO_LOGGING_PROBE, mode }, {}, env);
    }
};

} // namespace

TEST(Logging, WritesStderrAndPrivateLogFileAtInfoByDefault)
{
    Probe probe;
    auto result = probe.run("log");
    EXPECT_EQ(result.status, 0);
    auto file = palavo::testing::read_file(probe.log_path());
    EXPECT_NE(file.find("palavo::probe: info line k=v"), std::string::npos) << file;
    // The probe also asks for "trace" in a second set-up call, so a missing debug line shows that
    // the later call changed nothing.
    EXPECT_EQ(file.find("debug line"), std::string::npos);
    EXPECT_EQ(file.find("\033["), std::string::npos) << "no colours in the file";
    EXPECT_NE(result.err.find("\033["), std::string::npos) << "stderr is coloured";
    struct stat st {};
    ASSERT_EQ(::stat(probe.log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logging, FilterComesFromTheEnvironment)
{
    // The rows show, in order: LOG_LEVEL is lower-cased; nonsense falls back to "info", which
    // hides debug; SPDLOG_LEVEL beats LOG_LEVEL, and its entry for palavo::probe beats its general
    // "warn"; and a "warn" for the probe's target hides the line although LOG_LEVEL says debug.
    struct Case {
        std::vector<std::string> env;
        bool debug_shown;
    } cases[] = {
        { { "LOG_LEVEL=DEBUG" }, true },
        { { "LOG_LEVEL=nonsense" }, false },
        { { "SPDLOG_LEVEL=warn,palavo::probe=debug", "LOG_LEVEL=error" }, true },
        { { "SPDLOG_LEVEL=palavo::probe=warn", "LOG_LEVEL=debug" }, false },
    };
    for (auto const& c : cases) {
        Probe probe;
        auto result = probe.run("log", c.env);
        EXPECT_EQ(result.err.find("debug line") != std::string::npos, c.debug_shown) << c.env[0] << "\n" << result.err;
    }
}

TEST(Logging, TestProcessWritesNoLogFile)
{
    Probe probe;
    // Only the presence of the variable counts; nothing has to exist at /x.
    auto result = probe.run("log", { "XCTestBundlePath=/x" });
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(std::filesystem::exists(probe.log_path()));
    EXPECT_NE(result.err.find("info line"), std::string::npos);
}

TEST(Logging, MigratesOldLogsBeforeOpeningTheFile)
{
    Probe probe;
    std::filesystem::create_directories(probe.home.path() / ".palavo/logs");
    palavo::testing::write_file(probe.home.path() / ".palavo/logs/palavo.log", "old line\n");
    auto result = probe.run("log");
    auto file = palavo::testing::read_file(probe.log_path());
    // Finding the old line at position 0 shows that the moved file was appended to and not
    // truncated. The message checked next can only be in the file if the move was reported after
    // the writers were installed.
    EXPECT_EQ(file.rfind("old line\n", 0), 0u);
    EXPECT_NE(file.find("moved high-churn data into data.noindex"), std::string::npos) << file;
}

// A panic in a worker thread and a panic call: each leaves its report in the log file.
TEST(Logging, PanicsLeaveTheirReportInTheLogFile)
{
    struct Case {
        char const* command;
        std::vector<char const*> reported;
    };
    // The first case goes through std::terminate and the second through the panic reporter, which
    // also knows the source location. "  0: " is the first frame, its number padded to three
    // columns.
    std::vector<Case> const cases {
        { "throw-in-thread", { "PANIC: worker exploded\nbacktrace:\n", "thread=hold-badge-flash", "  0: " } },
        { "panic", { "PANIC: invariant broken", "location=", "logging_probe.cpp:" } },
    };
    for (auto const& c : cases) {
        Probe probe;
        auto result = probe.run(c.command);
        EXPECT_NE(result.status, 0) << c.command;
        auto file = palavo::testing::read_file(probe.log_path());
        for (auto const* text : c.reported)
            EXPECT_NE(file.find(text), std::string::npos) << c.command << ": " << text << "\n" << file;
    }
}

TEST(Logging, FatalSignalWritesAFixedReportWithoutAllocatingAndDiesOfTheSignal)
{
    Probe probe;
    auto result = probe.run("fatal-signal");
    // Death by SIGSEGV gives 139. The probe exits with 77 if the handler allocates and returns 3
    // if the signal does not end it, so either would fail here.
    EXPECT_EQ(result.status, 128 + SIGSEGV) << result.err;
    auto file = palavo::testing::read_file(probe.log_path());
    // The handler writes the same report to both descriptors, so both texts must pass. Searching
    // from `report` onwards keeps earlier log lines from satisfying the frame checks.
    for (auto const* text : { &result.err, &file }) {
        auto report = text->find("PANIC: fatal signal SIGSEGV (segmentation fault)\nbacktrace:\n");
        ASSERT_NE(report, std::string::npos) << *text;
        // backtrace_symbols_fd lines name the binary and an address.
        EXPECT_NE(text->find("palavo_logging_probe", report), std::string::npos) << *text;
        EXPECT_NE(text->find("[0x", report), std::string::npos) << *text;
    }
    EXPECT_NE(file.find("palavo::probe: before the signal"), std::string::npos);
}

TEST(Logging, TheLogFileRotatesAtItsBound)
{
    TempDir folder;
    auto const path = folder.path() / "palavo.log";
    auto writer = palavo::logging::rotating_log_file(path, 4096);
    ASSERT_TRUE(writer);
    // Two writers on one file, as two processes are: each follows the other's rotation.
    auto other = palavo::logging::rotating_log_file(path, 4096);
    ASSERT_TRUE(other);
    std::string const filler(90, 'x');
    // Each line is 101 bytes with its newline, so 1000 of them pass the bound more than twenty
    // times. Sending every third line to `other` makes both writers meet files that the other one
    // has renamed.
    for (int i = 0; i < 1000; ++i) {
        auto line = fmt::format("line {:04} {}", i, filler);
        (i % 3 == 0 ? other : writer)->write(palavo::log::Level::info, line, 0, 0);
    }
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Each rotation replaces the previous ".1", so no further files pile up.
    EXPECT_EQ(names, (std::vector<std::string> { "palavo.log", "palavo.log.1" }));
    // Each file stays within the bound and a line or two past it.
    EXPECT_LE(std::filesystem::file_size(path), 4096u + 2 * 101u);
    // The 41st line brings a file to 4141 bytes and causes the rename. The other writer may add
    // one more line before it follows, which makes 4242, within the 4298 allowed.
    EXPECT_LE(std::filesystem::file_size(folder.path() / "palavo.log.1"), 4096u + 2 * 101u);
    auto const current = palavo::testing::read_file(path);
    EXPECT_NE(current.find(fmt::format("line 0999 {}\n", filler)), std::string::npos);
    EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Logging, TheLogFileIsNeverASymlinkNorAFifo)
{
    TempDir folder;
    auto const target = folder.path() / "elsewhere";
    std::filesystem::create_symlink(target, folder.path() / "linked.log");
    EXPECT_FALSE(palavo::logging::rotating_log_file(folder.path() / "linked.log", 4096));
    // The link dangles, so following it with O_CREAT would have created the target.
    EXPECT_FALSE(std::filesystem::exists(target));
    // Nobody reads this FIFO, so a blocking open for writing would hang the test instead of
    // failing.
    ASSERT_EQ(::mkfifo((folder.path() / "fifo.log").c_str(), 0600), 0);
    EXPECT_FALSE(palavo::logging::rotating_log_file(folder.path() / "fifo.log", 4096));
}
