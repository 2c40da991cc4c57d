/*
 * Pins the two JSON forms of an agent message and the text form of its time. The record form keeps
 * keys in declared order and image bytes inline, and its reader refuses malformed text with exact
 * errors. The stored form goes through ThreadMessage, which sorts keys and moves image bytes into
 * an asset store. Stored blocks are then read either leniently, with defaults filled in, or
 * strictly, with incomplete blocks refused. Output is compared as whole strings, so a change in
 * key order, digits or wording fails here.
 */
#include <palavo/agent/asset_store.h>
#include <palavo/agent/message_json.h>
#include <palavo/base/crypto.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_names.h"

namespace palavo::agent {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Takes the value straight out of the parse result, so pass only text that parses.
SystemTime at(std::string_view text) { return MUST(parse_message_time(text)); }

TEST(MessageRecord, KeysInDeclaredOrderAndLosslessRoundTrip)
{
    ImageAsset asset { "inline_x", "/tmp/a/inline_x.png", "image/png", 7 };
    // Covers the five block types plus a tool result nested in another. The tool input puts "z"
    // before "a", so a writer that sorted keys would be noticed.
    Message message { Role::Assistant,
        { ContentBlock::text("hi"), ContentBlock::image({ 1, 2, 3 }, "image/png"), ContentBlock::image_asset(asset),
            ContentBlock::tool_use("c1", "search", R"({"z":1,"a":[true,null]})"),
            ContentBlock::tool_result("c1", { ContentBlock::text("found"), ContentBlock::tool_result("c0", {}, true) }, false) },
        at("2026-12-18T03:00:00.5Z") };
    auto record = to_record(message);
    EXPECT_EQ(record.dump(),
        R"({"role":"assistant","content":[{"type":"text","payload":"hi"},)"
        R"({"type":"image","payload":{"data":[1,2,3],"media_type":"image/png"}},)"
        R"({"type":"image_asset","payload":{"asset_id":"inline_x","path":"/tmp/a/inline_x.png","media_type":"image/png","size_bytes":7}},)"
        R"({"type":"tool_use","payload":{"id":"c1","name":"search","input":{"z":1,"a":[true,null]}}},)"
        R"({"type":"tool_result","payload":{"tool_use_id":"c1","content":[{"type":"text","payload":"found"},)"
        R"({"type":"tool_result","payload":{"tool_use_id":"c0","content":[],"is_error":true}}],"is_error":false}}],)"
        R"("timestamp":"2026-12-18T03:00:00.500Z"})");
    // The tool input is held as text, so equality also needs its key order to survive the trip
    // through JSON.
    auto back = message_from_record_text(message_to_record_text(message));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, message);

    // A message without a time writes an explicit null, while the reader also accepts a record
    // with no timestamp key at all.
    Message untimed { Role::User, {}, std::nullopt };
    EXPECT_EQ(to_record(untimed).dump(), R"({"role":"user","content":[],"timestamp":null})");
}

TEST(MessageRecord, ReaderErrorsAndLeniencies)
{
    struct Case {
        std::string_view text;
        std::string_view expected; // empty: reads
    };
    // The first three cases show what is tolerated: keys in any order, unknown keys, an absent
    // timestamp and a zone offset. The rest have one fault apiece; 256, for instance, is one more
    // than a byte holds. The repeated role has to be caught during parsing, because a finished
    // JSON object holds a key just once.
    Case const cases[] = {
        { R"({"content":[],"role":"system"})", "" },
        { R"({"role":"user","content":[{"payload":"x","type":"text","extra":1}],"other":2})", "" },
        { R"({"role":"user","content":[],"timestamp":"2026-12-18T04:00:00+01:00"})", "" },
        { R"({"role":"robot","content":[]})", "unknown variant `robot`, expected one of `user`, `assistant`, `system`" },
        { R"({"content":[]})", "missing field `role`" },
        { R"({"role":"user"})", "missing field `content`" },
        { R"({"role":"user","content":[{"type":"video","payload":1}]})",
            "unknown variant `video`, expected one of `text`, `image`, `image_asset`, `tool_use`, `tool_result`" },
        { R"({"role":"user","content":[{"type":"text"}]})", "missing field `payload`" },
        { R"({"role":"user","content":[{"type":"image","payload":{"data":[256],"media_type":"x"}}]})",
            "invalid value: integer `256` out of range for `data`" },
        { R"({"role":"user","content":[{"type":"image_asset","payload":{"asset_id":"a","path":"p","media_type":"m"}}]})",
            "missing field `size_bytes`" },
        { R"({"role":"user","content":[{"type":"tool_use","payload":{"id":"a","name":"n"}}]})", "missing field `input`" },
        { R"({"role":"user","content":[],"timestamp":"yesterday"})", "invalid RFC 3339 date-time: yesterday" },
        { R"({"role":"user","role":"user","content":[]})", "duplicate field `role`" },
    };
    for (auto const& c : cases) {
        auto read = message_from_record_text(c.text);
        if (c.expected.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error().to_string();
        } else {
            // ASSERT rather than EXPECT, because the next line takes the error, which exists only
            // on a failed read. It leaves the test, so later cases do not run.
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().message(), c.expected) << c.text;
        }
    }
    // The table only shows that an offset is accepted. This checks the instant: 04:00 at +01:00 is
    // 03:00 UTC.
    auto offset = message_from_record_text(R"({"role":"user","content":[],"timestamp":"2026-12-18T04:00:00+01:00"})");
    EXPECT_EQ(offset->timestamp, at("2026-12-18T03:00:00Z"));
}

TEST(MessageTime, WrittenWithTheDigitsNeeded)
{
    // The fraction is written with zero, three, six or nine digits, whichever is the shortest that
    // loses nothing: .120 keeps its trailing zero, and one nanosecond takes all nine.
    EXPECT_EQ(format_message_time(at("2026-12-18T03:04:05Z")), "2026-12-18T03:04:05Z");
    EXPECT_EQ(format_message_time(at("2026-12-18T03:04:05.120Z")), "2026-12-18T03:04:05.120Z");
    EXPECT_EQ(format_message_time(at("2026-12-18T03:04:05.000123Z")), "2026-12-18T03:04:05.000123Z");
    EXPECT_EQ(format_message_time(at("2026-12-18T03:04:05.000000001Z")), "2026-12-18T03:04:05.000000001Z");
    // An offset of -00:30 puts UTC half an hour later, so 23:59:59.5 becomes 00:29:59.5 on the
    // next day, crossing from before 1970 to after it.
    EXPECT_EQ(format_message_time(at("1969-12-31T23:59:59.5-00:30")), "1970-01-01T00:29:59.500Z");
    // Apart from the empty text, these are near misses of a valid time: an impossible month or
    // day, no zone, a point without digits, trailing text, a wrong separator, or a year or hour
    // one digit short.
    for (std::string_view bad : { "", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-18T03:04:05", "2026-12-18T03:04:05.Z",
             "2026-12-18T03:04:05Zjunk", "2026/12/18T03:04:05Z", "2026-12/18T03:04:05Z", "2026-12-18_03:04:05Z", "2026-12-18T03-04:05Z",
             "2026-12-18T03:04-05Z", "2026-12-18T03:04:05+0100", "2026-12-18T03:04:05+01-00", "026-12-18T03:04:05Z", "2026-12-18T3:04:05Z" })
        EXPECT_FALSE(parse_message_time(bad)) << bad;
    // A date and time may be parted by "T", "t" or a space.
    for (std::string_view good : { "2026-12-18t03:04:05Z", "2026-12-18 03:04:05z", "2026-12-18T04:04:05+01:00" })
        EXPECT_EQ(parse_message_time(good), at("2026-12-18T03:04:05Z")) << good;
    // Times the 64-bit nanosecond clock cannot hold are refused, not wrapped.
    for (std::string_view far : { "1013-01-01T00:00:00Z", "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
             "2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z" }) {
        auto refused = parse_message_time(far);
        ASSERT_FALSE(refused) << far;
        EXPECT_EQ(refused.error().message(), fmt::format("date-time out of range: {}", far));
    }
    // This is 2^63 - 1 nanoseconds after 1970, the last instant that fits; the refused text ending
    // in 808 is one nanosecond later.
    EXPECT_EQ(format_message_time(at("2262-04-11T23:47:16.854775807Z")), "2262-04-11T23:47:16.854775807Z");
    // The earliest instant needs care in the parser. Rounded down it is second -9223372037 plus
    // 145224192 nanoseconds, and that second alone, multiplied into nanoseconds, is already below
    // the 64-bit range. Only the sum fits, so multiplying first and adding the fraction afterwards
    // would overflow.
    EXPECT_EQ(format_message_time(at("1677-09-21T00:12:43.145224192Z")), "1677-09-21T00:12:43.145224192Z");
}

class StoredForm : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so it must stay declared after it. Members are destroyed in reverse order,
    // which also means the store goes before the directory object.
    AgentAssetStore assets { dir / "assets" };
};

TEST_F(StoredForm, SortedKeysAndInlineImagesBecomeAssets)
{
    // One image has bytes and one has none, since the two are stored differently. The tool input
    // has "b" before "a" to show the sorting.
    Message message { Role::User,
        { ContentBlock::text("look"), ContentBlock::image({ 9, 8, 7 }, "image/jpeg"), ContentBlock::image({}, "image/gif"),
            ContentBlock::tool_use("c", "t", R"({"b":1,"a":2})"), ContentBlock::tool_result("c", { ContentBlock::text("r") }, true) },
        at("2026-12-18T03:00:00Z") };
    auto stored = ThreadMessage::from_message(message, &assets);
    auto value = stored.to_value();
    // The asset id is derived from the image bytes, here 9, 8, 7, so it is computed rather than
    // spelled out. The file extension comes from the media type: image/jpeg gives .jpg.
    auto id = "inline_" + sha256_hex(std::string("\x09\x08\x07"));
    auto path = (dir / "assets" / (id + ".jpg")).string();
    // Keys are sorted at every depth, so the tool input comes out as a, b, unlike in the record
    // form. The empty image stays an image block marked data_omitted instead of naming an asset.
    EXPECT_EQ(value.dump(),
        R"({"content":[{"text":"look","type":"text"},)"
        R"({"asset_id":")" + id + R"(","media_type":"image/jpeg","path":")" + path + R"(","size_bytes":3,"type":"image_asset"},)"
        R"({"data_omitted":true,"media_type":"image/gif","size_bytes":0,"type":"image"},)"
        R"({"id":"c","input":{"a":2,"b":1},"name":"t","type":"tool_use"},)"
        R"({"content":[{"text":"r","type":"text"}],"is_error":true,"tool_use_id":"c","type":"tool_result"}],)"
        R"("role":"user","timestamp":"2026-12-18T03:00:00Z"})");
    // Only the image with bytes was written.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "assets"), {}), 1);

    // Going through text checks what a reader of the saved form would get, not just the value in
    // memory.
    auto back = ThreadMessage::from_value(json::parse(value.dump()));
    ASSERT_TRUE(back) << back.error().to_string();
    auto lenient = back->to_message();
    // The placeholder keeps its position and media type but has no bytes.
    EXPECT_EQ(lenient.content[2], ContentBlock::image({}, "image/gif"));
    // One placeholder is enough for the strict conversion to refuse the whole message, even though
    // the other blocks are complete.
    auto strict = back->try_to_message();
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), "Unsupported or incomplete stored context block: image");
}

TEST_F(StoredForm, FailedImageSaveDegradesToThePlaceholder)
{
    auto log = palavo::testing::log_capture("trace");
    // A regular file sits where the store needs a parent directory, so creating the assets
    // directory fails whatever the user's permissions are.
    palavo::testing::write_file(dir / "blocked", "x");
    AgentAssetStore blocked { dir / "blocked" / "assets" };
    auto value = content_block_to_value(ContentBlock::image({ 1 }, "image/png"), &blocked);
    // A failed save does not fail the conversion. The bytes are dropped, but size_bytes still
    // tells how many there were, and the log line is the only sign of the cause.
    EXPECT_EQ(value.dump(), R"({"data_omitted":true,"media_type":"image/png","size_bytes":1,"type":"image"})");
    EXPECT_EQ(log->count("Failed to persist inline image as disk-backed asset: Failed to create agent assets dir"), 1u);
}

TEST(StoredFormRead, LenientReading)
{
    struct Case {
        std::string_view stored;
        ContentBlock expected;
    };
    // Absent fields get defaults, and fields of the wrong type are treated as absent: is_error 1
    // reads as false, content "x" as no content, size -1 as 0. A value with no known type is not
    // dropped but becomes a text block holding its JSON, with keys sorted, so "text" comes before
    // "type" in the video case.
    Case const cases[] = {
        { R"({"type":"output_text","text":"o"})", ContentBlock::text("o") },
        { R"({"type":"input_text"})", ContentBlock::text("") },
        { R"({"type":"image"})", ContentBlock::image({}, "application/octet-stream") },
        { R"({"type":"image_asset","size_bytes":-1})", ContentBlock::image_asset({ "", "", "application/octet-stream", 0 }) },
        { R"({"type":"tool_use","id":"c"})", ContentBlock::tool_use("c", "unknown_tool", "{}") },
        { R"({"type":"tool_result","content":"x","is_error":1})", ContentBlock::tool_result("", {}, false) },
        { R"({"type":"tool_result","content":[{"type":"text","text":"n"}],"is_error":true,"tool_use_id":"c"})",
            ContentBlock::tool_result("c", { ContentBlock::text("n") }, true) },
        { R"({"count":5})", ContentBlock::text(R"({"count":5})") },
        { R"({"type":"video","text":"v"})", ContentBlock::text(R"({"text":"v","type":"video"})") },
        { R"(42)", ContentBlock::text("42") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(value_to_content_block(json::parse(c.stored)), c.expected) << c.stored;
}

// Builds from the inside out: a text leaf wrapped `levels` times in a tool result. For 2 that is a
// result holding a result holding the text, three blocks deep. json::array keeps the single child
// in a list.
json result_chain(std::size_t levels)
{
    json value = { { "type", "text" }, { "text", "leaf" } };
    for (std::size_t i = 0; i < levels; ++i)
        value = { { "type", "tool_result" }, { "tool_use_id", "c" }, { "is_error", false }, { "content", json::array({ value }) } };
    return value;
}

TEST(StoredFormRead, StrictValidation)
{
    struct Case {
        std::string_view stored;
        std::string_view expected; // empty: passes
    };
    // Strict checking separates absent from empty. Text may be empty and input may be null as long
    // as the key is there, but ids, tool names and asset paths must not be empty. A size of -1 is
    // reported as missing. Blocks inside a tool result are checked too, and their error comes up
    // unchanged.
    Case const cases[] = {
        { R"({"type":"text","text":""})", "" },
        { R"({"type":"tool_use","id":"c","name":"n","input":null})", "" },
        { R"({"type":"image_asset","asset_id":"a","path":"/p","media_type":"image/png","size_bytes":3})", "" },
        { R"({"text":"x"})", "Missing content type" },
        { R"({"type":"text"})", "Missing text in text" },
        { R"({"type":"tool_use","id":"c","input":{}})", "Missing name in tool_use" },
        { R"({"type":"tool_use","id":"","name":"n","input":{}})", "Empty tool call identity" },
        { R"({"type":"tool_use","id":"c","name":"","input":{}})", "Empty tool name" },
        { R"({"type":"tool_use","id":"c","name":"n"})", "Missing tool arguments" },
        { R"({"type":"image_asset","asset_id":"a","path":"","media_type":"m","size_bytes":1})", "Empty image asset path" },
        { R"({"type":"image_asset","asset_id":"a","path":"p","media_type":"m","size_bytes":-1})", "Missing image size" },
        { R"({"type":"image_asset","path":"p","media_type":"m","size_bytes":1})", "Missing asset_id in image_asset" },
        { R"({"type":"tool_result","tool_use_id":"","is_error":false,"content":[]})", "Empty tool result identity" },
        { R"({"type":"tool_result","tool_use_id":"c","content":[]})", "Missing tool result status" },
        { R"({"type":"tool_result","tool_use_id":"c","is_error":false})", "Missing tool result content" },
        { R"({"type":"tool_result","tool_use_id":"c","is_error":false,"content":[{"type":"image"}]})",
            "Unsupported or incomplete stored context block: image" },
    };
    for (auto const& c : cases) {
        auto checked = validate_context_block(json::parse(c.stored));
        // The error is taken only from a failed check; a block that passes unexpectedly shows up
        // as "ok" in the comparison.
        if (c.expected.empty())
            EXPECT_TRUE(checked) << c.stored << ": " << checked.error().to_string();
        else
            EXPECT_EQ(checked ? std::string("ok") : checked.error().message(), c.expected) << c.stored;
    }
    // The top value and 31 nested levels pass; one more fails.
    EXPECT_TRUE(validate_context_block(result_chain(31)));
    // 32 wrappers and the leaf make 33 levels. The leaf is valid in itself, so only the depth can
    // cause this refusal.
    auto deep = validate_context_block(result_chain(32));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "Stored tool payload nesting exceeds context limit");
}

// A stored message of the wrong shape is refused naming the JSON type it met.
TEST(StoredFormRead, WrongTypesAreNamed)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Negative and positive whole numbers are both called integer, while 1.5 is floating point.
    // Each object has just one field of the wrong type, so the expected error does not depend on
    // which field is read first.
    for (auto const& c : std::initializer_list<Case> {
             { "[]", "invalid type: sequence, expected struct ThreadMessage" },
             { "null", "invalid type: null, expected struct ThreadMessage" },
             { R"({"role":1,"content":[],"timestamp":"x"})", "invalid type: integer, expected a string" },
             { R"({"role":-1,"content":[],"timestamp":"x"})", "invalid type: integer, expected a string" },
             { R"({"role":"user","content":{},"timestamp":"x"})", "invalid type: map, expected a sequence" },
             { R"({"role":"user","content":"x","timestamp":"x"})", "invalid type: string, expected a sequence" },
             { R"({"role":"user","content":[],"timestamp":1.5})", "invalid type: floating point, expected a string" },
             { R"({"role":"user","content":[],"timestamp":true})", "invalid type: boolean, expected a string" },
         }) {
        auto read = ThreadMessage::from_value(json::parse(c.text));
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().to_string(), c.error) << c.text;
    }
}

TEST(StoredFormRead, RolesLenientAndStrict)
{
    ThreadMessage stored { "Assistant", { json { { "type", "text" }, { "text", "x" } } }, at("2026-12-18T03:00:00Z"), std::nullopt };
    // The lenient conversion ignores the capital letter, although role_named matches exactly.
    EXPECT_EQ(stored.to_message().role, Role::Assistant);
    auto strict = stored.try_to_message();
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), "Unknown role in executable conversation history");
    // message() gives only the outer text, while to_string() adds the underlying cause after a
    // colon.
    EXPECT_EQ(strict.error().to_string(),
        "Unknown role in executable conversation history: unknown variant `Assistant`, expected one of `user`, `assistant`, `system`");
    stored.role = "robot";
    // An unknown role becomes User here instead of failing.
    EXPECT_EQ(stored.to_message().role, Role::User);
    stored.role = "system";
    EXPECT_EQ(stored.try_to_message()->role, Role::System);

    // Unlike the record form, the stored form requires a timestamp.
    auto missing = ThreadMessage::from_value(json::parse(R"({"role":"user","content":[]})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "missing field `timestamp`");
    // Reading does not check the role against the known words, so "x" is kept and written back. A
    // null metadata counts as none and is left out on writing, as is the unknown key.
    auto with_meta = ThreadMessage::from_value(
        json::parse(R"({"role":"x","content":[],"timestamp":"2026-12-18T03:00:00Z","metadata":null,"extra":1})"));
    ASSERT_TRUE(with_meta);
    EXPECT_FALSE(with_meta->metadata);
    EXPECT_EQ(with_meta->to_value().dump(), R"({"content":[],"role":"x","timestamp":"2026-12-18T03:00:00Z"})");
}

TEST(StoredFormRead, PreviewText)
{
    // Fills the content directly, without from_value, so that blocks of any shape reach the
    // preview.
    auto preview = [](std::string_view content) {
        ThreadMessage message { "user", {}, SystemTime {}, std::nullopt };
        for (auto const& value : json::parse(content))
            message.content.push_back(value);
        return thread_message_preview_text(message);
    };
    EXPECT_EQ(preview(R"([[1,2,3]])"), std::nullopt);
    // Strings in a bare list count as text and are lowercased; numbers add nothing, which is why
    // the list of numbers above gives no preview.
    EXPECT_EQ(preview(R"([["Word",4]])"), "word");
    // A no-break space counts as blank, and text that is all blank gives nullopt rather than an
    // empty string.
    EXPECT_EQ(preview(R"([{"type":"text","text":" \u00a0\n "}])"), std::nullopt);
    // Runs of blanks shrink to one space, so "Hello", a no-break space, a space and "WORLD" give
    // "hello world". The tool call adds nothing, the tool result gives its nested text, and an
    // object without a type still gives its text. Lowercasing reaches beyond ASCII, turning Ü into
    // ü.
    EXPECT_EQ(preview(R"([{"type":"text","text":"Hello\u00a0 WORLD"},{"type":"tool_use","name":"x"},)"
                      R"({"type":"tool_result","content":[{"type":"output_text","text":"Ünïcode\tend"}]},{"text":"bare"}])"),
        "hello world ünïcode end bare");
}

} // namespace
} // namespace palavo::agent
