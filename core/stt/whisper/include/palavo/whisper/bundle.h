// A local Whisper model bundle: a directory with "config.json", the weights
// ("weights.safetensors", else "model.safetensors"), "tokenizer.json" and
// "mel_filters.npz". Everything here validates a bundle strictly and with
// bounded reads before the engine trusts it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/whisper/tokenizer.h>

namespace palavo::whisper {

namespace fs = std::filesystem;

inline constexpr std::size_t config_read_limit = 1u << 20;
inline constexpr std::size_t tokenizer_read_limit = 16u << 20;
inline constexpr std::uint64_t mel_filters_size = 4271;
// SHA-256 of the published Whisper "mel_filters.npz".
inline constexpr std::string_view mel_filters_sha256 = "7450ae70723a5ef9d341e3cee628c7cb0177f36ce42c44b7ed2bf3325f0f6d4c";
inline constexpr std::uint64_t max_vocabulary = 51866;
inline constexpr std::uint64_t max_layers = 64;
inline constexpr std::uint64_t max_text_ctx = 448;
inline constexpr std::uint64_t max_state_width = 1280;
inline constexpr std::uint64_t audio_ctx = 1500;

struct WhisperArchitecture {
    std::uint32_t n_mels { 0 };
    std::uint32_t n_audio_ctx { 0 };
    std::uint32_t n_audio_state { 0 };
    std::uint32_t n_audio_head { 0 };
    std::uint32_t n_audio_layer { 0 };
    std::uint32_t n_vocab { 0 };
    std::uint32_t n_text_ctx { 0 };
    std::uint32_t n_text_state { 0 };
    std::uint32_t n_text_head { 0 };
    std::uint32_t n_text_layer { 0 };

    bool operator==(WhisperArchitecture const&) const = default;
};

struct TimestampRange {
    std::uint32_t begin { 0 };
    std::uint32_t end { 0 };
    bool operator==(TimestampRange const&) const = default;
};

Result<std::string> read_bounded_metadata_file(fs::path const& path, std::size_t limit, std::string_view label);
Result<WhisperArchitecture> load_whisper_architecture(fs::path const& config_path);
Result<WhisperArchitecture> parse_whisper_config(std::string_view text, std::string_view source_name);

using TensorShapes = std::map<std::string, std::vector<std::uint64_t>>;
Result<TensorShapes> read_validated_tensor_shapes(fs::path const& path);
// The stored tensors the architecture needs, with their shapes ("alignment_heads" excluded).
Result<TensorShapes> expected_whisper_tensors(WhisperArchitecture const& arch);
Result<fs::path> resolve_compatible_whisper_weights_path(fs::path const& dir, WhisperArchitecture const& arch);
std::string map_whisper_tensor_name(std::string_view stored_name);

Result<Tokenizer> load_bounded_whisper_tokenizer(fs::path const& path);
Result<Tokenizer> load_validated_whisper_tokenizer_for_architecture(fs::path const& path,
    WhisperArchitecture const& arch);
Result<void> validate_whisper_tokenizer_for_architecture(fs::path const& path, WhisperArchitecture const& arch);
Result<std::optional<TimestampRange>> validated_timestamp_token_range(Tokenizer const& tokenizer,
    std::uint32_t vocabulary);
std::vector<std::pair<std::uint32_t, std::string>> language_token_candidates(Tokenizer const& tokenizer,
    std::uint32_t vocabulary);
std::optional<std::string> parse_language_token(std::string_view token);

Result<void> verify_mel_filters(fs::path const& path);
// Reads the filter bank for `n_mels` bins from a mel filter archive (members
// "mel_{n}" or "mel_{n}.npy"), flat row-major, n_mels × 201.
Result<std::vector<float>> load_mel_filters(fs::path const& path, std::uint32_t n_mels);
Result<std::vector<float>> parse_mel_filters(std::string archive_bytes, std::uint32_t n_mels);

Result<void> validate_whisper_model_pair(fs::path const& dir);
Result<void> validate_whisper_model_bundle(fs::path const& dir);

} // namespace palavo::whisper
