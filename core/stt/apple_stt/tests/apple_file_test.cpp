// Windowed file transcription: where the windows fall, how each bridge answer
// is judged, and that nothing of the private window folder outlives a call.
#include <palavo/apple_stt/apple_file.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/audio/decoder.h>
#include <palavo/base/pcm16.h>
#include <palavo/pipeline_contracts/transcript_json.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_bridge.h"

namespace palavo::apple_stt {
namespace {

using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using testing::FakeBridge;
using ::testing::HasSubstr;

constexpr std::uint32_t rate = 16000;
constexpr std::uint64_t maximum = 20 * rate;

// One score per half second, so 30 s gives 60 blocks; block i covers i/2 to i/2 + 0.5 s.
std::vector<float> speech_everywhere(double seconds) { return std::vector<float>(std::size_t(seconds * 2), 0.9f); }

TEST(AppleFilePlan, ContinuousSpeechIsCutAtTheLeastSpeechLikeBlockBeforeTwentySeconds)
{
    auto p = speech_everywhere(30);
    p[34] = 0.6f; // 17.0–17.5 s
    p[10] = 0.1f; // too early to matter
    auto windows = plan_apple_file_windows(p, {}, maximum, rate, 30 * rate);
    ASSERT_EQ(windows.size(), 2u);
    // The cut falls in the middle of block 34, at 17.25 s or sample 276000. The lower score at 5.0
    // s is passed over, and the windows share the boundary so no sample is left out.
    EXPECT_EQ(windows[0], (AppleFileWindow { 0, std::uint64_t(17.25 * rate) }));
    EXPECT_EQ(windows[1], (AppleFileWindow { std::uint64_t(17.25 * rate), 30 * rate }));

    // All alike: the block nearest the nominal cut wins.
    auto flat = speech_everywhere(30);
    // Block 39 covers 19.5 to 20.0 s and is the last before the bound, so its middle, 19.75 s, is
    // the cut.
    EXPECT_EQ(apple_file_window_end(flat, 0, 30 * rate, maximum, rate), std::uint64_t(19.75 * rate));
    // Within reach of the bound the window runs to it.
    EXPECT_EQ(apple_file_window_end(flat, 15 * rate, 30 * rate, maximum, rate), 30 * rate);
}

TEST(AppleFilePlan, PausesOfHalfASecondAreCutsAndBelongToNoWindow)
{
    struct Case {
        char const* name;
        double seconds;
        std::vector<AppleFilePause> pauses;
        std::vector<AppleFileWindow> expected;
    };
    // Rounds because a decimal such as 9.7 has no exact double, and truncating a product that
    // lands just below 155200 would lose a sample.
    auto s = [](double t) { return std::uint64_t(std::llround(t * rate)); };
    // After the pause at 10 s the bound is counted afresh from 11 s, so the next flat cut is 11 +
    // 19.75 = 30.75 s. A 0.3 s pause in the middle is ignored, yet one that reaches the end is
    // trimmed off. A file that is one long pause yields no windows.
    std::vector<Case> const cases {
        { "one second pause at 10 s of 45 s", 45, { { 10, 11 } },
            { { 0, s(10) }, { s(11), s(30.75) }, { s(30.75), s(45) } } },
        { "0.3 s pause in the middle", 30, { { 10, 10.3 } }, { { 0, s(19.75) }, { s(19.75), s(30) } } },
        { "0.3 s pause reaching the end", 10, { { 9.7, 10 } }, { { 0, s(9.7) } } },
        { "half a second exactly", 10, { { 4, 4.5 } }, { { 0, s(4) }, { s(4.5), s(10) } } },
        { "pause over the whole file", 10, { { 0, 10 } }, {} },
    };
    for (auto const& c : cases) {
        auto p = speech_everywhere(c.seconds);
        auto windows = plan_apple_file_windows(p, c.pauses, maximum, rate, s(c.seconds));
        EXPECT_EQ(windows, c.expected) << c.name;
        // Two rules checked beside the exact answers: no window exceeds the bound, and none
        // overlaps a pause of half a second or more.
        for (auto const& window : windows) {
            EXPECT_LE(window.end - window.start, maximum) << c.name;
            for (auto const& pause : c.pauses) {
                if (pause.end - pause.start >= 0.5) {
                    EXPECT_TRUE(window.end <= s(pause.start) || window.start >= s(pause.end)) << c.name;
                }
            }
        }
    }
}

// The windows the scored start of a file decides are the start of the whole
// file's plan, never fewer as more is scored, the whole plan once everything
// is scored; and they are decided long before the end.
TEST(AppleFilePlan, TheScoredStartDecidesTheStartOfThePlan)
{
    struct Case {
        char const* name;
        std::uint32_t rate;
        std::size_t blocks;
        std::uint64_t short_by; // samples the last block lacks
        double quiet_share;
        unsigned seed;
    };
    // short_by has to stay below one block: 22049 of the 22050 samples at 44.1 kHz leaves a last
    // block of a single sample.
    Case const cases[] = {
        { "read speech at 16 kHz", 16000, 400, 0, 0.08, 1 },
        { "long speech, rare pauses", 16000, 600, 3000, 0.01, 2 },
        { "mostly pauses", 16000, 200, 7999, 0.6, 3 },
        { "an odd rate", 8001, 500, 1234, 0.05, 4 },
        { "44.1 kHz, a short last block", 44100, 300, 22049, 0.1, 5 },
        { "a rate of three", 3, 90, 0, 0.2, 6 },
        { "speech without a pause", 16000, 300, 100, 0.0, 7 },
    };
    // Twenty draws of each case.
    for (std::size_t draw = 0; draw < std::size(cases) * 20; ++draw) {
        auto const& c = cases[draw / 20];
        // Fixed seeds, distinct across cases and draws, let a failing draw be run again with the
        // same scores.
        std::mt19937 random(c.seed * 100 + unsigned(draw % 20));
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<float> p;
        while (p.size() < c.blocks) {
            // Drawn per run, not per block. Quiet runs last up to about 4 blocks and speech runs
            // up to about 40, so quiet tends to fill a smaller share of the blocks than
            // quiet_share says.
            bool const quiet = unit(random) < c.quiet_share;
            auto run = std::size_t(1 + unit(random) * (quiet ? 4 : 40));
            // The second test cuts a run short at the wanted number of blocks. Quiet scores go no
            // higher than 0.4 and speech starts at 0.55, so no score falls between.
            for (std::size_t i = 0; i < run && p.size() < c.blocks; ++i)
                p.push_back(quiet ? unit(random) * 0.4f : 0.55f + unit(random) * 0.45f);
        }
        // Half a second in samples, but at least 1: a rate of 3 gives 3 / 2 = 1.
        std::uint64_t const block = c.rate / 2 <= 1 ? 1 : c.rate / 2;
        std::uint64_t const length = c.blocks * block - c.short_by;
        std::uint64_t const most = std::max<std::uint64_t>(1, std::uint64_t(double(c.rate) * apple_file_maximum_window_seconds));
        double const duration = double(length) / double(c.rate);
        auto const whole = plan_apple_file_windows(p, apple_file_pauses(p, duration), most, c.rate, length);
        ASSERT_FALSE(whole.empty()) << c.name;
        std::size_t decided = 0;
        // Starts at the full count, so a plan that is never settled early fails the halfway check
        // below.
        std::size_t first_decided_at = c.blocks;
        // Runs from no scores to all of them inclusive, since the last step must yield the
        // complete plan. The length passed is the whole file's throughout.
        for (std::size_t n = 0; n <= c.blocks; ++n) {
            auto const settled = settled_apple_file_windows(std::span(p).first(n), most, c.rate, length);
            // Comes before std::equal, which reads as many elements of whole as settled has and
            // would run past its end if settled were longer.
            ASSERT_LE(settled.size(), whole.size()) << c.name << " draw " << draw << " at " << n;
            ASSERT_TRUE(std::equal(settled.begin(), settled.end(), whole.begin())) << c.name << " draw " << draw << " at " << n;
            ASSERT_GE(settled.size(), decided) << c.name << " draw " << draw << " at " << n;
            if (decided == 0 && !settled.empty())
                first_decided_at = n;
            decided = settled.size();
        }
        EXPECT_EQ(decided, whole.size()) << c.name;
        // (At a rate of three a block is a sample, and a window sixty of them.)
        if (whole.size() > 2 && c.rate >= 8000) {
            EXPECT_LT(first_decided_at, c.blocks / 2) << c.name;
        }
    }
}

// Reports one version for whatever locale is asked, so the tests do not depend on the system they
// run on.
class FixedVersion final : public PlatformVersionProbe {
public:
    Result<std::uint32_t> major_version(LocaleChoice const&) override { return 26u; }
};

constexpr char const* ready_probe
    = R"({"ok":true,"locale_supported":true,"locale_installed":true,"backend":"sf_speech_recognizer","speech_auth":"authorized"})"
      "\n";

// Two spoken phrases with 1.5 s of silence between them, as the bridge gets them.
struct TwoPhrases {
    TempDir dir;
    std::vector<float> samples;

    // If a tool is absent or fails, samples stays empty; the tests look at that and skip.
    TwoPhrases()
    {
        auto const raw = (dir / "raw.wav").string();
        auto const one = (dir / "one.wav").string();
        auto const two = (dir / "two.wav").string();
        // The padding is 0.2 s before and 1.5 s after the phrase. sox then joins two copies, so a
        // pause long enough to split the audio into two windows lies between them.
        if (palavo::testing::run_process({ "espeak-ng", "-v", "en-us", "-w", raw, "the quick brown fox jumps over the lazy dog" }).status != 0
            || palavo::testing::run_process({ "sox", raw, "-r", "16000", "-c", "1", "-b", "16", one, "pad", "0.2", "1.5" }).status != 0
            || palavo::testing::run_process({ "sox", one, one, two }).status != 0)
            return;
        if (auto decoded = audio::decode_audio_file(two))
            samples = decoded->samples;
    }
};

// Members are built in this order and destroyed in reverse: tmpdir needs tmp, script needs bridge,
// and the variables go before the folders they point to.
struct ScriptedBridge {
    FakeBridge bridge { "reply", R"({"ok":true,"text":"fallback","backend":"speech_transcriber"})" "\n" };
    TempDir tmp;
    ScopedEnv tmpdir { "TMPDIR", tmp.path().string() };
    ScopedEnv probe { "PALAVO_FAKE_BRIDGE_PROBE", ready_probe };
    ScopedEnv script;
    ScopedEnv locale { "PALAVO_APPLE_STT_LOCALE", "en-US" };

    explicit ScriptedBridge(std::vector<std::string> const& lines)
        : script("PALAVO_FAKE_BRIDGE_SCRIPT", (bridge.dir / "script").string())
    {
        // One reply per line; the tests count on the first answering the first window and the
        // second the next.
        std::string text;
        for (auto const& line : lines)
            text += line + "\n";
        palavo::testing::write_file(bridge.dir / "script", text);
        set_platform_version_probe(std::make_unique<FixedVersion>());
    }

    // Counts the quoted command with its closing quote, so probes and transcribe_live do not
    // match.
    std::size_t requests() const
    {
        auto log = bridge.logged();
        std::size_t count = 0;
        for (auto at = log.find("\"command\":\"transcribe\""); at != std::string::npos; at = log.find("\"command\":\"transcribe\"", at + 1))
            ++count;
        return count;
    }

    // Looks at the top level of the private temp folder, which TMPDIR points to, so folders of
    // other processes do not show up.
    bool window_folders_left() const
    {
        for (auto const& entry : std::filesystem::directory_iterator(tmp.path())) {
            if (entry.path().filename().string().starts_with("palavo-apple-file-"))
                return true;
        }
        return false;
    }
};

nlohmann::json incomplete_report(Error const& error)
{
    std::string const prefix = "recognition_incomplete: ";
    auto const text = error.to_string();
    // An EXPECT, since ASSERT macros need a function returning void. After a wrong prefix the
    // parse still goes ahead and throws if the rest is not JSON.
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    return nlohmann::json::parse(text.substr(prefix.size()));
}

// In every case the first window is answered well and the second is doubtful. The call must fail
// as a whole, yet its error must hold both the gap and the text already recognised.
TEST(AppleFileTranscription, DoubtfulWindowsFailTheFileWithEverythingRecognised)
{
    TwoPhrases speech;
    if (speech.samples.empty())
        GTEST_SKIP() << "espeak-ng or sox missing";
    struct Case {
        char const* name;
        std::vector<std::string> replies;
        std::string reason;
        std::string detail;
    };
    // An empty detail means the text is not checked. The short case claims 0.5 s of processing for
    // a window holding a whole phrase, and the segment case ends at 99 s, long after its window.
    std::vector<Case> const cases {
        { "backend change",
            { R"({"ok":true,"text":"one","backend":"speech_transcriber"})", R"({"ok":true,"text":"two","backend":"dictation_transcriber"})" },
            "bridge_error", "Apple backend changed within file" },
        { "recognition timeout",
            { R"({"ok":true,"text":"one","backend":"speech_transcriber"})", R"({"ok":false,"error":"recognition_timeout after 9s","text":"tw","backend":"speech_transcriber"})" },
            "timeout", "recognition_timeout after 9s" },
        { "processing short of the window",
            { R"({"ok":true,"text":"one","backend":"sf_speech_recognizer","processed_audio_seconds":4.0})", R"({"ok":true,"text":"two","backend":"sf_speech_recognizer","processed_audio_seconds":0.5})" },
            "processing_incomplete", "" },
        { "segment past the window",
            { R"({"ok":true,"text":"one","backend":"speech_transcriber"})", R"({"ok":true,"text":"two","backend":"speech_transcriber","segments":[{"text":"two","start_ts":0.1,"end_ts":99.0}]})" },
            "bridge_error", "invalid segment range" },
        { "killed bridge", { R"({"ok":true,"text":"one","backend":"speech_transcriber"})", "!kill" }, "bridge_error", "" },
        { "empty answer", { R"({"ok":true,"text":"one","backend":"speech_transcriber"})", R"({"ok":true,"text":"  ","backend":"speech_transcriber"})" },
            "empty_speech_window", "" },
    };
    for (auto const& c : cases) {
        // Built anew per case, so the script starts at its first line and requests counts from
        // zero.
        ScriptedBridge bridge(c.replies);
        auto result = transcribe_pcm_with_backend(speech.samples, rate, "en-US");
        ASSERT_FALSE(result) << c.name;
        // Exactly two: the doubtful answer is not asked for again.
        EXPECT_EQ(bridge.requests(), 2u) << c.name;
        auto report = incomplete_report(result.error());
        // nlohmann::json sorts object keys, so dumping the parsed report gives back the same text
        // only if it was compact and sorted already. The 24 skips the prefix
        // "recognition_incomplete: ".
        EXPECT_EQ(report.dump(), result.error().to_string().substr(24)) << "keys are sorted";
        EXPECT_EQ(report["complete"], false);
        EXPECT_EQ(report["timing_precision"], "phrase_or_window");
        ASSERT_EQ(report["gaps"].size(), 1u) << c.name << report.dump();
        auto const& gap = report["gaps"][0];
        EXPECT_EQ(gap["reason"], c.reason) << c.name;
        if (!c.detail.empty()) {
            EXPECT_EQ(gap["detail"], c.detail) << c.name;
        }
        // Past 1 s, so the gap belongs to the second window; the first starts at 0.
        EXPECT_GT(gap["start_seconds"].get<double>(), 1.0) << c.name;
        // StartsWith rather than equality, because a doubtful window may add its own partial text,
        // such as "tw" after the timeout.
        EXPECT_THAT(report["raw"]["text"].get<std::string>(), ::testing::StartsWith("one")) << c.name;
        EXPECT_TRUE(report["raw"]["avg_logprob"].is_null());
        EXPECT_FALSE(bridge.window_folders_left()) << c.name;
    }
}

TEST(AppleFileTranscription, AnswersJoinOnTheFileClock)
{
    TwoPhrases speech;
    if (speech.samples.empty())
        GTEST_SKIP() << "espeak-ng or sox missing";
    // The spaces around "one" must vanish: the texts are trimmed and joined with a single space.
    ScriptedBridge bridge({ R"({"ok":true,"text":" one ","backend":"speech_transcriber","segments":[{"text":"one","start_ts":0.5,"end_ts":1.0}]})",
        R"({"ok":true,"text":"two","backend":"speech_transcriber"})" });
    auto result = transcribe_pcm_with_backend(speech.samples, rate, "en-US");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->text, "one two");
    EXPECT_EQ(result->backend, AppleSttBackend::SpeechTranscriber);
    // Two, although the second reply brought no segments of its own.
    ASSERT_EQ(result->segments.size(), 2u);
    EXPECT_NEAR(result->segments[0].start_ts, 0.5, 1e-3); // the first window starts at 0
    // Text without segments: one segment over its whole window.
    EXPECT_GT(result->segments[1].start_ts, 1.0f);
    EXPECT_GT(result->segments[1].end_ts, result->segments[1].start_ts);
    EXPECT_LE(result->segments[1].end_ts, double(speech.samples.size()) / rate);
    EXPECT_FALSE(result->segments[1].confidence);
    // Each window went out as 32-bit float WAV readable by its owner only.
    auto log = bridge.bridge.logged();
    EXPECT_THAT(log, HasSubstr("wav_mode=600"));
    EXPECT_THAT(log, HasSubstr("palavo-apple-file-"));
    EXPECT_THAT(log, HasSubstr("\"deadline_policy\":\"whole_file\""));
    EXPECT_THAT(log, HasSubstr("\"locale\":\"en-US\""));
    EXPECT_FALSE(bridge.window_folders_left());
}

// Everything a transcription gives back, as text.
std::string outcome(Result<AppleFileResult> const& result)
{
    // The error text includes the report with its gaps and raw text, so comparing it covers the
    // failed case too.
    if (!result)
        return result.error().to_string();
    std::string text = result->text + "|" + (result->backend ? std::to_string(int(*result->backend)) : "none");
    for (auto const& segment : result->segments)
        text += "|" + nlohmann::json(pipeline::to_value(segment)).dump();
    return text;
}

// The digests of the window WAVs the bridge was sent, in order.
std::vector<std::string> window_digests(std::string const& log)
{
    std::vector<std::string> digests;
    // 8 is the length of "wav_fnv="; the digest runs to the line end. Without a newline the count
    // is huge and substr stops at the end of the log.
    for (auto at = log.find("wav_fnv="); at != std::string::npos; at = log.find("wav_fnv=", at + 1))
        digests.push_back(log.substr(at + 8, log.find('\n', at) - at - 8));
    return digests;
}

// 16-bit samples answer exactly as their floats do: the same windows go out
// as the same WAV bytes, and the result or the receipt of a doubtful window
// is the same.
TEST(AppleFileTranscription, SixteenBitSamplesAnswerAsTheirFloats)
{
    TwoPhrases speech;
    if (speech.samples.empty())
        GTEST_SKIP() << "espeak-ng or sox missing";
    std::vector<std::int16_t> pcm16;
    // Takes floats that are whole multiples of 1/32768 back to their integers. The assertion below
    // proves the trip exact; without it the two runs could get different audio.
    for (float f : speech.samples)
        pcm16.push_back(std::int16_t(std::lround(f * 32768.0f)));
    std::vector<float> back(pcm16.size());
    pcm16_to_float(pcm16, back);
    ASSERT_EQ(back, speech.samples);
    // Odd lengths pad the last half-second block, in either form.
    for (std::size_t cut : { std::size_t(0), std::size_t(1234) }) {
        // The first pair of replies succeeds and the second ends in a blank answer, so both the
        // result and the failure report are compared.
        for (auto const& replies : { std::vector<std::string> { R"({"ok":true,"text":"one","backend":"speech_transcriber","segments":[{"text":"one","start_ts":0.5,"end_ts":1.0}]})",
                                         R"({"ok":true,"text":"two","backend":"speech_transcriber"})" },
                 std::vector<std::string> { R"({"ok":true,"text":"one","backend":"speech_transcriber"})", R"({"ok":true,"text":"  ","backend":"speech_transcriber"})" } }) {
            SCOPED_TRACE(fmt::format("cut {}, second reply {}", cut, replies[1]));
            std::vector<float> floats(speech.samples.begin(), speech.samples.end() - std::ptrdiff_t(cut));
            std::vector<std::int16_t> shorts(pcm16.begin(), pcm16.end() - std::ptrdiff_t(cut));
            std::string as_floats;
            std::string as_shorts;
            std::vector<std::string> sent_floats;
            std::vector<std::string> sent_shorts;
            {
                // The block ends the first bridge before the next is built, so their logs and
                // variables do not mix.
                ScriptedBridge bridge(replies);
                auto result = transcribe_pcm_with_backend(floats, rate, "en-US");
                as_floats = outcome(result);
                sent_floats = window_digests(bridge.bridge.logged());
            }
            {
                ScriptedBridge bridge(replies);
                auto result = transcribe_pcm16_with_backend(shorts, rate, "en-US");
                as_shorts = outcome(result);
                sent_shorts = window_digests(bridge.bridge.logged());
                EXPECT_FALSE(bridge.window_folders_left());
            }
            // Guards the comparison below: two empty lists would also be equal.
            EXPECT_EQ(sent_floats.size(), 2u);
            EXPECT_EQ(sent_shorts, sent_floats);
            EXPECT_EQ(as_shorts, as_floats);
            EXPECT_THAT(as_floats, HasSubstr("one"));
        }
    }
}

TEST(AppleFileTranscription, BadAudioNeverReachesTheBridge)
{
    // No replies are scripted, since none of these calls should send a transcribe request.
    ScriptedBridge bridge({});
    auto zero_rate = transcribe_pcm_with_backend({ 0.1f, 0.2f }, 0, "en-US");
    ASSERT_FALSE(zero_rate);
    EXPECT_EQ(zero_rate.error().to_string(), "recognition_incomplete: invalid Apple file sample rate");
    // Empty audio is a success with no text and no backend, as no bridge answered.
    auto empty = transcribe_pcm_with_backend({}, rate, "en-US");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->text.empty());
    EXPECT_FALSE(empty->backend);
    // Two seconds of NaN. Success and a recognition_incomplete error are both accepted; what is
    // fixed is that no request goes out.
    std::vector<float> nan(rate * 2, std::numeric_limits<float>::quiet_NaN());
    auto invalid = transcribe_pcm_with_backend(nan, rate, "en-US");
    if (!invalid) {
        EXPECT_THAT(invalid.error().to_string(), HasSubstr("recognition_incomplete"));
    }
    EXPECT_EQ(bridge.requests(), 0u);
    EXPECT_FALSE(bridge.window_folders_left());
}

TEST(AppleFileReadiness, RefusesWhatWouldNeedAPromptOrADownload)
{
    struct Case {
        char const* probe;
        char const* message;
    };
    // In the first case the locale is neither supported nor installed, and the expected message
    // shows that support is judged first. In the third and fourth ok is false too, yet the message
    // must name the permission.
    std::vector<Case> const cases {
        { R"({"ok":true,"locale_supported":false,"locale_installed":false,"speech_auth":"authorized"})",
            "Apple on-device STT does not support locale 'en-US' without changing host state" },
        { R"({"ok":true,"locale_supported":true,"locale_installed":false,"speech_auth":"authorized"})",
            "Apple on-device STT assets for locale 'en-US' are not installed; unattended replay refuses to download them" },
        { R"({"ok":false,"locale_supported":true,"locale_installed":true,"speech_auth":"not_determined"})",
            "Speech Recognition permission is not determined; unattended replay refuses to request it" },
        { R"({"ok":false,"locale_supported":true,"locale_installed":true,"speech_auth":"denied"})",
            "Speech Recognition permission is denied; unattended replay will not change it" },
        { ready_probe, "" },
    };
    for (auto const& c : cases) {
        ScriptedBridge bridge({});
        // Replaces the ready probe set by ScriptedBridge; declared later, it is destroyed first.
        ScopedEnv probe("PALAVO_FAKE_BRIDGE_PROBE", std::string(c.probe) + "\n");
        auto ready = ensure_noninteractive_ready("en-US");
        if (*c.message) {
            ASSERT_FALSE(ready) << c.probe;
            EXPECT_EQ(ready.error().to_string(), c.message);
        } else {
            EXPECT_TRUE(ready) << ready.error().to_string();
        }
        EXPECT_EQ(bridge.requests(), 0u);
        EXPECT_THAT(bridge.bridge.logged(), HasSubstr("\"allow_download\":false"));
    }
}

} // namespace
} // namespace palavo::apple_stt
