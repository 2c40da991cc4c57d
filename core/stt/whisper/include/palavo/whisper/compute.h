// The CPU compute layer under the Whisper network: a small thread pool and the
// handful of kernels the network needs (matrix products over OpenBLAS, layer
// norm, GELU, softmax attention). Every kernel works on row-major fp32.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace palavo::whisper {

// A fixed set of worker threads that run index ranges with the caller. Workers
// spin briefly between jobs (decoder steps post many short jobs) and then sleep.
class ThreadPool {
public:
    // `threads` counts the caller; 0 means every hardware thread.
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    unsigned size() const { return m_size; }

    // Calls fn(i) for every i in [0, n), spread over the pool; returns when all ran.
    template<typename F>
    void parallel_for(std::size_t n, F&& fn)
    {
        if (n == 0)
            return;
        if (m_size == 1 || n == 1) {
            for (std::size_t i = 0; i < n; ++i)
                fn(i);
            return;
        }
        run(n, [](void* ctx, std::size_t i) { (*static_cast<F*>(ctx))(i); }, &fn);
    }

private:
    using TaskFn = void (*)(void*, std::size_t);
    void run(std::size_t n, TaskFn fn, void* ctx);
    void worker_loop();
    bool work_on(std::uint32_t generation);

    unsigned m_size { 1 };
    std::vector<std::thread> m_workers;
    std::atomic<std::uint32_t> m_generation { 0 };
    std::atomic<bool> m_stop { false };
    std::atomic<std::uint32_t> m_sleepers { 0 };
    // (generation << 32) | next task index
    std::atomic<std::uint64_t> m_claim { 0 };
    std::atomic<std::size_t> m_done { 0 };
    // (generation << 32) | task count: a count read alone could belong to
    // the next job while the claim still names the last one.
    std::atomic<std::uint64_t> m_job { 0 };
    std::atomic<TaskFn> m_fn { nullptr };
    std::atomic<void*> m_ctx { nullptr };
};

namespace kernels {

// What a product does to its output block while it is still in cache: the
// first `scaled_columns` columns are multiplied by `scale` (after the bias),
// then GELU when asked.
struct Epilogue {
    bool gelu { false };
    std::size_t scaled_columns { 0 };
    float scale { 1.0f };
};

// y[M×N] = x[M×K] · w[N×K]ᵀ (+ bias[N]); with accumulate, y += instead of y =.
// Row strides: x has K, y has ldy (N when 0). A GELU epilogue applies after the bias.
void linear(ThreadPool& pool, float const* x, std::size_t M, std::size_t K, float const* w, std::size_t N,
    float const* bias, float* y, std::size_t ldy = 0, bool accumulate = false, Epilogue epilogue = {});

// y[M×N] = x[M×K] · w[N×K]ᵀ with w stored as IEEE half and widened on the fly
// (exactly: every half is a float); the products and sums are fp32. More than
// a few rows take the AVX-512 half product where the CPU has it (each output's
// value independent of how the product is cut), else a widened slice of the
// weights and one BLAS product per slice. With `even_columns`, such a product
// gives every thread an equal share of the output columns (with the BLAS, the
// values may then differ in the last bits: its rounding depends on the shape).
void linear_half(ThreadPool& pool, float const* x, std::size_t M, std::size_t K, std::uint16_t const* w, std::size_t N,
    float const* bias, float* y, bool accumulate = false, Epilogue epilogue = {}, bool even_columns = false);
// The fused half matrix-vector kernels: y[r] = (y[r] when accumulating) +
// bias[r] + Σk x[k]·w[r×K + k] for r < rows, w read as halves with fp32
// products and sums. The best one the CPU runs is chosen at run time.
enum class HalfKernel { scalar, avx2, avx512 };
// The kernels this CPU runs, best last.
std::vector<HalfKernel> supported_half_kernels();
void half_matvec(HalfKernel kernel, float const* x, std::size_t K, std::uint16_t const* w, std::size_t rows,
    float const* bias, float* y, bool accumulate);

// y[M×N] (+)= x[M×K] · w[N×K]ᵀ and y[M×C] = p[M×K] · v[K×C] with w and v
// in halves (row strides ldx, ldw, ldp, ldv, ldy), fp32 products and sums.
// The AVX-512 kernel widens the halves in registers and sums each output in
// an order of its own (the same whichever rows or columns it is computed
// with); the others widen the halves, then take one BLAS product. half_times
// takes C = 16, 32, 48 or 64 (a head's width).
void half_matmul(HalfKernel kernel, float const* x, std::size_t M, std::size_t ldx, std::uint16_t const* w,
    std::size_t ldw, std::size_t N, std::size_t K, float* y, std::size_t ldy, bool accumulate);
void half_times(HalfKernel kernel, float const* p, std::size_t M, std::size_t ldp, std::uint16_t const* v,
    std::size_t ldv, std::size_t K, std::size_t C, float* y, std::size_t ldy);

// Halves to floats (exactly), with F16C where the CPU has it.
void widen_halves(std::uint16_t const* in, float* out, std::size_t n);

// Floats to halves, rounded to nearest even (beyond the half range: infinite).
void narrow_to_halves(float const* in, std::uint16_t* out, std::size_t n);

// Whether every one of the `n` values is exactly a half (a NaN counts as one).
bool exact_as_halves(float const* values, std::size_t n);
// Values that are exactly halves as halves, one by one.
void exact_halves(float const* in, std::uint16_t* out, std::size_t n);

// Narrows values to halves when every one of them is exactly a half; else nothing.
// Checked before `halves` grows: loading must not hold a second copy of a table
// that stays in floats.
template <class Floats, class Halves> bool narrow_to_half_if_exact(Floats const& values, Halves& halves)
{
    if (!exact_as_halves(values.data(), values.size()))
        return false;
    halves.resize(values.size());
    exact_halves(values.data(), halves.data(), values.size());
    return true;
}

// Row-wise layer norm (epsilon 1e-5) of x[M×d] into y.
void layer_norm(ThreadPool& pool, float const* x, std::size_t M, std::size_t d, float const* weight, float const* bias,
    float* y);

// In-place tanh-approximation GELU.
void gelu(ThreadPool& pool, float* x, std::size_t count);

// Multi-head attention for one batch row. q: nq rows (stride ldq), k and v: nk
// rows (strides ldk, ldv), out: nq rows (stride ldo); each row holds n_head
// heads of head_dim values. q and k carry the scaling already. With a causal
// offset c, query row i sees key rows 0 … c + i. When scores_out[h] is set,
// head h's raw scores (nq × nk) are copied there before the softmax; with
// `scores_only`, only those heads' scores are computed and `out` is untouched.
// With `spread_rows`, the wanted heads' query rows are cut into one equal
// run per thread, so that the pool works in one wave (the values may then
// differ in the last bits).
struct AttentionShape {
    std::size_t nq { 0 }, nk { 0 }, n_head { 0 }, head_dim { 0 };
    std::size_t ldq { 0 }, ldk { 0 }, ldv { 0 }, ldo { 0 };
    long causal_offset { -1 };
    bool scores_only { false };
    bool spread_rows { false };
};
void attention(ThreadPool& pool, AttentionShape const& shape, float const* q, float const* k, float const* v,
    float* out, float* const* scores_out = nullptr);
// The same with keys and values stored as halves (strides in halves).
void attention(ThreadPool& pool, AttentionShape const& shape, float const* q, std::uint16_t const* k,
    std::uint16_t const* v, float* out, float* const* scores_out = nullptr);

void softmax_row(float* row, std::size_t n);
// The greatest value, NaNs passed over (−∞ for none).
float max_value(float const* x, std::size_t n);
// log Σ exp(x[i]): −∞ when the greatest value is −∞ (or there is none), that
// value when it is +∞, NaN when a value is NaN. Exponentials in fp32
// (relative error ~1e-7), summed in fp32 by blocks and the blocks in double.
double log_sum_exp(float const* x, std::size_t n);
float fast_exp(float x);

} // namespace kernels

} // namespace palavo::whisper
