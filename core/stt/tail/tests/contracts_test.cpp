/*
 * Checks the tail provider contracts: range arithmetic, request and payload validation, the JSON
 * forms in both directions, the sidecar error names and cancellation across threads. Small
 * builders produce a payload that passes validation, and most cases change a fresh copy of it in
 * one respect and compare the outcome. Errors are compared as complete strings, so rewording a
 * message or reordering checks in the validators shows up here. The JSON texts also pin the order
 * of the keys and the spelling of every token they contain.
 */
#include <palavo/stt_tail/contracts.h>
#include <palavo/stt_tail/contracts_json.h>
#include <palavo/stt_tail/sidecar_wire.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <palavo/testing/enum_names.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

namespace palavo::stt {
namespace {

// The capture epoch is fixed at 2, so ranges built here differ only in what a test passes in. The
// expected JSON texts contain this epoch and the default session.
TailSampleRange range(std::uint64_t start, std::uint64_t end, std::string session = "take-1")
{
    return { std::move(session), 2, start, end };
}

// Confidence stays unset, which is written as null in JSON.
TimedTailSegment segment(std::string text, std::uint64_t start, std::uint64_t end,
    TailSegmentGrain grain = TailSegmentGrain::Phrase)
{
    return { std::move(text), range(start, end), grain, std::nullopt };
}

// A valid payload over [100, 200) with two touching phrase segments.
TailProviderPayload valid_payload()
{
    // The evidence and both log-probabilities keep their defaults. The refusal table further down
    // searches the JSON of this payload for default tokens such as "whisper" and "final", so a
    // changed default breaks those searches.
    TailProviderPayload payload;
    payload.identity = { 7, range(100, 200) };
    payload.text = "one two";
    payload.segments = { segment("one", 100, 150), segment("two", 150, 200) };
    payload.provider_id = TailProviderId::InProcess;
    return payload;
}

// `text` with the first `from` in it replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    // `from` must occur in the text: otherwise find returns npos and string::replace throws
    // std::out_of_range. Only the first occurrence changes, which matters for keys that appear
    // more than once.
    text.replace(text.find(from), from.size(), to);
    return text;
}

std::string validation_error(TailProviderPayload const& payload)
{
    // Success is mapped to "ok", so a table can hold good and bad cases with a single expected
    // string.
    auto result = validate(payload);
    return result ? std::string("ok") : result.error().to_string();
}

TEST(TailContracts, RangeEndingBeforeItStartsFailsEveryLengthCheck)
{
    // The bounds are unsigned, so a plain 10..5 subtraction would wrap to a huge length. The same
    // message is expected from all the entry points that measure a range.
    auto const message = "tail range ends before it starts: 10..5";
    EXPECT_EQ(sample_len(range(10, 5)).error().message(), message);

    TailProviderRequest request { { 1, range(10, 5) }, 16000, std::nullopt };
    // The PCM length 0 does not match either, yet the reversed range is what gets reported.
    EXPECT_EQ(validate_pcm(request, 0).error().message(), message);

    auto payload = valid_payload();
    payload.identity.range = range(10, 5);
    EXPECT_EQ(validation_error(payload), message);

    // Starts again from a valid payload, so that the segment's range is the only wrong one.
    payload = valid_payload();
    payload.segments[1].range = range(10, 5);
    EXPECT_EQ(validation_error(payload), message);

    // Equal bounds are a valid length of zero here. Refusing an empty range is left to validate,
    // as the table below shows.
    EXPECT_EQ(sample_len(range(5, 5)).value(), 0u);
}

TEST(TailContracts, ValidatePcmChecksInOrder)
{
    // The range holds exactly 100 samples; one more and one fewer are both refused.
    TailProviderRequest request { { 1, range(0, 100) }, 16000, std::string("pl") };
    EXPECT_TRUE(validate_pcm(request, 100));
    EXPECT_EQ(validate_pcm(request, 101).error().message(), "tail request range length 100 does not match PCM length 101");
    EXPECT_EQ(validate_pcm(request, 99).error().message(), "tail request range length 100 does not match PCM length 99");

    // 257 bytes is the first length past the limit, and 256 below is the last one accepted.
    request.language = std::string(257, 'x');
    EXPECT_EQ(validate_pcm(request, 100).error().message(), "tail provider language token is too long");
    request.language = std::string(256, 'x');
    EXPECT_TRUE(validate_pcm(request, 100));

    // Rate, language and PCM length are all wrong at once, so the expected message shows that the
    // sample rate is checked first.
    request.sample_rate = 0;
    request.language = std::string(300, 'x');
    EXPECT_EQ(validate_pcm(request, 1).error().message(), "tail provider sample_rate must be non-zero");
}

TEST(TailContracts, RangeRelations)
{
    // A range contains itself. The next two fail for different reasons: one end runs past by a
    // sample, and the other range lies within the bounds but belongs to another session.
    EXPECT_TRUE(contains(range(0, 10), range(0, 10)));
    EXPECT_FALSE(contains(range(0, 10), range(5, 11)));
    EXPECT_FALSE(contains(range(0, 10), range(2, 3, "other")));
    // The end is exclusive, so [0, 10) and [9, 20) share just sample 9.
    EXPECT_TRUE(overlaps(range(0, 10), range(9, 20)));
    EXPECT_FALSE(overlaps(range(0, 10), range(10, 20))); // touching shares no sample
    EXPECT_FALSE(overlaps(range(0, 10), range(5, 6, "other")));
}

TEST(TailContracts, ValidateTable)
{
    // The mutations capture nothing, which is what lets the lambdas convert to plain function
    // pointers.
    struct Case {
        char const* name;
        void (*mutate)(TailProviderPayload&);
        char const* expected;
    };
    // Limits are tested on both sides where it matters, such as 65536 bytes passing and 65537
    // failing. A new row should break one rule only, or it will pin the order of the checks as
    // well.
    Case const cases[] = {
        { "valid with touching segments", [](TailProviderPayload&) {}, "ok" },
        { "blank session", [](TailProviderPayload& p) { p.identity.range.session = " \t"; },
            "tail provider session identity must be non-empty" },
        { "session of 257 bytes", [](TailProviderPayload& p) { p.identity.range.session = std::string(257, 's'); },
            "tail provider session identity is too long" },
        { "text of 65537 bytes", [](TailProviderPayload& p) { p.text = std::string(65537, 'a'); },
            "tail provider text exceeds 65536 bytes" },
        { "text of 65536 bytes", [](TailProviderPayload& p) { p.text = std::string(65536, 'a'); }, "ok" },
        { "2049 segments",
            [](TailProviderPayload& p) { p.segments.assign(2049, segment("a", 100, 101)); },
            "tail provider returned too many segments" },
        { "empty request range", [](TailProviderPayload& p) {
              // The segments go too, since they would otherwise lie outside the now empty request
              // range.
              p.identity.range = range(100, 100);
              p.segments.clear();
          },
            "tail provider request range must contain samples" },
        { "segment texts totalling 65536 bytes", [](TailProviderPayload& p) {
              // The other segment, "two", supplies the missing 3 bytes, so the sum is exactly
              // 65536. The payload's own text stays "one two", which shows that it need not match
              // the segments.
              p.segments[0].text = std::string(65536 - 3, 'a');
          },
            "ok" },
        { "segment texts totalling 65537 bytes", [](TailProviderPayload& p) {
              // One byte more than the row above: 65534 + 3 = 65537.
              p.segments[0].text = std::string(65537 - 3, 'a');
          },
            "tail provider segment text exceeds bounded payload size" },
        { "empty segment range", [](TailProviderPayload& p) { p.segments[1].range = range(150, 150); },
            "tail provider segment range must contain samples" },
        { "segment past the request", [](TailProviderPayload& p) { p.segments[1].range = range(150, 201); },
            "tail provider segment range escapes request range" },
        { "segment of another epoch", [](TailProviderPayload& p) { p.segments[1].range.capture_epoch = 3; },
            "tail provider segment range escapes request range" },
        { "overlapping segments", [](TailProviderPayload& p) { p.segments[1].range = range(149, 200); },
            "tail provider segments must be ordered and non-overlapping" },
        { "revision of 257 bytes", [](TailProviderPayload& p) { p.evidence.revision = std::string(257, 'r'); },
            "tail provider evidence revision is too long" },
        { "NaN log-probability", [](TailProviderPayload& p) {
              // NaN is unequal to itself, so a comparison of the two fields would fail as well.
              // The expected message requires the finite check to come first.
              p.avg_logprob = std::nanf("");
              p.evidence.avg_logprob = std::nanf("");
          },
            "tail provider avg_logprob must be finite" },
        { "infinite evidence log-probability", [](TailProviderPayload& p) {
              // The payload's own value is unset, so the two sides also disagree; again the finite
              // check is the one that reports.
              p.evidence.avg_logprob = -std::numeric_limits<float>::infinity();
          },
            "tail provider avg_logprob must be finite" },
        { "log-probability without evidence", [](TailProviderPayload& p) { p.avg_logprob = -0.5f; },
            "tail provider confidence disagrees with typed evidence" },
        { "disagreeing log-probabilities", [](TailProviderPayload& p) {
              // Both values are exact in binary, so rounding plays no part in the disagreement.
              p.avg_logprob = -0.5f;
              p.evidence.avg_logprob = -0.25f;
          },
            "tail provider confidence disagrees with typed evidence" },
        { "agreeing log-probabilities", [](TailProviderPayload& p) {
              p.avg_logprob = -0.5f;
              p.evidence.avg_logprob = -0.5f;
          },
            "ok" },
        { "mixed grains", [](TailProviderPayload& p) { p.segments[1].grain = TailSegmentGrain::Word; },
            "tail provider mixes word pins with phrase spans" },
        { "word pins with phrase evidence", [](TailProviderPayload& p) {
              // All pins are changed together; changing one alone would trigger the mixed-grain
              // message instead.
              for (auto& s : p.segments)
                  s.grain = TailSegmentGrain::Word;
          },
            "tail provider word pins require word-grain evidence" },
        { "word evidence without pins", [](TailProviderPayload& p) { p.evidence.segment_grain = TailSegmentGrain::Word; },
            "tail provider word-grain evidence has no word pins" },
        { "word pins with word evidence", [](TailProviderPayload& p) {
              for (auto& s : p.segments)
                  s.grain = TailSegmentGrain::Word;
              // Pins and evidence have to agree on the grain. The two rows above change one side
              // each and are refused.
              p.evidence.segment_grain = TailSegmentGrain::Word;
          },
            "ok" },
        { "no segments, phrase grain", [](TailProviderPayload& p) { p.segments.clear(); }, "ok" },
    };
    for (auto const& c : cases) {
        // A fresh payload per row keeps one mutation from leaking into the next.
        auto payload = valid_payload();
        c.mutate(payload);
        EXPECT_EQ(validation_error(payload), c.expected) << c.name;
    }
}

TEST(TailContractsJson, FixtureWithoutOptionalKeysReadsAsPhraseGrainAndWritesEveryKey)
{
    // The directory is supplied by the build as a macro, so the test does not depend on the
    // working directory.
    auto text = palavo::testing::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests/fixtures/payload_minimal.json");
    auto payload = tail_payload_from_json(text);
    // ASSERT rather than EXPECT, because the lines below dereference the payload.
    ASSERT_TRUE(payload) << payload.error().to_string();
    EXPECT_EQ(payload->evidence.segment_grain, TailSegmentGrain::Phrase);
    EXPECT_EQ(payload->segments.at(0).grain, TailSegmentGrain::Phrase);
    // Absent keys must read as unset, not as zero, since a confidence or log-probability of 0
    // would be a real value.
    EXPECT_FALSE(payload->segments.at(0).confidence);
    EXPECT_FALSE(payload->avg_logprob);
    EXPECT_FALSE(payload->evidence.avg_logprob);
    EXPECT_FALSE(payload->evidence.revision);
    EXPECT_FALSE(payload->evidence.vad_selected_samples);
    EXPECT_EQ(payload->provider_id, TailProviderId::Remote);
    EXPECT_TRUE(validate(*payload));

    // Writing is not the mirror of reading here: keys absent from the fixture come out as null or
    // as their default token. The comparison also fixes the key order and the lack of white space.
    EXPECT_EQ(to_json(*payload),
        R"({"identity":{"request_id":7,"range":{"session":"take-1","capture_epoch":2,"sample_start":16000,"sample_end":48000}},)"
        R"("text":"hello world","segments":[{"text":"hello world","range":{"session":"take-1","capture_epoch":2,)"
        R"("sample_start":16000,"sample_end":40000},"grain":"phrase","confidence":null}],"avg_logprob":null,)"
        R"("compression_ratio":null,"provider_id":"remote","elapsed_ms":31,"evidence":{"source":"whisper",)"
        R"("revision":null,"stability":"final","timing_quality":"exact_sample_range","avg_logprob":null,)"
        R"("segment_grain":"phrase","vad_selected_samples":null}})");
}

TEST(TailContractsJson, FloatsRoundTripBitForBit)
{
    // The list covers both ends of the float range, a subnormal, negative zero and values without
    // a finite binary form. 16777217 is 2^24 + 1, which a float cannot hold, so the literal itself
    // becomes 16777216.
    float const values[] = { 0.1f, -0.734f, 1.0f / 3.0f, -1.2345678f, std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(), std::numeric_limits<float>::min(),
        -0.0f, 16777217.0f, 2.2f };
    for (float value : values) {
        auto payload = valid_payload();
        payload.avg_logprob = value;
        // Kept equal to the payload's own value, as validate demands of the two fields.
        payload.evidence.avg_logprob = value;
        payload.compression_ratio = value;
        payload.segments[0].grain = TailSegmentGrain::Phrase;
        payload.segments[0].confidence = WordConfidence { WordConfidenceSource::VendorWordProbability, -734, 1 };
        // The largest 64-bit value would not survive a detour through a double, so the round trip
        // shows that integers keep all their digits.
        payload.evidence.vad_selected_samples = std::numeric_limits<std::uint64_t>::max();
        payload.evidence.revision = "mlx-community/whisper-large-v3-mlx";
        payload.provider_id = TailProviderId::AppleDictation;
        auto back = tail_payload_from_json(to_json(payload));
        ASSERT_TRUE(back) << back.error().to_string();
        // Comparing bits tells -0.0 from 0.0, which == treats as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*back->avg_logprob), std::bit_cast<std::uint32_t>(value)) << value;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(*back->compression_ratio), std::bit_cast<std::uint32_t>(value)) << value;
        EXPECT_EQ(*back, payload) << to_json(payload);
    }
    EXPECT_NE(to_json(valid_payload()).find("\"avg_logprob\":null"), std::string::npos);
    auto payload = valid_payload();
    payload.avg_logprob = 0.1f;
    payload.evidence.avg_logprob = 0.1f;
    // The value is written in its short form, 0.1, and not with the digits of its conversion to
    // double, 0.10000000149…
    EXPECT_NE(to_json(payload).find("\"avg_logprob\":0.1,"), std::string::npos) << to_json(payload);
}

TEST(TailContractsJson, RequestRoundTripsAndReadersRefuseBadInput)
{
    TailProviderRequest request { { 9, range(0, 480000) }, 48000, std::string("pl") };
    EXPECT_EQ(to_json(request),
        R"({"identity":{"request_id":9,"range":{"session":"take-1","capture_epoch":2,"sample_start":0,"sample_end":480000}},)"
        R"("sample_rate":48000,"language":"pl"})");
    EXPECT_EQ(tail_request_from_json(to_json(request)).value(), request);
    // An unset language has to come back unset, not as an empty string.
    request.language.reset();
    EXPECT_EQ(tail_request_from_json(to_json(request)).value(), request);

    // Each text is paired with its full message, whose prefixes name the path to the fault, as in
    // "identity: range:". 4294967296 is 2^32, one past the 32-bit range. In the duplicate-field
    // row the range is empty too, yet the duplicate is what gets reported.
    std::pair<char const*, char const*> const bad[] = {
        { R"({"identity":{"request_id":1,"range":{"session":"s","capture_epoch":0,"sample_start":0}},"sample_rate":1})",
            "identity: range: missing field `sample_end`" },
        { R"({"identity":{"request_id":-1,"range":{"session":"s","capture_epoch":0,"sample_start":0,"sample_end":1}},"sample_rate":1})",
            "identity: invalid value: integer `-1` out of range for `request_id`" },
        { R"({"identity":{"request_id":1,"range":{"session":"s","capture_epoch":0,"sample_start":0,"sample_end":1}},"sample_rate":4294967296})",
            "invalid value: integer `4294967296` out of range for `sample_rate`" },
        { R"({"identity":{"request_id":1,"request_id":2,"range":{}},"sample_rate":1})", "duplicate field `request_id`" },
        { R"([1,2])", "invalid type: sequence, expected struct TailProviderRequest" },
        { R"({"identity":)", "invalid JSON" },
    };
    for (auto const& [json, message] : bad) {
        auto result = tail_request_from_json(json);
        // Stops the test before error() is called on a result that holds a value.
        ASSERT_FALSE(result) << json;
        EXPECT_EQ(result.error().to_string(), message) << json;
    }

    auto payload = to_json(valid_payload());
    // `replaced` takes its text by value, so `payload` stays intact and each check below starts
    // from the same JSON.
    auto replace = [&](std::string_view from, std::string_view to) { return replaced(payload, from, to); };
    // The quote in front of grain keeps the search from matching "segment_grain"; the first hit is
    // the first segment, hence the "segments:" prefix in the message.
    EXPECT_EQ(tail_payload_from_json(replace(R"("grain":"phrase")", R"("grain":"sentence")")).error().to_string(),
        "segments: unknown variant `sentence`, expected one of `phrase`, `word`");
    EXPECT_EQ(tail_payload_from_json(replace(R"("provider_id":"in_process")", R"("provider_id":"inprocess")")).error().to_string(),
        "unknown variant `inprocess`, expected one of `in_process`, `sidecar`, `remote`, `fake`, `apple_dictation`");
    // Stability is not optional, so null is refused instead of being read as unset.
    EXPECT_EQ(tail_payload_from_json(replace(R"("stability":"final")", R"("stability":null)")).error().to_string(),
        "evidence: invalid type: null, expected a string for `stability`");
    // A float field past the float range is an error, not infinity.
    ASSERT_NE(payload.find(R"("avg_logprob":null)"), std::string::npos);
    // The largest float is about 3.4e38. The first match is the payload's own field rather than
    // the one in the evidence, so the message carries no "evidence:" prefix.
    EXPECT_EQ(tail_payload_from_json(replace(R"("avg_logprob":null)", R"("avg_logprob":1e39)")).error().to_string(),
        "invalid value: floating point `1e+39` out of range for f32 `avg_logprob`");
    // Input behind a NUL must not be silently ignored. The byte is added as std::string(1, '\0')
    // because a C string literal would end at it, and its offset equals the length of the valid
    // part.
    EXPECT_EQ(tail_payload_from_json(payload + std::string(1, '\0') + "{}").error().to_string(), "invalid JSON: NUL byte at offset "
        + std::to_string(payload.size()));
}

// Every token of the evidence, the grain and the provider is written by its name and read back from it; a value
// past its list is named as the list's fallback, and a name outside the list is refused with the list.
TEST(TailContractsJson, TokensBothWays)
{
    using palavo::testing::expect_names;
    expect_names<TailEvidenceSource>({ { TailEvidenceSource::AppleSpeech, "apple_speech" },
                                         { TailEvidenceSource::Whisper, "whisper" },
                                         { TailEvidenceSource::AppleDictation, "apple_dictation" },
                                         { static_cast<TailEvidenceSource>(9), "whisper" } },
        [](auto value) { return as_str(value); });
    expect_names<TailTimingQuality>({ { TailTimingQuality::ExactSampleRange, "exact_sample_range" },
                                        { TailTimingQuality::CompactedSpeechRelative, "compacted_speech_relative" },
                                        { TailTimingQuality::Synthetic, "synthetic" },
                                        { static_cast<TailTimingQuality>(9), "exact_sample_range" } },
        [](auto value) { return as_str(value); });
    expect_names<TailSegmentGrain>({ { TailSegmentGrain::Phrase, "phrase" }, { TailSegmentGrain::Word, "word" },
                                       { static_cast<TailSegmentGrain>(9), "phrase" } },
        [](auto value) { return as_str(value); });
    // Final is the only name the reader accepts for stability, as the refusal of "partial" below
    // shows.
    EXPECT_EQ(as_str(TailEvidenceStability::Final), "final");

    struct Case {
        std::string name;
        std::function<void(TailProviderPayload&)> mutate;
        std::string written;
    };
    // Each row changes one token, looks for its written form and reads the whole payload back.
    // Some rows, such as "whisper" and "in process", set the value the payload already has, so
    // they check the spelling only.
    Case const cases[] = {
        { "apple speech", [](auto& p) { p.evidence.source = TailEvidenceSource::AppleSpeech; }, R"("source":"apple_speech")" },
        { "whisper", [](auto& p) { p.evidence.source = TailEvidenceSource::Whisper; }, R"("source":"whisper")" },
        { "apple dictation", [](auto& p) { p.evidence.source = TailEvidenceSource::AppleDictation; },
            R"("source":"apple_dictation")" },
        { "exact", [](auto& p) { p.evidence.timing_quality = TailTimingQuality::ExactSampleRange; },
            R"("timing_quality":"exact_sample_range")" },
        { "compacted", [](auto& p) { p.evidence.timing_quality = TailTimingQuality::CompactedSpeechRelative; },
            R"("timing_quality":"compacted_speech_relative")" },
        { "synthetic", [](auto& p) { p.evidence.timing_quality = TailTimingQuality::Synthetic; },
            R"("timing_quality":"synthetic")" },
        { "word grain", [](auto& p) {
             // Evidence and segments change together, which keeps the payload one that validate
             // accepts.
             p.evidence.segment_grain = TailSegmentGrain::Word;
             for (auto& segment : p.segments)
                 segment.grain = TailSegmentGrain::Word;
         },
            R"("grain":"word")" },
        { "in process", [](auto& p) { p.provider_id = TailProviderId::InProcess; }, R"("provider_id":"in_process")" },
        { "sidecar", [](auto& p) { p.provider_id = TailProviderId::Sidecar; }, R"("provider_id":"sidecar")" },
        { "remote", [](auto& p) { p.provider_id = TailProviderId::Remote; }, R"("provider_id":"remote")" },
        { "fake", [](auto& p) { p.provider_id = TailProviderId::Fake; }, R"("provider_id":"fake")" },
        { "dictation provider", [](auto& p) { p.provider_id = TailProviderId::AppleDictation; },
            R"("provider_id":"apple_dictation")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto payload = valid_payload();
        c.mutate(payload);
        auto text = to_json(payload);
        // The text is printed on failure, so a differing spelling can be seen directly.
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        auto back = tail_payload_from_json(text);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, payload);
    }

    struct Refusal {
        std::string_view from, to, message;
    };
    // Names are matched exactly: a capital letter, a shortened form or a plural is refused. The
    // message lists the accepted names in order, so adding one to an enumeration means updating
    // its row here.
    Refusal const refusals[] = {
        { R"("source":"whisper")", R"("source":"Whisper")",
            "evidence: unknown variant `Whisper`, expected one of `apple_speech`, `whisper`, `apple_dictation`" },
        { R"("stability":"final")", R"("stability":"partial")", "evidence: unknown variant `partial`, expected one of `final`" },
        { R"("timing_quality":"exact_sample_range")", R"("timing_quality":"exact")",
            "evidence: unknown variant `exact`, expected one of `exact_sample_range`, `compacted_speech_relative`, `synthetic`" },
        { R"("segment_grain":"phrase")", R"("segment_grain":"words")",
            "evidence: unknown variant `words`, expected one of `phrase`, `word`" },
    };
    for (auto const& r : refusals) {
        // Builds new JSON for every row, so one replacement does not affect the next. Each `from`
        // has to be present in the default payload.
        auto read = tail_payload_from_json(replaced(to_json(valid_payload()), r.from, r.to));
        ASSERT_FALSE(read) << r.to;
        EXPECT_EQ(read.error().to_string(), r.message);
    }
}

TEST(TailContractsJson, SidecarWireErrorNames)
{
    // An error has two spellings, the lowercase one sent over the wire and the capitalised one for
    // debugging.
    struct Case {
        SidecarWireError error;
        std::string_view wire;
        std::string_view debug;
    };
    // The last row casts 7, a value past the list, and both functions fall back to the protocol
    // error for it.
    for (auto const& c : std::initializer_list<Case> {
             { SidecarWireError::Unauthorized, "unauthorized", "Unauthorized" },
             { SidecarWireError::Protocol, "protocol", "Protocol" },
             { SidecarWireError::Provider, "provider", "Provider" },
             { static_cast<SidecarWireError>(7), "protocol", "Protocol" },
         }) {
        EXPECT_EQ(as_str(c.error), c.wire);
        EXPECT_EQ(debug_name(c.error), c.debug);
    }
    // Only the error is set. The protocol version comes from the default, and the expected text
    // has no key for an absent payload.
    SidecarWireResponse refused;
    refused.error = SidecarWireError::Unauthorized;
    EXPECT_EQ(to_json(refused), R"({"protocol_version":1,"error":"unauthorized"})");
    EXPECT_EQ(sidecar_response_from_json(R"({"protocol_version":1,"error":"provider"})")->error, SidecarWireError::Provider);
}

TEST(LocalExecutionControlThreads, CancelOnOneCopyFailsCheckOnAnotherThread)
{
    LocalExecutionControl owner;
    // The copy must share its cancellation state with the original; the rest of the test depends
    // on that.
    auto worker = owner;
    std::atomic<bool> seen { false };
    std::thread thread([&] {
        // Spins until the cancellation becomes visible, yielding in between. If copies did not
        // share their state, this loop would not end and join below would hang instead of failing.
        while (worker.check())
            std::this_thread::yield();
        seen = true;
    });
    // May run before the worker's first check or during its loop; the result is the same either
    // way.
    owner.cancel();
    thread.join();
    EXPECT_TRUE(seen);
    // Cancellation persists: a check made after the thread has finished still fails, with this
    // message.
    EXPECT_EQ(worker.check().error().message(), "local execution cancelled or drain deadline expired");
}

} // namespace
} // namespace palavo::stt
