/*
 * Runs the MCP client against real child processes, usually a scripted Python server whose flags
 * select one kind of behaviour, and talks to them over stdin and stdout. Protocol, limit and
 * environment tests go through `McpClient`, which starts and ends the server itself. The tests
 * about killing and reaping hold a `StdioConnection` on their own io_context, because they need
 * the pid and control over when the connection goes away. Tests that need Python are skipped where
 * it is absent; the search path test runs without it.
 */
#include <palavo/mcp/mcp_client.h>
#include <palavo/mcp/stdio_connection.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "mcp_test_support.h"

namespace palavo::mcp {
namespace {

using test::fake_server;

McpClient stdio_client_of(McpServerConfig server, McpLimits limits = { 20s, 20s }) { return McpClient(std::move(server), limits); }

// A different kind of content gives a marker text, so a wrong answer shows up as a failed
// comparison instead of an exception.
std::string text_of(agent::ToolResultContent const& item)
{
    if (auto const* text = std::get_if<agent::tool_result::Text>(&item))
        return text->text;
    return "<not text>";
}

// The server slips a notification in, which the client must pass over while it waits for the
// matching response.
TEST(McpStdio, ProbeListsToolsAfterANotification)
{
    SKIP_WITHOUT_PYTHON();
    auto client = stdio_client_of(fake_server({ "--notify", "1", "--tools", "3" }));
    auto probe = run_awaitable(client.probe());
    ASSERT_TRUE(probe) << probe.error().to_string();
    EXPECT_EQ(probe->handshake.server_name(), "fake-server");
    EXPECT_EQ(probe->handshake.server_version(), "1.2.3");
    EXPECT_EQ(probe->handshake.protocol_version, "2025-06-18");
    ASSERT_EQ(probe->tools.size(), 3u);
    EXPECT_EQ(probe->tools[1].name, "tool1");
    // The schema is kept as compact JSON text, so it is compared as a string and not as a parsed
    // object.
    EXPECT_EQ(probe->tools[1].input_schema, R"({"type":"object"})");

    auto items = run_awaitable(client.call_tool("echo", nlohmann::json { { "message", "hi" } }));
    ASSERT_TRUE(items) << items.error().to_string();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(text_of((*items)[0]), "echo: hi");
}

TEST(McpStdio, MisbehavingServers)
{
    SKIP_WITHOUT_PYTHON();
    // `bounded` tells whether the failure must carry a typed client error. That holds for the
    // exceeded limits; timeouts and a closed stdout are plain errors.
    struct Case {
        std::vector<std::string> flags;
        McpLimits limits;
        std::string error;
        bool bounded;
    };
    // The pairs pin the limits from both sides: 128 ignored messages pass and 129 fail, 60,000
    // bytes of standard error pass and 70,000 fail. The long line is 17 MiB, 17,825,792 bytes. The
    // two cases that end in a timeout use 300 ms so that they finish quickly, and the closed
    // stdout is noticed only at tools/list, after a good handshake.
    std::vector<Case> cases {
        { { "--notify", "129" }, { 20s, 20s }, "mcp_ignored_messages_exceeded", true },
        { { "--notify", "128" }, { 20s, 20s }, "", false },
        { { "--text-id" }, { 20s, 300ms }, "Timed out waiting for MCP response to 'initialize'", false },
        { { "--silent" }, { 20s, 300ms }, "Timed out waiting for MCP response to 'initialize'", false },
        { { "--huge-line", std::to_string(17u << 20) }, { 30s, 20s }, "mcp_stdio_line_bytes_exceeded", true },
        { { "--stderr", "70000" }, { 20s, 20s }, "mcp_stderr_bytes_exceeded", true },
        { { "--stderr", "60000" }, { 20s, 20s }, "", false },
        { { "--close-stdout" }, { 20s, 20s }, "MCP server closed stdout before responding to 'tools/list'", false },
        { { "--no-newline" }, { 20s, 20s }, "", false },
    };
    for (auto const& c : cases) {
        auto flags = fmt::format("{}", fmt::join(c.flags, " "));
        auto probe = run_awaitable(stdio_client_of(fake_server(c.flags), c.limits).probe());
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed message only when the check fails, so `error()` is
            // not called on a successful probe.
            EXPECT_TRUE(probe) << flags << ": " << probe.error().to_string();
            continue;
        }
        ASSERT_FALSE(probe) << flags;
        EXPECT_THAT(probe.error().to_string(), HasSubstr(c.error)) << flags;
        EXPECT_EQ(mcp_client_error_of(probe.error()).has_value(), c.bounded) << flags;
    }
}

// The server writes 250 bytes of standard error, 50 times "line" and a newline, which is more than
// the warning may quote.
TEST(McpStdio, FailureWarningCarriesTheCutStandardError)
{
    SKIP_WITHOUT_PYTHON();
    auto log = palavo::testing::log_capture("debug");
    log->clear();
    std::string noise;
    for (int i = 0; i < 50; ++i)
        noise += "line\n";
    auto server = fake_server({ "--stderr-text", noise });
    auto probe = run_awaitable(stdio_client_of(server).probe());
    ASSERT_FALSE(probe);
    auto lines = log->lines_containing("tools/list failed");
    // Exactly one warning is expected: the failed probe is reported once, not once per attempt.
    ASSERT_EQ(lines.size(), 1u);
    auto expected = fmt::format("MCP server '{}' tools/list failed: MCP server closed stdout before responding to 'tools/list' — stderr: ",
        server.command);
    EXPECT_THAT(lines[0], HasSubstr(expected));
    // The separator contains a dash of several bytes in UTF-8, so its length is taken from the
    // literal and not counted by hand.
    auto tail = lines[0].substr(lines[0].find(" — stderr: ") + std::string_view(" — stderr: ").size());
    // The quote is cut to 197 characters plus "...", 200 in all, with newlines turned into blanks.
    // 197 is 39 times "line " (195) and two more characters, hence the ending "line li...".
    EXPECT_EQ(tail.size(), 200u);
    EXPECT_TRUE(tail.ends_with("line li..."));
}

TEST(McpStdio, AServerIgnoringShutdownIsKilledAndReaped)
{
    SKIP_WITHOUT_PYTHON();
    asio::io_context context(1);
    auto connection = StdioConnection::spawn(context.get_executor(), fake_server({ "--ignore-shutdown" }), { 5s, 5s });
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto pid = (*connection)->pid();
    // Stays empty if the coroutine never gets as far as shutdown, which the check after `run()`
    // tells apart from a shutdown that failed.
    std::optional<Result<void>> closed;
    std::chrono::steady_clock::duration took {};
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        auto handshake = co_await (*connection)->initialize();
        EXPECT_TRUE(handshake);
        auto start = std::chrono::steady_clock::now();
        closed = co_await (*connection)->shutdown();
        took = std::chrono::steady_clock::now() - start;
    }, asio::detached);
    // Returns once no work is left on the context, so a timer or read still pending after shutdown
    // would hold the test here.
    context.run();
    ASSERT_TRUE(closed && *closed);
    // "shutdown" goes unanswered for 500 ms; 500 ms after stdin closes, the kill.
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 20s);
    // Reaped: no zombie is left under that pid.
    EXPECT_NE(::kill(pid, 0), 0);
}

// The context is never run in this test, so the destructor has to kill and reap on its own,
// without relying on any handler.
TEST(McpStdio, DroppingAConnectionKillsTheWholeGroup)
{
    SKIP_WITHOUT_PYTHON();
    asio::io_context context(1);
    pid_t pid = 0;
    {
        auto connection = StdioConnection::spawn(context.get_executor(), fake_server({ "--ignore-shutdown" }), { 5s, 5s });
        ASSERT_TRUE(connection);
        pid = (*connection)->pid();
        // Signal 0 delivers nothing and only asks whether the process exists. A zombie still
        // counts as existing, so the checks after the scope need the server to be reaped as well
        // as dead.
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    EXPECT_NE(::kill(pid, 0), 0);
    // A negative pid addresses a process group. The server leads a group with its own pid as the
    // id, and no member may be left.
    EXPECT_NE(::kill(-pid, 0), 0);
}

// A child that has called setsid is outside the server's process group, so a signal to that group
// does not reach it, yet it must end too.
TEST(McpStdio, AServerChildThatLeftItsSessionEndsWithTheConnection)
{
    SKIP_WITHOUT_PYTHON();
    TempDir dir;
    auto pid_file = (dir.path() / "escaped.pid").string();
    // The server first starts a child in a session of its own (setsid), which
    // records its pid and reports ready before the server answers anything.
    auto server = fake_server();
    // `$0` of the inner shell is the pid file. Its `exec` keeps the recorded pid for the sleep,
    // and the redirection releases the pipe. The outer shell blocks in `read` until "ready"
    // arrives, so the pid file is complete before the server starts, and then turns into the
    // server by `exec`. Doubled braces are literal ones for fmt.
    auto script = fmt::format("setsid -f /bin/sh -c 'echo $$ > \"$0\"; echo ready; exec sleep 300 >/dev/null 2>&1' '{}' "
                              "| {{ read ready; }}; exec '{}' -S '{}'",
        pid_file, server.command, test::fake_server_script());
    // Must come after the script is built, which still needs the Python path held in `command`.
    server.command = "/bin/sh";
    server.args = { "-c", script };
    asio::io_context context(1);
    {
        auto connection = StdioConnection::spawn(context.get_executor(), server, { 5s, 5s });
        ASSERT_TRUE(connection) << connection.error().to_string();
        std::optional<bool> ready;
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            auto handshake = co_await (*connection)->initialize();
            ready = handshake.has_value();
        }, asio::detached);
        // Finishes after the handshake with the connection still open; the end of the scope is
        // what drops it.
        context.run();
        ASSERT_TRUE(ready && *ready);
    }
    auto escaped = pid_t(std::stol(palavo::testing::read_file(pid_file)));
    EXPECT_NE(::kill(escaped, 0), 0) << "the setsid child outlived its server";
}

// The server starts with a small chosen environment: the configured values, the resolved
// references and a few basics such as PATH, HOME and LANG. The parent's other variables stay
// behind.
TEST(McpStdio, TheServerSeesOnlyItsOwnEnvironmentAndNoDescriptor)
{
    SKIP_WITHOUT_PYTHON();
    ScopedEnv openai("LLM_OPENAI_API_KEY", "sk-parent-secret");
    ScopedEnv github("GITHUB_TOKEN", "ghp_parent_secret");
    ScopedEnv account("MCP_TEST_SERVER_ACCOUNT", "ref-value");
    ScopedEnv lang("LANG", "C.UTF-8");
    auto server = fake_server();
    server.env = { { "PLAIN", "plain-value" } };
    // Maps a variable name in the server to an account name. The server gets the value as FROM_REF
    // and must not see the account's own name, which is checked below.
    server.env_refs = { { "FROM_REF", "MCP_TEST_SERVER_ACCOUNT" } };
    auto items = run_awaitable(stdio_client_of(server).call_tool("env", nlohmann::json::object()));
    ASSERT_TRUE(items) << items.error().to_string();
    auto env = nlohmann::json::parse(text_of(items->at(0)));
    EXPECT_EQ(env.value("PLAIN", ""), "plain-value");
    EXPECT_EQ(env.value("FROM_REF", ""), "ref-value");
    EXPECT_EQ(env.value("LANG", ""), "C.UTF-8");
    EXPECT_TRUE(env.contains("PATH"));
    // HOME is compared only when this process has one, as it may be unset in a bare build
    // environment.
    if (::getenv("HOME")) {
        EXPECT_EQ(env.value("HOME", ""), ::getenv("HOME"));
    }
    for (auto const* hidden : { "LLM_OPENAI_API_KEY", "GITHUB_TOKEN", "MCP_TEST_SERVER_ACCOUNT", "PALAVO_DISABLE_KEYCHAIN" })
        EXPECT_FALSE(env.contains(hidden)) << hidden;
    EXPECT_THAT(text_of(items->at(0)), ::testing::Not(HasSubstr("parent_secret")));

    // An account that cannot be resolved fails the probe. The error must name the server, the
    // variable and the account, so both the outer context and the inner cause are checked.
    server.env_refs = { { "V", "MCP_TEST_ABSENT_ACCOUNT" } };
    auto missing = run_awaitable(stdio_client_of(server).probe());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().to_string(), HasSubstr(fmt::format("Failed to resolve Keychain env_refs for MCP server '{}'", server.command)));
    EXPECT_THAT(missing.error().to_string(), HasSubstr("Missing Keychain secret for MCP env_ref V → account MCP_TEST_ABSENT_ACCOUNT"));
}

TEST(McpStdio, NoDescriptorOfThisProcessReachesTheServer)
{
    SKIP_WITHOUT_PYTHON();
    // A descriptor opened without close-on-exec, as a careless library would.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    auto server = fake_server({ "--call-result", "{}" });
    server.command = test::python();
    // A minimal server that skips notifications, answers tools/call with its open descriptors from
    // /proc and any other request with an empty result. The explicit flush matters: Python buffers
    // output to a pipe, and the client would wait for a reply that was never written out.
    server.args = { "-S", "-c",
        "import os,sys,json\n"
        "for line in sys.stdin:\n"
        "    m=json.loads(line)\n"
        "    if 'id' not in m: continue\n"
        "    r={'content':[{'type':'text','text':' '.join(sorted(os.listdir('/proc/self/fd')))}]} if m['method']=='tools/call' else {}\n"
        "    print(json.dumps({'jsonrpc':'2.0','id':m['id'],'result':r}),flush=True)\n" };
    auto items = run_awaitable(stdio_client_of(server).call_tool("fds", nlohmann::json::object()));
    ::close(leaked);
    ASSERT_TRUE(items) << items.error().to_string();
    // 0, 1, 2 and the listing's own descriptor.
    EXPECT_EQ(text_of(items->at(0)), "0 1 2 3");
}

TEST(McpStdio, SearchPath)
{
    TempDir dir;
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    palavo::testing::write_file(dir / "first/tool", "#!/bin/sh\n");
    ::chmod((dir / "first/tool").c_str(), 0644);
    palavo::testing::write_file(dir / "second/tool", "#!/bin/sh\n");
    ::chmod((dir / "second/tool").c_str(), 0700);
    auto first = (dir / "first").string();
    auto second = (dir / "second").string();

    // The arguments are the configured PATH, this process's PATH and the home folder, in order of
    // precedence. Empty entries are dropped and a repeated folder keeps its first place, so
    // `second` appears once and /usr/bin stands ahead of the home folders instead of in the fixed
    // tail.
    auto path = effective_mcp_path(first + "::" + second + ":" + first, "/usr/bin:" + second, "/home/u");
    EXPECT_EQ(path, first + ":" + second + ":/usr/bin:/home/u/.cargo/bin:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(effective_mcp_path(std::nullopt, std::nullopt, std::nullopt), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // A home folder with a colon would split into two entries inside a PATH, so its subfolders are
    // left out, as if there were no home.
    EXPECT_EQ(effective_mcp_path(std::nullopt, std::nullopt, "/odd:home"), "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");

    // The first folder's file has no execute bit: passed over.
    EXPECT_EQ(resolve_command("tool", path), second + "/tool");
    // A name with a slash is returned as it stands, without searching the folders.
    EXPECT_EQ(resolve_command("./tool", path), "./tool");
    EXPECT_EQ(resolve_command("missing-tool", path), std::nullopt);

    McpServerConfig server;
    server.command = "palavo-no-such-mcp-server";
    // The server's configured PATH is also the one searched for its command, so the message lists
    // that folder first.
    server.env = { { "PATH", first } };
    auto probe = run_awaitable(stdio_client_of(server).probe());
    ASSERT_FALSE(probe);
    EXPECT_THAT(probe.error().message(), HasSubstr("command not found: 'palavo-no-such-mcp-server' (searched PATH: " + first + ":"));
    // A full path that does not exist takes no PATH search but ends in the same "command not
    // found" error.
    server.command = (dir / "absent/server").string();
    probe = run_awaitable(stdio_client_of(server).probe());
    ASSERT_FALSE(probe);
    EXPECT_THAT(probe.error().message(), HasSubstr("command not found: '" + server.command + "'"));
}

// The server is gone before the client can say goodbye; that must not turn an answer already
// received into an error.
TEST(McpStdio, ServerExitingAfterItsAnswerNeedsNoShutdownExchange)
{
    SKIP_WITHOUT_PYTHON();
    auto items = run_awaitable(stdio_client_of(fake_server({ "--exit-after-answer" })).call_tool("echo", nlohmann::json { { "message", "x" } }));
    ASSERT_TRUE(items) << items.error().to_string();
    EXPECT_EQ(text_of(items->at(0)), "echo: x");
}

} // namespace
} // namespace palavo::mcp
