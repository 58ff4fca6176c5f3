// Layer norm of the training layer: rows of `hidden` values normalised with
// gamma and beta, forward with the row statistics kept for the backward pass,
// and backward (gamma and beta gradients, input gradient).
#include "block_sum.h"
#include "custom_hip_layers.h"
#include "kernel_utils.h"
#include "layer_norm_limits.h"
#include "row_items.h"
#include "stochastic_build.h"

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <type_traits>

namespace {

// The stochastic build drops the block barriers after the reads of the shared
// slots that no later write of the same slots depends on. Where a second sum
// follows without a barrier, it gets slots of its own.
constexpr bool kDropSpareBarriers = kStochasticBuild;

template <typename T>
constexpr bool kIsHalf = std::is_same<T, __half>::value;

// Synchronisation of the two block sums of one row (mean and variance in the
// forward pass, s1 and s2 in the input gradient).
struct TwoSumSync {
    bool second_slots;              // the second sum writes its own slots
    bool barrier_after_first_read;  // guards the first sum's slots against the second's writes
    bool barrier_after_second_read;
};
// The forward pass of the stochastic build keeps the float kernels' barrier
// between the mean's reads and the variance's writes; its half kernels use a
// second set of slots instead.
template <typename T>
constexpr TwoSumSync kForwardSync =
    kDropSpareBarriers ? TwoSumSync{kIsHalf<T>, !kIsHalf<T>, false} : TwoSumSync{false, true, true};
constexpr TwoSumSync kInputGradSync =
    kDropSpareBarriers ? TwoSumSync{true, false, false} : TwoSumSync{false, true, true};

// Shared slots of the block sums: one per 32-thread tile, a second set where
// the sync asks for it.
struct SumSlots {
    float first[32];
    float second[32];
};

// The launcher's thread counts give each thread at most 64 float values or
// 32 half pairs of a row.
constexpr int kMaxRowItems = 64;

// The items of a row that thread t of `threads` holds.
__device__ inline int row_items(int t, int threads, int row_stride)
{
    const int items = owned_items(t, threads, row_stride);
    return items < kMaxRowItems ? items : kMaxRowItems;
}

// Items each pass keeps in registers: as many as fit beside its other values
// without spilling (the real-toolchain check fails a kernel that spills).
template <typename T>
constexpr int kForwardRegisterItems = kIsHalf<T> ? 8 : 16;
constexpr int kInputGradRegisterItems = 16;
constexpr int kHalfInputGradRegisterItems = 8;

// Items of a row: float values, or pairs of halves (even element low).
template <typename T>
using RowItem = std::conditional_t<kIsHalf<T>, __half2, float>;

template <typename T>
__device__ RowItem<T> load_item(const T* p, int64_t i)
{
    return reinterpret_cast<const RowItem<T>*>(p)[i];
}

template <typename T>
__device__ void store_item(T* p, int64_t i, RowItem<T> v)
{
    reinterpret_cast<RowItem<T>*>(p)[i] = v;
}

// The float values of an item, low half first.
struct ItemValues {
    float v[2];
};
__device__ inline ItemValues item_values(float x) { return {{x, 0.0f}}; }
__device__ inline ItemValues item_values(__half2 x) { return {{__low2float(x), __high2float(x)}}; }

template <typename T>
constexpr int kValuesPerItem = kIsHalf<T> ? 2 : 1;

// Forward pass of one row per block; `means` may be null.
template <typename T>
__device__ void layer_norm_row(T* vals, const T* residual, const T* gamma, const T* beta,
                               float epsilon, bool training, T* vars, T* means, int row_stride)
{
    constexpr TwoSumSync sync = kForwardSync<T>;
    constexpr int per_item = kValuesPerItem<T>;
    __shared__ SumSlots slots;

    const int r = blockIdx.x;
    const int t = threadIdx.x;
    const int threads = blockDim.x;
    const int64_t row = int64_t(r) * row_stride;
    const float n = static_cast<float>(per_item * row_stride);

    struct Values {
        float v[per_item];
    };
    Values in_registers[kForwardRegisterItems<T>];
    Values in_memory[kMaxRowItems - kForwardRegisterItems<T>];
    const int items = row_items(t, threads, row_stride);
    const auto each = [&](auto f) { each_item(items, in_registers, in_memory, f); };
    float sum = 0.0f;
    each([&](int i, Values& e) {
        const ItemValues v = item_values(load_item(residual, row + t + i * threads));
        for (int j = 0; j < per_item; ++j) {
            e.v[j] = v.v[j];
            sum += v.v[j];
        }
    });
    const float mean = block_sum(sum, slots.first, sync.barrier_after_first_read) / n;
    if (training && t == 0 && means) means[r] = from_float<T>(mean);

    float squares = 0.0f;
    each([&](int, Values& e) {
        for (int j = 0; j < per_item; ++j) {
            e.v[j] -= mean;
            squares = fmaf(e.v[j], e.v[j], squares);
        }
    });
    float* second = sync.second_slots ? slots.second : slots.first;
    const float var = block_sum(squares, second, sync.barrier_after_second_read) / n + epsilon;
    if (training && t == 0) vars[r] = from_float<T>(var);

    if constexpr (kIsHalf<T>) {
        // Normalisation and affine step in half precision.
        const __half2 s = __half2half2(hrsqrt(__float2half(var)));
        each([&](int i, Values& e) {
            const int k = t + i * threads;
            const __half2 centred = __hmul2(__floats2half2_rn(e.v[0], e.v[1]), s);
            store_item(vals, row + k, __hfma2(load_item(gamma, k), centred, load_item(beta, k)));
        });
    } else {
        const float s = rsqrtf(var);
        each([&](int i, Values& e) {
            const int k = t + i * threads;
            vals[row + k] = fmaf(e.v[0] * s, gamma[k], beta[k]);
        });
    }
}

}  // namespace

// One block per row; __half rows are read as pairs and row_stride counts pairs.
template <typename T>
__global__ void fused_bias_residual_layer_norm(T* vals, const T* residual, const T* gamma,
                                               const T* beta, float epsilon, bool preLayerNorm,
                                               bool training, T* vars, T* means, int row_stride)
{
    (void)preLayerNorm;
    layer_norm_row(vals, residual, gamma, beta, epsilon, training, vars, means, row_stride);
}

template <typename T>
__global__ void fused_bias_residual_layer_norm(T* vals, const T* residual, const T* gamma,
                                               const T* beta, float epsilon, bool preLayerNorm,
                                               bool training, T* vars, int row_stride)
{
    (void)preLayerNorm;
    layer_norm_row(vals, residual, gamma, beta, epsilon, training, vars, static_cast<T*>(nullptr),
                   row_stride);
}

namespace {

// Gamma and beta gradients: thread (x, y) sums column block * 32 + x over the
// rows y, y + 32, ...; the 32 partial sums of a column are then transposed
// through padded tiles onto one 32-lane group and added by shuffles.
template <typename T>
__device__ void write_param_grads(float gamma_part, float beta_part, T* gamma_grad, T* betta_grad)
{
    __shared__ float gamma_tile[32][33];
    __shared__ float beta_tile[32][33];
    const int x = threadIdx.x;
    const int y = threadIdx.y;
    gamma_tile[x][y] = gamma_part;
    beta_tile[x][y] = beta_part;
    __syncthreads();
    float a = gamma_tile[y][x];
    float b = beta_tile[y][x];
    if (!kDropSpareBarriers) __syncthreads();
    for (int d = 1; d < 32; d *= 2) {
        a += __shfl_down(a, d, 32);
        b += __shfl_down(b, d, 32);
    }
    if (x == 0) {
        const int c = blockIdx.x * 32 + y;
        betta_grad[c] = from_float<T>(b);
        gamma_grad[c] = from_float<T>(a);
    }
}

}  // namespace

template <typename T>
__global__ void LayerNormBackward1(const T* out_grad, const T* vals_hat, const T* gamma,
                                   const T* betta, T* gamma_grad, T* betta_grad, int rows,
                                   int width, bool invertible)
{
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    const float beta_c = invertible ? to_float(betta[c]) : 0.0f;
    const float gamma_c = invertible ? to_float(gamma[c]) : 1.0f;
    float a = 0.0f;
    float b = 0.0f;
    for (int r = threadIdx.y; r < rows; r += 32) {
        const int64_t i = int64_t(r) * width + c;
        const float g = to_float(out_grad[i]);
        const float y = to_float(vals_hat[i]);
        const float x_hat = invertible ? (y - beta_c) / gamma_c : y;
        b += g;
        a = fmaf(g, x_hat, a);
    }
    write_param_grads(a, b, gamma_grad, betta_grad);
}

template <typename T>
__global__ void LayerNormBackward1(const T* out_grad, const T* X_data, const T* vars,
                                   const T* means, T* gamma_grad, T* betta_grad, int rows,
                                   int width)
{
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    float a = 0.0f;
    float b = 0.0f;
    for (int r = threadIdx.y; r < rows; r += 32) {
        const int64_t i = int64_t(r) * width + c;
        const float g = to_float(out_grad[i]);
        const float x_hat = (to_float(X_data[i]) - to_float(means[r])) * rsqrtf(to_float(vars[r]));
        b += g;
        a = fmaf(g, x_hat, a);
    }
    write_param_grads(a, b, gamma_grad, betta_grad);
}

namespace {

// Where the input gradient gets the normalised input from: the forward output
// (x_hat = (y - beta) / gamma, or y itself when not invertible) ...
template <typename T>
struct FromOutput {
    const T* vals_hat;
    const T* betta;
    bool invertible;
};
// ... or the forward input and the row means (x - mean).
template <typename T>
struct FromInput {
    const T* X_data;
    const T* means;
};

template <typename Source>
constexpr bool kFromOutput = false;
template <typename T>
constexpr bool kFromOutput<FromOutput<T>> = true;

// Input gradient of one float row per block: d = g / sigma - x_hat mean(g x_hat) / sigma,
// then d minus its row mean, with g = out_grad * gamma; out_grad2 (may be
// null) is added.
template <typename Source>
__device__ void input_grad_row(const float* out_grad, const float* out_grad2, const float* gamma,
                               const float* vars, float* inp_grad, int row_stride, Source source)
{
    constexpr TwoSumSync sync = kInputGradSync;
    __shared__ SumSlots slots;
    const int r = blockIdx.x;
    const int t = threadIdx.x;
    const int threads = blockDim.x;
    const int64_t row = int64_t(r) * row_stride;
    const float n = static_cast<float>(row_stride);

    struct Terms {
        float g;
        float x;  // x_hat, or x - mean
    };
    Terms in_registers[kInputGradRegisterItems];
    Terms in_memory[kMaxRowItems - kInputGradRegisterItems];
    const int items = row_items(t, threads, row_stride);
    const auto each = [&](auto f) { each_item(items, in_registers, in_memory, f); };
    each([&](int i, Terms& e) {
        const int k = t + i * threads;
        e.g = out_grad[row + k] * gamma[k];
        if constexpr (kFromOutput<Source>) {
            const float y = source.vals_hat[row + k];
            e.x = source.invertible ? (y - source.betta[k]) / gamma[k] : y;
        } else {
            e.x = source.X_data[row + k] - source.means[r];
        }
    });

    const float var = vars[r];
    float s1 = 0.0f;  // sum of g (x - mean)
    if constexpr (kFromOutput<Source>) {
        const float q = sqrtf(var);
        each([&](int, Terms& e) { s1 = fmaf(e.x * e.g, q, s1); });
    } else {
        each([&](int, Terms& e) { s1 = fmaf(e.x, e.g, s1); });
    }
    const float s = rsqrtf(var);
    each([&](int, Terms& e) { e.g *= s; });

    const float m = -block_sum(s1, slots.first, sync.barrier_after_first_read) / n;
    float s2 = 0.0f;
    each([&](int, Terms& e) {
        if constexpr (kFromOutput<Source>) {
            e.g += (m * e.x) / var;
        } else {
            e.g += (s * (m * e.x)) / var;
        }
        s2 += e.g;
    });
    float* second = sync.second_slots ? slots.second : slots.first;
    const float m2 = block_sum(s2, second, sync.barrier_after_second_read) / n;

    each([&](int i, Terms& e) {
        const int k = t + i * threads;
        inp_grad[row + k] = out_grad2 ? (e.g - m2) + out_grad2[row + k] : e.g - m2;
    });
}

// The same for a __half row of row_stride pairs: element-wise steps in packed
// half arithmetic, the sums and the final centring in float.
template <typename Source>
__device__ void input_grad_row(const __half* out_grad, const __half* out_grad2, const __half* gamma,
                               const __half* vars, __half* inp_grad, int row_stride, Source source)
{
    constexpr TwoSumSync sync = kInputGradSync;
    __shared__ SumSlots slots;
    const int r = blockIdx.x;
    const int t = threadIdx.x;
    const int threads = blockDim.x;
    const int64_t row = int64_t(r) * row_stride;
    const float n = static_cast<float>(2 * row_stride);

    const __half v = vars[r];
    const __half2 q = __half2half2(hsqrt(v));
    const __half2 s = __half2half2(hrsqrt(v));
    // g and x in packed halves, then the float pair d of the gradient.
    struct Terms {
        __half2 g;
        __half2 x;  // x_hat, or x - mean
        float d[2];
    };
    Terms in_registers[kHalfInputGradRegisterItems];
    Terms in_memory[kMaxRowItems - kHalfInputGradRegisterItems];
    const int items = row_items(t, threads, row_stride);
    const auto each = [&](auto f) { each_item(items, in_registers, in_memory, f); };
    float s1 = 0.0f;
    each([&](int i, Terms& e) {
        const int k = t + i * threads;
        const __half2 gamma_k = load_item(gamma, k);
        e.g = __hmul2(load_item(out_grad, row + k), gamma_k);
        __half2 term;
        if constexpr (kFromOutput<Source>) {
            const __half2 y = load_item(source.vals_hat, row + k);
            e.x = source.invertible ? __h2div(__hsub2(y, load_item(source.betta, k)), gamma_k) : y;
            term = __hmul2(__hmul2(e.x, e.g), q);
        } else {
            e.x = __hsub2(load_item(source.X_data, row + k), __half2half2(source.means[r]));
            term = __hmul2(e.x, e.g);
        }
        s1 += __low2float(term) + __high2float(term);
        e.g = __hmul2(e.g, s);
    });

    const __half2 h = __half2half2(
        __float2half(-(block_sum(s1, slots.first, sync.barrier_after_first_read) / n)));
    const __half2 v2 = __half2half2(v);
    float s2 = 0.0f;
    each([&](int, Terms& e) {
        __half2 correction;
        if constexpr (kFromOutput<Source>) {
            correction = __hmul2(e.x, h);
        } else {
            correction = __hmul2(s, __hmul2(e.x, h));
        }
        correction = __h2div(correction, v2);
        e.d[0] = __low2float(e.g) + __low2float(correction);
        e.d[1] = __high2float(e.g) + __high2float(correction);
        s2 += e.d[0];
        s2 += e.d[1];
    });
    float* second = sync.second_slots ? slots.second : slots.first;
    const float m2 = block_sum(s2, second, sync.barrier_after_second_read) / n;

    each([&](int i, Terms& e) {
        const int k = t + i * threads;
        __half2 out = __floats2half2_rn(e.d[0] - m2, e.d[1] - m2);
        if (out_grad2) out = __hadd2(out, load_item(out_grad2, row + k));
        store_item(inp_grad, row + k, out);
    });
}

}  // namespace

template <typename T>
__global__ void LayerNormBackward2(const T* out_grad, const T* vals_hat, const T* gamma,
                                   const T* betta, const T* vars, T* inp_grad, bool invertible,
                                   int row_stride)
{
    input_grad_row(out_grad, static_cast<const T*>(nullptr), gamma, vars, inp_grad, row_stride,
                   FromOutput<T>{vals_hat, betta, invertible});
}

template <typename T>
__global__ void LayerNormBackward2(const T* out_grad, const T* X_data, const T* gamma,
                                   const T* vars, const T* means, T* inp_grad, int row_stride)
{
    input_grad_row(out_grad, static_cast<const T*>(nullptr), gamma, vars, inp_grad, row_stride,
                   FromInput<T>{X_data, means});
}

template <typename T>
__global__ void LayerNormBackward2_fused_add(const T* out_grad1, const T* out_grad2,
                                             const T* vals_hat, const T* gamma, const T* betta,
                                             const T* vars, T* inp_grad, bool invertible,
                                             int row_stride)
{
    input_grad_row(out_grad1, out_grad2, gamma, vars, inp_grad, row_stride,
                   FromOutput<T>{vals_hat, betta, invertible});
}

template <typename T>
__global__ void LayerNormBackward2_fused_add(const T* out_grad1, const T* out_grad2,
                                             const T* X_data, const T* gamma, const T* vars,
                                             const T* means, T* inp_grad, int row_stride)
{
    input_grad_row(out_grad1, out_grad2, gamma, vars, inp_grad, row_stride,
                   FromInput<T>{X_data, means});
}

namespace {

// Threads per row: enough that no thread holds more than 64 float values or
// 32 half pairs.
template <typename T>
int layer_norm_threads(int hidden)
{
    require_layer_norm_hidden(hidden);
    if (hidden <= 8192) return kIsHalf<T> ? 128 : 256;
    if (hidden <= 16384) return 256;
    if (hidden <= 32768) return 512;
    return 1024;
}

// Row length in items: values for float, pairs for __half.
template <typename T>
int row_stride(int hidden)
{
    return kIsHalf<T> ? hidden / 2 : hidden;
}

// The overloads of each kernel, by form.
template <typename T>
using ForwardWithMeans = void (*)(T*, const T*, const T*, const T*, float, bool, bool, T*, T*, int);
template <typename T>
using ForwardWithoutMeans = void (*)(T*, const T*, const T*, const T*, float, bool, bool, T*, int);
template <typename T>
using ParamGradsFromOutput = void (*)(const T*, const T*, const T*, const T*, T*, T*, int, int,
                                      bool);
template <typename T>
using ParamGradsFromInput = void (*)(const T*, const T*, const T*, const T*, T*, T*, int, int);
template <typename T>
using InputGradFromOutput = void (*)(const T*, const T*, const T*, const T*, const T*, T*, bool,
                                     int);
template <typename T>
using InputGradFromInput = void (*)(const T*, const T*, const T*, const T*, const T*, T*, int);
template <typename T>
using FusedInputGradFromOutput = void (*)(const T*, const T*, const T*, const T*, const T*,
                                          const T*, T*, bool, int);
template <typename T>
using FusedInputGradFromInput = void (*)(const T*, const T*, const T*, const T*, const T*, const T*,
                                         T*, int);

// Gamma and beta gradients of 32 columns per block of 32 x 32 threads.
const dim3 kParamGradBlock(32, 32);

}  // namespace

template <typename T>
void launch_bias_residual_layer_norm(T* vals, const T* residual, const T* gamma, const T* beta,
                                     float epsilon, int rows, int hidden, hipStream_t stream,
                                     bool preLayerNorm, bool training, T* vars, T* means)
{
    const int threads = layer_norm_threads<T>(hidden);
    hipLaunchKernelGGL(static_cast<ForwardWithMeans<T>>(fused_bias_residual_layer_norm<T>),
                       dim3(rows), dim3(threads), 0, stream, vals, residual, gamma, beta, epsilon,
                       preLayerNorm, training, vars, means, row_stride<T>(hidden));
}

template <typename T>
void launch_bias_residual_layer_norm(T* vals, const T* residual, const T* gamma, const T* beta,
                                     float epsilon, int rows, int hidden, hipStream_t stream,
                                     bool preLayerNorm, bool training, T* vars)
{
    const int threads = layer_norm_threads<T>(hidden);
    hipLaunchKernelGGL(static_cast<ForwardWithoutMeans<T>>(fused_bias_residual_layer_norm<T>),
                       dim3(rows), dim3(threads), 0, stream, vals, residual, gamma, beta, epsilon,
                       preLayerNorm, training, vars, row_stride<T>(hidden));
}

// The backward launchers queue the gamma/beta kernel before they check
// `hidden` for the input-gradient kernel, so an unsupported size still gets
// its gamma and beta gradients.
template <typename T>
void launch_layerNorm_backward(const T* out_grad, const T* vals_hat, const T* vars, const T* gamma,
                               T* gamma_grad, T* betta_grad, T* inp_grad, int rows, int hidden,
                               hipStream_t* streams, bool invertible, const T* betta)
{
    hipLaunchKernelGGL(static_cast<ParamGradsFromOutput<T>>(LayerNormBackward1<T>),
                       dim3(hidden / 32), kParamGradBlock, 0, streams[0], out_grad, vals_hat, gamma,
                       betta, gamma_grad, betta_grad, rows, hidden, invertible);
    const int threads = layer_norm_threads<T>(hidden);
    hipLaunchKernelGGL(static_cast<InputGradFromOutput<T>>(LayerNormBackward2<T>), dim3(rows),
                       dim3(threads), 0, streams[1], out_grad, vals_hat, gamma, betta, vars,
                       inp_grad, invertible, row_stride<T>(hidden));
}

template <typename T>
void launch_layerNorm_backward(const T* out_grad, const T* X_data, const T* vars, const T* means,
                               const T* gamma, T* gamma_grad, T* betta_grad, T* inp_grad, int rows,
                               int hidden, hipStream_t* streams)
{
    hipLaunchKernelGGL(static_cast<ParamGradsFromInput<T>>(LayerNormBackward1<T>),
                       dim3(hidden / 32), kParamGradBlock, 0, streams[0], out_grad, X_data, vars,
                       means, gamma_grad, betta_grad, rows, hidden);
    const int threads = layer_norm_threads<T>(hidden);
    hipLaunchKernelGGL(static_cast<InputGradFromInput<T>>(LayerNormBackward2<T>), dim3(rows),
                       dim3(threads), 0, streams[1], out_grad, X_data, gamma, vars, means, inp_grad,
                       row_stride<T>(hidden));
}

template <typename T>
void launch_layerNorm_backward_fused_add(const T* out_grad1, const T* out_grad2, const T* vals_hat,
                                         const T* vars, const T* gamma, T* gamma_grad,
                                         T* betta_grad, T* inp_grad, int rows, int hidden,
                                         hipStream_t* streams, bool invertible, const T* betta)
{
    hipLaunchKernelGGL(static_cast<ParamGradsFromOutput<T>>(LayerNormBackward1<T>),
                       dim3(hidden / 32), kParamGradBlock, 0, streams[0], out_grad1, vals_hat,
                       gamma, betta, gamma_grad, betta_grad, rows, hidden, invertible);
    const int threads = layer_norm_threads<T>(hidden);
    hipLaunchKernelGGL(static_cast<FusedInputGradFromOutput<T>>(LayerNormBackward2_fused_add<T>),
                       dim3(rows), dim3(threads), 0, streams[1], out_grad1, out_grad2, vals_hat,
                       gamma, betta, vars, inp_grad, invertible, row_stride<T>(hidden));
}

template <typename T>
void launch_layerNorm_backward_fused_add(const T* out_grad1, const T* out_grad2, const T* X_data,
                                         const T* vars, const T* means, const T* gamma,
                                         T* gamma_grad, T* betta_grad, T* inp_grad, int rows,
                                         int hidden, hipStream_t* streams)
{
    hipLaunchKernelGGL(static_cast<ParamGradsFromInput<T>>(LayerNormBackward1<T>),
                       dim3(hidden / 32), kParamGradBlock, 0, streams[0], out_grad1, X_data, vars,
                       means, gamma_grad, betta_grad, rows, hidden);
    const int threads = layer_norm_threads<T>(hidden);
    hipLaunchKernelGGL(static_cast<FusedInputGradFromInput<T>>(LayerNormBackward2_fused_add<T>),
                       dim3(rows), dim3(threads), 0, streams[1], out_grad1, out_grad2, X_data,
                       gamma, vars, means, inp_grad, row_stride<T>(hidden));
}

#define INSTANTIATE_LAYER_NORM(T)                                                                  \
    template void launch_bias_residual_layer_norm<T>(T*, const T*, const T*, const T*, float, int, \
                                                     int, hipStream_t, bool, bool, T*, T*);        \
    template void launch_bias_residual_layer_norm<T>(T*, const T*, const T*, const T*, float, int, \
                                                     int, hipStream_t, bool, bool, T*);            \
    template void launch_layerNorm_backward<T>(const T*, const T*, const T*, const T*, T*, T*, T*, \
                                               int, int, hipStream_t*, bool, const T*);            \
    template void launch_layerNorm_backward<T>(const T*, const T*, const T*, const T*, const T*,   \
                                               T*, T*, T*, int, int, hipStream_t*);                \
    template void launch_layerNorm_backward_fused_add<T>(const T*, const T*, const T*, const T*,   \
                                                         const T*, T*, T*, T*, int, int,           \
                                                         hipStream_t*, bool, const T*);            \
    template void launch_layerNorm_backward_fused_add<T>(const T*, const T*, const T*, const T*,   \
                                                         const T*, const T*, T*, T*, T*, int, int, \
                                                         hipStream_t*);

INSTANTIATE_LAYER_NORM(float)
INSTANTIATE_LAYER_NORM(__half)
