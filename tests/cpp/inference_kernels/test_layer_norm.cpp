// Layer norm of rows, alone and of vals + residual + bias, against a float64
// two-pass evaluation with the population variance.
#include "inference_kernels.h"
#include "inference_test_support.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace inference_test;

struct NormCase {
    int rows, hidden;
};

struct NormInputs {
    std::vector<float> vals, residual, bias, gamma, beta;
};

NormInputs norm_inputs(const NormCase& c)
{
    const size_t n = static_cast<size_t>(c.rows) * c.hidden;
    return {random_values<float>(n, -3, 5, 121), random_values<float>(n, -2, 2, 122),
            random_values<float>(c.hidden, -1, 1, 123),
            random_values<float>(c.hidden, 0.5f, 1.5f, 124),
            random_values<float>(c.hidden, -1, 1, 125)};
}

// Normalises each row of x in float64 and sets the allowed error of each
// value: the half form rounds the centred value, the reciprocal deviation,
// their product and the result (and, with a residual, the sum it normalises).
template <typename T>
void norm_reference(const std::vector<double>& x, const std::vector<T>& gamma,
                    const std::vector<T>& beta, int hidden, float epsilon, std::vector<double>& ref,
                    std::vector<double>& allowed)
{
    ref.resize(x.size());
    allowed.resize(x.size());
    for (size_t r = 0; r < x.size() / hidden; ++r) {
        double mean = 0, var = 0;
        for (int i = 0; i < hidden; ++i) mean += x[r * hidden + i];
        mean /= hidden;
        for (int i = 0; i < hidden; ++i)
            var += (x[r * hidden + i] - mean) * (x[r * hidden + i] - mean);
        var /= hidden;
        const double rstd = 1.0 / std::sqrt(var + epsilon);
        for (int i = 0; i < hidden; ++i) {
            const size_t e = r * hidden + i;
            const double x_hat = (x[e] - mean) * rstd;
            ref[e] = x_hat * as_double(gamma[i]) + as_double(beta[i]);
            const double terms =
                (std::fabs(x_hat) + std::fabs(mean) * rstd + 1.0) * std::fabs(as_double(gamma[i])) +
                std::fabs(as_double(beta[i]));
            allowed[e] =
                allowed_error<T>(terms, 5, 0) + allowed_error<float>(terms, 0, 64 + hidden / 1024);
        }
    }
}

template <typename T>
void check_layer_norm(const NormCase& c)
{
    const NormInputs f = norm_inputs(c);
    const std::vector<T> vals = as_type<T>(f.vals), gamma = as_type<T>(f.gamma),
                         beta = as_type<T>(f.beta);
    DeviceBuffer<T> in(vals), g(gamma), b(beta);
    GuardedBuffer<T> out(std::vector<T>(vals.size()));
    const float epsilon = 1e-5f;
    inference::launch_layer_norm<T>(out.get(), in.get(), g.get(), b.get(), epsilon, c.rows,
                                    c.hidden, nullptr);
    std::vector<double> ref, allowed;
    norm_reference(as_doubles(vals), gamma, beta, c.hidden, epsilon, ref, allowed);
    const std::string what =
        "layer norm rows " + std::to_string(c.rows) + " hidden " + std::to_string(c.hidden);
    expect_within(out.download(), ref, allowed, what);
    out.expect_guard_intact(what);
}

template <typename T>
void check_residual_layer_norm(const NormCase& c, bool mlp_after_attn)
{
    const NormInputs f = norm_inputs(c);
    const std::vector<T> vals = as_type<T>(f.vals), residual = as_type<T>(f.residual),
                         bias = as_type<T>(f.bias), gamma = as_type<T>(f.gamma),
                         beta = as_type<T>(f.beta);
    DeviceBuffer<T> in(vals), res(residual), bi(bias), g(gamma), b(beta);
    GuardedBuffer<T> norm(std::vector<T>(vals.size()));
    const float epsilon = 1e-6f;
    inference::launch_residual_layer_norm<T>(norm.get(), nullptr, in.get(), res.get(), bi.get(),
                                             g.get(), b.get(), epsilon, c.rows, c.hidden, true,
                                             mlp_after_attn, nullptr);
    std::vector<double> x = as_doubles(vals);
    if (mlp_after_attn) {
        for (size_t e = 0; e < x.size(); ++e)
            x[e] += as_double(residual[e]) + as_double(bias[e % c.hidden]);
    }
    std::vector<double> ref, allowed;
    norm_reference(x, gamma, beta, c.hidden, epsilon, ref, allowed);
    if (mlp_after_attn && std::is_same<T, __half>::value) {
        // The half sum is rounded before it is normalised: up to 8 in size.
        for (size_t e = 0; e < ref.size(); ++e) allowed[e] += 8.0 * unit_roundoff<T>() * 4.0;
    }
    const std::string what = "residual layer norm rows " + std::to_string(c.rows) + " hidden " +
                             std::to_string(c.hidden) +
                             (mlp_after_attn ? " mlp after attention" : "");
    expect_within(norm.download(), ref, allowed, what);
    norm.expect_guard_intact(what);
}

// Rows narrower than the block, a few values per thread, uneven counts per
// thread, and rows longer than the 256 values a thread keeps (read again).
const NormCase kNormCases[] = {
    {3, 8}, {2, 1000}, {1, 4096}, {4, 3002}, {2, 2}, {1, 1024 * 256 + 2048 * 3},
};

TEST(LayerNorm, NormalisesRowsWithGammaAndBeta)
{
    for (const NormCase& c : kNormCases) {
        check_layer_norm<float>(c);
        check_layer_norm<__half>(c);
    }
}

TEST(LayerNorm, HalfRowsLongerThanThePrivateArray)
{
    check_layer_norm<__half>({1, 2 * 1024 * 256 + 2048 * 3});
}

TEST(ResidualLayerNorm, NormalisesSumOrInputAlone)
{
    for (const NormCase& c : kNormCases) {
        for (bool mlp_after_attn : {true, false}) {
            check_residual_layer_norm<float>(c, mlp_after_attn);
            check_residual_layer_norm<__half>(c, mlp_after_attn);
        }
    }
}

template <typename T>
void check_constant_row()
{
    const std::vector<T> vals(16, to_type<T>(0.75f));
    const std::vector<T> gamma = random_values<T>(16, -2, 2, 126),
                         beta = random_values<T>(16, -1, 1, 127);
    DeviceBuffer<T> in(vals), g(gamma), b(beta), out(16), norm(16);
    inference::launch_layer_norm<T>(out.get(), in.get(), g.get(), b.get(), 1e-5f, 1, 16, nullptr);
    inference::launch_residual_layer_norm<T>(norm.get(), nullptr, in.get(), in.get(), in.get(),
                                             g.get(), b.get(), 1e-5f, 1, 16, false, false, nullptr);
    expect_bits_equal(out.download(), beta, "constant row");
    expect_bits_equal(norm.download(), beta, "constant row, residual form");
}

TEST(LayerNorm, ConstantRowGivesBeta)
{
    check_constant_row<float>();
    check_constant_row<__half>();
}

// {-1, 1} has mean 0 and variance 1: with gamma 1, beta 0 and no epsilon it
// comes back up to the rounding of the reciprocal square root.
template <typename T>
void check_unit_variance_pair()
{
    const std::vector<T> vals = {to_type<T>(-1.0f), to_type<T>(1.0f)};
    const std::vector<T> gamma(2, to_type<T>(1.0f)), beta(2, to_type<T>(0.0f));
    DeviceBuffer<T> in(vals), g(gamma), b(beta), out(2), norm(2);
    inference::launch_layer_norm<T>(out.get(), in.get(), g.get(), b.get(), 0.0f, 1, 2, nullptr);
    inference::launch_residual_layer_norm<T>(norm.get(), nullptr, in.get(), in.get(), in.get(),
                                             g.get(), b.get(), 0.0f, 1, 2, false, false, nullptr);
    const std::vector<double> ref = {-1.0, 1.0};
    const std::vector<double> allowed(2, allowed_error<T>(1.0, 2, 0));
    expect_within(out.download(), ref, allowed, "{-1, 1}");
    expect_within(norm.download(), ref, allowed, "{-1, 1}, residual form");
}

TEST(LayerNorm, PairOfMinusOneAndOneIsItsOwnNormalisation)
{
    check_unit_variance_pair<float>();
    check_unit_variance_pair<__half>();
}

// d rounded once to the nearest half, ties to even (subnormals included).
double round_to_half(double d)
{
    int e = 0;
    std::frexp(d, &e);
    const double ulp = std::max(std::ldexp(1.0, e - 11), std::ldexp(1.0, -24));
    return std::nearbyint(d / ulp) * ulp;
}

// Half rows normalise and shift in packed half steps: the reciprocal
// deviation is rounded to half, then the product with the centred value, and
// the multiply-add with gamma and beta rounds once more. A row of eighths and
// their negations has mean 0 and a variance that float holds exactly, so the
// result is known to the bit.
TEST(LayerNorm, HalfRowsScaleAndShiftInHalfSteps)
{
    const int hidden = 64;
    std::vector<float> eighths = random_values<float>(hidden / 2, -4.0f, 4.0f, 128);
    std::vector<__half> vals(hidden);
    double var = 0;
    for (int i = 0; i < hidden / 2; ++i) {
        const float x = std::round(eighths[i] * 8.0f) / 8.0f;
        vals[i] = to_type<__half>(x);
        vals[hidden / 2 + i] = to_type<__half>(-x);
        var += 2.0 * x * x / hidden;
    }
    const std::vector<__half> gamma = random_values<__half>(hidden, -2, 2, 129),
                              beta = random_values<__half>(hidden, -1, 1, 130);
    const double rstd = round_to_half(1.0 / std::sqrt(var));
    DeviceBuffer<__half> in(vals), g(gamma), b(beta), out(hidden), norm(hidden);
    inference::launch_layer_norm<__half>(out.get(), in.get(), g.get(), b.get(), 0.0f, 1, hidden,
                                         nullptr);
    inference::launch_residual_layer_norm<__half>(norm.get(), nullptr, in.get(), in.get(), in.get(),
                                                  g.get(), b.get(), 0.0f, 1, hidden, false, false,
                                                  nullptr);
    const std::vector<__half> got = out.download(), got_norm = norm.download();
    for (int i = 0; i < hidden; ++i) {
        const double x_hat = round_to_half(as_double(vals[i]) * rstd);
        const double want = round_to_half(x_hat * as_double(gamma[i]) + as_double(beta[i]));
        EXPECT_EQ(as_double(got[i]), want) << "value " << i;
        EXPECT_EQ(as_double(got_norm[i]), want) << "value " << i << ", residual form";
    }
}

TEST(LayerNorm, LaunchesOneBlockPerRow)
{
    DeviceBuffer<float> f(3 * 64);
    const auto log = launches_of([&] {
        inference::launch_layer_norm<float>(f.get(), f.get(), f.get(), f.get(), 1e-5f, 3, 64,
                                            nullptr);
        inference::launch_residual_layer_norm<float>(f.get(), nullptr, f.get(), f.get(), f.get(),
                                                     f.get(), f.get(), 1e-5f, 3, 64, false, true,
                                                     nullptr);
    });
    ASSERT_EQ(log.size(), 2u);
    expect_launch(log[0], "fused_bias_residual_layer_norm<T>", dim3(3), dim3(1024));
    expect_launch(log[1], "fused_residual_layer_norm<T>", dim3(3), dim3(1024));
}

}  // namespace
