// hipRAND Philox test kernel: each thread runs one generator state.
#include <hiprand/hiprand_kernel.h>

#include "kernels/rand_kernels.hpp"

__device__ uint4 philox_draw(hiprandStatePhilox4_32_10_t* state, int kind)
{
    if (kind == kPhiloxRaw1) {
        const unsigned int x = hiprand(state);
        const unsigned int y = hiprand(state);
        const unsigned int z = hiprand(state);
        const unsigned int w = hiprand(state);
        return make_uint4(x, y, z, w);
    }
    if (kind == kPhiloxRaw4) return hiprand4(state);
    const float4 u = hiprand_uniform4(state);
    return make_uint4(__float_as_uint(u.x), __float_as_uint(u.y), __float_as_uint(u.z),
                      __float_as_uint(u.w));
}

__global__ void philox_draws_kernel(const PhiloxRequest* requests, uint4* out, int count)
{
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= count) return;
    const PhiloxRequest request = requests[i];
    hiprandStatePhilox4_32_10_t state;
    hiprand_init(request.seed, request.subsequence, request.offset, &state);
    uint4 kept = make_uint4(0, 0, 0, 0);
    for (int d = 0; d <= request.draw; ++d) kept = philox_draw(&state, request.kind);
    out[i] = kept;
}

void launch_philox_draws(const PhiloxRequest* requests, uint4* out, int count)
{
    const int threads = 128;
    hipLaunchKernelGGL(philox_draws_kernel, dim3((count + threads - 1) / threads), dim3(threads), 0,
                       0, requests, out, count);
}
