// Launchers of the half precision test kernels (kernels/half_*.hip).
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

// Packed half steps of one element pair each:
// fused[i] = __hfma2(a[i], b[i], c[i]), scaled[i] = a[i] * h2rsqrt(b[i]),
// widened[i] = __half22float2(a[i]) + __half22float2(b[i]) rounded back
// with __float22half2_rn.
void launch_half2_steps(const __half2* a, const __half2* b, const __half2* c, __half2* fused,
                        __half2* scaled, __half2* widened, int n);
