#include <palavo/agent/permission_policy.h>

#include <thread>

#include <gtest/gtest.h>

#include <palavo/agent/tool_grants.h>
#include <palavo/config/settings/user_settings.h>

#include "agent_test_support.h"

namespace palavo::agent {
namespace {

using palavo::testing::read_file;
using palavo::testing::write_file;
using testing::DataDir;

TEST(PermissionLevel, ParseIsLenientForUserInput)
{
    EXPECT_EQ(permission_level::parse(" Allow "), PermissionLevel::Allow);
    EXPECT_EQ(permission_level::parse("DENY"), PermissionLevel::Deny);
    auto never = permission_level::parse(" Never ");
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message(), "unknown permission level 'never' (want allow|ask|deny)");
    // Every level reads back from its own name, leniently and in the stored form.
    for (auto level : { PermissionLevel::Allow, PermissionLevel::Ask, PermissionLevel::Deny }) {
        EXPECT_EQ(permission_level::parse(fmt::format(" {} ", as_str(level))), level) << as_str(level);
        auto stored = AgentPermissions::from_json_text(fmt::format(R"({{"default":"{}"}})", as_str(level)));
        ASSERT_TRUE(stored) << as_str(level);
        EXPECT_EQ(stored->default_level, level);
    }
    EXPECT_EQ(as_str(PermissionLevel::Ask), "ask");
    auto refused = AgentPermissions::from_json_text(R"({"tools":{"a":"Ask"}})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "`tools.a` must be \"allow\", \"ask\" or \"deny\", not \"Ask\"");
}

TEST(AgentPermissions, StoredFormIsStrictAboutLevels)
{
    auto policy = AgentPermissions::from_json_text(R"({"tools":{"native:x":"deny"},"extra":1,"default":"allow"})");
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->default_level, PermissionLevel::Allow);
    EXPECT_EQ(policy->read_only_default, PermissionLevel::Allow);
    EXPECT_EQ(policy->side_effect_default, PermissionLevel::Ask);
    EXPECT_EQ(policy->tools.at("native:x"), PermissionLevel::Deny);
    EXPECT_EQ(policy->to_json_text(),
        R"({"default":"allow","read_only_default":"allow","side_effect_default":"ask","tools":{"native:x":"deny"}})");
    EXPECT_EQ(AgentPermissions {}.to_json_text(), R"({"default":"ask","read_only_default":"allow","side_effect_default":"ask"})");

    for (auto text : { R"({"default":"Allow"})", R"({"tools":{"a":"never"}})", R"({"servers":[]})",
             R"({"tools":{"a":"deny","a":"allow"}})", R"([])" })
        EXPECT_FALSE(AgentPermissions::from_json_text(text)) << text;
}

TEST(AgentPermissions, ResolutionOrder)
{
    AgentPermissions policy;
    policy.tools = { { "native:read_file", PermissionLevel::Deny }, { "github:merge", PermissionLevel::Allow } };
    policy.servers = { { "github", PermissionLevel::Allow }, { "jira", PermissionLevel::Deny } };
    using L = PermissionLevel;
    using S = RuleSource;
    struct Case {
        char const* identity;
        std::optional<std::string_view> server;
        ToolRisk risk;
        std::optional<L> session_override;
        ResolvedLevel expected;
    };
    Case const cases[] = {
        { "native:read_file", std::nullopt, ToolRisk::ReadOnly, L::Allow, { L::Allow, S::Thread } },
        { "native:read_file", std::nullopt, ToolRisk::ReadOnly, std::nullopt, { L::Deny, S::Tool } },
        { "native:list", std::nullopt, ToolRisk::ReadOnly, std::nullopt, { L::Allow, S::Default } },
        { "native:write", std::nullopt, ToolRisk::Mutating, std::nullopt, { L::Ask, S::Default } },
        { "native:run", std::nullopt, ToolRisk::ProcessControl, std::nullopt, { L::Ask, S::Default } },
        { "native:fetch", std::nullopt, ToolRisk::Network, std::nullopt, { L::Ask, S::Default } },
        { "native:rm", std::nullopt, ToolRisk::Destructive, std::nullopt, { L::Deny, S::Default } },
        { "native:odd", std::nullopt, ToolRisk::Unknown, std::nullopt, { L::Ask, S::Default } },
        { "github:create", "GitHub", ToolRisk::Mutating, std::nullopt, { L::Allow, S::Server } },
        { "github:odd", "GitHub", ToolRisk::Unknown, std::nullopt, { L::Ask, S::Server } },
        { "github:merge", "github", ToolRisk::Unknown, std::nullopt, { L::Allow, S::Tool } },
        { "jira:odd", "Jira", ToolRisk::Unknown, std::nullopt, { L::Deny, S::Server } },
        { "other:x", "other", ToolRisk::ReadOnly, std::nullopt, { L::Allow, S::Default } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(policy.resolve_with_source(c.identity, c.server, c.risk, c.session_override), c.expected) << c.identity;

    EXPECT_EQ(tool_identity(ToolOrigin::native(), "read_file"), "native:read_file");
    EXPECT_EQ(tool_identity(ToolOrigin::mcp("GitHub", "Search_Code"), "github__search"), "github:Search_Code");
    auto with_grants = policy.with_legacy_grants({ "github:merge", "github:new" });
    EXPECT_EQ(with_grants.tools.at("github:new"), PermissionLevel::Allow);
    policy.tools["github:merge"] = PermissionLevel::Deny;
    EXPECT_EQ(policy.with_legacy_grants({ "github:merge" }).tools.at("github:merge"), PermissionLevel::Deny);
}

TEST(PermissionEdits, EmptyIdentityLeavesSettingsUntouched)
{
    DataDir data;
    ASSERT_TRUE(AgentPermissions::set_defaults(PermissionLevel::Ask, PermissionLevel::Allow, PermissionLevel::Deny));
    auto before = read_file(data.settings());
    auto result = AgentPermissions::set_tool_level("  ", PermissionLevel::Deny);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "tool identity must not be empty");
    EXPECT_FALSE(AgentPermissions::clear_tool_level(""));
    auto server = AgentPermissions::set_server_level(" ", PermissionLevel::Deny);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "server name must not be empty");
    EXPECT_EQ(read_file(data.settings()), before);
    EXPECT_EQ(AgentPermissions::load()->side_effect_default, PermissionLevel::Deny);
}

TEST(PermissionEdits, McpRulesMirrorTheGrants)
{
    DataDir data;
    ASSERT_TRUE(AgentPermissions::set_tool_level(" github:x ", PermissionLevel::Allow));
    EXPECT_EQ(tool_grants::load_granted(), std::set<std::string> { "github:x" });
    ASSERT_TRUE(AgentPermissions::set_tool_level("github:x", PermissionLevel::Deny));
    EXPECT_TRUE(tool_grants::load_granted().empty());
    EXPECT_EQ(AgentPermissions::load()->tools.at("github:x"), PermissionLevel::Deny);

    ASSERT_TRUE(AgentPermissions::set_tool_level("native:read_file", PermissionLevel::Allow));
    EXPECT_TRUE(tool_grants::load_granted().empty());

    ASSERT_TRUE(AgentPermissions::remember_allow("GitHub", "search_code"));
    EXPECT_EQ(tool_grants::load_granted(), std::set<std::string> { "github:search_code" });
    EXPECT_EQ(AgentPermissions::load()->tools.at("github:search_code"), PermissionLevel::Allow);
    ASSERT_TRUE(AgentPermissions::clear_tool_level("github:search_code"));
    EXPECT_TRUE(tool_grants::load_granted().empty());
    EXPECT_FALSE(AgentPermissions::load()->tools.contains("github:search_code"));

    ASSERT_TRUE(AgentPermissions::set_server_level(" GitHub ", PermissionLevel::Allow));
    EXPECT_EQ(AgentPermissions::load()->servers.at("github"), PermissionLevel::Allow);
}

TEST(PermissionEdits, OneIdentityWhateverTheServerCase)
{
    DataDir data;
    ASSERT_TRUE(AgentPermissions::remember_allow("GitHub", "create_issue"));
    ASSERT_TRUE(AgentPermissions::set_tool_level(" GitHub:create_issue ", PermissionLevel::Deny));
    auto policy = MUST(AgentPermissions::load());
    EXPECT_EQ(policy.tools, (std::map<std::string, PermissionLevel> { { "github:create_issue", PermissionLevel::Deny } }));
    EXPECT_TRUE(tool_grants::load_granted().empty());
    auto origin = ToolOrigin::mcp("GitHub", "create_issue");
    EXPECT_EQ(policy.resolve_for_origin_with_source("github__create_issue", origin, ToolRisk::Mutating, {}).level,
        PermissionLevel::Deny);
    // A thread override and a lookup in display case find the same rule.
    EXPECT_EQ(policy.resolve_with_source("GitHub:create_issue", "GitHub", ToolRisk::Mutating, std::nullopt).level,
        PermissionLevel::Deny);
    ASSERT_TRUE(AgentPermissions::clear_tool_level("GITHUB:create_issue"));
    EXPECT_TRUE(MUST(AgentPermissions::load()).tools.empty());

    // Spellings a hand edit left side by side keep the stricter level; the
    // tool name's own case still tells tools apart.
    auto edited = MUST(AgentPermissions::from_json_text(
        R"({"tools":{"GitHub:x":"deny","github:x":"allow","Jira:y":"allow","jira:y":"ask","jira:Y":"allow"}})"));
    EXPECT_EQ(edited.tools, (std::map<std::string, PermissionLevel> { { "github:x", PermissionLevel::Deny },
                                { "jira:Y", PermissionLevel::Allow }, { "jira:y", PermissionLevel::Ask } }));
    EXPECT_EQ(edited.with_legacy_grants({ "GitHub:z" }).tools.at("github:z"), PermissionLevel::Allow);
    // A grant never reaches a built-in tool, whatever the case of its origin.
    auto granted = edited.with_legacy_grants({ "Native:run_shell", "native:write_file" });
    EXPECT_FALSE(granted.tools.contains("native:run_shell"));
    EXPECT_FALSE(granted.tools.contains("native:write_file"));
}

TEST(PermissionEdits, ConcurrentEditsAreAllKept)
{
    DataDir data;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(AgentPermissions::set_tool_level(fmt::format("native:t{}", i), PermissionLevel::Deny)); });
    for (auto& thread : threads)
        thread.join();
    auto policy = AgentPermissions::load();
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->tools.size(), 8u);
}

TEST(PermissionEdits, UnreadableSettingsOrPolicyAreNeverRewritten)
{
    DataDir data;
    std::string const broken_file = R"({"schema_version": 99, "agent": {"permissions": {"tools": {"native:x": "deny"}}}})";
    write_file(data.settings(), broken_file);
    auto edit = AgentPermissions::set_tool_level("native:x", PermissionLevel::Deny);
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().message(), "Failed to persist agent.permissions to settings.json");
    EXPECT_EQ(read_file(data.settings()), broken_file);
    EXPECT_FALSE(AgentPermissions::load());

    std::filesystem::remove(data.settings());
    config::UserSettings settings;
    settings.agent_permissions = *config::JsonBlob::from_text(R"({"tools":{"native:x":"never"}})");
    ASSERT_TRUE(settings.save());
    auto before = read_file(data.settings());
    EXPECT_FALSE(AgentPermissions::set_tool_level("native:y", PermissionLevel::Allow));
    EXPECT_FALSE(AgentPermissions::load());
    EXPECT_EQ(read_file(data.settings()), before);
}

TEST(PermissionEdits, NoSettingsMeansTheDefaults)
{
    DataDir data;
    EXPECT_EQ(AgentPermissions::load(), AgentPermissions {});
    ASSERT_TRUE(AgentPermissions::save(AgentPermissions {}));
    EXPECT_EQ(AgentPermissions::load(), AgentPermissions {});
}

} // namespace
} // namespace palavo::agent
