#include <palavo/mcp/config_store.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>


#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/file_limit.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "mcp_test_support.h"

namespace palavo::mcp {
namespace {

using palavo::testing::read_file;
using palavo::testing::run_in_child;
using palavo::testing::write_file;

McpServerSpec local(std::string name, std::string command = "npx", std::vector<std::string> args = { "-y", "srv" })
{
    return McpServerSpec { .name = std::move(name), .command = std::move(command), .args = std::move(args), .enabled = true };
}

McpServerSpec remote(std::string name, std::string endpoint, std::optional<std::string> auth_ref = std::nullopt)
{
    return McpServerSpec { .name = std::move(name), .enabled = true, .endpoint = std::move(endpoint), .auth_ref = std::move(auth_ref) };
}

std::string error_of(Result<void> const& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST(McpConfigStore, FirstAddCreatesTheFolderAndAPrivateFileWithOnlyThatServer)
{
    TempDir dir;
    auto path = dir / "new/folder/mcp.json";
    auto empty = list_servers_at(path);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(add_server_at(path, local("files"))) << error_of(add_server_at(path, local("other")));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path),
        "{\n  \"mcpServers\": {\n    \"files\": {\n      \"args\": [\n        \"-y\",\n        \"srv\"\n      ],\n"
        "      \"command\": \"npx\",\n      \"enabled\": true\n    }\n  }\n}\n");
    EXPECT_THAT(error_of(add_server_at(path, local("files"))), HasSubstr("MCP server \"files\" already exists"));
}

TEST(McpConfigStore, EditsKeepUnknownMembersAndSortKeys)
{
    TempDir dir;
    auto path = dir / "mcp.json";
    write_file(path, R"({"zeta": [1, {"b": 2, "a": 1}], "mcpServers": {"git": {"timeout_seconds": 9, "custom": {"y": 1, "x": 2},
        "command": "git-mcp", "env": {"B": "2", "A": "1"}}}, "alpha": true})");
    ASSERT_TRUE(add_server_at(path, local("b-server")));
    auto document = nlohmann::ordered_json::parse(read_file(path));
    EXPECT_EQ(document.dump(), R"({"alpha":true,"mcpServers":{"b-server":{"args":["-y","srv"],"command":"npx","enabled":true},)"
                               R"("git":{"command":"git-mcp","custom":{"x":2,"y":1},"env":{"A":"1","B":"2"},"timeout_seconds":9}},)"
                               R"("zeta":[1,{"a":1,"b":2}]})");
}

TEST(McpConfigStore, AFileThatIsNotJsonIsNeverOverwritten)
{
    TempDir dir;
    auto path = dir / "mcp.json";
    std::string broken = "{\"mcpServers\": {\"a\": {\"command\": \"x\"}";
    write_file(path, broken);
    auto canonical = fs::canonical(path).string();
    for (auto const& result : { add_server_at(path, local("b")), update_server_at(path, "a", local("a")), remove_server_at(path, "a") })
        EXPECT_THAT(error_of(result), HasSubstr(canonical + " is not valid JSON — refusing to overwrite it"));
    EXPECT_EQ(read_file(path), broken);

    write_file(path, "[1]");
    EXPECT_THAT(error_of(add_server_at(path, local("b"))), HasSubstr("mcp.json root must be a JSON object"));
    write_file(path, R"({"mcpServers": []})");
    EXPECT_THAT(error_of(add_server_at(path, local("b"))), HasSubstr("\"mcpServers\" must be a JSON object"));
    EXPECT_EQ(read_file(path), R"({"mcpServers": []})");
}

TEST(McpConfigStore, NameRules)
{
    struct Case {
        std::string name;
        std::string error;
    };
    std::vector<Case> cases {
        { "Files_2-b", "" },
        { "", "MCP server name is empty" },
        { "   ", "MCP server name is empty" },
        { " files", "MCP server name must not have surrounding whitespace" },
        { "files\t", "MCP server name must not have surrounding whitespace" },
        { "my files", "MCP server name \"my files\" contains unsupported characters (use letters, digits, '_' or '-')" },
        { "plik\xc3\xb3w", "contains unsupported characters" },
        { "a.b", "contains unsupported characters" },
        // The built-in tools' origin, and a name equal to another once lower-cased.
        { "native", "MCP server name \"native\" is reserved for the built-in tools" },
        { "Native", "MCP server name \"Native\" is reserved for the built-in tools" },
        { "files_2-B", "MCP server \"files_2-B\" already exists as \"Files_2-b\"" },
    };
    TempDir dir;
    for (auto const& c : cases) {
        auto result = add_server_at(dir / "mcp.json", local(c.name));
        if (c.error.empty())
            EXPECT_TRUE(result) << c.name << ": " << error_of(result);
        else
            EXPECT_THAT(error_of(result), HasSubstr(c.error)) << c.name;
    }
}

TEST(McpConfigStore, ShapeRulesRefuseBeforeTheFileIsTouched)
{
    struct Case {
        McpServerSpec spec;
        std::string error;
    };
    auto with_command = remote("r", "https://mcp.example.com/mcp");
    with_command.command = "npx";
    auto with_args = remote("r", "https://mcp.example.com/mcp");
    with_args.args = { "x" };
    std::vector<Case> cases {
        { local("l", "  "), "MCP server command is empty" },
        { remote("r", "not a url"), "Invalid remote MCP endpoint: not a url" },
        { remote("r", "ftp://example.com/x"), "Remote MCP endpoint must use http or https" },
        { remote("r", "https://user:pw@example.com/mcp"), "Remote MCP credentials must be stored in Keychain, not in the endpoint URL" },
        { remote("r", "https://user@example.com/mcp"), "Remote MCP credentials must be stored in Keychain" },
        { with_command, "Remote MCP server must not also define a local command" },
        { with_args, "Remote MCP server must not also define a local command" },
        // The client refuses a bearer over http; the store keeps it.
        { remote("r", "http://example.com/mcp", "TOKEN"), "" },
    };
    for (auto const& c : cases) {
        TempDir dir;
        auto path = dir / "mcp.json";
        auto result = add_server_at(path, c.spec);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << error_of(result);
            continue;
        }
        EXPECT_THAT(error_of(result), HasSubstr(c.error));
        EXPECT_THAT(error_of(update_server_at(path, "r", c.spec)), HasSubstr(c.error));
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(McpConfigStore, UpdateSwitchesTransportAndKeepsTheRest)
{
    TempDir dir;
    auto path = dir / "mcp.json";
    write_file(path, R"({"mcpServers": {"s": {"command": "old", "args": ["a"], "env": {"K": "v"}, "timeout_seconds": 7},
        "h": {"endpoint": "https://old.example.com/mcp", "auth_ref": "T", "transport": "streamable_http"}}})");
    ASSERT_TRUE(update_server_at(path, "s", remote("ignored", "https://new.example.com/mcp", "ACCOUNT")));
    ASSERT_TRUE(update_server_at(path, "h", remote("h", "https://h.example.com/mcp")));
    auto document = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(document["mcpServers"]["s"], nlohmann::json::parse(R"({"url": "https://new.example.com/mcp", "transport": "streamable_http",
        "auth_ref": "ACCOUNT", "enabled": true, "env": {"K": "v"}, "timeout_seconds": 7})"));
    EXPECT_EQ(document["mcpServers"]["h"], nlohmann::json::parse(R"({"url": "https://h.example.com/mcp", "transport": "streamable_http",
        "enabled": true})"));

    auto back = local("s", "node", { "server.js" });
    back.enabled = false;
    ASSERT_TRUE(update_server_at(path, "s", back));
    document = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(document["mcpServers"]["s"], nlohmann::json::parse(R"({"command": "node", "args": ["server.js"], "enabled": false,
        "env": {"K": "v"}, "timeout_seconds": 7})"));

    auto before = read_file(path);
    EXPECT_THAT(error_of(update_server_at(path, "missing", local("missing"))), HasSubstr("MCP server \"missing\" not found"));
    EXPECT_THAT(error_of(remove_server_at(path, "missing")), HasSubstr("MCP server \"missing\" not found"));
    EXPECT_EQ(read_file(path), before);
    ASSERT_TRUE(remove_server_at(path, "s"));
    EXPECT_EQ(nlohmann::json::parse(read_file(path))["mcpServers"].size(), 1u);
}

TEST(McpConfigStore, TypedReadAndList)
{
    TempDir dir;
    auto path = dir / "mcp.json";
    write_file(path, R"({"mcpServers": {
        "b": {"command": "x", "env": {"B": "secret-b", "A": "secret-a"}, "enabled": true, "unknown": [1]},
        "a": {"url": "https://a.example.com/mcp", "auth_ref": null, "enabled": false, "timeout_seconds": 60},
        "c": {"endpoint": "", "env_refs": {"TOKEN": "ACC"}}}})");
    auto file = McpConfigFile::load(path);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(file->servers.at("a").endpoint, "https://a.example.com/mcp");
    EXPECT_EQ(file->servers.at("a").timeout_seconds, 60u);
    EXPECT_FALSE(file->servers.at("a").auth_ref);
    EXPECT_TRUE(file->servers.at("c").is_remote());
    EXPECT_TRUE(file->servers.at("c").is_enabled());
    EXPECT_EQ(file->servers.at("c").env_refs.at("TOKEN"), "ACC");

    auto rows = list_servers_at(path);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].name, "a");
    EXPECT_FALSE((*rows)[0].enabled);
    EXPECT_EQ((*rows)[1].env_keys, (std::vector<std::string> { "A", "B" }));
    EXPECT_TRUE((*rows)[1].enabled);
    EXPECT_TRUE((*rows)[2].enabled);
    EXPECT_EQ((*rows)[2].endpoint, "");
}

TEST(McpConfigStore, TypedReadRefusesWrongShapesWhileEditsStillWork)
{
    std::vector<std::string> bad {
        R"({"mcpServers": {"s": {"url": "https://a/", "endpoint": "https://b/"}}})",
        R"({"mcpServers": {"s": {"command": "a", "command": "b"}}})",
        R"({"mcpServers": {"s": {"args": "--flag"}}})",
        R"({"mcpServers": {"s": {"timeout_seconds": -1}}})",
        R"({"mcpServers": {"s": {"env": {"A": 1}}}})",
        R"({"mcpServers": {"s": {"enabled": "yes"}}})",
        R"({"mcpServers": {"NATIVE": {"command": "a"}}})",
        R"({"mcpServers": {"GitHub": {"command": "a"}, "github": {"command": "b"}}})",
    };
    for (auto const& text : bad) {
        TempDir dir;
        auto path = dir / "mcp.json";
        write_file(path, text);
        auto rows = list_servers_at(path);
        ASSERT_FALSE(rows) << text;
        EXPECT_THAT(rows.error().to_string(), HasSubstr("Failed to parse MCP config " + path.string())) << text;
    }
    TempDir dir;
    auto path = dir / "mcp.json";
    write_file(path, bad[2]);
    EXPECT_TRUE(add_server_at(path, local("t")));
    EXPECT_TRUE(remove_server_at(path, "s"));
    EXPECT_TRUE(list_servers_at(path));
}

TEST(McpConfigStore, AuthRefNamesOnlyTheServersOwnAccount)
{
    auto own = parse_mcp_config(R"({"mcpServers": {"notes-remote": {"url": "https://a/", "auth_ref": "MCP_CONNECTOR_NOTES_REMOTE_TOKEN"}}})");
    ASSERT_TRUE(own) << own.error().to_string();
    EXPECT_EQ(own->servers.at("notes-remote").auth_ref, "MCP_CONNECTOR_NOTES_REMOTE_TOKEN");
    for (auto account : { "OPENAI_API_KEY", "MCP_CONNECTOR_OTHER_TOKEN", "" }) {
        auto text = fmt::format(R"({{"mcpServers": {{"notes-remote": {{"url": "https://a/", "auth_ref": "{}"}}}}}})", account);
        auto foreign = parse_mcp_config(text);
        ASSERT_FALSE(foreign) << account;
        EXPECT_EQ(foreign.error().to_string(),
            "server `notes-remote`: auth_ref must be the server's connector account MCP_CONNECTOR_NOTES_REMOTE_TOKEN");
    }
}

TEST(McpConfigStore, ListWarnsOncePerServerAboutSecretsInPlainEnv)
{
    auto log = palavo::testing::log_capture("warn");
    TempDir dir;
    auto path = dir / "mcp.json";
    write_file(path, R"({"mcpServers": {"gh": {"command": "x", "env": {"GITHUB_TOKEN": "ghp_value123", "REGION": "eu"}}}})");
    ASSERT_TRUE(list_servers_at(path));
    ASSERT_TRUE(list_servers_at(path));
    EXPECT_EQ(log->count("GITHUB_TOKEN"), 1u);
    EXPECT_EQ(log->count("env_refs"), 1u);
    EXPECT_FALSE(log->mentions("REGION"));
    EXPECT_FALSE(log->mentions("ghp_value123"));
}

TEST(McpConfigStore, EnvRefsComeFromTheCredentialStore)
{
    ScopedEnv account("MCP_TEST_ENV_REF_ACCOUNT", "from-store");
    auto resolved = resolve_server_env({ { "A", "1" }, { "V", "plain" } }, { { "V", "MCP_TEST_ENV_REF_ACCOUNT" } });
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(*resolved, (std::map<std::string, std::string> { { "A", "1" }, { "V", "from-store" } }));

    auto missing = resolve_server_env({}, { { "V", "MCP_TEST_MISSING_ACCOUNT" } });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Missing Keychain secret for MCP env_ref V → account MCP_TEST_MISSING_ACCOUNT");
}

TEST(McpConfigStore, APlantedSymlinkAtTheOldTemporaryNameIsNotFollowed)
{
    TempDir dir;
    auto path = dir / "mcp.json";
    auto victim = dir / "victim";
    write_file(victim, "keep");
    fs::create_symlink(victim, dir / fmt::format(".mcp.json.tmp.{}", ::getpid()));
    fs::create_symlink(victim, dir / ".mcp.json.lock.planted");
    ASSERT_TRUE(add_server_at(path, local("a")));
    ASSERT_TRUE(add_server_at(path, local("b")));
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(dir / fmt::format(".mcp.json.tmp.{}", ::getpid())));
    EXPECT_EQ(list_servers_at(path)->size(), 2u);

    // A symbolic link in the lock's place is refused, not followed.
    TempDir other;
    fs::create_symlink(victim, other / ".mcp.json.lock");
    EXPECT_FALSE(add_server_at(other / "mcp.json", local("a")));
    EXPECT_EQ(read_file(victim), "keep");
}

TEST(McpConfigStore, AWriteCutShortKeepsTheOldFile)
{
    TempDir dir;
    auto path = dir / "mcp.json";
    ASSERT_TRUE(add_server_at(path, local("a")));
    auto before = read_file(path);
    int status = run_in_child([&] {
        if (!palavo::testing::limit_file_size(64))
            return 2;
        return add_server_at(path, local("second-server-with-a-long-name")) ? 3 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), before);
    for (auto const& entry : fs::directory_iterator(dir.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf("mcp.json", ".mcp.json.lock"));
}

TEST(McpConfigStore, ConcurrentEditsAreNotLost)
{
    TempDir dir;
    auto path = dir / "mcp.json";
    // The other process is forked before any thread starts (a fork copies a held mutex).
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        for (int i = 0; i < 10; ++i)
            failures += add_server_at(path, local(fmt::format("child-{}", i))) ? 0 : 1;
        ::_exit(failures);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                EXPECT_TRUE(add_server_at(path, local(fmt::format("s{}-{}", t, i))));
        });
    for (auto& thread : threads)
        thread.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(list_servers_at(path)->size(), 50u);
}

TEST(McpConfigStore, DefaultPathIsInTheDataDirectory)
{
    TempDir dir;
    ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    EXPECT_EQ(default_mcp_config_path().filename(), "mcp.json");
    ASSERT_TRUE(add_server(local("d")));
    ASSERT_EQ(list_servers()->size(), 1u);
    ASSERT_TRUE(update_server("d", remote("d", "https://x.example.com/")));
    ASSERT_TRUE(remove_server("d"));
    EXPECT_TRUE(list_servers()->empty());
}

} // namespace
} // namespace palavo::mcp
