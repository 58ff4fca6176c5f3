// HIP's source-lane rules for the wavefront shuffles (ROCm 5.7 and later).
// `self` is the caller's lane in its wavefront, `width` a power of two up to 64.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>

namespace hostgpu::exec {

inline uint32_t shuffle_source(detail::WaveOp op, uint32_t self, int param, uint32_t width)
{
    const uint32_t segment = self & ~(width - 1);
    const uint64_t p = static_cast<uint32_t>(param);
    switch (op) {
        case detail::WaveOp::shfl: return (static_cast<uint32_t>(param) & (width - 1)) + segment;
        case detail::WaveOp::shfl_up:
            return self - segment < p ? self : self - static_cast<uint32_t>(p);
        case detail::WaveOp::shfl_down:
            return (self & (width - 1)) + p >= width ? self : self + static_cast<uint32_t>(p);
        case detail::WaveOp::shfl_xor: {
            // Compared signed, as HIP does; a negative lane wraps into the
            // wavefront as the hardware's permute addressing does.
            const int target = static_cast<int>(self) ^ param;
            return target >= static_cast<int>(segment + width)
                       ? self
                       : static_cast<uint32_t>(target) & 63u;
        }
        default: return self;
    }
}

}  // namespace hostgpu::exec
