// Writes Whisper model bundles with random weights, for tests and benchmarks
// (no real Whisper weights exist on development machines): config.json, the
// safetensors weights, tokenizer.json and a copy of the published mel filters.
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
#include <palavo/whisper/bundle.h>

namespace palavo::whisper::bundle_gen {

namespace fs = std::filesystem;

// A small shape for unit tests: d = 64, 2 + 2 layers, 4 heads, 384 tokens.
WhisperArchitecture tiny_test_architecture();
// The published tiny (d 384, 4 + 4 layers, 6 heads) and base (d 512, 6 + 6
// layers, 8 heads) multilingual shapes.
WhisperArchitecture tiny_architecture();
WhisperArchitecture base_architecture();
// The default model's shape, large-v3-turbo: 128 mel bins, d 1280, 20 heads,
// 32 encoder and 4 decoder layers, 51866 tokens.
WhisperArchitecture turbo_architecture();
// "tiny-test", "tiny", "base" or "turbo"; none for any other name.
std::optional<WhisperArchitecture> preset_architecture(std::string_view name);

struct Options {
    WhisperArchitecture arch;
    // With a tiktoken rank file the tokenizer is the real multilingual one
    // (n_vocab 51865 or 51866); otherwise a synthetic byte-level BPE fills
    // exactly n_vocab ids.
    fs::path tiktoken;
    // The published mel filter archive to copy; empty: the shared reference copy.
    fs::path mel_filters;
    bool half_precision { false };
    // Synthetic tokenizers only: add the 1501 timestamp tokens.
    bool timestamps { false };
    std::uint64_t seed { 1 };
    std::vector<std::pair<std::int64_t, std::int64_t>> alignment_heads;
    std::string weights_name { "model.safetensors" };
};

// The directory must exist; the four files are created new in it, all of them
// or, on any failure, none.
Result<void> write_random_bundle(fs::path const& dir, Options const& options);

std::string config_json(WhisperArchitecture const& arch);
// Rank-based byte-pair merging of `word`: from its single bytes, the adjacent pair
// whose concatenation has the lowest rank (below `below`) is merged, again and
// again, until no pair is ranked or only `at_least` parts are left.
std::vector<std::string> merge_by_rank(std::string_view word, std::map<std::string, std::uint32_t> const& ranks,
    std::uint32_t below = UINT32_MAX, std::size_t at_least = 1);
Result<std::string> tokenizer_json(Options const& options);
// The reference copy of the published mel filters: "whisper/mel_filters.npz" in
// the folder PALAVO_SHARED_DATA names, else in the one fixed at build time.
fs::path default_mel_filters();

// For benchmark programs, which have no error path: a new folder
// /tmp/palavo-{name}-XXXXXX, and a half-precision "tiny" or "base" bundle with
// timestamp tokens and three alignment heads (what a decode with word timings
// reads), written under `root` the first time it is asked for. Both exit the
// program on failure.
fs::path bench_scratch_dir(std::string_view name);
fs::path bench_timestamp_bundle(fs::path const& root, std::string const& preset);

} // namespace palavo::whisper::bundle_gen
