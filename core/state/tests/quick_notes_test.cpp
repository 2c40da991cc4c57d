#include <palavo/state/quick_notes.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace palavo;
using namespace palavo::state;
using palavo::testing::TempDir;

TEST(QuickNotes, AppendsTrimmedNotesToTheDayFile)
{
    TempDir dir;
    palavo::testing::ScopedEnv notes("PALAVO_NOTES_DIR", (dir / "notes").string());
    LocalDateTime evening { 2026, 12, 16, 23, 59, 59 };
    LocalDateTime after_midnight { 2026, 12, 17, 0, 0, 1 };

    EXPECT_EQ(append_quick_note(" \n\t ", evening).error().to_string(), "Empty note");
    EXPECT_FALSE(fs::exists(dir / "notes" / "2026-12-16.md"));

    auto first = append_quick_note("\n\n  buy milk \n", evening);
    ASSERT_TRUE(first);
    ASSERT_TRUE(append_quick_note("call Ola", evening));
    ASSERT_TRUE(append_quick_note("next day", after_midnight));
    EXPECT_EQ(*first, dir / "notes" / "2026-12-16.md");
    EXPECT_EQ(palavo::testing::read_file(*first), "buy milk\n\ncall Ola\n\n");
    EXPECT_EQ(palavo::testing::read_file(dir / "notes" / "2026-12-17.md"), "next day\n\n");
    struct stat st {};
    ::stat(first->c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::stat((dir / "notes").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(QuickNotes, FolderFromTheEnvironment)
{
    TempDir dir;
    palavo::testing::ScopedEnv home("HOME", dir.path().string());
    {
        palavo::testing::ScopedEnv notes("PALAVO_NOTES_DIR", "~/my notes");
        EXPECT_EQ(notes_dir(), dir / "my notes");
        EXPECT_TRUE(fs::is_directory(dir / "my notes"));
    }
    // A file where the folder belongs.
    palavo::testing::write_file(dir / "blocked", "");
    palavo::testing::ScopedEnv notes("PALAVO_NOTES_DIR", (dir / "blocked" / "notes").string());
    auto appended = append_quick_note("x", LocalDateTime {});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message(), "Failed to create notes dir");
}

TEST(QuickNotes, TheDayFileIsNeitherALinkNorAFifo)
{
    TempDir dir;
    palavo::testing::ScopedEnv notes("PALAVO_NOTES_DIR", (dir / "notes").string());
    LocalDateTime today { 2026, 12, 16, 12, 0, 0 };
    fs::create_directories(dir / "notes");
    auto path = today_note_path(today);
    // A FIFO is refused at once instead of waiting for a reader.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto fifo = append_quick_note("x", today);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().message(), "Failed to open note file: " + path.string());
    // A link to a file outside the folder is not followed.
    fs::remove(path);
    palavo::testing::write_file(dir / "elsewhere.md", "");
    fs::create_symlink(dir / "elsewhere.md", path);
    EXPECT_FALSE(append_quick_note("x", today));
    EXPECT_EQ(palavo::testing::read_file(dir / "elsewhere.md"), "");
}
