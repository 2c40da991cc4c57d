/*
 * Drives human corrections through the whole path on disk: an edit becomes a log record, the log
 * is counted for confirmations of each word pair, and a pair that reaches the minimum goes into
 * the custom lexicon. Results are checked in the returned commit or outcome, in the log and in the
 * lexicon file. The minimum comes from PALAVO_LEXICON_MIN_CORRECTIONS, so each test that teaches
 * sets or clears it through ScopedEnv first. Finalising works by correction ID, so a take has to
 * be saved before it can be finalised.
 */
#include <palavo/quality/overlay_correction.h>

#include <gtest/gtest.h>

#include <palavo/quality/lexicon_store.h>
#include <palavo/testing/testing.h>

namespace palavo::quality {
namespace {

using testing::ScopedEnv;

// Counts newline characters, which equals the number of saved records because each record takes
// one newline-terminated line. A last line cut off before its newline would not be counted.
std::size_t log_lines(fs::path const& config)
{
    auto text = testing::read_file(quality_log_path(config));
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

// A take as `mode` delivered it (raw and delivered `heard`), edited to `edited`.
OverlayCorrectionInput overlay_take(std::string const& heard, std::string const& edited, std::string mode = "overlay")
{
    OverlayCorrectionInput input;
    input.raw_text = heard;
    input.delivered_text = heard;
    input.edited_text = edited;
    input.mode = std::move(mode);
    return input;
}

// An unedited take of `text`, saved to the log as its first revision; none
// where the save failed.
std::optional<QualityRecord> saved_take(fs::path const& config, std::string const& text)
{
    // The record is returned as built here, so its correction_id is the one in the log and can be
    // passed to finalize_tovasco_correction. Equal raw, delivered and edited texts mean that it
    // teaches nothing yet.
    auto saved = QualityRecord::from_correction(overlay_take(text, text), std::nullopt);
    if (!save_quality_record(config, saved))
        return std::nullopt;
    return saved;
}

TEST(OverlayCorrection, TeachesAfterThreeConfirmations)
{
    // An empty optional clears the variable, so the default of 3 applies even if the shell running
    // the tests has set another value.
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", std::nullopt);
    testing::TempDir dir;
    std::vector<std::string> messages;
    // Two rounds stay below the minimum of 3, the third reaches it and learns the pair, and the
    // fourth shows that a learned pair is not learned again.
    for (int i = 0; i < 4; ++i) {
        auto commit = teach_span(dir.path(), "kowalsky", "Kowalski", "word");
        ASSERT_TRUE(commit) << commit.error().to_string();
        messages.push_back(commit->acknowledgement_message());
    }
    EXPECT_EQ(messages, (std::vector<std::string> {
                            "Saved as evidence — 1/3 manual confirmations",
                            "Saved as evidence — 2/3 manual confirmations",
                            "Saved — 1 pair learned — 3/3 manual confirmations",
                            // Already learned: nothing more, the progress still shown.
                            "Saved as evidence — 3/3 manual confirmations",
                        }));
    // One entry after four teaches: the heard word, the correct word and the source "correction".
    EXPECT_EQ(*custom_lexicon_entries(dir.path()), (std::vector<CustomLexiconEntry> { { "kowalsky", "Kowalski", "correction" } }));
    // Evidence is logged on each teach, whether or not the lexicon changed.
    EXPECT_EQ(log_lines(dir.path()), 4u);
}

TEST(OverlayCorrection, MinimumConfirmationsFromTheEnvironment)
{
    // Spaces around the number are ignored, so " 5 " gives 5. Zero, text that is not a number and
    // negative values fall back to 3, so a bad setting can't make pairs learn without
    // confirmation.
    for (auto [value, expected] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>> {
             { std::nullopt, 3 }, { "1", 1 }, { " 5 ", 5 }, { "0", 3 }, { "x", 3 }, { "-2", 3 } }) {
        ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", value);
        EXPECT_EQ(minimum_lexicon_confirmations(), expected) << value.value_or("unset");
    }
    // With a minimum of 1 the first teach is enough: it learns the pair and shows 1/1 as progress.
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", "1");
    testing::TempDir dir;
    auto commit = teach_span(dir.path(), "kowalsky", "Kowalski", "word");
    ASSERT_TRUE(commit);
    EXPECT_EQ(commit->pairs_learned, 1u);
    EXPECT_EQ(commit->confirmation_progress(), (std::pair<std::uint64_t, std::uint64_t> { 1, 1 }));
}

TEST(OverlayCorrection, WhatCountsAsATeach)
{
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", "3");
    testing::TempDir dir;
    auto input = overlay_take("to jest kowalsky", "to jest Kowalski");
    // The spaces around the value are deliberate: the stored record must hold it trimmed, as
    // checked at the end of the second commit.
    input.edit_provenance = " manual_human ";

    // At "smart" the edit is saved but asks for no promotion, so nothing is pending and the
    // message shows no count.
    input.formatting_level = "smart";
    auto smart = commit_overlay_correction(dir.path(), input);
    ASSERT_TRUE(smart);
    EXPECT_TRUE(smart->evidence_only);
    EXPECT_TRUE(smart->pending.empty());
    EXPECT_EQ(smart->acknowledgement_message(), "Saved as evidence");

    input.formatting_level = "medium"; // an alias of correction
    auto correction = commit_overlay_correction(dir.path(), input);
    ASSERT_TRUE(correction);
    // The manual edit saved at "smart" counts as a human teach too.
    EXPECT_EQ(correction->pending, (std::vector<PendingLexiconTeach> { { 2, 3 } }));
    auto records = *all_quality_records(dir.path());
    // The record stores the resolved level name, not the alias that was passed in.
    EXPECT_EQ(records.back().formatting_level, "correction");
    EXPECT_EQ(records.back().meta_string("edit_provenance"), "manual_human");

    // An unknown level saves nothing.
    input.formatting_level = "fancy";
    auto refused = commit_overlay_correction(dir.path(), input);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("unknown FORMATTING_LEVEL"), std::string::npos);
    // Two lines, from "smart" and "medium": the refused level was caught before anything was
    // appended.
    EXPECT_EQ(log_lines(dir.path()), 2u);
}

TEST(OverlayCorrection, SpeechGapIsEvidenceOnly)
{
    // A minimum of 1 would let an ordinary teach learn at once, so evidence_only here comes from
    // the speech gap and not from a lack of confirmations.
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", "1");
    testing::TempDir dir;
    auto commit = teach_span(dir.path(), "eee", "  ", "speech_gap");
    ASSERT_TRUE(commit);
    EXPECT_TRUE(commit->evidence_only);
    EXPECT_EQ(commit->acknowledgement_message(), "Saved as evidence");
    auto record = all_quality_records(dir.path())->back();
    // The blank replacement is stored as the empty-set sign, which keeps "nothing was said"
    // visible in the log.
    EXPECT_EQ(record.edited_text, "\u2205");
    EXPECT_EQ(record.meta_string("action"), "teach-span-gap");
    EXPECT_EQ(record.confidence_flags, (std::vector<std::string> { "speech_gap" }));
    EXPECT_EQ(record.formatting_level, "off");
}

TEST(OverlayCorrection, ResavedCorrectionCountsOnce)
{
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", "2");
    testing::TempDir dir;
    auto input = overlay_take("kowalsky", "Kowalski", "overlay-span");
    input.action = "teach-span";
    auto record = QualityRecord::from_correction(input, "correction");
    ASSERT_TRUE(save_quality_record(dir.path(), record));
    // Same correction_id with a higher revision: two log lines but one correction. Counting lines
    // would give 2/2 and promote the pair.
    record.revision = 2;
    ASSERT_TRUE(save_quality_record(dir.path(), record));
    // "KOWALSKY " matches the first pair once case and spaces are ignored, so it gets no progress
    // entry of its own. The pair x and y has no teach in the log and is left out of pending, which
    // leaves the single 1/2.
    auto promotion = classify_human_lexicon_teaches(dir.path(), { { "kowalsky", "Kowalski" }, { "KOWALSKY ", "Kowalski" }, { "x", "y" } });
    ASSERT_TRUE(promotion);
    EXPECT_TRUE(promotion->promote.empty());
    EXPECT_EQ(promotion->pending, (std::vector<PendingLexiconTeach> { { 1, 2 } }));
}

TEST(OverlayCorrection, FailedLearningIsNotEvidenceOnly)
{
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", "1");
    {
        // A folder where the lexicon belongs: the teaches cannot even be counted.
        testing::TempDir dir;
        fs::create_directories(custom_lexicon_path(dir.path()));
        auto commit = teach_span(dir.path(), "kowalsky", "Kowalski", "word");
        // The commit itself succeeds because the evidence is already in the log; the lexicon
        // failure is reported in lexicon_error, and evidence_only stays false to tell it from a
        // teach that never tried to learn.
        ASSERT_TRUE(commit);
        EXPECT_TRUE(commit->lexicon_error);
        EXPECT_FALSE(commit->evidence_only);
        EXPECT_EQ(commit->pairs_learned, 0u);
        EXPECT_EQ(commit->acknowledgement_message(), "Saved as evidence — lexicon update failed");
        EXPECT_EQ(log_lines(dir.path()), 1u);
    }
    {
        // A folder where the lock file belongs: counted, but the write fails.
        testing::TempDir dir;
        fs::create_directories(dir / std::string(lexicon_lock_file_name));
        auto commit = teach_span(dir.path(), "kowalsky", "Kowalski", "word");
        ASSERT_TRUE(commit);
        EXPECT_TRUE(commit->lexicon_error);
        // The progress part appears here, unlike in the case above, because counting finished
        // before the write failed.
        EXPECT_EQ(commit->acknowledgement_message(), "Saved as evidence — lexicon update failed — 1/1 manual confirmations");
    }
}

TEST(OverlayCorrection, AcknowledgementWithSeveralPending)
{
    OverlayCorrectionCommit commit;
    commit.pairs_learned = 2;
    commit.evidence_only = false;
    // The repeated 3/3 is kept: the message lists each pending pair in order, without merging
    // equal counts.
    commit.pending = { { 3, 3 }, { 1, 3 }, { 3, 3 } };
    EXPECT_EQ(commit.acknowledgement_message(), "Saved — 2 pairs learned — 3 pairs pending (3/3, 1/3, 3/3)");
    // A single progress value exists only if one pair is pending; with three there is none to
    // pick.
    EXPECT_FALSE(commit.confirmation_progress());
    commit.pending.clear();
    EXPECT_EQ(commit.acknowledgement_message(), "Saved — 2 pairs learned");
}

TEST(TovascoFinalisation, SavesARevisionAndLearns)
{
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", "1");
    testing::TempDir dir;
    auto saved = saved_take(dir.path(), "pan kowalsky przyszedł");
    ASSERT_TRUE(saved);

    // Refused before the log is read.
    for (auto id : { std::string("has space"), std::string("a/b"), std::string(129, 'a'), std::string("") })
        EXPECT_EQ(finalize_tovasco_correction(dir.path(), id, "x").error().to_string(), "invalid correction ID") << id;
    // "abc" is not in the log either, so this error shows that the text is checked before the ID
    // is looked up.
    EXPECT_EQ(finalize_tovasco_correction(dir.path(), "abc", "  ").error().to_string(), "canonical correction cannot be empty");
    EXPECT_EQ(finalize_tovasco_correction(dir.path(), "missing", "x").error().to_string(), "correction ID was not found");

    // The same canonical writes nothing.
    auto same = finalize_tovasco_correction(dir.path(), saved->correction_id, " pan kowalsky przyszedł ");
    ASSERT_TRUE(same);
    // The text is trimmed before it is compared with the stored one, so added spaces make no new
    // revision.
    EXPECT_EQ(same->record.revision, 1u);
    EXPECT_EQ(log_lines(dir.path()), 1u);

    auto outcome = finalize_tovasco_correction(dir.path(), saved->correction_id, "pan Kowalski przyszedł");
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->record.revision, 2u);
    // The new record names the revision it replaces: 1 was stored, so this one is 2.
    EXPECT_EQ(outcome->record.meta, R"({"action":"edit","source":"tovasco","supersedes_revision":1})");
    EXPECT_EQ(outcome->pairs_learned, 1u);
    EXPECT_FALSE(outcome->lexicon_error);
    EXPECT_EQ(all_quality_records(dir.path())->back().edited_text, "pan Kowalski przyszedł");
    EXPECT_EQ(custom_lexicon_entries(dir.path())->size(), 1u);
}

TEST(TovascoFinalisation, LearningFailureKeepsTheRevision)
{
    ScopedEnv minimum("PALAVO_LEXICON_MIN_CORRECTIONS", "1");
    testing::TempDir dir;
    auto saved = saved_take(dir.path(), "kowalsky");
    ASSERT_TRUE(saved);
    // Blocks only the lexicon write, as the log does not need this lock. The take is saved before
    // it, and the revision after it still succeeds.
    fs::create_directories(dir / std::string(lexicon_lock_file_name));
    auto outcome = finalize_tovasco_correction(dir.path(), saved->correction_id, "Kowalski");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->pairs_learned, 0u);
    EXPECT_TRUE(outcome->lexicon_error);
    // The take and its revision: a lexicon failure does not undo the saved correction.
    EXPECT_EQ(log_lines(dir.path()), 2u);
}

} // namespace
} // namespace palavo::quality
