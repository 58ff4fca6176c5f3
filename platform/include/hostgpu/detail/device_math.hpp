// Device math of the CPU platform. Kernels are host code, so the C library's
// float and double functions (expf, exp2f, logf, tanhf, sinf, powf, fmaf,
// erff, rintf, ...) are already the ones they call, with the host's accuracy;
// this header adds only the HIP names the host lacks.
//
// Where the hardware instruction is an approximation (rsqrtf, the fast
// __expf/__logf/__sinf/__cosf/__powf family, __fdividef, and exp2f/log2f,
// which compile to the hardware's base-2 instructions), the CPU platform
// returns the accurate value instead: correctly rounded for the reciprocal
// square root, division and reciprocal, the host library's result for the
// rest. Results may therefore differ from a GPU's in the last bits, which code
// that is correct on the GPU tolerates. Included by <hip/hip_runtime.h>.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <math.h>

#include <cmath>

#include "hostgpu/detail/bit_cast.hpp"

// One rounding from the double result, which for a float argument is the
// correctly rounded reciprocal square root.
inline float rsqrtf(float x) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }

inline float __expf(float x) { return expf(x); }
inline float __exp10f(float x) { return exp10f(x); }
inline float __logf(float x) { return logf(x); }
inline float __log2f(float x) { return log2f(x); }
inline float __log10f(float x) { return log10f(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __tanf(float x) { return tanf(x); }
inline void __sincosf(float x, float* s, float* c) { sincosf(x, s, c); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __fdividef(float x, float y) { return x / y; }

// The explicitly rounded (_rn) operations are the host's IEEE operations.
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __fmaf_rn(float x, float y, float z) { return fmaf(x, y, z); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __frsqrt_rn(float x) { return rsqrtf(x); }
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dsub_rn(double x, double y) { return x - y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __ddiv_rn(double x, double y) { return x / y; }
inline double __fma_rn(double x, double y, double z) { return fma(x, y, z); }
inline double __drcp_rn(double x) { return 1.0 / x; }
inline double __dsqrt_rn(double x) { return sqrt(x); }

// Clamp to [0, 1]; NaN gives 0.
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }

// HIP's overloaded min and max of two values of one type.
#define HOSTGPU_MIN_MAX(T)                           \
    inline T min(T a, T b) { return b < a ? b : a; } \
    inline T max(T a, T b) { return a < b ? b : a; }
HOSTGPU_MIN_MAX(int)
HOSTGPU_MIN_MAX(unsigned int)
HOSTGPU_MIN_MAX(long)
HOSTGPU_MIN_MAX(unsigned long)
HOSTGPU_MIN_MAX(long long)
HOSTGPU_MIN_MAX(unsigned long long)
#undef HOSTGPU_MIN_MAX
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }

inline int __float_as_int(float x) { return hostgpu::detail::bits_as<int>(x); }
inline unsigned int __float_as_uint(float x) { return hostgpu::detail::bits_as<unsigned int>(x); }
inline float __int_as_float(int x) { return hostgpu::detail::bits_as<float>(x); }
inline float __uint_as_float(unsigned int x) { return hostgpu::detail::bits_as<float>(x); }
inline long long __double_as_longlong(double x) { return hostgpu::detail::bits_as<long long>(x); }
inline double __longlong_as_double(long long x) { return hostgpu::detail::bits_as<double>(x); }
