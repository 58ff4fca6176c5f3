// Bias add, alone or followed by GELU or ReLU, in place on rows of
// intermediate_size values. Each thread handles one 16-byte group (4 floats or
// 8 halves), so a block of 1024 threads covers 4096 or 8192 values.
#include "../includes/inference_kernels.h"
#include "gelu_formula.h"
#include "kernel_utils.h"

#include <cstdint>

namespace {

constexpr int kThreads = 1024;

// input[e] = op(input[e], bias[e mod width]) over this thread's group. A group
// that runs past the end, or whose bias would run past the bias or be
// misaligned (width not a whole number of groups), goes value by value.
template <typename T, typename Op>
__device__ void for_each_biased_value(T* input, const T* bias, int total, int width, Op op)
{
    constexpr int V = kGroupValues<T>;
    const int e0 = (static_cast<int>(blockIdx.x) * static_cast<int>(blockDim.x) +
                    static_cast<int>(threadIdx.x)) *
                   V;
    if (e0 >= total) return;
    const int b0 = e0 % width;
    // Compared as what is left of the input: e0 + V may pass 2^31 - 1.
    if (total - e0 >= V && width % V == 0) {
        auto* group = reinterpret_cast<Pack<T, V>*>(input + e0);
        Pack<T, V> x = *group;
        const Pack<T, V> b = *reinterpret_cast<const Pack<T, V>*>(bias + b0);
        for (int j = 0; j < V; ++j) x.v[j] = op(x.v[j], b.v[j]);
        *group = x;
    } else {
        for (int j = 0; j < V && j < total - e0; ++j) {
            const int e = e0 + j;
            input[e] = op(input[e], bias[e % width]);
        }
    }
}

template <typename T>
__global__ void fused_bias_gelu(T* input, const T* bias, int total, int intermediate_size)
{
    for_each_biased_value(input, bias, total, intermediate_size,
                          [](T x, T b) { return from_float<T>(gelu(to_float(x) + to_float(b))); });
}

template <typename T>
__global__ void fused_bias_add(T* input, const T* bias, int total, int intermediate_size)
{
    for_each_biased_value(input, bias, total, intermediate_size,
                          [](T x, T b) { return add_values(x, b); });
}

// max(x, 0), with a NaN sum giving 0.
template <typename T>
__global__ void fused_bias_relu(T* input, const T* bias, int total, int intermediate_size)
{
    for_each_biased_value(input, bias, total, intermediate_size, [](T x, T b) {
        const float s = to_float(x) + to_float(b);
        return from_float<T>(s > 0.0f ? s : 0.0f);
    });
}

// Grid of one group per thread; an empty input asks for no block at all. The
// count is rounded up in 64 bits: within a block's worth of 2^31 - 1 values
// the rounding would pass an int.
template <typename T>
dim3 bias_grid(int intermediate_size, int batch_size)
{
    const int64_t per_block = kThreads * kGroupValues<T>;
    const int64_t total = int64_t{batch_size} * intermediate_size;
    return dim3(static_cast<unsigned>((total + per_block - 1) / per_block));
}

}  // namespace

namespace inference {

// No values (or negative sizes, which describe no tensor): nothing is
// launched, as a grid of no blocks would be refused and leave its error
// pending for a later call.
#define TORVEX_BIAS_LAUNCHER(launcher, kernel)                                                     \
    template <typename T>                                                                          \
    void launcher(T* input, const T* bias, int intermediate_size, int batch_size,                  \
                  hipStream_t stream)                                                              \
    {                                                                                              \
        if (intermediate_size <= 0 || batch_size <= 0) return;                                     \
        hipLaunchKernelGGL(kernel<T>, bias_grid<T>(intermediate_size, batch_size), dim3(kThreads), \
                           0, stream, input, bias, batch_size* intermediate_size,                  \
                           intermediate_size);                                                     \
    }                                                                                              \
    template void launcher<float>(float*, const float*, int, int, hipStream_t);                    \
    template void launcher<__half>(__half*, const __half*, int, int, hipStream_t);

TORVEX_BIAS_LAUNCHER(launch_bias_gelu, fused_bias_gelu)
TORVEX_BIAS_LAUNCHER(launch_bias_add, fused_bias_add)
TORVEX_BIAS_LAUNCHER(launch_bias_relu, fused_bias_relu)

#undef TORVEX_BIAS_LAUNCHER

}  // namespace inference
