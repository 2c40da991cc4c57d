// Shared by the catalog and download tests: an isolated environment (home,
// models directory, hub caches) and small random bundles to copy around.
#pragma once

#include <palavo/testing/testing.h>
#include <palavo/whisper/bundle.h>

#include "bundle_gen.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::models::test {

namespace fs = std::filesystem;
namespace pt = palavo::testing;

// One random bundle per process; its files are copied where a test needs them.
inline fs::path source_bundle()
{
    static pt::TempDir root;
    static std::once_flag once;
    std::call_once(once, [] {
        whisper::bundle_gen::Options options;
        options.arch = whisper::bundle_gen::tiny_test_architecture();
        options.weights_name = "weights.safetensors";
        auto written = whisper::bundle_gen::write_random_bundle(root.path(), options);
        EXPECT_TRUE(written) << (written ? "" : written.error().to_string());
    });
    return root.path();
}

inline std::vector<std::string> const& bundle_files()
{
    static std::vector<std::string> const files { "config.json", "tokenizer.json", "mel_filters.npz",
        "weights.safetensors" };
    return files;
}

// Copies the named files of the source bundle (all by default) into `dir`.
inline void copy_bundle(fs::path const& dir, std::vector<std::string> const& names = bundle_files())
{
    fs::create_directories(dir);
    for (auto const& name : names)
        fs::copy_file(source_bundle() / name, dir / name, fs::copy_options::overwrite_existing);
}

// HOME, the models directory and every hub-cache variable point into one
// temporary tree; nothing of the machine's own caches is seen.
struct IsolatedModels {
    pt::TempDir root;
    fs::path home = root / "home";
    fs::path models = root / "models";
    fs::path hub = root / "hub";
    pt::ScopedEnv home_env { "HOME", home.string() };
    pt::ScopedEnv models_env { "PALAVO_MODELS_DIR", models.string() };
    pt::ScopedEnv hf_cache { "PALAVO_HF_CACHE", hub.string() };
    pt::ScopedEnv hub1 { "HUGGINGFACE_HUB_CACHE", std::nullopt };
    pt::ScopedEnv hub2 { "HF_HUB_CACHE", std::nullopt };
    pt::ScopedEnv hf_home { "HF_HOME", std::nullopt };
    pt::ScopedEnv model_path { "PALAVO_MODEL_PATH", std::nullopt };
    pt::ScopedEnv token { "HF_TOKEN", std::nullopt };

    IsolatedModels()
    {
        fs::create_directories(home);
        fs::create_directories(models);
        fs::create_directories(hub);
    }

    // hub/models--{repo with "--"}/snapshots/{revision}
    fs::path snapshot(std::string const& repo, std::string const& revision) const
    {
        std::string entry = "models--";
        for (char c : repo)
            entry += c == '/' ? std::string("--") : std::string(1, c);
        auto dir = hub / entry / "snapshots" / revision;
        fs::create_directories(dir);
        return dir;
    }
};

// The reference mel filters are required by every bundle.
inline bool have_mel_filters()
{
    return fs::exists(whisper::bundle_gen::default_mel_filters());
}

#define PALAVO_REQUIRE_MEL_FILTERS()                                                     \
    if (!::palavo::models::test::have_mel_filters())                                     \
    GTEST_SKIP() << "reference data " << whisper::bundle_gen::default_mel_filters() << " not found"

} // namespace palavo::models::test
