// Layer norm forward against float64 row statistics and outputs, with the
// launch shape, for hidden sizes where the thread count switches; training
// mode, preLayerNorm, a row of zeros, and the size limit.
#include "custom_hip_layers.h"
#include "hostgpu_testing.h"
#include "test_normalize_reference.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace norm_test;

// Runs the forward launchers on random inputs and compares outputs, variances and means with
// float64 values built from row_stats. check_forward computes the references once per case and
// checks the overloads with and without means against them through run_forward, which also
// verifies the logged launch. The mode tests compare whole buffers bit by bit or exactly, since
// there the expected values are known without rounding. The limit test passes null buffers and
// expects an exception with an empty launch log.
constexpr float kEpsilon = 1e-5f;

// The two thread counts are what the log must show for each element type; the launcher chooses
// them itself from hidden.
struct ForwardCase {
    int hidden;
    int rows;
    unsigned float_threads;
    unsigned half_threads;
};

// Neighbouring sizes sit on both sides of a switch: __half goes from 128 to 256 threads between
// 8192 and 8194, and both types go from 256 to 512 between 16384 and 16386. For 1000 values, 256
// threads take 3 each and leave 232 over. 65536 is the largest size that must still work.
const ForwardCase kCases[] = {
    {1000, 3, 256, 128},  // not a multiple of the thread count: tail items
    {8192, 2, 256, 128},    {8194, 2, 256, 256},
    {16384, 2, 256, 256},  // float: 64 values per thread, no tail
    {16386, 2, 512, 512},   {32770, 1, 1024, 1024},
    {65536, 1, 1024, 1024},  // float: 64 values, half: 32 pairs per thread
};

// means is empty when the overload without means was run.
template <typename T>
struct ForwardRun {
    std::vector<T> vals, vars, means;
};

// Runs one launcher overload (with or without means) in training mode.
template <typename T>
ForwardRun<T> run_forward(const LayerInputs<T>& in, bool with_means, unsigned expected_threads,
                          const std::string& what)
{
    DeviceBuffer<T> x(in.x), gamma(in.gamma), beta(in.beta);
    DeviceBuffer<T> vals(in.x.size()), vars(in.rows), means(in.rows);
    hostgpu::testing::start_launch_log();
    // The two true arguments are preLayerNorm and training, in that order; training has to be on
    // for the statistics to be written.
    if (with_means) {
        launch_bias_residual_layer_norm<T>(vals.get(), x.get(), gamma.get(), beta.get(), kEpsilon,
                                           in.rows, in.hidden, nullptr, true, true, vars.get(),
                                           means.get());
    } else {
        launch_bias_residual_layer_norm<T>(vals.get(), x.get(), gamma.get(), beta.get(), kEpsilon,
                                           in.rows, in.hidden, nullptr, true, true, vars.get());
    }
    hostgpu::testing::stop_launch_log();
    const auto log = hostgpu::testing::launch_log();
    EXPECT_EQ(log.size(), 1u) << what;
    // The count check above does not return, so this guards the indexing.
    if (log.size() == 1) {
        EXPECT_NE(log[0].kernel.find("fused_bias_residual_layer_norm"), std::string::npos) << what;
        EXPECT_EQ(log[0].grid.x, unsigned(in.rows)) << what;
        EXPECT_EQ(log[0].block.x, expected_threads) << what;
    }
    // Downloads means only if the kernel was given that buffer; otherwise its contents were never
    // set.
    return {vals.download(), vars.download(), with_means ? means.download() : std::vector<T>{}};
}

template <typename T>
void check_forward(const ForwardCase& c)
{
    // One seed per hidden size keeps the inputs repeatable while varying them between cases.
    const LayerInputs<T> in(c.rows, c.hidden, 100 + c.hidden);
    const std::vector<RowStats> stats = row_stats(in, kEpsilon);
    std::vector<double> vals(in.x.size()), vals_size(in.x.size());
    std::vector<double> vars(c.rows), means(c.rows), mean_size(c.rows);
    for (int r = 0; r < c.rows; ++r) {
        means[r] = stats[r].mean;
        mean_size[r] = stats[r].mean_abs;
        vars[r] = stats[r].var;
        for (int k = 0; k < c.hidden; ++k) {
            const size_t i = size_t(r) * c.hidden + k;
            const double x_hat = (as_double(in.x[i]) - stats[r].mean) / std::sqrt(stats[r].var);
            const double g = as_double(in.gamma[k]), b = as_double(in.beta[k]);
            vals[i] = g * x_hat + b;
            // The added 1 keeps room for the rounding of x and the mean when x_hat cancels to
            // nearly zero. With x_hat 0, gamma 1.5 and beta -0.5 the output is -0.5 and the size
            // 1.5 * 1 + 0.5 = 2, so the size term of the __half tolerance is 4 * 2 / 2048, about
            // 0.0039.
            vals_size[i] = std::fabs(g) * (std::fabs(x_hat) + 1.0) + std::fabs(b);
        }
    }

    const unsigned threads = std::is_same<T, __half>::value ? c.half_threads : c.float_threads;
    for (bool with_means : {true, false}) {
        const std::string what =
            "layer norm hidden " + std::to_string(c.hidden) + (with_means ? " with means" : "");
        const ForwardRun<T> got = run_forward(in, with_means, threads, what);
        // At most five outputs are reported per run, which keeps the log readable when all are
        // wrong.
        int reported = 0;
        for (size_t i = 0; i < vals.size() && reported < 5; ++i) {
            const double v = as_double(got.vals[i]);
            // The negated <= also rejects NaN, which a plain > would let through.
            if (!(std::fabs(v - vals[i]) <= layer_norm_tolerance<T>(vals[i], vals_size[i]))) {
                ADD_FAILURE() << what << " (" << type_name<T>() << "): output " << i << " is " << v
                              << ", expected " << vals[i];
                ++reported;
            }
        }
        // The variance is a sum of squares plus epsilon, so nothing cancels and it serves as its
        // own size. The mean can cancel, so it is judged against the mean of the absolute values.
        expect_near_all(got.vars, vars, vars, 32, what + " vars");
        if (with_means) expect_near_all(got.means, means, mean_size, 32, what + " means");
        record_same_in_every_build(what + " vals", got.vals);
        record_same_in_every_build(what + " vars", got.vars);
        record_same_in_every_build(what + " means", got.means);
    }
}

// An empty fixture that supplies ForwardCase as the parameter type.
class LayerNormForward : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(LayerNormForward, MatchesFloat64LayerNorm)
{
    check_forward<float>(GetParam());
    check_forward<__half>(GetParam());
}

// Names such as hidden1000 must not repeat, so each hidden size may appear only once in kCases.
INSTANTIATE_TEST_SUITE_P(SwitchingHiddenSizes, LayerNormForward, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ForwardCase>& info) {
                             return "hidden" + std::to_string(info.param.hidden);
                         });

// Outside training the statistics are left as they were and the outputs are
// those of training mode; preLayerNorm changes nothing.
template <typename T>
void check_modes()
{
    const LayerInputs<T> in(4, 768, 7);
    // Neither statistic can take the value -3: the inputs lie in [-1, 1), which bounds the mean,
    // and a variance is not negative. A write would therefore always show.
    const std::vector<T> untouched(4, to_type<T>(-3.0f));
    DeviceBuffer<T> x(in.x), gamma(in.gamma), beta(in.beta), vals(in.x.size());
    DeviceBuffer<T> vars(in.rows), means(in.rows);
    launch_bias_residual_layer_norm<T>(vals.get(), x.get(), gamma.get(), beta.get(), kEpsilon,
                                       in.rows, in.hidden, nullptr, true, true, vars.get(),
                                       means.get());
    const std::vector<T> training = vals.download();
    for (bool pre_layer_norm : {true, false}) {
        // Refilled before each run, because the training run above wrote real statistics into both
        // buffers.
        vars.upload(untouched);
        means.upload(untouched);
        launch_bias_residual_layer_norm<T>(vals.get(), x.get(), gamma.get(), beta.get(), kEpsilon,
                                           in.rows, in.hidden, nullptr, pre_layer_norm, false,
                                           vars.get(), means.get());
        const std::vector<T> inference = vals.download();
        // A bit comparison is possible because the training flag must not alter the arithmetic of
        // the outputs.
        EXPECT_EQ(std::memcmp(inference.data(), training.data(), vals.bytes()), 0)
            << type_name<T>();
        // The temporary vector returned by download lives until the end of the full expression, so
        // its data pointer stays valid during memcmp.
        EXPECT_EQ(std::memcmp(vars.download().data(), untouched.data(), vars.bytes()), 0)
            << type_name<T>();
        EXPECT_EQ(std::memcmp(means.download().data(), untouched.data(), means.bytes()), 0)
            << type_name<T>();
    }
}

TEST(LayerNormForwardModes, InferenceWritesNoStatisticsAndTheSameOutputs)
{
    check_modes<float>();
    check_modes<__half>();
}

// With a row of zeros the mean and the squares are 0, so the variance is epsilon alone and x_hat
// is 0 / sqrt(epsilon) = 0. Each output is then gamma * 0 + beta, which is exact and allows plain
// equality. Without epsilon the division would be 0 / 0.
TEST(LayerNormForwardModes, RowOfZerosGivesBetaAndEpsilon)
{
    const int hidden = 512;
    const std::vector<float> zeros(hidden, 0.0f);
    const std::vector<float> gamma = random_values<float>(hidden, 0.5f, 1.5f, 3);
    const std::vector<float> beta = random_values<float>(hidden, -0.5f, 0.5f, 4);
    DeviceBuffer<float> x(zeros), g(gamma), b(beta), vals(hidden), vars(1), means(1);
    launch_bias_residual_layer_norm<float>(vals.get(), x.get(), g.get(), b.get(), kEpsilon, 1,
                                           hidden, nullptr, true, true, vars.get(), means.get());
    EXPECT_EQ(means.download()[0], 0.0f);
    EXPECT_EQ(vars.download()[0], kEpsilon);
    EXPECT_EQ(vals.download(), beta);
}

TEST(LayerNormForwardLimits, WiderRowsThrowBeforeQueueing)
{
    // Started before the loop, so one log covers all four calls.
    hostgpu::testing::start_launch_log();
    // 65537 is the first size above the limit, and 100000 lies well beyond it.
    for (int hidden : {65537, 100000}) {
        const std::string what = "hidden " + std::to_string(hidden);
        expect_unsupported_hidden(
            [&] {
                // The null buffers mean that the size has to be rejected before any of them is
                // used.
                launch_bias_residual_layer_norm<float>(nullptr, nullptr, nullptr, nullptr, kEpsilon,
                                                       1, hidden, nullptr, true, true, nullptr,
                                                       nullptr);
            },
            what);
        // The __half call omits means, so both overloads are covered by the limit check.
        expect_unsupported_hidden(
            [&] {
                launch_bias_residual_layer_norm<__half>(nullptr, nullptr, nullptr, nullptr,
                                                        kEpsilon, 1, hidden, nullptr, true, true,
                                                        nullptr);
            },
            what);
    }
    hostgpu::testing::stop_launch_log();
    // An empty log shows that the exceptions came before any kernel was queued, unlike in the
    // backward launcher, which queues its first kernel before it throws.
    EXPECT_TRUE(hostgpu::testing::launch_log().empty());
}

}  // namespace
