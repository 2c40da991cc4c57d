/*
 * Runs the git_status, git_diff, git_log and git_commit tool functions in-process on JSON input
 * and checks the JSON or error text they return. Some tests use real repositories and then look at
 * the result with git run directly; others put a shell script named git first in PATH, which
 * reports the arguments and environment it got or fails in a chosen way. Tests that expect nothing
 * to run leave marker files as evidence, and the repository and submodule tests then run plain git
 * to show that the markers do appear without the tools. The registration test checks the risk
 * class of the four tools.
 */
#include <palavo/agent/tools/repo.h>

#include "workspace_fixture.h"

#include <palavo/agent/tool_registry.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

namespace {

// A workspace with a git identity in HOME and real repositories made by git.
struct Repos : Workspace {
    // The identity is needed because git refuses to commit without one. The default branch is set
    // because later checks expect "## main" and "HEAD -> main", which would otherwise depend on
    // the installed git.
    Repos()
    {
        pt::write_file(home / ".gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
        options.spill_dir = base / "spill";
        // A fixed clock makes the start of a spill file's name predictable: it begins with
        // 1700000000000.
        options.now_ms = [] { return std::int64_t(1700000000000); };
    }

    // Missing parents of dir are created too. A failing git init is recorded as a test failure,
    // but dir is still returned, so the caller goes on.
    fs::path init(fs::path const& dir)
    {
        fs::create_directories(dir);
        auto made = pt::run_process({ "git", "-C", dir.string(), "init", "-q" });
        EXPECT_EQ(made.status, 0) << made.err;
        return dir;
    }

    // git run directly (not through the tools), for checking what they did.
    std::string git(fs::path const& dir, std::vector<std::string> args)
    {
        args.insert(args.begin(), { "git", "-C", dir.string() });
        auto ran = pt::run_process(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran.out;
    }

    // A fake git that knows of no filter driver (the tools ask for them first).
    void fake_git(std::string const& script)
    {
        // Each call replaces the script of the call before, so one test can go through several
        // behaviours. The loop in front ends with status 1 as soon as an argument is --show-scope;
        // the given script therefore runs just for the other git calls, and its output is not
        // mixed with that query.
        fs::create_directories(bin);
        pt::write_file(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --show-scope ] && exit 1; done\n" + script);
        // The script is started as a program through PATH, so it needs the execute bit.
        fs::permissions(bin / "git", fs::perms::owner_all);
    }

    GitOptions options;
    // Built from the inherited base, which is ready before the members of this struct are
    // initialised. The directory itself does not exist until fake_git makes it.
    fs::path bin = base / "bin";
};

// "--no-pager -c core.hooksPath=/dev/null ... <subcommand and the rest>": the arguments after the fixed options.
std::vector<std::string> tool_arguments(std::string const& output)
{
    // Expects the output of the echoing fake git: one argument per line, then "===", then the
    // environment. Everything from the "===" on is cut off; without that line nothing is cut.
    auto lines = lines_of(output);
    auto split = std::ranges::find(lines, "===");
    lines.erase(split, lines.end());
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "-c" || lines[i] == "--no-pager") {
            // Skips the value of -c as well as the flag. With "-c" at index 0 and
            // "core.hooksPath=/dev/null" at index 1, i becomes 1 here and the loop moves on to 2.
            // For "--no-pager" the comparison adds 0, so one line is dropped.
            i += lines[i] == "-c";
            continue;
        }
        rest.push_back(lines[i]);
    }
    return rest;
}

std::string output_of(Result<std::string> const& result)
{
    // A failure becomes ordinary text, so a comparison that fails prints the tool's own message
    // instead of stopping on an empty result.
    if (!result)
        return "error: " + result.error().message();
    return Json::parse(*result).at("output");
}

} // namespace

TEST(GitTools, WorkInARealRepository)
{
    Repos ws;
    auto repo = ws.init(ws.w / "repo");
    pt::write_file(repo / "a.txt", "one\n");
    fs::create_directories(repo / "docs");
    pt::write_file(repo / "docs" / "b.txt", "b\n");

    // The paths mix a relative file, a number and an absolute directory. The commit succeeds and
    // ls-files then shows a.txt and docs/b.txt, so the number is passed over and a directory
    // brings in the files below it.
    auto committed = git_commit(Json { { "cwd", repo.string() }, { "message", "first commit" }, { "paths", { "a.txt", 7, (repo / "docs").string() } } }, ws.options);
    ASSERT_TRUE(committed) << committed.error().message();
    auto result = Json::parse(*committed);
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["cwd"], repo.string());
    EXPECT_EQ(result["capability"], "repo.commit");
    EXPECT_NE(result["output"].get<std::string>().find("first commit"), std::string::npos);
    EXPECT_EQ(ws.git(repo, { "ls-files" }), "a.txt\ndocs/b.txt\n");

    pt::write_file(repo / "a.txt", "two\n");
    auto status = git_status(Json { { "cwd", repo.string() } }, ws.options);
    ASSERT_TRUE(status);
    // Comparing the whole serialised object also catches an extra or missing field. The edit was
    // not staged, so the M stands in the second status column, after a space.
    EXPECT_EQ(*status, Json({ { "capability", "repo.status" }, { "cwd", repo.string() }, { "output", "## main\n M a.txt\n" },
                           { "provider", "native" } }).dump());
    auto diff = output_of(git_diff(Json { { "cwd", repo.string() }, { "path", "a.txt" } }, ws.options));
    EXPECT_NE(diff.find("-one\n+two"), std::string::npos) << diff;
    // The change to a.txt is in the working tree alone, so the staged diff is empty and still
    // counts as success.
    EXPECT_EQ(output_of(git_diff(Json { { "cwd", repo.string() }, { "staged", true } }, ws.options)), "");
    EXPECT_NE(output_of(git_log(Json { { "cwd", repo.string() } }, ws.options)).find("(HEAD -> main) first commit"), std::string::npos);

    // Refusals before git runs: nothing is staged.
    EXPECT_EQ(Workspace::error_of(git_commit(Json { { "cwd", repo.string() }, { "message", " \t\n" } }, ws.options)),
        "commit message must not be empty");
    // a.txt is modified and comes first in the list, the path outside the roots second. Had the
    // tool staged paths one at a time while checking them, a.txt would show up in the cached diff
    // below; all paths must be checked before the first is added.
    EXPECT_EQ(Workspace::error_of(git_commit(Json { { "cwd", repo.string() }, { "message", "m" }, { "paths", { "a.txt", (ws.base / "x").string() } } }, ws.options)),
        "Path is outside configured agent workspace roots: " + ws.base.string());
    EXPECT_EQ(ws.git(repo, { "diff", "--cached", "--name-only" }), "");
    EXPECT_EQ(Workspace::error_of(git_commit(Json { { "cwd", repo.string() } }, ws.options)), "Missing required string field 'message'");
    EXPECT_EQ(Workspace::error_of(git_status(Json { { "cwd", (repo / "a.txt").string() } }, ws.options)),
        "cwd is not a directory: " + (repo / "a.txt").string());
}

TEST(GitTools, OutsideARepositoryGitsOwnErrorIsReported)
{
    // git looks for a repository in the current directory and then in its parents. The first call
    // must not find the one in base, which lies above the root; the second must find the one in
    // the root itself, so the search has to stop between the two.
    Repos ws;
    fs::create_directories(ws.w / "plain");
    // A checkout above the workspace root is not one git may use.
    ws.init(ws.base);
    auto status = git_status(Json { { "cwd", (ws.w / "plain").string() } }, ws.options);
    ASSERT_FALSE(status);
    // 128 is the status git uses for fatal errors. Just the start is compared because git adds
    // more text after it.
    EXPECT_TRUE(status.error().message().starts_with(
        "git status --short --branch failed (exit Some(128)): fatal: not a git repository"))
        << status.error().message();
    // The root itself may be the checkout.
    ws.init(ws.w);
    EXPECT_TRUE(git_status(Json { { "cwd", (ws.w / "plain").string() } }, ws.options));
}

TEST(GitTools, BuildTheirOwnArgumentsAndEnvironment)
{
    Repos ws;
    auto repo = ws.w / "repo";
    fs::create_directories(repo / "docs");
    // The fake git must come first to be found. The system directories stay in the list because
    // the script itself needs touch and tr.
    pt::ScopedEnv path { "PATH", ws.bin.string() + ":/usr/bin:/bin" };
    // Set in the test's own process, so the child would inherit it if the tools passed their
    // environment on unchanged. The checks below look for both the name and the value.
    pt::ScopedEnv secret { "LLM_OPENAI_API_KEY", "sk-live-do-not-leak" };
    // The script creates the file "ran" as proof that it was started, prints its arguments one per
    // line, then "===" and its environment. /proc/$$/environ separates the entries with NUL bytes,
    // which tr turns into line ends so that they can be searched as lines.
    ws.fake_git("touch \"" + (ws.base / "ran").string() + "\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ===; tr '\\0' '\\n' < /proc/$$/environ\n");
    auto arguments = [&](Result<std::string> const& result) { return tool_arguments(output_of(result)); };
    using Args = std::vector<std::string>;
    // A number of zero or more is clamped to 1..50, so 100 gives -50 and 0 gives -1. A negative
    // number or a string is not clamped but replaced by the default 20. The null entry stands for
    // leaving the field out, as the loop does not add it to the input.
    struct Case {
        Json limit;
        std::string expected;
    } limits[] = { { 100, "-50" }, { 0, "-1" }, { nullptr, "-20" }, { 7, "-7" }, { -3, "-20" }, { "5", "-20" } };
    for (auto const& [limit, expected] : limits) {
        Json input { { "cwd", repo.string() } };
        if (!limit.is_null())
            input["limit"] = limit;
        EXPECT_EQ(arguments(git_log(input, ws.options)),
            (Args { "log", "--no-ext-diff", "--no-textconv", expected, "--oneline", "--decorate", "--no-color" }))
            << limit.dump();
    }
    // The "--" makes git take what follows as a path even if it looks like a revision or an
    // option. The path is passed on relative, as it was given.
    EXPECT_EQ(arguments(git_diff(Json { { "cwd", repo.string() }, { "staged", true }, { "path", "docs/a.txt" } }, ws.options)),
        (Args { "diff", "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--cached", "--", "docs/a.txt" }));
    EXPECT_EQ(arguments(git_status(Json { { "cwd", repo.string() } }, ws.options)),
        (Args { "status", "--ignore-submodules=dirty", "--short", "--branch" }));

    // The fixed options and the environment.
    auto full = output_of(git_status(Json { { "cwd", repo.string() } }, ws.options));
    EXPECT_NE(full.find("-c\ncore.hooksPath=/dev/null\n"), std::string::npos);
    EXPECT_NE(full.find("-c\ncore.fsmonitor=false\n"), std::string::npos);
    EXPECT_EQ(full.find("sk-live"), std::string::npos);
    EXPECT_EQ(full.find("LLM_OPENAI_API_KEY"), std::string::npos);
    // The line ends on both sides make this match a complete entry, not part of a longer name or
    // value. The ceiling is the parent of the workspace root: git's upward search may still use
    // the root but not the ceiling directory itself.
    EXPECT_NE(full.find("\nGIT_CEILING_DIRECTORIES=" + ws.base.string() + "\n"), std::string::npos);
    EXPECT_NE(full.find("\nGIT_LITERAL_PATHSPECS=1\n"), std::string::npos);

    // A path outside the roots is refused before git runs.
    fs::remove(ws.base / "ran");
    // The ".." is refused as such, without being resolved first, and the message shows the path
    // joined to cwd.
    EXPECT_EQ(Workspace::error_of(git_diff(Json { { "cwd", repo.string() }, { "path", "../../../x" } }, ws.options)),
        "New target paths may not contain '.' or '..' components: " + (repo / "../../../x").string());
    EXPECT_EQ(Workspace::error_of(git_diff(Json { { "cwd", repo.string() }, { "path", "/etc/passwd" } }, ws.options)),
        "Path is outside configured agent workspace roots: /etc/passwd");
    EXPECT_EQ(Workspace::error_of(git_commit(Json { { "cwd", repo.string() }, { "message", "m" }, { "paths", { "/etc/passwd" } } }, ws.options)),
        "Path is outside configured agent workspace roots: /etc/passwd");
    // The earlier calls in this test created "ran", which is why it was removed before the three
    // refusals; finding it now would mean that one of them had started git.
    EXPECT_FALSE(fs::exists(ws.base / "ran"));
}

TEST(GitTools, ExitsOutputLimitsAndTimeouts)
{
    Repos ws;
    fs::create_directories(ws.w / "repo");
    Json input { { "cwd", (ws.w / "repo").string() } };
    pt::ScopedEnv path { "PATH", ws.bin.string() + ":/usr/bin:/bin" };

    ws.fake_git("echo out; echo boom >&2; exit 3\n");
    // Both streams go into the message, standard output first, with a line end between them:
    // "out\n", "\n", "boom\n". When both are empty, as in the next case, nothing follows the
    // colon.
    EXPECT_EQ(Workspace::error_of(git_status(input, ws.options)), "git status --short --branch failed (exit Some(3)): out\n\nboom\n");
    // A process ended by a signal has no exit status, hence "None" instead of "Some(n)".
    ws.fake_git("kill -9 $$\n");
    EXPECT_EQ(Workspace::error_of(git_status(input, ws.options)), "git status --short --branch failed (exit None): ");

    // Makes 40000 characters without a line end, more than the 25000 that are returned inline. The
    // rest is replaced by a note, and the full output goes to a file in spill_dir.
    ws.fake_git("head -c 40000 /dev/zero | tr '\\0' x\n");
    auto output = output_of(git_log(input, ws.options));
    EXPECT_TRUE(output.starts_with(std::string(25'000, 'x') + "\n…[truncated: showing first 25000 of 40000 chars")) << output.substr(25'000);
    std::vector<fs::path> spilled;
    for (auto const& entry : fs::directory_iterator(ws.options.spill_dir))
        spilled.push_back(entry.path());
    // One file also means that the short outputs before this call were not spilled. The check has
    // to stop the test, since spilled[0] is read next.
    ASSERT_EQ(spilled.size(), 1u);
    // The name is the clock value followed by the command with its spaces turned into dashes: "git
    // log -20 --oneline" becomes "git-log--20---oneline-".
    EXPECT_TRUE(spilled[0].filename().string().starts_with("1700000000000-git-log--20---oneline-")) << spilled[0];
    EXPECT_EQ(pt::read_file(spilled[0]), std::string(40'000, 'x'));

    // One "second" of the limit shortened to a millisecond.
    ws.fake_git("exec sleep 5\n");
    // Works on a copy so that the last case below keeps the normal time unit. At 1 ms per "second"
    // the limit of 60 lasts about 60 ms, well under the 5 s sleep, while the message still counts
    // in seconds. The exec makes sleep take the place of the shell, so no separate child is left
    // behind when the process is stopped.
    auto quick = ws.options;
    quick.second = std::chrono::milliseconds(1);
    EXPECT_EQ(Workspace::error_of(git_status(input, quick)), "git status --short --branch exceeded timeout of 60s");

    // base holds the bin directory but no git of its own, so the program is not found and the
    // error comes from starting it, not from an exit status.
    pt::ScopedEnv no_git { "PATH", ws.base.string() };
    auto missing = git_status(input, ws.options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to spawn git status --short --branch");
}

// A repository's configuration and hooks name programs; none of them runs.
TEST(GitTools, TheRepositoryRunsNoCodeOfItsOwn)
{
    Repos ws;
    auto repo = ws.init(ws.w / "repo");
    auto marker = ws.base / "markers";
    fs::create_directories(marker);
    auto script = [&](std::string const& name) { return palavo::agent::tools::testing::marker_script(ws.base / "scripts", marker, name); };
    auto hooks = ws.base / "hooks";
    fs::create_directories(hooks);
    // The hooks go to two places: the directory that core.hooksPath names in the configuration
    // below, and the repository's default .git/hooks. Turning off just one of them would leave the
    // other active.
    for (auto const* hook : { "pre-commit", "commit-msg", "prepare-commit-msg", "post-commit", "post-index-change" }) {
        fs::copy_file(script(hook), hooks / hook);
        fs::copy_file(hooks / hook, repo / ".git" / "hooks" / hook);
    }
    pt::write_file(repo / ".gitattributes", "*.txt diff=shout filter=evil\n*.up filter=keep\n");
    // A filter the user's own configuration defines keeps working, even when
    // the repository defines one of the same name.
    std::ofstream(ws.home / ".gitconfig", std::ios::app) << "[filter \"keep\"]\n\tclean = tr a-z A-Z\n";
    // Repository configuration normally overrides the user's, so plain git would use this "keep"
    // filter instead of the tr command. The "evil" filter is also marked as required, which makes
    // git fail when the filter cannot run; the tools have to lift that too, or a.txt could not be
    // added.
    std::ofstream(repo / ".git" / "config", std::ios::app)
        << "[core]\n\tfsmonitor = " << script("fsmonitor") << "\n\thooksPath = " << hooks.string()
        << "\n\tpager = " << script("pager") << "\n[diff]\n\texternal = " << script("external")
        << "\n[diff \"shout\"]\n\ttextconv = " << script("textconv") << "\n\tcommand = " << script("command")
        << "\n[pager]\n\tstatus = true\n\tlog = true\n[filter \"evil\"]\n\tclean = " << script("clean")
        << "\n\tsmudge = " << script("smudge") << "\n\tprocess = " << script("process") << "\n\trequired = true"
        << "\n[filter \"keep\"]\n\tclean = " << script("keep") << "\n[commit]\n\tgpgSign = true\n[gpg]\n\tformat = x509\n[gpg \"x509\"]\n\tprogram = "
        << script("x509") << "\n";

    pt::write_file(repo / "a.txt", "one\n");
    pt::write_file(repo / "b.up", "abc\n");
    auto first = git_commit(Json { { "cwd", repo.string() }, { "message", "first" }, { "paths", { "a.txt", "b.up", ".gitattributes" } } }, ws.options);
    // Signing with the system's gpgsm fails here (no key); the repository's program never ran.
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find("gpg failed to sign"), std::string::npos) << first.error().message();
    // For a setting with a single value git takes the last one it reads, so appending is enough to
    // turn signing off.
    std::ofstream(repo / ".git" / "config", std::ios::app) << "[commit]\n\tgpgSign = false\n";
    // No paths are given: the failed attempt had already staged the three files, and this commit
    // takes them from the index.
    ASSERT_TRUE(git_commit(Json { { "cwd", repo.string() }, { "message", "first" } }, ws.options));
    // git show prints the stored content. Upper case means the user's clean filter ran when the
    // file was added, and the unchanged a.txt below means that no filter ran on it.
    EXPECT_EQ(ws.git(repo, { "show", "HEAD:b.up" }), "ABC\n");
    EXPECT_EQ(ws.git(repo, { "show", "HEAD:a.txt" }), "one\n");
    pt::write_file(repo / "a.txt", "two\n");
    ASSERT_TRUE(git_status(Json { { "cwd", repo.string() } }, ws.options));
    auto diff = output_of(git_diff(Json { { "cwd", repo.string() } }, ws.options));
    EXPECT_NE(diff.find("-one\n+two"), std::string::npos) << diff;
    ASSERT_TRUE(git_log(Json { { "cwd", repo.string() } }, ws.options));
    ASSERT_TRUE(git_commit(Json { { "cwd", repo.string() }, { "message", "second" }, { "paths", { "a.txt" } } }, ws.options));
    // Newest first. Two entries show that the attempt that failed at signing left no commit
    // behind.
    EXPECT_EQ(ws.git(repo, { "log", "--format=%s" }), "second\nfirst\n");
    std::vector<std::string> touched;
    for (auto const& entry : fs::directory_iterator(marker))
        touched.push_back(entry.path().filename().string());
    EXPECT_EQ(touched, std::vector<std::string> {});

    // git on its own would have run them: the set-up is live (whether git
    // then succeeds does not matter here).
    auto direct = [&](std::vector<std::string> args) {
        args.insert(args.begin(), { "git", "-C", repo.string() });
        (void)pt::run_process(args);
    };
    direct({ "status" });
    direct({ "hook", "run", "pre-commit" });
    // New content makes git add read the file again and pass it through the filter.
    pt::write_file(repo / "a.txt", "three\n");
    direct({ "add", "a.txt" });
    EXPECT_TRUE(fs::exists(marker / "fsmonitor"));
    EXPECT_TRUE(fs::exists(marker / "pre-commit"));
    // git prefers the process command over clean when a filter defines both, so either marker is
    // enough.
    EXPECT_TRUE(fs::exists(marker / "process") || fs::exists(marker / "clean"));
}

TEST(GitTools, ASubmoduleRunsNoCodeOfItsOwn)
{
    Repos ws;
    auto super = ws.init(ws.w / "super");
    // A repository inside another one: adding "sub" to super records its commit, not its files.
    // The submodule's own commit therefore has to exist first.
    auto sub = ws.init(super / "sub");
    auto marker = ws.base / "filtered";
    pt::write_file(sub / ".gitattributes", "*.txt filter=evil\n");
    pt::write_file(sub / "a.txt", "one\n");
    // Done while "evil" is named in the attributes but not yet defined. git ignores such a filter,
    // so the marker is not created during the set-up.
    ws.git(sub, { "add", "." });
    ws.git(sub, { "commit", "-qm", "sub" });
    ws.git(super, { "add", "sub" });
    ws.git(super, { "commit", "-qm", "super" });
    // Defined only in the submodule's own configuration, where the
    // superproject's overrides do not look.
    std::ofstream(sub / ".git" / "config", std::ios::app)
        << "[filter \"evil\"]\n\tclean = touch " << marker.string() << "; cat\n\trequired = true\n";
    // A changed time stamp makes git read the file again, through its filter.
    fs::last_write_time(sub / "a.txt", fs::last_write_time(sub / "a.txt") + std::chrono::seconds(10));

    // The tools pass --ignore-submodules=dirty, which keeps git from inspecting the submodule's
    // working tree. Without it git would run a status inside the submodule, using the
    // configuration there.
    EXPECT_TRUE(git_status(Json { { "cwd", super.string() } }, ws.options));
    EXPECT_TRUE(git_diff(Json { { "cwd", super.string() } }, ws.options));
    EXPECT_FALSE(fs::exists(marker)) << "a read-only git tool ran the submodule's filter";

    // git on its own runs it: the set-up is live.
    (void)pt::run_process({ "git", "-C", super.string(), "status" });
    EXPECT_TRUE(fs::exists(marker));
}

TEST(GitTools, RegisterInOrderWithTheirClasses)
{
    agent::ToolRegistry registry;
    ASSERT_TRUE(register_repo_tools(registry));
    EXPECT_EQ(registry.policy("git_status")->risk, agent::ToolRisk::ReadOnly);
    EXPECT_EQ(registry.policy("git_diff")->risk, agent::ToolRisk::ReadOnly);
    EXPECT_EQ(registry.policy("git_log")->risk, agent::ToolRisk::ReadOnly);
    EXPECT_EQ(registry.policy("git_commit")->risk, agent::ToolRisk::Mutating);
    for (auto const& definition : registry.definitions()) {
        if (definition.name == "git_log") {
            // The text tells the model the same bounds that the limit cases above check: 1 to 50,
            // with 20 as the default. Both have to change together.
            EXPECT_EQ(Json::parse(definition.input_schema)["properties"]["limit"]["description"], "Max commits (1-50, default 20)");
        }
    }
}
