// Which rounding a half-mode step narrows with: vector stores round to
// nearest even whatever the processor's rounding-control setting is, tail
// stores follow that setting, and the device copy of a tail element is
// narrowed on the GPU to nearest even.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>
#include <immintrin.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu_adam.h"
#include "simd.h"

namespace {

// Rounds toward zero on the calling thread, and runs OpenMP regions on that
// thread alone so that the setting reaches every element; restores both.
class RoundTowardZero {
public:
    RoundTowardZero() : _mode(_MM_GET_ROUNDING_MODE()), _threads(omp_get_max_threads())
    {
        _MM_SET_ROUNDING_MODE(_MM_ROUND_TOWARD_ZERO);
        omp_set_num_threads(1);
    }
    ~RoundTowardZero()
    {
        _MM_SET_ROUNDING_MODE(_mode);
        omp_set_num_threads(_threads);
    }

private:
    unsigned _mode;
    int _threads;
};

uint16_t bits(__half h)
{
    uint16_t b;
    std::memcpy(&b, &h, sizeof b);
    return b;
}

TEST(HalfRounding, VectorStoreRoundsToNearestEvenUnderAnyRoundingMode)
{
    // Halfway cases and one just above halfway, where toward zero differs.
    const float values[8] = {1.00146484375f,
                             1.00048828125f,
                             1.0f + 0x1.0p-11f + 0x1.0p-20f,
                             -1.00146484375f,
                             0.999755859375f,
                             2048.0f + 1.0f,
                             3.0f,
                             -0.5f};
    const uint16_t expected[8] = {0x3c02, 0x3c00, 0x3c01, 0xbc02, 0x3c00, 0x6800, 0x4200, 0xb800};
    AVX_Data vector;
    simd_load<1>(&vector, values, false);
    uint16_t stored[8];
    {
        RoundTowardZero toward_zero;
        simd_store<1>(reinterpret_cast<float*>(stored), &vector, true);
    }
    for (int k = 0; k < 8; ++k) EXPECT_EQ(stored[k], expected[k]) << k;
}

TEST(HalfRounding, TailFollowsTheRoundingModeAndItsDeviceCopyRoundsToNearestEven)
{
    // AdamW with zero gradient and moments: p = fma(p, -lr * wd, p) alone.
    // With p = 1 and lr * wd = 2^-12 the result 1 - 2^-12 is exact in fp32
    // and halfway between the fp16 values 1 - 2^-11 (0x3bff) and 1 (0x3c00).
    const float lr = 0x1.0p-6f, weight_decay = 0x1.0p-6f;
    Adam_Optimizer optimizer(lr, 0.9f, 0.999f, 1e-8f, weight_decay, true);
    optimizer.IncrementStep(1, 0.9f, 0.999f);
    optimizer.update_state(lr, 1e-8f, weight_decay, false);

    const size_t n = 71;  // 64 in the vector stages, 7 in the tail
    std::vector<__half> params(n, __half(1.0f)), grads(n, __half(0.0f)), device(n, __half(0.0f));
    std::vector<float> exp_avg(n, 0.0f), exp_avg_sq(n, 0.0f);
    {
        RoundTowardZero toward_zero;
        optimizer.Step_8(reinterpret_cast<float*>(params.data()),
                         reinterpret_cast<float*>(grads.data()),
                         {exp_avg.data(), exp_avg_sq.data()}, n, device.data(), true);
        optimizer.SynchronizeStreams();
    }
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(bits(params[k]), k < 64 ? 0x3c00 : 0x3bff) << k;
        EXPECT_EQ(bits(device[k]), 0x3c00) << k;
    }
}

}  // namespace
