/*
 * Checks the two read-outs that explain why speech has no settled text: coverage_diagnostics for a
 * whole capture and recovery_diagnostic for one occurrence. The tests commit labels or place
 * records straight into the ledger state, ask for a diagnostic and compare it field by field. The
 * two meet in the last test, where the coverage diagnostic carries the same recovery diagnostic
 * for an occurrence that awaits text.
 */
#include "ledger_fixtures.h"

namespace palavo::ledger {
namespace {

// Deriving from the admission class gives access to state_of, so a test can place records that
// would otherwise need a long series of calls.
struct StateAccess : PlainWordAdmission {
    static LedgerState& of(AcousticLedger& ledger) { return state_of(ledger); }
};

// Word choices given by the test, as the admission would keep them.
class ChoicesView final : public WordEvidenceView {
public:
    std::vector<WordChoiceFacts> choices;
    std::vector<WordChoiceFacts> word_choices(AcousticLedger const&) const override { return choices; }
};

// Sets the three fields these tests depend on and leaves the rest of the receipt at its defaults.
SealCoverageReceipt uncovered(std::vector<OccurrenceIdentity> ranges)
{
    SealCoverageReceipt receipt;
    receipt.session_id = take;
    receipt.capture_epoch = 1;
    receipt.uncovered_speech_ranges = std::move(ranges);
    return receipt;
}

TEST(CoverageDiagnostics, MissingSpeechIsWhatNoCommittedOccurrenceCoversNow)
{
    struct Case {
        char const* what;
        std::vector<OccurrenceIdentity> committed;
        std::vector<OccurrenceIdentity> ranges;
        std::vector<OccurrenceIdentity> missing;
    };
    // In the row with true gaps, the range 100 to 200 is first missing up to 110, then covered to
    // 150. The nested 120 to 140 must not pull that end back to 140, so the next gap runs from 150
    // to 160, and the last from 170 to 200.
    std::vector<Case> const cases {
        { "covered entirely", { occ(0, 1000) }, { occ(100, 200) }, {} },
        { "untouched", { occ(0, 50) }, { occ(100, 200) }, { occ(100, 200) } },
        { "ends at the cursor, starts at the range end", { occ(0, 100), occ(200, 300) }, { occ(100, 200) }, { occ(100, 200) } },
        { "overlapping occurrences leave true gaps", { occ(110, 150), occ(120, 140), occ(160, 170) }, { occ(100, 200) },
            { occ(100, 110), occ(150, 160), occ(170, 200) } },
        { "another epoch's range is ignored", { occ(0, 10) }, { occ(100, 200, 2) }, {} },
        { "another epoch's occurrence covers nothing", { occ(100, 200, 2) }, { occ(100, 200) }, { occ(100, 200) } },
        { "ranges in receipt order", {}, { occ(300, 400), occ(100, 200) }, { occ(300, 400), occ(100, 200) } },
    };
    for (auto const& c : cases) {
        ScriptedLedger scripted;
        for (auto const& o : c.committed)
            ScriptedWordAdmission::commit_label(scripted.ledger, apple(o), "słowo");
        auto const diagnostics = scripted.ledger.coverage_diagnostics(uncovered(c.ranges));
        EXPECT_EQ(diagnostics.missing_committed_speech, c.missing) << c.what;
        // The diagnostic takes its session and epoch from the receipt, also when nothing is
        // missing.
        EXPECT_EQ(diagnostics.session_id, take);
        EXPECT_EQ(diagnostics.capture_epoch, 1u);
    }
}

TEST(RecoveryDiagnostics, AnOccurrenceWithNothingHeldOpen)
{
    ScriptedLedger scripted;
    auto const diagnostic = scripted.ledger.recovery_diagnostic(occ(0, 100));
    // Asking about an occurrence the ledger has never seen is allowed and gives an empty
    // diagnostic for it.
    EXPECT_EQ(diagnostic, (RecoveryDiagnostic { occ(0, 100), false, false, {}, {} }));
}

TEST(RecoveryDiagnostics, AlternativesListOnlyTheirPendingSources)
{
    // Held by shared pointer, so the choices pushed after the ledger is built are still seen by
    // it.
    auto view = std::make_shared<ChoicesView>();
    ScriptedLedger scripted;
    AcousticLedger ledger(LedgerDeps { scripted.words, scripted.trail, {}, {}, view });
    auto const o = occ(0, 16000);
    ledger.qualify(evidence_for(o), calibration());
    ScriptedWordAdmission::commit_label(ledger, apple(o), "tak");
    auto const committed = ledger.slots_of(o).at(0);
    // Keeps the observation of the committed slot but differs in start and text, so it equals no
    // committed slot.
    WordSlot stray = committed;
    stray.sample_start = 5;
    stray.text = "nie";

    ObservationIdentity const whisper { ObservationProducer::Whisper, 4, 1, o };
    ObservationIdentity const settled { ObservationProducer::Whisper, 4, 2, o };
    auto& state = StateAccess::of(ledger);
    // The first alternative has two sources, of which the diagnostic lists one. The second
    // disappears as a whole, since an alternative with no pending source is not reported.
    state.slot_alternatives.push_back({ whisper, "tak", { stray, committed }, "word_speech_unproven" });
    state.slot_alternatives.push_back({ settled, "nie", { stray }, "word_speech_unproven" });
    state.decode_windows[whisper] = { 0, 16000 };
    // This refusal records the decision that the alternative's ordinal points to. Popping the last
    // decision further down takes the ordinal away again.
    ledger.refuse_replacement(whisper, "tak", RefuseReasonCode::SlotAdmissionRejected);
    // Two of these four reasons must come out. The accepted choice is no refusal, and the range 0
    // to 8000 stops short of the word, while 0 to 20000 reaches past it and counts.
    // "a_first_reason" is pushed last yet listed first, as the reasons are in alphabetical order.
    view->choices.push_back({ apple(o), { { 0, 20000 } }, "word_speech_unproven", false, "{}" });
    view->choices.push_back({ apple(o), { { 0, 20000 } }, "accepted_reason", true, "{}" });
    view->choices.push_back({ apple(o), { { 0, 8000 } }, "other_range", false, "{}" });
    view->choices.push_back({ apple(o), { { 0, 16000 } }, "a_first_reason", false, "{}" });

    auto const diagnostic = ledger.recovery_diagnostic(o);
    EXPECT_TRUE(diagnostic.committed);
    EXPECT_FALSE(diagnostic.pending);
    ASSERT_EQ(diagnostic.retained_sources.size(), 1u);
    auto const& alternative = diagnostic.retained_sources[0];
    EXPECT_EQ(alternative.observation, whisper);
    EXPECT_EQ(alternative.reason, "word_speech_unproven");
    EXPECT_EQ(alternative.decode, (DecodeWindow { 0, 16000 }));
    EXPECT_EQ(alternative.decision_ordinal, 1u);
    ASSERT_EQ(alternative.sources.size(), 1u);
    auto const& pin = alternative.sources[0];
    EXPECT_EQ(pin.observation, apple(o));
    // A decode window was stored for the Whisper observation alone, so the pin of the Apple word
    // has none.
    EXPECT_FALSE(pin.decode);
    EXPECT_EQ(pin.refusal_reasons, (std::vector<std::string> { "a_first_reason", "word_speech_unproven" }));

    // Without a decision for the alternative's observation, no ordinal.
    state.layer_decisions.pop_back();
    EXPECT_FALSE(ledger.recovery_diagnostic(o).retained_sources.at(0).decision_ordinal);
}

TEST(RecoveryDiagnostics, RejectedPinsFollowTheReturnedWordDebt)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const o = occ(0, 16000);
    ledger.qualify(evidence_for(o), calibration());
    ASSERT_TRUE(ledger.require_text_recovery(o));
    ObservationIdentity const whisper { ObservationProducer::Whisper, 4, 1, o };
    auto const debt = WordSlot::of(whisper, 100, 900, "raz");
    // The debt supplies the rejected pin, and the entry in slotted_observations is what marks that
    // pin's observation as accepted.
    StateAccess::of(ledger).returned_word_debt[o] = { debt };
    StateAccess::of(ledger).slotted_observations.insert(whisper);
    auto const diagnostic = ledger.recovery_diagnostic(o);
    EXPECT_FALSE(diagnostic.committed);
    EXPECT_TRUE(diagnostic.pending);
    ASSERT_EQ(diagnostic.rejected_pins.size(), 1u);
    EXPECT_EQ(diagnostic.rejected_pins[0].sample_start, 100u);
    EXPECT_TRUE(diagnostic.rejected_pins[0].accepted_observation);

    // A pending recovery is reported even when the receipt has no uncovered ranges.
    auto coverage = ledger.coverage_diagnostics(uncovered({}));
    ASSERT_EQ(coverage.text_recovery.size(), 1u);
    EXPECT_EQ(coverage.text_recovery[0], diagnostic);
}

} // namespace
} // namespace palavo::ledger
