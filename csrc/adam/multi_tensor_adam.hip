// Multi-tensor Adam: the per-block functor of multi-tensor apply and its
// launcher. Every element type computes in float.
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstdint>

#include "bfloat16_bits.h"
#include "multi_tensor_adam.h"
#include "multi_tensor_apply_hip.h"

namespace {

constexpr int kAdamBlockSize = 512;
constexpr int kElementsPerThread = 4;

// Loads widen to float; stores round back (double tensors therefore move by
// single-precision steps).
__device__ __forceinline__ float to_float(float x) { return x; }
__device__ __forceinline__ float to_float(double x) { return static_cast<float>(x); }
__device__ __forceinline__ float to_float(__half x) { return __half2float(x); }
__device__ __forceinline__ float to_float(bfloat16_bits x) { return bfloat16_to_float(x); }

__device__ __forceinline__ void store(float& dst, float x) { dst = x; }
__device__ __forceinline__ void store(double& dst, float x) { dst = x; }
__device__ __forceinline__ void store(__half& dst, float x) { dst = __float2half(x); }
__device__ __forceinline__ void store(bfloat16_bits& dst, float x) { dst = float_to_bfloat16(x); }

template <typename T>
struct AdamFunctor {
    __device__ __forceinline__ void operator()(int chunk_size, volatile int* /*noop_flag*/,
                                               TensorListMetadata<4>& record, float beta1,
                                               float beta2, float bias_correction1,
                                               float bias_correction2, float epsilon, float lr,
                                               adamMode_t mode, float weight_decay) const
    {
        const int slot = record.block_tensor_slot[blockIdx.x];
        const int64_t chunk_start =
            static_cast<int64_t>(record.block_chunk[blockIdx.x]) * chunk_size;
        const int64_t left = record.tensor_numels[slot] - chunk_start;
        const int64_t limit = left < chunk_size ? left : chunk_size;

        const T* const g = static_cast<const T*>(record.tensor_ptrs[0][slot]) + chunk_start;
        T* const p = static_cast<T*>(record.tensor_ptrs[1][slot]) + chunk_start;
        T* const m = static_cast<T*>(record.tensor_ptrs[2][slot]) + chunk_start;
        T* const v = static_cast<T*>(record.tensor_ptrs[3][slot]) + chunk_start;

        const float one_minus_beta1 = 1.0f - beta1;
        const float one_minus_beta2 = 1.0f - beta2;
        const int64_t stride = blockDim.x;
        for (int64_t start = 0; start < limit; start += kElementsPerThread * stride) {
            float rg[kElementsPerThread], rp[kElementsPerThread], rm[kElementsPerThread],
                rv[kElementsPerThread];
            for (int k = 0; k < kElementsPerThread; ++k) {
                const int64_t i = start + threadIdx.x + k * stride;
                const bool in_range = i < limit;
                rg[k] = in_range ? to_float(g[i]) : 0.0f;
                rp[k] = in_range ? to_float(p[i]) : 0.0f;
                rm[k] = in_range ? to_float(m[i]) : 0.0f;
                rv[k] = in_range ? to_float(v[i]) : 0.0f;
            }
            for (int k = 0; k < kElementsPerThread; ++k) {
                float grad = rg[k];
                if (mode == ADAM_MODE_0) grad = grad + weight_decay * rp[k];
                rm[k] = beta1 * rm[k] + one_minus_beta1 * grad;
                rv[k] = beta2 * rv[k] + one_minus_beta2 * grad * grad;
                float update =
                    (rm[k] / bias_correction1) / (sqrtf(rv[k] / bias_correction2) + epsilon);
                if (mode != ADAM_MODE_0) update = update + weight_decay * rp[k];
                rp[k] = rp[k] - lr * update;
            }
            for (int k = 0; k < kElementsPerThread; ++k) {
                const int64_t i = start + threadIdx.x + k * stride;
                if (i < limit) {
                    store(p[i], rp[k]);
                    store(m[i], rm[k]);
                    store(v[i], rv[k]);
                }
            }
        }
    }
};

template <typename T>
hipError_t apply_adam(int chunk_size, int* noop_flag, const TensorGroups<4>& groups,
                      const AdamStepArgs& a, hipStream_t stream)
{
    return multi_tensor_apply<4>(kAdamBlockSize, chunk_size, noop_flag, groups, stream,
                                 AdamFunctor<T>(), a.beta1, a.beta2, a.bias_correction1,
                                 a.bias_correction2, a.epsilon, a.lr, a.mode, a.weight_decay);
}

}  // namespace

hipError_t launch_multi_tensor_adam(AdamElementType type, int chunk_size, int* noop_flag,
                                    const TensorGroups<4>& groups, const AdamStepArgs& args,
                                    hipStream_t stream)
{
    switch (type) {
        case AdamElementType::kFloat:
            return apply_adam<float>(chunk_size, noop_flag, groups, args, stream);
        case AdamElementType::kDouble:
            return apply_adam<double>(chunk_size, noop_flag, groups, args, stream);
        case AdamElementType::kHalf:
            return apply_adam<__half>(chunk_size, noop_flag, groups, args, stream);
        case AdamElementType::kBFloat16:
            return apply_adam<bfloat16_bits>(chunk_size, noop_flag, groups, args, stream);
    }
    return hipErrorInvalidValue;
}
