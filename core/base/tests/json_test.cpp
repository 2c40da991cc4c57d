/*
 * Checks the strict JSON layer from the text up: parsing within bounds, writing compactly,
 * narrowing numbers, reading fields by name or position, finding where reading stopped, and
 * mapping described structs. Most tests are tables that compare whole error texts, so a changed
 * wording fails here. Where nlohmann's own parser or serializer defines the right answer, it is
 * run beside the strict layer and the results are compared. The record types near the end exist to
 * give each presence rule a field.
 */
#include <palavo/base/json.h>
#include <palavo/base/json_record.h>

#include <array>

#include <gtest/gtest.h>

using namespace palavo;
using palavo::json::Json;

namespace {

TEST(StrictJson, RefusesWhatALenientParserLetsThrough)
{
    struct Case {
        char const* name;
        std::string text;
        std::string message;
        json::ReadBounds bounds {};
    };
    std::string nested;
    // One level more than the default bound of 64.
    for (int i = 0; i < 65; ++i)
        nested += '[';
    nested += std::string(65, ']');
    // Past the linear scan of keys the hash set finds the repeat.
    std::string wide = "{";
    // Each key leaves a comma behind, so the repeated `k3` can simply be appended as the last
    // member.
    for (int i = 0; i < 40; ++i)
        wide += fmt::format("\"k{}\":{},", i, i);
    wide += "\"k3\":0}";
    // Offsets count bytes from zero: `{"a":1}` is 7 bytes long, so the NUL after it is at offset
    // 7. The lengths given to the strings with a NUL are needed, since a plain literal would end
    // there. `{"a":"0123456789"}` has 18 bytes against a bound of 16.
    Case const cases[] = {
        { "duplicate key in a wide object", wide, "duplicate field `k3`" },
        { "duplicate key deep down", R"({"a":[{"b":{"c":1,"d":2,"c":3}}]})", "duplicate field `c`" },
        { "text after NUL", std::string("{\"a\":1}\0{\"b\":2}", 15), "invalid JSON: NUL byte at offset 7" },
        { "NUL inside a string", std::string("\"a\0b\"", 5), "invalid JSON: NUL byte at offset 2" },
        { "text after the value", R"({"a":1} x)", "invalid JSON" },
        { "a second value", R"({"a":1}{"a":1})", "invalid JSON" },
        { "syntax", R"({"a":)", "invalid JSON" },
        { "nesting past the bound", nested, "JSON nesting exceeds 64 levels" },
        { "a number no double holds", R"({"a":1e400})", "invalid JSON" },
        { "a document past its bound", std::string((1 << 20) + 1, ' '), "JSON text of 1048577 bytes exceeds the 1048576-byte bound" },
        { "a small bound", R"({"a":"0123456789"})", "JSON text of 18 bytes exceeds the 16-byte bound", { .max_bytes = 16 } },
    };
    for (auto const& c : cases) {
        auto parsed = json::parse_strict(c.text, c.bounds);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().to_string(), c.message) << c.name;
    }
    // Exactly at the size bound: 2 bytes of JSON after 1048574 spaces make 1048576.
    EXPECT_TRUE(json::parse_strict(std::string((1 << 20) - 2, ' ') + "{}"));
    // Cutting one bracket from each end of the 130 leaves 64 levels, the deepest nesting still
    // accepted.
    EXPECT_TRUE(json::parse_strict(nested.substr(1, 128)));
}

// Texts with long strings read as nlohmann's own parser reads them, value for
// value, and what it refuses stays refused: each case's long literal sits
// among short keys, nested values and numbers.
TEST(StrictJson, LongStringsReadAsTheLexerReadsThem)
{
    std::string const filler(40000, 'a');
    // The literal goes in as it stands, so a case must write its escapes as JSON does; a quote or
    // backslash would otherwise change the structure around it.
    auto wrap = [&](std::string const& literal) {
        return "{\"schema\":\"x\",\"n\":[1,2.5,{\"k\":\"v\"}],\"text\":\"" + literal + "\",\"after\":true}";
    };
    struct Case {
        char const* name;
        std::string text;
    };
    Case const cases[] = {
        { "plain", wrap(filler) },
        { "escapes", wrap(filler + "\\n\\t\\\"\\\\\\/\\b\\f\\r" + filler) },
        { "unicode escapes", wrap(filler + "\\u00e9\\u20AC\\ud83d\\ude00" + filler) },
        { "raw UTF-8", wrap(filler + "zażółć \xe2\x82\xac \xf0\x9f\x98\x80" + filler) },
        { "a long key", "{\"" + filler + "\":1,\"b\":\"" + filler + "\"}" },
        { "a repeated long key", "{\"" + filler + "\":1,\"" + filler + "\":2}" },
        { "a long string at the top", "\"" + filler + "\"" },
        { "many long strings in an array", "[\"" + filler + "\",\"x\",\"" + filler + "b\",\"" + filler + "c\"]" },
        { "a control character", wrap(filler + "\x01" + filler) },
        { "an unknown escape", wrap(filler + "\\x41") },
        { "a short unicode escape", wrap(filler + "\\u00e") },
        { "a lone low surrogate", wrap(filler + "\\udc00") },
        { "a lone high surrogate", wrap(filler + "\\ud800" + filler) },
        { "a high surrogate before a letter", wrap(filler + "\\ud800\\u0041") },
        { "an overlong form", wrap(filler + "\xc0\x80") },
        { "an encoded surrogate", wrap(filler + "\xed\xa0\x80") },
        { "past U+10FFFF", wrap(filler + "\xf4\x90\x80\x80") },
        { "a cut sequence", wrap(filler + "\xe2\x82") },
        { "a stray continuation byte", wrap(filler + "\x80") },
        { "an unterminated string", "{\"text\":\"" + filler },
        { "a quote where a value cannot start", "{\"a\":tru\"" + filler + "\"}" },
        { "a long string as a bare key", "{\"a\":1,\"" + filler + "\"}" },
        { "text after the value", wrap(filler) + " \"" + filler + "\"" },
    };
    for (auto const& c : cases) {
        // With exceptions off, nlohmann returns a discarded value for a malformed text, which
        // serves as the expected verdict.
        auto const lenient = Json::parse(c.text, nullptr, false);
        // The lenient parser accepts a repeated key, so this case cannot take its verdict from
        // there. It is recognised by its name, which must match the table.
        bool const repeated = std::string_view(c.name) == "a repeated long key";
        auto parsed = json::parse_strict(c.text);
        // Refusals are compared by verdict only, since the two parsers word their errors
        // differently.
        if (lenient.is_discarded() || repeated) {
            EXPECT_FALSE(parsed) << c.name;
        } else {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().to_string();
            EXPECT_EQ(*parsed, lenient) << c.name;
            EXPECT_EQ(parsed->dump(), lenient.dump()) << c.name; // key order too
        }
    }
    // Index 5 is the repeated long key; a case inserted above it would shift the index. The error
    // quotes the key in full, all 40000 letters.
    auto refused = json::parse_strict(cases[5].text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), fmt::format("duplicate field `{}`", filler));
}

TEST(StrictJson, CompactDumpIsTheSerializersText)
{
    // Long runs without escapes stand around the special bytes, so both the plain stretches and
    // the switches between them are covered.
    std::string const filler(3000, 'a');
    Json row = Json::object();
    row["schema"] = "x";
    row["numbers"] = Json::array({ 1, -2, 2.5, 1e300, 0.1 });
    // Quote, backslash and control characters must be escaped, while 0x7f and the UTF-8 text stay
    // as they are.
    row["text"] = filler + "\"quote\" \\ back\x01\x1f\x7f\b\f\n\r\t zażółć \xf0\x9f\x98\x80" + filler;
    row[filler + "key\n"] = { { "nested", filler }, { "short", "s\n" }, { "null", nullptr }, { "yes", true } };
    // 0xc3 opens a two-byte sequence, and a parenthesis cannot continue it.
    row["broken"] = filler + "\xc3(" + filler; // ill-formed: replaced as the serializer replaces it
    row["list"] = Json::array({ filler, "x", Json::array({ filler + "\t" }) });
    // An indent of -1 means compact, and `false` leaves non-ASCII text unescaped. The replace
    // handler is needed for the `broken` row, because the default handler throws on ill-formed
    // UTF-8.
    for (auto const& value : { row, Json(filler), Json("short"), Json::array(), Json::object(), Json(42) })
        EXPECT_EQ(json::dump_compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

TEST(StrictJson, KeepsKeyOrderAndValues)
{
    // The keys are not in alphabetical order, so sorting would change the dump.
    // 18446744073709551615 is the largest unsigned 64-bit integer and must not turn into a
    // floating point number.
    auto parsed = json::parse_strict(R"( {"z":1,"a":[true,null,-2,1.5,"x"],"m":{"k":18446744073709551615}} )");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":[true,null,-2,1.5,"x"],"m":{"k":18446744073709551615}})");
    // Keys repeated in different objects are not duplicates.
    EXPECT_TRUE(json::parse_strict(R"([{"a":1},{"a":2},{"b":{"a":3}}])"));

    // Nested objects among many siblings, at every depth, keep their members and order.
    std::string deep = R"({"z":{"y":[{"x":1,"w":{"v":[2,{"u":3}]}},4]},)";
    // The names count down from `m49` while the values count up, so order by name and order of
    // arrival differ.
    for (int i = 0; i < 50; ++i)
        deep += fmt::format(R"("m{}":{{"n":{},"o":[{{"p":"{}"}}]}},)", 49 - i, i, i);
    deep += R"("last":{}})";
    auto wide = json::parse_strict(deep);
    ASSERT_TRUE(wide) << wide.error().to_string();
    EXPECT_EQ(wide->dump(), deep);
    // `m7` is written when `i` is 42, since 49 - 42 = 7, and `p` holds that `i` as text.
    EXPECT_EQ(wide->at("m7").at("o").at(0).at("p"), "42");
}

TEST(StrictJson, NarrowsNumbersWithRangeChecks)
{
    auto value = [](char const* text) { return json::parse_strict(text).value(); };
    struct Case {
        char const* name;
        Result<void> read;
        std::string message;
    };
    // Drops the value and keeps the error, so that results of different types fit into one table.
    auto as_void = [](auto result) -> Result<void> {
        if (!result)
            return std::unexpected(result.error());
        return {};
    };
    // 2^64 fits no integer type of the parser and arrives as a floating point number, so the
    // refusal is about the type. 2^32 and -1 arrive as integers and fail on the range. The last
    // argument is the type's name for the message; without it the text says `integer`.
    Case const cases[] = {
        { "1e39 into f32", as_void(json::f32_of(value("1e39"), "gain")), "invalid value: floating point `1e+39` out of range for f32 `gain`" },
        { "-1e39 into f32", as_void(json::f32_of(value("-1e39"))), "invalid value: floating point `-1e+39` out of range for f32" },
        { "text into f32", as_void(json::f32_of(value(R"("1")"), "gain")), "invalid type: string, expected f32 for `gain`" },
        { "2^64 into u64", as_void(json::integer_of<std::uint64_t>(value("18446744073709551616"), "sample_start", "u64")),
            "invalid type: floating point, expected u64 for `sample_start`" },
        { "2^32 into u32", as_void(json::integer_of<std::uint32_t>(value("4294967296"), "rate")),
            "invalid value: integer `4294967296` out of range for `rate`" },
        { "-1 into u64", as_void(json::integer_of<std::uint64_t>(value("-1"), "sample_start", "u64")),
            "invalid value: integer `-1` out of range for `sample_start`" },
        { "1.5 into i32", as_void(json::integer_of<std::int32_t>(value("1.5"), "n")), "invalid type: floating point, expected integer for `n`" },
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(c.read) << c.name;
        EXPECT_EQ(c.read.error().to_string(), c.message) << c.name;
    }
    // As a double this text lies slightly above the largest float, but it rounds to it. A check
    // that compared the double with the limit before rounding would refuse it.
    EXPECT_EQ(json::f32_of(value("3.4028235e38")).value(), std::numeric_limits<float>::max());
    EXPECT_EQ(json::f32_of(value("-0.3")).value(), -0.3f);
    EXPECT_EQ(json::f64_of(value("1e300")).value(), 1e300);
    // The largest value that still fits, one below the 2^64 refused above.
    EXPECT_EQ(json::integer_of<std::uint64_t>(value("18446744073709551615"), "n").value(), UINT64_MAX);
}

TEST(StrictJson, FieldReaderPolicies)
{
    // Static storage lets the lambda below use the names without capturing them.
    static constexpr std::array<std::string_view, 2> names { "a", "b" };
    auto read = [](char const* text, json::FieldPolicy policy) -> Result<std::pair<std::string, std::optional<std::uint32_t>>> {
        auto value = TRY(json::parse_strict(text));
        auto f = TRY(json::FieldReader::of(value, "Pair", names, policy));
        // Fields are asked for by their index in `names`. Braces evaluate from left to right, so
        // trouble with `a` is reported before trouble with `b`.
        return std::pair { TRY(f.get(0, json::text_of)), TRY(f.optional(1, json::integer<std::uint32_t>(names[1]))) };
    };
    using Unknown = json::FieldPolicy::Unknown;
    // The default policy skips the unknown `c`, and the absent `b` gives an empty optional.
    EXPECT_EQ(read(R"({"a":"x","c":1})", {}).value(), std::pair(std::string("x"), std::optional<std::uint32_t>()));
    // The same policy also takes an array, matching values to names by position.
    EXPECT_EQ(read(R"(["x",7])", {}).value(), std::pair(std::string("x"), std::optional<std::uint32_t>(7)));
    struct Case {
        char const* text;
        json::FieldPolicy policy;
        std::string message;
    };
    // The array form must have as many elements as there are names, even though `b` is optional in
    // an object. A value of the wrong type has the field's name put before its error; 4294967296
    // is 2^32, one past the range of the field.
    Case const cases[] = {
        { R"({"a":"x","c":1})", { .unknown = Unknown::refuse }, "unknown field `c`, expected one of `a`, `b`" },
        { R"(["x",7])", { .array_form = false }, "invalid type: sequence, expected struct Pair" },
        { R"(["x"])", {}, "invalid length 1, expected struct Pair with 2 elements" },
        { R"({"b":1})", {}, "missing field `a`" },
        { R"({"a":1})", {}, "a: invalid type: integer, expected a string" },
        { R"({"a":"x","b":4294967296})", {}, "b: invalid value: integer `4294967296` out of range for `b`" },
    };
    for (auto const& c : cases) {
        auto result = read(c.text, c.policy);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().to_string(), c.message) << c.text;
    }
    // A stored file read back reports its refusals as corrupt; the size bound stays too_large.
    EXPECT_TRUE(json::parse_strict("{", { .kind = ErrorKind::corrupt }).error().is(ErrorKind::corrupt));
    EXPECT_TRUE(json::parse_strict("{}  ", { .max_bytes = 2, .kind = ErrorKind::corrupt }).error().is(ErrorKind::too_large));
    // Floats read straight to f32 from their text keep the nearest float, widened exactly.
    EXPECT_EQ(json::parse_strict("0.1", { .f32_numbers = true })->get<double>(), double(0.1f));
}

TEST(StrictJson, FieldReaderIndexedOnceReadsWhatTheScanReads)
{
    // 40 names: past the reader's inline table.
    static auto const storage = [] {
        // `wide` keeps views into these strings, so they must be built first and live as long as
        // it does. Static locals give both.
        std::array<std::string, 40> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = fmt::format("f{}", i);
        return out;
    }();
    static auto const wide = [] {
        std::array<std::string_view, 40> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = storage[i];
        return out;
    }();
    static constexpr std::array<std::string_view, 2> narrow { "a", "b" };
    using Unknown = json::FieldPolicy::Unknown;
    struct Case {
        std::span<std::string_view const> names;
        char const* text;
        // Refusing or skipping unknown keys is run both ways, because the index must handle the
        // leftover key `g` in either case.
        Unknown unknown;
        std::string outcome; // the two fields read, or the error
    };
    // Keys arrive out of order on purpose. In `{"f39":5,"f0":3,"g":0}` just `f0` and `f1` are
    // asked for, so the outcome is `3 none`.
    Case const cases[] = {
        { narrow, R"({"b":2,"c":1,"a":1})", Unknown::ignore, "1 2" },
        { narrow, R"({"a":1,"b":null})", Unknown::ignore, "1 none" },
        { narrow, R"({"b":1})", Unknown::ignore, "missing field `a`" },
        { narrow, R"({"a":1,"c":1})", Unknown::refuse, "unknown field `c`, expected one of `a`, `b`" },
        { wide, R"({"f39":5,"f0":3,"g":0})", Unknown::ignore, "3 none" },
        { wide, R"({"f1":4,"f0":3})", Unknown::ignore, "3 4" },
        { wide, R"({"f0":3,"g":0})", Unknown::refuse, fmt::format("unknown field `g`, expected one of {}", json::expected_list(wide)) },
    };
    auto read = [](Case const& c, bool index_once) -> std::string {
        auto value = json::parse_strict(c.text).value();
        auto f = json::FieldReader::of(value, "R", c.names, { .unknown = c.unknown, .index_once = index_once });
        // An unknown key is refused while the reader is built, before any field is asked for.
        if (!f)
            return f.error().to_string();
        auto first = f->get(0, json::integer<std::uint32_t>(c.names[0]));
        // For `b` or `f1`, null and an absent key both give an empty optional, printed as `none`.
        auto second = f->optional(1, json::integer<std::uint32_t>(c.names[1]));
        if (!first)
            return first.error().to_string();
        if (!second)
            return second.error().to_string();
        return fmt::format("{} {}", *first, *second ? fmt::format("{}", **second) : "none");
    };
    // One expected text serves both modes, so indexing may change the speed but neither a value
    // nor an error.
    for (auto const& c : cases) {
        EXPECT_EQ(read(c, false), c.outcome) << c.text;
        EXPECT_EQ(read(c, true), c.outcome) << c.text;
    }
    // An object built in process can hold a key twice; the indexed reader refuses it.
    json::Json built = json::Json::object();
    built["a"] = 1;
    // The object is a vector of pairs underneath, and `emplace_back` on it skips the key check
    // that ordinary insertion makes.
    built.get_ref<json::Json::object_t&>().emplace_back("a", 2);
    auto repeated = json::FieldReader::of(built, "R", narrow, { .index_once = true });
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().to_string(), "duplicate field `a`");
}

TEST(StrictJson, RecordsRepeatsWhereTheReaderAsksTo)
{
    json::RepeatedKeys repeated;
    // With somewhere to record them, repeats are no longer errors. The text has one at the top
    // level, for `b`, and one inside the second element of `a`.
    auto value = json::parse_strict_sorted(R"({"b":1,"a":[{"m":1},{"m":2,"m":3}],"b":2})", {}, &repeated);
    ASSERT_TRUE(value);
    // Sorted keys, the last occurrence kept.
    EXPECT_EQ(value->dump(), R"({"a":[{"m":1},{"m":3}],"b":2})");
    // A repeat is looked up by the path of the object that holds it and by its key. The empty path
    // is the root, and `/a/1` is the second element of the array `a`.
    EXPECT_TRUE(repeated.contains("", "b"));
    EXPECT_TRUE(repeated.contains("/a/1", "m"));
    EXPECT_FALSE(repeated.contains("/a/0", "m"));
    // Without a record, a repeat is refused like any strict parse; the other refusals stay.
    EXPECT_EQ(json::parse_strict_sorted(R"({"a":{"m":1,"m":2}})").error().to_string(), "duplicate field `m`");
    // The record forgives repeated keys and nothing else: the NUL after `{}` is still refused.
    EXPECT_EQ(json::parse_strict_sorted(std::string("{}\0x", 4), {}, &repeated).error().to_string(), "invalid JSON: NUL byte at offset 2");
}

} // namespace

#include <palavo/base/json_position.h>

namespace {

TEST(FailurePosition, WhereReadingStopped)
{
    // A repeat stops at its key, a syntax error at its byte; both on their own line.
    auto const repeated = std::string("{\n  \"a\": 1,\n  \"a\": 2\n}");
    auto at = json::failure_position(repeated);
    EXPECT_EQ(at.line, 3u);
    EXPECT_GE(at.column, 5u);
    EXPECT_LE(at.column, 7u);
    at = json::failure_position("{\"a\": tru}");
    EXPECT_EQ(at.line, 1u);
    // In `{"a": tru}` the letters `tru` fill columns 7 to 9, and the brace in column 10 is where
    // `true` can no longer be completed.
    EXPECT_EQ(at.column, 10u); // the byte that broke the literal, counted
    at = json::failure_position("");
    // Nothing was read, so no column has been reached.
    EXPECT_EQ(at.column, 0u);

    // A refused value: the end of that value in the text.
    auto const text = std::string(R"({"a": {"b": [1, 2]}, "c": "x"})");
    auto const root = *json::parse_strict(text);
    // The refused value is named by its address inside the parsed tree, so the pointer has to come
    // from `root` itself. The column counts the bytes up to the end of the value, and since the
    // text is one line, the prefix of that length ends exactly there.
    at = json::failure_position(text, &root, &root.at("a"));
    EXPECT_EQ(text.substr(0, at.column), R"({"a": {"b": [1, 2]})");
    // Element 1 of `b` is the number 2, so the prefix ends after that digit and before the
    // bracket.
    at = json::failure_position(text, &root, &root.at("a").at("b").at(1));
    EXPECT_EQ(text.substr(0, at.column), R"({"a": {"b": [1, 2])");
    at = json::failure_position(text, &root, &root);
    EXPECT_EQ(at.column, text.size());
}

} // namespace

namespace {

enum class Tone : unsigned char { Low, High };
// The texts stand in the order of the enumerators, so a new tone needs its text at the same
// position.
constexpr std::array<std::string_view, 2> tone_names { "low", "high" };

struct Inner {
    std::string label;
    // Defaulting this operator also brings equality, which comparing two vectors of `Inner` needs.
    auto operator<=>(Inner const&) const = default;
};

// One field of each presence rule and each kind of value.
struct Sample {
    std::string text;
    std::uint16_t small { 0 };
    // Written as null when empty; on reading, the key may be null or absent.
    std::optional<double> maybe;
    std::vector<Inner> inners;
    // Left out of the output when empty, so an absent key reads back as an empty string. A null is
    // refused.
    std::string note;
    // Written even at its default; an absent key reads as 3.
    std::uint32_t retries { 3 };
    // Has no default for the reader in spite of the initialiser: a document without the key is
    // refused.
    Tone tone { Tone::Low };
    bool operator==(Sample const&) const = default;
};

// A digest whose key always stands, null when there is none.
struct Digest {
    std::optional<std::string> sha;
};

} // namespace

// Described by hand instead of through the macro, because the key differs from the member. It has
// to come before the first use that reads or writes an `Inner`, as a template cannot be
// specialised after it was instantiated.
template<>
struct palavo::json::Described<Inner> {
    static constexpr std::string_view name = "Inner";
    // Stricter than the default: an unknown key and the array form are both refused, also when the
    // struct sits inside another record.
    static constexpr FieldPolicy policy { .unknown = FieldPolicy::Unknown::refuse, .array_form = false };
    // A key that is not its member's name.
    static constexpr auto fields = [](auto& field, auto& r) { field("name", r.label); };
};

namespace palavo::json {
// The order of this list is the order of the keys written and of the positions in the array form.
// A bare name follows the rule of its type; a pair in parentheses adds a presence rule or a
// conversion.
PALAVO_JSON_RECORD(Sample, {}, text, small, maybe, inners, (note, Presence::omit_empty), (retries, Presence::defaulted),
    (tone, named<Tone>(tone_names)))
PALAVO_JSON_RECORD(Digest, {}, (sha, Presence::keyed_null))
} // namespace palavo::json

namespace {

TEST(DescribedRecord, WritesInOrderWithEachPresenceRule)
{
    // `note` is empty and so missing from the text, while the empty `maybe` appears as null and
    // `retries` appears although it holds its default.
    Sample sample { "a", 7, std::nullopt, { { "x" } }, "", 3, Tone::High };
    EXPECT_EQ(json::write_record(sample).dump(),
        R"({"text":"a","small":7,"maybe":null,"inners":[{"name":"x"}],"retries":3,"tone":"high"})");
    sample.note = "n";
    sample.maybe = 0.5;
    auto written = json::write_record(sample);
    EXPECT_EQ(written.dump(),
        R"({"text":"a","small":7,"maybe":0.5,"inners":[{"name":"x"}],"note":"n","retries":3,"tone":"high"})");
    // Reading back what was written must give an equal struct, which checks that both directions
    // use the same keys and rules.
    auto read = json::read_record<Sample>(written);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, sample);
    // The array form holds every field in order.
    auto array = json::parse_strict(R"(["a",7,null,[],"n",4,"low"])").value();
    EXPECT_EQ(json::read_record<Sample>(array).value(), (Sample { "a", 7, std::nullopt, {}, "n", 4, Tone::Low }));
}

TEST(DescribedRecord, AKeyedNullIsWrittenAlwaysAndItsKeyMustStand)
{
    EXPECT_EQ(json::write_record(Digest {}).dump(), R"({"sha":null})");
    EXPECT_EQ(json::write_record(Digest { "ab" }).dump(), R"({"sha":"ab"})");
    // Null and absent differ for this rule: null reads as none, and an absent key is an error.
    auto none = json::read_record<Digest>(json::parse_strict(R"({"sha":null})").value());
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ(none->sha, std::nullopt);
    auto missing = json::read_record<Digest>(json::parse_strict("{}").value());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `sha`");
    auto wrong = json::read_record<Digest>(json::parse_strict(R"({"sha":1})").value());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "sha: invalid type: integer, expected a string");
}

TEST(DescribedRecord, ReadsWithTheStrictReadersRules)
{
    // Absent: the optional is none, the text left out when empty is empty, the defaulted field keeps its default;
    // an unknown key is skipped.
    auto sparse = json::read_record<Sample>(json::parse_strict(R"({"text":"a","small":1,"inners":[],"tone":"low","x":[]})").value());
    ASSERT_TRUE(sparse) << sparse.error().to_string();
    // The members not named here keep their initialisers, which are the values the reader must
    // leave for absent keys.
    EXPECT_EQ(*sparse, (Sample { "a", 1 }));
    struct Refusal {
        std::string_view text;
        std::string_view error;
    } const refusals[] = {
        { R"({"small":1,"inners":[],"tone":"low"})", "missing field `text`" },
        { R"({"text":"a","inners":[],"tone":"low"})", "missing field `small`" },
        { R"({"text":"a","small":1,"inners":[]})", "missing field `tone`" },
        { R"({"text":"a","small":65536,"inners":[],"tone":"low"})", "small: invalid value: integer `65536` out of range for `small`" },
        { R"({"text":"a","small":1,"maybe":"1","inners":[],"tone":"low"})", "maybe: invalid type: string, expected f64" },
        { R"({"text":"a","small":1,"inners":[],"tone":"low","note":null})", "note: invalid type: null, expected a string" },
        { R"({"text":"a","small":1,"inners":[],"tone":"mid"})", "tone: unknown variant `mid`, expected one of `low`, `high`" },
        { R"({"text":"a","small":1,"inners":[{"name":"x","y":1}],"tone":"low"})",
            "inners: unknown field `y`, expected one of `name`" },
        { R"({"text":"a","small":1,"inners":[["x"]],"tone":"low"})", "inners: invalid type: sequence, expected struct Inner" },
        { R"("a")", "invalid type: string, expected struct Sample" },
    };
    for (auto const& c : refusals) {
        // Each text is valid JSON, so the parse succeeds and the refusal comes from the record
        // reader.
        auto read = json::read_record<Sample>(json::parse_strict(c.text).value());
        ASSERT_FALSE(read) << c.text;
        // A bad value is reported under its field, and one inside a nested record under the outer
        // field, as in `inners: unknown field`. 65536 is one past what `small` can hold.
        EXPECT_EQ(read.error().to_string(), c.error);
    }
}

} // namespace
