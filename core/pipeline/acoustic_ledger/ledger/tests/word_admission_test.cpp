// The product's word admission over a real ledger: what it remembers, when it
// holds a seal back, which trials it reports confirmed, and which occurrences
// it keeps flagged as running too fast.
#include "ledger_fixtures.h"

#include <palavo/acoustic_ledger/word_verdict.h>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

OccurrenceIdentity const admission_owner = occ(0, 32000);

energy::AcousticSpeechEvidence no_speech_heard()
{
    energy::AcousticSpeechEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(48000);
    evidence.identity = { take, 1 };
    evidence.producer = "silero_boundaries";
    return evidence;
}

// "ala ma" committed by Whisper, word by word, on a qualified occurrence whose frontier closed.
ObservationIdentity admit_ala_ma(AcousticLedger& ledger)
{
    qualify_and_close(ledger, admission_owner, P::Whisper);
    ObservationIdentity const whisper { P::Whisper, 1, 0, admission_owner };
    auto verdict = ledger.admit_with_slots(whisper, "ala ma",
        std::vector<WordSlot> { WordSlot::of(whisper, 0, 16000, "ala"), WordSlot::of(whisper, 16000, 16010, "ma") }, false);
    EXPECT_TRUE(std::holds_alternative<MutationReceipt::Insert>(verdict.value));
    EXPECT_EQ(ledger.text_of(admission_owner), "ala ma");
    return whisper;
}

std::vector<std::string> sealed_words(LedgerSealReceipt const& receipt)
{
    std::vector<std::string> words;
    for (auto const& finality : receipt.word_finality)
        words.push_back(finality.selected.surface);
    return words;
}

TEST(WordAdmission, ASpeechlessWordDeletedBeforeTheSealIsNotSealed)
{
    PlainLedger plain;
    auto& ledger = plain.ledger;
    admit_ala_ma(ledger);
    ASSERT_EQ(ledger.word_components().size(), 2u);

    auto const ma = ledger.slots_of(admission_owner).at(1);
    auto const verdict = adjudicate_word_pcm(occ(16000, 16010), occ(16000, 16010), std::vector<float>(10, 0.0f), no_speech_heard());
    ASSERT_EQ(verdict.verdict, WordSpeechVerdict::NoSpeech);
    ObservationIdentity const remover { P::Whisper, 1, 1, admission_owner };
    ASSERT_TRUE(ledger.remove_word_with_verdict(remover, SlotTarget::from(ma), verdict));
    EXPECT_EQ(ledger.text_of(admission_owner), "ala");
    // The deleted word's adjudication went with it.
    ASSERT_EQ(ledger.word_components().size(), 1u);
    EXPECT_EQ(ledger.word_components()[0].targets, std::vector<SlotTarget> { SlotTarget::from(ledger.slots_of(admission_owner).at(0)) });

    auto sealed = ledger.seal(admission_owner);
    ASSERT_TRUE(sealed) << as_str(sealed.error());
    EXPECT_EQ(sealed_words(*sealed), std::vector<std::string> { "ala" });
}

TEST(WordAdmission, AnOpenTrialOrADeferredWordHoldsTheSealBack)
{
    PlainLedger plain;
    auto& ledger = plain.ledger;
    admit_ala_ma(ledger);

    auto trial = ledger.open_word_trial(0, false);
    ASSERT_TRUE(trial);
    EXPECT_TRUE(plain.words->words_unsettled(ledger, admission_owner));
    auto const before = ledger.state();
    auto refused = ledger.seal(admission_owner);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SealRefusal::WordsUnsettled);
    EXPECT_EQ(ledger.state(), before);
    EXPECT_FALSE(plain.words->words_unsettled(ledger, occ(32000, 48000)));

    ledger.close_word_trial(*trial, "unresolved");
    EXPECT_FALSE(plain.words->words_unsettled(ledger, admission_owner));

    // A word cut at a live edge waits for the audio around it.
    DeferredAnchorWord deferred;
    deferred.hypothesis = ledger.word_components()[0].hypothesis;
    deferred.occurrence = admission_owner;
    deferred.target_range = occ(0, 16000);
    deferred.slot_target = ledger.word_components()[0].targets[0];
    ScriptedWordAdmission::mutable_state(ledger).word_adjudication.deferred_anchor_words.push_back(deferred);
    EXPECT_EQ(ledger.seal(admission_owner).error(), SealRefusal::WordsUnsettled);
    ScriptedWordAdmission::mutable_state(ledger).word_adjudication.deferred_anchor_words.clear();
    EXPECT_TRUE(ledger.seal(admission_owner));
}

TEST(WordAdmission, ConfirmedTrialsAreTheTrialConfirmedChoicesOfTheOccurrence)
{
    PlainLedger plain;
    auto& ledger = plain.ledger;
    admit_ala_ma(ledger);
    auto const current = ledger.slots_of(admission_owner);
    ObservationIdentity const trial_decode { P::Whisper, 2, 1, admission_owner };
    auto const candidate = std::vector<WordSlot> { WordSlot::of(trial_decode, 16000, 16010, "mam") };

    ledger.record_word_choice(trial_decode, { current[1] }, candidate, "trial_unresolved", false);
    EXPECT_TRUE(plain.words->confirmed_word_trials(ledger, admission_owner).empty());
    ledger.record_word_choice(trial_decode, { current[1] }, candidate, "trial_confirmed", true);
    auto const confirmed = plain.words->confirmed_word_trials(ledger, admission_owner);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].source, trial_decode);
    EXPECT_EQ(confirmed[0].targets, std::vector<SlotTarget> { SlotTarget::from(current[1]) });
    EXPECT_EQ(confirmed[0].output_words, std::vector<std::string> { "mam" });
    EXPECT_EQ(confirmed[0].source_ranges, ledger.word_choices().back().source_ranges);
    EXPECT_TRUE(plain.words->confirmed_word_trials(ledger, occ(32000, 48000)).empty());
}

TEST(WordAdmission, AClockLieFlagLastsOnlyWhileTheLabelRunsTooFast)
{
    // 8000 samples at 16 kHz: 15 characters run at exactly 30 per second, 16 faster.
    struct Row {
        char const* label;
        bool flagged;
    };
    Row const rows[] = { { "abcdefghijklmnop", true }, { "abcdefghijklmno", false }, { "abcdefghijklmnopq", true }, { "ala", false } };
    PlainLedger plain;
    auto& ledger = plain.ledger;
    ScriptedWordAdmission::mutable_state(ledger).sample_rate = 16000;
    auto const half_second = occ(0, 8000);
    std::uint64_t generation = 0;
    for (auto const& row : rows) {
        ScriptedWordAdmission::commit_label(ledger, { P::Apple, 1, generation++, half_second }, row.label);
        EXPECT_EQ(ledger.state().clock_lie_occurrences.contains(half_second), row.flagged) << row.label;
        EXPECT_EQ(ledger.layer_trail().back().clock_lie, row.flagged) << row.label;
    }
    // A neighbour's decision re-evaluates the set as well.
    ScriptedWordAdmission::commit_label(ledger, { P::Apple, 1, generation++, half_second }, "abcdefghijklmnopqrstu");
    ASSERT_TRUE(ledger.state().clock_lie_occurrences.contains(half_second));
    ScriptedWordAdmission::mutable_state(ledger).committed.at(half_second).label = "short";
    ScriptedWordAdmission::commit_label(ledger, { P::Apple, 1, 0, occ(8000, 16000) }, "neighbour");
    EXPECT_FALSE(ledger.state().clock_lie_occurrences.contains(half_second));
}

} // namespace
} // namespace palavo::ledger
