#include "bench_kernels.h"

namespace {
constexpr int kAxpyThreads = 512;
// Partial sums after the first barrier: one per group of 32 threads.
constexpr int kSumGroups = kBlockSumThreads / 32;
}  // namespace

__global__ void axpy4_kernel(float a, const float4* x, float4* y, int n4)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n4) return;
    const float4 xv = x[i];
    float4 yv = y[i];
    yv.x = a * xv.x + yv.x;
    yv.y = a * xv.y + yv.y;
    yv.z = a * xv.z + yv.z;
    yv.w = a * xv.w + yv.w;
    y[i] = yv;
}

void launch_axpy4(float a, const float* x, float* y, int n)
{
    const int n4 = n / 4;
    const int blocks = (n4 + kAxpyThreads - 1) / kAxpyThreads;
    hipLaunchKernelGGL(axpy4_kernel, dim3(blocks), dim3(kAxpyThreads), 0, 0, a,
                       reinterpret_cast<const float4*>(x), reinterpret_cast<float4*>(y), n4);
}

__global__ void block_sum_kernel(const float* x, int per_thread, float* block_sums)
{
    __shared__ float thread_sums[kBlockSumThreads];
    __shared__ float group_sums[kSumGroups];
    const float* block_x = x + static_cast<size_t>(blockIdx.x) * kBlockSumThreads * per_thread;
    float sum = 0.0f;
    for (int j = 0; j < per_thread; ++j) sum += block_x[j * kBlockSumThreads + threadIdx.x];
    thread_sums[threadIdx.x] = sum;
    __syncthreads();
    if (threadIdx.x < kSumGroups) {
        float group = 0.0f;
        for (int j = 0; j < 32; ++j) group += thread_sums[threadIdx.x * 32 + j];
        group_sums[threadIdx.x] = group;
    }
    __syncthreads();
    if (threadIdx.x == 0) {
        float total = 0.0f;
        for (int j = 0; j < kSumGroups; ++j) total += group_sums[j];
        block_sums[blockIdx.x] = total;
    }
}

void launch_block_sum(const float* x, int per_thread, int blocks, float* block_sums)
{
    hipLaunchKernelGGL(block_sum_kernel, dim3(blocks), dim3(kBlockSumThreads), 0, 0, x, per_thread,
                       block_sums);
}

__global__ void barrier_loop_kernel(int rounds, float* out)
{
    float v = static_cast<float>(threadIdx.x);
    for (int r = 0; r < rounds; ++r) {
        __syncthreads();
        v = v * 0.5f + 1.0f;
    }
    out[threadIdx.x] = v;
}

__global__ void shuffle_loop_kernel(int rounds, float* out)
{
    float v = static_cast<float>(threadIdx.x);
    for (int r = 0; r < rounds; ++r) v += __shfl_xor(v, 1 << (r % 6));
    out[threadIdx.x] = v;
}

void launch_barrier_loop(int rounds, float* out)
{
    hipLaunchKernelGGL(barrier_loop_kernel, dim3(1), dim3(kSyncThreads), 0, 0, rounds, out);
}

void launch_shuffle_loop(int rounds, float* out)
{
    hipLaunchKernelGGL(shuffle_loop_kernel, dim3(1), dim3(kSyncThreads), 0, 0, rounds, out);
}

#define BARRIER_ROUND        \
    if (rounds-- > 0) {      \
        __syncthreads();     \
        v = v * 0.5f + 1.0f; \
    }
#define FOUR_BARRIER_ROUNDS BARRIER_ROUND BARRIER_ROUND BARRIER_ROUND BARRIER_ROUND

__global__ void barrier_run_kernel(int rounds, float* out)
{
    float v = static_cast<float>(threadIdx.x);
    FOUR_BARRIER_ROUNDS
    FOUR_BARRIER_ROUNDS
    FOUR_BARRIER_ROUNDS
    FOUR_BARRIER_ROUNDS
    out[threadIdx.x] = v;
}
static_assert(kStraightBarriers == 16, "barrier_run_kernel writes out 16 rounds");

void launch_barrier_run(int rounds, float* out)
{
    hipLaunchKernelGGL(barrier_run_kernel, dim3(1), dim3(kSyncThreads), 0, 0, rounds, out);
}
