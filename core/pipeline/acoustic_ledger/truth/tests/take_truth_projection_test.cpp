/*
 * Puts acoustic ledgers into known states, projects them into take truth cards with
 * observe_ledger, and checks the cards as structs, as JSON text or both. The helpers build
 * identities that share one take, so facts differ by epoch, producer and sample range. Facts come
 * from the ledger's own operations, from scripted word admissions, and from direct writes through
 * StateAccess. script_take depends on its order of calls and feeds the golden file comparison,
 * while the other tests set up just the facts they need.
 */
#include <palavo/take_truth/take_truth.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/testing/testing.h>

namespace palavo::take_truth {
namespace {

using namespace palavo::ledger;
using ledger::testing::ScriptedLedger;
using ledger::testing::ScriptedWordAdmission;
using ledger::testing::evidence_for;
using Json = nlohmann::ordered_json;

constexpr char take[] = "take-1";

// The epoch defaults to 1, the one script_take's card is observed for; passing 2 makes a fact that
// such a card has to treat as foreign. Start and end are sample positions, so at 16000 Hz occ(0,
// 16000) is one second of audio.
OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1) { return { take, epoch, start, end }; }

// Reaches the ledger's state for facts no public operation makes on its own.
struct StateAccess : PlainWordAdmission {
    // Returns a mutable reference, so a write through it changes the ledger itself and bypasses
    // its operations.
    static LedgerState& of(AcousticLedger& ledger) { return state_of(ledger); }
};

ObservationIdentity apple(OccurrenceIdentity const& occurrence) { return { ObservationProducer::Apple, 1, 0, occurrence }; }
// The generation is part of the identity. script_take relies on this to keep three results for one
// occurrence apart: committed words (0), a refused replacement (1) and returned words (2).
ObservationIdentity whisper(OccurrenceIdentity const& occurrence, std::uint64_t generation = 0)
{
    return { ObservationProducer::Whisper, 7, generation, occurrence };
}

// Commits word slots as a word-level admission would, pins included.
void commit_words(AcousticLedger& ledger, ObservationIdentity const& observation, std::vector<WordSlot> slots)
{
    ScriptedWordAdmission::commit(ledger, observation, CommittedObservation::from_slots(observation, std::move(slots)));
    StateAccess::of(ledger).slotted_observations.insert(observation);
}

energy::AcousticSpeechEvidence speech(std::vector<std::pair<std::uint64_t, std::uint64_t>> const& ranges, std::uint64_t reach)
{
    return ledger::testing::speech_evidence(take, ranges, reach);
}

// One capture with every kind of fact, and a little of another epoch.
void script_take(ScriptedLedger& scripted)
{
    auto& ledger = scripted.ledger;
    auto const a = occ(0, 16000);
    auto const b = occ(16000, 32000);
    ASSERT_TRUE(ledger.qualify(evidence_for(a), EnergyCalibration { "v3@16000hz", 0.5, 160 }).is_qualified());
    // The producer's return and the label both come before the seal, which has to succeed here.
    // Occurrence a is sealed on its own; no such call is made for b.
    ledger.schedule_frontier(a, { ObservationProducer::Apple });
    ledger.note_frontier_return(a, ObservationProducer::Apple);
    ScriptedWordAdmission::commit_label(ledger, apple(a), "dzień dobry");
    ASSERT_TRUE(ledger.seal(a));

    ASSERT_TRUE(ledger.qualify(evidence_for(b), EnergyCalibration { "v3@16000hz", 0.5, 160 }).is_qualified());
    // The middle slot has a range but empty text. The slots end at 28000, so the last 4000 samples
    // of b have no word until the returned word debt below names them.
    commit_words(ledger, whisper(b), { WordSlot::of(whisper(b), 16000, 20000, "jak"), WordSlot::of(whisper(b), 20000, 24000, ""),
                                          WordSlot::of(whisper(b), 24000, 28000, "się") });
    ledger.refuse_replacement({ ObservationProducer::Whisper, 7, 1, b }, "masz",
        RefuseReason::no_speech_near_span(SilenceUnderSpan::BelowFloor, std::nullopt));
    ASSERT_TRUE(ledger.require_text_recovery(b));
    auto& state = StateAccess::of(ledger);
    state.returned_word_debt[b] = { WordSlot::of(whisper(b, 2), 28000, 32000, "masz") };
    // The window spans all of b, although the returned word of the same observation takes only
    // 28000 to 32000.
    state.decode_windows[whisper(b, 2)] = { 16000, 32000 };

    // Speech fills 16000 + 10000 = 26000 of the 48000 samples. The second range starts inside b
    // and runs on to 40000, past the last occurrence of this epoch.
    auto receipt = ledger.assess_seal_coverage(take, 1, speech({ { 0, 16000 }, { 30000, 40000 } }, 48000), 1600);
    ASSERT_TRUE(ledger.record_seal_coverage(receipt));

    energy::SpeechIslandEvidence islands;
    islands.capture_id = take;
    islands.capture_epoch = 1;
    islands.sample_rate_hz = 16000;
    islands.observed_samples = 48000;
    islands.onset_threshold_dbfs = -42.5f;
    // The pause between the islands, 24000 - 16000 = 8000, is entered twice: after the first
    // island and before the second. The outer sides are nullopt, so both forms reach the card.
    islands.islands = { energy::SpeechIsland { std::nullopt, energy::IslandSilence { 8000, SilenceUnderSpan::BelowFloor }, 0, 16000, 3, 0 },
        energy::SpeechIsland { energy::IslandSilence { 8000, SilenceUnderSpan::BelowFloor }, std::nullopt, 24000, 40000, 2, 1 } };
    ASSERT_TRUE(ledger.record_speech_islands(islands));

    auto const label = ledger.text_of(b).value();
    auto shaped = label;
    // Replacing one byte is enough because the first word, "jak", starts with an ASCII letter.
    shaped[0] = 'J';
    ASSERT_TRUE(ledger.record_incremental_shaping(take, b, label, "Dzień dobry.", shaped, 0, 1, true));
    ManualDocumentRevisionReceipt revision;
    revision.receipt_id = "user-edit-take-1-1-2-0";
    revision.provenance = "user-edit";
    revision.session_id = take;
    revision.source_revision = 1;
    revision.revision = 2;
    // One source is of epoch 2 while the revision is bound to epoch 1, so the golden file also
    // pins how a mixed revision is projected.
    revision.source_occurrences = { a, occ(0, 10, 2) };
    revision.source_seal_receipts = { "seal-occurrence-take-1-1-0-16000" };
    revision.rendered_text = "Dzień dobre. Jak się";
    revision.capture_epoch = 1;
    revision.capture_receipt_id = "manual-capture-1";
    // push_back copies the receipt, so clearing the epoch afterwards changes only the second
    // entry.
    state.manual_revisions.push_back(revision);
    revision.capture_epoch.reset(); // not bound to a capture: left out
    state.manual_revisions.push_back(revision);
    state.manual_edits.push_back(ManualEditReceipt { "manual-slot-3-0", a, "seal-occurrence-take-1-1-0-16000", "dzień dobry",
        "dzień dobre", { ObservationProducer::ManualHuman, 3, 0, a } });
    // This edit and the label below carry the same take name as everything else; the epoch alone
    // marks them as belonging to another capture.
    state.manual_edits.push_back(ManualEditReceipt { "manual-slot-4-0", occ(0, 10, 2), "x", "a", "b",
        { ObservationProducer::ManualHuman, 4, 0, occ(0, 10, 2) } });
    ScriptedWordAdmission::commit_label(ledger, apple(occ(0, 10, 2)), "inna");
}

std::string fixture_path() { return std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/observed_card.json"; }

TEST(TruthProjection, ACardOfEveryFactMatchesTheGoldenFile)
{
    // Stands in for the shaper and overwrites byte 0, so it must be given a span that is not
    // empty.
    ScriptedLedger scripted([](std::string_view, std::string_view span, bool) {
        std::string shaped(span);
        shaped[0] = 'J';
        return shaped;
    });
    script_take(scripted);
    auto card = TakeTruth::observe_ledger(scripted.ledger, take, 1);
    // A fixed time replaces the clock's, otherwise the text could not equal a stored file.
    card.generated_at = "2026-12-17T06:00:00.25+00:00";
    auto const text = to_pretty_json(card).value();
    // With the variable set, the file is rewritten before it is compared, so the check below
    // passes by construction and the change has to be judged from the file's diff.
    if (std::getenv("PALAVO_UPDATE_FIXTURES"))
        palavo::testing::write_file(fixture_path(), text);
    EXPECT_EQ(text, palavo::testing::read_file(fixture_path()));
    auto back = parse_take_truth(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, card);

    // The projection changes nothing and differs only in the time stamp.
    auto again = TakeTruth::observe_ledger(scripted.ledger, take, 1);
    again.generated_at = card.generated_at;
    EXPECT_EQ(again, card);
}

// Counts and flags are written even when zero or false, while empty fact lists lose their key. A
// ledger with no terminal receipt still reports a terminal status, "refused", with the reason in
// refusals.
TEST(TruthProjection, AnEmptyLedgerStillWritesTheSummaryKeys)
{
    AcousticLedger ledger;
    auto card = TakeTruth::observe_ledger(ledger, take, 1);
    auto const value = Json::parse(to_pretty_json(card).value());
    EXPECT_EQ(value["ledger"]["occurrences"], 0);
    EXPECT_EQ(value["ledger"]["sealed"], false);
    EXPECT_TRUE(value["ledger"].contains("refusals"));
    for (auto const* key : { "decisions", "seals", "shapings", "manual_revisions", "manual_edits" })
        EXPECT_FALSE(value["ledger"].contains(key)) << key;
    EXPECT_FALSE(value.contains("words"));
    EXPECT_EQ(value["session_id"], take);
    EXPECT_EQ(value["capture_epoch"], 1);
    EXPECT_EQ(value["ledger"]["terminal"]["status"], "refused");
    EXPECT_EQ(value["ledger"]["refusals"].back(), "terminal_receipt_missing");
}

// In epoch 2 the label and the refusal give two decisions but one occurrence, as both name samples
// 0 to 100. In epoch 1 nothing of them may show, which leaves only the missing terminal receipt.
TEST(TruthProjection, OtherEpochsAreLeftOutEverywhere)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    ScriptedWordAdmission::commit_label(ledger, apple(occ(0, 100, 2)), "inna");
    ledger.refuse_replacement(whisper(occ(0, 100, 2)), "x", RefuseReasonCode::ClockLie);
    auto card = TakeTruth::observe_ledger(ledger, take, 1);
    EXPECT_EQ(card.ledger->occurrences, 0u);
    EXPECT_TRUE(card.ledger->decisions.empty());
    EXPECT_EQ(card.ledger->refusals, (std::vector<std::string> { "terminal_receipt_missing" }));
    auto other = TakeTruth::observe_ledger(ledger, take, 2);
    EXPECT_EQ(other.ledger->occurrences, 1u);
    EXPECT_EQ(other.ledger->decisions.size(), 2u);
    EXPECT_EQ(other.ledger->refusals.front(), "clock_lie");
}

// The percentage is speech over observed samples, 8000 / 32000 = 25, whether coverage is complete
// or not. It has no value when the observed count is zero or absent, or when coverage is
// unavailable despite usable counts.
TEST(TruthProjection, SpeechPercentageFollowsTheChosenCoverage)
{
    struct Case {
        char const* what;
        SealCoverageStatus status;
        std::optional<std::uint64_t> observed;
        std::optional<float> pct;
    };
    using Kind = SealCoverageStatus::Kind;
    Case const cases[] = {
        { "incomplete", { Kind::Incomplete }, 32000, 25.0f },
        { "complete", { Kind::Complete }, 32000, 25.0f },
        { "nothing observed", { Kind::Incomplete }, 0, std::nullopt },
        { "no observed count", { Kind::Incomplete }, std::nullopt, std::nullopt },
        { "unavailable", { Kind::Unavailable, AcousticEvidenceGap::IdentityMismatch }, 32000, std::nullopt },
    };
    for (auto const& c : cases) {
        AcousticLedger ledger;
        SealCoverageReceipt receipt;
        receipt.session_id = take;
        receipt.capture_epoch = 1;
        receipt.speech_samples = 8000;
        receipt.observed_samples = c.observed;
        receipt.status = c.status;
        receipt.speech_producer = "capture_energy";
        receipt.availability = "observed";
        // Writing the receipt directly skips the assessment, so any status can be paired with any
        // count.
        StateAccess::of(ledger).latest_seal_coverage = receipt;
        auto card = TakeTruth::observe_ledger(ledger, take, 1);
        EXPECT_EQ(card.vad_speech_pct, c.pct) << c.what;
        ASSERT_TRUE(card.ledger->coverage) << c.what;
        auto const value = Json::parse(to_pretty_json(card).value());
        // The key has to be there even in the rows where the percentage has no value.
        EXPECT_TRUE(value.contains("vad_speech_pct")) << c.what;
        if (c.status.kind == Kind::Unavailable) {
            EXPECT_EQ(card.ledger->coverage->unavailable_reason, "identity_mismatch");
        }
    }
}

TEST(TruthProjection, ATerminalSealAlsoStoredAsAnOccurrenceSealIsListedOnce)
{
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    auto const a = occ(0, 16000);
    ASSERT_TRUE(ledger.qualify(evidence_for(a), EnergyCalibration { "v3@16000hz", 0.5, 160 }).is_qualified());
    ledger.schedule_frontier(a, { ObservationProducer::Apple });
    ledger.note_frontier_return(a, ObservationProducer::Apple);
    ScriptedWordAdmission::commit_label(ledger, apple(a), "tak");
    // Coverage is recorded before the terminal seal. Speech fills all 16000 observed samples,
    // hence the 100 percent at the end.
    ASSERT_TRUE(ledger.record_seal_coverage(ledger.assess_seal_coverage(take, 1, speech({ { 0, 16000 } }, 16000), 1600)));
    ASSERT_TRUE(ledger.seal_terminal(take, 1));
    auto card = TakeTruth::observe_ledger(ledger, take, 1);
    ASSERT_TRUE(card.ledger->terminal);
    EXPECT_EQ(card.ledger->terminal->status, "sealed");
    EXPECT_TRUE(card.ledger->sealed);
    std::set<std::string> ids;
    // insert reports false for an id already seen, so a seal listed twice fails and prints its id.
    // The terminal id must then be in the set, which together means exactly once.
    for (auto const& fact : card.ledger->seals)
        EXPECT_TRUE(ids.insert(fact.receipt_id).second) << fact.receipt_id;
    EXPECT_TRUE(ids.contains(*card.ledger->terminal->receipt_id));
    EXPECT_EQ(card.vad_speech_pct, 100.0f);
}

// An absent session or epoch drops its key instead of writing null. The bound card is compared
// with its fixture as whole text, and this test has no switch to rewrite that file.
TEST(TruthProjection, UnavailableEvidenceCard)
{
    auto card = TakeTruth::unavailable_evidence(std::nullopt, std::nullopt);
    auto const value = Json::parse(to_pretty_json(card).value());
    EXPECT_FALSE(value.contains("session_id"));
    EXPECT_FALSE(value.contains("capture_epoch"));
    EXPECT_FALSE(value.contains("ledger"));
    EXPECT_EQ(value["ledger_evidence"], "unavailable");
    EXPECT_EQ(value["schema_version"], 2);

    auto bound = TakeTruth::unavailable_evidence("take-9", 4);
    bound.generated_at = "2026-12-17T06:00:00+00:00";
    EXPECT_EQ(to_pretty_json(bound).value(), palavo::testing::read_file(std::string(PALAVO_TEST_SOURCE_DIR)
                                                 + "/tests/fixtures/unavailable_card.json"));
}

} // namespace
} // namespace palavo::take_truth
