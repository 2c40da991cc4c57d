/*
 * Tests how preserve_group_content aligns new content with a group's existing words, and the word
 * similarity it relies on. In every row that resolves, the result is one of the two inputs in
 * full, and kept_group says which: true for the group, false for the content. Alignments with more
 * than one reading, or none, must fail rather than guess.
 */
#include <palavo/acoustic_ledger/group_content.h>

#include <string>

#include <gtest/gtest.h>

using namespace palavo::ledger;

namespace {

// Gives "w0 w1 w2" for a count of 3. The numbering keeps the words distinct, so repetition cannot
// make an alignment ambiguous.
std::string words(std::size_t count, std::string const& stem = "w")
{
    std::string label;
    for (std::size_t k = 0; k < count; ++k)
        label += (k ? " " : "") + stem + std::to_string(k);
    return label;
}

} // namespace

TEST(GroupContent, AlignsContentWithTheGroupWords)
{
    struct Row {
        char const* group;
        char const* content;
        char const* text; // null: "group_alignment_ambiguous"
        bool kept_group;
    };
    // In the gap rows zzz and qqq have nothing in common, so the outcome rests on whether the
    // first words pair up. A bracketed event in the group survives content that lacks it or has a
    // different event.
    Row const rows[] = {
        { "Ala, ma kota.", "ala ma kota", "ala ma kota", false },
        { "ala ma kota", "ala ma psa", "ala ma psa", false },
        { "ala [śmiech] ma", "Ala ma", "ala [śmiech] ma", true },
        { "ala [głośny śmiech] ma", "ala ma", "ala [głośny śmiech] ma", true },
        { "ala [głośny śmiech] ma", "ala [kaszel] ma", "ala [głośny śmiech] ma", true },
        { "ala ma", "ala [kaszel] ma", "ala [kaszel] ma", false },
        { "ala yyy ma", "ala ma", "ala yyy ma", true },
        { "ala ma", "", "ala ma", true },
        { "", "ala ma", "ala ma", false },
        // Similar words pair up inside a gap: six code points allow distance 2, five allow 1.
        { "abcdef zzz", "abcdxy qqq", "abcdxy qqq", false },
        { "abcdef zzz", "abcxyz qqq", nullptr, false },
        { "abcde zzz", "abcdx qqq", "abcdx qqq", false },
        { "abcde zzz", "abcxy qqq", nullptr, false },
        { "żółty zzz", "żółtx qqq", "żółtx qqq", false },
        { "żółty zzz", "żółxx qqq", nullptr, false }, // five code points, not eight bytes
        { "abcdef uvwxyz", "uvwxyq abcdeq", nullptr, false }, // pairs cross
        { "tak nie tak", "tak", nullptr, false },             // "tak" fits either group position
        { "tak tak", "tak", "tak tak", true },                // one word repeated: no ambiguity test
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.group) + " | " + row.content);
        auto result = preserve_group_content(row.group, row.content);
        if (!row.text) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), "group_alignment_ambiguous");
            // A failed result holds no value, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->text, row.text);
        EXPECT_EQ(result->kept_group, row.kept_group);
    }
}

// Each side may hold up to 256 tokens, and one more on either side alone is refused.
TEST(GroupContent, TokenAndLengthBounds)
{
    EXPECT_EQ(preserve_group_content(words(256), words(256)), (PreservedGroupContent { words(256), false }));
    EXPECT_FALSE(preserve_group_content(words(257), words(256)).has_value());
    EXPECT_FALSE(preserve_group_content(words(256), words(257)).has_value());
    // A bracketed event of several words is one token.
    EXPECT_TRUE(preserve_group_content(words(255) + " [a b c]", words(255)).has_value());

    std::string const a128(128, 'a');
    std::string const a129(129, 'a');
    // Dropping the first letter and adding "b" keeps the length and changes one letter. That is
    // well within the allowed distance, so only the 128-character limit separates this pair from
    // the next.
    EXPECT_TRUE(preserve_group_content(a128 + " zzz", a128.substr(1) + "b qqq").has_value());
    EXPECT_FALSE(preserve_group_content(a129 + " zzz", a129.substr(1) + "b qqq").has_value());
}

// The allowed distance is a third of the length, rounded down: 2 for six code points, 1 for five.
TEST(GroupContent, SimilarityCountsCodePoints)
{
    EXPECT_TRUE(group_tokens_similar("abcdef", "abcdxy"));
    EXPECT_FALSE(group_tokens_similar("abcdef", "abcxyz"));
    EXPECT_TRUE(group_tokens_similar("abcde", "abcdx"));
    EXPECT_FALSE(group_tokens_similar("abcde", "abcxy"));
    EXPECT_TRUE(group_tokens_similar("Żółty,", "żółtx"));
    // Two letters differ and five code points allow 1. Counted as eight bytes the limit would be
    // 2, and the words would pass.
    EXPECT_FALSE(group_tokens_similar("żółty", "żółxx"));
    EXPECT_TRUE(group_tokens_similar("abcdef", "abcd"));
    EXPECT_FALSE(group_tokens_similar("abcdef", "abc")); // length differs by more than a third
    // Events and bare punctuation are not similar to anything here, not even to an identical
    // event.
    EXPECT_FALSE(group_tokens_similar("[śmiech]", "[śmiech]"));
    EXPECT_FALSE(group_tokens_similar("...", "!!!"));
}
