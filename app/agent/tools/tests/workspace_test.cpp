/*
 * Builds trees of fake checkouts in a temporary workspace and checks which projects the listing
 * reports, in what order and how many. The first two tests pass roots straight to
 * list_projects_payload; the first also calls list_projects, which takes its root from the
 * environment that Workspace sets. The last test checks the registration.
 */
#include <palavo/agent/tools/workspace.h>

#include "workspace_fixture.h"

#include <palavo/agent/tool_registry.h>

#include <gtest/gtest.h>

namespace {

void checkout(fs::path const& dir) { fs::create_directories(dir / ".git"); }

// Paths are made relative to `base`, so expected lists do not depend on where the temporary folder
// lies.
std::vector<std::string> relative_paths(Json const& payload, fs::path const& base)
{
    std::vector<std::string> paths;
    for (auto const& project : payload.at("projects"))
        paths.push_back(fs::path(project.at("path").get<std::string>()).lexically_relative(base).string());
    return paths;
}

} // namespace

TEST(ListProjects, BreadthFirstInSortedOrderSkippingHiddenAndDependencyFolders)
{
    Workspace ws;
    checkout(ws.w / "b" / "c");
    checkout(ws.w / "a");
    checkout(ws.w / "a" / "inner"); // a checkout inside a checkout is found too
    // x, y, v and p each hold a .git folder, so one would be listed if its parent were entered.
    checkout(ws.w / "node_modules" / "x");
    checkout(ws.w / ".hidden" / "y");
    checkout(ws.w / "vendor" / "v");
    checkout(ws.w / "Pods" / "p");
    fs::create_directories(ws.w / "wt");
    pt::write_file(ws.w / "wt" / ".git", "gitdir: /elsewhere\n"); // a linked worktree
    // Four levels below the root is found; five is not.
    checkout(ws.w / "l1" / "l2" / "l3" / "four");
    checkout(ws.w / "m1" / "m2" / "m3" / "m4" / "five");
    // A link out of the roots is not followed.
    checkout(ws.base / "outside" / "z");
    fs::create_directory_symlink(ws.base / "outside", ws.w / "out");

    auto payload = list_projects_payload({ ws.w, ws.base / "missing" });
    // Depth comes before name: "wt" at level one precedes "a/inner" at level two.
    EXPECT_EQ(relative_paths(payload, ws.w),
        (std::vector<std::string> { "a", "wt", "a/inner", "b/c", "l1/l2/l3/four" }))
        << payload.dump(2);
    EXPECT_EQ(payload["projects"][0], (Json { { "name", "a" }, { "path", (ws.w / "a").string() } }));
    EXPECT_EQ(payload["count"], 5);
    EXPECT_EQ(payload["truncated"], false);
    EXPECT_EQ(payload["roots"], (Json { ws.w.string(), (ws.base / "missing").string() }));

    // The tool reads the configured roots and answers indented.
    auto text = list_projects();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, list_projects_payload({ ws.w }).dump(2));
}

TEST(ListProjects, NestedRootsReportACheckoutOnceAndTheLimitTruncates)
{
    Workspace ws;
    checkout(ws.w / "sub" / "p");
    // sub/p can be reached from both roots, yet must appear once.
    auto nested = list_projects_payload({ ws.w, ws.w / "sub" });
    EXPECT_EQ(relative_paths(nested, ws.w), std::vector<std::string> { "sub/p" });

    auto many = ws.base / "many";
    std::vector<std::string> expected;
    for (int i = 0; i < 150; ++i) {
        // Zero padding makes text order equal number order: r002 sorts before r010, whereas r10
        // would sort before r2.
        auto name = fmt::format("r{:03}", i);
        checkout(many / name);
        if (i < 100)
            expected.push_back(name);
    }
    auto payload = list_projects_payload({ many });
    EXPECT_EQ(relative_paths(payload, many), expected);
    // The count is of the projects reported, not of the 150 created.
    EXPECT_EQ(payload["count"], 100);
    EXPECT_EQ(payload["truncated"], true);
}

TEST(ListProjects, RegistersAsReadOnlyWithoutInput)
{
    agent::ToolRegistry registry;
    ASSERT_TRUE(register_workspace_tools(registry));
    EXPECT_EQ(registry.policy("list_projects")->risk, agent::ToolRisk::ReadOnly);
    EXPECT_EQ(Json::parse(registry.definitions().at(0).input_schema), (Json { { "type", "object" }, { "properties", Json::object() } }));
}
