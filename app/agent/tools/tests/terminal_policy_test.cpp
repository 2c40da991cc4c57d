#include <palavo/agent/tools/terminal_policy.h>

#include <palavo/config/runtime/paths.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::agent::tools;
namespace pt = palavo::testing;

namespace {

// A root w with proj/ and a/b/, a HOME and a data folder outside it.
struct Workspace {
    Workspace()
    {
        fs::create_directories(w / "proj");
        fs::create_directories(w / "a" / "b");
        fs::create_directories(base / "home");
        fs::create_directories(base / "data");
        pt::write_file(w / "proj" / "file.txt", "x");
    }
    pt::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path w = base / "w";
    pt::ScopedEnv home { "HOME", (base / "home").string() };
    pt::ScopedEnv data { "PALAVO_DATA_DIR", (base / "data").string() };
};

std::string outcome(Result<fs::path> const& result) { return result ? "ok" : result.error().message(); }

} // namespace

TEST(TerminalPolicy, GateCasesInOrder)
{
    Workspace ws;
    auto cwd = (ws.w / "proj").string();
    std::vector<fs::path> roots { ws.w };
    auto config = palavo::config::config_dir().string();
    constexpr auto option = "Git option is blocked by Palavo terminal policy: ";
    constexpr auto outside = "Command references a path outside configured workspace roots: ";
    constexpr auto protected_ = "Command targets protected credentials, profiles, or policy settings";
    constexpr auto shell = "Shell control and expansion operators (| ; & < > ( ) $ `) are blocked by Palavo terminal policy";
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        { "git status", "ok" },
        { "git -C /tmp status", std::string(option) + "-C" },
        { "git log --ext-diff", std::string(option) + "--ext-diff" },
        { "git log --ext", std::string(option) + "--ext" },
        { "git log --oneline -5", "ok" },
        { "git clone -c core.x=y https://example.com/r.git", std::string(option) + "-c" },
        { "git rebase -x make", std::string(option) + "-x" },
        { "git grep -O foo", std::string(option) + "-O" },
        { "git fetch --upl=x", std::string(option) + "--upl=x" },
        { "git log -- --ext-diff", "ok" },
        { "git Status", "Git subcommand is not admitted by Palavo terminal policy: Status" },
        { "git --no-pager", "ok" },
        { "git config user.name", "Git config changes are blocked by Palavo terminal policy" },
        { "git config --get user.name", "ok" },
        { "git config --get --add a b", "Git config changes are blocked by Palavo terminal policy" },
        { "git reset --hard HEAD", "Destructive Git cleanup is blocked by Palavo terminal policy" },
        { "git clean -dF", "Destructive Git cleanup is blocked by Palavo terminal policy" },
        { "rm -rf build", "Forced recursive deletion is blocked by Palavo terminal policy" },
        { "rm -Rf build", "Forced recursive deletion is blocked by Palavo terminal policy" },
        { "'r''m' -rf x", "Forced recursive deletion is blocked by Palavo terminal policy" },
        { "rm --recursive build", "Forced recursive deletion is blocked by Palavo terminal policy" },
        { "rm -r -f build", "ok" },
        { "dd if=a of=/dev/sda", "Raw disk writes are blocked by Palavo terminal policy" },
        { "cargo build", "ok" },
        { "cargo build --target-dir=/tmp/t", std::string(outside) + "/tmp/t" },
        { "cat --output=../../x", std::string(outside) + "../../x" },
        { "cat ./sub/new.txt ../a/b", "ok" },
        { "ls 'my dir'", "ok" },
        { "cat '/etc/passwd'", std::string(outside) + "/etc/passwd" },
        // A value glued to a short option is read as a path too.
        { "tar -C/etc -xf a.tar", std::string(outside) + "/etc" },
        { "grep kill notes.txt", "Command is blocked by Palavo terminal policy: grep" },
        { "/usr/bin/python3.11 x.py", "Command is blocked by Palavo terminal policy: python3.11" },
        { "BASH-5 x", "Command is blocked by Palavo terminal policy: bash-5" },
        { "pythonista x", "ok" },
        { "''", "Terminal command is empty" },
        { "ls | wc", shell },
        { "echo $HOME", shell },
        { "ls\nrm x", "Terminal command must be a single command line" },
        { std::string("ls \0", 4), "Terminal command must be a single command line" },
        { "cat a\xC2\x85" "b", "Path token contains invalid control characters" },
        // From w/proj, ../../.. lands above the root.
        { "cat ../../..", std::string(outside) + "../../.." },
        { "cat /..", "Path token escapes above the filesystem root" },
        { "cat " + config + "/mcp.json", protected_ },
        { "cat id_rsa", protected_ },
        { "cat ~/.ssh/config", protected_ },
        { "ls ~/Library/Keychains/", protected_ },
        { "find . -exec rm -r -f {} +", "ok" },
        { "cat \xFF", "Terminal command is not valid UTF-8" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(outcome(validate_terminal(c.command, cwd, roots)), c.expected) << c.command;

    EXPECT_EQ(*validate_terminal("git status", cwd, roots), ws.w / "proj");
    EXPECT_EQ(outcome(validate_terminal("ls", (ws.w / "proj" / "file.txt").string(), roots)),
        "Terminal cwd is not a directory: " + (ws.w / "proj" / "file.txt").string());
    EXPECT_EQ(outcome(validate_terminal("ls", ws.base.string(), roots)),
        "Path is outside configured agent workspace roots: " + ws.base.string());
    EXPECT_EQ(outcome(validate_terminal("ls ..", "/", { "/" })), "Path token escapes above the filesystem root");
    {
        pt::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(outcome(validate_terminal("cat ~/x", cwd, roots)), "HOME is not set; cannot expand ~");
    }
}

TEST(TerminalPolicy, PathTokens)
{
    pt::ScopedEnv home("HOME", "/home/u");
    fs::path cwd = "/w/proj";
    struct Case {
        std::string token;
        std::string expected; // the path, "-" for none, else the error
    } cases[] = {
        { "--output=/tmp/x", "/tmp/x" },
        { "/a//b/./c", "/a/b/c" },
        { "~", "/home/u" },
        { "~/a/../b", "/home/u/b" },
        { "./src/../lib", "/w/proj/lib" },
        { "x/y", "/w/proj/x/y" },
        { "..", "/w" },
        { ".hidden", "/w/proj/.hidden" },
        { "plain", "-" },
        { "--flag=", "-" },
        { "~user", "-" },
        { "/../x", "Path token escapes above the filesystem root" },
        { "a/\x7F", "Path token contains invalid control characters" },
    };
    for (auto const& c : cases) {
        auto result = sanitize_command_path_token(c.token, cwd);
        auto got = !result ? result.error().message() : (*result ? **result : "-");
        EXPECT_EQ(got, c.expected) << c.token;
    }
    EXPECT_EQ(unquote_token(R"('a'"b"\c)"), "abc");
    EXPECT_TRUE(is_git_program("/usr/bin/GIT"));
    EXPECT_TRUE(is_git_program("git"));
    EXPECT_FALSE(is_git_program("gitk"));
    EXPECT_FALSE(is_git_program("git/x"));
}

// An argument with a space reaches the program as one word; the command line
// splits it into halves that each stay inside, while the whole leaves.
TEST(TerminalPolicy, WholeArgumentsAreExaminedAsOnePath)
{
    Workspace ws;
    auto cwd = ws.w / "a" / "b";
    std::vector<fs::path> roots { ws.w };
    std::string sneaky = "../../x y/../../../z";
    EXPECT_EQ(outcome(validate_terminal("cat " + sneaky, cwd.string(), roots)), "ok");
    auto whole = validate_whole_arguments({ "plain words", sneaky }, cwd, roots);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), "Command references a path outside configured workspace roots: " + sneaky);
    EXPECT_TRUE(validate_whole_arguments({ "a b", "../../c d" }, cwd, roots));
}

// A working directory given as it is (the MCP terminal passes the caller's
// text) is followed wherever it leads at each call, also after calls that found
// it unchanged.
TEST(TerminalPolicy, TheWorkingDirectoryIsFollowedWhenItBecomesALink)
{
    Workspace ws;
    auto cwd = ws.w / "proj";
    std::vector<fs::path> roots { ws.w };
    EXPECT_EQ(outcome(validate_terminal("ls", cwd.string(), roots)), "ok");
    EXPECT_EQ(outcome(validate_terminal("ls", cwd.string(), roots)), "ok");
    fs::rename(cwd, ws.w / "proj-old");
    fs::create_directory_symlink(ws.base / "home", cwd);
    EXPECT_EQ(outcome(validate_terminal("ls", cwd.string(), roots)),
        "Path is outside configured agent workspace roots: " + (ws.base / "home").string());
    fs::remove(cwd);
    fs::rename(ws.w / "proj-old", cwd);
    EXPECT_EQ(outcome(validate_terminal("ls", cwd.string(), roots)), "ok");
}
