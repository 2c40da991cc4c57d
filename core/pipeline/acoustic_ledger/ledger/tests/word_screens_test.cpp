#include "anchor_fixtures.h"

#include <palavo/acoustic_ledger/word_screens.h>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

WordPin decoded(std::uint64_t start, std::uint64_t end, std::string text, std::uint64_t ds, std::uint64_t de)
{
    WordPin pin(start, end, std::move(text));
    pin.decode_start = ds;
    pin.decode_end = de;
    return pin;
}

// A 16 kHz ledger and Whisper's observation of one owner occurrence.
struct LiveEdgeScreen : OnScriptedLedger {
    OccurrenceIdentity const owner = occ(0, 48000);
    ObservationIdentity const whisper { P::Whisper, 1, 0, owner };

    LiveEdgeScreen() { ledger.set_sample_rate(16000); }
};

TEST_F(LiveEdgeScreen, AnchorsMergeWithinTheEdgeTolerance)
{
    // 944 samples (59 ms) apart merge; 976 (61 ms) stay apart.
    auto merged = live_edge_windows(ledger, owner, { anchor(1000, 8000), anchor(8944, 12000, true) });
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].range, occ(1000, 12000));
    EXPECT_TRUE(merged[0].at_live_edge);
    EXPECT_EQ(merged[0].source, occ(1000, 12000));
    EXPECT_EQ(live_edge_windows(ledger, owner, { anchor(1000, 8000), anchor(8976, 12000) }).size(), 2u);

    // Clipped to the occurrence; other captures and empty clips dropped; the source keeps the full anchor.
    auto clipped = live_edge_windows(ledger, occ(2000, 10000), { anchor(1000, 3000), anchor(20000, 30000) });
    ASSERT_EQ(clipped.size(), 1u);
    EXPECT_EQ(clipped[0].range, occ(2000, 3000));
    EXPECT_EQ(clipped[0].source, occ(1000, 3000));
    auto other = anchor(1000, 3000);
    other.identity.capture_epoch = 2;
    EXPECT_TRUE(live_edge_windows(ledger, owner, { other }).empty());
    ledger.set_sample_rate(std::nullopt);
    EXPECT_EQ(edge_tolerance_samples(ledger), 960u);
}

TEST_F(LiveEdgeScreen, ADecodeEndingInAWindowOpenAtTheLiveEdgeIsCut)
{
    // The voiced window [20000, 32000) reaches the live edge, where the decode also ends.
    auto const windows = live_edge_windows(ledger, owner, { anchor(2000, 12000), anchor(20000, 32000, true) });
    std::vector<WordPin> const pins { decoded(2000, 11000, "ala", 0, 32000), decoded(20500, 31000, "ma", 0, 32000) };
    auto const cuts = live_edge_cuts(ledger, whisper, pins, windows);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].pin, 1u);
    EXPECT_EQ(cuts[0].target_range, occ(20000, 32000)); // the whole voiced stretch: its source lies inside the decode
    EXPECT_FALSE(cuts[0].covered);

    // The same window closed: nothing is cut.
    auto const closed = live_edge_windows(ledger, owner, { anchor(2000, 12000), anchor(20000, 32000, false) });
    EXPECT_TRUE(live_edge_cuts(ledger, whisper, pins, closed).empty());

    // A complete committed word whose anchor word holds the pin and whose decode holds the target: no trace.
    ObservationIdentity const earlier { P::Whisper, 2, 0, owner };
    auto const ma = WordSlot::of(earlier, 20000, 32000, "ma");
    commit_slots(ledger, earlier, { ma });
    auto& state = ScriptedWordAdmission::mutable_state(ledger);
    state.word_decode_ranges[earlier] = { { 20000, 32000 } };
    state.decode_windows[earlier] = { 16000, 40000 };
    add_record(ledger, anchor_record(ma, { occ(20000, 32000) }, 20000, 32000));
    auto const covered = live_edge_cuts(ledger, whisper, pins, windows);
    ASSERT_EQ(covered.size(), 1u);
    EXPECT_TRUE(covered[0].covered);
}

TEST_F(LiveEdgeScreen, AWindowReachingPastShorterOnesCutsWhereverItIsListed)
{
    std::vector<WordPin> const pins { decoded(2000, 11000, "ala", 0, 32000), decoded(20500, 31000, "ma", 0, 32000) };
    // The long window open at the live edge holds both pins; the short ones after it end before the second.
    LiveEdgeWindow const long_window { occ(1000, 32000), true, occ(1000, 32000) };
    LiveEdgeWindow const first_short { occ(5000, 6000), false, occ(5000, 6000) };
    LiveEdgeWindow const second_short { occ(7000, 8000), false, occ(7000, 8000) };
    std::vector<LiveEdgeWindow> const orders[] = {
        { long_window, first_short, second_short },
        { first_short, second_short, long_window },
    };
    for (auto const& windows : orders) {
        auto const cuts = live_edge_cuts(ledger, whisper, pins, windows);
        ASSERT_EQ(cuts.size(), 2u);
        for (std::size_t k = 0; k < cuts.size(); ++k) {
            EXPECT_EQ(cuts[k].pin, k);
            EXPECT_EQ(cuts[k].target_range, occ(1000, 32000));
        }
    }
}

TEST(DecodeBoundScreen, RangeMustLieInsideItsOwnWindow)
{
    struct Row {
        WordPin pin;
        bool contradictory;
    };
    Row const rows[] = {
        { decoded(100, 200, "a", 0, 200), false },
        { decoded(100, 201, "a", 0, 200), true }, // one sample past the window
        { decoded(100, 200, "a", 101, 300), true },
        { decoded(100, 200, "a", 300, 300), true },
        { decoded(150, 150, "a", 0, 200), true },
        { WordPin(100, 201, "a"), false }, // no window to contradict
    };
    for (auto const& row : rows)
        EXPECT_EQ(contradictory_decode_bounds(row.pin), row.contradictory) << row.pin.sample_start << "-" << row.pin.sample_end;
}

} // namespace
} // namespace palavo::ledger
