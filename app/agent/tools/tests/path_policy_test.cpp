#include <palavo/agent/tools/path_policy.h>

#include <palavo/config/runtime/paths.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::agent::tools;
namespace pt = palavo::testing;

namespace {

// /t/w (a root) with proj/ and a file, /t/other, /t/outside/secret.txt, and links.
struct Tree {
    Tree()
    {
        fs::create_directories(w / "proj");
        fs::create_directories(base / "other");
        fs::create_directories(base / "outside");
        fs::create_directories(base / "a" / "b");
        fs::create_directories(base / "a" / "bc");
        pt::write_file(w / "proj" / "file.txt", "x");
        pt::write_file(base / "outside" / "secret.txt", "s");
        pt::write_file(base / "plain-file", "f");
        fs::create_symlink(base / "outside" / "secret.txt", w / "leak.txt");
        fs::create_directory_symlink(w, base / "w-link");
        fs::create_symlink(base / "nowhere", w / "dangling");
    }
    pt::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path w = base / "w";
};

std::string message(auto const& result) { return result ? std::string("ok") : result.error().message(); }

} // namespace

TEST(PathPolicy, CanonicalRootsDropMissingFilesAndDuplicates)
{
    Tree t;
    EXPECT_EQ(canonical_roots({ t.base / "missing", t.base / "plain-file", t.w, t.base / "w-link", t.base / "other" }),
        (std::vector<fs::path> { t.w, t.base / "other" }));
    EXPECT_EQ(message(ensure_within_roots(t.w / "proj", { t.base / "missing" })), "No agent workspace roots are configured");
    EXPECT_EQ(message(validate_existing((t.w / "proj").string(), { t.base / "plain-file" })),
        "No agent workspace roots are configured");
}

TEST(PathPolicy, ChecksFollowLinksAndCompareByComponent)
{
    Tree t;
    std::vector<fs::path> roots { t.w };
    struct Case {
        std::string path;
        std::string expected; // canonical path or error message
    } existing[] = {
        { (t.w / "proj" / "file.txt").string(), (t.w / "proj" / "file.txt").string() },
        // ".." is resolved for an existing path.
        { (t.w / "proj" / ".." / "proj").string(), (t.w / "proj").string() },
        { (t.base / "w-link" / "proj").string(), (t.w / "proj").string() },
        { (t.w / "leak.txt").string(),
            "Path is outside configured agent workspace roots: " + (t.base / "outside" / "secret.txt").string() },
        { (t.w / "missing").string(), "Path does not exist: " + (t.w / "missing").string() },
        { "x", "Path must be absolute: x" },
    };
    for (auto const& c : existing) {
        auto result = validate_existing(c.path, roots);
        EXPECT_EQ(result ? result->string() : result.error().message(), c.expected) << c.path;
    }
    EXPECT_EQ(message(ensure_within_roots(t.base / "a" / "bc", { t.base / "a" / "b" })),
        "Path is outside configured agent workspace roots: " + (t.base / "a" / "bc").string());
}

TEST(PathPolicy, NewTargets)
{
    Tree t;
    std::vector<fs::path> roots { t.base / "w-link" };
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        { (t.base / "w-link" / "a" / "b" / "c.txt").string(), (t.w / "a" / "b" / "c.txt").string() },
        { (t.w / "proj" / "new.txt").string(), (t.w / "proj" / "new.txt").string() },
        { t.w.string() + "//proj/./x", (t.w / "proj" / "x").string() },
        { (t.w / "proj" / "file.txt").string(), (t.w / "proj" / "file.txt").string() },
        { t.w.string() + "/proj/../other",
            "New target paths may not contain '.' or '..' components: " + t.w.string() + "/proj/../other" },
        { (t.base / "other" / "x").string(), "Path is outside configured agent workspace roots: " + (t.base / "other").string() },
        // A dangling link is not a place to create through.
        { (t.w / "dangling").string(), "Failed to canonicalize path: " + (t.w / "dangling").string() },
        { (t.w / "dangling" / "x").string(), "Failed to canonicalize target parent: " + (t.w / "dangling").string() },
        { "/", "Path is outside configured agent workspace roots: /" },
        { "rel/x", "Path must be absolute: rel/x" },
    };
    for (auto const& c : cases) {
        auto result = validate_new_target(c.path, roots);
        EXPECT_EQ(result ? result->string() : result.error().message(), c.expected) << c.path;
    }
    // The same ".." path is fine for an existing-path check that lands inside.
    fs::create_directories(t.w / "other");
    EXPECT_EQ(message(validate_existing(t.w.string() + "/proj/../other", roots)), "ok");
}

TEST(PathPolicy, TildeAndHome)
{
    {
        pt::ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(expand_tilde("~"), fs::path("/home/u"));
        EXPECT_EQ(expand_tilde("~/code"), fs::path("/home/u/code"));
        EXPECT_EQ(expand_tilde("~other/x"), fs::path("~other/x"));
        EXPECT_EQ(*home_dir_string(), "/home/u");
    }
    {
        pt::ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(expand_tilde("~/code"), fs::path("~/code"));
        EXPECT_EQ(message(home_dir_string()), "HOME is not set; cannot expand ~");
    }
    for (auto value : { "", "relative" }) {
        pt::ScopedEnv home("HOME", value);
        EXPECT_EQ(message(home_dir_string()), "HOME must be an absolute path");
    }
    EXPECT_EQ(normalize_absolute_stack({}), "/");
    EXPECT_EQ(normalize_absolute_stack({ "a", "b" }), "/a/b");
}

TEST(PathPolicy, ContainingRootAndStayingUnder)
{
    std::vector<fs::path> roots { "/a", "/a/b", "/c/d", "/a/b" };
    EXPECT_EQ(containing_root("/a/b/x", roots), fs::path("/a/b"));
    EXPECT_EQ(containing_root("/a/bc", roots), fs::path("/a"));
    EXPECT_EQ(containing_root("/z", roots), std::nullopt);
    // A trailing separator adds no depth.
    EXPECT_EQ(containing_root("/a/b/q", { fs::path("/a/b/"), fs::path("/a") }), fs::path("/a/b/"));

    Tree t;
    EXPECT_TRUE(path_stays_under_roots(t.w / "dangling", { t.w }));
    EXPECT_FALSE(path_stays_under_roots(t.w / "leak.txt", { t.w }));
    EXPECT_TRUE(path_stays_under_roots(t.base / "w-link" / "proj", { t.w }));
}

TEST(PathPolicy, OpenDirectoryUnderRoots)
{
    Tree t;
    auto opened = open_dir_under_roots((t.base / "w-link" / "proj").string(), { t.w });
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->path, t.w / "proj");
    EXPECT_TRUE(opened->fd.valid());
    EXPECT_EQ(message(open_dir_under_roots((t.w / "proj" / "file.txt").string(), { t.w })),
        "Path is not a directory: " + (t.w / "proj" / "file.txt").string());
    EXPECT_EQ(message(open_dir_under_roots("/w/\xFF", { t.w })), "Directory path is not valid UTF-8: /w/\xFF");
}

TEST(PathPolicy, ProtectedPaths)
{
    pt::TempDir dir;
    auto data = fs::canonical(dir.path()) / "data";
    fs::create_directories(data);
    pt::ScopedEnv env("PALAVO_DATA_DIR", data.string());
    pt::ScopedEnv home("HOME", fs::canonical(dir.path()).string());
    pt::write_file(data / ".env", "K=v");
    fs::create_directories(dir / "proj");
    fs::create_symlink(data / ".env", dir / "proj" / "innocent.txt");
    EXPECT_TRUE(is_protected_path((data / ".env").string()));
    EXPECT_TRUE(is_protected_path((dir / "proj" / "innocent.txt").string())) << "a link to the .env";
    EXPECT_TRUE(is_protected_path("~/.ssh/id_ed25519"));
    EXPECT_TRUE(is_protected_path(palavo::config::settings_path().string()));
    EXPECT_FALSE(is_protected_path((dir / "proj" / "main.rs").string()));
}
