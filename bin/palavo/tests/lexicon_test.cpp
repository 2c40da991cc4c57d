// `palavo lexicon …` as a user runs it, on a data folder of the test's own.
#include <palavo/quality/lexicon_store.h>
#include <palavo/testing/testing.h>

#include <filesystem>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_tests.h"

namespace {

using namespace palavo::cli::tests;
using ::testing::StartsWith;

// Starts the built program in a child process on a temporary folder, then compares its status, its
// two output streams and the bytes left in the lexicon file. A test seeds the file that live()
// names, calls run() with the words after `palavo lexicon`, and reads the file back. No folder is
// shared between tests, but within a test the steps build on each other, since each command sees
// what the one before it wrote. The last test also changes the lexicon from its own process,
// through the library, while the program rewrites the same file.
struct DataFolder {
    TempDir data;
    fs::path live() const { return data / "lexicon.custom.jsonl"; }

    palavo::testing::ProcessResult run(std::vector<std::string> args) const
    {
        // The command runs under `timeout`, so one that hangs, for instance on a lock, ends after
        // 120 seconds with a failing status instead of blocking the suite.
        args.insert(args.begin(), { "timeout", "120", palavo_program(), "lexicon" });
        return run_process(args, {}, { "PALAVO_DATA_DIR=" + data.path().string(), "LOG_LEVEL", "SPDLOG_LEVEL" });
    }
};

// Two good rows around a line that is no JSON. The first has one variant and a source, the second
// two variants and no source, so every count below can be told apart.
constexpr char const* live_rows = R"({"term":"Kraków","mispronunciations":["krakowa"],"source":"correction"})" "\n"
                                  "{broken\n"
                                  R"({"term":"Gdańsk","mispronunciations":["gdansk","gdańskk"]})" "\n";

TEST(LexiconCommand, ShowCountsWhatParses)
{
    DataFolder folder;
    write_file(folder.live(), live_rows);
    auto shown = folder.run({ "show" });
    EXPECT_EQ(shown.status, 0) << shown.err;
    // 1 + 2 variants make 3. The row with source "correction" counts as from corrections, the one
    // without a source as curated, and the broken line neither counts nor fails the command.
    EXPECT_EQ(shown.out, fmt::format("lexicon: {}\nrows: 2  variants: 3\ncurated: 1  from corrections: 1\n"
                                     "no backup holds more than the live file\n",
                             folder.live().string()));
    auto backup = folder.data / ".lexicon.custom.jsonl.bak-replay-100";
    write_file(backup, R"({"term":"Łódź","mispronunciations":["lodz"]})" "\n");
    EXPECT_THAT(folder.run({ "show" }).out,
        HasSubstr(fmt::format("recoverable backup holds MORE rows than the live file: {}\nrun `palavo lexicon restore` to merge it back\n",
            backup.string())));
    // A folder without a lexicon is no error: the command succeeds and counts zero.
    TempDir empty;
    auto none = run_process({ palavo_program(), "lexicon", "show" }, {}, { "PALAVO_DATA_DIR=" + empty.path().string() });
    EXPECT_EQ(none.status, 0);
    EXPECT_THAT(none.out, HasSubstr("rows: 0  variants: 0\ncurated: 0  from corrections: 0\n"));
}

TEST(LexiconCommand, RemoveReportsAndRefuses)
{
    DataFolder folder;
    write_file(folder.live(), live_rows);
    // The term is given in capitals with spaces around it, and must still match "Kraków"; the case
    // folding has to cover "Ó", not just ASCII.
    auto removed = folder.run({ "remove", " KRAKÓW ", "--variant", "krakowa" });
    EXPECT_EQ(removed.status, 0) << removed.err;
    // "krakowa" was the row's only variant, so the row goes with it. Had another variant been
    // left, the row would stay, as it does in the last step of this test.
    EXPECT_THAT(removed.out, StartsWith("removed 1 row(s) and 1 variant(s); 1 row(s) remain\nbackup: "));
    // The broken line survives the rewrite in its place: a removal must not drop text it cannot
    // parse.
    EXPECT_EQ(read_file(folder.live()), "{broken\n" R"({"term":"Gdańsk","mispronunciations":["gdansk","gdańskk"]})" "\n");

    // Taken after the first removal, to show that a refused one leaves the file as it was.
    auto before = read_file(folder.live());
    auto unknown = folder.run({ "remove", "Gdańsk", "--variant", "danzig" });
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "palavo: term \"Gdańsk\" carries no variant \"danzig\"\n");
    EXPECT_EQ(read_file(folder.live()), before);

    // Within the hour no second backup.
    auto again = folder.run({ "remove", "gdańsk", "--variant", "GDANSK" });
    EXPECT_EQ(again.status, 0) << again.err;
    // The whole output is compared, so a "backup: " line would fail here. "gdańskk" is still
    // there, so the variant goes and the row stays.
    EXPECT_EQ(again.out, "removed 0 row(s) and 1 variant(s); 1 row(s) remain\n");
}

TEST(LexiconCommand, RestoreDryRunAndMerge)
{
    DataFolder folder;
    write_file(folder.live(), R"({"term":"Gdańsk","mispronunciations":["gdansk"]})" "\n");
    // This path is never created: the dry run only names its source, and succeeds although there
    // is nothing to read.
    auto unreadable = folder.data / "missing-backup";
    auto dry = folder.run({ "restore", "--from", unreadable.string(), "--dry-run" });
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, fmt::format("would restore from {}\nrun without --dry-run to merge it into the live lexicon\n", unreadable.string()));

    auto none = folder.run({ "restore" });
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, fmt::format("palavo: no backup in {} holds more rows than the live lexicon\n", folder.data.path().string()));

    // The first row overlaps the live one: the term and "Gdansk" differ from it only in case, so
    // "gdańsku" is all it adds.
    write_file(folder.data / ".lexicon.custom.jsonl.bak-replay-100",
        R"({"term":"GDAŃSK","mispronunciations":["Gdansk","gdańsku"]})" "\n" R"({"term":"Łódź","mispronunciations":["lodz"]})" "\n");
    auto restored = folder.run({ "restore" });
    EXPECT_EQ(restored.status, 0) << restored.err;
    // Neither backup row has a source, so both count as curated and the auto figures stay 0. The
    // three variants are "gdansk", "gdańsku" and "lodz".
    EXPECT_EQ(restored.out, fmt::format("restored from {}\nbackup rows: 2  curated restored: 2  auto examined: 0  auto pairs accepted: 0\n"
                                        "live rows: 1 -> 2  variants now: 3\n",
                                (folder.data / ".lexicon.custom.jsonl.bak-replay-100").string()));
    // On a match the live spelling wins over the backup's, and the new term is appended behind it.
    EXPECT_EQ(read_file(folder.live()),
        R"({"term":"Gdańsk","mispronunciations":["gdansk","gdańsku"]})" "\n" R"({"term":"Łódź","mispronunciations":["lodz"]})" "\n");
}

TEST(LexiconCommand, ReplayWithoutApplyIsADryRun)
{
    DataFolder folder;
    write_file(folder.live(), live_rows);
    fs::create_directories(folder.data / "quality");
    write_file(folder.data / "quality" / "corrections.jsonl", "");
    auto out = folder.data / "replay";
    auto replay = folder.run({ "replay", "--out", out.string() });
    EXPECT_EQ(replay.status, 0) << replay.err;
    // Even the summary goes to standard error; standard output stays empty.
    EXPECT_TRUE(replay.out.empty());
    EXPECT_THAT(replay.err, StartsWith("replay: 0 candidate pair(s), 0 accepted (dry-run)\n"));
    EXPECT_THAT(replay.err, HasSubstr(fmt::format("report:   {}\n", (out / "lexicon_replay_report.md").string())));
    // The proposal is written to the output folder even when no pair was accepted, while the live
    // file keeps every byte.
    EXPECT_TRUE(fs::exists(out / "lexicon.custom.proposed.jsonl"));
    EXPECT_EQ(read_file(folder.live()), live_rows);
}

// A restore in another process while this one learns pairs: each rewrite
// holds the lexicon lock from its read to its rename, so no pair is lost.
TEST(LexiconCommand, RestoreRacingLearnedPairsLosesNoRow)
{
    DataFolder folder;
    write_file(folder.live(), R"({"term":"Gdańsk","mispronunciations":["gdansk"]})" "\n");
    auto backup = folder.data / ".lexicon.custom.jsonl.bak-replay-100";
    write_file(backup, R"({"term":"Łódź","mispronunciations":["lodz"]})" "\n");
    std::atomic<bool> restoring { true };
    // Counts the pairs whose save succeeded; only these are looked for at the end.
    std::atomic<int> learned { 0 };
    // Learns at least 8 pairs, even if the restores finish first, and at most 200 while they run.
    std::thread learner([&] {
        // Learns pairs while the restores run, with a pause after each: a
        // lock taken again at once would starve the waiting restores (the
        // lock is not fair), and an unbounded lexicon would slow each rewrite.
        for (int i = 0; (restoring && i < 200) || i < 8; ++i) {
            // A failed assertion returns from this lambda alone, before learned is raised, so the
            // pair that failed is not counted.
            ASSERT_TRUE(palavo::quality::upsert_corrections_in_custom_lexicon(folder.data.path(),
                { { fmt::format("zwariant{}", i), fmt::format("Kanonik{}", i) } }));
            learned = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> restorers;
    // Three threads with four restores each start twelve processes, which contend with each other
    // as well as with the learner.
    for (int t = 0; t < 3; ++t)
        restorers.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                auto restored = folder.run({ "restore", "--from", backup.string() });
                EXPECT_EQ(restored.status, 0) << restored.err;
            }
        });
    // The restorers are joined before the flag is cleared, so the learner keeps writing as long as
    // a restore may run, up to its limit. Both kinds of thread are joined before the file is read,
    // and before the locals they hold by reference go away.
    for (auto& restorer : restorers)
        restorer.join();
    restoring = false;
    learner.join();
    auto entries = palavo::quality::custom_lexicon_entries_read_only(folder.data.path());
    ASSERT_TRUE(entries);
    for (int i = 0; i < learned; ++i) {
        auto variant = fmt::format("zwariant{}", i);
        EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [&](auto const& e) { return e.variant == variant; })) << variant;
    }
    // One variant was in the live file at the start, the other came only from the backup.
    for (auto const* variant : { "gdansk", "lodz" })
        EXPECT_TRUE(std::any_of(entries->begin(), entries->end(), [&](auto const& e) { return e.variant == variant; })) << variant;
}

} // namespace
