/*
 * Checks how the readiness report turns core settings, the MCP configuration and recorded evidence
 * into status rows. The helpers build a core that is ready and wrap servers into a configuration;
 * the tests then change one input and read the affected row by position or by facet. Optional
 * integrations change their own rows, while provider access and matching workspace roots decide
 * whether the agent is ready. Evidence reaches the report as a snapshot, so it must be recorded in
 * a store before the report is built.
 */
#include <palavo/agent/mcp/readiness.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace palavo::agent::tools {
namespace {

// The default command matches no known tool, so a test that uses it identifies a server by other
// signs.
mcp::McpServerConfig local(std::string command = "srv")
{
    mcp::McpServerConfig config;
    config.command = std::move(command);
    return config;
}

// The two root lists are equal and access is available; the tests below break one of these at a
// time. The 26 is the tool count that reappears in the row texts.
CoreReadiness ready_core()
{
    return CoreReadiness { "OpenAI", "LLM_OPENAI_API_KEY", true, { "~/.palavo" }, { "~/.palavo" }, 26 };
}

// The reference points into the report, so the report must live as long as the row is used.
McpStatusRow const& row_of(AgenticReadinessReport const& report, McpStatusFacet facet)
{
    auto it = std::ranges::find(report.rows, facet, &McpStatusRow::facet);
    EXPECT_NE(it, report.rows.end());
    return *it;
}

AgenticReadinessReport report_for(std::map<std::string, mcp::McpServerConfig> servers, McpEvidence const& evidence = {})
{
    return agentic_readiness_of(ready_core(), "/c/mcp.json",
        std::optional<mcp::McpConfigFile>(mcp::McpConfigFile { std::move(servers) }), evidence);
}

// An absent configuration leaves the agent ready; missing access or differing roots do not.
TEST(McpReadiness, CoreRows)
{
    auto ready = agentic_readiness_of(ready_core(), "/c/mcp.json", std::optional<mcp::McpConfigFile> {}, {});
    EXPECT_TRUE(ready.ready);
    ASSERT_EQ(ready.rows.size(), 8u);
    EXPECT_EQ(ready.rows[0].value, "ready — OpenAI configured, access available, 26 native tool(s)");
    EXPECT_EQ(ready.rows[0].count, 26u);
    EXPECT_EQ(ready.rows[1].value, "OpenAI — access available");
    EXPECT_EQ(ready.rows[2].value, "26 tool(s) available");
    EXPECT_EQ(ready.rows[3].value, "1 configured — native tools synchronized");
    EXPECT_EQ(ready.rows[3].state, McpStatusState::Synchronized);
    EXPECT_EQ(ready.rows[3].count, 1u);
    // Rows 4 to 6 belong to optional tools, so without a configuration they say so and do not
    // lower the readiness.
    for (std::size_t i = 4; i < 7; ++i)
        EXPECT_EQ(ready.rows[i].value, "not configured (optional)");
    EXPECT_EQ(ready.rows[7].label, "Pellux integration:");

    auto core = ready_core();
    core.access_available = false;
    auto no_key = agentic_readiness_of(core, "", std::optional<mcp::McpConfigFile> {}, {});
    EXPECT_FALSE(no_key.ready);
    EXPECT_EQ(no_key.rows[0].value,
        "not ready — assistive provider access unavailable (sign in or set LLM_OPENAI_API_KEY)");
    EXPECT_EQ(no_key.rows[0].state, McpStatusState::AccessUnavailable);
    // The detail carries the bare variable name, apart from the sentence in the value.
    EXPECT_EQ(no_key.rows[0].detail, "LLM_OPENAI_API_KEY");
    EXPECT_EQ(no_key.rows[1].value, "OpenAI — access unavailable (sign in or set LLM_OPENAI_API_KEY)");

    core = ready_core();
    // One root on each side, but not the same one: an equal number of roots is not enough.
    core.settings_roots = { "a" };
    core.native_roots = { "b" };
    auto mismatch = agentic_readiness_of(core, "", std::optional<mcp::McpConfigFile> {}, {});
    EXPECT_EQ(mismatch.rows[0].value, "not ready — workspace roots differ between Settings and native tools");
    EXPECT_EQ(mismatch.rows[3].value, "mismatch — Settings=[\"a\"], native tools=[\"b\"]");

    // An unreadable configuration, unlike an absent one, arrives as an error. The row below shows
    // just the inner message, without the added context, and the agent stays ready.
    Result<std::optional<mcp::McpConfigFile>> broken = err(Error("bad token at 3").context("Failed to parse MCP config x"));
    auto note = agentic_readiness_of(ready_core(), "", broken, {});
    EXPECT_TRUE(note.ready);
    EXPECT_EQ(row_of(note, McpStatusFacet::McpConfig).value, "mcp.json parse error (optional): bad token at 3");
}

TEST(McpReadiness, OperatorIdentity)
{
    // The position in the list matters here: the cases below fit the entry at index 1.
    auto const& ondrix = operator_tools()[1];
    auto remote = mcp::McpServerConfig {};
    // With an endpoint set, the command is not used as a sign of identity, even though it is the
    // canonical one.
    remote.endpoint = "https://x";
    remote.command = "ondrix-mcp";
    struct Case {
        std::string server;
        mcp::McpServerConfig config;
        std::optional<std::string> advertised;
        std::optional<IdentityEvidence> expected;
    };
    // The signs are tried in order of strength: a canonical server name counts even when the
    // server advertises "other". A command is trimmed and reduced to its file name, so "
    // /opt/bin/ondrix-mcp " matches. Advertised names ignore case and outer spaces. Looser server
    // names must match in full, so "ondrix_remote2" is not recognised.
    for (auto const& c : std::vector<Case> {
             { "ondrix-mcp", local(), "other", IdentityEvidence::CanonicalServerName },
             { "x", local(" /opt/bin/ondrix-mcp "), std::nullopt, IdentityEvidence::CanonicalCommand },
             { "x", remote, std::nullopt, std::nullopt },
             { "x", local(), " Ondrix ", IdentityEvidence::AdvertisedIdentity },
             { "x", local(), "ONDRIX-MCP", IdentityEvidence::AdvertisedIdentity },
             { "ondrix_remote", local(), std::nullopt, IdentityEvidence::ServerName },
             { "Ondrix-SSE", local(), std::nullopt, IdentityEvidence::ServerName },
             { "ondrix", local(), std::nullopt, IdentityEvidence::ServerName },
             { "ondrix_remote2", local(), std::nullopt, std::nullopt },
             { "ondrix_mcp", local(), "other", std::nullopt },
         }) {
        EXPECT_EQ(ondrix.identify(c.server, c.config, c.advertised), c.expected) << c.server;
    }
}

TEST(McpReadiness, OperatorRowsRankMatchesAndNameUnknownServers)
{
    auto a = local("a");
    auto b = local("b");
    EvidenceStore store;
    // The evidence carries the configuration it was gathered with; the report below is given the
    // same a and b.
    store.record_runtime({ { "ondrix-mcp", RuntimeEvidence { a, "Ondrix", server_evidence::Live { 4 }, 0 } },
        { "ondrix_remote", RuntimeEvidence { b, std::nullopt, server_evidence::Failed { "boom" }, 0 } } });
    auto report = report_for({ { "ondrix_remote", b }, { "ondrix-mcp", a }, { "mystery", local("m") } }, store.snapshot());
    auto const& row = row_of(report, McpStatusFacet::OndrixMcp);
    // Two servers match. The live one with the canonical name leads the row, and the failed one is
    // still mentioned with its state.
    EXPECT_EQ(row.value,
        "ready — 4 tool(s) live via \"ondrix-mcp\" (canonical server name); also matched: ondrix_remote (failed)");
    EXPECT_EQ(row.state, McpStatusState::Live);
    EXPECT_EQ(row.subject, "ondrix-mcp");
    auto const& unknown = row_of(report, McpStatusFacet::FerncapMcp);
    // "mystery" has no evidence, so it can't be ruled out as this tool. The two servers already
    // identified are not listed.
    EXPECT_EQ(unknown.value, "not detected (optional) — identity unknown for: mystery");
    EXPECT_EQ(unknown.state, McpStatusState::Unverified);
    EXPECT_EQ(unknown.detail, "mystery");

    // This store holds a probe and no runtime entry, so the row reports a passed connection test
    // with 2 tools and not a live server.
    auto advertised = report_for({ { "x", a } }, [&] {
        EvidenceStore s;
        s.record_probe("x", a, mcp::McpProbeSummary { "Quillmoor", {}, {}, 2 });
        return s.snapshot();
    }());
    EXPECT_EQ(row_of(advertised, McpStatusFacet::QuillmoorRuntime).value,
        "connection test passed — 2 tool(s), not registered by the agent yet via \"x\" (advertised identity \"Quillmoor\")");
}

TEST(McpReadiness, PelluxRow)
{
    auto config = local();
    auto disabled = local();
    disabled.enabled = false;
    struct Case {
        std::string name;
        // Without a value nothing is recorded, which stands for an agent that has not started.
        std::optional<RuntimeEvidence> runtime;
        mcp::McpServerConfig current;
        std::string value;
        McpStatusState state;
    };
    for (auto const& c : std::vector<Case> {
             { "live", RuntimeEvidence { config, {}, server_evidence::Live { 3 }, 0 }, config,
                 "ready — 3 tool(s) live (via \"my-Pellux\")", McpStatusState::Live },
             { "failed", RuntimeEvidence { config, {}, server_evidence::Failed { "boom" }, 0 }, config, "failed: boom",
                 McpStatusState::Failed },
             { "unverified", std::nullopt, config, "configured — agent not started yet (via \"my-Pellux\")",
                 McpStatusState::Configured },
             { "disabled", std::nullopt, disabled, "disabled", McpStatusState::Disabled },
         }) {
        EvidenceStore store;
        if (c.runtime)
            store.record_runtime({ { "my-Pellux", *c.runtime } });
        // The row is copied because the report is a temporary that ends with this statement.
        // "z-pellux" would match too, yet "my-Pellux" stays the subject even when it is disabled.
        auto row = row_of(report_for({ { "my-Pellux", c.current }, { "z-pellux", config } }, store.snapshot()),
            McpStatusFacet::PelluxIntegration);
        EXPECT_EQ(row.value, c.value) << c.name;
        EXPECT_EQ(row.state, c.state) << c.name;
        EXPECT_EQ(row.subject, "my-Pellux");
    }
    EXPECT_EQ(row_of(report_for({}), McpStatusFacet::PelluxIntegration).value, "not configured (optional)");
}

} // namespace
} // namespace palavo::agent::tools
