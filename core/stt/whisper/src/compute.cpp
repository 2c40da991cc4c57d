#include <palavo/whisper/compute.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include <cblas.h>

#include <palavo/whisper_weights/safetensors.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define PALAVO_CPU_RELAX() _mm_pause()
#define PALAVO_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define PALAVO_CPU_RELAX() ((void)0)
#define PALAVO_SIMD_CLONES
#endif

extern "C" void openblas_set_num_threads(int);

namespace palavo::whisper {

namespace {

// The pool owns all parallelism: OpenBLAS runs single-threaded inside each task.
void single_threaded_blas()
{
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

constexpr auto spin_time = std::chrono::microseconds(200);

} // namespace

ThreadPool::ThreadPool(unsigned threads)
{
    single_threaded_blas();
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    m_size = threads;
    for (unsigned i = 1; i < threads; ++i)
        m_workers.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool()
{
    m_stop.store(true);
    m_generation.fetch_add(1);
    m_generation.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

bool ThreadPool::work_on(std::uint32_t generation)
{
    bool worked = false;
    for (;;) {
        auto claim = m_claim.load(std::memory_order_acquire);
        if (std::uint32_t(claim >> 32) != generation)
            return worked;
        auto index = std::size_t(claim & 0xffffffffu);
        if (index >= m_tasks.load(std::memory_order_relaxed))
            return worked;
        if (!m_claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel))
            continue;
        // A claimed task keeps its job open, so the job's fields are stable here.
        m_fn.load(std::memory_order_relaxed)(m_ctx.load(std::memory_order_relaxed), index);
        m_done.fetch_add(1, std::memory_order_release);
        worked = true;
    }
}

void ThreadPool::worker_loop()
{
    std::uint32_t seen = 0;
    for (;;) {
        auto deadline = std::chrono::steady_clock::now() + spin_time;
        std::uint32_t current;
        int spins = 0;
        while ((current = m_generation.load(std::memory_order_acquire)) == seen) {
            PALAVO_CPU_RELAX();
            if (++spins % 256 == 0 && std::chrono::steady_clock::now() > deadline) {
                m_sleepers.fetch_add(1);
                m_generation.wait(seen);
                m_sleepers.fetch_sub(1);
            }
        }
        seen = current;
        if (m_stop.load())
            return;
        work_on(current);
    }
}

void ThreadPool::run(std::size_t n, TaskFn fn, void* ctx)
{
    auto generation = m_generation.load(std::memory_order_relaxed) + 1;
    m_fn.store(fn, std::memory_order_relaxed);
    m_ctx.store(ctx, std::memory_order_relaxed);
    m_tasks.store(n, std::memory_order_relaxed);
    m_done.store(0, std::memory_order_relaxed);
    m_claim.store(std::uint64_t(generation) << 32, std::memory_order_release);
    m_generation.store(generation, std::memory_order_release);
    if (m_sleepers.load() > 0)
        m_generation.notify_all();
    work_on(generation);
    // A worker holding the last task may have lost its core to another
    // process: after a short spin, give the core away while waiting.
    for (unsigned spins = 0; m_done.load(std::memory_order_acquire) < n; ++spins) {
        if (spins < 4096)
            PALAVO_CPU_RELAX();
        else
            std::this_thread::yield();
    }
}

namespace kernels {

namespace {

// Cephes-style expf: 2^n × e^r with |r| ≤ ln2/2 and a degree-6 polynomial,
// branch-free so that loops over it vectorise.
__attribute__((always_inline)) inline float exp_approx(float x)
{
    x = __builtin_fminf(__builtin_fmaxf(x, -87.0f), 88.0f);
    constexpr float magic = 12582912.0f; // 1.5 × 2^23: adding it rounds to an integer
    float t = x * 1.44269504088896341f + magic;
    float n = t - magic;
    auto ni = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(magic);
    float r = x - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    float e = p * r * r + r + 1.0f;
    return e * std::bit_cast<float>((ni + 127) << 23);
}

} // namespace

float fast_exp(float x)
{
    return exp_approx(x);
}

namespace {

PALAVO_SIMD_CLONES
void add_bias_rows(float* y, std::size_t rows, std::size_t n, std::size_t ldy, float const* bias)
{
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = y + r * ldy;
        for (std::size_t j = 0; j < n; ++j)
            row[j] += bias[j];
    }
}

PALAVO_SIMD_CLONES
void layer_norm_row(float const* x, std::size_t d, float const* w, float const* b, float* y)
{
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < d; ++i)
        sum += x[i];
    float mean = sum / float(d);
    float var = 0.0f;
#pragma omp simd reduction(+ : var)
    for (std::size_t i = 0; i < d; ++i) {
        float c = x[i] - mean;
        var += c * c;
    }
    float inv = 1.0f / std::sqrt(var / float(d) + 1e-5f);
    for (std::size_t i = 0; i < d; ++i)
        y[i] = (x[i] - mean) * inv * w[i] + b[i];
}

void gelu_scalar(float* x, std::size_t n)
{
    constexpr float c = 0.7978845608028654f; // sqrt(2 / pi)
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        float v = x[i];
        float u = c * (v + 0.044715f * v * v * v);
        // tanh(u) = 1 − 2 / (e^{2u} + 1)
        float th = 1.0f - 2.0f / (exp_approx(2.0f * u) + 1.0f);
        x[i] = 0.5f * v * (1.0f + th);
    }
}

PALAVO_SIMD_CLONES
float max_of(float const* x, std::size_t n)
{
    float m = -INFINITY;
#pragma omp simd reduction(max : m)
    for (std::size_t i = 0; i < n; ++i)
        m = x[i] > m ? x[i] : m;
    return m;
}

float exp_shift_sum_scalar(float* x, std::size_t n, float shift)
{
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i) {
        float e = exp_approx(x[i] - shift);
        x[i] = e;
        sum += e;
    }
    return sum;
}

#if defined(__x86_64__)
// The same exponential on eight lanes (AVX2 + FMA).
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    __m256 const magic = _mm256_set1_ps(12582912.0f);
    __m256 t = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), magic);
    __m256 n = _mm256_sub_ps(t, magic);
    __m256i ni = _mm256_sub_epi32(_mm256_castps_si256(t), _mm256_castps_si256(magic));
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    __m256 e = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(ni, _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(e, _mm256_castsi256_ps(bits));
}

__attribute__((target("avx2,fma"))) float exp_shift_sum_avx2(float* x, std::size_t n, float shift)
{
    __m256 sum = _mm256_setzero_ps();
    __m256 const s = _mm256_set1_ps(shift);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
        _mm256_storeu_ps(x + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    float total = 0.0f;
    for (float lane : lanes)
        total += lane;
    return total + exp_shift_sum_scalar(x + i, n - i, shift);
}

__attribute__((target("avx2,fma"))) void gelu_avx2(float* x, std::size_t n)
{
    __m256 const c = _mm256_set1_ps(0.7978845608028654f);
    __m256 const k = _mm256_set1_ps(0.044715f);
    __m256 const one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), half = _mm256_set1_ps(0.5f);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 v = _mm256_loadu_ps(x + i);
        __m256 u = _mm256_mul_ps(c, _mm256_fmadd_ps(_mm256_mul_ps(k, v), _mm256_mul_ps(v, v), v));
        __m256 th = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(exp8(_mm256_mul_ps(two, u)), one)));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, th)));
    }
    gelu_scalar(x + i, n - i);
}
#endif

bool has_avx2_fma()
{
#if defined(__x86_64__)
    static bool const supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return supported;
#else
    return false;
#endif
}

void gelu_span(float* x, std::size_t n)
{
#if defined(__x86_64__)
    if (has_avx2_fma())
        return gelu_avx2(x, n);
#endif
    gelu_scalar(x, n);
}

float exp_shift_sum(float* x, std::size_t n, float shift)
{
#if defined(__x86_64__)
    if (has_avx2_fma())
        return exp_shift_sum_avx2(x, n, shift);
#endif
    return exp_shift_sum_scalar(x, n, shift);
}

PALAVO_SIMD_CLONES
void scale_span(float* x, std::size_t n, float s)
{
    for (std::size_t i = 0; i < n; ++i)
        x[i] *= s;
}

void apply_epilogue(Epilogue const& e, float* out, std::size_t ld, std::size_t rows, std::size_t n0, std::size_t cols)
{
    if (e.scaled_columns > n0) {
        auto scaled = std::min(cols, e.scaled_columns - n0);
        for (std::size_t r = 0; r < rows; ++r)
            scale_span(out + r * ld, scaled, e.scale);
    }
    if (e.gelu)
        for (std::size_t r = 0; r < rows; ++r)
            gelu_span(out + r * ld, cols);
}

std::vector<float>& scratch()
{
    thread_local std::vector<float> buffer;
    return buffer;
}

} // namespace

void softmax_row(float* row, std::size_t n)
{
    float m = max_of(row, n);
    float sum = exp_shift_sum(row, n, m);
    scale_span(row, n, 1.0f / sum);
}

void linear(ThreadPool& pool, float const* x, std::size_t M, std::size_t K, float const* w, std::size_t N,
    float const* bias, float* y, std::size_t ldy, bool accumulate, Epilogue epilogue)
{
    if (ldy == 0)
        ldy = N;
    float const beta = accumulate ? 1.0f : 0.0f;
    auto const threads = std::size_t(pool.size());
    auto gemm = [&](std::size_t m0, std::size_t m1, std::size_t n0, std::size_t n1) {
        auto rows = m1 - m0, cols = n1 - n0;
        float* out = y + m0 * ldy + n0;
        if (rows == 1)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(cols), int(K), 1.0f, w + n0 * K, int(K), x + m0 * K, 1, beta,
                out, 1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(cols), int(K), 1.0f, x + m0 * K, int(K),
                w + n0 * K, int(K), beta, out, int(ldy));
        if (bias)
            add_bias_rows(out, rows, cols, ldy, bias + n0);
        apply_epilogue(epilogue, out, ldy, rows, n0, cols);
    };
    if (threads == 1) {
        gemm(0, M, 0, N);
        return;
    }
    // Many rows (encoder): split rows. Few rows (decoder): split output columns.
    if (M >= 32 * threads) {
        std::size_t chunks = threads * 2;
        std::size_t step = (M + chunks - 1) / chunks;
        step = (step + 7) / 8 * 8;
        std::size_t count = (M + step - 1) / step;
        pool.parallel_for(count, [&](std::size_t i) { gemm(i * step, std::min(M, (i + 1) * step), 0, N); });
        return;
    }
    std::size_t row_chunks = 1;
    if (M >= 64) {
        row_chunks = std::min<std::size_t>(threads, M / 32);
    }
    std::size_t col_chunks = std::max<std::size_t>(1, std::min(threads * 2 / row_chunks, N / 64));
    std::size_t col_step = (N + col_chunks - 1) / col_chunks;
    col_step = (col_step + 15) / 16 * 16;
    col_chunks = (N + col_step - 1) / col_step;
    std::size_t row_step = (M + row_chunks - 1) / row_chunks;
    pool.parallel_for(row_chunks * col_chunks, [&](std::size_t i) {
        auto r = i / col_chunks, c = i % col_chunks;
        auto m0 = r * row_step, n0 = c * col_step;
        if (m0 >= M || n0 >= N)
            return;
        gemm(m0, std::min(M, m0 + row_step), n0, std::min(N, n0 + col_step));
    });
}

namespace {

// Dot products of `rows` half rows with x; four rows at a time for ILP.
void half_rows_scalar(float const* x, std::size_t K, std::uint16_t const* w, std::size_t rows, float* y)
{
    for (std::size_t r = 0; r < rows; ++r) {
        float sum = 0.0f;
        auto const* row = w + r * K;
        for (std::size_t k = 0; k < K; ++k)
            sum += x[k] * weights::half_to_float(row[k]);
        y[r] = sum;
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) void half_rows_avx2(float const* x, std::size_t K, std::uint16_t const* w,
    std::size_t rows, float* y)
{
    std::size_t r = 0;
    auto const K8 = K / 8 * 8;
    for (; r + 4 <= rows; r += 4) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        auto const* w0 = w + r * K;
        for (std::size_t k = 0; k < K8; k += 8) {
            __m256 xv = _mm256_loadu_ps(x + k);
            a0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(w0 + k))), xv, a0);
            a1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(w0 + K + k))), xv, a1);
            a2 = _mm256_fmadd_ps(
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(w0 + 2 * K + k))), xv, a2);
            a3 = _mm256_fmadd_ps(
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(w0 + 3 * K + k))), xv, a3);
        }
        __m256 acc[4] = { a0, a1, a2, a3 };
        for (int i = 0; i < 4; ++i) {
            __m128 lo = _mm256_castps256_ps128(acc[i]), hi = _mm256_extractf128_ps(acc[i], 1);
            lo = _mm_add_ps(lo, hi);
            lo = _mm_hadd_ps(lo, lo);
            lo = _mm_hadd_ps(lo, lo);
            float sum = _mm_cvtss_f32(lo);
            for (std::size_t k = K8; k < K; ++k)
                sum += x[k] * weights::half_to_float(w0[std::size_t(i) * K + k]);
            y[r + std::size_t(i)] = sum;
        }
    }
    if (r < rows)
        half_rows_scalar(x, K, w + r * K, rows - r, y + r);
}
#endif

using HalfRowsFn = void (*)(float const*, std::size_t, std::uint16_t const*, std::size_t, float*);

HalfRowsFn half_rows()
{
    static HalfRowsFn const fn = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c"))
            return &half_rows_avx2;
#endif
        return &half_rows_scalar;
    }();
    return fn;
}

} // namespace

void linear_half(ThreadPool& pool, float const* x, std::size_t M, std::size_t K, std::uint16_t const* w, std::size_t N,
    float const* bias, float* y, bool accumulate, Epilogue epilogue)
{
    auto const threads = std::size_t(pool.size());
    auto finish_block = [&](float* dst, std::size_t ld, std::size_t rows, std::size_t n0, std::size_t count) {
        for (std::size_t r = 0; r < rows; ++r) {
            float* row = dst + r * ld;
            if (bias)
                for (std::size_t i = 0; i < count; ++i)
                    row[i] += bias[n0 + i];
        }
        apply_epilogue(epilogue, dst, ld, rows, n0, count);
    };
    if (M > 4) {
        // Many rows: widen a slice of weight rows once, then one product for all rows.
        std::size_t step = (N + 2 * threads - 1) / (2 * threads);
        step = std::clamp<std::size_t>((step + 15) / 16 * 16, 64, 512);
        std::size_t const chunks = (N + step - 1) / step;
        pool.parallel_for(chunks, [&](std::size_t task) {
            auto n0 = task * step;
            auto count = std::min(N, n0 + step) - n0;
            auto& buffer = scratch();
            if (buffer.size() < count * K)
                buffer.resize(count * K);
            weights::half_to_float(w + n0 * K, buffer.data(), count * K);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(count), int(K), 1.0f, x, int(K),
                buffer.data(), int(K), accumulate ? 1.0f : 0.0f, y + n0, int(N));
            finish_block(y + n0, N, M, n0, count);
        });
        return;
    }
    auto fn = half_rows();
    // Enough chunks for every thread, each long enough to stream well.
    std::size_t step = (N + 2 * threads - 1) / (2 * threads);
    step = std::clamp<std::size_t>((step + 15) / 16 * 16, 32, 128);
    std::size_t const chunks = (N + step - 1) / step;
    pool.parallel_for(M * chunks, [&](std::size_t task) {
        auto m = task / chunks, n0 = (task % chunks) * step;
        auto count = std::min(N, n0 + step) - n0;
        float out[128];
        fn(x + m * K, K, w + n0 * K, count, out);
        float* dst = y + m * N + n0;
        for (std::size_t i = 0; i < count; ++i)
            dst[i] = accumulate ? dst[i] + out[i] : out[i];
        finish_block(dst, N, 1, n0, count);
    });
}

bool narrow_to_half_if_exact(std::vector<float> const& values, std::vector<std::uint16_t>& halves)
{
    // Check before allocating: loading must not hold a second copy of a
    // table that stays in floats.
    for (float v : values)
        if (weights::half_to_float(weights::float_to_half(v)) != v && !std::isnan(v))
            return false;
    halves.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        halves[i] = weights::float_to_half(values[i]);
    return true;
}

void layer_norm(ThreadPool& pool, float const* x, std::size_t M, std::size_t d, float const* weight, float const* bias,
    float* y)
{
    std::size_t const rows_per_task = 32;
    std::size_t tasks = (M + rows_per_task - 1) / rows_per_task;
    pool.parallel_for(tasks, [&](std::size_t t) {
        for (std::size_t r = t * rows_per_task; r < std::min(M, (t + 1) * rows_per_task); ++r)
            layer_norm_row(x + r * d, d, weight, bias, y + r * d);
    });
}

void gelu(ThreadPool& pool, float* x, std::size_t count)
{
    std::size_t const chunk = 16384;
    std::size_t tasks = (count + chunk - 1) / chunk;
    pool.parallel_for(tasks, [&](std::size_t t) {
        auto begin = t * chunk;
        gelu_span(x + begin, std::min(count, begin + chunk) - begin);
    });
}

void attention(ThreadPool& pool, AttentionShape const& s, float const* q, float const* k, float const* v, float* out,
    float* const* scores_out)
{
    auto const hd = s.head_dim;
    // Query rows per task: enough to amortise the products, few enough to
    // keep the score block in cache and spread the heads over the pool.
    std::size_t block = s.nq >= 256 ? 64 : std::max<std::size_t>(1, s.nq);
    std::size_t blocks = (s.nq + block - 1) / block;
    pool.parallel_for(s.n_head * blocks, [&](std::size_t task) {
        auto h = task / blocks;
        auto i0 = (task % blocks) * block;
        auto rows = std::min(s.nq, i0 + block) - i0;
        // Keys this block can see at most.
        auto visible = s.causal_offset < 0 ? s.nk : std::min(s.nk, std::size_t(s.causal_offset) + i0 + rows);
        auto& buffer = scratch();
        if (buffer.size() < rows * visible)
            buffer.resize(rows * visible);
        float* scores = buffer.data();
        float const* qh = q + i0 * s.ldq + h * hd;
        float const* kh = k + h * hd;
        float const* vh = v + h * hd;
        float* oh = out + i0 * s.ldo + h * hd;
        if (rows == 1)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, int(visible), int(hd), 1.0f, kh, int(s.ldk), qh, 1, 0.0f, scores,
                1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(visible), int(hd), 1.0f, qh,
                int(s.ldq), kh, int(s.ldk), 0.0f, scores, int(visible));
        if (scores_out && scores_out[h]) {
            for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(scores_out[h] + (i0 + r) * s.nk, scores + r * visible, visible * sizeof(float));
        }
        for (std::size_t r = 0; r < rows; ++r) {
            float* row = scores + r * visible;
            auto n = s.causal_offset < 0 ? visible : std::min(visible, std::size_t(s.causal_offset) + i0 + r + 1);
            softmax_row(row, n);
            std::fill(row + n, row + visible, 0.0f);
        }
        if (rows == 1)
            cblas_sgemv(CblasRowMajor, CblasTrans, int(visible), int(hd), 1.0f, vh, int(s.ldv), scores, 1, 0.0f, oh, 1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(rows), int(hd), int(visible), 1.0f, scores,
                int(visible), vh, int(s.ldv), 0.0f, oh, int(s.ldo));
    });
}

} // namespace kernels

} // namespace palavo::whisper
