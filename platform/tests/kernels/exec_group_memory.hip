// Group memory test kernels.
#include "kernels/exec_kernels.hpp"

__global__ void group_memory_isolation_kernel(int* ok)
{
    __shared__ int mine[256];
    const int b = blockIdx.x;
    for (int i = threadIdx.x; i < 256; i += blockDim.x) mine[i] = b;
    __syncthreads();
    // Give other blocks time to run meanwhile on other host threads.
    int spin = 0;
    for (int i = 0; i < 2000; ++i) spin += mine[(threadIdx.x + i) % 256] == b;
    __syncthreads();
    const int good = __syncthreads_and(spin == 2000);
    if (threadIdx.x == 0) ok[b] = good;
}

void launch_group_memory_isolation(int* ok, int blocks)
{
    hipLaunchKernelGGL(group_memory_isolation_kernel, dim3(blocks), dim3(128), 0, 0, ok);
}

__global__ void dynamic_reverse_kernel(const float* in, float* out, int* poisoned, int floats)
{
    HIP_DYNAMIC_SHARED(float, buffer)
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer);
    int fresh = 1;
    for (int i = threadIdx.x; i < floats * 4; i += blockDim.x) fresh &= bytes[i] == 0xFF;
    const int all_fresh = __syncthreads_and(fresh);
    const int base = blockIdx.x * floats;
    for (int i = threadIdx.x; i < floats; i += blockDim.x) buffer[i] = in[base + i];
    __syncthreads();
    for (int i = threadIdx.x; i < floats; i += blockDim.x) out[base + i] = buffer[floats - 1 - i];
    if (threadIdx.x == 0) poisoned[blockIdx.x] = all_fresh;
}

void launch_dynamic_reverse(const float* in, float* out, int* poisoned, int blocks, int floats)
{
    hipLaunchKernelGGL(dynamic_reverse_kernel, dim3(blocks), dim3(256), floats * sizeof(float), 0,
                       in, out, poisoned, floats);
}
