#include <palavo/agent/mcp/evidence.h>
#include <palavo/agent/mcp/mcp_tools.h>

#include <fstream>

#include <gtest/gtest.h>

#include "mcp_test_fixture.h"

namespace palavo::agent::tools {
namespace {

using namespace std::chrono_literals;
using testing::tool_server;
using testing::tools_json;
using testing::Workspace;
using testing::write_mcp_json;

mcp::McpServerConfig config_of(std::string command)
{
    mcp::McpServerConfig config;
    config.command = std::move(command);
    return config;
}

McpStatusRow row_for(McpEvidence const& evidence, mcp::McpServerConfig const& config)
{
    Workspace ws;
    auto path = ws.data / "mcp.json";
    write_mcp_json(path, { { "s", config } });
    auto report = mcp_status_of(path, evidence);
    EXPECT_EQ(report.rows.size(), 1u);
    return report.rows.at(0);
}

TEST(McpStatus, ConfigFileStates)
{
    Workspace ws;
    auto path = ws.data / "mcp.json";
    McpEvidence none;

    auto missing = mcp_status_of(path, none);
    EXPECT_FALSE(missing.configured);
    ASSERT_EQ(missing.rows.size(), 1u);
    EXPECT_EQ(missing.rows[0], McpStatusRow::make("Status:", "no mcp.json (optional — MCP off)", McpRowTone::Neutral,
                                   McpStatusFacet::McpConfig, McpStatusState::Missing));
    EXPECT_EQ(missing.config_path_display, path.string());

    std::ofstream(path) << "{ not json";
    auto broken = mcp_status_of(path, none);
    EXPECT_TRUE(broken.configured);
    ASSERT_EQ(broken.rows.size(), 1u);
    EXPECT_EQ(broken.rows[0].label, "Config error:");
    EXPECT_EQ(broken.rows[0].tone, McpRowTone::Bad);
    EXPECT_EQ(broken.rows[0].state, McpStatusState::Error);
    EXPECT_FALSE(broken.rows[0].value.empty());
    EXPECT_EQ(broken.rows[0].value, broken.rows[0].detail);
    EXPECT_EQ(broken.rows[0].value.find("Failed to parse MCP config"), std::string::npos) << "root cause only";

    std::ofstream(path, std::ios::trunc) << R"({"mcpServers":{}})";
    auto empty = mcp_status_of(path, none);
    EXPECT_FALSE(empty.configured);
    EXPECT_EQ(empty.rows.at(0).value, "config present, no servers defined");
    EXPECT_EQ(empty.rows.at(0).tone, McpRowTone::Warn);
    EXPECT_EQ(empty.rows.at(0).state, McpStatusState::Empty);
}

// Each case records runtime and test evidence in this order through the
// store, so the generations are the ones registration and tests produce.
TEST(McpStatus, ServerStatesFromEvidence)
{
    auto config = config_of("srv");
    auto edited = config;
    edited.args = { "--new" };
    auto disabled = config;
    disabled.enabled = false;
    mcp::McpProbeSummary three { "S", "1", "v", 3 };
    auto live = [&](std::uint64_t tools) { return RuntimeEvidence { config, "S", server_evidence::Live { tools }, 0 }; };
    auto failed = RuntimeEvidence { config, std::nullopt, server_evidence::Failed { "boom" }, 0 };
    struct Step {
        std::optional<RuntimeEvidence> runtime;
        std::optional<Result<mcp::McpProbeSummary>> test;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        mcp::McpServerConfig current;
        std::string value;
        McpRowTone tone;
        McpStatusState state;
        std::optional<std::uint32_t> count;
        std::string detail;
    };
    Result<mcp::McpProbeSummary> refused = err("connect: refused");
    std::vector<Case> cases {
        { "nothing", {}, config, "configured (agent not started)", McpRowTone::Warn, McpStatusState::Configured, {}, "" },
        { "tested, not registered", { { {}, three } }, config,
            "connection test passed — 3 tool(s), not registered by the agent yet", McpRowTone::Warn,
            McpStatusState::Reachable, 3, "" },
        { "test failed only", { { {}, refused } }, config, "connection test failed: connect: refused", McpRowTone::Bad,
            McpStatusState::Unreachable, {}, "connect: refused" },
        { "live", { { live(2), {} } }, config, "2 tool(s)", McpRowTone::Good, McpStatusState::Live, 2, "" },
        { "live then failed test", { { live(2), {} }, { {}, refused } }, config,
            "2 tool(s); last connection test failed: connect: refused", McpRowTone::Warn,
            McpStatusState::LiveLastTestFailed, 2, "connect: refused" },
        { "failed test then registered again", { { live(2), {} }, { {}, refused }, { live(4), {} } }, config,
            "4 tool(s)", McpRowTone::Good, McpStatusState::Live, 4, "" },
        { "failed registration", { { failed, {} } }, config, "failed: boom", McpRowTone::Bad, McpStatusState::Failed, {},
            "boom" },
        { "failed registration, passed test", { { failed, {} }, { {}, three } }, config,
            "registration failed: boom; last connection test passed — 3 tool(s)", McpRowTone::Warn,
            McpStatusState::FailedLastTestPassed, 3, "boom" },
        { "arguments edited", { { live(2), {} }, { {}, three } }, edited, "configured (agent not started)",
            McpRowTone::Warn, McpStatusState::Configured, {}, "" },
        { "disabled with live evidence", { { live(2), {} } }, disabled, "disabled", McpRowTone::Neutral,
            McpStatusState::Disabled, {}, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EvidenceStore store;
        for (auto const& step : c.steps) {
            if (step.runtime)
                store.record_runtime({ { "s", *step.runtime } });
            if (step.test)
                store.record_probe("s", config, *step.test);
        }
        auto row = row_for(store.snapshot(), c.current);
        EXPECT_EQ(row.label, "s:");
        EXPECT_EQ(row.subject, "s");
        EXPECT_EQ(row.facet, McpStatusFacet::McpServer);
        EXPECT_EQ(row.value, c.value);
        EXPECT_EQ(row.tone, c.tone);
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.count, c.count);
        EXPECT_EQ(row.detail, c.detail);
    }
}

TEST(McpEvidence, AdvertisedNameAndFailedRegistrationKeepsTheLastKnownName)
{
    auto config = config_of("srv");
    EvidenceStore store;
    store.record_probe("s", config, mcp::McpProbeSummary { "Ondrix", {}, {}, 1 });
    EXPECT_EQ(store.snapshot().advertised_for("s", config), "Ondrix");
    store.record_runtime({ { "s", RuntimeEvidence { config, std::nullopt, server_evidence::Failed { "x" }, 0 } } });
    auto snapshot = store.snapshot();
    EXPECT_EQ(snapshot.generation, 2u);
    EXPECT_EQ(snapshot.runtime.at("s").advertised_name, "Ondrix");
    EXPECT_EQ(snapshot.runtime.at("s").generation, 2u);

    // A blank advertised name counts as none; a runtime name wins over the test's.
    store.record_runtime({ { "s", RuntimeEvidence { config, "  ", server_evidence::Live { 1 }, 0 } } });
    EXPECT_EQ(store.snapshot().advertised_for("s", config), std::nullopt);
    store.record_runtime({ { "s", RuntimeEvidence { config, "Live", server_evidence::Live { 1 }, 0 } } });
    EXPECT_EQ(store.snapshot().advertised_for("s", config), "Live");
    // Another configuration sees nothing.
    EXPECT_EQ(store.snapshot().advertised_for("s", config_of("other")), std::nullopt);
}

TEST(McpConnectionTest, RecordsEveryProbeAndNothingForConfigurationErrors)
{
    SKIP_WITHOUT_PYTHON();
    Workspace ws;
    auto path = ws.data / "mcp.json";
    auto good = tool_server({ "--name", "Docs", "--tools", tools_json({ "a", "b", "c" }).dump() });
    auto bad = config_of("/nonexistent/mcp-server");
    write_mcp_json(path, { { "good", good }, { "bad", bad } });
    EvidenceStore store;

    auto unknown = test_configured_server_in(path, store, "x", 5s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "MCP server \"x\" not found");
    EXPECT_EQ(store.snapshot().generation, 0u);

    auto passed = test_configured_server_in(path, store, "good", 10s);
    ASSERT_TRUE(passed) << passed.error().to_string();
    EXPECT_EQ(passed->tool_count, 3u);
    auto failed = test_configured_server_in(path, store, "bad", 10s);
    ASSERT_FALSE(failed);

    auto report = mcp_status_of(path, store.snapshot());
    ASSERT_EQ(report.rows.size(), 2u);
    EXPECT_EQ(report.rows[0].label, "bad:");
    EXPECT_EQ(report.rows[0].state, McpStatusState::Unreachable);
    EXPECT_EQ(report.rows[0].detail, failed.error().root_cause());
    EXPECT_EQ(report.rows[1].value, "connection test passed — 3 tool(s), not registered by the agent yet");
    EXPECT_EQ(store.snapshot().advertised_for("good", good), "Docs");

    // Registration makes it live; a disabled server reads disabled.
    ToolRegistry registry;
    EXPECT_EQ(register_mcp_tools_from(registry, path, store), 3u);
    auto live = mcp_status_of(path, store.snapshot());
    EXPECT_EQ(live.rows[1].value, "3 tool(s)");
    EXPECT_EQ(live.rows[1].state, McpStatusState::Live);
    EXPECT_EQ(live.rows[0].state, McpStatusState::Failed);
}

} // namespace
} // namespace palavo::agent::tools
