// Shared by the engine tests: small random bundles with timestamp tokens and
// alignment heads, log capture, and planted-logit helpers.
#pragma once

#include <palavo/base/log.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper/engine.h>

#include "bundle_gen.h"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::whisper::test {

namespace pt = palavo::testing;

inline constexpr float minus_inf = -std::numeric_limits<float>::infinity();

// The unit-test shape with room for the 1501 timestamp tokens and a full text context.
inline WhisperArchitecture timestamp_test_architecture()
{
    auto arch = bundle_gen::tiny_test_architecture();
    arch.n_vocab = 1800;
    arch.n_text_ctx = 448;
    return arch;
}

inline bundle_gen::Options timestamp_bundle_options(std::uint64_t seed = 1)
{
    bundle_gen::Options options;
    options.arch = timestamp_test_architecture();
    options.timestamps = true;
    options.seed = seed;
    options.alignment_heads = { { 1, 0 }, { 1, 2 } };
    return options;
}

// The random bundles carry the published mel filters of the reference data;
// without that folder every engine test is skipped, as reference data is.
class MelFiltersRequired final : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::filesystem::exists(bundle_gen::default_mel_filters()))
            GTEST_SKIP() << "reference data " << bundle_gen::default_mel_filters() << " not found";
    }
};
inline bool const mel_filters_required = [] {
    ::testing::AddGlobalTestEnvironment(new MelFiltersRequired);
    return true;
}();

// One bundle per seed, written once per process under a temporary folder.
inline std::filesystem::path timestamp_bundle(std::uint64_t seed = 1)
{
    static pt::TempDir root;
    static std::map<std::uint64_t, std::filesystem::path> made;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto it = made.find(seed); it != made.end())
        return it->second;
    auto dir = root / ("bundle-" + std::to_string(seed));
    std::filesystem::create_directories(dir);
    auto written = bundle_gen::write_random_bundle(dir, timestamp_bundle_options(seed));
    EXPECT_TRUE(written) << (written ? "" : written.error().to_string());
    made.emplace(seed, dir);
    return dir;
}

inline LocalWhisperEngine load_engine(std::uint64_t seed = 1)
{
    auto engine = LocalWhisperEngine::create(timestamp_bundle(seed), 1);
    if (!engine)
        ADD_FAILURE() << engine.error().to_string();
    return std::move(*engine);
}

// Installed once per process at debug level.
inline pt::LogCapture& captured_log() { return *pt::log_capture("debug"); }

inline std::uint32_t id_of(LocalWhisperEngine const& engine, std::string_view token)
{
    auto id = engine.tokenizer().token_to_id(token);
    EXPECT_TRUE(id) << token;
    return id.value_or(0);
}

inline std::uint32_t timestamp_id(LocalWhisperEngine const& engine, double seconds)
{
    return engine.timestamp_range()->begin + std::uint32_t(seconds / 0.02 + 0.5);
}

// A dummy audio-features tensor; planted logits never read it.
inline Tensor dummy_audio(WhisperArchitecture const& arch)
{
    Tensor t;
    t.shape = { 1, 1500, arch.n_audio_state };
    t.data.assign(1500 * arch.n_audio_state, 0.0f);
    return t;
}

} // namespace palavo::whisper::test
