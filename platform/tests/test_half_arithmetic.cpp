// __half and __half2 arithmetic against exact references: sums, products,
// quotients and fused multiply-adds computed exactly in integers and rounded
// once by the reference; square roots checked against the midpoints of the
// result's neighbours.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "half_exact_reference.hpp"

namespace {

using half_reference::exact_add;
using half_reference::exact_div;
using half_reference::exact_fma;
using half_reference::exact_mul;
using half_reference::exact_sub;
using half_reference::scaled;
using half_reference::u128;

// Results are compared as bit patterns because a comparison of values would take -0 and +0 for
// equal.
std::uint16_t bits(__half h) { return __half_as_ushort(h); }
__half half_of(std::uint16_t b) { return __ushort_as_half(b); }

// Bit patterns drawn uniformly, finite only: every binade equally often, so
// operands of equal and of distant magnitudes both occur.
std::vector<std::uint16_t> finite_halves(std::size_t count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> pattern(0, 0xffff);
    std::vector<std::uint16_t> out;
    // Patterns with an all-ones exponent, one in 32, are infinities or NaNs and are drawn again,
    // so the result has exactly count entries. The seed is fixed, which lets a failing operand
    // pair be found again.
    while (out.size() < count) {
        const auto b = static_cast<std::uint16_t>(pattern(rng));
        if (half_reference::is_finite(b)) out.push_back(b);
    }
    return out;
}

// Ties the scalar function, its pair form and the exact reference together, so that one loop can
// check all operations. The reference takes and returns bit patterns.
struct BinaryCase {
    const char* name;
    __half (*scalar)(__half, __half);
    __half2 (*pair)(__half2, __half2);
    std::uint16_t (*reference)(std::uint16_t, std::uint16_t);
};

const BinaryCase binary_cases[] = {
    {"add", __hadd, __hadd2, exact_add},
    {"sub", __hsub, __hsub2, exact_sub},
    {"mul", __hmul, __hmul2, exact_mul},
    {"div", __hdiv, __h2div, exact_div},
};

TEST(HalfArithmetic, BinaryOperationsRoundOnceCorrectly)
{
    const std::vector<std::uint16_t> a = finite_halves(400000, 1), b = finite_halves(400000, 2);
    for (const BinaryCase& op : binary_cases) {
        // Operands are used two at a time: entry i goes through the scalar function and the low
        // lane, and entry i + 1 through the high lane.
        for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
            // A zero divisor in either lane skips the whole pair, since both lanes go through one
            // call. Division by zero is checked among the special operands instead.
            if (op.reference == exact_div &&
                (scaled(b[i]).magnitude == 0 || scaled(b[i + 1]).magnitude == 0))
                continue;
            const std::uint16_t want0 = op.reference(a[i], b[i]),
                                want1 = op.reference(a[i + 1], b[i + 1]);
            ASSERT_EQ(bits(op.scalar(half_of(a[i]), half_of(b[i]))), want0)
                << op.name << std::hex << " 0x" << a[i] << " 0x" << b[i];
            const __half2 got = op.pair(__halves2half2(half_of(a[i]), half_of(a[i + 1])),
                                        __halves2half2(half_of(b[i]), half_of(b[i + 1])));
            ASSERT_EQ(bits(got.x), want0) << op.name << "2 low";
            ASSERT_EQ(bits(got.y), want1) << op.name << "2 high";
        }
    }
}

TEST(HalfArithmetic, OperatorsAreTheRoundedOperations)
{
    const std::vector<std::uint16_t> a = finite_halves(20000, 3), b = finite_halves(20000, 4);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const __half x = half_of(a[i]), y = half_of(b[i]);
        ASSERT_EQ(bits(x + y), exact_add(a[i], b[i]));
        ASSERT_EQ(bits(x - y), exact_sub(a[i], b[i]));
        ASSERT_EQ(bits(x * y), exact_mul(a[i], b[i]));
        __half z = x;
        z += y;
        ASSERT_EQ(bits(z), exact_add(a[i], b[i]));
        z = x;
        z *= y;
        ASSERT_EQ(bits(z), exact_mul(a[i], b[i]));
        // Negation must flip the sign bit and nothing else, which also holds for zeros.
        ASSERT_EQ(bits(-x), a[i] ^ 0x8000);
        // The operands are swapped between the lanes. Sums and products come out alike in both,
        // but the high lane of the difference is y - x and shows a mix-up of lanes.
        const __half2 p = __halves2half2(x, y), q = __halves2half2(y, x);
        const __half2 s = p + q, d = p - q, m = p * q;
        ASSERT_EQ(bits(s.x), exact_add(a[i], b[i]));
        ASSERT_EQ(bits(s.y), exact_add(b[i], a[i]));
        ASSERT_EQ(bits(d.y), exact_sub(b[i], a[i]));
        ASSERT_EQ(bits(m.x), exact_mul(a[i], b[i]));
    }
    // The postfix form returns 2 and leaves 3, the prefix form then gives 4, and 4 / 8 is 0.5.
    __half h = 2.0f;
    EXPECT_EQ(static_cast<float>(h++), 2.0f);
    EXPECT_EQ(static_cast<float>(++h), 4.0f);
    EXPECT_EQ(static_cast<float>(h / __half(8.0f)), 0.5f);
}

// Fused multiply-add cases: random triples, and triples whose exact result
// lies just beside a midpoint between two halves, where rounding the sum to
// float first would round twice.
std::vector<std::array<std::uint16_t, 3>> fma_cases()
{
    std::vector<std::array<std::uint16_t, 3>> cases;
    const std::vector<std::uint16_t> a = finite_halves(300000, 5), b = finite_halves(300000, 6),
                                     c = finite_halves(300000, 7);
    for (std::size_t i = 0; i < a.size(); ++i) {
        cases.push_back({a[i], b[i], c[i]});
        // Near-tie case: c ~ (midpoint nearest to a * b) - a * b.
        const double product =
            static_cast<double>(__half2float(half_of(a[i]))) * __half2float(half_of(b[i]));
        // Beyond the largest finite half there is no pair of finite neighbours to take a midpoint
        // of.
        if (!(std::fabs(product) < 65504.0)) continue;
        const __half below = __float2half_rd(static_cast<float>(product));
        const double low = __half2float(below);
        // The next half upwards. Patterns are sign and magnitude, so going up adds 1 for a
        // positive value, 0x3c00 to 0x3c01, and subtracts 1 for a negative one, 0xbc01 to 0xbc00.
        const double high = __half2float(
            __ushort_as_half(static_cast<std::uint16_t>(bits(below) + (low >= 0 ? 1 : -1))));
        // The addend that brings the product to the midpoint. For a product of 1, low is 1, high
        // is 1 + 2^-10 and the gap is 2^-11. The steps below then also take the addend's two
        // neighbours, which put the sum just beside the tie.
        const std::uint16_t gap = bits(__double2half((low + high) / 2 - product));
        for (int step : {-1, 0, 1})
            cases.push_back({a[i], b[i], static_cast<std::uint16_t>(gap + step)});
    }
    return cases;
}

TEST(HalfArithmetic, FusedMultiplyAddRoundsOnce)
{
    const auto cases = fma_cases();
    std::size_t double_rounding_traps = 0;
    for (std::size_t i = 0; i + 1 < cases.size(); i += 2) {
        const auto& p = cases[i];
        const auto& q = cases[i + 1];
        // Stepping down from a gap of zero wraps to 0xffff, a NaN, and stepping up from the
        // largest half gives infinity. The reference is for finite operands, so such cases are
        // left out, together with the case they are paired with.
        if (!half_reference::is_finite(p[2]) || !half_reference::is_finite(q[2])) continue;
        const std::uint16_t want0 = exact_fma(p[0], p[1], p[2]),
                            want1 = exact_fma(q[0], q[1], q[2]);
        ASSERT_EQ(bits(__hfma(half_of(p[0]), half_of(p[1]), half_of(p[2]))), want0)
            << std::hex << "0x" << p[0] << " 0x" << p[1] << " 0x" << p[2];
        const __half2 got = __hfma2(__halves2half2(half_of(p[0]), half_of(q[0])),
                                    __halves2half2(half_of(p[1]), half_of(q[1])),
                                    __halves2half2(half_of(p[2]), half_of(q[2])));
        ASSERT_EQ(bits(got.x), want0);
        ASSERT_EQ(bits(got.y), want1);
        // Rounds to float and then to half, the way the tested function must not work. A case
        // where this differs from the exact result is one that can tell the two methods apart.
        const float twice = std::fma(__half2float(half_of(p[0])), __half2float(half_of(p[1])),
                                     __half2float(half_of(p[2])));
        if (bits(__float2half(twice)) != want0) ++double_rounding_traps;
    }
    // The cases must include results that a float fma followed by a second
    // rounding gets wrong.
    EXPECT_GT(double_rounding_traps, 100u);
}

// Infinities, NaNs and signed zeros as IEEE 754 defines them.
TEST(HalfArithmetic, SpecialOperandsFollowIeee)
{
    // In these patterns an all-ones exponent means infinity when the fraction is zero and NaN
    // otherwise. max is 65504, the largest finite half.
    constexpr std::uint16_t inf = 0x7c00, ninf = 0xfc00, nan = 0x7e00, zero = 0, nzero = 0x8000,
                            one = 0x3c00, max = 0x7bff, two = 0x4000;
    struct Case {
        const char* name;
        std::uint16_t got, want;
    };
    const auto h = half_of;
    // The case fma(max, 2, -max) shows that the product is not rounded on its own: 2 * max would
    // overflow to infinity, yet the exact sum is max again. The minimum and maximum cases return
    // the operand that is a number.
    const Case cases[] = {
        {"inf + -inf", bits(__hadd(h(inf), h(ninf))), nan},
        {"inf + 1", bits(__hadd(h(inf), h(one))), inf},
        {"-0 + -0", bits(__hadd(h(nzero), h(nzero))), nzero},
        {"-0 + 0", bits(__hadd(h(nzero), h(zero))), zero},
        {"1 - 1", bits(__hsub(h(one), h(one))), zero},
        {"max + max", bits(__hadd(h(max), h(max))), inf},
        {"0 * inf", bits(__hmul(h(zero), h(inf))), nan},
        {"-0 * 1", bits(__hmul(h(nzero), h(one))), nzero},
        {"1 / 0", bits(__hdiv(h(one), h(zero))), inf},
        {"1 / -0", bits(__hdiv(h(one), h(nzero))), ninf},
        {"0 / 0", bits(__hdiv(h(zero), h(zero))), nan},
        {"1 / inf", bits(__hdiv(h(one), h(inf))), zero},
        {"fma(inf, 0, 1)", bits(__hfma(h(inf), h(zero), h(one))), nan},
        {"fma(2, 1, inf)", bits(__hfma(h(two), h(one), h(inf))), inf},
        {"fma(0, 1, -0)", bits(__hfma(h(zero), h(one), h(nzero))), zero},
        {"fma(-0, 1, -0)", bits(__hfma(h(nzero), h(one), h(nzero))), nzero},
        {"fma(max, 2, -max)", bits(__hfma(h(max), h(two), h(max ^ 0x8000))), max},
        {"nan + 1", bits(__hadd(h(nan), h(one))), nan},
        {"-inf", bits(__hneg(h(inf))), ninf},
        {"|-0|", bits(__habs(h(nzero))), zero},
        {"max(nan, 1)", bits(__hmax(h(nan), h(one))), one},
        {"min(1, nan)", bits(__hmin(h(one), h(nan))), one},
        {"min(1, 2)", bits(__hmin(h(one), h(two))), one},
    };
    // A NaN that an operation creates has no specified sign.
    for (const Case& c : cases) {
        // Only the class is checked here, since the payload and sign of a NaN may differ between
        // correct implementations.
        if (c.want == nan) {
            EXPECT_TRUE(__hisnan(h(c.got))) << c.name;
        } else {
            EXPECT_EQ(c.got, c.want) << c.name;
        }
    }
    // The high lane holds a NaN against 2 and must give the 2, as in the scalar form.
    const __half2 m = __hmax2(__halves2half2(h(one), h(nan)), __halves2half2(h(two), h(two)));
    EXPECT_EQ(bits(m.x), two);
    EXPECT_EQ(bits(m.y), two);
    const __half2 n = __hneg2(__halves2half2(h(one), h(nzero))), a = __habs2(n);
    EXPECT_EQ(bits(n.x), 0xbc00);
    EXPECT_EQ(bits(n.y), zero);
    EXPECT_EQ(bits(a.x), one);
}

TEST(HalfComparison, OrderedAndUnorderedForms)
{
    const __half nan = half_of(0x7e00), one = __half(1.0f), two = __half(2.0f), zero = __half(0.0f),
                 nzero = __half(-0.0f);
    // The flags are those of the ordered functions, which are false as soon as an operand is a
    // NaN. That includes ne, so __hne differs from the operator != for NaNs.
    struct Case {
        __half a, b;
        bool eq, ne, lt, le, gt, ge;
    };
    const Case cases[] = {
        {one, two, false, true, true, true, false, false},
        {two, one, false, true, false, false, true, true},
        {one, one, true, false, false, true, false, true},
        {zero, nzero, true, false, false, true, false, true},
        {nan, one, false, false, false, false, false, false},
        {nan, nan, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const float a = c.a, b = c.b;
        EXPECT_EQ(__heq(c.a, c.b), c.eq) << a << " " << b;
        EXPECT_EQ(__hne(c.a, c.b), c.ne) << a << " " << b;
        EXPECT_EQ(__hlt(c.a, c.b), c.lt) << a << " " << b;
        EXPECT_EQ(__hle(c.a, c.b), c.le) << a << " " << b;
        EXPECT_EQ(__hgt(c.a, c.b), c.gt) << a << " " << b;
        EXPECT_EQ(__hge(c.a, c.b), c.ge) << a << " " << b;
        // With a NaN in either operand each unordered form is true, and otherwise it agrees with
        // its ordered form. The operator != follows the unordered rule and the other operators the
        // ordered one.
        const bool unordered = std::isnan(a) || std::isnan(b);
        EXPECT_EQ(__hequ(c.a, c.b), c.eq || unordered);
        EXPECT_EQ(__hneu(c.a, c.b), c.ne || unordered);
        EXPECT_EQ(__hltu(c.a, c.b), c.lt || unordered);
        EXPECT_EQ(__hleu(c.a, c.b), c.le || unordered);
        EXPECT_EQ(__hgtu(c.a, c.b), c.gt || unordered);
        EXPECT_EQ(__hgeu(c.a, c.b), c.ge || unordered);
        EXPECT_EQ(c.a == c.b, c.eq);
        EXPECT_EQ(c.a != c.b, c.ne || unordered);
        EXPECT_EQ(c.a < c.b, c.lt);
        EXPECT_EQ(c.a <= c.b, c.le);
        EXPECT_EQ(c.a > c.b, c.gt);
        EXPECT_EQ(c.a >= c.b, c.ge);
        // Pairs: lane results as 1.0 / 0.0, and the both-lanes forms.
        const __half2 p = __halves2half2(c.a, one), q = __halves2half2(c.b, one);
        EXPECT_EQ(__low2float(__heq2(p, q)), c.eq ? 1.0f : 0.0f);
        EXPECT_EQ(__high2float(__heq2(p, q)), 1.0f);
        EXPECT_EQ(__low2float(__hlt2(p, q)), c.lt ? 1.0f : 0.0f);
        EXPECT_EQ(__low2float(__hgeu2(p, q)), (c.ge || unordered) ? 1.0f : 0.0f);
        EXPECT_EQ(__hbeq2(p, q), c.eq);
        EXPECT_EQ(__hble2(p, q), c.le);
        EXPECT_EQ(__hblt2(p, q), false);  // the high lanes are equal
        EXPECT_EQ(__hbleu2(p, q), c.le || unordered);
        EXPECT_EQ(p == q, c.eq);
    }
    EXPECT_TRUE(__hisnan(nan));
    EXPECT_FALSE(__hisnan(half_of(0x7c00)));
    EXPECT_TRUE(__hisinf(half_of(0xfc00)));
    EXPECT_FALSE(__hisinf(half_of(0x7bff)));
    const __half2 flags = __hisnan2(__halves2half2(one, nan));
    EXPECT_EQ(__low2float(flags), 0.0f);
    EXPECT_EQ(__high2float(flags), 1.0f);
}

TEST(HalfArithmetic, SaturatingFormsClampToUnitInterval)
{
    // The exact results are 1.25, -0.25, 0.25 and 0.5. The first two are clamped to 1 and 0 and
    // the others pass unchanged. A NaN becomes 0.
    EXPECT_EQ(bits(__hadd_sat(__half(0.75f), __half(0.5f))), 0x3c00);
    EXPECT_EQ(bits(__hsub_sat(__half(0.25f), __half(0.5f))), 0x0000);
    EXPECT_EQ(bits(__hmul_sat(__half(0.5f), __half(0.5f))), 0x3400);
    EXPECT_EQ(bits(__hfma_sat(__half(2.0f), __half(2.0f), __half(-3.5f))), 0x3800);
    EXPECT_EQ(bits(__hadd_sat(half_of(0x7e00), __half(0.5f))), 0x0000);
    const __half2 s = __hadd2_sat(__floats2half2_rn(0.75f, -1.0f), __floats2half2_rn(0.5f, 0.5f));
    EXPECT_EQ(bits(s.x), 0x3c00);
    EXPECT_EQ(bits(s.y), 0x0000);
}

// Square root and reciprocal square root of every half: the result r is
// correctly rounded when the exact value lies strictly between the midpoints
// of r with its neighbours (an exact tie cannot occur for either function).
// Halves and midpoints are integers times 2^-25, so the test squares integers.
TEST(HalfMath, SquareRootsOfEveryHalfAreCorrectlyRounded)
{
    // A half is a whole number of 2^-24, so doubling gives units of 2^-25, in which a midpoint
    // between neighbours is a whole number too. The value 1 becomes 2^25.
    const auto twice_scaled = [](std::uint16_t b) {
        return static_cast<u128>(scaled(b).magnitude) * 2;
    };
    // Every positive finite pattern, from the smallest subnormal to 0x7bff.
    for (std::uint16_t x = 1; x < 0x7c00; ++x) {
        const u128 xs = twice_scaled(x);  // x * 2^25
        for (const bool reciprocal : {false, true}) {
            const std::uint16_t r = bits(reciprocal ? hrsqrt(half_of(x)) : hsqrt(half_of(x)));
            // Both r - 1 and r + 1 must be finite patterns of the same sign, or the midpoints
            // below would have no meaning.
            ASSERT_TRUE(r > 0 && r < 0x7bff) << x;
            const u128 mid_low =
                (twice_scaled(r) + twice_scaled(static_cast<std::uint16_t>(r - 1))) / 2;  // * 2^-25
            const u128 mid_high =
                (twice_scaled(r) + twice_scaled(static_cast<std::uint16_t>(r + 1))) / 2;
            if (!reciprocal) {  // mid_low^2 < x < mid_high^2, all times 2^50
                // Squaring a midpoint gives units of 2^-50, so x is shifted by 25 to match. For x
                // = 4 the right side is 2^52, and the midpoints around r = 2 lie just below and
                // just above 2^26. These numbers pass 64 bits for large x, hence the 128-bit type.
                ASSERT_LT(mid_low * mid_low, xs << 25) << "hsqrt " << x;
                ASSERT_GT(mid_high * mid_high, xs << 25) << "hsqrt " << x;
            } else {  // mid_low^2 * x < 1 < mid_high^2 * x, all times 2^75
                // The square times x is in units of 2^-75, so 1 becomes 2^75. Comparing products
                // avoids a division, which would have to round.
                ASSERT_LT(mid_low * mid_low * xs, u128(1) << 75) << "hrsqrt " << x;
                ASSERT_GT(mid_high * mid_high * xs, u128(1) << 75) << "hrsqrt " << x;
            }
        }
    }
    // The edges that the loop leaves out: a zero keeps its sign under the square root, a negative
    // number gives a NaN, and the reciprocal root turns zero into infinity and infinity into zero.
    EXPECT_EQ(bits(hsqrt(__half(0.0f))), 0x0000);
    EXPECT_EQ(bits(hsqrt(__half(-0.0f))), 0x8000);
    EXPECT_TRUE(__hisnan(hsqrt(__half(-1.0f))));
    EXPECT_EQ(bits(hrsqrt(__half(0.0f))), 0x7c00);
    EXPECT_EQ(bits(hrsqrt(half_of(0x7c00))), 0x0000);
    const __half2 roots = h2sqrt(__floats2half2_rn(4.0f, 2.0f));
    EXPECT_EQ(bits(roots.x), 0x4000);
    EXPECT_EQ(bits(roots.y), bits(hsqrt(__half(2.0f))));
    const __half2 inverse = h2rsqrt(__floats2half2_rn(4.0f, 0.25f));
    EXPECT_EQ(bits(inverse.x), 0x3800);
    EXPECT_EQ(bits(inverse.y), 0x4000);
}

TEST(HalfMath, ReciprocalIsTheRoundedQuotient)
{
    // Both signs of every finite non-zero half. The range includes subnormals up to 2^-16, whose
    // reciprocals are 65536 or more and round to infinity, so overflow is compared as well.
    for (std::uint16_t x = 1; x < 0x7c00; ++x) {
        ASSERT_EQ(bits(hrcp(half_of(x))), exact_div(0x3c00, x)) << x;
        ASSERT_EQ(bits(hrcp(half_of(x ^ 0x8000))), exact_div(0x3c00, x ^ 0x8000)) << x;
    }
    const __half2 r = h2rcp(__floats2half2_rn(4.0f, -0.5f));
    EXPECT_EQ(bits(r.x), 0x3400);
    EXPECT_EQ(bits(r.y), 0xc000);
}

// Transcendental and rounding functions: the float function rounded once.
TEST(HalfMath, FunctionsAreTheFloatFunctionRounded)
{
    // The reference works in double, so its own error is tiny beside a unit of the half result.
    struct Case {
        const char* name;
        __half (*half_fn)(__half);
        __half2 (*pair_fn)(__half2);
        double (*reference)(double);
    };
    const Case cases[] = {
        {"hexp", hexp, h2exp, [](double v) { return std::exp(v); }},
        {"hexp2", hexp2, h2exp2, [](double v) { return std::exp2(v); }},
        {"hexp10", hexp10, h2exp10, [](double v) { return std::pow(10.0, v); }},
        {"hlog", hlog, h2log, [](double v) { return std::log(v); }},
        {"hlog2", hlog2, h2log2, [](double v) { return std::log2(v); }},
        {"hlog10", hlog10, h2log10, [](double v) { return std::log10(v); }},
        {"hsin", hsin, h2sin, [](double v) { return std::sin(v); }},
        {"hcos", hcos, h2cos, [](double v) { return std::cos(v); }},
        {"hceil", hceil, h2ceil, [](double v) { return std::ceil(v); }},
        {"hfloor", hfloor, h2floor, [](double v) { return std::floor(v); }},
        {"htrunc", htrunc, h2trunc, [](double v) { return std::trunc(v); }},
        {"hrint", hrint, h2rint, [](double v) { return std::nearbyint(v); }},
    };
    for (const Case& c : cases) {
        // Every third pattern with both signs, which covers zeros, subnormals and normal values up
        // to the top of the range.
        for (std::uint16_t x = 0; x < 0x7c00; x += 3) {
            for (const std::uint16_t b : {x, static_cast<std::uint16_t>(x | 0x8000)}) {
                const double exact = c.reference(__half2float(half_of(b)));
                const __half got = c.half_fn(half_of(b));
                // Logarithms of negative numbers end here. A NaN has no distance to measure, so
                // only its class is compared.
                if (std::isnan(exact)) {
                    ASSERT_TRUE(__hisnan(got)) << c.name << " " << b;
                    continue;
                }
                // Within one unit of the last place of the correctly rounded half.
                const std::uint16_t want = bits(__double2half(exact));
                // Without the sign bit, neighbouring halves have consecutive patterns, so the
                // difference counts units of the last place. It also works across a change of
                // exponent, and from the largest half to infinity. For a non-zero reference the
                // signs must agree too.
                const int distance = std::abs(static_cast<int>(bits(got) & 0x7fff) -
                                              static_cast<int>(want & 0x7fff));
                ASSERT_TRUE((distance <= 1 && ((bits(got) ^ want) & 0x8000) == 0) ||
                            (want & 0x7fff) == 0)
                    << c.name << " of 0x" << std::hex << b << ": 0x" << bits(got) << " vs 0x"
                    << want;
            }
        }
        // The two lanes get different inputs and must match the scalar function bit for bit,
        // without the tolerance allowed above.
        const __half2 pair = c.pair_fn(__floats2half2_rn(0.5f, 1.5f));
        EXPECT_EQ(bits(pair.x), bits(c.half_fn(__half(0.5f)))) << c.name;
        EXPECT_EQ(bits(pair.y), bits(c.half_fn(__half(1.5f)))) << c.name;
    }
    // Ties go to the even integer: 2.5 becomes 2 and -3.5 becomes -4.
    EXPECT_EQ(bits(hrint(__half(2.5f))), 0x4000);
    EXPECT_EQ(bits(hrint(__half(-3.5f))), 0xc400);
}

}  // namespace
