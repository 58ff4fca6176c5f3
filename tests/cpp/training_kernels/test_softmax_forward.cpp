// Attention softmax forward against a float64 softmax of the masked scores,
// with the launch shape, for the sequence lengths where the launcher switches
// instantiation, block size or iteration count; the length limits.
#include "custom_hip_layers.h"
#include "hostgpu_testing.h"
#include "kernel_test_support.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kernel_test;

// Inputs as functions of their position, so that long rows need no host copy
// of the whole score tensor: scores in [-4, 4), every third row shifted down
// to [-104, -96) (a maximum far below zero, whose exponentials vanish unless
// the row's own maximum is subtracted), and a mask that suppresses every
// seventh position of a batch entry (shifted per entry).
float score_at(int64_t row, int col)
{
    const uint64_t h =
        (uint64_t(row) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(col) * 0xBF58476D1CE4E5B9ull);
    const float shift = row % 3 == 1 ? -100.0f : 0.0f;
    return static_cast<float>((h >> 40) % 8192) / 1024.0f - 4.0f + shift;
}
float mask_at(int batch, int col) { return (col + batch) % 7 == 3 ? -10000.0f : 0.0f; }

// Softmax of one row as the kernel defines it: exp(x - max) / (sum + 1e-6).
std::vector<double> reference_row(const std::vector<double>& x)
{
    const double m = *std::max_element(x.begin(), x.end());
    std::vector<double> e(x.size());
    double sum = 0.0;
    for (size_t i = 0; i < x.size(); ++i) sum += e[i] = std::exp(x[i] - m);
    for (auto& v : e) v /= sum + 1e-6;
    return e;
}

struct SoftmaxCase {
    int seq;
    int batch;
    int heads;
    unsigned grid_x;   // heads * seq / rows per block
    unsigned threads;  // per block
};

// The lengths where the launcher switches shape, with heads * seq a multiple
// of the rows that one block serves, and the launch shape the table gives.
const SoftmaxCase kCases[] = {
    {4, 1, 16, 1, 128},         // 64 rows per block, one group each
    {8, 2, 8, 1, 128},          // 64 rows per block, lane stage of 2
    {12, 1, 8, 3, 128},         // 32 rows per block, 3 of 4 lanes busy
    {16, 2, 2, 1, 128},         // 32 rows per block, lane stage of 4
    {20, 1, 4, 5, 128},         // 16 rows per block, 5 of 8 lanes busy
    {32, 1, 1, 2, 128},         // 16 rows per block, lane stage of 8
    {64, 3, 4, 32, 128},        // 8 rows per block
    {128, 2, 1, 32, 128},       // 4 rows per block, no block stage
    {256, 1, 2, 256, 128},      // 2 rows per block, block stage over 2 groups
    {300, 1, 2, 300, 256},      // 257 to 511 take the 256-thread branch
    {512, 1, 1, 256, 256},      // 2 rows per block
    {516, 1, 1, 516, 256},      // one row per block, threads 129 to 255 idle
    {8192, 1, 1, 8192, 256},    // 8 steps of 256 threads
    {8196, 1, 1, 8196, 512},    // 8 steps of 512 threads
    {16388, 1, 1, 16388, 768},  // 768 threads: 24 tiles per row, not a power of two
};

template <typename T>
void check_softmax(const SoftmaxCase& c)
{
    const std::string what = "softmax seq " + std::to_string(c.seq);
    const int64_t rows = int64_t(c.batch) * c.heads * c.seq;
    DeviceBuffer<T> vals(rows * c.seq);
    std::vector<T> mask(size_t(c.batch) * c.seq);
    for (int b = 0; b < c.batch; ++b)
        for (int k = 0; k < c.seq; ++k) mask[size_t(b) * c.seq + k] = to_type<T>(mask_at(b, k));
    DeviceBuffer<T> attn_mask(mask);

    std::vector<T> row(c.seq);
    for (int64_t r = 0; r < rows; ++r) {
        for (int k = 0; k < c.seq; ++k) row[k] = to_type<T>(score_at(r, k));
        ASSERT_EQ(
            hipMemcpy(vals.get() + r * c.seq, row.data(), c.seq * sizeof(T), hipMemcpyHostToDevice),
            hipSuccess);
    }

    const auto log = launches_of([&] {
        launch_attn_softmax<T>(vals.get(), attn_mask.get(), c.batch, c.heads, c.seq, nullptr);
    });
    ASSERT_EQ(log.size(), 1u) << what;
    EXPECT_NE(log[0].kernel.find("attn_softmax"), std::string::npos) << what;
    EXPECT_EQ(log[0].grid.x, c.grid_x) << what;
    EXPECT_EQ(log[0].grid.y, unsigned(c.batch)) << what;
    EXPECT_EQ(log[0].block.x, c.threads) << what;

    // Compared row by row; the digest covers the whole result.
    std::vector<double> x(c.seq);
    uint64_t digest = 0xcbf29ce484222325ull;
    int failures = 0;
    for (int64_t r = 0; r < rows && failures < 5; ++r) {
        ASSERT_EQ(
            hipMemcpy(row.data(), vals.get() + r * c.seq, c.seq * sizeof(T), hipMemcpyDeviceToHost),
            hipSuccess);
        const int b = static_cast<int>(r / (int64_t(c.heads) * c.seq));
        for (int k = 0; k < c.seq; ++k) {
            x[k] = as_double(to_type<T>(score_at(r, k))) + as_double(mask[size_t(b) * c.seq + k]);
        }
        const std::vector<double> ref = reference_row(x);
        const double m = *std::max_element(x.begin(), x.end());
        for (int k = 0; k < c.seq; ++k) {
            // The exponent's argument is rounded in float: its error grows with x - max.
            const double magnitude = ref[k] * (1.0 + std::fabs(x[k] - m));
            const double got = as_double(row[k]);
            if (!(std::fabs(got - ref[k]) <= tolerance<T>(ref[k], magnitude, 4))) {
                ADD_FAILURE() << what << " (" << type_name<T>() << "): row " << r << " position "
                              << k << " is " << got << ", expected " << ref[k];
                ++failures;
                break;
            }
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(row.data());
        for (size_t i = 0; i < row.size() * sizeof(T); ++i)
            digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    }
    record_same_in_every_build(what, std::vector<uint64_t>{digest});
}

class SoftmaxForward : public ::testing::TestWithParam<SoftmaxCase> {};

TEST_P(SoftmaxForward, MatchesFloat64SoftmaxOfMaskedScores)
{
    // The longest rows (67M scores and more) run in half only: the float kernel takes
    // the same path, covered at the shorter lengths.
    if (GetParam().seq < 8192) check_softmax<float>(GetParam());
    check_softmax<__half>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(SwitchingLengths, SoftmaxForward, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SoftmaxCase>& info) {
                             return "seq" + std::to_string(info.param.seq);
                         });

// Equal scores and no mask: every probability is 1 / (seq + 1e-6), the sum's
// guard against a zero divisor included (for seq 4 that is two float ulps
// below 1 / 4).
TEST(SoftmaxForwardValues, EqualScoresGiveTheGuardedUniformDistribution)
{
    for (int seq : {4, 64, 516}) {
        const int heads = 16;
        DeviceBuffer<float> vals(std::vector<float>(size_t(heads) * seq * seq, 0.5f));
        DeviceBuffer<float> mask(std::vector<float>(seq, 0.0f));
        launch_attn_softmax<float>(vals.get(), mask.get(), 1, heads, seq, nullptr);
        const double expected = 1.0 / (seq + 1e-6);
        for (float p : vals.download()) {
            ASSERT_NEAR(p, expected, 0x1p-24 * expected) << "seq " << seq;
        }
    }
}

TEST(SoftmaxForwardLimits, UnsupportedLengthsThrowBeforeQueueing)
{
    for (int seq : {32768, 40000, 2, 0}) {
        hostgpu::testing::start_launch_log();
        try {
            launch_attn_softmax<__half>(nullptr, nullptr, 1, 1, seq, nullptr);
            ADD_FAILURE() << "seq " << seq << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(),
                         "Unsupport Seq_Length! Check the restriction of the max_threads and "
                         "max_thread_iterations!");
        }
        hostgpu::testing::stop_launch_log();
        EXPECT_TRUE(hostgpu::testing::launch_log().empty()) << "seq " << seq;
    }
}

}  // namespace
