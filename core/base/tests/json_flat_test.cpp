/*
 * Holds the flat JSON reader to the strict parser: for one text both must accept or refuse, with
 * equal values or equal errors. A single helper makes the comparison, and the tests feed it a
 * hand-picked list, long dense arrays and randomly mangled rows. One reader object serves all the
 * texts of a test in turn, so anything left from an earlier text would show as a difference.
 */
#include <random>

#include <gtest/gtest.h>

#include <palavo/base/json.h>

#include <palavo/base/json_flat.h>

namespace palavo::json {
namespace {


// Reads the text both ways: the same verdict, and the same value when read.
void expect_as_strict(FlatJson& row, std::string_view text)
{
    // One byte more than the text keeps the size bound out of play. Eight levels let short cases
    // reach the depth bound, and the `read` call below must be given the same number.
    ReadBounds const bounds { .max_bytes = text.size() + 1, .max_depth = 8, .kind = ErrorKind::corrupt };
    auto strict = json::parse_strict(text, bounds);
    auto parsed = FlatJson::parse(text, bounds);
    ASSERT_EQ(parsed.has_value(), strict.has_value()) << ::testing::PrintToString(std::string(text));
    if (parsed) {
        EXPECT_EQ(*parsed, *strict);
    } else {
        // Message and kind are compared for the one-shot parse; the reusable row is compared by
        // verdict and value only.
        EXPECT_EQ(parsed.error().message(), strict.error().message()) << ::testing::PrintToString(std::string(text));
        EXPECT_EQ(parsed.error().kind(), strict.error().kind());
    }
    auto read = row.read(text, 8);
    ASSERT_EQ(read.has_value(), strict.has_value()) << "text: " << ::testing::PrintToString(std::string(text))
                                                    << (strict ? "" : " strict: " + strict.error().to_string());
    if (read) {
        EXPECT_EQ(row.document(), *strict) << ::testing::PrintToString(std::string(text));
    }
}

TEST(FlatJson, ReadsAndRefusesWhatTheStrictParserDoes)
{
    using namespace std::string_literals;
    // The cases cover escapes, surrogate pairs, ill-formed UTF-8, NUL bytes, number limits, syntax
    // slips, repeats and depth. The suffix `s` keeps the NUL and what follows it, where a plain
    // literal would end there.
    std::vector<std::string> const cases {
        R"({"schema":"palavo.agent-reply.v1","reply_id":"r1","text":"a\"b\\c\/d\b\f\n\r\t","n":-0,"f":1.5e3})",
        R"({"recipients":[{"provider":"codex","lease_id":"0123"},{"x":[1,[2,[3]]]}],"ok":true,"no":false,"z":null})",
        "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{\"a\":1}", " \t\r\n{} \n", "{}x", "", "   ", "[]", "[1,]", "[,1]", "{\"a\":1,}",
        R"({"a":1,"a":2})", R"({"a":{"b":1,"b":2}})", R"({"\u0061":1,"a":2})", R"([{"a":1},{"a":1}])",
        R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\u00e9\u20AC\u0000")",
        R"("\x")", R"("\u12")", R"("\u12G4")", "\"a\x01\"", "\"a\x7f\"", "\"\xC3\xA9\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"",
        "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF0\x9F\x98\x80\"", "\"\xE2\x82\"", "\"\xFF\"", "\"a\0b\""s,
        "{\"a\":1}\0"s, "0", "-0", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "1E-2", "-", "1.0e400", "1e400", "-1e400",
        "1e-400", "0.0000e500", "123456789012345678901234567890", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "tru", "true", "nul", "[true false]", "{\"a\" 1}", "{a:1}", "{\"a\":1 \"b\":2}", "[[[[[[[[1]]]]]]]]",
        "[[[[[[[[[1]]]]]]]]]", "{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":1}}}}}}}}",
        R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k3":0})",
    };
    FlatJson row;
    for (auto const& text : cases)
        expect_as_strict(row, text);
}

TEST(FlatJson, ADenseTextIsParsedAsTheStrictParserParsesIt)
{
    // Small values close together would take more memory as nodes than as a
    // document: such a text is handed to the strict parser whole.
    std::string dense = "[0";
    // The text becomes `[0,1,1,...`, still open, so that each ending below can close it well, with
    // a repeated key, or with a stray comma.
    for (int i = 0; i < 20000; ++i)
        dense += ",1";
    FlatJson row;
    for (auto const& text : { dense + "]", dense + ",{\"a\":1,\"a\":2}]", dense + ",]" })
        expect_as_strict(row, text);
    auto parsed = FlatJson::parse(dense + "]", { .max_bytes = 1 << 20 });
    ASSERT_TRUE(parsed);
    // The leading 0 and 20000 ones.
    EXPECT_EQ(parsed->size(), 20001u);
}

TEST(FlatJson, AgreesWithTheStrictParserOnMangledRows)
{
    std::vector<std::string> const seeds {
        R"({"schema":"palavo.transcript.v1","session_id":"s","audience":"agents","utterance_id":7,"sequence":12,"text":"spoken \u00e9 words","recipients":[{"provider":"codex","provider_session_id":"p","lease_id":"0123456789abcdef0123456789abcdef"}]})",
        R"({"schema":"palavo.agent-reply.v1","reply_id":"r1","provider":"codex","text":"reply \"quoted\" \ud83d\ude00","emitted_at":"2026-12-10T10:00:00Z","n":[1.5,-2e-3,0,null,true]})",
    };
    // The bytes are JSON punctuation, parts of numbers and literals, whitespace, control bytes and
    // pieces of UTF-8 sequences, so an edit often lands close to valid JSON.
    std::string_view const bytes = "{}[]\",:\\u0123456789eE.+-tfn \t\n\x01\x7f\xC3\xA9\xED\xF0\x80\xBF";
    // The seed is fixed and the standard defines this generator's sequence, so a failing round
    // comes back on the next run.
    std::mt19937 random(20261228);
    FlatJson row;
    for (int round = 0; round < 20000; ++round) {
        auto text = seeds[std::size_t(round) % seeds.size()];
        auto edits = 1 + random() % 3;
        for (unsigned e = 0; e < edits; ++e) {
            // The position may be one past the end, which is valid for an insertion. Replacing and
            // erasing need a byte there and do nothing in that case.
            auto at = random() % (text.size() + 1);
            auto byte = bytes[random() % bytes.size()];
            switch (random() % 3) {
            case 0: text.insert(text.begin() + long(at), byte); break;
            case 1:
                if (at < text.size())
                    text[at] = byte;
                break;
            default:
                if (at < text.size())
                    text.erase(at, 1);
                break;
            }
        }
        expect_as_strict(row, text);
        // A failed assertion in the helper leaves only the helper. Without this return, one fault
        // could be reported for thousands of rounds.
        if (::testing::Test::HasFailure())
            return;
    }
}

} // namespace
} // namespace palavo::json
