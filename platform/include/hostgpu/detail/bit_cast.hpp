// Reinterpretation of an object's bits as another type of the same size.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <cstring>

namespace hostgpu::detail {

template <class To, class From>
inline To bits_as(const From& from)
{
    static_assert(sizeof(To) == sizeof(From), "bit cast between sizes");
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

}  // namespace hostgpu::detail
