#include "anchor_fixtures.h"

#include <palavo/acoustic_ledger/json.h>

#include <array>
#include <random>

namespace palavo::ledger {
namespace {

using P = ObservationProducer;

// The word-slot pipeline skips every pair of words whose reaches do not meet, so every relation it tests must
// imply that they meet. Random words on one short stretch (some anchored, some paired with a committed word,
// some standing on source ranges elsewhere, some dictionary rewrites, one on another capture) make every
// relation hold for some pairs.
TEST(WordReach, EveryRelationBetweenTwoWordsHoldsOnlyWhereTheirReachesMeet)
{
    std::mt19937_64 rng(28);
    auto draw = [&](std::uint64_t low, std::uint64_t high) { return std::uniform_int_distribution<std::uint64_t>(low, high)(rng); };
    std::size_t relations = 0;
    std::size_t apart = 0;
    for (int round = 0; round < 40; ++round) {
        ScriptedLedger scripted;
        auto& ledger = scripted.ledger;
        std::vector<WordSlot> words;
        for (std::uint64_t k = 0; k < 24; ++k) {
            auto const producer = std::array { P::Apple, P::Whisper, P::CloudLive, P::ManualHuman, P::Lexicon }[draw(0, 4)];
            ObservationIdentity const observation { producer, draw(1, 3), 0, occ(0, 160000, draw(0, 9) == 0 ? 2 : 1) };
            auto const start = draw(0, 150000);
            auto const slot = WordSlot::of(observation, start, start + draw(0, 9000), draw(0, 1) ? "ala" : "ala ma");
            auto const chance = draw(0, 9);
            if (chance < 4) {
                auto const anchor_start = start + draw(0, 3000) - std::min<std::uint64_t>(start, 1500);
                std::vector<OccurrenceIdentity> anchors { occ(anchor_start, anchor_start + draw(1, 8000)) };
                std::optional<WordSlot> paired;
                if (chance == 0 && !words.empty())
                    paired = words[draw(0, words.size() - 1)];
                add_record(ledger, anchor_record(slot, std::move(anchors), start, slot.sample_end, paired));
            } else if (chance < 6) {
                auto const elsewhere = draw(0, 150000);
                ledger.record_slot_operation({ observation, {}, { slot }, { occ(elsewhere, elsewhere + draw(1, 6000)) }, "test",
                    SlotOperationKind::Insert });
            } else if (chance == 6 && producer == P::Lexicon && !words.empty()) {
                auto source = words[draw(0, words.size() - 1)];
                source.observation.occurrence = slot.observation.occurrence;
                auto rewritten = source;
                rewritten.producer = P::Lexicon;
                rewritten.observation = observation;
                ledger.record_slot_operation({ observation, { source }, { rewritten }, {}, "rewrite", SlotOperationKind::Correct });
                words.push_back(rewritten);
                continue;
            }
            words.push_back(slot);
        }
        for (auto const& a : words) {
            for (auto const& b : words) {
                bool const related = ledger.same_anchored_word(a, b) || ledger.pin_targets_source(a, b);
                bool const meet = ledger.word_reach(a).meets(ledger.word_reach(b));
                relations += related;
                apart += !meet;
                EXPECT_TRUE(!related || meet) << to_json(a) << " " << to_json(b);
            }
        }
    }
    // Both kinds of pair occur, so the property was tried both ways.
    EXPECT_GT(relations, 100u);
    EXPECT_GT(apart, 100u);
}

} // namespace
} // namespace palavo::ledger
