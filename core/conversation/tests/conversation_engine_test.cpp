/*
 * Runs the conversation engine against the scripted runtime and checks model paths, loading,
 * framing, resampling, a full spoken exchange and failures. The fixture owns the model files, the
 * script and a clock that stands still until a test moves it, so pauses are measured in simulated
 * time. The voice detector is the real one, which is why the exchanges are fed synthesised speech
 * rather than a tone. Results are read from three places: the engine's return values, the captured
 * log and the script's counters.
 */
#include <palavo/conversation/conversation_engine.h>
#include <palavo/conversation/testing/scripted_runtime.h>

#include <palavo/testing/log_capture.h>
#include <palavo/testing/spoken.h>
#include <palavo/testing/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace palavo::conversation {
namespace {

using namespace std::chrono_literals;
using palavo::testing::TempDir;
using conversation::testing::ScriptedRuntimeScript;
using conversation::testing::ScriptedSpeechModelRuntime;
using ::testing::HasSubstr;

// Gives each test its own model directory, script and clock. The engines it makes call back into
// the fixture for the time, so they must not outlive it.
struct EngineFixture : ::testing::Test {
    EngineFixture()
    {
        // Drops lines captured earlier, so that the counts in a test cover that test alone.
        log->clear();
        config = MoshiConfig::defaults_in(dir.path());
        std::filesystem::create_directories(config.lm_model_path.parent_path());
        std::filesystem::create_directories(config.mimi_model_path.parent_path());
        // Any content will do: validate looks only for the files' existence, and the scripted
        // runtime never opens them.
        palavo::testing::write_file(config.lm_model_path, "weights");
        palavo::testing::write_file(config.mimi_model_path, "weights");
    }

    std::unique_ptr<ConversationEngine> engine()
    {
        // The lambda reads the fixture's now at each call, so changing that field moves the
        // engine's time.
        auto made = ConversationEngine::create(config, ConversationEngineDeps { runtime, [this] { return now; } });
        EXPECT_TRUE(made) << made.error().to_string();
        return std::move(*made);
    }

    // Feeds 48 kHz audio in 80 ms chunks, the clock moving 80 ms per chunk.
    void feed_48k(ConversationEngine& e, std::span<float const> samples)
    {
        // 3840 samples at 48 kHz last 80 ms and become 1920 at 24 kHz, exactly one model frame, so
        // the clock and the audio advance together. The last chunk may be shorter.
        for (std::size_t at = 0; at < samples.size(); at += 3840) {
            auto chunk = samples.subspan(at, std::min<std::size_t>(3840, samples.size() - at));
            auto processed = e.process_audio_any_rate(chunk, 48000);
            ASSERT_TRUE(processed) << processed.error().to_string();
            now += 80ms;
        }
    }

    std::shared_ptr<palavo::testing::LogCapture> log = palavo::testing::log_capture("debug");
    TempDir dir;
    MoshiConfig config;
    std::shared_ptr<ScriptedRuntimeScript> script = std::make_shared<ScriptedRuntimeScript>();
    // Built from script, which therefore has to be declared first; both then see the same script.
    std::shared_ptr<ScriptedSpeechModelRuntime> runtime = std::make_shared<ScriptedSpeechModelRuntime>(script);
    Instant now {};
};

// The files exist, so a missing model cannot be what makes create fail; the absent runtime is.
TEST(ConversationEngine, WithoutASpeechModelRuntimeNothingStarts)
{
    auto log = palavo::testing::log_capture("debug");
    TempDir dir;
    auto const config = MoshiConfig::defaults_in(dir.path());
    for (auto const& path : { config.lm_model_path, config.mimi_model_path }) {
        std::filesystem::create_directories(path.parent_path());
        palavo::testing::write_file(path, "x");
    }
    auto made = ConversationEngine::create(config);
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(ErrorKind::unsupported));
    EXPECT_EQ(made.error().to_string(), no_speech_model_runtime);
    EXPECT_FALSE(log->mentions("ConversationEngine created"));
}

TEST(MoshiConfig, DefaultsVoicesAndMissingFiles)
{
    // Fixes the home directory, so the expected paths do not depend on who runs the test.
    palavo::testing::ScopedEnv home { "HOME", "/home/u" };
    auto const config = MoshiConfig::defaults();
    EXPECT_EQ(config.lm_model_path, "/home/u/.palavo/models/moshiko-q8/model.q8.gguf");
    EXPECT_EQ(config.mimi_model_path, "/home/u/.palavo/models/csm-1b/mimi.safetensors");
    EXPECT_EQ(config.tokenizer_path, "/home/u/.palavo/models/moshiko-q8/tokenizer_spm_32k_3.model");
    EXPECT_EQ(config.voice, "moshiko");
    EXPECT_EQ(config.max_steps, 500u);
    EXPECT_EQ(config.acoustic_delay, 2u);
    EXPECT_DOUBLE_EQ(config.temperature, 0.8);
    auto const other = MoshiConfig::moshika();
    EXPECT_EQ(other.lm_model_path, "/home/u/.palavo/models/moshika-q8/model.q8.gguf");
    EXPECT_EQ(other.tokenizer_path, "/home/u/.palavo/models/moshika-q8/tokenizer_spm_32k_3.model");
    EXPECT_EQ(other.mimi_model_path, config.mimi_model_path);
    EXPECT_EQ(other.voice, "moshika");
    EXPECT_EQ(moshi_models_dir(std::nullopt), "./.palavo/models");

    EXPECT_EQ(config.validate().error().message(),
        "Moshi model not found at: /home/u/.palavo/models/moshiko-q8/model.q8.gguf. Run scripts/download-moshi.sh");
    TempDir dir;
    auto present = MoshiConfig::defaults_in(dir.path());
    // Only the language model's file is written, which takes validate past its first check to the
    // codec.
    std::filesystem::create_directories(present.lm_model_path.parent_path());
    palavo::testing::write_file(present.lm_model_path, "x");
    EXPECT_EQ(present.validate().error().message(),
        fmt::format("Mimi codec not found at: {}. Run scripts/download-moshi.sh", present.mimi_model_path.string()));
}

TEST_F(EngineFixture, InitLoadsOnceWithTheModelsValues)
{
    auto e = engine();
    EXPECT_TRUE(log->mentions("Metal unavailable (no Metal device on this platform), falling back to CPU"));
    EXPECT_TRUE(log->mentions("ConversationEngine created (device: Cpu, voice: moshiko)"));
    ASSERT_TRUE(e->init());
    // The second call has to return early: loading again would add to the three recorded calls,
    // which are codec, language model and generation state.
    ASSERT_TRUE(e->init());
    EXPECT_TRUE(log->mentions("Using dtype: F32, device: Cpu"));
    // Held to the end of the test, so nothing after this may call into the runtime, which takes
    // the same mutex.
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->calls.size(), 3u) << "loaded once";
    EXPECT_EQ(script->codec_codebooks, 8u);
    auto const& g = script->generation_config.value();
    EXPECT_EQ(g.text_sampling.top_k, 250u);
    EXPECT_EQ(g.audio_sampling.top_k, 250u);
    EXPECT_DOUBLE_EQ(g.audio_sampling.temperature, 0.8);
    EXPECT_EQ(g.text_sampling.seed, 42u);
    // The default 500 steps plus the 20 that init adds.
    EXPECT_EQ(g.max_step_idx, 520u);
    EXPECT_FALSE(g.pad_mult || g.repetition_penalty || g.cfg_alpha);
    EXPECT_EQ(g.generation.generated_audio_codebooks, 8u);
    EXPECT_EQ(g.generation.input_audio_codebooks, 8u);
    EXPECT_EQ(g.generation.text_pad_token, 3u);
    EXPECT_EQ(g.generation.acoustic_delay, 2u);
}

TEST_F(EngineFixture, LoadFailuresNameWhatFailed)
{
    std::filesystem::remove(config.lm_model_path);
    auto missing = engine();
    // No explicit init here: process_audio runs it before buffering samples and passes its error
    // on.
    EXPECT_EQ(missing->process_audio(std::vector<float>(1920)).error().message(),
        fmt::format("Moshi model not found at: {}. Run scripts/download-moshi.sh", config.lm_model_path.string()));
    palavo::testing::write_file(config.lm_model_path, "weights");

    script->codec_load_failure = Error("safetensors header truncated");
    auto e = engine();
    auto failed = e->init();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "Failed to load Mimi codec: safetensors header truncated");
    EXPECT_FALSE(e->initialized());

    script->codec_load_failure.reset();
    script->lm_load_failure = Error("gguf magic mismatch");
    // The same engine tries again after its failed init. The codec now loads, so the error comes
    // from the next stage.
    EXPECT_EQ(e->init().error().to_string(), "Failed to load Moshi LM model: gguf magic mismatch");
}

TEST_F(EngineFixture, FramesOf1920SamplesAndTheResampler)
{
    auto e = engine();
    // One sample short of a frame, so nothing is processed; the single sample that follows
    // completes the 1920.
    EXPECT_FALSE(e->process_audio(std::vector<float>(1919)).value());
    EXPECT_TRUE(e->process_audio(std::vector<float>(1)).value());
    EXPECT_EQ(e->buffered_samples(), 0u);
    EXPECT_FALSE(e->resampler());
    // A long chunk leaves no whole frame behind.
    EXPECT_TRUE(e->process_audio(std::vector<float>(3 * 1920 + 5)).value());
    // 3 * 1920 + 5 is 5765 samples: three frames are taken and 5 remain.
    EXPECT_EQ(e->buffered_samples(), 5u);

    // 3830 samples at 48 kHz become 1915, which with the 5 still buffered make exactly one frame.
    EXPECT_TRUE(e->process_audio_any_rate(std::vector<float>(3840 - 10), 48000).value());
    ASSERT_TRUE(e->resampler());
    EXPECT_FLOAT_EQ(e->resampler()->ratio(), 0.5f);
    EXPECT_EQ(log->count("Initializing Resampler24k for 48000Hz → 24000Hz"), 1u);
    EXPECT_TRUE(e->process_audio_any_rate(std::vector<float>(3840), 48000).value());
    EXPECT_EQ(log->count("Initializing Resampler24k"), 1u) << "one resampler per rate";
    e->reset();
    EXPECT_FALSE(e->resampler());
    EXPECT_EQ(e->buffered_samples(), 0u);
    EXPECT_TRUE(log->mentions("Conversation reset"));
    std::lock_guard lock(script->mutex);
    // The generation state exists since the first process_audio, so the one reset restores it
    // once.
    EXPECT_EQ(script->restores, 1u);
}

// Speech at 48 kHz followed by 1.5 s of silence.
std::vector<float> spoken_48k() { return palavo::testing::spoken_samples("hello there, how are you today", 48000, 72000); }

// The 1.5 s of silence outlasts the 800 ms that end a turn, so the answer is generated while the
// audio is still being fed. Silence after it must not start a second one, hence the single log
// line expected.
TEST_F(EngineFixture, SpeechThenSilenceIsAnsweredOnce)
{
    auto const speech = spoken_48k();
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are part of the test material";
    auto e = engine();
    EXPECT_FALSE(e->get_response());
    feed_48k(*e, speech);

    auto const generating = log->lines_containing("Generating response for ");
    ASSERT_EQ(generating.size(), 1u) << log->text();
    std::size_t frames = 0;
    {
        std::lock_guard lock(script->mutex);
        frames = script->encoded_frames;
        // Each encoded user frame takes one step, and each step gives one answer frame of 1920
        // samples. The sample count, the logged seconds and the assistant turn's size all follow
        // from this number.
        EXPECT_EQ(script->steps, frames);
    }
    EXPECT_GT(frames, 5u);
    EXPECT_THAT(generating[0], HasSubstr(fmt::format("Generating response for {} audio frames...", frames)));
    auto const samples = frames * 1920;
    EXPECT_TRUE(log->mentions(fmt::format("Response generated: {} samples ({:.2f}s)", samples, samples / 24000.0)));
    EXPECT_TRUE(log->mentions("Turn state changed to: UserSpeaking"));
    EXPECT_TRUE(log->mentions("Turn state changed to: Processing"));
    // The answer is complete before process_audio returns, so neither AssistantSpeaking nor a
    // raised flag is left to see here.
    EXPECT_EQ(e->state(), ConversationState::Idle);
    EXPECT_FALSE(e->generating()->load());
    ASSERT_EQ(e->context().turns().size(), 2u);
    EXPECT_EQ(e->context().turns()[0].role, "user");
    EXPECT_EQ(e->context().turns()[1].codes.size(), frames);

    auto answer = e->get_response();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), samples);
    // The scripted answer is a 440 Hz tone: count its rising zero crossings over one second.
    std::size_t rising = 0;
    for (std::size_t i = 1; i < std::min<std::size_t>(answer->size(), 24000); ++i)
        rising += (*answer)[i - 1] < 0.0f && (*answer)[i] >= 0.0f;
    // The count stands for a frequency only over a full second; a shorter answer skips it. The
    // tolerance of 2 leaves room for crossings at the edges.
    if (answer->size() >= 24000) {
        EXPECT_NEAR(static_cast<double>(rising), 440.0, 2.0);
    }
    // The first fetch emptied the buffer, so the same answer is not given twice.
    EXPECT_FALSE(e->get_response());
}

TEST_F(EngineFixture, AFailingStepEndsTheTurnAndIsReturned)
{
    auto const speech = spoken_48k();
    ASSERT_FALSE(speech.empty());
    script->step_failure = Error("tensor shape mismatch");
    auto e = engine();
    // Holds the value false, which is still a success: the loop below tests whether there is an
    // error, not the bool inside.
    Result<bool> last = false;
    // Stops at the first error. Frames before the end of the turn pass, since steps are taken only
    // once the user has finished.
    for (std::size_t at = 0; at < speech.size() && last; at += 3840, now += 80ms)
        last = e->process_audio_any_rate(std::span<float const>(speech).subspan(at, std::min<std::size_t>(3840, speech.size() - at)), 48000);
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().to_string(), "tensor shape mismatch");
    // The failed turn was closed: the state is Idle, the generating flag is down, and with decode
    // never reached there are no samples to fetch.
    EXPECT_EQ(e->state(), ConversationState::Idle);
    EXPECT_FALSE(e->generating()->load());
    EXPECT_FALSE(e->get_response());
}

} // namespace
} // namespace palavo::conversation
