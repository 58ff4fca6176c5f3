// PyTorch's HIP error type and check macros.
#pragma once

#ifndef HOSTGPU_DETAIL_ALLOWED
#define HOSTGPU_DETAIL_ALLOWED 1
#endif

#include <c10/util/Exception.h>
#include <hip/hip_runtime_api.h>
#include <hostgpu/detail/torch_streams.hpp>

namespace c10 {

class HIPError : public c10::Error {
    using Error::Error;
};

namespace hip {
inline const char* get_hip_check_suffix() noexcept { return ::hostgpu::detail::hip_check_suffix(); }
}  // namespace hip

}  // namespace c10

// Throws c10::HIPError ("HIP error: <runtime text><suffix>") when EXPR is not
// hipSuccess, clearing the pending error first.
#define C10_HIP_CHECK(EXPR)                                                            \
    do {                                                                               \
        const hipError_t __err = EXPR;                                                 \
        if (__err != hipSuccess) {                                                     \
            (void)hipGetLastError();                                                   \
            TORCH_CHECK_WITH(HIPError, false, "HIP error: ", hipGetErrorString(__err), \
                             ::c10::hip::get_hip_check_suffix());                      \
        }                                                                              \
    } while (0)

#define C10_HIP_KERNEL_LAUNCH_CHECK() C10_HIP_CHECK(hipGetLastError())
