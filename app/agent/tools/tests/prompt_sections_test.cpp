#include <palavo/agent/tools/prompt_sections.h>

#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace palavo::agent::tools;
namespace pt = palavo::testing;

namespace {

std::string golden(char const* name)
{
    std::ifstream in(std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/golden/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(PromptSections, FixedSectionsMatchTheirTextsWithoutTrailingLineBreak)
{
    auto review = golden("review_doctrine.txt");
    auto responses = golden("responses_api.txt");
    ASSERT_FALSE(review.empty());
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(review_doctrine_prompt_section(), review);
    EXPECT_EQ(responses_api_prompt_section(), responses);
    EXPECT_NE(review_doctrine_prompt_section().back(), '\n');
    EXPECT_NE(responses_api_prompt_section().back(), '\n');
}

TEST(PromptSections, WorkspaceListsRootsAsConfiguredAndReadsThemAtEachCall)
{
    pt::TempDir dir;
    pt::ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    pt::ScopedEnv home("HOME", dir.path().string());
    pt::ScopedEnv roots("AGENT_WORKSPACE_ROOTS", "~/x:/srv/code");
    EXPECT_EQ(workspace_prompt_section(),
        "WORKSPACE\nThe user's local project repositories live under: ~/x, /srv/code.\nBefore calling any tool that needs a "
        "repository path (pellux, ferncap, qm_*), call `list_projects` to resolve a project name to its absolute path. "
        "Do not guess or invent filesystem paths.");
    pt::ScopedEnv other("AGENT_WORKSPACE_ROOTS", "~/only");
    EXPECT_NE(workspace_prompt_section().find("live under: ~/only.\n"), std::string::npos);
}
