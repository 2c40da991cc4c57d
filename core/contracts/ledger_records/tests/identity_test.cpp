/*
 * Tests the identities that tie observations to a stretch of captured samples: ordering, relation,
 * conversion, naming and hashing, plus equality of refusal reasons and access through a receipt.
 * Sample ranges are half-open and have meaning only within one session and capture epoch.
 */
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/receipts.h>

#include <algorithm>
#include <unordered_set>

#include <gtest/gtest.h>

namespace palavo::ledger {
namespace {

using Kind = OccurrenceRelation::Kind;

// Two ids share a start, so the end has to break the tie: 200 sorts before 300.
TEST(OccurrenceIdentity, OrdersBySessionThenEpochThenSamples)
{
    std::vector<OccurrenceIdentity> ids {
        { "b", 1, 0, 10 },
        { "a", 1, 500, 900 },
        { "a", 1, 100, 300 },
        { "a", 1, 100, 200 },
    };
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids[0], (OccurrenceIdentity { "a", 1, 100, 200 }));
    EXPECT_EQ(ids[1], (OccurrenceIdentity { "a", 1, 100, 300 }));
    EXPECT_EQ(ids[2], (OccurrenceIdentity { "a", 1, 500, 900 }));
    // Another session sorts by its name even though its samples are earlier.
    EXPECT_EQ(ids[3].session, "b");
}

TEST(OccurrenceIdentity, Relate)
{
    OccurrenceIdentity a { "s", 1, 100, 200 };
    EXPECT_EQ(a.relate(a).kind, Kind::identical);
    EXPECT_EQ(a.relate({ "s", 2, 100, 200 }).kind, Kind::other_capture);
    // The end is exclusive, so ranges that merely touch at 200 have no sample in common.
    EXPECT_EQ(a.relate({ "s", 1, 200, 300 }).kind, Kind::disjoint);
    // The shared part runs from 150 to 200, hence an overlap of 50.
    EXPECT_EQ(a.relate({ "s", 1, 150, 400 }), OccurrenceRelation::of(Kind::overlap, 50));
    EXPECT_EQ((OccurrenceIdentity { "s", 1, 100, 100 }).relate(a).kind, Kind::empty);
    // A reversed range has length 0; plain unsigned subtraction would wrap to a huge number.
    EXPECT_EQ((OccurrenceIdentity { "s", 1, 500, 400 }).sample_len(), 0u);
}

TEST(OccurrenceIdentity, ConvertsFromTailRange)
{
    TailSampleRange range { "take", 3, 10, 20 };
    EXPECT_EQ(OccurrenceIdentity(range), (OccurrenceIdentity { "take", 3, 10, 20 }));
}

// A producer has two spellings, snake case from as_str and the enumerator's own from
// producer_name. Lexicon and Formatter share a layer label, so a layer cannot be traced back to
// one producer.
TEST(ObservationProducer, TokensAndLayers)
{
    EXPECT_EQ(as_str(ObservationProducer::CloudLive), "cloud_live");
    EXPECT_EQ(producer_name(ObservationProducer::ManualHuman), "ManualHuman");
    EXPECT_EQ(layer_label(ObservationProducer::Lexicon), "retained_text");
    EXPECT_EQ(layer_label(ObservationProducer::Formatter), "retained_text");
    EXPECT_NE(as_str(ObservationProducer::Lexicon), as_str(ObservationProducer::Formatter));
}

// The two identities differ in generation alone, yet the set must hold both, while the repeated
// one collapses.
TEST(ObservationIdentity, HashesAllFields)
{
    ObservationIdentity a { ObservationProducer::Whisper, 7, 0, { "s", 1, 0, 10 } };
    auto b = a;
    b.generation = 1;
    std::unordered_set<ObservationIdentity> set { a, b, a };
    EXPECT_EQ(set.size(), 2u);
}

TEST(Receipts, RefuseReasonEqualityLooksAtSilenceOnlyForNoSpeechNearSpan)
{
    EXPECT_EQ(RefuseReason(RefuseReasonCode::ClockLie), RefuseReason(RefuseReasonCode::ClockLie));
    auto near_a = RefuseReason::no_speech_near_span(SilenceUnderSpan::BelowFloor, 40);
    auto near_b = RefuseReason::no_speech_near_span(SilenceUnderSpan::BelowFloor, std::nullopt);
    // Same silence kind, but a value of 40 is not equal to an absent one.
    EXPECT_NE(near_a, near_b);
    EXPECT_EQ(as_str(near_a), "no_speech_near_span");
    // The receipt wraps a refusal and has to answer as_str and occurrence on its behalf.
    MutationReceipt receipt { MutationReceipt::Refuse { { "s", 1, 0, 5 }, RefuseReasonCode::UnrecoveredSpeech } };
    EXPECT_EQ(receipt.as_str(), "refuse");
    EXPECT_EQ(receipt.occurrence().sample_end, 5u);
}

} // namespace
} // namespace palavo::ledger
