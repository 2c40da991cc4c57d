/*
 * Exercises dictionary changes to words that are already committed. merge_word_slots joins
 * neighbouring slots into one, and rewrite_dictionary_slots respells single slots in place; both
 * take a Lexicon observation, targets built from existing slots, and rules naming an id, the
 * expected input words and the canonical spelling. The Committed fixture first admits Apple's
 * words, then each test applies a rule and checks the slots, the text and the recorded operations.
 * A refusal leaves the ledger state as it was, even when other pairs in the same call were good.
 */
#include "ledger_fixtures.h"

namespace palavo::ledger {
namespace {

using P = ObservationProducer;
using Refusal = SlotOperationRefusal;

// "e mail dziś" committed by Apple as three words over [0, 16000).
struct Committed {
    ScriptedLedger scripted;
    OccurrenceIdentity occurrence = occ(0, 16000);
    ObservationIdentity owner = apple(occ(0, 16000));
    // Copy of the slots as committed. It does not follow later ledger changes, so tests compare
    // against it to see what moved.
    std::vector<WordSlot> slots;

    explicit Committed(std::vector<std::string> texts = { "e", "mail", "dziś" })
    {
        // Integer division loses the remainder, so the last slot is stretched to 16000. Three
        // words give a step of 5333 and the ranges 0 to 5333, 5333 to 10666 and 10666 to 16000.
        // texts must not be empty, or this divides by zero.
        std::uint64_t const step = 16000 / texts.size();
        for (std::size_t k = 0; k < texts.size(); ++k)
            slots.push_back(WordSlot::of(owner, k * step, k + 1 == texts.size() ? 16000 : (k + 1) * step, texts[k]));
        CommittedObservation committed;
        committed.slots = slots;
        committed.producer = P::Apple;
        committed.recompose();
        ScriptedWordAdmission::commit(scripted.ledger, owner, committed);
    }
    // Describes the slot as first committed. Once a rewrite has changed a slot, its target has to
    // be built from ledger.slots_of instead.
    SlotTarget target(std::size_t k) const { return SlotTarget::from(slots[k]); }
    // Generation comes first here but third in the identity, after the request. lexicon(2) is
    // therefore generation 2 of request 1.
    ObservationIdentity lexicon(std::uint64_t generation = 1, std::uint64_t request = 1) const
    {
        return { P::Lexicon, request, generation, occurrence };
    }
};

TEST(SlotMerge, HyphenatedCanonicalJoinsTwoWordsIntoOneRewrittenLexiconSlot)
{
    Committed take_;
    auto& ledger = take_.scripted.ledger;
    auto receipt = ledger.merge_word_slots(take_.lexicon(), { take_.target(0), take_.target(1) }, { "email", { "e", "mail" }, "e-mail" });
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->kind, SlotOperationKind::Merge);
    EXPECT_EQ(receipt->rule_id, "email");
    EXPECT_EQ(receipt->sources, (std::vector { take_.slots[0], take_.slots[1] }));
    EXPECT_EQ(receipt->source_ranges, (std::vector { occ(0, 5333), occ(5333, 10666) }));
    ASSERT_EQ(receipt->outputs.size(), 1u);
    auto const& merged = receipt->outputs.front();
    // The merged slot runs from the first source's start to the second's end, and the hyphen lets
    // "e-mail" count as one word.
    EXPECT_EQ(std::tie(merged.sample_start, merged.sample_end, merged.text), std::tuple(0u, 10666u, "e-mail"));
    EXPECT_EQ(merged.producer, P::Lexicon);
    EXPECT_TRUE(merged.surface_rewritten);
    // Apple's witness and confidence described the separate words, and neither is carried over to
    // the joined one.
    EXPECT_EQ(merged.witness, SlotWitness {});
    EXPECT_EQ(merged.confidence, std::nullopt);
    EXPECT_EQ(ledger.text_of(take_.occurrence), "e-mail dziś");
    EXPECT_EQ(ledger.slot_operations().back(), *receipt);
    EXPECT_EQ(take_.scripted.trail->count("slot_start"), 1);
    EXPECT_EQ(take_.scripted.trail->count("slot_end"), 1);
}

TEST(SlotMerge, RefusalsChangeNothing)
{
    struct Row {
        char const* name;
        std::vector<std::string> committed;
        ObservationProducer producer;
        std::vector<std::size_t> targets;
        DictionarySlotRule rule;
        Refusal refusal;
    };
    std::vector<std::string> const email { "e", "mail", "dziś" };
    // The last two rows have rules whose input matches their targets, so the refusal comes from
    // something else: a word left between the targets, or a repeated word joined into one.
    Row const rows[] = {
        { "not a lexicon", email, P::Whisper, { 0, 1 }, { "email", { "e", "mail" }, "e-mail" }, Refusal::NotPermitted },
        { "two-word canonical", email, P::Lexicon, { 0, 1 }, { "email", { "e", "mail" }, "e mail" }, Refusal::TargetsRejected },
        { "input differs", email, P::Lexicon, { 0, 1 }, { "email", { "e", "maile" }, "e-mail" }, Refusal::TargetsRejected },
        { "one target", email, P::Lexicon, { 0 }, { "email", { "e" }, "e-mail" }, Refusal::TargetsRejected },
        { "blank id", email, P::Lexicon, { 0, 1 }, { " \t", { "e", "mail" }, "e-mail" }, Refusal::TargetsRejected },
        { "not adjacent", email, P::Lexicon, { 0, 2 }, { "x", { "e", "dziś" }, "e-dziś" }, Refusal::TargetsRejected },
        { "a word said twice, not one spoken word", { "tak", "tak" }, P::Lexicon, { 0, 1 }, { "x", { "tak", "tak" }, "taktak" },
            Refusal::TargetsRejected },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Committed take_(row.committed);
        auto& ledger = take_.scripted.ledger;
        std::vector<SlotTarget> targets;
        for (auto k : row.targets)
            targets.push_back(take_.target(k));
        // Committing the words has already changed the state, so the snapshot must follow it and
        // come just before the merge.
        auto const before = ledger.state();
        auto result = ledger.merge_word_slots({ row.producer, 1, 1, take_.occurrence }, targets, row.rule);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.refusal);
        EXPECT_EQ(ledger.state(), before);
    }
}

TEST(DictionaryRewrite, RespellsOneWordWithoutMovingItsPin)
{
    for (bool word_level : { false, true }) {
        SCOPED_TRACE(word_level ? "word-level words" : "coarse words");
        Committed take_;
        auto& ledger = take_.scripted.ledger;
        // Marks Apple's observation as word-level directly in the state, because the plain commit
        // leaves the words coarse. The rewrite should then pass on whichever level it found.
        if (word_level)
            ScriptedWordAdmission::mutable_state(ledger).slotted_observations.insert(take_.owner);
        auto verdict = ledger.rewrite_dictionary_slots(take_.lexicon(), { { take_.target(2), { "r-dzis", { "dziś" }, "Dziś" } } });
        ASSERT_TRUE(verdict.has_value());
        EXPECT_TRUE(std::holds_alternative<MutationReceipt::Correct>(verdict->value));
        auto const slots = ledger.slots_of(take_.occurrence);
        ASSERT_EQ(slots.size(), 3u);
        // Only the spelling and the producer change; the word stays on 10666 to 16000, its
        // original range.
        EXPECT_EQ(std::tie(slots[2].sample_start, slots[2].sample_end, slots[2].text), std::tuple(10666u, 16000u, "Dziś"));
        EXPECT_EQ(slots[2].producer, P::Lexicon);
        EXPECT_TRUE(slots[2].surface_rewritten);
        EXPECT_EQ(slots[0], take_.slots[0]);
        EXPECT_EQ(ledger.slot_operations().back().rule_id, "r-dzis");
        // A rewrite of coarse text does not make the occurrence word-level.
        EXPECT_EQ(ledger.state().slotted_observations.contains(take_.lexicon()), word_level);
        EXPECT_EQ(take_.scripted.trail->count("slot_start"), 1);
        EXPECT_EQ(take_.scripted.trail->count("slot_end"), 1);
    }
}

TEST(DictionaryRewrite, CanonicalSpellingAdmitsTheLabelUnchanged)
{
    Committed take_;
    auto& ledger = take_.scripted.ledger;
    // The rule's canonical form equals the committed word, so the verdict is Preserve and the
    // slots stay Apple's. The revision still rises by one, because the admission itself is
    // recorded.
    auto const revision = ledger.state().revision;
    auto verdict = ledger.rewrite_dictionary_slots(take_.lexicon(), { { take_.target(1), { "r", { "mail" }, "mail" } } });
    ASSERT_TRUE(verdict.has_value());
    EXPECT_TRUE(std::holds_alternative<MutationReceipt::Preserve>(verdict->value));
    EXPECT_EQ(ledger.slots_of(take_.occurrence), take_.slots);
    EXPECT_EQ(ledger.state().revision, revision + 1);
}

TEST(DictionaryRewrite, FirstMatchingPairStampsTheOperation)
{
    Committed take_;
    auto& ledger = take_.scripted.ledger;
    // Two pairs name the same slot. "keep" matches first and leaves "mail" alone, then "respell"
    // turns it into "mejl"; the slot gets one operation, stamped with the first match, "keep". The
    // operations follow slot order, not pair order, so "e" comes first although it was passed
    // last.
    auto verdict = ledger.rewrite_dictionary_slots(take_.lexicon(),
        { { take_.target(1), { "keep", { "mail" }, "mail" } }, { take_.target(1), { "respell", { "mail" }, "mejl" } },
            { take_.target(0), { "e", { "e" }, "E" } } });
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(ledger.text_of(take_.occurrence), "E mejl dziś");
    auto const& operations = ledger.slot_operations();
    ASSERT_EQ(operations.size(), 2u);
    EXPECT_EQ(operations[0].rule_id, "e");
    EXPECT_EQ(operations[1].rule_id, "keep");
}

TEST(DictionaryRewrite, RefusalOfAnyPairRefusesTheWholeRewrite)
{
    struct Row {
        char const* name;
        DictionarySlotRule rule;
        Refusal refusal;
    };
    // The second pair targets slot 2, "dziś", so each rule here fails on its own terms: too many
    // inputs, a canonical of two words, an input that is not the slot's word, or an empty id.
    Row const rows[] = {
        { "a merge rule", { "r", { "e", "mail" }, "email" }, Refusal::TargetsRejected },
        { "one word into two", { "r", { "dziś" }, "dzisiaj rano" }, Refusal::TargetsRejected },
        { "input is another word", { "r", { "jutro" }, "Jutro" }, Refusal::TargetsRejected },
        { "blank id", { "", { "dziś" }, "Dziś" }, Refusal::TargetsRejected },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Committed take_;
        auto& ledger = take_.scripted.ledger;
        auto const before = ledger.state();
        // The good first pair is not admitted either.
        auto result = ledger.rewrite_dictionary_slots(take_.lexicon(),
            { { take_.target(0), { "e", { "e" }, "E" } }, { take_.target(2), row.rule } });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.refusal);
        EXPECT_EQ(ledger.state(), before);
    }

    // A Lexicon slot of the same or a newer generation is the later word.
    Committed take_;
    auto& ledger = take_.scripted.ledger;
    ASSERT_TRUE(ledger.rewrite_dictionary_slots(take_.lexicon(2), { { take_.target(2), { "r", { "dziś" }, "Dziś" } } }));
    // Read back from the ledger because the slot now says "Dziś" and belongs to the Lexicon, so
    // the original target no longer describes it.
    auto const rewritten = SlotTarget::from(ledger.slots_of(take_.occurrence)[2]);
    // The slot was written by generation 2, so 1 and 2 are both refused. The request number 7 is
    // higher than the first one but does not help; generation 3 is admitted below.
    for (std::uint64_t generation : { 1u, 2u }) {
        auto result = ledger.rewrite_dictionary_slots(take_.lexicon(generation, 7), { { rewritten, { "r", { "Dziś" }, "DZIŚ" } } });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), Refusal::NotPermitted);
    }
    EXPECT_TRUE(ledger.rewrite_dictionary_slots(take_.lexicon(3, 7), { { rewritten, { "r", { "Dziś" }, "DZIŚ" } } }));
    // The producer is checked even when there are no pairs to apply, and a high generation does
    // not make up for being Whisper.
    EXPECT_FALSE(ledger.rewrite_dictionary_slots({ P::Whisper, 1, 9, take_.occurrence }, {}).has_value());
}

TEST(DictionaryRewrite, SealedOccurrenceIsRefused)
{
    ScriptedLedger scripted;
    auto const o = occ(0, 16000);
    make_sealable(scripted, o, "dziś");
    ASSERT_TRUE(scripted.ledger.seal(o).has_value());
    // Taken after sealing, so the target matches the current slot and the rule matches its word.
    // That leaves the seal as the reason for the refusal.
    auto const target = SlotTarget::from(scripted.ledger.slots_of(o)[0]);
    auto result = scripted.ledger.rewrite_dictionary_slots({ P::Lexicon, 1, 1, o }, { { target, { "r", { "dziś" }, "Dziś" } } });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), Refusal::OccurrenceSealed);
}

} // namespace
} // namespace palavo::ledger
