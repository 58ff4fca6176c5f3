// Moves attention tensors between token-major rows and one contiguous
// [seq, head_dim] matrix per (batch, head), in 16-byte groups (4 floats or
// 8 halves). All indexes below count groups.
#include "attention_layout.h"
#include "custom_hip_layers.h"
#include "head_launch_shape.h"
#include "kernel_utils.h"

namespace {

// The tile of the two-rows-per-block __half kernels holds two token rows of
// up to 1536 groups.
constexpr int kTileRowGroups = 1536;

template <typename T>
__device__ inline Group16<T> add_groups(Group16<T> a, const Group16<T>& b)
{
    for (size_t k = 0; k < sizeof(a.v) / sizeof(a.v[0]); ++k) a.v[k] = add_values(a.v[k], b.v[k]);
    return a;
}

template <typename T>
__global__ void transform_0213(T* output, const T* vals, int hidden_g, int seq, int heads, int ext)
{
    const int head_g = hidden_g / heads;
    const int b = blockIdx.x;
    const int s = blockIdx.y / ext;
    const int h = split_head(blockIdx.y % ext, heads, ext);
    const int x = threadIdx.x;
    groups(output)[heads_major_index(0, b, h, s, x, 0, seq, hidden_g, head_g)] =
        groups(vals)[token_major_index(0, b, h, s, x, seq, 1, hidden_g, head_g)];
}

template <typename T>
__global__ void bias_add_transform_0213(T* outputs, const T* vals, const T* bias, int hidden_g,
                                        int seq, int heads, int ext)
{
    const int head_g = hidden_g / heads;
    const int trans_count = gridDim.z / ext;
    const int batch = gridDim.x;
    const int b = blockIdx.x;
    const int s = blockIdx.y;
    const int c = blockIdx.z / ext;
    const int h = split_head(blockIdx.z % ext, heads, ext);
    const int x = threadIdx.x;
    const Group16<T> v =
        groups(vals)[token_major_index(c, b, h, s, x, seq, trans_count, hidden_g, head_g)];
    const Group16<T> bv = groups(bias)[c * hidden_g + h * head_g + x];
    groups(outputs)[heads_major_index(c, b, h, s, x, batch, seq, hidden_g, head_g)] =
        add_groups<T>(v, bv);
}

// The token-major side of the two-row kernels, thread (x, y, z) of a block:
// column k of the row (copy z, head y, group x).
__device__ inline int two_row_column(int hidden_g, int head_g)
{
    return threadIdx.z * hidden_g + threadIdx.y * head_g + threadIdx.x;
}

// The heads-major side of the two-row kernels: thread (x, y, z) moves group x
// of row s0 + (y mod 2) for the two (copy, head) units u and
// u + trans_count * heads / 2, with u = z * (heads / 2) + y / 2.
template <typename Op>
__device__ inline void for_each_two_row_unit(int heads, Op op)
{
    const int trans_count = blockDim.z;
    const int r = threadIdx.y % 2;
    const int p = threadIdx.z * (heads / 2) + threadIdx.y / 2;
    for (const int u : {p, p + trans_count * heads / 2}) op(u / heads, u % heads, r);
}

// Two token rows of one batch entry per block, staged through a tile so that
// one side of the copy runs along whole token rows. Tile positions past its
// two rows of 1536 groups (only reachable when hidden is not a multiple of
// 8 * heads) are skipped.
__global__ void bias_add_transform_0213_v2(__half* outputs, const __half* vals, const __half* bias,
                                           int hidden_g, int seq, int heads)
{
    __shared__ Group16<float> tile_storage[2 * kTileRowGroups];
    Group16<__half>* tile = reinterpret_cast<Group16<__half>*>(tile_storage);
    const int head_g = hidden_g / heads;
    const int trans_count = blockDim.z;
    const int batch = gridDim.x;
    const int b = blockIdx.x;
    const int s0 = 2 * blockIdx.y;
    const int k = two_row_column(hidden_g, head_g);
    if (k < kTileRowGroups) {
        for (int r = 0; r < 2; ++r) {
            const Group16<__half> v = groups(vals)[(b * seq + s0 + r) * trans_count * hidden_g + k];
            tile[r * kTileRowGroups + k] = add_groups<__half>(v, groups(bias)[k]);
        }
    }
    __syncthreads();
    for_each_two_row_unit(heads, [&](int c, int h, int r) {
        const int t = (c * heads + h) * head_g + threadIdx.x;
        if (t < kTileRowGroups) {
            groups(outputs)[heads_major_index(c, b, h, s0 + r, threadIdx.x, batch, seq, hidden_g,
                                              head_g)] = tile[r * kTileRowGroups + t];
        }
    });
}

// float: blocks of kFloatTransformRows sequence positions of one head. When seq is not a
// multiple of 8, a head's last block wraps around and rewrites some positions
// with the same values. `ext` is always 1 and not used.
template <typename T>
__global__ void transform4d_0213(T* out, const T* in, int heads, int seq, int hidden_g, int ext);

template <>
__global__ void transform4d_0213<float>(float* out, const float* in, int heads, int seq,
                                        int hidden_g, int)
{
    const int head_g = hidden_g / heads;
    const int seq_blocks = (seq - 1) / static_cast<int>(blockDim.y) + 1;
    const int h = blockIdx.y / seq_blocks;
    const int s = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y) % seq;
    const int c = blockIdx.z;
    const int b = blockIdx.x;
    const int x = threadIdx.x;
    const int trans_count = gridDim.z;
    const int batch = gridDim.x;
    groups(out)[token_major_index(c, b, h, s, x, seq, trans_count, hidden_g, head_g)] =
        groups(in)[heads_major_index(c, b, h, s, x, batch, seq, hidden_g, head_g)];
}

// __half: one block per (batch, copy, part of a token row's heads).
template <>
__global__ void transform4d_0213<__half>(__half* out, const __half* in, int heads, int seq,
                                         int hidden_g, int ext)
{
    heads_to_token_rows(out, in, heads, seq, hidden_g, ext);
}

__global__ void transform4d_0213_v2(__half* out, const __half* in, int heads, int seq, int hidden_g)
{
    __shared__ Group16<float> tile_storage[2 * kTileRowGroups];
    Group16<__half>* tile = reinterpret_cast<Group16<__half>*>(tile_storage);
    const int head_g = hidden_g / heads;
    const int trans_count = blockDim.z;
    const int batch = gridDim.x;
    const int b = blockIdx.x;
    const int s0 = 2 * blockIdx.y;
    for_each_two_row_unit(heads, [&](int c, int h, int r) {
        const int t = c * hidden_g + h * head_g + threadIdx.x;
        if (t < kTileRowGroups) {
            tile[r * kTileRowGroups + t] = groups(
                in)[heads_major_index(c, b, h, s0 + r, threadIdx.x, batch, seq, hidden_g, head_g)];
        }
    });
    __syncthreads();
    const int k = two_row_column(hidden_g, head_g);
    if (k < kTileRowGroups) {
        for (int r = 0; r < 2; ++r) {
            groups(out)[(b * seq + s0 + r) * trans_count * hidden_g + k] =
                tile[r * kTileRowGroups + k];
        }
    }
}

// 16 x 16 tiles, one per block. Elements outside [rows, cols] (sizes that are
// not multiples of 16) are skipped.
template <typename T>
__global__ void Transpose_Kernel(const T* inp, T* out, int cols, int rows)
{
    __shared__ T tile[17][16];
    const int tiles_per_row = cols / 16;
    if (tiles_per_row == 0) return;
    const int tr = blockIdx.x / tiles_per_row;
    const int tc = blockIdx.x % tiles_per_row;
    const int r = threadIdx.x / 16;
    const int q = threadIdx.x % 16;
    if (tr * 16 + r < rows) tile[r][q] = inp[(tr * 16 + r) * cols + tc * 16 + q];
    __syncthreads();
    if (tr * 16 + q < rows) out[(tc * 16 + r) * rows + tr * 16 + q] = tile[q][r];
}

}  // namespace

template <typename T>
void launch_transform_0213(T* output, const T* vals, int batch, int seq, int hidden, int heads,
                           hipStream_t stream)
{
    const HeadLaunchShape shape = head_launch_shape<T>(hidden, heads);
    hipLaunchKernelGGL(transform_0213<T>, dim3(batch, seq * shape.ext),
                       dim3(shape.head_g, heads / shape.ext), 0, stream, output, vals,
                       shape.hidden_g, seq, heads, shape.ext);
}

template <typename T>
void launch_bias_add_transform_0213(T* outputs, const T* vals, const T* bias, int batch, int seq,
                                    int hidden, int heads, hipStream_t stream, int trans_count)
{
    const HeadLaunchShape shape = head_launch_shape<T>(hidden, heads);
    if constexpr (std::is_same<T, __half>::value) {
        if (uses_two_row_transforms(hidden)) {
            hipLaunchKernelGGL(bias_add_transform_0213_v2, dim3(batch, seq / 2),
                               dim3(shape.head_g, heads, trans_count), 0, stream, outputs, vals,
                               bias, shape.hidden_g, seq, heads);
            return;
        }
    }
    hipLaunchKernelGGL(bias_add_transform_0213<T>, dim3(batch, seq, trans_count * shape.ext),
                       dim3(shape.head_g, heads / shape.ext), 0, stream, outputs, vals, bias,
                       shape.hidden_g, seq, heads, shape.ext);
}

template <typename T>
void launch_transform4d_0213(T* out, const T* in, int batch, int heads, int seq, int hidden,
                             hipStream_t stream, int trans_count)
{
    // No positions, nothing to move; the float kernel would wrap its
    // positions modulo a length of zero or below.
    if (seq <= 0) return;
    const HeadLaunchShape shape = head_launch_shape<T>(hidden, heads);
    if constexpr (std::is_same<T, float>::value) {
        hipLaunchKernelGGL(transform4d_0213<float>,
                           dim3(batch, float_transform_blocks(heads, seq), trans_count),
                           dim3(shape.head_g, kFloatTransformRows), 0, stream, out, in, heads, seq,
                           shape.hidden_g, 1);
    } else if (uses_two_row_transforms(hidden)) {
        hipLaunchKernelGGL(transform4d_0213_v2, dim3(batch, seq / 2),
                           dim3(shape.head_g, heads, trans_count), 0, stream, out, in, heads, seq,
                           shape.hidden_g);
    } else {
        hipLaunchKernelGGL(transform4d_0213<__half>, dim3(batch, trans_count, seq * shape.ext),
                           dim3(shape.head_g, heads / shape.ext), 0, stream, out, in, heads, seq,
                           shape.hidden_g, shape.ext);
    }
}

template <typename T>
void Transpose(const T* inp, T* out, int rows, int cols, hipStream_t stream)
{
    hipLaunchKernelGGL(Transpose_Kernel<T>, dim3((rows * cols + 255) / 256), dim3(256), 0, stream,
                       inp, out, cols, rows);
}

#define TORVEX_INSTANTIATE_TRANSFORMS(T)                                                          \
    template void launch_transform_0213<T>(T*, const T*, int, int, int, int, hipStream_t);        \
    template void launch_bias_add_transform_0213<T>(T*, const T*, const T*, int, int, int, int,   \
                                                    hipStream_t, int);                            \
    template void launch_transform4d_0213<T>(T*, const T*, int, int, int, int, hipStream_t, int); \
    template void Transpose<T>(const T*, T*, int, int, hipStream_t);
TORVEX_INSTANTIATE_TRANSFORMS(float)
TORVEX_INSTANTIATE_TRANSFORMS(__half)
