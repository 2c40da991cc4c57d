/*
 * Pins the table that capability_matrix derives from a ConnectorHealth: one row per operation, in
 * a fixed order, with its tier, provider, native tool and the reason shown for them. MCP providers
 * fill in for an operation that has no native tool, while IntelliJ and Ferncap enrich operations
 * that have one. The last test covers the JSON form of the preferences, which is separate from the
 * table.
 */
#include <palavo/agent/capability_matrix.h>

#include <gtest/gtest.h>

namespace palavo::agent {
namespace {

// Returns a copy because callers pass a temporary table. A missing id is recorded as a failure and
// yields a default row, so the caller's own checks still run.
CapabilityStatus row_of(std::vector<CapabilityStatus> const& rows, std::string_view id)
{
    for (auto const& row : rows)
        if (row.op_id == id)
            return row;
    ADD_FAILURE() << "no row " << id;
    return {};
}

TEST(CapabilityMatrix, EighteenRowsInOrder)
{
    auto rows = capability_matrix({});
    std::vector<std::string> ids;
    for (auto const& row : rows)
        ids.push_back(row.op_id);
    EXPECT_EQ(ids, (std::vector<std::string> { "fs.list", "fs.read", "fs.search", "fs.write", "fs.patch", "fs.move",
                       "repo.status", "repo.diff", "repo.log", "repo.commit", "process.run", "process.observe",
                       "process.stop", "project.build", "project.test", "project.diagnostics", "code.symbols",
                       "code.calls" }));
    EXPECT_EQ(rows[0], (CapabilityStatus { "fs.list", CapabilityTier::Native, CapabilityProvider::Native,
                           "list_directory", "Native Palavo implementation" }));
    EXPECT_EQ(capability_op_from_id("repo.commit"), CapabilityOp::RepoCommit);
    // An id must match whole: `repo` begins four of the ids but names no operation.
    EXPECT_EQ(capability_op_from_id("repo"), std::nullopt);
}

TEST(CapabilityMatrix, McpFallbackForOperationsWithoutNativeTools)
{
    // `code.symbols` has no native tool, so with no connectors it shows the unavailable row.
    auto none = row_of(capability_matrix({}), "code.symbols");
    EXPECT_EQ(none.tier, CapabilityTier::Unavailable);
    EXPECT_EQ(none.provider, CapabilityProvider::Unavailable);
    EXPECT_EQ(none.native_tool, std::nullopt);
    EXPECT_EQ(none.reason, "No native implementation and no healthy MCP provider for this capability");

    ConnectorHealth health;
    health.mcp_providers = { "a", "b" };
    auto two = row_of(capability_matrix(health), "code.symbols");
    EXPECT_EQ(two.tier, CapabilityTier::Enhanced);
    EXPECT_EQ(two.provider, CapabilityProvider::McpFallback);
    EXPECT_EQ(two.reason, "No native tool; MCP fallback via a, b");
}

TEST(CapabilityMatrix, IntellijEnrichmentNeedsAMatchingProject)
{
    struct Case {
        std::vector<std::string> roots;
        std::optional<std::string> project;
        bool connected;
        bool matched;
    };
    // A project matches when it is a workspace root or lies below one, compared by whole path
    // components: /work/app/sub is inside /work/app, /work/application is not. A trailing slash on
    // the root and spaces around the project are ignored. An empty root must match nothing, since
    // as a plain prefix it would match everything.
    Case const cases[] = {
        { { "/work/app/" }, "/work/app", true, true },
        { { "/work/app" }, "/work/app/sub", true, true },
        { { "/work/application" }, "/work/app", true, false },
        { { "/work/app" }, "/work/application", true, false },
        { { "/work/app" }, "   ", true, false },
        { { "/work/app" }, "/work/app", false, false },
        { { "" }, "/work/app", true, false },
        { { "/x", "/work/app" }, " /work/app ", true, true },
    };
    for (auto const& c : cases) {
        // The fields are set by position: roots, MCP providers, project, then the IntelliJ and
        // Ferncap flags. The two flags are both bool, so swapping them would still compile.
        ConnectorHealth health { c.roots, {}, c.project, c.connected, false };
        EXPECT_EQ(health.intellij_project_matched(), c.matched) << c.roots.front() << " " << c.project.value_or("-");
    }

    ConnectorHealth matched { { "/work/app/" }, {}, "/work/app", true, false };
    auto build = row_of(capability_matrix(matched), "project.build");
    EXPECT_EQ(build.provider, CapabilityProvider::NativeWithIntellij);
    EXPECT_EQ(build.tier, CapabilityTier::Enhanced);
    EXPECT_EQ(build.native_tool, "project_build");
    EXPECT_EQ(build.reason, "Native available; IntelliJ enrichment when project-matched");
    // Enrichment applies per operation; reading a file stays plain native even with a matched
    // project.
    EXPECT_EQ(row_of(capability_matrix(matched), "fs.read").reason, "Native Palavo implementation");

    // A connected IntelliJ with a foreign project falls back to native, and the reason says why.
    ConnectorHealth bypassed { { "/work/application" }, {}, "/work/app", true, false };
    auto plain = row_of(capability_matrix(bypassed), "project.build");
    EXPECT_EQ(plain.provider, CapabilityProvider::Native);
    EXPECT_EQ(plain.reason, "IntelliJ connected but project path does not match workspace roots \u2014 bypassed");
}

TEST(CapabilityMatrix, FerncapWinsOverIntellijForSearch)
{
    ConnectorHealth health { { "/work/app" }, {}, "/work/app", true, true };
    auto search = row_of(capability_matrix(health), "fs.search");
    EXPECT_EQ(search.provider, CapabilityProvider::NativeWithFerncap);
    EXPECT_EQ(search.native_tool, "search_files");
    EXPECT_EQ(search.reason, "Native available; Ferncap enrichment preferred when healthy");
    // Ferncap takes only the search; with both connected, the project operations still go to
    // IntelliJ.
    EXPECT_EQ(row_of(capability_matrix(health), "project.test").provider, CapabilityProvider::NativeWithIntellij);
}

TEST(AgentCapabilityPreferences, WritesOnlyWhatIsSet)
{
    // Unset preferences and an empty list are left out of the text instead of being written as
    // null or [].
    EXPECT_EQ(AgentCapabilityPreferences {}.to_json_text(), "{}");
    AgentCapabilityPreferences preferences { true, std::nullopt, { "fs.write" } };
    EXPECT_EQ(preferences.to_json_text(), R"({"prefer_intellij_enrichment":true,"disabled_ops":["fs.write"]})");
    EXPECT_EQ(AgentCapabilityPreferences::from_json_text(preferences.to_json_text()), preferences);
    // Unknown keys are ignored, and an explicit false is kept apart from an unset value.
    EXPECT_EQ(AgentCapabilityPreferences::from_json_text(R"({"other":1,"prefer_ferncap_enrichment":false})")->prefer_ferncap_enrichment,
        false);
    // A value of the wrong type fails the whole text and is not replaced by a default.
    EXPECT_FALSE(AgentCapabilityPreferences::from_json_text(R"({"disabled_ops":"fs.write"})"));
    EXPECT_FALSE(AgentCapabilityPreferences::from_json_text(R"({"prefer_intellij_enrichment":1})"));
}

} // namespace
} // namespace palavo::agent
