#include <palavo/acoustic_ledger/anchor_words.h>
#include <palavo/acoustic_ledger/json.h>
#include <palavo/acoustic_ledger/word_comparison.h>
#include <palavo/base/crypto.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::ledger {
namespace {

TEST(WordComparison, DeclaredRangesShareAWord)
{
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t s1, e1, s2, e2;
        bool shared;
    };
    Case const cases[] = {
        { 0, 10, 5, 15, true },   // overlap 5 = ceil(10 / 2); the first midpoint lies in the second
        { 0, 10, 6, 16, false },  // overlap 4 is under half
        { 0, 3, 1, 2, true },     // the shorter one inside
        { 0, 11, 5, 16, true },   // overlap 6 = ceil(11 / 2)
        { 0, 11, 6, 17, false },  // overlap 5 < 6
        { 0, 0, 0, 10, false },   // an empty range shares nothing
        { 10, 5, 0, 20, false },  // nor does an inverted one
        { 0, 10, 10, 20, false }, // touching only
        { top - 10, top, top - 6, top, true }, // no overflow at the end of the clock
    };
    for (auto const& c : cases) {
        EXPECT_EQ(declared_ranges_share_word(c.s1, c.e1, c.s2, c.e2), c.shared) << c.s1 << ".." << c.e1 << " " << c.s2 << ".." << c.e2;
        EXPECT_EQ(declared_ranges_share_word(c.s2, c.e2, c.s1, c.e1), c.shared) << "swapped";
    }
}

TEST(WordComparison, LabelsAndLetters)
{
    EXPECT_TRUE(label_equal("Nie,", "nie"));
    EXPECT_TRUE(label_equal("«Łódź»", "łódź"));
    // Only the word lists of the negation test replace the typographic apostrophe.
    EXPECT_FALSE(label_equal("don\u2019t", "don't"));
    EXPECT_FALSE(same_letters("", ""));
    EXPECT_FALSE(same_letters("--", "--"));
    EXPECT_TRUE(same_letters("Re-do", "redo"));
    EXPECT_TRUE(same_letters("ŻÓŁTY!", "żół-ty"));
    EXPECT_FALSE(same_letters("redo", "redone"));
    // Each character is lower-cased alone: a capital sigma at the end is a plain sigma.
    EXPECT_EQ(word_letters("ΟΔΟΣ"), "οδοσ");
}

TEST(AnchorWords, DeclaredRangesSplitAPinEvenly)
{
    WordPin three(1000, 1600, "ala ma kota");
    WordPin one(1000, 1600, "ala");
    WordPin empty(1000, 1000, "ala ma");
    WordPin uneven(0, 10, "a b c");
    WordPin huge(0, std::numeric_limits<std::uint64_t>::max(), "a b");
    // The words point into the pins, which must outlive them.
    std::vector<WordPin> const pins { three, one, empty, uneven, huge };
    auto const words = lexical_anchor_pins(pins);
    ASSERT_EQ(words.size(), 11u);
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(words[0].declared(), Range(1000, 1200));
    EXPECT_EQ(words[1].declared(), Range(1200, 1400));
    EXPECT_EQ(words[2].declared(), Range(1400, 1600));
    EXPECT_EQ(words[2].word, "kota");
    EXPECT_EQ(words[2].index, 2u);
    EXPECT_EQ(words[2].count, 3u);
    EXPECT_EQ(words[3].declared(), Range(1000, 1600));
    EXPECT_EQ(words[4].declared(), Range(1000, 1000));
    EXPECT_EQ(words[5].declared(), Range(1000, 1000));
    EXPECT_EQ(words[6].declared(), Range(0, 3));
    EXPECT_EQ(words[7].declared(), Range(3, 6));
    EXPECT_EQ(words[8].declared(), Range(6, 10));
    // 128-bit products: the halves of the whole clock.
    EXPECT_EQ(words[9].declared(), Range(0, std::numeric_limits<std::uint64_t>::max() / 2));
    EXPECT_EQ(words[10].declared().second, std::numeric_limits<std::uint64_t>::max());
}

TEST(AnchorWords, IdentitiesShareAWordOnOverlappingAnchors)
{
    OccurrenceIdentity const anchor { "take-1", 1, 1000, 20000 };
    OccurrenceIdentity const later { "take-1", 1, 30000, 40000 };
    OccurrenceIdentity const other_take { "take-2", 1, 1000, 20000 };
    auto const apple = WordAnchorIdentity::from_anchors({ anchor }, 1000, 7400);
    ASSERT_EQ(apple.declared, std::vector<OccurrenceIdentity> { OccurrenceIdentity("take-1", 1, 1000, 7400) });
    // Another recogniser's pin of the same 0.4 s word, 30 ms off.
    EXPECT_TRUE(apple.shares_word(WordAnchorIdentity::from_anchors({ anchor }, 1480, 7880)));
    // The next word on the same anchor.
    EXPECT_FALSE(apple.shares_word(WordAnchorIdentity::from_anchors({ anchor }, 7400, 13800)));
    // The same declared range on another anchor, or on another capture.
    EXPECT_FALSE(apple.shares_word(WordAnchorIdentity::from_anchors({ later }, 1000, 7400)));
    EXPECT_FALSE(apple.shares_word(WordAnchorIdentity::from_anchors({ other_take }, 1000, 7400)));
    // Lists of unequal length are read up to the shorter one.
    auto ragged = WordAnchorIdentity::from_anchors({ later, anchor }, 1000, 7400);
    ragged.declared.pop_back();
    EXPECT_FALSE(apple.shares_word(ragged));
}

TEST(SlotTargetJson, KeysInOrderAndNothingElse)
{
    OccurrenceIdentity const occurrence { "take-1", 2, 100, 200 };
    SlotTarget const target { { ObservationProducer::Whisper, 7, 1, occurrence }, 120, 180 };
    auto const text = to_json(target);
    EXPECT_TRUE(text.starts_with(R"({"observation":{"producer":"Whisper")")) << text;
    EXPECT_TRUE(text.ends_with(R"(},"sample_start":120,"sample_end":180})")) << text;
    auto back = from_json<SlotTarget>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, target);

    auto const observation = text.substr(15, text.rfind(R"(,"sample_start")") - 15);
    struct Case {
        std::string json;
        std::string_view error;
    };
    Case const cases[] = {
        { R"({"observation":)" + observation + R"(,"sample_start":120,"sample_end":180,"extra":1})", "unknown field `extra`" },
        { R"({"observation":)" + observation + R"(,"sample_start":120})", "missing field `sample_end`" },
        { R"({"observation":)" + observation + R"(,"sample_start":120,"sample_start":121,"sample_end":180})", "duplicate field" },
        { R"({"observation":)" + observation + R"(,"sample_start":-1,"sample_end":180})", "out of range" },
        { R"([1,2])", "invalid length" },
        { R"("x")", "invalid type" },
    };
    for (auto const& c : cases) {
        auto result = from_json<SlotTarget>(c.json);
        ASSERT_FALSE(result.has_value()) << c.json;
        EXPECT_NE(result.error().to_string().find(c.error), std::string::npos) << result.error().to_string();
    }
}


TEST(WordComparison, LabelEqualityAndTheApostrophe)
{
    EXPECT_TRUE(label_equal("Nie,", "nie"));
    // Only word lists turn U+2019 into "'": the raw keys differ, the contexts do not.
    EXPECT_FALSE(label_equal("don\u2019t", "don't"));
    EXPECT_EQ(negation_contexts("I don\u2019t know"), negation_contexts("i don't know"));
    EXPECT_EQ(word_list(" «Ala»\u00a0ma ... kota\u2003"), (std::vector<std::string> { "ala", "ma", "kota" }));
}

TEST(WordComparison, NegationContexts)
{
    EXPECT_EQ(negation_contexts("Nie, to nie działa"),
        (std::vector<NegationContext> { { "", "nie", "to" }, { "to", "nie", "działa" } }));
    EXPECT_EQ(negation_contexts("never"), (std::vector<NegationContext> { { "", "never", "" } }));
    EXPECT_TRUE(negation_contexts("notable knot").empty());
}

TEST(WordComparison, CoarsePolarity)
{
    struct Case {
        char const* a;
        char const* b;
        bool disagrees;
    };
    Case const cases[] = {
        { "to działa", "to nie działa", true },
        { "I can", "I can not do it", true },      // the word right after a's end is a negation
        { "I can", "I can do it not", false },     // a negation added later
        { "I do not", "I do not like", true },     // the negation's next word changes
        { "go home", "never mind, go home now", false },
        { "go home", "never go home", true },
        { "Nie działa.", "nie DZIAŁA", false },    // punctuation and case only
        { "to działa", "to działało", false },     // same polarity, nothing to compare
        { "", "nie", true },
        { "to nie działa", "to działa", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(coarse_polarity_disagrees(c.a, c.b), c.disagrees) << c.a << " -> " << c.b;
}

TEST(WordComparison, ContextQuality)
{
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(context_quality(1000, 2000, 0, 3000), 1'000'000u);
    EXPECT_EQ(context_quality(0, 100, 0, 3000), 0u);
    EXPECT_EQ(context_quality(100, 200, 0, 3000), 100'000u);
    EXPECT_EQ(context_quality(2999, 3001, 0, 3000), 0u); // past the window end
    EXPECT_EQ(context_quality(5, 5, 0, 3000), 0u);       // empty word
    EXPECT_EQ(context_quality(0, 10, 10, 10), 0u);       // empty window
    EXPECT_EQ(context_quality(top / 3 - 1, top / 3, 0, top), 999'999u); // 128-bit intermediate
}

TEST(WordComparison, RespellingLetters)
{
    EXPECT_EQ(respelled_toward_fence(true, "Sklep!"), U"sklep");
    EXPECT_EQ(respelled_toward_fence(false, "Żółw"), U"włóż");
    EXPECT_FALSE(same_letters("", ""));
    EXPECT_TRUE(same_letters("Re-do", "redo"));
}

TEST(WordComparison, TrialDigestIsTheHashOfTheCompactJson)
{
    WordTrial trial;
    trial.id = 3;
    trial.owner = { "take-1", 1, 0, 16000 };
    auto const digest = trial_digest(trial);
    EXPECT_EQ(digest, trial_digest(trial));
    trial.q = 1;
    EXPECT_NE(digest, trial_digest(trial));
    trial.q = 0;
    EXPECT_EQ(to_json(trial),
        R"({"id":3,"owner":{"session":"take-1","capture_epoch":1,"sample_start":0,"sample_end":16000},"targets":[],"source_ranges":[],"q":0,"fresh_decode":false})");
    // SHA-256 of that text, worked out independently of this code.
    EXPECT_EQ(to_hex(digest), "f2f796bd79837f1d2a9b6bfbe0c3d8f91156d771651c6ba399fcbe2697f8bce2");
}

} // namespace
} // namespace palavo::ledger
