/*
 * Checks how lexicon entries rewrite a text, first as a pure function over a table of in-memory
 * pairs, then through a lexicon file in a temporary folder. In the file tests the store's upsert,
 * or a raw write, sets up the lexicon, and the assertions look at the returned text alone.
 */
#include <palavo/quality/lexicon_apply.h>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

namespace palavo::quality {
namespace {

std::vector<CustomLexiconEntry> entries(std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::vector<CustomLexiconEntry> out;
    for (auto const& [variant, canonical] : pairs)
        out.push_back({ variant, canonical, "correction" });
    return out;
}

TEST(ApplyCustomLexicon, Cases)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> lexicon;
        std::string input;
        std::string expected;
    };
    // "AB" sorts before "ab" by bytes (0x41 against 0x61), so its canonical wins although it is
    // listed second. "$1x" must not be taken for a regex group reference.
    std::vector<Case> cases {
        { "whole words in any case", { { "zolc", "żółć" } }, "ZOLC żółć Zolc, zolcowy", "żółć żółć żółć, zolcowy" },
        { "Unicode case-insensitive word", { { "grzegrzółka", "Grzegorz" } }, "GRZEGRZÓŁKA i grzegrzółkami", "Grzegorz i grzegrzółkami" },
        { "longer variant first", { { "york", "Yorkshire" }, { "new york", "NYC" } }, "new york and york", "NYC and Yorkshire" },
        { "canonical is literal", { { "dolar", "$1x" } }, "jeden dolar", "jeden $1x" },
        { "variant is literal", { { "c++ gcc", "GCC" } }, "uses c++ gcc here", "uses GCC here" },
        { "case-only variant skipped", { { "Kot", "kot" } }, "KOT", "KOT" },
        { "equal variants: byte order decides", { { "ab", "second" }, { "AB", "first" } }, "ab", "first" },
        { "inside a longer word untouched", { { "kot", "pies" } }, "kotek", "kotek" },
        { "empty input", { { "kot", "pies" } }, "", "" },
        { "full case folding", { { "strasse", "ulica" } }, "na STRAßE", "na ulica" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(apply_lexicon_entries(entries(c.lexicon), c.input), c.expected) << c.name;
}

TEST(ApplyCustomLexicon, ReadsTheFileAndFollowsRewrites)
{
    testing::TempDir dir;
    EXPECT_EQ(apply_custom_lexicon(dir.path(), "zolc"), "zolc");
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { { "zolc", "żółć" } }));
    EXPECT_EQ(apply_custom_lexicon(dir.path(), "zolc i kowalsky"), "żółć i kowalsky");
    // The file changes between two reads in one process, so a lexicon kept from the first read
    // would leave "kowalsky" as it is.
    ASSERT_TRUE(upsert_corrections_in_custom_lexicon(dir.path(), { { "kowalsky", "Kowalski" } }));
    EXPECT_EQ(apply_custom_lexicon(dir.path(), "zolc i kowalsky"), "żółć i Kowalski");
}

TEST(ApplyCustomLexicon, UnreadableLexiconLeavesTheText)
{
    testing::TempDir dir;
    auto path = custom_lexicon_path(dir.path());
    // A folder in the file's place makes the read fail, and the input must come back unchanged.
    fs::create_directory(path);
    EXPECT_EQ(apply_custom_lexicon(dir.path(), "zolc"), "zolc");
    fs::remove(path);
    std::string row = R"({"term":"żółć","mispronunciations":["zolc"]})" "\n";
    // The padding alone is 16 MiB, so the row pushes the file over the read limit and even this
    // valid row is not applied.
    testing::write_file(path, row + std::string(16 << 20, ' '));
    EXPECT_EQ(apply_custom_lexicon(dir.path(), "zolc"), "zolc");
}

} // namespace
} // namespace palavo::quality
