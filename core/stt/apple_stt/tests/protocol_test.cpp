/*
 * Checks the text exchanged with the speech bridge in both directions, without starting a process.
 * Requests are built and compared byte for byte with the expected JSON line, while replies and
 * stream events are given as literals and checked for the parsed value or the exact refusal
 * message. The remaining cases follow parsed data one step further, into backend values and
 * transcript segments. Most of the tests loop over tables, so a new rule usually means a new row.
 * No state passes from one test to another.
 */
#include <palavo/apple_stt/protocol.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <palavo/testing/enum_names.h>

namespace palavo::apple_stt {
namespace {

TEST(BridgeProtocol, RequestLineKeysInOrderAbsentOnesLeftOut)
{
    // Four optional fields stay unset here and their keys must be missing from the line, not
    // written as null. The protocol version is added by request_line itself.
    BridgeRequest probe { .command = "probe", .locale = "pl-PL", .allow_download = true };
    EXPECT_EQ(MUST(request_line(probe)), "{\"protocol_version\":1,\"command\":\"probe\",\"locale\":\"pl-PL\",\"allow_download\":true}\n");

    // allow_download is false but still appears in the line: false is a value of its own, distinct
    // from a field left unset.
    BridgeRequest full { .command = "transcribe", .locale = "en-US", .audio_path = "/tmp/a.wav",
        .contextual_strings = std::vector<std::string> { "Zed" }, .allow_download = false,
        .deadline_policy = AppleDeadlinePolicy::WholeFile, .backend = "dictation_transcriber" };
    EXPECT_EQ(MUST(request_line(full)),
        "{\"protocol_version\":1,\"command\":\"transcribe\",\"locale\":\"en-US\",\"audio_path\":\"/tmp/a.wav\","
        "\"contextual_strings\":[\"Zed\"],\"allow_download\":false,\"deadline_policy\":\"whole_file\","
        "\"backend\":\"dictation_transcriber\"}\n");
    EXPECT_EQ(stream_header_line(16000), "{\"rate\":16000,\"channels\":1}\n");

    // The byte 0xff cannot occur in UTF-8, so no valid JSON string can hold this locale and the
    // whole request is refused.
    BridgeRequest bad { .command = "probe", .locale = "pl\xff" };
    EXPECT_FALSE(request_line(bad));
}

TEST(BridgeProtocol, ResponseTable)
{
    struct Case {
        // An owning string with a length, because the last row continues after a NUL: 11
        // characters, the NUL and 12 more make its 24. A plain C string would end at the first
        // object and look valid.
        std::string json;
        bool parses;
        // Looked at only when the row parses; in refused rows it is filler.
        bool ok;
    };
    // Either key can report success, and a status of "Ok" wins over "ok":false. A reply with
    // neither key parses but is not ok, and null counts as absent. Unknown keys are ignored both
    // at the top level and inside a segment, whereas a segment without its end time refuses the
    // whole reply.
    Case const cases[] = {
        { R"({"status":"OK"})", true, true },
        { R"({"ok":true})", true, true },
        { R"({"ok":false,"status":"Ok"})", true, true },
        { R"({"ok":false,"error":"nope"})", true, false },
        { R"({})", true, false },
        { R"({"ok":null,"unknown":[1,2]})", true, false },
        { R"({"segments":[{"text":"a","start_ts":0}]})", false, false },
        { R"({"segments":[{"text":"a","start_ts":0,"end_ts":1,"extra":3}]})", true, false },
        { R"({"ok":"yes"})", false, false },
        { R"([1])", false, false },
        { R"({"ok":true}
{"ok":true})", false, false },
        // A time past the float range is refused, not read as infinity; so are a repeated key and text after a NUL.
        { R"({"ok":true,"segments":[{"text":"a","start_ts":0,"end_ts":1e39}]})", false, false },
        { R"({"ok":true,"processed_audio_seconds":1e39,"ok":false})", false, false },
        { std::string("{\"ok\":true}\0{\"ok\":false}", 24), false, false },
    };
    for (auto const& c : cases) {
        auto response = parse_bridge_response(c.json);
        ASSERT_EQ(response.has_value(), c.parses) << c.json;
        if (response) {
            EXPECT_EQ(response->is_ok(), c.ok) << c.json;
        }
    }
    auto response = MUST(parse_bridge_response(
        R"({"ok":true,"text":" hi ","locale_supported":true,"backend":"Speech_Transcriber ","speech_auth":"authorized","processed_audio_seconds":1.5,"segments":[{"text":"hi","start_ts":0.5,"end_ts":1.0,"confidence":0.9}]})"));
    EXPECT_EQ(response.locale_supported, true);
    EXPECT_FALSE(response.locale_installed);
    EXPECT_EQ(apple_stt_backend::from_bridge(*response.backend), AppleSttBackend::SpeechTranscriber);
    // An unknown name gives no backend at all, unlike as_str below, which has a fallback for
    // values it does not know.
    EXPECT_FALSE(apple_stt_backend::from_bridge("whisper"));
    ASSERT_EQ(response.segments.size(), 1u);
    // The float literal matters: 0.9 as a double is a different number from the float nearest to
    // 0.9, so comparing with it would fail.
    EXPECT_EQ(response.segments[0].confidence, 0.9f);
}

TEST(BridgeProtocol, BackendNamesBothWays)
{
    testing::expect_names_both_ways<AppleSttBackend>({ { AppleSttBackend::SpeechTranscriber, "speech_transcriber" },
                                                         { AppleSttBackend::DictationTranscriber, "dictation_transcriber" },
                                                         { AppleSttBackend::SfSpeechRecognizer, "sf_speech_recognizer" } },
        [](AppleSttBackend backend) { return as_str(backend); }, apple_stt_backend::from_bridge);
    // The bridge's word is read trimmed and in any case; a value past the list reads as the oldest recogniser.
    EXPECT_EQ(apple_stt_backend::from_bridge(" Dictation_Transcriber\n"), AppleSttBackend::DictationTranscriber);
    EXPECT_FALSE(apple_stt_backend::from_bridge(""));
    EXPECT_EQ(as_str(static_cast<AppleSttBackend>(3)), "sf_speech_recognizer");
}

TEST(BridgeProtocol, SegmentConversionTable)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        BridgeSegment segment;
        bool kept;
        // Empty means that a kept segment must carry no confidence.
        std::optional<std::int32_t> milli;
    };
    // Confidence becomes thousandths, rounded: 0.5 gives 500, and 0.0005 gives 1 where cutting off
    // would give 0. Zero and NaN confidence mean unknown, and the word is still kept. Bad times or
    // blank text drop the segment instead; equal start and end are allowed, a start after the end
    // is not.
    Case const cases[] = {
        { { " word ", 1.0f, 1.0f, std::nullopt }, true, std::nullopt },
        { { "word", 0.0f, 1.0f, 0.0f }, true, std::nullopt },
        { { "word", 0.0f, 1.0f, 0.5f }, true, 500 },
        { { "word", 0.0f, 1.0f, 0.0005f }, true, 1 },
        { { "word", 0.0f, 1.0f, nan }, true, std::nullopt },
        { { "word", nan, 1.0f, 0.5f }, false, std::nullopt },
        { { "word", 2.0f, 1.0f, 0.5f }, false, std::nullopt },
        { { "   ", 0.0f, 1.0f, 0.5f }, false, std::nullopt },
    };
    for (auto const& c : cases) {
        auto segment = bridge_segment_to_transcript_segment(c.segment);
        ASSERT_EQ(segment.has_value(), c.kept) << c.segment.text << " " << c.segment.start_ts;
        if (!segment)
            continue;
        // Holds for every kept row, including the one whose text came with spaces around it.
        EXPECT_EQ(segment->text, "word");
        if (c.milli) {
            ASSERT_TRUE(segment->confidence);
            EXPECT_EQ(segment->confidence->milli_value, *c.milli);
            EXPECT_EQ(segment->confidence->source, pipeline::WordConfidenceSource::AppleSegmentConfidence);
            EXPECT_EQ(segment->confidence->token_count, 1);
        } else {
            EXPECT_FALSE(segment->confidence);
        }
    }
}

TEST(BridgeProtocol, RefusalsNameTheFirstBadKey)
{
    // The first row has two bad keys and only "ok" is reported. A missing segment key gets the
    // message that lists all three, while a key that is present with the wrong type is named
    // alone.
    std::pair<std::string_view, std::string_view> const responses[] = {
        { R"({"ok":"yes","status":1})", "key \"ok\" is not a boolean" },
        { R"({"status":1})", "key \"status\" is not a string" },
        { R"({"processed_audio_seconds":"x"})", "key \"processed_audio_seconds\" is not a number" },
        { R"({"segments":{}})", "key \"segments\" is not an array" },
        { R"({"segments":[1]})", "key \"segments\" is not an array of segments" },
        { R"({"segments":[{"text":"a","start_ts":0}]})", "segment lacks \"text\", \"start_ts\" or \"end_ts\"" },
        { R"({"segments":[{"text":"a","start_ts":"0","end_ts":1}]})", "key \"start_ts\" is not a number" },
        { R"({"segments":[{"text":"a","start_ts":0,"end_ts":1e39}]})", "key \"end_ts\" is not within the f32 range" },
        { R"([1])", "not a JSON object" },
        { R"(x)", "not valid JSON" },
    };
    for (auto const& [json, message] : responses) {
        auto response = parse_bridge_response(json);
        // Stops the test here, since reading the error of a successful result below would be
        // invalid.
        ASSERT_FALSE(response) << json;
        EXPECT_EQ(response.error().to_string(), message) << json;
    }
    std::pair<std::string_view, std::string_view> const events[] = {
        { R"({"event":1})", "key \"event\" is not a string" },
        { R"({"event":"final","segments":"y"})", "key \"segments\" is not an array" },
        { R"({"event":"error","message":false,"error":2})", "key \"message\" is not a string" },
    };
    for (auto const& [json, message] : events) {
        auto line = parse_stream_event_line(json);
        ASSERT_FALSE(line) << json;
        EXPECT_EQ(line.error().to_string(), message) << json;
    }
}

TEST(BridgeProtocol, EventLines)
{
    EXPECT_TRUE(is_stream_event_line(R"({"event":"ready"})"));
    // The closing quote is part of what is looked for, so "events" does not match.
    EXPECT_FALSE(is_stream_event_line(R"({"ok":true,"text":"events"})"));
    // The rule looks at the characters, not the key: a text of exactly "event" counts.
    EXPECT_TRUE(is_stream_event_line(R"({"ok":true,"text":"event"})"));
    auto line = MUST(parse_stream_event_line(R"({"event":"PARTIAL","text":"x"})"));
    EXPECT_EQ(line.kind(), StreamEventKind::Partial);
    // Case is ignored but spaces are not trimmed, unlike in backend names. An event that is not
    // recognised still parses; it just has no kind, so callers have to check kind() as well as the
    // parse result.
    EXPECT_FALSE(MUST(parse_stream_event_line(R"({"event":" ready"})")).kind());
    EXPECT_FALSE(MUST(parse_stream_event_line(R"({"event":"other"})")).kind());
    std::pair<char const*, StreamEventKind> const kinds[] = { { R"({"event":"Ready"})", StreamEventKind::Ready },
        { R"({"event":"final"})", StreamEventKind::Final }, { R"({"event":"ERROR"})", StreamEventKind::Error },
        { R"({"event":"end"})", StreamEventKind::End } };
    for (auto const& [text, kind] : kinds)
        EXPECT_EQ(MUST(parse_stream_event_line(text)).kind(), kind) << text;
    EXPECT_FALSE(MUST(parse_stream_event_line(R"({"text":"no event"})")).kind());
    EXPECT_FALSE(MUST(parse_stream_event_line(R"({"event":""})")).kind());
}

} // namespace
} // namespace palavo::apple_stt
