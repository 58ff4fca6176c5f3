// Launch, built-in and atomic test kernels.
#include "kernels/exec_kernels.hpp"

__global__ void builtins_kernel(int* out)
{
    const unsigned int flat = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    const unsigned int block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned int threads = blockDim.x * blockDim.y * blockDim.z;
    int* o = out + 8 * (block * threads + flat);
    o[0] = threadIdx.x;
    o[1] = threadIdx.y;
    o[2] = threadIdx.z;
    o[3] = blockIdx.x;
    o[4] = blockIdx.y;
    o[5] = blockIdx.z;
    o[6] = __lane_id();
    o[7] = warpSize;
}

void launch_builtins(int* out, dim3 grid, dim3 block)
{
    hipLaunchKernelGGL(builtins_kernel, grid, block, 0, 0, out);
}

__global__ void dims_kernel(int* out)
{
    if (threadIdx.x + threadIdx.y + threadIdx.z + blockIdx.x + blockIdx.y + blockIdx.z != 0) return;
    out[0] = gridDim.x;
    out[1] = gridDim.y;
    out[2] = gridDim.z;
    out[3] = blockDim.x;
    out[4] = blockDim.y;
    out[5] = blockDim.z;
}

void launch_dims(int* out, dim3 grid, dim3 block)
{
    hipLaunchKernelGGL(dims_kernel, grid, block, 0, 0, out);
}

__global__ void noop_kernel() {}

void launch_noop(dim3 grid, dim3 block, size_t dynamic_shared, hipStream_t stream)
{
    hipLaunchKernelGGL(noop_kernel, grid, block, dynamic_shared, stream);
}

__global__ void argument_copies_kernel(int base, ArgPair pair, int* out)
{
    base += threadIdx.x;
    pair.a += threadIdx.x;
    pair.b *= 2;
    out[3 * threadIdx.x + 0] = base;
    out[3 * threadIdx.x + 1] = pair.a;
    out[3 * threadIdx.x + 2] = pair.b;
}

void launch_argument_copies(int base, ArgPair pair, int* out, int threads)
{
    hipLaunchKernelGGL(argument_copies_kernel, dim3(1), dim3(threads), 0, 0, base, pair, out);
}

__global__ void atomics_kernel(AtomicCounters* c)
{
    const int id = blockIdx.x * blockDim.x + threadIdx.x;
    atomicAdd(&c->i_add, 1);
    atomicAdd(&c->u_add, 2u);
    atomicAdd(&c->ull_add, 3ull);
    atomicAdd(&c->f_add, 0.5f);
    atomicAdd(&c->d_add, 0.25);
    atomicMax(&c->i_max, id);
    atomicMin(&c->i_min, -id);
    // Exactly one thread wins the slot; the others see its value.
    if (atomicCAS(&c->u_cas_slot, 0u, static_cast<unsigned int>(id) + 1u) == 0u)
        atomicExch(&c->exch_count, 1);
}

void launch_atomics(AtomicCounters* c, int blocks, int threads)
{
    hipLaunchKernelGGL(atomics_kernel, dim3(blocks), dim3(threads), 0, 0, c);
}

__global__ void resume_order_kernel(int* order)
{
    __shared__ int next;
    if (threadIdx.x == 0) next = 0;
    __syncthreads();
    order[atomicAdd(&next, 1)] = threadIdx.x;
}

void launch_resume_order(int* order, int threads)
{
    hipLaunchKernelGGL(resume_order_kernel, dim3(1), dim3(threads), 0, 0, order);
}
