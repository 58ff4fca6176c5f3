// Built-in variables and block-wide synchronisation.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace hostgpu::detail {
// Where the GPU thread running on this host thread is, which the block
// scheduler rewrites at every switch into a thread, with one 16-byte copy.
struct ThreadCoordinates {
    uint3 thread_idx;
    uint32_t flat_idx;
};
struct Builtins {
    ThreadCoordinates thread;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};
// __thread rather than thread_local: a __thread variable is never
// initialised dynamically, so code that reads it from another translation
// unit does not first call a TLS init function, as it must for an extern
// thread_local, at every read of a built-in in a kernel.
extern HOSTGPU_API HOSTGPU_KERNEL_TLS __thread Builtins tls_builtins;
}  // namespace hostgpu::detail

#define threadIdx (static_cast<const ::uint3&>(::hostgpu::detail::tls_builtins.thread.thread_idx))
#define blockIdx (static_cast<const ::uint3&>(::hostgpu::detail::tls_builtins.block_idx))
#define blockDim (static_cast<const ::dim3&>(::hostgpu::detail::tls_builtins.block_dim))
#define gridDim (static_cast<const ::dim3&>(::hostgpu::detail::tls_builtins.grid_dim))

static constexpr int warpSize = 64;

extern "C" {
// Waits for every thread of the block that has not ended.
HOSTGPU_API void __syncthreads(void);
// Barriers that also reduce a predicate over the block's live threads.
HOSTGPU_API int __syncthreads_count(int predicate);
HOSTGPU_API int __syncthreads_and(int predicate);
HOSTGPU_API int __syncthreads_or(int predicate);
}

// The lane of the calling thread in its wavefront (wavefronts are formed by
// flat thread index, x fastest).
inline unsigned int __lane_id()
{
    return ::hostgpu::detail::tls_builtins.thread.flat_idx % warpSize;
}
