/*
 * Checks how the recogniser's hint list is put together: active names first, then custom words,
 * then protected terms, with repeats removed and at most 100 kept. Sizes are measured against the
 * built-in terms that no_extra_terms loads, so they do not depend on the length of that list. The
 * last test loads from a data folder and checks that nothing is created there.
 */
#include <palavo/apple_stt/vocabulary.h>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

namespace palavo::apple_stt {
namespace {

// No file is expected at that path, so just the built-in terms are loaded.
quality::ProtectedTerms no_extra_terms()
{
    return quality::ProtectedTerms::load_from("/nonexistent/protected_terms.txt");
}

TEST(RecognizerVocabulary, SourcesTable)
{
    auto builtins = no_extra_terms().terms().size();
    struct Case {
        std::vector<std::string> active;
        std::vector<std::string> custom;
        std::vector<std::string> head;
        std::size_t active_count;
        std::size_t custom_count;
    };
    // Alpha and alpha are one term, and the spelling that sorts first stays. A custom word that
    // repeats an active name is not counted, and blanks are dropped. ß folds to ss, so straße
    // equals STRASSE.
    Case const cases[] = {
        { { "Zed", "alpha", "Alpha" }, {}, { "Alpha", "Zed" }, 2, 0 },
        { { "Delta" }, { "delta", " ", "", "Echo " }, { "Delta", "Echo" }, 1, 1 },
        { {}, { "straße", "STRASSE" }, { "STRASSE" }, 0, 1 },
    };
    for (auto const& c : cases) {
        auto vocabulary = RecognizerVocabulary::from_sources(c.active, c.custom, no_extra_terms());
        ASSERT_GE(vocabulary.terms.size(), c.head.size());
        EXPECT_EQ(std::vector<std::string>(vocabulary.terms.begin(), vocabulary.terms.begin() + std::ptrdiff_t(c.head.size())), c.head);
        EXPECT_EQ(vocabulary.active_names, c.active_count);
        EXPECT_EQ(vocabulary.custom_canonicals, c.custom_count);
        EXPECT_LE(vocabulary.protected_terms, builtins);
        EXPECT_EQ(vocabulary.terms.size(), c.active_count + c.custom_count + vocabulary.protected_terms);
    }
}

TEST(RecognizerVocabulary, CapOfOneHundred)
{
    std::vector<std::string> many;
    for (int i = 0; i < 150; ++i)
        many.push_back(fmt::format("term{:03}", 149 - i));
    // The names are sorted before the cut: 150 given in descending order keep term000 to term099,
    // and neither "other" nor a protected term gets a place.
    auto vocabulary = RecognizerVocabulary::from_sources(many, { "other" }, no_extra_terms());
    ASSERT_EQ(vocabulary.terms.size(), 100u);
    EXPECT_EQ(vocabulary.terms.front(), "term000");
    EXPECT_EQ(vocabulary.terms.back(), "term099");
    EXPECT_EQ(vocabulary.active_names, 100u);
    EXPECT_EQ(vocabulary.custom_canonicals, 0u);
    EXPECT_EQ(vocabulary.protected_terms, 0u);
    EXPECT_FALSE(RecognizerVocabulary {}.apple_contextual_strings());
    EXPECT_EQ(vocabulary.apple_contextual_strings()->size(), 100u);
}

TEST(RecognizerVocabulary, ReadsTheDataFolderWithoutWriting)
{
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    palavo::testing::ScopedEnv agents("PALAVO_AGENT_BRIDGE_HOME", (dir / "agents").string());
    palavo::testing::write_file(quality::ProtectedTerms::default_path(dir.path()), "Kubernetes\n");
    auto vocabulary = RecognizerVocabulary::load_read_only();
    auto terms = quality::ProtectedTerms::load_from(quality::ProtectedTerms::default_path(dir.path())).terms();
    auto builtins = no_extra_terms().terms();
    ASSERT_EQ(terms.size(), builtins.size() + 1);
    EXPECT_EQ(vocabulary.protected_terms, std::min<std::size_t>(terms.size(), 100));
    EXPECT_EQ(vocabulary.custom_canonicals, 0u);
    // One entry, the one written above; a created agents folder would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

} // namespace
} // namespace palavo::apple_stt
