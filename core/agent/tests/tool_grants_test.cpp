/*
 * Checks the file of always-allowed tools: its format, its refusal to touch a file it can't parse,
 * and its behaviour under concurrent and failing writes. Each test works in its own temporary
 * directory, changes the file through grant and revoke, and reads it back through list,
 * load_granted or the raw text. The concurrent tests fork first and start threads afterwards, so
 * that both processes and all their threads compete for one file.
 */
#include <palavo/agent/tool_grants.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>

namespace palavo::agent::tool_grants {
namespace {

using palavo::testing::read_file;
using palavo::testing::run_in_child;
using palavo::testing::TempDir;
using palavo::testing::write_file;
using ::testing::HasSubstr;

// Second 0 is 2027-01-15T08:00:00 UTC, which the expected granted_at text below depends on.
SystemTime at_second(int second) { return SystemTime(std::chrono::seconds(1'800'000'000 + second)); }

TEST(ToolGrants, GrantFoldsServerCaseAndRenewsTheTime)
{
    TempDir dir;
    auto path = dir / "nested/config/tool_grants.json";
    // Listing a missing file succeeds with no entries and does not create it. The first grant also
    // makes the missing parent directories.
    EXPECT_EQ(list(path)->size(), 0u);
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(grant(path, "GitHub", "search_code", at_second(0)));
    // Only the server part is folded to lower case, so this hits the same key and replaces its
    // time with second 5.
    ASSERT_TRUE(grant(path, "GITHUB", "search_code", at_second(5)));

    auto document = nlohmann::json::parse(read_file(path));
    EXPECT_EQ(document["version"], 1);
    ASSERT_EQ(document["always_allow"].size(), 1u);
    auto granted_at = document["always_allow"]["github:search_code"]["granted_at"].get<std::string>();
    EXPECT_EQ(granted_at, "2027-01-15T08:00:05.000000+00:00");
    // Compared as text because nlohmann::json sorts keys when it parses, which would hide that
    // "version" is written first.
    EXPECT_THAT(read_file(path), HasSubstr("\n  \"version\": 1,\n  \"always_allow\": {\n    \"github:search_code\""));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(load_granted(path), std::set<std::string> { "github:search_code" });
    EXPECT_EQ(*list(path), (std::vector<GrantListing> { { "github:search_code", granted_at } }));
    EXPECT_EQ(grant_key("My Server", "Tool_X"), "my server:Tool_X");
}

TEST(ToolGrants, RevokingAnAbsentKeyRewritesTheFile)
{
    TempDir dir;
    auto path = dir / "tool_grants.json";
    // Revoking with no file yet still succeeds and leaves a valid empty document.
    ASSERT_TRUE(revoke(path, "github:x"));
    EXPECT_EQ(nlohmann::json::parse(read_file(path)), nlohmann::json::parse(R"({"version":1,"always_allow":{}})"));

    ASSERT_TRUE(grant(path, "a", "t", at_second(1)));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(revoke(path, "absent:key"));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The content is the same either way, so the inode is what shows that a new file took the old
    // one's place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(load_granted(path), std::set<std::string> { "a:t" });
    ASSERT_TRUE(revoke(path, "a:t"));
    EXPECT_TRUE(load_granted(path).empty());
}

TEST(ToolGrants, AnUnparsableFileIsNeverRewritten)
{
    TempDir dir;
    auto path = dir / "tool_grants.json";
    // Well-formed apart from its size: the time value alone is as long as the read limit, so the
    // whole file exceeds it.
    std::string const huge = R"({"version":1,"always_allow":{"a:b":{"granted_at":")" + std::string(grants_read_limit, 'x')
        + "\"}}}";
    // In order: no version, a duplicate key, a negative version, an entry without granted_at, text
    // after the document, an array at the top, and a file over the limit.
    std::string const cases[] = {
        R"({"always_allow":{"github:x":{"granted_at":"2026-01-01T00:00:00+00:00"}}})",
        R"({"version":1,"version":1})",
        R"({"version":-1})",
        R"({"version":1,"always_allow":{"a:b":{}}})",
        R"({"version":1} trailing)",
        R"([1])",
        huge,
    };
    for (auto const& text : cases) {
        write_file(path, text);
        auto granted = grant(path, "github", "y", at_second(0));
        ASSERT_FALSE(granted);
        EXPECT_EQ(granted.error().message(), "Refusing to modify unparsable tool grants file: " + path.string());
        auto revoked = revoke(path, "github:x");
        ASSERT_FALSE(revoked);
        EXPECT_EQ(revoked.error().message(), "Refusing to modify unparsable tool grants file: " + path.string());
        // list reports the error, while load_granted turns it into an empty set, so a broken file
        // grants nothing.
        EXPECT_FALSE(list(path));
        EXPECT_TRUE(load_granted(path).empty());
        EXPECT_TRUE(read_file(path) == text);
    }
}

TEST(ToolGrants, UnknownKeysAreIgnored)
{
    TempDir dir;
    auto path = dir / "tool_grants.json";
    // The time "x" is no date and the entry still loads, so loading does not depend on a valid
    // date.
    write_file(path, R"({"version":1,"extra":true,"always_allow":{"s:t":{"granted_at":"x","note":1}}})");
    EXPECT_EQ(load_granted(path), std::set<std::string> { "s:t" });
}

// Four threads each grant and revoke one key many times, ending with a revoke,
// and check the file parses after every step.
int churn_one_key(fs::path const& path)
{
    std::atomic<int> failures { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference is fine because the threads are joined before path and failures
        // go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (!grant(path, "srv", "tool", std::chrono::system_clock::now()) || !list(path))
                    ++failures;
                if (!revoke(path, "srv:tool") || !list(path))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    return failures.load();
}

TEST(ToolGrants, ConcurrentChangesAcrossProcessesNeverLoseARevoke)
{
    TempDir dir;
    auto path = dir / "tool_grants.json";
    // Fork comes before any thread starts, since a child gets only the calling thread and could
    // inherit a lock held by another.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The count is reduced to 0 or 1 because an exit status keeps 8 bits, and 256 failures would
    // read as 0. _exit skips destructors, so the child does not clean up the directory the parent
    // still uses.
    if (child == 0)
        ::_exit(churn_one_key(path) == 0 ? 0 : 1);
    EXPECT_EQ(churn_one_key(path), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(list(path));
    // Each thread in both processes ends with a revoke, so the last change overall is a revoke and
    // the key must be gone.
    EXPECT_TRUE(load_granted(path).empty());
}

TEST(ToolGrants, ConcurrentGrantsOfDifferentKeysAreAllKept)
{
    TempDir dir;
    auto path = dir / "tool_grants.json";
    auto grant_range = [&](int from) {
        std::vector<std::thread> threads;
        // t is captured by value because the loop changes it. Each thread grants 25 names of its
        // own, so the four cover from to from + 99.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i)
                    ASSERT_TRUE(grant(path, "s", fmt::format("tool{}", from + t * 25 + i), at_second(0)));
            });
        for (auto& thread : threads)
            thread.join();
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes tool100 to tool199 and the parent tool0 to tool99, 200 keys in all. A failed
    // check in the child is recorded only in its own memory, so the exit status has to carry it
    // over.
    if (child == 0) {
        grant_range(100);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    grant_range(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(load_granted(path).size(), 200u);
}

TEST(ToolGrants, AWriteCutShortByTheFileSizeLimitKeepsTheOldFile)
{
    TempDir dir;
    auto path = dir / "tool_grants.json";
    ASSERT_TRUE(grant(path, "s", "first", at_second(0)));
    auto before = read_file(path);
    // The limit is set in a child so that it does not bind the test process. 0 means the grant
    // failed as wanted, 2 that the limit could not be set, 3 that the grant went through.
    int status = run_in_child([&] {
        if (!palavo::testing::limit_file_size(16))
            return 2;
        return grant(path, "s", "second", at_second(1)) ? 3 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), before);
    // Only the grants file and its lock may remain, so a failed write must leave no partial file
    // behind.
    for (auto const& entry : fs::directory_iterator(dir.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf("tool_grants.json", "tool_grants.json.lock"));
}

TEST(ToolGrants, DefaultPathIsInTheConfigurationDirectory)
{
    TempDir dir;
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    EXPECT_EQ(default_tool_grants_path().filename(), "tool_grants.json");
    // The overloads without a path use the default one, so the variable has to be set before this
    // call.
    ASSERT_TRUE(grant("Srv", "t"));
    EXPECT_EQ(load_granted(), std::set<std::string> { "srv:t" });
    EXPECT_TRUE(fs::exists(fs::canonical(dir.path()) / "tool_grants.json"));
}

} // namespace
} // namespace palavo::agent::tool_grants
