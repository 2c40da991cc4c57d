// Where local Whisper bundles are found: the installation's models directory,
// the Hugging Face hub cache and paths the user configures. Resolution picks
// the one bundle directory the engine loads; the catalog and the directory
// listing feed the model picker; removal deletes one model directory.
//
//   auto dir = TRY(resolve_runtime_whisper_model_path("openai/whisper-small"));
//   for (auto const& option : whisper_model_options(std::nullopt)) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::models {

namespace fs = std::filesystem;

inline constexpr std::string_view default_model_id = "whisper-large-v3-turbo";
inline constexpr std::string_view default_model_repo = "mlx-community/whisper-large-v3-turbo";
inline constexpr std::string_view default_tokenizer_repo = "openai/whisper-large-v3-turbo";

// The error of a resolution that found nothing usable.
extern std::string_view const runtime_model_unavailable_message;

class ModelManager {
public:
    // `PALAVO_MODELS_DIR` when it exists; else the first bundled or
    // development models folder near the executable (or the working
    // directory) holding a complete bundle; else "~/.palavo/models".
    static Result<ModelManager> create();
    explicit ModelManager(fs::path models_dir)
        : m_models_dir(std::move(models_dir))
    {
    }

    fs::path const& models_dir() const { return m_models_dir; }
    // Sorted names of the complete bundles directly in the models directory.
    Result<std::vector<std::string>> list_models() const;
    // An existing absolute path as given, else models_dir/name.
    fs::path get_model_path(std::string const& name) const;
    // An existing path (canonical when possible), else models_dir/reference.
    fs::path resolve_model_reference(std::string const& reference) const;

private:
    fs::path m_models_dir;
};

// The bundle directory the runtime loads for a configured reference.
Result<fs::path> resolve_runtime_whisper_model_path(std::optional<std::string_view> reference);

// The Hugging Face hub directories to search, sorted, without duplicates.
std::vector<fs::path> cache_bases();
// The hub entries ("models--owner--name") under `base` as their repository ids
// ("owner/name") and paths, in the order the directory lists them.
std::vector<std::pair<std::string, fs::path>> hub_entries(fs::path const& base);
// The newest snapshot (modification time, then smaller path) of `repo` under
// `base` that passes `test`.
std::optional<fs::path> find_snapshot_in_base_matching(fs::path const& base, std::string_view repo,
    std::function<bool(fs::path const&)> const& test);
// A complete cached snapshot for a repository id, or for "whisper-large-v3-turbo".
std::optional<fs::path> hf_snapshot_for_model(std::string_view reference);
// The newest snapshot of a hub entry ("models--…") holding a weight file.
std::optional<fs::path> whisper_cache_snapshots(fs::path const& hub_entry);

bool is_complete_whisper_model_dir(fs::path const& dir);
bool models_root_contains_complete_whisper_model(fs::path const& dir);
// A leading "~/" replaced by $HOME (unchanged when HOME is unset).
fs::path expand_home_path(std::string_view text);
// The canonical path, or the path itself (with a warning) when that fails.
fs::path canonicalize_or_self(fs::path const& path);
// Allocated bytes: for a directory, its own blocks plus its entries', recursively; links not followed.
Result<std::uint64_t> disk_bytes(fs::path const& path);

struct WhisperModelOption {
    std::string id;
    std::string label;
    std::string path;
    std::string source; // "models_dir", "hf_cache", "configured_path", "env_override"
    bool usable { false };
    std::optional<std::string> reason;
    bool active { false };

    bool operator==(WhisperModelOption const&) const = default;
};
std::vector<WhisperModelOption> whisper_model_options(std::optional<std::string_view> reference);
// "mlx-community/whisper-large-v3-turbo" → "Large v3 Turbo" (+ " · FP16" when usable).
std::string whisper_option_label(std::string_view id, bool usable);

struct WhisperModelStatus {
    std::string models_dir;
    std::string model_id { default_model_id };
    std::string repo { default_model_repo };
    std::string size_hint { "~1.6 GB" };
    std::optional<std::string> path;
    bool available { false };
    bool embedded { false };
};
WhisperModelStatus whisper_model_status();

struct ModelDirectoryInfo {
    std::string name;
    std::string status; // "active", "usable", "refused", "broken"
    std::string detail;
    std::optional<std::string> duplicate_tokenizer_with;
    std::uint64_t bytes_on_disk { 0 };

    bool operator==(ModelDirectoryInfo const&) const = default;
};
Result<std::vector<ModelDirectoryInfo>> inspect_model_directories(fs::path const& data_dir,
    std::optional<fs::path> const& active);
Result<void> remove_model_directory(fs::path const& data_dir, std::string_view name,
    std::optional<fs::path> const& active);

} // namespace palavo::models
