/*
 * Checks how word slots from several producers are compared with the words Whisper decoded, and
 * how the resulting receipt is written as one JSON line. Hand-made slots go either straight into
 * the classification and comparison functions or through the receipt builder, which groups Whisper
 * slots by request, attaches survival evidence to other slots and lists overlaps on which two
 * decodes disagree. Ranges are half open and counted in samples, and slot indexes in a receipt are
 * positions in the vector passed in. The JSON is compared as text, so key order and number format
 * matter too.
 */
#include <palavo/decision_trail/slot_receipts.h>

#include <gtest/gtest.h>

namespace palavo::decision_trail {
namespace {

using P = ObservationProducer;

constexpr char slot_receipts_take[] = "take-0200";
// Every slot made below carries this owner, but its own start and end are given separately and may
// be narrower.
OccurrenceIdentity const owner { slot_receipts_take, 1, 0, 48000 };

WordSlot slot(P producer, std::uint64_t request, std::uint64_t start, std::uint64_t end, std::string text)
{
    return WordSlot::of({ producer, request, 0, owner }, start, end, std::move(text));
}

WordSlot whisper(std::uint64_t request, std::uint64_t start, std::uint64_t end, std::string text)
{
    return slot(P::Whisper, request, start, end, std::move(text));
}

struct SurvivalCase {
    char const* name;
    WordSlot slot;
    std::vector<WordSlot> whisper; // one decode
    std::optional<std::vector<std::string>> reasons; // none: the group gives no evidence
    std::size_t nearest { 0 };                       // index into `whisper`
};

TEST(SlotReceipts, SurvivalOfASlotAgainstOneWhisperDecode)
{
    // The decode heard two words, [1000, 2000) and [3000, 4000).
    std::vector<WordSlot> const decode { whisper(7, 1000, 2000, "ala"), whisper(7, 3000, 4000, "kota") };
    // Midpoints decide most rows. For 2900 to 3600 the midpoint is 3250, inside the second word.
    // For 1800 to 2800 it is 2300, in the gap, though the slot shares 200 samples with the first
    // word. For 3800 to 6000 it is 4900, past the heard end, so only the partial overlap is
    // reported. The zero-length slot at 3000 overlaps nothing even though a word starts there.
    SurvivalCase const cases[] = {
        { "between two words, midpoint in the heard span", slot(P::Lexicon, 1, 2200, 2800, "ma"), decode,
            std::vector<std::string> { "midpoint_in_whisper_gap", "no_whisper_overlap" }, 0 },
        { "midpoint inside a word", slot(P::Apple, 1, 2900, 3600, "kota"), decode,
            std::vector<std::string> { "midpoint_inside_whisper_word" }, 1 },
        { "overlap, midpoint in the gap", slot(P::Apple, 1, 1800, 2800, "ma"), decode,
            std::vector<std::string> { "midpoint_in_whisper_gap", "partial_overlap_midpoint_outside" }, 0 },
        { "overlap, midpoint past the heard span", slot(P::CloudLive, 1, 3800, 6000, "kot"), decode,
            std::vector<std::string> { "partial_overlap_midpoint_outside" }, 1 },
        { "zero length at the start of a later word", slot(P::Apple, 1, 3000, 3000, ""), decode,
            std::vector<std::string> { "no_whisper_overlap" }, 1 },
        { "zero length at the start of the earliest word", slot(P::Apple, 1, 1000, 1000, ""), decode, std::nullopt, 0 },
        { "outside the heard span", slot(P::Apple, 1, 5000, 6000, "psa"), decode, std::nullopt, 0 },
        { "ending where the heard span starts", slot(P::Apple, 1, 0, 1000, "a"), decode, std::nullopt, 0 },
        { "a tie goes to the smaller slot index", slot(P::Apple, 1, 2000, 3000, "i"),
            { whisper(7, 1000, 2000, "ala"), whisper(7, 3000, 4000, "kota") },
            std::vector<std::string> { "midpoint_in_whisper_gap", "no_whisper_overlap" }, 0 },
    };
    for (auto const& c : cases) {
        // The group stores pointers into the case's vector, so that vector must stay alive and
        // unmoved while the group is in use. Indexes start at 10 to show that the result reports
        // the index given here and not the position within the group.
        WhisperGroup group;
        for (std::size_t i = 0; i < c.whisper.size(); ++i)
            group.emplace_back(10 + i, &c.whisper[i]);
        auto const evidence = classify_survival(c.slot, group, 16000);
        // Presence is checked first because the expectations below dereference both sides. A row
        // without evidence ends here.
        ASSERT_EQ(evidence.has_value(), c.reasons.has_value()) << c.name;
        if (!evidence)
            continue;
        EXPECT_EQ(evidence->reasons, *c.reasons) << c.name;
        EXPECT_EQ(evidence->comparison.nearest_whisper_word.slot_index, 10 + c.nearest) << c.name;
        // The heard span runs from the start of the first word to the end of the last, whichever
        // word is nearest.
        EXPECT_EQ(evidence->heard_sample_start, 1000u) << c.name;
        EXPECT_EQ(evidence->heard_sample_end, 4000u) << c.name;
        EXPECT_EQ(evidence->whisper_observation, (ObservationReceipt { "whisper", 7, 0 })) << c.name;
    }
}

TEST(SlotReceipts, ComparisonDeltasAreSignedMilliseconds)
{
    // Deltas are slot minus Whisper word: 1000 - 1800 is -800 samples, or -50 ms at 16000 Hz, and
    // 3000 - 2600 is 400 samples, or 25 ms. Case and the trailing comma don't count against equal
    // text.
    auto const c = comparison(slot(P::Apple, 1, 1000, 3000, "Kota,"), 4, whisper(7, 1800, 2600, "kota"), 16000);
    EXPECT_EQ(c.nearest_whisper_word, (WhisperWord { 4, "kota", 1800, 2600 }));
    EXPECT_DOUBLE_EQ(c.start_delta_ms, -50.0);
    EXPECT_DOUBLE_EQ(c.end_delta_ms, 25.0);
    EXPECT_TRUE(c.same_normalized_text);
    // Plain unsigned subtraction would wrap 0 - (2^64 - 2) to 2. The expected value near -1.8e22
    // ms shows that the sign and size survive even at 1 Hz.
    auto const far = comparison(slot(P::Apple, 1, 0, 1, "a"), 0, whisper(7, UINT64_MAX - 1, UINT64_MAX, "b"), 1);
    EXPECT_LT(far.start_delta_ms, -1.8e22);
    EXPECT_FALSE(far.same_normalized_text);
}

TEST(SlotReceipts, OnlyAppleCloudLiveAndLexiconSlotsCarrySurvival)
{
    // The five slots share one range, so the producer alone decides which of them carries evidence
    // from the Whisper word.
    std::vector<WordSlot> const slots { slot(P::Apple, 1, 1000, 2000, "ala"), whisper(7, 1000, 2000, "ala"),
        slot(P::Formatter, 2, 1000, 2000, "Ala"), slot(P::AppleDictation, 3, 1000, 2000, "ala"), slot(P::Lexicon, 4, 1000, 2000, "Ala") };
    auto const receipt = build_receipt(owner, slots, {}, 16000);
    ASSERT_EQ(receipt.slots.size(), 5u);
    std::vector<bool> carried;
    for (auto const& s : receipt.slots)
        carried.push_back(!s.survived.empty());
    EXPECT_EQ(carried, (std::vector<bool> { true, false, false, false, true }));
}

TEST(SlotReceipts, WithoutWhisperWordsNothingSurvivesAndNothingOverlaps)
{
    auto const receipt = build_receipt(owner, { slot(P::Apple, 1, 0, 8000, "ala"), slot(P::Apple, 1, 8000, 16000, "ma") }, {}, 16000);
    for (auto const& s : receipt.slots)
        EXPECT_TRUE(s.survived.empty());
    EXPECT_TRUE(receipt.whisper_cross_window_overlap.empty());
    // Empty evidence leaves the key out of the line instead of writing an empty array.
    EXPECT_EQ(to_json_line(receipt).find("survived"), std::string::npos);
}

TEST(SlotReceipts, DisagreeingOverlapsOfTwoDecodesAreListed)
{
    // Requests 7 and 8 overlap from 1500 to 2000, but the texts normalize to the same word, so
    // there is no disagreement to list.
    std::vector<WordSlot> const agree { whisper(7, 1000, 2000, "Kota,"), whisper(8, 1500, 2500, "kota") };
    EXPECT_TRUE(build_receipt(owner, agree, {}, 16000).whisper_cross_window_overlap.empty());

    // Same decode never pairs; touching ranges do not overlap.
    std::vector<WordSlot> const slots { whisper(7, 1000, 2000, "kota"), whisper(7, 1500, 2500, "psa"), whisper(8, 1500, 2500, "kot"),
        whisper(8, 2500, 3000, "ma") };
    // Slots 0 and 2 share 500 samples and slots 1 and 2 share their whole range, giving two pairs.
    // Slots 0 and 1 overlap but come from request 7 alike. Slot 3 starts at 2500, exactly where
    // slot 1 ends.
    auto const receipt = build_receipt(owner, slots, {}, 16000);
    ASSERT_EQ(receipt.whisper_cross_window_overlap.size(), 2u);
    EXPECT_EQ(receipt.whisper_cross_window_overlap[0].slot_index, 0u);
    EXPECT_EQ(receipt.whisper_cross_window_overlap[0].comparison.nearest_whisper_word.slot_index, 2u);
    EXPECT_FALSE(receipt.whisper_cross_window_overlap[0].comparison.same_normalized_text);
    EXPECT_EQ(receipt.whisper_cross_window_overlap[1].slot_index, 1u);
    EXPECT_EQ(receipt.whisper_cross_window_overlap[1].comparison.nearest_whisper_word.slot_index, 2u);
    // The written form of a pair: its reason and index, then the comparison's keys.
    auto const line = to_json_line(receipt);
    // Cutting from the key to the end of the line also proves that this array is the last member.
    // The first pair's -31.25 is (1000 - 1500) / 16 samples per millisecond.
    auto const pairs = line.substr(line.find("\"whisper_cross_window_overlap\":"));
    EXPECT_EQ(pairs,
        R"("whisper_cross_window_overlap":[{"reason":"whisper_cross_window_overlap","slot_index":0,)"
        R"("nearest_whisper_word":{"slot_index":2,"text":"kot","sample_start":1500,"sample_end":2500},"start_delta_ms":-31.25,)"
        R"("end_delta_ms":-31.25,"same_normalized_text":false},{"reason":"whisper_cross_window_overlap","slot_index":1,)"
        R"("nearest_whisper_word":{"slot_index":2,"text":"kot","sample_start":1500,"sample_end":2500},"start_delta_ms":0.0,)"
        R"("end_delta_ms":0.0,"same_normalized_text":false}]})");
}

TEST(SlotReceipts, GroupsAreVisitedInRequestOrder)
{
    // Request 9 stands before request 3 in the input, so input order would give the opposite
    // result.
    std::vector<WordSlot> const slots { whisper(9, 1000, 2000, "ala"), slot(P::Apple, 1, 1000, 2000, "ala"), whisper(3, 1200, 1900, "ala") };
    auto const receipt = build_receipt(owner, slots, {}, 16000);
    ASSERT_EQ(receipt.slots[1].survived.size(), 2u);
    EXPECT_EQ(receipt.slots[1].survived[0].whisper_observation.request, 3u);
    EXPECT_EQ(receipt.slots[1].survived[1].whisper_observation.request, 9u);
}

TEST(SlotReceipts, TheLineKeepsItsKeyOrder)
{
    std::vector<WordSlot> const slots { slot(P::Apple, 1, 1000, 2000, "Ala"), whisper(7, 1200, 2000, "ala") };
    // The Apple midpoint 1500 lies within 1200 to 2000, and (1000 - 1200) / 16 gives -12.5. The
    // Whisper slot has no survived key, while the empty overlap list is still written.
    auto const line = to_json_line(build_receipt(owner, slots, {}, 16000));
    EXPECT_EQ(line,
        R"({"schema":"palavo.occurrence_slots.v1","session":"take-0200","capture_epoch":1,"sample_start":0,"sample_end":48000,)"
        R"("sample_rate_hz":16000,"slots":[{"producer":"apple","sample_start":1000,"sample_end":2000,"text":"Ala",)"
        R"("observation":{"producer":"apple","request":1,"generation":0},"survived":[{"reasons":["midpoint_inside_whisper_word"],)"
        R"("whisper_observation":{"producer":"whisper","request":7,"generation":0},"heard_sample_start":1200,"heard_sample_end":2000,)"
        R"("nearest_whisper_word":{"slot_index":1,"text":"ala","sample_start":1200,"sample_end":2000},"start_delta_ms":-12.5,)"
        R"("end_delta_ms":0.0,"same_normalized_text":true}]},{"producer":"whisper","sample_start":1200,"sample_end":2000,"text":"ala",)"
        R"("observation":{"producer":"whisper","request":7,"generation":0}}],"whisper_cross_window_overlap":[]})");

    WordFinality finality;
    finality.unresolved = true;
    auto const with_finality = to_json_line(build_receipt(owner, {}, { finality }, 16000));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // word finality precedes even the schema key when it is given.
    EXPECT_EQ(with_finality.rfind(R"({"word_finality":[{)", 0), 0u) << with_finality;
    EXPECT_NE(with_finality.find(R"("slots":[],"whisper_cross_window_overlap":[]})"), std::string::npos);
}

} // namespace
} // namespace palavo::decision_trail
