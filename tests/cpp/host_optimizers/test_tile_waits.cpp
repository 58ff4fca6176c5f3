// The wait rule of a step: before its third tile and every later one, over
// all stages and the tail, a step waits for the stream of the buffer that the
// tile will fill, with or without a device copy. The test binary's own
// hipStreamSynchronize records each wait and passes it on to the platform.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <hip/hip_fp16.h>

#include <vector>

#include "cpu_adam.h"

namespace {

bool s_recording = false;
std::vector<hipStream_t> s_waits;

}  // namespace

extern "C" hipError_t hipStreamSynchronize(hipStream_t stream)
{
    using Synchronize = hipError_t (*)(hipStream_t);
    static const auto platform =
        reinterpret_cast<Synchronize>(dlsym(RTLD_NEXT, "hipStreamSynchronize"));
    if (s_recording) s_waits.push_back(stream);
    return platform(stream);
}

namespace {

// The streams, as 0 (current at construction) or 1 (the other), that the
// first step of n elements of a fresh optimizer waits for before its closing
// SynchronizeStreams.
std::vector<int> waits_of_first_step(size_t n, bool with_copy)
{
    Adam_Optimizer optimizer(1e-3f, 0.9f, 0.999f, 1e-8f, 0.0f, false);
    optimizer.IncrementStep(1, 0.9f, 0.999f);
    optimizer.update_state(1e-3f, 1e-8f, 0.0f, true);
    std::vector<float> params(n, 0.5f), grads(n, 0.25f), exp_avg(n, 0.0f), exp_avg_sq(n, 0.0f);
    std::vector<__half> device(n);

    s_waits.clear();
    s_recording = true;
    optimizer.Step_8(params.data(), grads.data(), {exp_avg.data(), exp_avg_sq.data()}, n,
                     with_copy ? device.data() : nullptr, false);
    s_recording = false;
    optimizer.SynchronizeStreams();

    const hipStream_t current = Context::Instance().GetCurrentStream();
    std::vector<int> streams;
    for (hipStream_t stream : s_waits) streams.push_back(stream == current ? 0 : 1);
    return streams;
}

struct WaitCase {
    size_t n;
    bool with_copy;
    std::vector<int> streams;
};

TEST(TileWaits, FromTheThirdTileOnTheStreamOfTheBufferToFill)
{
    const WaitCase cases[] = {
        {7, true, {}},         // the tail alone
        {96, true, {}},        // 64 + 32: two tiles
        {100, true, {0}},      // 64 + 32 + 4: buffers 0, 1, 0
        {2091, true, {0, 1}},  // 2048 + 32 + 8 + 3: buffers 0, 1, 0, 1
        {100, false, {0}},     // without a copy the buffer index stays at 0
        {2091, false, {0, 0}},
    };
    for (const WaitCase& c : cases) {
        EXPECT_EQ(waits_of_first_step(c.n, c.with_copy), c.streams)
            << c.n << " elements, copy " << c.with_copy;
    }
}

}  // namespace
