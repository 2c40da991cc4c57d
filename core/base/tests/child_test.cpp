// Children get what they are handed and nothing else: descriptors and
// environment variables.
#include <palavo/base/child.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

namespace palavo {
namespace {

// Hands pipe ends to a real sleep process as descriptors 1 and 3, then reads /proc to see what it
// holds. The parent's own pipe ends and the stray copy must not show up there.
TEST(ChildFileActions, AChildGetsItsHandedOverDescriptorsAndNoOther)
{
    int out[2], side[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(side, O_CLOEXEC), 0);
    // A descriptor some library opened without close-on-exec, high up.
    int stray = ::fcntl(side[1], F_DUPFD, 40);
    // F_DUPFD takes the lowest free number from 40 up and leaves close-on-exec off, so without
    // help the copy would reach the child.
    ASSERT_GE(stray, 40);

    pid_t pid = -1;
    {
        ChildFileActions actions({ { out[1], 1 }, { side[1], 3 } });
        ASSERT_EQ(actions.handover_error(), nullptr);
        ChildSpawnAttributes attributes;
        char const* argv[] = { "/bin/sleep", "60", nullptr };
        char const* envp[] = { nullptr };
        // The spawn returns once the program runs: its descriptors are final.
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", actions.get(), attributes.get(), const_cast<char**>(argv), const_cast<char**>(envp)), 0);
    }
    // The program's loader opens its libraries at the first free number
    // (4 here) before the program sleeps: list once it sleeps and the list
    // holds still.
    auto listing = [&] {
        std::set<int> fds;
        for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid)))
            fds.insert(std::stoi(entry.path().filename().string()));
        return fds;
    };
    auto sleeping = [&] {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string line;
        std::getline(stat, line);
        // The state letter follows the program's name, which stands in parentheses and may itself
        // hold spaces or a parenthesis; hence the search for the last one.
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    };
    std::set<int> open = listing();
    // Waits up to 500 rounds of 20 ms, about ten seconds, for two equal listings with the program
    // asleep. If that never comes, the last listing is judged.
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto again = listing();
        if (again == open && sleeping())
            break;
        open = std::move(again);
    }
    std::set<int> pipes;
    for (int fd : { 1, 3 }) {
        // Numbers alone don't prove which pipe sits behind them. Following the /proc link gives
        // the inode, which must match that of the pipe handed over.
        struct stat child_end {}, ours {};
        ASSERT_EQ(::stat(fmt::format("/proc/{}/fd/{}", pid, fd).c_str(), &child_end), 0);
        ASSERT_EQ(::fstat(fd == 1 ? out[1] : side[1], &ours), 0);
        EXPECT_EQ(child_end.st_ino, ours.st_ino) << fd;
    }
    ::kill(pid, SIGKILL);
    reap_child(pid);
    // 0 and 2 are open although nobody handed them over; the standard three are there in any case.
    EXPECT_EQ(open, (std::set<int> { 0, 1, 2, 3 }));
    for (int fd : { out[0], out[1], side[0], side[1], stray })
        ::close(fd);
}

// The child must start in the directory behind the descriptor, yet hold no descriptor for it once
// it runs.
TEST(ChildFileActions, AWorkingDirectoryDescriptorIsEnteredAndNotKept)
{
    int dir = ::open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    pid_t pid = -1;
    {
        ChildFileActions actions({}, dir);
        ASSERT_EQ(actions.handover_error(), nullptr);
        ChildSpawnAttributes attributes;
        char const* argv[] = { "/bin/sleep", "60", nullptr };
        char const* envp[] = { nullptr };
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", actions.get(), attributes.get(), const_cast<char**>(argv), const_cast<char**>(envp)), 0);
    }
    // Read before the kill, as the link can't be followed once the process has ended.
    auto cwd = std::filesystem::read_symlink(fmt::format("/proc/{}/cwd", pid));
    // Sleep may hold a start-up file of its own for a moment; the directory would stay.
    bool directory_kept = true;
    // Up to 600 looks, 5 ms apart; the first one without the directory ends the loop. Only a
    // descriptor that stays through all of them fails the test.
    for (int attempt = 0; attempt < 600 && directory_kept; ++attempt) {
        if (attempt > 0)
            ::usleep(5000);
        directory_kept = false;
        // A descriptor may close between the listing and the reading of its link. With an error
        // code that gives an empty path, which doesn't equal /usr, instead of an exception.
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ignored))
            directory_kept = directory_kept || std::filesystem::read_symlink(entry.path(), ignored) == "/usr";
    }
    ::kill(pid, SIGKILL);
    reap_child(pid);
    ::close(dir);
    EXPECT_EQ(cwd, "/usr");
    EXPECT_FALSE(directory_kept);
}

TEST(ChildFileActions, HandoversThatWouldLeaveOrLoseADescriptorAreRefused)
{
    struct Case {
        std::vector<ChildHandover> handovers;
        char const* error;
    };
    // In order: two sources for one number, a gap at 3 below the 4 handed over, a negative target,
    // and a source that isn't open. A gap at 2 is no error, as the first test hands over 1 and 3
    // alone.
    Case const cases[] = {
        { { { 0, 3 }, { 1, 3 } }, "descriptor 3 handed over twice" },
        { { { 0, 4 } }, "descriptor 3 left open below a handed-over one" },
        { { { 0, -1 } }, "hand descriptor 0 to -1: no such descriptor" },
        { { { 100000, 3 } }, "copy descriptor 100000 for a child" },
    };
    for (auto const& c : cases) {
        ChildFileActions actions(c.handovers);
        ASSERT_NE(actions.handover_error(), nullptr) << c.error;
        EXPECT_NE(actions.handover_error()->message().find(c.error), std::string::npos) << actions.handover_error()->message();
    }
}

// The program under a reaper: `script` for /bin/sh, standard output to `out`.
Result<pid_t> spawn_tree(std::string const& script, int out = -1)
{
    std::vector<ChildHandover> handovers;
    if (out >= 0)
        handovers.push_back({ out, 1 });
    // What comes back is the reaper's pid, not the program's. With out at -1 nothing is handed
    // over.
    ChildFileActions actions(handovers);
    ChildSpawnAttributes attributes(ProcessGroup::own);
    // argv and envp want writable characters, so the strings are locals that live until the call
    // returns. PATH lets the script find commands such as setsid and sleep.
    std::string sh = "/bin/sh", dash_c = "-c", text = script;
    char* argv[] = { sh.data(), dash_c.data(), text.data(), nullptr };
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = { path.data(), nullptr };
    return spawn_child_tree("/bin/sh", actions.get(), attributes.get(), argv, envp);
}

// The watch stays quiet while the child runs, even after it has closed its
// streams, and turns readable at its exit, before anyone reaps it.
TEST(ChildExitWatch, ReadableAtTheExitNotBefore)
{
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must close its own write end: while any copy is open, its read never sees the end
    // of the pipe and it would never exit.
    if (pid == 0) {
        ::close(hold[1]);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        char byte;
        // Runs until the parent lets go of the pipe.
        (void)!::read(hold[0], &byte, 1);
        ::_exit(7);
    }
    ::close(hold[0]);
    auto const watch = watch_child_exit(pid);
    ASSERT_TRUE(watch.valid());
    pollfd running { watch.get(), POLLIN, 0 };
    // A timeout of 0 asks for the state now: the child is still blocked on the pipe, so nothing
    // may be readable.
    EXPECT_EQ(::poll(&running, 1, 0), 0);
    ::close(hold[1]);
    pollfd ended { watch.get(), POLLIN, 0 };
    // Waits without limit for the exit. Nobody has reaped the child yet, so its status is still
    // there to collect below.
    ASSERT_EQ(::poll(&ended, 1, -1), 1);
    EXPECT_TRUE(ended.revents & POLLIN);
    auto status = try_reap_child(pid, "watched child");
    // Two layers to check: whether the call succeeded, then whether it brought a status.
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE(WIFEXITED(**status));
    EXPECT_EQ(WEXITSTATUS(**status), 7);
    // The watch itself must not leak into programs started later.
    EXPECT_EQ(::fcntl(watch.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(ChildTree, TheReaperEndsAsTheProgramDid)
{
    // value is an exit code or a signal number, depending on exited. In the scripts $$ is the
    // shell's own pid, so the signal hits the program and the reaper has to end by the same one.
    struct Case {
        std::string script;
        bool exited;
        int value;
    } const cases[] = {
        { "exit 0", true, 0 },
        { "exit 3", true, 3 },
        { "kill -9 $$", false, SIGKILL },
        { "kill -15 $$", false, SIGTERM },
    };
    for (auto const& c : cases) {
        auto reaper = spawn_tree(c.script);
        ASSERT_TRUE(reaper) << reaper.error().to_string();
        int status = reap_child(*reaper);
        EXPECT_EQ(WIFEXITED(status), c.exited) << c.script;
        EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.value) << c.script;
    }
    // The temporaries live until the end of the full expression, so the pointers taken from them
    // hold throughout the call. A program that can't be started must come back as an error from
    // the spawn itself, not as a reaper that fails later.
    auto missing = spawn_child_tree("/no/such/program", ChildFileActions().get(), ChildSpawnAttributes().get(),
        std::array<char*, 1> { nullptr }.data(), std::array<char*, 1> { nullptr }.data());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST(ChildTree, NothingBelowTheProgramOutlivesIt)
{
    // A grandchild in a session of its own reports its pid through the
    // program, which then ends (or, told to wait, is killed with its tree).
    for (bool wait : { false, true }) {
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // setsid puts the inner shell in a new session and process group, so signalling the
        // program's group wouldn't reach it. It prints its pid, and exec keeps that pid for the
        // sleep. With wait set, the program then sleeps too instead of ending.
        auto reaper = spawn_tree(std::string("setsid -f /bin/sh -c 'echo $$; exec sleep 300 >/dev/null' | { read pid; echo $pid; }")
                + (wait ? "; exec sleep 300" : ""),
            out[1]);
        ::close(out[1]);
        ASSERT_TRUE(reaper) << reaper.error().to_string();
        char text[32] = {};
        std::size_t have = 0;
        // Reads byte by byte up to the newline and keeps the last byte of the zeroed buffer as
        // terminator. With the parent's write end closed above, a program that dies early ends the
        // loop instead of blocking it.
        while (have < sizeof text - 1) {
            auto got = ::read(out[0], text + have, 1);
            if (got <= 0 || text[have] == '\n')
                break;
            have += std::size_t(got);
        }
        ::close(out[0]);
        auto grandchild = pid_t(std::atoi(text));
        ASSERT_GT(grandchild, 0);
        if (wait)
            kill_child_tree(*reaper);
        int status = reap_child(*reaper);
        // Left alone the program exits normally; with wait the kill must show as a signal.
        EXPECT_EQ(WIFSIGNALED(status), wait);
        // Signal 0 only asks whether the pid exists. A zombie still counts as existing, so the
        // grandchild must be reaped as well as killed by the time the reaper has ended.
        EXPECT_NE(::kill(grandchild, 0), 0) << "the setsid grandchild outlived the program";
    }
}

TEST(MinimalChildEnvironment, OurHelpersGetOurSettingsButNoSecret)
{
    struct Case {
        char const* name;
        bool desktop;
        bool helper;
    };
    // The PALAVO_ prefix alone isn't enough for a helper: the bare prefix is refused, and so are
    // prefixed names ending in TOKEN or API_KEY. TMPDIR and ASAN_OPTIONS pass to helpers but not
    // to desktop programs.
    Case const cases[] = {
        { "PATH", true, true },
        { "DISPLAY", true, true },
        { "PALAVO_POCKETSPHINX_MODEL_DIR", false, true },
        { "PALAVO_", false, false },
        { "TMPDIR", false, true },
        { "ASAN_OPTIONS", false, true },
        { "PALAVO_STT_SIDECAR_TOKEN", false, false },
        { "PALAVO_API_KEY", false, false },
        { "OPENAI_API_KEY", false, false },
        { "LLM_XAI_ACCOUNT_TOKENS", false, false },
        { "HF_TOKEN", false, false },
        { "PULSE_SERVER", false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(passes_to_child(c.name, ChildReach::desktop), c.desktop) << c.name;
        EXPECT_EQ(passes_to_child(c.name, ChildReach::palavo_helper), c.helper) << c.name;
    }
}

TEST(MinimalChildEnvironment, SetReplacesAnInheritedValue)
{
    ::setenv("PALAVO_CHILD_TEST_SWITCH", "0", 1);
    // Built while the variable is set to 0, so there is an inherited entry to replace. Appending
    // instead would leave both =0 and =1 in the list.
    MinimalChildEnvironment environment(ChildReach::palavo_helper);
    environment.set("PALAVO_CHILD_TEST_SWITCH", "1");
    ::unsetenv("PALAVO_CHILD_TEST_SWITCH");
    std::vector<std::string> seen;
    for (auto const& entry : environment.entries()) {
        if (entry.starts_with("PALAVO_CHILD_TEST_SWITCH"))
            seen.push_back(entry);
    }
    EXPECT_EQ(seen, std::vector<std::string> { "PALAVO_CHILD_TEST_SWITCH=1" });
    std::size_t count = 0;
    // The pointer array must end in null, as exec expects, and hold one pointer for each entry.
    for (char* const* p = environment.get(); *p; ++p)
        ++count;
    EXPECT_EQ(count, environment.entries().size());
}

} // namespace
} // namespace palavo
