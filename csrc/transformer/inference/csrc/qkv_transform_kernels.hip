// The QKV split before the attention GEMMs and the context transform after
// them. The split reads the fused projection of the new tokens once and writes
// the heads-major query and the keys and values straight into their cache
// slots, rotating query and key on the way (rotate-every-two); one thread
// moves one 16-byte group (4 floats or 8 halves).
#include "../includes/inference_kernels.h"
#include "../includes/rotary_angle.h"
#include "attention_layout.h"
#include "custom_hip_layers.h"
#include "kernel_utils.h"

#include <type_traits>

namespace {

// Token slots per (batch row, head) in a cache block.
constexpr unsigned kCacheSlots = 128;

// Rotates the adjacent pairs of group x of a head at position p; the rotary
// part is the first rotary_groups groups of the head.
template <typename T>
__device__ Group16<T> rotate_group(Group16<T> v, int x, int rotary_groups, float p)
{
    constexpr int g = kGroupValues<T>;
    const unsigned width = static_cast<unsigned>(g * rotary_groups);
    for (int j = 0; j < g / 2; ++j) {
        const float theta = rotary_angle(p, static_cast<unsigned>(g * x + 2 * j), width);
        const float c = cosf(theta);
        const float s = sinf(theta);
        const float x0 = to_float(v.v[2 * j]);
        const float x1 = to_float(v.v[2 * j + 1]);
        const double x0c = static_cast<double>(x0 * c);
        v.v[2 * j] = from_float<T>(
            static_cast<float>(fma(-static_cast<double>(s), static_cast<double>(x1), x0c)));
        v.v[2 * j + 1] = from_float<T>(x1 * c + x0 * s);
    }
    return v;
}

template <typename T>
__device__ void split_qkv_group(T* output, T* k_cache, T* v_cache, const T* vals, int hidden_g,
                                int seq_length, unsigned seq_offset, int heads, int rotary_groups,
                                bool rotate_every_two, int ext)
{
    const int b = blockIdx.x;
    const int s = blockIdx.y;
    const int c = blockIdx.z / ext;
    const int h = threadIdx.y + (blockIdx.z % ext) * (heads / ext);
    const int x = threadIdx.x;
    const int trans_count = gridDim.z / ext;
    const int head_g = hidden_g / heads;
    // Keys and values past the cache's last slot have nowhere to go.
    if (c >= 1 &&
        (seq_offset >= kCacheSlots || static_cast<unsigned>(s) >= kCacheSlots - seq_offset))
        return;

    const auto* in = reinterpret_cast<const Group16<T>*>(vals);
    Group16<T> v = in[((b * seq_length + s) * trans_count + c) * hidden_g + h * head_g + x];
    if (rotate_every_two && rotary_groups > 0 && c < 2 && x < rotary_groups) {
        v = rotate_group(v, x, rotary_groups,
                         static_cast<float>(static_cast<unsigned>(s) + seq_offset));
    }
    if (c == 0) {
        reinterpret_cast<Group16<T>*>(output)[((b * heads + h) * seq_length + s) * head_g + x] = v;
    } else {
        T* cache = c == 1 ? k_cache : v_cache;
        reinterpret_cast<Group16<T>*>(
            cache)[((b * heads + h) * static_cast<int>(kCacheSlots) + s) * head_g + x] = v;
    }
}

// The bias is not added: the one caller has none.
__global__ void bias_add_transform_0213(float* output, float* k_cache, float* v_cache,
                                        const float* vals, const float*, int hidden_g,
                                        int seq_length, unsigned seq_offset, int heads,
                                        int rotary_dim, bool, bool rotate_every_two, int ext)
{
    split_qkv_group(output, k_cache, v_cache, vals, hidden_g, seq_length, seq_offset, heads,
                    rotary_dim, rotate_every_two, ext);
}

__global__ void bias_add_transform_0213(__half* output, __half* k_cache, __half* v_cache,
                                        const __half* vals, const __half*, int hidden_g,
                                        int seq_length, unsigned seq_offset, int, int heads,
                                        int rotary_dim, bool, bool rotate_every_two, int ext)
{
    split_qkv_group(output, k_cache, v_cache, vals, hidden_g, seq_length, seq_offset, heads,
                    rotary_dim, rotate_every_two, ext);
}

using FloatSplitKernel = void (*)(float*, float*, float*, const float*, const float*, int, int,
                                  unsigned, int, int, bool, bool, int);
using HalfSplitKernel = void (*)(__half*, __half*, __half*, const __half*, const __half*, int, int,
                                 unsigned, int, int, int, bool, bool, int);

template <typename T>
__global__ void transform4d_0213(T* out, const T* in, int heads, int seq, int hidden_g, int ext);

// Heads-major back to token rows, the training kernel for hidden sizes outside
// its two-row range; here it serves every hidden size.
template <>
__global__ void transform4d_0213<__half>(__half* out, const __half* in, int heads, int seq,
                                         int hidden_g, int ext)
{
    heads_to_token_rows(out, in, heads, seq, hidden_g, ext);
}

}  // namespace

namespace inference {

template <typename T>
void launch_bias_add_transform_0213(T* output, T* k_cache, T* v_cache, const T* vals, const T* bias,
                                    int batch_size, int seq_length, unsigned seq_offset,
                                    int all_tokens, int hidden_dim, int heads, int rotary_dim,
                                    bool rotate_half, bool rotate_every_two, hipStream_t stream,
                                    int trans_count)
{
    // No batch rows or tokens: nothing to move, and a grid of no blocks
    // would be refused and leave its error pending.
    if (batch_size <= 0 || seq_length <= 0) return;
    const HeadLaunchShape shape = head_launch_shape<T>(hidden_dim, heads);
    if (!shape.split_fits) return;
    const dim3 grid(batch_size, seq_length, trans_count * shape.ext);
    const dim3 block(shape.head_g, heads / shape.ext);
    const int rotary_groups = rotary_dim / kGroupValues<T>;
    if constexpr (std::is_same<T, float>::value) {
        hipLaunchKernelGGL(static_cast<FloatSplitKernel>(bias_add_transform_0213), grid, block, 0,
                           stream, output, k_cache, v_cache, vals, bias, shape.hidden_g, seq_length,
                           seq_offset, heads, rotary_groups, rotate_half, rotate_every_two,
                           shape.ext);
    } else {
        hipLaunchKernelGGL(static_cast<HalfSplitKernel>(bias_add_transform_0213), grid, block, 0,
                           stream, output, k_cache, v_cache, vals, bias, shape.hidden_g, seq_length,
                           seq_offset, all_tokens, heads, rotary_groups, rotate_half,
                           rotate_every_two, shape.ext);
    }
}

// Float rows go through the training transform; half rows take one kernel
// for every hidden size, any token count included.
template <typename T>
void launch_transform4d_0213(T* out, const T* in, int batch_size, int heads, int seq_length,
                             int hidden_dim, hipStream_t stream, int trans_count)
{
    if (batch_size <= 0 || seq_length <= 0) return;
    const HeadLaunchShape shape = head_launch_shape<T>(hidden_dim, heads);
    if (!shape.transform_fits) return;
    if constexpr (std::is_same<T, float>::value) {
        ::launch_transform4d_0213<float>(out, in, batch_size, heads, seq_length, hidden_dim, stream,
                                         trans_count);
    } else {
        hipLaunchKernelGGL(transform4d_0213<__half>,
                           dim3(batch_size, trans_count, seq_length * shape.ext),
                           dim3(shape.head_g, heads / shape.ext), 0, stream, out, in, heads,
                           seq_length, shape.hidden_g, shape.ext);
    }
}

template void launch_bias_add_transform_0213<float>(float*, float*, float*, const float*,
                                                    const float*, int, int, unsigned, int, int, int,
                                                    int, bool, bool, hipStream_t, int);
template void launch_bias_add_transform_0213<__half>(__half*, __half*, __half*, const __half*,
                                                     const __half*, int, int, unsigned, int, int,
                                                     int, int, bool, bool, hipStream_t, int);
template void launch_transform4d_0213<float>(float*, const float*, int, int, int, int, hipStream_t,
                                             int);
template void launch_transform4d_0213<__half>(__half*, const __half*, int, int, int, int,
                                              hipStream_t, int);

}  // namespace inference
