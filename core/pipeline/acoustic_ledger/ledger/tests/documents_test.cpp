/*
 * Exercises the ledger calls that record document text: shaped labels, manual captures and the
 * revisions built on them, and grouped consultation presentations. The refusal tables start from a
 * good call, spoil it one row at a time on a freshly built ledger, and check both the refusal code
 * and that the ledger state did not change. Many rows break two rules at once, so the expected
 * code also fixes which check runs first. The acceptance parts then run calls in sequence on one
 * ledger, because receipts, trailing indexes and later refusals depend on what was recorded
 * before.
 */
#include "ledger_fixtures.h"

#include <limits>

namespace palavo::ledger {
namespace {

// Adding 1 to this value wraps to 0, so a bare `source + 1 == revision` test would accept the pair
// max and 0. A row below expects that pair to be refused as nonconsecutive.
constexpr auto max_revision = std::numeric_limits<std::uint64_t>::max();

// Stands in for Light+: capitalises nothing, ends the span with a full stop.
std::string shape(std::string_view, std::string_view span, bool) { return std::string(span) + "."; }

// The defaults form a good call for an occurrence prepared by `make_sealable`: `source` equals its
// default label, `shaped` is what `shape` returns for it, and the revisions go from 4 to 5.
// Changing one default without its partner makes rows fail for the wrong reason.
struct ShapingCall {
    std::string session = take;
    OccurrenceIdentity occurrence = occ(0, 100);
    std::string source = "dzień dobry";
    std::string left = "";
    std::string shaped = "dzień dobry.";
    std::uint64_t source_revision = 4;
    std::uint64_t revision = 5;

    DocumentResult<IncrementalShapingReceipt> run(AcousticLedger& ledger) const
    {
        return ledger.record_incremental_shaping(session, occurrence, source, left, shaped, source_revision, revision, false);
    }
};

TEST(IncrementalShaping, RefusalOrder)
{
    // Row order mirrors check order. The first row has both an empty session and blank text, and
    // the session is reported; the second has a no-break space, which counts as blank, and
    // revision 4 after 4, and the text is reported. In the stale-label row `shaped` equals
    // `source` too, so staleness must be tested before the unchanged check.
    RefusalCase<ShapingCall> const cases[] = {
        { "incremental_shaping_session_missing", [](auto& c) { c.session = ""; c.shaped = " "; } },
        { "incremental_shaping_text_empty", [](auto& c) { c.shaped = "\u00a0"; c.revision = 4; } },
        { "incremental_shaping_revision_nonconsecutive", [](auto& c) { c.revision = 4; c.occurrence.session = "take-2"; } },
        { "incremental_shaping_revision_nonconsecutive", [](auto& c) { c.source_revision = max_revision; c.revision = 0; } },
        { "incremental_shaping_session_mismatch", [](auto& c) { c.occurrence = { "take-2", 1, 0, 100 }; c.session = take; } },
        { "incremental_shaping_occurrence_not_committed", [](auto& c) { c.occurrence = occ(200, 300); c.source = "inne"; } },
        { "incremental_shaping_source_label_stale", [](auto& c) { c.source = "dzien dobry"; c.shaped = "dzien dobry"; } },
        { "incremental_shaping_unchanged", [](auto& c) { c.shaped = c.source; } },
        { "incremental_shaping_not_deterministic", [](auto& c) { c.shaped = "Dzień dobry."; } },
    };
    for (auto const& c : cases) {
        ScriptedLedger scripted(shape);
        // The occurrence is sealable but not sealed here, and the rows still reach the last check,
        // so none of these refusals depends on a seal.
        make_sealable(scripted, occ(0, 100));
        // Committed but not qualified.
        ScriptedWordAdmission::commit_label(scripted.ledger, apple(occ(200, 300)), "inne");
        // The spoilt call is built before the state snapshot is taken, so the comparison covers
        // nothing but the shaping call itself.
        ShapingCall call;
        c.change(call);
        expect_refused_unchanged(scripted.ledger, c.expected, [&] { return call.run(scripted.ledger); });
    }
}

TEST(IncrementalShaping, ReceiptsAndAuthentication)
{
    ScriptedLedger scripted(shape);
    auto& ledger = scripted.ledger;
    auto const o = occ(0, 100);
    make_sealable(scripted, o);
    // Sealing comes first because the receipt checked below quotes the seal's id.
    ASSERT_TRUE(ledger.seal(o));

    ShapingCall call;
    auto first = call.run(ledger);
    ASSERT_TRUE(first) << first.error();
    // The id joins the session, the range 0 to 100, the revisions 4 and 5, and a trailing index
    // that starts at 0.
    EXPECT_EQ(first->receipt_id, "light-plus-incremental-take-1-0-100-4-5-0");
    EXPECT_EQ(first->source_seal_receipt, "seal-occurrence-take-1-1-0-100");
    EXPECT_EQ(first->left_context_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Repeating an accepted call is also refused as unchanged, although its shaped text still
    // differs from the source.
    EXPECT_EQ(call.run(ledger).error(), "incremental_shaping_unchanged");
    // New left context alone makes the same text and the same revisions 4 to 5 acceptable again,
    // and the trailing index moves to 1.
    call.left = "Wcześniej.";
    auto second = call.run(ledger);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->receipt_id.ends_with("-1"));
    // After two accepted shapings the value is 1: it is the zero-based index of the newest
    // receipt, not a count.
    EXPECT_EQ(ledger.state().shaping_index.at(o), 1u);

    EXPECT_TRUE(ledger.authenticates_incremental_shaping(*first));
    EXPECT_TRUE(ledger.authenticates_incremental_shaping(*second));
    // The id stays genuine and only the text differs, so authentication has to compare the
    // receipt's contents as well as find its id.
    auto forged = *second;
    forged.shaped_text = "inaczej.";
    EXPECT_FALSE(ledger.authenticates_incremental_shaping(forged));
    // The trailing index is in turn a letter, one past the last receipt (only 0 and 1 exist),
    // empty, and signed. All other fields are those of the genuine first receipt.
    for (auto id : { "light-plus-incremental-take-1-0-100-4-5-x", "light-plus-incremental-take-1-0-100-4-5-2",
             "light-plus-incremental-take-1-0-100-4-5-", "light-plus-incremental-take-1-0-100-4-5-+1" }) {
        auto bad = *first;
        bad.receipt_id = id;
        EXPECT_FALSE(ledger.authenticates_incremental_shaping(bad)) << id;
    }

    // Without Light+ no shaping can be reproduced.
    ScriptedLedger plain;
    make_sealable(plain, o);
    EXPECT_EQ(ShapingCall {}.run(plain.ledger).error(), "incremental_shaping_not_deterministic");
}

TEST(ManualCapture, BindAndComplete)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    EXPECT_EQ(ledger.bind_manual_document_capture("", 0).error(), "manual_capture_identity_missing");
    // Epoch 0 counts as no identity even with a valid session, so usable capture epochs start at
    // 1.
    EXPECT_EQ(ledger.bind_manual_document_capture(take, 0).error(), "manual_capture_identity_missing");
    EXPECT_EQ(ledger.complete_manual_document_capture({}, 3).error(), "manual_capture_not_opened");

    auto bound = ledger.bind_manual_document_capture(take, 1);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bound->receipt_id.starts_with("manual-capture-"));
    // Only the prefix and the length are pinned, since the 36 characters after the prefix are not
    // predictable here.
    EXPECT_EQ(bound->receipt_id.size(), std::string("manual-capture-").size() + 36);
    // Binding the same session and epoch again returns an equal receipt instead of failing, while
    // another epoch is refused as a different owner.
    EXPECT_EQ(ledger.bind_manual_document_capture(take, 1), bound);
    EXPECT_EQ(ledger.bind_manual_document_capture(take, 2).error(), "manual_capture_owner_mismatch");
    EXPECT_TRUE(ledger.has_manual_document_capture(take, 1));

    auto other = *bound;
    // An id the ledger did not issue gets the same refusal as a second completion, and the failed
    // attempt does not use up the genuine receipt, which completes next.
    other.receipt_id += "x";
    EXPECT_EQ(ledger.complete_manual_document_capture(other, 3).error(), "manual_capture_completion_replayed");
    auto completed = ledger.complete_manual_document_capture(*bound, 3);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->completed(), 3u);
    EXPECT_EQ(ledger.complete_manual_document_capture(*bound, 3).error(), "manual_capture_completion_replayed");
    EXPECT_TRUE(ledger.authenticates_manual_document_capture(*completed));
    // Completion replaces the open receipt: from here on only the returned one authenticates, so
    // callers must keep that one.
    EXPECT_FALSE(ledger.authenticates_manual_document_capture(*bound));

    // A ledger that already heard another capture refuses to bind.
    ScriptedLedger heard;
    heard.ledger.qualify(evidence_for(occ(0, 100, 2)), calibration());
    EXPECT_EQ(heard.ledger.bind_manual_document_capture(take, 1).error(), "manual_capture_owner_mismatch");
}

TEST(ManualRevision, RefusalOrder)
{
    using enum DocumentRevisionProvenance;
    // Good as it stands once the capture is completed at revision 3: it steps from 3 to 4, cites
    // no sources and carries `Navigation` as its provenance.
    struct Call {
        std::string session = take;
        std::uint64_t source_revision = 3;
        std::uint64_t revision = 4;
        std::string text = "Mój tekst.";
        std::vector<OccurrenceIdentity> sources;
        DocumentRevisionProvenance provenance = Navigation;
    };
    // `heard` means completed and then followed by qualified speech evidence; `open` means bound
    // but not completed.
    enum class Capture { completed, open, heard };
    struct Case {
        std::string_view expected;
        Capture capture;
        std::function<void(Call&)> change;
        bool committed_elsewhere { false };
    };
    // The last four rows share the step 7 to 8, which is consecutive but does not start at the
    // completed revision 3. Only the ledger's condition differs between them, so each of the first
    // three shows its check running before the staleness check.
    Case const cases[] = {
        { "manual_document_session_missing", Capture::completed, [](auto& c) { c.session = ""; c.text = ""; } },
        { "manual_document_text_empty", Capture::completed, [](auto& c) { c.text = "  "; c.revision = 9; } },
        { "manual_document_revision_nonconsecutive", Capture::completed, [](auto& c) { c.revision = 3; c.provenance = Formatter; } },
        { "manual_document_occurrence_not_committed", Capture::completed, [](auto& c) { c.sources = { occ(0, 100) }; c.provenance = Formatter; } },
        { "manual_document_explicit_intent_required", Capture::open, [](auto& c) { c.provenance = LightPlus; } },
        { "manual_document_completed_capture_missing", Capture::open, [](auto& c) { c.source_revision = 7; c.revision = 8; } },
        { "manual_document_capture_epoch_mismatch", Capture::heard, [](auto& c) { c.source_revision = 7; c.revision = 8; } },
        { "manual_document_committed_source_missing", Capture::completed, [](auto& c) { c.source_revision = 7; c.revision = 8; }, true },
        { "manual_document_source_revision_stale", Capture::completed, [](auto& c) { c.source_revision = 7; c.revision = 8; } },
    };
    for (auto const& c : cases) {
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        auto bound = ledger.bind_manual_document_capture(take, 1);
        ASSERT_TRUE(bound);
        if (c.capture != Capture::open) {
            ASSERT_TRUE(ledger.complete_manual_document_capture(*bound, 3));
        }
        // The evidence has the same epoch 1 as the bound capture, so the mismatch comes from
        // speech having been heard, not from a differing epoch number.
        if (c.capture == Capture::heard)
            ledger.qualify(evidence_for(occ(0, 100)), calibration());
        // The label goes to a range the call does not cite, which leaves the ledger with committed
        // text while `sources` stays empty.
        if (c.committed_elsewhere)
            ScriptedWordAdmission::commit_label(ledger, apple(occ(500, 600)), "słowo");
        Call call;
        c.change(call);
        expect_refused_unchanged(ledger, c.expected, [&] {
            return ledger.record_manual_document_revision(call.session, call.source_revision, call.revision, call.text,
                call.sources, call.provenance);
        });
    }
}

TEST(ManualRevision, AcceptedRevisionsAuthenticate)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto bound = ledger.bind_manual_document_capture(take, 1);
    auto completed = ledger.complete_manual_document_capture(*bound, 3);
    auto first = ledger.record_manual_document_revision(take, 3, 4, "Pierwszy.", {}, DocumentRevisionProvenance::Navigation);
    ASSERT_TRUE(first) << first.error();
    // The id starts with the provenance, followed by the session, both revisions and an index.
    EXPECT_EQ(first->receipt_id, "navigation-take-1-3-4-0");
    EXPECT_EQ(first->capture_epoch, 1u);
    EXPECT_EQ(first->capture_receipt_id, completed->receipt_id);
    EXPECT_TRUE(ledger.authenticates_manual_document_revision(*first));
    // The next edit starts from the newest revision.
    EXPECT_EQ(ledger.record_manual_document_revision(take, 3, 4, "Drugi.", {}, DocumentRevisionProvenance::UserEdit).error(),
        "manual_document_source_revision_stale");
    // The newest revision is now 4, no longer the capture's 3, so this edit must start from 4.
    auto second = ledger.record_manual_document_revision(take, 4, 5, "Drugi.", {}, DocumentRevisionProvenance::UserEdit);
    ASSERT_TRUE(second);
    auto forged = *second;
    forged.capture_receipt_id = "manual-capture-other";
    EXPECT_FALSE(ledger.authenticates_manual_document_revision(forged));

    // Edits standing on committed speech cite the seals of their sources.
    ScriptedLedger heard;
    auto const o = occ(0, 100);
    make_sealable(heard, o);
    ASSERT_TRUE(heard.ledger.seal(o));
    // No manual capture is bound here; the sealed source supports the edit instead. With no
    // earlier revision recorded, it starts from 0, and the receipt carries no capture epoch.
    auto sourced = heard.ledger.record_manual_document_revision(take, 0, 1, "Tekst.", { o }, DocumentRevisionProvenance::Formatter);
    ASSERT_TRUE(sourced) << sourced.error();
    EXPECT_EQ(sourced->source_seal_receipts, std::vector<std::string> { "seal-occurrence-take-1-1-0-100" });
    EXPECT_FALSE(sourced->capture_epoch);
    EXPECT_TRUE(heard.ledger.authenticates_manual_document_revision(*sourced));
}

TEST(ConsultationPresentation, RefusalOrder)
{
    // `a` and `b` touch at 100 and `c_occ` stands apart, which lets the rows below form a group
    // that skips `b`.
    auto const a = occ(0, 100);
    auto const b = occ(100, 200);
    auto const c_occ = occ(300, 400);
    auto member = [](OccurrenceIdentity const& o, std::string label) {
        return ConsultationPresentationMember { o, std::move(label), seal_id(false, o) };
    };
    struct Call {
        std::string consultation = "vez-1";
        std::string turn = "turn-1";
        std::vector<ConsultationPresentationMember> members;
        std::string text = "Raz, dwa.";
        std::uint64_t source_revision = 1;
        std::uint64_t revision = 2;
    };
    // Each call builds a new ledger with all three occurrences sealed, so a member's label and
    // seal id can be checked against real seals.
    auto ready = [&] {
        auto scripted = std::make_unique<ScriptedLedger>();
        make_sealable(*scripted, a, "raz");
        make_sealable(*scripted, b, "dwa");
        make_sealable(*scripted, c_occ, "trzy");
        for (auto const& o : { a, b, c_occ })
            EXPECT_TRUE(scripted->ledger.seal(o));
        return scripted;
    };
    auto present = [](AcousticLedger& ledger, Call const& call) {
        return ledger.record_consultation_presentation(call.consultation, call.turn, call.members, call.text, call.source_revision, call.revision);
    };
    // A group must be in order, match the sealed labels and seal ids, and leave out nothing
    // between its members: `a` with `c_occ` is incomplete because `b` lies between them. With the
    // wrong label "cztery" the same pair is reported as changed, so that check comes first.
    RefusalCase<Call> const cases[] = {
        { "consultation_presentation_identity_missing", [](auto& c) { c.turn = " "; c.text = ""; } },
        { "consultation_presentation_text_empty", [](auto& c) { c.text = ""; c.revision = 1; } },
        { "consultation_presentation_revision_nonconsecutive", [](auto& c) { c.revision = 1; c.members.clear(); } },
        { "consultation_presentation_members_missing", [](auto& c) { c.members.clear(); } },
        { "consultation_presentation_capture_missing", [&](auto& c) { c.members[0].occurrence.capture_epoch = 0; } },
        { "consultation_presentation_member_order", [&](auto& c) { c.members = { member(b, "dwa"), member(a, "raz") }; } },
        { "consultation_presentation_source_changed", [&](auto& c) { c.members = { member(a, "raz"), member(c_occ, "cztery") }; } },
        { "consultation_presentation_source_changed", [&](auto& c) { c.members[1].seal_receipt = seal_id(true, b); } },
        { "consultation_presentation_members_incomplete", [&](auto& c) { c.members = { member(a, "raz"), member(c_occ, "trzy") }; } },
    };
    for (auto const& c : cases) {
        auto scripted = ready();
        Call call;
        // Members must be filled in before `change` runs, because some rows edit `members[0]` or
        // `members[1]` in place.
        call.members = { member(a, "raz"), member(b, "dwa") };
        c.change(call);
        expect_refused_unchanged(scripted->ledger, c.expected, [&] { return present(scripted->ledger, call); });
    }

    auto scripted = ready();
    Call call;
    call.members = { member(a, "raz"), member(b, "dwa") };
    auto accepted = present(scripted->ledger, call);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->receipt_id, "max-group-take-1-1-0");
    // The same turn again, over an overlapping group: the turn is named first.
    Call again = call;
    again.members = { member(b, "dwa") };
    EXPECT_EQ(present(scripted->ledger, again).error(), "consultation_presentation_turn_repeated");
    // With a fresh turn the overlap becomes visible: `b` already belongs to the accepted group.
    again.turn = "turn-2";
    EXPECT_EQ(present(scripted->ledger, again).error(), "consultation_presentation_group_overlaps");
    // `c_occ` alone is accepted with the same revisions 1 to 2, so completeness is judged within a
    // group, not over the whole ledger.
    again.members = { member(c_occ, "trzy") };
    EXPECT_TRUE(present(scripted->ledger, again));
    EXPECT_EQ(scripted->ledger.consultation_presentations().size(), 2u);
}

} // namespace
} // namespace palavo::ledger
