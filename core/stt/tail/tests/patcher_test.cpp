#include <palavo/stt_tail/patcher.h>

#include <palavo/testing/testing.h>

#include <random>

#include <gtest/gtest.h>

namespace palavo::stt {
namespace {

using Patch = TailPatchOutcome::Patch;
using UnderCommit = TailPatchOutcome::UnderCommit;
using Skipped = TailPatchOutcome::Skipped;

TailPatchEvent ev(std::uint64_t start, std::uint64_t end, std::string text)
{
    return { pipeline::LayerSource::TailPatch, 42, start, end, std::move(text) };
}

TailPatchOutcome patch(std::vector<TailPatchEvent> events) { return { Patch { std::move(events) } }; }
TailPatchOutcome unchanged() { return { TailPatchOutcome::Unchanged {} }; }

TEST(TailPatcher, Examples)
{
    struct Case {
        char const* committed;
        char const* retranscription;
        char const* canvas;
        TailPatchOutcome expected;
    };
    TailPatchConfig const defaults;
    Case const cases[] = {
        { "hello world", "hello world", "", unchanged() },
        // Trivial edit: one digit token replaced, its closing comma kept.
        { "We met at 5,", "we met at five", "", patch({ ev(10, 12, "five,") }) },
        // Small substitution.
        { "a b c d e", "a b x d e", "", patch({ ev(4, 5, "x") }) },
        // A three-token insertion after "b"; three tokens are never "carried" by the canvas.
        { "a b c d", "a b x y z c d", "x y z", patch({ ev(3, 3, " x y z") }) },
        // Four inserted tokens the canvas already holds in sequence: not applied.
        { "one two three four five six seven eight", "one two three four alpha beta gamma delta five six seven eight",
            "earlier Alpha, beta gamma delta. later", unchanged() },
        // The same insertion without that canvas is applied.
        { "one two three four five six seven eight", "one two three four alpha beta gamma delta five six seven eight",
            "", patch({ ev(18, 18, " alpha beta gamma delta") }) },
        // No aligned token, K = 1: under-commit with no anchor to trust.
        { "ok", "so then we should go", "",
            { UnderCommit { {}, 1, 5, 2, 20, 0.2, true } } },
        { "  ", "x", "", { Skipped { TailPatchSkipKind::EmptyCommitted, "empty_committed" } } },
        { "x", "\u2003\n", "", { Skipped { TailPatchSkipKind::EmptyRetranscription, "empty_retranscription" } } },
        // Too different and not an under-commit.
        { "one two three four", "five six seven eight", "",
            { Skipped { TailPatchSkipKind::ChangeRatio, "change_ratio 1.00 exceeds max 0.50" } } },
        // Only deletions: nothing is applied.
        { "a b c d e f", "a b c d e", "", unchanged() },
        // Insertion before every aligned token with K < 3 needs 4 alphanumerics when it is one token.
        { "big world", "hello big world", "", patch({ ev(0, 0, "hello ") }) },
        { "big world", "oh big world", "", unchanged() },
        // Character indices count Unicode scalars, not bytes; the key folds case fully.
        { "Zażółć gęślą jaźń", "ZAŻÓŁĆ gęślą jaźni", "", patch({ ev(13, 17, "jaźni") }) },
    };
    for (auto const& c : cases) {
        auto outcome = compute_tail_patch_with_context(c.committed, c.retranscription, c.canvas, 42, defaults);
        EXPECT_EQ(outcome, c.expected) << c.committed << " / " << c.retranscription;
    }
}

TEST(TailPatcher, AnAlignmentTableOverTheCellBoundIsSkippedUnbuilt)
{
    // Two payload-sized texts of one-letter tokens: a billion cells.
    std::string committed;
    std::string retranscription;
    for (int i = 0; i < 32768; ++i) {
        committed += i ? " a" : "a";
        retranscription += i ? " b" : "b";
    }
    auto outcome = compute_tail_patch_with_context(committed, retranscription, "", 42, TailPatchConfig {});
    auto const* skipped = std::get_if<TailPatchOutcome::Skipped>(&outcome.value);
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->kind, TailPatchSkipKind::AlignmentTooLarge);
    EXPECT_EQ(skipped->reason, "alignment of 32768 x 32768 tokens exceeds 134217728 cells");
    EXPECT_EQ(as_str(skipped->kind), "alignment_too_large");
}

TEST(TailPatcher, UnderCommitGapAppendsAtTrustedAnchors)
{
    // K = 3, M = 9: S = 0.33 (starved canvas, minimum coverage 0.45), every
    // committed token aligned, so the gaps between them are appended.
    auto outcome = compute_tail_patch_with_context("alpha beta gamma",
        "alpha one two beta three four gamma five six", "", 7, TailPatchConfig { 0.5, 3 });
    auto const* under = std::get_if<UnderCommit>(&outcome.value);
    ASSERT_NE(under, nullptr);
    std::vector<TailPatchEvent> expected {
        { pipeline::LayerSource::TailPatch, 7, 16, 16, " five six" },
        { pipeline::LayerSource::TailPatch, 7, 10, 10, " three four" },
        { pipeline::LayerSource::TailPatch, 7, 5, 5, " one two" },
    };
    EXPECT_EQ(under->gap_appends, expected);
    EXPECT_FALSE(under->residual_required);
    EXPECT_EQ(under->committed_tokens, 3u);
    EXPECT_EQ(under->retranscribed_tokens, 9u);
}

TEST(TailPatcher, EventsSortDescendingAndEqualStartsKeepCreationOrder)
{
    std::vector<TailPatchEvent> events { ev(3, 3, " first"), ev(9, 10, "x"), ev(3, 3, " second"), ev(0, 0, "y "),
        ev(3, 5, "third") };
    sort_patch_events(events);
    std::vector<TailPatchEvent> expected { ev(9, 10, "x"), ev(3, 3, " first"), ev(3, 3, " second"), ev(3, 5, "third"),
        ev(0, 0, "y ") };
    EXPECT_EQ(events, expected);

    auto outcome = compute_tail_patch_with_context("a b", "a x b y", "", 42, TailPatchConfig { 1.0, 3 });
    EXPECT_EQ(outcome, patch({ ev(3, 3, " y"), ev(1, 1, " x") }));
}

TEST(TailPatcher, ConfigFromEnvironment)
{
    namespace pt = palavo::testing;
    struct Case {
        std::optional<std::string> ratio;
        std::optional<std::string> floor;
        TailPatchConfig expected;
    };
    Case const cases[] = {
        { std::nullopt, std::nullopt, { 0.5, 3 } },
        { "1.5", " 7 ", { 0.5, 7 } },
        { "0", "x", { 0.0, 3 } },
        { " 0.25 ", "-1", { 0.25, 3 } },
        { "NaN", "+4", { 0.5, 4 } },
        { "inf", "", { 0.5, 3 } },
        { "1", "0", { 1.0, 0 } },
        { "-0.1", "3.5", { 0.5, 3 } },
    };
    for (auto const& c : cases) {
        pt::ScopedEnv ratio("PALAVO_TAIL_PATCH_MAX_CHANGE_RATIO", c.ratio);
        pt::ScopedEnv floor("PALAVO_TAIL_PATCH_SMALL_EDIT_FLOOR", c.floor);
        EXPECT_EQ(TailPatchConfig::from_env(), c.expected) << c.ratio.value_or("-") << " " << c.floor.value_or("-");
    }
}

TEST(TailPatcher, ZeroRatioLeavesOnlyTheOtherPatchConditions)
{
    // One substituted word of five: a small substitution patches even at ratio 0.
    auto small = compute_tail_patch_with_context("a b c d e", "a b x d e", "", 1, TailPatchConfig { 0.0, 3 });
    EXPECT_TRUE(std::holds_alternative<Patch>(small.value));
    // Four substituted words of eight: ratio 0.5 passes the default but not 0;
    // not small, not trivial, and with 50% coverage not well aligned.
    auto wide = compute_tail_patch_with_context("a b c d e f g h", "a w c x e y g z", "", 1, TailPatchConfig { 0.5, 3 });
    EXPECT_TRUE(std::holds_alternative<Patch>(wide.value));
    auto refused = compute_tail_patch_with_context("a b c d e f g h", "a w c x e y g z", "", 1, TailPatchConfig { 0.0, 3 });
    ASSERT_TRUE(std::holds_alternative<Skipped>(refused.value));
    EXPECT_EQ(std::get<Skipped>(refused.value).reason, "change_ratio 0.50 exceeds max 0.00");
}

// The alignment walk over a plain (K + 1) × (R + 1) table of lengths.
std::vector<std::pair<std::size_t, std::size_t>> reference_pairs(std::vector<std::uint32_t> const& a,
    std::vector<std::uint32_t> const& b)
{
    std::vector<std::vector<std::size_t>> L(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j])
            pairs.emplace_back(i++, j++);
        else if (L[i + 1][j] < L[i][j + 1])
            ++j;
        else
            ++i;
    }
    return pairs;
}

TEST(TailPatcher, CompactAlignmentWalksLikeTheFullTable)
{
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        // Small alphabets make many ties; lengths cross the 64-column words.
        std::uint32_t const alphabet = 2 + random() % 5;
        std::vector<std::uint32_t> a(random() % 150);
        std::vector<std::uint32_t> b(random() % 150);
        for (auto& key : a)
            key = random() % alphabet;
        for (auto& key : b)
            key = random() % alphabet;
        ASSERT_EQ(aligned_pairs(a, b), reference_pairs(a, b)) << "round " << round;
    }
}

TEST(TailPatcher, TokenizeAndKeys)
{
    auto tokens = tokenize(" Héllo,\u00a0wörld!  x");
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], (Token { "Héllo,", 1, 7 }));
    EXPECT_EQ(tokens[1], (Token { "wörld!", 8, 14 }));
    EXPECT_EQ(tokens[2], (Token { "x", 16, 17 }));
    EXPECT_EQ(alignment_key("\"ŁÓDŹ!\""), "łódź");
    EXPECT_EQ(alignment_key("--"), "--");
    EXPECT_EQ(alignment_key("\u039f\u0394\u039f\u03a3."), "\u03bf\u03b4\u03bf\u03c2"); // final sigma

    auto hay = tokenize("x a b c d y");
    EXPECT_TRUE(canvas_already_carries(hay, tokenize("A b, c d")));
    EXPECT_FALSE(canvas_already_carries(hay, tokenize("a b c")));
    EXPECT_FALSE(canvas_already_carries(hay, tokenize("a b d c")));
}

} // namespace
} // namespace palavo::stt
