/*
 * Checks the order of warm-up steps, which failures end it and what is logged, and that file
 * verdicts go to the Whisper slot. FakeEngines supplies callbacks that note their name and fail on
 * request, so the warm-up tests need no model or platform service; snapshot builds the settings
 * that steer the choice. Log lines are gathered in one shared capture, which is cleared before a
 * run whose messages are checked. The last test uses a real slot whose engine loader fails.
 */
#include <palavo/audio/wav.h>
#include <palavo/base/log.h>
#include <palavo/stt_engines/engines.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper/slot.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::stt {
namespace {

namespace pt = palavo::testing;
using ::testing::HasSubstr;

// Captures at level info, so that both completed and failed inferences, logged as info and warn,
// can be looked up.
pt::LogCapture& lines() { return *pt::log_capture("info"); }

// Engines that record which steps ran and fail the ones they are told to.
struct FakeEngines {
    bool apple_default { true };
    bool apple_init_fails { false };
    bool apple_inference_fails { false };
    bool whisper_init_fails { false };
    bool whisper_inference_fails { false };
    std::vector<std::string> calls;

    // The callbacks point at this object and read its flags when they run, so the fake must stay
    // alive and in place while the engines are used.
    WarmupEngines engines()
    {
        WarmupEngines out;
        out.apple_default = [this] { return apple_default; };
        out.apple_init = [this] { return step("apple_init", apple_init_fails, "speech permission denied"); };
        out.apple_transcribe = [this](std::span<float const> samples) {
            // One second at the 16 kHz the callback expects.
            EXPECT_EQ(samples.size(), 16000u);
            return step("apple_transcribe", apple_inference_fails, "bridge exited");
        };
        out.whisper_init = [this] { return step("whisper_init", whisper_init_fails, "model not found"); };
        out.whisper_transcribe = [this](std::span<float const> samples) {
            EXPECT_EQ(samples.size(), 16000u);
            return step("whisper_transcribe", whisper_inference_fails, "decode failed");
        };
        return out;
    }

    // Records the step and fails it with `error` when told to.
    Result<void> step(char const* name, bool fails, char const* error)
    {
        // Recorded before the outcome, so a failing step shows up in calls too.
        calls.push_back(name);
        return fails ? err("{}", error) : Result<void> {};
    }
};

// Builds a snapshot from a mode and then overwrites the tail patch kind and the provider, so the
// case sets these two directly whatever the settings led to.
config::RuntimeSettingsSnapshot snapshot(std::string mode, config::LocalTailPatchDisposition::Kind tail_patch,
    std::optional<TailProviderId> provider)
{
    // Static, so the folder outlasts the snapshots made from it and serves each call.
    static pt::TempDir directory;
    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(
        calibration::SealedEnergyCalibration::load(directory / "energy-calibration.json"));
    inputs->settings.asr_mode = std::move(mode);
    inputs->settings.cloud_consent = "granted";
    auto out = config::runtime_snapshot_from_captured(inputs);
    out.local_tail_patch.kind = tail_patch;
    out.tail_provider = provider;
    return out;
}

TEST(EngineWarmup, WarmUpAudioIsOneSecondOfAQuiet220HzSine)
{
    auto audio = synthetic_warmup_audio();
    ASSERT_EQ(audio.size(), 16000u);
    EXPECT_FLOAT_EQ(audio[1], float(std::sin(1382.3008 / 16000.0) * 0.0005));
    float peak = 0;
    int rising_crossings = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        peak = std::max(peak, std::abs(audio[i]));
        // Sample 0 is exactly 0 and so is no crossing, and the 220th would fall on the sample
        // after the last. That leaves 219, which the tolerance of 1 allows for.
        if (i > 0 && audio[i - 1] < 0 && audio[i] >= 0)
            ++rising_crossings;
    }
    EXPECT_LE(peak, 0.0005f);
    // A period spans about 72.7 samples, so some sample lies close to the crest; a quieter tone
    // would fail here.
    EXPECT_GT(peak, 0.00049f);
    EXPECT_NEAR(rising_crossings, 220, 1);
}

TEST(EngineWarmup, WhoIsWarmedAndWhatFails)
{
    using Kind = config::LocalTailPatchDisposition::Kind;
    struct Case {
        char const* name;
        std::string mode;
        Kind tail_patch;
        std::optional<TailProviderId> provider;
        // A plain function pointer, which the lambdas below convert to since they capture nothing.
        void (*setup)(FakeEngines&);
        std::vector<std::string> calls;
        // Empty means the warm-up must succeed.
        std::optional<std::string> error;
        // Lines that must appear; an empty list leaves the log unchecked, it does not demand
        // silence.
        std::vector<std::string> logged;
    };
    auto none = [](FakeEngines&) {};
    // Rows with the platform engine never list whisper_init: Whisper is reached through
    // whisper_transcribe alone, and just when the mode is not apple_only, the patches are armed
    // and the provider is in process or not set. The apple_only mode has no effect once Whisper is
    // the default.
    std::vector<Case> cases {
        { "platform init fails: nothing else runs, Whisper is not substituted", "local_power", Kind::ArmedDefault,
            std::nullopt, [](FakeEngines& f) { f.apple_init_fails = true; }, { "apple_init" },
            "Apple STT prewarm init failed (Whisper not substituted): speech permission denied", {} },
        { "platform only: Whisper is never loaded", "apple_only", Kind::ArmedDefault, TailProviderId::InProcess, none,
            { "apple_init", "apple_transcribe" }, std::nullopt, { "STT active-engine warmup inference complete (apple)" } },
        { "tail patches armed in this process: Whisper is warmed too", "local_power", Kind::ArmedDefault, std::nullopt,
            none, { "apple_init", "apple_transcribe", "whisper_transcribe" }, std::nullopt,
            { "STT selected in-process refiner warmup inference complete (whisper)" } },
        { "tail patches armed in a phase, provider in process", "local_power", Kind::ArmedPhase,
            TailProviderId::InProcess, none, { "apple_init", "apple_transcribe", "whisper_transcribe" }, std::nullopt, {} },
        { "tail patches served by the sidecar: not warmed here", "local_power", Kind::ArmedDefault,
            TailProviderId::Sidecar, none, { "apple_init", "apple_transcribe" }, std::nullopt, {} },
        { "tail patches switched off", "cloud", Kind::DegradedExplicitOff, std::nullopt, none,
            { "apple_init", "apple_transcribe" }, std::nullopt, {} },
        { "failed inferences are warnings", "local_power", Kind::ArmedDefault, std::nullopt,
            [](FakeEngines& f) { f.apple_inference_fails = f.whisper_inference_fails = true; },
            { "apple_init", "apple_transcribe", "whisper_transcribe" }, std::nullopt,
            { "STT Apple warmup inference failed (non-fatal): bridge exited",
                "STT selected in-process refiner warmup failed (non-fatal): decode failed" } },
        { "Whisper default: loaded and exercised", "apple_only", Kind::ArmedDefault, std::nullopt,
            [](FakeEngines& f) { f.apple_default = false; }, { "whisper_init", "whisper_transcribe" }, std::nullopt,
            { "STT active-engine warmup inference complete (whisper)" } },
        { "Whisper default: a failed inference is a warning", "apple_only", Kind::ArmedDefault, std::nullopt,
            [](FakeEngines& f) { f.apple_default = false, f.whisper_inference_fails = true; },
            { "whisper_init", "whisper_transcribe" }, std::nullopt,
            { "STT local Whisper warmup inference failed (non-fatal): decode failed" } },
        { "Whisper default: a failed load fails the warm-up", "local_power", Kind::ArmedDefault, std::nullopt,
            [](FakeEngines& f) { f.apple_default = false, f.whisper_init_fails = true; }, { "whisper_init" },
            "model not found", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngines fake;
        c.setup(fake);
        // Without this a line from an earlier case could satisfy the check below.
        lines().clear();
        auto warmed = prewarm_active_engine(snapshot(c.mode, c.tail_patch, c.provider), fake.engines());
        // Compares the order as well, and shows that nothing ran after a failed initialisation.
        EXPECT_EQ(fake.calls, c.calls);
        if (c.error) {
            ASSERT_FALSE(warmed);
            EXPECT_EQ(warmed.error().to_string(), *c.error);
        } else {
            EXPECT_TRUE(warmed) << warmed.error().to_string();
        }
        for (auto const& line : c.logged)
            EXPECT_TRUE(lines().mentions(line)) << line;
    }
}

TEST(FileVerdict, RunsOnWhisperAndSaysSoWhereThePlatformRecogniserIsTheDefault)
{
    pt::TempDir data;
    pt::TempDir elsewhere;
    pt::ScopedEnv data_dir("PALAVO_DATA_DIR", data.path().string());
    auto const outside = elsewhere / "take.wav";
    std::vector<std::int16_t> quiet(16000, 0);
    ASSERT_TRUE(audio::write_wav_i16(outside, quiet, 16000));
    // Shared with the loader, which is moved into the slot, so the count can still be read here.
    auto loads = std::make_shared<int>(0);
    whisper::WhisperSlot::Deps deps;
    deps.load_engine = [loads]() -> Result<whisper::LoadedEngine> {
        ++*loads;
        return err("no model here");
    };
    whisper::WhisperSlot slot(std::move(deps));
    auto observer = [](std::span<pipeline::TranscriptSegment const>) -> Result<void> { return {}; };
    for (bool apple_is_default : { true, false }) {
        lines().clear();
        auto verdict = transcribe_file_verdict_observed(outside, "en", observer, apple_is_default, slot);
        // The slot answered: it has no engine to load.
        ASSERT_FALSE(verdict);
        EXPECT_THAT(verdict.error().to_string(), HasSubstr("no model here"));
        EXPECT_EQ(lines().mentions("file final-pass forced to Whisper (Apple is live-only; SFSpeechURL is not final)"),
            apple_is_default);
    }
    // One load per call: the slot tries again after a failed load instead of keeping the failure.
    EXPECT_EQ(*loads, 2);
}

} // namespace
} // namespace palavo::stt
