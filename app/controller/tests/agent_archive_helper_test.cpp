// The agent archive helper, run as shell-script fixtures.
#include "take_harness.h"

#include <palavo/agent_channel/channels.h>
#include <palavo/controller/agent_archive_helper.h>

#include <gmock/gmock.h>

#include <csignal>
#include <sys/stat.h>

namespace palavo::controller {
namespace {

using namespace harness;

// Drives the agent archive call against small shell scripts written into the test's temporary
// directory. helper() writes a script that first leaves a mark, so a refused request can be shown
// to have started nothing, and receipt() builds the JSON that matches the default request.
// HelperOutcomes calls archive_agent_with_helper() directly; the other tests go through
// archive_agent_channel() on the fixture's runtime, which adds the controller's channel table and
// start lock. Tests change `request` and `limits` first, since archive() reads both at the moment
// of the call.
class AgentArchiveTest : public TakeStartTest {
protected:
    AgentArchiveTest()
    {
        // These values appear again as literals in receipt(); changing one here alone makes the
        // matching receipt a mismatch.
        request.channel = 3;
        request.provider = "codex";
        request.provider_session_id = "sess-42";
        request.lease_id = "lease-7";
        request.bus = dir.path() / "bus" / "agent.jsonl";
        request.bridge_home = dir.path() / "bridge";
        request.executable = helper("exit 0");
    }

    // A helper script with `body` after the shebang; it leaves a mark when it runs.
    fs::path helper(std::string const& body, std::string const& name = "helper.sh")
    {
        // A second call with the same name overwrites the earlier script, so scripts that must
        // exist side by side need names of their own.
        auto const path = dir.path() / name;
        // The mark is written ahead of `body`, so even a body that exits at once counts as having
        // run. `body` is a format argument, so braces inside it stay as they are.
        palavo::testing::write_file(path, fmt::format("#!/bin/sh\necho ran >> '{}'\n{}\n", ran_mark().string(), body));
        // Replacing the mode gives 0700: executable, and writable by the owner alone. The refusal
        // cases start from this accepted state and spoil one property each.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        return path;
    }
    fs::path ran_mark() const { return dir.path() / "ran"; }
    bool helper_ran() const { return fs::exists(ran_mark()); }

    // `released` goes in unquoted and so becomes a JSON boolean, while `lease` is quoted. The
    // channel is the string "3" although the request holds a number. The bus path is inserted
    // without JSON escaping, so it must contain no quote or backslash.
    std::string receipt(std::string_view released = "true", std::string_view lease = "lease-7") const
    {
        return fmt::format(R"({{"schema":"palavo.agent-archive.v1","released":{},"provider":"codex","provider_session_id":"sess-42","lease_id":"{}","bus":"{}","channel":"3","archived_at":"now"}})",
            released, lease, request.bus.string());
    }
    // The script line printing `text` on standard output.
    static std::string print(std::string const& text) { return fmt::format("printf '%s' '{}'", text); }

    // By default no digit counts as open. Passing {} instead hands over an empty function, which
    // leaves the answer to the controller's own table.
    Result<std::string> archive(AgentArchiveRequest r, std::function<bool(std::uint8_t)> open = [](std::uint8_t) { return false; })
    {
        // Builds only when the test has not done so, which lets a test prepare the controller's
        // state before the call.
        if (!controller)
            build(deps(false));
        auto done = runtime_owner->handle().block_on(archive_agent_channel(controller, std::move(r), AgentArchiveDeps { std::move(open), limits }));
        if (!done || !*done)
            return err("archive did not finish");
        return std::move(**done);
    }

    AgentArchiveRequest request;
    // Generous: a helper started on a loaded machine takes its time. The hang
    // case sets its own.
    AgentArchiveLimits limits { .deadline = 20s };
};

TEST_F(AgentArchiveTest, HelperOutcomes)
{
    struct Case {
        char const* name;
        std::string body;
        std::optional<std::string> error; // none: the receipt is returned
    };
    // Backslashes are doubled so that the shell's printf sees \n. In the bus-protocol case the
    // "starting" line, both "pl-bus: " prefixes and the trailing blanks must go, leaving "lease
    // busy". The 1 MiB on standard error is more than a pipe holds by default, so the helper
    // reaches its receipt only if that stream is drained meanwhile. The 71680 spaces (70 * 1024)
    // are legal JSON whitespace, so that refusal has to come from the size and not from parsing.
    std::vector<Case> const cases {
        { "a matching receipt", print(receipt()), std::nullopt },
        { "not released", print(receipt("false")), "agent archive receipt does not match the frozen owner" },
        { "another lease", print(receipt("true", "lease-8")), "agent archive receipt does not match the frozen owner" },
        { "a bus-protocol failure", "printf 'starting\\npl-bus: pl-bus: lease busy  \\n\\n' >&2; exit 1", "agent archive helper failed: lease busy" },
        { "a silent failure", "exit 3", "agent archive helper failed: exit status: 3" },
        { "no output", "exit 0", "agent archive helper returned no receipt" },
        { "1 MiB of diagnostics, then a receipt", "head -c 1048576 /dev/zero | tr '\\0' x >&2; " + print(receipt()), std::nullopt },
        { "70 KiB on standard output", "head -c 71680 /dev/zero | tr '\\0' ' '; " + print(receipt()), "agent archive receipt exceeds its size limit" },
        { "text that is not JSON", print("archived"), "" },
    };
    for (auto const& c : cases) {
        auto r = request;
        // Each round rewrites the same helper.sh, so the cases have to run one after another.
        r.executable = helper(c.body);
        auto got = archive_agent_with_helper(r, AgentArchiveLimits { .deadline = 20s });
        if (!c.error) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
            EXPECT_EQ(*got, receipt()) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            // An empty expected text asks for a failure without fixing its wording.
            if (!c.error->empty()) {
                EXPECT_EQ(got.error().to_string(), *c.error) << c.name;
            }
        }
    }
}

TEST_F(AgentArchiveTest, TheHelperGetsItsArgumentsAndNothingElse)
{
    auto const args = dir.path() / "args";
    auto const env = dir.path() / "env";
    // Set in this process, which is the helper's parent, so an environment passed on unfiltered
    // would carry it into the `env` file.
    ScopedEnv secret { "PALAVO_TEST_API_TOKEN", "sk-secret" };
    // Standard input is empty: reading it must not wait. Its output pipes
    // block as pipes do (a non-blocking one would fail a helper's large write).
    request.executable = helper(fmt::format("cat > /dev/null; "
                                            "python3 -c 'import fcntl, os, sys; sys.exit(any(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK for fd in (1, 2)))' || exit 9; "
                                            "for a in \"$@\"; do echo \"$a\"; done > '{}'; env > '{}'; {}",
        args.string(), env.string(), print(receipt())));
    request.release_reader = true;
    // If either output pipe were non-blocking, the script would leave with status 9 before writing
    // `args`, and this call would fail. A machine without python3 ends the same way.
    auto got = archive(request);
    ASSERT_TRUE(got) << got.error().to_string();
    // The script prints one argument per line, so this fixes their order and number as well as
    // their values. The last flag is there because release_reader was set.
    EXPECT_EQ(palavo::testing::read_file(args),
        fmt::format("--archive-agent\n3\n--provider\ncodex\n--session\nsess-42\n--lease\nlease-7\n--bus\n{}\n--bridge-home\n{}\n--release-reader\n",
            request.bus.string(), request.bridge_home.string()));
    // The search is for the value, so the token would be noticed under another variable name too.
    auto const seen = palavo::testing::read_file(env);
    EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("sk-secret")));
}

TEST_F(AgentArchiveTest, AHelperThatHangsIsKilledWithItsGroup)
{
    auto const pid_file = dir.path() / "pid";
    // The pid is written before the sleep, so it is on disk when the deadline strikes. The sleep
    // of 30 s far outlasts the 2 s limit, which keeps the receipt from being printed in time.
    request.executable = helper(fmt::format("echo $$ > '{}'; sleep 30; {}", pid_file.string(), print(receipt())));
    limits.deadline = 2s;
    auto got = archive(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "agent archive helper timed out");
    // stoi stops at the newline that echo added. The kill(-pid, 0) below sends no signal; it fails
    // with ESRCH once no process is left in that group.
    auto const pid = std::stoi(palavo::testing::read_file(pid_file));
    // Its sleep was killed with it (once reparented, it is reaped soon).
    EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) == -1 && errno == ESRCH; })) << "the helper's group is gone";
}

TEST_F(AgentArchiveTest, RefusedRequestsRunNothing)
{
    build(deps(false));
    // Separate names keep the helper.sh of `request` intact for the cases that do not replace the
    // executable.
    auto const wide = helper("exit 0", "wide.sh");
    fs::permissions(wide, fs::perms::all, fs::perm_options::replace);
    auto const foreign = helper("exit 0", "foreign.sh");
    // Giving a file to another user normally takes privileges, so the outcome is kept and the
    // matching case is added only where the change worked.
    bool const chowned = ::chown(foreign.c_str(), 65534, 65534) == 0;
    auto const link = dir.path() / "link.sh";
    // The target is an acceptable helper by itself, which leaves the link as the one reason to
    // refuse.
    fs::create_symlink(helper("exit 0", "target.sh"), link);
    fs::create_directories(dir.path() / "folder");

    struct Case {
        char const* name;
        std::function<void(AgentArchiveRequest&)> change;
        std::string error;
        std::function<bool(std::uint8_t)> open = [](std::uint8_t) { return false; };
    };
    std::string const invalid = "invalid frozen agent archive request";
    // Each change is applied to a fresh copy of the valid request, so one fault is tested at a
    // time. The byte 0xff never occurs in UTF-8, which makes the last bus path impossible to
    // decode.
    std::vector<Case> cases {
        { "channel 0", [](AgentArchiveRequest& r) { r.channel = 0; }, invalid },
        { "channel 10", [](AgentArchiveRequest& r) { r.channel = 10; }, invalid },
        { "no lease", [](AgentArchiveRequest& r) { r.lease_id.clear(); }, invalid },
        { "a relative helper", [](AgentArchiveRequest& r) { r.executable = "helper.sh"; }, invalid },
        { "a relative bridge home", [](AgentArchiveRequest& r) { r.bridge_home = "bridge"; }, invalid },
        { "a helper anyone may write", [&](AgentArchiveRequest& r) { r.executable = wide; }, invalid },
        { "a helper behind a link", [&](AgentArchiveRequest& r) { r.executable = link; }, invalid },
        { "a directory", [&](AgentArchiveRequest& r) { r.executable = dir.path() / "folder"; }, invalid },
        { "an open digit", [](AgentArchiveRequest&) { }, "cannot archive an open agent channel", [](std::uint8_t digit) { return digit == 3; } },
        { "a bus that is not UTF-8", [](AgentArchiveRequest& r) { r.bus = r.bus.parent_path() / "bus\xff.jsonl"; }, "agent archive bus path is not UTF-8" },
    };
    if (chowned)
        cases.push_back({ "a helper of another user", [&](AgentArchiveRequest& r) { r.executable = foreign; }, invalid });
    for (auto const& c : cases) {
        auto r = request;
        c.change(r);
        auto got = archive(r, c.open);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().to_string(), c.error) << c.name;
        // The scripts share one mark and nothing removes it, so after a case that did run a helper
        // the later cases fail here as well.
        EXPECT_FALSE(helper_ran()) << c.name;
    }
}

TEST_F(AgentArchiveTest, WithoutAQueryOfItsOwnTheControllersChannelTableAnswers)
{
    build(deps(false));
    // Bit N stands for digit N: 1 << 3 is 8 and marks channel 3, the one in the request.
    controller->agent_channels->open_digits.store(1u << 3);
    auto refused = archive(request, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "cannot archive an open agent channel");
    EXPECT_FALSE(helper_ran());

    // The store replaces the whole mask, so digit 3 is closed again while digit 4 is open. An open
    // neighbour must not block the request.
    controller->agent_channels->open_digits.store(1u << 4);
    request.executable = helper(print(receipt()));
    auto archived = archive(request, {});
    ASSERT_TRUE(archived) << archived.error().to_string();
    EXPECT_EQ(*archived, receipt());
}

TEST_F(AgentArchiveTest, TheStartLockIsHeldWhileTheHelperRuns)
{
    auto const go = dir.path() / "go";
    // Polls for the `go` file up to 2000 times at 0.01 s, roughly 20 s or more, so the script ends
    // by itself if the test gives up early. The 60 s deadline lies well above that.
    request.executable = helper(fmt::format("i=0; while [ ! -e '{}' ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; {}", go.string(), print(receipt())));
    limits.deadline = 60s;
    build(deps(false));
    // Spawned instead of run through archive(), which would block this thread until the helper had
    // finished.
    auto task = runtime_owner->handle().spawn(archive_agent_channel(controller, request, AgentArchiveDeps { [](std::uint8_t) { return false; }, limits }));
    ASSERT_TRUE(task);
    // The mark proves that the helper is running, so from here on the lock has to be taken
    // already.
    ASSERT_TRUE(eventually([&] { return helper_ran(); }));
    EXPECT_FALSE(controller->start_lock.try_lock()) << "no take or channel toggle while the helper runs";
    palavo::testing::write_file(go, "");
    // Joining first matters: the lock is expected to be free only once the archive call has ended.
    auto done = (*task).join_blocking();
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << done->error().to_string();
    EXPECT_EQ(**done, receipt());
    EXPECT_TRUE(controller->start_lock.try_lock());
}

} // namespace
} // namespace palavo::controller
