// The word-slot pipeline with the "palavo::acoustic_identity" target on: its
// own program, since the log filter is installed once per process.
#include "word_slots_golden.h"

#include <mutex>

#include <palavo/base/log.h>
#include <palavo/testing/log_capture.h>

namespace palavo::ledger {
namespace {

TEST(WordIdentityEvents, TheEventsDescribeTheStagesAndChangeNothing)
{
    auto lines = palavo::testing::log_capture("warn,palavo::acoustic_identity=info");
    ASSERT_TRUE(log::enabled(log::Level::info, "palavo::acoustic_identity"));

    EXPECT_EQ(golden::run_take(), golden::expected());

    auto const input = lines->lines_containing("palavo::acoustic_identity: acoustic_identity_input ");
    ASSERT_EQ(input.size(), 3u);
    EXPECT_NE(input[0].find("producer=apple session=take-1 capture_epoch=1 request=1 offered_tokens=2 edge_deferred_tokens=0 measured_anchors=2"),
        std::string::npos)
        << input[0];
    // Apple and Whisper words were tied to the anchors; Cloud Live goes straight to its pins.
    auto const normalization = lines->lines_containing("acoustic_identity_normalization ");
    ASSERT_EQ(normalization.size(), 2u);
    EXPECT_NE(normalization[1].find("producer=whisper session=take-1 capture_epoch=1 request=2 normalized_tokens=2 unanchored_tokens=0"),
        std::string::npos)
        << normalization[1];
    auto const admission = lines->lines_containing("acoustic_identity_admission ");
    ASSERT_EQ(admission.size(), 2u);
    EXPECT_NE(admission[0].find("duplicate_anchor_words=0 replayed_range_identity=0"), std::string::npos) << admission[0];
    EXPECT_TRUE(lines->lines_containing("acoustic_identity_declared_geometry").empty());
}

} // namespace
} // namespace palavo::ledger
