// Kernels for the schedule-order tests.
#include "kernels/exec_kernels.hpp"

namespace {

__global__ void wave_run_ahead_kernel(int* tickets)
{
    __shared__ int next;
    const int t = threadIdx.x;
    if (t == 0) next = 0;
    __syncthreads();
    tickets[2 * t] = atomicAdd(&next, 1);
    (void)__shfl_xor(t, 1);
    tickets[2 * t + 1] = atomicAdd(&next, 1);
}

// Reads another wavefront's slot, exchanges it with the neighbour lane and
// overwrites its own slot. Without the barrier between the read and the
// write, a wavefront that runs ahead overwrites slots that another has not
// read yet.
__global__ void read_exchange_write_kernel(const int* in, int* out, int ordered)
{
    __shared__ int slots[1024];
    const int t = threadIdx.x;
    slots[t] = in[t];
    __syncthreads();
    int v = slots[(t + warpSize) % blockDim.x];
    if (ordered) __syncthreads();
    v = __shfl_xor(v, 1);
    slots[t] = v + 1000;
    __syncthreads();
    out[t] = slots[t];
}

}  // namespace

void launch_wave_run_ahead(int* tickets, int threads)
{
    hipLaunchKernelGGL(wave_run_ahead_kernel, dim3(1), dim3(threads), 0, 0, tickets);
}

void launch_read_exchange_write(const int* in, int* out, int threads, bool ordered)
{
    hipLaunchKernelGGL(read_exchange_write_kernel, dim3(1), dim3(threads), 0, 0, in, out,
                       ordered ? 1 : 0);
}
