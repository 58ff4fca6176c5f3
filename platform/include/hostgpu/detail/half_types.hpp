// __half and __half2: IEEE binary16 scalars and pairs with HIP's layout
// (2 bytes; 4 bytes aligned 4 with the low element x first). Conversions from
// wider types round to nearest even, once.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_fp16.h>"
#endif

#include "hostgpu/detail/half_rounding.hpp"

struct __half_raw {
    unsigned short x;
};

struct __half2_raw {
    unsigned short x;
    unsigned short y;
};

struct __half {
    unsigned short __x;

    __half() = default;
    constexpr __half(const __half_raw& raw) : __x(raw.x) {}
    __half(float value) : __x(hostgpu::detail::float_to_half_bits(value)) {}
    __half(double value) : __x(hostgpu::detail::double_to_half_bits(value)) {}
    // Integers convert through float: every integer that does not overflow a
    // half (|i| < 65520) is exact in float, so the result rounds once.
    __half(int value) : __half(static_cast<float>(value)) {}
    __half(unsigned int value) : __half(static_cast<float>(value)) {}
    __half(short value) : __half(static_cast<float>(value)) {}
    __half(unsigned short value) : __half(static_cast<float>(value)) {}
    __half(long value) : __half(static_cast<float>(value)) {}
    __half(unsigned long value) : __half(static_cast<float>(value)) {}
    __half(long long value) : __half(static_cast<float>(value)) {}
    __half(unsigned long long value) : __half(static_cast<float>(value)) {}

    operator float() const { return hostgpu::detail::half_bits_to_float(__x); }
    constexpr operator __half_raw() const { return __half_raw{__x}; }

    __half& operator=(const __half_raw& raw)
    {
        __x = raw.x;
        return *this;
    }
    __half& operator=(float value) { return *this = __half(value); }
    __half& operator=(double value) { return *this = __half(value); }
};

struct alignas(4) __half2 {
    __half x;
    __half y;

    __half2() = default;
    constexpr __half2(const __half2_raw& raw) : x(__half_raw{raw.x}), y(__half_raw{raw.y}) {}
    constexpr __half2(const __half& low, const __half& high) : x(low), y(high) {}

    constexpr operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }

    __half2& operator=(const __half2_raw& raw) { return *this = __half2(raw); }
};

static_assert(sizeof(__half) == 2 && alignof(__half) == 2, "__half is 2 bytes");
static_assert(sizeof(__half2) == 4 && alignof(__half2) == 4, "__half2 is 4 bytes aligned 4");
