#include <palavo/agent/tools/process.h>

#include "workspace_fixture.h"

#include <palavo/agent/tool_registry.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A workspace root with a project folder, a bin folder of fake programs first
// on PATH, a spill folder, a fake monotonic clock, and a credential in this
// process's environment that no child may see.
struct Sandbox {
    explicit Sandbox(std::chrono::milliseconds second = std::chrono::milliseconds(1000))
    {
        fs::create_directories(proj);
        fs::create_directories(bin);
        fs::create_directories(base / "outside");
        ProcessTools::Options options;
        options.spill_dir = base / "spill";
        options.now_ms = [] { return std::int64_t(1700000000000); };
        options.monotonic = [this] { return clock; };
        options.roots = [this] { return std::vector<fs::path> { w }; };
        options.second = second;
        tools = std::make_unique<ProcessTools>(std::move(options));
    }

    void program(std::string const& name, std::string const& script)
    {
        pt::write_file(bin / name, "#!/bin/sh\n" + script);
        fs::permissions(bin / name, fs::perms::owner_all);
    }

    Json run(Json input)
    {
        if (!input.contains("cwd"))
            input["cwd"] = proj.string();
        auto result = tools->run_process(input);
        if (!result)
            return Json { { "error", result.error().message() } };
        return Json::parse(*result);
    }

    std::string error_of(Json input) { return run(std::move(input)).value("error", std::string("no error")); }

    pt::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path w = base / "w";
    fs::path proj = w / "proj";
    fs::path bin = base / "bin";
    pt::ScopedEnv path { "PATH", bin.string() + ":/usr/bin:/bin" };
    pt::ScopedEnv secret { "LLM_OPENAI_API_KEY", "sk-live-do-not-leak" };
    std::chrono::steady_clock::time_point clock { std::chrono::seconds(1000) };
    std::unique_ptr<ProcessTools> tools;
};

// "R", "S", "Z", ... from /proc, or "gone".
std::string process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return "gone";
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? "gone" : text.substr(close + 2, 1);
}

// Waits (bounded) until the state is one of `wanted`.
bool wait_for_state(pid_t pid, std::set<std::string> const& wanted)
{
    for (int i = 0; i < 2000; ++i) {
        if (wanted.contains(process_state(pid)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<std::string> const git_prefix_words { "--no-pager", "-c", "core.fsmonitor=false", "-c", "core.sshCommand=ssh",
    "-c", "core.askPass=", "-c", "core.editor=true", "-c", "sequence.editor=true", "-c", "gpg.program=gpg", "-c",
    "gpg.ssh.program=ssh-keygen", "-c", "log.showSignature=false", "-c", "protocol.ext.allow=never" };

} // namespace

TEST(ProcessRunner, GitArgumentsAndEnvironment)
{
    Sandbox box;
    // argv one per line, then the environment exactly as the program received it.
    box.program("git", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ===; tr '\\0' '\\n' < /proc/$$/environ\n");
    auto run_git = [&](std::vector<std::string> args) {
        auto result = box.run({ { "program", "git" }, { "args", args } });
        EXPECT_EQ(result.value("ok", false), true) << result.dump();
        auto lines = lines_of(result.value("output", ""));
        auto split = std::ranges::find(lines, "===");
        return std::pair { std::vector<std::string>(lines.begin(), split), std::vector<std::string>(split + 1, lines.end()) };
    };
    // The runner's words, then, as the git tools have them, no hooks and no submodule entered.
    auto prefix = git_prefix_words;
    prefix.insert(prefix.begin() + 1, { "-c", "core.hooksPath=/dev/null", "-c", "gc.auto=0", "-c", "maintenance.auto=false",
        "-c", "gpg.x509.program=gpgsm", "-c", "status.submoduleSummary=false", "-c", "diff.submodule=short", "-c",
        "submodule.recurse=false", "-c", "fetch.recurseSubmodules=false" });
    auto expected = prefix;
    expected.insert(expected.end(), { "log", "--no-ext-diff", "--no-textconv", "-3" });
    auto [argv, environment] = run_git({ "log", "-3" });
    EXPECT_EQ(argv, expected);
    expected = prefix;
    expected.insert(expected.end(), { "--no-pager", "status", "--ignore-submodules=dirty" });
    EXPECT_EQ(run_git({ "--no-pager", "status" }).first, expected);

    std::set<std::string> allowed { "PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TERM",
        "TMPDIR", "TMP", "TEMP", "SHELL", "CARGO_HOME", "RUSTUP_HOME", "CARGO_TARGET_DIR", "XDG_CACHE_HOME",
        "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR" };
    std::set<std::string> names;
    for (auto const& line : environment) {
        auto name = line.substr(0, line.find('='));
        names.insert(name);
        if (!name.starts_with("GIT_")) {
            EXPECT_TRUE(allowed.contains(name)) << line;
        }
    }
    EXPECT_FALSE(names.contains("LLM_OPENAI_API_KEY"));
    EXPECT_TRUE(std::ranges::find(environment, "PATH=" + box.bin.string() + ":/usr/bin:/bin") != environment.end());
    for (auto entry : { "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat" })
        EXPECT_TRUE(std::ranges::find(environment, entry) != environment.end()) << entry;
}

TEST(ProcessRunner, RefusalsBeforeAnythingRuns)
{
    Sandbox box;
    box.program("marker", "touch ran\n");
    fs::create_directories(box.w / "a" / "b");
    struct Case {
        Json input;
        std::string expected;
    } cases[] = {
        { { { "args", Json::array() } }, "Missing required string field 'program'" },
        { { { "program", "marker" }, { "cwd", 7 } }, "Missing required string field 'cwd'" },
        { { { "program", "a b" } }, "program contains forbidden characters" },
        { { { "program", "x\\y" } }, "program path must use '/' separators" },
        { { { "program", "../x" } }, "program path may not contain '..' components" },
        { { { "program", "" }, { "args", { "marker" } } }, "program must not be empty" },
        { { { "program", "marker" }, { "args", { "a\nb" } } }, "Terminal command must be a single command line" },
        { { { "program", "marker" }, { "args", { "x;y" } } },
            "Shell control and expansion operators (| ; & < > ( ) $ `) are blocked by Palavo terminal policy" },
        { { { "program", "sh" }, { "args", { "-c", "id" } } }, "Command is blocked by Palavo terminal policy: sh" },
        { { { "program", "marker" }, { "cwd", "relative" } }, "Path must be absolute: relative" },
        { { { "program", "marker" }, { "cwd", (box.base / "outside").string() } },
            "Path is outside configured agent workspace roots: " + (box.base / "outside").string() },
        // Both halves stay inside from w/a/b; the whole argument leaves the root.
        { { { "program", "marker" }, { "args", { "../../x y/../../../z" } }, { "cwd", (box.w / "a" / "b").string() } },
            "Command references a path outside configured workspace roots: ../../x y/../../../z" },
        { { { "program", "no-such-program" } }, "Failed to spawn process: no-such-program: No such file or directory" },
    };
    for (auto& c : cases)
        EXPECT_EQ(box.error_of(c.input), c.expected) << c.input.dump();
    // A link in the checkout to a shell is judged by what it runs.
    fs::create_directories(box.proj / "sub");
    fs::create_symlink("/bin/sh", box.proj / "sub" / "tool");
    EXPECT_EQ(box.error_of({ { "program", "sub/tool" }, { "args", { "-c", "touch ran" } } }),
        "Command is blocked by Palavo terminal policy: tool");
    EXPECT_FALSE(fs::exists(box.proj / "ran"));
    pt::write_file(box.proj / "file.txt", "x");
    EXPECT_EQ(box.error_of({ { "program", "marker" }, { "cwd", (box.proj / "file.txt").string() } }),
        "cwd is not a directory: " + (box.proj / "file.txt").string());
}

TEST(ProcessRunner, TimeoutsAreClampedAndKillTheChild)
{
    // One "second" of timeout_secs is a millisecond here; sleep 5 outlasts every deadline.
    Sandbox box(std::chrono::milliseconds(1));
    struct Case {
        Json timeout;
        std::string expected;
    } cases[] = {
        { 0, "Process exceeded timeout of 1s" },
        { 1000, "Process exceeded timeout of 300s" },
        { nullptr, "Process exceeded timeout of 60s" },
        { -1, "Process exceeded timeout of 60s" },
        { "5", "Process exceeded timeout of 60s" },
    };
    for (auto const& c : cases) {
        Json input { { "program", "sleep" }, { "args", { "5" } } };
        if (!c.timeout.is_null())
            input["timeout_secs"] = c.timeout;
        EXPECT_EQ(box.error_of(input), c.expected) << c.timeout.dump();
    }
}

TEST(ProcessRunner, ExitStatusAndOutput)
{
    Sandbox box;
    box.program("both", "printf out; printf err >&2; exit 3\n");
    box.program("selfkill", "kill -9 $$\n");
    box.program("emit", "head -c 40000 /dev/zero | tr '\\0' a\n");

    auto both = box.run({ { "program", "both" } });
    EXPECT_EQ(both.dump(), Json({ { "ok", false }, { "exit_code", 3 }, { "command", "both" }, { "cwd", box.proj.string() },
                                    { "output", "out\nerr" }, { "provider", "native" }, { "capability", "process.run" } })
                               .dump());

    auto killed = box.run({ { "program", "selfkill" } });
    EXPECT_EQ(killed["ok"], false);
    EXPECT_TRUE(killed["exit_code"].is_null()) << killed.dump();

    auto long_output = box.run({ { "program", "emit" } });
    EXPECT_EQ(long_output["ok"], true);
    auto output = long_output["output"].get<std::string>();
    auto spill = box.base / "spill" / "1700000000000-process--emit-";
    ASSERT_TRUE(output.starts_with(std::string(25000, 'a') + "\n…[truncated: showing first 25000 of 40000 chars — full "
                                                               "process `emit` output saved to "))
        << output.substr(25000);
    auto saved = output.substr(output.find(" saved to ") + 10);
    saved = saved.substr(0, saved.find(" — "));
    EXPECT_TRUE(saved.starts_with(spill.string())) << saved;
    EXPECT_EQ(pt::read_file(saved), std::string(40000, 'a'));
}

TEST(ProcessRunner, EndlessOutputIsRefusedWithoutHoldingIt)
{
    Sandbox box;
    pt::PeakMemory peak;
    EXPECT_EQ(box.error_of({ { "program", "yes" } }), "Process output exceeded 67108864 bytes");
    if (peak.available()) {
        EXPECT_LT(peak.growth(), 16u << 20);
    }
    // The capture files were unlinked temporaries: nothing is left behind.
    std::size_t left = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(box.base / "spill"))
        ++left;
    EXPECT_EQ(left, 0u);
}

TEST(ProcessRunner, DescendantHoldingThePipeEndsAtTheDeadline)
{
    // The holder has two seconds to start its grandchild and exit; the run
    // then returns at that deadline instead of waiting out the grandchild.
    Sandbox box(std::chrono::milliseconds(2000));
    box.program("holder", "sleep 30 &\necho $! > \"$1\"\necho started\n");
    auto pid_file = box.proj / "grandchild.pid";
    auto result = box.run({ { "program", "holder" }, { "args", { pid_file.string() } }, { "timeout_secs", 1 } });
    EXPECT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["output"], "started\n");
    auto grandchild = pid_t(std::stol(pt::read_file(pid_file)));
    EXPECT_TRUE(wait_for_state(grandchild, { "gone", "Z" })) << "the grandchild was not killed";
}

TEST(ProcessRunner, NothingItStartedOutlivesARun)
{
    // The child starts a grandchild in a session of its own (setsid), which
    // records its pid and reports ready; then the child ends, or, given a
    // FIFO, tells the test through it and runs on in the background.
    Sandbox box;
    box.program("escaper",
        "setsid -f /bin/sh -c 'echo $$ > \"$0\"; echo ready; exec sleep 300 >/dev/null 2>&1' \"$1\" | { read ready; }\n"
        "if [ -n \"$2\" ]; then echo go > \"$2\"; exec sleep 300; fi\n"
        "echo started\n");
    agent::ToolRegistry registry;
    std::shared_ptr<ProcessTools> tools(std::move(box.tools));
    ASSERT_TRUE(register_process_tools(registry, tools));
    auto call = [&](std::string const& tool, Json input) {
        auto items = pt::run_awaitable(registry.dispatch(tool, std::move(input)));
        if (!items || items->empty())
            return Json { { "error", items ? "no items" : items.error().message() } };
        if (auto const* error = std::get_if<agent::tool_result::ErrorText>(&items->front()))
            return Json { { "error", error->text } };
        return Json::parse(std::get<agent::tool_result::Text>(items->front()).text);
    };
    auto escaped_pid = [&](fs::path const& file) { return pid_t(std::stol(pt::read_file(file))); };

    // Finished: the run answers, and the grandchild is gone with it.
    auto finished_file = box.proj / "finished.pid";
    auto finished = call("run_process", { { "program", "escaper" }, { "args", { finished_file.string() } },
                                            { "cwd", box.proj.string() } });
    EXPECT_EQ(finished["ok"], true) << finished.dump();
    EXPECT_EQ(finished["output"], "started\n");
    EXPECT_NE(::kill(escaped_pid(finished_file), 0), 0) << "the setsid grandchild outlived a finished run";

    // Stopped: the background child and its grandchild both go.
    auto stopped_file = box.proj / "stopped.pid";
    auto fifo = box.proj / "ready.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto started = call("run_process", { { "program", "escaper" }, { "args", { stopped_file.string(), fifo.string() } },
                                           { "cwd", box.proj.string() }, { "background", true } });
    ASSERT_EQ(started["ok"], true) << started.dump();
    EXPECT_EQ(pt::read_file(fifo), "go\n");
    auto grandchild = escaped_pid(stopped_file);
    EXPECT_EQ(::kill(grandchild, 0), 0);
    auto stop = call("stop_process", { { "pid", started["pid"] } });
    EXPECT_EQ(stop["ok"], true) << stop.dump();
    EXPECT_NE(::kill(grandchild, 0), 0) << "the setsid grandchild outlived a stopped run";
}

TEST(ProcessRunner, GitRunsNoCodeOfTheRepository)
{
    Sandbox box;
    pt::ScopedEnv home { "HOME", box.base.string() };
    auto marker = box.base / "markers";
    fs::create_directories(marker);
    // A remote's program that still serves the fetch; a hook that ends well.
    auto script = [&](std::string const& name) {
        return palavo::agent::tools::testing::marker_script(box.base / "scripts", marker, name,
            "[ -n \"$1\" ] && [ -d \"$1\" ] && exec git-upload-pack \"$@\"\nexit 0\n");
    };
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), { "git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main" });
        auto ran = pt::run_process(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
    };
    auto origin = box.proj / "origin";
    auto repo = box.proj / "repo";
    git({ "init", "-q", origin.string() });
    git({ "-C", origin.string(), "commit", "-q", "--allow-empty", "-m", "first" });
    git({ "init", "-q", repo.string() });
    git({ "-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "first" });
    // A remote's program cannot be replaced (git keeps its first value): such a repository is refused.
    auto fetching = box.proj / "fetching";
    git({ "clone", "-q", origin.string(), fetching.string() });
    std::ofstream(fetching / ".git" / "config", std::ios::app) << "[remote \"origin\"]\n\tuploadpack = " << script("uploadpack") << "\n";
    fs::copy_file(script("reference-transaction"), repo / ".git" / "hooks" / "reference-transaction");
    auto templates = box.proj / "templates";
    fs::create_directories(templates / "hooks");
    fs::copy_file(script("post-checkout"), templates / "hooks" / "post-checkout");

    struct Case {
        fs::path cwd;
        std::vector<std::string> args;
        bool runs;
    } const cases[] = {
        { fetching, { "fetch", "origin" }, false },
        { repo, { "branch", "x" }, true },
        { repo, { "clone", "--template=" + templates.string(), origin.string(), (box.proj / "copy").string() }, false },
    };
    for (auto const& c : cases) {
        auto result = box.run({ { "program", "git" }, { "args", c.args }, { "cwd", c.cwd.string() } });
        EXPECT_EQ(!result.contains("error"), c.runs) << result.dump();
    }
    std::vector<std::string> touched;
    for (auto const& entry : fs::directory_iterator(marker))
        touched.push_back(entry.path().filename().string());
    EXPECT_EQ(touched, std::vector<std::string> {});

    // git on its own runs them: the set-up is live.
    git({ "-C", fetching.string(), "fetch", "-q", "origin" });
    git({ "-C", repo.string(), "branch", "y" });
    EXPECT_TRUE(fs::exists(marker / "uploadpack"));
    EXPECT_TRUE(fs::exists(marker / "reference-transaction"));
}

TEST(ProcessRunner, AProgramInTheWorkingDirectoryRunsAsChecked)
{
    // The folder is not on PATH: "./name" means the file beneath the tool's working directory.
    Sandbox box;
    pt::write_file(box.proj / "fds", "#!/bin/sh\necho ran\n");
    fs::permissions(box.proj / "fds", fs::perms::owner_all);
    pt::write_file(box.proj / "plain", "#!/bin/sh\necho ran\n");
    fs::create_directories(box.proj / "tools");
    fs::copy_file(box.proj / "fds", box.proj / "tools" / "fds");
    agent::ToolRegistry registry;
    ASSERT_TRUE(register_process_tools(registry, std::shared_ptr<ProcessTools>(std::move(box.tools))));
    struct Case {
        std::string program;
        bool background;
        std::string expected;
    } const cases[] = {
        { "./fds", false, "ran\n" },
        { "tools/fds", false, "ran\n" },
        { "./missing", false, "Failed to spawn process: " + (box.proj / "missing").string() + ": No such file or directory" },
        { "./plain", false, "Failed to spawn process: " + (box.proj / "plain").string() + ": Permission denied" },
        { "./plain", true,
            "Failed to spawn background process: ./plain: " + (box.proj / "plain").string() + ": Permission denied" },
    };
    for (auto const& c : cases) {
        Json input { { "program", c.program }, { "cwd", box.proj.string() }, { "background", c.background } };
        auto items = pt::run_awaitable(registry.dispatch("run_process", input));
        ASSERT_TRUE(items && !items->empty());
        if (auto const* error = std::get_if<agent::tool_result::ErrorText>(&items->front()))
            EXPECT_EQ(error->text, c.expected) << c.program;
        else
            EXPECT_EQ(Json::parse(std::get<agent::tool_result::Text>(items->front()).text).value("output", ""), c.expected)
                << c.program;
    }
}

TEST(ProcessRunner, BackgroundProcesses)
{
    Sandbox box;
    auto started = box.run({ { "program", "sleep" }, { "args", { "30" } }, { "background", true } });
    ASSERT_EQ(started["ok"], true) << started.dump();
    auto pid = started["pid"].get<std::uint32_t>();
    EXPECT_EQ(started.dump(), Json({ { "ok", true }, { "background", true }, { "pid", pid }, { "command", "sleep 30" },
                                       { "cwd", box.proj.string() }, { "provider", "native" }, { "capability", "process.run" } })
                                  .dump());
    // Only the three standard descriptors, all on /dev/null (sleep may hold
    // a start-up file of its own for a moment; an inherited one stays).
    std::map<std::string, std::string> fds;
    std::map<std::string, std::string> const expected { { "0", "/dev/null" }, { "1", "/dev/null" }, { "2", "/dev/null" } };
    for (int attempt = 0; attempt < 600 && fds != expected; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fds.clear();
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored))
            fds[entry.path().filename().string()] = fs::read_symlink(entry.path(), ignored).string();
    }
    EXPECT_EQ(fds, expected);
    EXPECT_EQ(getpgid(pid_t(pid)), pid_t(pid)) << "a process group of its own";

    box.clock += std::chrono::milliseconds(1500);
    auto observed = box.tools->observe_process({ { "pid", pid } });
    ASSERT_TRUE(observed);
    EXPECT_EQ(*observed, Json({ { "pid", pid }, { "running", true }, { "elapsed_ms", 1500 }, { "command", "sleep 30" },
                                  { "cwd", box.proj.string() }, { "provider", "native" }, { "capability", "process.observe" } })
                             .dump());
    auto stopped = box.tools->stop_process({ { "pid", pid } });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, R"({"capability":"process.stop","exit_code":null,"ok":true,"pid":)" + std::to_string(pid)
            + R"(,"provider":"native"})");
    EXPECT_EQ(process_state(pid_t(pid)), "gone");
    auto unknown = "Unknown process pid " + std::to_string(pid) + " (not started via run_process)";
    EXPECT_EQ(box.tools->stop_process({ { "pid", pid } }).error().message(), unknown);
    EXPECT_EQ(box.tools->observe_process({ { "pid", pid } }).error().message(), unknown);

    // An exited child is reaped at the next table access and reported once.
    box.program("quick", "exit 4\n");
    auto quick = box.run({ { "program", "quick" }, { "background", true } })["pid"].get<std::uint32_t>();
    ASSERT_TRUE(wait_for_state(pid_t(quick), { "Z" }));
    box.tools->tracked_pids();
    EXPECT_EQ(process_state(pid_t(quick)), "gone") << "no zombie after a table access";
    auto report = box.tools->observe_process({ { "pid", quick } });
    ASSERT_TRUE(report);
    EXPECT_EQ(Json::parse(*report)["running"], false);
    EXPECT_EQ(Json::parse(*report)["exit_code"], 4);
    EXPECT_EQ(box.tools->observe_process({ { "pid", quick } }).error().message(),
        "Unknown process pid " + std::to_string(quick) + " (not started via run_process)");

    EXPECT_EQ(box.tools->observe_process({ { "pid", -1 } }).error().message(), "Missing required integer field 'pid'");
    EXPECT_EQ(box.tools->observe_process({ { "pid", 1ULL << 32 } }).error().message(), "pid out of range");
}

TEST(ProcessRunner, BackgroundTableIsBounded)
{
    Sandbox box;
    std::vector<std::uint32_t> pids;
    for (std::size_t i = 0; i < max_tracked_processes; ++i) {
        auto started = i == 0 ? box.run({ { "program", "yes" }, { "background", true } })
                              : box.run({ { "program", "sleep" }, { "args", { "30" } }, { "background", true } });
        ASSERT_EQ(started["ok"], true) << started.dump();
        pids.push_back(started["pid"]);
    }
    EXPECT_EQ(box.error_of({ { "program", "true" }, { "background", true } }),
        "Too many background processes (32); stop or observe one first");
    // Output nobody reads goes to /dev/null: yes never blocks on a full pipe.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids.front()) + "/fd/1"), "/dev/null");
    for (auto pid : pids)
        EXPECT_TRUE(box.tools->stop_process({ { "pid", pid } }));
    EXPECT_TRUE(box.tools->tracked_pids().empty());
}

TEST(ProcessRunner, ProjectCommands)
{
    Sandbox box;
    box.program("cargo", "echo cargo \"$@\"\n");
    box.program("make", "echo make \"$@\"\n");
    pt::write_file(box.proj / "Cargo.toml", "");
    pt::write_file(box.proj / "Makefile", "");
    auto test = box.tools->project_action({ { "cwd", box.proj.string() } }, "test");
    ASSERT_TRUE(test) << test.error().message();
    auto parsed = Json::parse(*test);
    EXPECT_EQ(parsed["output"], "cargo test --all-targets -- --quiet\n");
    EXPECT_EQ(parsed["capability"], "project.test");
    EXPECT_EQ(parsed["command"], "cargo test --all-targets -- --quiet");

    fs::remove(box.proj / "Cargo.toml");
    EXPECT_EQ(Json::parse(*box.tools->project_action({ { "cwd", box.proj.string() } }, "build"))["output"], "make build\n");
    fs::remove(box.proj / "Makefile");
    EXPECT_EQ(box.tools->project_action({ { "cwd", box.proj.string() } }, "build").error().message(),
        "No Cargo.toml or Makefile in " + box.proj.string() + "; cannot detect build system");
    pt::write_file(box.proj / "makefile", "");
    auto detected = detect_project_command(box.proj, "deploy");
    EXPECT_EQ(detected.error().message(), "unknown project action deploy");
    EXPECT_EQ(detect_project_command(box.proj, "test")->marker, "makefile");
}

TEST(ProcessRunner, Previews)
{
    Sandbox box;
    pt::write_file(box.proj / "Cargo.toml", "");
    auto run = box.tools->run_process_preview(
        { { "program", "git" }, { "args", { "push", "--password=hunter2" } }, { "cwd", box.proj.string() } });
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->summary, "Run git with 2 argument(s)");
    EXPECT_EQ(run->command, "git push --password=[REDACTED]");
    EXPECT_EQ(run->cwd, box.proj.string());
    EXPECT_EQ(run->paths, std::vector<std::string> { box.proj.string() });
    EXPECT_EQ(box.tools->run_process_preview({ { "program", "git" }, { "args", { "-C", "/tmp", "status" } },
                                                 { "cwd", box.proj.string() } })
                  .error()
                  .message(),
        "Git option is blocked by Palavo terminal policy: -C");

    auto project = box.tools->project_preview({ { "cwd", box.proj.string() } }, "test");
    ASSERT_TRUE(project);
    EXPECT_EQ(project->summary, "Project test in the workspace");
    EXPECT_EQ(project->command, "cargo test --all-targets -- --quiet");
    EXPECT_EQ(project->paths, (std::vector<std::string> { box.proj.string(), (box.proj / "Cargo.toml").string() }));

    auto pid = box.run({ { "program", "sleep" }, { "args", { "30" } }, { "background", true } })["pid"].get<std::uint32_t>();
    auto stop = box.tools->tracked_pid_preview({ { "pid", pid } }, "Stop");
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->summary, "Stop process " + std::to_string(pid) + " started by this agent");
    EXPECT_EQ(stop->command, "sleep 30");
    EXPECT_EQ(stop->paths, std::vector<std::string> { box.proj.string() });
    EXPECT_TRUE(box.tools->stop_process({ { "pid", pid } }));
    EXPECT_FALSE(box.tools->tracked_pid_preview({ { "pid", pid } }, "Check"));
}

// The approval covers the folder the preview resolved; a link swapped after
// it is resolved again at the run and refused there.
TEST(ProcessRunner, WorkingDirectoryLinkSwappedAfterThePreview)
{
    Sandbox box;
    box.program("marker", "touch ran\n");
    fs::create_directory_symlink(box.proj, box.w / "link");
    Json input { { "program", "marker" }, { "cwd", (box.w / "link").string() } };
    auto preview = box.tools->run_process_preview(input);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->cwd, box.proj.string());
    fs::remove(box.w / "link");
    fs::create_directory_symlink(box.base / "outside", box.w / "link");
    EXPECT_EQ(box.error_of(input), "Path is outside configured agent workspace roots: " + (box.base / "outside").string());
    EXPECT_FALSE(fs::exists(box.base / "outside" / "ran"));
}

TEST(ProcessTools, RegisteredToolsNeedApproval)
{
    Sandbox box;
    agent::ToolRegistry registry;
    ASSERT_TRUE(register_process_tools(registry, std::shared_ptr<ProcessTools>(std::move(box.tools))));
    std::vector<std::string> names;
    for (auto const& definition : registry.definitions())
        names.push_back(definition.name);
    EXPECT_EQ(names, (std::vector<std::string> { "observe_process", "project_build", "project_test", "run_process", "stop_process" }));
    EXPECT_EQ(registry.policy("observe_process")->risk, agent::ToolRisk::ReadOnly);
    for (auto name : { "run_process", "stop_process", "project_build", "project_test" }) {
        EXPECT_EQ(registry.policy(name)->risk, agent::ToolRisk::ProcessControl) << name;
        EXPECT_TRUE(registry.policy(name)->requires_approval) << name;
    }

    agent::AgentPermissions everything_allowed;
    everything_allowed.default_level = everything_allowed.side_effect_default = agent::PermissionLevel::Allow;
    registry.set_policy(everything_allowed);
    // The gate lets find through, but the approval flag still holds the call for the user.
    Json find { { "program", "find" }, { "args", { ".", "-exec", "rm", "-r", "-f", "{}", "+" } }, { "cwd", box.proj.string() } };
    auto decided = registry.decide_with_targets("run_process", find, "call-1", "session", "thread");
    ASSERT_TRUE(std::holds_alternative<agent::tool_decision::NeedsApproval>(decided.decision));
    EXPECT_EQ(decided.targets, std::vector<std::string> { box.proj.string() });
    Json blocked { { "program", "rm" }, { "args", { "-rf", "." } }, { "cwd", box.proj.string() } };
    auto refused = registry.decide_with_targets("run_process", blocked, "call-2", "session", "thread");
    ASSERT_TRUE(std::holds_alternative<agent::tool_decision::Denied>(refused.decision));
    EXPECT_EQ(std::get<agent::tool_decision::Denied>(refused.decision).reason,
        "Forced recursive deletion is blocked by Palavo terminal policy");

    boost::asio::io_context io;
    auto ran = boost::asio::co_spawn(io, registry.dispatch("run_process", { { "program", "true" }, { "cwd", box.proj.string() } }),
        boost::asio::use_future);
    auto failed = boost::asio::co_spawn(io, registry.dispatch("stop_process", { { "pid", 1 } }), boost::asio::use_future);
    io.run();
    auto items = ran.get();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(std::get<agent::tool_result::Text>(items->front()).text,
        Json({ { "ok", true }, { "exit_code", 0 }, { "command", "true" }, { "cwd", box.proj.string() }, { "output", "" },
                 { "provider", "native" }, { "capability", "process.run" } })
            .dump());
    auto error_items = failed.get();
    ASSERT_TRUE(error_items);
    EXPECT_EQ(std::get<agent::tool_result::ErrorText>(error_items->front()).text,
        "Unknown process pid 1 (not started via run_process)");
}

TEST(ProcessTools, AProgramThatRunsOthersIsAskedDespiteAGrant)
{
    Sandbox box;
    agent::ToolRegistry registry;
    ASSERT_TRUE(register_process_tools(registry, std::shared_ptr<ProcessTools>(std::move(box.tools))));
    // "Always allow" for run_process, as the approval card's "remember" stores it.
    agent::AgentPermissions always_allowed;
    always_allowed.tools["native:run_process"] = agent::PermissionLevel::Allow;
    registry.set_policy(always_allowed);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        bool asked;
    } const cases[] = {
        { "sed", { "1e touch x", "f" }, true },
        { "awk", { "{print}", "f" }, true },
        { "gawk-5.1", { "1" }, true },
        { "find", { ".", "-exec", "touch", "{}", "+" }, true },
        { "find", { ".", "-execdir", "touch", "{}", "+" }, true },
        { "nice", { "touch", "x" }, true },
        { "timeout", { "5", "touch", "x" }, true },
        { "setsid", { "touch", "x" }, true },
        { "tar", { "-cf", "a.tar", "--to-command=touch x", "." }, true },
        { "ls", { "-l" }, false },
        { "find", { ".", "-name", "x" }, false },
        { "touch", { "x" }, false },
    };
    for (auto const& c : cases) {
        Json input { { "program", c.program }, { "args", c.args }, { "cwd", box.proj.string() } };
        auto decided = registry.decide_with_targets("run_process", input, "call", "session", "thread");
        auto const* held = std::get_if<agent::tool_decision::NeedsApproval>(&decided.decision);
        EXPECT_EQ(held != nullptr, c.asked) << c.program;
        EXPECT_EQ(std::holds_alternative<agent::tool_decision::Allowed>(decided.decision), !c.asked) << c.program;
        if (held) {
            // The request says what will run.
            EXPECT_NE(held->request.summary.find("starts other programs: " + synthetic_command_line(c.program, c.args)),
                std::string::npos)
                << held->request.summary;
        }
    }
}

// The probe runs a tool the way a conversation does, under its own HOME.
TEST(ToolProbe, ListsAndRunsTools)
{
    auto listed = pt::run_process({ PALAVO_TOOL_PROBE, "--list" });
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto tools = Json::parse(listed.out);
    std::vector<std::string> names;
    std::map<std::string, Json> by_name;
    for (auto const& tool : tools) {
        names.push_back(tool["name"]);
        by_name[tool["name"]] = tool;
    }
    // The assembled registry's native tools in their fixed order (no MCP servers under the probe's own HOME).
    EXPECT_EQ(names, (std::vector<std::string> { "take_screenshot", "read_clipboard", "write_clipboard",
                         "get_selected_text", "get_frontmost_app", "read_file", "list_directory", "search_files",
                         "write_file", "apply_patch", "move_path", "type_text", "fetch_github_file", "monitor_run",
                         "search_threads", "transcribe_audio", "list_projects", "git_status", "git_diff", "git_log",
                         "git_commit", "run_process", "observe_process", "stop_process", "project_build",
                         "project_test" }));
    EXPECT_EQ(by_name["run_process"]["risk"], "process_control");
    EXPECT_EQ(by_name["run_process"]["requires_approval"], true);
    EXPECT_EQ(by_name["run_process"]["input_schema"]["required"], Json({ "program", "cwd" }));

    pt::TempDir dir;
    auto root = fs::canonical(dir.path());
    Json input { { "program", "pwd" }, { "cwd", root.string() } };
    auto ran = pt::run_process({ PALAVO_TOOL_PROBE, "run_process", input.dump() }, {},
        { "AGENT_WORKSPACE_ROOTS=" + root.string(), "PATH=/usr/bin:/bin" });
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto out = Json::parse(ran.out);
    EXPECT_EQ(out["decision"], "needs_approval");
    EXPECT_EQ(out["approval"]["summary"], "Run pwd with 0 argument(s)");
    EXPECT_EQ(out["targets"], Json({ root.string() }));
    ASSERT_EQ(out["items"].size(), 1u);
    EXPECT_EQ(out["items"][0]["type"], "text");
    EXPECT_EQ(Json::parse(out["items"][0]["text"].get<std::string>())["output"], root.string() + "\n");

    auto refused = Json::parse(pt::run_process({ PALAVO_TOOL_PROBE, "run_process",
                                                     Json({ { "program", "sudo" }, { "cwd", root.string() } }).dump() },
                                   {}, { "AGENT_WORKSPACE_ROOTS=" + root.string() })
                                   .out);
    EXPECT_EQ(refused["decision"], "denied");
    EXPECT_EQ(refused["items"][0], Json({ { "type", "error" }, { "text", "Command is blocked by Palavo terminal policy: sudo" } }));
}
