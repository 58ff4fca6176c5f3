// Residual updates closing a transformer block and the mixture-of-experts mix,
// against float64 evaluations of their formulas.
#include "inference_kernels.h"
#include "inference_test_support.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace inference_test;

// Runs the residual-update and mixture launchers on the device and compares the downloaded output
// with values worked out on the host. For the residual updates, a case fixes the shape, and float
// inputs are converted to the tested type before either side uses them, so conversion rounding is
// not counted as kernel error. The output buffer is both an operand and the result, so its old
// value has to come from the host copy. Further tests pin down exact rounding, launch grids and
// rows too narrow to update.
struct ResidualCase {
    int batch, hidden, mp_size;
    bool preln;
};

// The first three vectors hold batch * hidden values; the two biases hold a single row of hidden
// values that every row of the batch shares.
struct ResidualInputs {
    std::vector<float> input, output, attn, bias, attn_bias;
};

// The initializer follows the field order of ResidualInputs. All fields have the same type, so
// reordering them there would silently swap operands here. Separate seeds give the operands
// different numbers.
ResidualInputs residual_inputs(const ResidualCase& c)
{
    const size_t n = static_cast<size_t>(c.batch) * c.hidden;
    return {random_values<float>(n, -2, 2, 81), random_values<float>(n, -2, 2, 82),
            random_values<float>(n, -2, 2, 83), random_values<float>(c.hidden, -1, 1, 84),
            random_values<float>(c.hidden, -1, 1, 85)};
}

// The numeric value ends up in failure messages: "update 2" means gptj_without_attn_bias.
enum class Update { bias_residual, gptj, gptj_without_attn_bias };

// One reference loop serves the three updates. Only bias_residual looks at preln, so a post-norm
// case run through a gptj update still expects the attention term and the scaled sum.
template <typename T>
void check_residual(Update update, const ResidualCase& c)
{
    const ResidualInputs f = residual_inputs(c);
    const std::vector<T> input = as_type<T>(f.input), output = as_type<T>(f.output),
                         attn = as_type<T>(f.attn), bias = as_type<T>(f.bias),
                         attn_bias = as_type<T>(f.attn_bias);
    DeviceBuffer<T> in_buf(input), attn_buf(attn), bias_buf(bias), attn_bias_buf(attn_bias);
    GuardedBuffer<T> out_buf(output);
    const std::vector<T> attn_before = attn;
    switch (update) {
        case Update::bias_residual:
            inference::launch_bias_residual<T>(in_buf.get(), out_buf.get(), attn_buf.get(),
                                               bias_buf.get(), attn_bias_buf.get(), c.batch,
                                               c.hidden, c.mp_size, c.preln, nullptr);
            break;
        case Update::gptj:
        case Update::gptj_without_attn_bias:
            // Here hidden comes before batch, the reverse of launch_bias_residual. Both are ints,
            // so a swap would compile. The missing attention bias is passed as a null pointer.
            inference::launch_gptj_residual_add<T>(
                in_buf.get(), out_buf.get(), attn_buf.get(), bias_buf.get(),
                update == Update::gptj ? attn_bias_buf.get() : nullptr, c.hidden, c.batch,
                c.mp_size, nullptr);
            break;
    }
    const size_t n = output.size();
    std::vector<double> ref(n), allowed(n);
    for (size_t e = 0; e < n; ++e) {
        // The biases repeat per row: with hidden 8, element 19 lies in row 2 and uses bias entry
        // 3.
        const size_t col = e % c.hidden;
        const double in = as_double(input[e]), out = as_double(output[e]), a = as_double(attn[e]);
        const double b = as_double(bias[col]), ab = as_double(attn_bias[col]);
        double terms;
        // The post-norm form leaves out attn and its bias and is not divided by mp_size.
        if (update == Update::bias_residual && !c.preln) {
            ref[e] = out + in + b;
            terms = std::fabs(out) + std::fabs(in) + std::fabs(b);
        } else {
            const double new_part = in + b + (update == Update::gptj_without_attn_bias ? 0.0 : ab);
            // bias_residual divides attn by mp_size, while gptj adds it whole. With mp_size 2, out
            // 1, attn 0.5 and the other new terms summing to 1, the first gives 1 + 0.25 + 0.5 =
            // 1.75 and the second 1 + 0.5 + 0.5 = 2.
            const double attn_part = update == Update::bias_residual ? a / c.mp_size : a;
            ref[e] = out + attn_part + new_part / c.mp_size;
            terms = std::fabs(out) + std::fabs(a) + std::fabs(in) + std::fabs(b) + std::fabs(ab);
        }
        // Terms of opposite sign can cancel to a result near zero while the float sums still carry
        // rounding error from the large operands. The second part therefore goes by the sum of
        // magnitudes instead of the result.
        allowed[e] = allowed_error<T>(ref[e], 1, 0) + allowed_error<float>(terms, 0, 4);
    }
    const std::string what = "batch " + std::to_string(c.batch) + " hidden " +
                             std::to_string(c.hidden) + " mp " + std::to_string(c.mp_size) +
                             (c.preln ? " preln" : "") + " update " +
                             std::to_string(static_cast<int>(update));
    expect_within(out_buf.download(), ref, allowed, what);
    out_buf.expect_guard_intact(what);
    // attn is an input, so its bits must be the same after the launch.
    expect_bits_equal(attn_buf.download(), attn_before, what + " attn");
}

// One group, rows over one block of 1024 groups, a model-parallel split whose
// scale applies to the new terms only, and post-norm blocks that ignore attn.
const ResidualCase kResidualCases[] = {
    {1, 4, 1, true},  {3, 8, 2, true},  {2, 4096, 1, true},
    {5, 20, 4, true}, {3, 8, 2, false}, {2, 4100, 2, false},
};

TEST(Residual, UpdatesOutputWithScaledNewTerms)
{
    for (Update u : {Update::bias_residual, Update::gptj, Update::gptj_without_attn_bias}) {
        for (const ResidualCase& c : kResidualCases) {
            check_residual<float>(u, c);
            check_residual<__half>(u, c);
        }
    }
}

// The scaled new terms join the output in one fused multiply-add, after float
// sums in a fixed order: with a scale of 1/3 a product rounded on its own
// would be off in the last bit for many values.
TEST(Residual, ScaledNewTermsJoinTheOutputInOneFusedMultiplyAdd)
{
    // An mp_size of 3 matters: 1/3 has no exact float, so the scaled product is usually inexact.
    // With a power of two the product would normally be exact, and one rounding or two would give
    // the same result.
    const ResidualCase c{2, 64, 3, true};
    const ResidualInputs f = residual_inputs(c);
    const float scale = 1.0f / 3.0f;
    for (Update u : {Update::bias_residual, Update::gptj}) {
        DeviceBuffer<float> in(f.input), attn(f.attn), bias(f.bias), attn_bias(f.attn_bias),
            out(f.output);
        if (u == Update::bias_residual) {
            inference::launch_bias_residual<float>(in.get(), out.get(), attn.get(), bias.get(),
                                                   attn_bias.get(), c.batch, c.hidden, c.mp_size,
                                                   true, nullptr);
        } else {
            inference::launch_gptj_residual_add<float>(in.get(), out.get(), attn.get(), bias.get(),
                                                       attn_bias.get(), c.hidden, c.batch,
                                                       c.mp_size, nullptr);
        }
        const std::vector<float> got = out.download();
        for (size_t e = 0; e < got.size(); ++e) {
            const size_t col = e % c.hidden;
            // Float addition is not associative, so the parentheses are part of what is checked.
            // The two updates add their biases in opposite orders, and gptj adds attn to the
            // output first, outside the scale.
            const float want =
                u == Update::bias_residual
                    ? std::fmaf(((f.input[e] + f.attn[e]) + f.bias[col]) + f.attn_bias[col], scale,
                                f.output[e])
                    : std::fmaf((f.input[e] + f.attn_bias[col]) + f.bias[col], scale,
                                f.output[e] + f.attn[e]);
            // The comparison is exact, so regrouping the kernel's sums can fail here even when
            // check_residual still accepts the result.
            EXPECT_EQ(got[e], want) << "update " << static_cast<int>(u) << " element " << e;
        }
    }
}

// Rows narrower than one group hold no whole bias group: nothing changes
// (and nothing divides by zero).
TEST(Residual, RowsNarrowerThanAGroupAreLeftAlone)
{
    const std::vector<float> v = random_values<float>(16, -1, 1, 86);
    DeviceBuffer<float> in(v), out(v), attn(v), bias(v);
    // Both calls describe 8 rows of 2 values, with the batch and hidden arguments in opposite
    // order. They share the output buffer, so the one comparison at the end covers both.
    inference::launch_bias_residual<float>(in.get(), out.get(), attn.get(), bias.get(), bias.get(),
                                           8, 2, 1, true, nullptr);
    inference::launch_gptj_residual_add<float>(in.get(), out.get(), attn.get(), bias.get(), nullptr,
                                               2, 8, 1, nullptr);
    expect_bits_equal(out.download(), v, "narrow rows");
}

TEST(Residual, LaunchShapes)
{
    struct Shape {
        int batch, hidden;
        unsigned blocks;
    };
    // A block has 1024 threads with four floats each, so 4096 values fill one block and 4100
    // values, 1025 groups, need a second. An empty batch still launches one block.
    const Shape shapes[] = {{0, 8, 1}, {1, 4096, 1}, {2, 4096, 2}, {1, 4100, 2}};
    for (const Shape& s : shapes) {
        // The extra element keeps the buffer from having size zero when the batch is 0.
        DeviceBuffer<float> f(static_cast<size_t>(s.batch) * s.hidden + 1);
        const auto log = launches_of([&] {
            inference::launch_bias_residual<float>(f.get(), f.get(), f.get(), f.get(), f.get(),
                                                   s.batch, s.hidden, 1, false, nullptr);
            inference::launch_gptj_residual_add<float>(f.get(), f.get(), f.get(), f.get(), nullptr,
                                                       s.hidden, s.batch, 1, nullptr);
        });
        ASSERT_EQ(log.size(), 2u);
        expect_launch(log[0], "fused_bias_residual<T>", dim3(s.blocks), dim3(1024));
        expect_launch(log[1], "gptj_residual_add<T>", dim3(s.blocks), dim3(1024));
    }
}

// The coefficient vector holds 2 * hidden values: the first half weights the residual column by
// column, the second half the MLP output. The MLP output starts in the out buffer and is
// overwritten by the mix.
template <typename T>
void check_moe(int rows, int hidden, const std::vector<float>& coef_values)
{
    const std::vector<T> residual = random_values<T>(static_cast<size_t>(rows) * hidden, -2, 2, 87);
    const std::vector<T> mlp = random_values<T>(residual.size(), -2, 2, 88);
    const std::vector<T> coef = as_type<T>(coef_values);
    DeviceBuffer<T> res_buf(residual), coef_buf(coef);
    GuardedBuffer<T> out(mlp);
    inference::launch_moe_res_matmul<T>(res_buf.get(), coef_buf.get(), out.get(), rows, hidden,
                                        nullptr);
    std::vector<double> ref(mlp.size()), allowed(mlp.size());
    for (size_t e = 0; e < mlp.size(); ++e) {
        const size_t i = e % hidden;
        const double r = as_double(residual[e]) * as_double(coef[i]);
        const double m = as_double(mlp[e]) * as_double(coef[hidden + i]);
        ref[e] = r + m;
        // The half form rounds the product before its fused multiply-add.
        allowed[e] = allowed_error<T>(std::fabs(r) + std::fabs(m), 2, 0) +
                     allowed_error<float>(ref[e], 0, 2);
    }
    const std::string what =
        "moe rows " + std::to_string(rows) + " hidden " + std::to_string(hidden);
    expect_within(out.download(), ref, allowed, what);
    out.expect_guard_intact(what);
}

TEST(MoeResidual, MixesResidualAndMlpOutputByCoefficients)
{
    for (int hidden : {8, 4096, 4104}) {
        const std::vector<float> random = random_values<float>(2 * hidden, -1, 1, 89);
        // The coefficients of ones and zeros each select one side, so reading the two halves in
        // the wrong order would return the other operand.
        std::vector<float> residual_only(2 * hidden, 0.0f), mlp_only(2 * hidden, 0.0f);
        std::fill(residual_only.begin(), residual_only.begin() + hidden, 1.0f);
        std::fill(mlp_only.begin() + hidden, mlp_only.end(), 1.0f);
        const std::vector<float>* coefs[] = {&random, &residual_only, &mlp_only};
        for (const std::vector<float>* coef : coefs) {
            check_moe<float>(3, hidden, *coef);
            check_moe<__half>(3, hidden, *coef);
        }
    }
}

// The MLP term is rounded to T before the fused multiply-add with the
// residual term: with u the spacing of T above 1, (1 + u) * (1 + u) rounds to
// 1 + 2u, and adding 1 * u / 2 is then a tie that rounds to even, 1 + 2u. The
// unrounded product would carry the sum past the tie, to 1 + 3u.
template <typename T>
void check_moe_rounds_mlp_product(double u)
{
    const std::vector<T> residual(4, to_type<T>(1.0f));
    std::vector<T> coef(8, to_type<T>(static_cast<float>(1.0 + u)));
    // The first four coefficients, for the residual, become u / 2; the last four stay at 1 + u for
    // the MLP side.
    std::fill(coef.begin(), coef.begin() + 4, to_type<T>(static_cast<float>(u / 2)));
    DeviceBuffer<T> res(residual), c(coef),
        out(std::vector<T>(4, to_type<T>(static_cast<float>(1.0 + u))));
    inference::launch_moe_res_matmul<T>(res.get(), c.get(), out.get(), 1, 4, nullptr);
    for (const T v : out.download()) EXPECT_EQ(as_double(v), 1.0 + 2 * u) << type_name<T>();
}

TEST(MoeResidual, MlpProductIsRoundedBeforeTheMultiplyAdd)
{
    // These are the spacings above 1 of float and half. For half, u / 2 is 0.00048828125, and
    // adding it to the rounded product 1.001953125 lands midway between 1.001953125 and
    // 1.0029296875; the even one, 1.001953125, is expected.
    check_moe_rounds_mlp_product<float>(std::ldexp(1.0, -23));
    check_moe_rounds_mlp_product<__half>(std::ldexp(1.0, -10));
}

// A bitwise comparison works because multiplying by 1 is exact and adding the MLP value times 0, a
// signed zero, leaves a nonzero residual unchanged. The output starts with different random
// values, so a skipped write would show.
TEST(MoeResidual, ResidualCoefficientsCopyTheResidual)
{
    const std::vector<float> residual = random_values<float>(16, -2, 2, 90);
    std::vector<float> coef(16, 0.0f);
    std::fill(coef.begin(), coef.begin() + 8, 1.0f);
    DeviceBuffer<float> res(residual), c(coef), out(random_values<float>(16, -2, 2, 91));
    const auto log = launches_of([&] {
        inference::launch_moe_res_matmul<float>(res.get(), c.get(), out.get(), 2, 8, nullptr);
    });
    ASSERT_EQ(log.size(), 1u);
    // The grid follows the two rows: 16 values would fit in one block of 1024 threads, yet two
    // blocks are expected.
    expect_launch(log[0], "moe_res_matmul<T>", dim3(2), dim3(1024));
    expect_bits_equal(out.download(), residual, "residual copy");
}

}  // namespace
