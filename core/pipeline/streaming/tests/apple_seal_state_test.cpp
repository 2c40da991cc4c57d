// The Apple seal state: the label admission gate, phrase closing, unadmitted
// words, the direct path and slicing along closed Silero utterances.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/formatter_lane.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/speech_progress.h>
#include <palavo/audio/wav.h>
#include <palavo/base/text.h>
#include <palavo/testing/testing.h>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "seal_rig.h"

namespace palavo::streaming {
namespace {

namespace ev = pipeline::events;
namespace fs = std::filesystem;
using ledger::MutationReceipt;
using ledger::ObservationProducer;
using P = ObservationProducer;

// Exercises AppleSealState from a first label to the terminal pass over a finished capture. The
// rigs build PCM, a Silero ingress and a ledger and hand them to the state through observe(); a
// test that replaces one of them must observe again. The usual path qualifies a range, schedules
// the producers its frontier waits for, admits labels or decodes, and then reads events from the
// sink and text or seals from the ledger under its lock. A label commits on a qualified range, and
// the seal follows once the scheduled producers have returned. Other lanes are reached through
// callbacks in `lanes`, which tests replace to steer or record the calls.
constexpr std::uint32_t rate = 16000;
constexpr std::string_view session = "take";

using test::of_kind;
// Matches the code exactly and stops at the first hit, so it proves presence and not number. Tests
// that need a count take the size of of_kind<ev::Warning> instead.
bool has_warning(std::vector<EngineEvent> const& events, std::string_view code)
{
    for (auto const& w : of_kind<ev::Warning>(events))
        if (w.code == code)
            return true;
    return false;
}

// A capture of loud PCM (or digital zero), a measured Silero ingress whose
// speech runs over the whole capture, and a seal state over a scripted ledger.
struct Rig : test::SealRig {
    test::EventSink sink;
    // The terminal archive, once the capture has one.
    std::optional<OwnedTerminalPcm> owned;

    // The one speech entry starts at 0 and has no end, so Silero speech is open over the whole
    // capture even when `silent` makes the PCM digital zero. The length stays 10 * 16000 samples
    // whatever `sample_rate` says, which lets a test pass 0 for an unknown rate.
    explicit Rig(bool silent = false, std::uint32_t sample_rate = rate, bool calibrated = true)
        : SealRig(10 * rate, silent, { { 0, std::nullopt } }, sample_rate, calibrated ? std::optional(test::rig_calibration()) : std::nullopt)
    {
        observe();
    }
    // Builds a new context each time, so it has to run again after a test has replaced the PCM or
    // the ingress or loaded the archive. The context carries a pointer into `owned`: it is null
    // until an archive is loaded, and `owned` must stay in place after that.
    void observe()
    {
        auto context = lane_context();
        context.owned_pcm = owned ? &*owned : nullptr;
        state->observe(context);
    }
    // Qualifies `range`, its frontier waiting for `frontier`, and commits `label` on `pins` by `producer`.
    OccurrenceIdentity committed_on_pins(TailSampleRange const& range, std::string_view label, std::vector<ledger::WordPin> const& pins,
        std::set<P> const& frontier = { P::Apple }, P producer = P::Apple, std::uint64_t request = 1)
    {
        // Writes to the ledger directly, so the commit leaves no event in the sink. The producers
        // are scheduled but no return is noted, which keeps the occurrence committed yet unsealed,
        // and its text can still be changed by what a test does next.
        OccurrenceIdentity const occurrence(range);
        EXPECT_TRUE(state->qualify_owned_occurrence(range));
        with([&](AcousticLedger& l) {
            l.schedule_frontier(occurrence, frontier);
            l.admit_pinned_label(ObservationIdentity { producer, request, 0, occurrence }, label, pins);
        });
        return occurrence;
    }
};

TEST(AppleSealGate, RefusesWhatIsNotOfThisCapture)
{
    Rig rig;
    ASSERT_TRUE(rig.state->qualify_owned_occurrence(rig.range(0, rate)));
    // Names the very samples that were just qualified but passes 2 as the third argument of
    // range(), so the refusal can only come from the identity of the capture and not from its
    // audio. No mutation may reach the sink.
    auto receipt = rig.state->admit_ledger_label(rig.sink.sender, LabelAdmission { rig.range(0, rate, 2), 1, 0, P::Apple, "hello", QualificationMode::Unqualified });
    EXPECT_FALSE(receipt);
    EXPECT_TRUE(of_kind<ev::LedgerMutation>(rig.sink.drain()).empty());
}

TEST(AppleSealGate, UnknownSampleRateLeavesTheLedgerRateUnsetAndConvertsWithRateOne)
{
    Rig rig(false, 0);
    EXPECT_FALSE(rig.with([](AcousticLedger& l) { return l.state().sample_rate; }).has_value());
    // With rate one, seconds become sample numbers directly and are rounded to the nearest: 2.4
    // gives 2 and 3.6 gives 4, where cutting off would give 3.
    std::vector<TranscriptSegment> segments { { "a", 2.4f, 3.6f, std::nullopt } };
    auto placed = rig.state->apple_segments_on_pcm_clock(segments);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].range.sample_start, 2u);
    EXPECT_EQ(placed[0].range.sample_end, 4u);

    Rig known;
    EXPECT_EQ(known.with([](AcousticLedger& l) { return l.state().sample_rate; }), std::optional<std::uint32_t>(rate));
}

TEST(AppleSealGate, DigitalSilenceIsMeasuredAtMinusInfinityAndRefused)
{
    // Silero reports speech over this capture too, so the refusal must come from the measured
    // level of the PCM. The uncalibrated rig below has loud PCM and speech and still fails, which
    // shows that all three are needed.
    Rig rig(true);
    EXPECT_FALSE(rig.state->qualify_owned_occurrence(rig.range(0, rate)));
    EXPECT_FALSE(rig.with([&](AcousticLedger& l) { return l.is_qualified(OccurrenceIdentity(rig.range(0, rate))); }));
    // Without a calibration nothing qualifies at all.
    Rig uncalibrated(false, rate, false);
    EXPECT_FALSE(uncalibrated.state->qualify_owned_occurrence(uncalibrated.range(0, rate)));
    // Loud PCM with measured speech does.
    Rig loud;
    EXPECT_TRUE(loud.state->qualify_owned_occurrence(loud.range(0, rate)));
}

TEST(AppleSealGate, FrontiersFollowTheProducersOfTheSession)
{
    struct Case {
        std::string name;
        P producer;
        QualificationMode mode;
        bool cloud;
        bool existing;
        std::set<P> scheduled;
    };
    // The expected set depends on mode and session: Qualify gives Apple and Lexicon, plus
    // CloudLive while a cloud session is active. SoleProducer schedules Whisper alone even though
    // the cloud is active, so such a label never waits for another lane.
    std::vector<Case> const cases {
        { "apple with a cloud session", P::Apple, QualificationMode::Qualify, true, false, { P::Apple, P::Lexicon, P::CloudLive } },
        { "sole-producer whisper", P::Whisper, QualificationMode::SoleProducer, true, false, { P::Whisper } },
        { "lexicon on an existing frontier", P::Lexicon, QualificationMode::Qualify, true, true, { P::Apple, P::Lexicon, P::CloudLive } },
        { "apple alone", P::Apple, QualificationMode::Qualify, false, false, { P::Apple, P::Lexicon } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        bool cloud = false;
        // The callback reads the flag by reference. It is false while an existing frontier is set
        // up and takes the case's value just before the label is admitted.
        rig.state->lanes.cloud_session_active = [&] { return cloud; };
        auto const range = rig.range(rate, 2 * rate);
        OccurrenceIdentity const occurrence(range);
        // The frontier is scheduled beforehand with Apple and Lexicon only, so the CloudLive
        // expected in that case must be added by the lexicon label's own admission.
        if (c.existing) {
            ASSERT_TRUE(rig.state->qualify_owned_occurrence(range));
            rig.with([&](AcousticLedger& l) { l.schedule_frontier(occurrence, { P::Apple, P::Lexicon }); });
        }
        cloud = c.cloud;
        auto receipt = rig.state->admit_ledger_label(rig.sink.sender, LabelAdmission { range, 1, 0, c.producer, "hello there", c.mode });
        ASSERT_TRUE(receipt);
        auto const scheduled = rig.with([&](AcousticLedger& l) { return l.state().frontiers.at(occurrence).scheduled; });
        EXPECT_EQ(scheduled, c.scheduled);
    }
}

TEST(AppleSealGate, AClosingFrontierSendsTheMutationThenTheSeal)
{
    Rig rig;
    auto const range = rig.range(rate, 2 * rate);
    // Apple's label commits, but its frontier also waits for Lexicon, so a mutation appears
    // without a seal. The lexicon label that follows is the last return and closes it.
    ASSERT_TRUE(rig.state->admit_ledger_label(rig.sink.sender, LabelAdmission { range, 7, 0, P::Apple, "hello there", QualificationMode::Qualify }));
    auto first = rig.sink.drain();
    EXPECT_EQ(of_kind<ev::LedgerMutation>(first).size(), 1u);
    EXPECT_TRUE(of_kind<ev::LedgerSeal>(first).empty());
    int const receipts = rig.parts.trail->count("slot_receipt");

    ASSERT_TRUE(rig.state->admit_ledger_label(rig.sink.sender, LabelAdmission { range, 7, 0, P::Lexicon, "hello there", QualificationMode::Qualify }));
    auto second = rig.sink.drain();
    ASSERT_GE(second.size(), 2u);
    // Starting at second.size() marks both as not found. The loop keeps the first mutation and the
    // last seal, so the comparison shows that a reader of the sink gets the label before the seal.
    std::size_t mutation = second.size();
    std::size_t seal = second.size();
    for (std::size_t i = 0; i < second.size(); ++i) {
        if (second[i].get_if<ev::LedgerMutation>() && mutation == second.size())
            mutation = i;
        if (second[i].get_if<ev::LedgerSeal>())
            seal = i;
    }
    ASSERT_LT(mutation, second.size());
    ASSERT_LT(seal, second.size());
    EXPECT_LT(mutation, seal);
    EXPECT_EQ(rig.parts.trail->count("slot_receipt"), receipts + 1);
    EXPECT_TRUE(rig.with([&](AcousticLedger& l) { return l.is_sealed(OccurrenceIdentity(range)); }));
}

// ---- Phrase closing (whole phrases) ----

TEST(AppleSealPhrases, OverlapWithTheCursorIsToleratedFor2Milliseconds)
{
    struct Case {
        float second_start;
        bool overlap;
    };
    // The first phrase leaves the cursor at 1.0 s. A start at 0.999 is 1 ms early and passes; one
    // at 0.997 is 3 ms early, beyond the 2 ms tolerance, so the segment "again" is dropped with a
    // warning and only "now" is left in the label.
    for (auto const& c : { Case { 0.999f, false }, Case { 0.997f, true } }) {
        SCOPED_TRACE(c.second_start);
        Rig rig;
        std::vector<TranscriptSegment> const first { { "hello", 0.5f, 1.0f, std::nullopt } };
        rig.state->close_apple_phrase(rig.sink.sender, 1, "hello", first, false, 1.0f);
        rig.sink.drain();
        std::vector<TranscriptSegment> const second { { "again", c.second_start, 1.5f, std::nullopt }, { "now", 1.5f, 2.0f, std::nullopt } };
        rig.state->close_apple_phrase(rig.sink.sender, 2, "again now", second, false, 2.0f);
        auto events = rig.sink.drain();
        EXPECT_EQ(has_warning(events, "apple_final_window_overlap_normalized"), c.overlap);
        auto const& pending = rig.state->pending_seals();
        ASSERT_TRUE(pending.contains(2));
        EXPECT_EQ(pending.at(2).apple_label, c.overlap ? "now" : "again now");
    }
}

TEST(AppleSealPhrases, ASegmentLessFinalBindsToASynthesizedWindowAfterTheCursor)
{
    auto& logs = test::captured_log();
    Rig rig;
    std::vector<TranscriptSegment> const first { { "hello", 0.5f, 1.0f, std::nullopt } };
    rig.state->close_apple_phrase(rig.sink.sender, 1, "hello", first, false, 1.0f);
    rig.state->close_apple_phrase(rig.sink.sender, 2, "more words", {}, false, 3.0f);
    auto const& pending = rig.state->pending_seals().at(2);
    // The made-up window opens 2 ms after the cursor: 1.002 * 16000 = 16032. It ends at the 3.0 s
    // passed to the call, which is 48000. Starting at the cursor itself would put it against the
    // phrase that was just closed.
    EXPECT_EQ(pending.occurrence.sample_start, static_cast<std::uint64_t>(std::round(1.002 * rate)));
    EXPECT_EQ(pending.occurrence.sample_end, 3u * rate);
    EXPECT_TRUE(logs.mentions("apple_lifecycle: segment-less final bound to synthesized window"));
}

TEST(AppleSealPhrases, WordsRefusedAsSealedReplayCountAsReplay)
{
    Rig rig;
    // The two segments together span 1.0 to 2.0 s, the same 16000..32000 as `range`, so the phrase
    // lands on the occurrence that is sealed below before it is closed.
    std::vector<TranscriptSegment> const segments { { "one", 1.0f, 1.5f, std::nullopt }, { "two", 1.5f, 2.0f, std::nullopt } };
    auto const range = rig.range(rate, 2 * rate);
    // The phrase's occurrence was qualified and sealed with this text already.
    ASSERT_TRUE(rig.state->qualify_owned_occurrence(range));
    rig.state->admit_ledger_label(rig.sink.sender, LabelAdmission { range, 90, 0, P::Apple, "one two", QualificationMode::Unqualified });
    rig.state->admit_ledger_label(rig.sink.sender, LabelAdmission { range, 90, 0, P::Lexicon, "one two", QualificationMode::Unqualified });
    ASSERT_TRUE(rig.with([&](AcousticLedger& l) { return l.is_sealed(OccurrenceIdentity(range)); }));
    rig.sink.drain();

    rig.state->close_apple_phrase(rig.sink.sender, 1, "one two", segments, false, 2.0f);
    auto events = rig.sink.drain();
    bool refused = false;
    for (auto const& m : of_kind<ev::LedgerMutation>(events))
        if (auto const* r = std::get_if<MutationReceipt::Refuse>(&m.receipt.value))
            refused = refused || r->reason.code == ledger::RefuseReasonCode::SealedReplay;
    ASSERT_TRUE(refused);
    // Outcomes are counted per word and not per phrase, hence 2 for "one two".
    EXPECT_EQ(rig.state->closed_phrases().at(1).describe_outcomes(), "replay=2");
}

TEST(AppleSealPhrases, OnlySixtyFourUntimedPhrasesAreRetained)
{
    Rig rig;
    // With slicing on, a phrase without timings cannot be placed on the audio and is retained
    // instead. The 65th close exceeds the bound by one: the retained list stays at 64, while the
    // newest phrase keeps its words in untimed_words() and its record among the closed phrases.
    rig.state->silero_slicing = true;
    for (std::uint64_t id = 1; id <= 65; ++id)
        rig.state->close_apple_phrase(rig.sink.sender, id, "untimed words", {}, true, 5.0f);
    EXPECT_EQ(rig.state->retained_open_phrases().size(), 64u);
    EXPECT_TRUE(rig.state->untimed_words().contains(65));
    EXPECT_EQ(rig.state->closed_phrases().at(65).describe_outcomes(), "untimed=2");
    EXPECT_TRUE(rig.state->closed_phrases().at(65).untimed);
}

TEST(AppleSealPhrases, AnUnchangedPublicationIsSentOnce)
{
    Rig rig;
    rig.state->silero_slicing = true;
    rig.state->close_apple_phrase(rig.sink.sender, 1, "untimed", {}, true, 5.0f);
    // Closing the phrase has already published its word, so this drain removes that event. The two
    // calls that follow find nothing changed and must send nothing.
    rig.sink.drain();
    rig.state->publish_unadmitted_words(rig.sink.sender);
    rig.state->publish_unadmitted_words(rig.sink.sender);
    EXPECT_TRUE(of_kind<ev::UnadmittedWords>(rig.sink.drain()).empty());
    // An open partial changes the set of unadmitted words, so the first of the next two calls
    // publishes and the second is held back as a repeat.
    rig.state->note_open_partial("open words", {});
    rig.state->publish_unadmitted_words(rig.sink.sender);
    rig.state->publish_unadmitted_words(rig.sink.sender);
    auto published = of_kind<ev::UnadmittedWords>(rig.sink.drain());
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].words.size(), 3u); // the untimed word and the two open ones
    EXPECT_EQ(published[0].closed_phrases.size(), 1u);
}

TEST(AppleSealPhrases, ASealedPhraseIsAnnouncedAsARawFinal)
{
    Rig rig;
    auto const range = rig.range(rate, 2 * rate);
    ASSERT_TRUE(rig.state->qualify_owned_occurrence(range));
    std::vector<TranscriptSegment> const segments { { "hello", 1.0f, 1.5f, std::nullopt }, { "there", 1.5f, 2.0f, std::nullopt } };
    // The phrase seals inside this call: its final is already in the sink and its pending entry is
    // gone. Segment times of 1.0 and 2.0 s appear in the final as 1000 and 2000 ms, and the
    // unformatted label fills both text fields.
    rig.state->close_apple_phrase(rig.sink.sender, 1, "hello there", segments, false, 2.0f);
    auto finals = of_kind<ev::UtteranceFinal>(rig.sink.drain());
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].utterance_id, 1u);
    EXPECT_EQ(finals[0].timings_ms[0], 1000u);
    EXPECT_EQ(finals[0].timings_ms[1], 2000u);
    EXPECT_EQ(finals[0].text, "hello there");
    EXPECT_EQ(finals[0].raw_text, "hello there");
    EXPECT_EQ(finals[0].segments, segments);
    EXPECT_EQ(rig.state->sealed_phrase_count(), 1u);
    EXPECT_TRUE(rig.state->pending_seals().empty());
}

// ---- The direct path ----

TEST(AppleSealDirect, PublishesPartialsAndTheOpenPartialAsFinalOnce)
{
    Rig rig;
    rig.state->seal_ledger_enabled = false;
    // Without the guard nothing is published.
    ObservationIdentity identity { P::Apple, 1, 1, OccurrenceIdentity(std::string(session), 1, 0, rate) };
    EXPECT_FALSE(rig.state->publish_direct_transcript(rig.sink.sender, identity, "hi", false));
    rig.state->direct_end_guard().emplace(1, std::string(session), rig.sink.sender);
    EXPECT_TRUE(rig.state->publish_direct_transcript(rig.sink.sender, identity, "hi", false));
    // A range beyond the capture head is not.
    identity.occurrence.sample_end = 11 * rate;
    EXPECT_FALSE(rig.state->publish_direct_transcript(rig.sink.sender, identity, "hi", false));
    rig.state->note_open_partial("hello world", std::vector<TranscriptSegment> { { "hello world", 0.0f, 1.0f, std::nullopt } });
    rig.state->seal_open_partial(rig.sink.sender, 1.0f);
    auto events = of_kind<ev::DirectTranscript>(rig.sink.drain());
    // Two events remain from the calls so far: the one accepted partial and the final made from
    // the open partial. The refused calls left nothing behind.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "hello world");
    EXPECT_EQ(events[1].mode, 1);
    EXPECT_EQ(events[1].identity.occurrence.sample_end, rate);
    EXPECT_TRUE(rig.state->stream_final_received);
    // A quiet range is withheld and counted.
    rig.state->lanes.direct_range_measured_quiet = [](OccurrenceIdentity const&) { return true; };
    identity.occurrence = OccurrenceIdentity(std::string(session), 1, rate, 2 * rate);
    EXPECT_FALSE(rig.state->publish_direct_transcript(rig.sink.sender, identity, "x", true));
    EXPECT_EQ(rig.state->direct_suppressed_count(), 1u);
}

// ---- Slicing along closed Silero utterances ----

struct SlicedRig : Rig {
    SlicedRig()
    {
        state->silero_slicing = true;
    }
    // Opens and closes in one step, since slicing works along closed utterances. Ids rise in the
    // order of these calls, starting at 1.
    void utterance(std::uint64_t start, std::uint64_t end)
    {
        ingress.utterances().open_new(range(start, end), start);
        ingress.utterances().close_open(end);
    }
};

TEST(AppleSealSlicing, AClosedUtteranceBecomesASealedOccurrenceAndRepeatsDoNothing)
{
    SlicedRig rig;
    rig.utterance(rate, 3 * rate);
    // Both words lie between 1.2 and 2.2 s, inside the utterance of 1 to 3 s. The occurrence takes
    // the utterance's full range and not the narrower span of the words, as the lookup by
    // range(rate, 3 * rate) below shows.
    std::vector<TranscriptSegment> const segments { { "hello", 1.2f, 1.6f, std::nullopt }, { "there", 1.7f, 2.2f, std::nullopt } };
    EXPECT_TRUE(rig.state->seal_utterance_final(rig.sink.sender, "hello there", segments, 3.0f));
    auto events = rig.sink.drain();
    auto finals = of_kind<ev::UtteranceFinal>(events);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].text, "hello there");
    EXPECT_EQ(of_kind<ev::LedgerSeal>(events).size(), 1u);
    EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(OccurrenceIdentity(rig.range(rate, 3 * rate))); }),
        std::optional<std::string>("hello there"));

    // The same text and segments come again with no new utterance, and not even a warning may
    // follow. This guard is what lets a caller repeat a final without doubling its text.
    rig.state->seal_utterance_final(rig.sink.sender, "hello there", segments, 3.0f);
    EXPECT_TRUE(rig.sink.drain().empty());
}

TEST(AppleSealSlicing, OfTwoIdenticalUtterancesTheHigherIdIsRefused)
{
    SlicedRig rig;
    // With a cloud session even the wordless second utterance is looked at.
    rig.state->lanes.cloud_session_active = [] { return true; };
    rig.utterance(rate, 3 * rate);
    // The same range again: once the first utterance owns 16000..48000, nothing exclusive is left
    // for the second, which is refused under its id 2. The single word belongs to the first.
    rig.utterance(rate, 3 * rate);
    std::vector<TranscriptSegment> const segments { { "hello", 1.2f, 1.6f, std::nullopt } };
    rig.state->seal_utterance_final(rig.sink.sender, "hello", segments, 3.0f);
    auto events = rig.sink.drain();
    std::vector<std::string> refused;
    for (auto const& w : of_kind<ev::Warning>(events))
        if (w.code == "silero_occurrence_overlap_refused")
            refused.push_back(w.message);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], fmt::format("utterance=2 range=[{}..{}] has no exclusive PCM after overlap", rate, 3 * rate));
    EXPECT_TRUE(has_warning(events, "apple_words_retained"));
    // The retention report is a JSON object with exactly these keys.
    for (auto const& w : of_kind<ev::Warning>(events)) {
        if (w.code != "apple_words_retained")
            continue;
        // parse() throws on text that is not valid JSON, so a malformed report fails the test
        // here. Comparing the whole key set also catches a key that was added, not just a missing
        // one.
        auto const report = nlohmann::json::parse(w.message);
        std::set<std::string> keys;
        for (auto const& [key, value] : report.items())
            keys.insert(key);
        EXPECT_EQ(keys, (std::set<std::string> { "exit", "utterance_id", "words", "admitted_into", "dropped_by_slot_rules", "unmatched", "kept_unanchored" }));
        EXPECT_EQ(report["exit"], "overlap_refused");
        EXPECT_EQ(report["utterance_id"], 2);
        EXPECT_TRUE(report["admitted_into"].is_array());
    }
}

TEST(AppleSealSlicing, UnmatchedWordsAreReportedOncePerRange)
{
    SlicedRig rig;
    rig.utterance(rate, 2 * rate);
    // The word at 5.0 to 5.5 s meets neither the utterance at 1 to 2 s nor the later one at 7 to 8
    // s, so it is unmatched in both passes. The second pass must stay silent, because the same
    // range has already been reported.
    std::vector<TranscriptSegment> const outside { { "stray", 5.0f, 5.5f, std::nullopt } };
    rig.state->seal_utterance_final(rig.sink.sender, "stray", outside, 6.0f);
    auto first = rig.sink.drain();
    rig.utterance(7 * rate, 8 * rate); // a new utterance lets the same segments through the repeat guard
    rig.state->seal_utterance_final(rig.sink.sender, "stray", outside, 8.0f);
    auto second = rig.sink.drain();
    EXPECT_TRUE(has_warning(first, "no_time_overlap"));
    EXPECT_FALSE(has_warning(second, "no_time_overlap"));
    EXPECT_EQ(rig.state->unmatched_report_count(), 1u);
    EXPECT_EQ(rig.state->unmatched_apple_words().size(), 1u);
}

TEST(AppleSealSlicing, SileroEvidenceOfAnotherCaptureLeavesTheLedgerUntouched)
{
    SlicedRig rig;
    // The times match the rig's own capture and hold the word at 1.2 to 1.6 s. Only the session
    // name differs, so a check of times alone would admit the word.
    rig.ingress.utterances().open_new(TailSampleRange { "other", 1, rate, 2 * rate }, rate);
    rig.ingress.utterances().close_open(2 * rate);
    std::vector<TranscriptSegment> const segments { { "hello", 1.2f, 1.6f, std::nullopt } };
    rig.state->seal_utterance_final(rig.sink.sender, "hello", segments, 3.0f);
    auto events = rig.sink.drain();
    EXPECT_TRUE(has_warning(events, "live_refinement_invalid_identity"));
    EXPECT_TRUE(of_kind<ev::LedgerMutation>(events).empty());
    EXPECT_TRUE(rig.with([](AcousticLedger& l) { return l.qualified_occurrences().empty(); }));
}

// ---- Overlap pins and word trials ----

// Loud speech for the first two seconds, digital zero after; Silero measured
// speech only there; the capture energy's hops say the same.
struct QuietTailRig : Rig {
    QuietTailRig()
        : Rig(true)
    {
        // The base rig starts out silent. A new buffer gets a sine in its first 32000 samples and
        // zeros after that, and is then moved over the base's PCM.
        LiveAudioBuffer fresh(60 * rate);
        std::vector<float> samples(10 * rate, 0.0f);
        for (std::size_t i = 0; i < 2 * rate; ++i)
            samples[i] = 0.3f * static_cast<float>(std::sin(double(i) * 0.05));
        fresh.push(samples);
        pcm = std::move(fresh);
        // Ends the speech that has been open since 0, so that Silero, the PCM and the energy hops
        // agree on the border at 32000. The hops are 160 samples long, and the one starting at
        // 32000 already counts as silent.
        ingress.speech_set().close(2 * rate);
        for (std::uint64_t at = 0; at < 10 * rate; at += rate / 100)
            state->capture_energy().record_hop(at, at + rate / 100, 0, at >= 2 * rate, at < 2 * rate ? 0.2f : 0.0f);
        // The base constructor observed the old PCM and the open speech; without this second call
        // the state would go on from that context.
        observe();
    }
};

TEST(AppleSealPins, APinOverDigitalSilenceIsRefusedWithoutAVoicedHop)
{
    QuietTailRig rig;
    // Window and pins lie between 4 and 6 s, wholly in the digital zero. The owner list passed
    // below is empty, so no committed occurrence takes part in the decision.
    DecodeWindow const window { 42, 4 * rate, 6 * rate };
    std::vector<TimedTailSegment> pins {
        { "  ", rig.range(4 * rate, 5 * rate), stt::TailSegmentGrain::Word, std::nullopt },
        { "ghost", rig.range(5 * rate, 5 * rate + rate / 2), stt::TailSegmentGrain::Word, std::nullopt },
    };
    auto routes = rig.state->route_overlap_pins(rig.sink.sender, window, {}, pins, P::Whisper);
    EXPECT_TRUE(routes.empty());
    auto events = rig.sink.drain();
    auto warnings = of_kind<ev::Warning>(events);
    ASSERT_EQ(warnings.size(), 1u); // the blank pin gives nothing
    EXPECT_EQ(warnings[0].code, "overlap_pin_refused");
    EXPECT_EQ(warnings[0].message, fmt::format("segment {}..{} occurrence [] ledger=no_voiced_hop_in_pin", 4 * rate, 6 * rate));
    auto mutations = of_kind<ev::LedgerMutation>(events);
    ASSERT_EQ(mutations.size(), 1u);
    auto const* refuse = std::get_if<MutationReceipt::Refuse>(&mutations[0].receipt.value);
    ASSERT_NE(refuse, nullptr);
    EXPECT_EQ(refuse->reason.code, ledger::RefuseReasonCode::NoVoicedHopInPin);
    // The generation is built from the window's start, 64000 + 1000 + 1 = 65001, and not from the
    // refused pin's own start at 80000. The request is the window's 42, which ties the refusal to
    // its decode.
    EXPECT_EQ(mutations[0].identity.generation, 4u * rate + 1000 + 1);
    EXPECT_EQ(mutations[0].identity.request, 42u);
    EXPECT_EQ(rig.state->no_voiced_hop_count(), 1u);
}

TEST(AppleSealPins, APhraseGrainedReplayedPinNeverJoinsAnOwner)
{
    for (auto grain : { stt::TailSegmentGrain::Phrase, stt::TailSegmentGrain::Word }) {
        SCOPED_TRACE(stt::as_str(grain));
        Rig rig;
        auto const range = rig.range(rate, 2 * rate);
        auto const occurrence = rig.committed_on_pins(range, "hello", { ledger::WordPin(rate, 2 * rate, "hello") });
        auto const owners = rig.state->word_owners_overlapping(rate, 2 * rate);
        ASSERT_EQ(owners.size(), 1u);
        // The pin lies outside the decode window, on the committed word: a replayed range.
        std::vector<TimedTailSegment> const pins { { "hello", range, grain, std::nullopt } };
        auto routes = rig.state->route_overlap_pins(rig.sink.sender, DecodeWindow { 3, 4 * rate, 5 * rate }, owners, pins, P::Whisper);
        // The owner gets a route in both cases; a refusal shows as a route with no pins and not as
        // a missing route. Code that reads the routes must accept an empty pin list.
        ASSERT_EQ(routes.size(), 1u);
        EXPECT_EQ(routes[0].pins.size(), grain == stt::TailSegmentGrain::Word ? 1u : 0u);
        // A word-grained pin is routed exactly to the owner it overlaps; a phrase-grained one is refused as a replay.
        auto warnings = of_kind<ev::Warning>(rig.sink.drain());
        if (grain == stt::TailSegmentGrain::Word) {
            EXPECT_TRUE(warnings.empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, fmt::format("segment {}..{} occurrence [{}..{}] ledger=replayed_range_identity", 4 * rate, 5 * rate, rate, 2 * rate));
    }
}

TEST(AppleSealPins, ACommittedWordOverDigitalZeroIsRemoved)
{
    // "hello" covers 16000..32000, all of it loud. "ghost" covers 35200..44800, all of it in the
    // zeros. The occurrence spans both and qualifies because its first half holds measured speech,
    // so the removal has to be decided word by word.
    QuietTailRig rig;
    auto const occurrence = rig.committed_on_pins(rig.range(rate, 3 * rate), "hello ghost",
        { ledger::WordPin(rate, 2 * rate, "hello"), ledger::WordPin(2 * rate + rate / 5, 2 * rate + 4 * rate / 5, "ghost") });
    ASSERT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(occurrence); }), std::optional<std::string>("hello ghost"));
    rig.state->adjudicate_current_word_slots(rig.sink.sender, occurrence, 5);
    auto mutations = of_kind<ev::LedgerMutation>(rig.sink.drain());
    ASSERT_EQ(mutations.size(), 1u);
    EXPECT_EQ(mutations[0].text, "hello");
    // The removal is recorded under Whisper although no Whisper decode was admitted here, so the
    // producer of a mutation does not prove that a decode took place.
    EXPECT_EQ(mutations[0].identity.producer, P::Whisper);
    EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(occurrence); }), std::optional<std::string>("hello"));
}

TEST(AppleSealPins, BoundedTrialsAreConsideredAtMostOnceIn250Milliseconds)
{
    Rig rig;
    int considered = 0;
    rig.state->lanes.whisper_owner_active = [] { return true; };
    // Serves as the probe: the state asks for this only when it really considers a trial, and an
    // empty answer ends the matter without a decode.
    rig.state->lanes.earliest_inflight_window_start = [&]() -> std::optional<std::uint64_t> {
        ++considered;
        return std::nullopt;
    };
    // Time is passed in, so nothing sleeps, and one hour past the clock's epoch keeps the first
    // call well clear of a zero time stamp. The call at 249 ms is dropped and the one at 250 ms
    // passes; it comes 1 ms after the dropped call, so a dropped call does not restart the
    // interval.
    auto const t0 = std::chrono::steady_clock::time_point {} + std::chrono::hours(1);
    rig.state->schedule_bounded_word_trial(rig.sink.sender, t0);
    rig.state->schedule_bounded_word_trial(rig.sink.sender, t0 + std::chrono::milliseconds(249));
    EXPECT_EQ(considered, 1);
    rig.state->schedule_bounded_word_trial(rig.sink.sender, t0 + std::chrono::milliseconds(250));
    EXPECT_EQ(considered, 2);
}

TEST(AppleSealLexicon, RegisteredMergesJoinCommittedSlots)
{
    struct Case {
        std::string name;
        P producer;
        bool capture_ended;
        std::string text;
    };
    // The merge applies to words committed by Apple, during the capture and after it. Words typed
    // by a person are left alone, even where they spell a registered pair.
    std::vector<Case> const cases {
        { "apple words", P::Apple, false, "open a WebSocket now" },
        { "after the capture ended", P::Apple, true, "open a WebSocket now" },
        { "manual words", P::ManualHuman, false, "open a web socket now" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::vector<ledger::WordPin> pins;
        std::uint64_t at = rate;
        // Each word gets 3200 samples and the next starts 4000 after it, so the pins begin at
        // 16000, 20000, 24000, 28000 and 32000 with gaps of 800. They are separate slots, and
        // "web" and "socket" must be joined across two of them.
        for (auto word : { "open", "a", "web", "socket", "now" }) {
            pins.emplace_back(at, at + rate / 5, word);
            at += rate / 4;
        }
        auto const occurrence = rig.committed_on_pins(rig.range(rate, 3 * rate), "open a web socket now", pins, { c.producer }, c.producer);
        ASSERT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(occurrence); }), std::optional<std::string>("open a web socket now"));
        rig.state->capture_ended = c.capture_ended;
        rig.state->apply_lexicon_merges(rig.sink.sender, occurrence, 9);
        EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(occurrence); }), std::optional<std::string>(c.text));
        auto mutations = of_kind<ev::LedgerMutation>(rig.sink.drain());
        EXPECT_EQ(mutations.size(), c.text == "open a WebSocket now" ? 1u : 0u);
        if (!mutations.empty()) {
            EXPECT_EQ(mutations[0].identity.producer, P::Lexicon);
            EXPECT_EQ(mutations[0].text, c.text);
        }
    }
}

// One committed Apple word under an open, undecided trial whose support
// holds two decodes from other backends.
TEST(AppleSealLexicon, CorroboratedTermsRespellAWordWhileTheCaptureRuns)
{
    struct Case {
        std::string name;
        std::string word;
        bool capture_ended;
        std::vector<std::string> decodes;
        std::string text;
    };
    // The respelling needs two agreeing backends, a word without a comma and a running capture;
    // each later case takes one of these away and expects the word unchanged. Neither decode has
    // to spell the term correctly: "kubernetis" and "kubarnetes" together lead to "Kubernetes".
    std::vector<Case> const cases {
        { "two sources agree", "kubarnetes", false, { "kubernetis", "kubarnetes" }, "Kubernetes" },
        { "a comma in the window", "kubarnetes,", false, { "kubernetis", "kubarnetes" }, "kubarnetes," },
        { "after the capture ended", "kubarnetes", true, { "kubernetis", "kubarnetes" }, "kubarnetes" },
        { "one source only", "kubarnetes", false, { "kubernetis" }, "kubarnetes" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto const range = rig.range(rate, 2 * rate);
        OccurrenceIdentity const occurrence(range);
        ASSERT_TRUE(rig.state->qualify_owned_occurrence(range));
        ObservationIdentity const apple { P::Apple, 1, 0, occurrence };
        rig.with([&](AcousticLedger& l) {
            l.schedule_frontier(occurrence, { P::Apple });
            l.admit_pinned_label(apple, c.word, { ledger::WordPin(rate, 2 * rate, c.word) });
            auto slots = l.slots_of(occurrence);
            // Inside a lambda an ASSERT leaves the lambda and not the test. It protects the use of
            // slots[0] a few lines below.
            ASSERT_EQ(slots.size(), 1u);
            auto& components = ledger::testing::ScriptedWordAdmission::mutable_state(l).word_adjudication.components;
            // Whatever the ledger built on its own is thrown away, so the component below, with
            // its open trial, is the only one that the merge can consult.
            components.clear();
            ledger::WordAdjudication component;
            component.occurrence = occurrence;
            // Taken from the slot that was just committed, so the trial refers to the word as it
            // stands in the ledger; a target made up by hand might match no slot.
            component.targets = { ledger::SlotTarget::from(slots[0]) };
            component.unresolved = true;
            component.open_trial = ledger::WordTrial { 1, occurrence, component.targets, { occurrence }, 0, false };
            std::uint64_t request = 2;
            for (auto const& text : c.decodes) {
                ledger::WordHypothesis h;
                h.observation = ObservationIdentity { P::Whisper, request, 0, occurrence };
                // The increment comes after the request was used in the observation above, so the
                // decodes get requests 2 and 3 and the backends "backend2" and "backend3". The
                // distinct names are what makes them two sources.
                h.backend = fmt::format("backend{}:whisper", request++);
                h.surface = text;
                h.complete = true;
                h.decode = ledger::SampleWindow { rate, 2 * rate };
                component.decodes.push_back(std::move(h));
            }
            components.push_back(std::move(component));
        });
        rig.state->capture_ended = c.capture_ended;
        rig.state->apply_lexicon_merges(rig.sink.sender, occurrence, 9);
        EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(occurrence); }), std::optional<std::string>(c.text));
    }
}

TEST(AppleSealPins, PinTextTokensAndExclusiveLabels)
{
    // Listed against their order in time: "world" is pin 0 at 30..40 and "hello" is pin 1 at
    // 10..20. The label must therefore sort by position to read "hello world".
    std::vector<RoutedPin> const pins {
        { TailSampleRange { "take", 1, 30, 40 }, "world", std::nullopt, 0 },
        { TailSampleRange { "take", 1, 10, 20 }, "hello", std::nullopt, 1 },
    };
    EXPECT_EQ(AppleSealState::exclusive_label(pins), "hello world");
    // Each token of the text yields the index of its pin, or nothing. "world" takes pin 0, "again"
    // has no pin, and "hello" takes pin 1.
    auto tokens = AppleSealState::pin_text_tokens("world again hello", pins);
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], std::optional<std::size_t>(0));
    EXPECT_EQ(tokens[1], std::nullopt);
    EXPECT_EQ(tokens[2], std::optional<std::size_t>(1));
    // Pins are consumed in list order. "hello" comes first in the text but pin 0 is "world", so it
    // gets nothing; "world" then takes pin 0, and the text ends before pin 1 is reached.
    EXPECT_EQ(AppleSealState::pin_text_tokens("hello world", pins), (std::vector<std::optional<std::size_t>> { std::nullopt, 0 }));
}

// ---- Terminal sealing and coverage ----

// Loud PCM; Silero measured the whole capture and heard no speech; the
// capture energy heard a voiced stretch from 0.5 s to 1.5 s.
struct SileroSilentRig : Rig {
    SileroSilentRig()
    {
        // Replaces the ingress with one whose detector hears nothing. The measured length set next
        // matters just as much: without it the silence would be unmeasured and not a finding.
        ingress = SileroIngress::with_chunker(std::string(session), 1, rate, MUST(vad::SpeechSession::with_detector(rate, std::make_unique<test::QuietDetector>())));
        ingress.set_measured_samples(10 * rate);
        // Hops of 160 samples carry a level of 0.2 from 8000 up to 24000 and zero elsewhere. This
        // is the stretch on which energy and Silero disagree.
        for (std::uint64_t at = 0; at < 10 * rate; at += rate / 100)
            state->capture_energy().record_hop(at, at + rate / 100, 0, false, at >= rate / 2 && at < 3 * rate / 2 ? 0.2f : 0.0f);
        observe();
    }
};

TEST(AppleSealTerminal, EnergyOnlySpeechInsideSilentVadWindowsReportsSileroNoSpeech)
{
    struct Case {
        std::string_view name;
        std::vector<WindowVadDecision> windows;
        bool apple_partial;
        bool silero_chosen;
    };
    // The voiced hops run from 8000 to 24000. Windows that meet at 16000 cover them together;
    // starting the second at 16001 leaves one sample undecided inside the stretch, which is enough
    // to keep the energy evidence. A speech decision or an Apple partial also stops Silero's
    // silence from winning.
    std::vector<Case> const cases {
        { "one silent window covers", { { 0, 3 * rate, false } }, false, true },
        { "two silent windows cover together", { { 0, rate, false }, { rate, 3 * rate, false } }, false, true },
        { "a hole between silent windows", { { 0, rate, false }, { rate + 1, 3 * rate, false } }, false, false },
        { "a speech window meets the energy", { { 0, 3 * rate, false }, { rate, 2 * rate, true } }, false, false },
        { "no window decided", {}, false, false },
        { "Apple said something", { { 0, 3 * rate, false } }, true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SileroSilentRig rig;
        auto const energy = rig.state->capture_energy().session_active_speech_ranges(std::string(session), 1, rate);
        ASSERT_FALSE(energy.ranges.empty());
        rig.state->window_vad_decisions = c.windows;
        if (c.apple_partial)
            rig.state->note_open_partial("hello", {});
        auto const evidence = rig.state->coverage_speech_evidence();
        // The evidence counts as Observed in every case. Empty ranges with this kind mean that
        // silence was measured, which differs from having no measurement.
        EXPECT_EQ(evidence.availability.kind(), energy::AcousticAvailability::Kind::Observed);
        EXPECT_EQ(evidence.ranges.empty(), c.silero_chosen);
        if (!c.silero_chosen) {
            EXPECT_EQ(evidence.producer, energy.producer);
        }
    }
}

TEST(AppleSealTerminal, UncoveredGapsLeaveOutEveryQualifiedOccurrence)
{
    Rig rig;
    ASSERT_TRUE(rig.state->qualify_owned_occurrence(rig.range(rate, 2 * rate)));
    ASSERT_TRUE(rig.state->qualify_owned_occurrence(rig.range(4 * rate, 5 * rate)));
    auto const evidence = rig.ingress.acoustic_speech_evidence();
    // Qualifying is enough to leave a range out; neither occurrence has a label. Out of 0..10 s
    // the ranges 1..2 and 4..5 s are removed, which leaves 1 + 2 + 5 = 8 s, and each piece is
    // longer than the 4000 sample minimum.
    auto gaps = rig.with([&](AcousticLedger& l) { return AppleSealState::uncovered_gap_ranges(l, session, 1, evidence, rate / 4); });
    EXPECT_EQ(gaps, (std::vector<TailSampleRange> { rig.range(0, rate), rig.range(2 * rate, 4 * rate), rig.range(5 * rate, 10 * rate) }));
    EXPECT_EQ(AppleSealState::sum_range_samples(gaps), 8u * rate);
}

// Builds a decode over `window` with request id 7 and the segment texts joined by single spaces.
// Callers should pass segments of one grain, because the evidence takes its grain from the first.
stt::TailProviderPayload full_pass(TailSampleRange window, std::vector<TimedTailSegment> segments,
    stt::TailEvidenceSource source = stt::TailEvidenceSource::Whisper)
{
    stt::TailProviderPayload payload;
    payload.identity = ledger::TailRequestIdentity { 7, std::move(window) };
    for (auto const& s : segments)
        payload.text += (payload.text.empty() ? "" : " ") + s.text;
    payload.evidence.source = source;
    // Read before the segments are moved on the next line. An empty list falls back to Phrase,
    // since front() on an empty vector is undefined.
    payload.evidence.segment_grain = segments.empty() ? stt::TailSegmentGrain::Phrase : segments.front().grain;
    payload.segments = std::move(segments);
    return payload;
}

TEST(AppleSealTerminal, GapSegmentsAreAdmittedOnlyWhollyInsideAMaterialGap)
{
    Rig rig;
    auto const gap = rig.range(2 * rate, 4 * rate);
    // The gap is 32000..64000. "hello" at 40000..48000 lies wholly inside it. "there" runs from
    // 56000 to 64001, one sample past the edge, and is turned away with a warning; it is not
    // trimmed to fit.
    auto const payload = full_pass(rig.range(0, 6 * rate),
        { { "hello", rig.range(2 * rate + rate / 2, 3 * rate), stt::TailSegmentGrain::Phrase, std::nullopt },
            { "there", rig.range(3 * rate + rate / 2, 4 * rate + 1), stt::TailSegmentGrain::Phrase, std::nullopt } });
    std::vector<TailSampleRange> const gaps { gap };
    rig.state->admit_full_pass_gap_segments(rig.sink.sender, payload, gaps, rate / 4);
    auto const events = rig.sink.drain();
    auto const warnings = of_kind<ev::Warning>(events);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code, "seal_coverage_full_pass_segment_straddles_gap");
    EXPECT_EQ(warnings[0].message, fmt::format("segment {}..{} crosses a committed/uncovered PCM boundary", 3 * rate + rate / 2, 4 * rate + 1));
    auto const qualified = rig.with([](AcousticLedger& l) { return l.qualified_occurrences(); });
    EXPECT_EQ(qualified, (std::vector<OccurrenceIdentity> { OccurrenceIdentity(rig.range(2 * rate + rate / 2, 3 * rate)) }));
    EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(qualified.at(0)); }), std::optional<std::string>("hello"));
    auto const mutations = of_kind<ev::LedgerMutation>(events);
    ASSERT_FALSE(mutations.empty());
    EXPECT_EQ(mutations[0].identity.producer, P::Whisper);
    // Request and generation follow the decode: 7 is the id full_pass gives its payload, so an
    // admitted gap word can be traced to the pass that heard it.
    EXPECT_EQ(mutations[0].identity.request, 7u);
    EXPECT_EQ(mutations[0].identity.generation, 0u);
}

TEST(AppleSealTerminal, GapEvidenceThatCannotBeTrustedAdmitsNothing)
{
    struct Case {
        std::string_view name;
        stt::TailEvidenceSource source;
        std::uint64_t segment_end; // past the window makes the payload invalid
        std::uint64_t gap_length;
        std::string_view warning;
    };
    std::vector<Case> const cases {
        { "Apple speech is no decoder", stt::TailEvidenceSource::AppleSpeech, 3 * rate, 2 * rate, "seal_coverage_untrusted_producer" },
        { "a segment past its window", stt::TailEvidenceSource::Whisper, 7 * rate, 2 * rate, "seal_coverage_untrusted_segment_clock" },
        { "a gap with no segment inside", stt::TailEvidenceSource::AppleDictation, 5 * rate, 2 * rate, "seal_coverage_full_pass_gap_unresolved" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto const payload = full_pass(rig.range(0, 6 * rate), { { "hello", rig.range(4 * rate + rate / 2, c.segment_end), stt::TailSegmentGrain::Phrase, std::nullopt } },
            c.source);
        // In the unresolved case the gap is 2 to 4 s while the segment lies at 4.5 to 5 s, so the
        // decode is accepted as evidence but has nothing to say about the gap. That too must be
        // reported and not passed over.
        std::vector<TailSampleRange> const gaps { rig.range(2 * rate, 2 * rate + c.gap_length) };
        rig.state->admit_full_pass_gap_segments(rig.sink.sender, payload, gaps, rate / 4);
        auto const events = rig.sink.drain();
        EXPECT_TRUE(has_warning(events, c.warning));
        EXPECT_TRUE(of_kind<ev::LedgerMutation>(events).empty());
        EXPECT_TRUE(rig.with([](AcousticLedger& l) { return l.qualified_occurrences().empty(); }));
    }
    // A gap shorter than the minimum is not material: nothing is offered or reported.
    Rig rig;
    // 2000 samples are below the 4000 minimum. The segment would fit the gap exactly, so only the
    // minimum length keeps it out.
    auto const payload = full_pass(rig.range(0, 6 * rate), { { "hi", rig.range(2 * rate, 2 * rate + rate / 8), stt::TailSegmentGrain::Phrase, std::nullopt } });
    std::vector<TailSampleRange> const gaps { rig.range(2 * rate, 2 * rate + rate / 8) };
    rig.state->admit_full_pass_gap_segments(rig.sink.sender, payload, gaps, rate / 4);
    EXPECT_TRUE(rig.sink.drain().empty());
}

TEST(AppleSealTerminal, AGapWordTheMeasurementRefusesIsADecisionNotAnOccurrence)
{
    Rig rig;
    // The callback answers with one entry per segment, in step with the payload: a reason refuses
    // that segment, an empty optional lets it through.
    rig.state->lanes.measure_whisper_window_speech = [](stt::TailProviderPayload const& p) {
        return std::vector<std::optional<ledger::RefuseReason>>(p.segments.size(), ledger::RefuseReason(ledger::RefuseReasonCode::NoVoicedHopInPin));
    };
    auto const payload = full_pass(rig.range(0, 6 * rate), { { "ghost", rig.range(2 * rate + rate / 2, 3 * rate), stt::TailSegmentGrain::Phrase, std::nullopt } });
    std::vector<TailSampleRange> const gaps { rig.range(2 * rate, 4 * rate) };
    rig.state->admit_full_pass_gap_segments(rig.sink.sender, payload, gaps, rate / 4);
    auto const mutations = of_kind<ev::LedgerMutation>(rig.sink.drain());
    ASSERT_EQ(mutations.size(), 1u);
    // The refusal is published as a mutation and counted, yet the range is never qualified, so a
    // gap word that was turned down leaves no empty occurrence for the terminal pass to wait on.
    EXPECT_TRUE(std::holds_alternative<MutationReceipt::Refuse>(mutations[0].receipt.value));
    EXPECT_EQ(rig.state->no_voiced_hop_count(), 1u);
    EXPECT_TRUE(rig.with([](AcousticLedger& l) { return l.qualified_occurrences().empty(); }));
}

// Loud speech over the whole capture that the capture energy measured voiced.
struct VoicedRig : Rig {
    // Marks every 10 ms hop of the capture as voiced at the same level, so that nothing in the
    // tests using this rig is refused for lack of energy.
    VoicedRig()
    {
        for (std::uint64_t at = 0; at < 10 * rate; at += rate / 100)
            state->capture_energy().record_hop(at, at + rate / 100, 0, false, 0.2f);
        observe();
    }
};

TEST(AppleSealTerminal, TheTerminalOrderReplaysAdmitsUnownedWordsAndFillsGaps)
{
    VoicedRig rig;
    // An Apple occurrence owns 1..2 s; the decode heard one word at 5 s no occurrence owns.
    auto const owned = rig.range(rate, 2 * rate);
    ASSERT_TRUE(rig.state->qualify_owned_occurrence(owned));
    rig.with([&](AcousticLedger& l) {
        l.schedule_frontier(OccurrenceIdentity(owned), { P::Apple });
        l.admit_pinned_label(ObservationIdentity { P::Apple, 1, 0, OccurrenceIdentity(owned) }, "hello", { ledger::WordPin(rate, 2 * rate, "hello") });
    });
    // The decode repeats the owned word at 1 to 2 s and adds "stray" at 5 to 5.5 s, where no
    // occurrence exists yet. Only the second may become a new occurrence.
    auto payload = full_pass(rig.range(rate, 7 * rate),
        { { "hello", owned, stt::TailSegmentGrain::Word, std::nullopt },
            { "stray", rig.range(5 * rate, 5 * rate + rate / 2), stt::TailSegmentGrain::Word, std::nullopt } });
    std::vector<std::string> calls;
    rig.state->lanes.replay_completed_windows = [&](EngineEventSender const&) { calls.push_back("replay"); };
    rig.state->lanes.retained_refinement_payloads = [&] {
        calls.push_back("payloads");
        return std::vector<stt::TailProviderPayload> { payload };
    };
    rig.state->lanes.measure_whisper_window_speech = [&](stt::TailProviderPayload const& p) {
        calls.push_back("measure");
        // Default-made optionals carry no reason, so every segment passes the measurement.
        return std::vector<std::optional<ledger::RefuseReason>>(p.segments.size());
    };
    rig.state->admit_terminal_refinements(rig.sink.sender);
    // The same payload is measured twice, once for words without an owner and once for the gaps,
    // with a replay of completed windows in between. Swapping the two would compute the gaps while
    // "stray" still lay in one.
    EXPECT_EQ(calls, (std::vector<std::string> { "replay", "payloads", "measure", "replay", "measure" }));
    // The gaps are taken after the unowned word became an occurrence: it no longer lies in one.
    auto const events = rig.sink.drain();
    EXPECT_TRUE(has_warning(events, "seal_coverage_full_pass_gap_unresolved"));
    EXPECT_FALSE(has_warning(events, "seal_coverage_full_pass_segment_straddles_gap"));
    auto const stray = OccurrenceIdentity(rig.range(5 * rate, 5 * rate + rate / 2));
    EXPECT_EQ(rig.with([&](AcousticLedger& l) { return l.text_of(stray); }), std::optional<std::string>("stray"));
    auto const frontier = rig.with([&](AcousticLedger& l) { return l.state().frontiers.at(stray).scheduled; });
    // A word that only the decode heard waits for Whisper alone; scheduling Apple as well would
    // hold it open for a label that no longer comes at the end of the capture.
    EXPECT_EQ(frontier, (std::set<P> { P::Whisper }));
    // The word owned by Apple stays Apple's alone.
    EXPECT_EQ(rig.with([](AcousticLedger& l) { return l.qualified_occurrences().size(); }), 2u);
}

TEST(AppleSealTerminal, StrictUnownedWordsWaitForTheLimitAndStayOutOfSileroUtterances)
{
    struct Case {
        std::string_view name;
        std::uint64_t limit;
        bool utterance_over_word;
    };
    // The decode window runs to 7 s. A limit of 3 s has not reached that end, so the word must
    // wait. A limit of 9 s has, but there a closed utterance at 5 to 6 s holds the word at 5 to
    // 5.5 s, and slicing keeps its claim to it.
    std::vector<Case> const cases {
        { "the limit has not reached the window end", 3 * rate, false },
        { "a Silero utterance claims the word", 9 * rate, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        VoicedRig rig;
        if (c.utterance_over_word) {
            rig.ingress.utterances().open_new(rig.range(5 * rate, 6 * rate), 5 * rate);
            rig.ingress.utterances().close_open(6 * rate);
        }
        // The fence callback must stay silent as well: a word that was not admitted may not leave
        // a mark saying that its samples were decoded.
        bool fenced = false;
        rig.state->lanes.record_decode_fence = [&](std::uint64_t, std::uint64_t) { fenced = true; };
        auto const payload = full_pass(rig.range(2 * rate, 7 * rate),
            { { "stray", rig.range(5 * rate, 5 * rate + rate / 2), stt::TailSegmentGrain::Word, std::nullopt } });
        EXPECT_FALSE(rig.state->admit_retained_unowned_words(rig.sink.sender, payload, true, c.limit));
        EXPECT_FALSE(fenced);
        EXPECT_TRUE(rig.with([](AcousticLedger& l) { return l.qualified_occurrences().empty(); }));
    }
}

TEST(AppleSealTerminal, TheCaptureHorizonFailsAWhisperOwnerNothingEverScheduled)
{
    Rig rig;
    // Whisper is on the frontier, but no decode is ever started for it, so its return can only
    // come from the horizon giving up.
    auto const occurrence = rig.committed_on_pins(rig.range(rate, 2 * rate), "hello", { ledger::WordPin(rate, 2 * rate, "hello") }, { P::Apple, P::Whisper });
    std::vector<std::pair<OccurrenceIdentity, std::string>> failed;
    rig.state->lanes.fail_refinement = [&](EngineEventSender const&, OccurrenceIdentity const& o, RefinementFailure reason) {
        failed.emplace_back(o, std::string(as_str(reason)));
    };
    // The horizon at 3 s is already past the occurrence's end at 2 s, yet nothing fails: passing
    // an occurrence during the capture is no ground to drop its Whisper owner.
    rig.state->close_admission_horizon(rig.sink.sender, 3 * rate);
    EXPECT_TRUE(failed.empty()); // only the end of capture gives up on Whisper
    rig.state->close_admission_horizon(rig.sink.sender, std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], std::pair(occurrence, std::string("live_refinement_not_scheduled")));
}

// ---- Dictation witness ----

// A capture of `seconds` of loud PCM (Silero speech throughout) whose
// witness asks a scripted transcriber; each target is a committed Apple
// occurrence whose frontier still waits for Whisper.
struct WitnessRig : Rig {
    struct Asked {
        ledger::TailRequestIdentity identity;
        std::size_t samples { 0 };
    };
    // Guards `asked`, which the transcriber fills on the witness thread while the test reads it
    // from its own.
    std::mutex mutex;
    std::vector<Asked> asked;
    // What the transcriber answers for an identity (by default: heard nothing).
    std::function<Result<stt::TailProviderPayload>(ledger::TailRequestIdentity const&)> answer;

    // `seconds` must be at least 10: the base rig has already pushed ten, and the unsigned
    // subtraction below would wrap for less. The measured length is raised along with the PCM, so
    // the added audio counts as heard by Silero.
    explicit WitnessRig(std::uint64_t seconds = 10)
    {
        std::vector<float> more((seconds - 10) * rate);
        for (std::size_t i = 0; i < more.size(); ++i)
            more[i] = 0.3f * static_cast<float>(std::sin(double(i) * 0.05));
        pcm.push(more);
        ingress.set_measured_samples(seconds * rate);
        state->dictation_witness_enabled = true;
        state->witness_returns = std::make_shared<WitnessReturnQueue>();
        // Captures `this`, so the rig must stay where it is while a request runs; the destructor
        // resets the state first for the same reason.
        state->witness_transcriber = [this](ledger::TailRequestIdentity const& identity, std::span<float const> samples, std::uint32_t,
                                         std::optional<std::string_view>, std::chrono::milliseconds) -> Result<stt::TailProviderPayload> {
            {
                // The inner block lets go of the lock before `answer` runs, so an answer that
                // reads requests() does not lock the mutex twice.
                std::lock_guard lock(mutex);
                asked.push_back(Asked { identity, samples.size() });
            }
            if (answer)
                return answer(identity);
            // The default answer repeats the request's identity, because a payload with another
            // identity is ignored, and has no segments, which means that the witness heard
            // nothing.
            stt::TailProviderPayload payload;
            payload.identity = identity;
            payload.provider_id = stt::TailProviderId::AppleDictation;
            payload.evidence.source = stt::TailEvidenceSource::AppleDictation;
            return payload;
        };
        observe();
    }
    // The witness thread calls back into this rig: it is joined first.
    ~WitnessRig() { state.reset(); }
    // Leaves a committed word with Apple returned and Whisper outstanding. That open place keeps
    // the occurrence unsealed and therefore of interest to the witness.
    OccurrenceIdentity target(std::uint64_t start, std::uint64_t end, std::string_view word = "hello")
    {
        auto const r = range(start, end);
        OccurrenceIdentity const occurrence(r);
        EXPECT_TRUE(state->qualify_owned_occurrence(r));
        with([&](AcousticLedger& l) {
            l.schedule_frontier(occurrence, { P::Apple, P::Whisper });
            l.admit_pinned_label(ObservationIdentity { P::Apple, 1, 0, occurrence }, word, { ledger::WordPin(start, end, std::string(word)) });
            l.note_frontier_return(occurrence, P::Apple);
        });
        return occurrence;
    }
    // The archive of the whole capture, as the worker loads it at the end.
    void archive(palavo::testing::TempDir const& dir)
    {
        // The samples are a constant level and not a copy of the PCM; what must agree is their
        // number, which appears in the file, in the archive's description and in the expectation.
        std::vector<std::int16_t> samples(pcm.total_pushed(), 3000);
        auto const path = dir.path() / "take.wav";
        MUST(audio::write_wav_i16(path, samples, rate));
        owned.emplace(MUST(OwnedTerminalPcm::load(FinalizedPcmArchive { std::string(session), path, 1, samples.size(), rate },
            TerminalArchiveExpectation { std::string(session), 1, rate, samples.size() })));
        observe();
    }
    std::vector<Asked> requests()
    {
        std::lock_guard lock(mutex);
        return asked;
    }
    // Waits for the live request's return and handles it.
    void settle()
    {
        // The two minute limit turns a lost return into a failed test and not an endless wait. The
        // ASSERT leaves only settle(), so the caller's later checks still run. The return is
        // handled on the test's own thread.
        auto item = state->witness_returns->recv_for(std::chrono::minutes(2));
        ASSERT_TRUE(item);
        state->handle_dictation_witness_return(sink.sender, std::move(*item));
    }
};

// The bridge program (the scripted one unless given) with its script and
// its dictation lane armed for en-US; `answer` makes it a rig's witness.
struct DictationBridge {
    // The settings are members, so they last as long as this object. Tests declare it before the
    // rig; it is then destroyed after the rig has joined its witness thread, and a bridge still at
    // work keeps its environment.
    palavo::testing::ScopedEnv program;
    palavo::testing::ScopedEnv scripted;
    palavo::testing::ScopedEnv armed { "PALAVO_APPLE_DICTATION_TRANSCRIBER", "1" };
    palavo::testing::ScopedEnv locale { "PALAVO_APPLE_STT_LOCALE", "en-US" };

    explicit DictationBridge(fs::path const& script, std::optional<fs::path> bridge = std::nullopt)
        : program("PALAVO_APPLE_STT_BRIDGE", bridge.value_or(palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string())
        , scripted("PALAVO_STT_BRIDGE_SCRIPT", script.string())
    {
    }
    // Replaces the rig's own transcriber, so `asked` stays empty in these tests and results have
    // to be read from the state and the sink.
    void answer(WitnessRig& rig) const
    {
        rig.state->witness_transcriber = bridge_witness_transcriber();
        rig.state->witness_locale = "en-US";
    }
};

TEST(AppleSealWitness, TheLiveWitnessAsksEachRangeOnceAndNeverOneLongerThan30Seconds)
{
    WitnessRig rig(45);
    // The witness window adds three seconds on each side. For the target at 1 to 2 s that gives -2
    // to 5 s, cut at the start to 0..5 s, hence 80000 samples. The second target lasts 32 s by
    // itself and can never fit the 30 second bound.
    auto const short_target = rig.target(rate, 2 * rate);
    rig.target(4 * rate, 36 * rate); // 32 s
    rig.state->maybe_spawn_utterance_witness(rig.sink.sender, 40 * rate);
    EXPECT_TRUE(rig.state->witness_in_flight());
    // At most one request at a time.
    rig.state->maybe_spawn_utterance_witness(rig.sink.sender, 40 * rate);
    rig.settle();
    auto asked = rig.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].identity, (ledger::TailRequestIdentity { 0x6000000000000000ull, rig.range(0, 5 * rate) }));
    EXPECT_EQ(asked[0].samples, 5u * rate);
    EXPECT_FALSE(rig.state->witness_in_flight());
    EXPECT_EQ(rig.state->witnessed_occurrences(), (std::vector<OccurrenceIdentity> { short_target }));
    // One attempt is recorded for the range, and it is this record along with the witnessed list
    // that keeps the next spawn from asking again.
    ASSERT_EQ(rig.state->witness_attempts().size(), 1u);
    EXPECT_EQ(rig.state->witness_attempts()[0].attempts, 1);
    // The answered range is not offered again, and the long one never is.
    rig.state->maybe_spawn_utterance_witness(rig.sink.sender, 40 * rate);
    EXPECT_FALSE(rig.state->witness_in_flight());
    EXPECT_EQ(rig.requests().size(), 1u);
    // The witness's own observer came back on the target's frontier.
    auto const frontier = rig.with([&](AcousticLedger& l) { return l.state().frontiers.at(short_target); });
    EXPECT_TRUE(frontier.returned.contains(P::AppleDictation));
}

TEST(AppleSealWitness, AFailingWitnessIsOneWarningAndReleasesTheFrontiersItHeld)
{
    // The scripted bridge's dictation recogniser fails the request; a bridge killed outright.
    for (bool const killed : { false, true }) {
        SCOPED_TRACE(killed ? "killed" : "failing");
        palavo::testing::TempDir dir;
        auto const script = dir.path() / "script.json";
        palavo::testing::write_file(script,
            R"({"dictation_transcriber":{"supported":["en-US"],"installed":["en-US"]},"analyzer_events":[{"fail":"recogniser gave up"}]})");
        auto const doomed = dir.path() / "doomed-bridge";
        // A shell script that kills its own process, so the bridge dies by a signal before it can
        // answer. The execute permission set below is needed, or the start itself would fail in
        // place of the kill.
        palavo::testing::write_file(doomed, "#!/bin/sh\nkill -9 $$\n");
        fs::permissions(doomed, fs::perms::owner_all);
        DictationBridge bridge(script, killed ? std::optional(doomed) : std::nullopt);
        WitnessRig rig;
        bridge.answer(rig);
        auto const occurrence = rig.target(rate, 2 * rate);
        // Parks Whisper's return until the witness has spoken. If a failing witness did not
        // release it, the occurrence would never seal.
        rig.state->park_whisper_frontier(occurrence);
        rig.state->maybe_spawn_utterance_witness(rig.sink.sender, 10 * rate);
        ASSERT_TRUE(rig.state->witness_in_flight());
        rig.settle();
        auto const events = rig.sink.drain();
        auto const warnings = of_kind<ev::Warning>(events);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].code, "dictation_witness_unavailable");
        // Only the start of the message is fixed, since the text after the window depends on how
        // the bridge failed. The window 0..80000 is the target's 1 to 2 s with three seconds on
        // each side, cut at 0.
        EXPECT_TRUE(warnings[0].message.starts_with(fmt::format("window 0..{}: ", 5 * rate))) << warnings[0].message;
        // Whisper's parked return and the witness's own are recorded: the occurrence seals.
        EXPECT_FALSE(rig.state->witness_parked(occurrence));
        EXPECT_EQ(of_kind<ev::LedgerSeal>(events).size(), 1u);
        EXPECT_TRUE(rig.with([&](AcousticLedger& l) { return l.is_sealed(occurrence); }));
    }
}

TEST(AppleSealWitness, AFrontierTheWitnessReturnCompletesSealsAtOnce)
{
    // Nothing is parked: Whisper returns while the witness runs, so the
    // witness's own return is the last the frontier waits for.
    WitnessRig rig;
    auto const occurrence = rig.target(rate, 2 * rate);
    rig.state->maybe_spawn_utterance_witness(rig.sink.sender, 10 * rate);
    ASSERT_TRUE(rig.state->witness_in_flight());
    // Returns false because the frontier still waits for the running witness. Nothing was parked,
    // so no release step will close it later; the witness's return itself has to.
    rig.with([&](AcousticLedger& l) { EXPECT_FALSE(l.note_frontier_return(occurrence, P::Whisper)); });
    EXPECT_FALSE(rig.state->witness_parked(occurrence));
    rig.settle();
    // The seal follows the return, while the capture still runs.
    auto const events = rig.sink.drain();
    auto const seals = of_kind<ev::LedgerSeal>(events);
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(seals[0].receipt.occurrence, occurrence);
    EXPECT_TRUE(rig.with([&](AcousticLedger& l) { return l.is_sealed(occurrence); }));
}

TEST(AppleSealWitness, TheScriptedBridgesDictationBackendTimesAndPinsItsTarget)
{
    palavo::testing::TempDir dir;
    auto const script = dir.path() / "script.json";
    palavo::testing::write_file(script,
        R"({"dictation_transcriber":{"supported":["en-US"],"installed":["en-US"]},"analyzer_events":[{"final":[["hello",1.0,1.75]]}]})");
    DictationBridge bridge(script);
    WitnessRig rig;
    bridge.answer(rig);
    auto const occurrence = rig.target(rate, 2 * rate);
    rig.state->maybe_spawn_utterance_witness(rig.sink.sender, 10 * rate);
    ASSERT_TRUE(rig.state->witness_in_flight());
    rig.settle();
    auto const events = rig.sink.drain();
    // The warnings are printed one by one as failures, so a broken bridge shows its own message
    // and not just a missing payload.
    for (auto const& w : of_kind<ev::Warning>(events))
        ADD_FAILURE() << w.code << ": " << w.message;
    ASSERT_TRUE(rig.state->last_witness_payload());
    auto const& payload = *rig.state->last_witness_payload();
    EXPECT_EQ(payload.identity.request_id, 0x6000000000000000ull);
    ASSERT_EQ(payload.segments.size(), 1u);
    // Seconds from the window's start, placed on the capture's clock.
    EXPECT_EQ(payload.segments[0].range, rig.range(rate, rate + 3 * rate / 4));
    EXPECT_EQ(rig.state->witnessed_occurrences(), (std::vector<OccurrenceIdentity> { occurrence }));
    // The witness's word went to its target as an apple_dictation observation.
    bool answered = false;
    for (auto const& m : of_kind<ev::LedgerMutation>(events))
        answered = answered || (m.identity.producer == P::AppleDictation && m.identity.occurrence == occurrence);
    EXPECT_TRUE(answered);
}

TEST(AppleSealWitness, TheTerminalPassAsksTheFourWindowsWithTheMostSpeech)
{
    palavo::testing::TempDir dir;
    WitnessRig rig(60);
    // Five targets more than six seconds apart: five clusters, 1 to 5 s of speech.
    for (std::uint64_t i = 0; i < 5; ++i)
        rig.target((2 + 11 * i) * rate, (3 + 12 * i) * rate);
    // The targets are 2-3, 13-15, 24-27, 35-39 and 46-51 s, with 10, 9, 8 and 7 s between them.
    // The archive is loaded after they are set up, and the terminal pass reads its PCM from there.
    rig.archive(dir);
    rig.state->run_terminal_dictation_witness(rig.sink.sender);
    EXPECT_TRUE(rig.state->witness_closed);
    auto const asked = rig.requests();
    ASSERT_EQ(asked.size(), 4u);
    std::vector<std::uint64_t> starts;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        // Ids are the window's rank joined with a fixed high bit pattern, one that differs from
        // the 0x6000000000000000 of the live requests, so an answer cannot be taken for one of the
        // other kind.
        EXPECT_EQ(asked[i].identity.request_id, i | 0x4000000000000000ull);
        starts.push_back(asked[i].identity.range.sample_start);
    }
    // Longest speech first; the window opens three seconds before its target.
    EXPECT_EQ(starts, (std::vector<std::uint64_t> { 43 * rate, 32 * rate, 21 * rate, 10 * rate }));
    auto const warnings = of_kind<ev::Warning>(rig.sink.drain());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].code, "dictation_witness_budget_exhausted");
    EXPECT_EQ(warnings[0].message, "1 witness window(s) stay unresolved beyond the terminal budget");
}

TEST(AppleSealWitness, TheTerminalPassWithoutAnArchiveAsksNothing)
{
    WitnessRig rig;
    rig.target(rate, 2 * rate);
    // No archive was loaded, so the context's owned_pcm is null. The pass says so in one warning
    // and does not turn to the live buffer, although that still holds the audio.
    rig.state->run_terminal_dictation_witness(rig.sink.sender);
    EXPECT_TRUE(rig.requests().empty());
    auto const warnings = of_kind<ev::Warning>(rig.sink.drain());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "terminal archive PCM is unavailable; witness targets stay unresolved");
}

TEST(AppleSealWitness, TerminalWindowsJoinNearRangesWithinThirtySeconds)
{
    // A rate of 1000 makes every position readable as milliseconds.
    constexpr std::uint64_t r = 1000;
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        std::vector<TerminalWitnessWindow> windows;
    };
    // Ranges 11000 and 17000 apart by exactly 6 s join into 7000..21000 with 2000 samples of
    // speech; one sample more keeps them apart. In the third case the gap is only 5 s, but the
    // joined window 0..31000 would exceed 30 s. A duplicate range adds its speech once, and a
    // range beyond the archive's 40 s yields no window.
    std::vector<Case> const cases {
        { "six seconds apart join", { { 10 * r, 11 * r }, { 17 * r, 18 * r } }, { { 7 * r, 21 * r, 2 * r } } },
        { "further apart stay alone, longest first", { { 10 * r, 11 * r }, { 17 * r + 1, 19 * r } }, { { 14 * r + 1, 22 * r, 2 * r - 1 }, { 7 * r, 14 * r, r } } },
        { "a join past thirty seconds opens a new window", { { 3 * r, 4 * r }, { 9 * r, 28 * r } }, { { 6 * r, 31 * r, 19 * r }, { 0, 7 * r, r } } },
        { "duplicates and ranges past the archive", { { 5 * r, 6 * r }, { 5 * r, 6 * r }, { 60 * r, 70 * r } }, { { 2 * r, 9 * r, r } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(terminal_witness_windows(c.ranges, 40 * r, r), c.windows);
    }
}

TEST(AppleSealWitness, AnUntimedPhraseTakesTheWitnessTimingOnlyWhenEveryWordMatches)
{
    // The second text differs in its last word only, which must be enough to refuse the timing of
    // the other two words as well.
    for (std::string_view heard : { "open the door", "open the floor" }) {
        SCOPED_TRACE(heard);
        WitnessRig rig;
        rig.state->silero_slicing = true;
        rig.state->close_apple_phrase(rig.sink.sender, 1, "open the door", {}, true, 5.0f);
        ASSERT_EQ(rig.state->retained_open_phrases().size(), 1u);
        ASSERT_TRUE(rig.state->untimed_words().contains(1));
        // Silero closed the utterance the phrase was spoken in.
        rig.ingress.utterances().open_new(rig.range(rate / 2, 4 * rate), rate / 2);
        rig.ingress.utterances().close_open(4 * rate);
        ledger::TailRequestIdentity const request { 0x6000000000000000ull, rig.range(0, 6 * rate) };
        stt::TailProviderPayload payload;
        payload.identity = request;
        payload.text = std::string(heard);
        payload.evidence.source = stt::TailEvidenceSource::AppleDictation;
        auto const words = split_ascii_whitespace(heard);
        // The heard words lie at 1.0-1.5, 2.0-2.5 and 3.0-3.5 s, all inside the utterance from 0.5
        // to 4 s, so a match can be sealed along it. The text is the only thing that decides
        // between the two runs.
        for (std::size_t i = 0; i < words.size(); ++i)
            payload.segments.push_back({ std::string(words[i]), rig.range((1 + i) * rate, (1 + i) * rate + rate / 2), stt::TailSegmentGrain::Phrase, std::nullopt });
        rig.state->admit_dictation_witness_payload(rig.sink.sender, request, payload, {}, {}, rate / 4);
        bool const matches = heard == "open the door";
        EXPECT_EQ(rig.state->witness_timed_segments("open the door", 0, 5 * rate).has_value(), matches);
        // Timed, the phrase is sealed along the utterance and its words stand committed; otherwise it waits on.
        EXPECT_EQ(rig.state->retained_open_phrases().size(), matches ? 0u : 1u);
        EXPECT_EQ(rig.state->untimed_words().contains(1), !matches);
        // The occurrence looked up is the utterance's range. In the refused run it has no text, so
        // the witness's own "open the floor" must not have been committed there either.
        auto const committed = rig.with([&](AcousticLedger& l) { return l.text_of(OccurrenceIdentity(rig.range(rate / 2, 4 * rate))); });
        EXPECT_EQ(committed, matches ? std::optional<std::string>("open the door") : std::nullopt);
    }
}

TEST(AppleSealWitness, APayloadOfAnotherRequestIsIgnored)
{
    WitnessRig rig;
    ledger::TailRequestIdentity const request { 0x6000000000000000ull, rig.range(0, 6 * rate) };
    stt::TailProviderPayload payload;
    // The ids differ by one and the ranges are equal, so matching by range alone would accept this
    // answer. It must not even be kept as the last payload, and it leaves no warning.
    payload.identity = ledger::TailRequestIdentity { 0x6000000000000001ull, rig.range(0, 6 * rate) };
    payload.text = "hello";
    payload.evidence.source = stt::TailEvidenceSource::AppleDictation;
    payload.segments.push_back({ "hello", rig.range(rate, 2 * rate), stt::TailSegmentGrain::Phrase, std::nullopt });
    rig.state->admit_dictation_witness_payload(rig.sink.sender, request, payload, {}, {}, rate / 4);
    EXPECT_FALSE(rig.state->last_witness_payload());
    EXPECT_TRUE(rig.sink.drain().empty());
}

// ---- Formatter lane ----

TEST(AppleSealFormatter, AFullChannelNeitherSchedulesNorMarksASealedOccurrence)
{
    Rig rig;
    auto const occurrence = rig.committed_on_pins(rig.range(rate, 2 * rate), "hello", { ledger::WordPin(rate, 2 * rate, "hello") }, { P::Apple }, P::Apple, 4);
    // Records Apple's return without the seal, which follows only in publish_resolved_word_seals.
    // The first schedule() therefore sees a committed label that is not sealed and has to refuse
    // it.
    rig.with([&](AcousticLedger& l) { l.note_frontier_return(occurrence, P::Apple); });
    auto requests = std::make_shared<FormatterRequestQueue>(1);
    std::set<OccurrenceIdentity> scheduled;
    auto schedule = [&] { return rig.with([&](AcousticLedger& l) { return schedule_formatter_for_sealed_label(l, requests.get(), scheduled, occurrence); }); };
    EXPECT_FALSE(schedule()); // not sealed yet
    rig.state->publish_resolved_word_seals(rig.sink.sender);
    ASSERT_TRUE(rig.with([&](AcousticLedger& l) { return l.is_sealed(occurrence); }));
    // An empty request takes the only place in the queue, so the next schedule() finds a sealed
    // label but no room.
    ASSERT_EQ(requests->try_send(FormatterRequest {}), FormatterRequestQueue::Offer::Sent);
    EXPECT_FALSE(schedule());
    // The occurrence is marked only after its request was accepted. Marking it on a full channel
    // would look like a finished job, and the label would never reach the formatter once there was
    // room.
    EXPECT_TRUE(scheduled.empty());
    requests->try_recv();
    EXPECT_TRUE(schedule());
    EXPECT_EQ(scheduled, (std::set<OccurrenceIdentity> { occurrence }));
    auto request = requests->try_recv();
    ASSERT_TRUE(request);
    // The request carries the sealed text and the observation that committed it, here Apple's
    // request 4, so the formatter's answer can be tied to its source.
    EXPECT_EQ(request->text, "hello");
    EXPECT_EQ(request->source.producer, P::Apple);
    EXPECT_EQ(request->source.request, 4u);
    // Once scheduled, never again.
    EXPECT_FALSE(schedule());
    EXPECT_FALSE(requests->try_recv());
}

} // namespace
} // namespace palavo::streaming
