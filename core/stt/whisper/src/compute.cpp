#include <palavo/whisper/compute.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <type_traits>

#include <cblas.h>

#include <fmt/format.h>

#include <palavo/base/thread.h>
#include <palavo/whisper_weights/safetensors.h>

#if defined(__x86_64__)
#include <immintrin.h>
#define PALAVO_CPU_RELAX() _mm_pause()
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer instruments the clones' resolvers, which the loader
// runs before the sanitizer's runtime is set up: the program would die at
// start. That build keeps the default version only.
#define PALAVO_SIMD_CLONES
#else
#define PALAVO_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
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
    // Named for what they are: a thread otherwise keeps its creator's name.
    for (unsigned i = 1; i < threads; ++i)
        m_workers.emplace_back([this, i] {
            set_current_thread_name(fmt::format("whisper-pool-{}", i));
            worker_loop();
        });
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
        // The size of the claim's own job: a worker that read the last job's
        // exhausted claim as the next job was being posted must not take
        // that index as a task of the next job (it would run twice, and the
        // extra count could end the next job before its last task).
        auto job = m_job.load(std::memory_order_acquire);
        if (std::uint32_t(job >> 32) != generation || index >= std::size_t(job & 0xffffffffu))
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
    m_job.store((std::uint64_t(generation) << 32) | n, std::memory_order_release);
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

float exp_shift_total_scalar(float const* x, std::size_t n, float shift)
{
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i)
        sum += exp_approx(x[i] - shift);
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

__attribute__((target("avx2,fma"))) float exp_shift_total_avx2(float const* x, std::size_t n, float shift)
{
    __m256 sum = _mm256_setzero_ps();
    __m256 const s = _mm256_set1_ps(shift);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        sum = _mm256_add_ps(sum, exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), s)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    float total = 0.0f;
    for (float lane : lanes)
        total += lane;
    return total + exp_shift_total_scalar(x + i, n - i, shift);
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

float exp_shift_total(float const* x, std::size_t n, float shift)
{
#if defined(__x86_64__)
    if (has_avx2_fma())
        return exp_shift_total_avx2(x, n, shift);
#endif
    return exp_shift_total_scalar(x, n, shift);
}

PALAVO_SIMD_CLONES
bool any_nan(float const* x, std::size_t n)
{
    bool nan = false;
#pragma omp simd reduction(| : nan)
    for (std::size_t i = 0; i < n; ++i)
        nan = nan | (x[i] != x[i]);
    return nan;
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

// Streams (weight rows, cached keys and values) are asked for this far ahead
// of their use: one core reads them measurably faster (10–30 %) with software
// prefetch ahead of the hardware's.
constexpr std::size_t prefetch_bytes = 16 * 1024;

// Rows ahead of the one in use that the prefetch covers, for rows of `bytes`.
inline std::size_t prefetch_rows(std::size_t bytes)
{
    return std::max<std::size_t>(1, prefetch_bytes / std::max<std::size_t>(bytes, 1));
}

inline void prefetch_row(void const* p, std::size_t bytes)
{
    auto const* c = static_cast<char const*>(p);
    for (std::size_t i = 0; i < bytes; i += 64)
        __builtin_prefetch(c + i);
}

} // namespace

float max_value(float const* x, std::size_t n)
{
    return max_of(x, n);
}

double log_sum_exp(float const* x, std::size_t n)
{
    float const peak = max_of(x, n);
    if (std::isinf(peak))
        return double(peak);
    if (any_nan(x, n))
        return std::numeric_limits<double>::quiet_NaN();
    // Blocks summed in fp32 lanes, the blocks in double.
    constexpr std::size_t block = 1024;
    double total = 0;
    for (std::size_t i = 0; i < n; i += block)
        total += double(exp_shift_total(x + i, std::min(block, n - i), peak));
    return double(peak) + std::log(total);
}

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

void half_matvec_scalar(float const* x, std::size_t K, std::uint16_t const* w, std::size_t rows, float const* bias,
    float* y, bool accumulate)
{
    for (std::size_t r = 0; r < rows; ++r) {
        float sum = 0.0f;
        auto const* row = w + r * K;
        for (std::size_t k = 0; k < K; ++k)
            sum += x[k] * weights::half_to_float(row[k]);
        if (bias)
            sum += bias[r];
        y[r] = accumulate ? y[r] + sum : sum;
    }
}

#if defined(__x86_64__)
// One weight row at a time with four independent sums: the weights stream as
// one sequential run, which the prefetchers follow best (interleaving several
// rows measured at half the bandwidth), and four sums hide the FMA latency.
#define PALAVO_AVX2 __attribute__((target("avx2,fma,f16c"), always_inline)) inline
PALAVO_AVX2 __m256 load_halves8(std::uint16_t const* p)
{
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p)));
}

PALAVO_AVX2 float sum8(__m256 v)
{
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

__attribute__((target("avx2,fma,f16c"))) void half_matvec_avx2(float const* x, std::size_t K, std::uint16_t const* w,
    std::size_t rows, float const* bias, float* y, bool accumulate)
{
    auto const ahead = prefetch_rows(K * 2);
    for (std::size_t r = 0; r < rows; ++r) {
        auto const* row = w + r * K;
        if (r + ahead < rows)
            prefetch_row(row + ahead * K, K * 2);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        std::size_t k = 0;
        for (; k + 32 <= K; k += 32) {
            a0 = _mm256_fmadd_ps(load_halves8(row + k), _mm256_loadu_ps(x + k), a0);
            a1 = _mm256_fmadd_ps(load_halves8(row + k + 8), _mm256_loadu_ps(x + k + 8), a1);
            a2 = _mm256_fmadd_ps(load_halves8(row + k + 16), _mm256_loadu_ps(x + k + 16), a2);
            a3 = _mm256_fmadd_ps(load_halves8(row + k + 24), _mm256_loadu_ps(x + k + 24), a3);
        }
        for (; k + 8 <= K; k += 8)
            a0 = _mm256_fmadd_ps(load_halves8(row + k), _mm256_loadu_ps(x + k), a0);
        float sum = sum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        for (; k < K; ++k)
            sum += x[k] * weights::half_to_float(row[k]);
        if (bias)
            sum += bias[r];
        y[r] = accumulate ? y[r] + sum : sum;
    }
}

// GCC 12 takes the deliberately undefined start values inside the AVX-512
// conversion and reduction intrinsics for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define PALAVO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c"), always_inline)) inline
PALAVO_AVX512 __m512 load_halves16(std::uint16_t const* p)
{
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(p)));
}

__attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c"))) void half_matvec_avx512(float const* x, std::size_t K,
    std::uint16_t const* w, std::size_t rows, float const* bias, float* y, bool accumulate)
{
    auto const K16 = K / 16 * 16;
    // The last K mod 16 columns: masked loads read nothing past the row.
    auto const mask = __mmask16((1u << (K - K16)) - 1u);
    __m512 const x_tail = _mm512_maskz_loadu_ps(mask, x + K16);
    auto const ahead = prefetch_rows(K * 2);
    for (std::size_t r = 0; r < rows; ++r) {
        auto const* row = w + r * K;
        if (r + ahead < rows)
            prefetch_row(row + ahead * K, K * 2);
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
        std::size_t k = 0;
        for (; k + 64 <= K; k += 64) {
            a0 = _mm512_fmadd_ps(load_halves16(row + k), _mm512_loadu_ps(x + k), a0);
            a1 = _mm512_fmadd_ps(load_halves16(row + k + 16), _mm512_loadu_ps(x + k + 16), a1);
            a2 = _mm512_fmadd_ps(load_halves16(row + k + 32), _mm512_loadu_ps(x + k + 32), a2);
            a3 = _mm512_fmadd_ps(load_halves16(row + k + 48), _mm512_loadu_ps(x + k + 48), a3);
        }
        for (; k < K16; k += 16)
            a0 = _mm512_fmadd_ps(load_halves16(row + k), _mm512_loadu_ps(x + k), a0);
        if (mask)
            a1 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, row + K16)), x_tail, a1);
        float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
        if (bias)
            sum += bias[r];
        y[r] = accumulate ? y[r] + sum : sum;
    }
}

// The sums of eight vectors, in order, as one vector. Each vector is summed
// by the same tree whatever its place, so a product's value does not depend
// on the tile that computed it.
PALAVO_AVX512 __m256 sums8(__m512 const* v)
{
    __m256 h[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        h[i] = _mm256_add_ps(_mm512_castps512_ps256(v[i]),
            _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v[i]), 1)));
    __m256 const s01 = _mm256_hadd_ps(h[0], h[1]), s23 = _mm256_hadd_ps(h[2], h[3]);
    __m256 const s45 = _mm256_hadd_ps(h[4], h[5]), s67 = _mm256_hadd_ps(h[6], h[7]);
    __m256 const s0123 = _mm256_hadd_ps(s01, s23), s4567 = _mm256_hadd_ps(s45, s67);
    return _mm256_add_ps(_mm256_permute2f128_ps(s0123, s4567, 0x20), _mm256_permute2f128_ps(s0123, s4567, 0x31));
}

// The sums of sixteen vectors, in order, as one vector: pairs of vectors are
// interleaved and added until one vector holds every sum (fewer steps than
// two sums8 where each output has only a few vectors of products).
PALAVO_AVX512 __m512 sums16(__m512 const* v)
{
    __m512 t[8], u[4], w[2];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        t[i] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        // Pairs of floats move together; the sums are of floats.
        auto const a = _mm512_castps_pd(t[2 * i]), b = _mm512_castps_pd(t[2 * i + 1]);
        u[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)), _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
    }
#pragma GCC unroll 2
    for (int i = 0; i < 2; ++i)
        w[i] = _mm512_add_ps(_mm512_shuffle_f32x4(u[2 * i], u[2 * i + 1], 0x88),
            _mm512_shuffle_f32x4(u[2 * i], u[2 * i + 1], 0xdd));
    return _mm512_add_ps(_mm512_shuffle_f32x4(w[0], w[1], 0x88), _mm512_shuffle_f32x4(w[0], w[1], 0xdd));
}

// An MR × NR block of y = x · wᵀ: every output is a dot product along K,
// sixteen lanes at a time, the weights widened in registers.
// Short rows (K up to 64: a head's width) end with the sixteen-way sum, longer
// ones with eight-way sums; the choice depends on K alone. The bias, when
// given, is added after the sum (and after the old value when accumulating).
template<int MR, int NR>
PALAVO_AVX512 void half_tile(float const* x, std::size_t ldx, std::uint16_t const* w, std::size_t ldw, std::size_t K,
    float const* bias, float* y, std::size_t ldy, bool accumulate, __mmask16 tail)
{
    __m512 acc[MR * NR];
#pragma GCC unroll 16
    for (int i = 0; i < MR * NR; ++i)
        acc[i] = _mm512_setzero_ps();
    auto const K16 = K / 16 * 16;
    for (std::size_t k = 0; k < K16; k += 16) {
        __m512 b[NR];
#pragma GCC unroll 4
        for (int j = 0; j < NR; ++j)
            b[j] = load_halves16(w + j * ldw + k);
#pragma GCC unroll 4
        for (int i = 0; i < MR; ++i) {
            __m512 const a = _mm512_loadu_ps(x + i * ldx + k);
#pragma GCC unroll 4
            for (int j = 0; j < NR; ++j)
                acc[i * NR + j] = _mm512_fmadd_ps(a, b[j], acc[i * NR + j]);
        }
    }
    if (tail) {
        __m512 b[NR];
#pragma GCC unroll 4
        for (int j = 0; j < NR; ++j)
            b[j] = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(tail, w + j * ldw + K16));
#pragma GCC unroll 4
        for (int i = 0; i < MR; ++i) {
            __m512 const a = _mm512_maskz_loadu_ps(tail, x + i * ldx + K16);
#pragma GCC unroll 4
            for (int j = 0; j < NR; ++j)
                acc[i * NR + j] = _mm512_fmadd_ps(a, b[j], acc[i * NR + j]);
        }
    }
    float sums[16];
    if (K <= 64) {
        static_assert(MR * NR <= 16);
        __m512 v[16];
#pragma GCC unroll 16
        for (int q = 0; q < 16; ++q)
            v[q] = q < MR * NR ? acc[q] : _mm512_setzero_ps();
        _mm512_storeu_ps(sums, sums16(v));
    } else {
#pragma GCC unroll 2
        for (int first = 0; first < MR * NR; first += 8) {
            __m512 v[8];
#pragma GCC unroll 8
            for (int q = 0; q < 8; ++q)
                v[q] = first + q < MR * NR ? acc[first + q] : _mm512_setzero_ps();
            _mm256_storeu_ps(sums + first, sums8(v));
        }
    }
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j) {
            float* out = y + i * ldy + j;
            float const value = accumulate ? *out + sums[i * NR + j] : sums[i * NR + j];
            *out = bias ? value + bias[j] : value;
        }
}

// MR rows of y = x · wᵀ, four weight rows at a time.
template<int MR>
PALAVO_AVX512 void half_tile_rows(float const* x, std::size_t ldx, std::uint16_t const* w, std::size_t ldw,
    std::size_t N, std::size_t K, float const* bias, float* y, std::size_t ldy, bool accumulate, __mmask16 tail)
{
    std::size_t n = 0;
    for (; n + 4 <= N; n += 4)
        half_tile<MR, 4>(x, ldx, w + n * ldw, ldw, K, bias ? bias + n : nullptr, y + n, ldy, accumulate, tail);
    for (; n < N; ++n)
        half_tile<MR, 1>(x, ldx, w + n * ldw, ldw, K, bias ? bias + n : nullptr, y + n, ldy, accumulate, tail);
}

// y[M×N] (+)= x[M×K] · w[N×K]ᵀ, w in halves (row stride ldw): blocks of four
// rows by four weight rows, a block of x rows held in cache while the weights pass.
__attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c"))) void half_matmul_avx512(float const* x,
    std::size_t M, std::size_t ldx, std::uint16_t const* w, std::size_t ldw, std::size_t N, std::size_t K,
    float const* bias, float* y, std::size_t ldy, bool accumulate)
{
    auto const tail = __mmask16((1u << (K % 16)) - 1u);
    std::size_t m = 0;
    for (; m + 4 <= M; m += 4)
        half_tile_rows<4>(x + m * ldx, ldx, w, ldw, N, K, bias, y + m * ldy, ldy, accumulate, tail);
    for (; m < M; ++m)
        half_tile_rows<1>(x + m * ldx, ldx, w, ldw, N, K, bias, y + m * ldy, ldy, accumulate, tail);
}

// MR rows of y[·×C] = p[·×K] · v[K×C], v in halves (row stride ldv), C a
// multiple of 16 up to 64: each output is summed along K in order.
template<int MR, int CV>
PALAVO_AVX512 void half_rows_times(float const* p, std::size_t ldp, std::uint16_t const* v, std::size_t ldv,
    std::size_t K, float* y, std::size_t ldy)
{
    __m512 acc[MR * CV];
#pragma GCC unroll 16
    for (int i = 0; i < MR * CV; ++i)
        acc[i] = _mm512_setzero_ps();
    for (std::size_t k = 0; k < K; ++k) {
        __m512 b[CV];
#pragma GCC unroll 4
        for (int c = 0; c < CV; ++c)
            b[c] = load_halves16(v + k * ldv + 16 * c);
#pragma GCC unroll 4
        for (int i = 0; i < MR; ++i) {
            __m512 const a = _mm512_set1_ps(p[i * ldp + k]);
#pragma GCC unroll 4
            for (int c = 0; c < CV; ++c)
                acc[i * CV + c] = _mm512_fmadd_ps(a, b[c], acc[i * CV + c]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < MR; ++i)
#pragma GCC unroll 4
        for (int c = 0; c < CV; ++c)
            _mm512_storeu_ps(y + i * ldy + 16 * c, acc[i * CV + c]);
}

template<int CV>
PALAVO_AVX512 void half_times_columns(float const* p, std::size_t M, std::size_t ldp, std::uint16_t const* v,
    std::size_t ldv, std::size_t K, float* y, std::size_t ldy)
{
    std::size_t m = 0;
    for (; m + 4 <= M; m += 4)
        half_rows_times<4, CV>(p + m * ldp, ldp, v, ldv, K, y + m * ldy, ldy);
    for (; m < M; ++m)
        half_rows_times<1, CV>(p + m * ldp, ldp, v, ldv, K, y + m * ldy, ldy);
}

// y[M×C] = p[M×K] · v[K×C] with v in halves, for C = 16, 32, 48 or 64 (a head's width).
__attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c"))) void half_times_avx512(float const* p, std::size_t M,
    std::size_t ldp, std::uint16_t const* v, std::size_t ldv, std::size_t K, std::size_t C, float* y,
    std::size_t ldy)
{
    switch (C) {
    case 16:
        return half_times_columns<1>(p, M, ldp, v, ldv, K, y, ldy);
    case 32:
        return half_times_columns<2>(p, M, ldp, v, ldv, K, y, ldy);
    case 48:
        return half_times_columns<3>(p, M, ldp, v, ldv, K, y, ldy);
    default:
        return half_times_columns<4>(p, M, ldp, v, ldv, K, y, ldy);
    }
}
#pragma GCC diagnostic pop
#endif

#if defined(__x86_64__)
__attribute__((target("avx2,f16c"))) void widen_halves_f16c(std::uint16_t const* in, float* out, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(in + i))));
    for (; i < n; ++i)
        out[i] = weights::half_to_float(in[i]);
}

// Rows of n halves at stride ld into contiguous rows of n floats, in one loop
// (a head's keys or values: thousands of short rows).
__attribute__((target("avx2,f16c"))) void widen_rows_f16c(std::uint16_t const* in, std::size_t rows, std::size_t ld,
    std::size_t n, float* out)
{
    for (std::size_t r = 0; r < rows; ++r) {
        auto const* src = in + r * ld;
        float* dst = out + r * n;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(src + i))));
        for (; i < n; ++i)
            dst[i] = weights::half_to_float(src[i]);
    }
}

// Rounds to nearest even, as the scalar conversion does.
__attribute__((target("avx2,f16c"))) void narrow_halves_f16c(float const* in, std::uint16_t* out, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
            _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i)
        out[i] = weights::float_to_half(in[i]);
}
#endif

using HalfMatvecFn = void (*)(float const*, std::size_t, std::uint16_t const*, std::size_t, float const*, float*, bool);

HalfMatvecFn half_matvec_fn(HalfKernel kernel)
{
    switch (kernel) {
#if defined(__x86_64__)
    case HalfKernel::avx512:
        return &half_matvec_avx512;
    case HalfKernel::avx2:
        return &half_matvec_avx2;
#endif
    default:
        return &half_matvec_scalar;
    }
}

HalfMatvecFn best_half_matvec()
{
    static HalfMatvecFn const fn = half_matvec_fn(supported_half_kernels().back());
    return fn;
}

} // namespace

std::vector<HalfKernel> supported_half_kernels()
{
    std::vector<HalfKernel> kernels = { HalfKernel::scalar };
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")) {
        kernels.push_back(HalfKernel::avx2);
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && __builtin_cpu_supports("avx512vl"))
            kernels.push_back(HalfKernel::avx512);
    }
#endif
    return kernels;
}

void half_matmul(HalfKernel kernel, float const* x, std::size_t M, std::size_t ldx, std::uint16_t const* w,
    std::size_t ldw, std::size_t N, std::size_t K, float* y, std::size_t ldy, bool accumulate)
{
#if defined(__x86_64__)
    if (kernel == HalfKernel::avx512)
        return half_matmul_avx512(x, M, ldx, w, ldw, N, K, nullptr, y, ldy, accumulate);
#endif
    std::vector<float> wide(N * K);
    for (std::size_t n = 0; n < N; ++n)
        widen_halves(w + n * ldw, wide.data() + n * K, K);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(N), int(K), 1.0f, x, int(ldx), wide.data(),
        int(K), accumulate ? 1.0f : 0.0f, y, int(ldy));
}

void half_times(HalfKernel kernel, float const* p, std::size_t M, std::size_t ldp, std::uint16_t const* v,
    std::size_t ldv, std::size_t K, std::size_t C, float* y, std::size_t ldy)
{
#if defined(__x86_64__)
    if (kernel == HalfKernel::avx512)
        return half_times_avx512(p, M, ldp, v, ldv, K, C, y, ldy);
#endif
    std::vector<float> wide(K * C);
    for (std::size_t k = 0; k < K; ++k)
        widen_halves(v + k * ldv, wide.data() + k * C, C);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(M), int(C), int(K), 1.0f, p, int(ldp), wide.data(),
        int(C), 0.0f, y, int(ldy));
}

void half_matvec(HalfKernel kernel, float const* x, std::size_t K, std::uint16_t const* w, std::size_t rows,
    float const* bias, float* y, bool accumulate)
{
    half_matvec_fn(kernel)(x, K, w, rows, bias, y, accumulate);
}

void widen_halves(std::uint16_t const* in, float* out, std::size_t n)
{
#if defined(__x86_64__)
    static bool const f16c = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    }();
    if (f16c)
        return widen_halves_f16c(in, out, n);
#endif
    weights::half_to_float(in, out, n);
}

void linear_half(ThreadPool& pool, float const* x, std::size_t M, std::size_t K, std::uint16_t const* w, std::size_t N,
    float const* bias, float* y, bool accumulate, Epilogue epilogue, bool even_columns)
{
    auto const threads = std::size_t(pool.size());
    if (M > 4) {
        // Many rows: widen a slice of weight rows once, then one product for all rows.
        std::size_t step = (N + 2 * threads - 1) / (2 * threads);
        step = std::clamp<std::size_t>((step + 15) / 16 * 16, 64, 512);
        if (even_columns && threads > 1) {
            // One or two equal slices per thread, so that no thread waits on
            // another's extra slice (384 columns on 8 threads: 8 × 48, not 6 × 64).
            std::size_t const slices = threads * (N / threads >= 128 ? 2 : 1);
            auto const even = ((N + slices - 1) / slices + 7) / 8 * 8;
            if (even <= 512)
                step = even;
        }
        std::size_t const chunks = (N + step - 1) / step;
#if defined(__x86_64__)
        static bool const avx512 = supported_half_kernels().back() == HalfKernel::avx512;
        if (avx512) {
            // Halves straight into the product (no widened copy of the
            // weights); hundreds of rows are cut into row blocks too, so that
            // a product of few columns still reaches every thread.
            std::size_t const row_blocks = M > 256 ? (M + 191) / 192 : 1;
            std::size_t const rows_per_block = (M + row_blocks - 1) / row_blocks;
            pool.parallel_for(row_blocks * chunks, [&](std::size_t task) {
                auto const n0 = (task % chunks) * step, m0 = (task / chunks) * rows_per_block;
                auto const count = std::min(N, n0 + step) - n0, rows = std::min(M, m0 + rows_per_block) - m0;
                half_matmul_avx512(x + m0 * K, rows, K, w + n0 * K, K, count, K, bias ? bias + n0 : nullptr,
                    y + m0 * N + n0, N, accumulate);
                apply_epilogue(epilogue, y + m0 * N + n0, N, rows, n0, count);
            });
            return;
        }
#endif
        pool.parallel_for(chunks, [&](std::size_t task) {
            auto n0 = task * step;
            auto count = std::min(N, n0 + step) - n0;
            auto& buffer = scratch();
            if (buffer.size() < count * K)
                buffer.resize(count * K);
            widen_halves(w + n0 * K, buffer.data(), count * K);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(count), int(K), 1.0f, x, int(K),
                buffer.data(), int(K), accumulate ? 1.0f : 0.0f, y + n0, int(N));
            if (bias)
                add_bias_rows(y + n0, M, count, N, bias + n0);
            apply_epilogue(epilogue, y + n0, N, M, n0, count);
        });
        return;
    }
    // A few rows (decoder steps): fused half products straight from the
    // weights, the weight rows split over the pool. A few slices per thread
    // even out threads that lose their core for a moment.
    auto fn = best_half_matvec();
    std::size_t slices = threads == 1 ? 1 : 4 * threads;
    std::size_t step = (N + slices - 1) / slices;
    step = std::max<std::size_t>(64, (step + 15) / 16 * 16);
    slices = (N + step - 1) / step;
    pool.parallel_for(slices, [&](std::size_t task) {
        auto n0 = task * step;
        auto count = std::min(N, n0 + step) - n0;
        for (std::size_t m = 0; m < M; ++m) {
            float* dst = y + m * N + n0;
            fn(x + m * K, K, w + n0 * K, count, bias ? bias + n0 : nullptr, dst, accumulate);
            apply_epilogue(epilogue, dst, N, 1, n0, count);
        }
    });
}

bool exact_as_halves(float const* values, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (weights::half_to_float(weights::float_to_half(values[i])) != values[i] && !std::isnan(values[i]))
            return false;
    return true;
}

void exact_halves(float const* in, std::uint16_t* out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i] = weights::float_to_half(in[i]);
}

void layer_norm(ThreadPool& pool, float const* x, std::size_t M, std::size_t d, float const* weight, float const* bias,
    float* y)
{
    // Up to 32 rows a task; a few hundred rows (the alignment's replay) are
    // shared by every thread rather than left to the first few.
    auto const threads = std::size_t(pool.size());
    std::size_t const rows_per_task = std::clamp<std::size_t>((M + threads - 1) / threads, 1, 32);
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

namespace {

// Keys and values are read as floats or as halves (widened exactly).
inline float widen_one(float v)
{
    return v;
}
inline float widen_one(std::uint16_t v)
{
    return weights::half_to_float(v);
}

// Per key row: the dot product of every head's query with that head's part
// of the row (scores[h × stride]); per value row: acc_h += p[h × stride] ×
// the head's part of the row. Whole rows in one call: called per position,
// these must inline their vector loops rather than go through a dispatcher.
template<typename T>
void head_dots_plain(float const* q, T const* key, std::size_t heads, std::size_t hd, float* scores,
    std::size_t stride)
{
    for (std::size_t h = 0; h < heads; ++h) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < hd; ++c)
            sum += q[h * hd + c] * widen_one(key[h * hd + c]);
        scores[h * stride] = sum;
    }
}

template<typename T>
void head_axpy_plain(float* acc, T const* value, float const* p, std::size_t stride, std::size_t heads,
    std::size_t hd)
{
    for (std::size_t h = 0; h < heads; ++h) {
        float const weight = p[h * stride];
        for (std::size_t c = 0; c < hd; ++c)
            acc[h * hd + c] += weight * widen_one(value[h * hd + c]);
    }
}

#if defined(__x86_64__)
// Head widths that are multiples of 8 (AVX2) or 16 (AVX-512).
PALAVO_AVX2 __m256 load8(float const* p)
{
    return _mm256_loadu_ps(p);
}
PALAVO_AVX2 __m256 load8(std::uint16_t const* p)
{
    return load_halves8(p);
}

template<typename T>
__attribute__((target("avx2,fma,f16c"))) void head_dots_avx2(float const* q, T const* key, std::size_t heads,
    std::size_t hd, float* scores, std::size_t stride)
{
    for (std::size_t h = 0; h < heads; ++h) {
        __m256 acc = _mm256_setzero_ps();
        for (std::size_t c = h * hd; c < (h + 1) * hd; c += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + c), load8(key + c), acc);
        scores[h * stride] = sum8(acc);
    }
}

template<typename T>
__attribute__((target("avx2,fma,f16c"))) void head_axpy_avx2(float* acc, T const* value, float const* p,
    std::size_t stride, std::size_t heads, std::size_t hd)
{
    for (std::size_t h = 0; h < heads; ++h) {
        __m256 const weight = _mm256_set1_ps(p[h * stride]);
        for (std::size_t c = h * hd; c < (h + 1) * hd; c += 8)
            _mm256_storeu_ps(acc + c, _mm256_fmadd_ps(weight, load8(value + c), _mm256_loadu_ps(acc + c)));
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
PALAVO_AVX512 __m512 load16(float const* p)
{
    return _mm512_loadu_ps(p);
}
PALAVO_AVX512 __m512 load16(std::uint16_t const* p)
{
    return load_halves16(p);
}

template<typename T>
__attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c"))) void head_dots_avx512(float const* q, T const* key,
    std::size_t heads, std::size_t hd, float* scores, std::size_t stride)
{
    for (std::size_t h = 0; h < heads; ++h) {
        __m512 acc = _mm512_setzero_ps();
        for (std::size_t c = h * hd; c < (h + 1) * hd; c += 16)
            acc = _mm512_fmadd_ps(_mm512_loadu_ps(q + c), load16(key + c), acc);
        scores[h * stride] = _mm512_reduce_add_ps(acc);
    }
}

template<typename T>
__attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c"))) void head_axpy_avx512(float* acc, T const* value,
    float const* p, std::size_t stride, std::size_t heads, std::size_t hd)
{
    for (std::size_t h = 0; h < heads; ++h) {
        __m512 const weight = _mm512_set1_ps(p[h * stride]);
        for (std::size_t c = h * hd; c < (h + 1) * hd; c += 16)
            _mm512_storeu_ps(acc + c, _mm512_fmadd_ps(weight, load16(value + c), _mm512_loadu_ps(acc + c)));
    }
}
#pragma GCC diagnostic pop
#endif

template<typename T>
struct HeadKernels {
    void (*dots)(float const*, T const*, std::size_t, std::size_t, float*, std::size_t) { &head_dots_plain<T> };
    void (*axpy)(float*, T const*, float const*, std::size_t, std::size_t, std::size_t) { &head_axpy_plain<T> };
};

template<typename T>
HeadKernels<T> head_kernels(std::size_t hd)
{
    static auto const best = supported_half_kernels().back();
    HeadKernels<T> kernels;
#if defined(__x86_64__)
    if (best == HalfKernel::avx512 && hd % 16 == 0)
        return { &head_dots_avx512<T>, &head_axpy_avx512<T> };
    if (best != HalfKernel::scalar && hd % 8 == 0)
        return { &head_dots_avx2<T>, &head_axpy_avx2<T> };
#else
    (void)hd;
#endif
    return kernels;
}

// One query row against keys and values read position by position, every
// head at once, so each task streams one contiguous run of the cache (a head
// at a time would read it in strided pieces). Tasks take runs of positions
// and keep a running softmax (maximum, sum, weighted values) per head, block
// by block; the runs are merged at the end.
template<typename T>
void attention_one_query(ThreadPool& pool, AttentionShape const& s, float const* q, T const* k, T const* v,
    float* out)
{
    auto const hd = s.head_dim, heads = s.n_head, d = heads * hd, nk = s.nk;
    std::size_t const tasks = std::max<std::size_t>(1, std::min<std::size_t>(2 * pool.size(), nk / 64));
    std::size_t const run = (nk + tasks - 1) / tasks;
    // Per task: maximum and sum per head, then d weighted values.
    thread_local std::vector<float> partial;
    auto const stride = 2 * heads + d;
    if (partial.size() < tasks * stride)
        partial.resize(tasks * stride);
    float* parts = partial.data();
    auto const kernels = head_kernels<T>(hd);
    pool.parallel_for(tasks, [&](std::size_t task) {
        auto j0 = task * run, j1 = std::min(nk, j0 + run);
        float* maxima = parts + task * stride;
        float* sums = maxima + heads;
        float* acc = sums + heads;
        std::fill(acc, acc + d, 0.0f);
        if (j0 >= j1) {
            std::fill(maxima, maxima + heads, -INFINITY);
            std::fill(sums, sums + heads, 0.0f);
            return;
        }
        // Blocks of positions small enough that a block's value rows are
        // read while the prefetch of its key rows has them nearby.
        constexpr std::size_t block = 64;
        auto& buffer = scratch();
        if (buffer.size() < heads * block)
            buffer.resize(heads * block);
        float* scores = buffer.data();
        std::fill(maxima, maxima + heads, -INFINITY);
        std::fill(sums, sums + heads, 0.0f);
        auto const row_bytes = d * sizeof(T), ahead = prefetch_rows(row_bytes);
        for (std::size_t b0 = j0; b0 < j1; b0 += block) {
            auto const count = std::min(j1, b0 + block) - b0;
            for (std::size_t j = 0; j < count; ++j) {
                if (b0 + j + ahead < j1)
                    prefetch_row(k + (b0 + j + ahead) * s.ldk, row_bytes);
                kernels.dots(q, k + (b0 + j) * s.ldk, heads, hd, scores + j, count);
            }
            for (std::size_t h = 0; h < heads; ++h) {
                float* row = scores + h * count;
                float const m = std::max(maxima[h], max_of(row, count));
                if (m > maxima[h]) {
                    float const factor = std::exp(maxima[h] - m);
                    sums[h] *= factor;
                    scale_span(acc + h * hd, hd, factor);
                    maxima[h] = m;
                }
                sums[h] += exp_shift_sum(row, count, m);
            }
            for (std::size_t j = 0; j < count; ++j) {
                if (b0 + j + ahead < j1)
                    prefetch_row(v + (b0 + j + ahead) * s.ldv, row_bytes);
                kernels.axpy(acc, v + (b0 + j) * s.ldv, scores + j, count, heads, hd);
            }
        }
    });
    for (std::size_t h = 0; h < heads; ++h) {
        float m = -INFINITY;
        for (std::size_t t = 0; t < tasks; ++t)
            m = std::max(m, parts[t * stride + h]);
        float total = 0.0f;
        float* o = out + h * hd;
        std::fill(o, o + hd, 0.0f);
        for (std::size_t t = 0; t < tasks; ++t) {
            float const* maxima = parts + t * stride;
            if (maxima[heads + h] == 0.0f)
                continue;
            float const factor = std::exp(maxima[h] - m);
            total += factor * maxima[heads + h];
            float const* values = maxima + 2 * heads + h * hd;
            for (std::size_t c = 0; c < hd; ++c)
                o[c] += factor * values[c];
        }
        scale_span(o, hd, 1.0f / total);
    }
}

// A head's keys or values as contiguous floats for the products: floats are
// read in place (row stride ld), halves are widened into `buffer` (stride hd).
float const* head_columns(float const* x, std::size_t, std::size_t, std::size_t, std::vector<float>&)
{
    return x;
}
float const* head_columns(std::uint16_t const* x, std::size_t rows, std::size_t ld, std::size_t hd,
    std::vector<float>& buffer)
{
    if (buffer.size() < rows * hd)
        buffer.resize(rows * hd);
#if defined(__x86_64__)
    static bool const f16c = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
    }();
    if (f16c) {
        widen_rows_f16c(x, rows, ld, hd, buffer.data());
        return buffer.data();
    }
#endif
    for (std::size_t r = 0; r < rows; ++r)
        widen_halves(x + r * ld, buffer.data() + r * hd, hd);
    return buffer.data();
}

template<typename T>
void attention_rows(ThreadPool& pool, AttentionShape const& s, float const* q, T const* k, T const* v, float* out,
    float* const* scores_out)
{
    auto const hd = s.head_dim;
    // One query that sees every key: a decoder step.
    if (s.nq == 1 && !scores_out && (s.causal_offset < 0 || std::size_t(s.causal_offset) + 1 >= s.nk))
        return attention_one_query(pool, s, q, k, v, out);
    // The heads whose results are wanted.
    std::vector<std::size_t> heads;
    for (std::size_t h = 0; h < s.n_head; ++h)
        if (!s.scores_only || (scores_out && scores_out[h]))
            heads.push_back(h);
    if (heads.empty())
        return;
    // Query rows per task: enough to amortise the products, few enough to
    // keep the score block in cache and spread the heads over the pool.
    std::size_t const block = s.nq >= 256 ? 64 : std::max<std::size_t>(1, s.nq);
    std::size_t const blocks = (s.nq + block - 1) / block;
    // Spread: the heads' rows, head after head, are cut into one equal run
    // per thread (at least 8 rows a run), so that every thread gets the same
    // share in one wave and a head's keys and values are packed by at most a
    // few runs (6 heads of 104 rows on 8 threads: 8 runs of 78 rows).
    auto const units = heads.size() * s.nq;
    std::size_t const runs = s.spread_rows && pool.size() > 1
        ? std::clamp<std::size_t>(units / 8, 1, pool.size())
        : heads.size() * blocks;
    bool const split_heads
        = s.spread_rows && pool.size() > 1 ? units % runs != 0 || (units / runs) % s.nq != 0 : blocks > 1;
    // Halves that several tasks of a head read are widened once for all of
    // them, a run of whole rows per task, instead of once per task.
    float const* wide_k = nullptr;
    float const* wide_v = nullptr;
    auto const d = s.n_head * hd;
    // On AVX-512, halves go straight into both products, widened in registers.
    bool fused = false;
#if defined(__x86_64__)
    if constexpr (!std::is_same_v<T, float>) {
        static bool const avx512 = supported_half_kernels().back() == HalfKernel::avx512;
        fused = avx512 && hd % 16 == 0 && hd <= 64;
    }
#endif
    if constexpr (!std::is_same_v<T, float>) {
        if (split_heads && s.causal_offset < 0 && !fused) {
            thread_local std::vector<float> shared_k, shared_v;
            if (shared_k.size() < s.nk * d)
                shared_k.resize(s.nk * d);
            if (!s.scores_only && shared_v.size() < s.nk * d)
                shared_v.resize(s.nk * d);
            // The caller's buffers (a worker naming them would get its own).
            float* const keys = shared_k.data();
            float* const values = s.scores_only ? nullptr : shared_v.data();
            // Whole waves of tasks of at most 128 rows (1500 rows on 8 threads:
            // 16 × 94, not 12 × 128 with four threads idle for the last).
            auto const threads = std::size_t(pool.size());
            auto const waves = (s.nk + threads * 128 - 1) / (threads * 128);
            auto const rows_per_task = (s.nk + waves * threads - 1) / (waves * threads);
            pool.parallel_for((s.nk + rows_per_task - 1) / rows_per_task, [&](std::size_t task) {
                for (std::size_t r = task * rows_per_task; r < std::min(s.nk, (task + 1) * rows_per_task); ++r) {
                    widen_halves(k + r * s.ldk, keys + r * d, d);
                    if (values)
                        widen_halves(v + r * s.ldv, values + r * d, d);
                }
            });
            wide_k = keys;
            wide_v = values;
        }
    }
    // Query rows i0 … i0 + rows of head h.
    auto const rows_of_head = [&](std::size_t h, std::size_t i0, std::size_t rows) {
        // Keys these rows can see at most.
        auto visible = s.causal_offset < 0 ? s.nk : std::min(s.nk, std::size_t(s.causal_offset) + i0 + rows);
        // A head whose scores alone are wanted: straight into the caller's rows.
        bool const direct = s.scores_only && visible == s.nk;
        float* scores = nullptr;
        if (direct) {
            scores = scores_out[h] + i0 * s.nk;
        } else {
            auto& buffer = scratch();
            if (buffer.size() < rows * visible)
                buffer.resize(rows * visible);
            scores = buffer.data();
        }
        thread_local std::vector<float> widened_k, widened_v;
        bool const halves = !std::is_same_v<T, float>;
        int const ldk = wide_k ? int(d) : halves ? int(hd) : int(s.ldk);
        int const ldv = wide_v ? int(d) : halves ? int(hd) : int(s.ldv);
        float const* qh = q + i0 * s.ldq + h * hd;
        float* oh = out + i0 * s.ldo + h * hd;
        // The fused kernels take the halves as they lie; the BLAS takes them widened.
        bool fused_scores = false;
#if defined(__x86_64__)
        if constexpr (!std::is_same_v<T, float>) {
            if (fused) {
                half_matmul_avx512(qh, rows, s.ldq, k + h * hd, s.ldk, visible, hd, nullptr, scores, visible, false);
                fused_scores = true;
            }
        }
#endif
        if (!fused_scores) {
            float const* kh = wide_k ? wide_k + h * hd : head_columns(k + h * hd, visible, s.ldk, hd, widened_k);
            if (rows == 1)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, int(visible), int(hd), 1.0f, kh, ldk, qh, 1, 0.0f, scores, 1);
            else
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(rows), int(visible), int(hd), 1.0f, qh,
                    int(s.ldq), kh, ldk, 0.0f, scores, int(visible));
        }
        if (direct)
            return;
        if (scores_out && scores_out[h]) {
            for (std::size_t r = 0; r < rows; ++r)
                std::memcpy(scores_out[h] + (i0 + r) * s.nk, scores + r * visible, visible * sizeof(float));
        }
        if (s.scores_only)
            return;
        for (std::size_t r = 0; r < rows; ++r) {
            float* row = scores + r * visible;
            auto n = s.causal_offset < 0 ? visible : std::min(visible, std::size_t(s.causal_offset) + i0 + r + 1);
            softmax_row(row, n);
            std::fill(row + n, row + visible, 0.0f);
        }
#if defined(__x86_64__)
        if constexpr (!std::is_same_v<T, float>) {
            if (fused)
                return half_times_avx512(scores, rows, visible, v + h * hd, s.ldv, visible, hd, oh, s.ldo);
        }
#endif
        float const* vh = wide_v ? wide_v + h * hd : head_columns(v + h * hd, visible, s.ldv, hd, widened_v);
        if (rows == 1)
            cblas_sgemv(CblasRowMajor, CblasTrans, int(visible), int(hd), 1.0f, vh, ldv, scores, 1, 0.0f, oh, 1);
        else
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(rows), int(hd), int(visible), 1.0f, scores,
                int(visible), vh, ldv, 0.0f, oh, int(s.ldo));
    };
    if (s.spread_rows && pool.size() > 1) {
        pool.parallel_for(runs, [&](std::size_t task) {
            auto u = task * units / runs;
            auto const end = (task + 1) * units / runs;
            while (u < end) {
                auto const i0 = u % s.nq, rows = std::min(s.nq - i0, end - u);
                rows_of_head(heads[u / s.nq], i0, rows);
                u += rows;
            }
        });
        return;
    }
    pool.parallel_for(heads.size() * blocks, [&](std::size_t task) {
        auto const i0 = (task % blocks) * block;
        rows_of_head(heads[task / blocks], i0, std::min(s.nq, i0 + block) - i0);
    });
}

} // namespace

void attention(ThreadPool& pool, AttentionShape const& s, float const* q, float const* k, float const* v, float* out,
    float* const* scores_out)
{
    attention_rows(pool, s, q, k, v, out, scores_out);
}

void attention(ThreadPool& pool, AttentionShape const& s, float const* q, std::uint16_t const* k,
    std::uint16_t const* v, float* out, float* const* scores_out)
{
    attention_rows(pool, s, q, k, v, out, scores_out);
}

void narrow_to_halves(float const* in, std::uint16_t* out, std::size_t n)
{
#if defined(__x86_64__)
    static bool const f16c = supported_half_kernels().back() != HalfKernel::scalar;
    if (f16c)
        return narrow_halves_f16c(in, out, n);
#endif
    for (std::size_t i = 0; i < n; ++i)
        out[i] = weights::float_to_half(in[i]);
}

} // namespace kernels

} // namespace palavo::whisper
