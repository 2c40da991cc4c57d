/*
 * Checks how stored corrections and proposed rules become entries of the custom lexicon. Each test
 * writes quality records or a proposal file into its own temporary directory, runs the replay or
 * the teaching step, then inspects the returned counts and the files left behind. The replay tests
 * also follow the order of backup and write, because a failed backup must leave the live lexicon
 * as it was.
 */
#include <palavo/quality/dictionary_teach.h>

#include <palavo/base/crypto.h>

#include <gtest/gtest.h>


#include <palavo/quality/lexicon_store.h>
#include <palavo/quality/quality_record.h>
#include <palavo/testing/entries_starting_with.h>
#include <palavo/testing/file_limit.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::quality {
namespace {

// Stores one correction under a fresh id, so repeated calls count as separate corrections. A
// failed assertion here returns from this helper only, and the calling test goes on.
void save(fs::path const& config, std::string delivered, std::string edited, std::optional<std::string> level = std::nullopt)
{
    QualityRecord r;
    r.correction_id = uuid_v4();
    r.revision = 1;
    r.timestamp_ms = 1;
    r.mode = "overlay";
    r.formatting_level = std::move(level);
    // The expected pairs come from the delivered text; this filler would show up in the results if
    // the raw text were used instead.
    r.raw_text = "ignored";
    r.delivered_text = std::move(delivered);
    r.edited_text = std::move(edited);
    ASSERT_TRUE(save_quality_record(config, r));
}

// Lists the files in the directory whose names start with the backup prefix; an empty list means
// no backup was made.
std::vector<fs::path> backups(fs::path const& config) { return testing::entries_starting_with(config, lexicon_backup_prefix); }

TEST(CorrectionReplay, JudgesTheWholeLogTogether)
{
    testing::TempDir dir;
    save(dir.path(), "pan sziler", "pan Schiller", "CORRECTION");
    // This record and the next map "grzesio" to two different names. Neither can be accepted, and
    // that is known only once the whole log has been read.
    save(dir.path(), "pan grzesio", "pan Grzegorz");
    save(dir.path(), "pan grzesio", "pan Grzesiek", "off");
    save(dir.path(), "pan kowalsky", "pan Kowalskyy", "Smart"); // not replayed
    save(dir.path(), "Pan Kot", "pan kot");                     // equal under case folding

    auto dry = replay_corrections_through_extractor(dir.path(), quality_log_path(dir.path()), ReplayApply::no);
    ASSERT_TRUE(dry);
    // Five records give three results: the "Smart" record is not replayed and the last one differs
    // only in case. The size is asserted first because the checks below index into the list.
    ASSERT_EQ(dry->size(), 3u);
    EXPECT_EQ((*dry)[0].verdict, "accept");
    EXPECT_EQ((*dry)[0].line, 1u);
    EXPECT_EQ((*dry)[1].verdict, "reject:ambiguous-variant");
    EXPECT_EQ((*dry)[2].verdict, "reject:ambiguous-variant");
    EXPECT_FALSE((*dry)[0].applied);
    // A dry run gives verdicts but creates neither a lexicon nor a backup.
    EXPECT_FALSE(fs::exists(custom_lexicon_path(dir.path())));
    EXPECT_TRUE(backups(dir.path()).empty());

    auto applied = replay_corrections_through_extractor(dir.path(), quality_log_path(dir.path()), ReplayApply::yes);
    ASSERT_TRUE(applied);
    EXPECT_TRUE((*applied)[0].applied);
    EXPECT_FALSE((*applied)[1].applied);
    // Only the accepted pair reaches the lexicon; the two ambiguous ones stay out even when
    // applying.
    EXPECT_EQ(*custom_lexicon_entries(dir.path()), (std::vector<CustomLexiconEntry> { { "sziler", "Schiller", "correction" } }));
    // No live file yet: nothing to back up.
    EXPECT_TRUE(backups(dir.path()).empty());

    // Accepted pairs already present still back up and rewrite.
    auto again = replay_corrections_through_extractor(dir.path(), quality_log_path(dir.path()), ReplayApply::yes);
    ASSERT_TRUE(again);
    EXPECT_EQ(backups(dir.path()).size(), 1u);
}

TEST(CorrectionReplay, FailedBackupStopsBeforeAnyWrite)
{
    testing::TempDir dir;
    save(dir.path(), "pan sziler", "pan Schiller");
    // A live lexicon must exist beforehand, since without one the replay has nothing to back up
    // and the failure could not occur.
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { { "grzesio", "Grzegorz" } }));
    auto before = testing::read_file(custom_lexicon_path(dir.path()));
    // The file size limit is set in a child process, so it does not hold for the checks and the
    // clean-up here. The exit status tells the outcomes apart: 0 for the expected backup error, 1
    // for an unexpected success, 2 for another error.
    int status = testing::run_in_child([&] {
        palavo::testing::limit_file_size(8);
        auto result = replay_corrections_through_extractor(dir.path(), quality_log_path(dir.path()), ReplayApply::yes);
        if (result)
            return 1;
        return result.error().to_string().starts_with("backup custom lexicon") ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    // The live file keeps its exact bytes, and neither a partial backup nor a temporary file stays
    // behind.
    EXPECT_EQ(testing::read_file(custom_lexicon_path(dir.path())), before);
    EXPECT_TRUE(backups(dir.path()).empty());
    EXPECT_EQ(testing::entries_starting_with(dir.path(), lexicon_temp_prefix), std::vector<fs::path> {});
}

TEST(DictionaryTeach, CorrectionsAndProposedRules)
{
    testing::TempDir dir;
    // An empty directory is a valid store: the result is four zeros, not an error.
    EXPECT_EQ(*teach_dictionary_from_store(dir.path()), (DictionaryTeachResult { 0, 0, 0, 0 }));

    save(dir.path(), "pan sziler", "pan Schiller");
    // The first line mixes usable and unusable variants: a number, a blank and a single letter are
    // passed over, and "sziler" is already known from the correction. Only "sziller" is new. The
    // broken line and the empty term do not stop the lines after them.
    testing::write_file(dir / std::string(proposed_lexicon_file_name),
        R"({"term":" Schiller ","mispronunciations":["sziler",3,"  ","x","sziller"]})" "\n"
        "not json\n"
        R"({"term":"","mispronunciations":["abc"]})" "\n"
        // Moves sziler to another term: no new entry.
        R"({"term":"Szilerek","mispronunciations":["sziler"]})" "\n");
    auto result = teach_dictionary_from_store(dir.path());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->from_corrections, 1u);
    EXPECT_EQ(result->from_proposed, 1u);
    EXPECT_EQ(result->total_rules, 2u);
    // The rule taken from the proposal file also counts under the correction source, so both rules
    // are included.
    EXPECT_EQ(result->rules_from_correction_source, 2u);
    // Teaching reads the proposal file and leaves it in place.
    EXPECT_TRUE(fs::exists(dir / std::string(proposed_lexicon_file_name)));
}

TEST(DictionaryTeach, AnOversizedProposedLineIsSkippedWithAWarning)
{
    auto logs = palavo::testing::log_capture();
    // Drops what was captured before, so the counts below cover this test alone.
    logs->clear();
    testing::TempDir dir;
    // The second line is 1,048,577 bytes, one over the limit. The valid rule after it shows that
    // reading resumes at the next line.
    testing::write_file(dir / std::string(proposed_lexicon_file_name),
        "  \n" + std::string((1u << 20) + 1, 'x') + "\n" R"({"term":"Schiller","mispronunciations":["sziler"]})" "\n");
    auto result = teach_dictionary_from_store(dir.path());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->from_proposed, 1u);
    EXPECT_EQ(logs->count("teach: skip malformed proposed line 2: line exceeds 1048576 bytes"), 1u) << logs->text();
    EXPECT_EQ(logs->count("teach: skip malformed proposed line 1"), 0u) << logs->text();
}

TEST(DictionaryTeach, OversizedProposedFileIsAnError)
{
    testing::TempDir dir;
    // One byte over 16 MiB, made of newlines alone: no single line is too long or malformed, so
    // only the total size can cause the error.
    testing::write_file(dir / std::string(proposed_lexicon_file_name), std::string((16 << 20) + 1, '\n'));
    auto result = teach_dictionary_from_store(dir.path());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with("open proposed lexicon"));
}

} // namespace
} // namespace palavo::quality
