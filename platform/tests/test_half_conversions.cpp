// __half conversions against numpy's float16 and against the exact reference
// rounding; layout of __half and __half2.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "half_exact_reference.hpp"

namespace {

// Opens at the end of the file so that tellg gives its byte size, which divided by sizeof(T) gives
// the element count, then rewinds and reads everything in one go. The bytes are taken in host
// order with no header, and a trailing partial element is dropped.
template <class T>
std::vector<T> read_table(const std::string& name)
{
    const std::string path = std::string(HALF_NUMPY_TABLE_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::vector<T> table(static_cast<std::size_t>(in.tellg()) / sizeof(T));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(table.data()),
            static_cast<std::streamsize>(table.size() * sizeof(T)));
    return table;
}

// Copies the object representation, so the pattern survives unchanged and no aliasing rule is
// broken. From must be at least as large as To; the callers here pair types of equal size.
template <class To, class From>
To bits_of(From value)
{
    To to;
    std::memcpy(&to, &value, sizeof(To));
    return to;
}

std::uint16_t bits(__half h) { return __half_as_ushort(h); }

TEST(HalfConversion, EveryHalfWidensToNumpysFloat)
{
    const std::vector<std::uint32_t> expected = read_table<std::uint32_t>("half_to_float.bin");
    // The table is indexed by the half's own bit pattern, so it needs one entry for each of the
    // 65536 patterns before the loop may read it.
    ASSERT_EQ(expected.size(), 65536u);
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const std::uint32_t got =
            bits_of<std::uint32_t>(__half2float(__ushort_as_half(static_cast<std::uint16_t>(h))));
        // With the sign masked off, 0x7c00 is infinity and anything larger is a NaN. For half
        // 0x7c01 the table keeps 0x7f802000, and setting the quiet bit gives the expected
        // 0x7fc02000.
        const bool nan = (h & 0x7fff) > 0x7c00;
        // The hardware quiets signalling NaNs; numpy keeps them as they are.
        const std::uint32_t want = nan ? expected[h] | 0x00400000u : expected[h];
        ASSERT_EQ(got, want) << std::hex << "half 0x" << h;
    }
}

// The table is a flat list that alternates input bits and the expected half, both stored at the
// width of Bits. That is why the loop steps by two and why Bits must have the size of Float.
template <class Float, class Bits>
void expect_numpy_rounding(const std::string& table_name)
{
    const std::vector<Bits> pairs = read_table<Bits>(table_name);
    // An empty or badly truncated table would let the loop below pass with little or nothing
    // checked.
    ASSERT_GT(pairs.size(), 100000u);
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const Float input = bits_of<Float>(pairs[i]);
        ASSERT_EQ(bits(__half(input)), pairs[i + 1]) << std::hex << "input bits 0x" << pairs[i];
    }
}

TEST(HalfConversion, FloatRoundsAsNumpy)
{
    expect_numpy_rounding<float, std::uint32_t>("float_to_half.bin");
}

// The table holds 64-bit inputs, so each value reaches the double constructor without a detour
// through float, where it could be rounded twice.
TEST(HalfConversion, DoubleRoundsDirectlyAsNumpy)
{
    expect_numpy_rounding<double, std::uint64_t>("double_to_half.bin");
}

TEST(HalfConversion, NamedConversionsRoundToNearestEven)
{
    struct Case {
        double value;
        std::uint16_t half;
    };
    // Halves in [1, 2) lie 2^-10 apart, so 1 + 2^-11 is exactly midway between 0x3c00 and 0x3c01.
    // At the top, 65504 is the largest finite half and the next step would be 65536, so the
    // midpoint 65520 goes to infinity while 65519 stays at 0x7bff.
    const Case cases[] = {
        {1.0 + 0x1p-11, 0x3c00},      // tie, even below
        {1.0 + 3 * 0x1p-11, 0x3c02},  // tie, even above
        {1.0 + 0x1p-11 + 0x1p-40,
         0x3c01},  // above a tie: a double rounding through float would miss it
        {65519.0, 0x7bff},
        {65520.0, 0x7c00},
        {0x1p-25, 0x0000},  // half the smallest subnormal ties to zero
        {0x1p-25 + 0x1p-50, 0x0001},
        {-3 * 0x1p-26, 0x8001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits(__double2half(c.value)), c.half) << c.value;
        // The float functions are tried only on values that a float holds exactly. 1 + 2^-11 +
        // 2^-40 would collapse to the tie 1 + 2^-11 as a float and rightly give 0x3c00, not the
        // 0x3c01 listed.
        if (static_cast<double>(static_cast<float>(c.value)) == c.value) {
            EXPECT_EQ(bits(__float2half(static_cast<float>(c.value))), c.half) << c.value;
            EXPECT_EQ(bits(__float2half_rn(static_cast<float>(c.value))), c.half) << c.value;
        }
    }
}

TEST(HalfConversion, SignallingNaNsBecomeQuietNaNsOfTheSameSign)
{
    // All four have the quiet bit clear. In 0x7f800001 the only payload bit is among the 13 that
    // narrowing drops, so plain truncation would yield 0x7c00, an infinity, instead of a NaN.
    for (std::uint32_t f : {0x7f800001u, 0x7fa00000u, 0xff800001u, 0xffbfffffu}) {
        const std::uint16_t h = bits(__float2half(bits_of<float>(f)));
        EXPECT_TRUE(__hisnan(__ushort_as_half(h))) << std::hex << f;
        // The mask keeps the half's sign and quiet bit, and the shift by 16 takes the float's sign
        // from bit 31 to bit 15. For 0xff800001 the expected value is 0x8200; other payload bits
        // are left unchecked.
        EXPECT_EQ(h & 0x8200u, ((f >> 16) & 0x8000u) | 0x0200u) << std::hex << f;
        // Moves the same sign up to bit 63 and adds the smallest payload, giving a signalling
        // double NaN.
        const std::uint64_t d =
            (static_cast<std::uint64_t>(f & 0x80000000u) << 32) | 0x7ff0000000000001ull;
        EXPECT_TRUE(__hisnan(__double2half(bits_of<double>(d)))) << std::hex << d;
    }
}

// Directed rounding of floats against the reference: every float that lies
// between two halves or beyond the range, taken near each half of a sample.
TEST(HalfConversion, DirectedRoundingMatchesTheReference)
{
    using half_reference::Rounding;
    struct Mode {
        Rounding rounding;
        __half (*convert)(float);
    };
    const Mode modes[] = {{Rounding::nearest_even, __float2half_rn},
                          {Rounding::toward_zero, __float2half_rz},
                          {Rounding::down, __float2half_rd},
                          {Rounding::up, __float2half_ru}};
    // These values sit around the overflow threshold and below half the smallest subnormal, where
    // the directed modes differ most: 1e30f becomes infinity when rounded up but 0x7bff toward
    // zero.
    std::vector<float> inputs = {0.0f,  65504.0f, 65519.0f, 65520.0f, 65536.0f,
                                 1e30f, 0x1p-25f, 0x1p-30f, 0x1p-149f};
    // Stops before 0x7c00, so the sample holds only finite non-negative halves; signs are added
    // later.
    for (std::uint32_t h = 0; h < 0x7c00; h += 7) {
        const float value = __half2float(__ushort_as_half(static_cast<std::uint16_t>(h)));
        inputs.push_back(value);
        // One float step to either side of a representable half makes rounding down and rounding
        // up choose different neighbours.
        inputs.push_back(std::nextafter(value, 1e9f));
        inputs.push_back(std::nextafter(value, -1e9f));
        inputs.push_back(value * (1.0f + 0x1p-11f));  // a tie when value's significand is short
    }
    for (const float magnitude : inputs) {
        // Negation makes down and up swap roles in magnitude. It also yields -0.0f, which is why
        // the sign is later read with signbit and not by comparing with zero.
        for (const float value : {magnitude, -magnitude}) {
            const std::uint32_t b = bits_of<std::uint32_t>(value);
            const unsigned exponent_field = (b >> 23) & 0xff;
            // Splits the float into integers with value = significand * 2^exponent. Normal numbers
            // get their implicit leading bit back; a zero exponent field has none and shares the
            // scale of field 1. The 150 is the bias 127 plus 23 fraction bits: 1.0f has field 127,
            // so 0x800000 * 2^-23.
            const std::uint32_t significand = (b & 0x7fffff) | (exponent_field ? 0x800000u : 0u);
            const int exponent = (exponent_field ? static_cast<int>(exponent_field) : 1) - 150;
            for (const Mode& mode : modes) {
                EXPECT_EQ(bits(mode.convert(value)),
                          half_reference::round_to_half(std::signbit(value), significand, 1,
                                                        exponent, mode.rounding))
                    << value << " mode " << static_cast<int>(mode.rounding);
            }
        }
    }
}

TEST(HalfConversion, IntegersRoundOnceAndHalvesConvertSaturating)
{
    // Halves from 2048 to 4096 are 2 apart, so an odd integer here is always a tie. 2049 lies
    // between 0x6800 and 0x6801 and goes to the even pattern.
    EXPECT_EQ(bits(__int2half_rn(2049)), 0x6800);  // 2048: tie to even
    EXPECT_EQ(bits(__int2half_rn(2051)), 0x6802);  // 2052
    EXPECT_EQ(bits(__int2half_rz(2051)), 0x6801);
    EXPECT_EQ(bits(__int2half_ru(2049)), 0x6801);
    EXPECT_EQ(bits(__int2half_rd(-2049)), 0xe801);
    EXPECT_EQ(bits(__int2half_rn(65519)), 0x7bff);
    EXPECT_EQ(bits(__int2half_rn(65520)), 0x7c00);
    // Directed modes that point toward zero stop at the largest finite half on overflow, whereas
    // rounding to nearest gives infinity, as the next line shows for a negative value.
    EXPECT_EQ(bits(__int2half_rz(std::numeric_limits<int>::max())), 0x7bff);
    EXPECT_EQ(bits(__ll2half_rn(-(1ll << 40))), 0xfc00);
    EXPECT_EQ(bits(__ull2half_rd(~0ull)), 0x7bff);
    EXPECT_EQ(bits(__uint2half_rn(3u)), 0x4200);
    EXPECT_EQ(bits(__short2half_rn(-1)), 0xbc00);
    EXPECT_EQ(bits(__ushort2half_rn(1024)), 0x6400);
    EXPECT_EQ(bits(__half(7)), 0x4700);

    struct Case {
        float value;
        int rn, rz, rd, ru;
    };
    // The inputs are all exact as halves, so only the conversion to integer rounds. 2.5 and 3.5
    // separate ties to even from ties away from zero, and the negative rows separate rounding down
    // from truncation.
    const Case cases[] = {{2.5f, 2, 2, 2, 3},
                          {3.5f, 4, 3, 3, 4},
                          {-2.5f, -2, -2, -3, -2},
                          {-0.75f, -1, 0, -1, 0},
                          {65504.0f, 65504, 65504, 65504, 65504}};
    for (const Case& c : cases) {
        const __half h = __float2half(c.value);
        EXPECT_EQ(__half2int_rn(h), c.rn) << c.value;
        EXPECT_EQ(__half2int_rz(h), c.rz) << c.value;
        EXPECT_EQ(__half2int_rd(h), c.rd) << c.value;
        EXPECT_EQ(__half2int_ru(h), c.ru) << c.value;
        EXPECT_EQ(__half2ll_rn(h), c.rn) << c.value;
    }
    const __half inf = __ushort_as_half(0x7c00), nan = __ushort_as_half(0x7e00);
    // Out-of-range values clamp to the limits of the target type and NaN becomes 0. The lines
    // below show the same clamping for 40000 as a short and for -3 as an unsigned short.
    EXPECT_EQ(__half2int_rn(inf), std::numeric_limits<int>::max());
    EXPECT_EQ(__half2int_rn(__hneg(inf)), std::numeric_limits<int>::min());
    EXPECT_EQ(__half2int_rn(nan), 0);
    EXPECT_EQ(__half2short_rn(__float2half(40000.0f)), std::numeric_limits<short>::max());
    EXPECT_EQ(__half2ushort_rn(__float2half(-3.0f)), 0);
    EXPECT_EQ(__half2uint_rz(__float2half(4.75f)), 4u);
    EXPECT_EQ(__half2ull_ru(__float2half(4.25f)), 5ull);
}

TEST(HalfLayout, MatchesHip)
{
    static_assert(sizeof(__half) == 2 && sizeof(__half2) == 4 && alignof(__half2) == 4, "layout");
    const __half2 pair = __floats2half2_rn(1.0f, -2.0f);
    std::uint32_t word;
    std::memcpy(&word, &pair, sizeof(word));
    // On a little-endian host the first member fills the low 16 bits: 1.0 is 0x3c00 and -2.0 is
    // 0xc000.
    EXPECT_EQ(word, 0xc0003c00u);  // x is the low half
    const __half2_raw raw = pair;
    EXPECT_EQ(raw.x, 0x3c00);
    EXPECT_EQ(raw.y, 0xc000);
    const __half_raw one = __half(1.0f);
    EXPECT_EQ(one.x, 0x3c00);
    // The raw struct carries a bit pattern, so 0x1234 must come back untouched and not be
    // converted as the number 4660.
    EXPECT_EQ(bits(__half(__half_raw{0x1234})), 0x1234);
    const float2 wide = __half22float2(pair);
    EXPECT_EQ(wide.x, 1.0f);
    EXPECT_EQ(wide.y, -2.0f);
    EXPECT_EQ(__float22half2_rn(make_float2(3.0f, 0.5f)), __halves2half2(3.0f, 0.5f));
    EXPECT_EQ(__low2float(pair), 1.0f);
    EXPECT_EQ(__high2float(pair), -2.0f);
    EXPECT_EQ(__low2half(pair), __half(1.0f));
    EXPECT_EQ(__high2half(pair), __half(-2.0f));
    const __half2 other = __floats2half2_rn(5.0f, 6.0f);
    // Each result takes its first lane from the first argument and its second lane from the second
    // argument.
    EXPECT_EQ(__lows2half2(pair, other), __floats2half2_rn(1.0f, 5.0f));
    EXPECT_EQ(__highs2half2(pair, other), __floats2half2_rn(-2.0f, 6.0f));
    // The single-value constructors fill both lanes, so these two lines check that one lane is
    // duplicated.
    EXPECT_EQ(__low2half2(pair), __float2half2_rn(1.0f));
    EXPECT_EQ(__high2half2(pair), __half2half2(-2.0f));
    EXPECT_EQ(__lowhigh2highlow(pair), __floats2half2_rn(-2.0f, 1.0f));
}

}  // namespace
