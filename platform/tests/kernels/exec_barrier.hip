// Barrier test kernels.
#include "kernels/exec_kernels.hpp"

__global__ void block_reverse_kernel(const float* in, float* out)
{
    __shared__ float tile[1024];
    const unsigned int n = blockDim.x;
    const unsigned int base = blockIdx.x * n;
    tile[threadIdx.x] = in[base + threadIdx.x];
    __syncthreads();
    out[base + threadIdx.x] = tile[n - 1 - threadIdx.x];
}

void launch_block_reverse(const float* in, float* out, int blocks, int threads)
{
    hipLaunchKernelGGL(block_reverse_kernel, dim3(blocks), dim3(threads), 0, 0, in, out);
}

__global__ void barrier_early_exit_kernel(int* out, int live)
{
    __shared__ int slots[1024];
    const int t = threadIdx.x;
    if (t >= live) return;
    slots[t] = t;
    __syncthreads();
    const int first = slots[(t + 1) % live];
    __syncthreads();
    slots[t] = first + 1000;
    __syncthreads();
    out[t] = slots[t];
}

void launch_barrier_early_exit(int* out, int threads, int live)
{
    hipLaunchKernelGGL(barrier_early_exit_kernel, dim3(1), dim3(threads), 0, 0, out, live);
}

__global__ void syncthreads_reductions_kernel(int* out, int modulus)
{
    const int pred = threadIdx.x % modulus == 0;
    const int count = __syncthreads_count(pred);
    const int all = __syncthreads_and(pred);
    const int any = __syncthreads_or(pred);
    if (threadIdx.x == 0) {
        out[3 * blockIdx.x + 0] = count;
        out[3 * blockIdx.x + 1] = all;
        out[3 * blockIdx.x + 2] = any;
    }
}

void launch_syncthreads_reductions(int* out, int threads, int modulus)
{
    hipLaunchKernelGGL(syncthreads_reductions_kernel, dim3(1), dim3(threads), 0, 0, out, modulus);
}
