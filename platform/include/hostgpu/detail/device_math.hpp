// Device math of the CPU platform: the float and double functions kernels
// call. Kernels here are host code, so the C library's functions (expf, logf,
// tanhf, fmaf, ...) are already what they call; this header adds only the
// HIP names the host lacks. Included by <hip/hip_runtime.h>.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <math.h>

#include <cmath>

inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __fdividef(float x, float y) { return x / y; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : (x == x ? x : 0.0f)); }
