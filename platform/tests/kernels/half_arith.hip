// Half precision test kernel: packed half arithmetic in device code.
#include "kernels/half_kernels.hpp"

__global__ void half2_steps_kernel(const __half2* a, const __half2* b, const __half2* c,
                                   __half2* fused, __half2* scaled, __half2* widened, int n)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;
    const __half2 x = a[i], y = b[i];
    fused[i] = __hfma2(x, y, c[i]);
    scaled[i] = x * h2rsqrt(y);
    const float2 wx = __half22float2(x), wy = __half22float2(y);
    widened[i] = __float22half2_rn(make_float2(wx.x + wy.x, wx.y + wy.y));
}

void launch_half2_steps(const __half2* a, const __half2* b, const __half2* c, __half2* fused,
                        __half2* scaled, __half2* widened, int n)
{
    const int threads = 256;
    hipLaunchKernelGGL(half2_steps_kernel, dim3((n + threads - 1) / threads), dim3(threads), 0, 0,
                       a, b, c, fused, scaled, widened, n);
}
