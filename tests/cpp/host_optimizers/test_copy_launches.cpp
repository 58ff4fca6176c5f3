// Which device copies a step launches, with which kernel and block count, on
// which stream: the stages' tiles in order, alternating between the two
// staging buffers and their streams across stages and steps.
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>
#include <hostgpu_testing.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_adam.h"
#include "launch_log.h"

namespace {

struct Copy {
    std::string kernel;
    unsigned blocks;
    int stream;  // 0: the stream current at construction, 1: the pool stream
};

const char* const c_float = "param_update_kernel";
const char* const c_half = "param_update_kernel_half";

class CopyLaunches : public ::testing::Test {
protected:
    CopyLaunches() : optimizer(1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, false)
    {
        optimizer.IncrementStep(1, 0.9f, 0.999f);
        optimizer.update_state(1e-3f, 1e-8f, 0.0f, true);
    }

    // Runs one step of n elements and returns the copies it launched.
    std::vector<Copy> step(size_t n, bool half_precision, bool with_copy = true)
    {
        params.assign(n, 0.5f);  // as fp16, two values per float; more than enough
        grads.assign(n, 0.25f);
        exp_avg.assign(n, 0.0f);
        exp_avg_sq.assign(n, 0.0f);
        device.assign(n, __half(0.0f));
        const auto log = kernel_test::launches_of([&] {
            optimizer.Step_8(params.data(), grads.data(), {exp_avg.data(), exp_avg_sq.data()}, n,
                             with_copy ? device.data() : nullptr, half_precision);
            optimizer.SynchronizeStreams();
        });

        std::vector<Copy> copies;
        for (const auto& record : log) {
            EXPECT_EQ(record.block.x, 1024u);
            copies.push_back({record.kernel, record.grid.x, stream_number(record.stream)});
        }
        return copies;
    }

    int stream_number(hipStream_t stream)
    {
        if (stream == current) return 0;
        if (!pool) pool = stream;
        EXPECT_EQ(stream, pool);
        return 1;
    }

    Adam_Optimizer optimizer;
    hipStream_t current = Context::Instance().GetCurrentStream();
    hipStream_t pool = nullptr;
    std::vector<float> params, grads, exp_avg, exp_avg_sq;
    std::vector<__half> device;
};

void expect_copies(const std::vector<Copy>& got, const std::vector<Copy>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kernel, want[i].kernel) << "copy " << i;
        EXPECT_EQ(got[i].blocks, want[i].blocks) << "copy " << i;
        EXPECT_EQ(got[i].stream, want[i].stream) << "copy " << i;
    }
}

TEST_F(CopyLaunches, OneCopyPerCoveringStageAlternatingStreams)
{
    // 100 = 64 + 32 + 4: stage 8 covers nothing.
    expect_copies(step(100, false), {{c_float, 1, 0}, {c_float, 1, 1}, {c_float, 1, 0}});
    // The next step continues the alternation.
    expect_copies(step(100, false), {{c_float, 1, 1}, {c_float, 1, 0}, {c_float, 1, 1}});
}

TEST_F(CopyLaunches, HalfModeCopiesVectorTilesAsHalfAndTheTailAsFloat)
{
    // 2091 = 2048 + 32 + 8 + 3; the fp16 copy counts blocks in words.
    expect_copies(step(2091, true),
                  {{c_half, 1, 0}, {c_half, 1, 1}, {c_half, 1, 0}, {c_float, 1, 1}});
    expect_copies(step(2091, false),
                  {{c_float, 2, 0}, {c_float, 1, 1}, {c_float, 1, 0}, {c_float, 1, 1}});
}

TEST_F(CopyLaunches, EmptyStepsAndPlainStepsLaunchNothingAndKeepTheBuffer)
{
    expect_copies(step(7, false), {{c_float, 1, 0}});
    expect_copies(step(0, false), {});
    expect_copies(step(1000, false, false), {});
    expect_copies(step(64, true), {{c_half, 1, 1}});
}

}  // namespace
