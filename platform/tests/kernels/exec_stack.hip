// Fiber stack test kernels.
#include "kernels/exec_kernels.hpp"

// Fills `bytes` of this thread's stack with a pattern of its own, waits at a
// barrier while every other thread does the same, then counts the bytes that
// changed meanwhile.
__global__ void private_stack_kernel(int* changed, int bytes)
{
    volatile unsigned char buffer[8192];
    const unsigned char mine = static_cast<unsigned char>(threadIdx.x * 7 + 1);
    for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<unsigned char>(mine + i);
    __syncthreads();
    int count = 0;
    for (int i = 0; i < bytes; ++i) count += buffer[i] != static_cast<unsigned char>(mine + i);
    changed[threadIdx.x] = count;
}

__global__ void stack_address_kernel(unsigned long long* out)
{
    volatile int local = 0;
    __syncthreads();
    out[threadIdx.x] = reinterpret_cast<unsigned long long>(&local);
}

// About 1 KiB of stack per level.
__attribute__((noinline)) __device__ int recurse(int depth)
{
    volatile char frame[1000];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    return recurse(depth - 1) + frame[0];
}

__global__ void recursion_kernel(int* out, int depth, unsigned deep_block, unsigned deep_thread)
{
    const bool deep = blockIdx.x == deep_block && threadIdx.x == deep_thread;
    __syncthreads();  // every thread of the block waits on a fiber of its own
    out[blockIdx.x * blockDim.x + threadIdx.x] = recurse(deep ? depth : 1);
}

// A frame of 100 KiB (within the real toolchain's limit of 128 KiB per
// frame), written at its far end first.
__global__ void large_frame_kernel(int* out)
{
    volatile char frame[100 * 1024];
    frame[0] = 1;
    frame[sizeof frame - 1] = 2;
    out[threadIdx.x] = frame[0] + frame[sizeof frame - 1];
}

void launch_private_stack(int* changed, int threads, int bytes)
{
    hipLaunchKernelGGL(private_stack_kernel, dim3(1), dim3(threads), 0, 0, changed, bytes);
}

void launch_recursion(int* out, int blocks, int threads, int depth, int deep_block, int deep_thread)
{
    hipLaunchKernelGGL(recursion_kernel, dim3(blocks), dim3(threads), 0, 0, out, depth,
                       static_cast<unsigned>(deep_block), static_cast<unsigned>(deep_thread));
}

void launch_large_frame(int* out, int threads)
{
    hipLaunchKernelGGL(large_frame_kernel, dim3(1), dim3(threads), 0, 0, out);
}

void launch_stack_address(unsigned long long* out, int threads)
{
    hipLaunchKernelGGL(stack_address_kernel, dim3(1), dim3(threads), 0, 0, out);
}
