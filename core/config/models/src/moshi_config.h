// The conversation engine's bundle check, as far as the model-directory
// listing needs it: which files a voice needs and whether they are there.
#pragma once

#include <filesystem>
#include <string>

#include <palavo/base/error.h>

namespace palavo::models {

struct MoshiConfig {
    std::string voice;
    std::filesystem::path lm_model_file;
    std::filesystem::path mimi_model_file;

    static MoshiConfig moshiko() { return { "moshiko-q8", "model.q8.gguf", "csm-1b/mimi.safetensors" }; }
    static MoshiConfig moshika() { return { "moshika-q8", "model.q8.gguf", "csm-1b/mimi.safetensors" }; }

    // Both files must exist.
    Result<void> validate() const
    {
        std::error_code ec;
        if (!std::filesystem::exists(lm_model_file, ec))
            return err(ErrorKind::not_found, "Moshi model not found at: {}. Run scripts/download-moshi.sh",
                lm_model_file.string());
        if (!std::filesystem::exists(mimi_model_file, ec))
            return err(ErrorKind::not_found, "Mimi codec not found at: {}. Run scripts/download-moshi.sh",
                mimi_model_file.string());
        return {};
    }
};

} // namespace palavo::models
