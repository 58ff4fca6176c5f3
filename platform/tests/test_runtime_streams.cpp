// Streams and events: identity, priority, immediate completion, timing.
#include <hip/hip_runtime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Streams and events are taken through creation, use and destruction, with the status of each step
// checked. Handles are kept after destruction on purpose, to show that the runtime recognizes them
// as gone. A null stream stands for the default stream and works for queries, synchronizing and
// recording, but cannot be destroyed. Nothing here waits for device work, as streams report
// completion straight away. Tests that provoke errors end by reading the pending one, so that it
// does not reach the next test.
TEST(Streams, AreDistinctHandlesWithPriorities)
{
    // Both start at 1, which is neither expected result, so the call must write both.
    int least = 1, greatest = 1;
    ASSERT_EQ(hipDeviceGetStreamPriorityRange(&least, &greatest), hipSuccess);
    EXPECT_EQ(least, 0);
    EXPECT_EQ(greatest, -1);
    hipStream_t a = nullptr, b = nullptr, high = nullptr;
    ASSERT_EQ(hipStreamCreate(&a), hipSuccess);
    ASSERT_EQ(hipStreamCreateWithFlags(&b, hipStreamNonBlocking), hipSuccess);
    // Asks for -5, which lies beyond the greatest priority of -1. A smaller number means a higher
    // priority.
    ASSERT_EQ(hipStreamCreateWithPriority(&high, hipStreamDefault, -5), hipSuccess);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // Starts outside the valid range, so a priority that was not written cannot pass as 0.
    int p = 7;
    ASSERT_EQ(hipStreamGetPriority(a, &p), hipSuccess);
    EXPECT_EQ(p, 0);
    ASSERT_EQ(hipStreamGetPriority(high, &p), hipSuccess);
    EXPECT_EQ(p, greatest);  // clamped into the range
    ASSERT_EQ(hipStreamGetPriority(nullptr, &p), hipSuccess);
    EXPECT_EQ(p, 0);
    // The cast gives the null stream the same type as the handles, which the braced list needs to
    // deduce a single element type.
    for (hipStream_t s : {a, b, high, static_cast<hipStream_t>(nullptr)}) {
        EXPECT_EQ(hipStreamSynchronize(s), hipSuccess);
        EXPECT_EQ(hipStreamQuery(s), hipSuccess);
    }
    EXPECT_EQ(hipStreamDestroy(a), hipSuccess);
    EXPECT_EQ(hipStreamDestroy(b), hipSuccess);
    EXPECT_EQ(hipStreamDestroy(high), hipSuccess);
}

TEST(Streams, BadHandlesAndFlagsAreRefused)
{
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    ASSERT_EQ(hipStreamDestroy(s), hipSuccess);
    // The variable still holds the old handle value, so this is a second destruction of the same
    // stream.
    EXPECT_EQ(hipStreamDestroy(s), hipErrorInvalidHandle);
    EXPECT_EQ(hipStreamSynchronize(s), hipErrorInvalidHandle);
    EXPECT_EQ(hipStreamDestroy(nullptr), hipErrorInvalidHandle);
    EXPECT_EQ(hipStreamCreateWithFlags(&s, 0x10), hipErrorInvalidValue);
    EXPECT_EQ(hipStreamCreate(nullptr), hipErrorInvalidValue);
    char buf[4];
    // Here s must still hold the destroyed handle, so the refused creation above may not have set
    // it to null: a null stream is the default one, on which the fill would succeed.
    EXPECT_EQ(hipMemsetAsync(buf, 0, 4, s), hipErrorInvalidHandle);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
}

// Priorities outside [greatest, least] are clamped into the range.
TEST(Streams, PrioritiesAreClampedIntoTheRange)
{
    // Each pair is the priority asked for and the one expected: -5 rises to -1, 3 and 1000 fall to
    // 0, and the two ends stay as they are.
    const int cases[][2] = {{-5, -1}, {-1, -1}, {0, 0}, {3, 0}, {1000, 0}};
    for (const auto& c : cases) {
        hipStream_t s = nullptr;
        ASSERT_EQ(hipStreamCreateWithPriority(&s, hipStreamNonBlocking, c[0]), hipSuccess);
        int p = 7;
        ASSERT_EQ(hipStreamGetPriority(s, &p), hipSuccess);
        EXPECT_EQ(p, c[1]) << "asked " << c[0];
        EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
    }
}

// Every call that takes a stream or an event refuses a destroyed one.
TEST(Streams, DestroyedHandlesAreRefusedEverywhere)
{
    hipStream_t stream = nullptr, gone_stream = nullptr;
    hipEvent_t event = nullptr, gone_event = nullptr;
    // All four handles are created before two are destroyed. A later creation could receive the
    // address of a destroyed handle and make it valid again.
    ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
    ASSERT_EQ(hipStreamCreate(&gone_stream), hipSuccess);
    ASSERT_EQ(hipEventCreate(&event), hipSuccess);
    ASSERT_EQ(hipEventCreate(&gone_event), hipSuccess);
    ASSERT_EQ(hipStreamDestroy(gone_stream), hipSuccess);
    ASSERT_EQ(hipEventDestroy(gone_event), hipSuccess);
    int priority = 0;
    struct Call {
        const char* what;
        hipError_t result;
    };
    // The calls run in written order while the array is initialized, and the loop below only
    // checks their stored results. Each call has one bad handle, with a live one wherever it takes
    // a second, so the refusal has a single cause.
    const Call calls[] = {
        {"query a destroyed stream", hipStreamQuery(gone_stream)},
        {"synchronize a destroyed stream", hipStreamSynchronize(gone_stream)},
        {"priority of a destroyed stream", hipStreamGetPriority(gone_stream, &priority)},
        {"record on a destroyed stream", hipEventRecord(event, gone_stream)},
        {"record a destroyed event", hipEventRecord(gone_event, stream)},
        {"record no event", hipEventRecord(nullptr, stream)},
        {"destroyed stream waits", hipStreamWaitEvent(gone_stream, event, 0)},
        {"wait for a destroyed event", hipStreamWaitEvent(stream, gone_event, 0)},
        {"wait for no event", hipStreamWaitEvent(stream, nullptr, 0)},
        {"synchronize a destroyed event", hipEventSynchronize(gone_event)},
        {"query a destroyed event", hipEventQuery(gone_event)},
        {"destroy a destroyed event", hipEventDestroy(gone_event)},
    };
    for (const Call& c : calls) EXPECT_EQ(c.result, hipErrorInvalidHandle) << c.what;
    // All the calls fail with the same code, so one read is enough to check and empty the pending
    // error.
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
    // The live handles took part in refused calls and can still be destroyed normally.
    EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
    EXPECT_EQ(hipEventDestroy(event), hipSuccess);
}

TEST(Events, ElapsedTimeIsRealMilliseconds)
{
    hipEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(hipEventCreate(&start), hipSuccess);
    ASSERT_EQ(hipEventCreateWithFlags(&stop, hipEventDefault), hipSuccess);
    // Recording on the null stream takes the time at the call, so the sleep below falls between
    // the two events.
    ASSERT_EQ(hipEventRecord(start, nullptr), hipSuccess);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(hipEventRecord(stop, nullptr), hipSuccess);
    EXPECT_EQ(hipEventSynchronize(stop), hipSuccess);
    EXPECT_EQ(hipEventQuery(stop), hipSuccess);
    float ms = 0;
    ASSERT_EQ(hipEventElapsedTime(&ms, start, stop), hipSuccess);
    // The bounds also settle the unit: 20 ms would read as 0.02 in seconds and as 20000 in
    // microseconds, both outside. The lower bound leaves 1 ms for clock differences, and the upper
    // one leaves room for a busy host.
    EXPECT_GE(ms, 19.0f);
    EXPECT_LT(ms, 2000.0f);
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    EXPECT_EQ(hipStreamWaitEvent(s, stop, 0), hipSuccess);
    // The same live stream and event as above, so only the non-zero flags argument can cause the
    // refusal.
    EXPECT_EQ(hipStreamWaitEvent(s, stop, 1), hipErrorInvalidValue);
    EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
    EXPECT_EQ(hipEventDestroy(start), hipSuccess);
    EXPECT_EQ(hipEventDestroy(stop), hipSuccess);
    // Still pending from the refused flags, since the successful destructions did not reset it.
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

TEST(Events, ElapsedTimeNeedsTwoRecordedTimingEvents)
{
    hipEvent_t a = nullptr, b = nullptr, untimed = nullptr;
    ASSERT_EQ(hipEventCreate(&a), hipSuccess);
    ASSERT_EQ(hipEventCreate(&b), hipSuccess);
    ASSERT_EQ(hipEventCreateWithFlags(&untimed, hipEventDisableTiming), hipSuccess);
    float ms = 0;
    ASSERT_EQ(hipEventRecord(a), hipSuccess);
    // Only a has been recorded so far, so b has no time to measure to.
    EXPECT_EQ(hipEventElapsedTime(&ms, a, b), hipErrorInvalidHandle);
    ASSERT_EQ(hipEventRecord(untimed), hipSuccess);
    // This event has been recorded, but it was created without timing, so it is refused as the
    // stop here and as the start in the next call.
    EXPECT_EQ(hipEventElapsedTime(&ms, a, untimed), hipErrorInvalidHandle);
    EXPECT_EQ(hipEventElapsedTime(&ms, untimed, a), hipErrorInvalidHandle);
    // An unrecorded event is refused as the start too, not only as the stop.
    EXPECT_EQ(hipEventElapsedTime(&ms, b, a), hipErrorInvalidHandle);
    ASSERT_EQ(hipEventRecord(b), hipSuccess);
    // Both events are now valid, so the null output pointer is the only cause, and it gives a
    // different code from a bad event.
    EXPECT_EQ(hipEventElapsedTime(nullptr, a, b), hipErrorInvalidValue);
    EXPECT_EQ(hipEventElapsedTime(&ms, a, b), hipSuccess);
    // Zero is allowed because the two records may fall within the clock's resolution; b was
    // recorded after a, so the time cannot be negative.
    EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(hipEventDestroy(a), hipSuccess);
    EXPECT_EQ(hipEventDestroy(a), hipErrorInvalidHandle);
    EXPECT_EQ(hipEventDestroy(b), hipSuccess);
    EXPECT_EQ(hipEventDestroy(untimed), hipSuccess);
    // From here a is only an output variable: its old event is gone, and each creation stores a
    // new one that is destroyed before the next.
    EXPECT_EQ(hipEventCreateWithFlags(&a, hipEventBlockingSync), hipSuccess);
    EXPECT_EQ(hipEventDestroy(a), hipSuccess);
    EXPECT_EQ(hipEventCreateWithFlags(&a, hipEventBlockingSync | hipEventDisableTiming),
              hipSuccess);
    EXPECT_EQ(hipEventDestroy(a), hipSuccess);
    EXPECT_EQ(hipEventCreateWithFlags(&a, 0x100), hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}
