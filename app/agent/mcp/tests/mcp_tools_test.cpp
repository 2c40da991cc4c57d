/*
 * Checks the way of MCP tools from an mcp.json into the tool registry and of calls back to the
 * server. The discovery and registration tests start Python child servers or a loopback HTTP
 * server, then compare the registry, the evidence store and the captured log. The remaining tests
 * call the name, schema, risk, preview and rewrite functions directly with tables of cases. In the
 * tests that register tools, the config file must be written before registration, and registration
 * must come before a dispatch by the public name mcp__server__tool.
 */
#include <palavo/agent/mcp/mcp_tools.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/run_awaitable.h>

#include "mcp_test_fixture.h"

namespace palavo::agent::tools {
namespace {

using namespace std::chrono_literals;
using palavo::testing::run_awaitable;
using testing::tool_server;
using testing::tools_json;
using testing::Workspace;
using testing::write_mcp_json;
using Json = nlohmann::json;

// A file that can't be opened gives an empty string and no exception, so a caller sees the failure
// in its own check of the content.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Flattens a call's outcome to one string for a single comparison. A failed call starts with
// "failed: ", while an error item inside a successful result gives "error: "; other kinds of
// content add nothing.
std::string text_of(Result<std::vector<ToolResultContent>> const& items)
{
    if (!items)
        return "failed: " + items.error().to_string();
    std::string out;
    for (auto const& item : *items) {
        if (auto const* text = std::get_if<tool_result::Text>(&item))
            out += text->text;
        else if (auto const* error = std::get_if<tool_result::ErrorText>(&item))
            out += "error: " + error->text;
    }
    return out;
}

// Four servers cover the outcomes side by side: two that answer, one that hangs until the probe
// limit and one that is disabled.
TEST(McpDiscovery, ServersInNameOrderAndAHangingServerTimesOutAlone)
{
    SKIP_WITHOUT_PYTHON();
    auto log = palavo::testing::log_capture("info");
    Workspace ws;
    auto pidfile = ws.base / "hang.pid";
    mcp::McpConfigFile file;
    // "b" is entered before "a", so the order a, b expected below can't come from the order of
    // insertion.
    file.servers["b"] = tool_server({ "--tools", tools_json({ "b1" }).dump() });
    file.servers["a"] = tool_server({ "--name", "A", "--tools", tools_json({ "a1", "a2" }).dump() });
    file.servers["hang"] = tool_server({ "--hang", "--pidfile", pidfile.string() });
    // The disabled server would work if started; it is kept out by its flag alone.
    auto off = tool_server();
    off.enabled = false;
    file.servers["off"] = off;

    // Shorter than the product's limit, still far above a Python server's start on a busy machine.
    auto discovery = discover_mcp_tools_blocking(file, { .probe_limit = 5s, .http_test = {} });
    // One server running into its limit must not fail the discovery as a whole.
    ASSERT_TRUE(discovery) << discovery.error().to_string();
    std::vector<std::string> order;
    for (auto const& tool : discovery->tools)
        order.push_back(tool.server + "/" + tool.tool.name);
    EXPECT_EQ(order, (std::vector<std::string> { "a/a1", "a/a2", "b/b1" }));

    auto const& evidence = discovery->evidence;
    // Servers without tools keep their entry, so the count is four although just "a" and "b"
    // supplied tools.
    ASSERT_EQ(evidence.size(), 4u);
    // The cast through decltype wraps Live in the variant type of the state, so both sides of the
    // comparison have the same type. The 2 stands for a1 and a2.
    EXPECT_EQ(evidence.at("a").state, (decltype(evidence.at("a").state)(server_evidence::Live { 2 })));
    EXPECT_EQ(evidence.at("a").advertised_name, "A");
    // Discovery alone leaves the generation at 0; the registration test below finds 1 once the
    // evidence has passed through a store.
    EXPECT_EQ(evidence.at("a").generation, 0u);
    EXPECT_TRUE(std::holds_alternative<server_evidence::Disabled>(evidence.at("off").state));
    // get_if gives null when the state holds another alternative, so the assertion has to come
    // before the error text is read.
    auto const* failed = std::get_if<server_evidence::Failed>(&evidence.at("hang").state);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "deadline has elapsed");
    EXPECT_EQ(evidence.at("hang").advertised_name, std::nullopt);
    EXPECT_EQ(log->count("MCP server 'hang' discovery failed: deadline has elapsed"), 1u);

    // The hanging server was started, and nothing of it is left.
    auto pid = std::stoi(read_text(pidfile));
    // Signal 0 delivers nothing and just asks whether the process exists. An ended child that has
    // not been waited for would still be found, so -1 also shows that it was reaped.
    EXPECT_EQ(::kill(pid, 0), -1);
}

// Five tools are advertised and two are registered: two fall to the name check and one to a clash
// of public names.
TEST(McpRegistration, NamesDescriptionsDuplicatesAndEvidence)
{
    SKIP_WITHOUT_PYTHON();
    auto log = palavo::testing::log_capture("info");
    Workspace ws;
    auto path = ws.data / "mcp.json";
    // One usable name, one with a dot and one empty; none has a description, so the registered one
    // needs a generated text.
    auto docs_tools = Json::array({ { { "name", "search" } }, { { "name", "a.b" } }, { { "name", "" } } });
    // The separator is itself allowed in names, so server "x__y" with tool "z" and server "x" with
    // tool "y__z" both become mcp__x__y__z. "x" sorts before "x__y" and is registered first,
    // although it is listed last here.
    write_mcp_json(path, {
                             { "docs", tool_server({ "--tools", docs_tools.dump() }) },
                             { "x__y", tool_server({ "--tools", tools_json({ "z" }).dump() }) },
                             { "x", tool_server({ "--tools", tools_json({ "y__z" }).dump() }) },
                         });
    EvidenceStore store;
    ToolRegistry registry;
    EXPECT_EQ(register_mcp_tools_from(registry, path, store), 2u);

    auto definitions = registry.definitions();
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(definitions[0].name, "mcp__docs__search");
    EXPECT_EQ(definitions[0].description, "MCP tool 'search' from server 'docs'");
    EXPECT_EQ(definitions[1].name, "mcp__x__y__z");
    // This description belongs to the tool of "x"; the losing tool would have brought "d z".
    EXPECT_EQ(definitions[1].description, "d y__z");
    // The origin keeps server and tool apart, since the public name can't be split back without
    // ambiguity.
    EXPECT_EQ(registry.policy("mcp__x__y__z")->origin, ToolOrigin::mcp("x", "y__z"));
    EXPECT_EQ(registry.policy("mcp__x__y__z")->risk, ToolRisk::Unknown);

    EXPECT_EQ(log->count("Skipping MCP tool with invalid name: MCP tool name 'a.b' contains unsupported characters"), 1u);
    EXPECT_EQ(log->count("Skipping MCP tool with invalid name: MCP tool name is empty"), 1u);
    // The clash is logged and skipped, and the first registration stays as it was.
    EXPECT_EQ(log->count("Skipping duplicate MCP tool registration: Tool 'mcp__x__y__z' is already registered"), 1u);
    EXPECT_EQ(log->count("Registered 2 MCP tool(s) from " + path.string()), 1u);

    // Live counts are the registered tools, not the advertised ones.
    auto snapshot = store.snapshot();
    EXPECT_EQ(snapshot.generation, 1u);
    EXPECT_TRUE((snapshot.runtime.at("docs").state == decltype(snapshot.runtime.at("docs").state)(server_evidence::Live { 1 })));
    // "x__y" answered and is therefore Live, but its single tool lost the clash, which leaves a
    // count of 0.
    EXPECT_TRUE((snapshot.runtime.at("x__y").state == decltype(snapshot.runtime.at("x__y").state)(server_evidence::Live { 0 })));
    EXPECT_EQ(snapshot.runtime.at("x").generation, 1u);

    // A call goes to the server through a fresh connection.
    auto called = run_awaitable(registry.dispatch("mcp__docs__search", Json::object()));
    // The server echoes the name it was given, so this also shows that it receives the plain
    // "search" and not the public name with its prefix.
    EXPECT_EQ(text_of(called), "called search");
}

// Three configurations lead to zero tools, but they differ in what they do to the log and the
// store.
TEST(McpRegistration, MissingOrBrokenConfigRegistersNothing)
{
    auto log = palavo::testing::log_capture("info");
    Workspace ws;
    auto path = ws.data / "mcp.json";
    EvidenceStore store;
    ToolRegistry registry;
    // A missing file is an ordinary state: no log line, and the store stays at generation 0.
    EXPECT_EQ(register_mcp_tools_from(registry, path, store), 0u);
    EXPECT_EQ(log->take_count("MCP tool registration skipped"), 0u);
    EXPECT_EQ(store.snapshot().generation, 0u);

    // An unfinished object is a parse error, which is logged but still returns 0 instead of
    // throwing.
    std::ofstream(path) << "{";
    EXPECT_EQ(register_mcp_tools_from(registry, path, store), 0u);
    EXPECT_EQ(log->take_count("MCP tool registration skipped: "), 1u);

    // No servers: discovery runs over nothing and the runtime evidence becomes empty.
    store.record_runtime({ { "old", RuntimeEvidence {} } });
    std::ofstream(path, std::ios::trunc) << R"({"mcpServers":{}})";
    EXPECT_EQ(register_mcp_tools_from(registry, path, store), 0u);
    // The entry "old" recorded above is gone, so a run replaces the runtime evidence and does not
    // merge into it.
    EXPECT_TRUE(store.snapshot().runtime.empty());
    EXPECT_TRUE(registry.definitions().empty());
}

// The same path as for the Python servers, but over HTTP, with the handler playing the MCP server.
TEST(McpRegistration, RemoteServerOverLoopbackHttp)
{
    palavo::testing::LoopbackHttpServer server;
    server.set_handler([](palavo::testing::RecordedRequest const& request) {
        auto message = Json::parse(request.body);
        // A JSON-RPC message without an id is a notification and gets no result, so it is answered
        // by an empty 202.
        if (!message.contains("id"))
            return palavo::testing::Reply::text(202, "", "application/json");
        auto method = message.value("method", "");
        // A method that none of the branches below knows gets an empty object as its result.
        Json result = Json::object();
        if (method == "initialize")
            result = { { "protocolVersion", "2025-06-18" }, { "serverInfo", { { "name", "Remote" } } } };
        else if (method == "tools/list")
            result = { { "tools", { { { "name", "echo" } } } } };
        else if (method == "tools/call")
            result = { { "content", { { { "type", "text" }, { "text", "remote " + message["params"]["name"].get<std::string>() } } } } };
        // The request's id is sent back because JSON-RPC pairs a response with its request by it.
        return palavo::testing::Reply::json(200, Json { { "jsonrpc", "2.0" }, { "id", message["id"] }, { "result", result } }.dump());
    });
    Workspace ws;
    auto path = ws.data / "mcp.json";
    mcp::McpServerConfig remote;
    // With the endpoint set, the fixture writes a url and no command, which makes this a remote
    // server.
    remote.endpoint = server.url("/mcp");
    write_mcp_json(path, { { "web", remote } });
    EvidenceStore store;
    ToolRegistry registry;
    EXPECT_EQ(register_mcp_tools_from(registry, path, store), 1u);
    // The name comes from serverInfo in the initialize reply. The lookup takes the configuration
    // as well as the configured name "web".
    EXPECT_EQ(store.snapshot().advertised_for("web", remote), "Remote");
    EXPECT_EQ(text_of(run_awaitable(registry.dispatch("mcp__web__echo", Json::object()))), "remote echo");
}

TEST(McpNames, ValidationAndDesktopCommanderName)
{
    struct Case {
        std::string value;
        std::string error; // empty: accepted
    };
    // The last case is a letter outside ASCII; it is refused, and the message still shows it
    // unbroken.
    for (auto const& c : std::vector<Case> {
             { "ok-name_1", "" },
             { "", "MCP tool name is empty" },
             { "a.b", "MCP tool name 'a.b' contains unsupported characters" },
             { "a b", "MCP tool name 'a b' contains unsupported characters" },
             { "ł", "MCP tool name 'ł' contains unsupported characters" },
         }) {
        // The first argument supplies the noun of the message, so "tool" here and "server" below
        // give different texts for the same empty value.
        auto result = validate_name_part("tool", c.value);
        EXPECT_EQ(result ? "" : result.error().message(), c.error) << c.value;
    }
    EXPECT_EQ(validate_name_part("server", "").error().message(), "MCP server name is empty");
    // Case is ignored, but nothing else is: an underscore for the hyphen or one extra character
    // makes it a different server.
    EXPECT_TRUE(is_desktop_commander_server("desktop-commander"));
    EXPECT_TRUE(is_desktop_commander_server("Desktop-Commander"));
    EXPECT_FALSE(is_desktop_commander_server("desktop_commander"));
    EXPECT_FALSE(is_desktop_commander_server("desktop-commander2"));
}

// The public schema of start_process must offer and require cwd, because the call is later bound
// to a checked directory.
TEST(McpSchema, StartProcessGainsOneCwd)
{
    // The exact property text that is inserted, and that also replaces a cwd the server declared
    // itself.
    auto const* cwd = R"({"type":"string","description":"Absolute working directory inside a configured Palavo Agent workspace root"})";
    struct Case {
        std::string server, tool, schema, expected;
    };
    // In the second case a numeric cwd is replaced in place and "required" does not list it twice.
    // Properties or required of the wrong type, and a schema that is not an object, come back
    // unchanged. So do other tools and other servers, where {"z":1,"a":2} even keeps its unsorted
    // keys.
    for (auto const& c : std::vector<Case> {
             { "desktop-commander", "start_process", R"({"type":"object"})",
                 fmt::format(R"({{"type":"object","properties":{{"cwd":{}}},"required":["cwd"]}})", cwd) },
             { "Desktop-Commander", "start_process", R"({"type":"object","properties":{"command":{"type":"string"},"cwd":{"type":"number"}},"required":["command","cwd"]})",
                 fmt::format(R"({{"type":"object","properties":{{"command":{{"type":"string"}},"cwd":{}}},"required":["command","cwd"]}})", cwd) },
             { "desktop-commander", "start_process", R"({"type":"object","properties":5,"required":"x"})",
                 R"({"type":"object","properties":5,"required":"x"})" },
             { "desktop-commander", "start_process", "[1]", "[1]" },
             { "desktop-commander", "read_file", R"({"z":1,"a":2})", R"({"z":1,"a":2})" },
             { "other", "start_process", R"({"type":"object"})", R"({"type":"object"})" },
         }) {
        // The comparison is between strings, so key order and spacing count as well as the values.
        EXPECT_EQ(public_input_schema(c.server, c.tool, c.schema), c.expected) << c.server << " " << c.schema;
    }
}

TEST(McpSchema, RequiredStringAndRisk)
{
    auto args = Json { { "blank", "  " }, { "num", 1 }, { "b", " x " } };
    // The first usable field wins: "blank" holds just spaces and "num" is no string, so "b" is
    // taken, with its outer spaces kept.
    EXPECT_EQ(required_string(args, { "blank", "num", "b" }).value(), " x ");
    EXPECT_EQ(required_string(args, { "blank", "missing" }).error().message(),
        "Missing required string field (expected one of: blank, missing)");
    // Arguments that are not an object give an error, not an exception.
    EXPECT_FALSE(required_string(Json::array(), { "b" }));

    EXPECT_EQ(mcp_tool_risk(true, "read_file"), std::make_pair(ToolRisk::ReadOnly, false));
    EXPECT_EQ(mcp_tool_risk(true, "move_file"), std::make_pair(ToolRisk::Mutating, true));
    EXPECT_EQ(mcp_tool_risk(true, "set_config_value"), std::make_pair(ToolRisk::ProcessControl, true));
    // Tool names are matched with their case, unlike the server name, so "Read_File" falls back to
    // Unknown.
    EXPECT_EQ(mcp_tool_risk(true, "Read_File"), std::make_pair(ToolRisk::Unknown, false));
    // With false as the first argument, a known tool name such as write_file means nothing and the
    // risk stays Unknown.
    EXPECT_EQ(mcp_tool_risk(false, "write_file"), std::make_pair(ToolRisk::Unknown, false));
}

// The validator turns a call into a preview with a summary and the paths it touches, or refuses it
// before anything is sent.
TEST(DesktopCommander, PreviewsKeepEveryPathInsideTheRoots)
{
    Workspace ws;
    fs::create_directories(ws.w / "it's");
    std::ofstream(ws.w / "a.txt") << "a";
    // The file has to exist, so that the read below is refused for lying outside the root and not
    // for being missing.
    std::ofstream(ws.data / "mcp.json") << "{}";
    auto w = ws.w.string();
    struct Case {
        std::string tool;
        Json arguments;
        // Matched as a part of the message, so a case can give one telling word such as "outside"
        // and leave out the rest of the text.
        std::string error; // empty: previewed
        std::string summary;
        std::vector<std::string> paths;
    };
    // A URL read is refused even when its path is inside the root. A missing directory can't be
    // listed, yet write_file may name a file that does not exist yet. A move reports both of its
    // paths. "bash x" is refused in an allowed directory, so the command is judged apart from its
    // cwd, and the settings key is caught in mixed case.
    std::vector<Case> cases {
        { "read_file", { { "path", w + "/a.txt" } }, "", "read_file inside the configured workspace", { w + "/a.txt" } },
        { "read_file", { { "path", w + "/a.txt" }, { "isUrl", true } }, "Desktop Commander URL reads are denied by Palavo policy", "", {} },
        { "read_file", { { "path", (ws.data / "mcp.json").string() } }, "outside", "", {} },
        { "list_directory", { { "path", w + "/missing" } }, "missing", "", {} },
        { "read_multiple_files", { { "paths", Json::array() } }, "Desktop Commander read_multiple_files requires at least one path", "", {} },
        { "read_multiple_files", { { "paths", Json::array({ 1 }) } }, "read_multiple_files paths must be strings", "", {} },
        { "read_multiple_files", Json::object(), "Missing required array field 'paths'", "", {} },
        { "read_multiple_files", { { "paths", Json::array({ w + "/a.txt" }) } }, "", "Read multiple files inside the configured workspace", { w + "/a.txt" } },
        { "write_file", { { "path", w + "/new.txt" } }, "", "write_file inside the configured workspace", { w + "/new.txt" } },
        { "write_file", { { "path", "/tmp/x.txt" } }, "outside", "", {} },
        { "edit_block", { { "file_path", w + "/a.txt" } }, "", "Edit an existing workspace file", { w + "/a.txt" } },
        { "move_file", { { "source_path", w + "/a.txt" }, { "destination", w + "/b.txt" } }, "", "Move a file inside the configured workspace", { w + "/a.txt", w + "/b.txt" } },
        { "start_process", { { "command", "bash x" }, { "cwd", w } }, "bash", "", {} },
        { "start_process", { { "command", "ls" }, { "cwd", "/etc" } }, "outside", "", {} },
        { "set_config_value", { { "key", "allowed_Directories" } }, "Desktop Commander may not change security-policy key 'allowed_Directories'", "", {} },
        { "set_config_value", { { "key", "fileReadLineLimit" } }, "", "Change Desktop Commander setting 'fileReadLineLimit'", {} },
        { "kill_process", Json::object(), "", "Desktop Commander process control: kill_process", {} },
        { "get_prompts", Json::object(), "", "Desktop Commander tool: get_prompts", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        auto preview = mcp_validator("desktop-commander", c.tool, true)(c.arguments);
        if (!c.error.empty()) {
            ASSERT_FALSE(preview);
            EXPECT_NE(preview.error().message().find(c.error), std::string::npos) << preview.error().message();
            // A refused call has no preview to compare.
            continue;
        }
        ASSERT_TRUE(preview) << preview.error().to_string();
        EXPECT_EQ(preview->summary, c.summary);
        EXPECT_EQ(preview->paths, c.paths);
    }
    // The directory may also come as "path"; the preview reports it as cwd. The folder name
    // contains a quote to show that the preview keeps it unescaped.
    auto process = mcp_validator("desktop-commander", "start_process", true)(Json { { "command", "ls" }, { "path", w + "/it's" } });
    ASSERT_TRUE(process) << process.error().to_string();
    EXPECT_EQ(process->command, "ls");
    EXPECT_EQ(process->cwd, w + "/it's");

    // For another server the arguments are not interpreted: the summary is generic and no paths
    // are claimed.
    auto other = mcp_validator("docs", "search", false)(Json::object());
    EXPECT_EQ(other->summary, "Call 'search' on MCP server 'docs'");
    EXPECT_TRUE(other->paths.empty());
}

// Being inside a root is not enough: the application's own configuration files stay closed to
// these tools.
TEST(DesktopCommander, ProtectedFilesAreRefusedEvenInsideARoot)
{
    // The root is the home folder, so the configuration folder lies inside it.
    Workspace ws("home");
    std::ofstream(ws.data / "mcp.json") << "{}";
    std::ofstream(ws.data / "settings.json") << "{}";
    std::ofstream(ws.home / "notes.txt") << "n";
    struct Case {
        std::string tool;
        Json arguments;
    };
    auto mcp_json = (ws.data / "mcp.json").string();
    // The protected path sits in a different argument for each tool. In read_multiple_files and
    // move_file the other path is harmless, so one protected path is enough to refuse the whole
    // call.
    for (auto const& c : std::vector<Case> {
             { "read_file", { { "path", mcp_json } } },
             { "read_multiple_files", { { "paths", Json::array({ (ws.home / "notes.txt").string(), mcp_json }) } } },
             { "write_file", { { "path", (ws.data / "settings.json").string() } } },
             { "edit_block", { { "file_path", mcp_json } } },
             { "move_file", { { "source", (ws.home / "notes.txt").string() }, { "destination", mcp_json } } },
         }) {
        SCOPED_TRACE(c.tool);
        auto preview = mcp_validator("desktop-commander", c.tool, true)(c.arguments);
        ASSERT_FALSE(preview);
        EXPECT_NE(preview.error().message().find("protected credential or policy file"), std::string::npos) << preview.error().message();
    }
    // The counter-check: an ordinary file in the same root is still readable, so the refusals
    // above are not caused by the root.
    EXPECT_TRUE(mcp_validator("desktop-commander", "read_file", true)(Json { { "path", (ws.home / "notes.txt").string() } }));
}

// Follows one start_process call from registration to the arguments the server records.
TEST(DesktopCommander, StartProcessRunsInTheCheckedDirectory)
{
    SKIP_WITHOUT_PYTHON();
    Workspace ws;
    fs::create_directories(ws.w / "it's");
    auto record = ws.base / "calls.jsonl";
    auto path = ws.data / "mcp.json";
    // The server's own schema names no properties, so the required cwd found further down was
    // added on this side.
    auto tools = Json::array({ { { "name", "start_process" }, { "inputSchema", { { "type", "object" } } } } });
    write_mcp_json(path, { { "desktop-commander", tool_server({ "--tools", tools.dump(), "--record", record.string() }) } });
    EvidenceStore store;
    ToolRegistry registry;
    // Must stop the test on failure, since the first definition is read below without a further
    // check.
    ASSERT_EQ(register_mcp_tools_from(registry, path, store), 1u);
    auto policy = registry.policy("mcp__desktop-commander__start_process");
    EXPECT_EQ(policy->risk, ToolRisk::ProcessControl);
    EXPECT_TRUE(policy->requires_approval);
    EXPECT_EQ(Json::parse(registry.definitions()[0].input_schema)["required"], Json::array({ "cwd" }));

    auto dir = (ws.w / "it's").string();
    auto ran = run_awaitable(registry.dispatch("mcp__desktop-commander__start_process",
        Json { { "cwd", dir }, { "command", "ls" }, { "timeout_ms", 5 } }));
    EXPECT_EQ(text_of(ran), "called start_process");
    // The whole file is parsed as one JSON value, which works while it holds a single call.
    auto sent = Json::parse(read_text(record));
    // As shell text this is it'\''s: close the quoted string, add an escaped quote, open it again.
    auto quoted = ws.w.string() + "/it'\\''s";
    // cwd is gone and has become a cd in front of the command, while timeout_ms passes through.
    // The && keeps the command from running when cd fails, and the braces put a command of several
    // parts under that condition as a whole.
    EXPECT_EQ(sent["arguments"], (Json { { "command", "cd -- '" + quoted + "' && { ls; }" }, { "timeout_ms", 5 } }));

    // A directory outside the roots never reaches the server.
    auto refused = run_awaitable(registry.dispatch("mcp__desktop-commander__start_process",
        Json { { "cwd", "/etc" }, { "command", "ls" } }));
    // The refusal comes back as an error item or message in the result, so the search is for its
    // prefix and not for a full text.
    EXPECT_NE(text_of(refused).find("error: "), std::string::npos);
    EXPECT_EQ(read_text(record).find("/etc"), std::string::npos);
}

TEST(DesktopCommander, RewriteQuotesTheDirectory)
{
    // The rewrite works on text alone, so this directory does not have to exist.
    auto rewritten = rewrite_start_process(Json { { "cwd", "/w/it's" }, { "command", "ls" } });
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, (Json { { "command", "cd -- '/w/it'\\''s' && { ls; }" } }));
    // At this step "path" is no longer accepted in place of cwd, although the validator takes
    // either.
    EXPECT_EQ(rewrite_start_process(Json { { "path", "/w" }, { "command", "ls" } }).error().message(),
        "Missing required string field (expected one of: cwd)");
}

} // namespace
} // namespace palavo::agent::tools
