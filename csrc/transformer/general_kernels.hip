// Column sums (the bias gradient of a [rows, cols] gradient) and fused adds of
// two, three or four equally shaped tensors.
#include "general_kernels_hip.h"
#include "kernel_utils.h"
#include "stochastic_build.h"

namespace {

// The stochastic build leaves out the barrier inside the column sum's lane
// stage: the lanes exchange values by shuffles only, so nothing needs it.
constexpr bool kBarrierInLaneStage = !kStochasticBuild;

constexpr int kStrip = 32;

// One block of 32 x 32 threads per strip of 32 columns: thread (x, y) sums
// rows y, y + 32, ... of column x of the strip; the partials are transposed
// through a tile padded to 33 columns, so that each row of 32 threads holds
// the partials of one column and finishes them with shuffles.
template <typename T>
__global__ void column_sum_reduce(const T* inp, T* out, int rows, int cols)
{
    __shared__ float tile[kStrip][kStrip + 1];
    const int x = threadIdx.x;
    const int y = threadIdx.y;
    const int j = static_cast<int>(blockIdx.x * blockDim.x) + x;
    float partial = 0.0f;
    if (j < cols) {
        for (int r = y; r < rows; r += kStrip) {
            partial += to_float(inp[static_cast<int64_t>(r) * cols + j]);
        }
    }
    tile[x][y] = partial;
    __syncthreads();
    float v = tile[y][x];
    for (int d = 1; d < kStrip; d *= 2) {
        v += __shfl_down(v, d, kStrip);
        if constexpr (kBarrierInLaneStage) {
            if (d == 1) __syncthreads();
        }
    }
    const int column = static_cast<int>(blockIdx.x) * kStrip + y;
    if (x == 0 && column < cols) out[column] = from_float<T>(v);
}

// Group g of the sum of the inputs, added in float from the first input on
// (a sum of two halves rounded once equals the half-precision add).
template <typename T, typename... More>
__device__ inline Float4 sum_groups(int64_t g, const T* first, const More*... more)
{
    Float4 sum = load_group4(first, g);
    const auto add = [&](const Float4& term) {
        for (int k = 0; k < 4; ++k) sum.v[k] += term.v[k];
    };
    (add(load_group4(more, g)), ...);
    return sum;
}

template <typename T>
__global__ void fused_add2_kernel(int N, T* out, const T* inp1, const T* inp2)
{
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
         N > 0 && i < static_cast<uint64_t>(N); i += stride) {
        store_group4(out, i, sum_groups(i, inp1, inp2));
    }
}

// One block per row of hidden_dim / 4 groups; `size` is not needed.
template <typename T>
__global__ void fused_add3_kernel(T* out, const T* inp1, const T* inp2, const T* inp3, int size,
                                  int row_stride)
{
    (void)size;
    const int g = static_cast<int>(blockIdx.x) * row_stride + static_cast<int>(threadIdx.x);
    store_group4(out, g, sum_groups(g, inp1, inp2, inp3));
}

template <typename T>
__global__ void fused_add4_kernel(T* out, const T* inp1, const T* inp2, const T* inp3,
                                  const T* inp4, int size, int row_stride)
{
    (void)size;
    const int g = static_cast<int>(blockIdx.x) * row_stride + static_cast<int>(threadIdx.x);
    store_group4(out, g, sum_groups(g, inp1, inp2, inp3, inp4));
}

}  // namespace

template <typename T>
void launch_fuse_transpose_bias_kernel(const T* inp, T* out, int rows, int cols, hipStream_t stream)
{
    hipLaunchKernelGGL(column_sum_reduce<T>, dim3((cols - 1) / kStrip + 1), dim3(kStrip, kStrip), 0,
                       stream, inp, out, rows, cols);
}

template <typename T>
void launch_fused_add2(T* out, const T* inp1, const T* inp2, int batch_size, int seq_length,
                       int hidden_dim, hipStream_t& stream)
{
    const int groups = batch_size * seq_length * hidden_dim / 4;
    hipLaunchKernelGGL(fused_add2_kernel<T>, dim3(grid_stride_blocks(groups)),
                       dim3(kGridStrideThreads), 0, stream, groups, out, inp1, inp2);
}

template <typename T>
void launch_fused_add3(T* out, const T* inp1, const T* inp2, const T* inp3, int batch_size,
                       int seq_length, int hidden_dim, hipStream_t& stream)
{
    hipLaunchKernelGGL(fused_add3_kernel<T>, dim3(batch_size * seq_length), dim3(hidden_dim / 4), 0,
                       stream, out, inp1, inp2, inp3, batch_size * seq_length * hidden_dim,
                       hidden_dim / 4);
}

template <typename T>
void launch_fused_add4(T* out, const T* inp1, const T* inp2, const T* inp3, const T* inp4,
                       int batch_size, int seq_length, int hidden_dim, hipStream_t& stream)
{
    hipLaunchKernelGGL(fused_add4_kernel<T>, dim3(batch_size * seq_length), dim3(hidden_dim / 4), 0,
                       stream, out, inp1, inp2, inp3, inp4, batch_size * seq_length * hidden_dim,
                       hidden_dim / 4);
}

#define TORVEX_INSTANTIATE_GENERAL(T)                                                             \
    template void launch_fuse_transpose_bias_kernel<T>(const T*, T*, int, int, hipStream_t);      \
    template void launch_fused_add2<T>(T*, const T*, const T*, int, int, int, hipStream_t&);      \
    template void launch_fused_add3<T>(T*, const T*, const T*, const T*, int, int, int,           \
                                       hipStream_t&);                                             \
    template void launch_fused_add4<T>(T*, const T*, const T*, const T*, const T*, int, int, int, \
                                       hipStream_t&);
TORVEX_INSTANTIATE_GENERAL(float)
TORVEX_INSTANTIATE_GENERAL(__half)
