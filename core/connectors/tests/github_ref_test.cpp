/*
 * Runs the reference parser over a table of accepted and refused texts, then checks the display
 * form and the two percent-encoders.
 */
#include <palavo/connectors/github_ref.h>

#include <gtest/gtest.h>

namespace palavo::connectors {
namespace {

TEST(GitHubRef, ParsesWebLinksAndShortForms)
{
    struct Case {
        std::string text;
        std::optional<GitHubRef> expected;
    };
    // "blob//" still splits into five parts, the last two empty, so the link form accepts it,
    // while the short form refuses an empty path. "blob/main" stops at four parts.
    std::vector<Case> cases {
        { "https://github.com/o/r/blob/dev/src/deep/a.rs", GitHubRef { "o", "r", "dev", "src/deep/a.rs" } },
        { "http://github.com/o/r/raw/v1.2/README.md", GitHubRef { "o", "r", "v1.2", "README.md" } },
        { "  https://github.com/o/r/tree/main/docs  ", GitHubRef { "o", "r", "main", "docs" } },
        { "https://github.com/o/r/blob//", GitHubRef { "o", "r", "", "" } },
        { "https://github.com/o/r/commits/main/x", std::nullopt },
        { "https://github.com/o/r/blob/main", std::nullopt },
        { "o/r:src/main.rs", GitHubRef { "o", "r", "main", "src/main.rs" } },
        { "\to/r@feature/x:a/b.txt \n", GitHubRef { "o", "r", "feature/x", "a/b.txt" } },
        { "o/r@v1", std::nullopt },
        { "o/r:", std::nullopt },
        { "o/r@v1:", std::nullopt },
        { "/r:x", std::nullopt },
        { "o/:x", std::nullopt },
        { "o/@v:x", std::nullopt },
        { "o/r:dir/a@b", std::nullopt },
        { "just-text", std::nullopt },
        { "", std::nullopt },
    };
    // GitHubRef compares member by member, and an empty optional equals only another empty one, so
    // one check covers both outcomes.
    for (auto const& c : cases)
        EXPECT_EQ(parse_github_ref(c.text), c.expected) << c.text;
    EXPECT_EQ((GitHubRef { "o", "r", "main", "a/b" }).display(), "o/r@main:a/b");
}

TEST(GitHubRef, PercentEncoding)
{
    EXPECT_EQ(percent_encode_path("src/my file~1.rs"), "src/my%20file%7E1.rs");
    // A slash inside a query value becomes %2F here, while the path encoder above left it alone.
    EXPECT_EQ(percent_encode_param("feature/x y"), "feature%2Fx%20y");
    EXPECT_EQ(percent_encode_param("A-z_0.9"), "A-z_0.9");
    EXPECT_EQ(percent_encode_path("\xc3\xb3?#&="), "%C3%B3%3F%23%26%3D");
}

} // namespace
} // namespace palavo::connectors
