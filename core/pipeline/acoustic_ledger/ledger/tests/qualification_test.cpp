/*
 * Checks what a ledger does with evidence for a sample range, and how later calls see the result.
 * Each test drives a fresh ScriptedLedger and then reads the returned receipt, the ledger state or
 * the trail it writes to. The occurrence is the shared key: qualifying gives it a serial, sealing
 * takes it out of the unsealed set, and a frontier tracks which producers still owe a return for
 * it. Refused calls matter as much as accepted ones, so several tests compare the state before and
 * after.
 */
#include "ledger_fixtures.h"

#include <cmath>

namespace palavo::ledger {
namespace {

TEST(Qualify, RefusalOrderLeavesTheLedgerUnchanged)
{
    using enum QualificationRefusal;
    // One row: spoil alters evidence that would otherwise qualify, and an empty expected value
    // means it must still qualify.
    struct Case {
        char const* what;
        std::function<void(AcousticEvidence&)> spoil;
        std::optional<QualificationRefusal> expected;
    };
    // Comparing NaN with a number by < gives false, so a check written as "energy below floor"
    // would let it through. The NaN row requires it to count as below the floor.
    auto const nan = std::nan("");
    // Each refused row breaks two rules; the earlier check wins.
    Case const cases[] = {
        { "empty range and another calibration", [](auto& e) { e.occurrence.sample_end = e.occurrence.sample_start; e.evidence_calibration_version = "v2"; }, EmptyRange },
        { "another calibration despite high energy, VAD late", [](auto& e) { e.evidence_calibration_version = "v2"; e.energy_integral = 1e9; e.vad_open_sample = 10'001; }, CalibrationMismatch },
        { "below the floor, VAD absent", [](auto& e) { e.energy_integral = 0.49; e.vad_open_sample.reset(); }, BelowEnergyFloor },
        { "NaN energy", [&](auto& e) { e.energy_integral = nan; }, BelowEnergyFloor },
        { "VAD opened one sample late", [](auto& e) { e.vad_open_sample = 10'001; }, SpeechNotOpen },
        { "VAD absent", [](auto& e) { e.vad_open_sample.reset(); }, SpeechNotOpen },
        { "energy equal to the floor", [](auto& e) { e.energy_integral = 0.5; }, std::nullopt },
    };
    for (auto const& c : cases) {
        ScriptedLedger scripted;
        // The range starts at sample 10'000, so a VAD opening at 10'001 is one sample too late for
        // it.
        auto evidence = evidence_for(occ(10'000, 20'000));
        c.spoil(evidence);
        auto const before = scripted.ledger.state();
        auto receipt = scripted.ledger.qualify(evidence, calibration());
        // The receipt names the occurrence it was asked about even on refusal, including the row
        // whose range was made empty.
        EXPECT_EQ(receipt.occurrence, evidence.occurrence) << c.what;
        if (c.expected) {
            EXPECT_EQ(receipt.refusal, c.expected) << c.what;
            EXPECT_FALSE(receipt.serial) << c.what;
            // Comparing the whole state, not just the serial, catches a refusal that leaves some
            // partial record behind.
            EXPECT_EQ(scripted.ledger.state(), before) << c.what;
            EXPECT_EQ(scripted.trail->count("qualification"), 0) << c.what;
        } else {
            // Must stop the test on failure, because the next line dereferences the serial.
            ASSERT_TRUE(receipt.is_qualified()) << c.what;
            EXPECT_EQ(receipt.serial->digest, AcousticSerial::digest_of(evidence));
            EXPECT_EQ(scripted.trail->count("qualification"), 1);
        }
    }
}

TEST(Qualify, SealedOccurrenceKeepsItsSealButTakesTheNewSerial)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    EXPECT_TRUE(ledger.has_no_capture_facts());
    auto const o = occ(0, 16'000);
    make_sealable(scripted, o);
    EXPECT_FALSE(ledger.has_no_capture_facts());
    EXPECT_EQ(ledger.state().unsealed, std::set { o });
    ASSERT_TRUE(ledger.seal(o));
    EXPECT_TRUE(ledger.state().unsealed.empty());

    auto evidence = evidence_for(o);
    // The new peak has to reach the serial: the digest is taken over this evidence, so a ledger
    // that kept an earlier serial would fail here. The occurrence must not go back to unsealed
    // either.
    evidence.peak_dbfs = -1.0;
    ASSERT_TRUE(ledger.qualify(evidence, calibration()).is_qualified());
    EXPECT_EQ(ledger.serial_of(o)->digest, AcousticSerial::digest_of(evidence));
    EXPECT_TRUE(ledger.state().unsealed.empty());
}

TEST(Qualify, OverlapQuery)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    // Against the query 100 to 200, the first range shares samples 100 to 149 and the second
    // shares the single sample 199. The third ends where the query starts and the fourth starts
    // where it ends, so neither overlaps, since range ends are exclusive. The last lies inside the
    // query but in epoch 2.
    for (auto const& o : { occ(50, 150), occ(199, 300), occ(0, 100), occ(200, 250), occ(120, 180, 2) })
        ASSERT_TRUE(ledger.qualify(evidence_for(o), calibration()).is_qualified());
    EXPECT_EQ(ledger.qualified_occurrences_overlapping(occ(100, 200)), (std::vector { occ(50, 150), occ(199, 300) }));
    // An empty query overlaps nothing, even though sample 100 lies inside the range 50 to 150.
    EXPECT_TRUE(ledger.qualified_occurrences_overlapping(occ(100, 100)).empty());
    EXPECT_EQ(ledger.qualified_occurrences().size(), 5u);
}

TEST(Frontiers, ScheduleObserveAndReturn)
{
    using enum ObservationProducer;
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const o = occ(0, 100);
    EXPECT_FALSE(ledger.schedule_observer(o, Whisper)); // no frontier
    ledger.schedule_frontier(o, { Apple });
    EXPECT_TRUE(ledger.schedule_observer(o, Whisper));
    EXPECT_FALSE(ledger.schedule_observer(o, Whisper)); // already scheduled: no record
    EXPECT_FALSE(ledger.note_frontier_return(o, CloudLive)); // not scheduled: recorded, ignored
    // Apple was scheduled, but Whisper is still open, so this return does not close the frontier.
    // A true result means that this return closed it, which the next one does.
    EXPECT_FALSE(ledger.note_frontier_return(o, Apple));
    EXPECT_TRUE(ledger.note_frontier_return(o, Whisper));
    EXPECT_FALSE(ledger.note_frontier_return(o, Whisper)); // already closed
    EXPECT_FALSE(ledger.schedule_observer(o, CloudLive)); // closed
    // The four returns are all recorded, whatever they answered: CloudLive, Apple and Whisper
    // twice. The three refused schedule_observer calls leave no entry, so one "observer" remains.
    EXPECT_EQ(scripted.trail->frontier_operations,
        (std::vector<std::string> { "schedule", "observer", "return", "return", "return", "return" }));
}

TEST(Frontiers, LateAppleLabelReopensOnlyAWhisperClosedFrontier)
{
    using enum ObservationProducer;
    // The setup receives a ledger in which the occurrence is already qualified, and leaves the
    // frontier in the state the row is about.
    struct Case {
        char const* what;
        std::function<void(AcousticLedger&, OccurrenceIdentity const&)> setup;
        ObservationProducer producer;
        std::string label;
        bool expected;
    };
    // Whisper is the sole scheduled producer here, so its return closes the frontier without Apple
    // ever having been asked.
    auto whisper_closed = [](AcousticLedger& ledger, OccurrenceIdentity const& o) {
        ledger.schedule_frontier(o, { Whisper });
        ledger.note_frontier_return(o, Whisper);
    };
    Case const cases[] = {
        { "reopens", whisper_closed, Apple, "dobry", true },
        { "cloud live", whisper_closed, CloudLive, "dobry", false },
        { "white space", whisper_closed, Apple, " \t", false },
        { "VAD closed early",
            [&](AcousticLedger& ledger, OccurrenceIdentity const& o) {
                // Qualifies the occurrence a second time, now with the VAD closing at sample 99 of
                // a range that ends at 100. One missing sample is enough to refuse the late label.
                auto evidence = evidence_for(o);
                evidence.vad_close_sample = o.sample_end - 1;
                ledger.qualify(evidence, calibration());
                whisper_closed(ledger, o);
            },
            Apple, "dobry", false },
        { "Apple already scheduled",
            [](AcousticLedger& ledger, OccurrenceIdentity const& o) {
                // This frontier is closed as well, but Apple has already given its answer, so a
                // further Apple label is not a late one.
                ledger.schedule_frontier(o, { Whisper, Apple });
                ledger.note_frontier_return(o, Whisper);
                ledger.note_frontier_return(o, Apple);
            },
            Apple, "dobry", false },
        { "frontier open", [](AcousticLedger& ledger, OccurrenceIdentity const& o) { ledger.schedule_frontier(o, { Whisper }); }, Apple, "dobry", false },
    };
    for (auto const& c : cases) {
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        auto const o = occ(0, 100);
        ledger.qualify(evidence_for(o), calibration());
        c.setup(ledger, o);
        // Taken after the setup, so the comparison below sees just the effect of the late label.
        auto const before = ledger.state();
        EXPECT_EQ(ledger.schedule_late_apple_label({ c.producer, 1, 0, o }, c.label), c.expected) << c.what;
        // Reopening asks for Lexicon along with Apple, and does not ask Whisper again.
        if (c.expected)
            EXPECT_EQ(ledger.state().frontiers.at(o).open_producers(), (std::vector { Apple, Lexicon }));
        else
            EXPECT_EQ(ledger.state(), before) << c.what;
    }
}

// While the ledger holds no capture facts, islands of epoch 2 are accepted. The word committed in
// epoch 1 then fixes the capture, so the same islands are refused on the second try, and islands
// of epoch 1 replace the stored ones.
TEST(Queries, SpeechIslandsOfAnotherCaptureAreRefused)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    energy::SpeechIslandEvidence islands;
    islands.capture_id = take;
    islands.capture_epoch = 2;
    EXPECT_TRUE(ledger.record_speech_islands(islands)); // empty ledger
    ScriptedWordAdmission::commit_label(ledger, apple(occ(0, 100, 1)), "raz");
    EXPECT_FALSE(ledger.record_speech_islands(islands));
    islands.capture_epoch = 1;
    EXPECT_TRUE(ledger.record_speech_islands(islands));
    EXPECT_EQ(ledger.state().speech_islands->capture_epoch, 1u);
}

} // namespace
} // namespace palavo::ledger
