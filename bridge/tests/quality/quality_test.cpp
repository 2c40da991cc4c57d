/*
 * Exercises the bridge's quality functions against a store on disk in a temporary data folder, so
 * each fixture test begins with no corrections and no learned words. Corrections go in through the
 * commit call and come back through the listing and rule candidate calls, which read the same log.
 * The remaining tests pin the wire bytes, the diff of two texts, the teaching of a word to the
 * lexicon, and the error prefixes that callers see.
 */
#include <gtest/gtest.h>

#include <palavo/quality/quality_record.h>
#include <palavo/testing/testing.h>

#include "frame/frame.h"
#include "quality/quality.h"
#include "../wire_golden.h"

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The folder is declared before the environment entries because members are built in order and the
// data entry reads its path.
class QualityFunctions : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    // Given no value, so a minimum set in the surrounding environment cannot shift the counts of
    // three that the tests expect.
    ScopedEnv minimum { "PALAVO_LEXICON_MIN_CORRECTIONS", std::nullopt };

    // Raw and delivered text are the same here, so the only difference in a committed record is
    // the one between delivered and edited text.
    static PlOverlayCorrectionInput correction(std::string delivered, std::string edited, std::string action = "edit")
    {
        return { .raw_text = delivered, .delivered_text = delivered, .edited_text = std::move(edited), .action = std::move(action),
            .formatting_level = "correction", .edit_provenance = std::nullopt, .avg_logprob = -0.25f, .speech_pct = std::nullopt,
            .confidence_flags = { "low" } };
    }
};

TEST(QualityWireRecords, WrittenFormsAreTheGoldens)
{
    using wire_goldens::golden;
    // Text is written as a four-byte big-endian length and then its bytes, so the seven letters of
    // palavoh begin with 00000007. A list begins with a four-byte count. The candidate's
    // occurrences take eight bytes, while the four teaching counts take four each, so widening a
    // field changes these strings.
    wire_goldens::expect_goldens({
        golden("lexicon entry", PlLexiconEntry { "palavoh", "Palavo", "correction" },
            "0000000770616c61766f680000000650616c61766f0000000a636f7272656374696f6e"),
        golden("rule candidate", PlRuleCandidate { "Palavo", { "palavoh", "pallavo" }, 3 },
            "0000000650616c61766f000000020000000770616c61766f680000000770616c6c61766f0000000000000003"),
        golden("dictionary teach", PlDictionaryTeachResult { 1, 2, 3, 4 }, "00000001000000020000000300000004"),
    });
}

TEST_F(QualityFunctions, DiffSpansOfEqualTextsAreEmptyAndAChangedWordIsVocabulary)
{
    EXPECT_TRUE(quality_diff_spans("ship the build today", "ship the build today").empty());
    auto spans = quality_diff_spans("ship the bild today", "ship the build today");
    // One changed word gives one span: bild becomes build, and the unchanged words before it
    // become the context.
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].raw, "bild");
    EXPECT_EQ(spans[0].edited, "build");
    EXPECT_EQ(spans[0].tier, PlDiffTier { PlDiffTier::Vocabulary {} });
    EXPECT_EQ(spans[0].context_before, "ship the");
    EXPECT_FALSE(spans[0].occurrence_ref);
    // The list crosses the wire and reads back whole.
    auto lifted = lift_bytes<std::vector<PlDiffSpan>>(lower_bytes(spans));
    ASSERT_TRUE(lifted);
    EXPECT_EQ(*lifted, spans);
}

TEST_F(QualityFunctions, ListingIsCappedButCountsTheWholeStore)
{
    // The index makes each of the twelve corrections distinct, so none can be taken for a repeat
    // of another.
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(commit_overlay_quality_record(correction(fmt::format("note {} for bob", i), fmt::format("note {} for Rob", i))));
    auto listing = quality_recent_listing(5);
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_EQ(listing->records.size(), 5u);
    EXPECT_EQ(listing->total_corrections, 12u);
    // Newest comes first, so with indexes 0 to 11 the top record is note 11. A limit of five cuts
    // the list, not the total.
    EXPECT_EQ(listing->records[0].variant, "note 11 for bob");
    EXPECT_EQ(listing->records[0].edited_text, "note 11 for Rob");
    EXPECT_EQ(listing->records[0].action, "edit");
    EXPECT_EQ(listing->records[0].revision, 1u);
    EXPECT_EQ(listing->records[0].confidence_flags, std::vector<std::string> { "low" });
}

TEST_F(QualityFunctions, RuleCandidatesNeedTheMinimumOfRepeatedCorrections)
{
    // The trailing number keeps the sentences different while the changed words stay the same, so
    // the count of three has to come from grouping by correction and not by whole text.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(commit_overlay_quality_record(
            correction(fmt::format("deploy to cube nettys now {}", i), fmt::format("deploy to Kubernetes now {}", i))));
    auto three = quality_rule_candidates(3);
    ASSERT_TRUE(three) << three.error().display();
    ASSERT_EQ(three->size(), 1u);
    EXPECT_EQ((*three)[0].target, "Kubernetes");
    EXPECT_EQ((*three)[0].occurrences, 3u);
    // The minimum is inclusive: the same three corrections pass a minimum of 3 and fail a minimum
    // of 4, which gives an empty list and not an error.
    auto four = quality_rule_candidates(4);
    ASSERT_TRUE(four);
    EXPECT_TRUE(four->empty());
}

TEST_F(QualityFunctions, UnknownFormattingLevelIsRefusedBeforeAnythingIsWritten)
{
    auto input = correction("a b", "a c");
    input.formatting_level = "loud";
    auto refused = commit_overlay_quality_record(input);
    ASSERT_FALSE(refused);
    auto const* quality = std::get_if<PlError::Quality>(&refused.error().value);
    ASSERT_NE(quality, nullptr);
    EXPECT_TRUE(quality->msg.starts_with("quality commit failed: ")) << quality->msg;
    // The log file must not even exist, which shows that the level is checked before the store is
    // opened for writing.
    EXPECT_FALSE(fs::exists(quality::quality_log_path(dir.path())));
}

TEST_F(QualityFunctions, RecordWithoutActionShowsUnknown)
{
    // The action is two spaces, so a blank one counts as missing, just as an empty one would.
    ASSERT_TRUE(commit_overlay_quality_record(correction("call jon", "call John", "  ")));
    auto listing = quality_recent_listing(10);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->records.size(), 1u);
    EXPECT_EQ(listing->records[0].action, "unknown");
    EXPECT_FALSE(listing->records[0].edit_provenance);
}

TEST_F(QualityFunctions, TeachSpanReportsProgressUntilConfirmedThenTheLexiconListsIt)
{
    // Teaching the same pair counts up. Calls one and two are kept as evidence with nothing
    // learned, and the third reaches the required 3 and learns one pair.
    for (std::uint64_t seen = 1; seen <= 3; ++seen) {
        auto taught = quality_teach_span("palavoh", "Palavo", "span");
        ASSERT_TRUE(taught) << taught.error().display();
        EXPECT_EQ(taught->teach_seen, seen);
        EXPECT_EQ(taught->teach_required, 3u);
        EXPECT_EQ(taught->pairs_learned, seen == 3 ? 1u : 0u);
        EXPECT_EQ(taught->evidence_only, seen != 3);
        EXPECT_FALSE(taught->acknowledgement.empty());
    }
    auto entries = lexicon_custom_entries();
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 1u);
    // The entry's last field reads correction, not the span argument that was passed when
    // teaching.
    EXPECT_EQ((*entries)[0], (PlLexiconEntry { "palavoh", "Palavo", "correction" }));
}

TEST_F(QualityFunctions, FinalizeUnknownCorrectionIsAPrefixedQualityError)
{
    // The store is empty at this point, so no id could match.
    auto missing = quality_finalize_correction("no-such-id", "Text");
    ASSERT_FALSE(missing);
    auto const* quality = std::get_if<PlError::Quality>(&missing.error().value);
    ASSERT_NE(quality, nullptr);
    EXPECT_TRUE(quality->msg.starts_with("Tovasco correction update failed: ")) << quality->msg;
}

TEST_F(QualityFunctions, UnreadableStoreIsAPrefixedReadError)
{
    // A folder standing at the log's path exists but cannot be read as a file, which forces a read
    // error; a missing log would not show the same thing. Each reader puts its own prefix on the
    // failure.
    fs::create_directories(quality::quality_log_path(dir.path()));
    auto listing = quality_recent_listing(5);
    ASSERT_FALSE(listing);
    EXPECT_TRUE(std::get<PlError::Quality>(listing.error().value).msg.starts_with("quality records read failed: "));
    auto candidates = quality_rule_candidates(1);
    ASSERT_FALSE(candidates);
    EXPECT_TRUE(std::get<PlError::Quality>(candidates.error().value).msg.starts_with("quality rule candidates read failed: "));
}

} // namespace
} // namespace palavo::bridge
