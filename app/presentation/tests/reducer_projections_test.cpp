/*
 * Checks what the reducer derives beside its committed text: marker positions, formatter
 * projections and evidence that has no place in the document. Projections are minted with their
 * own high revision numbers and a digest that fails once a field is changed. Unanchored evidence
 * is read from the ledger's layer decisions and mints no revision. Whether committed text covers
 * such evidence depends on its reason, by plain containment or through the pins of single words.
 * Ledger state is partly written directly, so each case can set up just the decision it needs.
 */
#include "presentation_fixtures.h"

namespace palavo::presentation {
namespace {

using namespace testing;

TEST(ContextMarkers, Insertion)
{
    // The position counts characters, while the offset counts bytes. In "żółw" position 2 follows
    // two letters of two bytes each, so the offset is 4. A position past the end is cut to the
    // end, as 99 becomes 3 for "ala". A space is added towards a neighbour that needs one, but not
    // inside a word and not beside an existing space.
    struct Case {
        char const* text;
        std::uint64_t position;
        std::size_t offset;
        char const* insertion;
    } const cases[] = {
        { "ala", 0, 0, "[m] " },
        { "ala", 3, 3, " [m]" },
        { "ala", 1, 1, "[m]" },
        { "ala", 99, 3, " [m]" },
        { "ala ", 4, 4, "[m]" },
        { "", 5, 0, "[m]" },
        { "żółw", 2, 4, "[m]" },
        { "a, b", 2, 2, " [m]" },
    };
    for (auto const& c : cases) {
        auto [offset, insertion] = context_marker_insertion(c.text, c.position, "[m]");
        EXPECT_EQ(offset, c.offset) << c.text << " @" << c.position;
        EXPECT_EQ(insertion, c.insertion) << c.text << " @" << c.position;
    }
}

TEST(DerivedProjections, NumberedAboveReducerRevisionsAndAuthenticated)
{
    TranscriptReducer reducer(fixed_time);
    // The formatter returns a text here, and no observation is passed, so the source counts as the
    // raw document.
    auto first = reducer.mint_derived_projection(take, 4, "pala vo działa", FormattingMode::Smart, { "pala vo działa.", {}, false }, std::nullopt);
    // This formatter result is empty and flagged, so the source text "x" is delivered with status
    // unavailable. The observation makes the source an admitted occurrence.
    auto second = reducer.mint_derived_projection(take, 4, "x", FormattingMode::Correction, { "", {}, true }, observed(occ(0, 10)));
    // The value is 2^63 + 1 and the next one 2^63 + 2. Reducer revisions count up from 1, so the
    // two ranges stay apart.
    EXPECT_EQ(first.revision, 9223372036854775809u);
    EXPECT_EQ(second.revision, 9223372036854775810u);
    EXPECT_EQ(first.rendered_text, "Palavo działa.");
    EXPECT_EQ(first.source_state, "raw_document");
    EXPECT_EQ(first.receipt_id, "formatter-derived-take-1-4-9223372036854775809");
    EXPECT_EQ(second.status, "unavailable");
    EXPECT_EQ(second.delivered_mode, "correction");
    EXPECT_EQ(second.rendered_text, "x");
    // The whole string is compared, so key order and number format count too. The PCM range is
    // written as epoch, start and end, and the observation id as producer, request and generation.
    EXPECT_EQ(second.to_json(),
        R"({"schema":"palavo.derived-transcript.v1","emitted_at":"2026-12-17T10:00:00.000000Z","session_id":"take-1",)"
        R"("revision":9223372036854775810,"source_raw_revision":4,"source_raw_text":"x","source_state":"admitted_occurrence",)"
        R"("requested_mode":"correction","delivered_mode":"correction","rendered_text":"x","status":"unavailable",)"
        R"("receipt_id":"formatter-derived-take-1-4-9223372036854775810","source_pcm":[1,0,10],"source_observation_id":["apple",1,0]})");

    // A copy is altered, so the projection kept by the reducer stays intact. One added space is
    // enough to break the authentication.
    auto stored = reducer.derived_projections().front();
    EXPECT_TRUE(stored.authenticates_publication());
    stored.rendered_text += " ";
    EXPECT_FALSE(stored.authenticates_publication());
    // The source observation is part of the digest though it is not written.
    auto moved = reducer.derived_projections().back();
    EXPECT_TRUE(moved.authenticates_publication());
    moved.source_observation->occurrence.session = "take-2";
    EXPECT_FALSE(moved.authenticates_publication());
}

TEST(UnanchoredEvidence, KeptVisibleLabelsAndCoverage)
{
    Capture capture;
    capture.add(occ(0, 16000), "ala ma kota");
    auto const late = occ(15000, 17000);
    auto const observation = observed(late, ObservationProducer::Apple, 3);
    // The text has a space on both sides, which the evidence below no longer has.
    ledger::MutationReceipt const kept { ledger::MutationReceipt::KeepVisibleUnanchored {
        late, " i psa ", ledger::NoAuthorityReason::LateAppleWordNotCurrent } };
    // The decision goes straight into the ledger's state, since no commit is made for this text.
    // The evidence query reads it from there.
    auto& state = ScriptedWordAdmission::mutable_state(capture.ledger);
    ledger::LayerDecisionReceipt decision;
    decision.receipt_id = "apple-3-0-9";
    decision.observation = observation;
    decision.verdict = kept;
    state.layer_decisions.push_back(decision);

    // The text stays out of the document, so no revision is minted.
    EXPECT_FALSE(capture.reducer.apply_ledger_mutation(capture.ledger, observation, kept));
    auto evidence = capture.reducer.unanchored_evidence(take, 1);
    ASSERT_EQ(evidence.size(), 1u);
    EXPECT_EQ(evidence[0], (UnanchoredEvidence { 15000, 17000, "i psa", "late_apple_word_not_current" }));
    EXPECT_EQ(evidence[0].to_json(), R"({"sample_start":15000,"sample_end":17000,"text":"i psa","reason":"late_apple_word_not_current"})");
    // The same take under another capture epoch has no evidence.
    EXPECT_TRUE(capture.reducer.unanchored_evidence(take, 2).empty());

    // Containment covers other reasons; this one only through word pins, which a plain label has none of.
    EXPECT_EQ(capture.reducer.evidence_covering(occ(100, 200), "no_range"), occ(0, 16000));
    EXPECT_FALSE(capture.reducer.evidence_covering(occ(100, 200), "late_apple_word_not_current"));
    // The range would fit, but epoch 2 differs from the epoch of the committed entry.
    EXPECT_FALSE(capture.reducer.evidence_covering(occ(100, 200, 2), "no_range"));
}

TEST(UnanchoredEvidence, LateAppleWordCoveredThroughPins)
{
    Capture capture;
    auto const occurrence = occ(0, 16000);
    ASSERT_TRUE(capture.ledger.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 }).is_qualified());
    auto const observation = observed(occurrence, ObservationProducer::Whisper, 2);
    // The words leave samples 6000 to 9000 free, a gap inside the occurrence that the checks below
    // use.
    auto const committed = committed_words(observation, { { 0, 6000, "ala" }, { 9000, 16000, "kota" } });
    auto& state = ScriptedWordAdmission::mutable_state(capture.ledger);
    // The observation is entered as slotted before the commit, so the label is committed with its
    // word ranges.
    state.slotted_observations.insert(observation);
    auto receipt = ScriptedWordAdmission::commit(capture.ledger, observation, committed);
    ASSERT_TRUE(capture.reducer.apply_ledger_mutation(capture.ledger, observation, receipt));

    // 9500 to 10500 lies within "kota", which runs from 9000 to 16000. The range 6500 to 8500 is
    // inside the occurrence too, but falls into the gap and touches no word.
    EXPECT_EQ(capture.reducer.evidence_covering(occ(9500, 10500), "late_apple_word_not_current"), occurrence);
    EXPECT_FALSE(capture.reducer.evidence_covering(occ(6500, 8500), "late_apple_word_not_current"));
    // An empty range is covered by nothing, even though its position lies within a word.
    EXPECT_FALSE(capture.reducer.evidence_covering(occ(9500, 9500), "late_apple_word_not_current"));
}

} // namespace
} // namespace palavo::presentation
