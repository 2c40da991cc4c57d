/*
 * Checks the text layer of the bridge without starting the program: request lines and command
 * words become requests, responses become one JSON line, and bytes are read from a descriptor up
 * to a line feed. Decoders return a result that holds either the value or an error whose text goes
 * to the client, so the tests pin that wording as well as the values. The small helpers for
 * trimming, key spelling, UTF-8 and numbers are tested last. The tests share no state, and the
 * pipes are made and closed inside the one that needs them.
 */
#include <palavo/stt_bridge/protocol.h>
#include <palavo/stt_bridge/segments.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/white_space.h>

namespace palavo::stt_bridge {
namespace {

using nlohmann::json;

TEST(RequestDecoding, AcceptsSnakeAndCamelKeysAndIgnoresUnknownOnes)
{
    // The camel spelling of the path is mixed with snake keys in one object, so the choice is made
    // per key and not for the whole request. The unknown "extra" must not cause a refusal.
    auto request = decode_request(R"({"protocol_version":2,"command":"transcribe","locale":"pl-PL","allow_download":true,)"
                                  R"("audioPath":"/a.wav","contextual_strings":["x"],"deadline_policy":"whole_file",)"
                                  R"("backend":"dictation_transcriber","extra":1})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->protocol_version, 2);
    EXPECT_EQ(request->command, "transcribe");
    EXPECT_EQ(request->audio_path, "/a.wav");
    EXPECT_EQ(request->contextual_strings, std::vector<std::string> { "x" });
    EXPECT_TRUE(request->allow_download);
    EXPECT_EQ(request->deadline_policy, DeadlinePolicy::whole_file);
    EXPECT_EQ(request->backend, "dictation_transcriber");

    auto snake = decode_request(R"({"protocol_version":1,"command":"probe","locale":"x","allow_download":false,"audio_path":"/b"})");
    ASSERT_TRUE(snake);
    EXPECT_EQ(snake->audio_path, "/b");
}

TEST(RequestDecoding, RefusesMissingKeysWrongTypesAndUnknownPolicies)
{
    struct Case {
        char const* line;
        // A word the message must contain, so the client learns which key was at fault.
        char const* why;
    };
    // A number in quotes is not converted, "whole-file" is not taken for "whole_file", and one
    // wrong element spoils its whole array.
    Case const cases[] = {
        { R"({"command":"probe","locale":"pl-PL","allow_download":false})", "protocol_version" },
        { R"({"protocol_version":1,"command":"probe","locale":"pl-PL"})", "allow_download" },
        { R"({"protocol_version":"1","command":"probe","locale":"pl-PL","allow_download":false})", "protocol_version" },
        { R"({"protocol_version":1,"command":5,"locale":"pl-PL","allow_download":false})", "command" },
        { R"({"protocol_version":1,"command":"probe","locale":"pl-PL","allow_download":"no"})", "allow_download" },
        { R"({"protocol_version":1,"command":"transcribe","locale":"pl-PL","allow_download":false,"deadline_policy":"whole-file"})", "deadline_policy" },
        { R"({"protocol_version":1,"command":"probe","locale":"pl-PL","allow_download":false,"contextual_strings":[1]})", "contextual_strings" },
        { R"([1,2])", "object" },
        { R"({"protocol_version":1,)", "JSON" },
    };
    for (auto const& c : cases) {
        auto request = decode_request(c.line);
        ASSERT_FALSE(request) << c.line;
        auto text = request.error().text();
        EXPECT_TRUE(text.starts_with("invalid_input: decode failed: ")) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
        // The refused line is repeated unchanged at the very end of the text.
        EXPECT_TRUE(text.ends_with(std::string(". payload=") + c.line)) << text;
    }
}

TEST(RequestDecoding, NamesNonUtf8Payloads)
{
    // The byte 0xFF never occurs in UTF-8, so this payload could not be repeated inside a JSON
    // answer; a marker takes its place.
    auto request = decode_request("{\"a\":\"\xff\"}");
    ASSERT_FALSE(request);
    EXPECT_TRUE(request.error().text().ends_with(". payload=<non-utf8>"));
}

TEST(RequestWords, CommandThenLocaleWithPolishDefault)
{
    auto one = request_from_words({ "probe" });
    EXPECT_EQ(one.command, "probe");
    EXPECT_EQ(one.locale, "pl-PL");
    EXPECT_FALSE(one.allow_download);
    auto three = request_from_words({ "probe", "en-US", "ignored" });
    EXPECT_EQ(three.locale, "en-US");
}

TEST(BridgeErrors, Texts)
{
    EXPECT_EQ(BridgeError::invalid_input("x").text(), "invalid_input: x");
    EXPECT_EQ(BridgeError::unsupported_command("Probe").text(), "unsupported_command: Probe");
    EXPECT_EQ(BridgeError::runtime("y").text(), "runtime_error: y");
    EXPECT_EQ(BridgeError::missing_audio_path().text(), "missing_audio_path");
    EXPECT_EQ(authorization_text(0), "not_determined");
    EXPECT_EQ(authorization_text(3), "authorized");
    // A status number outside the known ones still gets a word, so the answer can always be
    // written.
    EXPECT_EQ(authorization_text(7), "unknown");
}

TEST(ResponseEncoding, OmitsAbsentFieldsAndRefusesNonFiniteNumbers)
{
    BridgeResponse response;
    response.ok = true;
    response.status = "ok";
    response.text = "Ten";
    // The order is text, start, end, confidence. The first segment has no confidence and the
    // second has 0.5, which shows that the field is left out for each segment separately.
    response.segments = { { "Ten", 1.0, 2.0, std::nullopt }, { "x", 2.0, 3.0, 0.5 } };
    response.speech_auth = "authorized";
    auto line = encode_response(response);
    ASSERT_TRUE(line);
    auto out = json::parse(*line);
    EXPECT_EQ(out["ok"], true);
    EXPECT_FALSE(out.contains("error"));
    EXPECT_FALSE(out.contains("locale_supported"));
    EXPECT_FALSE(out.contains("backend"));
    EXPECT_FALSE(out["segments"][0].contains("confidence"));
    EXPECT_EQ(out["segments"][1]["confidence"], 0.5);
    // The encoded answer has no line feed of its own, since one inside it would split it into two
    // lines for the reader.
    EXPECT_EQ(line->find('\n'), std::string::npos);

    // JSON has no notation for NaN. Encoding fails as a whole instead of sending a segment with a
    // null time.
    response.segments[0].end_ts = NAN;
    EXPECT_FALSE(encode_response(response));
}

TEST(StreamHeader, DecodesRateAndChannels)
{
    auto header = decode_stream_header(R"({"rate":16000,"channels":1})");
    ASSERT_TRUE(header);
    EXPECT_EQ(header->rate, 16000);
    EXPECT_EQ(header->channels, 1);
    // A rate may have a fraction and unknown keys are ignored, but both known keys are required
    // and must be numbers.
    EXPECT_TRUE(decode_stream_header(R"({"rate":44100.5,"channels":2,"x":1})"));
    EXPECT_FALSE(decode_stream_header(R"({"rate":16000})"));
    EXPECT_FALSE(decode_stream_header(R"({"rate":"16000","channels":1})"));
    EXPECT_FALSE(decode_stream_header("nonsense"));
}

TEST(LineReading, StopsAtNewlineWithoutConsumingMoreAndFlagsOverlongLines)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Both lines are in the pipe before the first read, so a reader that fetched more than one
    // line would lose the start of "second" for the next call.
    std::string input = "first\nsecond";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
    ::close(fds[1]);
    auto first = read_line(fds[0], 100);
    EXPECT_EQ(first.bytes, "first");
    EXPECT_FALSE(first.too_long);
    // The limit of 3 is reached with bytes still to come: the first three are returned and the
    // line is flagged.
    auto second = read_line(fds[0], 3);
    EXPECT_EQ(second.bytes, "sec");
    EXPECT_TRUE(second.too_long);
    ::close(fds[0]);

    ASSERT_EQ(::pipe(fds), 0);
    // Three bytes and a line feed under a limit of 3: the line feed does not count, so a line of
    // exactly the limit is accepted.
    ASSERT_EQ(::write(fds[1], "abc\n", 4), 4);
    ::close(fds[1]);
    auto exact = read_line(fds[0], 3);
    EXPECT_EQ(exact.bytes, "abc");
    EXPECT_FALSE(exact.too_long);
    ::close(fds[0]);
}

TEST(Helpers, TrimAndSnakeCaseAndUtf8)
{
    // The last two bytes are a no-break space in UTF-8, so trimming has to work on characters
    // outside ASCII too.
    EXPECT_EQ(trim(" \t Ten\n\xC2\xA0"), "Ten");
    EXPECT_EQ(trim("   "), "");
    palavo::testing::expect_trims_white_space([](std::string_view text) { return trim(text); });
    EXPECT_EQ(snake_to_camel("audio_path"), "audioPath");
    EXPECT_EQ(snake_to_camel("audioPath"), "audioPath");
    EXPECT_EQ(snake_to_camel("protocol_version"), "protocolVersion");
    EXPECT_TRUE(is_valid_utf8("Zażółć"));
    // First a lead byte with nothing after it, then the three-byte form of a surrogate, which
    // UTF-8 forbids although its bit pattern looks regular.
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
    // Whole numbers keep ".0", so 16000 reads as a floating-point value in the error texts.
    EXPECT_EQ(format_double(16000), "16000.0");
    EXPECT_EQ(format_double(2.5), "2.5");
    EXPECT_EQ(format_double(1e-05), "1e-05");
    EXPECT_EQ(format_double(0), "0.0");
}

} // namespace
} // namespace palavo::stt_bridge
