/*
 * Runs the whole configuration load in child processes and checks how settings.json, .env and the
 * process environment combine. Each test isolates the environment, writes its files, then loads
 * and compares, because the first load may seed process variables and later loads behave
 * differently. A secret must be served by the runtime lookup without entering the environment. The
 * child ends with finish, whose status the parent compares with 0.
 */
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/config.h>
#include <palavo/config/runtime/paths.h>

#include <palavo/testing/testing.h>

#include <palavo/testing/log_capture.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "config_test_names.h"

namespace {

// A fresh process environment for one load test: a temporary home and none of
// the variables the tests look at.
void isolate(TempDir const& home)
{
    ::setenv("HOME", home.path().c_str(), 1);
    // A value inherited from the developer's shell would otherwise take part in the load and
    // change the expected results.
    for (auto const* name : { "PALAVO_DATA_DIR", "HOLD_START_DELAY_MS", "AI_MAX_TOKENS", "DOUBLE_TAP_INTERVAL_MS",
             "LIGHT_PLUS_SENTENCE_PAUSE_SEC", "AUDIO_INPUT_DEVICE", "HOLD_BADGE_SIZE", "STT_LIVE_API_KEY", "STT_API_KEY",
             "STT_ENDPOINT", "STT_FILE_ENDPOINT", "STT_LIVE_ENDPOINT", "PALAVO_AGENT_BRIDGE_HOME" })
        ::unsetenv(name);
    ::setenv("PALAVO_DISABLE_KEYCHAIN", "1", 1);
}

// gtest records a failed EXPECT only in the process where it happens, so the child passes it on as
// a nonzero exit status.
int finish() { return ::testing::Test::HasFailure() ? 1 : 0; }

} // namespace

TEST(ConfigLoad, EnvFileSettingsAndEnvironmentPrecedence)
{
    EXPECT_EQ(run_in_child([] {
        TempDir home;
        isolate(home);
        // The directories are asked for only after isolate, so that they resolve under the
        // temporary home.
        std::filesystem::create_directories(config_dir());
        std::filesystem::create_directories(settings_dir());
        UserSettings stored;
        stored.hold_start_delay_ms = 300;
        stored.audio_input_device = "Studio Mic";
        EXPECT_TRUE(stored.save());
        // HOLD_START_DELAY_MS is 1500 here and 300 in settings.json, so the loaded value shows
        // which source won.
        write_file(env_path(),
            "HOLD_START_DELAY_MS=1500\nAI_MAX_TOKENS=64\nHOLD_BADGE_SIZE=10\nSTT_LIVE_API_KEY=live-SECRET\n"
            "STT_FILE_ENDPOINT=http://127.0.0.1:8000/v1/audio/transcriptions\n");
        ::setenv("DOUBLE_TAP_INTERVAL_MS", "1000", 1);
        ::setenv("LIGHT_PLUS_SENTENCE_PAUSE_SEC", "NaN", 1);

        auto first = Config::load();
        // A promoted key: settings.json decides, the .env value is neither seeded nor applied.
        EXPECT_EQ(first.hold_start_delay_ms, 300u);
        // Still null, so a child process would not inherit the losing 1500.
        EXPECT_EQ(std::getenv("HOLD_START_DELAY_MS"), nullptr);
        // A key that is not promoted is seeded and applied at the first load.
        EXPECT_EQ(first.ai_max_tokens, 64);
        // Seeding writes to the real process environment, which is one reason this test runs in a
        // child.
        EXPECT_STREQ(std::getenv("AI_MAX_TOKENS"), "64");
        // A secret in .env never reaches the process environment.
        EXPECT_EQ(std::getenv("STT_LIVE_API_KEY"), nullptr);
        // Read from the file directly, then sanitised.
        EXPECT_EQ(first.hold_badge_size, 12u);
        EXPECT_EQ(first.stt_file_endpoint, "http://127.0.0.1:8000/v1/audio/transcriptions");
        // 1000 is above the upper bound and comes down to 450, while the NaN pause falls back to
        // 0.7.
        EXPECT_EQ(first.double_tap_interval_ms, 450u);
        EXPECT_EQ(first.light_plus_sentence_pause_sec, 0.7f);
        EXPECT_EQ(first.audio_input_device, "Studio Mic");
        // The first load used up the one chance to seed.
        EXPECT_FALSE(Config::can_seed_process_env());

        // Later loads see the seeded name as absent and take the default again.
        ::setenv("AUDIO_INPUT_DEVICE", "   ", 1);
        auto second = Config::load_without_keychain();
        EXPECT_EQ(second.ai_max_tokens, 0);
        EXPECT_EQ(second.hold_start_delay_ms, 300u);
        // The blank variable is present, so it hides "Studio Mic" and then leaves no device at
        // all.
        EXPECT_EQ(second.audio_input_device, std::nullopt);
        EXPECT_EQ(Config::audio_input_preference(), std::nullopt);
        return finish();
    }), 0);
}

TEST(ConfigLoad, EverySecretRowIsServedInProcessAndNeverSeeded)
{
    EXPECT_EQ(run_in_child([] {
        TempDir home;
        isolate(home);
        // isolate does not clear these names, so the test does it itself.
        for (auto const* name : { "HF_TOKEN", "PALAVO_STT_SIDECAR_TOKEN", "LLM_API_KEY" })
            ::unsetenv(name);
        std::filesystem::create_directories(config_dir());
        write_file(env_path(), "HF_TOKEN=hf_token_8a1\nPALAVO_STT_SIDECAR_TOKEN=sidecar_token_42\nLLM_API_KEY=sk-legacy-9\n");
        ::setenv("LLM_API_KEY", "sk-from-launch", 1);
        // Two rounds, because only the first load can seed; the secrets must be served after the
        // second as well.
        for (int load = 0; load < 2; ++load) {
            (void)Config::load();
            // A child process inherits none of them...
            EXPECT_EQ(std::getenv("HF_TOKEN"), nullptr);
            EXPECT_EQ(std::getenv("PALAVO_STT_SIDECAR_TOKEN"), nullptr);
            // ...and the runtime lookup serves each, at every load.
            EXPECT_EQ(Config::config_runtime_env_var("HF_TOKEN"), std::optional<std::string>("hf_token_8a1"));
            EXPECT_EQ(Config::config_runtime_env_var("PALAVO_STT_SIDECAR_TOKEN"), std::optional<std::string>("sidecar_token_42"));
            // The launch environment keeps precedence.
            EXPECT_EQ(Config::config_runtime_env_var("LLM_API_KEY"), std::optional<std::string>("sk-from-launch"));
        }
        // A row taken out of .env is no longer served.
        write_file(env_path(), "HF_TOKEN=hf_token_8a1\n");
        (void)Config::load();
        // The lookup follows the last load, so a value kept from an earlier one would fail here.
        EXPECT_EQ(Config::config_runtime_env_var("PALAVO_STT_SIDECAR_TOKEN"), std::nullopt);
        return finish();
    }), 0);
}

TEST(ConfigLoad, FirstCaptureLogsTheLaunchReceiptOnce)
{
    EXPECT_EQ(run_in_child([] {
        TempDir home;
        isolate(home);
        // Capture starts before the first load, since that load writes the line being counted.
        auto log = palavo::testing::log_capture();
        std::filesystem::create_directories(config_dir());
        write_file(env_path(), "OLLAMA_HOST=http://127.0.0.1:11434\nNOT_A_PALAVO_VARIABLE=1\n");
        (void)Config::load();
        (void)Config::load_without_keychain();
        int lines = 0;
        for (auto const& line : log->lines())
            if (line.find("config_repair actions=") != std::string::npos) {
                ++lines;
                EXPECT_NE(line.find("config_repair actions=2 backup=none"), std::string::npos) << line;
            }
        // Two loads ran, by two entry points, but only the first may log the receipt.
        EXPECT_EQ(lines, 1);
        return finish();
    }), 0);
}

TEST(ConfigLoad, DuringAnAppDataResetGivesDefaults)
{
    EXPECT_EQ(run_in_child([] {
        TempDir home;
        isolate(home);
        std::filesystem::create_directories(settings_dir());
        UserSettings stored;
        // Stored on disk with a value other than the default 800, so reading the file during the
        // reset would show up below.
        stored.hold_start_delay_ms = 300;
        EXPECT_TRUE(stored.save());
        auto reset = begin_app_data_reset();
        EXPECT_TRUE(reset.has_value());
        // Calling through a refused reset would be invalid; the EXPECT above reports the failure
        // but does not stop the test.
        if (reset)
            reset->mark_destructive_started();
        auto [config, settings] = Config::capture_config_and_settings(true);
        EXPECT_EQ(config, Config());
        EXPECT_EQ(settings, UserSettings());
        // A load refused by the gate leaves the chance to seed unused, unlike the successful load
        // in the first test.
        EXPECT_TRUE(Config::can_seed_process_env());
        return finish();
    }), 0);
}
