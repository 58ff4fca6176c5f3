// Bias add alone and with GELU or ReLU, in place, against float64 evaluations,
// with rows whose width or count does not fill the last 16-byte group.
#include "inference_kernels.h"
#include "inference_test_support.h"

#include <cmath>
#include <limits>

namespace {

using namespace inference_test;

// Runs the three bias-plus-activation launchers on device buffers and checks the downloaded
// results against values computed on the host. The main sweep goes through check_bias, which fills
// a buffer, launches over it, rebuilds every expected element from the host copies and gives each
// its own tolerance. Since the kernels overwrite their input, the host copy has to outlive the
// launch. The remaining tests pin exact results at NaN, zero and large magnitudes, the block
// counts launched for given shapes, and that empty shapes leave the buffer alone.
enum class Activation { gelu, add, relu };

const char* name_of(Activation a)
{
    return a == Activation::gelu ? "gelu" : a == Activation::add ? "add" : "relu";
}

double gelu_reference(double x)
{
    // The tanh form of GELU, in double. For x = 1 the tanh argument is about 0.834, its tanh about
    // 0.682, and the result about 0.841.
    return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}

// The input pointer is also the output, so the caller's device values are gone afterwards.
template <typename T>
void launch(Activation a, T* input, const T* bias, int width, int rows)
{
    switch (a) {
        case Activation::gelu:
            inference::launch_bias_gelu<T>(input, bias, width, rows, nullptr);
            break;
        case Activation::add:
            inference::launch_bias_add<T>(input, bias, width, rows, nullptr);
            break;
        case Activation::relu:
            inference::launch_bias_relu<T>(input, bias, width, rows, nullptr);
            break;
    }
}

// width is also the length of the bias vector, which repeats for every row.
struct BiasCase {
    int width, rows;
};

template <typename T>
void check_bias(Activation a, const BiasCase& c)
{
    const size_t count = static_cast<size_t>(c.width) * c.rows;
    std::vector<T> x = random_values<T>(count, -6.0f, 6.0f, 71);
    const float special[] = {0.0f, 30.0f, -30.0f};
    // Overwrites the first values so that, after a bias between -1 and 1, the sums land near 0, 30
    // and -30, where the activations change or saturate.
    for (size_t i = 0; i < 3 && i < count; ++i) x[i] = to_type<T>(special[i]);
    const std::vector<T> bias = random_values<T>(c.width, -1.0f, 1.0f, 72);
    GuardedBuffer<T> buf(x);
    const DeviceBuffer<T> bias_buf(bias);
    launch(a, buf.get(), bias_buf.get(), c.width, c.rows);

    std::vector<double> ref(count), allowed(count);
    for (size_t e = 0; e < count; ++e) {
        // The modulo restarts the bias at each row: with width 6, element 7 takes bias[1]. Both
        // operands are read back from T, so rounding of the inputs does not count as kernel error.
        const double s = as_double(x[e]) + as_double(bias[e % c.width]);
        switch (a) {
            case Activation::gelu:
                ref[e] = gelu_reference(s);
                // The second term follows the size of the tanh argument, not of the result. For
                // negative sums 1 + tanh nearly cancels, so the result is far smaller than the
                // quantities that were rounded, and a bound relative to it alone would be too
                // tight. It stays in float units for both types.
                allowed[e] = allowed_error<T>(ref[e], 2, 0) +
                             allowed_error<float>(std::fabs(s) * (1 + 0.05 * s * s), 0, 8);
                break;
            case Activation::add:
                ref[e] = s;
                allowed[e] = allowed_error<T>(s, 1, 0);  // one correctly rounded add
                break;
            case Activation::relu:
                ref[e] = s > 0 ? s : 0.0;
                allowed[e] = allowed_error<T>(ref[e], 2, 0);
                break;
        }
    }
    const std::string what = std::string(name_of(a)) + " width " + std::to_string(c.width) +
                             " rows " + std::to_string(c.rows);
    expect_within(buf.download(), ref, allowed, what);
    // 18 values (width 6, 3 rows) fill four and a half float groups, so writing the last group
    // whole would spill two floats past the end.
    buf.expect_guard_intact(what);
}

// Bias of one float group over rows; one block and several; a width that is
// whole float groups but not whole half groups; a total that ends inside a
// group.
const BiasCase kBiasCases[] = {{8, 3}, {4096, 2}, {1000, 9}, {12, 5}, {6, 3}, {8192, 1}};

TEST(BiasActivation, AddsBiasAndAppliesActivationInPlace)
{
    for (Activation a : {Activation::gelu, Activation::add, Activation::relu}) {
        for (const BiasCase& c : kBiasCases) {
            check_bias<float>(a, c);
            check_bias<__half>(a, c);
        }
    }
}

TEST(BiasActivation, ReluOfNanIsZeroAndGeluOfLargeNegativeIsNegativeZero)
{
    std::vector<float> x = {std::numeric_limits<float>::quiet_NaN(), -40.0f, 2.0f, 1.0f};
    const std::vector<float> bias = {0.0f, 0.0f, 0.0f, 0.0f};
    // Each launch works in place, so the two activations need separate copies of x.
    DeviceBuffer<float> relu(x), gelu(x), b(bias);
    inference::launch_bias_relu<float>(relu.get(), b.get(), 4, 1, nullptr);
    inference::launch_bias_gelu<float>(gelu.get(), b.get(), 4, 1, nullptr);
    const std::vector<float> r = relu.download(), g = gelu.download();
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_EQ(r[1], 0.0f);
    EXPECT_EQ(r[2], 2.0f);
    EXPECT_EQ(g[1], 0.0f);
    // Negative zero compares equal to 0.0f, so only the sign bit tells the two apart.
    EXPECT_TRUE(std::signbit(g[1]));
}

// GELU's limits: 0 at 0, the identity far above 0, a zero far below (negative
// zero, from -x/2 times 1 - 1).
template <typename T>
void check_gelu_limits()
{
    // At 12 the tanh argument is already about 71, so tanh rounds to 1 and 12 / 2 * 2 gives back
    // exactly 12.
    const std::vector<T> x = {to_type<T>(0.0f), to_type<T>(30.0f), to_type<T>(-30.0f),
                              to_type<T>(12.0f)};
    DeviceBuffer<T> buf(x), bias(std::vector<T>(4, to_type<T>(0.0f)));
    inference::launch_bias_gelu<T>(buf.get(), bias.get(), 4, 1, nullptr);
    const std::vector<T> got = buf.download();
    EXPECT_EQ(as_double(got[0]), 0.0) << type_name<T>();
    EXPECT_EQ(as_double(got[1]), 30.0) << type_name<T>();
    EXPECT_EQ(as_double(got[2]), 0.0) << type_name<T>();
    EXPECT_TRUE(std::signbit(as_double(got[2]))) << type_name<T>();
    EXPECT_EQ(as_double(got[3]), 12.0) << type_name<T>();
}

TEST(BiasActivation, GeluIsZeroAtZeroAndTheIdentityOrZeroFarFromIt)
{
    check_gelu_limits<float>();
    check_gelu_limits<__half>();
}

TEST(BiasActivation, LaunchesOneGroupPerThread)
{
    struct Shape {
        int width, rows;
        unsigned float_blocks, half_blocks;
    };
    // A block covers 1024 groups, that is 4096 floats or 8192 halves, rounded up. For {4100, 3}
    // the 12300 values need 4 float blocks and 2 half blocks.
    const Shape shapes[] = {{4096, 1, 1, 1}, {4096, 2, 2, 1}, {8192, 1, 2, 1}, {4100, 3, 4, 2}};
    for (const Shape& s : shapes) {
        DeviceBuffer<float> f(static_cast<size_t>(s.width) * s.rows);
        DeviceBuffer<__half> h(f.size());
        const auto log = launches_of([&] {
            // The buffer doubles as its own bias because only the launch shape is checked, not the
            // values.
            inference::launch_bias_gelu<float>(f.get(), f.get(), s.width, s.rows, nullptr);
            inference::launch_bias_add<__half>(h.get(), h.get(), s.width, s.rows, nullptr);
            inference::launch_bias_relu<float>(f.get(), f.get(), s.width, s.rows, nullptr);
        });
        ASSERT_EQ(log.size(), 3u);
        expect_launch(log[0], "fused_bias_gelu<T>", dim3(s.float_blocks), dim3(1024));
        expect_launch(log[1], "fused_bias_add<T>", dim3(s.half_blocks), dim3(1024));
        expect_launch(log[2], "fused_bias_relu<T>", dim3(s.float_blocks), dim3(1024));
    }
}

TEST(BiasActivation, EmptyInputRunsNothing)
{
    const std::vector<float> x = {1.0f, 2.0f, 3.0f, 4.0f};
    DeviceBuffer<float> buf(x);
    inference::launch_bias_gelu<float>(buf.get(), buf.get(), 4, 0, nullptr);
    // The product of -4 and -1 is a positive 4, so testing the element count alone would not
    // recognise this shape as empty.
    inference::launch_bias_add<float>(buf.get(), buf.get(), -4, -1, nullptr);
    clear_pending_error();
    // With the buffer as its own bias, an add that did run would show, turning 1 into 2.
    expect_bits_equal(buf.download(), x, "empty");
}

}  // namespace
