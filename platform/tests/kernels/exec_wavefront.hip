// Wavefront operation test kernels.
#include "kernels/exec_kernels.hpp"

__global__ void shuffle_int_kernel(int op, const int* in, const int* param, int width, int* out,
                                   int active)
{
    const int t = threadIdx.x;
    if (t >= active) return;
    const int v = in[t];
    const int p = param[t];
    int r = 0;
    switch (op) {
        case kShfl: r = __shfl(v, p, width); break;
        case kShflUp: r = __shfl_up(v, static_cast<unsigned int>(p), width); break;
        case kShflDown: r = __shfl_down(v, static_cast<unsigned int>(p), width); break;
        default: r = __shfl_xor(v, p, width); break;
    }
    out[t] = r;
}

void launch_shuffle_int(int op, const int* in, const int* param, int width, int* out, int threads,
                        int active)
{
    hipLaunchKernelGGL(shuffle_int_kernel, dim3(1), dim3(threads), 0, 0, op, in, param, width, out,
                       active);
}

template <typename T>
__global__ void shuffle_xor_kernel(const T* in, int mask, T* out)
{
    out[threadIdx.x] = __shfl_xor(in[threadIdx.x], mask);
}

void launch_shuffle_xor_float(const float* in, int mask, float* out, int threads)
{
    hipLaunchKernelGGL(shuffle_xor_kernel<float>, dim3(1), dim3(threads), 0, 0, in, mask, out);
}
void launch_shuffle_xor_double(const double* in, int mask, double* out, int threads)
{
    hipLaunchKernelGGL(shuffle_xor_kernel<double>, dim3(1), dim3(threads), 0, 0, in, mask, out);
}
void launch_shuffle_xor_long_long(const long long* in, int mask, long long* out, int threads)
{
    hipLaunchKernelGGL(shuffle_xor_kernel<long long>, dim3(1), dim3(threads), 0, 0, in, mask, out);
}

__global__ void votes_kernel(const int* pred, int* out, int active)
{
    const int t = threadIdx.x;
    if (t >= active) return;
    const unsigned long long ballot = __ballot(pred[t]);
    const int any = __any(pred[t]);
    const int all = __all(pred[t]);
    out[4 * t + 0] = static_cast<int>(ballot & 0xFFFFFFFFull);
    out[4 * t + 1] = static_cast<int>(ballot >> 32);
    out[4 * t + 2] = any;
    out[4 * t + 3] = all;
}

void launch_votes(const int* pred, int* out, int threads, int active)
{
    hipLaunchKernelGGL(votes_kernel, dim3(1), dim3(threads), 0, 0, pred, out, active);
}

__global__ void divergent_shuffles_kernel(int* out)
{
    const int t = threadIdx.x;
    int r;
    if (t < 32) {
        r = __shfl(t, 0);
    } else {
        r = __shfl_xor(t, 1);
    }
    out[t] = r;
}

void launch_divergent_shuffles(int* out)
{
    hipLaunchKernelGGL(divergent_shuffles_kernel, dim3(1), dim3(64), 0, 0, out);
}

// The same shuffle at two call sites: lanes below 32 wait at the first,
// the others at the second.
__global__ void shuffles_at_two_lines_kernel(int* out)
{
    const int t = threadIdx.x;
    out[t] = t < 32 ? __shfl_xor(t, 1) : 0;
    if (t >= 32) out[t] = __shfl_xor(t, 1);
}
const int kTwoShuffleLines[2] = {__LINE__ - 3, __LINE__ - 2};

// One call site, two widths.
__global__ void shuffles_of_two_widths_kernel(int* out)
{
    const int t = threadIdx.x;
    out[t] = __shfl_xor(t, 1, t < 32 ? 64 : 32);
}

void launch_shuffles_at_two_lines(int* out)
{
    hipLaunchKernelGGL(shuffles_at_two_lines_kernel, dim3(1), dim3(64), 0, 0, out);
}

void launch_shuffles_of_two_widths(int* out)
{
    hipLaunchKernelGGL(shuffles_of_two_widths_kernel, dim3(1), dim3(64), 0, 0, out);
}

__global__ void shuffle_beside_barrier_kernel(int* out)
{
    const int t = threadIdx.x;
    if (t < 32) out[t] = __shfl_xor(t, 1);
    __syncthreads();
}

void launch_shuffle_beside_barrier(int* out)
{
    hipLaunchKernelGGL(shuffle_beside_barrier_kernel, dim3(1), dim3(64), 0, 0, out);
}
