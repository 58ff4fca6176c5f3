// Dropout against masks recomputed from the Philox4x32-10 generator: thread t
// of a launch draws from subsequence t, starting at the context's offset, one
// draw of four uniforms per group of four elements in grid-stride order; an
// element is kept when its uniform is above the ratio, and kept elements are
// scaled by 1 / (1 - ratio).
#include "custom_hip_layers.h"
#include "kernel_test_support.h"
#include "stochastic_build.h"
#include "test_random_context.h"

#include <hiprand/hiprand_kernel.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using namespace kernel_test;

constexpr bool kPackedHalf = kStochasticBuild;

constexpr uint64_t kSeed = 0x9e3779b97f4a7c15ull;
// Not a multiple of 4, so that every thread starts inside a counter block.
constexpr uint64_t kOffset = 6;

struct Launch {
    int grid, block;
    int threads() const { return grid * block; }
};

int blocks_for_groups(int groups) { return std::max(1, std::min(262144, (groups + 511) / 512)); }

// Rows longer than 512 use twice the blocks of half the threads.
Launch plain_launch(int total, int dim)
{
    const int blocks = blocks_for_groups(total / 4);
    return dim > 512 ? Launch{2 * blocks, 256} : Launch{blocks, 512};
}

Launch bias_launch(int total) { return {blocks_for_groups(total / 4), 512}; }

uint64_t offset_increment(int total, const Launch& l)
{
    return static_cast<uint32_t>(total) / static_cast<uint32_t>(l.grid) /
           static_cast<uint32_t>(l.block);
}

float dropout_scale(float ratio)
{
    return static_cast<float>(1.0 / (1.0 - static_cast<double>(ratio)));
}

// The mask that a launch of shape l gives for `elements` elements. A partial
// last group (elements not a multiple of 4) takes one further draw of the
// thread whose turn that group would be in the grid-stride order.
std::vector<uint8_t> reference_mask(int elements, const Launch& l, uint64_t seed, uint64_t offset,
                                    float ratio)
{
    std::vector<uint8_t> mask(elements, 0xee);
    const int64_t threads = l.threads();
    const int64_t groups = elements / 4;
    for (int64_t t = 0; t < threads; ++t) {
        hiprandStatePhilox4_32_10_t state;
        hiprand_init(seed, t, offset, &state);
        const auto decide = [&](int64_t first, int count) {
            const float4 u = hiprand_uniform4(&state);
            const float draws[4] = {u.x, u.y, u.z, u.w};
            for (int k = 0; k < count; ++k) mask[first + k] = draws[k] > ratio ? 1 : 0;
        };
        for (int64_t j = t; j < groups; j += threads) decide(4 * j, 4);
        if (elements % 4 != 0 && t == groups % threads) decide(4 * groups, elements % 4);
    }
    return mask;
}

// Roundings to T of a result the kernel forms as (x * scale) * mask: one in
// float arithmetic; packed half rounds the scale and the product.
template <typename T>
int scaled_roundings(bool packed)
{
    return std::is_same<T, __half>::value && packed ? 3 : 2;
}

// x * scale * mask with the roundings the result is defined by: in float and
// rounded once to T; packed half rounds the scale to half and the product of
// two halves (exact in float) to half, and the mask then keeps or zeroes it.
template <typename T>
T scaled_as_defined(T x, float scale, uint8_t mask, bool packed)
{
    if constexpr (std::is_same<T, __half>::value) {
        if (packed) {
            const float product = __half2float(x) * __half2float(__float2half(scale));
            return __float2half(__half2float(__float2half(product)) * mask);
        }
        return __float2half((__half2float(x) * scale) * mask);
    } else {
        return (x * scale) * mask;
    }
}

// Reference of x * scale * mask, element by element: near the float64 value,
// and bit for bit as defined.
template <typename T>
void expect_scaled_by_mask(const std::vector<T>& got, const std::vector<T>& x,
                           const std::vector<uint8_t>& mask, float ratio, bool packed,
                           const std::string& what)
{
    std::vector<double> ref(x.size()), allowed(x.size());
    std::vector<T> exact(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        ref[i] = as_double(x[i]) * dropout_scale(ratio) * mask[i];
        allowed[i] = tolerance<T>(ref[i], 0.0, 1, scaled_roundings<T>(packed));
        exact[i] = scaled_as_defined(x[i], dropout_scale(ratio), mask[i], packed);
    }
    expect_within(got, ref, allowed, what);
    expect_bits_equal(got, exact, what);
}

struct PlainCase {
    int total, dim;
    float ratio;
    std::string describe() const
    {
        return "total " + std::to_string(total) + " dim " + std::to_string(dim) + " ratio " +
               std::to_string(ratio);
    }
};

// Long and short rows, partial last groups of 1 to 3 elements, fewer elements
// than one group, and enough groups for several hundred blocks. For ratio
// 0.15 the scale rounded from double differs from 1.0f / (1.0f - 0.15f).
const PlainCase kPlainCases[] = {{4096, 512, 0.1f},   {4096, 513, 0.3f}, {4099, 64, 0.5f},
                                 {4097, 1024, 0.25f}, {10, 10, 0.5f},    {3, 3, 0.5f},
                                 {150002, 128, 0.1f}, {4098, 600, 0.15f}};

template <typename T>
void check_plain_dropout(const PlainCase& c)
{
    const std::string what = c.describe();
    const Launch shape = plain_launch(c.total, c.dim);
    const uint64_t inc = offset_increment(c.total, shape);
    const std::vector<T> vals = random_values<T>(c.total, -3.0f, 3.0f, 51);
    DeviceBuffer<T> in(vals), out(c.total), again(c.total);
    DeviceBuffer<uint8_t> mask(c.total);

    set_test_random_state(kSeed, kOffset);
    launch_dropout<T>(out.get(), in.get(), mask.get(), c.total, c.dim, c.ratio, nullptr, false);
    EXPECT_EQ(test_random_offset(), kOffset + inc) << what;
    const std::vector<uint8_t> first_mask = mask.download();
    EXPECT_EQ(first_mask, reference_mask(c.total, shape, kSeed, kOffset, c.ratio))
        << "mask " << what;
    const std::vector<T> first_out = out.download();
    expect_scaled_by_mask(first_out, vals, first_mask, c.ratio, kPackedHalf, "dropout " + what);
    record_same_in_every_build("dropout mask " + what, first_mask);
    if (std::is_same<T, float>::value) record_same_in_every_build("dropout " + what, first_out);

    // Re-applying the mask gives the forward output (a dropped element may be
    // +0 where the forward kernel gave -0) and still advances the offset.
    launch_dropout<T>(again.get(), in.get(), mask.get(), c.total, c.dim, c.ratio, nullptr, true);
    EXPECT_EQ(test_random_offset(), kOffset + 2 * inc) << what;
    expect_within(again.download(), as_doubles(first_out), std::vector<double>(c.total, 0.0),
                  "dropout bwd " + what);
    EXPECT_EQ(mask.download(), first_mask) << "bwd leaves the mask " << what;

    // The next forward call continues from the advanced offset.
    launch_dropout<T>(out.get(), in.get(), mask.get(), c.total, c.dim, c.ratio, nullptr, false);
    const std::vector<uint8_t> next_mask = mask.download();
    EXPECT_EQ(next_mask, reference_mask(c.total, shape, kSeed, kOffset + 2 * inc, c.ratio))
        << "next mask " << what;
    if (c.total >= 64 && inc > 0) {
        EXPECT_NE(next_mask, first_mask) << what;
    }
}

TEST(Dropout, MasksFollowTheGeneratorAndOutputsAreScaled)
{
    for (const PlainCase& c : kPlainCases) {
        check_plain_dropout<float>(c);
        check_plain_dropout<__half>(c);
    }
}

template <typename T>
void check_ratio_zero_keeps_everything(int total)
{
    const std::vector<T> vals = random_values<T>(total, -3.0f, 3.0f, 52);
    DeviceBuffer<T> in(vals), out(total);
    DeviceBuffer<uint8_t> mask(total);
    set_test_random_state(kSeed, kOffset);
    launch_dropout<T>(out.get(), in.get(), mask.get(), total, 64, 0.0f, nullptr, false);
    EXPECT_EQ(mask.download(), std::vector<uint8_t>(total, 1)) << total;
    expect_bits_equal(out.download(), vals, "ratio 0, total " + std::to_string(total));
}

// Thread 0 of a small launch decides elements 0 to 3 with its first draw; a
// ratio equal to one of those uniforms drops that element, since only
// uniforms strictly above the ratio keep theirs.
template <typename T>
void check_uniform_equal_to_ratio_drops(int k)
{
    hiprandStatePhilox4_32_10_t state;
    hiprand_init(kSeed, 0, kOffset, &state);
    const float4 u = hiprand_uniform4(&state);
    const float draws[4] = {u.x, u.y, u.z, u.w};
    const float ratio = draws[k];
    const int total = 8;
    const std::vector<T> vals = random_values<T>(total, 0.5f, 3.0f, 58);
    DeviceBuffer<T> in(vals), out(total);
    DeviceBuffer<uint8_t> mask(total);
    set_test_random_state(kSeed, kOffset);
    launch_dropout<T>(out.get(), in.get(), mask.get(), total, 8, ratio, nullptr, false);
    const std::vector<uint8_t> m = mask.download();
    EXPECT_EQ(m, reference_mask(total, plain_launch(total, 8), kSeed, kOffset, ratio)) << k;
    EXPECT_EQ(m[k], 0) << k;
    EXPECT_EQ(as_double(out.download()[k]), 0.0) << k;
}

TEST(Dropout, AUniformEqualToTheRatioDropsItsElement)
{
    for (int k = 0; k < 4; ++k) {
        check_uniform_equal_to_ratio_drops<float>(k);
        check_uniform_equal_to_ratio_drops<__half>(k);
    }
}

// The float mask re-application selects: a dropped element is +0 whatever
// its value (infinite and NaN ones too), and any nonzero mask byte keeps the
// element scaled once.
TEST(Dropout, FloatMaskReapplicationGivesPositiveZeroForDroppedElements)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float ratio = 0.25f;
    const float scale = dropout_scale(ratio);
    const std::vector<float> vals = {inf, -inf, nan, -2.5f, 1.5f, -0.0f, 3.0f, -inf, -1.0f};
    const std::vector<uint8_t> m = {0, 0, 0, 0, 1, 0, 2, 1, 0};
    const std::vector<float> expected = {0.0f, 0.0f,         0.0f, 0.0f, 1.5f * scale,
                                         0.0f, 3.0f * scale, -inf, 0.0f};
    DeviceBuffer<float> in(vals), out(vals.size());
    DeviceBuffer<uint8_t> mask(m);
    launch_dropout<float>(out.get(), in.get(), mask.get(), static_cast<int>(vals.size()), 64, ratio,
                          nullptr, true);
    expect_bits_equal(out.download(), expected, "dropout bwd of dropped elements");
}

TEST(Dropout, RatioZeroKeepsEveryElementUnchanged)
{
    for (const int total : {4096, 4099, 3}) {
        check_ratio_zero_keeps_everything<float>(total);
        check_ratio_zero_keeps_everything<__half>(total);
    }
}

struct BiasCase {
    int rows, dim;
    float ratio;
    int total() const { return rows * dim; }
    std::string describe() const
    {
        return "rows " + std::to_string(rows) + " dim " + std::to_string(dim) + " ratio " +
               std::to_string(ratio);
    }
};

float as_float(float x) { return x; }
float as_float(__half x) { return __half2float(x); }

// dropout(x + b) + r with the roundings it is defined by: (x + b) * scale in
// float; float adds m times that and r in one fused step, __half rounds the
// dropped value to half and adds r in half precision (one rounding of the
// exact sum, which float64 holds).
template <typename T>
T bias_residual_as_defined(T x, T b, T r, float scale, uint8_t m)
{
    const float sum_scaled = (as_float(x) + as_float(b)) * scale;
    if constexpr (std::is_same<T, __half>::value) {
        const double dropped = __half2float(__float2half(sum_scaled * m));
        return __double2half(dropped + static_cast<double>(__half2float(r)));
    } else {
        return std::fma(sum_scaled, static_cast<float>(m), r);
    }
}

// dropout(x + b) in float, rounded once to T.
template <typename T>
T bias_as_defined(T x, T b, float scale, uint8_t m)
{
    return to_type<T>(((as_float(x) + as_float(b)) * scale) * m);
}

const BiasCase kBiasCases[] = {
    {4, 8, 0.5f}, {64, 1024, 0.2f}, {3, 516, 0.1f}, {1, 4, 0.9f}, {700, 768, 0.1f}};

template <typename T>
void check_bias_dropout(const BiasCase& c)
{
    const std::string what = c.describe();
    const int n = c.total();
    const Launch shape = bias_launch(n);
    const uint64_t inc = offset_increment(n, shape);
    const float scale = dropout_scale(c.ratio);
    const std::vector<T> x = random_values<T>(n, -3.0f, 3.0f, 53);
    const std::vector<T> residual = random_values<T>(n, -3.0f, 3.0f, 54);
    const std::vector<T> bias = random_values<T>(c.dim, -1.0f, 1.0f, 55);
    DeviceBuffer<T> in(x), res(residual), b(bias), out(n);
    DeviceBuffer<uint8_t> mask(n);
    std::vector<double> ref(n), allowed(n);
    std::vector<T> exact(n);

    // Bias and residual: out = dropout(input + bias) + residual.
    set_test_random_state(kSeed, kOffset);
    launch_dropout<T>(out.get(), in.get(), res.get(), b.get(), mask.get(), c.rows, c.dim, c.ratio,
                      nullptr);
    EXPECT_EQ(test_random_offset(), kOffset + inc) << what;
    std::vector<uint8_t> m = mask.download();
    EXPECT_EQ(m, reference_mask(n, shape, kSeed, kOffset, c.ratio)) << "mask " << what;
    for (int i = 0; i < n; ++i) {
        const double dropped = (as_double(x[i]) + as_double(bias[i % c.dim])) * scale * m[i];
        ref[i] = dropped + as_double(residual[i]);
        // The dropped value is rounded to T before the residual is added.
        allowed[i] =
            tolerance<T>(ref[i], dropped, 2) + 2.0 * unit_roundoff<T>() * std::fabs(dropped);
        exact[i] = bias_residual_as_defined(x[i], bias[i % c.dim], residual[i], scale, m[i]);
    }
    std::vector<T> got = out.download();
    expect_within(got, ref, allowed, "dropout with bias and residual " + what);
    expect_bits_equal(got, exact, "dropout with bias and residual " + what);
    record_same_in_every_build("dropout bias residual " + what, got);

    // Bias only, in place: out = dropout(out + bias).
    out.upload(x);
    launch_dropout<T>(out.get(), b.get(), mask.get(), c.rows, c.dim, c.ratio, nullptr);
    EXPECT_EQ(test_random_offset(), kOffset + 2 * inc) << what;
    m = mask.download();
    EXPECT_EQ(m, reference_mask(n, shape, kSeed, kOffset + inc, c.ratio))
        << "bias-only mask " << what;
    for (int i = 0; i < n; ++i) {
        const double sum = as_double(x[i]) + as_double(bias[i % c.dim]);
        ref[i] = sum * scale * m[i];
        allowed[i] = tolerance<T>(ref[i], sum * scale, 2);
        exact[i] = bias_as_defined(x[i], bias[i % c.dim], scale, m[i]);
    }
    got = out.download();
    expect_within(got, ref, allowed, "dropout with bias " + what);
    expect_bits_equal(got, exact, "dropout with bias " + what);
    record_same_in_every_build("dropout bias " + what, got);
}

TEST(Dropout, BiasFormsAddTheBiasOfTheElementsColumn)
{
    for (const BiasCase& c : kBiasCases) {
        check_bias_dropout<float>(c);
        check_bias_dropout<__half>(c);
    }
}

// Rows shorter than one group of four hold no bias group: both bias forms
// leave the output and the mask as they were.
template <typename T>
void check_rows_shorter_than_a_group(int dim)
{
    const int rows = 8, n = rows * dim;
    const std::vector<T> before = random_values<T>(n, -3.0f, 3.0f, 59);
    const std::vector<uint8_t> mask_before(n, 0xee);
    DeviceBuffer<T> in(before), res(before), b(before), out(before);
    DeviceBuffer<uint8_t> mask(mask_before);
    set_test_random_state(kSeed, kOffset);
    launch_dropout<T>(out.get(), in.get(), res.get(), b.get(), mask.get(), rows, dim, 0.5f,
                      nullptr);
    launch_dropout<T>(out.get(), b.get(), mask.get(), rows, dim, 0.5f, nullptr);
    const std::string what = "dim " + std::to_string(dim);
    expect_bits_equal(out.download(), before, what);
    EXPECT_EQ(mask.download(), mask_before) << what;
}

TEST(Dropout, BiasFormsWithRowsShorterThanAGroupWriteNothing)
{
    for (const int dim : {1, 2, 3}) {
        check_rows_shorter_than_a_group<float>(dim);
        check_rows_shorter_than_a_group<__half>(dim);
    }
}

enum class MaskKind { zeros, ones, random };

std::vector<uint8_t> gradient_mask(MaskKind kind, int total)
{
    if (kind != MaskKind::random)
        return std::vector<uint8_t>(total, kind == MaskKind::ones ? 1 : 0);
    std::vector<uint8_t> mask(total);
    std::mt19937 gen(56);
    for (auto& m : mask) m = gen() & 1;
    return mask;
}

template <typename T>
void check_dropout_grad(int total, MaskKind kind, float ratio)
{
    const std::string what = "total " + std::to_string(total) + " mask kind " +
                             std::to_string(static_cast<int>(kind)) + " ratio " +
                             std::to_string(ratio);
    const std::vector<T> vals = random_values<T>(total, -3.0f, 3.0f, 57);
    const std::vector<uint8_t> m = gradient_mask(kind, total);
    DeviceBuffer<T> in_place(vals), in(vals), out(total);
    DeviceBuffer<uint8_t> mask(m);
    set_test_random_state(kSeed, kOffset);

    launch_dropout_grad<T>(in_place.get(), mask.get(), total, ratio, nullptr);
    launch_dropout_grad<T>(out.get(), in.get(), mask.get(), total, ratio, nullptr);
    EXPECT_EQ(test_random_offset(), kOffset) << "gradients draw nothing, " << what;
    expect_scaled_by_mask(in_place.download(), vals, m, ratio, kPackedHalf,
                          "in-place dropout grad " + what);
    const std::vector<T> got = out.download();
    expect_scaled_by_mask(got, vals, m, ratio, false, "dropout grad " + what);
    record_same_in_every_build("dropout grad " + what, got);
    if (kind == MaskKind::zeros) {
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](T v) { return as_double(v) == 0.0; }))
            << what;
    }
}

// The scale is 1 / (1 - ratio) rounded from double; for 0.15 that differs
// from the float quotient.
TEST(DropoutGrad, ScalesKeptGradientsAndZeroesDroppedOnes)
{
    for (const int total : {4096, 4099, 10, 3}) {
        for (const MaskKind kind : {MaskKind::zeros, MaskKind::ones, MaskKind::random}) {
            for (const float ratio : {0.3f, 0.15f}) {
                check_dropout_grad<float>(total, kind, ratio);
                check_dropout_grad<__half>(total, kind, ratio);
            }
        }
    }
}

TEST(Dropout, LaunchShapes)
{
    DeviceBuffer<float> a(65536), b(65536), c(65536), d(1024);
    DeviceBuffer<uint8_t> mask(65536);
    set_test_random_state(kSeed, 0);
    const auto log = launches_of([&] {
        launch_dropout<float>(a.get(), b.get(), mask.get(), 4096, 512, 0.1f, nullptr, false);
        launch_dropout<float>(a.get(), b.get(), mask.get(), 4096, 513, 0.1f, nullptr, true);
        launch_dropout<float>(a.get(), d.get(), mask.get(), 64, 1024, 0.1f, nullptr);
        launch_dropout<float>(a.get(), b.get(), c.get(), d.get(), mask.get(), 64, 1024, 0.1f,
                              nullptr);
        launch_dropout_grad<float>(a.get(), mask.get(), 4099, 0.1f, nullptr);
    });
    ASSERT_EQ(log.size(), 5u);
    // 4096 elements: 2 blocks of 512, or 4 of 256 for rows above 512; each
    // call advances the offset by 4.
    EXPECT_NE(log[0].kernel.find("dropout_kernel<T>"), std::string::npos) << log[0].kernel;
    expect_launch(log[0], log[0].kernel, dim3(2), dim3(512));
    expect_launch(log[1], "dropout_kernel_bwd<T>", dim3(4), dim3(256));
    // 65536 elements with a bias: 16384 groups in 32 blocks of 512, again 4
    // outputs per thread.
    EXPECT_EQ(test_random_offset(), 16u);
    expect_launch(log[2], log[2].kernel, dim3(32), dim3(512));
    expect_launch(log[3], log[3].kernel, dim3(32), dim3(512));
    EXPECT_NE(log[3].kernel.find("dropout_kernel<T>"), std::string::npos) << log[3].kernel;
    EXPECT_NE(log[4].kernel.find("dropout_grad_kernel<T>"), std::string::npos) << log[4].kernel;
    expect_launch(log[4], log[4].kernel, dim3(2), dim3(512));
}

}  // namespace
