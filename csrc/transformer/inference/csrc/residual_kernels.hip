// The residual updates that close a transformer block, and the
// mixture-of-experts mix of residual and MLP output. One thread handles one
// group of 4 values (16 bytes of float, 8 of half) and computes in float.
#include "../includes/inference_kernels.h"
#include "kernel_utils.h"

namespace {

constexpr int kThreads = 1024;

__device__ inline int thread_group()
{
    return static_cast<int>(blockIdx.x) * static_cast<int>(blockDim.x) +
           static_cast<int>(threadIdx.x);
}

// preln: output += mp_scale * (input + attn + bias + attn_bias); otherwise
// output = (output + input) + bias.
template <typename T>
__global__ void fused_bias_residual(const T* input, T* output, const T* attn, const T* bias,
                                    const T* attn_bias, int total_count, int row_groups,
                                    float mp_scale, bool preln)
{
    const int g = thread_group();
    // A row narrower than one group holds no whole group of bias.
    if (g >= total_count || row_groups <= 0) return;
    const int c = g % row_groups;
    const Float4 in = load_group4(input, g);
    const Float4 b = load_group4(bias, c);
    Float4 out = load_group4(output, g);
    if (preln) {
        const Float4 a = load_group4(attn, g);
        const Float4 ab = load_group4(attn_bias, c);
        for (int k = 0; k < 4; ++k) {
            float sum;
            if constexpr (std::is_same<T, __half>::value) {
                sum = (in.v[k] + a.v[k]) + (b.v[k] + ab.v[k]);
            } else {
                sum = ((in.v[k] + a.v[k]) + b.v[k]) + ab.v[k];
            }
            out.v[k] = fmaf(sum, mp_scale, out.v[k]);
        }
    } else {
        for (int k = 0; k < 4; ++k) out.v[k] = (out.v[k] + in.v[k]) + b.v[k];
    }
    store_group4(output, g, out);
}

// Attention and MLP in parallel: output = (output + attn) + mp_scale *
// (input + attn_bias + bias); attn_bias may be null.
template <typename T>
__global__ void gptj_residual_add(const T* input, T* output, const T* attn, const T* bias,
                                  const T* attn_bias, int total_count, int row_groups,
                                  float mp_scale)
{
    const int g = thread_group();
    if (g >= total_count || row_groups <= 0) return;
    const int c = g % row_groups;
    Float4 s = load_group4(input, g);
    if (attn_bias) {
        const Float4 ab = load_group4(attn_bias, c);
        for (int k = 0; k < 4; ++k) s.v[k] = s.v[k] + ab.v[k];
    }
    const Float4 b = load_group4(bias, c);
    const Float4 a = load_group4(attn, g);
    Float4 out = load_group4(output, g);
    for (int k = 0; k < 4; ++k) out.v[k] = fmaf(s.v[k] + b.v[k], mp_scale, out.v[k] + a.v[k]);
    store_group4(output, g, out);
}

__device__ inline float mix(float residual, float c0, float mlp, float c1)
{
    return fmaf(residual, c0, mlp * c1);
}
// In half precision, as packed half steps: the product rounded, then a half
// fused multiply-add.
__device__ inline __half mix(__half residual, __half c0, __half mlp, __half c1)
{
    return __hfma(residual, c0, __hmul(mlp, c1));
}

// mlp_out[r] = residual[r] * coef[0 .. hidden) + mlp_out[r] * coef[hidden .. 2 hidden).
template <typename T>
__global__ void moe_res_matmul(const T* residual, const T* coef, T* mlp_out, int seq_len,
                               int hidden_dim)
{
    const int r = blockIdx.x;
    if (r >= seq_len) return;
    for (int j = threadIdx.x; j < hidden_dim; j += blockDim.x) {
        const int g = r * hidden_dim + j;
        const Group4<T> res = load_group4_raw(residual, g);
        const Group4<T> c0 = load_group4_raw(coef, j);
        const Group4<T> c1 = load_group4_raw(coef, hidden_dim + j);
        Group4<T> out = load_group4_raw(mlp_out, g);
        for (int k = 0; k < 4; ++k) out.v[k] = mix(res.v[k], c0.v[k], out.v[k], c1.v[k]);
        store_group4_raw(mlp_out, g, out);
    }
}

// One group per thread; one block even when there is no group.
dim3 residual_grid(int groups) { return dim3((groups - 1) / kThreads + 1); }

float model_parallel_scale(int mp_size) { return static_cast<float>(1.0 / mp_size); }

}  // namespace

namespace inference {

template <typename T>
void launch_bias_residual(const T* input, T* output, const T* attn, const T* bias,
                          const T* attn_bias, int batch, int hidden_dim, int mp_size, bool preln,
                          hipStream_t stream)
{
    const int total_count = batch * hidden_dim / 4;
    hipLaunchKernelGGL(fused_bias_residual<T>, residual_grid(total_count), dim3(kThreads), 0,
                       stream, input, output, attn, bias, attn_bias, total_count, hidden_dim / 4,
                       model_parallel_scale(mp_size), preln);
}

template <typename T>
void launch_gptj_residual_add(const T* input, T* output, const T* attn, const T* bias,
                              const T* attn_bias, int hidden_dim, int batch, int mp_size,
                              hipStream_t stream)
{
    const int total_count = batch * hidden_dim / 4;
    hipLaunchKernelGGL(gptj_residual_add<T>, residual_grid(total_count), dim3(kThreads), 0, stream,
                       input, output, attn, bias, attn_bias, total_count, hidden_dim / 4,
                       model_parallel_scale(mp_size));
}

template <typename T>
void launch_moe_res_matmul(const T* residual, const T* coef, T* mlp_out, int seq_len,
                           int hidden_dim, hipStream_t stream)
{
    // No rows: a grid of no blocks would be refused and leave its error
    // pending. Rows of no group: nothing to mix, and their grid need not fit a
    // launch.
    if (seq_len <= 0 || hidden_dim < 4) return;
    hipLaunchKernelGGL(moe_res_matmul<T>, dim3(seq_len), dim3(kThreads), 0, stream, residual, coef,
                       mlp_out, seq_len, hidden_dim / 4);
}

#define TORVEX_INSTANTIATE_RESIDUAL(T)                                                          \
    template void launch_bias_residual<T>(const T*, T*, const T*, const T*, const T*, int, int, \
                                          int, bool, hipStream_t);                              \
    template void launch_gptj_residual_add<T>(const T*, T*, const T*, const T*, const T*, int,  \
                                              int, int, hipStream_t);                           \
    template void launch_moe_res_matmul<T>(const T*, const T*, T*, int, int, hipStream_t);
TORVEX_INSTANTIATE_RESIDUAL(float)
TORVEX_INSTANTIATE_RESIDUAL(__half)
#undef TORVEX_INSTANTIATE_RESIDUAL

}  // namespace inference
