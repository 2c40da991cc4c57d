#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace palavo;
using palavo::testing::TempDir;

TEST(AtomicWrite, CreatesPrivateFileAndLeavesNoTemporary)
{
    TempDir dir;
    auto target = dir / "settings.json";
    ASSERT_TRUE(write_json_atomic(target, "{\"a\": 1}"));
    EXPECT_EQ(palavo::testing::read_file(target), "{\"a\": 1}");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(write_json_atomic(target, "{}"));
    EXPECT_EQ(palavo::testing::read_file(target), "{}");
    int entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, TemporaryNameFollowsTheConvention)
{
    auto name = atomic_temp_name("/x/settings.json");
    auto pattern = fmt::format(R"(\.settings\.json\.tmp\.{}\.[0-9a-f]{{8}}-[0-9a-f]{{4}}-4[0-9a-f]{{3}}-[0-9a-f]{{4}}-[0-9a-f]{{12}})", ::getpid());
    EXPECT_TRUE(std::regex_match(name, std::regex(pattern))) << name;
}

TEST(AtomicWrite, FailureKeepsTheTargetAndRemovesTheTemporary)
{
    TempDir dir;
    auto target = dir / "store.json";
    palavo::testing::write_file(target, "old");
    // A directory cannot be replaced by a file: the rename fails.
    auto blocked = dir / "blocked.json";
    fs::create_directory(blocked);
    fs::create_directory(blocked / "child");
    EXPECT_FALSE(write_json_atomic(blocked, "new"));
    EXPECT_EQ(palavo::testing::read_file(target), "old");
    int entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 2);

    auto no_parent = write_json_atomic("settings.json", "{}");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().message(), "settings path has no parent: settings.json");
    EXPECT_FALSE(write_json_atomic(dir / "missing" / "x.json", "{}"));
}

TEST(BoundedRead, RefusesFilesOverTheLimit)
{
    TempDir dir;
    auto path = dir / "big";
    palavo::testing::write_file(path, std::string(100, 'x'));
    EXPECT_EQ(read_file_bounded(path, 100).value().size(), 100u);
    auto refused = read_file_bounded(path, 99);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::too_large));
    EXPECT_TRUE(read_file_bounded(dir / "absent", 10).error().is_not_found());

    fs::create_symlink(path, dir / "link");
    EXPECT_TRUE(read_file_bounded(dir / "link", 100, FollowLinks::yes));
    EXPECT_FALSE(read_file_bounded(dir / "link", 100, FollowLinks::no));
}
