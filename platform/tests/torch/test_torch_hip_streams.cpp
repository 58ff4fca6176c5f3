// Current and pooled streams of PyTorch's HIP API.
#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using namespace c10::hip;

// Every test leaves the null stream current again.
class CurrentStream : public ::testing::Test {
protected:
    // The current stream outlasts a test, because tests share one thread. A pooled stream left
    // behind would fail IsTheNullStreamUntilSet if that ran later, as it can under shuffling or
    // repetition.
    void TearDown() override
    {
        setCurrentHIPStreamMasqueradingAsCUDA(getDefaultHIPStreamMasqueradingAsCUDA());
    }
};

TEST_F(CurrentStream, IsTheNullStreamUntilSet)
{
    EXPECT_EQ(getCurrentHIPStreamMasqueradingAsCUDA().stream(), nullptr);
    EXPECT_EQ(getCurrentHIPStreamMasqueradingAsCUDA(0).stream(), nullptr);
    EXPECT_EQ(getCurrentHIPStreamMasqueradingAsCUDA().device_index(), 0);
}

TEST_F(CurrentStream, SetAndGetRoundTrip)
{
    const HIPStreamMasqueradingAsCUDA pooled = getStreamFromPoolMasqueradingAsCUDA();
    setCurrentHIPStreamMasqueradingAsCUDA(pooled);
    const HIPStreamMasqueradingAsCUDA current = getCurrentHIPStreamMasqueradingAsCUDA();
    EXPECT_EQ(current, pooled);
    // Uses the implicit conversion to the raw handle, which must agree with stream().
    const hipStream_t raw = current;
    EXPECT_EQ(raw, pooled.stream());
    EXPECT_EQ(at::hip::getCurrentHIPStreamMasqueradingAsCUDA(0).stream(), pooled.stream());
}

TEST_F(CurrentStream, IsPerThreadAsInPyTorch)
{
    setCurrentHIPStreamMasqueradingAsCUDA(getStreamFromPoolMasqueradingAsCUDA());
    // The value 1 is only a marker and is not passed to HIP. If the thread stored nothing, the
    // check for null would fail. join() makes the write complete before the read.
    hipStream_t seen_by_other_thread = reinterpret_cast<hipStream_t>(1);
    std::thread([&] {
        seen_by_other_thread = getCurrentHIPStreamMasqueradingAsCUDA().stream();
    }).join();
    EXPECT_EQ(seen_by_other_thread, nullptr);
}

TEST(StreamPool, StreamsAreDistinctAndNotNull)
{
    for (bool high_priority : {false, true}) {
        // The set drops duplicates, so a size of 8 means that eight requests in a row gave eight
        // different handles.
        std::set<hipStream_t> seen;
        for (int i = 0; i < 8; ++i) {
            const hipStream_t stream =
                getStreamFromPoolMasqueradingAsCUDA(high_priority, 0).stream();
            EXPECT_NE(stream, nullptr);
            seen.insert(stream);
        }
        EXPECT_EQ(seen.size(), 8u) << (high_priority ? "high" : "low") << " priority";
    }
    EXPECT_NE(getStreamFromPoolMasqueradingAsCUDA(false),
              getStreamFromPoolMasqueradingAsCUDA(true));
}

TEST(StreamPool, HighPriorityStreamsHaveTheGreatestPriority)
{
    // HIP ranks lower numbers as more urgent, so greatest may be numerically below least. The test
    // therefore compares for equality and not by order.
    int least = 0, greatest = 0, priority = 0;
    ASSERT_EQ(hipDeviceGetStreamPriorityRange(&least, &greatest), hipSuccess);
    ASSERT_EQ(hipStreamGetPriority(getStreamFromPoolMasqueradingAsCUDA(true), &priority),
              hipSuccess);
    EXPECT_EQ(priority, greatest);
    // priority still holds the first answer here; the ASSERT on the query keeps that stale value
    // from being compared.
    ASSERT_EQ(hipStreamGetPriority(getStreamFromPoolMasqueradingAsCUDA(false), &priority),
              hipSuccess);
    EXPECT_EQ(priority, least);
}

TEST(StreamDevices, AMissingDeviceRaisesHipError)
{
    // Index 1 is one past the only device. Both calls must throw and leave no pending error.
    EXPECT_THROW(getCurrentHIPStreamMasqueradingAsCUDA(1), c10::HIPError);
    EXPECT_THROW(getStreamFromPoolMasqueradingAsCUDA(false, 1), c10::HIPError);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

}  // namespace
