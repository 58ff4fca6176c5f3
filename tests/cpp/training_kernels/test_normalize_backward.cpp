// Layer norm backward against float64 gradients, in the mean form and the
// invertible form (with its flag set or clear), plain and fused-add, with the
// launch shapes on the two streams, for hidden sizes where the thread count
// switches; the size limit.
#include "custom_hip_layers.h"
#include "hostgpu_testing.h"
#include "test_normalize_reference.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace norm_test;

// Computes the forward pass in float64, stores it rounded to T, and hands those same rounded
// values to both the device launchers and the float64 reference, so the rounding of the saved
// values is common to both sides. Each reference gradient travels with a size, the sum of the
// magnitudes of its terms, from which the tolerance is taken. run_backward owns the device buffers
// and streams, brackets the launcher call with the launch log and returns host copies, which
// check_backward compares. The tests on zero adds, on a null beta and on the size limit use
// smaller or hand-made inputs.
constexpr double kEpsilon = 1e-5;

// The thread counts are expectations compared with the logged launch of the input-gradient kernel,
// not settings passed to it. They differ by element type: at hidden 1024 float must use 256
// threads and __half 128.
struct BackwardCase {
    int hidden;  // a multiple of 32, as the gamma/beta kernel requires
    int rows;
    unsigned float_threads;
    unsigned half_threads;
};

// One size per thread count of the input-gradient kernel (the boundaries of
// the thread-count table are tested with the forward pass, which shares it).
const BackwardCase kCases[] = {
    {1024, 70, 256, 128},  // rows > 32: each row lane sums several rows
    {8224, 5, 256, 256},   // rows < 32: idle row lanes
    {16416, 2, 512, 512},
    {32800, 1, 1024, 1024},
};

// The invertible form with `invertible` false takes vals_hat as the
// normalised input itself: gamma and beta play no part in x_hat.
enum class Form { mean, invertible, normalised_output };

// The names start with a space because they are appended directly to a label, as in "layer norm
// backward hidden 1024 mean form".
const char* form_name(Form form)
{
    switch (form) {
        case Form::mean: return " mean form";
        case Form::invertible: return " invertible form";
        case Form::normalised_output: return " not invertible";
    }
    // Reached only for a value outside the enumerators; without it control could run off the end
    // of a non-void function.
    return "";
}

// What the forward pass left for the backward pass, rounded to T as stored.
template <typename T>
struct SavedForward {
    // Both outputs are computed from the unrounded double statistics, so vals_hat is not built
    // from the already rounded x_hat. With normalised 2.0, gamma 1.5 and beta -0.5, x_hat stores
    // 2.0 and vals_hat stores 2.5.
    SavedForward(const LayerInputs<T>& in, const std::vector<RowStats>& stats)
        : vals_hat(in.x.size()), x_hat(in.x.size()), vars(in.rows), means(in.rows)
    {
        for (int r = 0; r < in.rows; ++r) {
            vars[r] = to_type<T>(static_cast<float>(stats[r].var));
            means[r] = to_type<T>(static_cast<float>(stats[r].mean));
            for (int k = 0; k < in.hidden; ++k) {
                const size_t i = size_t(r) * in.hidden + k;
                // The variance from row_stats already contains epsilon, so it is not added again
                // here, and the root stays above zero even for a constant row.
                const double normalised =
                    (as_double(in.x[i]) - stats[r].mean) / std::sqrt(stats[r].var);
                x_hat[i] = to_type<T>(static_cast<float>(normalised));
                vals_hat[i] = to_type<T>(static_cast<float>(as_double(in.gamma[k]) * normalised +
                                                            as_double(in.beta[k])));
            }
        }
    }
    std::vector<T> vals_hat, x_hat, vars, means;
};

// Each _grad vector has a _size partner of the same length. A sum can cancel to nearly zero while
// its rounding error still follows the terms, so the tolerance needs the partner and not only the
// result.
struct Gradients {
    std::vector<double> gamma_grad, gamma_size, betta_grad, betta_size, inp_grad, inp_size;
};

// The gradients of the layer norm y = gamma * x_hat + beta from the saved
// statistics: x_hat from the input and the mean (mean form), from the
// output (invertible form) or the saved x_hat itself; dx = d - mean(d) with
// d = (g - x_hat * mean(g * x_hat)) / sigma and g = dy * gamma, plus dy2.
template <typename T>
Gradients reference_gradients(const LayerInputs<T>& in, const SavedForward<T>& saved,
                              const std::vector<T>& dy, const std::vector<T>* dy2, Form form)
{
    const int hidden = in.hidden;
    Gradients ref;
    // The gamma and beta entries accumulate over the rows and must start at zero, while the input
    // entries are assigned once per element and only need their length.
    ref.gamma_grad.assign(hidden, 0.0);
    ref.gamma_size.assign(hidden, 0.0);
    ref.betta_grad.assign(hidden, 0.0);
    ref.betta_size.assign(hidden, 0.0);
    ref.inp_grad.resize(in.x.size());
    ref.inp_size.resize(in.x.size());
    std::vector<double> x_hat(hidden), g(hidden), d(hidden);
    for (int r = 0; r < in.rows; ++r) {
        // Uses the variance as stored in T, the same value the kernel receives, so its rounding
        // does not show up as an error of the kernel.
        const double sigma = std::sqrt(as_double(saved.vars[r]));
        double g_x_hat = 0.0, g_x_hat_size = 0.0, g_size = 0.0;
        for (int k = 0; k < hidden; ++k) {
            const size_t i = size_t(r) * hidden + k;
            const double gamma = as_double(in.gamma[k]);
            // The source of x_hat must match what the launcher of this form is given. Dividing by
            // gamma in the invertible form relies on LayerInputs keeping gamma at 0.5 or more.
            if (form == Form::mean)
                x_hat[k] = (as_double(in.x[i]) - as_double(saved.means[r])) / sigma;
            else if (form == Form::invertible)
                x_hat[k] = (as_double(saved.vals_hat[i]) - as_double(in.beta[k])) / gamma;
            else
                x_hat[k] = as_double(saved.x_hat[i]);
            g[k] = as_double(dy[i]) * gamma;
            g_x_hat += g[k] * x_hat[k];
            g_x_hat_size += std::fabs(g[k] * x_hat[k]);
            g_size += std::fabs(g[k]);
            // The gamma gradient takes dy itself and not g, since y = gamma * x_hat + beta has
            // derivative x_hat with respect to gamma.
            ref.gamma_grad[k] += as_double(dy[i]) * x_hat[k];
            ref.gamma_size[k] += std::fabs(as_double(dy[i]) * x_hat[k]);
            ref.betta_grad[k] += as_double(dy[i]);
            ref.betta_size[k] += std::fabs(as_double(dy[i]));
        }
        // The mean of d needs the whole row, and d needs the finished sum g_x_hat, hence three
        // passes over k. With hidden 2, sigma 1, g = {1, 0} and x_hat = {1, -1}, g_x_hat is 1, d
        // is {0.5, 0.5}, d_mean is 0.5 and both input gradients are 0.
        double d_mean = 0.0;
        for (int k = 0; k < hidden; ++k) {
            d[k] = (g[k] - x_hat[k] * g_x_hat / hidden) / sigma;
            d_mean += d[k] / hidden;
        }
        for (int k = 0; k < hidden; ++k) {
            const size_t i = size_t(r) * hidden + k;
            const double add = dy2 ? as_double((*dy2)[i]) : 0.0;
            ref.inp_grad[i] = d[k] - d_mean + add;
            // Adds the magnitudes of the terms where the gradient subtracts them. For g = {1, 0},
            // x_hat = {1, -1} and sigma 1 the sizes are {2, 1} although both gradients cancel to
            // 0, so a relative tolerance on the gradient alone would allow nothing.
            ref.inp_size[i] =
                (std::fabs(g[k]) + std::fabs(x_hat[k]) * g_x_hat_size / hidden + g_size / hidden) /
                    sigma +
                std::fabs(add);
        }
    }
    return ref;
}

// Host copies taken after the launches, so they outlive the device buffers of run_backward.
template <typename T>
struct BackwardRun {
    std::vector<T> gamma_grad, betta_grad, inp_grad;
};

// Runs the launcher of `form` (fused-add when dy2 is given) on two streams
// and checks the two launches. The not-invertible runs get the saved x_hat
// as vals_hat, and beta all the same, which they must not use.
template <typename T>
BackwardRun<T> run_backward(const LayerInputs<T>& in, const SavedForward<T>& saved,
                            const std::vector<T>& dy, const std::vector<T>* dy2, Form form,
                            unsigned threads, const std::string& what)
{
    // This one flag selects both the contents of vals_hat below and the argument given to the
    // launcher; the two have to agree, or the kernel would undo gamma and beta on data that never
    // had them applied.
    const bool invertible = form != Form::normalised_output;
    DeviceBuffer<T> x(in.x), gamma(in.gamma), beta(in.beta),
        vals_hat(invertible ? saved.vals_hat : saved.x_hat), vars(saved.vars), means(saved.means),
        out_grad(dy), out_grad2(dy2 ? *dy2 : std::vector<T>{});
    DeviceBuffer<T> gamma_grad(in.hidden), betta_grad(in.hidden), inp_grad(in.x.size());
    // Two separate streams let the log show which launch went to which one; with two null handles
    // the stream checks below could not tell them apart.
    hipStream_t streams[2];
    EXPECT_EQ(hipStreamCreate(&streams[0]), hipSuccess);
    EXPECT_EQ(hipStreamCreate(&streams[1]), hipSuccess);

    // Logging spans the launcher call alone, so the count of two below is exactly what that call
    // queued.
    hostgpu::testing::start_launch_log();
    // The overloads differ in their arguments: the mean form takes x and means, the others take
    // vals_hat and end with the flag and beta. The fused-add launchers take the second gradient
    // right after the first.
    if (form != Form::mean && dy2) {
        launch_layerNorm_backward_fused_add<T>(out_grad.get(), out_grad2.get(), vals_hat.get(),
                                               vars.get(), gamma.get(), gamma_grad.get(),
                                               betta_grad.get(), inp_grad.get(), in.rows, in.hidden,
                                               streams, invertible, beta.get());
    } else if (form != Form::mean) {
        launch_layerNorm_backward<T>(out_grad.get(), vals_hat.get(), vars.get(), gamma.get(),
                                     gamma_grad.get(), betta_grad.get(), inp_grad.get(), in.rows,
                                     in.hidden, streams, invertible, beta.get());
    } else if (dy2) {
        launch_layerNorm_backward_fused_add<T>(
            out_grad.get(), out_grad2.get(), x.get(), vars.get(), means.get(), gamma.get(),
            gamma_grad.get(), betta_grad.get(), inp_grad.get(), in.rows, in.hidden, streams);
    } else {
        launch_layerNorm_backward<T>(out_grad.get(), x.get(), vars.get(), means.get(), gamma.get(),
                                     gamma_grad.get(), betta_grad.get(), inp_grad.get(), in.rows,
                                     in.hidden, streams);
    }
    hostgpu::testing::stop_launch_log();

    const auto log = hostgpu::testing::launch_log();
    EXPECT_EQ(log.size(), 2u) << what;
    // EXPECT_EQ does not leave the function, so the entries are indexed only after the count is
    // known to be right.
    if (log.size() == 2) {
        EXPECT_NE(log[0].kernel.find("LayerNormBackward1"), std::string::npos) << what;
        // One block covers 32 columns, so hidden 1024 gives 32 blocks and 8224 gives 257. The
        // division is exact only because hidden is a multiple of 32 in the cases used here.
        EXPECT_EQ(log[0].grid.x, unsigned(in.hidden / 32)) << what;
        EXPECT_EQ(log[0].block.x, 32u) << what;
        EXPECT_EQ(log[0].block.y, 32u) << what;
        EXPECT_EQ(log[0].stream, streams[0]) << what;
        EXPECT_NE(log[1].kernel.find("LayerNormBackward2"), std::string::npos) << what;
        // Compares two truth values, so a fused kernel launched without dy2 fails just as a plain
        // kernel launched with it does.
        EXPECT_EQ(log[1].kernel.find("_fused_add") != std::string::npos, dy2 != nullptr) << what;
        // The input-gradient kernel gets one block per row, with the row's values shared among the
        // block's threads.
        EXPECT_EQ(log[1].grid.x, unsigned(in.rows)) << what;
        EXPECT_EQ(log[1].block.x, threads) << what;
        EXPECT_EQ(log[1].stream, streams[1]) << what;
    }
    EXPECT_EQ(hipStreamDestroy(streams[0]), hipSuccess);
    EXPECT_EQ(hipStreamDestroy(streams[1]), hipSuccess);
    return {gamma_grad.download(), betta_grad.download(), inp_grad.download()};
}

// Needs ref and size to be at least as long as got, which sets the loop bound. The tolerance is
// wider for __half, whose element-wise steps round to half.
template <typename T>
void expect_layer_norm_near(const std::vector<T>& got, const std::vector<double>& ref,
                            const std::vector<double>& size, const std::string& what)
{
    // Stops after five failures, so a wholly wrong result does not print thousands of lines.
    int reported = 0;
    for (size_t i = 0; i < got.size() && reported < 5; ++i) {
        const double v = as_double(got[i]);
        // Written as a negated <= so that a NaN, for which each comparison is false, counts as a
        // failure.
        if (!(std::fabs(v - ref[i]) <= layer_norm_tolerance<T>(ref[i], size[i]))) {
            ADD_FAILURE() << what << " (" << type_name<T>() << "): element " << i << " is " << v
                          << ", expected " << ref[i];
            ++reported;
        }
    }
}

template <typename T>
void check_backward(const BackwardCase& c)
{
    // The seed depends on hidden, so each size gets its own data, yet the same data on each run.
    const LayerInputs<T> in(c.rows, c.hidden, 300 + c.hidden);
    const SavedForward<T> saved(in, row_stats(in, kEpsilon));
    const std::vector<T> dy = random_values<T>(in.x.size(), -1.0f, 1.0f, 41);
    const std::vector<T> dy2 = random_values<T>(in.x.size(), -1.0f, 1.0f, 43);
    const unsigned threads = std::is_same<T, __half>::value ? c.half_threads : c.float_threads;

    // A typed null pointer is needed because T cannot be deduced from a bare nullptr passed as a
    // pointer to std::vector<T>.
    const std::vector<T>* no_add = nullptr;
    for (Form form : {Form::mean, Form::invertible, Form::normalised_output}) {
        const std::string base =
            "layer norm backward hidden " + std::to_string(c.hidden) + form_name(form);
        const BackwardRun<T> plain = run_backward(in, saved, dy, no_add, form, threads, base);
        const BackwardRun<T> fused =
            run_backward(in, saved, dy, &dy2, form, threads, base + " fused add");
        const Gradients ref = reference_gradients(in, saved, dy, no_add, form);
        const Gradients fused_ref = reference_gradients(in, saved, dy, &dy2, form);

        // The division is integral: 70 rows give 2 + 5 = 7 and 5 rows give 0 + 5 = 5.
        const int row_sums = c.rows / 32 + 5;  // per row lane, then across the 32 lanes
        expect_near_all(plain.gamma_grad, ref.gamma_grad, ref.gamma_size, row_sums,
                        base + " gamma_grad");
        expect_near_all(plain.betta_grad, ref.betta_grad, ref.betta_size, row_sums,
                        base + " betta_grad");
        expect_layer_norm_near(plain.inp_grad, ref.inp_grad, ref.inp_size, base + " inp_grad");
        expect_layer_norm_near(fused.inp_grad, fused_ref.inp_grad, fused_ref.inp_size,
                               base + " fused inp_grad");
        // dy2 enters only the input gradient, so these must match exactly, without a tolerance.
        // That also makes separate reference checks and records of the fused gamma and beta
        // gradients unnecessary.
        EXPECT_EQ(fused.gamma_grad, plain.gamma_grad);
        EXPECT_EQ(fused.betta_grad, plain.betta_grad);

        record_same_in_every_build(base + " gamma_grad", plain.gamma_grad);
        record_same_in_every_build(base + " betta_grad", plain.betta_grad);
        record_same_in_every_build(base + " inp_grad", plain.inp_grad);
        record_same_in_every_build(base + " fused inp_grad", fused.inp_grad);
    }
}

// Holds no state; it only ties the parameter type to the test.
class LayerNormBackward : public ::testing::TestWithParam<BackwardCase> {};

TEST_P(LayerNormBackward, MatchesFloat64Gradients)
{
    check_backward<float>(GetParam());
    check_backward<__half>(GetParam());
}

// The generated names must be unique within the suite, so two cases with the same hidden size
// would clash.
INSTANTIATE_TEST_SUITE_P(SwitchingHiddenSizes, LayerNormBackward, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BackwardCase>& info) {
                             return "hidden" + std::to_string(info.param.hidden);
                         });

// Adding a zero gradient changes no bit of the input gradient.
template <typename T>
void check_zero_add()
{
    const LayerInputs<T> in(3, 1024, 17);
    const SavedForward<T> saved(in, row_stats(in, kEpsilon));
    const std::vector<T> dy = random_values<T>(in.x.size(), -1.0f, 1.0f, 19);
    const std::vector<T> zeros(in.x.size(), to_type<T>(0.0f));
    const std::vector<T>* no_add = nullptr;
    // The same thread counts as the hidden 1024 entry of kCases, needed because run_backward
    // checks the launch here too.
    const unsigned threads = std::is_same<T, __half>::value ? 128 : 256;
    for (Form form : {Form::mean, Form::invertible}) {
        const BackwardRun<T> plain =
            run_backward(in, saved, dy, no_add, form, threads, "zero add, plain");
        const BackwardRun<T> fused =
            run_backward(in, saved, dy, &zeros, form, threads, "zero add, fused");
        // Compares bytes, which is stricter than ==: 0.0 and -0.0 would count as different.
        EXPECT_EQ(std::memcmp(fused.inp_grad.data(), plain.inp_grad.data(),
                              plain.inp_grad.size() * sizeof(T)),
                  0)
            << type_name<T>();
    }
}

TEST(LayerNormBackwardForms, FusedAddOfZerosEqualsThePlainLauncher)
{
    check_zero_add<float>();
    check_zero_add<__half>();
}

// Not invertible: vals_hat is taken as the normalised input itself.
TEST(LayerNormBackwardForms, NonInvertibleOutputIsTheNormalisedInput)
{
    const int rows = 6, hidden = 256;
    const std::vector<float> x_hat = random_values<float>(size_t(rows) * hidden, -2.0f, 2.0f, 5);
    const std::vector<float> dy = random_values<float>(x_hat.size(), -1.0f, 1.0f, 6);
    // Unit variance and gamma leave x_hat and dy unscaled, so nothing but the choice of x_hat can
    // change the expected gamma gradient.
    const std::vector<float> vars(rows, 1.0f), gamma(hidden, 1.0f);
    DeviceBuffer<float> d_x_hat(x_hat), d_dy(dy), d_vars(vars), d_gamma(gamma);
    DeviceBuffer<float> gamma_grad(hidden), betta_grad(hidden), inp_grad(x_hat.size());
    hipStream_t streams[2] = {nullptr, nullptr};
    // beta is null, which is allowed only because the flag is false and x_hat is taken as it
    // stands.
    launch_layerNorm_backward<float>(d_dy.get(), d_x_hat.get(), d_vars.get(), d_gamma.get(),
                                     gamma_grad.get(), betta_grad.get(), inp_grad.get(), rows,
                                     hidden, streams, false, nullptr);
    std::vector<double> ref(hidden, 0.0), size(hidden, 0.0);
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < hidden; ++k) {
            // The product is formed in double, where the product of two floats is exact; only the
            // summation rounds.
            ref[k] += double(dy[size_t(r) * hidden + k]) * x_hat[size_t(r) * hidden + k];
            size[k] +=
                std::fabs(double(dy[size_t(r) * hidden + k]) * x_hat[size_t(r) * hidden + k]);
        }
    }
    expect_near_all(gamma_grad.download(), ref, size, 8, "gamma_grad, not invertible");
}

// Wider rows: the gamma/beta kernel is queued before the input gradient's
// thread count is chosen, so its gradients exist when the exception leaves.
TEST(LayerNormBackwardLimits, WiderRowsThrowAfterTheGammaBetaKernel)
{
    // One more than 65536, the largest hidden size the forward cases accept.
    const int hidden = 65537;
    const std::vector<float> dy = random_values<float>(hidden, -1.0f, 1.0f, 9);
    // Random dy lies in [-1, 1), and -7 is a marker that a written gradient is unlikely to
    // reproduce by chance.
    const std::vector<float> ones(hidden, 1.0f), untouched(hidden, -7.0f);
    DeviceBuffer<float> out_grad(dy), x(ones), vars(ones), means(ones), gamma(ones);
    DeviceBuffer<float> gamma_grad(hidden), betta_grad(hidden), inp_grad(untouched);
    hipStream_t streams[2] = {nullptr, nullptr};
    hostgpu::testing::start_launch_log();
    // The helper catches the exception, so control comes back and the log is stopped below.
    expect_unsupported_hidden(
        [&] {
            launch_layerNorm_backward<float>(out_grad.get(), x.get(), vars.get(), means.get(),
                                             gamma.get(), gamma_grad.get(), betta_grad.get(),
                                             inp_grad.get(), 1, hidden, streams);
        },
        "hidden 65537");
    hostgpu::testing::stop_launch_log();
    const auto log = hostgpu::testing::launch_log();
    // ASSERT ends the test here on a wrong count, which keeps log[0] from being read out of an
    // empty log.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].kernel.find("LayerNormBackward1"), std::string::npos);
    // One row: the beta gradient of every column the kernel covers is dy.
    const std::vector<float> betta = betta_grad.download();
    // 65537 / 32 is 2048 whole blocks, which cover 2048 * 32 = 65536 columns, so the last column
    // is left out. A sum over one row has no rounding, hence exact equality.
    EXPECT_EQ(std::vector<float>(betta.begin(), betta.begin() + 65536),
              std::vector<float>(dy.begin(), dy.begin() + 65536));
    // The marker must survive in full, which shows that no input gradient was written before the
    // exception.
    EXPECT_EQ(inp_grad.download(), untouched);
}

}  // namespace
