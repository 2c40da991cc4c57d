#include <palavo/quality/lexicon_gate.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <palavo/testing/testing.h>

namespace palavo::quality {
namespace {

using Reason = LexiconVerdict::Reason;

TEST(Fold, UnicodeLowerCasingPerCodePoint)
{
    EXPECT_EQ(fold(" ŻÓŁĆ "), "żółć");
    // No context: a final capital sigma lower-cases like any other.
    EXPECT_EQ(fold("ΣΟΦΟΣ"), "σοφοσ");
    // The full mapping of the root locale keeps the dot as a combining mark.
    EXPECT_EQ(fold("İSTANBUL"), "i\u0307stanbul");
    EXPECT_EQ(fold("\u00a0Kot\u2003"), "kot");
}

TEST(EditDistanceChars, CountsCodePoints)
{
    EXPECT_EQ(edit_distance_chars("", "żółć"), 4u);
    EXPECT_EQ(edit_distance_chars("żółć", "zolc"), 4u);
    EXPECT_EQ(edit_distance_chars("kitten", "sitting"), 3u);
}

TEST(AdjudicateLexiconCandidates, EveryVerdict)
{
    struct Case {
        std::vector<LexiconPair> batch;
        LexiconVerdict expected; // of the batch's first pair
        std::string_view label;
    };
    std::vector<Case> cases {
        { { { "sziler", "Schiller" } }, LexiconVerdict::accept(), "accept" },
        { { { "nie", "nia" } }, LexiconVerdict::review(Reason::common_word), "review:common-word" },
        { { { "kodeks", "kod to" } }, LexiconVerdict::review(Reason::dangling_function_word), "review:dangling-function-word" },
        { { { "sziler", "schiller" }, { "Schiller", "sziler" } }, LexiconVerdict::reject(Reason::contradiction), "reject:contradiction" },
        { { { "sziler", "Schiller" }, { "sziler", "Szyler" } }, LexiconVerdict::reject(Reason::ambiguous_variant), "reject:ambiguous-variant" },
        { { { "CLAUDE", "klod" } }, LexiconVerdict::reject(Reason::protected_variant), "reject:protected-variant" },
        { { { "kowalem", "kowalami" } }, LexiconVerdict::reject(Reason::inflection), "reject:inflection" },
        { { { "słowo", "jedno dwa trzy cztery pięć" } }, LexiconVerdict::reject(Reason::phrase_rewrite), "reject:phrase-rewrite" },
        { { { "kot", "pies" } }, LexiconVerdict::reject(Reason::not_phonetic), "reject:not-phonetic" },
    };
    auto terms = ProtectedTerms::builtin();
    for (auto const& c : cases) {
        auto verdicts = adjudicate_lexicon_candidates(c.batch, terms);
        ASSERT_EQ(verdicts.size(), c.batch.size());
        EXPECT_EQ(verdicts[0], c.expected) << c.label;
        EXPECT_EQ(verdicts[0].label(), c.label);
    }
    // A reason that does not belong to the kind leaves the kind's bare name.
    EXPECT_EQ(LexiconVerdict::review(Reason::none).label(), "review");
    EXPECT_EQ(LexiconVerdict::review(Reason::not_phonetic).label(), "review");
    EXPECT_EQ(LexiconVerdict::reject(Reason::none).label(), "reject");
    EXPECT_EQ(LexiconVerdict::reject(Reason::common_word).label(), "reject");
}

TEST(AdjudicateLexiconCandidates, RuleEdges)
{
    auto terms = ProtectedTerms::builtin();
    auto one = [&](std::string variant, std::string canonical) {
        return adjudicate_lexicon_candidates({ { variant, canonical } }, terms)[0].label();
    };
    // Both directions of a contradiction are refused; a repeated pair is not ambiguous.
    auto both = adjudicate_lexicon_candidates({ { "sziler", "schiller" }, { "schiller", "sziler" } }, terms);
    EXPECT_EQ(both[1].label(), "reject:contradiction");
    auto twice = adjudicate_lexicon_candidates({ { "sziler", "Schiller" }, { "sziler", "Schiller" } }, terms);
    EXPECT_EQ(twice[0].label(), "accept");
    // A protected canonical is allowed, and then the inflection rule is skipped.
    EXPECT_EQ(one("clouds", "claude"), "accept");
    // A 4-character prefix of 7-character words is under 0.7 of the shorter side.
    EXPECT_EQ(one("abcdxyz", "abcdqrs"), "accept");
    EXPECT_EQ(one("abcdexy", "abcdeqrs"), "reject:inflection");
    EXPECT_EQ(one("kotka", "jeden dwa trzy"), "reject:phrase-rewrite");
    EXPECT_NE(one("kotka", "kot ka"), "reject:phrase-rewrite");
    // 11 edits over 20 characters is exactly 0.55 and passes the distance rule.
    EXPECT_EQ(one("aaaaaaaaaaaaaaaaaaaa", "aaaaaaaaabbbbbbbbbbb"), "accept");
    EXPECT_EQ(one("aaaaaaaaaaaaaaaaaaaa", "aaaaaaaabbbbbbbbbbbb"), "reject:not-phonetic");
}

TEST(ProtectedTerms, FileAndBounds)
{
    testing::TempDir dir;
    auto path = ProtectedTerms::default_path(dir.path());
    EXPECT_EQ(path, dir / "protected_terms.txt");
    EXPECT_EQ(ProtectedTerms::load_from(path).terms().size(), 26u);

    testing::write_file(path, "# comment\n\n   \n");
    EXPECT_EQ(ProtectedTerms::load_from(path).terms(), ProtectedTerms::builtin().terms());

    testing::write_file(path, "  Grzegrzółka \n#Ignored\n");
    auto loaded = ProtectedTerms::load_from(path);
    EXPECT_TRUE(loaded.contains("GRZEGRZÓŁKA"));
    EXPECT_FALSE(loaded.contains("ignored"));
    EXPECT_TRUE(loaded.contains(" Whisper "));

    // Past 1 MiB the file is ignored as a whole; at the limit it is read.
    std::string at_limit = "zolc\n" + std::string(protected_terms_read_limit - 5, '#');
    testing::write_file(path, at_limit);
    EXPECT_TRUE(ProtectedTerms::load_from(path).contains("zolc"));
    testing::write_file(path, at_limit + "#");
    EXPECT_FALSE(ProtectedTerms::load_from(path).contains("zolc"));

    // A FIFO in the file's place does not block.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(ProtectedTerms::load_from(path).terms().size(), 26u);
}

} // namespace
} // namespace palavo::quality
