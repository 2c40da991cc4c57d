/*
 * Follows the reducer through a capture, from ledger commits and seals to shaping, label
 * proposals, consultations and the end of the take. Ledger changes happen first and are then
 * handed to the reducer, which mints a revision only when its document changes. Direct transcripts
 * are a second way in, ordered by request, generation and producer without a ledger. Revisions are
 * checked against the ledger or the direct publication, and derived texts against their own
 * digest. Several cases depend on what earlier calls left behind, so the order of calls within a
 * test matters.
 */
#include "presentation_fixtures.h"

namespace palavo::presentation {
namespace {

using namespace testing;

TEST(TranscriptReducer, LedgerCommitsMintAuthenticatedRevisions)
{
    Capture capture;
    auto first = capture.add(occ(0, 16000), "dzień dobry");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->revision, 1u);
    EXPECT_EQ(first->rendered_text, "dzień dobry");
    ASSERT_EQ(first->entries.size(), 1u);
    // The receipt reads as producer, request 1, generation 0 and the action taken, which follows
    // from the defaults of observed().
    EXPECT_EQ(first->entries[0].observation_receipt, "apple:1:0:insert");
    EXPECT_EQ(first->entries[0].layer_decision_receipts.size(), 1u);
    // There is one evidence receipt for each of the two words, but a single layer decision for the
    // whole label.
    EXPECT_EQ(first->entries[0].word_evidence_receipts.size(), 2u);
    EXPECT_TRUE(first->authenticates_publication(capture.ledger, take));
    EXPECT_FALSE(first->authenticates_publication(capture.ledger, "take-2"));

    // The same observation again changes nothing; a Preserve never mints.
    auto again = ScriptedWordAdmission::commit_label(capture.ledger, observed(occ(0, 16000)), "dzień dobry");
    EXPECT_FALSE(capture.reducer.apply_ledger_mutation(capture.ledger, observed(occ(0, 16000)), again));
    EXPECT_FALSE(capture.reducer.apply_ledger_mutation(capture.ledger, observed(occ(0, 16000)),
        ledger::MutationReceipt { ledger::MutationReceipt::Preserve { occ(0, 16000), ObservationProducer::Apple } }));

    // Another capture is ignored.
    EXPECT_FALSE(capture.add(occ(0, 16000, 2), "inna"));
    auto second = capture.add(occ(20000, 30000), "wszystkim");
    ASSERT_TRUE(second);
    // The number is 2, so the three ignored changes before it used up no revision.
    EXPECT_EQ(second->revision, 2u);
    EXPECT_EQ(second->rendered_text, "dzień dobry wszystkim");
    EXPECT_TRUE(second->authenticates_publication(capture.ledger, take));
}

TEST(TranscriptReducer, SealsApplyOnce)
{
    Capture capture;
    capture.add(occ(0, 16000), "raz");
    // Sealing in the ledger does not change the reducer. The receipt has to be handed over, and a
    // second handover of the same receipt mints nothing.
    auto sealed = capture.ledger.seal(occ(0, 16000));
    ASSERT_TRUE(sealed);
    auto revision = capture.reducer.apply_ledger_seal(*sealed);
    ASSERT_TRUE(revision);
    EXPECT_TRUE(revision->authenticates_publication(capture.ledger, take));
    EXPECT_FALSE(capture.reducer.apply_ledger_seal(*sealed));

    // A take seal waits for complete coverage.
    ledger::SealCoverageReceipt coverage;
    coverage.session_id = take;
    coverage.capture_epoch = 1;
    // The session and epoch match the capture, so the incomplete status is what holds the take
    // seal back.
    coverage.status.kind = ledger::SealCoverageStatus::Kind::Incomplete;
    capture.reducer.apply_seal_coverage(coverage, std::nullopt);
    ledger::LedgerSealReceipt take_seal;
    take_seal.seal_id = "seal-terminal-take-1";
    take_seal.terminal = true;
    take_seal.occurrences = { occ(0, 16000) };
    // The refusal does not use the seal up. The same receipt is accepted below once complete
    // coverage has been recorded.
    EXPECT_FALSE(capture.reducer.apply_ledger_seal(take_seal));
    coverage.status.kind = ledger::SealCoverageStatus::Kind::Complete;
    capture.reducer.apply_seal_coverage(coverage, std::nullopt);
    EXPECT_TRUE(capture.reducer.apply_ledger_seal(take_seal));
    EXPECT_TRUE(capture.reducer.take_sealed());
}

TEST(TranscriptReducer, FragmentsJoin)
{
    // A full stop joins on without a space, but a comma does not: "abc" and ",x" give "abc ,x".
    // One space is added between other fragments unless either side brings its own, and an empty
    // side adds none.
    struct Case {
        char const* text;
        char const* fragment;
        char const* joined;
    } const cases[] = {
        { "abc", ". x", "abc. x" },
        { "abc", ",x", "abc ,x" },
        { "abc ", "x", "abc x" },
        { "abc", " x", "abc x" },
        { "", "x", "x" },
        { "abc", "", "abc" },
    };
    for (auto const& c : cases) {
        std::string text = c.text;
        append_exact_fragment(text, c.fragment);
        EXPECT_EQ(text, c.joined) << c.text << "|" << c.fragment;
    }
}

TEST(TranscriptReducer, ContextMarkers)
{
    Capture capture;
    capture.add(occ(0, 16000), "dzień dobry");
    // A marker of white space only is empty after trimming and mints no revision.
    EXPECT_FALSE(capture.reducer.record_context_marker(0, " \t "));
    auto marked = capture.reducer.record_context_marker(0, " [Mail] ");
    ASSERT_TRUE(marked);
    // The marker loses its outer spaces first. At position 0 it then gets one space after it, to
    // part it from the text.
    EXPECT_EQ(marked->rendered_text, "[Mail] dzień dobry");
    EXPECT_TRUE(marked->authenticates_publication(capture.ledger, take));
}

TEST(TranscriptReducer, DirectTranscripts)
{
    TranscriptReducer reducer(fixed_time);
    // Direct mode is disabled in a new reducer, so even a valid chunk is refused until it is
    // switched on.
    EXPECT_FALSE(reducer.apply_direct_transcript(observed(occ(0, 100), ObservationProducer::CloudLive), "x", false));
    reducer.set_direct_mode_disabled(false);

    // The last two arguments are request 1 and generation 2. The later chunks of request 1 are
    // measured against this generation.
    auto first = reducer.apply_direct_transcript(observed(occ(0, 100), ObservationProducer::CloudLive, 1, 2), "ala", false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->authenticates_direct_publication(take));
    EXPECT_FALSE(first->authenticates_direct_publication("take-2"));
    // Apple dictation never feeds the direct document; an older generation is ignored.
    EXPECT_FALSE(reducer.apply_direct_transcript(observed(occ(200, 300), ObservationProducer::AppleDictation), "x", false));
    EXPECT_FALSE(reducer.apply_direct_transcript(observed(occ(0, 100), ObservationProducer::CloudLive, 1, 1), "ola", false));
    // An overlapping entry of a higher producer refuses the lower one.
    EXPECT_TRUE(reducer.apply_direct_transcript(observed(occ(200, 300), ObservationProducer::Whisper, 7), "kota", false));
    // The ranges share samples 250 to 300. Whisper ranks above Apple here, so the higher request
    // number 9 does not help the later text.
    EXPECT_FALSE(reducer.apply_direct_transcript(observed(occ(250, 400), ObservationProducer::Apple, 9), "psa", false));
    // Generation 3 is newer than 2 and replaces "ala" in its place. The text still comes before
    // "kota", which starts at sample 200.
    auto replaced = reducer.apply_direct_transcript(observed(occ(0, 100), ObservationProducer::CloudLive, 1, 3), "ala ma", true);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->rendered_text, "ala ma kota");
    // A final chunk is not replaced by a later partial one of the same request.
    EXPECT_FALSE(reducer.apply_direct_transcript(observed(occ(0, 100), ObservationProducer::CloudLive, 1, 4), "x", false));

    auto end = reducer.apply_direct_transcript_end(take, 1);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->authenticates_direct_publication(take));
    // The range is free and the request is new, but the end has closed the direct document to
    // further chunks.
    EXPECT_FALSE(reducer.apply_direct_transcript(observed(occ(500, 600), ObservationProducer::Whisper, 8), "x", false));
    // The ledger passed in is empty, so the text can only come from the direct document.
    EXPECT_EQ(reducer.terminal_formatter_request(ledger::AcousticLedger {}, take)->text, "ala ma kota");
}

// An Apple utterance in direct mode: its final replaces its partial only as a
// newer generation of the same request; a repeat of the partial's is stale.
TEST(TranscriptReducer, ADirectFinalNeedsANewerGenerationThanItsPartial)
{
    TranscriptReducer reducer(fixed_time);
    reducer.set_direct_mode_disabled(false);
    // The partial ends at 4800 and the final at 9000. The ranges differ, so the replacement goes
    // by request and generation and not by an equal range.
    ASSERT_TRUE(reducer.apply_direct_transcript(observed(occ(0, 4800), ObservationProducer::Apple, 1, 1), "hello", false));
    EXPECT_FALSE(reducer.apply_direct_transcript(observed(occ(0, 9000), ObservationProducer::Apple, 1, 1), "hello world", true));
    auto final_text = reducer.apply_direct_transcript(observed(occ(0, 9000), ObservationProducer::Apple, 1, 2), "hello world", true);
    ASSERT_TRUE(final_text);
    EXPECT_EQ(final_text->rendered_text, "hello world");
    EXPECT_TRUE(final_text->authenticates_direct_publication(take));
}

TEST(TranscriptReducer, IncrementalShaping)
{
    Capture capture;
    capture.add(occ(0, 16000), "myślę że to działa");
    // The pause threshold is passed with each call. The first label gets its capital and its comma
    // here, but no full stop, because the sentence may go on.
    auto shaped = capture.reducer.apply_incremental_shaping_with_pause(capture.ledger, occ(0, 16000), 0.7f);
    ASSERT_TRUE(shaped) << int(shaped.error().kind);
    EXPECT_EQ(shaped->rendered_text, "Myślę, że to działa");
    EXPECT_TRUE(shaped->authenticates_publication(capture.ledger, take));
    // Shaping is applied once per label, and a repeat reports that instead of minting an equal
    // revision.
    EXPECT_EQ(capture.reducer.apply_incremental_shaping_with_pause(capture.ledger, occ(0, 16000), 0.7f).error().kind,
        ShapingOutcome::Kind::AlreadyShaped);
    // Samples 5 to 6 lie inside the committed occurrence, but shaping looks for that exact
    // occurrence and finds none.
    EXPECT_EQ(capture.reducer.apply_incremental_shaping_with_pause(capture.ledger, occ(5, 6), 0.7f).error().kind,
        ShapingOutcome::Kind::NotCommitted);

    // A label Light+ leaves alone is remembered and not asked again.
    capture.add(occ(16000, 32000), "dobrze");
    // This occurrence starts at 16000, just where the one before ends. Without a pause it
    // continues the sentence and keeps its small letter.
    EXPECT_EQ(capture.reducer.apply_incremental_shaping_with_pause(capture.ledger, occ(16000, 32000), 0.7f).error().kind,
        ShapingOutcome::Kind::Unchanged);
    EXPECT_TRUE(capture.reducer.owner_shaping_stable(occ(16000, 32000), capture.ledger, 0.7f));

    // A pause long enough starts a sentence.
    capture.add(occ(64000, 70000), "dalej");
    // The last occurrence ended at 32000, so 32000 samples of pause lie before this one, enough
    // for a break at this threshold.
    EXPECT_TRUE(capture.reducer.sentence_break_before(occ(64000, 70000), capture.ledger, 0.7f));
    auto next = capture.reducer.apply_incremental_shaping_with_pause(capture.ledger, occ(64000, 70000), 0.7f);
    ASSERT_TRUE(next);
    // Shaping "dalej" gives it a capital and also puts the full stop after "dobrze", which had
    // been left alone until then.
    EXPECT_EQ(next->rendered_text, "Myślę, że to działa dobrze. Dalej");
    EXPECT_TRUE(next->authenticates_publication(capture.ledger, take));

    // A new label drops the shaping from that occurrence on.
    capture.add(occ(0, 16000), "inna myśl", 1);
    // The new label belongs to the first occurrence, so every shaping receipt is dropped with it.
    EXPECT_TRUE(capture.reducer.shaping_receipts().empty());
    // With no shaping left, the search starts again from the first occurrence. The empty list
    // names no occurrence to skip or prefer.
    EXPECT_EQ(capture.reducer.first_incremental_shaping_owner({}, capture.ledger, 0.7f), occ(0, 16000));
}

TEST(TranscriptReducer, LabelProposals)
{
    Capture capture;
    capture.add(occ(0, 16000), "ala ma kota");
    capture.seal(occ(0, 16000));
    LabelProposal proposal;
    proposal.proposal.occurrence = occ(0, 16000);
    // The source and its label must be those the ledger currently holds for the occurrence. Here
    // that is request 1, generation 0, with "ala ma kota".
    proposal.proposal.source = observed(occ(0, 16000));
    proposal.proposal.source_label = "ala ma kota";
    proposal.proposal.label = " Ala ma kota. ";
    EXPECT_TRUE(capture.reducer.apply_occurrence_label_proposal(capture.ledger, proposal));
    // Copied by value, so the next proposal cannot change what is checked here.
    auto const current = capture.reducer.derived_projections().back();
    EXPECT_EQ(current.source_state, "admitted_occurrence");
    // The outer spaces of the proposed label are gone, but its capital and full stop are kept.
    EXPECT_EQ(current.rendered_text, "Ala ma kota.");
    // The projection names revision 1 as its source, the one minted by the commit.
    EXPECT_EQ(current.source_raw_revision, 1u);
    EXPECT_TRUE(current.authenticates_publication());
    // The same proposal again is ignored.
    EXPECT_FALSE(capture.reducer.apply_occurrence_label_proposal(capture.ledger, proposal));

    // A proposal for an observation that is no longer the newest is stale.
    proposal.proposal.source = observed(occ(0, 16000), ObservationProducer::Apple, 1, 9);
    EXPECT_TRUE(capture.reducer.apply_occurrence_label_proposal(capture.ledger, proposal));
    auto const stale = capture.reducer.derived_projections().back();
    EXPECT_EQ(stale.source_state, "stale_source");
    EXPECT_TRUE(stale.authenticates_publication());
}

TEST(TranscriptReducer, ConsultationRefusalsInOrder)
{
    Capture capture;
    capture.add(occ(0, 16000), "ala");
    capture.seal(occ(0, 16000));
    // The request has to cite the id the ledger gave this seal, so it is read back and not written
    // out.
    auto const seal_id = capture.ledger.seal_of(occ(0, 16000))->seal_id;
    ConsultationRequest request { "c-1", "t-1", { { occ(0, 16000), "ala", seal_id } }, "Ala." };

    // The good request stays unchanged for use further down, and each wrong form is made in this
    // copy.
    auto wrong = request;
    // The document shows "ala", so a group quoting "ola" does not match what was projected.
    wrong.members[0].source_label = "ola";
    EXPECT_EQ(capture.reducer.apply_consultation_presentation(capture.ledger, wrong).error(),
        UserRevisionRefusal::ledger("consultation_source_not_projected"));
    // A group without members is refused as having no committed document, although the capture
    // does hold one.
    wrong.members.clear();
    EXPECT_EQ(capture.reducer.apply_consultation_presentation(capture.ledger, wrong).error().kind,
        UserRevisionRefusal::Kind::NoCommittedDocument);

    auto presented = capture.reducer.apply_consultation_presentation(capture.ledger, request);
    ASSERT_TRUE(presented) << presented.error().message();
    EXPECT_EQ(presented->source_state, "sealed_group");
    // Only the start of the id is fixed here, so its tail may change without breaking the test.
    EXPECT_TRUE(presented->receipt_id.starts_with("formatter-max-max-group-take-1-1-"));
    EXPECT_EQ(presented->rendered_text, "Ala.");
    // The consulted text is read separately from the committed text, so the group's "Ala." appears
    // here.
    EXPECT_EQ(capture.reducer.consulted_rendered_text(), "Ala.");
    EXPECT_TRUE(presented->authenticates_publication());

    ledger::LedgerSealReceipt take_seal;
    take_seal.seal_id = "seal-terminal-take-1";
    take_seal.terminal = true;
    take_seal.occurrences = { occ(0, 16000) };
    // The take seal is accepted without any coverage receipt in this test. An incomplete one would
    // hold it back.
    ASSERT_TRUE(capture.reducer.apply_ledger_seal(take_seal));
    // This is the same request that succeeded above, so only the terminal seal can be the reason
    // for the refusal.
    EXPECT_EQ(capture.reducer.apply_consultation_presentation(capture.ledger, request).error().message(),
        "ledger refused user revision: consultation_capture_already_terminal");
}

TEST(TranscriptReducer, EmptyDocumentNeverCrashes)
{
    // Both the reducer and the ledger are empty, so each call below has to cope without entries,
    // seals or a known session.
    TranscriptReducer reducer(fixed_time);
    ledger::AcousticLedger ledger;
    EXPECT_EQ(reducer.committed_rendered_text(), "");
    EXPECT_EQ(reducer.selected_text(), "");
    EXPECT_FALSE(reducer.light_plus_intent(take));
    // The named occurrence was never committed, so no owner is found for it.
    EXPECT_FALSE(reducer.first_incremental_shaping_owner({ occ(0, 1) }, ledger, 0.7f));
    EXPECT_FALSE(reducer.terminal_formatter_request(ledger, take));
    // The capture is not marked terminal either, so the missing document is reported ahead of
    // that.
    EXPECT_EQ(reducer.apply_user_revision(ledger, { take, "x", 0, DocumentRevisionProvenance::UserEdit }).error().kind,
        UserRevisionRefusal::Kind::NoCommittedDocument);
    EXPECT_FALSE(reducer.needs_occurrence_projection_wait(FormattingMode::Smart, ""));
    EXPECT_TRUE(reducer.unanchored_evidence(take, 1).empty());
    // Unlike the calls above, coverage mints a revision even without a document. A default receipt
    // gives revision 1, the first number of a new reducer.
    auto coverage = reducer.apply_seal_coverage({}, std::nullopt);
    EXPECT_EQ(coverage.revision, 1u);
}

} // namespace
} // namespace palavo::presentation
