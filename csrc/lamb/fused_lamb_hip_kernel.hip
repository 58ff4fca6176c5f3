// Fused LAMB: Adam moments, then a layer-wise trust ratio (the norm of the
// parameters over the norm of the Adam update, clamped) that scales the step.
// Part 1 updates the moments and sums p^2 and update^2 per block, part 2 adds
// up the block sums, part 3 recomputes the update from the stored moments and
// applies it, scaled by the coefficient. At most 512 blocks of 512 threads walk
// the tensor with a grid stride, so one block can finish the reduction.
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cstdint>

#include "fused_lamb_hip_kernel.h"

namespace {

constexpr int kLambThreads = 512;
constexpr int kLambMaxBlocks = 512;

__device__ __forceinline__ float widen(__half x) { return __half2float(x); }
template <typename T>
__device__ __forceinline__ T widen(T x)
{
    return x;
}

__device__ __forceinline__ void store_copy(__half& dst, float x) { dst = __float2half(x); }
template <typename T>
__device__ __forceinline__ void store_copy(T& dst, T x)
{
    dst = x;
}

// The denominator is always formed in single precision.
template <typename T>
__device__ __forceinline__ float lamb_denominator(T v, float eps, adamMode_t mode)
{
    return mode == ADAM_MODE_0 ? sqrtf(static_cast<float>(v + eps))
                               : sqrtf(static_cast<float>(v)) + eps;
}

__device__ __forceinline__ size_t global_thread_index()
{
    return (static_cast<size_t>(gridDim.x) * blockIdx.y + blockIdx.x) * blockDim.x + threadIdx.x;
}

__device__ __forceinline__ size_t grid_stride()
{
    return static_cast<size_t>(gridDim.x) * gridDim.y * blockDim.x;
}

// Adds up the block's pairs of sums; thread 0 writes the totals. Written for
// blocks of exactly `threads` threads and a dynamic group memory of two arrays
// of `threads` values of T.
template <typename T, int threads>
__device__ void block_sum_pair(T w, T u, T* w_total, T* u_total)
{
    HIP_DYNAMIC_SHARED(unsigned char, group_memory)
    T* const w_sums = reinterpret_cast<T*>(group_memory);
    T* const u_sums = w_sums + threads;
    const int tid = threadIdx.x;

    w_sums[tid] = w;
    u_sums[tid] = u;
    __syncthreads();
    for (int s = threads / 2; s >= 64; s /= 2) {
        if (tid < s) {
            w_sums[tid] = w_sums[tid] + w_sums[tid + s];
            u_sums[tid] = u_sums[tid] + u_sums[tid + s];
        }
        __syncthreads();
    }
    if (tid < 32) {
        T ws = w_sums[tid] + w_sums[tid + 32];
        T us = u_sums[tid] + u_sums[tid + 32];
        for (int offset = 16; offset > 0; offset /= 2) {
            ws += __shfl_down(ws, offset, 32);
            us += __shfl_down(us, offset, 32);
        }
        if (tid == 0) {
            *w_total = ws;
            *u_total = us;
        }
    }
}

template <typename T, typename GRAD_T, int threads>
__global__ void lamb_cuda_kernel_part1(T* __restrict__ p, GRAD_T* __restrict__ /*p_copy*/,
                                       T* __restrict__ m, T* __restrict__ v,
                                       const GRAD_T* __restrict__ g, float beta1, float beta2,
                                       float eps, float grad_scale, float /*step_size*/,
                                       size_t tsize, adamMode_t mode, float decay,
                                       T* __restrict__ w_l2_i, T* __restrict__ u_l2_i)
{
    const T one_minus_beta1 = 1.0f - beta1;
    const T one_minus_beta2 = 1.0f - beta2;
    T w_sum = 0;
    T u_sum = 0;
    for (size_t j = global_thread_index(); j < tsize; j += grid_stride()) {
        const T sg = static_cast<T>(widen(g[j])) / static_cast<T>(grad_scale);
        const T mj = beta1 * m[j] + one_minus_beta1 * sg;
        const T vj = beta2 * v[j] + one_minus_beta2 * sg * sg;
        m[j] = mj;
        v[j] = vj;
        const T update = mj / lamb_denominator(vj, eps, mode) + decay * p[j];
        w_sum += p[j] * p[j];
        u_sum += update * update;
    }
    block_sum_pair<T, threads>(w_sum, u_sum, &w_l2_i[blockIdx.x], &u_l2_i[blockIdx.x]);
}

template <typename T, typename GRAD_T, int threads>
__global__ void lamb_cuda_kernel_part2(size_t num_blocks, T* __restrict__ w_l2_i,
                                       T* __restrict__ u_l2_i)
{
    const size_t tid = threadIdx.x;
    const T w = tid < num_blocks ? w_l2_i[tid] : T(0);
    const T u = tid < num_blocks ? u_l2_i[tid] : T(0);
    block_sum_pair<T, threads>(w, u, &w_l2_i[0], &u_l2_i[0]);
}

template <typename T, typename GRAD_T>
__global__ void lamb_cuda_kernel_part3(T* __restrict__ p, GRAD_T* __restrict__ p_copy,
                                       T* __restrict__ m, T* __restrict__ v,
                                       const GRAD_T* __restrict__ /*g*/, float /*beta1*/,
                                       float /*beta2*/, float max_coeff, float min_coeff, float eps,
                                       float /*grad_scale*/, float step_size, size_t tsize,
                                       adamMode_t mode, float decay, T* __restrict__ w_l2_i,
                                       T* __restrict__ u_l2_i, T* __restrict__ lamb_coeff_val)
{
    const float w = sqrtf(static_cast<float>(w_l2_i[0]));
    const float u = sqrtf(static_cast<float>(u_l2_i[0]));
    float coeff = 1.0f;
    if (w != 0.0f && u != 0.0f) {
        coeff = fminf(w / u, max_coeff);  // a NaN ratio gives max_coeff
        if (coeff < min_coeff) coeff = min_coeff;
    }
    if (global_thread_index() == 0) *lamb_coeff_val = static_cast<T>(coeff);

    const float scaled_step = step_size * coeff;
    for (size_t j = global_thread_index(); j < tsize; j += grid_stride()) {
        // Double parameters pass through single precision here.
        const T pj = static_cast<T>(static_cast<float>(p[j]));
        const T update = m[j] / lamb_denominator(v[j], eps, mode) + decay * pj;
        const T new_p = pj - scaled_step * update;
        p[j] = new_p;
        if (p_copy != nullptr) store_copy(p_copy[j], new_p);
    }
}

}  // namespace

template <typename T, typename GRAD_T>
hipError_t launch_fused_lamb(const LambTensors<T, GRAD_T>& t, size_t tsize, const LambArgs& a,
                             hipStream_t stream)
{
    // An empty tensor still gets one block, so that the coefficient is written.
    const int num_blocks = static_cast<int>(
        std::clamp<size_t>((tsize + kLambThreads - 1) / kLambThreads, 1, kLambMaxBlocks));
    const size_t shared_bytes = 2 * kLambThreads * sizeof(T);

    hipLaunchKernelGGL(HIP_KERNEL_NAME(lamb_cuda_kernel_part1<T, GRAD_T, kLambThreads>),
                       dim3(num_blocks), dim3(kLambThreads), shared_bytes, stream, t.p, t.p_copy,
                       t.m, t.v, t.g, a.beta1, a.beta2, a.eps, a.grad_scale, a.step_size, tsize,
                       a.mode, a.decay, t.w_l2_i, t.u_l2_i);
    hipLaunchKernelGGL(HIP_KERNEL_NAME(lamb_cuda_kernel_part2<T, GRAD_T, kLambThreads>), dim3(1),
                       dim3(kLambThreads), shared_bytes, stream, static_cast<size_t>(num_blocks),
                       t.w_l2_i, t.u_l2_i);
    hipLaunchKernelGGL(HIP_KERNEL_NAME(lamb_cuda_kernel_part3<T, GRAD_T>), dim3(num_blocks),
                       dim3(kLambThreads), shared_bytes, stream, t.p, t.p_copy, t.m, t.v, t.g,
                       a.beta1, a.beta2, a.max_coeff, a.min_coeff, a.eps, a.grad_scale, a.step_size,
                       tsize, a.mode, a.decay, t.w_l2_i, t.u_l2_i, t.lamb_coeff_val);
    return hipGetLastError();
}

template hipError_t launch_fused_lamb<float, __half>(const LambTensors<float, __half>&, size_t,
                                                     const LambArgs&, hipStream_t);
template hipError_t launch_fused_lamb<float, float>(const LambTensors<float, float>&, size_t,
                                                    const LambArgs&, hipStream_t);
template hipError_t launch_fused_lamb<double, double>(const LambTensors<double, double>&, size_t,
                                                      const LambArgs&, hipStream_t);
