// The kernel language's qualifiers. Kernels are host functions here; group
// memory is per host thread, because one host thread runs one block at a time
// and all threads of that block (fibers) run on it.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <hip/hip_runtime_api.h>

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))

// Static group memory: one instance per host thread, hence per running block.
// Its size limit is enforced at compile time by the real toolchain (hipcc in
// CI); it starts with whatever the previous block on that host thread left,
// which is as unspecified as on the device. Dynamic group memory is checked
// at launch and poisoned per block (see the execution model in exec/).
#define __shared__ static thread_local

namespace hostgpu::detail {
// Dynamic group memory of the block running on this host thread (__thread,
// as the built-ins are).
extern HOSTGPU_API HOSTGPU_KERNEL_TLS __thread unsigned char* tls_dynamic_shared;
}  // namespace hostgpu::detail

// Inside a kernel only: the trailing do-while refuses to compile at namespace
// scope, where the pointer would be read once, outside any block.
#define HIP_DYNAMIC_SHARED(type, var)                                                 \
    type* const var = reinterpret_cast<type*>(::hostgpu::detail::tls_dynamic_shared); \
    do {                                                                              \
    } while (false);
#define HIP_DYNAMIC_SHARED_ATTRIBUTE
