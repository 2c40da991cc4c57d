/*
 * Checks the path from float samples to a transcript: the temporary WAV, the stream of raw floats,
 * the last response in stream output and the dictation witness. A FakeBridge takes the place of
 * the helper process, answers with a canned reply and logs what reached it; logged_value picks
 * single entries from that log. Tests that install a version probe run their body in a child
 * process, since the probe and init() change state that the body does not put back.
 */
#include <palavo/apple_stt/readiness.h>
#include <palavo/apple_stt/transcribe.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_bridge.h"

namespace palavo::apple_stt {
namespace {

using palavo::testing::ScopedEnv;
using testing::FakeBridge;

// Reports major version 26 for whatever locale is asked, so the outcome does not hang on the
// system the tests run on.
class TranscribeFixedVersion final : public PlatformVersionProbe {
public:
    Result<std::uint32_t> major_version(LocaleChoice const&) override { return 26u; }
};

// Returns the text after the first "key=" up to the end of that line, or an empty string when the
// key is absent. With "wav_mode=600" followed by a newline, the key wav_mode gives "600". On a
// last line without a newline, find gives npos and substr stops at the end of the log.
std::string logged_value(std::string const& log, std::string const& key)
{
    auto pos = log.find(key + "=");
    if (pos == std::string::npos)
        return {};
    pos += key.size() + 1;
    return log.substr(pos, log.find('\n', pos) - pos);
}

std::string read_bytes(std::filesystem::path const& path)
{
    return palavo::testing::read_file(path);
}

TEST(TempWav, SamplesHeaderModeAndDeletion)
{
    palavo::testing::TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    std::vector<float> samples { 1.5f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f, -0.00001f };
    std::filesystem::path path;
    {
        auto wav = MUST(TempWavFile::write(samples, 16000));
        path = wav.path();
        EXPECT_EQ(path.parent_path(), dir.path());
        auto name = path.filename().string();
        EXPECT_TRUE(name.starts_with("palavo-apple-stt-") && name.ends_with(".wav") && name.size() == 17 + 36 + 4) << name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mask drops the file type bits of st_mode; what is left must be read and write for
        // the owner alone.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        auto bytes = read_bytes(path);
        ASSERT_EQ(bytes.size(), 44u + 10u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        // Puts the low byte first. Each char goes through uint8_t, since a signed char above 0x7f
        // would otherwise extend its sign into the high byte.
        auto sample = [&](std::size_t i) { return std::int16_t(std::uint16_t(std::uint8_t(bytes[44 + 2 * i])) | std::uint16_t(std::uint8_t(bytes[45 + 2 * i])) << 8); };
        // 1.5 is clamped to 1 before scaling, and -1.5 gives -32767, so -32768 is not reached. NaN
        // becomes silence here instead of an error.
        EXPECT_EQ(sample(0), 32767);
        EXPECT_EQ(sample(1), -32767);
        EXPECT_EQ(sample(2), 0);
        EXPECT_EQ(sample(3), 16384); // 16383.5 rounds away from zero
        EXPECT_EQ(sample(4), 0);
    }
    // The file goes with the wav object at the end of the block, which is why the path was copied
    // out.
    EXPECT_FALSE(std::filesystem::exists(path));
    auto refused = TempWavFile::write(samples, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "sample_rate must be > 0");
}

TEST(AppleTranscribe, Timeouts)
{
    using std::chrono::seconds;
    // A small, a middle and a large argument; in each pair the stream gets the longer limit, 45
    // against 30 seconds, 130 against 120 and 240 against 180.
    EXPECT_EQ(transcribe_live_timeout(1), seconds(30));
    EXPECT_EQ(stream_timeout(1), seconds(45));
    EXPECT_EQ(transcribe_live_timeout(100), seconds(120));
    EXPECT_EQ(stream_timeout(100), seconds(130));
    EXPECT_EQ(transcribe_live_timeout(500), seconds(180));
    EXPECT_EQ(stream_timeout(500), seconds(240));
}

TEST(AppleTranscribe, StreamOutputTable)
{
    struct Case {
        std::string out;
        std::optional<std::string> text;
        std::string error;
    };
    // 19 bytes before the text, 1048576 in it and 2 after it make the 1048597 bytes that the error
    // reports, just over 1 MiB.
    std::string const huge = "{\"ok\":true,\"text\":\"" + std::string(1 << 20, 'a') + "\"}";
    // Events do not count as responses, blank lines are skipped and the last response wins. A
    // broken line after a good response does not undo it; without a good one, the last parse error
    // is reported. A refusal without a message gets a fixed text.
    Case const cases[] = {
        { "{\"event\":\"ready\"}\n{\"event\":\"end\"}\n", std::nullopt, "parse Apple STT bridge stream response: Apple STT bridge stream returned no response lines" },
        { "{\"ok\":true,\"text\":\"one\"}\n\n{\"ok\":true,\"text\":\" two \"}\n", "two", "" },
        { "{\"ok\":true,\"text\":\"one\"}\nnot json\n", "one", "" },
        { "{\"event\":\"ready\"}\nnot json\n", std::nullopt, "parse Apple STT bridge stream response: no BridgeResponse in stream stdout; last parse error: not valid JSON: not json" },
        { huge + "\n", std::nullopt, "parse Apple STT bridge stream response: no BridgeResponse in stream stdout; last parse error: line of 1048597 bytes exceeds the 1 MiB limit" },
        { "{\"ok\":false}\n", std::nullopt, "bridge stream returned error without message" },
    };
    for (auto const& c : cases) {
        auto response = last_stream_response(c.out);
        if (c.text) {
            ASSERT_TRUE(response) << response.error().error.to_string();
            EXPECT_EQ(raw_transcript_from_bridge_response(*response).text, *c.text);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().error.to_string(), c.error);
        }
    }
    // A refusal that carries text keeps it as the partial transcript, so the words heard before
    // the break are not lost.
    auto cut = last_stream_response("{\"ok\":false,\"error\":\"interrupted\",\"text\":\"he was\"}\n");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().error.to_string(), "interrupted");
    EXPECT_EQ(cut.error().partial->text, "he was");
}

// One line of JSON that answers both the readiness probe (backend and locale fields) and a
// transcription (text and segments). The spaces around the text show that it is trimmed. It has no
// newline of its own, so the stream tests append one.
constexpr char const* ready_reply = R"({"ok":true,"backend":"speech_transcriber","locale_supported":true,"locale_installed":true,"text":" hello there ","segments":[{"text":"hello","start_ts":0.0,"end_ts":0.4,"confidence":0.75}]})";

TEST(AppleTranscribe, EmptyAudioStartsNothing)
{
    FakeBridge fake("reply", ready_reply);
    auto transcript = MUST(transcribe_long_with_segments({}, 16000, std::nullopt));
    EXPECT_EQ(transcript, RawTranscript {});
    // An empty log shows that no bridge was started, although the fake had a reply ready.
    EXPECT_EQ(fake.logged(), "");
}

TEST(AppleTranscribe, WavPathSendsAPrivateFileAndDeletesIt)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        set_platform_version_probe(std::make_unique<TranscribeFixedVersion>());
        ScopedEnv mode("PALAVO_APPLE_STT_LIVE_MODE", "WAV");
        FakeBridge fake("reply", ready_reply);
        std::vector<float> audio(16000, 0.1f);
        auto transcript = MUST(transcribe_long_with_segments(audio, 16000, "de_AT"));
        EXPECT_EQ(transcript.text, "hello there");
        EXPECT_EQ(transcript.segments.size(), 1u);
        EXPECT_EQ(transcript.segments[0].confidence->milli_value, 750);
        auto log = fake.logged();
        EXPECT_NE(log.find("\"command\":\"transcribe_live\",\"locale\":\"de-AT\",\"audio_path\":"), std::string::npos) << log;
        EXPECT_EQ(logged_value(log, "wav_mode"), "600");
        // 16000 samples of two bytes plus the 44-byte header.
        EXPECT_EQ(logged_value(log, "wav_size"), "32044");
        EXPECT_FALSE(std::filesystem::exists(logged_value(log, "wav_path")));
        return 0;
    }), 0);
}

TEST(AppleTranscribe, StreamPathSendsHeaderAndPcm)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        set_platform_version_probe(std::make_unique<TranscribeFixedVersion>());
        ScopedEnv mode("PALAVO_APPLE_STT_LIVE_MODE", " wav"); // not trimmed: streams
        // Answers init(); the stream fake built after it takes over for the transcription.
        FakeBridge probe_answer("reply", ready_reply);
        MUST(init());
        FakeBridge fake("stream", std::string("{\"event\":\"ready\"}\n") + ready_reply + "\n");
        std::vector<float> audio(8000, 0.25f);
        auto transcript = MUST(transcribe_long_with_segments(audio, 8000, std::nullopt));
        EXPECT_EQ(transcript.text, "hello there");
        auto log = fake.logged();
        // Without a locale from the caller the request asks for pl-PL.
        EXPECT_NE(log.find("request={\"protocol_version\":1,\"command\":\"stream\",\"locale\":\"pl-PL\",\"allow_download\":true}\n"), std::string::npos) << log;
        EXPECT_EQ(logged_value(log, "header"), "{\"rate\":8000,\"channels\":1}");
        // The stream carries 32-bit floats, not 16-bit PCM: 8000 samples of four bytes.
        EXPECT_EQ(logged_value(log, "pcm_bytes"), "32000");

        FakeBridge failing("fail");
        auto failed = transcribe_long_with_segments(audio, 8000, std::nullopt);
        EXPECT_FALSE(failed);
        EXPECT_EQ(failed.error().error.to_string(), "Apple STT bridge stream (long-lived AudioBuffer) failed: Apple STT bridge (stream) exited with status exit status: 3: boom");
        return 0;
    }), 0);
}

TEST(AppleTranscribe, StreamPathReadsEventsWhileItWritesTheAudio)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        set_platform_version_probe(std::make_unique<TranscribeFixedVersion>());
        ScopedEnv mode("PALAVO_APPLE_STT_LIVE_MODE", std::nullopt);
        FakeBridge probe_answer("reply", ready_reply);
        MUST(init());
        // The bridge writes more output than a pipe holds before it reads any
        // audio, and the audio is more than a pipe holds too: written first and
        // read afterwards, both sides would wait on each other for good.
        FakeBridge fake("live", "{\"event\":\"ready\"}\n", std::string(ready_reply) + "\n");
        ScopedEnv junk("PALAVO_FAKE_BRIDGE_JUNK", "300000");
        std::vector<float> audio(16000 * 5, 0.25f);
        auto transcript = transcribe_long_with_segments(audio, 16000, std::nullopt);
        EXPECT_TRUE(transcript) << transcript.error().error.to_string();
        EXPECT_EQ(transcript ? transcript->text : std::string(), "hello there");
        // 5 seconds at 16 kHz are 80000 floats, 320000 bytes; the full count shows that the audio
        // was not cut off.
        EXPECT_EQ(logged_value(fake.logged(), "pcm_bytes"), "320000");
        return 0;
    }), 0);
}

// Start and end are sample positions and the end is exclusive: 32000 to 64000 holds 32000 samples,
// two seconds at 16 kHz.
ledger::TailRequestIdentity witness_identity(std::uint64_t start, std::uint64_t end)
{
    return { 7, { "take-1", 2, start, end } };
}

TEST(DictationWitness, SegmentsPlacedInTheRange)
{
    std::vector<BridgeSegment> segments {
        { " one ", 0.5f, 1.0f, 0.9f },
        { "beyond", 1.5f, 2.5f, std::nullopt },
        { "equal", 1.0f, 1.0f, std::nullopt },
        { "  ", 0.1f, 0.2f, std::nullopt },
        { "early", -0.5f, 0.25f, std::nullopt },
    };
    // Segment times count in seconds from the range start: 0.5 s gives 32000 + 8000 = 40000. A
    // start before the range is moved to its beginning, but a segment that ends past it is dropped
    // whole (2.5 s would be 72000), as are blank and zero-length ones. The input order is kept.
    auto placed = witness_segments(segments, witness_identity(32000, 64000).range, 16000);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0], (stt::TimedTailSegment { "one", { "take-1", 2, 40000, 48000 } }));
    EXPECT_EQ(placed[1], (stt::TimedTailSegment { "early", { "take-1", 2, 32000, 36000 } }));
}

TEST(DictationWitness, FakeBridgeAnswers)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        set_platform_version_probe(std::make_unique<TranscribeFixedVersion>());
        std::vector<float> audio(32000, 0.0f);
        {
            // "two" ends at 2.5 s in a range of 2 s, so its segment is dropped while the text
            // keeps both words.
            FakeBridge fake("reply", R"({"ok":true,"backend":"dictation_transcriber","text":" one two ","segments":[{"text":"one","start_ts":0.5,"end_ts":1.0},{"text":"two","start_ts":1.5,"end_ts":2.5}]})");
            auto payload = MUST(transcribe_dictation_witness(witness_identity(32000, 64000), audio, 16000, "en", std::chrono::seconds(60)));
            EXPECT_EQ(payload.text, "one two");
            EXPECT_EQ(payload.provider_id, stt::TailProviderId::AppleDictation);
            EXPECT_EQ(payload.evidence.source, stt::TailEvidenceSource::AppleDictation);
            EXPECT_EQ(payload.identity, witness_identity(32000, 64000));
            EXPECT_EQ(payload.segments.size(), 1u);
            EXPECT_EQ(payload.segments[0].range.sample_start, 40000u);
            auto log = fake.logged();
            EXPECT_NE(log.find("\"command\":\"transcribe\",\"locale\":\"en-US\""), std::string::npos);
            EXPECT_NE(log.find("\"allow_download\":false,\"deadline_policy\":\"whole_file\",\"backend\":\"dictation_transcriber\"}"), std::string::npos);
            EXPECT_EQ(logged_value(log, "dictation"), "1");
            EXPECT_EQ(logged_value(log, "wav_mode"), "600");
            EXPECT_FALSE(std::filesystem::exists(logged_value(log, "wav_path")));
        }
        // An answer the tail payload checks refuse is refused: text past the payload bound, segments
        // that overlap or run backwards.
        struct Refused {
            char const* name;
            std::string reply;
        } const refusals[] = {
            { "100 kB of text", fmt::format(R"({{"ok":true,"backend":"dictation_transcriber","text":"{}"}})", std::string(100000, 'a')) },
            { "overlapping segments", R"({"ok":true,"backend":"dictation_transcriber","text":"one two","segments":[{"text":"one","start_ts":0.1,"end_ts":1.0},{"text":"two","start_ts":0.5,"end_ts":1.5}]})" },
            { "unordered segments", R"({"ok":true,"backend":"dictation_transcriber","text":"one two","segments":[{"text":"two","start_ts":1.0,"end_ts":1.5},{"text":"one","start_ts":0.1,"end_ts":0.5}]})" },
        };
        // These replies say ok and name the expected backend, so the refusal comes from the checks
        // on text and segments.
        for (auto const& r : refusals) {
            FakeBridge fake("reply", r.reply);
            auto refused = transcribe_dictation_witness(witness_identity(32000, 64000), audio, 16000, std::nullopt, std::chrono::seconds(60));
            EXPECT_FALSE(refused) << r.name;
        }
        {
            // The reply names no backend; an answer that cannot be tied to the dictation
            // transcriber is refused even though it says ok.
            FakeBridge fake("reply", R"({"ok":true,"text":"heard"})");
            auto refused = transcribe_dictation_witness(witness_identity(32000, 64000), audio, 16000, std::nullopt, std::chrono::seconds(60));
            EXPECT_FALSE(refused);
            EXPECT_EQ(refused.error().error.to_string(), "dictation witness backend mismatch: expected dictation_transcriber, got none");
        }
        {
            FakeBridge fake("reply", R"({"ok":false,"error":"deadline","text":"one","backend":"dictation_transcriber"})");
            auto cut = transcribe_dictation_witness(witness_identity(32000, 64000), audio, 16000, std::nullopt, std::chrono::seconds(60));
            EXPECT_FALSE(cut);
            EXPECT_EQ(cut.error().error.to_string(), "DictationTranscriber witness bridge call failed: deadline");
            EXPECT_TRUE(cut.error().partial);
            EXPECT_EQ(cut.error().partial->text, "one");
        }
        {
            FakeBridge fake("reply", R"({"ok":true})");
            auto empty = transcribe_dictation_witness(witness_identity(5, 5), {}, 16000, std::nullopt, std::chrono::seconds(60));
            EXPECT_EQ(empty.error().error.to_string(), "dictation witness request range must contain samples");
            auto mismatch = transcribe_dictation_witness(witness_identity(0, 10), audio, 16000, std::nullopt, std::chrono::seconds(60));
            EXPECT_FALSE(mismatch);
            // Both requests fail before a bridge is started: the range 5 to 5 is empty, and 0 to
            // 10 does not match 32000 samples.
            EXPECT_EQ(fake.logged(), "");
        }
        return 0;
    }), 0);
}

} // namespace
} // namespace palavo::apple_stt
