// Kernels behind the host optimizers' device copy of updated parameters.
#include "param_update_kernels.h"

#include <cstdint>

namespace {

constexpr int c_threads = 1024;

int blocks_for(int count) { return (count - 1) / c_threads + 1; }

}  // namespace

// The launchers use blocks of 1024 threads, so the kernels declare that limit.
__global__ void __launch_bounds__(c_threads)
    param_update_kernel(const float* source, __half* destination, int count)
{
    const int id = blockIdx.x * blockDim.x + threadIdx.x;
    if (id < count) destination[id] = __float2half(source[id]);
}

__global__ void __launch_bounds__(c_threads)
    param_update_kernel_half(const float* source, __half* destination, int count)
{
    const int id = blockIdx.x * blockDim.x + threadIdx.x;
    if (id < count)
        reinterpret_cast<uint32_t*>(destination)[id] =
            reinterpret_cast<const uint32_t*>(source)[id];
}

void launch_param_update(const float* source, __half* destination, int count, hipStream_t stream)
{
    hipLaunchKernelGGL(param_update_kernel, dim3(blocks_for(count)), dim3(c_threads), 0, stream,
                       source, destination, count);
}

void launch_param_update_half(const float* source, __half* destination, int count,
                              hipStream_t stream)
{
    const int words = count / 2;
    hipLaunchKernelGGL(param_update_kernel_half, dim3(blocks_for(words)), dim3(c_threads), 0,
                       stream, source, destination, words);
}
