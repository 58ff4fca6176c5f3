// Layer norm of rows, one block of 1024 threads per row. Each thread keeps the
// values it reads (floats, or half pairs as one 32-bit word) in a private
// array, so the row is read from memory once for the mean, the squared
// deviations and the output.
#include "../includes/inference_kernels.h"
#include "block_sum.h"
#include "kernel_utils.h"
#include "row_items.h"

namespace {

constexpr int kThreads = 1024;
constexpr int kTile = 32;
// Entries a thread keeps, the first kRegisterSlots of them in registers;
// entries past kSlots are read again when needed, so that longer rows stay
// correct instead of overrunning the array.
constexpr int kSlots = 256;
constexpr int kRegisterSlots = 8;

// A stored entry: one float, or a pair of halves.
template <typename T>
struct EntryOf {
    using type = float;
};
template <>
struct EntryOf<__half> {
    using type = __half2;
};
template <typename T>
using Entry = typename EntryOf<T>::type;

template <typename E>
constexpr int kParts = std::is_same<E, __half2>::value ? 2 : 1;

__device__ inline float part(float e, int) { return e; }
__device__ inline float part(__half2 e, int k) { return k ? __high2float(e) : __low2float(e); }

// An entry as stored, and the float values that the row sum takes for it.
template <typename E>
struct Loaded {
    E entry;
    float parts[kParts<E>];
};

__device__ inline Loaded<float> loaded(float x) { return {x, {x}}; }
__device__ inline Loaded<__half2> loaded(float lo, float hi)
{
    return {__floats2half2_rn(lo, hi), {lo, hi}};
}

// e - mean, with the squared deviations added to `variance`.
__device__ inline float centre(float e, float mean, float& variance)
{
    const float xc = e - mean;
    variance = fmaf(xc, xc, variance);
    return xc;
}
__device__ inline __half2 centre(__half2 e, float mean, float& variance)
{
    return __floats2half2_rn(centre(__low2float(e), mean, variance),
                             centre(__high2float(e), mean, variance));
}

__device__ inline float scale_shift(float xc, float rstd, float gamma, float beta)
{
    return fmaf(xc * rstd, gamma, beta);
}
// Packed half steps: the product rounded to half, then a half fused multiply-add.
__device__ inline __half2 scale_shift(__half2 xc, float rstd, __half2 gamma, __half2 beta)
{
    return __hfma2(__hmul2(xc, __half2half2(__float2half(rstd))), gamma, beta);
}

// Normalises row blockIdx.x of n entries into out; load(c) gives entry c of
// the row. With sum_stored_reversed the row sum takes the stored entries from
// the last to the first, otherwise the loaded values in load order.
template <typename E, bool sum_stored_reversed, typename Load>
__device__ void layer_norm_row(E* out, const E* gamma, const E* beta, float epsilon, int n,
                               Load load)
{
    __shared__ float partials[kTile];
    const int t = threadIdx.x;
    const int B = blockDim.x;
    E in_registers[kRegisterSlots];
    E in_memory[kSlots - kRegisterSlots];
    const int count = owned_items(t, B, n);
    const int stored = count < kSlots ? count : kSlots;
    const auto each_stored = [&](auto f) { each_item(stored, in_registers, in_memory, f); };
    const auto add_parts = [](float& sum, E e) {
        for (int k = 0; k < kParts<E>; ++k) sum += part(e, k);
    };

    float s = 0.0f;
    each_stored([&](int i, E& e) {
        const Loaded<E> x = load(t + i * B);
        e = x.entry;
        if (!sum_stored_reversed) {
            for (float p : x.parts) s += p;
        }
    });
    if (sum_stored_reversed) {
        for (int i = count - 1; i >= kSlots; --i) add_parts(s, load(t + i * B).entry);
        each_item_reversed(stored, in_registers, in_memory, [&](int, E& e) { add_parts(s, e); });
    } else {
        for (int i = kSlots; i < count; ++i) {
            for (float p : load(t + i * B).parts) s += p;
        }
    }
    const float N = static_cast<float>(n * kParts<E>);
    const float mean = block_sum(s, partials, true) / N;

    float variance = 0.0f;
    each_stored([&](int, E& e) { e = centre(e, mean, variance); });
    for (int i = kSlots; i < count; ++i) centre(load(t + i * B).entry, mean, variance);
    const float var = block_sum(variance, partials, true) / N;
    const float rstd = rsqrtf(var + epsilon);

    const int row_start = blockIdx.x * n;
    const auto write = [&](int c, E xc) {
        out[row_start + c] = scale_shift(xc, rstd, gamma[c], beta[c]);
    };
    each_stored([&](int i, E& e) { write(t + i * B, e); });
    for (int i = kSlots; i < count; ++i) {
        float unused = 0.0f;
        write(t + i * B, centre(load(t + i * B).entry, mean, unused));
    }
}

template <typename T>
__device__ inline const Entry<T>* entries(const T* p)
{
    return reinterpret_cast<const Entry<T>*>(p);
}

// n counts floats, or half pairs.
template <typename T>
__global__ void fused_bias_residual_layer_norm(T* out, const T* vals, const T* gamma, const T* beta,
                                               float epsilon, int n)
{
    const Entry<T>* row = entries(vals) + blockIdx.x * n;
    layer_norm_row<Entry<T>, std::is_same<T, __half>::value>(
        reinterpret_cast<Entry<T>*>(out), entries(gamma), entries(beta), epsilon, n, [&](int c) {
            if constexpr (std::is_same<T, __half>::value) {
                return loaded(__low2float(row[c]), __high2float(row[c]));
            } else {
                return loaded(row[c]);
            }
        });
}

// Normalises vals + (residual + bias) when mlp_after_attn, else vals alone.
template <typename T>
__global__ void fused_residual_layer_norm(T* norm, T* /* res_add */, const T* vals,
                                          const T* residual, const T* bias, const T* gamma,
                                          const T* beta, float epsilon, int n, bool /* preLN */,
                                          bool mlp_after_attn)
{
    const Entry<T>* row = entries(vals) + blockIdx.x * n;
    const Entry<T>* res = entries(residual) + blockIdx.x * n;
    const Entry<T>* b = entries(bias);
    layer_norm_row<Entry<T>, false>(
        reinterpret_cast<Entry<T>*>(norm), entries(gamma), entries(beta), epsilon, n, [&](int c) {
            if constexpr (std::is_same<T, __half>::value) {
                float lo = __low2float(row[c]);
                float hi = __high2float(row[c]);
                if (mlp_after_attn) {
                    lo = lo + (__low2float(res[c]) + __low2float(b[c]));
                    hi = hi + (__high2float(res[c]) + __high2float(b[c]));
                }
                return loaded(lo, hi);
            } else {
                return loaded(mlp_after_attn ? row[c] + (res[c] + b[c]) : row[c]);
            }
        });
}

template <typename T>
int row_entries(int hidden_dim)
{
    return std::is_same<T, __half>::value ? hidden_dim / 2 : hidden_dim;
}

}  // namespace

namespace inference {

template <typename T>
void launch_layer_norm(T* out, const T* vals, const T* gamma, const T* beta, float epsilon,
                       int batch_size, int hidden_dim, hipStream_t stream)
{
    // No rows: a grid of no blocks would be refused and leave its error
    // pending. Rows of no values: nothing to normalise, and their grid need
    // not fit a launch.
    if (batch_size <= 0 || hidden_dim <= 0) return;
    hipLaunchKernelGGL(fused_bias_residual_layer_norm<T>, dim3(batch_size), dim3(kThreads), 0,
                       stream, out, vals, gamma, beta, epsilon, row_entries<T>(hidden_dim));
}

template <typename T>
void launch_residual_layer_norm(T* norm, T* res_add, const T* vals, const T* residual,
                                const T* bias, const T* gamma, const T* beta, float epsilon,
                                int batch_size, int hidden_dim, bool preLN, bool mlp_after_attn,
                                hipStream_t stream)
{
    // No rows: a grid of no blocks would be refused and leave its error
    // pending. Rows of no values: nothing to normalise, and their grid need
    // not fit a launch.
    if (batch_size <= 0 || hidden_dim <= 0) return;
    hipLaunchKernelGGL(fused_residual_layer_norm<T>, dim3(batch_size), dim3(kThreads), 0, stream,
                       norm, res_add, vals, residual, bias, gamma, beta, epsilon,
                       row_entries<T>(hidden_dim), preLN, mlp_after_attn);
}

#define TORVEX_INSTANTIATE_LAYER_NORM(T)                                                        \
    template void launch_layer_norm<T>(T*, const T*, const T*, const T*, float, int, int,       \
                                       hipStream_t);                                            \
    template void launch_residual_layer_norm<T>(T*, T*, const T*, const T*, const T*, const T*, \
                                                const T*, float, int, int, bool, bool,          \
                                                hipStream_t);
TORVEX_INSTANTIATE_LAYER_NORM(float)
TORVEX_INSTANTIATE_LAYER_NORM(__half)
#undef TORVEX_INSTANTIATE_LAYER_NORM

}  // namespace inference
