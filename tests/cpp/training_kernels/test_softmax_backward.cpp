// Attention softmax backward against the float64 gradient
// dx = y * (dy - sum(dy * y)) per row, with the launch shape, for lengths
// around the switches of the per-lane value count; the length limit.
#include "custom_hip_layers.h"
#include "hostgpu_testing.h"
#include "kernel_test_support.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kernel_test;

struct BackwardCase {
    int seq;
    int batch;
    int heads;
};

// The longest row of each count of values per lane (32 * N) and the first of
// the next count; 2048 is the longest row. Odd lengths take four heads, so
// that the rows fill the blocks of four.
const BackwardCase kCases[] = {{32, 2, 2},   {33, 1, 4},   {64, 1, 1},  {65, 1, 4},  {100, 1, 1},
                               {128, 1, 1},  {129, 1, 4},  {256, 1, 1}, {257, 1, 4}, {384, 1, 1},
                               {385, 1, 4},  {512, 1, 1},  {513, 1, 4}, {768, 1, 1}, {769, 1, 4},
                               {1024, 1, 1}, {1025, 1, 4}, {2048, 1, 1}};

// Probability rows: positive values normalised to sum 1 (in float64, then
// rounded to T), one of them one-hot; gradients in [-1, 1).
template <typename T>
std::vector<T> probabilities(int64_t rows, int seq, uint32_t seed)
{
    std::vector<double> p = as_doubles(random_values<float>(size_t(rows) * seq, 0.0f, 1.0f, seed));
    std::vector<T> y(p.size());
    for (int64_t r = 0; r < rows; ++r) {
        double* row = p.data() + r * seq;
        if (r == 1) {
            for (int k = 0; k < seq; ++k) row[k] = k == seq / 2 ? 1.0 : 0.0;
        }
        double sum = 0.0;
        for (int k = 0; k < seq; ++k) sum += row[k];
        for (int k = 0; k < seq; ++k) y[r * seq + k] = to_type<T>(static_cast<float>(row[k] / sum));
    }
    return y;
}

template <typename T>
void check_backward(const BackwardCase& c)
{
    const std::string what = "softmax backward seq " + std::to_string(c.seq);
    const int64_t rows = int64_t(c.batch) * c.heads * c.seq;
    const std::vector<T> y = probabilities<T>(rows, c.seq, 11 + c.seq);
    const std::vector<T> dy = random_values<T>(y.size(), -1.0f, 1.0f, 23 + c.seq);
    DeviceBuffer<T> grad(dy);
    DeviceBuffer<T> soft(y);

    const auto log = launches_of([&] {
        launch_attn_softmax_backward_v2<T>(grad.get(), soft.get(), c.batch, c.heads, c.seq,
                                           nullptr);
    });
    ASSERT_EQ(log.size(), 1u) << what;
    EXPECT_NE(log[0].kernel.find("softmax_backward_kernel_v2"), std::string::npos) << what;
    EXPECT_EQ(log[0].grid.x, unsigned(rows / 4)) << what;
    EXPECT_EQ(log[0].block.x, 32u) << what;
    EXPECT_EQ(log[0].block.y, 4u) << what;

    std::vector<double> ref(y.size());
    std::vector<double> magnitude(y.size());
    for (int64_t r = 0; r < rows; ++r) {
        double dot = 0.0;
        double dot_size = 0.0;
        for (int k = 0; k < c.seq; ++k) {
            dot += as_double(dy[r * c.seq + k]) * as_double(y[r * c.seq + k]);
            dot_size += std::fabs(as_double(dy[r * c.seq + k]) * as_double(y[r * c.seq + k]));
        }
        for (int k = 0; k < c.seq; ++k) {
            const int64_t i = r * c.seq + k;
            ref[i] = as_double(y[i]) * (as_double(dy[i]) - dot);
            magnitude[i] = as_double(y[i]) * (std::fabs(as_double(dy[i])) + dot_size);
        }
    }
    const std::vector<T> got = grad.download();
    expect_near_all(got, ref, magnitude, 4, what);
    // A one-hot row has a zero gradient everywhere.
    for (int k = 0; k < c.seq; ++k)
        EXPECT_EQ(as_double(got[c.seq + k]), 0.0) << what << " position " << k;
    record_same_in_every_build(what, got);
}

class SoftmaxBackward : public ::testing::TestWithParam<BackwardCase> {};

TEST_P(SoftmaxBackward, MatchesFloat64Gradient)
{
    check_backward<float>(GetParam());
    check_backward<__half>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(SwitchingLengths, SoftmaxBackward, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BackwardCase>& info) {
                             return "seq" + std::to_string(info.param.seq);
                         });

TEST(SoftmaxBackwardLimits, LongerRowsThrowBeforeQueueing)
{
    for (int seq : {2049, 32768}) {
        hostgpu::testing::start_launch_log();
        try {
            launch_attn_softmax_backward_v2<float>(nullptr, nullptr, 1, 1, seq, nullptr);
            ADD_FAILURE() << "seq " << seq << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Special sequence length found in softmax backward, seq_length: " +
                          std::to_string(seq));
        }
        hostgpu::testing::stop_launch_log();
        EXPECT_TRUE(hostgpu::testing::launch_log().empty()) << "seq " << seq;
    }
}

}  // namespace
