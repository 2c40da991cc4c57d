// The Whisper encoder-decoder network on the CPU in fp32: a convolutional
// audio encoder over log-mel features and a text decoder with self- and
// cross-attention and a tied output embedding, with the incremental decoder's
// key/value caches and the cross-attention scores used for word alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/whisper/bundle.h>
#include <palavo/whisper/compute.h>

namespace palavo::whisper {

struct StoredTensor;

// A dense row-major fp32 tensor. A tensor may hold its values as halves
// instead (`half` set, `data` empty) until it is widened, and a tensor from
// `load_whisper_weights` may still be in the weights file (`stored` set): the
// network reads those straight into their place when it is built.
struct Tensor {
    std::vector<std::size_t> shape;
    std::vector<float> data;
    std::vector<std::uint16_t> half;
    std::shared_ptr<StoredTensor const> stored;

    std::size_t numel() const;
    std::size_t dim(std::size_t i) const { return shape.at(i); }
    bool is_half() const;
    // Reads a stored tensor into `data` as fp32; no-op for other tensors.
    Result<void> read();
    // Converts half or stored values to fp32 (exactly); no-op for fp32
    // tensors. A stored tensor that cannot be read is left empty.
    void widen();
};

// Runtime-named fp32 tensors the network is built from ("model.encoder.conv1.weight", …).
class WeightStore {
public:
    void insert(std::string name, Tensor tensor);
    bool contains(std::string const& name) const { return m_tensors.contains(name); }
    // Moves a tensor out after checking its shape.
    Result<Tensor> take(std::string const& name, std::vector<std::size_t> const& shape);
    std::map<std::string, Tensor> const& tensors() const { return m_tensors; }

private:
    std::map<std::string, Tensor> m_tensors;
};

struct LoadedWeights {
    WeightStore store;
    // The raw "alignment_heads" tensor, when the file has one.
    std::optional<std::vector<std::int64_t>> alignment_heads;
    std::vector<std::uint64_t> alignment_heads_shape;
};

// Opens a safetensors weight file as a weight store, reading only its header:
// quantised payloads and dtypes other than F16/F32 are refused, stored names
// are mapped to runtime names, and every tensor stays in the file (`stored`)
// until `Whisper::load` reads it once, in parallel, into the form its kernels
// use. Conv weights are read at once (they are small), widened and, when
// stored with the kernel axis in the middle, permuted to (out, in, 3).
Result<LoadedWeights> load_whisper_weights(std::filesystem::path const& path);
Result<std::vector<std::pair<std::size_t, std::size_t>>> parse_alignment_heads(std::vector<std::int64_t> const& values,
    std::vector<std::uint64_t> const& shape, std::size_t decoder_layers, std::size_t decoder_heads);

class MultiHeadAttention;
class ResidualAttentionBlock;

class AudioEncoder {
public:
    // mel (batch, mel bins, frames) → audio features (batch, min(⌈frames / 2⌉, audio context), d).
    Result<Tensor> forward(Tensor const& mel);
    void reset_kv_cache() { }

private:
    friend class Whisper;
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

class TextDecoder {
public:
    // tokens (batch × n, row-major): the first call after a reset passes the whole
    // prompt, every later call the same prefix plus exactly one new token.
    // Returns the fp32 logits of the last position, (batch, vocabulary).
    Result<Tensor> next_token_logits(std::span<std::uint32_t const> tokens, std::size_t batch,
        Tensor const& audio_features, bool flush);
    // For each (layer, head) pair, in order, that head's scaled cross-attention
    // scores before the softmax for batch row 0: tokens × audio positions.
    Result<std::vector<Tensor>> alignment_qk(std::span<std::uint32_t const> tokens, std::size_t batch,
        Tensor const& audio_features, std::span<std::pair<std::size_t, std::size_t> const> alignment_heads);
    void reset_kv_cache();
    std::size_t cached_len() const;

private:
    friend class Whisper;
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

class Whisper {
public:
    // Builds the network from runtime-named weights (tensors are moved out of
    // the store). `threads` counts the calling thread; 0 uses every core.
    static Result<Whisper> load(WeightStore& weights, WhisperArchitecture const& config, unsigned threads = 0);

    AudioEncoder& encoder() { return m_encoder; }
    TextDecoder& decoder() { return m_decoder; }
    WhisperArchitecture const& config() const { return m_config; }
    unsigned threads() const { return m_pool->size(); }
    ThreadPool& pool() { return *m_pool; }
    void reset_kv_cache();

private:
    WhisperArchitecture m_config;
    std::shared_ptr<ThreadPool> m_pool;
    AudioEncoder m_encoder;
    TextDecoder m_decoder;
};

} // namespace palavo::whisper
