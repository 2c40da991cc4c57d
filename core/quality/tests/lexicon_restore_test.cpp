/*
 * Exercises the repair side of the custom lexicon: merging rows, choosing a backup, removing terms
 * or variants, restoring from a backup and replaying saved corrections through the gate. Apart
 * from the in-memory merge test, the tests write a live file, backups or correction records into a
 * temporary folder, make the call, and compare the resulting files byte for byte along with the
 * returned counts. A row without a source counts as curated and one with the source "correction"
 * as an extractor row; backup choice and gating both rest on that difference. Refused or failed
 * calls must leave the live file as it was.
 */
#include <palavo/quality/lexicon_restore.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <palavo/base/crypto.h>
#include <palavo/quality/quality_record.h>
#include <palavo/testing/entries_starting_with.h>
#include <palavo/testing/testing.h>

namespace palavo::quality {
namespace {

using testing::read_file;
using testing::write_file;

fs::path live_of(testing::TempDir const& dir)
{
    return custom_lexicon_path(dir.path());
}

// The number after the prefix is the backup's time in seconds, as the rotation writes it, so a
// test sets a backup's age through its name.
fs::path backup_at(testing::TempDir const& dir, std::uint64_t seconds)
{
    return dir.path() / fmt::format("{}{}", lexicon_backup_prefix, seconds);
}

// Staged files share this prefix, so an empty list after a call shows that it cleaned up after
// itself.
std::vector<fs::path> leftovers(fs::path const& dir) { return testing::entries_starting_with(dir, lexicon_temp_prefix); }

TEST(LexiconMerge, StoredSpellingWinsAndCuratedRowMakesTheRowCurated)
{
    LexiconRowMap map;
    std::vector<LexiconRow> const first { { " Kraków ", { "krakow", "Krakowa" }, std::string("correction") } };
    merge_into(map, first);
    // "KRAKÓW" folds to the key "kraków" and so joins the first row. " KRAKOW " and "KRAKOWA"
    // equal variants already held once trimmed and folded, and the empty string is dropped, which
    // leaves "krakowem" as the one addition. The missing source marks this row as curated.
    std::vector<LexiconRow> const second { { "KRAKÓW", { " KRAKOW ", "krakowem", "", "KRAKOWA" }, std::nullopt } };
    merge_into(map, second);
    ASSERT_EQ(map.size(), 1u);
    auto const& row = map.at("kraków");
    EXPECT_EQ(row.term, "Kraków");
    EXPECT_EQ(row.mispronunciations, (std::vector<std::string> { "krakow", "Krakowa", "krakowem" }));
    // One curated row is enough to clear the source of the merged row, whichever came first.
    EXPECT_FALSE(row.source);
    // A row with a source does not give one back.
    std::vector<LexiconRow> const third { { "kraków", {}, std::string("correction") } };
    merge_into(map, third);
    EXPECT_FALSE(map.at("kraków").source);
    // A curated row is written without a source key, not with an empty one, so reading it back
    // keeps it curated.
    EXPECT_EQ(serialize_row(map.at("kraków")), R"({"term":"Kraków","mispronunciations":["krakow","Krakowa","krakowem"]})");
    EXPECT_EQ(serialize_row({ "A", { "b" }, std::string("correction") }), R"({"term":"A","mispronunciations":["b"],"source":"correction"})");
}

TEST(LexiconBackup, MostMissingCuratedTermsWinsNewerOnTies)
{
    testing::TempDir dir;
    write_file(live_of(dir), R"({"term":"Alpha","mispronunciations":["alfa"]})" "\n");
    // Everything curated is live: never chosen, although it has more rows.
    write_file(backup_at(dir, 900), R"({"term":"alpha","mispronunciations":["x"]})" "\n"
                                    R"({"term":"Gamma","mispronunciations":["gama"],"source":"correction"})" "\n"
                                    R"({"term":"Delta","mispronunciations":["delt"],"source":"correction"})" "\n");
    // The backup's "alpha" matches the live "Alpha" by folded term, and Gamma and Delta are
    // corrections, so the count of missing curated terms is zero.
    EXPECT_FALSE(newest_recoverable_backup(dir.path()));
    write_file(backup_at(dir, 100), R"({"term":"Beta","mispronunciations":["bet"]})" "\n");
    write_file(backup_at(dir, 200), R"({"term":"Zeta","mispronunciations":["zet"]})" "\n");
    // Both backups miss one curated term, Beta in one and Zeta in the other, so the larger number
    // decides.
    EXPECT_EQ(newest_recoverable_backup(dir.path()), backup_at(dir, 200));
    write_file(backup_at(dir, 50), R"({"term":"Beta","mispronunciations":["bet"]})" "\n" R"({"term":"Eta","mispronunciations":["et"]})" "\n");
    // The backup at 50 offers two missing terms, Beta and Eta, against one in the newer backup at
    // 200. Age matters only between equal counts.
    EXPECT_EQ(newest_recoverable_backup(dir.path()), backup_at(dir, 50));
    // Unreadable candidates are skipped, never block.
    ASSERT_EQ(::mkfifo(backup_at(dir, 5000).c_str(), 0600), 0);
    fs::create_directory(backup_at(dir, 6000));
    write_file(dir.path() / (std::string(lexicon_backup_prefix) + "77x"), R"({"term":"A1","mispronunciations":["a"]})" "\n"
                                                                        R"({"term":"A2","mispronunciations":["a"]})" "\n"
                                                                        R"({"term":"A3","mispronunciations":["a"]})" "\n");
    // The file ending in "77x" holds three missing curated terms and would win by three to two if
    // its suffix were accepted. A backup's suffix must be all digits to be a candidate here.
    EXPECT_EQ(newest_recoverable_backup(dir.path()), backup_at(dir, 50));
}

// The lines differ in shape on purpose of the byte comparisons: a correction row, a line that is
// not JSON, a curated row with its keys in another order and an extra object, and a row with no
// variants. Re-serializing an untouched line in a fixed key order would show up in the Gdańsk row.
constexpr std::string_view remove_fixture
    = R"({"term":"Kraków","mispronunciations":["krakowa","krakow"],"source":"correction"})" "\n"
      "not json at all\n"
      R"({"mispronunciations":["gdansk"],"term":"Gdańsk","extras":{"note":1}})" "\n"
      R"({"term":"Łódź","mispronunciations":[]})" "\n";

TEST(LexiconRemove, RemovesTermsAndVariantsAndKeepsEverythingElse)
{
    struct Case {
        std::string_view name;
        std::string_view term;
        std::optional<std::string_view> variant;
        // The remaining count covers JSON rows only: the fixture has three of them, and its
        // non-JSON line is kept but not counted.
        std::size_t rows_removed, variants_removed, rows_remaining;
        std::string_view after;
    };
    // "gdansk" is the only variant of its row, so taking it out drops the row too and both counts
    // are 1. Łódź has no variants from the start and still stays, because only the row that was
    // touched can be dropped. Removing the whole term "kraków" reports zero variants removed,
    // although the row carried two.
    Case const cases[] = {
        { "variant, spaces and case", " KRAKÓW ", "KRAKOWA", 0, 1, 3,
            R"({"term":"Kraków","mispronunciations":["krakow"],"source":"correction"})" "\n"
            "not json at all\n"
            R"({"mispronunciations":["gdansk"],"term":"Gdańsk","extras":{"note":1}})" "\n"
            R"({"term":"Łódź","mispronunciations":[]})" "\n" },
        { "last variant drops the row", "gdańsk", "Gdansk", 1, 1, 2,
            R"({"term":"Kraków","mispronunciations":["krakowa","krakow"],"source":"correction"})" "\n"
            "not json at all\n"
            R"({"term":"Łódź","mispronunciations":[]})" "\n" },
        { "whole term", "kraków", std::nullopt, 1, 0, 2,
            "not json at all\n"
            R"({"mispronunciations":["gdansk"],"term":"Gdańsk","extras":{"note":1}})" "\n"
            R"({"term":"Łódź","mispronunciations":[]})" "\n" },
    };
    for (auto const& c : cases) {
        testing::TempDir dir;
        write_file(live_of(dir), std::string(remove_fixture));
        auto outcome = remove_from_custom_lexicon(dir.path(), c.term, c.variant);
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().to_string();
        EXPECT_EQ(outcome->rows_removed, c.rows_removed) << c.name;
        EXPECT_EQ(outcome->variants_removed, c.variants_removed) << c.name;
        EXPECT_EQ(outcome->rows_remaining, c.rows_remaining) << c.name;
        EXPECT_EQ(read_file(live_of(dir)), c.after) << c.name;
        ASSERT_TRUE(outcome->backup) << c.name;
        // The backup is taken before the change and copies the file whole, with the non-JSON line
        // included.
        EXPECT_EQ(read_file(*outcome->backup), remove_fixture) << c.name;
        EXPECT_TRUE(leftovers(dir.path()).empty()) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(live_of(dir).c_str(), &st), 0);
        // The replaced live file must be readable and writable by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(LexiconRemove, RefusalsLeaveEveryFileUntouched)
{
    struct Case {
        std::string_view name;
        std::string_view term;
        std::optional<std::string_view> variant;
        std::string_view error;
    };
    // The messages quote the term as the caller typed it, "łódź" rather than the stored "Łódź",
    // and escape quotation marks inside it.
    Case const cases[] = {
        { "unknown variant", "Kraków", "krakowem", R"(term "Kraków" carries no variant "krakowem")" },
        { "row without variants", "łódź", "lodz", R"(term "łódź" carries no variant "lodz")" },
        { "unknown term", "Warszawa \"W\"", std::nullopt, R"(no lexicon row for term "Warszawa \"W\"")" },
    };
    for (auto const& c : cases) {
        testing::TempDir dir;
        write_file(live_of(dir), std::string(remove_fixture));
        auto outcome = remove_from_custom_lexicon(dir.path(), c.term, c.variant);
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().to_string(), c.error) << c.name;
        EXPECT_EQ(read_file(live_of(dir)), remove_fixture) << c.name;
        std::size_t files = 0;
        // The lock file is left out of the count because taking the lock may create it even when
        // the call is then refused. The one file left is the live lexicon.
        for ([[maybe_unused]] auto const& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != lexicon_lock_file_name)
                ++files;
        EXPECT_EQ(files, 1u) << c.name << ": no backup, no staged file";
    }
    testing::TempDir empty;
    // A folder without a lexicon gets its own message, not the one for an unknown term.
    auto missing = remove_from_custom_lexicon(empty.path(), "x", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), fmt::format("custom lexicon {} is empty or missing", live_of(empty).string()));
}

TEST(LexiconRemove, BackupOncePerHour)
{
    testing::TempDir dir;
    write_file(live_of(dir), std::string(remove_fixture));
    auto first = remove_from_custom_lexicon(dir.path(), "Kraków", "krakowa");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->backup);
    // The backup of the first call is only moments old, so this call writes none. That earlier
    // backup still holds both variants, so the second removal can be undone from it as well.
    auto second = remove_from_custom_lexicon(dir.path(), "Kraków", "krakow");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->backup);
}

TEST(LexiconRemove, FailedStagedWriteLeavesTheLiveFileIntact)
{
    testing::TempDir dir;
    write_file(live_of(dir), std::string(remove_fixture));
    // A folder where the staged file must go: its write fails (as in a
    // read-only or full folder) after the live file was read.
    auto staged = dir.path() / fmt::format("{}{}", staged_remove_prefix, ::getpid());
    // The staged name ends in the process id, which lets the test occupy the exact path the call
    // will use.
    fs::create_directory(staged);
    // With a file inside, the folder cannot be cleared away by a plain unlink or rmdir, so the
    // staged write has to fail.
    write_file(staged / "keep", "x");
    auto outcome = remove_from_custom_lexicon(dir.path(), "Kraków", std::nullopt);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().to_string().starts_with("write staged lexicon " + staged.string())) << outcome.error().to_string();
    EXPECT_EQ(read_file(live_of(dir)), remove_fixture);
    // Cleaning up after the failure must not delete what stood at the staged path before the call.
    EXPECT_TRUE(fs::is_directory(staged));
}

TEST(LexiconRemove, ReadOnlyFolderLeavesTheLiveFileIntact)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    testing::TempDir dir;
    write_file(live_of(dir), std::string(remove_fixture));
    // Mode 0500 still allows listing and reading, so the live file can be read, but no file can be
    // created beside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    auto outcome = remove_from_custom_lexicon(dir.path(), "Kraków", std::nullopt);
    ::chmod(dir.path().c_str(), 0700);
    // The mode is set back before this check: a failed ASSERT leaves the test at once, and entries
    // of a folder without write permission cannot be deleted.
    ASSERT_FALSE(outcome);
    EXPECT_EQ(read_file(live_of(dir)), remove_fixture);
}

TEST(LexiconRestore, UnionKeepsLiveSpellingsAndGatesExtractorRows)
{
    testing::TempDir dir;
    // ALPHA is a correction in the live file and curated in the backup below, so the merge has to
    // change its source but keep its spelling.
    write_file(live_of(dir), R"({"mispronunciations":["alfa"],"source":"correction","term":"ALPHA"})" "\n"
                             R"({"term":"Omega","mispronunciations":["omegga"]})" "\n");
    write_file(backup_at(dir, 100), R"({"term":"alpha","mispronunciations":["ALFA","alpfa"]})" "\n"
                                    R"({"term":"Beta","mispronunciations":["beeta"]})" "\n"
                                    "garbage\n"
                                    R"({"term":"Schiller","mispronunciations":["sziler"],"source":"correction"})" "\n"
                                    R"({"term":"Wisper","mispronunciations":["whisper"],"source":"correction"})" "\n");
    // With no backup named, the dry run reports the one it would choose. The last two arguments
    // are the dry run and the gating of curated rows.
    auto dry = restore_custom_lexicon_from_backup(dir.path(), std::nullopt, true, false);
    ASSERT_TRUE(dry) << dry.error().to_string();
    EXPECT_EQ(dry->backup, backup_at(dir, 100));
    EXPECT_TRUE(dry->dry_run);

    auto outcome = restore_custom_lexicon_from_backup(dir.path(), std::nullopt, false, false);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // The garbage line is not counted, so the four rows split into two curated ones, alpha and
    // Beta, and two extractor rows.
    EXPECT_EQ(outcome->backup_rows, 4u);
    EXPECT_EQ(outcome->curated_rows, 2u);
    EXPECT_EQ(outcome->extractor_rows, 2u);
    // Extractor pairs must pass the gate again. "sziler" to "Schiller" is accepted, while
    // "whisper" is a protected term and may not be a variant, so Wisper never reaches the live
    // file.
    EXPECT_EQ(outcome->admitted_pairs, 1u);
    EXPECT_EQ(outcome->live_rows_before, 2u);
    EXPECT_EQ(outcome->live_rows_after, 4u);
    // The five variants are alfa and alpfa, beeta, omegga and sziler; "ALFA" from the backup folds
    // onto the live "alfa" and adds nothing.
    EXPECT_EQ(outcome->variants_after, 5u);
    // Rows come out ordered by folded term, not in the order of either file. ALPHA loses its
    // source because the backup's row is curated.
    EXPECT_EQ(read_file(live_of(dir)),
        R"({"term":"ALPHA","mispronunciations":["alfa","alpfa"]})" "\n"
        R"({"term":"Beta","mispronunciations":["beeta"]})" "\n"
        R"({"term":"Omega","mispronunciations":["omegga"]})" "\n"
        R"({"term":"Schiller","mispronunciations":["sziler"],"source":"correction"})" "\n");
    EXPECT_TRUE(leftovers(dir.path()).empty());
    // Nothing curated is missing any more.
    EXPECT_FALSE(newest_recoverable_backup(dir.path()));
}

TEST(LexiconRestore, DryRunReadsNothingAndRefusalsWriteNothing)
{
    testing::TempDir dir;
    write_file(live_of(dir), "{\"term\":\"A\",\"mispronunciations\":[\"b\"]}\n");
    auto unreadable = dir.path() / "unreadable";
    // Opening this FIFO as a backup cannot yield rows, so the success of the dry run below shows
    // that the backup's content was not needed.
    ASSERT_EQ(::mkfifo(unreadable.c_str(), 0600), 0);
    auto dry = restore_custom_lexicon_from_backup(dir.path(), unreadable, true, false);
    ASSERT_TRUE(dry);
    EXPECT_EQ(dry->backup, unreadable);

    // Neither file name here starts with the backup prefix, so the search finds no candidate.
    auto none = restore_custom_lexicon_from_backup(dir.path(), std::nullopt, false, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), fmt::format("no backup in {} holds more rows than the live lexicon", dir.path().string()));

    auto blank = dir.path() / "blank";
    // Two empty lines and one that is not JSON give zero rows. Restoring from that is an error,
    // not a restore of nothing.
    write_file(blank, "\n\nnot json\n");
    auto empty = restore_custom_lexicon_from_backup(dir.path(), blank, false, false);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), fmt::format("backup {} holds no usable lexicon rows", blank.string()));
    // The same FIFO now has to be read, and the call must return an error instead of waiting for a
    // writer.
    EXPECT_FALSE(restore_custom_lexicon_from_backup(dir.path(), unreadable, false, false));
    EXPECT_EQ(read_file(live_of(dir)), "{\"term\":\"A\",\"mispronunciations\":[\"b\"]}\n");
}

TEST(LexiconRestore, GateCuratedTakesOnlyAdmittedCuratedPairs)
{
    testing::TempDir dir;
    auto backup = dir.path() / "backup";
    // There is no live file yet, so the restore has to create it. The row is curated and without
    // gating would be taken whole.
    write_file(backup, R"({"term":"Schiller","mispronunciations":["sziler","whisper"]})" "\n");
    auto outcome = restore_custom_lexicon_from_backup(dir.path(), backup, false, true);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->curated_rows, 1u);
    // The gate works on pairs, not rows: "whisper" is refused as a protected variant while
    // "sziler" stays. The row keeps its curated state, with no source key.
    EXPECT_EQ(read_file(live_of(dir)), R"({"term":"Schiller","mispronunciations":["sziler"]})" "\n");
}

// Appends one correction record with a fresh id. The ASSERT inside only leaves this helper, so
// after a failure the calling test runs on.
void save_correction(fs::path const& config, std::string delivered, std::string edited)
{
    QualityRecord r;
    r.correction_id = uuid_v4();
    r.revision = 1;
    r.timestamp_ms = 1;
    r.mode = "overlay";
    // Candidate pairs come from comparing the delivered with the edited text, so the raw text has
    // no part in the results.
    r.raw_text = "ignored";
    r.delivered_text = std::move(delivered);
    r.edited_text = std::move(edited);
    ASSERT_TRUE(save_quality_record(config, r));
}

TEST(LexiconReplay, WritesThreeTiersAndTheReport)
{
    testing::TempDir dir;
    save_correction(dir.path(), "pan sziler", "pan Schiller");
    save_correction(dir.path(), "pan grzesio", "pan Grzegorz");
    // A second canonical for "grzesio" makes that variant ambiguous, which rejects both of its
    // pairs and not just the later one.
    save_correction(dir.path(), "pan grzesio", "pan Grzesiek");
    write_file(live_of(dir), "{\"term\":\"A\",\"mispronunciations\":[\"b\"]}\n");
    // Neither level of this folder exists, so the replay has to create the whole path.
    auto out = dir.path() / "out" / "deeper";
    // The last argument leaves the live lexicon alone, and the report states this as its dry-run
    // mode.
    auto outcome = run_lexicon_replay(dir.path(), quality_log_path(dir.path()), out, false);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_EQ(outcome->candidates.size(), 3u);
    EXPECT_EQ(outcome->accepted(), 1u);
    using Tally = std::vector<std::pair<std::string, std::size_t>>;
    // The tally is sorted by falling count; by name "accept" would come first.
    EXPECT_EQ(outcome->tally, (Tally { { "reject:ambiguous-variant", 2 }, { "accept", 1 } }));
    auto const& c = outcome->candidates;
    // The line number counts from 1 in the correction log, and the keys are in alphabetical order.
    EXPECT_EQ(read_file(outcome->accepted_path),
        fmt::format(R"({{"correction_id":"{}","mispronunciations":["sziler"],"source":"correction","source_line":1,"term":"Schiller","verdict":"accept"}})" "\n",
            c[0].logical_id));
    EXPECT_EQ(read_file(outcome->review_path), "");
    auto const rejected = read_file(outcome->rejected_path);
    EXPECT_EQ(std::count(rejected.begin(), rejected.end(), '\n'), 2);
    auto report = read_file(outcome->report_path);
    // Only the start of the report is compared, up to the first pair. The remaining rows carry the
    // random ids of the other two corrections.
    auto expected = fmt::format(
        "# Lexicon corrections replay\n\n- source: `{}`\n- candidate pairs: 3\n- mode: dry-run (live lexicon untouched)\n"
        "- accepted file: `{}`\n- review file: `{}`\n- rejected file: `{}`\n\n## Gate tiers\n\n| tier | pairs |\n| --- | --- |\n"
        "| `reject:ambiguous-variant` | 2 |\n| `accept` | 1 |\n\n## Pairs\n\n| line | correction_id | variant | canonical | verdict |\n"
        "| --- | --- | --- | --- | --- |\n| 1 | `{}` | sziler | Schiller | `accept` |\n",
        quality_log_path(dir.path()).string(), (out / "lexicon.custom.proposed.jsonl").string(),
        (out / "lexicon.custom.review.jsonl").string(), (out / "lexicon.custom.rejected.jsonl").string(), c[0].logical_id);
    EXPECT_TRUE(report.starts_with(expected)) << report;
    EXPECT_EQ(read_file(live_of(dir)), "{\"term\":\"A\",\"mispronunciations\":[\"b\"]}\n");
}

TEST(LexiconReplay, ReviewVerdictsGoToTheReviewFile)
{
    testing::TempDir dir;
    // The words on both sides are equal, so the comparison yields the single pair "film" to
    // "Fylm".
    save_correction(dir.path(), "pan film tu", "pan Fylm tu");
    auto outcome = run_lexicon_replay(dir.path(), quality_log_path(dir.path()), dir.path(), false);
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    ASSERT_EQ(outcome->candidates.size(), 1u);
    EXPECT_EQ(outcome->candidates[0].verdict, "review:common-word");
    EXPECT_EQ(outcome->tally.size(), 1u);
    // A pair held for review must appear in neither of the other two files, so each candidate
    // lands in one tier.
    EXPECT_EQ(read_file(outcome->accepted_path), "");
    EXPECT_EQ(read_file(outcome->rejected_path), "");
    EXPECT_NE(read_file(outcome->review_path).find("\"verdict\":\"review:"), std::string::npos);
}

} // namespace
} // namespace palavo::quality
