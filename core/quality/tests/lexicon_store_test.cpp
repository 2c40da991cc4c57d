/*
 * Tests the custom lexicon on disk: how an upsert rebuilds the file, what the reader accepts, when
 * backups and leftover temporary files are made or removed, and what survives a failure. Upserts
 * read the whole file, change it, stage the result and rename it over the old one, with a lock
 * file against other writers. The tests rely on that order: forked children race, die before the
 * rename or hit a size limit, and the parent then checks the live file. Time-based functions take
 * the current time as an argument, so ages are exact and nothing has to wait.
 */
#include <palavo/quality/lexicon_store.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <palavo/testing/log_capture.h>
#include <palavo/testing/entries_starting_with.h>
#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>

#include "file_mode.h"

#include "files.h"

namespace palavo::quality {
namespace {

using testing::read_file;
using testing::write_file;

// Sets access and modification time alike, so a file can be given any age at once.
void set_mtime(fs::path const& path, std::int64_t seconds)
{
    timespec times[2] { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(CustomLexicon, FirstUpsertWritesOneRow)
{
    testing::TempDir dir;
    auto config = dir / "config";
    // The folder does not exist yet, and this reads as an empty lexicon, not as an error.
    EXPECT_TRUE(custom_lexicon_entries(config)->empty());
    // The upsert creates the folder and trims both sides of the pair before storing them.
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(config, { { " kowalsky ", "Kowalski " } }));
    auto path = custom_lexicon_path(config);
    EXPECT_EQ(read_file(path), "{\"mispronunciations\":[\"kowalsky\"],\"source\":\"correction\",\"term\":\"Kowalski\"}\n");
    EXPECT_EQ(mode_of(path), 0600u);
    // The lock file stays after the call, with the same owner-only mode as the lexicon.
    EXPECT_EQ(mode_of(config / ".lexicon.custom.jsonl.lock"), 0600u);
    // There were no rows to back up.
    EXPECT_FALSE(any_backup_with_curated_rows(config));
    EXPECT_EQ(testing::entries_starting_with(config, lexicon_backup_prefix), std::vector<fs::path> {});
    EXPECT_EQ(*custom_lexicon_entries(config), (std::vector<CustomLexiconEntry> { { "kowalsky", "Kowalski", "correction" } }));
}

TEST(CustomLexicon, NothingSensibleTouchesNothing)
{
    testing::TempDir dir;
    auto config = dir / "config";
    // Both pairs are filtered out before the folder would be created. Having nothing to store
    // still counts as success.
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(config, { { "x", "C" }, { "nie", "nia" } }));
    EXPECT_FALSE(fs::exists(config));
}

TEST(CustomLexicon, TextThatIsNotUtf8IsRefused)
{
    testing::TempDir dir;
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { { "bi", "Bee" } }));
    auto before = read_file(custom_lexicon_path(dir.path()));
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so building the JSON line fails. This happens
    // before the file is replaced, which keeps the old content whole.
    auto refused = upsert_corrections_in_custom_lexicon(dir.path(), { { "ab\xff\xfe", "abc" } });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("serialize lexicon upsert"));
    EXPECT_EQ(read_file(custom_lexicon_path(dir.path())), before);
}

// A variant belongs to one canonical term, so an upsert first takes it out of the rows that hold
// it and then appends its own row at the end.
TEST(CustomLexicon, UpsertRebuildCases)
{
    struct Case {
        char const* name;
        std::string before;
        LexiconPair pair;
        std::string after;
    };
    std::string const new_row = R"({"mispronunciations":["xy"],"source":"correction","term":"Cee"})";
    // In the first case " XY " folds to "xy" and leaves Bee with no variants, so the row goes. The
    // number in the fourth case is no variant and does not save its row. The two lines of the
    // sixth case differ only in spaces and become one. In the last case the stored "xy" gives way
    // to the spelling of the new pair, "XY".
    std::vector<Case> cases {
        { "variant moves, emptied row dropped", R"({"term":"Bee","mispronunciations":[" XY "]})" "\n", { "xy", "Cee" }, new_row + "\n" },
        { "other variants stay, keys keep their order", R"({"term":"Bee","mispronunciations":["XY","zz"],"note":1})" "\n", { "xy", "Cee" },
            R"({"term":"Bee","mispronunciations":["zz"],"note":1})" "\n" + new_row + "\n" },
        { "extras-only variant keeps the row", R"({"term":"Bee","extras":{"mispronunciations":["qq"]}})" "\n", { "xy", "Cee" },
            R"({"term":"Bee","extras":{"mispronunciations":["qq"]}})" "\n" + new_row + "\n" },
        { "extras variant removed", R"({"term":"Bee","extras":{"mispronunciations":["xy"]},"mispronunciations":[1]})" "\n", { "xy", "Cee" }, new_row + "\n" },
        { "bare term dropped, non-JSON kept", "{\"term\":\"Bare\"}\nnot json\n\n  \nnot json\n", { "xy", "Cee" }, "not json\n" + new_row + "\n" },
        { "identical lines collapse", R"({"term":"Bee","mispronunciations":["b1"]})" "\n" R"({"term": "Bee", "mispronunciations": ["b1"]})" "\n", { "xy", "Cee" },
            R"({"term":"Bee","mispronunciations":["b1"]})" "\n" + new_row + "\n" },
        { "same pair again", new_row + "\n", { "XY", "Cee" }, R"({"mispronunciations":["XY"],"source":"correction","term":"Cee"})" "\n" },
    };
    for (auto const& c : cases) {
        testing::TempDir dir;
        write_file(custom_lexicon_path(dir.path()), c.before);
        ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { c.pair })) << c.name;
        EXPECT_EQ(read_file(custom_lexicon_path(dir.path())), c.after) << c.name;
    }
}

TEST(CustomLexicon, ReaderCases)
{
    testing::TempDir dir;
    auto path = custom_lexicon_path(dir.path());
    // Variants under extras count like the others, and a blank source falls back to "legacy". The
    // rest is skipped: the non-JSON line, the blank term, the numeric variant, and the last line,
    // whose variant alone fills the line limit so that the JSON around it exceeds it.
    write_file(path,
        "{\"term\":\" Bee \",\"mispronunciations\":[\" bi \",\"\"],\"extras\":{\"mispronunciations\":[\"be\"]}}\n"
        "{\"term\":\"Dee\",\"mispronunciations\":[\"di\"],\"source\":\"  \"}\n"
        "{\"term\":\"Eee\",\"mispronunciations\":[\"ii\"],\"source\":\" manual \"}\n"
        "not json\n"
        "{\"term\":\"   \",\"mispronunciations\":[\"gone\"]}\n"
        "{\"term\":\"Num\",\"mispronunciations\":[3]}\n"
        "{\"term\":\"Big\",\"mispronunciations\":[\"" + std::string(files::line_limit, 'a') + "\"]}\n");
    auto entries = custom_lexicon_entries_read_only(dir.path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (std::vector<CustomLexiconEntry> {
                            { "bi", "Bee", "legacy" },
                            { "be", "Bee", "legacy" },
                            { "di", "Dee", "legacy" },
                            { "ii", "Eee", "manual" },
                        }));
}

TEST(CustomLexicon, AFileOfBrokenLinesWarnsAFewTimesAndCountsTheRest)
{
    auto log = palavo::testing::log_capture("trace");
    testing::TempDir dir;
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += "not json\n";
    // The good row comes after all the broken ones, so it is found only if the reader goes on to
    // the end.
    content += "{\"term\":\"Dee\",\"mispronunciations\":[\"di\"]}\n";
    write_file(custom_lexicon_path(dir.path()), content);
    auto entries = custom_lexicon_entries_read_only(dir.path());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
    // Eight broken lines are logged one by one and the rest in a single summary, 1000 - 8 = 992,
    // so a damaged file cannot flood the log.
    EXPECT_EQ(log->lines_containing("skipping malformed custom lexicon entry").size(), 8u);
    EXPECT_EQ(log->lines_containing("skipped 992 more malformed custom lexicon entries").size(), 1u);
}

TEST(CustomLexicon, UnreadableFilesAreErrors)
{
    testing::TempDir dir;
    auto path = custom_lexicon_path(dir.path());
    // A FIFO neither blocks the reader nor the writer.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(custom_lexicon_entries(dir.path()));
    EXPECT_FALSE(upsert_corrections_in_custom_lexicon(dir.path(), { { "xy", "Cee" } }));
    fs::remove(path);

    // 16 MiB is read; one byte more is refused and the upsert writes nothing.
    std::string row = R"({"term":"Bee","mispronunciations":["bi"]})" "\n";
    // Padding with newlines reaches the exact limit without adding rows or overlong lines.
    std::string at_limit = row + std::string(files::lexicon_read_limit - row.size(), '\n');
    write_file(path, at_limit);
    EXPECT_EQ(custom_lexicon_entries(dir.path())->size(), 1u);
    write_file(path, at_limit + "\n");
    auto refused = custom_lexicon_entries(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("read custom lexicon"), std::string::npos);
    EXPECT_FALSE(upsert_corrections_in_custom_lexicon(dir.path(), { { "xy", "Cee" } }));
    // The size is still one byte over the limit, so the refused upsert neither cut the file nor
    // replaced it.
    EXPECT_EQ(read_file(path).size(), files::lexicon_read_limit + 1);
}

TEST(CustomLexicon, UpsertNeverWritesMoreThanItCanRead)
{
    std::string const row = R"({"mispronunciations":["xy"],"source":"correction","term":"Cee"})" "\n";
    // Distinct lines that are not JSON, kept verbatim by the upsert.
    auto filler = [](std::size_t total) {
        std::string text;
        char letter = 'a';
        while (text.size() < total) {
            auto size = std::min(total - text.size(), std::size_t { 1 } << 20);
            // Each line uses the next letter because the upsert merges identical lines, which
            // would shrink the file. The newline is part of the size, so the total is met exactly.
            text += std::string(size - 1, letter++) + "\n";
        }
        return text;
    };
    // With no extra byte, the old lines plus the new row make exactly the read limit and the write
    // succeeds. With one more, the result could not be read back, so the upsert refuses and keeps
    // the old file.
    for (auto [extra, fits] : { std::pair { std::size_t { 0 }, true }, std::pair { std::size_t { 1 }, false } }) {
        testing::TempDir dir;
        auto before = filler(files::lexicon_read_limit - row.size() + extra);
        write_file(custom_lexicon_path(dir.path()), before);
        auto result = upsert_corrections_in_custom_lexicon(dir.path(), { { "xy", "Cee" } });
        EXPECT_EQ(bool(result), fits);
        EXPECT_EQ(read_file(custom_lexicon_path(dir.path())), fits ? before + row : before);
    }
}

TEST(CustomLexicon, FolderAtTheLockFileFailsTheUpsert)
{
    testing::TempDir dir;
    // A folder cannot be opened for writing as the lock file, and without the lock the upsert must
    // not write.
    fs::create_directory(dir / std::string(lexicon_lock_file_name));
    EXPECT_FALSE(upsert_corrections_in_custom_lexicon(dir.path(), { { "xy", "Cee" } }));
    EXPECT_FALSE(fs::exists(custom_lexicon_path(dir.path())));
}

TEST(CustomLexicon, OrphanedTempsOlderThanAnHourAreRemoved)
{
    testing::TempDir dir;
    std::int64_t now = 2'000'000'000;
    auto young = dir / ".lexicon.custom.jsonl.tmp.1.young";
    auto old = dir / ".lexicon.custom.jsonl.tmp.1.old";
    auto other = dir / "unrelated.tmp";
    for (auto const& path : { young, old, other })
        write_file(path, "x");
    set_mtime(young, now - 59 * 60);
    set_mtime(old, now - 61 * 60);
    // This file is as old as the one to be removed, so only its name protects it.
    set_mtime(other, now - 61 * 60);
    cleanup_orphaned_lexicon_temps(dir.path(), now);
    EXPECT_TRUE(fs::exists(young));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(other));
}

TEST(CustomLexicon, BackupRotatesHourly)
{
    testing::TempDir dir;
    std::int64_t now = 2'000'000'000;
    // Without rows nothing is backed up.
    EXPECT_FALSE(rotate_lexicon_backup_if_stale(dir.path(), now));
    write_file(custom_lexicon_path(dir.path()), R"({"term":"Bee","mispronunciations":["bi"]})" "\n");
    // The file is empty because only its name matters: it is 3599 seconds old at the first call
    // and 3600 at the second, the age at which a new backup is due.
    write_file(dir / (std::string(lexicon_backup_prefix) + std::to_string(now - 3599)), "");
    // A non-decimal suffix does not count towards the age.
    write_file(dir / (std::string(lexicon_backup_prefix) + "9999999999x"), "");
    // The suffix "9999999999x" starts with a number far past the current time. Read as a time, it
    // would hold off the second rotation too.
    EXPECT_FALSE(rotate_lexicon_backup_if_stale(dir.path(), now));
    auto written = rotate_lexicon_backup_if_stale(dir.path(), now + 1);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->filename().string(), std::string(lexicon_backup_prefix) + std::to_string(now + 1));
    EXPECT_EQ(read_file(*written), read_file(custom_lexicon_path(dir.path())));
    EXPECT_EQ(mode_of(*written), 0600u);
}

TEST(CustomLexicon, CuratedBackupsAreFoundByPrefix)
{
    testing::TempDir dir;
    auto correction_only = dir / (std::string(lexicon_backup_prefix) + "100");
    write_file(correction_only, R"({"term":"Bee","mispronunciations":["bi"],"source":"correction"})" "\n");
    EXPECT_FALSE(any_backup_with_curated_rows(dir.path()));
    // This search accepts any suffix after the prefix, so a copy named by hand is found as well.
    auto curated = dir / (std::string(lexicon_backup_prefix) + "old-copy");
    write_file(curated, R"({"term":" Zee ","mispronunciations":["zi"]})" "\n");
    EXPECT_EQ(any_backup_with_curated_rows(dir.path()), curated);
    auto rows = read_rows(curated);
    ASSERT_TRUE(rows);
    // Terms are trimmed and folded, which turns " Zee " into "zee".
    EXPECT_EQ(curated_terms(*rows), (std::set<std::string> { "zee" }));
}

TEST(CustomLexicon, TwoProcessesUpsertingLoseNoRows)
{
    testing::TempDir dir;
    // Returns a function for a child to run. The prefix keeps the variants and terms of the two
    // children apart, so no upsert takes over a row of the other.
    auto upsert_many = [&](char prefix) {
        return [&dir, prefix] {
            for (int i = 0; i < 100; ++i) {
                auto variant = fmt::format("{}wariant{}", prefix, i);
                auto canonical = fmt::format("{}Termin{}", prefix, i);
                if (!upsert_corrections_in_custom_lexicon(dir.path(), { { variant, canonical } }))
                    return 1;
            }
            return 0;
        };
    };
    // Pending output would otherwise be copied into each child and might be printed twice.
    std::fflush(nullptr);
    pid_t first = ::fork();
    // The child leaves through _exit, so no destructor runs there and the temporary folder stays
    // for its sibling and the parent.
    if (first == 0)
        ::_exit(upsert_many('a')());
    pid_t second = ::fork();
    if (second == 0)
        ::_exit(upsert_many('b')());
    for (pid_t pid : { first, second }) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two children add 100 rows each. If one read the file before the other's rename and wrote
    // after it, rows would be lost and the count would fall below 200.
    EXPECT_EQ(custom_lexicon_entries(dir.path())->size(), 200u);
}

TEST(CustomLexicon, ChildKilledBeforeTheRenameLeavesTheOldFile)
{
    testing::TempDir dir;
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { { "bi", "Bee" } }));
    auto before = read_file(custom_lexicon_path(dir.path()));
    int status = testing::run_in_child([&] {
        // The hook runs right before the rename, and SIGKILL allows no cleanup. It is set in the
        // child, so the parent's own upserts are not affected.
        files::before_replace_rename = [] { ::raise(SIGKILL); };
        (void)upsert_corrections_in_custom_lexicon(dir.path(), { { "xy", "Cee" } });
        // Reached only if the hook did not run; the 0 then fails the status check below.
        return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(read_file(custom_lexicon_path(dir.path())), before);
    // The next writer goes on from the whole old file.
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { { "xy", "Cee" } }));
    // The dead child's lock does not hold up the next writer, and Bee and Cee are both there.
    EXPECT_EQ(custom_lexicon_entries(dir.path())->size(), 2u);
}

TEST(CustomLexicon, FullDiskKeepsTheOldFile)
{
    testing::TempDir dir;
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { { "bi", "Bee" } }));
    auto before = read_file(custom_lexicon_path(dir.path()));
    int status = testing::run_in_child([&] {
        // Sixteen bytes are fewer than the new content needs, so the write fails as on a full
        // disk. The limit holds for the whole process, hence the child.
        palavo::testing::limit_file_size(16);
        // The result is turned round: the upsert is expected to fail, and that gives 0.
        return upsert_corrections_in_custom_lexicon(dir.path(), { { "xy", "Cee" } }) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(custom_lexicon_path(dir.path())), before);
    // Unlike after a kill, the process lives on here and must remove its own staged file.
    EXPECT_EQ(testing::entries_starting_with(dir.path(), lexicon_temp_prefix), std::vector<fs::path> {});
}

} // namespace
} // namespace palavo::quality
