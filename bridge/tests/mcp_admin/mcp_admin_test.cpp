/*
 * Drives the bridge's MCP administration and agent status objects and checks both their answers
 * and what they leave behind. The wire record tests need no fixture: they turn hex strings into
 * records and compare the written form with the expected bytes. The McpAdmin and AgentStatus tests
 * work inside the home directory that OwnHome supplies, where they look for mcp.json and
 * settings.json. A server's token is kept apart from mcp.json, in a key account whose name is
 * derived from the server's name, so the tests check file and account separately and TearDown
 * deletes the accounts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <palavo/base/fs.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/mcp/config_store.h>
#include <palavo/testing/testing.h>

#include "mcp_admin/mcp_admin.h"
#include "../own_home.h"
#include "../wire_golden.h"

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
using palavo::testing::ScopedEnv;

// Reads two hex digits per byte, most significant first, so "014c" gives 0x01 and 0x4c.
std::vector<std::uint8_t> bytes_of(std::string const& hex)
{
    std::vector<std::uint8_t> out;
    // The bound i + 1 < size keeps substr on a full pair: an empty string gives no bytes and an
    // odd last digit is dropped. std::stoi throws on a pair such as "zz", which fails the calling
    // test.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A status row: "L", "V", tone Bad, facet McpServer, state Note, count 7, subject "s", no detail.
constexpr char status_row_hex[] = "000000014c0000000156000000030000000a000000150100000007000000017300000000";

// The row, the report and the readiness record are lifted from bytes first and then passed to the
// golden check, so reading and writing have to agree on one layout.
TEST(McpAdminWireRecords, WrittenFormsAreTheGoldens)
{
    using wire_goldens::golden;
    auto row = lift_bytes<PlMcpStatusRow>(bytes_of(status_row_hex));
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(row->label, "L");
    EXPECT_EQ(row->count, 7u);
    // The row constant is pasted unchanged behind the report's own bytes, so a row inside a report
    // must read the same as a row alone. A changed row layout means updating the constant, the
    // literal report golden below and the refusal cases.
    auto report = lift_bytes<PlMcpStatusReport>(bytes_of(std::string("000000017001") + "00000001" + status_row_hex));
    ASSERT_TRUE(report) << report.error().message;
    auto readiness = lift_bytes<PlAgenticReadiness>(bytes_of("00000001700000000000"));
    ASSERT_TRUE(readiness) << readiness.error().message;
    wire_goldens::expect_goldens({
        golden("tool grant", PlToolGrant { .key = "k", .granted_at = "g" }, "000000016b0000000167"),
        golden("status row", *row, status_row_hex),
        golden("status report", *report,
            "00000001700100000001000000014c0000000156000000030000000a000000150100000007000000017300000000"),
        golden("readiness", *readiness, "00000001700000000000"),
    });
}

// Each case moves one index too far and keeps the other two at values the row above proves
// readable: tone 5 against 3, facet 11 against 10, state 22 against 21. An enum that gains a value
// needs its number here raised, or the row would be accepted.
TEST(McpAdminWireRecords, AnIndexPastTheLastValueIsRefused)
{
    struct Case {
        char const* hex;
        char const* refusal;
    };
    for (auto const& c : {
             Case { "000000014c0000000156000000050000000a00000015000000000000000000", "Invalid PlMcpRowTone enum value: 5" },
             Case { "000000014c0000000156000000030000000b00000015000000000000000000", "Invalid PlMcpStatusFacet enum value: 11" },
             Case { "000000014c0000000156000000030000000a00000016000000000000000000", "Invalid PlMcpStatusState enum value: 22" },
         }) {
        auto row = lift_bytes<PlMcpStatusRow>(bytes_of(c.hex));
        ASSERT_FALSE(row) << c.refusal;
        EXPECT_EQ(row.error().message, c.refusal);
    }
}

// The OwnHome base is built before the members, and the keychain variable before admin, so admin
// is constructed with the home in place and the keychain already switched off. Keep that order
// when adding members.
class McpAdmin : public ::testing::Test, protected testing::OwnHome {
protected:
    ScopedEnv keychain { "PALAVO_DISABLE_KEYCHAIN", "1" };
    PalavoMcpAdmin admin;

    // Fills PlMcpServerInput by position: the endpoint is fifth, auth_ref sixth and the token
    // last. The last two are both strings, so swapping them would still compile.
    static PlMcpServerInput remote(std::string name, std::string endpoint, std::string token)
    {
        return { std::move(name), "", {}, true, std::move(endpoint), "", std::move(token) };
    }
    // A missing or unreadable mcp.json reads as an empty string, which nlohmann::json::parse
    // rejects by throwing, so a test that parses it still fails. The read is bounded at 1 << 20 =
    // 1,048,576 bytes.
    std::string mcp_json() const { return read_file_bounded(dir.path() / "mcp.json", 1 << 20).value_or(""); }
    // Folds success and failure into one string, so a single EXPECT_EQ checks the outcome and
    // prints the real reason on a mismatch. Errors other than Config fall back to their display
    // text.
    static std::string config_message(PlResult<void> const& result)
    {
        if (result)
            return "(success)";
        auto const* config = std::get_if<PlError::Config>(&result.error().value);
        return config ? config->msg : result.error().display();
    }
    // Runs before the fixture's members are destroyed, so the keychain variable still applies to
    // the deletions. The results are ignored because most tests create none of these accounts. A
    // test that stores a token under a new server name needs its account added here.
    void TearDown() override
    {
        for (auto account : { "MCP_CONNECTOR_NOTES_REMOTE_TOKEN", "MCP_CONNECTOR_LOCAL_TOKEN", "MCP_CONNECTOR_LEAKY_TOKEN" })
            (void)config::delete_key(account);
    }
};

TEST_F(McpAdmin, RemoteServerTokenGoesToItsOwnAccountAndTheServerAsks)
{
    // The padding around " tok " must be gone from the stored token, as the next check shows.
    ASSERT_EQ(config_message(admin.add_server(remote("notes-remote", "https://notes.example/mcp", " tok "))), "(success)");
    EXPECT_EQ(config::runtime_key("MCP_CONNECTOR_NOTES_REMOTE_TOKEN"), std::optional<std::string>("tok"));
    auto file = nlohmann::json::parse(mcp_json());
    EXPECT_EQ(file["mcpServers"]["notes-remote"]["auth_ref"], "MCP_CONNECTOR_NOTES_REMOTE_TOKEN");
    // The file may hold the account name but not the token. The closing quote makes the search hit
    // a JSON string that ends in the token; the uppercase TOKEN of the account name does not
    // match.
    EXPECT_EQ(mcp_json().find("tok\""), std::string::npos);
    auto policy = admin.get_permission_policy();
    // No permission was given with the server, so "ask" is the level that adding it brings along.
    EXPECT_EQ(policy.servers, std::vector<std::string> { "notes-remote=ask" });

    auto servers = admin.list_servers();
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    EXPECT_EQ((*servers)[0].transport, "remote");
    EXPECT_EQ((*servers)[0].auth_ref, "MCP_CONNECTOR_NOTES_REMOTE_TOKEN");

    // The same name again: refused before its token is touched.
    auto again = admin.add_server(remote("notes-remote", "https://notes.example/mcp", "other"));
    EXPECT_NE(config_message(again).find("already exists"), std::string::npos) << config_message(again);
    EXPECT_EQ(config::runtime_key("MCP_CONNECTOR_NOTES_REMOTE_TOKEN"), std::optional<std::string>("tok"));
    // A name sharing the account is refused.
    EXPECT_EQ(config_message(admin.add_server(remote("notes_remote", "https://notes.example/mcp", "x"))),
        "MCP server name 'notes_remote' shares its token account with 'notes-remote'");
    EXPECT_EQ(config::runtime_key("MCP_CONNECTOR_NOTES_REMOTE_TOKEN"), std::optional<std::string>("tok"));

    // Removing the server must also delete its token, otherwise a later server with the same
    // account name would inherit it.
    ASSERT_TRUE(admin.remove_server("notes-remote"));
    EXPECT_FALSE(config::runtime_key("MCP_CONNECTOR_NOTES_REMOTE_TOKEN"));
}

// A refused add must leave neither a token nor an mcp.json. The accepted add therefore comes after
// the loop, since it would create the file whose absence the loop checks.
TEST_F(McpAdmin, RefusedAddsStoreNothing)
{
    // Gives the third case a real foreign key to point its auth_ref at. The check after the loop
    // shows that the refusal left this key as it was.
    ASSERT_TRUE(config::save_key("LLM_OPENAI_API_KEY", "sk-keep"));
    struct Case {
        PlMcpServerInput input;
        std::string message; // empty: only "refused"
    };
    std::vector<Case> cases {
        { remote("leaky", "https://user:pw@notes.example/mcp", "tok"), "" },
        { remote("leaky", "http://example.com/mcp", "tok"), "Remote MCP endpoint must use https (plain http only to this machine)" },
        { { "leaky", "", {}, true, "https://notes.example/mcp", "LLM_OPENAI_API_KEY", "" },
            "MCP auth_ref must be the server's connector account MCP_CONNECTOR_LEAKY_TOKEN" },
    };
    for (auto const& c : cases) {
        auto added = admin.add_server(c.input);
        ASSERT_FALSE(added) << c.input.endpoint;
        if (!c.message.empty()) {
            EXPECT_EQ(config_message(added), c.message);
        }
        EXPECT_FALSE(config::runtime_key("MCP_CONNECTOR_LEAKY_TOKEN")) << c.input.endpoint;
        EXPECT_FALSE(fs::exists(dir.path() / "mcp.json")) << c.input.endpoint;
    }
    EXPECT_EQ(config::runtime_key("LLM_OPENAI_API_KEY"), std::optional<std::string>("sk-keep"));
    (void)config::delete_key("LLM_OPENAI_API_KEY");

    // Plain http to this machine is fine.
    EXPECT_EQ(config_message(admin.add_server(remote("local", "http://127.0.0.1:8123/mcp", ""))), "(success)");
}

// The steps build on one another: the checks that settings.json is absent hold only until the
// first accepted edit.
TEST_F(McpAdmin, PolicyEditsAndReads)
{
    auto servers = admin.list_servers();
    ASSERT_TRUE(servers);
    EXPECT_TRUE(servers->empty());

    // Revoking a grant that does not exist succeeds and writes nothing.
    EXPECT_TRUE(admin.revoke_tool_grant("github:create_issue"));
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));

    // The first two levels are valid, yet nothing is saved: a bad third level refuses the whole
    // edit. The message shows the level after lowercasing, "Never" as 'never'.
    EXPECT_EQ(config_message(admin.set_permission_defaults("allow", " Ask ", "Never")),
        "unknown permission level 'never' (want allow|ask|deny)");
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
    ASSERT_TRUE(admin.set_permission_defaults("deny", " Ask ", "allow"));
    auto policy = admin.get_permission_policy();
    EXPECT_EQ(policy.default_level, "deny");
    EXPECT_EQ(policy.read_only_default, "ask");
    EXPECT_EQ(policy.side_effect_default, "allow");

    // A tool set to "allow" is what list_tool_grants later reports as a grant. The server name is
    // trimmed and lowercased on the way in, " GitHub " to "github".
    ASSERT_TRUE(admin.set_tool_permission("github:create_issue", "allow"));
    ASSERT_TRUE(admin.set_server_permission(" GitHub ", "deny"));
    policy = admin.get_permission_policy();
    EXPECT_EQ(policy.tools, std::vector<std::string> { "github:create_issue=allow" });
    EXPECT_EQ(policy.servers, std::vector<std::string> { "github=deny" });
    auto grants = admin.list_tool_grants();
    ASSERT_TRUE(grants);
    ASSERT_EQ(grants->size(), 1u);
    EXPECT_EQ((*grants)[0].key, "github:create_issue");
    ASSERT_TRUE(admin.revoke_tool_grant("github:create_issue"));
    EXPECT_TRUE(admin.get_permission_policy().tools.empty());
    // The fallback holds one blank grant, so a failed listing counts as not empty and fails the
    // check instead of passing as an empty list.
    EXPECT_TRUE(admin.list_tool_grants().value_or(std::vector<PlToolGrant> { {} }).empty());
    EXPECT_EQ(config_message(admin.clear_tool_permission("  ")), "tool identity must not be empty");
}

// test_server reports the failure inside its result, with ok false and an error text, so a caller
// has to look at ok.
TEST_F(McpAdmin, UnknownServerTestIsNotAnError)
{
    auto result = admin.test_server("nothing");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.tool_count, 0u);
    EXPECT_FALSE(result.error.empty());
}

TEST_F(McpAdmin, CapabilitiesListTheNativeTools)
{
    auto capabilities = admin.list_tool_capabilities();
    auto native = std::count_if(capabilities.begin(), capabilities.end(), [](auto const& c) { return c.identity.starts_with("native:"); });
    // An exact count: adding or removing a native tool means changing this number.
    EXPECT_EQ(native, 26);
    for (auto const& c : capabilities) {
        EXPECT_TRUE(c.effective == "allow" || c.effective == "ask" || c.effective == "deny") << c.identity;
        // No MCP server is configured in this home, so no capability may name one.
        EXPECT_TRUE(c.server.empty()) << c.identity;
    }
}

// Letters are uppercased, digits stay, and the '-', '.' and space in these names each become '_'.
// Different names can therefore meet in one account, which is why add_server refuses
// "notes_remote" beside "notes-remote".
TEST(ConnectorAccount, DerivedFromTheName)
{
    EXPECT_EQ(connector_token_account("notes-remote"), "MCP_CONNECTOR_NOTES_REMOTE_TOKEN");
    EXPECT_EQ(connector_token_account("a.b2 c"), "MCP_CONNECTOR_A_B2_C_TOKEN");
}

// The tilde expands alone or before a slash; "~x" stays as written, and without HOME so does "~".
TEST(RootTilde, OnlyAHomePrefixExpands)
{
    ScopedEnv home { "HOME", "/home/u" };
    EXPECT_EQ(expand_root_tilde("~"), "/home/u");
    EXPECT_EQ(expand_root_tilde("~/src"), "/home/u/src");
    EXPECT_EQ(expand_root_tilde("~x"), "~x");
    EXPECT_EQ(expand_root_tilde("/abs"), "/abs");
    ScopedEnv unset { "HOME", std::nullopt };
    EXPECT_EQ(expand_root_tilde("~"), "~");
}

// Reuses the McpAdmin home and keychain setting; as a member of the derived class, status is built
// after both.
class AgentStatus : public McpAdmin {
protected:
    PalavoAgentStatus status;
};

TEST_F(AgentStatus, WithoutMcpJsonOneNeutralRowAndNativeMatrix)
{
    auto report = status.mcp_status();
    EXPECT_FALSE(report.configured);
    // The size is asserted before rows[0] is read, so an empty report ends the test instead of
    // indexing past the end.
    ASSERT_EQ(report.rows.size(), 1u);
    EXPECT_EQ(report.rows[0].tone, agent::tools::McpRowTone::Neutral);
    auto matrix = status.capability_matrix();
    ASSERT_FALSE(matrix.empty());
    EXPECT_TRUE(std::ranges::any_of(matrix, [](auto const& row) { return row.op == "fs.list" && row.provider == "native"; }));
    // Without a provider key the core gate is closed, and the rows say why.
    auto readiness = status.agentic_readiness();
    EXPECT_FALSE(readiness.ready);
    EXPECT_FALSE(readiness.rows.empty());
}

// "My-IntelliJ" has no "enabled" entry and still counts, and its name matches "intellij" despite
// prefix and case. "ferncap-tools" carries a matching name but is switched off, so it adds no
// matrix row.
TEST_F(AgentStatus, ConnectorsCountOnlyWhenEnabledAndNamedSo)
{
    auto project = dir.path() / "proj";
    fs::create_directories(project);
    // The project directory is both the workspace root and the path in the server's env, so the
    // two agree for the IntelliJ entry.
    ScopedEnv roots { "AGENT_WORKSPACE_ROOTS", project.string() };
    nlohmann::json file = { { "mcpServers",
        { { "My-IntelliJ", { { "command", "ij" }, { "env", { { "IJ_MCP_SERVER_PROJECT_PATH", project.string() } } } } },
            { "ferncap-tools", { { "command", "fc" }, { "enabled", false } } } } } };
    ASSERT_TRUE(write_new_file(dir.path() / "mcp.json", file.dump()));
    auto matrix = status.capability_matrix();
    EXPECT_TRUE(std::ranges::any_of(matrix, [](auto const& row) { return row.provider == "intellij"; }));
    EXPECT_FALSE(std::ranges::any_of(matrix, [](auto const& row) { return row.provider == "ferncap"; }));
    EXPECT_TRUE(status.mcp_status().configured);
}

} // namespace
} // namespace palavo::bridge
