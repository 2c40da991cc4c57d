/*
 * Works out where the voice models lie under the user's home, or under the current directory
 * without one, and checks that model files are there.
 */
#include <palavo/conversation/moshi_config.h>

#include <palavo/base/env.h>

namespace palavo::conversation {

namespace {

std::optional<fs::path> home_dir()
{
    // An empty HOME counts as unset, so the path then falls back to ./.palavo/models.
    if (auto home = env_utf8("HOME"); home && !home->empty())
        return fs::path(*home);
    return std::nullopt;
}

MoshiConfig with_voice(fs::path const& models_dir, std::string_view model_dir, std::string voice)
{
    MoshiConfig config;
    config.lm_model_path = models_dir / model_dir / "model.q8.gguf";
    // Both voices share this one codec file; the model and its tokenizer sit in the voice's own
    // directory.
    config.mimi_model_path = models_dir / "csm-1b" / "mimi.safetensors";
    config.tokenizer_path = models_dir / model_dir / "tokenizer_spm_32k_3.model";
    config.voice = std::move(voice);
    return config;
}

} // namespace

fs::path moshi_models_dir(std::optional<fs::path> const& home) { return home.value_or(fs::path(".")) / ".palavo" / "models"; }

MoshiConfig MoshiConfig::defaults() { return defaults_in(moshi_models_dir(home_dir())); }
MoshiConfig MoshiConfig::defaults_in(fs::path const& models_dir) { return with_voice(models_dir, "moshiko-q8", "moshiko"); }
MoshiConfig MoshiConfig::moshika() { return moshika_in(moshi_models_dir(home_dir())); }
MoshiConfig MoshiConfig::moshika_in(fs::path const& models_dir) { return with_voice(models_dir, "moshika-q8", "moshika"); }

Result<void> MoshiConfig::validate() const
{
    // With an error code fs::exists does not throw: a path that cannot be examined is reported as
    // not found. The first missing file ends the check.
    std::error_code ec;
    if (!fs::exists(lm_model_path, ec))
        return err(ErrorKind::not_found, "Moshi model not found at: {}. Run scripts/download-moshi.sh", lm_model_path.string());
    if (!fs::exists(mimi_model_path, ec))
        return err(ErrorKind::not_found, "Mimi codec not found at: {}. Run scripts/download-moshi.sh", mimi_model_path.string());
    return {};
}

} // namespace palavo::conversation
