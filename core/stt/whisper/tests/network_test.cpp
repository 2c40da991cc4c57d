/*
 * Checks the network and its numeric kernels against slow, direct computations. Reference
 * recomputes encoder and decoder in scalar loops from the same weights, and two fixtures write
 * small random bundles to load models from. The network tests run a mel through the encoder, then
 * give its output and a growing token prefix to the decoder, whose cache persists between calls:
 * the first call of a window passes true, the following ones false with one more token. The kernel
 * tests compare with double-precision sums or with another way of cutting the same work. The last
 * tests cover the thread pool under all of this.
 */
#include <palavo/base/thread.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper/network.h>
#include <palavo/whisper_weights/safetensors.h>

#include "bundle_gen.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::whisper {
namespace {

using ::testing::HasSubstr;
namespace pt = palavo::testing;

float max_abs(std::vector<float> const& v)
{
    float m = 0;
    for (float x : v)
        m = std::max(m, std::abs(x));
    return m;
}

// Largest difference relative to the larger magnitude of the two tensors.
float relative_difference(std::vector<float> const& a, std::vector<float> const& b)
{
    // A size mismatch is recorded but does not stop the comparison, so the loop is limited to the
    // shorter vector.
    EXPECT_EQ(a.size(), b.size());
    float diff = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        diff = std::max(diff, std::abs(a[i] - b[i]));
    // The scale is one number for the whole tensor, not one per element: a largest difference of
    // 0.002 in tensors that reach 10 gives 2e-4. The 1e-6 keeps two all-zero or empty tensors from
    // dividing zero by zero.
    return diff / std::max({ max_abs(a), max_abs(b), 1e-6f });
}

// Equal arguments give equal mels within a run, which lets a test feed the same input to two
// models or to one model twice.
Tensor random_mel(std::size_t n_mels, std::size_t frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    Tensor mel;
    mel.shape = { 1, n_mels, frames };
    mel.data.resize(n_mels * frames);
    for (auto& v : mel.data)
        v = dist(rng);
    return mel;
}

// A plain, unoptimised transcription of the network from its weights, to check
// the fused kernels against.
struct Reference {
    // Tensors by name, already widened by make_reference, so that data holds floats for
    // half-precision weights too.
    std::map<std::string, Tensor> w;
    WhisperArchitecture a;

    // Throws std::out_of_range for an unknown name, so a misspelt weight fails the test loudly.
    std::vector<float> const& get(std::string const& name) const { return w.at(name).data; }

    // Weights are stored one row per output, at o × in + i. Sums run in double and are rounded to
    // float once at the end, so the error of the reference stays well below that of the kernels it
    // judges.
    static std::vector<float> linear(std::vector<float> const& x, std::size_t rows, std::vector<float> const& weight,
        std::vector<float> const* bias, std::size_t in, std::size_t out)
    {
        std::vector<float> y(rows * out);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t o = 0; o < out; ++o) {
                double s = bias ? (*bias)[o] : 0.0;
                for (std::size_t i = 0; i < in; ++i)
                    s += double(x[r * in + i]) * weight[o * in + i];
                y[r * out + o] = float(s);
            }
        return y;
    }
    // p is the tensor name without its suffix. Key projections pass bias = false because Whisper
    // has none there, and the bias is then not looked up at all.
    std::vector<float> lin(std::vector<float> const& x, std::size_t rows, std::string const& p, std::size_t in,
        std::size_t out, bool bias = true) const
    {
        return linear(x, rows, get(p + ".weight"), bias ? &get(p + ".bias") : nullptr, in, out);
    }
    // Normalises each row by its own mean and variance, dividing by d and not d - 1. The 1e-5
    // inside the root keeps a constant row finite: it comes out as the bias. The width is
    // n_audio_state for the decoder as well, so this reference needs text and audio states of
    // equal size.
    std::vector<float> ln(std::vector<float> const& x, std::size_t rows, std::string const& p) const
    {
        std::size_t d = a.n_audio_state;
        std::vector<float> y(x.size());
        for (std::size_t r = 0; r < rows; ++r) {
            double mean = 0, var = 0;
            for (std::size_t i = 0; i < d; ++i)
                mean += x[r * d + i];
            mean /= double(d);
            for (std::size_t i = 0; i < d; ++i)
                var += (x[r * d + i] - mean) * (x[r * d + i] - mean);
            var /= double(d);
            for (std::size_t i = 0; i < d; ++i)
                y[r * d + i] = float((x[r * d + i] - mean) / std::sqrt(var + 1e-5)) * get(p + ".weight")[i]
                    + get(p + ".bias")[i];
        }
        return y;
    }
    // The tanh approximation of GELU, applied after both convolutions and inside the feed-forward
    // part of each block.
    static float gelu(float v)
    {
        return 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v)));
    }
    // Attention of n_ctx queries over n_kv keys; `mask` applies the causal mask.
    std::vector<float> attention(std::vector<float> const& q, std::vector<float> const& k, std::vector<float> const& v,
        std::size_t n_ctx, std::size_t n_kv, std::size_t heads, bool mask) const
    {
        // Heads share a row side by side: head h owns columns h × hd to h × hd + hd - 1. With d =
        // 64 and 4 heads, hd is 16 and head 3 owns columns 48 to 63.
        std::size_t d = a.n_audio_state, hd = d / heads;
        // Applied to the query and to the key, so their product is divided by √hd: for hd = 16 the
        // scale is 0.5, and 0.5 × 0.5 = 1/4.
        float scale = std::pow(float(hd), -0.25f);
        std::vector<float> out(n_ctx * d);
        for (std::size_t h = 0; h < heads; ++h)
            for (std::size_t i = 0; i < n_ctx; ++i) {
                std::vector<double> s(n_kv);
                double m = -INFINITY;
                for (std::size_t j = 0; j < n_kv; ++j) {
                    double dot = 0;
                    for (std::size_t c = 0; c < hd; ++c)
                        dot += double(q[i * d + h * hd + c] * scale) * double(k[j * d + h * hd + c] * scale);
                    // A masked key gets minus infinity, which exp turns into a weight of exactly
                    // 0. Key j = i is never masked, so the maximum of a causal row stays finite.
                    s[j] = (mask && j > i) ? -INFINITY : dot;
                    m = std::max(m, s[j]);
                }
                double sum = 0;
                for (auto& x : s) {
                    // Taking off the maximum first makes the largest term 1. The exponentials then
                    // cannot overflow, and the sum is at least 1 when dividing by it.
                    x = std::exp(x - m);
                    sum += x;
                }
                for (std::size_t c = 0; c < hd; ++c) {
                    double acc = 0;
                    for (std::size_t j = 0; j < n_kv; ++j)
                        acc += s[j] / sum * v[j * d + h * hd + c];
                    out[i * d + h * hd + c] = float(acc);
                }
            }
        return out;
    }
    // One pre-norm transformer block, updating x in place: each part normalises x, computes, and
    // adds its result back, so a later part sees the sum of the earlier ones. `cross` selects the
    // decoder form, which both masks self-attention and adds attention over the audio. `audio` is
    // only dereferenced in that form, so the encoder passes null and 0.
    void block(std::vector<float>& x, std::size_t n, std::string const& p, std::size_t heads, bool cross,
        std::vector<float> const* audio, std::size_t n_audio) const
    {
        std::size_t d = a.n_audio_state;
        auto add = [&](std::vector<float> const& y) {
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] += y[i];
        };
        auto h = ln(x, n, p + ".self_attn_layer_norm");
        auto q = lin(h, n, p + ".self_attn.q_proj", d, d);
        auto k = lin(h, n, p + ".self_attn.k_proj", d, d, false);
        auto v = lin(h, n, p + ".self_attn.v_proj", d, d);
        add(lin(attention(q, k, v, n, n, heads, cross), n, p + ".self_attn.out_proj", d, d));
        if (cross) {
            h = ln(x, n, p + ".encoder_attn_layer_norm");
            q = lin(h, n, p + ".encoder_attn.q_proj", d, d);
            // Keys and values come straight from the encoder output, with no layer norm here:
            // encode ends with one already.
            k = lin(*audio, n_audio, p + ".encoder_attn.k_proj", d, d, false);
            v = lin(*audio, n_audio, p + ".encoder_attn.v_proj", d, d);
            add(lin(attention(q, k, v, n, n_audio, heads, false), n, p + ".encoder_attn.out_proj", d, d));
        }
        h = ln(x, n, p + ".final_layer_norm");
        auto m = lin(h, n, p + ".fc1", d, 4 * d);
        for (auto& value : m)
            value = gelu(value);
        add(lin(m, n, p + ".fc2", 4 * d, d));
    }
    // Turns a {1, n_mels, T} mel into P rows of d values. Two convolutions, the second with stride
    // 2, halve the time axis; positions are added, then the encoder layers and a final layer norm
    // follow. T must be at least 1, as the length formula takes T - 1 in unsigned arithmetic.
    std::vector<float> encode(Tensor const& mel) const
    {
        std::size_t d = a.n_audio_state, M = a.n_mels, T = mel.shape[2];
        auto conv = [&](std::vector<float> const& in, std::size_t channels, std::size_t length, std::string const& p,
                        std::size_t stride) {
            // in: channels × length; out: d × out_length
            std::size_t out_length = (length - 1) / stride + 1;
            std::vector<float> out(d * out_length);
            auto const& weight = get(p + ".weight");
            for (std::size_t o = 0; o < d; ++o)
                for (std::size_t t = 0; t < out_length; ++t) {
                    double s = get(p + ".bias")[o];
                    for (std::size_t c = 0; c < channels; ++c)
                        for (std::size_t tap = 0; tap < 3; ++tap) {
                            // The three taps are centred on t × stride. At the edges a source
                            // index falls outside the input, -1 for the first tap at t = 0, and
                            // counts as zero padding. The index is signed so that this -1 can be
                            // tested.
                            long src = long(t * stride) + long(tap) - 1;
                            if (src >= 0 && src < long(length))
                                s += double(weight[(o * channels + c) * 3 + tap]) * in[c * length + std::size_t(src)];
                        }
                    out[o * out_length + t] = gelu(float(s));
                }
            return out;
        };
        auto h1 = conv(mel.data, M, T, "model.encoder.conv1", 1);
        auto h2 = conv(h1, d, T, "model.encoder.conv2", 2);
        // Positions kept after the stride-2 convolution, at most 1500. For T = 4500, full is 2250
        // and P is 1500. Both are needed: full remains the row stride of h2, whatever P keeps.
        std::size_t P = std::min<std::size_t>((T - 1) / 2 + 1, 1500);
        std::size_t full = (T - 1) / 2 + 1;
        std::vector<float> x(P * d);
        std::size_t half = d / 2;
        // Sinusoidal positions: the frequencies fall evenly on a log scale from 1 down to 1/10000
        // over half the columns. Dividing by half - 1 makes the last one hit 1/10000, and needs d
        // of at least 4.
        float increment = std::log(10000.0f) / float(half - 1);
        for (std::size_t t = 0; t < P; ++t)
            for (std::size_t c = 0; c < d; ++c) {
                // The first half of the columns holds sines, the second half cosines over the same
                // frequencies. The loop also turns h2 from channel-major into one row per time
                // step, the layout that block and ln work on.
                float inv = std::exp(-float(c % half) * increment);
                float pos = c < half ? std::sin(float(t) * inv) : std::cos(float(t) * inv);
                x[t * d + c] = h2[c * full + t] + pos;
            }
        for (std::uint32_t i = 0; i < a.n_audio_layer; ++i)
            block(x, P, fmt::format("model.encoder.layers.{}", i), a.n_audio_head, false, nullptr, 0);
        return ln(x, P, "model.encoder.layer_norm");
    }
    // Recomputes the whole prefix without a cache and returns the logits after its last token
    // only, like the decoder under test. `tokens` must not be empty, since the last row is cut
    // from the end of y.
    std::vector<float> logits(std::vector<std::uint32_t> const& tokens, std::vector<float> const& audio,
        std::size_t n_audio) const
    {
        std::size_t d = a.n_audio_state, n = tokens.size();
        std::vector<float> x(n * d);
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t c = 0; c < d; ++c)
                x[p * d + c] = get("model.decoder.embed_tokens.weight")[tokens[p] * d + c]
                    + get("model.decoder.embed_positions.weight")[p * d + c];
        for (std::uint32_t i = 0; i < a.n_text_layer; ++i)
            block(x, n, fmt::format("model.decoder.layers.{}", i), a.n_text_head, true, &audio, n_audio);
        auto y = ln(x, n, "model.decoder.layer_norm");
        // The token embedding matrix serves again as the output projection, without a bias, so
        // each logit is the dot product of the last row with one token's embedding.
        std::vector<float> last(y.end() - std::ptrdiff_t(d), y.end());
        return linear(last, 1, get("model.decoder.embed_tokens.weight"), nullptr, d, a.n_vocab);
    }
};

// Works on its own copy of the tensors. Widening is needed because Reference reads only data,
// while half-precision weights are held separately until widened.
Reference make_reference(WeightStore const& store, WhisperArchitecture const& arch)
{
    Reference reference { store.tensors(), arch };
    for (auto& [name, tensor] : reference.w)
        tensor.widen();
    return reference;
}

// Shares one bundle, written once for the whole suite, while a test loads its own models from it,
// so no decoder cache leaks from one test into another. If the mel filter file is missing, dir
// stays null and SetUp skips each test.
class WhisperNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!std::filesystem::exists(bundle_gen::default_mel_filters()))
            return;
        dir = new pt::TempDir;
        bundle_gen::Options options;
        options.arch = bundle_gen::tiny_test_architecture();
        // A fixed seed makes the weights, and so any failure, repeatable.
        options.seed = 7;
        MUST(bundle_gen::write_random_bundle(dir->path(), options));
        arch = options.arch;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override
    {
        if (!dir)
            GTEST_SKIP() << "reference data whisper/mel_filters.npz not found";
    }
    static LoadedWeights weights() { return MUST(load_whisper_weights(dir->path() / "model.safetensors")); }
    // Reads the file anew on each call, so two models share neither weights nor cache.
    static Whisper model(unsigned threads)
    {
        auto loaded = weights();
        return MUST(Whisper::load(loaded.store, arch, threads));
    }
    // A plain pointer, so that the directory lives exactly from suite setup to suite teardown.
    // Tests treat the bundle as read-only; one that needs different weights writes its own
    // directory.
    static inline pt::TempDir* dir = nullptr;
    static inline WhisperArchitecture arch;
};

// The generator has a fixed seed, so a shorter list is always a prefix of a longer one for the
// same vocabulary. vocab must exceed 383 for the four fixed prompt ids to be valid. An n below 4
// cuts the prompt.
std::vector<std::uint32_t> some_tokens(std::size_t n, std::uint32_t vocab)
{
    std::vector<std::uint32_t> tokens = { 374, 375, 379, 383 }; // start, language, transcribe, no timestamps
    std::mt19937 rng(3);
    while (tokens.size() < n)
        tokens.push_back(std::uint32_t(rng() % vocab));
    tokens.resize(n);
    return tokens;
}

// Takes the weights by value and builds the reference before loading the network, so the reference
// has its own tensors whatever load does to the store. The bound of 2e-4 leaves room for float
// rounding through all layers.
void check_against_reference(LoadedWeights loaded, WhisperArchitecture const& arch)
{
    auto reference = make_reference(loaded.store, arch);
    auto whisper = MUST(Whisper::load(loaded.store, arch, 3));
    auto mel = random_mel(80, 120, 11);
    auto audio = whisper.encoder().forward(mel);
    ASSERT_TRUE(audio) << audio.error().to_string();
    // The stride-2 convolution turns 120 mel frames into (120 - 1) / 2 + 1 = 60 positions.
    ASSERT_EQ(audio->shape, (std::vector<std::size_t> { 1, 60, 64 }));
    auto expected_audio = reference.encode(mel);
    EXPECT_LT(relative_difference(audio->data, expected_audio), 2e-4f);

    auto tokens = some_tokens(7, arch.n_vocab);
    auto logits = whisper.decoder().next_token_logits(tokens, 1, *audio, true);
    ASSERT_TRUE(logits) << logits.error().to_string();
    EXPECT_EQ(logits->shape, (std::vector<std::size_t> { 1, arch.n_vocab }));
    // The reference decoder gets the network's own encoder output, not expected_audio, so an
    // encoder difference cannot show up as a decoder one.
    EXPECT_LT(relative_difference(logits->data, reference.logits(tokens, audio->data, 60)), 2e-4f);
    // One incremental step (the single-row products).
    tokens.push_back(200);
    // The cache holds 7 tokens and this call brings the eighth, while the reference runs all 8
    // again.
    auto step = whisper.decoder().next_token_logits(tokens, 1, *audio, false);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_LT(relative_difference(step->data, reference.logits(tokens, audio->data, 60)), 2e-4f);
}

TEST_F(WhisperNetwork, MatchesAPlainReferenceImplementation)
{
    check_against_reference(weights(), arch);
}

TEST_F(WhisperNetwork, HalfWeightsGiveFloatLogitsMatchingTheReference)
{
    // A directory of its own, because the suite's bundle holds other weights and must stay
    // unchanged for the other tests.
    pt::TempDir half_dir;
    bundle_gen::Options options;
    options.arch = arch;
    options.half_precision = true;
    options.seed = 8;
    ASSERT_TRUE(bundle_gen::write_random_bundle(half_dir.path(), options));
    check_against_reference(MUST(load_whisper_weights(half_dir / "model.safetensors")), arch);
}

TEST_F(WhisperNetwork, IncrementalLogitsEqualAFullRerunAtEveryStep)
{
    auto whisper = model(4);
    auto audio = MUST(whisper.encoder().forward(random_mel(80, 3000, 5)));
    ASSERT_EQ(audio.shape, (std::vector<std::size_t> { 1, 1500, 64 }));
    auto tokens = some_tokens(arch.n_text_ctx, arch.n_vocab);
    std::vector<std::vector<float>> incremental;
    // The first call starts the window with the 4 prompt tokens at once; each later one adds a
    // single token on top of the cache, up to the full text context.
    for (std::size_t n = 4; n <= tokens.size(); ++n) {
        auto logits = whisper.decoder().next_token_logits(std::span(tokens).first(n), 1, audio, n == 4);
        ASSERT_TRUE(logits) << n << ": " << logits.error().to_string();
        incremental.push_back(logits->data);
        EXPECT_EQ(whisper.decoder().cached_len(), n);
    }
    // The full reruns need a loop of their own: each starts a new window and replaces the cache,
    // which would break the incremental sequence if the two were mixed. Step n was stored at index
    // n - 4.
    for (std::size_t n = 4; n <= tokens.size(); ++n) {
        auto full = MUST(whisper.decoder().next_token_logits(std::span(tokens).first(n), 1, audio, true));
        // Tighter than the bound against the reference, because both sides come from the same
        // network and differ only in how the rows are batched.
        EXPECT_LT(relative_difference(full.data, incremental[n - 4]), 1e-5f) << "step " << n;
    }
    // One past the text context fails cleanly.
    whisper.decoder().reset_kv_cache();
    auto over = some_tokens(arch.n_text_ctx + 1, arch.n_vocab);
    EXPECT_FALSE(whisper.decoder().next_token_logits(over, 1, audio, true));
}

TEST_F(WhisperNetwork, RefusesAnythingButAOneTokenExtension)
{
    auto whisper = model(2);
    auto audio = MUST(whisper.encoder().forward(random_mel(80, 200, 1)));
    auto tokens = some_tokens(6, arch.n_vocab);
    auto& decoder = whisper.decoder();
    ASSERT_TRUE(decoder.next_token_logits(std::span(tokens).first(4), 1, audio, true));
    // The cache holds 4 tokens and 6 are given, two new ones at once, so the call is refused.
    auto skipped = decoder.next_token_logits(tokens, 1, audio, false);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().to_string(), "decoder token prefix must extend the current window by one token");
    EXPECT_EQ(decoder.cached_len(), 4u) << "a refused call leaves the cache as it was";
    // Works only because the refusal left the cache at 4 tokens, so that 5 is again one more.
    auto five = decoder.next_token_logits(std::span(tokens).first(5), 1, audio, false);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->shape, (std::vector<std::size_t> { 1, arch.n_vocab }));
    auto same = decoder.next_token_logits(std::span(tokens).first(5), 1, audio, false);
    EXPECT_FALSE(same) << "repeating the prefix is not an extension";
    decoder.reset_kv_cache();
    // An empty prefix is refused both as an extension and as the start of a window.
    EXPECT_FALSE(decoder.next_token_logits(std::span<std::uint32_t const>(), 1, audio, false));
    EXPECT_FALSE(decoder.next_token_logits(std::span<std::uint32_t const>(), 1, audio, true));
    auto bad_id = tokens;
    // n_vocab is the first id past the end of the vocabulary. It stands in the middle of the
    // prompt, so checking the last token alone would miss it.
    bad_id[1] = arch.n_vocab;
    EXPECT_FALSE(decoder.next_token_logits(std::span(bad_id).first(4), 1, audio, true));
}

TEST_F(WhisperNetwork, ThreadCountDoesNotChangeResults)
{
    auto one = model(1);
    // The tests pass 0 where they want the many-thread case.
    auto many = model(0);
    auto mel = random_mel(80, 3000, 9);
    auto audio_one = MUST(one.encoder().forward(mel));
    auto audio_many = MUST(many.encoder().forward(mel));
    EXPECT_LT(relative_difference(audio_one.data, audio_many.data), 1e-5f);
    auto tokens = some_tokens(12, arch.n_vocab);
    for (std::size_t n = 4; n <= tokens.size(); ++n) {
        // Both decoders get the same audio, so whatever differs here comes from the decoder and
        // not from the encoders' rounding.
        auto a = MUST(one.decoder().next_token_logits(std::span(tokens).first(n), 1, audio_one, n == 4));
        auto b = MUST(many.decoder().next_token_logits(std::span(tokens).first(n), 1, audio_one, n == 4));
        EXPECT_LT(relative_difference(a.data, b.data), 1e-5f) << n;
    }
}

TEST_F(WhisperNetwork, EncoderKeepsAtMostTheAudioContext)
{
    auto whisper = model(0);
    // 4500 frames would give 2250 positions and are cut to 1500, whereas the 101 frames below give
    // 100 / 2 + 1 = 51 and are kept whole.
    auto long_out = MUST(whisper.encoder().forward(random_mel(80, 4500, 2)));
    EXPECT_EQ(long_out.shape, (std::vector<std::size_t> { 1, 1500, 64 }));
    auto short_out = MUST(whisper.encoder().forward(random_mel(80, 101, 2)));
    EXPECT_EQ(short_out.shape, (std::vector<std::size_t> { 1, 51, 64 }));
    // The data size agrees with the shape, 1 × 128 × 10 = 1280, so the number of mel rows is all
    // that is wrong with this tensor.
    Tensor wrong;
    wrong.shape = { 1, 128, 10 };
    wrong.data.resize(1280);
    EXPECT_FALSE(whisper.encoder().forward(wrong));
}

TEST_F(WhisperNetwork, AlignmentScoresAreRawPerHeadMatrices)
{
    auto whisper = model(0);
    auto audio = MUST(whisper.encoder().forward(random_mel(80, 3000, 4)));
    auto tokens = some_tokens(9, arch.n_vocab);
    // Pairs of layer and head. {1, 3} is asked for twice and out of layer order, to check that
    // results follow the order of the request and that a repeated pair gets its own equal matrix.
    std::vector<std::pair<std::size_t, std::size_t>> heads = { { 1, 3 }, { 0, 0 }, { 1, 3 } };
    auto scores = whisper.decoder().alignment_qk(tokens, 1, audio, heads);
    ASSERT_TRUE(scores) << scores.error().to_string();
    ASSERT_EQ(scores->size(), 3u);
    for (auto const& matrix : *scores) {
        ASSERT_EQ(matrix.shape, (std::vector<std::size_t> { 9, 1500 }));
        // Softmax weights of a row would add up to 1; raw scores should not.
        double row_sum = 0;
        for (std::size_t j = 0; j < 1500; ++j)
            row_sum += matrix.data[j];
        EXPECT_GT(std::abs(row_sum - 1.0), 1e-3) << "scores are taken before the softmax";
    }
    EXPECT_EQ((*scores)[0].data, (*scores)[2].data);
    EXPECT_NE((*scores)[0].data, (*scores)[1].data);

    // The scores are the product of the scaled query and key: recompute one
    // entry from the plain reference.
    auto loaded = weights();
    auto reference = make_reference(loaded.store, arch);
    // Rebuilds the decoder state up to the cross-attention query of layer 1: token plus position
    // embeddings, all of block 0, then the self-attention of block 1. Those last steps are written
    // out here because Reference::block would run on past the query.
    std::vector<float> x(9 * 64);
    for (std::size_t p = 0; p < 9; ++p)
        for (std::size_t c = 0; c < 64; ++c)
            x[p * 64 + c] = reference.get("model.decoder.embed_tokens.weight")[tokens[p] * 64 + c]
                + reference.get("model.decoder.embed_positions.weight")[p * 64 + c];
    reference.block(x, 9, "model.decoder.layers.0", 4, true, &audio.data, 1500);
    auto h = reference.ln(x, 9, "model.decoder.layers.1.self_attn_layer_norm");
    // Self-attention of block 1 first, then the cross query.
    {
        auto q = reference.lin(h, 9, "model.decoder.layers.1.self_attn.q_proj", 64, 64);
        auto k = reference.lin(h, 9, "model.decoder.layers.1.self_attn.k_proj", 64, 64, false);
        auto v = reference.lin(h, 9, "model.decoder.layers.1.self_attn.v_proj", 64, 64);
        auto o = reference.lin(reference.attention(q, k, v, 9, 9, 4, true), 9,
            "model.decoder.layers.1.self_attn.out_proj", 64, 64);
        // The self-attention result must be added before the next layer norm, as the cross query
        // is computed from the sum.
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] += o[i];
    }
    h = reference.ln(x, 9, "model.decoder.layers.1.encoder_attn_layer_norm");
    auto q = reference.lin(h, 9, "model.decoder.layers.1.encoder_attn.q_proj", 64, 64);
    auto k = reference.lin(audio.data, 1500, "model.decoder.layers.1.encoder_attn.k_proj", 64, 64, false);
    // Head width is 64 / 4 = 16, so the scale is 0.5 on each side.
    float scale = std::pow(16.0f, -0.25f);
    // First and last token against the first, a middle and the last audio position. Head 3 starts
    // at column 3 × 16 = 48, matching the first requested pair {1, 3}.
    for (std::size_t row : { 0u, 8u })
        for (std::size_t col : { 0u, 777u, 1499u }) {
            double dot = 0;
            for (std::size_t c = 0; c < 16; ++c)
                dot += double(q[row * 64 + 3 * 16 + c] * scale) * double(k[col * 64 + 3 * 16 + c] * scale);
            // The tolerance is absolute for scores below 1 in size and relative above that.
            EXPECT_NEAR((*scores)[0].data[row * 1500 + col], dot, 1e-3 * std::max(1.0, std::abs(dot)));
        }

    // {0, 1} exists and {2, 0} lies past the last layer. The 1 in the expected message is the
    // index in this list, not a layer or head number.
    std::vector<std::pair<std::size_t, std::size_t>> missing = { { 0, 1 }, { 2, 0 } };
    auto refused = whisper.decoder().alignment_qk(tokens, 1, audio, missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "alignment cross-attention: alignment head 1 was not produced by the decoder");
}

// The alignment pass refreshes the cross-attention pair of the blocks with
// alignment heads: whatever the cache holds (a decode of the same features,
// of other features, or of features changed in place since), the scores are
// those of the features given, as from a fresh decoder.
TEST_F(WhisperNetwork, AlignmentScoresFollowTheGivenFeaturesWhateverTheCacheHolds)
{
    auto const audio_a = MUST(model(2).encoder().forward(random_mel(80, 3000, 4)));
    auto const audio_b = MUST(model(2).encoder().forward(random_mel(80, 3000, 6)));
    auto tokens = some_tokens(9, arch.n_vocab);
    std::vector<std::pair<std::size_t, std::size_t>> const heads = { { 0, 1 }, { 0, 2 } };
    // Expected values come from a newly loaded model on each call, whose cache has never seen
    // other features.
    auto fresh = [&](Tensor const& audio) {
        auto scores = MUST(model(2).decoder().alignment_qk(tokens, 1, audio, heads));
        return std::make_pair(scores[0].data, scores[1].data);
    };
    auto const expected_a = fresh(audio_a), expected_b = fresh(audio_b);
    // If the two inputs gave equal scores, the comparisons below would prove nothing.
    ASSERT_NE(expected_a, expected_b);

    auto whisper = model(2);
    auto& decoder = whisper.decoder();
    auto align = [&](Tensor const& audio) {
        auto scores = MUST(decoder.alignment_qk(tokens, 1, audio, heads));
        return std::make_pair(scores[0].data, scores[1].data);
    };
    // Fills the cache from audio_a with a 4-token prefix, shorter than the 9 tokens aligned next.
    // From here on the order matters: each step starts from the cache left by the one before, and
    // only this one decoder is used.
    MUST(decoder.next_token_logits(std::span(tokens).first(4), 1, audio_a, true));
    EXPECT_EQ(align(audio_a), expected_a) << "right after a decode of the same features";
    EXPECT_EQ(align(audio_b), expected_b) << "after a decode of other features";
    EXPECT_EQ(align(audio_a), expected_a) << "after an alignment over other features";
    // A single value in the middle changes: 1500 × 64 / 2 = 48000 is column 0 of position 750.
    // Shape, first and last values stay equal, so a check of those alone would take the features
    // for the old ones.
    auto changed = audio_a;
    changed.data[changed.data.size() / 2] += 1.0f;
    auto const expected_changed = fresh(changed);
    ASSERT_NE(expected_changed, expected_a);
    EXPECT_EQ(align(changed), expected_changed) << "features changed since the pair was computed";
}

TEST_F(WhisperNetwork, LoadingIgnoresAKeyBiasAndReportsMissingTensors)
{
    auto loaded = weights();
    Tensor bias;
    bias.shape = { 64 };
    bias.data.assign(64, 100.0f);
    // An extra tensor that Whisper's layers do not have must not make loading fail.
    loaded.store.insert("model.encoder.layers.0.self_attn.k_proj.bias", bias);
    EXPECT_TRUE(Whisper::load(loaded.store, arch, 1));

    // take removes the tensor from this freshly loaded store, leaving the file and other stores as
    // they were. The error has to name the missing tensor.
    auto partial = weights();
    (void)partial.store.take("model.decoder.layer_norm.bias", { 64 });
    auto refused = Whisper::load(partial.store, arch, 1);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("model.decoder.layer_norm.bias"));
}

TEST(WhisperWeights, WidensHalvesAndPermutesConvolutions)
{
    pt::TempDir dir;
    // Two outputs, three taps and four inputs, holding the values 0 to 23. Half precision stores
    // such small integers exactly, so the test can compare with equality.
    std::vector<float> conv(2 * 3 * 4);
    std::string halves;
    for (std::size_t i = 0; i < conv.size(); ++i) {
        conv[i] = float(i);
        auto h = weights::float_to_half(conv[i]);
        halves.append(reinterpret_cast<char const*>(&h), 2);
    }
    // Two rows of layer and head, (1, 2) and (0, 5), in 4 × 8 = 32 bytes.
    std::int64_t heads[] = { 1, 2, 0, 5 };
    ASSERT_TRUE(weights::write_safetensors(dir / "w.safetensors",
        { { "encoder.conv1.weight", weights::DType::f16, { 2, 3, 4 }, halves },
            { "alignment_heads", weights::DType::i64, { 2, 2 }, std::string(reinterpret_cast<char*>(heads), 32) } }));
    auto loaded = load_whisper_weights(dir / "w.safetensors");
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // The file's name has no "model." prefix; the loader adds it, so both naming styles end up
    // under one key.
    auto const& conv1 = loaded->store.tensors().at("model.encoder.conv1.weight");
    EXPECT_TRUE(conv1.half.empty()) << "convolutions are widened at load";
    // Output 0, tap 2, input 1 holds 9 at index (0 × 3 + 2) × 4 + 1 = 9 in the file and must end
    // up at index (0 × 4 + 1) × 3 + 2 = 5.
    EXPECT_EQ(conv1.shape, (std::vector<std::size_t> { 2, 4, 3 }));
    // (out o, tap k, in i) moves to (o, i, k).
    for (std::size_t o = 0; o < 2; ++o)
        for (std::size_t k = 0; k < 3; ++k)
            for (std::size_t i = 0; i < 4; ++i)
                EXPECT_EQ(conv1.data[(o * 4 + i) * 3 + k], conv[(o * 3 + k) * 4 + i]);
    ASSERT_TRUE(loaded->alignment_heads);
    // With 6 heads, head 5 is the last valid one. The same pairs are refused below once the
    // decoder has a single layer, since layer 1 is then out of range.
    auto pairs = parse_alignment_heads(*loaded->alignment_heads, loaded->alignment_heads_shape, 2, 6);
    ASSERT_TRUE(pairs) << pairs.error().to_string();
    EXPECT_EQ(*pairs, (std::vector<std::pair<std::size_t, std::size_t>> { { 1, 2 }, { 0, 5 } }));
    EXPECT_EQ(parse_alignment_heads(*loaded->alignment_heads, loaded->alignment_heads_shape, 1, 6).error().to_string(),
        "alignment head (1, 2) is outside the decoder (1 layers × 6 heads)");
    EXPECT_EQ(parse_alignment_heads({ 0, 0, 0 }, { 1, 3 }, 2, 6).error().to_string(),
        "alignment_heads shape [1, 3], expected [N, 2]");
    EXPECT_THAT(parse_alignment_heads({ -1, 0 }, { 1, 2 }, 2, 6).error().to_string(),
        HasSubstr("alignment head layer is negative"));
}

// Logits of a 4-token prompt and three single-token steps over one window.
std::vector<float> window_logits(Whisper& whisper, WhisperArchitecture const& arch)
{
    auto audio = MUST(whisper.encoder().forward(random_mel(arch.n_mels, 400, 6)));
    auto tokens = some_tokens(7, arch.n_vocab);
    // The encoder output goes in front of the logits, so comparing two results covers the encoder
    // as well. The first decoder call starts a new window, which lets this run repeatedly on one
    // network.
    std::vector<float> all = audio.data;
    for (std::size_t n = 4; n <= tokens.size(); ++n) {
        auto logits = MUST(whisper.decoder().next_token_logits(std::span(tokens).first(n), 1, audio, n == 4));
        all.insert(all.end(), logits.data.begin(), logits.data.end());
    }
    return all;
}

// Writes a bundle for each test, unlike WhisperNetwork, because these tests truncate, delete and
// replace the file. The weights are half precision.
class WhisperLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(bundle_gen::default_mel_filters()))
            GTEST_SKIP() << "reference data whisper/mel_filters.npz not found";
        bundle_gen::Options options;
        options.arch = bundle_gen::tiny_test_architecture();
        options.half_precision = true;
        options.seed = 12;
        MUST(bundle_gen::write_random_bundle(dir.path(), options));
        arch = options.arch;
    }
    Whisper load(unsigned threads)
    {
        auto loaded = MUST(load_whisper_weights(dir / "model.safetensors"));
        return MUST(Whisper::load(loaded.store, arch, threads));
    }
    pt::TempDir dir;
    WhisperArchitecture arch;
};

TEST_F(WhisperLoading, LoadingTheSameBundleTwiceGivesBitIdenticalResults)
{
    auto first = load(3);
    auto second = load(3);
    auto a = window_logits(first, arch), b = window_logits(second, arch);
    ASSERT_EQ(a.size(), b.size());
    // Compares bytes, which is stricter than ==: 0 and -0 would count as different. Both models
    // use the same number of threads, so the work is cut the same way.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
}

// The network keeps its own copy of every weight: the file may be truncated
// or replaced once it is built, and a window still runs with the same result.
TEST_F(WhisperLoading, ATruncatedOrReplacedFileAfterLoadChangesNothing)
{
    auto path = dir / "model.safetensors";
    auto whisper = load(2);
    auto before = window_logits(whisper, arch);
    // Shrinks the file in place. If weights were still read through a mapping of it, touching a
    // page past the new end would fault.
    std::filesystem::resize_file(path, 0);
    EXPECT_EQ(window_logits(whisper, arch), before);
    // Deleting and creating puts a new file under the same path, a different case from changing
    // the old one in place.
    std::filesystem::remove(path);
    {
        std::ofstream replaced(path, std::ios::binary);
        replaced << std::string(1000, 'x');
    }
    EXPECT_EQ(window_logits(whisper, arch), before);
}

// Truncated between reading the header and reading the tensors: an error
// naming the file, never a crash.
TEST_F(WhisperLoading, AFileTruncatedWhileLoadingIsAnError)
{
    auto path = dir / "model.safetensors";
    auto size = std::filesystem::file_size(path);
    // Nothing left, half left, and a single byte missing at the end; even the last must be
    // noticed.
    for (auto keep : { std::uintmax_t(0), size / 2, size - 1 }) {
        // The order is the point: the header is read from the whole file, then the file shrinks,
        // and only then does Whisper::load want the tensors.
        auto loaded = MUST(load_whisper_weights(path));
        std::filesystem::resize_file(path, keep);
        auto refused = Whisper::load(loaded.store, arch, 2);
        ASSERT_FALSE(refused) << keep;
        EXPECT_THAT(refused.error().to_string(), HasSubstr("the file changed")) << keep;
        EXPECT_THAT(refused.error().to_string(), HasSubstr(path.string())) << keep;
        auto reopened = load_whisper_weights(path);
        EXPECT_FALSE(reopened) << "a short file fails its header check";
        // Puts a whole file back for the next round. The same options and seed give the same
        // layout, so `size`, taken once before the loop, still holds. It is written to a
        // subdirectory because the bundle writer takes a directory, then renamed over the short
        // file.
        std::filesystem::create_directory(dir / "again");
        bundle_gen::Options options;
        options.arch = arch;
        options.half_precision = true;
        options.seed = 12;
        MUST(bundle_gen::write_random_bundle(dir / "again", options));
        std::filesystem::rename(dir / "again" / "model.safetensors", path);
        std::filesystem::remove_all(dir / "again");
    }
}

// A double-precision sum of `count` terms added to `start`, and how far a
// float kernel's result may stand from it (scaled by the terms' total size).
struct ReferenceSum {
    double value;
    double tolerance;
};
template<typename Term>
ReferenceSum reference_sum(double start, std::size_t count, Term term)
{
    // magnitude starts at 1 so that the tolerance stays above zero even if the terms are tiny.
    double value = start, magnitude = 1;
    for (std::size_t k = 0; k < count; ++k) {
        double const t = term(k);
        value += t;
        magnitude += std::abs(t);
    }
    // The allowed error grows with the number of terms and their total size: 384 terms with a
    // magnitude of 100 may be off by 100 × 386 × 6e-8 ≈ 0.0023.
    return { value, magnitude * double(count + 2) * 6e-8 };
}

// Every half kernel the CPU runs against the plain widened computation, on
// sizes that leave tails for every vector width (1 included), with and without
// bias and accumulation. The bound is fp32 rounding of a K-term sum.
TEST(HalfMatvec, EveryKernelMatchesThePlainWidenedProductOnOddSizes)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    struct Case {
        std::size_t rows, K;
    };
    // Only kernels this CPU can run are listed. Lengths such as 17 and 33 leave a single element
    // after full vectors of 16 or 8, while 16 leaves none.
    for (auto kernel : kernels::supported_half_kernels())
        for (auto [rows, K] : { Case { 1, 1 }, Case { 1, 17 }, Case { 3, 5 }, Case { 5, 15 }, Case { 7, 33 },
                 Case { 9, 384 }, Case { 13, 1283 }, Case { 4, 16 } })
            for (bool with_bias : { false, true })
                for (bool accumulate : { false, true }) {
                    // The kernel writes into y, so start keeps the earlier contents for the
                    // expected value.
                    std::vector<float> x(K), bias(rows), y(rows), start(rows);
                    std::vector<std::uint16_t> w(rows * K);
                    for (auto& v : x)
                        v = dist(rng);
                    for (auto& h : w)
                        h = weights::float_to_half(dist(rng));
                    for (std::size_t r = 0; r < rows; ++r) {
                        bias[r] = dist(rng);
                        start[r] = y[r] = dist(rng);
                    }
                    // y holds random values even when accumulate is false, so a kernel that added
                    // to them instead of overwriting would be caught.
                    kernels::half_matvec(kernel, x.data(), K, w.data(), rows, with_bias ? bias.data() : nullptr,
                        y.data(), accumulate);
                    for (std::size_t r = 0; r < rows; ++r) {
                        auto const want = reference_sum((accumulate ? start[r] : 0.0) + (with_bias ? bias[r] : 0.0), K,
                            [&](std::size_t k) { return double(x[k]) * weights::half_to_float(w[r * K + k]); });
                        EXPECT_NEAR(y[r], want.value, want.tolerance)
                            << "kernel " << int(kernel) << ", " << rows << " x " << K << ", row " << r;
                    }
                }
}

// The half matrix products of every kernel against a double-precision sum, on
// sizes with row, column and K tails and row strides wider than the rows (a
// head inside its layer's keys); and the AVX-512 kernel gives every output the
// same value whether its row and column are computed alone or in a block, so
// that a product cut differently over threads comes out the same.
TEST(HalfMatmul, EveryKernelMatchesADoubleSumAndCutsDoNotChangeAnOutput)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    struct Case {
        std::size_t M, N, K, pad;
    };
    auto const halves = [&](std::size_t n) {
        std::vector<std::uint16_t> out(n);
        for (auto& h : out)
            h = weights::float_to_half(dist(rng));
        return out;
    };
    auto const floats = [&](std::size_t n) {
        std::vector<float> out(n);
        for (auto& v : out)
            v = dist(rng);
        return out;
    };
    for (auto kernel : kernels::supported_half_kernels())
        for (auto [M, N, K, pad] : { Case { 1, 1, 1, 0 }, Case { 4, 4, 16, 0 }, Case { 5, 7, 33, 3 },
                 Case { 9, 13, 64, 64 }, Case { 26, 9, 384, 0 }, Case { 3, 5, 1283, 1 } })
            for (bool accumulate : { false, true }) {
                // Row strides exceed the row lengths by pad, so a kernel that took the rows as
                // contiguous would read the wrong values.
                auto const ldx = K + pad, ldw = K + pad, ldy = N + pad;
                auto const x = floats(M * ldx), start = floats(M * ldy);
                auto const w = halves(N * ldw);
                auto y = start;
                // Output (m, n) is the dot product of row m of x and row n of w, both K long.
                kernels::half_matmul(kernel, x.data(), M, ldx, w.data(), ldw, N, K, y.data(), ldy, accumulate);
                for (std::size_t m = 0; m < M; ++m)
                    for (std::size_t n = 0; n < N; ++n) {
                        auto const want = reference_sum(accumulate ? start[m * ldy + n] : 0.0, K,
                            [&](std::size_t k) { return double(x[m * ldx + k]) * weights::half_to_float(w[n * ldw + k]); });
                        ASSERT_NEAR(y[m * ldy + n], want.value, want.tolerance)
                            << "kernel " << int(kernel) << ", " << M << " x " << N << " x " << K << " at " << m << ", "
                            << n;
                        // Equality between a block and a single output is demanded of the AVX-512
                        // kernel alone; the other kernels only have to stay within the tolerance.
                        if (kernel != kernels::HalfKernel::avx512)
                            continue;
                        // Computes the same output as a 1 × 1 product, from the same starting
                        // value, with the pointers moved to row m of x and row n of w.
                        float alone = start[m * ldy + n];
                        kernels::half_matmul(kernel, x.data() + m * ldx, 1, ldx, w.data() + n * ldw, ldw, 1, K, &alone,
                            1, accumulate);
                        ASSERT_EQ(alone, y[m * ldy + n]) << M << " x " << N << " x " << K << " at " << m << ", " << n;
                    }
            }
    for (auto kernel : kernels::supported_half_kernels())
        for (auto [M, C, K, pad] : { Case { 1, 16, 1, 0 }, Case { 5, 32, 7, 5 }, Case { 6, 48, 100, 16 },
                 Case { 9, 64, 1500, 448 } }) {
            // Here v is read down its columns: output (m, c) sums p[m, k] × v[k, c] over K rows of
            // v that lie ldv apart. The last case takes 64 columns out of rows 64 + 448 = 512
            // wide.
            auto const ldp = K + pad, ldv = C + pad, ldy = C + pad;
            auto const p = floats(M * ldp);
            auto const v = halves(K * ldv);
            std::vector<float> y(M * ldy);
            kernels::half_times(kernel, p.data(), M, ldp, v.data(), ldv, K, C, y.data(), ldy);
            for (std::size_t m = 0; m < M; ++m)
                for (std::size_t c = 0; c < C; ++c) {
                    auto const want = reference_sum(0.0, K,
                        [&](std::size_t k) { return double(p[m * ldp + k]) * weights::half_to_float(v[k * ldv + c]); });
                    ASSERT_NEAR(y[m * ldy + c], want.value, want.tolerance)
                        << "kernel " << int(kernel) << ", " << M << " x " << C << " x " << K << " at " << m << ", "
                        << c;
                }
        }
}

// Query rows spread over the pool (an alignment replay's heads, their halves
// widened once for all parts) give the scores and outputs of one product per
// head, whether every head runs or only the heads whose scores are asked for:
// heads fewer than, more than and as many as the threads, and causal rows.
TEST(Attention, SpreadRowsMatchOneProductPerHead)
{
    std::mt19937 rng(8);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    struct Case {
        unsigned threads;
        std::size_t nq, heads;
        bool causal;
    };
    for (auto [threads, nq, heads, causal] : { Case { 4, 70, 2, false }, Case { 8, 102, 6, false },
             Case { 8, 37, 3, false }, Case { 8, 64, 8, false }, Case { 8, 9, 6, false }, Case { 8, 102, 6, true } }) {
        ThreadPool pool(threads);
        // Causal rows are self-attention, so there are as many keys as queries; otherwise 300 keys
        // stand for another sequence. kv holds all keys first and then all values, which therefore
        // start at nk × d.
        std::size_t const nk = causal ? nq : 300, hd = 16, d = heads * hd;
        std::vector<float> q(nq * d), kv(2 * nk * d);
        for (auto& v : q)
            v = dist(rng);
        for (auto& v : kv)
            v = dist(rng);
        // Narrowing and widening back gives floats that carry the rounding of the halves, so both
        // forms of the keys and values hold the same numbers.
        std::vector<std::uint16_t> halves(kv.size());
        kernels::narrow_to_halves(kv.data(), halves.data(), kv.size());
        std::vector<float> widened(kv.size());
        kernels::widen_halves(halves.data(), widened.data(), kv.size());
        for (bool scores_only : { false, true }) {
            // Causal calls ask for no scores, so a scores-only run would have nothing to give.
            if (causal && scores_only)
                continue;
            // Index 0 holds the run with one product per head and index 1 the spread run. Both
            // start at zero, which the last-row checks below rely on.
            std::vector<std::vector<float>> out(2, std::vector<float>(nq * d, 0.0f)),
                scores(2, std::vector<float>(nq * nk, 0.0f));
            for (bool spread : { false, true }) {
                kernels::AttentionShape shape { nq, nk, heads, hd, d, d, d, d, causal ? 0L : -1L, scores_only, spread };
                // One entry per head, null where the scores are not wanted. Only the last head
                // gets a buffer, so in a scores-only run it is the single head whose result is
                // needed.
                std::vector<float*> wanted(heads, nullptr);
                wanted[heads - 1] = scores[spread].data();
                if (causal) {
                    // Self-attention: keys and values as floats, no scores asked for.
                    kernels::attention(pool, shape, q.data(), widened.data(), widened.data() + nk * d,
                        out[spread].data());
                } else {
                    kernels::attention(pool, shape, q.data(), halves.data(), halves.data() + nk * d,
                        out[spread].data(), wanted.data());
                }
            }
            auto const label = ::testing::Message() << threads << " threads, " << nq << " rows, " << heads
                                                    << " heads, causal " << causal << ", scores only " << scores_only;
            EXPECT_LT(relative_difference(scores[0], scores[1]), 1e-6f) << label;
            EXPECT_LT(relative_difference(out[0], out[1]), 1e-6f) << label;
            if (!causal) {
                // Comparing the two runs alone would pass if both had left the end of the buffer
                // untouched. A value other than the initial zero shows that the last query row was
                // reached.
                EXPECT_NE(scores[1][(nq - 1) * nk + nk - 1], 0.0f) << label << ": the last row's scores are written";
            }
            if (!scores_only) {
                EXPECT_NE(out[1][nq * d - 1], 0.0f) << label << ": the last row's output is written";
            }
        }
    }
}

// Equal column slices per thread (the replay's products) give the default
// slicing's product, on widths that do and do not split evenly.
TEST(LinearHalf, EvenColumnsMatchTheDefaultSlices)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // 384 columns split evenly over both 8 and 3 threads, whereas 100 splits over neither and 2048
    // only over 8.
    for (unsigned threads : { 8u, 3u })
        for (std::size_t N : { 384u, 1152u, 100u, 2048u }) {
            ThreadPool pool(threads);
            std::size_t const M = 102, K = 96;
            std::vector<float> x(M * K), bias(N);
            std::vector<std::uint16_t> w(N * K);
            for (auto& v : x)
                v = dist(rng);
            for (auto& v : bias)
                v = dist(rng);
            for (auto& h : w)
                h = weights::float_to_half(dist(rng));
            std::vector<std::vector<float>> y(2, std::vector<float>(M * N));
            for (bool even : { false, true }) {
                // Both runs start from the same known contents of y, so an equal result does not
                // depend on what the buffer held before.
                std::fill(y[even].begin(), y[even].end(), 0.5f);
                kernels::linear_half(pool, x.data(), M, K, w.data(), N, bias.data(), y[even].data(), true,
                    kernels::Epilogue { true, N / 2, 0.25f }, even);
            }
            EXPECT_LT(relative_difference(y[0], y[1]), 1e-6f) << threads << " threads, " << N << " columns";
        }
}

// A worker that arrives just as one job ends must take no task of the next:
// jobs of changing sizes back to back each run every task exactly once, all
// before parallel_for returns (the counters live in each job's own frame).
TEST(ThreadPool, EveryTaskOfEveryJobRunsOnceBeforeTheJobReturns)
{
    ThreadPool pool(4);
    for (int round = 0; round < 20000; ++round) {
        // Between 2 and 8 tasks, a different number from one round to the next, so a worker still
        // holding the old count would run too many or too few. Round 6 gives 2 + 6 = 8, which just
        // fills the array.
        std::size_t const n = 2 + std::size_t(round % 7);
        // Plain ints are enough, as each task writes only its own slot and the counts are read
        // after parallel_for has returned. A task that ran late would write into a frame that
        // later rounds use again, and upset their counts.
        int runs[8] = {};
        pool.parallel_for(n, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(runs[i], 1) << "round " << round << ", task " << i;
    }
}

// Threads inherit their creator's name: a pool built on a runtime worker
// would show as one. Every task that ran off the caller names the pool.
TEST(ThreadPool, WorkersAreNamedForThePoolWhoeverBuildsIt)
{
    std::vector<std::string> names(3);
    // The pool is built on a thread with a name of its own, so an inherited name could be told
    // from one the pool gave.
    std::thread creator([&] {
        set_current_thread_name("palavo-app-worker-1");
        ThreadPool pool(3);
        // Each task waits here until all three have started, so no thread can finish one task and
        // take a second. Every thread thus reports its name exactly once.
        std::latch all_running(3); // one task each for the caller and both workers
        pool.parallel_for(3, [&](std::size_t i) {
            all_running.arrive_and_wait();
            char kernel[32] {};
            // Asks the system for the name rather than any copy the program keeps. Linux holds 15
            // characters and a terminator, which is why the creator's name is expected as
            // "palavo-app-work".
            pthread_getname_np(pthread_self(), kernel, sizeof kernel);
            names[i] = kernel;
        });
    });
    // The names may be read only after the join; until then the tasks could still be writing them.
    creator.join();
    // Which thread gets which task is not fixed, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "palavo-app-work", "whisper-pool-1", "whisper-pool-2" }));
}

} // namespace
} // namespace palavo::whisper
