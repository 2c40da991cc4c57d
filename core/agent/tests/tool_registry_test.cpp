#include <palavo/agent/tool_registry.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tool_grants.h>
#include <palavo/testing/testing.h>

#include "agent_test_support.h"

namespace palavo::agent {
namespace {

using Json = nlohmann::json;
using namespace tool_decision;

ToolHandler echo_handler(std::string reply)
{
    return [reply](Json arguments) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
        co_return std::vector<ToolResultContent> { tool_result::Text { reply + " " + arguments.dump() } };
    };
}

ToolDefinition definition(std::string name) { return ToolDefinition { std::move(name), "a tool", R"({"type":"object"})" }; }

// The tools of the decision table, one of each kind.
ToolRegistry sample_registry()
{
    ToolRegistry registry;
    EXPECT_TRUE(registry.register_native(definition("read"), echo_handler("read"), ToolRisk::ReadOnly));
    EXPECT_TRUE(registry.register_native(definition("write"), echo_handler("write"), ToolRisk::Mutating));
    EXPECT_TRUE(registry.register_native(definition("rm"), echo_handler("rm"), ToolRisk::Destructive));
    EXPECT_TRUE(registry.register_with_policy(definition("gh_delete"), echo_handler("x"),
        { ToolOrigin::mcp("GitHub", "delete_repo"), false, ToolRisk::Destructive }));
    EXPECT_TRUE(registry.register_with_policy(definition("gh_issue"), echo_handler("x"),
        { ToolOrigin::mcp("GitHub", "create_issue"), false, ToolRisk::Mutating }));
    EXPECT_TRUE(registry.register_with_policy(definition("gh_odd"), echo_handler("x"),
        { ToolOrigin::mcp("GitHub", "mystery"), false, ToolRisk::Unknown }));
    EXPECT_TRUE(registry.register_with_policy(definition("careful"), echo_handler("x"),
        { ToolOrigin::native(), true, ToolRisk::ReadOnly }));
    return registry;
}

std::string kind(ToolDecision const& decision)
{
    if (std::holds_alternative<Allowed>(decision))
        return "allowed";
    if (std::holds_alternative<NeedsApproval>(decision))
        return "ask";
    return "denied: " + std::get<Denied>(decision).reason;
}

std::string decide(ToolRegistry const& registry, std::string_view tool, Json const& arguments = Json::object())
{
    return kind(registry.decide_with_targets(tool, arguments, "call-1", "session-1", "thread-1").decision);
}

TEST(ToolRegistry, DecisionTable)
{
    struct Case {
        char const* policy;
        std::vector<std::pair<std::string, PermissionLevel>> overrides;
        std::set<std::string> grants;
        char const* tool;
        char const* expected;
    };
    Case const cases[] = {
        { "{}", {}, {}, "read", "allowed" },
        { "{}", {}, {}, "write", "ask" },
        { "{}", {}, {}, "rm", "denied: Tool 'rm' is denied by operator policy" },
        { "{}", {}, {}, "gh_delete", "denied: External tool 'gh_delete' is denied by policy (destructive)" },
        { R"({"tools":{"github:delete_repo":"allow"}})", {}, {}, "gh_delete",
            "denied: External tool 'gh_delete' is denied by policy (destructive)" },
        { R"({"servers":{"github":"allow"}})", {}, {}, "gh_issue", "allowed" },
        { R"({"servers":{"github":"allow"}})", {}, {}, "gh_odd", "ask" },
        { R"({"tools":{"native:read":"deny"}})", {}, {}, "read", "denied: Tool 'read' is denied by operator policy" },
        { R"({"tools":{"native:read":"deny"}})", { { "native:read", PermissionLevel::Allow } }, {}, "read", "allowed" },
        { "{}", {}, {}, "careful", "ask" },
        { R"({"tools":{"native:careful":"allow"}})", {}, {}, "careful", "allowed" },
        { R"({"default":"allow"})", {}, {}, "gh_odd", "allowed" },
        { "{}", {}, { "github:create_issue" }, "gh_issue", "allowed" },
        { R"({"tools":{"github:create_issue":"deny"}})", {}, { "github:create_issue" }, "gh_issue",
            "denied: Tool 'gh_issue' is denied by operator policy" },
        { "{}", {}, {}, "missing", "denied: Tool 'missing' is not registered" },
    };
    for (auto const& c : cases) {
        auto registry = sample_registry();
        registry.set_policy(*AgentPermissions::from_json_text(c.policy));
        registry.set_granted(c.grants);
        for (auto const& [identity, level] : c.overrides)
            registry.set_thread_override(identity, level);
        EXPECT_EQ(decide(registry, c.tool), c.expected) << c.policy << " " << c.tool;
    }
}

TEST(ToolRegistry, SecretPathHoldsAnAllowedCallAndTargetsAreRechecked)
{
    ToolRegistry registry;
    std::vector<std::string> reported { "/work/a.txt" };
    ASSERT_TRUE(registry.register_with_policy(definition("read"), echo_handler("read"),
        { ToolOrigin::native(), false, ToolRisk::ReadOnly }, [&](Json const&) -> Result<ToolCallPreview> {
            return ToolCallPreview { "Read a file", std::nullopt, "/work", reported };
        }));
    auto arguments = Json::parse(R"({"path":"/work/a.txt","also":"/home/u/.ssh/id_rsa"})");
    auto result = registry.decide_with_targets("read", arguments, "c", "s", "t");
    auto const* held = std::get_if<NeedsApproval>(&result.decision);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->request.summary, "Read a file \u2014 Touches secret-bearing path: /home/u/.ssh/id_rsa");
    EXPECT_EQ(held->request.paths, (std::vector<std::string> { "/work/a.txt", "/home/u/.ssh/id_rsa" }));
    EXPECT_EQ(held->request.cwd, "/work");
    EXPECT_EQ(held->request.origin, ToolOrigin::native());
    EXPECT_EQ(held->request.thread_id, "t");
    EXPECT_EQ(result.targets, (std::vector<std::string> { "/work/a.txt" }));
    EXPECT_TRUE(registry.confirm_targets("read", arguments, result.targets));

    reported = { "/work/b.txt" };
    auto changed = registry.confirm_targets("read", arguments, result.targets);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "Tool 'read' call target changed after authorization");

    // A secret path only the preview reports is found too.
    reported = { "/work/.env" };
    result = registry.decide_with_targets("read", Json::parse(R"({"path":"x"})"), "c", "s", "t");
    ASSERT_TRUE(std::holds_alternative<NeedsApproval>(result.decision));
    EXPECT_EQ(std::get<NeedsApproval>(result.decision).request.paths, (std::vector<std::string> { "/work/.env" }));
}

TEST(ToolRegistry, PreviewFailureDeniesAndTheRequestIsRedacted)
{
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_with_policy(definition("run"), echo_handler("run"),
        { ToolOrigin::native(), false, ToolRisk::ProcessControl }, [](Json const& arguments) -> Result<ToolCallPreview> {
            if (arguments.contains("bad"))
                return err("Path escapes the workspace: /etc");
            return ToolCallPreview { "Run curl --token abc", "curl -H 'Authorization: Bearer abc' x", std::nullopt, {} };
        }));
    EXPECT_EQ(decide(registry, "run", Json::parse(R"({"bad":1})")), "denied: Path escapes the workspace: /etc");

    auto result = registry.decide_with_targets("run", Json::parse(R"({"argv":["--api-key","k"],"n":1})"), "c", "s", "t");
    auto const& request = std::get<NeedsApproval>(result.decision).request;
    EXPECT_EQ(request.summary, "Run curl --token [REDACTED]");
    EXPECT_EQ(request.command, "curl -H 'Authorization: [REDACTED] [REDACTED]' x");
    EXPECT_EQ(request.arguments, "{\n  \"argv\": [\n    \"--api-key\",\n    \"[REDACTED]\"\n  ],\n  \"n\": 1\n}");
    EXPECT_EQ(request.risk, ToolRisk::ProcessControl);
}

TEST(ToolRegistry, AnMcpToolNamingARelativeSecretPathIsHeld)
{
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_with_policy(definition("files__read"), echo_handler("files__read"),
        { ToolOrigin::mcp("files", "read"), false, ToolRisk::ReadOnly }));
    for (auto path : { ".aws/credentials", ".ssh/config", ".kube/config", ".gnupg/secring.gpg", ".git-credentials",
             ".docker/config.json", ".config/gh/hosts.yml" }) {
        auto result = registry.decide_with_targets("files__read", Json { { "path", path } }, "c", "s", "t");
        EXPECT_TRUE(std::holds_alternative<NeedsApproval>(result.decision)) << path;
    }
    auto plain = registry.decide_with_targets("files__read", Json { { "path", "notes/todo.md" } }, "c", "s", "t");
    EXPECT_TRUE(std::holds_alternative<Allowed>(plain.decision));
}

TEST(ToolRegistry, ApprovalCardsHideCredentialsOfEveryShape)
{
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_with_policy(definition("run"), echo_handler("run"),
        { ToolOrigin::native(), false, ToolRisk::ProcessControl }, [](Json const& arguments) -> Result<ToolCallPreview> {
            auto command = arguments.at("command").get<std::string>();
            return ToolCallPreview { "Run " + command, command, std::nullopt, {} };
        }));
    struct Case {
        char const* command;
        char const* shown;
    };
    Case const cases[] = {
        { "git push https://bob:hunter2@example.com/", "git push https://example.com/" },
        { "curl -u admin:hunter2 https://x", "curl -u admin:[REDACTED] https://x" },
        { "mysql -phunter2 db", "mysql -p[REDACTED] db" },
        { "GH_PAT=ghp_abcdefghijklmnop0123 gh auth status", "GH_PAT=[REDACTED] gh auth status" },
    };
    for (auto const& c : cases) {
        auto result = registry.decide_with_targets("run", Json { { "command", c.command } }, "c", "s", "t");
        auto const& request = std::get<NeedsApproval>(result.decision).request;
        EXPECT_EQ(request.command, c.shown) << c.command;
        EXPECT_EQ(request.summary, fmt::format("Run {}", c.shown)) << c.command;
        ASSERT_TRUE(request.arguments) << c.command;
        EXPECT_EQ(*request.arguments, Json({ { "command", c.shown } }).dump(2)) << c.command;
    }
}

TEST(ToolRegistry, HotReloadReadsSettingsAndGrantsOnEveryCall)
{
    testing::DataDir data;
    auto registry = sample_registry();
    registry.enable_policy_hot_reload();
    EXPECT_EQ(decide(registry, "write"), "ask");
    ASSERT_TRUE(AgentPermissions::set_tool_level("native:write", PermissionLevel::Allow));
    EXPECT_EQ(decide(registry, "write"), "allowed");
    EXPECT_EQ(decide(registry, "gh_issue"), "ask");
    ASSERT_TRUE(tool_grants::grant("github", "create_issue"));
    EXPECT_EQ(decide(registry, "gh_issue"), "allowed");

    // A settings file that cannot be read denies rather than falling back to defaults.
    palavo::testing::write_file(data.settings(), "{");
    EXPECT_TRUE(decide(registry, "read").starts_with("denied: Tool 'read' is denied: the permission policy could not be read"));
}

TEST(ToolRegistry, RegistrationDefinitionsAndCapabilities)
{
    auto registry = sample_registry();
    auto duplicate = registry.register_native(ToolDefinition { "read", "another", "{}" }, echo_handler("2"), ToolRisk::Mutating);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(), "Tool 'read' is already registered");
    EXPECT_EQ(registry.policy("read")->risk, ToolRisk::ReadOnly);
    EXPECT_EQ(registry.definitions().front().name, "careful");
    EXPECT_EQ(registry.definitions().size(), 7u);
    EXPECT_EQ(registry.policy("nothing"), std::nullopt);

    registry.set_policy(*AgentPermissions::from_json_text(R"({"servers":{"github":"allow"}})"));
    auto rows = registry.capabilities();
    std::vector<std::string> identities;
    for (auto const& row : rows)
        identities.push_back(row.identity);
    EXPECT_EQ(identities, (std::vector<std::string> { "github:create_issue", "github:delete_repo", "github:mystery",
                              "native:careful", "native:read", "native:rm", "native:write" }));
    EXPECT_EQ(rows[0].origin_label, "mcp:GitHub");
    EXPECT_EQ(rows[0].level, PermissionLevel::Allow);
    EXPECT_EQ(rows[0].source, RuleSource::Server);
    EXPECT_EQ(rows[2].level, PermissionLevel::Ask);
    EXPECT_EQ(rows[3].risk, "read_only");
    EXPECT_TRUE(rows[3].requires_approval);
    EXPECT_EQ(rows[3].level, PermissionLevel::Ask);

    registry.enable_thread_context("read");
    EXPECT_TRUE(registry.has_thread_context("read"));
    EXPECT_FALSE(registry.has_thread_context("write"));
}

TEST(ToolRegistry, DispatchRunsTheHandler)
{
    auto registry = sample_registry();
    ASSERT_TRUE(registry.register_native(definition("throws"),
        [](Json) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            throw std::runtime_error("boom");
            co_return std::vector<ToolResultContent> {};
        },
        ToolRisk::ReadOnly));
    boost::asio::io_context io;
    auto ran = boost::asio::co_spawn(io, registry.dispatch("read", Json::parse(R"({"a":1})")), boost::asio::use_future);
    auto missing = boost::asio::co_spawn(io, registry.dispatch("nope", Json::object()), boost::asio::use_future);
    auto thrown = boost::asio::co_spawn(io, registry.dispatch("throws", Json::object()), boost::asio::use_future);
    io.run();
    auto result = ran.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (std::vector<ToolResultContent> { tool_result::Text { R"(read {"a":1})" } }));
    auto absent = missing.get();
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "Tool 'nope' is not registered");
    auto failed = thrown.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Tool 'throws' failed: boom");
}

} // namespace
} // namespace palavo::agent
