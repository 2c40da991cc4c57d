/*
 * Checks how an edit is cut into spans, each with its old and new text, a tier and some context
 * words, and how repeated spans become rule proposals. The table covers the tiers, and a generated
 * text probes the point where word alignment gives way to one coarse span. The last test feeds
 * whole records through the grouping that counts corrections by target.
 */
#include <palavo/quality/diff_spans.h>

#include <gtest/gtest.h>

namespace palavo::quality {
namespace {

TEST(DiffSpans, Tiers)
{
    struct Case {
        std::string raw;
        std::string edited;
        std::vector<DiffSpan> expected;
    };
    // Context holds at most five words a side, so "a" and "l" are missing around "kot". Where case
    // and punctuation both change, as from "ma" to "Ma,", casing decides the tier.
    std::vector<Case> cases {
        { "to jest kot", "to jest kot", {} },
        { "a b c d e f kot g h i j k l", "a b c d e f pies g h i j k l",
            { { "kot", "pies", DiffTier::Vocabulary, "b c d e f", "g h i j k", std::nullopt } } },
        { "ala ma kota", "ala ma Kota", { { "kota", "Kota", DiffTier::Casing, "ala ma", "", std::nullopt } } },
        { "ala ma kota", "ala ma, kota", { { "ma", "ma,", DiffTier::Punctuation, "ala", "kota", std::nullopt } } },
        { "ala ma kota", "ala Ma, kota", { { "ma", "Ma,", DiffTier::Casing, "ala", "kota", std::nullopt } } },
        { "ala ma kota", "ala ma kota i psa", { { "", "i psa", DiffTier::Insert, "ala ma kota", "", std::nullopt } } },
        { "ala ma kota i psa", "ala psa", { { "ma kota i", "", DiffTier::Delete, "ala", "psa", std::nullopt } } },
        // Form C: a decomposed é is the same word.
        { "kawiarnia caf\u0065\u0301", "kawiarnia caf\u00e9", {} },
        { "jeden kotek dwa piesek trzy", "jeden kocur dwa psiak trzy",
            { { "kotek", "kocur", DiffTier::Vocabulary, "jeden", "dwa", std::nullopt },
                { "piesek", "psiak", DiffTier::Vocabulary, "dwa", "trzy", std::nullopt } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(diff_spans(c.raw, c.edited), c.expected) << c.raw << " | " << c.edited;
}

TEST(DiffSpans, MiddleAlignsUpToFortyThousandPairs)
{
    // Every even word and the last one differ, so the middle is exactly the 200 words.
    auto middle = [](char side, std::string const& extra) {
        // The shared first and last words are common to both sides and drop out of the alignment,
        // leaving only what lies between them to count against the limit.
        std::string text = "start ";
        for (int i = 0; i < 200; ++i)
            text += (i % 2 == 0 || i == 199 ? std::string(1, side) : std::string("w")) + std::to_string(i) + " ";
        return text + extra + "end";
    };
    // 200 x 200 words: aligned, one span per changed word (the last two adjacent).
    auto aligned = diff_spans(middle('x', ""), middle('y', ""));
    // The 100 even words and word 199 make 101 changed words. Words 198 and 199 are neighbours and
    // merge into one span, which leaves 100.
    EXPECT_EQ(aligned.size(), 100u);
    // 201 x 200: over the bound, one coarse span over the whole middle.
    auto coarse = diff_spans(middle('x', "extra "), middle('y', ""));
    // 201 x 200 is 40,200 pairs, just over 40,000. The size is asserted before the first element
    // is read.
    ASSERT_EQ(coarse.size(), 1u);
    EXPECT_EQ(coarse[0].context_before, "start");
    EXPECT_EQ(coarse[0].context_after, "end");
}

TEST(DiffSpans, Helpers)
{
    // White space is removed along with the punctuation, while the fraction is kept.
    EXPECT_EQ(strip_punctuation("„Kot”, 3½!"), "Kot3½");
    // The letter and its combining accent come out as one composed, lower-case character.
    EXPECT_EQ(norm_casefold("CAF\u0045\u0301"), "caf\u00e9");
    // A side holding only spaces counts as empty, which makes the change an insertion or a
    // deletion. Dropping one word of two leaves text on both sides, so it is a vocabulary change.
    EXPECT_EQ(tier_for("  ", "x"), DiffTier::Insert);
    EXPECT_EQ(tier_for("x", " "), DiffTier::Delete);
    EXPECT_EQ(tier_for("a b", "a"), DiffTier::Vocabulary);
    std::vector<std::string_view> words { "1", "2", "3", "4", "5", "6" };
    // head_words keeps the first five words and tail_words the last five, both in reading order.
    EXPECT_EQ(head_words(words), "1 2 3 4 5");
    EXPECT_EQ(tail_words(words), "2 3 4 5 6");
}

// The caller chooses the id, so a test can store the same correction twice.
QualityRecord correction(std::string id, std::string raw, std::string edited)
{
    QualityRecord r;
    r.correction_id = std::move(id);
    r.timestamp_ms = 1;
    r.mode = "overlay";
    r.raw_text = std::move(raw);
    // Copied from the field and not from the parameter, which has already been moved from.
    r.delivered_text = r.raw_text;
    r.edited_text = std::move(edited);
    return r;
}

TEST(RuleCandidates, RepeatedTargets)
{
    // The two "c" records share an id and count once, so "Schiller" stays below the minimum of 2.
    // "Nowy Jork" and "nowy jork" are one target despite the case, and their variants add up to 2.
    std::vector<QualityRecord> records {
        correction("a", "pan kowalsky przyszedł", "pan Kowalski przyszedł"),
        correction("b", "był tu kowalsky wczoraj", "był tu Kowalski wczoraj"),
        correction("c", "ten sziler", "ten Schiller"),
        correction("c", "ten sziler", "ten Schiller"), // one correction stored twice
        correction("d", "to nyc", "to Nowy Jork"),
        correction("e", "to nowyjork", "to nowy jork"),
    };
    EXPECT_EQ(rule_candidates(records, {}, 2), (std::vector<RuleCandidate> {
                                                   { "Kowalski", { "kowalsky" }, 2 },
                                                   { "nowy jork", { "nowyjork", "nyc" }, 2 },
                                               }));
    // One correction of one variant is never enough, whatever the minimum.
    auto single = rule_candidates(records, {}, 1);
    EXPECT_TRUE(std::none_of(single.begin(), single.end(), [](RuleCandidate const& c) { return c.target == "Schiller"; }));
    // A minimum of zero gives no proposals at all, rather than all of them.
    EXPECT_TRUE(rule_candidates(records, {}, 0).empty());
    // A target the lexicon knows, as a variant or a canonical, is not proposed.
    std::vector<CustomLexiconEntry> known { { "KOWALSKI", "Kowalsky-Nowak", "manual" } };
    EXPECT_EQ(rule_candidates(records, known, 2).size(), 1u);
}

} // namespace
} // namespace palavo::quality
