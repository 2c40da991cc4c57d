/*
 * Pins the JSON text of the sidecar messages and what the parsers accept back. Replies and
 * requests are built in memory, written with to_json and compared as whole strings, so a change in
 * key order, spacing or null handling fails here. The written text then goes through the matching
 * parser, and selected fields are compared with the original. Hand-written texts cover input the
 * writer doesn't produce: the positional array form, malformed messages and unknown keys.
 */
#include <palavo/stt_tail/sidecar_wire.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace palavo::stt {
namespace {

TailSampleRange range_of(std::uint64_t start, std::uint64_t end) { return { "take-1", 2, start, end }; }

TailProviderPayload payload_of(std::vector<TimedTailSegment> segments)
{
    TailProviderPayload payload;
    payload.identity = { 7, range_of(0, 32000) };
    // Chosen before the move below, because a moved-from vector can no longer tell whether there
    // were segments.
    payload.text = segments.empty() ? "" : "hi";
    payload.segments = std::move(segments);
    // JSON has no NaN, so the expected text holds null here. NaN also compares unequal to itself,
    // so this field can't be checked by equality after a round trip.
    payload.avg_logprob = std::numeric_limits<float>::quiet_NaN();
    payload.compression_ratio = 1.5f;
    payload.provider_id = TailProviderId::Sidecar;
    payload.elapsed_ms = 0;
    payload.evidence.source = TailEvidenceSource::Whisper;
    payload.evidence.timing_quality = TailTimingQuality::ExactSampleRange;
    payload.evidence.segment_grain = TailSegmentGrain::Phrase;
    return payload;
}

// Must describe the same range as the identity set in payload_of: take-1, epoch 2, samples 0 to
// 32000.
std::string const range_json = R"({"session":"take-1","capture_epoch":2,"sample_start":0,"sample_end":32000})";
// payload_of leaves revision, stability, avg_logprob and vad_selected_samples of the evidence
// unset, so this text also pins their defaults: three nulls and "final".
std::string const evidence_json = R"({"source":"whisper","revision":null,"stability":"final",)"
                                  R"("timing_quality":"exact_sample_range","avg_logprob":null,)"
                                  R"("segment_grain":"phrase","vad_selected_samples":null})";

// Comparing the full string also proves that no payload key, not even a null one, is written
// beside the error.
TEST(SidecarWire, ErrorReplyHasExactlyVersionAndKind)
{
    EXPECT_EQ(to_json(SidecarWireResponse::failure(SidecarWireError::Unauthorized)),
        R"({"protocol_version":1,"error":"unauthorized"})");
    EXPECT_EQ(to_json(SidecarWireResponse::failure(SidecarWireError::Protocol)),
        R"({"protocol_version":1,"error":"protocol"})");
    EXPECT_EQ(to_json(SidecarWireResponse::failure(SidecarWireError::Provider)),
        R"({"protocol_version":1,"error":"provider"})");
}

TEST(SidecarWire, PayloadReplyIsWrittenByteForByte)
{
    // The two segments split the payload's 32000 samples at 16000 and cover both confidence forms:
    // absent, written as null, and an object with a negative milli_value.
    TimedTailSegment plain { "hi", range_of(0, 16000), TailSegmentGrain::Phrase, std::nullopt };
    TimedTailSegment scored { "there", range_of(16000, 32000), TailSegmentGrain::Word,
        WordConfidence { WordConfidenceSource::WhisperTokenLogprob, -412, 3 } };
    struct Case {
        std::vector<TimedTailSegment> segments;
        std::string segments_json;
    };
    Case const cases[] = {
        { {}, "[]" },
        { { plain, scored },
            R"([{"text":"hi","range":{"session":"take-1","capture_epoch":2,"sample_start":0,"sample_end":16000},)"
            R"("grain":"phrase","confidence":null},)"
            R"({"text":"there","range":{"session":"take-1","capture_epoch":2,"sample_start":16000,"sample_end":32000},)"
            R"("grain":"word","confidence":{"source":"whisper_token_logprob","milli_value":-412,"token_count":3}}])" },
    };
    for (auto const& c : cases) {
        auto payload = payload_of(c.segments);
        // The text is spliced in unescaped, which works because payload_of yields only "" or "hi".
        std::string expected = R"({"protocol_version":1,"payload":{"identity":{"request_id":7,"range":)" + range_json
            + R"(},"text":")" + payload.text + R"(","segments":)" + c.segments_json
            + R"(,"avg_logprob":null,"compression_ratio":1.5,"provider_id":"sidecar","elapsed_ms":0,"evidence":)"
            + evidence_json + "}}";
        auto text = to_json(SidecarWireResponse::success(payload));
        EXPECT_EQ(text, expected);
        auto back = sidecar_response_from_json(text);
        ASSERT_TRUE(back) << back.error().to_string();
        ASSERT_TRUE(back->payload);
        EXPECT_EQ(back->payload->segments, payload.segments);
        EXPECT_FALSE(back->error);
    }
}

TEST(SidecarWire, RequestRoundTripsAndAcceptsTheArrayForm)
{
    SidecarWireRequest request { 1, std::string(64, 'a'), { { 9, range_of(5, 10) }, 16000, "pl" } };
    auto text = to_json(request);
    EXPECT_EQ(text,
        R"({"protocol_version":1,"token":")" + std::string(64, 'a')
            + R"(","request":{"identity":{"request_id":9,"range":{"session":"take-1","capture_epoch":2,)"
              R"("sample_start":5,"sample_end":10}},"sample_rate":16000,"language":"pl"}})");
    auto back = sidecar_request_from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->token, request.token);
    EXPECT_EQ(back->request.identity, request.request.identity);

    // Array elements stand in the order version, token, request, while the nested request stays an
    // object. It omits language and has a three-character token, so parsing demands neither a
    // language nor a 64-character token.
    auto array = sidecar_request_from_json(
        R"([1,"tok",{"identity":{"request_id":9,"range":{"session":"s","capture_epoch":0,"sample_start":0,"sample_end":1}},"sample_rate":8000}])");
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->token, "tok");
    EXPECT_EQ(array->request.sample_rate, 8000u);
}

TEST(SidecarWire, UnreadableHeadersAndRepliesAreRefused)
{
    for (std::string_view text : {
             "{}",
             "not json",
             R"({"protocol_version":1,"token":"t"})",
             R"({"protocol_version":256,"token":"t","request":{}})",
             R"({"protocol_version":1,"token":"t","token":"u","request":{}})",
             R"([1,"t"])",
         })
        EXPECT_FALSE(sidecar_request_from_json(text)) << text;
    // In turn: no version, an unknown error name, and text after the closing brace.
    for (std::string_view text : {
             R"({"error":"protocol"})",
             R"({"protocol_version":1,"error":"busy"})",
             R"({"protocol_version":1} x)",
         })
        EXPECT_FALSE(sidecar_response_from_json(text)) << text;
    // Version 2 and the unknown key both parse: the reader hands the version back in
    // protocol_version instead of refusing a number other than 1.
    auto both = sidecar_response_from_json(R"({"protocol_version":2,"error":"provider","extra":[1]})");
    ASSERT_TRUE(both) << both.error().to_string();
    EXPECT_EQ(both->protocol_version, 2);
    EXPECT_EQ(both->error, SidecarWireError::Provider);
}

} // namespace
} // namespace palavo::stt
