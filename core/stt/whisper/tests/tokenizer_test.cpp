/*
 * Checks the tokenizer against an independent rank-based encoder, and checks its handling of
 * special tokens, broken UTF-8, costly split patterns and malformed documents. The
 * MultilingualTokenizer tests share one tokenizer and one rank table, built once from the
 * reference rank file, and are skipped when that file is not found. The plain Tokenizer tests use
 * a small synthetic vocabulary instead and need no reference data. Both kinds of tokenizer
 * document come from bundle_gen, whose merge_by_rank also does the merging for rank_bpe.
 */
#include <palavo/base/crypto.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper/decode_rules.h>
#include <palavo/whisper/engine.h>
#include <palavo/whisper/tokenizer.h>

#include "bundle_gen.h"

#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::whisper {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
namespace pt = palavo::testing;

// Rank-based byte-pair encoding of one pre-token, the way the rank file is
// meant to be applied: repeatedly merge the adjacent pair whose concatenation
// has the lowest rank.
std::vector<std::uint32_t> rank_bpe(std::string const& word, std::map<std::string, std::uint32_t> const& ranks)
{
    std::vector<std::uint32_t> ids;
    // What is left after merging is either a single byte or a string that was found in the ranks,
    // so at throws only if a single byte has no rank.
    for (auto const& part : bundle_gen::merge_by_rank(word, ranks))
        ids.push_back(ranks.at(part));
    return ids;
}

class MultilingualTokenizer : public ::testing::Test {
protected:
    // Runs once for the suite, because turning about fifty thousand ranks into merges is too slow
    // to repeat for each test. On missing data it returns with both pointers null, and SetUp then
    // skips the test.
    static void SetUpTestSuite()
    {
        auto tiktoken = pt::shared_data("whisper/multilingual.tiktoken");
        if (!tiktoken)
            return;
        bundle_gen::Options options;
        options.arch = bundle_gen::tiny_architecture();
        options.tiktoken = *tiktoken;
        auto text = MUST(bundle_gen::tokenizer_json(options));
        tokenizer = new Tokenizer(MUST(Tokenizer::from_json(text)));
        ranks = new std::map<std::string, std::uint32_t>;
        std::istringstream lines(pt::read_file(*tiktoken));
        std::string line;
        while (std::getline(lines, line)) {
            // A line is the base64 of the token's bytes, a space and the rank; the map is keyed by
            // the raw bytes, which is what rank_bpe looks up.
            auto space = line.find(' ');
            (*ranks)[MUST(base64_decode(line.substr(0, space)))] = std::uint32_t(std::stoul(line.substr(space + 1)));
        }
    }
    void SetUp() override
    {
        if (!tokenizer)
            GTEST_SKIP() << "reference data whisper/multilingual.tiktoken not found";
    }
    static inline Tokenizer* tokenizer = nullptr;
    static inline std::map<std::string, std::uint32_t>* ranks = nullptr;
};

TEST_F(MultilingualTokenizer, MatchesRankBasedEncodingWordByWord)
{
    // Each entry is a single pre-token, with its leading space where it has one. rank_bpe does no
    // splitting of its own, so text of several words could give other ids than the tokenizer.
    for (std::string word : { " Hello", " world", "And", " fellow", " Americans", " zażółć", " gęślą", " jaźń",
             " 12345", " Здравствуйте", " 東京", " internationalization", "'s" }) {
        auto ids = tokenizer->encode(word);
        ASSERT_TRUE(ids) << word << ": " << ids.error().to_string();
        EXPECT_EQ(*ids, rank_bpe(word, *ranks)) << word;
    }
}

TEST_F(MultilingualTokenizer, EncodesAVeryLongWord)
{
    std::string word(200000, 'a');
    word += "bcdefgh";
    auto ids = tokenizer->encode(word);
    ASSERT_TRUE(ids) << ids.error().to_string();
    // Checked by round trip alone: merge_by_rank scans all remaining pairs again for each merge,
    // which is quadratic and far too slow for 200,007 bytes. The 305-byte word below is short
    // enough to compare id by id.
    EXPECT_EQ(*tokenizer->decode(*ids, true), word);
    auto shorter = std::string(" ") + std::string(301, 'q') + "xyz";
    EXPECT_EQ(*tokenizer->encode(shorter), rank_bpe(shorter, *ranks));
}

TEST_F(MultilingualTokenizer, RoundTripsTextAndSpecialTokens)
{
    std::string text = "And so, my fellow Americans: ask not... Zażółć gęślą jaźń! 42 times  \n 🎉";
    auto ids = tokenizer->encode(text);
    ASSERT_TRUE(ids) << ids.error().to_string();
    EXPECT_EQ(*tokenizer->decode(*ids, true), text);

    auto sot = *tokenizer->token_to_id("<|startoftranscript|>");
    auto en = *tokenizer->token_to_id("<|en|>");
    // The 50257 ranks take ids 0 to 50256 and the end-of-text token takes 50257, so this one is
    // 50258 and the first language 50259. After 99 languages and five more specials, the
    // no-timestamps token lands on 50363.
    EXPECT_EQ(sot, 50258u);
    EXPECT_EQ(en, 50259u);
    EXPECT_EQ(*tokenizer->token_to_id("<|notimestamps|>"), 50363u);
    auto with_special = tokenizer->encode("<|startoftranscript|><|en|> Hi");
    ASSERT_TRUE(with_special);
    // Guards the two index accesses below: two specials and at least one token for the text.
    ASSERT_GE(with_special->size(), 3u);
    EXPECT_EQ((*with_special)[0], sot);
    EXPECT_EQ((*with_special)[1], en);
    EXPECT_EQ(*tokenizer->decode(*with_special, true), " Hi");
    EXPECT_EQ(*tokenizer->decode(*with_special, false), "<|startoftranscript|><|en|> Hi");
    // Per-token strings are the stored byte-level forms.
    auto space = tokenizer->encode(" ");
    ASSERT_TRUE(space);
    ASSERT_EQ(space->size(), 1u);
    EXPECT_EQ(*tokenizer->id_to_token((*space)[0]), "\xC4\xA0"); // U+0120
    auto hello = tokenizer->encode(" Hello");
    EXPECT_EQ(tokenizer->id_to_token(hello->front())->substr(0, 2), "\xC4\xA0");
}

TEST_F(MultilingualTokenizer, DecodesBrokenUtf8Lossily)
{
    // The lead byte of "ż" alone is a token of its own; decoded alone it is not UTF-8.
    auto lead = tokenizer->token_to_id(byte_level_encode("\xC5"));
    ASSERT_TRUE(lead);
    auto text = tokenizer->decode(std::vector<std::uint32_t> { *lead }, true);
    EXPECT_EQ(*text, "\xEF\xBF\xBD");
    auto a = *tokenizer->token_to_id("a");
    // The literal is split before the last letter because a hex escape takes every hex digit that
    // follows, and an a directly after it would become part of the escape.
    EXPECT_EQ(*tokenizer->decode(std::vector<std::uint32_t> { a, *lead, a }, true), "a\xEF\xBF\xBD" "a");
}

TEST_F(MultilingualTokenizer, EveryStrayByteOfARepetitionIsOneReplacement)
{
    // A decoder stuck on one byte token: each stray byte reads as its own
    // U+FFFD, so the text keeps the repetition the compression ratio looks for.
    auto stray = tokenizer->token_to_id(byte_level_encode("\x80"));
    ASSERT_TRUE(stray);
    // 105 tokens become 105 replacement characters of three bytes, 315 bytes of one repeated
    // pattern, which compresses well enough to pass the default threshold.
    auto text = tokenizer->decode(std::vector<std::uint32_t>(105, *stray), true);
    ASSERT_TRUE(text);
    std::string expected;
    for (int i = 0; i < 105; ++i)
        expected += "\xEF\xBF\xBD";
    EXPECT_EQ(*text, expected);
    auto ratio = compression_ratio(*text);
    ASSERT_TRUE(ratio);
    EXPECT_GT(*ratio, WhisperDecodeParams {}.compression_ratio_threshold);
}

std::string split_tokenizer(std::string const& pattern)
{
    bundle_gen::Options options;
    options.arch = bundle_gen::tiny_test_architecture();
    auto doc = json::parse(MUST(bundle_gen::tokenizer_json(options)));
    // Replaces the default pre-tokenizer with a split on the given pattern, followed by a
    // byte-level step with its own regex turned off. That way the pattern alone decides where the
    // text is cut.
    doc["pre_tokenizer"] = { { "type", "Sequence" },
        { "pretokenizers",
            { { { "type", "Split" }, { "pattern", { { "Regex", pattern } } }, { "behavior", "Isolated" },
                  { "invert", false } },
                { { "type", "ByteLevel" }, { "add_prefix_space", false }, { "use_regex", false } } } } };
    return doc.dump();
}

TEST(Tokenizer, HostilePatternFailsInsteadOfHanging)
{
    // The nested repetition lets a run of word characters be divided in exponentially many ways.
    // The pattern compiles, so the document loads, and the trouble shows only when a text is
    // encoded.
    auto tokenizer = Tokenizer::from_json(split_tokenizer(R"((\w+\s?)*$)"));
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
    std::string text(64, 'a');
    // The final character keeps the pattern from reaching the end of the text, which forces the
    // matcher to try those divisions until it hits its limit.
    text += "!";
    auto ids = tokenizer->encode(text);
    ASSERT_FALSE(ids);
    EXPECT_THAT(ids.error().to_string(), HasSubstr("retry limit"));
    // The same tokenizer still encodes ordinary text.
    EXPECT_TRUE(tokenizer->encode("the cat"));
}

TEST(Tokenizer, SplitIsolatesMatches)
{
    auto tokenizer = Tokenizer::from_json(split_tokenizer(R"(\d)"));
    ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
    auto ids = tokenizer->encode("the1the");
    ASSERT_TRUE(ids) << ids.error().to_string();
    std::vector<std::string> pieces;
    for (auto id : *ids)
        pieces.push_back(*tokenizer->id_to_token(id));
    // The digit is cut out as its own piece, leaving two separate words. The synthetic vocabulary
    // has a merge for t and h but none for h and e, so each word ends as two tokens.
    EXPECT_EQ(pieces, (std::vector<std::string> { "th", "e", "1", "th", "e" }));
}

TEST(Tokenizer, RefusesBadInputAndDocuments)
{
    bundle_gen::Options options;
    options.arch = bundle_gen::tiny_test_architecture();
    auto tokenizer = Tokenizer::from_json(MUST(bundle_gen::tokenizer_json(options)));
    ASSERT_TRUE(tokenizer);
    // The byte 0xFF cannot occur in UTF-8, and encode returns an error for it; decode, in
    // contrast, replaces broken bytes.
    EXPECT_FALSE(tokenizer->encode("bad \xff byte"));
    EXPECT_EQ(*tokenizer->decode(std::vector<std::uint32_t> { 99999 }, true), "") << "unknown ids are left out";
    EXPECT_THAT(Tokenizer::from_json(split_tokenizer("(unclosed")).error().to_string(), HasSubstr("does not compile"));
    EXPECT_FALSE(Tokenizer::from_json("{}"));
    // The merge names a part, b, that is not in the vocabulary, so the document is refused at
    // load.
    EXPECT_FALSE(Tokenizer::from_json(R"({"model":{"type":"BPE","vocab":{"a":0},"merges":["a b"]}})"));
    EXPECT_FALSE(Tokenizer::from_json("not json"));
}

} // namespace
} // namespace palavo::whisper
