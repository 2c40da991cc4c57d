/*
 * Checks how a thread gets a title from its first user message and how text is normalized for
 * search. The predicates for titles, word fragments and context markers are tried alone first,
 * then normalize_heuristic_title runs on whole threads built in memory. It changes the thread in
 * place and returns true when it set a title, false when it kept the old one. The tests share no
 * state, and the longer ones walk a table of inputs and expected results.
 */
#include <palavo/agent/thread.h>
#include <palavo/agent/search_text.h>
#include <palavo/agent/thread_title.h>

#include <gtest/gtest.h>

#include "thread_test_support.h"

namespace palavo::agent {
namespace {

TEST(ThreadTitle, MeaningfulTitles)
{
    struct Case {
        std::string_view text;
        bool meaningful;
    };
    // One letter or digit in any script is enough, but blanks and punctuation alone are not. Three
    // leading "<" rule a title out even after spaces, while two do not.
    for (auto [text, meaningful] : std::initializer_list<Case> {
             { "", false },
             { "   ", false },
             { "!!!", false },
             { "<<<abc", false },
             { "  <<<abc", false },
             { "\u00a0\u3000", false },
             { "123", true },
             { "Zażółć", true },
             { "日本", true },
             { "<<abc", true },
         })
        EXPECT_EQ(title_is_meaningful(text), meaningful) << text;
}

TEST(ThreadTitle, VowelsAndMarkers)
{
    // A single letter is not taken for a broken piece of a word, so "p" gives false although it
    // has no vowel. Ó and y count as vowels, in either case.
    EXPECT_FALSE(fragment_lacks_vowel("p"));
    EXPECT_TRUE(fragment_lacks_vowel("prz"));
    EXPECT_FALSE(fragment_lacks_vowel("PRÓ"));
    EXPECT_FALSE(fragment_lacks_vowel("ykład"));
    // The pair holds byte offsets, the second one past the closing brace: "{image_12}" is 10 bytes
    // long and starts at 2, so it ends at 12.
    EXPECT_EQ(find_context_marker("a {image_12} b"), (std::pair<std::size_t, std::size_t> { 2, 12 }));
    EXPECT_EQ(find_context_marker("{selection_} {x_1} {selection_2"), std::nullopt);
    EXPECT_EQ(find_context_marker("{{selection_3}"), (std::pair<std::size_t, std::size_t> { 1, 14 }));
}

TEST(ThreadTitle, HeuristicTitleFromFirstUserMessage)
{
    std::string hundred;
    for (int i = 0; i < 20; ++i)
        hundred += "word  ";
    struct Case {
        std::string_view name;
        std::string text;
        std::string title;
    };
    // Removing a marker leaves one space when both neighbours have a vowel, but joins them when
    // either lacks one: "prz" and "ykład" become "przykład", "kot" and "zd" become "kotzd".
    std::vector<Case> cases {
        { "application label skipped", "aplikacja: Editor\nPlease Fix The Bug", "Please Fix The Bug" },
        { "marker between words", "alpha {selection_1} beta", "alpha beta" },
        { "marker splits a word", "prz {selection_1} ykład", "przykład" },
        { "vowel-less right side", "kot {selection_1} zd", "kotzd" },
        { "marker inside a word", "ab{image_2}cd more", "abcd more" },
        { "marker at the start", "{selection_1}   hello there", "hello there" },
        { "marker without digits stays", "{selection_}", "{selection_}" },
        { "several markers", "{image_1} {image_2} Opis {selection_3} zdjęcia", "Opis zdjęcia" },
        { "labels and punctuation skipped", "Context: x\r\n!!!\r\nUSER_INSTRUCTION: y\r\nReal request\r\n", "Real request" },
        { "collapsed and cut at 72", hundred, hundred.substr(0, 72) },
        { "multi-byte cut", std::string(71, 'a') + "żółw", std::string(71, 'a') + "ż" },
    };
    // After collapsing, "word word ..." of 100+ characters: the first 72.
    std::string collapsed;
    for (int i = 0; i < 20; ++i)
        collapsed += i ? " word" : "word";
    // Index 9 is the "collapsed and cut at 72" row, so a row added above it must move this index.
    // The cut counts characters after collapsing: fourteen times "word " makes 70, and the title
    // ends in "wo".
    cases[9].title = collapsed.substr(0, 72);
    for (auto const& c : cases) {
        // The empty title lets the heuristic run, and "User" shows that the role is matched
        // without regard to case.
        auto thread = make_thread("t", "", { text_message("system", "ignored"), text_message("User", c.text) });
        EXPECT_TRUE(normalize_heuristic_title(thread)) << c.name;
        EXPECT_EQ(thread.title, c.title) << c.name;
    }
}

TEST(ThreadTitle, FallbackAndKeptTitles)
{
    ThreadMessage image;
    image.role = "user";
    image.content.push_back(nlohmann::json { { "type", "image_asset" }, { "asset_id", "a" }, { "path", "/x.png" },
        { "media_type", "image/png" }, { "size_bytes", 3 } });
    image.timestamp = testing::at("2026-12-18T10:00:00Z");
    // Only the first user message is looked at. It holds no text here, so the fixed title is used
    // and the later request is not.
    auto only_image = make_thread("t", "", { image, text_message("user", "a later request") });
    EXPECT_TRUE(normalize_heuristic_title(only_image));
    EXPECT_EQ(only_image.title, "Palavo Agent Chat");

    auto no_user = make_thread("t", " ", { text_message("assistant", "Hello") });
    EXPECT_TRUE(normalize_heuristic_title(no_user));
    EXPECT_EQ(no_user.title, "Palavo Agent Chat");

    // "!!!" would not pass as meaningful, yet the custom flag alone keeps it.
    auto custom = make_thread("t", "!!!", { text_message("user", "Request") });
    custom.title_is_custom = true;
    EXPECT_FALSE(normalize_heuristic_title(custom));
    EXPECT_EQ(custom.title, "!!!");

    auto named = make_thread("t", "Named", { text_message("user", "Request") });
    EXPECT_FALSE(normalize_heuristic_title(named));
    EXPECT_EQ(named.title, "Named");
}

// White-space runs (Unicode white space included) become one space, none at
// the ends, for the search text and for a title alike.
TEST(SearchText, NormalizedTextJoinsWordsWithOneSpace)
{
    struct Case {
        std::string_view text;
        std::string_view normalized;
    };
    // The bytes before the space in the last row come through unchanged, as they are not white
    // space. A hex escape swallows any hex digit after it, so mind the letter that follows one.
    for (auto const& c : std::initializer_list<Case> {
             { "", "" },
             { " \t\n ", "" },
             { "  Plan  The\tTrip \n", "plan the trip" },
             { "\xc2\xa0Za\xe3\x80\x80\xc5\xbb\xc3\x93\xc5\x81\xc4\x86\xe2\x80\xa8g\xc4\x99\xc5\x9bl\xc4\x85 ", "za \xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85" },
             { "a\xe2\x80\x8b b", "a\xe2\x80\x8b b" },
         })
        EXPECT_EQ(normalize_search_text(c.text), c.normalized) << c.text;
    EXPECT_EQ(query_terms(" Plan\xe3\x80\x80the  TRIP "), (std::vector<std::string> { "plan", "the", "trip" }));
}

} // namespace
} // namespace palavo::agent
