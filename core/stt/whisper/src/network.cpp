#include <palavo/whisper/network.h>
#include <palavo/whisper_weights/safetensors.h>

#include "weights_file.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace palavo::whisper {

namespace k = kernels;

namespace {

struct Linear {
    WeightVector<float> w; // out × in
    std::vector<float> b;  // out, or empty
    std::size_t in { 0 }, out { 0 };
    // Decoder weights that came from half weights are kept only as halves
    // (same values): a decoder step reads every weight once, so half the
    // bytes is nearly half the time, and memory stays below the fp32 size.
    WeightVector<std::uint16_t> half;
};

struct Norm {
    std::vector<float> w, b;
};

// Fills the network's weight buffers from a weight store. Tensors still in
// the weights file are read by one parallel pass at the end, each straight
// into its final place and form (halves kept, or widened to fp32); tensors
// already in memory are copied at once.
class WeightLoader {
public:
    void floats(Tensor& tensor, float* out)
    {
        if (tensor.stored) {
            queue(tensor.stored, out, nullptr);
        } else if (!tensor.half.empty()) {
            k::widen_halves(tensor.half.data(), out, tensor.half.size());
        } else {
            std::copy(tensor.data.begin(), tensor.data.end(), out);
        }
    }
    // The tensor must hold halves (`is_half`).
    void halves(Tensor& tensor, std::uint16_t* out)
    {
        if (tensor.stored)
            queue(tensor.stored, nullptr, out);
        else
            std::copy(tensor.half.begin(), tensor.half.end(), out);
    }

    Result<void> run(ThreadPool& pool)
    {
        std::mutex mutex;
        std::optional<Error> failure;
        pool.parallel_for(m_jobs.size(), [&](std::size_t i) {
            auto const& job = m_jobs[i];
            auto done = job.f32 ? job.source->read_floats(job.first, job.count, job.f32)
                                : job.source->read_halves(job.first, job.count, job.f16);
            if (!done) {
                std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::move(done.error());
            }
        });
        m_jobs.clear();
        if (failure)
            return std::unexpected(std::move(*failure));
        return {};
    }

private:
    struct Job {
        std::shared_ptr<StoredTensor const> source;
        std::size_t first { 0 }, count { 0 };
        float* f32 { nullptr };
        std::uint16_t* f16 { nullptr };
    };
    void queue(std::shared_ptr<StoredTensor const> const& source, float* f32, std::uint16_t* f16)
    {
        // Slices of a few MiB spread the large tensors over the pool.
        constexpr std::size_t slice = 1u << 20;
        for (std::size_t first = 0; first < source->count; first += slice)
            m_jobs.push_back({ source, first, std::min(slice, source->count - first), f32 ? f32 + first : nullptr,
                f16 ? f16 + first : nullptr });
    }
    std::vector<Job> m_jobs;
};

Result<std::vector<float>> take_floats(WeightStore& store, std::string const& name, std::vector<std::size_t> const& shape)
{
    auto tensor = TRY(store.take(name, shape));
    TRY(tensor.read());
    tensor.widen();
    return std::move(tensor.data);
}

// Weight rows of one or several linears stacked into one (one product
// instead of several); a part without bias gets zeros where a bias is needed.
struct LinearPart {
    std::string prefix;
    bool bias { true };
};

// Weights stored as halves stay halves, read straight from the file: the
// decoder's products read them directly, and the encoder's widen a slice at a
// time into cache (a few per cent of its products' cost), which keeps memory
// and load time at the size of the stored file.
Result<Linear> load_linear(WeightLoader& loader, WeightStore& store, std::vector<LinearPart> const& parts,
    std::size_t in, std::size_t out)
{
    std::vector<Tensor> weights;
    bool all_half = true;
    bool any_bias = false;
    for (auto const& part : parts) {
        weights.push_back(TRY(store.take(part.prefix + ".weight", { out, in })));
        all_half = all_half && weights.back().is_half();
        any_bias = any_bias || part.bias;
    }
    Linear linear;
    linear.in = in;
    linear.out = out * parts.size();
    if (all_half)
        linear.half.resize(linear.out * in);
    else
        linear.w.resize(linear.out * in);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (all_half)
            loader.halves(weights[i], linear.half.data() + i * out * in);
        else
            loader.floats(weights[i], linear.w.data() + i * out * in);
        if (!any_bias)
            continue;
        if (parts[i].bias) {
            auto bias = TRY(take_floats(store, parts[i].prefix + ".bias", { out }));
            linear.b.insert(linear.b.end(), bias.begin(), bias.end());
        } else {
            linear.b.insert(linear.b.end(), out, 0.0f);
        }
    }
    return linear;
}

Result<Norm> load_norm(WeightStore& store, std::string const& prefix, std::size_t d)
{
    Norm norm;
    norm.w = TRY(take_floats(store, prefix + ".weight", { d }));
    norm.b = TRY(take_floats(store, prefix + ".bias", { d }));
    return norm;
}

// Narrows fp32 weights to halves when every value is exactly a half.
bool narrow_if_exact(WeightVector<float>& values, WeightVector<std::uint16_t>& halves)
{
    if (!k::narrow_to_half_if_exact(values, halves))
        return false;
    values = {};
    return true;
}

void run_linear(ThreadPool& pool, Linear const& l, float const* x, std::size_t rows, float* y, bool accumulate = false,
    k::Epilogue epilogue = {}, bool even_columns = false)
{
    if (!l.half.empty()) {
        k::linear_half(pool, x, rows, l.in, l.half.data(), l.out, l.b.empty() ? nullptr : l.b.data(), y, accumulate,
            epilogue, even_columns);
        return;
    }
    k::linear(pool, x, rows, l.in, l.w.data(), l.out, l.b.empty() ? nullptr : l.b.data(), y, 0, accumulate, epilogue);
}

void run_norm(ThreadPool& pool, Norm const& n, float const* x, std::size_t rows, std::size_t d, float* y)
{
    k::layer_norm(pool, x, rows, d, n.w.data(), n.b.data(), y);
}

// Grows a workspace buffer without shrinking it, so repeated calls reuse pages.
float* room(std::vector<float>& buffer, std::size_t count)
{
    if (buffer.size() < count)
        buffer.resize(count);
    return buffer.data();
}

} // namespace

class MultiHeadAttention {
public:
    // Self-attention: q, k, v stacked into one product (k has no bias).
    // Cross-attention: q alone, then k and v stacked for the audio features.
    // q and k are multiplied by head_dim^(-1/4) as they leave their products.
    Linear qkv, q, kv, out;
    float scale { 1.0f };
    std::size_t n_head { 0 };
    std::size_t d { 0 };

    // Cache: self-attention keys/values (batch × text context × d each), or the
    // cross-attention pair as halves, per batch row all keys (positions × d)
    // then all values: every decoder step reads all of it, so half the bytes
    // is nearly half the time, and each is one contiguous stream.
    std::vector<float> k_cache, v_cache;
    WeightVector<std::uint16_t> kv_cache;
    std::size_t cache_batch { 0 }, cache_positions { 0 };
    bool has_cache { false };
    // Which audio features the cross-attention pair was computed from (see CrossSource).
    std::uint64_t cache_source { 0 };

    void reset_kv_cache()
    {
        has_cache = false;
        cache_positions = 0;
    }

    static Result<MultiHeadAttention> load(WeightLoader& loader, WeightStore& store, std::string const& prefix,
        std::size_t d, std::size_t n_head, bool cross)
    {
        MultiHeadAttention attn;
        attn.n_head = n_head;
        attn.d = d;
        LinearPart const query { prefix + ".q_proj", true }, key { prefix + ".k_proj", false },
            value { prefix + ".v_proj", true };
        if (cross) {
            attn.q = TRY(load_linear(loader, store, { query }, d, d));
            attn.kv = TRY(load_linear(loader, store, { key, value }, d, d));
        } else {
            attn.qkv = TRY(load_linear(loader, store, { query, key, value }, d, d));
        }
        attn.out = TRY(load_linear(loader, store, { { prefix + ".out_proj", true } }, d, d));
        // A key bias, when a store carries one, is never read.
        (void)store.take(prefix + ".k_proj.bias", { d });
        attn.scale = std::pow(float(d / n_head), -0.25f);
        return attn;
    }
};

class ResidualAttentionBlock {
public:
    MultiHeadAttention attn;
    Norm attn_ln;
    std::optional<MultiHeadAttention> cross_attn;
    Norm cross_attn_ln;
    Linear mlp1, mlp2;
    Norm mlp_ln;

    void reset_kv_cache()
    {
        attn.reset_kv_cache();
        if (cross_attn)
            cross_attn->reset_kv_cache();
    }

    static Result<ResidualAttentionBlock> load(WeightLoader& loader, WeightStore& store, std::string const& prefix,
        std::size_t d, std::size_t n_head, bool cross)
    {
        ResidualAttentionBlock block;
        block.attn = TRY(MultiHeadAttention::load(loader, store, prefix + ".self_attn", d, n_head, false));
        block.attn_ln = TRY(load_norm(store, prefix + ".self_attn_layer_norm", d));
        if (cross) {
            block.cross_attn
                = TRY(MultiHeadAttention::load(loader, store, prefix + ".encoder_attn", d, n_head, true));
            block.cross_attn_ln = TRY(load_norm(store, prefix + ".encoder_attn_layer_norm", d));
        }
        block.mlp1 = TRY(load_linear(loader, store, { { prefix + ".fc1", true } }, d, 4 * d));
        block.mlp2 = TRY(load_linear(loader, store, { { prefix + ".fc2", true } }, 4 * d, d));
        block.mlp_ln = TRY(load_norm(store, prefix + ".final_layer_norm", d));
        return block;
    }
};

namespace {

// Working memory of one forward pass, kept between calls.
struct Workspace {
    std::vector<float> x, h, qkv, attn, hidden, q, im2col, conv, kv;
};

// x += self_attention(attn_ln(x)) for `batch` rows groups of `rows` each.
// With a cache, the new keys/values are appended at `first_position` and the
// queries see every cached position before them. `replay` (the alignment's
// pass over a whole token sequence) spreads the products evenly over the pool.
void self_attention(ThreadPool& pool, ResidualAttentionBlock& block, Workspace& ws, float* x, std::size_t batch,
    std::size_t rows, std::size_t d, bool causal, std::size_t first_position, std::size_t cache_capacity,
    bool use_cache, bool replay = false)
{
    auto const total = batch * rows;
    auto& attn = block.attn;
    float* h = room(ws.h, total * d);
    float* qkv = room(ws.qkv, total * 3 * d);
    float* a = room(ws.attn, total * d);
    run_norm(pool, block.attn_ln, x, total, d, h);
    run_linear(pool, attn.qkv, h, total, qkv, false, k::Epilogue { false, 2 * d, attn.scale }, replay);
    auto const head_dim = d / attn.n_head;
    if (use_cache) {
        if (!attn.has_cache || attn.cache_batch != batch) {
            attn.k_cache.assign(batch * cache_capacity * d, 0.0f);
            attn.v_cache.assign(batch * cache_capacity * d, 0.0f);
            attn.cache_batch = batch;
            attn.has_cache = true;
        }
        for (std::size_t b = 0; b < batch; ++b)
            for (std::size_t i = 0; i < rows; ++i) {
                auto const* row = qkv + (b * rows + i) * 3 * d;
                auto at = (b * cache_capacity + first_position + i) * d;
                std::memcpy(attn.k_cache.data() + at, row + d, d * sizeof(float));
                std::memcpy(attn.v_cache.data() + at, row + 2 * d, d * sizeof(float));
            }
        attn.cache_positions = first_position + rows;
        for (std::size_t b = 0; b < batch; ++b) {
            k::AttentionShape shape { rows, first_position + rows, attn.n_head, head_dim, 3 * d, d, d, d,
                long(first_position) };
            k::attention(pool, shape, qkv + b * rows * 3 * d, attn.k_cache.data() + b * cache_capacity * d,
                attn.v_cache.data() + b * cache_capacity * d, a + b * rows * d);
        }
    } else {
        for (std::size_t b = 0; b < batch; ++b) {
            float const* base = qkv + b * rows * 3 * d;
            k::AttentionShape shape { rows, rows, attn.n_head, head_dim, 3 * d, 3 * d, 3 * d, d,
                causal ? 0L : -1L, false, replay };
            k::attention(pool, shape, base, base + d, base + 2 * d, a + b * rows * d);
        }
    }
    run_linear(pool, attn.out, a, total, x, true, {}, replay);
}

// The audio features the cross-attention pairs were last computed from (a
// copy), so that a refresh over the same features (word alignment right after
// a decode of the window) keeps pairs that would be computed again bit for bit.
struct CrossSource {
    std::vector<float> audio;
    std::vector<std::size_t> shape;
    std::uint64_t id { 0 };
};

// The identity of one call's audio features, looked up at most once per call.
class AudioIdentity {
public:
    AudioIdentity(CrossSource& source, Tensor const& audio, ThreadPool& pool)
        : m_source(source)
        , m_audio(audio)
        , m_pool(pool)
    {
    }
    std::uint64_t get()
    {
        if (m_id)
            return *m_id;
        auto& s = m_source;
        auto const& data = m_audio.data;
        bool const same = s.id != 0 && s.shape == m_audio.shape && s.audio.size() == data.size()
            && same_values(s.audio.data(), data.data(), data.size());
        if (!same) {
            s.audio = data;
            s.shape = m_audio.shape;
            ++s.id;
        }
        m_id = s.id;
        return s.id;
    }

private:
    // Bytewise equality, compared in slices over the pool (megabytes of
    // features, on the alignment's serial path otherwise).
    bool same_values(float const* a, float const* b, std::size_t count)
    {
        constexpr std::size_t slice = 1 << 16;
        std::atomic<bool> differ { false };
        m_pool.parallel_for((count + slice - 1) / slice, [&](std::size_t task) {
            auto const begin = task * slice, n = std::min(count, begin + slice) - begin;
            if (!differ.load(std::memory_order_relaxed) && std::memcmp(a + begin, b + begin, n * sizeof(float)) != 0)
                differ.store(true, std::memory_order_relaxed);
        });
        return !differ.load();
    }

    CrossSource& m_source;
    Tensor const& m_audio;
    ThreadPool& m_pool;
    std::optional<std::uint64_t> m_id;
};

// x += cross_attention(cross_attn_ln(x), audio); the audio keys/values are
// computed once and cached unless `refresh` drops the cached pair first (a
// pair computed from the very same features is kept: it would come out the same).
void cross_attention(ThreadPool& pool, ResidualAttentionBlock& block, Workspace& ws, float* x, std::size_t batch,
    std::size_t rows, std::size_t d, Tensor const& audio, AudioIdentity& identity, bool refresh,
    float* const* scores_out, bool scores_only = false, bool replay = false)
{
    auto& attn = *block.cross_attn;
    auto const total = batch * rows;
    auto const positions = audio.shape[1];
    float* h = room(ws.h, total * d);
    float* q = room(ws.q, total * d);
    float* a = room(ws.attn, total * d);
    if (refresh && !(attn.has_cache && attn.cache_source == identity.get()))
        attn.reset_kv_cache();
    if (!attn.has_cache) {
        auto audio_batch = audio.shape[0];
        auto const count = audio_batch * positions * 2 * d;
        float* projected = room(ws.kv, count);
        run_linear(pool, attn.kv, audio.data.data(), audio_batch * positions, projected, false,
            k::Epilogue { false, d, attn.scale });
        attn.kv_cache.resize(count);
        auto const rows_total = audio_batch * positions;
        constexpr std::size_t rows_per_task = 64;
        pool.parallel_for((rows_total + rows_per_task - 1) / rows_per_task, [&](std::size_t task) {
            for (std::size_t r = task * rows_per_task; r < std::min(rows_total, (task + 1) * rows_per_task); ++r) {
                auto const b = r / positions, p = r % positions;
                auto* keys = attn.kv_cache.data() + b * positions * 2 * d;
                k::narrow_to_halves(projected + r * 2 * d, keys + p * d, d);
                k::narrow_to_halves(projected + r * 2 * d + d, keys + positions * d + p * d, d);
            }
        });
        attn.cache_batch = audio_batch;
        attn.cache_positions = positions;
        attn.cache_source = identity.get();
        attn.has_cache = true;
    }
    run_norm(pool, block.cross_attn_ln, x, total, d, h);
    run_linear(pool, attn.q, h, total, q, false, k::Epilogue { false, d, attn.scale }, replay);
    auto const head_dim = d / attn.n_head;
    auto const cached = attn.cache_positions;
    for (std::size_t b = 0; b < batch; ++b) {
        auto kv_batch = std::min(b, attn.cache_batch - 1);
        auto const* keys = attn.kv_cache.data() + kv_batch * cached * 2 * d;
        k::AttentionShape shape { rows, cached, attn.n_head, head_dim, d, d, d, d, -1, scores_only, replay };
        k::attention(pool, shape, q + b * rows * d, keys, keys + cached * d, a + b * rows * d,
            b == 0 ? scores_out : nullptr);
        if (scores_only)
            return;
    }
    run_linear(pool, attn.out, a, total, x, true, {}, replay);
}

void mlp(ThreadPool& pool, ResidualAttentionBlock& block, Workspace& ws, float* x, std::size_t total, std::size_t d,
    bool replay = false)
{
    float* h = room(ws.h, total * d);
    float* hidden = room(ws.hidden, total * 4 * d);
    run_norm(pool, block.mlp_ln, x, total, d, h);
    run_linear(pool, block.mlp1, h, total, hidden, false, k::Epilogue { true }, replay);
    run_linear(pool, block.mlp2, hidden, total, x, true, {}, replay);
}

} // namespace

struct AudioEncoder::Impl {
    std::shared_ptr<ThreadPool> pool;
    std::size_t d { 0 }, n_mels { 0 }, n_ctx { 0 };
    // Convolution weights laid out (out, kernel tap, in) for one product over
    // im2col rows; biases separate.
    Linear conv1, conv2;
    std::vector<float> positional; // n_ctx × d
    std::vector<ResidualAttentionBlock> blocks;
    Norm ln_post;
    Workspace ws;
};

struct TextDecoder::Impl {
    std::shared_ptr<ThreadPool> pool;
    std::size_t d { 0 }, n_vocab { 0 }, n_ctx { 0 };
    std::vector<float> token_embedding; // n_vocab × d
    // The same table as halves when it came from half weights: the output
    // projection reads the whole table every step, so half the bytes is
    // nearly half the time, with identical values.
    WeightVector<std::uint16_t> token_embedding_half;
    std::vector<std::uint16_t> token_embedding_half_exact; // while loading fp32 weights
    std::vector<float> positional;      // n_ctx × d
    std::vector<ResidualAttentionBlock> blocks;
    Norm ln;
    std::size_t cached_len { 0 };
    CrossSource cross_source;
    Workspace ws;

    void reset()
    {
        for (auto& block : blocks)
            block.reset_kv_cache();
        cached_len = 0;
    }

    Result<void> check_audio(Tensor const& audio) const
    {
        if (audio.shape.size() != 3 || audio.shape[2] != d || audio.shape[0] == 0 || audio.shape[1] == 0)
            return err(ErrorKind::invalid_argument, "audio features must have shape (batch, positions, {})", d);
        return {};
    }

    // x rows = token embedding + positional rows, for tokens [first, n) of each batch row.
    Result<void> embed(std::span<std::uint32_t const> tokens, std::size_t batch, std::size_t n, std::size_t first,
        float* x) const
    {
        if (n > n_ctx)
            return err(ErrorKind::invalid_argument, "decoder position {} is beyond the text context of {} positions",
                n - 1, n_ctx);
        for (std::size_t b = 0; b < batch; ++b)
            for (std::size_t p = first; p < n; ++p)
                if (tokens[b * n + p] >= n_vocab)
                    return err(ErrorKind::invalid_argument, "token id {} is outside the vocabulary of {} tokens",
                        tokens[b * n + p], n_vocab);
        auto rows = n - first;
        for (std::size_t b = 0; b < batch; ++b)
            for (std::size_t p = first; p < n; ++p) {
                float* row = x + (b * rows + p - first) * d;
                float const* pe = positional.data() + p * d;
                auto const token = std::size_t(tokens[b * n + p]);
                if (token_embedding_half.empty()) {
                    float const* e = token_embedding.data() + token * d;
                    for (std::size_t i = 0; i < d; ++i)
                        row[i] = e[i] + pe[i];
                } else {
                    auto const* e = token_embedding_half.data() + token * d;
                    for (std::size_t i = 0; i < d; ++i)
                        row[i] = weights::half_to_float(e[i]) + pe[i];
                }
            }
        return {};
    }
};

Result<Tensor> AudioEncoder::forward(Tensor const& mel)
{
    auto& m = *m_impl;
    auto& pool = *m.pool;
    if (mel.shape.size() != 3 || mel.shape[1] != m.n_mels || mel.shape[0] == 0 || mel.shape[2] == 0)
        return err(ErrorKind::invalid_argument, "mel input must have shape (batch, {}, frames)", m.n_mels);
    auto const batch = mel.shape[0], frames = mel.shape[2], d = m.d, n_mels = m.n_mels;
    // conv2 (kernel 3, padding 1, stride 2) yields ⌈frames / 2⌉ positions; only
    // the first audio-context ones are kept, so only those are computed.
    auto const positions = std::min((frames - 1) / 2 + 1, m.n_ctx);
    auto const conv1_frames = std::min(frames, 2 * positions);

    Tensor result;
    result.shape = { batch, positions, d };
    result.data.resize(batch * positions * d);
    for (std::size_t b = 0; b < batch; ++b) {
        float const* x_mel = mel.data.data() + b * n_mels * frames;
        // im2col for conv1: row t = the three input frames t−1, t, t+1 (zero outside).
        float* cols1 = room(m.ws.im2col, conv1_frames * 3 * n_mels);
        pool.parallel_for((conv1_frames + 63) / 64, [&](std::size_t task) {
            for (std::size_t t = task * 64; t < std::min(conv1_frames, task * 64 + 64); ++t)
                for (std::size_t tap = 0; tap < 3; ++tap) {
                    float* out = cols1 + (t * 3 + tap) * n_mels;
                    long src = long(t) + long(tap) - 1;
                    if (src < 0 || src >= long(frames)) {
                        std::fill(out, out + n_mels, 0.0f);
                        continue;
                    }
                    for (std::size_t c = 0; c < n_mels; ++c)
                        out[c] = x_mel[c * frames + std::size_t(src)];
                }
        });
        float* h1 = room(m.ws.conv, conv1_frames * d);
        run_linear(pool, m.conv1, cols1, conv1_frames, h1, false, k::Epilogue { true });
        // im2col for conv2: row t = conv1 rows 2t−1, 2t, 2t+1, contiguous copies.
        float* cols2 = room(m.ws.im2col, positions * 3 * d);
        pool.parallel_for((positions + 63) / 64, [&](std::size_t task) {
            for (std::size_t t = task * 64; t < std::min(positions, task * 64 + 64); ++t)
                for (std::size_t tap = 0; tap < 3; ++tap) {
                    float* out = cols2 + (t * 3 + tap) * d;
                    long src = 2 * long(t) + long(tap) - 1;
                    if (src < 0 || src >= long(conv1_frames))
                        std::fill(out, out + d, 0.0f);
                    else
                        std::memcpy(out, h1 + std::size_t(src) * d, d * sizeof(float));
                }
        });
        float* x = room(m.ws.x, positions * d);
        run_linear(pool, m.conv2, cols2, positions, x, false, k::Epilogue { true });
        for (std::size_t i = 0; i < positions * d; ++i)
            x[i] += m.positional[i];
        for (auto& block : m.blocks) {
            self_attention(pool, block, m.ws, x, 1, positions, d, false, 0, 0, false);
            mlp(pool, block, m.ws, x, positions, d);
        }
        run_norm(pool, m.ln_post, x, positions, d, result.data.data() + b * positions * d);
    }
    return result;
}

Result<Tensor> TextDecoder::next_token_logits(std::span<std::uint32_t const> tokens, std::size_t batch,
    Tensor const& audio, bool flush)
{
    auto& m = *m_impl;
    auto& pool = *m.pool;
    if (flush)
        m.reset();
    if (batch == 0 || tokens.size() % batch != 0)
        return err(ErrorKind::invalid_argument, "token batch of {} ids does not split into {} rows", tokens.size(), batch);
    auto const n = tokens.size() / batch;
    if (n == 0 || (m.cached_len != 0 && n != m.cached_len + 1))
        return err(ErrorKind::invalid_argument, "decoder token prefix must extend the current window by one token");
    TRY(m.check_audio(audio));
    auto const first = m.cached_len, rows = n - first, d = m.d, total = batch * rows;
    float* x = room(m.ws.x, total * d);
    TRY(m.embed(tokens, batch, n, first, x));
    AudioIdentity identity(m.cross_source, audio, pool);
    for (auto& block : m.blocks) {
        self_attention(pool, block, m.ws, x, batch, rows, d, true, first, m.n_ctx, true);
        cross_attention(pool, block, m.ws, x, batch, rows, d, audio, identity, false, nullptr);
        mlp(pool, block, m.ws, x, total, d);
    }
    m.cached_len = n;
    float* last = room(m.ws.h, batch * d);
    for (std::size_t b = 0; b < batch; ++b)
        k::layer_norm(pool, x + (b * rows + rows - 1) * d, 1, d, m.ln.w.data(), m.ln.b.data(), last + b * d);
    Tensor logits;
    logits.shape = { batch, m.n_vocab };
    logits.data.resize(batch * m.n_vocab);
    if (m.token_embedding_half.empty())
        k::linear(pool, last, batch, d, m.token_embedding.data(), m.n_vocab, nullptr, logits.data.data());
    else
        k::linear_half(pool, last, batch, d, m.token_embedding_half.data(), m.n_vocab, nullptr, logits.data.data());
    return logits;
}

Result<std::vector<Tensor>> TextDecoder::alignment_qk(std::span<std::uint32_t const> tokens, std::size_t batch,
    Tensor const& audio, std::span<std::pair<std::size_t, std::size_t> const> heads)
{
    auto& m = *m_impl;
    auto& pool = *m.pool;
    auto result = [&]() -> Result<std::vector<Tensor>> {
        if (batch == 0 || tokens.size() % batch != 0 || tokens.empty())
            return err(ErrorKind::invalid_argument, "token batch of {} ids does not split into {} rows", tokens.size(),
                batch);
        TRY(m.check_audio(audio));
        auto const n = tokens.size() / batch, d = m.d, total = batch * n;
        float* x = room(m.ws.x, total * d);
        TRY(m.embed(tokens, batch, n, 0, x));
        std::vector<std::optional<Tensor>> slots(heads.size());
        AudioIdentity identity(m.cross_source, audio, pool);
        auto const produced = [&](std::pair<std::size_t, std::size_t> head) {
            return head.first < m.blocks.size() && head.second < m.blocks[head.first].cross_attn->n_head;
        };
        // Blocks after the last one with an alignment head change nothing the
        // caller sees, nor does that block past its scores: they are not run.
        std::optional<std::size_t> last_layer;
        for (auto const& head : heads)
            if (produced(head))
                last_layer = std::max(last_layer.value_or(0), head.first);
        for (std::size_t layer = 0; last_layer && layer <= *last_layer; ++layer) {
            auto& block = m.blocks[layer];
            auto const n_head = block.cross_attn->n_head;
            // Each head's scores go straight into the first slot that asks for it.
            std::vector<float*> scores(n_head, nullptr);
            bool selected = false;
            for (std::size_t i = 0; i < heads.size(); ++i) {
                auto [l, h] = heads[i];
                if (l == layer && produced(heads[i]) && !scores[h]) {
                    selected = true;
                    Tensor t;
                    t.shape = { n, audio.shape[1] };
                    t.data.resize(n * audio.shape[1]);
                    slots[i] = std::move(t);
                    scores[h] = slots[i]->data.data();
                }
            }
            // The replay's products have ~100 rows: each is spread evenly over the pool.
            self_attention(pool, block, m.ws, x, batch, n, d, true, 0, 0, false, true);
            bool const last = layer == *last_layer;
            cross_attention(pool, block, m.ws, x, batch, n, d, audio, identity, selected,
                selected ? scores.data() : nullptr, last, true);
            if (!last)
                mlp(pool, block, m.ws, x, total, d, true);
            // A head listed again gets a copy of the first one's scores.
            for (std::size_t i = 0; i < heads.size(); ++i) {
                auto [l, h] = heads[i];
                if (l == layer && produced(heads[i]) && !slots[i]) {
                    Tensor t;
                    t.shape = { n, audio.shape[1] };
                    t.data.assign(scores[h], scores[h] + n * audio.shape[1]);
                    slots[i] = std::move(t);
                }
            }
        }
        std::vector<Tensor> out;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i])
                return err(ErrorKind::invalid_argument, "alignment head {} was not produced by the decoder", i);
            out.push_back(std::move(*slots[i]));
        }
        return out;
    }();
    if (!result)
        result.error().context("alignment cross-attention");
    return result;
}

void TextDecoder::reset_kv_cache()
{
    m_impl->reset();
}

std::size_t TextDecoder::cached_len() const
{
    return m_impl->cached_len;
}

void Whisper::reset_kv_cache()
{
    m_encoder.reset_kv_cache();
    m_decoder.reset_kv_cache();
}

namespace {

// (out, in, 3) → (out, 3 × in) with the tap before the channel.
Linear conv_as_linear(Tensor weight, std::vector<float> bias)
{
    auto out = weight.shape[0], in = weight.shape[1];
    Linear linear;
    linear.in = 3 * in;
    linear.out = out;
    linear.w.resize(out * 3 * in);
    for (std::size_t o = 0; o < out; ++o)
        for (std::size_t i = 0; i < in; ++i)
            for (std::size_t tap = 0; tap < 3; ++tap)
                linear.w[(o * 3 + tap) * in + i] = weight.data[(o * in + i) * 3 + tap];
    linear.b = std::move(bias);
    return linear;
}

std::vector<float> sinusoids(std::size_t length, std::size_t channels)
{
    auto half = channels / 2;
    float increment = std::log(10000.0f) / float(half - 1);
    std::vector<float> table(length * channels);
    for (std::size_t t = 0; t < length; ++t)
        for (std::size_t j = 0; j < half; ++j) {
            float inv = std::exp(-float(j) * increment);
            float angle = float(t) * inv;
            table[t * channels + j] = std::sin(angle);
            table[t * channels + half + j] = std::cos(angle);
        }
    return table;
}

} // namespace

Result<Whisper> Whisper::load(WeightStore& store, WhisperArchitecture const& config, unsigned threads)
{
    Whisper model;
    model.m_config = config;
    model.m_pool = std::make_shared<ThreadPool>(threads);
    std::size_t const d = config.n_audio_state;
    if (d == 0 || config.n_audio_head == 0 || config.n_text_head == 0 || d % config.n_audio_head != 0
        || d % config.n_text_head != 0 || config.n_text_state != d)
        return err(ErrorKind::invalid_argument, "Whisper configuration has an invalid state width or head count");

    WeightLoader loader;
    auto encoder = std::make_shared<AudioEncoder::Impl>();
    encoder->pool = model.m_pool;
    encoder->d = d;
    encoder->n_mels = config.n_mels;
    encoder->n_ctx = config.n_audio_ctx;
    {
        auto w1 = TRY(store.take("model.encoder.conv1.weight", { d, config.n_mels, 3 }));
        TRY(w1.read());
        w1.widen();
        auto b1 = TRY(take_floats(store, "model.encoder.conv1.bias", { d }));
        encoder->conv1 = conv_as_linear(std::move(w1), std::move(b1));
        auto w2 = TRY(store.take("model.encoder.conv2.weight", { d, d, 3 }));
        TRY(w2.read());
        w2.widen();
        auto b2 = TRY(take_floats(store, "model.encoder.conv2.bias", { d }));
        encoder->conv2 = conv_as_linear(std::move(w2), std::move(b2));
    }
    encoder->positional = sinusoids(config.n_audio_ctx, d);
    for (std::uint32_t i = 0; i < config.n_audio_layer; ++i)
        encoder->blocks.push_back(TRY(ResidualAttentionBlock::load(loader, store,
            fmt::format("model.encoder.layers.{}", i), d, config.n_audio_head, false)));
    encoder->ln_post = TRY(load_norm(store, "model.encoder.layer_norm", d));

    auto decoder = std::make_shared<TextDecoder::Impl>();
    decoder->pool = model.m_pool;
    decoder->d = d;
    decoder->n_vocab = config.n_vocab;
    decoder->n_ctx = config.n_text_ctx;
    {
        auto embedding = TRY(store.take("model.decoder.embed_tokens.weight", { config.n_vocab, d }));
        if (embedding.is_half()) {
            decoder->token_embedding_half.resize(embedding.numel());
            loader.halves(embedding, decoder->token_embedding_half.data());
        } else {
            TRY(embedding.read());
            if (k::narrow_to_half_if_exact(embedding.data, decoder->token_embedding_half_exact))
                embedding.data = {};
            else
                decoder->token_embedding = std::move(embedding.data);
        }
    }
    decoder->positional = TRY(take_floats(store, "model.decoder.embed_positions.weight", { config.n_text_ctx, d }));
    for (std::uint32_t i = 0; i < config.n_text_layer; ++i)
        decoder->blocks.push_back(TRY(ResidualAttentionBlock::load(loader, store,
            fmt::format("model.decoder.layers.{}", i), d, config.n_text_head, true)));
    decoder->ln = TRY(load_norm(store, "model.decoder.layer_norm", d));

    TRY(loader.run(*model.m_pool));
    if (!decoder->token_embedding_half_exact.empty()) {
        decoder->token_embedding_half.assign(
            decoder->token_embedding_half_exact.begin(), decoder->token_embedding_half_exact.end());
        decoder->token_embedding_half_exact = {};
    }
    for (auto& block : decoder->blocks)
        for (auto* linear : { &block.attn.qkv, &block.attn.out, &block.cross_attn->q, &block.cross_attn->kv,
                 &block.cross_attn->out, &block.mlp1, &block.mlp2 })
            if (linear->half.empty())
                narrow_if_exact(linear->w, linear->half);

    model.m_encoder.m_impl = std::move(encoder);
    model.m_decoder.m_impl = std::move(decoder);
    return model;
}

} // namespace palavo::whisper
