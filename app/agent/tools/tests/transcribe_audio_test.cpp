#include <palavo/agent/tools/transcribe_audio.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/tool_registry.h>
#include <palavo/audio/wav.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/temp_home.h>
#include <palavo/testing/testing.h>
#include <palavo/vad/extract.h>
#include <palavo/whisper/slot.h>

#include "bundle_gen.h"

namespace palavo::agent::tools {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Counts the engine's calls; the pre-filter is the real Silero one, language
// detection and transcription are scripted, and the transcription can be
// held until the test lets it go.
class CountingEngine final : public TranscribeAudioEngine {
public:
    Result<void> init() override
    {
        ++inits;
        if (init_failure)
            return err("{}", *init_failure);
        return {};
    }
    Result<std::string> model_id() override { return std::string("stub-model"); }
    Result<ExtractedSpeechOutput> extract_speech(std::span<float const> samples, std::uint32_t rate) override
    {
        return real.extract_speech(samples, rate);
    }
    Result<std::string> detect_language(std::span<float const>, std::uint32_t) override
    {
        ++detections;
        return std::string("en");
    }
    Result<std::string> transcribe(std::span<float const> samples, std::uint32_t, std::string_view language) override
    {
        {
            std::unique_lock lock(mutex);
            transcriptions.emplace_back(language);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
        }
        return fmt::format("{} samples in {}", samples.size(), language);
    }

    void release()
    {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    void wait_entered()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }

    WhisperSingleton real;
    std::optional<std::string> init_failure;
    int inits { 0 };
    int detections { 0 };
    std::vector<std::string> transcriptions;
    std::mutex mutex;
    std::condition_variable changed;
    bool hold { false };
    bool entered { false };
};

struct Fixture : palavo::testing::TempHome {
    Fixture() { fs::create_directories(data / "takes"); }

    fs::path wav(fs::path const& path, std::vector<std::int16_t> const& samples, std::uint32_t rate = 16000) const
    {
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(audio::write_wav_i16(path, samples, rate));
        return path;
    }
    fs::path silence(fs::path const& path) const { return wav(path, std::vector<std::int16_t>(16000 * 2, 0)); }
    // Polish speech from espeak-ng; empty when the program is missing.
    fs::path speech(fs::path const& path) const
    {
        fs::create_directories(path.parent_path());
        auto made = palavo::testing::run_process({ "espeak-ng", "-v", "pl", "-w", path.string(),
            "Dzień dobry, to jest krótkie nagranie do przepisania." });
        return made.status == 0 && fs::exists(path) ? path : fs::path();
    }
};

json report(json input, TranscribeAudioEngine& engine)
{
    auto out = transcribe_audio_from_input_with_engine(input, engine);
    if (!out)
        return json { { "error", out.error().message() } };
    return json::parse(*out);
}

std::string error_of(json const& out) { return out.contains("error") ? out["error"].get<std::string>() : "no error"; }

TEST(TranscribeAudio, SilenceReportsNoSpeechWithoutDetectionOrTranscription)
{
    Fixture f;
    auto path = f.silence(f.data / "takes" / "quiet.wav");
    CountingEngine engine;
    auto out = report(json { { "path", "  " + path.string() + "\n" } }, engine);
    ASSERT_FALSE(out.contains("error")) << out;
    EXPECT_EQ(out["path"], path.string());
    EXPECT_EQ(out["transcript"], "");
    EXPECT_EQ(out["model_id"], "stub-model");
    EXPECT_TRUE(out["detected_language"].is_null());
    EXPECT_EQ(out["language_source"], "none");
    EXPECT_EQ(out["duration_seconds"], 2.0);
    EXPECT_EQ(out["speech_duration_seconds"], 0.0);
    EXPECT_EQ(out["sample_rate"], 16000);
    EXPECT_EQ(out["input_samples"], 32000);
    EXPECT_EQ(out["speech_samples"], 0);
    EXPECT_EQ(out["vad"]["no_speech_reason"], "vad_no_speech_detected");
    EXPECT_EQ(engine.detections, 0);
    EXPECT_TRUE(engine.transcriptions.empty());
}

TEST(TranscribeAudio, PathsAreCheckedBeforeTheEngineRuns)
{
    Fixture f;
    auto good = f.silence(f.data / "takes" / "clip.WAV");
    f.silence(f.data / "takes" / "clip.aac");
    f.silence(f.data / "takes" / "clip");
    fs::create_directories(f.data / "takes" / "take.wav");
    palavo::testing::TempDir elsewhere;
    auto outside = f.silence(fs::canonical(elsewhere.path()) / "out.wav");
    fs::create_symlink(outside, f.data / "takes" / "link.wav");

    struct Case {
        json path;
        std::string error;
    };
    std::vector<Case> cases {
        { "   ", "Missing required non-empty string field 'path'" },
        { 5, "Missing required non-empty string field 'path'" },
        { (f.data / "takes" / "take.wav").string(), "Path is not a file: " + (f.data / "takes" / "take.wav").string() },
        { (f.data / "takes" / "clip.aac").string(), "Unsupported audio extension 'aac'. Expected wav, m4a, mp3, flac, or ogg" },
        { (f.data / "takes" / "clip").string(), "Audio path must include a supported extension (wav, m4a, mp3, flac, ogg)" },
        { (f.data / "takes" / "link.wav").string(),
            "Audio path is outside allowed directories (~/.palavo or agent assets): " + outside.string() },
        { outside.string(), "Audio path is outside allowed directories (~/.palavo or agent assets): " + outside.string() },
    };
    CountingEngine engine;
    for (auto const& c : cases) {
        json input { { "path", c.path } };
        if (c.path.is_number())
            input = json { { "path", 5 } };
        EXPECT_EQ(error_of(report(input, engine)), c.error) << c.path;
    }
    EXPECT_EQ(engine.inits, 0);
    // A missing file fails at its resolution with the system's text.
    auto missing = error_of(report(json { { "path", (f.data / "takes" / "gone.wav").string() } }, engine));
    EXPECT_NE(missing, "no error");
    EXPECT_EQ(missing.find("Path must be absolute"), std::string::npos);

    // Relative to the working directory: resolved, then refused as relative.
    auto cwd = fs::current_path();
    fs::current_path(f.data / "takes");
    auto relative = error_of(report(json { { "path", "clip.WAV" } }, engine));
    auto relative_missing = error_of(report(json { { "path", "nothing.wav" } }, engine));
    fs::current_path(cwd);
    EXPECT_EQ(relative, "Path must be absolute: clip.WAV");
    EXPECT_EQ(relative_missing.find("Path must be absolute"), std::string::npos) << relative_missing;

    EXPECT_FALSE(report(json { { "path", good.string() } }, engine).contains("error"));
    EXPECT_EQ(engine.inits, 1);
}

TEST(TranscribeAudio, AHintIsUsedAsGivenAndOtherwiseTheLanguageIsDetected)
{
    Fixture f;
    auto path = f.speech(f.data / "takes" / "pl.wav");
    if (path.empty())
        GTEST_SKIP() << "espeak-ng unavailable";
    CountingEngine engine;
    auto provided = report(json { { "path", path.string() }, { "language", " pl " } }, engine);
    ASSERT_FALSE(provided.contains("error")) << provided;
    EXPECT_EQ(provided["detected_language"], "pl");
    EXPECT_EQ(provided["language_source"], "provided");
    EXPECT_EQ(engine.detections, 0);
    EXPECT_GT(provided["speech_samples"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(provided["transcript"], fmt::format("{} samples in pl", provided["speech_samples"].get<std::uint64_t>()));

    auto detected = report(json { { "path", path.string() }, { "language", "  " } }, engine);
    EXPECT_EQ(detected["detected_language"], "en");
    EXPECT_EQ(detected["language_source"], "detected");
    EXPECT_EQ(engine.detections, 1);
    EXPECT_EQ(engine.transcriptions, (std::vector<std::string> { "pl", "en" }));
}

TEST(TranscribeAudio, TheReadLeaseIsHeldUntilTheReportIsBuilt)
{
    Fixture f;
    auto path = f.speech(f.data / "takes" / "held.wav");
    if (path.empty())
        GTEST_SKIP() << "espeak-ng unavailable";
    auto engine = std::make_shared<CountingEngine>();
    engine->hold = true;
    ToolRegistry registry;
    ASSERT_TRUE(register_transcription_tools(registry, { engine }));
    std::optional<Result<std::vector<ToolResultContent>>> items;
    std::thread call([&] {
        items = palavo::testing::run_awaitable(registry.dispatch("transcribe_audio", json { { "path", path.string() } }));
    });
    engine->wait_entered();
    auto while_held = palavo::testing::run_process({ "flock", "-n", "-x", f.data.string(), "true" });
    engine->release();
    call.join();
    EXPECT_NE(while_held.status, 0);
    EXPECT_EQ(palavo::testing::run_process({ "flock", "-n", "-x", f.data.string(), "true" }).status, 0);
    ASSERT_TRUE(items && *items);
    ASSERT_EQ((*items)->size(), 1u);
    auto const* text = std::get_if<tool_result::Text>(&(*items)->at(0));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(json::parse(text->text)["language_source"], "detected");
}

// An engine that throws: the worker's fault reaches the model as one error item.
class ThrowingEngine final : public TranscribeAudioEngine {
public:
    Result<void> init() override { throw std::runtime_error("engine fault"); }
    Result<std::string> model_id() override { return std::string("x"); }
    Result<ExtractedSpeechOutput> extract_speech(std::span<float const>, std::uint32_t) override { return ExtractedSpeechOutput {}; }
    Result<std::string> detect_language(std::span<float const>, std::uint32_t) override { return std::string("en"); }
    Result<std::string> transcribe(std::span<float const>, std::uint32_t, std::string_view) override { return std::string(); }
};

TEST(TranscribeAudio, AFaultInTheWorkerIsReportedAsAJoinError)
{
    Fixture f;
    auto path = f.silence(f.data / "takes" / "fault.wav");
    ToolRegistry registry;
    ASSERT_TRUE(register_transcription_tools(registry, { std::make_shared<ThrowingEngine>() }));
    auto items = palavo::testing::run_awaitable(registry.dispatch("transcribe_audio", json { { "path", path.string() } }));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(std::get<tool_result::ErrorText>(items->at(0)).text, "audio transcription worker join error");
    EXPECT_EQ(registry.policy("transcribe_audio")->risk, ToolRisk::ReadOnly);
}

TEST(TranscribeAudio, OutputKeepsItsKeyOrderAndShortFloats)
{
    TranscribeAudioOutput output;
    output.path = "/p.wav";
    output.transcript = "hi";
    output.model_id = "m";
    output.detected_language = "pl";
    output.language_source = "provided";
    output.duration_seconds = 0.1f;
    output.speech_duration_seconds = 0.0f;
    output.sample_rate = 48000;
    output.input_samples = 4800;
    output.speech_samples = 0;
    output.vad.speech_pct = 100.0f / 3.0f;
    output.vad.speech_windows = 1;
    output.vad.total_windows = 3;
    EXPECT_EQ(serialize_output(output), R"({
  "path": "/p.wav",
  "transcript": "hi",
  "model_id": "m",
  "detected_language": "pl",
  "language_source": "provided",
  "duration_seconds": 0.1,
  "speech_duration_seconds": 0.0,
  "sample_rate": 48000,
  "input_samples": 4800,
  "speech_samples": 0,
  "vad": {
    "speech_pct": 33.333332,
    "speech_windows": 1,
    "total_windows": 3,
    "no_speech_reason": null
  }
})");
}

// The real engine: a random-weight bundle through PALAVO_MODEL_PATH in a slot of its own.
TEST(TranscribeAudio, TheSharedWhisperEngineReportsItsModelFolder)
{
    if (!fs::exists(whisper::bundle_gen::default_mel_filters()))
        GTEST_SKIP() << "reference data " << whisper::bundle_gen::default_mel_filters() << " not found";
    Fixture f;
    auto path = f.speech(f.data / "takes" / "real.wav");
    if (path.empty())
        GTEST_SKIP() << "espeak-ng unavailable";
    auto bundle = f.base / "tiny-random";
    fs::create_directories(bundle);
    whisper::bundle_gen::Options options;
    options.arch = whisper::bundle_gen::tiny_test_architecture();
    options.arch.n_vocab = 1800;
    options.arch.n_text_ctx = 448;
    options.timestamps = true;
    options.alignment_heads = { { 1, 0 }, { 1, 2 } };
    ASSERT_TRUE(whisper::bundle_gen::write_random_bundle(bundle, options));
    palavo::testing::ScopedEnv keep_warm("PALAVO_WHISPER_IDLE_UNLOAD_SECS", "0");

    {
        palavo::testing::ScopedEnv no_model("PALAVO_MODEL_PATH", (f.base / "empty").string());
        palavo::testing::ScopedEnv no_local("LOCAL_MODEL", "/nonexistent/model");
        whisper::WhisperSlot slot;
        WhisperSingleton engine(slot);
        EXPECT_EQ(error_of(report(json { { "path", path.string() } }, engine)),
            "Failed to initialize shared Whisper engine. If this build has no embedded model, set PALAVO_MODEL_PATH to a "
            "complete Whisper model directory.");
    }

    palavo::testing::ScopedEnv model("PALAVO_MODEL_PATH", bundle.string());
    whisper::WhisperSlot slot;
    WhisperSingleton engine(slot);
    auto out = report(json { { "path", path.string() } }, engine);
    ASSERT_FALSE(out.contains("error")) << out;
    EXPECT_EQ(out["model_id"], "tiny-random");
    EXPECT_EQ(out["language_source"], "detected");
    EXPECT_TRUE(out["detected_language"].is_string());
    EXPECT_TRUE(out["transcript"].is_string());
    EXPECT_GT(out["speech_samples"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(slot.is_initialized());
}

} // namespace
} // namespace palavo::agent::tools
