// Half precision inside a kernel: packed steps against the exact reference.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <random>
#include <vector>

#include "half_exact_reference.hpp"
#include "kernels/half_kernels.hpp"

namespace {

std::uint16_t bits(__half h) { return __half_as_ushort(h); }

// Allocates and fills a device buffer that the caller owns and must release with hipFree.
template <class T>
T* device_copy(const std::vector<T>& host)
{
    T* device = nullptr;
    EXPECT_EQ(hipMalloc(&device, host.size() * sizeof(T)), hipSuccess);
    EXPECT_EQ(hipMemcpy(device, host.data(), host.size() * sizeof(T), hipMemcpyHostToDevice),
              hipSuccess);
    return device;
}

// Counts elements, not bytes, and leaves the device buffer with its owner.
template <class T>
std::vector<T> host_copy(const T* device, std::size_t n)
{
    std::vector<T> host(n);
    EXPECT_EQ(hipMemcpy(host.data(), device, n * sizeof(T), hipMemcpyDeviceToHost), hipSuccess);
    return host;
}

TEST(HalfKernel, PackedStepsRoundOnceInDeviceCode)
{
    const int n = 3000;  // not a multiple of the block size
    // The fixed seed gives the same inputs on each run, so a reported index can be reproduced.
    std::mt19937 rng(11);
    // The second distribution stays above zero because its values go into a reciprocal square
    // root.
    std::uniform_real_distribution<float> value(-4.0f, 4.0f), positive(0.01f, 100.0f);
    std::vector<__half2> a(n), b(n), c(n);
    for (int i = 0; i < n; ++i) {
        a[i] = __floats2half2_rn(value(rng), value(rng));
        b[i] = __floats2half2_rn(positive(rng), positive(rng));
        c[i] = __floats2half2_rn(value(rng), value(rng));
    }
    __half2 *da = device_copy(a), *db = device_copy(b), *dc = device_copy(c);
    // Outputs start from known zeros, so an element that the kernel skipped shows up as a mismatch
    // wherever the expected value is not zero.
    const std::vector<__half2> zeros(n, __half2(__half(0.0f), __half(0.0f)));
    __half2 *fused = device_copy(zeros), *scaled = device_copy(zeros),
            *widened = device_copy(zeros);
    launch_half2_steps(da, db, dc, fused, scaled, widened, n);
    // The launch wrapper's outcome is read here, before the outputs are copied back and compared.
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const auto f = host_copy(fused, n), s = host_copy(scaled, n), w = host_copy(widened, n);
    for (int i = 0; i < n; ++i) {
        // Unpacks the two lanes into arrays so that one loop can check both.
        const __half ax[] = {a[i].x, a[i].y}, bx[] = {b[i].x, b[i].y}, cx[] = {c[i].x, c[i].y};
        const __half fx[] = {f[i].x, f[i].y}, sx[] = {s[i].x, s[i].y}, wx[] = {w[i].x, w[i].y};
        for (int lane = 0; lane < 2; ++lane) {
            // The product and sum must be rounded once together; rounding the product first could
            // change the last bit.
            ASSERT_EQ(bits(fx[lane]),
                      half_reference::exact_fma(bits(ax[lane]), bits(bx[lane]), bits(cx[lane])))
                << i;
            // Two roundings are expected here: the host's hrsqrt gives a half first, and the exact
            // product of that half with the input is then rounded.
            ASSERT_EQ(bits(sx[lane]),
                      half_reference::exact_mul(bits(ax[lane]), bits(hrsqrt(bx[lane]))))
                << i;
            // The sum must equal the exact sum of both inputs rounded once to half.
            ASSERT_EQ(bits(wx[lane]), half_reference::exact_add(bits(ax[lane]), bits(bx[lane])))
                << i;
        }
    }
    for (__half2* p : {da, db, dc, fused, scaled, widened}) EXPECT_EQ(hipFree(p), hipSuccess);
}

}  // namespace
