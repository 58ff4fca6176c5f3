// GELU, bias with GELU, and the GELU gradient over rows of values. One block
// serves one row in groups of four values; a row of n values takes
// (n + 1023) / 1024 steps, which keeps blocks at 256 threads or fewer.
#include "custom_hip_layers.h"
#include "gelu_formula.h"
#include "kernel_utils.h"

namespace {

// Calls op(g) for the groups of this block's row that this thread serves:
// groups t, t + blockDim.x, ... below row_groups, as `iterations` steps.
template <typename Op>
__device__ inline void for_each_row_group(int row_groups, int iterations, Op op)
{
    const int row_start = static_cast<int>(blockIdx.x) * row_groups;
    for (int i = 0; i < iterations; ++i) {
        const int g = static_cast<int>(threadIdx.x) + i * static_cast<int>(blockDim.x);
        if (g < row_groups) op(row_start + g, g);
    }
}

template <typename T>
__global__ void gelu_kernel(const T* input, T* output, int row_groups, int iterations)
{
    for_each_row_group(row_groups, iterations, [&](int g, int) {
        Float4 v = load_group4(input, g);
        for (float& x : v.v) x = gelu(x);
        store_group4(output, g, v);
    });
}

template <typename T>
__global__ void fused_bias_gelu(const T* input, const T* bias, T* output, int row_groups,
                                int iterations)
{
    for_each_row_group(row_groups, iterations, [&](int g, int column_group) {
        Float4 v = load_group4(input, g);
        const Float4 b = load_group4(bias, column_group);
        for (int k = 0; k < 4; ++k) v.v[k] = gelu(v.v[k] + b.v[k]);
        store_group4(output, g, v);
    });
}

template <typename T>
__global__ void d_gelu_func(T* d_output, const T* input, const T* bias, int row_groups,
                            int iterations)
{
    for_each_row_group(row_groups, iterations, [&](int g, int column_group) {
        Float4 d = load_group4(d_output, g);
        const Float4 x = load_group4(input, g);
        const Float4 b = load_group4(bias, column_group);
        for (int k = 0; k < 4; ++k) d.v[k] = d.v[k] * gelu_gradient(x.v[k] + b.v[k]);
        store_group4(d_output, g, d);
    });
}

struct GeluShape {
    dim3 grid;
    dim3 block;
    int iterations;
};

// Rows of n values as steps of up to 1024 values (256 threads of 4 values).
// n <= 0 has no shape: such a row holds nothing to compute.
GeluShape gelu_shape(int n, int rows)
{
    const int iterations = (n + 1023) / 1024;
    const int threads = (n - 1) / (iterations * 4) + 1;
    return {dim3(rows), dim3(threads), iterations};
}

}  // namespace

template <typename T>
void launch_bias_gelu(const T* input, const T* bias, T* output, int n, int rows, hipStream_t stream)
{
    if (n <= 0) return;
    const GeluShape s = gelu_shape(n, rows);
    hipLaunchKernelGGL(fused_bias_gelu<T>, s.grid, s.block, 0, stream, input, bias, output, n / 4,
                       s.iterations);
}

template <typename T>
void launch_gelu(const T* input, T* output, int n, int rows, hipStream_t stream)
{
    if (n <= 0) return;
    const GeluShape s = gelu_shape(n, rows);
    hipLaunchKernelGGL(gelu_kernel<T>, s.grid, s.block, 0, stream, input, output, n / 4,
                       s.iterations);
}

template <typename T>
void launch_d_gelu(T* d_output, const T* input, const T* bias, int n, int rows, hipStream_t stream)
{
    if (n <= 0) return;
    const GeluShape s = gelu_shape(n, rows);
    hipLaunchKernelGGL(d_gelu_func<T>, s.grid, s.block, 0, stream, d_output, input, bias, n / 4,
                       s.iterations);
}

#define TORVEX_INSTANTIATE_GELU(T)                                                    \
    template void launch_bias_gelu<T>(const T*, const T*, T*, int, int, hipStream_t); \
    template void launch_gelu<T>(const T*, T*, int, int, hipStream_t);                \
    template void launch_d_gelu<T>(T*, const T*, const T*, int, int, hipStream_t);
TORVEX_INSTANTIATE_GELU(float)
TORVEX_INSTANTIATE_GELU(__half)
