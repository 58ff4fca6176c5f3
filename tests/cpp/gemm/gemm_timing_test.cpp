// The GEMM algorithm table and its timing: what is printed, what the table
// holds, and that the timing buffers never outlive the timing.
#include <gtest/gtest.h>

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <rocblas/rocblas.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "context_hip.h"
#include "gemm_test_hip.h"

namespace {

using Table = std::vector<std::array<int, 3>>;

const Table kDefaultTable(5, {99, 99, 99});
const Table kTimedTable(5, {0, 0, 0});

void start_capture() { ::testing::internal::CaptureStdout(); }

std::string end_capture()
{
    std::cout.flush();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// `directions` pairs of lines: the candidate's time, then the same id and
// time as the fastest.
void expect_timing_lines(const std::string& output, size_t directions)
{
    ASSERT_EQ(output.back(), '\n');
    const auto lines = lines_of(output);
    ASSERT_EQ(lines.size(), 2 * directions) << output;
    const std::regex candidate(R"(algo-0: ([0-9]+\.[0-9]{3})ms)");
    const std::regex fastest(R"(fast_algo 0: ([0-9]+\.[0-9]{3}) ms)");
    for (size_t i = 0; i < lines.size(); i += 2) {
        std::smatch c, f;
        ASSERT_TRUE(std::regex_match(lines[i], c, candidate)) << lines[i];
        ASSERT_TRUE(std::regex_match(lines[i + 1], f, fastest)) << lines[i + 1];
        EXPECT_EQ(c[1], f[1]) << "pair " << i / 2;
    }
}

class GemmTiming : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rocblas_create_handle(&handle), rocblas_status_success); }
    void TearDown() override { rocblas_destroy_handle(handle); }
    rocblas_handle handle = nullptr;
};

TEST_F(GemmTiming, TimingOffFillsDefaultIdsSilentlyOnce)
{
    Context ctx;
    start_capture();
    ctx.TestGemmFP16(false, 8, 128, 16, 64);
    ctx.TestGemmFP16(true, 1, 8, 2, 4);
    EXPECT_EQ(end_capture(), "");
    EXPECT_EQ(ctx.GetGemmAlgos(), kDefaultTable);
}

// Fifteen timed directions, two lines each; a second call does nothing.
TEST_F(GemmTiming, TimingOnPrintsThirtyLinesAndFillsIdZeroOnce)
{
    Context ctx;
    start_capture();
    ctx.TestGemmFP16(true, 1, 8, 1, 4);
    const std::string output = end_capture();
    expect_timing_lines(output, 15);
    EXPECT_EQ(ctx.GetGemmAlgos(), kTimedTable);

    start_capture();
    ctx.TestGemmFP16(true, 2, 16, 4, 8);
    ctx.TestGemmFP16(false, 2, 16, 4, 8);
    EXPECT_EQ(end_capture(), "");
    EXPECT_EQ(ctx.GetGemmAlgos(), kTimedTable);
}

// Warm-up calls and timed calls, per candidate; an average that is not finite
// leaves the fastest time at the largest float.
TEST_F(GemmTiming, RunCallsWarmUpThenLoopsAndKeepsTheLargestFloatForNoLoops)
{
    GemmTest<__half> test(2, 3, 4, rocblas_operation_transpose, rocblas_operation_none, handle);
    const int loops[] = {3, 0};
    for (int count : loops) {
        int calls = 0;
        start_capture();
        const int fastest = test.Run(count, [&](int algo) {
            EXPECT_EQ(algo, 0);
            ++calls;
        });
        const std::string output = end_capture();
        EXPECT_EQ(fastest, 0);
        EXPECT_EQ(calls, 5 + count);
        if (count > 0) {
            expect_timing_lines(output, 1);
        } else {
            const auto lines = lines_of(output);
            ASSERT_EQ(lines.size(), 2u) << output;
            EXPECT_EQ(lines[0], "algo-0: infms");
            EXPECT_EQ(lines[1], "fast_algo 0: 340282346638528859811704183484516925440.000 ms");
        }
    }
}

// After a test object is gone its buffers are no longer the runtime's to
// free: the runtime refuses a second hipFree of them.
template <typename Test>
void expect_buffers_released(Test* test)
{
    void* buffers[] = {test->A, test->B, test->C};
    for (void* p : buffers) ASSERT_NE(p, nullptr);
    delete test;
    for (void* p : buffers) EXPECT_EQ(hipFree(p), hipErrorInvalidValue);
    (void)hipGetLastError();
}

TEST_F(GemmTiming, TestObjectsFreeTheirBuffers)
{
    auto* plain =
        new GemmTest<__half>(4, 6, 8, rocblas_operation_transpose, rocblas_operation_none, handle);
    start_capture();
    EXPECT_EQ(plain->TestAlgo(2), (std::array<int, 3>{0, 0, 0}));
    expect_timing_lines(end_capture(), 3);
    expect_buffers_released(plain);

    const rocblas_operation transposes[] = {rocblas_operation_transpose, rocblas_operation_none};
    for (rocblas_operation transa : transposes) {
        auto* strided =
            new StridedGemmTest<__half>(3, 4, 6, 8, transa, rocblas_operation_none, handle);
        start_capture();
        EXPECT_EQ(strided->TestAlgo(2), (std::array<int, 3>{0, 0, 0}));
        expect_timing_lines(end_capture(), 3);
        expect_buffers_released(strided);
    }
}

// Allocations that fail are reported and the test times nothing.
TEST_F(GemmTiming, FailedAllocationsAreReportedAndSkipTheTiming)
{
    const int huge = 1 << 30;  // 2^61 bytes per buffer
    start_capture();
    {
        GemmTest<__half> test(huge, huge, huge, rocblas_operation_transpose, rocblas_operation_none,
                              handle);
        EXPECT_EQ(test.TestAlgo(100), (std::array<int, 3>{0, 0, 0}));
    }
    const auto lines = lines_of(end_capture());
    (void)hipGetLastError();
    ASSERT_EQ(lines.size(), 3u);
    const std::regex report(R"(CUDA runtime error: .*gemm_test_hip\.h:[0-9]+ )");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, report)) << line;
}

// A batched shape whose per-item matrix exceeds the 32-bit stride is neither
// allocated nor timed.
TEST_F(GemmTiming, StridesBeyondThirtyTwoBitsAreNotTimed)
{
    start_capture();
    StridedGemmTest<__half> test(1, 1 << 16, 1 << 16, 1, rocblas_operation_transpose,
                                 rocblas_operation_none, handle);
    EXPECT_EQ(test.A, nullptr);
    EXPECT_EQ(test.TestAlgo(100), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(end_capture(), "");
}

TEST(HipCheck, ReportsFailuresOnStandardOutputOnly)
{
    start_capture();
    check(hipSuccess, "hipFree(A)", "unit.cpp", 7);
    EXPECT_EQ(end_capture(), "");
    start_capture();
    check(hipErrorOutOfMemory, "hipMalloc((void**)&A, sizeof(T) * M * K)", "unit.cpp", 12);
    EXPECT_EQ(end_capture(), "CUDA runtime error: unit.cpp:12 \n");
}

TEST(Stopwatch, AccumulatesOnlyWhileStarted)
{
    Stopwatch watch;
    EXPECT_EQ(watch.GetTimeInSeconds(), 0.0);
    watch.Stop();
    EXPECT_EQ(watch.GetTimeInSeconds(), 0.0);
    watch.Start();
    watch.Stop();
    const double stopped = watch.GetTimeInSeconds();
    EXPECT_GE(stopped, 0.0);
    EXPECT_EQ(watch.GetTimeInSeconds(), stopped);
    watch.Restart();
    watch.Reset();
    EXPECT_EQ(watch.GetTimeInSeconds(), 0.0);
}

}  // namespace
