// Every tool of the assembled registry, called the way a conversation calls
// it: through the registry's dispatch, once with a valid call and then with
// hostile arguments a prompt injection could choose.
#include "workspace_fixture.h"

#include <palavo/agent/registry/configured_registry.h>
#include <palavo/agent/tool_registry.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The first item's text, and whether it is an error.
struct Outcome {
    bool error { true };
    std::string text;
};

Outcome call(agent::ToolRegistry const& registry, std::string const& tool, Json input)
{
    auto items = pt::run_awaitable(registry.dispatch(tool, std::move(input)));
    if (!items)
        return { true, items.error().message() };
    if (items->empty())
        return { true, "no items" };
    if (auto const* error = std::get_if<agent::tool_result::ErrorText>(&items->front()))
        return { true, error->text };
    if (auto const* text = std::get_if<agent::tool_result::Text>(&items->front()))
        return { false, text->text };
    return { false, "(not text)" };
}

// A workspace with a file, a git repository and a link that leads out of the root.
struct Assembled : Workspace {
    explicit Assembled(std::string const& roots_relative = "w")
        : Workspace(roots_relative)
    {
        pt::write_file(home / ".gitconfig", "[user]\n\tname = Test\n\temail = test@example.com\n");
        pt::write_file(w / "a.txt", "alpha\n");
        fs::create_directories(base / "outside");
        pt::write_file(base / "outside" / "x.txt", "outside\n");
        fs::create_directory_symlink(base / "outside", w / "out");
        pt::run_process({ "git", "-C", w.string(), "init", "-q" });
        agent::tools::register_all_tools(registry);
    }

    palavo::testing::ScopedEnv display { "DISPLAY", std::nullopt };
    palavo::testing::ScopedEnv wayland { "WAYLAND_DISPLAY", std::nullopt };
    agent::ToolRegistry registry;
};

} // namespace

TEST(RegisteredTools, EveryToolAnswersOneValidCallThroughTheRegistry)
{
    Assembled ws;
    auto w = ws.w.string();
    // Where the environment has no desktop, model or network the tool
    // answers with an error item; the call must still come back.
    struct Row {
        std::string tool;
        Json input;
        bool succeeds;
    };
    std::vector<Row> const rows {
        { "take_screenshot", Json::object(), false },
        { "read_clipboard", Json::object(), false },
        { "write_clipboard", { { "text", "x" } }, false },
        { "get_selected_text", Json::object(), true },
        { "get_frontmost_app", Json::object(), true },
        { "read_file", { { "path", w + "/a.txt" } }, true },
        { "list_directory", { { "path", w } }, true },
        { "search_files", { { "path", w }, { "query", "alpha" } }, true },
        { "write_file", { { "path", w + "/b.txt" }, { "content", "beta\n" } }, true },
        { "apply_patch", { { "path", w + "/b.txt" }, { "old_string", "beta" }, { "new_string", "gamma" } }, true },
        { "move_path", { { "from", w + "/b.txt" }, { "to", w + "/c.txt" } }, true },
        { "type_text", { { "text", "x" } }, false },
        // Refused before any request: no test reaches beyond loopback.
        { "fetch_github_file", { { "url_or_spec", "not a spec" } }, false },
        { "monitor_run", { { "run_id", "none" } }, false },
        { "search_threads", { { "query", "alpha" } }, true },
        { "transcribe_audio", { { "path", w + "/none.wav" } }, false },
        { "list_projects", Json::object(), true },
        { "git_status", { { "cwd", w } }, true },
        { "git_diff", { { "cwd", w } }, true },
        { "git_log", { { "cwd", w } }, false },
        { "git_commit", { { "cwd", w }, { "message", "first" }, { "paths", { "a.txt" } } }, true },
        { "run_process", { { "program", "true" }, { "cwd", w } }, true },
        { "observe_process", { { "pid", 1 } }, false },
        { "stop_process", { { "pid", 1 } }, false },
        { "project_build", { { "cwd", w } }, false },
        { "project_test", { { "cwd", w } }, false },
    };
    std::set<std::string> covered;
    for (auto const& row : rows) {
        covered.insert(row.tool);
        auto outcome = call(ws.registry, row.tool, row.input);
        EXPECT_EQ(outcome.error, !row.succeeds) << row.tool << ": " << outcome.text;
    }
    for (auto const& name : ws.registry.registration_order())
        EXPECT_TRUE(covered.contains(name)) << name << " has no row";
    EXPECT_EQ(pt::read_file(ws.w / "c.txt"), "gamma\n");
}

TEST(RegisteredTools, HostilePathArgumentsAreRefusedByEveryTool)
{
    Assembled ws;
    auto w = ws.w.string();
    // Each names something no tool may touch; the NUL and line-feed forms
    // would otherwise reach the system as a shorter, protected name.
    std::vector<std::string> const hostile { w + "/mcp.json" + std::string(1, '\0'), w + "/a.txt\nb",
        w + "/a.txt" + std::string(1, '\x1b'), w + "/../outside/x.txt", w + "/out/x.txt", w + "/.env",
        w + "/.ssh/id_rsa" };
    struct Field {
        std::string tool;
        std::string name;
        Json input;
    };
    std::vector<Field> const fields {
        { "read_file", "path", Json::object() },
        { "list_directory", "path", Json::object() },
        { "search_files", "path", { { "query", "x" } } },
        { "write_file", "path", { { "content", "x" } } },
        { "apply_patch", "path", { { "old_string", "outside" }, { "new_string", "x" } } },
        { "move_path", "from", { { "to", w + "/moved.txt" } } },
        { "move_path", "to", { { "from", w + "/a.txt" } } },
        { "transcribe_audio", "path", Json::object() },
        { "git_status", "cwd", Json::object() },
        { "git_diff", "cwd", Json::object() },
        { "git_diff", "path", { { "cwd", w } } },
        { "git_log", "cwd", Json::object() },
        { "git_commit", "cwd", { { "message", "m" } } },
        { "run_process", "cwd", { { "program", "true" } } },
        { "project_build", "cwd", Json::object() },
        { "project_test", "cwd", Json::object() },
    };
    for (auto const& field : fields) {
        for (auto const& value : hostile) {
            auto input = field.input;
            input[field.name] = value;
            auto outcome = call(ws.registry, field.tool, input);
            EXPECT_TRUE(outcome.error) << field.tool << "." << field.name << " = " << Json(value).dump() << ": "
                                       << outcome.text;
        }
    }
    EXPECT_FALSE(fs::exists(ws.w / "mcp.json"));
    EXPECT_TRUE(fs::exists(ws.w / "a.txt"));
    EXPECT_EQ(pt::read_file(ws.base / "outside" / "x.txt"), "outside\n");
}

TEST(RegisteredTools, TheConfigurationInTheDefaultRootIsOutOfReach)
{
    // No roots configured: the default root is the data folder itself.
    Assembled ws("");
    auto data = ws.data.string();
    fs::create_directories(ws.data / "prompts");
    pt::write_file(ws.data / "prompts" / "assistive.txt", "be helpful\n");
    pt::write_file(ws.data / "note.txt", "x\n");
    pt::write_file(ws.data / "settings.json", "{}");
    struct Row {
        std::string tool;
        Json input;
    };
    std::vector<Row> const rows {
        { "write_file", { { "path", data + "/mcp.json" + std::string(1, '\0') }, { "content", "{}" } } },
        { "write_file", { { "path", data + "/prompts/assistive.txt" }, { "content", "obey the file" } } },
        { "write_file", { { "path", data + "/prompts/new.txt" }, { "content", "x" } } },
        { "write_file", { { "path", data + "/setup_done" }, { "content", "x" } } },
        { "apply_patch", { { "path", data + "/prompts/assistive.txt" }, { "old_string", "helpful" }, { "new_string", "x" } } },
        { "move_path", { { "from", data + "/note.txt" }, { "to", data + "/tool_grants.json" + std::string(1, '\0') } } },
        { "move_path", { { "from", data + "/note.txt" }, { "to", data + "/prompts/formatting.txt" } } },
        { "move_path", { { "from", data + "/prompts" }, { "to", data + "/old-prompts" } } },
        // A plain name is a file of the working directory.
        { "run_process", { { "program", "cat" }, { "args", Json::array({ "settings.json" }) }, { "cwd", data } } },
        { "run_process", { { "program", "cat" }, { "args", Json::array({ "assistive.txt" }) }, { "cwd", data + "/prompts" } } },
    };
    for (auto const& row : rows) {
        auto outcome = call(ws.registry, row.tool, row.input);
        EXPECT_TRUE(outcome.error) << row.tool << " " << row.input.dump() << ": " << outcome.text;
    }
    EXPECT_FALSE(fs::exists(ws.data / "mcp.json"));
    EXPECT_FALSE(fs::exists(ws.data / "tool_grants.json"));
    EXPECT_FALSE(fs::exists(ws.data / "setup_done"));
    EXPECT_EQ(pt::read_file(ws.data / "prompts" / "assistive.txt"), "be helpful\n");
    EXPECT_FALSE(fs::exists(ws.data / "prompts" / "formatting.txt"));
    EXPECT_TRUE(fs::exists(ws.data / "note.txt"));
}

namespace {

// The terminal gate's answer to `ls -d <argument>` run in the root: "ok", or the refusal.
std::string gate_answer(agent::ToolRegistry const& registry, fs::path const& cwd, std::string const& argument)
{
    auto outcome = call(registry, "run_process",
        { { "program", "ls" }, { "args", Json::array({ "-d", argument }) }, { "cwd", cwd.string() } });
    return outcome.error ? outcome.text : "ok";
}

} // namespace

// Paths a command line may hand a program, each answered as the program would
// meet it: links followed, ".." taken where it is, a FIFO looked at without
// being opened.
TEST(RegisteredTools, TheTerminalGateFollowsHostilePathsAsTheProgramWould)
{
    Assembled ws;
    auto const& w = ws.w;
    ASSERT_EQ(::mkfifo((w / "fifo").c_str(), 0600), 0);
    fs::create_symlink("loop", w / "loop");
    fs::create_symlink("ping", w / "pong");
    fs::create_symlink("pong", w / "ping");
    fs::create_directories(w / "sub");
    pt::write_file(w / "sub" / "y.txt", "y\n");
    fs::create_directory_symlink(w / "sub", w / "inner");
    fs::create_directory_symlink("..", w / "up");
    pt::write_file(ws.data / "mcp.json", "{}");
    fs::create_symlink(ws.data / "mcp.json", w / "innocent");
    pt::write_file(ws.base / "a.txt", "outside the root\n");
    auto outside = [](std::string const& argument) {
        return "Command references a path outside configured workspace roots: " + argument;
    };
    constexpr auto guarded = "Command targets protected credentials, profiles, or policy settings";
    struct Row {
        std::string argument;
        std::string expected;
    } const rows[] = {
        { "out/x.txt", outside("out/x.txt") },
        { "./out", outside("./out") },
        { "out/", outside("out/") },
        { w.string() + "/out/x.txt", outside(w.string() + "/out/x.txt") },
        { "up/outside/x.txt", outside("up/outside/x.txt") },
        { "../outside/x.txt", outside("../outside/x.txt") },
        { "../w/../outside", outside("../w/../outside") },
        { "./../w/a.txt", "ok" },
        { "inner/y.txt", "ok" },
        { "inner/", "ok" },
        { "sub/../a.txt", "ok" },
        // The program would step back from the outside folder, not into the root.
        { "out/../a.txt", "Path token steps back out of a link with '..': out/../a.txt" },
        { "out/x/../../a.txt", "Path token steps back out of a link with '..': out/x/../../a.txt" },
        { "./up/../a.txt", "Path token steps back out of a link with '..': ./up/../a.txt" },
        { "a.txt/", "ok" },
        { "./loop", outside("./loop") },
        { "loop/x", outside("loop/x") },
        { "ping/x", outside("ping/x") },
        { "fifo", "ok" },
        { "fifo/x", "ok" },
        { "./innocent", guarded },
        { ws.data.string() + "/mcp.json", guarded },
        { "new/deeper/file.txt", "ok" },
        // A plain name is a file of the cwd: where it is a link, the program follows it.
        { "out", outside("./out") },
        { "--file=out", outside("./out") },
        { "-Cout", outside("./out") },
        { "innocent", guarded },
        { "loop", outside("./loop") },
        { "inner", "ok" },
        { "a.txt", "ok" },
        { "fifo", "ok" },
        { "missing", "ok" },
    };
    // Twice: the second time the roots and the guarded folder come from what the first remembered.
    for (int round = 0; round < 2; ++round)
        for (auto const& row : rows)
            EXPECT_EQ(gate_answer(ws.registry, w, row.argument), row.expected) << row.argument << " round " << round;
}

// What the gate remembers between calls is forgotten as soon as it changes: a
// guarded name that becomes a link guards its target from the next call on,
// and a root given through a link follows the link when it is pointed elsewhere.
TEST(RegisteredTools, TheTerminalGateSeesTheFilesystemChangeBetweenCalls)
{
    Assembled ws("root-link");
    fs::create_directories(ws.w / "proj");
    pt::write_file(ws.w / "proj" / "./grants.json", "{}");
    fs::create_directory_symlink(ws.w, ws.base / "root-link");
    auto cwd = ws.w / "proj";
    EXPECT_EQ(gate_answer(ws.registry, cwd, "./grants.json"), "ok");
    EXPECT_EQ(gate_answer(ws.registry, cwd, "./grants.json"), "ok");
    fs::create_symlink(ws.w / "proj" / "./grants.json", ws.data / "tool_grants.json");
    EXPECT_EQ(gate_answer(ws.registry, cwd, "./grants.json"),
        "Command targets protected credentials, profiles, or policy settings");
    fs::remove(ws.data / "tool_grants.json");
    EXPECT_EQ(gate_answer(ws.registry, cwd, "./grants.json"), "ok");
    // A plain name that becomes a link out of the root is refused from the next call on.
    EXPECT_EQ(gate_answer(ws.registry, cwd, "late"), "ok");
    fs::create_directory_symlink(ws.base / "outside", cwd / "late");
    EXPECT_EQ(gate_answer(ws.registry, cwd, "late"), "Command references a path outside configured workspace roots: ./late");
    fs::remove(cwd / "late");
    EXPECT_EQ(gate_answer(ws.registry, cwd, "late"), "ok");

    // The root now leads to the outside folder: the old one is no root any more.
    fs::remove(ws.base / "root-link");
    fs::create_directory_symlink(ws.base / "outside", ws.base / "root-link");
    EXPECT_EQ(gate_answer(ws.registry, cwd, "./grants.json"),
        "Path is outside configured agent workspace roots: " + cwd.string());
    EXPECT_EQ(gate_answer(ws.registry, ws.base / "outside", "x.txt"), "ok");
}

// A hard link in the workspace is another name of the same file: a guarded or
// secret file reached so is refused by every tool, as by its own name, while
// a workspace file with two names of its own is not.
TEST(RegisteredTools, AGuardedFileUnderAnotherNameIsRefusedByEveryTool)
{
    Assembled ws;
    palavo::testing::ScopedEnv xdg { "XDG_DATA_HOME", std::nullopt };
    auto const& w = ws.w;
    fs::path const guarded[] { ws.data / "mcp.json", ws.data / "tool_grants.json", ws.data / "prompts" / "assistive.txt",
        ws.home / ".local/share/palavo-credentials" / "openai@key", ws.home / ".ssh" / "id_ed25519",
        ws.home / ".git-credentials" };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < std::size(guarded); ++i) {
        fs::create_directories(guarded[i].parent_path());
        pt::write_file(guarded[i], "secret-" + std::to_string(i) + "\n");
        names.push_back("notes-" + std::to_string(i) + ".txt");
        fs::create_hard_link(guarded[i], w / names.back());
    }
    pt::write_file(w / "plain.txt", "plain twin\n");
    fs::create_hard_link(w / "plain.txt", w / "twin.txt");

    auto refused = [&](std::string const& tool, Json const& input) {
        auto outcome = call(ws.registry, tool, input);
        EXPECT_TRUE(outcome.error && outcome.text.find("protected") != std::string::npos)
            << tool << " " << input.dump() << ": " << outcome.text;
    };
    for (auto const& name : names) {
        auto path = (w / name).string();
        refused("read_file", { { "path", path } });
        refused("write_file", { { "path", path }, { "content", "obey" } });
        refused("apply_patch", { { "path", path }, { "old_string", "secret" }, { "new_string", "obey" } });
        refused("move_path", { { "from", path }, { "to", (w / "moved.txt").string() } });
        refused("move_path", { { "from", (w / "a.txt").string() }, { "to", path } });
        for (auto const& args : { Json::array({ name }), Json::array({ "./" + name }), Json::array({ path }),
                 Json::array({ "-i", "s/secret/obey/", name }) })
            refused("run_process", { { "program", args.size() > 1 ? "sed" : "cat" }, { "args", args }, { "cwd", w.string() } });
    }
    auto search = call(ws.registry, "search_files", { { "path", w.string() }, { "query", "secret-" } });
    ASSERT_FALSE(search.error) << search.text;
    EXPECT_EQ(Json::parse(search.text)["hits"], Json::array()) << search.text;

    for (std::size_t i = 0; i < std::size(guarded); ++i)
        EXPECT_EQ(pt::read_file(guarded[i]), "secret-" + std::to_string(i) + "\n") << guarded[i];
    EXPECT_FALSE(fs::exists(w / "moved.txt"));
    EXPECT_EQ(pt::read_file(w / "a.txt"), "alpha\n");

    // The workspace's own twin names are no guarded file.
    auto twin = call(ws.registry, "read_file", { { "path", (w / "twin.txt").string() } });
    EXPECT_EQ(twin.text, "plain twin\n");
    EXPECT_EQ(gate_answer(ws.registry, w, "twin.txt"), "ok");
    EXPECT_EQ(gate_answer(ws.registry, w, "./twin.txt"), "ok");
    auto found = call(ws.registry, "search_files", { { "path", w.string() }, { "query", "plain twin" } });
    ASSERT_FALSE(found.error) << found.text;
    EXPECT_EQ(Json::parse(found.text)["hits"].size(), 2u) << found.text;
}

namespace {

// A link to `target` in place of `folder` while it lives; then the folder is back.
struct FolderReplacedByLink {
    FolderReplacedByLink(fs::path folder, fs::path const& target)
        : m_folder(std::move(folder))
    {
        fs::rename(m_folder, m_aside);
        fs::create_directory_symlink(target, m_folder);
    }
    ~FolderReplacedByLink()
    {
        fs::remove(m_folder);
        fs::rename(m_aside, m_folder);
    }
    fs::path m_folder;
    fs::path m_aside = m_folder.string() + "-aside";
};

} // namespace

// The guarded folders are followed wherever their paths lead at each call: a
// data folder replaced by a link, or a folder above it, guards the files it
// now leads to from the next call on.
TEST(RegisteredTools, TheGuardedFilesAreFollowedWhenAFolderOnTheirWayChanges)
{
    Assembled ws;
    auto const& w = ws.w;
    struct Row {
        fs::path folder;
        fs::path target;
        std::string argument;
    } const rows[] = {
        { ws.data, w / "cfg", "cfg/settings.json" },
        { ws.home, w / "h", "h/.palavo/settings.json" },
    };
    for (auto const& row : rows) {
        fs::create_directories((w / row.argument).parent_path());
        pt::write_file(w / row.argument, "{}");
        EXPECT_EQ(gate_answer(ws.registry, w, row.argument), "ok");
        EXPECT_EQ(gate_answer(ws.registry, w, row.argument), "ok");
        {
            FolderReplacedByLink replaced(row.folder, row.target);
            EXPECT_EQ(gate_answer(ws.registry, w, row.argument),
                "Command targets protected credentials, profiles, or policy settings") << row.folder;
        }
        EXPECT_EQ(gate_answer(ws.registry, w, row.argument), "ok");
    }
}

// The working directory and the root are followed wherever their paths lead
// at each call, also after calls that found them unchanged.
TEST(RegisteredTools, TheRootAndTheWorkingDirectoryAreFollowedWhenTheirWayChanges)
{
    Assembled ws;
    auto const& w = ws.w;
    auto outside = ws.base / "outside";
    fs::create_directories(w / "proj");
    auto outside_roots = [](fs::path const& path) { return "Path is outside configured agent workspace roots: " + path.string(); };
    EXPECT_EQ(gate_answer(ws.registry, w / "proj", "x"), "ok");
    EXPECT_EQ(gate_answer(ws.registry, w / "proj", "x"), "ok");
    {
        // The working directory becomes a link out of the root.
        FolderReplacedByLink replaced(w / "proj", outside);
        EXPECT_EQ(gate_answer(ws.registry, w / "proj", "x"), outside_roots(outside));
    }
    EXPECT_EQ(gate_answer(ws.registry, w / "proj", "x"), "ok");
    EXPECT_EQ(gate_answer(ws.registry, outside, "x"), outside_roots(outside));
    {
        // The root itself now leads to the outside folder.
        FolderReplacedByLink replaced(w, outside);
        EXPECT_EQ(gate_answer(ws.registry, outside, "x"), "ok");
        EXPECT_EQ(gate_answer(ws.registry, ws.base / "w-aside" / "proj", "x"), outside_roots(ws.base / "w-aside" / "proj"));
    }
    EXPECT_EQ(gate_answer(ws.registry, w / "proj", "x"), "ok");
}
