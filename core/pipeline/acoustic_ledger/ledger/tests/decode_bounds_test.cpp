/*
 * Checks how word pins and the decode window they came from turn into ledger state: proven word
 * ranges, one window per observation, merged spans of complete decoding, staged word evidence and
 * the pins a word trial may use. The bounds tests record pins and read three tables of the state,
 * which can differ in what they accept from the same call. The evidence tests follow one staging
 * slot that belongs to a single observation at a time, so staging for another observation
 * displaces it. A trial can be attached only after evidence for its own observation has been
 * staged.
 */
#include "anchor_fixtures.h"

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The two window sides are separate optionals so that a test can leave one out; a pin with only an
// end is one of the cases below.
WordPin pin(std::uint64_t start, std::uint64_t end, std::string text, std::optional<std::uint64_t> decode_start,
    std::optional<std::uint64_t> decode_end)
{
    WordPin p(start, end, std::move(text));
    p.decode_start = decode_start;
    p.decode_end = decode_end;
    return p;
}

// Reads the spans of capture 1 of the fixture's take. The state is const, so both map levels are
// searched with find, and a missing take or a missing capture gives an empty list instead of a
// failure.
Ranges spans_of(AcousticLedger const& ledger)
{
    auto const& spans = ledger.state().complete_decode_spans;
    auto session = spans.find(take);
    if (session == spans.end())
        return {};
    auto epoch = session->second.find(1);
    return epoch == session->second.end() ? Ranges {} : epoch->second;
}

// Without measured speech a word is proven unless it starts at its window's start (onset) or
// ends at its window's end (end fence).
using DecodeBounds = OnScriptedLedger;

TEST_F(DecodeBounds, InteriorWordsRecordWordsWindowAndSpan)
{
    ObservationIdentity const first { P::Whisper, 1, 0, occ(0, 16000) };
    // Neither word touches an edge of the window: the first starts 1,000 samples in and the last
    // ends 1,000 before the end. With both edges proven, the span is the whole window and not just
    // the stretch from 1,000 to 15,000.
    ledger.record_word_decode_bounds(first, { pin(1000, 8000, "ala", 0, 16000), pin(8000, 15000, "ma", 0, 16000) });
    EXPECT_EQ(ledger.state().word_decode_ranges.at(first), (Ranges { { 1000, 8000 }, { 8000, 15000 } }));
    EXPECT_EQ(ledger.state().decode_windows.at(first), SampleWindow(0, 16000));
    EXPECT_EQ(spans_of(ledger), (Ranges { { 0, 16000 } }));

    // A touching span of the same capture merges.
    ObservationIdentity const second { P::Whisper, 2, 0, occ(16000, 32000) };
    ledger.record_word_decode_bounds(second, { pin(17000, 31000, "kota", 16000, 32000) });
    EXPECT_EQ(spans_of(ledger), (Ranges { { 0, 32000 } }));
    // The range crosses the seam at 16,000, so it is covered only because the two spans were
    // joined into one.
    EXPECT_TRUE(ledger.complete_decode_covers(occ(100, 31000)));

    // A later recording for the observation replaces its entries.
    ledger.record_word_decode_bounds(first, { pin(0, 8000, "ala", 0, 8000) });
    // The single word fills its new window from edge to edge, so neither side is proven. The entry
    // stays in the map with an empty list, which differs from having no entry.
    EXPECT_EQ(ledger.state().word_decode_ranges.at(first), Ranges {});
    EXPECT_EQ(ledger.state().decode_windows.at(first), SampleWindow(0, 8000));
}

TEST_F(DecodeBounds, UnprovenEdgesCutTheTrustedInterior)
{
    ObservationIdentity const whisper { P::Whisper, 1, 0, occ(0, 48000) };
    // The first word starts at the window's start and the last ends at its end.
    ledger.record_word_decode_bounds(whisper,
        { pin(0, 6000, "raz", 0, 48000), pin(6000, 30000, "dwa", 0, 48000), pin(30000, 48000, "trzy", 0, 48000) });
    // Only the middle word touches no edge. The span shrinks with it to 6,000 to 30,000, so the
    // cut words' samples do not count as completely decoded.
    EXPECT_EQ(ledger.state().word_decode_ranges.at(whisper), (Ranges { { 6000, 30000 } }));
    EXPECT_EQ(spans_of(ledger), (Ranges { { 6000, 30000 } }));
}

TEST_F(DecodeBounds, WhatIsNotRecorded)
{
    // Different windows: complete words, but no observation window and no span.
    ObservationIdentity const mixed { P::Whisper, 1, 0, occ(0, 48000) };
    // Each word is judged against its own window and passes, but a window is stored for the
    // observation only when its pins agree on one.
    ledger.record_word_decode_bounds(mixed, { pin(1000, 8000, "ala", 0, 16000), pin(17000, 20000, "ma", 16000, 32000) });
    EXPECT_EQ(ledger.state().word_decode_ranges.at(mixed), (Ranges { { 1000, 8000 }, { 17000, 20000 } }));
    EXPECT_FALSE(ledger.state().decode_windows.contains(mixed));
    EXPECT_TRUE(spans_of(ledger).empty());

    // A Whisper end without a start proves nothing, and two words in one pin are not a complete word.
    ObservationIdentity const partial { P::Whisper, 2, 0, occ(0, 48000) };
    // Three ways to fail in one call: a window without a start, two words in one pin, and a pin of
    // zero length. Since pins with window data were given, an empty entry is still written.
    ledger.record_word_decode_bounds(partial,
        { pin(1000, 8000, "ala", std::nullopt, 16000), pin(9000, 12000, "ma kota", 0, 16000), pin(12000, 12000, "x", 0, 16000) });
    EXPECT_EQ(ledger.state().word_decode_ranges.at(partial), Ranges {});
    EXPECT_FALSE(ledger.state().decode_windows.contains(partial));

    // Words clipped to the occurrence; an Apple window is kept but gives no span; no window, no entry.
    ObservationIdentity const apple_words { P::Apple, 3, 0, occ(2000, 10000) };
    // The word begins 1,000 samples before the occurrence, so its range is cut to start at 2,000.
    // The end at 8,000 lies inside and stays.
    ledger.record_word_decode_bounds(apple_words, { pin(1000, 8000, "ala", 0, 16000) });
    EXPECT_EQ(ledger.state().word_decode_ranges.at(apple_words), (Ranges { { 2000, 8000 } }));
    EXPECT_TRUE(ledger.state().decode_windows.contains(apple_words));
    EXPECT_TRUE(spans_of(ledger).empty());
    ObservationIdentity const plain { P::Whisper, 4, 0, occ(0, 48000) };
    ledger.record_word_decode_bounds(plain, { WordPin(1000, 8000, "ala") });
    EXPECT_FALSE(ledger.state().word_decode_ranges.contains(plain));
    ledger.record_word_decode_bounds(plain, {});
    EXPECT_FALSE(ledger.state().word_decode_ranges.contains(plain));

    // Pins outside their shared window give no window.
    ObservationIdentity const outside { P::Whisper, 5, 0, occ(0, 48000) };
    // The pin ends at 17,000, a thousand samples past the window it claims, so that window is not
    // accepted for the observation.
    ledger.record_word_decode_bounds(outside, { pin(1000, 17000, "ala", 0, 16000) });
    EXPECT_FALSE(ledger.state().decode_windows.contains(outside));
}

using WordEvidence = OnScriptedLedger;

TEST_F(WordEvidence, StagedFromTheBoundProviderOnlyForItsOwnWindow)
{
    TailRequestIdentity request { 7, { take, 1, 16000, 32000 } };
    // The binding ties the provider's description to one request on samples 16,000 to 32,000 of
    // capture 1. Evidence takes over that description only if its pins were decoded from this very
    // range.
    ledger.bind_word_provider(WordProviderBinding::describe(request, "sidecar", "whisper", "Final", "exact_sample_range"));
    ObservationIdentity const whisper { P::Whisper, 1, 0, occ(16000, 32000) };

    ledger.stage_word_evidence(whisper, { pin(17000, 20000, "ala", 16000, 32000), pin(20000, 25000, "ma", 16000, 32000) });
    auto const* staged = ledger.word_evidence_input(whisper);
    ASSERT_NE(staged, nullptr);
    // The tail request is number 7 while the observation carries request 1, so the two are not
    // matched by number.
    EXPECT_EQ(staged->producer_request, request);
    EXPECT_EQ(staged->backend, "sidecar:whisper");
    // The finality was bound with a capital letter and comes back in lower case, so readers
    // compare against the lower-case form.
    EXPECT_EQ(staged->finality, "final");
    EXPECT_EQ(staged->timing, "exact_sample_range");
    ASSERT_EQ(staged->words.size(), 2u);
    EXPECT_EQ(staged->words[0].decode, SampleWindow(16000, 32000));
    EXPECT_EQ(staged->words[0].original_text, "ala");

    // Each row breaks one condition of the match: the window's end, the presence of a window, the
    // producer, or the capture. In all four the evidence is still staged, with the description
    // replaced by neutral defaults.
    struct Row {
        char const* name;
        ObservationIdentity observation;
        std::vector<WordPin> pins;
    };
    Row const rows[] = {
        { "another window", whisper, { pin(17000, 20000, "ala", 16000, 30000) } },
        { "no window", whisper, { WordPin(17000, 20000, "ala") } },
        { "an Apple observation", { P::Apple, 1, 0, occ(16000, 32000) }, { pin(17000, 20000, "ala", 16000, 32000) } },
        { "another capture", { P::Whisper, 1, 0, occ(16000, 32000, 2) }, { pin(17000, 20000, "ala", 16000, 32000) } },
    };
    for (auto const& row : rows) {
        ledger.stage_word_evidence(row.observation, row.pins);
        // The pointer is fetched anew after each staging, because staging replaces what it pointed
        // to.
        staged = ledger.word_evidence_input(row.observation);
        ASSERT_NE(staged, nullptr) << row.name;
        EXPECT_EQ(staged->producer_request, std::nullopt) << row.name;
        EXPECT_EQ(staged->backend, std::nullopt) << row.name;
        EXPECT_EQ(staged->finality, "unknown") << row.name;
        EXPECT_EQ(staged->timing, "capture_word_pins") << row.name;
    }
    EXPECT_EQ(ledger.word_evidence_input(whisper), nullptr); // replaced by the last staging
}

TEST_F(WordEvidence, PreparingRefreshesSurfacesAndATrialNeedsItsStaging)
{
    ObservationIdentity const whisper { P::Whisper, 1, 0, occ(0, 16000) };
    ObservationIdentity const other { P::Whisper, 2, 0, occ(0, 16000) };

    WordTrial trial;
    trial.id = 1;
    // Nothing has been staged for this observation, so there is no evidence the trial could belong
    // to and the call returns an error instead of storing it.
    auto refused = ledger.stage_word_trial(whisper, trial);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find("staged trial"), std::string::npos);

    ledger.stage_word_evidence(whisper, { WordPin(0, 100, "ala"), WordPin(100, 200, "ma") });
    ASSERT_TRUE(ledger.stage_word_trial(whisper, trial).has_value());
    EXPECT_FALSE(ledger.stage_word_trial(other, trial).has_value());

    auto rewritten = WordPin(100, 200, "MA");
    rewritten.surface_rewritten = true;
    // Pins are matched to staged words by range, not by position: the first pin here updates the
    // second word. Its surface changes while the original text stays, and the pin at 300 matches
    // nothing and is not added.
    ledger.prepare_word_evidence(whisper, { rewritten, WordPin(300, 400, "kot") });
    auto const* staged = ledger.word_evidence_input(whisper);
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->trial, trial); // kept: the staging belongs to this observation
    EXPECT_EQ(staged->words[0].surface, "ala");
    EXPECT_EQ(staged->words[1].surface, "MA");
    EXPECT_TRUE(staged->words[1].surface_rewritten);
    EXPECT_EQ(staged->words[1].original_text, "ma");
    EXPECT_EQ(staged->words.size(), 2u);

    // Preparing for a different observation starts a new staging, so the trial attached to the
    // previous one must not carry over.
    ledger.prepare_word_evidence(other, { WordPin(0, 100, "ola") });
    ASSERT_NE(ledger.word_evidence_input(other), nullptr);
    EXPECT_EQ(ledger.word_evidence_input(other)->trial, std::nullopt);
}

using WordTrialPins = OnScriptedLedger;

TEST_F(WordTrialPins, KeepOnlyPinsOnTheTargetWords)
{
    auto const owner = occ(0, 48000);
    ObservationIdentity const whisper { P::Whisper, 1, 0, owner };
    auto const ala = WordSlot::of(whisper, 1000, 7400, "ala");
    auto const ma = WordSlot::of(whisper, 7400, 13800, "ma");
    auto const coarse = WordSlot::of(whisper, 13800, 30000, "ma kota");
    commit_slots(ledger, whisper, { ala, ma, coarse });

    WordTrial trial;
    trial.id = 1;
    trial.owner = owner;
    // The word between the two targets is committed but left out, so a pin can land on a real word
    // and still be turned away.
    trial.targets = { SlotTarget::from(ala), SlotTarget::from(coarse) };
    auto const slots = ledger.slots_of(owner);
    std::vector<WordPin> const pins {
        WordPin(1200, 7000, "ala"),     // on a target word
        WordPin(7500, 13000, "ma"),     // on a word that is not a target
        WordPin(14000, 20000, "kota"),  // inside the coarse target
        WordPin(25000, 31000, "psa"),   // past the coarse target's end
        WordPin(15000, 15000, "pusty"), // empty
    };
    auto const kept = ledger.admit_word_trial(trial, slots, pins);
    // The pin from 1,200 to 7,000 lies within the first target and the one from 14,000 to 20,000
    // within the coarse one, which ends at 30,000. The order of the input is kept.
    EXPECT_EQ(kept, (std::vector<WordPin> { pins[0], pins[2] }));
}

TEST_F(WordTrialPins, SourceRangesAreDistinctAndSorted)
{
    ObservationIdentity const whisper { P::Whisper, 1, 0, occ(0, 48000) };
    auto const b = WordSlot::of(whisper, 7400, 13800, "ma");
    auto const a = WordSlot::of(whisper, 1000, 7400, "ala");
    // The later word is given twice and first, so the result shows both the sorting by start and
    // the removal of the duplicate.
    EXPECT_EQ(ledger.word_source_ranges({ b, a, b }), (std::vector<OccurrenceIdentity> { occ(1000, 7400), occ(7400, 13800) }));
    EXPECT_TRUE(ledger.word_source_ranges({}).empty());
}

} // namespace
} // namespace palavo::ledger
