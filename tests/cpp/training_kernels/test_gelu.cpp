// GELU, bias with GELU and the GELU gradient against float64 evaluations of
// the tanh form and its exact derivative.
#include "custom_hip_layers.h"
#include "kernel_test_support.h"

#include <cmath>

namespace {

using namespace kernel_test;

// Float64 value of 0.5 * x * (1 + tanh(c * (x + 0.044715 * x^3))) with c = sqrt(2 / pi). Far from
// 0 the tanh rounds to exactly 1 or -1: x = 30 gives 0.5 * 30 * 2 = 30, and x = -30 gives a zero.
double gelu_reference(double x)
{
    const double c = std::sqrt(2.0 / M_PI);
    return 0.5 * x * (1.0 + std::tanh(c * (x + 0.044715 * x * x * x)));
}

// Product rule on gelu_reference: the first term differentiates 0.5 * x, the second the tanh,
// whose derivative 1 - t * t is multiplied by that of its argument. The constants of both
// functions must stay in step. At x = 0 the result is 0.5; at x = 30, t is 1, the second term
// vanishes and 1 remains.
double gelu_gradient_reference(double x)
{
    const double c = std::sqrt(2.0 / M_PI);
    const double t = std::tanh(c * (x + 0.044715 * x * x * x));
    return 0.5 * (1.0 + t) + 0.5 * x * (1.0 - t * t) * c * (1.0 + 3.0 * 0.044715 * x * x);
}

// Size of the terms whose roundoff the result inherits: the cancellation in
// 1 + tanh for negative x, and the cubic term.
double gelu_magnitude(double x) { return std::fabs(x) * (1.0 + 0.045 * x * x); }

struct GeluCase {
    int n;
    int rows;
};

// The row lengths straddle 1024: 1024 values are 256 groups of four, 1028 are one group more.
const GeluCase kGeluCases[] = {{4, 3}, {8, 2}, {1024, 2}, {1028, 3}, {4096, 1}};

// Inputs over the curved part of GELU plus the fixed points 0 and values
// where tanh saturates.
template <typename T>
std::vector<T> gelu_inputs(size_t count, uint32_t seed)
{
    std::vector<T> x = random_values<T>(count, -5.0f, 5.0f, seed);
    const float special[] = {0.0f, 12.0f, -12.0f, 30.0f};
    // The special values replace the start of the first row; with n = 4 they fill it. The check
    // against x.size() keeps a shorter input from being overrun.
    for (size_t i = 0; i < 4 && i < x.size(); ++i) x[i] = to_type<T>(special[i]);
    return x;
}

// Runs the three launchers on one input and checks each against the float64 references. The output
// is downloaded before the next launch reuses it, and the references are built from the host
// copies, so d_gelu may overwrite d_buffer in place.
template <typename T>
void check_gelu(const GeluCase& c)
{
    const std::string what = "n " + std::to_string(c.n) + " rows " + std::to_string(c.rows);
    const size_t count = static_cast<size_t>(c.n) * c.rows;
    const std::vector<T> x = gelu_inputs<T>(count, 11);
    const std::vector<T> bias = random_values<T>(c.n, -1.0f, 1.0f, 12);
    const std::vector<T> d_out = random_values<T>(count, -2.0f, 2.0f, 13);
    DeviceBuffer<T> input(x), bias_buffer(bias), output(count), d_buffer(d_out);

    launch_gelu<T>(input.get(), output.get(), c.n, c.rows, nullptr);
    std::vector<double> ref(count), magnitude(count);
    for (size_t i = 0; i < count; ++i) {
        ref[i] = gelu_reference(as_double(x[i]));
        magnitude[i] = gelu_magnitude(as_double(x[i]));
    }
    expect_near_all(output.download(), ref, magnitude, 4, "gelu " + what);

    launch_bias_gelu<T>(input.get(), bias_buffer.get(), output.get(), c.n, c.rows, nullptr);
    for (size_t i = 0; i < count; ++i) {
        // Rows lie one after another and share one bias per column: with n = 8, element 13 is
        // column 5 of row 1 and takes bias[5].
        const double v = as_double(x[i]) + as_double(bias[i % c.n]);
        ref[i] = gelu_reference(v);
        magnitude[i] = gelu_magnitude(v);
    }
    expect_near_all(output.download(), ref, magnitude, 4, "bias_gelu " + what);

    launch_d_gelu<T>(d_buffer.get(), input.get(), bias_buffer.get(), c.n, c.rows, nullptr);
    for (size_t i = 0; i < count; ++i) {
        const double v = as_double(x[i]) + as_double(bias[i % c.n]);
        ref[i] = as_double(d_out[i]) * gelu_gradient_reference(v);
        // The derivative is 0.5 at v = 0, where gelu_magnitude is 0, so the added 1 keeps the
        // magnitude from vanishing there. The incoming gradient scales the value and its roundoff
        // alike.
        magnitude[i] = std::fabs(as_double(d_out[i])) * (1.0 + gelu_magnitude(v));
    }
    expect_near_all(d_buffer.download(), ref, magnitude, 8, "d_gelu " + what);
}

TEST(Gelu, MatchesTanhFormAndItsDerivative)
{
    for (const GeluCase& c : kGeluCases) {
        check_gelu<float>(c);
        check_gelu<__half>(c);
    }
}

TEST(Gelu, FixedPointsAndSaturation)
{
    const std::vector<float> x = {0.0f, 0.0f, 30.0f, -30.0f};
    const std::vector<float> zero_bias(4, 0.0f);
    // Incoming gradients of 1 make the downloaded result the derivative itself.
    DeviceBuffer<float> input(x), bias(zero_bias), output(4), d_out(std::vector<float>(4, 1.0f));
    launch_gelu<float>(input.get(), output.get(), 4, 1, nullptr);
    launch_d_gelu<float>(d_out.get(), input.get(), bias.get(), 4, 1, nullptr);
    // Vector equality compares the floats with ==, so a result of -0 for the input -30 also
    // matches the expected 0.
    EXPECT_EQ(output.download(), (std::vector<float>{0.0f, 0.0f, 30.0f, 0.0f}));
    EXPECT_EQ(d_out.download(), (std::vector<float>{0.5f, 0.5f, 1.0f, 0.0f}));
}

TEST(Gelu, LaunchShapeCoversARowPerBlock)
{
    struct Shape {
        int n, rows;
        unsigned threads;
    };
    // The expected threads are the groups of four in a row, rounded up, divided by the smallest
    // whole number that brings them to 256 or fewer, rounded up again: 1025 values make 257
    // groups, hence 129 threads, and 3072 make 768 groups, hence 256.
    const Shape shapes[] = {{4096, 2, 256}, {3072, 1, 256}, {1024, 3, 256}, {1025, 1, 129},
                            {1028, 2, 129}, {8, 5, 2},      {4, 1, 1}};
    for (const Shape& s : shapes) {
        // The input is declared first because the output takes its size from it. No values are
        // loaded, since only the launch log is checked.
        DeviceBuffer<float> input(static_cast<size_t>(s.n) * s.rows), bias(s.n),
            output(input.size());
        const auto log = launches_of([&] {
            launch_gelu<float>(input.get(), output.get(), s.n, s.rows, nullptr);
            launch_bias_gelu<float>(input.get(), bias.get(), output.get(), s.n, s.rows, nullptr);
            launch_d_gelu<float>(output.get(), input.get(), bias.get(), s.n, s.rows, nullptr);
        });
        ASSERT_EQ(log.size(), 3u) << "n " << s.n;
        expect_launch(log[0], "gelu_kernel<T>", dim3(s.rows), dim3(s.threads));
        expect_launch(log[1], "fused_bias_gelu<T>", dim3(s.rows), dim3(s.threads));
        expect_launch(log[2], "d_gelu_func<T>", dim3(s.rows), dim3(s.threads));
    }
}

// No rows, or rows without values: nothing is computed and nothing changes.
TEST(Gelu, NoRowsOrEmptyRowsRunNothing)
{
    struct Shape {
        int n, rows;
    };
    for (const Shape& s : {Shape{8, 0}, Shape{0, 3}}) {
        // A nonzero fill, so that a kernel storing zeros would show up as a change.
        const std::vector<float> before(8, 7.0f);
        DeviceBuffer<float> input(8), bias(8), output(before), d_out(before);
        const auto log = launches_of([&] {
            launch_gelu<float>(input.get(), output.get(), s.n, s.rows, nullptr);
            launch_bias_gelu<float>(input.get(), bias.get(), output.get(), s.n, s.rows, nullptr);
            launch_d_gelu<float>(d_out.get(), input.get(), bias.get(), s.n, s.rows, nullptr);
        });
        (void)hipGetLastError();  // the runtime refuses an empty grid
        EXPECT_TRUE(log.empty()) << "n " << s.n << " rows " << s.rows;
        EXPECT_EQ(output.download(), before) << "n " << s.n;
        EXPECT_EQ(d_out.download(), before) << "n " << s.n;
    }
}

}  // namespace
