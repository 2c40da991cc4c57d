/*
 * Drives whole-document edits through the reducer: the refusals, the timeline of accepted steps,
 * the Light+ intent and an edit of a direct transcript. Each edit names the session and the
 * revision it was made from, and the reducer compares these with its current state. An accepted
 * edit mints a new revision and moves the timeline cursor, while going back moves the cursor and
 * keeps the later steps until the next push. User edits of a ledger capture need the capture to be
 * marked terminal first.
 */
#include "presentation_fixtures.h"

namespace palavo::presentation {
namespace {

using namespace testing;
using Kind = UserRevisionRefusal::Kind;
using P = DocumentRevisionProvenance;

// Starts with two commits, so the reducer stands at revision 2 with the text "ala ma kota i psa".
// The stale-edit message and the raw receipt id below rely on that 2.
struct EditedCapture : Capture {
    EditedCapture()
    {
        add(occ(0, 16000), "ala ma kota");
        add(occ(20000, 30000), "i psa");
    }
    // Reads the reducer's revision at the moment of the call, so a request built here is fresh. A
    // request kept across another accepted change would be stale.
    DocumentEditRequest edit(std::string text, P provenance = P::UserEdit) const
    {
        return { take, std::move(text), reducer.revision(), provenance };
    }
};

TEST(DocumentEdits, RefusalsInOrder)
{
    EditedCapture capture;
    auto& reducer = capture.reducer;
    // The capture is not terminal yet, but the provenance is refused first. The order of these
    // checks is part of what the test holds fixed.
    EXPECT_EQ(reducer.apply_user_revision(capture.ledger, capture.edit("x", P::Formatter)).error(),
        UserRevisionRefusal::ledger("formatter_requires_derived_projection"));
    // A text of spaces and line breaks counts as empty, and this too is reported before the
    // missing terminal mark.
    EXPECT_EQ(reducer.apply_user_revision(capture.ledger, capture.edit(" \n ")).error().kind, Kind::EmptyText);
    EXPECT_EQ(reducer.apply_user_revision(capture.ledger, capture.edit("x")).error().kind, Kind::NotTerminal);
    // From here on the NotTerminal refusal is out of the way, so the later refusals can be
    // reached.
    reducer.mark_capture_terminal();
    EXPECT_EQ(reducer.apply_user_revision(capture.ledger, { take, "x", 0, P::UserEdit }).error().message(),
        "stale user revision: source 0, current 2");
    // The revision 2 is current here, so only the session name can cause the refusal.
    EXPECT_EQ(reducer.apply_user_revision(capture.ledger, { "take-2", "x", 2, P::UserEdit }).error().kind, Kind::SessionMismatch);
    EXPECT_EQ(reducer.apply_user_revision(capture.ledger, capture.edit("ala ma kota i psa")).error().message(),
        "user revision is unchanged");
    // A navigation provenance cannot come in as a plain edit, even with new text and a current
    // revision. Moves along the timeline go through navigate_document.
    EXPECT_EQ(reducer.apply_user_revision(capture.ledger, capture.edit("x", P::Navigation)).error(),
        UserRevisionRefusal::ledger("navigation_requires_accepted_step"));

    auto edited = reducer.apply_user_revision(capture.ledger, capture.edit("Ala ma kota i psa."));
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(edited->rendered_text, "Ala ma kota i psa.");
    EXPECT_TRUE(edited->authenticates_publication(capture.ledger, take));
    EXPECT_TRUE(reducer.document_revised());
    // A ledger commit supersedes the edited text.
    capture.add(occ(40000, 50000), "dalej");
    EXPECT_EQ(reducer.committed_rendered_text(), "ala ma kota i psa dalej");
}

TEST(DocumentTimeline, PushNavigateAndCutRedo)
{
    EditedCapture capture;
    auto& reducer = capture.reducer;
    reducer.mark_capture_terminal();
    ASSERT_TRUE(reducer.apply_user_revision(capture.ledger, capture.edit("Pierwsza.")));
    ASSERT_TRUE(reducer.apply_user_revision(capture.ledger, capture.edit("Druga.", P::Retranscribe)));
    // Held by reference, so the checks after each later call read the reducer's live timeline and
    // not an earlier copy.
    auto const& timeline = reducer.timeline();
    // Two edits give three steps, because the text before the first edit is kept as a raw step at
    // index 0. Without it there would be no step to go back to.
    ASSERT_EQ(timeline.steps.size(), 3u);
    EXPECT_EQ(timeline.steps[0].provenance, "raw");
    // The id is built from "raw", the session take-1 and the revision 2 that the text had before
    // the first edit.
    EXPECT_EQ(timeline.steps[0].receipt_id, "raw-take-1-2");
    EXPECT_EQ(timeline.steps[0].rendered_text, "ala ma kota i psa");
    EXPECT_EQ(timeline.steps[1].provenance, "user-edit");
    EXPECT_EQ(timeline.steps[2].provenance, "retranscribe");
    EXPECT_EQ(timeline.steps[2].emitted_at, fixed_time());
    EXPECT_EQ(timeline.cursor, 2u);

    // The cursor already stands on step 2, so moving there is refused as unchanged. Index 3 is one
    // past the last step and is refused as missing.
    EXPECT_EQ(reducer.navigate_document(capture.ledger, take, reducer.revision(), 2).error().kind, Kind::Unchanged);
    EXPECT_EQ(reducer.navigate_document(capture.ledger, take, reducer.revision(), 3).error(),
        UserRevisionRefusal::ledger("navigation_step_missing"));
    // Step 0 is the raw text, so this move also clears the revised flag. The result is a pair,
    // whose first part is the newly minted revision.
    auto back = reducer.navigate_document(capture.ledger, take, reducer.revision(), 0);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->first.rendered_text, "ala ma kota i psa");
    EXPECT_TRUE(back->first.authenticates_publication(capture.ledger, take));
    EXPECT_FALSE(back->second);
    EXPECT_EQ(timeline.cursor, 0u);
    EXPECT_FALSE(reducer.document_revised());
    EXPECT_EQ(timeline.steps.size(), 3u);

    // A push after going back drops the redo steps.
    ASSERT_TRUE(reducer.apply_user_revision(capture.ledger, capture.edit("Trzecia.")));
    // With the cursor at 0, the push keeps the raw step, drops "Druga." and "Pierwsza." and puts
    // "Trzecia." at index 1.
    ASSERT_EQ(timeline.steps.size(), 2u);
    EXPECT_EQ(timeline.steps[1].rendered_text, "Trzecia.");
    EXPECT_EQ(timeline.cursor, 1u);
}

TEST(DocumentEdits, LightPlusIntentEndsTheDocument)
{
    EditedCapture capture;
    auto& reducer = capture.reducer;
    // The intent already carries its source revision, so it can be applied as it stands.
    auto intent = reducer.light_plus_intent(take);
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->text, "ala ma kota i psa.");
    EXPECT_EQ(intent->provenance, P::LightPlus);
    // Light+ needs no terminal capture and keeps the document unrevised.
    auto revision = reducer.apply_user_revision(capture.ledger, *intent);
    ASSERT_TRUE(revision) << revision.error().message();
    EXPECT_TRUE(revision->authenticates_publication(capture.ledger, take));
    EXPECT_FALSE(reducer.document_revised());
    // The text now ends as Light+ wants it, so there is nothing more to propose.
    EXPECT_FALSE(reducer.light_plus_intent(take));
}

TEST(DocumentEdits, DirectDocumentEditCarriesItsReceipt)
{
    // The ledger stays empty throughout. The document comes from the direct transcript alone, so
    // the edit is authenticated by the direct check and not against the ledger.
    TranscriptReducer reducer(fixed_time);
    ledger::AcousticLedger ledger;
    // Direct mode is off in a new reducer, and the chunk below would be refused without this call.
    reducer.set_direct_mode_disabled(false);
    ASSERT_TRUE(reducer.apply_direct_transcript(observed(occ(0, 100), ObservationProducer::Whisper), "ala", true));
    // The end call takes the place of mark_capture_terminal here, which this test does not call
    // before the edit.
    ASSERT_TRUE(reducer.apply_direct_transcript_end(take, 1));
    auto edited = reducer.apply_user_revision(ledger, { take, "Ala.", reducer.revision(), P::UserEdit });
    ASSERT_TRUE(edited) << edited.error().message();
    auto capability = edited->authenticates_direct_publication(take);
    ASSERT_TRUE(capability);
    auto receipt = capability->document_revision_receipt();
    ASSERT_TRUE(receipt);
    // The chunk, the end and the edit are three accepted changes, and the id ends in 3.
    EXPECT_EQ(receipt->receipt_id, "user-edit-direct-take-1-3");
    EXPECT_TRUE(receipt->capture_receipt_id->starts_with("direct-publication-"));
}

} // namespace
} // namespace palavo::presentation
