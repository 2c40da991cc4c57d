/*
 * Checks how the ledger decides that a decoded word was not cut off at the edge of its window, and
 * what follows for recovering text. A fence is the short stretch just inside a window edge; if its
 * own samples are quiet, a word at that edge can be accepted as whole. The first tests measure
 * fences from synthetic audio and hand the result to a ledger, which answers questions about word
 * onsets and ends. The DecodeScope tests start from a committed two-word take and check which
 * decodes account for a stretch of audio and what keeps recovery pending. Several of them edit the
 * ledger's state directly, so their entries must agree with one another.
 */
#include "ledger_fixtures.h"

#include <limits>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::uint32_t rate = 16000;
constexpr std::uint64_t w = 321;

// The reach says how far the audio has been measured, which is separate from where speech was
// found: silence up to the reach is knowledge, beyond it nothing is known.
energy::AcousticSpeechEvidence measured(Pairs const& speech, std::uint64_t reach) { return testing::speech_evidence(take, speech, reach); }

TEST(DecodeFences, WidthIsTwentyMillisecondsAndOneSample)
{
    EXPECT_EQ(decode_fence_width(16000), w);
    // An unknown rate falls back to the 16 kHz width: 320 samples for 20 ms, plus one.
    EXPECT_EQ(decode_fence_width(std::nullopt), w);
    EXPECT_EQ(decode_fence_width(48000), 961u);
    EXPECT_EQ(decode_fence_width(44100), 883u); // ceil(882) + 1
    EXPECT_EQ(decode_fence_width(22050), 442u); // 441 exactly, + 1
}

TEST(DecodeFences, AFenceIsQuietOnlyForExactlyItsOwnQuietSamples)
{
    // The length of the fence varies per row while the required width passed to the check stays w,
    // so a stretch of pure zeros still fails when it is one sample short or long.
    struct Row {
        char const* name;
        float level;
        std::uint64_t fence_len;
        bool nan;
        bool quiet;
    };
    Row const rows[] = {
        { "RMS just under 1e-4", 0.99e-4f, w, false, true },
        { "RMS just over 1e-4", 1.01e-4f, w, false, false },
        { "digital zero", 0.0f, w, false, true },
        { "tone burst", -1.0f, w, false, false },
        { "320 samples", 0.0f, w - 1, false, false },
        { "322 samples", 0.0f, w + 1, false, false },
        { "one NaN", 0.0f, w, true, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // The surroundings are loud, so a quiet answer can only come from the fence's own samples.
        SyntheticCapture capture(8000, 0.2f);
        // A negative level is not an amplitude here; it selects the tone burst instead of a
        // constant fill.
        if (row.level < 0)
            capture.tone(1000, 1000 + row.fence_len);
        else
            capture.fill(1000, 1000 + row.fence_len, row.level);
        // Sample 1,100 lies inside every fence of the table, which begins at 1,000. It has to be
        // written before the capture is fed.
        if (row.nan)
            capture.pcm[1100] = std::numeric_limits<float>::quiet_NaN();
        auto const reach = capture.feed();
        OccurrenceIdentity const fence { take, 1, 1000, 1000 + row.fence_len };
        std::span<float const> samples(capture.pcm.data() + 1000, row.fence_len);
        EXPECT_EQ(decode_fence_samples_quiet(capture.owner, reach, fence, w, samples), row.quiet);
    }

    // The record must reach the fence, be of the fence's capture, and every sample must have been read.
    SyntheticCapture capture(8000, 0.0f);
    auto const reach = capture.feed();
    OccurrenceIdentity const fence { take, 1, 1000, 1000 + w };
    std::span<float const> samples(capture.pcm.data() + 1000, w);
    EXPECT_TRUE(decode_fence_samples_quiet(capture.owner, reach, fence, w, samples));
    // The fence ends at 1,321 and this reach is 1,320: one unmeasured sample is enough to refuse,
    // although the samples passed in are all zero.
    EXPECT_FALSE(decode_fence_samples_quiet(capture.owner, 1000 + w - 1, fence, w, samples));
    EXPECT_FALSE(decode_fence_samples_quiet(capture.owner, reach, OccurrenceIdentity { take, 2, 1000, 1000 + w }, w, samples));
    EXPECT_FALSE(decode_fence_samples_quiet(capture.owner, reach, fence, w, samples.first(w - 1)));
}

TEST(DecodeFences, MeasuringAWindowFindsItsQuietFences)
{
    SyntheticCapture capture(16000, 5e-5f);
    capture.tone(4000, 11000);
    auto const reach = capture.feed();
    auto const reader = capture.reader();
    // Quiet at both edges.
    auto fences = measure_quiet_decode_fences(capture.owner, reach, occ(1000, 14000), rate, reader);
    EXPECT_EQ(fences, (std::vector { occ(1000, 1000 + w), occ(14000 - w, 14000) }));
    // The tone runs over the trailing edge.
    fences = measure_quiet_decode_fences(capture.owner, reach, occ(1000, 10000), rate, reader);
    EXPECT_EQ(fences, (std::vector { occ(1000, 1000 + w) }));
    // A window shorter than a fence has none; a window past the audio reads short.
    EXPECT_TRUE(measure_quiet_decode_fences(capture.owner, reach, occ(1000, 1000 + w - 1), rate, reader).empty());
    // The given reach claims 20,000 samples but the audio stops at 16,000. The front fence can be
    // read in full; the back one, from 19,679, cannot, and is left out instead of being taken as
    // silence.
    fences = measure_quiet_decode_fences(capture.owner, 20000, occ(15000, 20000), rate, reader);
    EXPECT_EQ(fences, (std::vector { occ(15000, 15000 + w) }));
}

TEST(DecodeFences, HeldFenceEnergyMustHaveMeasuredTheFence)
{
    SyntheticCapture capture(16000, 5e-5f);
    auto const reach = capture.feed();
    auto const quiet = measure_quiet_decode_fences(capture.owner, reach, occ(1000, 14000), rate, capture.reader());
    ASSERT_EQ(quiet.size(), 2u);

    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    ledger.set_sample_rate(rate);
    // Only the capture of this identity matters to the questions below; its own range is empty.
    auto const capture_id = occ(0, 0);
    // Without fence energy, only the anchor fences speak.
    EXPECT_FALSE(ledger.decode_fence_is_quiet(capture_id, 1000, 1000 + w));
    // The fence is written straight into the state, so the answer below rests on it alone and not
    // on any measurement.
    ScriptedWordAdmission::mutable_state(ledger).anchor_quiet_fences = std::vector { occ(1000, 1000 + w) };
    EXPECT_TRUE(ledger.decode_fence_is_quiet(capture_id, 1000, 1000 + w));
    EXPECT_FALSE(ledger.decode_fence_is_quiet(capture_id, 1000, 1000 + w + 1));

    ledger.record_decode_fence_energy({ quiet, capture.owner, reach });
    EXPECT_TRUE(ledger.decode_fence_is_quiet(capture_id, 1000, 1000 + w));
    EXPECT_TRUE(ledger.decode_fence_is_quiet(capture_id, 14000 - w, 14000));
    EXPECT_FALSE(ledger.decode_fence_is_quiet(capture_id, 1000, 1000 + w + 1)); // not exactly one fence
    EXPECT_FALSE(ledger.decode_fence_is_quiet(occ(0, 0, 2), 1000, 1000 + w));   // another capture
    // A record that does not reach the fence, or a clock poisoned by a NaN, proves nothing.
    ledger.record_decode_fence_energy({ quiet, capture.owner, 1000 + w - 1 });
    EXPECT_FALSE(ledger.decode_fence_is_quiet(capture_id, 1000, 1000 + w));
    SyntheticCapture poisoned(16000, 5e-5f);
    // The bad sample is far outside the fence at 1,000 to 1,321, which shows that one NaN spoils
    // the evidence for the whole capture and not just for its surroundings.
    poisoned.pcm[15000] = std::numeric_limits<float>::quiet_NaN();
    poisoned.feed();
    // Fences and reach come from the clean capture, so the owner's poisoned record is the only
    // difference from the call that succeeded.
    ledger.record_decode_fence_energy({ quiet, poisoned.owner, reach });
    EXPECT_FALSE(ledger.decode_fence_is_quiet(capture_id, 1000, 1000 + w));
}

TEST(DecodeFences, WordOnsetAndEndAtTheWindowEdges)
{
    // Window [16000, 32000) of a 3 s capture. Speech runs in from before the window and out past it.
    std::uint64_t const a = 16000;
    std::uint64_t const b = 32000;
    // A 3 s capture loud through the window (quiet at both its edges when asked), its speech measured, and a
    // ledger holding its quiet decode fences; each call starts a new one.
    std::optional<ScriptedLedger> scripted;
    // The returned reference points into the optional, and the next call destroys that ledger. A
    // caller must finish with one ledger before asking for another.
    auto fenced_ledger = [&](bool quiet_edges, std::optional<Pairs> const& speech) -> AcousticLedger& {
        SyntheticCapture capture(48000);
        // The loud form crosses both edges by 1,000 samples. The quiet form keeps the tone from
        // 16,331 to 31,669, which leaves both 321-sample fences silent with 10 samples to spare.
        if (!quiet_edges)
            capture.tone(a - 1000, b + 1000);
        else
            capture.tone(a + w + 10, b - w - 10);
        auto const reach = capture.feed();
        auto& ledger = scripted.emplace().ledger;
        ledger.set_sample_rate(rate);
        // No value means speech was never measured, which the ledger treats differently from
        // speech measured and found to end early, so nothing is recorded in that case.
        if (speech)
            ledger.record_speech_evidence(measured(*speech, reach));
        ledger.record_decode_fence_energy({ measure_quiet_decode_fences(capture.owner, reach, occ(a, b), rate, capture.reader()),
            capture.owner, reach });
        return ledger;
    };
    struct Row {
        char const* name;
        bool quiet_edges; // the PCM at both window edges is quiet
        std::optional<Pairs> speech;
        std::uint64_t start;
        bool onset_complete;
    };
    // Four zones follow from these rows. Before the window a word is never complete, and exactly
    // at its start it needs a quiet fence. Up to 321 samples in, it fails only if measured speech
    // runs across into the word and the edge is loud. From 322 samples in, the edge no longer
    // matters. With the window at 16,000, the last two zones meet between 16,321 and 16,322.
    Row const onsets[] = {
        { "322 samples in, loud edge", false, Pairs { { 8000, 40000 } }, a + w + 1, true },
        { "321 samples in, loud edge", false, Pairs { { 8000, 40000 } }, a + w, false },
        { "321 samples in, quiet fence", true, Pairs { { 8000, 40000 } }, a + w, true },
        { "321 samples in, no measured speech", false, std::nullopt, a + w, true },
        { "321 samples in, speech ends before the word", false, Pairs { { 8000, a + 100 } }, a + w, true },
        { "at the window start, loud edge", false, std::nullopt, a, false },
        { "at the window start, quiet fence", true, std::nullopt, a, true },
        { "before the window", true, std::nullopt, a - 1, false },
    };
    for (auto const& row : onsets) {
        SCOPED_TRACE(row.name);
        auto const& ledger = fenced_ledger(row.quiet_edges, row.speech);
        EXPECT_EQ(ledger.decode_word_onset_complete(occ(0, 0), a, b, row.start), row.onset_complete);
    }

    // The flag has the opposite sense to the onset table: true here means that the word may have
    // been cut off.
    struct EndRow {
        char const* name;
        bool quiet_edges;
        std::optional<Pairs> speech;
        std::uint64_t end;
        bool incomplete;
    };
    // A word at the exact end needs a quiet fence even when speech stopped long before, at 25,000.
    // Ten samples short of it, at 31,990, the word is suspect only if speech runs past the window
    // and the fence is loud. At 31,678 it has left the fence zone, and past the window no fence
    // can help.
    EndRow const ends[] = {
        { "at the window end, no measured speech", false, std::nullopt, b, true },
        { "at the window end, speech ended before it", false, Pairs { { 20000, 25000 } }, b, true },
        { "at the window end, speech ended before it, quiet fence", true, Pairs { { 20000, 25000 } }, b, false },
        { "short of the end, speech ended before it", false, Pairs { { 20000, 25000 } }, b - 10, false },
        { "short of the end, no measured speech", false, std::nullopt, b - 10, false },
        { "short of the end, speech runs out", false, Pairs { { 20000, 40000 } }, b - 10, true },
        { "short of the end, speech runs out, quiet fence", true, Pairs { { 20000, 40000 } }, b - 10, false },
        { "322 before the end, speech runs out", false, Pairs { { 20000, 40000 } }, b - w - 1, false },
        { "past the window", true, std::nullopt, b + 1, true },
    };
    for (auto const& row : ends) {
        SCOPED_TRACE(row.name);
        auto const& ledger = fenced_ledger(row.quiet_edges, row.speech);
        // The word starts 4,000 samples into the window, well clear of the front fence, so only
        // its end can decide the answer.
        EXPECT_EQ(ledger.decode_word_fence_incomplete(occ(0, 0), a, b, a + 4000, row.end), row.incomplete);
    }
}

TEST(DecodeFences, NewWordsAreJudgedOnlyAgainstAWindow)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const occurrence = occ(16000, 32000);
    // With no window there is no edge a word could be cut at, so nothing is reported as
    // incomplete.
    EXPECT_FALSE(ledger.new_word_decode_fence_incomplete(occurrence, 10000, 32000, std::nullopt));
    // Starting before the occurrence at the window start: the onset is unproven.
    EXPECT_TRUE(ledger.new_word_decode_fence_incomplete(occurrence, 10000, 12000, std::pair(10000, 32000)));
    // Well inside: complete.
    EXPECT_FALSE(ledger.new_word_decode_fence_incomplete(occurrence, 12000, 14000, std::pair(10000, 32000)));
    // Ending at the window end with nothing measured: incomplete.
    EXPECT_TRUE(ledger.new_word_decode_fence_incomplete(occurrence, 20000, 32000, std::pair(10000, 32000)));
}

TEST(DecodeFences, RetokenizingDecodeMarginIsTheNarrowerSide)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    ObservationIdentity const whisper { P::Whisper, 2, 0, occ(16000, 32000) };
    // Without a recorded window for the observation there is nothing to compare, and the answer is
    // no value instead of zero.
    EXPECT_EQ(ledger.retokenizing_decode_hears_wider(whisper, occ(20000, 21000)), std::nullopt);
    ScriptedWordAdmission::mutable_state(ledger).decode_windows[whisper] = { 16000, 32000 };
    // The window leaves 4,000 samples before the range and 2,000 after it; the smaller one counts.
    // Moving the start to 17,000 makes the front side the smaller one, with 1,000.
    EXPECT_EQ(ledger.retokenizing_decode_hears_wider(whisper, occ(20000, 30000)), 2000u);
    EXPECT_EQ(ledger.retokenizing_decode_hears_wider(whisper, occ(17000, 30000)), 1000u);
    // The range starts 1,000 samples before the window, so the decode did not hear all of it and
    // no margin exists.
    EXPECT_EQ(ledger.retokenizing_decode_hears_wider(whisper, occ(15000, 30000)), std::nullopt);
    EXPECT_EQ(ledger.retokenizing_decode_hears_wider(whisper, occ(20000, 21000, 2)), std::nullopt);
}

// One occurrence [16000, 48000) with two one-word slots committed by `owner`,
// word-level and complete, and speech [20000, 40000) measured.
struct DecodedTake {
    ScriptedLedger scripted;
    OccurrenceIdentity occurrence = occ(16000, 48000);
    ObservationIdentity owner;
    std::vector<WordSlot> slots;

    // Builds a take in which nothing is left open, so a test can disturb one thing and attribute
    // the result to it. The producer is the parameter because rank decides whether a later decode
    // still has something to improve.
    explicit DecodedTake(ObservationProducer producer)
        : owner { producer, 1, 0, occ(16000, 48000) }
    {
        auto& ledger = scripted.ledger;
        ledger.set_sample_rate(rate);
        // Fatal gtest assertions return from the function and cannot be used in a constructor, so
        // a failure here is reported and the setup goes on.
        EXPECT_TRUE(ledger.qualify(evidence_for(occurrence), calibration()).is_qualified());
        ledger.record_speech_evidence(measured({ { 20000, 40000 } }, 48000));
        slots = { WordSlot::of(owner, 16000, 32000, "dzień"), WordSlot::of(owner, 32000, 48000, "dobry") };
        CommittedObservation committed;
        committed.slots = slots;
        committed.producer = producer;
        // Comes after the slots and the producer are set, so that whatever is composed from them
        // matches the two words.
        committed.recompose();
        ScriptedWordAdmission::commit(ledger, owner, committed);
        // The remaining entries are written by hand, after the commit, and all three use the same
        // owner key. A decode counts as word-level and complete only if they fit together.
        auto& state = ScriptedWordAdmission::mutable_state(ledger);
        state.slotted_observations.insert(owner);
        // The two ranges meet at 32,000 and fill the window without a gap. They are entered as
        // proven although both words touch a window edge.
        state.word_decode_ranges[owner] = { { 16000, 32000 }, { 32000, 48000 } };
        state.decode_windows[owner] = { 16000, 48000 };
    }
};

TEST(DecodeScope, EmptyWhisperDecodeOverAppleWordsMakesRecoveryPending)
{
    DecodedTake apple_take(P::Apple);
    auto& ledger = apple_take.scripted.ledger;
    ObservationIdentity const empty { P::Whisper, 2, 3, apple_take.occurrence };
    // False means that the window is not accounted for: Apple's words do not settle what an empty
    // Whisper decode left open. The call still records the decode, marks recovery as pending and
    // notes the answer on the trail.
    EXPECT_FALSE(ledger.record_empty_decode_work(empty, occ(16000, 48000)));
    EXPECT_TRUE(ledger.state().empty_decodes.contains(empty));
    EXPECT_TRUE(ledger.text_recovery_pending(apple_take.occurrence));
    EXPECT_EQ(apple_take.scripted.trail->decode_work_answers, std::vector { false });
    // An empty decode also counts in the owner's history, so its generation 3 becomes the latest
    // one for Whisper.
    EXPECT_EQ(ledger.state().owner_histories.at(apple_take.occurrence).producers.at(P::Whisper).latest_generation, 3u);
    // Recorded once: a second call changes nothing.
    auto const before = ledger.state();
    // The repeat returns the same answer, so the comparison of the whole state is what proves that
    // nothing was added.
    EXPECT_FALSE(ledger.record_empty_decode_work(empty, occ(16000, 48000)));
    EXPECT_EQ(ledger.state(), before);

    // The same decode over Whisper's own complete words is accounted.
    DecodedTake whisper_take(P::Whisper);
    auto& whisper_ledger = whisper_take.scripted.ledger;
    EXPECT_TRUE(whisper_ledger.record_empty_decode_work(empty, occ(16000, 48000)));
    EXPECT_FALSE(whisper_ledger.text_recovery_pending(whisper_take.occurrence));
    EXPECT_EQ(whisper_take.scripted.trail->decode_work_answers, std::vector { true });
}

TEST(DecodeScope, EmptyDecodeIsRecordedOnlyOverMeasuredSpeechOfItsOwnUnsealedOccurrence)
{
    struct Row {
        char const* name;
        ObservationProducer producer;
        OccurrenceIdentity window;
        bool quiet_take;
    };
    // The third window begins exactly where the occurrence ends, so touching is not enough. The
    // last row uses a valid window and fails only through the measurement.
    Row const rows[] = {
        { "not Whisper", P::CloudLive, occ(16000, 48000), false },
        { "window on another capture", P::Whisper, occ(16000, 48000, 2), false },
        { "window outside the occurrence", P::Whisper, occ(48000, 60000), false },
        { "empty window", P::Whisper, occ(20000, 20000), false },
        { "speech not measured to the window end", P::Whisper, occ(16000, 48000), true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        DecodedTake take_(P::Apple);
        auto& ledger = take_.scripted.ledger;
        // Measures the same speech again but only up to 47,999, one sample short of the window's
        // end at 48,000.
        if (row.quiet_take)
            ledger.record_speech_evidence(measured({ { 20000, 40000 } }, 47999));
        // Taken after the row's own setup, so only changes made by the call under test can show up
        // as a difference.
        auto const before = ledger.state();
        EXPECT_FALSE(ledger.record_empty_decode_work({ row.producer, 2, 3, take_.occurrence }, row.window));
        // A recorded but unaccounted decode returns false too, so the return value alone could not
        // show that this one was turned away. The unchanged state does.
        EXPECT_EQ(ledger.state(), before);
    }
    // Whisper's own complete words would make an unsealed take answer true, as in the test above,
    // so the false below comes from the seal.
    DecodedTake sealed(P::Whisper);
    auto& ledger = sealed.scripted.ledger;
    ledger.schedule_frontier(sealed.occurrence, { P::Whisper });
    // The only scheduled producer has to be noted as returned before the seal is asked for, so
    // that the frontier has nothing outstanding.
    ledger.note_frontier_return(sealed.occurrence, P::Whisper);
    ASSERT_TRUE(ledger.seal(sealed.occurrence).has_value());
    auto const before = ledger.state();
    EXPECT_FALSE(ledger.record_empty_decode_work({ P::Whisper, 2, 3, sealed.occurrence }, occ(16000, 48000)));
    EXPECT_EQ(ledger.state(), before);
}

TEST(DecodeScope, DecodedSourceScopeSweepsTheAccountedWindows)
{
    DecodedTake take_(P::Whisper);
    auto& ledger = take_.scripted.ledger;
    auto& state = ScriptedWordAdmission::mutable_state(ledger);
    // Cuts the owner's window to 30,000 so that the last 18,000 samples of the occurrence need
    // another decode to cover them.
    state.decode_windows[take_.owner] = { 16000, 30000 };
    EXPECT_TRUE(ledger.decoded_source_scope_accounted(take_.owner, occ(16000, 30000)));
    EXPECT_FALSE(ledger.decoded_source_scope_accounted(take_.owner, take_.occurrence));
    // A second decode of the same producer, not word-level and without a confirmed trial, does not count.
    ObservationIdentity const second { P::Whisper, 1, 1, take_.occurrence };
    // The two windows would now cover the occurrence from end to end, so the missing word-level
    // record is the only obstacle.
    state.decode_windows[second] = { 30000, 48000 };
    EXPECT_FALSE(ledger.decoded_source_scope_accounted(take_.owner, take_.occurrence));
    // Once it has recorded word ranges of its own (and is word-level) it does.
    state.slotted_observations.insert(second);
    state.word_decode_ranges[second] = { { 30000, 48000 } };
    // The sweep can go from 16,000 to 30,000 with the owner's window and on to 48,000 with the
    // second, because the second starts exactly where the first ends.
    EXPECT_TRUE(ledger.decoded_source_scope_accounted(take_.owner, take_.occurrence));
    // A gap between windows is not swept over.
    state.decode_windows[second] = { 30001, 48000 };
    EXPECT_FALSE(ledger.decoded_source_scope_accounted(take_.owner, take_.occurrence));
    // An empty scope is refused even though it lies inside a decoded window, so true always stands
    // for some audio.
    EXPECT_FALSE(ledger.decoded_source_scope_accounted(take_.owner, occ(20000, 20000)));
}

TEST(DecodeScope, ConfirmedTrialSpeaksForADecodeThatCommittedNoWords)
{
    DecodedTake take_(P::Whisper);
    auto& ledger = take_.scripted.ledger;
    auto& state = ScriptedWordAdmission::mutable_state(ledger);
    ObservationIdentity const trial_decode { P::Whisper, 1, 1, take_.occurrence };
    state.decode_windows[trial_decode] = { 16000, 48000 };
    // Without this the owner's window would cover the occurrence by itself and the test would say
    // nothing about the trial decode.
    state.decode_windows.erase(take_.owner);
    state.word_decode_ranges[trial_decode] = { { 16000, 32000 } };
    auto const source = take_.slots[0];
    auto output = WordSlot::of(trial_decode, 16000, 32000, "dzień");
    // The operation ties the trial decode's output word to the committed word it was tried on.
    // Alone it is not enough: the check below stays false until a confirmed trial matches it.
    ledger.record_slot_operation({ trial_decode, { source }, { output }, { occ(16000, 32000) }, "", SlotOperationKind::Correct });
    EXPECT_FALSE(ledger.decoded_source_scope_accounted(trial_decode, take_.occurrence));

    // The trial agrees with the operation in the target slot, the source range and the output
    // word, and it names the committed word's owner instead of the trial decode.
    ConfirmedWordTrial trial { take_.owner, { SlotTarget::from(source) }, { occ(16000, 32000) }, { "dzień" } };
    take_.scripted.words->confirmed_trials[take_.occurrence] = { trial };
    EXPECT_TRUE(ledger.decoded_source_scope_accounted(trial_decode, take_.occurrence));
    trial.output_words = { "dzien" };
    // The list holds a copy of the trial, so changing the local object has no effect until it is
    // stored again. The output now lacks the accent, and this difference in text is enough to
    // break the match.
    take_.scripted.words->confirmed_trials[take_.occurrence] = { trial };
    EXPECT_FALSE(ledger.decoded_source_scope_accounted(trial_decode, take_.occurrence));
}

TEST(DecodeScope, RetainedAlternativesKeepRecoveryPendingByReason)
{
    struct Row {
        char const* reason;
        ObservationProducer producer;
        std::uint64_t generation;
        bool scheduled;
        bool pending;
    };
    // The first two reasons leave nothing pending even with no frontier scheduled. A clipped
    // window is pending until Whisper is on the frontier, while missing measured speech under a
    // declaration stays pending even then.
    Row const rows[] = {
        { "collected_hypothesis", P::Whisper, 1, false, false },
        { "resegmentation_source_label", P::Whisper, 1, false, false },
        { "decode_window_clipped", P::Whisper, 1, false, true },
        { "decode_window_clipped", P::Whisper, 1, true, false },
        { "lexical_disagreement", P::Whisper, 1, true, false },
        { "lexical_disagreement", P::Whisper, 0, true, false }, // not newer than the slot
        { "lexical_disagreement", P::Apple, 5, true, false },   // ranks below the slot
        { "no_measured_speech_under_declaration", P::Whisper, 1, true, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.reason) + " " + std::string(as_str(row.producer)));
        DecodedTake take_(P::Whisper);
        auto& ledger = take_.scripted.ledger;
        if (row.scheduled)
            ledger.schedule_frontier(take_.occurrence, { P::Whisper });
        ObservationIdentity const alternative_observation { row.producer, 4, row.generation, take_.occurrence };
        // The alternative's decode gets a window over the whole occurrence, so the rows differ in
        // reason, producer, generation and schedule and not in what was heard.
        ScriptedWordAdmission::mutable_state(ledger).decode_windows[alternative_observation] = { 16000, 48000 };
        SlotAlternative const alternative { alternative_observation, "dzień dobry", { take_.slots[0] }, row.reason };
        EXPECT_EQ(ledger.recovery_source_is_pending(alternative, take_.slots[0]), row.pending);
        // A slot that is no longer committed keeps nothing pending.
        EXPECT_FALSE(ledger.recovery_source_is_pending(alternative, WordSlot::of(take_.owner, 16000, 31000, "dzień")));
    }
}

TEST(DecodeScope, ReconcilingEndsRecoveryOnceDebtAndAlternativesSettle)
{
    DecodedTake take_(P::Whisper);
    auto& ledger = take_.scripted.ledger;
    auto& state = ScriptedWordAdmission::mutable_state(ledger);
    // Recovery has to be open first, otherwise the last check could pass without the reconciling
    // having closed anything.
    ASSERT_TRUE(ledger.require_text_recovery(take_.occurrence));
    state.slot_alternatives.push_back({ { P::Whisper, 4, 1, take_.occurrence }, "x", { take_.slots[0] }, "lexical_disagreement" });
    // There is no returned debt yet, so the lexical disagreement alone keeps recovery open. No
    // frontier is scheduled here, unlike in the rows with this reason above.
    ledger.reconcile_returned_word_debt(take_.occurrence);
    EXPECT_TRUE(ledger.text_recovery_pending(take_.occurrence));

    // Changing the reason to one that never keeps recovery pending removes the first obstacle and
    // leaves the debt as the only thing to settle.
    state.slot_alternatives.back().reason = "collected_hypothesis";
    // An older Apple copy of the first word, replaced by Whisper's word on the same pin: settled.
    ObservationIdentity const apple_obs = apple(take_.occurrence);
    // The Apple word lies 100 samples inside Whisper's word at either end and has the same text,
    // so exact bounds are not required for it to count as replaced.
    state.returned_word_debt[take_.occurrence] = { WordSlot::of(apple_obs, 16100, 31900, "dzień") };
    // One call does both steps: it clears the settled debt, and with no debt and no pending
    // alternative left it ends the recovery.
    ledger.reconcile_returned_word_debt(take_.occurrence);
    EXPECT_FALSE(state.returned_word_debt.contains(take_.occurrence));
    EXPECT_FALSE(ledger.text_recovery_pending(take_.occurrence));
}

TEST(DecodeScope, ReturnedWordDebtNeedsExactlyOneOutrankingReplacement)
{
    struct Row {
        char const* name;
        WordSlot debt;
        bool deleted;
        bool kept;
    };
    ObservationIdentity const apple_obs = apple(occ(16000, 48000));
    // Same producer as the committed words but generation 5 against their 0, so the committed word
    // cannot outrank it.
    ObservationIdentity const newer_whisper { P::Whisper, 1, 5, occ(16000, 48000) };
    // Only the first row settles. A deletion over the word keeps the debt even though a
    // replacement exists, a debt of two words cannot be matched to one, and the fourth word shares
    // just 500 of its 2,000 samples with the last committed slot, which ends at 48,000.
    Row const rows[] = {
        { "replaced by the Whisper word on its pin", WordSlot::of(apple_obs, 16100, 31900, "dzień"), false, false },
        { "deleted as speechless", WordSlot::of(apple_obs, 16100, 31900, "dzień"), true, true },
        { "two words", WordSlot::of(apple_obs, 16100, 31900, "dzień dobry"), false, true },
        { "on no committed word", WordSlot::of(apple_obs, 47500, 49500, "hej"), false, true },
        { "newer than the committed word", WordSlot::of(newer_whisper, 16100, 31900, "dzień"), false, true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        DecodedTake take_(P::Whisper);
        auto& ledger = take_.scripted.ledger;
        auto& state = ScriptedWordAdmission::mutable_state(ledger);
        // The key must equal the occurrence the debt word was built on, which is why the
        // observations above repeat the bounds of the DecodedTake.
        state.returned_word_debt[take_.occurrence] = { row.debt };
        // The deletion covers exactly the first committed word. It has to be in place before
        // reconciling, which consults the deleted words.
        if (row.deleted)
            take_.scripted.words->deleted_words.push_back({ take_.occurrence, occ(16000, 32000), {} });
        ledger.reconcile_returned_word_debt(take_.occurrence);
        // The entry is removed from the map once its debt is settled, so the presence of the key
        // alone tells whether the debt was kept.
        EXPECT_EQ(state.returned_word_debt.contains(take_.occurrence), row.kept);
    }
}

} // namespace
} // namespace palavo::ledger
