// Device math: the HIP names that the host lacks, against double precision
// references from the C library.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Distance in units of the last place of float between a float and an exact
// (double) value.
double ulps(float got, double exact)
{
    // The exponent of the reference, less float's 23 fraction bits, gives the spacing: for 10.0
    // the exponent is 3 and the unit is 2^-20. The reference must be finite, nonzero and in
    // float's normal range, which callers see to.
    const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(exact)) - 23);
    return std::fabs(static_cast<double>(got) - exact) / ulp;
}

std::vector<float> sample_inputs(float lo, float hi)
{
    std::vector<float> inputs;
    // The bound is inclusive, giving 4001 evenly spaced points; for -80 to 80 the step is 0.04.
    for (int i = 0; i <= 4000; ++i)
        inputs.push_back(lo + (hi - lo) * static_cast<float>(i) / 4000.0f);
    return inputs;
}

// The same float goes to both functions, and widening it to double is exact, so the measured error
// is that of the result alone. A max_ulps of 0.5 asks for the nearest float.
struct UnaryCase {
    const char* name;
    float (*device)(float);
    double (*reference)(double);
    float lo, hi;
    double max_ulps;
};

TEST(DeviceMath, UnaryFunctionsAgreeWithDoubleReferences)
{
    // The ranges keep results clear of overflow and of subnormals: exp(80) is about 5.5e34 and
    // exp(-80) about 1.8e-35. The range of __tanf ends at 1.5, short of the pole at pi/2. The
    // reference lambdas take double, which selects the double overloads of the std functions.
    const UnaryCase cases[] = {
        {"expf", [](float x) { return expf(x); }, [](double x) { return std::exp(x); }, -80, 80, 1},
        {"__expf", __expf, [](double x) { return std::exp(x); }, -80, 80, 1},
        {"exp2f", [](float x) { return exp2f(x); }, [](double x) { return std::exp2(x); }, -120,
         120, 1},
        {"__exp10f", __exp10f, [](double x) { return std::pow(10.0, x); }, -30, 30, 1},
        {"logf", [](float x) { return logf(x); }, [](double x) { return std::log(x); }, 1e-3f, 1e4f,
         1},
        {"__logf", __logf, [](double x) { return std::log(x); }, 1e-3f, 1e4f, 1},
        {"log2f", [](float x) { return log2f(x); }, [](double x) { return std::log2(x); }, 1e-3f,
         1e4f, 1},
        {"__log2f", __log2f, [](double x) { return std::log2(x); }, 1e-3f, 1e4f, 1},
        {"__log10f", __log10f, [](double x) { return std::log10(x); }, 1e-3f, 1e4f, 1},
        {"tanhf", [](float x) { return tanhf(x); }, [](double x) { return std::tanh(x); }, -10, 10,
         2},
        {"sinf", [](float x) { return sinf(x); }, [](double x) { return std::sin(x); }, -10, 10, 1},
        {"__sinf", __sinf, [](double x) { return std::sin(x); }, -10, 10, 1},
        {"cosf", [](float x) { return cosf(x); }, [](double x) { return std::cos(x); }, -10, 10, 1},
        {"__cosf", __cosf, [](double x) { return std::cos(x); }, -10, 10, 1},
        {"__tanf", __tanf, [](double x) { return std::tan(x); }, -1.5f, 1.5f, 1},
        {"erff", [](float x) { return erff(x); }, [](double x) { return std::erf(x); }, -4, 4, 2},
        {"erfcf", [](float x) { return erfcf(x); }, [](double x) { return std::erfc(x); }, -4, 9,
         4},
        {"sqrtf", [](float x) { return sqrtf(x); }, [](double x) { return std::sqrt(x); }, 0, 1e6f,
         0.5},
        {"__fsqrt_rn", __fsqrt_rn, [](double x) { return std::sqrt(x); }, 0, 1e6f, 0.5},
        {"rsqrtf", rsqrtf, [](double x) { return 1.0 / std::sqrt(x); }, 1e-6f, 1e6f, 0.5},
        {"__frsqrt_rn", __frsqrt_rn, [](double x) { return 1.0 / std::sqrt(x); }, 1e-6f, 1e6f, 0.5},
        {"__frcp_rn", __frcp_rn, [](double x) { return 1.0 / x; }, 1e-6f, 1e6f, 0.5},
    };
    for (const UnaryCase& c : cases) {
        for (const float x : sample_inputs(c.lo, c.hi)) {
            const double exact = c.reference(x);
            // A zero reference, as for sinf at 0, has no exponent to measure by. Below about
            // 1.2e-38 floats are subnormal and their spacing no longer follows the exponent, so
            // the cut is made a little above that.
            if (exact == 0.0 || !std::isfinite(exact) || std::fabs(exact) < 1e-37) continue;
            ASSERT_LE(ulps(c.device(x), exact), c.max_ulps) << c.name << "(" << x << ")";
        }
    }
}

TEST(DeviceMath, BinaryFunctionsAgreeWithDoubleReferences)
{
    // The base stays positive because a negative one has no real power for exponents such as 0.5.
    for (const float x : sample_inputs(0.01f, 50.0f)) {
        for (const float y : {-3.5f, -1.0f, 0.5f, 2.0f, 7.25f}) {
            const double p = std::pow(static_cast<double>(x), static_cast<double>(y));
            if (std::fabs(p) > 1e37 || std::fabs(p) < 1e-37) continue;
            ASSERT_LE(ulps(powf(x, y), p), 1) << "powf " << x << " " << y;
            ASSERT_LE(ulps(__powf(x, y), p), 1) << "__powf " << x << " " << y;
            ASSERT_LE(ulps(__fdividef(y, x), static_cast<double>(y) / x), 0.5) << "__fdividef";
            ASSERT_LE(ulps(__fdiv_rn(y, x), static_cast<double>(y) / x), 0.5) << "__fdiv_rn";
            // The double result is exact here: its lowest bit is at least 2^-32 and its size is
            // below 2^9, well within 53 bits. The cast to float is then the only rounding, so the
            // fused results must match it exactly.
            const double fused = std::fma(static_cast<double>(x), y, 1.0);
            ASSERT_EQ(fmaf(x, y, 1.0f), static_cast<float>(fused));
            ASSERT_EQ(__fmaf_rn(x, y, 1.0f), static_cast<float>(fused));
        }
    }
    float s = 0, c = 0;
    __sincosf(0.5f, &s, &c);
    // The combined call must give the same values as the separate functions, with no tolerance.
    EXPECT_EQ(s, sinf(0.5f));
    EXPECT_EQ(c, cosf(0.5f));
}

// The reciprocal square root is correctly rounded for every float: checked
// exhaustively over [1, 4) (rsqrt(4x) = rsqrt(x) / 2 exactly covers the
// rest), from the definition: the exact value lies between the midpoints
// around the result, 1 / sqrt(x) > m <=> m^2 * x < 1, in integers.
TEST(DeviceMath, ReciprocalSquareRootIsCorrectlyRounded)
{
    using u128 = unsigned __int128;
    // Visits all 2^24 floats in the range; 8.0f only sets the direction of the step.
    for (float x = 1.0f; x < 4.0f; x = std::nextafter(x, 8.0f)) {
        const float r = rsqrtf(x);
        // x = X * 2^-23 (X < 2^25); r in (0.5, 1], r's midpoints are M * 2^-25.
        const u128 X = static_cast<u128>(std::ldexp(x, 23));
        // For r below 1 the spacing is 2^-24, so R is even and the midpoints on either side are R
        // - 1 and R + 1.
        const std::uint64_t R = static_cast<std::uint64_t>(std::ldexp(r, 25));
        // At r = 1 the two gaps differ: the midpoint below is 1 - 2^-25 and the one above is 1 +
        // 2^-24. In units of 2^-26, where 1 is 2R, these are 2R - 2 and 2R + 4.
        const bool top = r == 1.0f;  // below 1 the spacing halves
        const u128 low = top ? 2 * R - 2 : R - 1, high = top ? 2 * R + 4 : R + 1;
        // The products stay near 2^77 at most, so they fit in 128 bits. The bound they are
        // compared with is 2^73 for scale 25 and 2^75 for scale 26.
        const int scale = top ? 26 : 25;  // low and high are integers * 2^-scale
        // m^2 * x < 1 <=> M^2 * X < 2^(2 * scale + 23)
        ASSERT_LT(low * low * X, u128(1) << (2 * scale + 23)) << x;
        // Both comparisons are strict, so a value exactly on a midpoint would fail too.
        ASSERT_GT(high * high * X, u128(1) << (2 * scale + 23)) << x;
    }
    EXPECT_EQ(rsqrtf(0.0f), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(rsqrtf(-1.0f)));
    EXPECT_EQ(rsqrt(0.25), 2.0);
}

TEST(DeviceMath, ExactFunctionsAndClassification)
{
    const float inf = std::numeric_limits<float>::infinity(),
                nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(__saturatef(-0.5f), 0.0f);
    EXPECT_EQ(__saturatef(0.25f), 0.25f);
    EXPECT_EQ(__saturatef(3.0f), 1.0f);
    // NaN must clamp to 0, not pass through.
    EXPECT_EQ(__saturatef(nan), 0.0f);
    EXPECT_EQ(__saturatef(inf), 1.0f);
    // With one NaN argument, fminf and fmaxf return the other argument, whichever side the NaN is
    // on.
    EXPECT_EQ(fminf(nan, 2.0f), 2.0f);
    EXPECT_EQ(fmaxf(-1.0f, nan), -1.0f);
    EXPECT_EQ(fabsf(-3.0f), 3.0f);
    EXPECT_EQ(floorf(-2.5f), -3.0f);
    EXPECT_EQ(ceilf(-2.5f), -2.0f);
    // The halfway case tells the two apart: roundf goes away from zero to 3, rintf goes to the
    // even neighbour 2.
    EXPECT_EQ(roundf(2.5f), 3.0f);
    EXPECT_EQ(rintf(2.5f), 2.0f);
    EXPECT_EQ(truncf(-2.7f), -2.0f);
    EXPECT_TRUE(isnan(nan));
    EXPECT_FALSE(isnan(inf));
    EXPECT_TRUE(isinf(-inf));
    EXPECT_FALSE(isinf(3.0f));
    // The calls to min and max cover int, unsigned, float, double and long long, so each overload
    // must keep its own type's comparison.
    EXPECT_EQ(min(3, -4), -4);
    EXPECT_EQ(max(3u, 4u), 4u);
    EXPECT_EQ(min(2.5f, 1.5f), 1.5f);
    EXPECT_EQ(max(2.5, 1.5), 2.5);
    EXPECT_EQ(max(-1ll, 5ll), 5ll);
    // These conversions reinterpret bits and do not convert values: 1.0f has the pattern
    // 0x3f800000, and the round trips must return the value unchanged.
    EXPECT_EQ(__float_as_uint(1.0f), 0x3f800000u);
    EXPECT_EQ(__uint_as_float(0xbf800000u), -1.0f);
    EXPECT_EQ(__int_as_float(__float_as_int(2.5f)), 2.5f);
    EXPECT_EQ(__longlong_as_double(__double_as_longlong(-0.125)), -0.125);
    // 2^-24 is half the spacing above 1, so the sum is a tie, and rounding to even gives 1.
    EXPECT_EQ(__fadd_rn(1.0f, 0x1p-24f), 1.0f);
    EXPECT_EQ(__fmul_rn(3.0f, 0.5f), 1.5f);
    EXPECT_EQ(__fsub_rn(1.0f, 0.25f), 0.75f);
    EXPECT_EQ(__dsqrt_rn(2.25), 1.5);
    EXPECT_EQ(__drcp_rn(4.0), 0.25);
    EXPECT_EQ(__fma_rn(2.0, 3.0, 1.0), 7.0);
}

}  // namespace
