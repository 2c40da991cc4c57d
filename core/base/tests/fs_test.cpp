/*
 * Checks the file helpers on real files in temporary folders: atomic replacement, bounded reading,
 * backup names, home expansion and folder handling. The write tests look at three things after
 * each call: the content, the mode, and the number of names left in the folder, which shows a
 * forgotten temporary. Cases that could block, or that need a process-wide limit, run in a child
 * process.
 */
#include <palavo/base/file_digest.h>
#include <palavo/base/fs.h>
#include <palavo/base/parent_folder.h>
#include <palavo/base/read_up_to.h>
#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <fcntl.h>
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

    // The second write goes over an existing file and must replace the whole content, not only its
    // beginning.
    ASSERT_TRUE(write_json_atomic(target, "{}"));
    EXPECT_EQ(palavo::testing::read_file(target), "{}");
    EXPECT_EQ(palavo::testing::names_in(dir.path()).size(), 1u);
}

TEST(AtomicWrite, TemporaryNameFollowsTheConvention)
{
    auto name = atomic_temp_name("/x/settings.json");
    // Doubled braces are literal ones for the formatter. The name is a dot, the target's file
    // name, `.tmp.`, the process id and a random version 4 UUID, so two writers do not meet on one
    // name.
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
    // A child makes the folder non-empty, so it cannot give way to the rename in any case.
    fs::create_directory(blocked / "child");
    EXPECT_FALSE(write_json_atomic(blocked, "new"));
    EXPECT_EQ(palavo::testing::read_file(target), "old");
    // The two names are `store.json` and `blocked.json`; a temporary left over from the failed
    // rename would be a third.
    EXPECT_EQ(palavo::testing::names_in(dir.path()).size(), 2u);

    // A bare file name has an empty parent path, and this writer refuses it instead of taking the
    // current folder.
    auto no_parent = write_json_atomic("settings.json", "{}");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().message(), "settings path has no parent: settings.json");
    // A missing folder is an error; the writer does not create it.
    EXPECT_FALSE(write_json_atomic(dir / "missing" / "x.json", "{}"));
}

TEST(BoundedRead, RefusesFilesOverTheLimit)
{
    TempDir dir;
    auto path = dir / "big";
    palavo::testing::write_file(path, std::string(100, 'x'));
    // The limit is inclusive: 100 bytes pass a limit of 100 and are refused at 99, with an error
    // and not with a shortened text.
    EXPECT_EQ(read_file_bounded(path, 100).value().size(), 100u);
    auto refused = read_file_bounded(path, 99);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::too_large));
    EXPECT_TRUE(read_file_bounded(dir / "absent", 10).error().is_not_found());

    fs::create_symlink(path, dir / "link");
    EXPECT_TRUE(read_file_bounded(dir / "link", 100, FollowLinks::yes));
    // The link leads to a file that is within the limit, so the refusal comes from the link alone.
    EXPECT_FALSE(read_file_bounded(dir / "link", 100, FollowLinks::no));
}

TEST(BoundedRead, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    TempDir dir;
    // No writer ever opens this FIFO, so an ordinary blocking open for reading would never return.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path path;
        std::string message;
    } cases[] = {
        { dir / "fifo", "read " + (dir / "fifo").string() + ": not a regular file" },
        { "/dev/null", "read /dev/null: not a regular file" },
        { dir / "folder", "read " + (dir / "folder").string() + ": is a directory" },
    };
    // In a child with an alarm: an open that blocks on the FIFO ends the child
    // instead of the test run.
    int status = palavo::testing::run_in_child([&] {
        ::alarm(20);
        for (auto const& c : cases) {
            auto read = read_file_bounded(c.path, 100);
            EXPECT_FALSE(read) << c.path;
            if (!read) {
                EXPECT_EQ(read.error().message(), c.message);
            }
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(BoundedRead, EveryStreamReaderNamesWhatItFailedToRead)
{
    TempDir dir;
    // A folder can be opened for reading, but a read from it fails with EISDIR. That gives each
    // reader a sure failure on its first read.
    auto folder = open_file(dir.path(), O_RDONLY | O_DIRECTORY).value();
    auto target = open_file(dir / "copy", O_WRONLY | O_CREAT).value();
    auto const named = Error::from_errno("read the folder", EISDIR).message();
    EXPECT_EQ(read_fd_bounded(folder.get(), 100, "the folder").error().message(), named);
    EXPECT_EQ(read_up_to(folder.get(), 100, "the folder").error().message(), named);
    EXPECT_EQ(sha256_hex_of_fd(folder.get(), "the folder").error().message(), named);
    // This call takes no name for its source, so its message says just `read`.
    EXPECT_EQ(copy_from_start(folder.get(), target.get()).error().message(), Error::from_errno("read", EISDIR).message());
}

TEST(AtomicReplace, OptionsDecideModeTemporaryAndFlush)
{
    TempDir dir;
    // The mask is process-wide and fixed here because the expected modes depend on it: 0666
    // without the bits of 022 is 0644. It is put back at the end.
    auto old_mask = ::umask(022);
    struct Case {
        AtomicWrite how;
        unsigned mode;
    } cases[] = {
        { {}, 0600 },
        { { .mode = 0666 }, 0644 },
        { { .mode = 0640, .temp_name = ".x.tmp", .exact_mode = true, .sync_directory = false }, 0640 },
    };
    for (auto const& c : cases) {
        auto target = dir / "file";
        palavo::testing::write_file(target, "old");
        // None of the cases expects 0604, so a mode carried over from the old file would show.
        fs::permissions(target, fs::perms(0604));
        ASSERT_TRUE(replace_file_atomic(target, "new", c.how));
        EXPECT_EQ(palavo::testing::read_file(target), "new");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        // One entry means that only the target is left, whether the temporary's name was given or
        // generated.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
    ::umask(old_mask);
}

TEST(AtomicReplace, FullDiskKeepsTheOldContent)
{
    TempDir dir;
    auto target = dir / "file";
    palavo::testing::write_file(target, "old");
    int status = palavo::testing::run_in_child([&] {
        // The limit of 8 bytes is far below the 4096 to be written. It is set inside the child so
        // that the test process keeps its own.
        palavo::testing::limit_file_size(8);
        auto written = replace_file_atomic(target, std::string(4096, 'x'));
        // The child reports 1 if the write succeeded, so a status of 0 means that it was refused.
        return written ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(palavo::testing::read_file(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(replace_file_atomic(dir / "missing" / "file", "x"));
    EXPECT_FALSE(replace_file_atomic_at(AT_FDCWD, "a/b", "x"));
}

TEST(RepairBackup, NameCarriesTheUtcInstantAndAUuid)
{
    // The seconds are 2026-01-15 10:15:30 UTC. The nanoseconds are added apart and appear in full,
    // as `.123456789Z`.
    auto instant = std::chrono::system_clock::time_point(std::chrono::seconds(1768472130)) + std::chrono::nanoseconds(123456789);
    auto path = repair_backup_path("/data/settings.json", instant);
    EXPECT_EQ(path.parent_path(), "/data");
    EXPECT_TRUE(std::regex_match(path.filename().string(),
        std::regex(R"(settings\.json\.bak-20260115T101530\.123456789Z-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})")))
        << path;
    // The same instant gives another path each time because of the UUID, so two backups made at
    // once do not collide.
    EXPECT_NE(repair_backup_path("/data/settings.json", instant), path);
}

TEST(ExpandTilde, OnlyTheUsersOwnHomeIsExpanded)
{
    struct Case {
        char const* text;
        std::optional<fs::path> home;
        fs::path expanded;
    };
    // The tilde counts only at the start, and alone or before a slash. `~other/x` names another
    // user and stays as written, as does every text when no home is known.
    Case const cases[] = {
        { "~", fs::path("/home/u"), "/home/u" },
        { "~/code", fs::path("/home/u"), "/home/u/code" },
        { "~other/x", fs::path("/home/u"), "~other/x" },
        { "/abs/~/x", fs::path("/home/u"), "/abs/~/x" },
        { "~/code", std::nullopt, "~/code" },
        { "~", std::nullopt, "~" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(expand_tilde(c.text, c.home), c.expanded) << c.text;
}

TEST(CreateParentDirectories, MakesTheFolderAFileGoesIn)
{
    TempDir dir;
    ASSERT_TRUE(create_parent_directories(dir / "a" / "b" / "file.json", "create"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "file.json"));
    // There is no folder to make for a bare name, and that is a success, unlike in the atomic
    // write.
    EXPECT_TRUE(create_parent_directories("bare.json", "create"));
    palavo::testing::write_file(dir / "plain", "x");
    auto blocked = create_parent_directories(dir / "plain" / "sub" / "file.json", "Failed to create config dir");
    ASSERT_FALSE(blocked);
    // The message opens with the caller's words and the folder, not the file. Only the start is
    // compared, as the reason follows it.
    EXPECT_TRUE(blocked.error().message().starts_with("Failed to create config dir " + (dir / "plain" / "sub").string()))
        << blocked.error().message();
}

TEST(FolderEntries, ListsAFolderAndNothingForWhatIsNoFolder)
{
    TempDir dir;
    palavo::testing::write_file(dir / "a.txt", "a");
    fs::create_directory(dir / "sub");
    // Folder iteration has no fixed order, so the names are compared as a set.
    std::set<std::string> names;
    for (auto const& entry : folder_entries(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string> { "a.txt", "sub" }));
    EXPECT_TRUE(folder_entries(dir / "missing").empty());
    EXPECT_TRUE(folder_entries(dir / "a.txt").empty());
}
