// The quantization launchers: one block of 1024 threads per group on the
// caller's stream, no dynamic group memory, and for the stochastic forms one
// offset increment of (values per group) / 1024 taken before the launch, with
// oversized groups refused before the offset moves.
#include <gtest/gtest.h>

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <hostgpu_testing.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "context_random.h"
#include "custom_hip_layers.h"
#include "launch_log.h"

namespace {

// Stand-in for the module context's random state.
uint64_t offset = 0;
// One entry per call of the function below, in call order and zero increments included, so a test
// can compare the whole sequence and not just the sum.
std::vector<uint64_t> increments;

}  // namespace

// Sits outside the anonymous namespaces because it needs external linkage to be called from other
// translation units. It returns the offset as it was before the increment: with the offset at 7,
// an increment of 4 returns {42, 7} and leaves 11.
std::pair<uint64_t, uint64_t> torvex_context_increment_offset(uint64_t increment)
{
    increments.push_back(increment);
    const uint64_t before = offset;
    offset += increment;
    return {42, before};
}

namespace {

using Launcher = void (*)(float*, int, int, int, hipStream_t);
using HalfLauncher = void (*)(__half*, int, int, int, hipStream_t);

struct LauncherCase {
    const char* kernel;
    bool stochastic;
    Launcher launch_float;
    HalfLauncher launch_half;
};

// The kernel names hold a literal <T>, so the float and the half launch of a form are both checked
// against the same string.
const LauncherCase kLaunchers[] = {
    {"quantize_kernel<T>", false, launch_quantize_kernel<float>, launch_quantize_kernel<__half>},
    {"quantize_kernel_asym<T>", false, launch_quantize_kernel_asym<float>,
     launch_quantize_kernel_asym<__half>},
    {"sr_quantize_kernel<T>", true, launch_sr_quantize_kernel<float>,
     launch_sr_quantize_kernel<__half>},
    {"sr_quantize_kernel_asym<T>", true, launch_sr_quantize_kernel_asym<float>,
     launch_sr_quantize_kernel_asym<__half>},
};

// (values, groups, increment of a stochastic launch)
struct Shape {
    int n;
    int groups;
    uint64_t increment;
};

// Both divisions drop their remainder. 2047 * 5 + 3 = 10238 values in 5 groups give 2047 per
// group, and 2047 / 1024 gives 1; 8 values in 16 groups give 0.
const Shape kShapes[] = {
    {4096 * 3, 3, 4}, {10, 1, 0}, {10, 3, 0}, {2047 * 5 + 3, 5, 1}, {8, 16, 0}, {524288, 1, 512},
};

class QuantizerLaunches : public ::testing::TestWithParam<LauncherCase> {
protected:
    // The offset and the increments are globals that outlive a test, so each test starts by
    // resetting them; the offset starts at 7 to match expected_offset below.
    void SetUp() override
    {
        ASSERT_EQ(hipStreamCreate(&stream_), hipSuccess);
        offset = 7;
        increments.clear();
    }
    void TearDown() override { EXPECT_EQ(hipStreamDestroy(stream_), hipSuccess); }

    template <typename T, typename Launch>
    std::vector<hostgpu::testing::LaunchRecord> launch(Launch launcher, int n, int groups)
    {
        std::vector<T> data(static_cast<size_t>(n));
        return kernel_test::launches_of([&] { launcher(data.data(), n, groups, 8, stream_); });
    }

    hipStream_t stream_ = nullptr;
};

void expect_one_launch(const std::vector<hostgpu::testing::LaunchRecord>& log, const char* kernel,
                       int groups, hipStream_t stream)
{
    // Stops here on an empty log, before log[0] is read. The assertion leaves only this function,
    // so the caller goes on to its next shape.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kernel, kernel);
    EXPECT_EQ(log[0].grid.x, static_cast<uint32_t>(groups));
    EXPECT_EQ(log[0].grid.y, 1u);
    EXPECT_EQ(log[0].grid.z, 1u);
    EXPECT_EQ(log[0].block.x, 1024u);
    EXPECT_EQ(log[0].block.y, 1u);
    EXPECT_EQ(log[0].block.z, 1u);
    EXPECT_EQ(log[0].dynamic_shared, 0u);
    EXPECT_EQ(log[0].stream, stream);
}

TEST_P(QuantizerLaunches, OneBlockOfThousandTwentyFourThreadsPerGroup)
{
    const LauncherCase& c = GetParam();
    for (const Shape& s : kShapes) {
        SCOPED_TRACE("n " + std::to_string(s.n) + ", groups " + std::to_string(s.groups));
        expect_one_launch(launch<float>(c.launch_float, s.n, s.groups), c.kernel, s.groups,
                          stream_);
        expect_one_launch(launch<__half>(c.launch_half, s.n, s.groups), c.kernel, s.groups,
                          stream_);
    }
}

TEST_P(QuantizerLaunches, StochasticFormsAdvanceTheOffsetByValuesPerGroupOver1024)
{
    const LauncherCase& c = GetParam();
    std::vector<uint64_t> expected;
    uint64_t expected_offset = 7;
    for (const Shape& s : kShapes) {
        launch<float>(c.launch_float, s.n, s.groups);
        launch<__half>(c.launch_half, s.n, s.groups);
        if (c.stochastic) {
            // Two entries per shape, one for the float and one for the half launch. Over kShapes
            // the increments add up to 517, so the offset ends at 7 + 2 * 517 = 1041; for the
            // other forms the list stays empty and the offset stays 7.
            expected.insert(expected.end(), {s.increment, s.increment});
            expected_offset += 2 * s.increment;
        }
    }
    EXPECT_EQ(increments, expected);
    EXPECT_EQ(offset, expected_offset);
}

INSTANTIATE_TEST_SUITE_P(AllForms, QuantizerLaunches, ::testing::ValuesIn(kLaunchers),
                         [](const ::testing::TestParamInfo<LauncherCase>& info) {
                             std::string name = info.param.kernel;
                             // Test names may hold only letters, digits and underscores, so the
                             // name is cut before the <.
                             return name.substr(0, name.find('<'));
                         });

// Runs without the fixture, so it resets the shared state itself.
TEST(StochasticQuantizerLaunches, GroupsBeyondTheStoreAreRefusedBeforeTheOffsetMoves)
{
    offset = 7;
    increments.clear();
    for (const LauncherCase& c : kLaunchers) {
        if (!c.stochastic) continue;
        // 524289 is one above the largest shape launched above, yet 524289 / 1024 is still 512, so
        // the increment alone could not tell the two apart.
        for (const int n : {524289, 1052671}) {
            SCOPED_TRACE(std::string(c.kernel) + ", n " + std::to_string(n));
            std::vector<float> data(static_cast<size_t>(n));
            // The exception is caught inside the lambda; if it escaped, launches_of would not
            // reach the call that stops the log.
            EXPECT_TRUE(kernel_test::launches_of([&] {
                            EXPECT_THROW(c.launch_float(data.data(), n, 1, 8, nullptr),
                                         std::runtime_error);
                        }).empty());
        }
    }
    EXPECT_TRUE(increments.empty());
    EXPECT_EQ(offset, 7u);
}

}  // namespace
