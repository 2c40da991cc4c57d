// Where the conversation model's files are and how it samples.
//
//   auto config = MoshiConfig::defaults();       // ~/.palavo/models/moshiko-q8/...
//   if (auto missing = config.validate(); !missing) log(missing.error());
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <palavo/base/error.h>

namespace palavo::conversation {

namespace fs = std::filesystem;

// The home directory joined with ".palavo/models"; "." stands in for a
// missing home directory.
fs::path moshi_models_dir(std::optional<fs::path> const& home);

struct MoshiConfig {
    fs::path lm_model_path;
    fs::path mimi_model_path;
    fs::path tokenizer_path;
    std::string voice { "moshiko" };
    // The generation state allows `max_steps` + 20 steps.
    std::size_t max_steps { 500 };
    std::size_t acoustic_delay { 2 };
    // Text and audio sampling (top-k 250).
    double temperature { 0.8 };

    // The "moshiko" voice under $HOME's models directory.
    static MoshiConfig defaults();
    static MoshiConfig defaults_in(fs::path const& models_dir);
    // The same with the "moshika" voice and its model directory.
    static MoshiConfig moshika();
    static MoshiConfig moshika_in(fs::path const& models_dir);

    // Both model files present, else the message naming the missing one and
    // the download script.
    Result<void> validate() const;
};

} // namespace palavo::conversation
