// Schedule orders: the order in which a block's runnable threads resume.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <hostgpu_testing.h>

#include <algorithm>
#include <numeric>
#include <set>

namespace {

using hostgpu::testing::ScheduleOrder;
using hostgpu::testing::ScopedSchedule;

// Runs the recording kernel under whatever schedule is in force, so the caller must hold its
// ScopedSchedule across the call. The launch is checked with EXPECT because a fatal assertion
// cannot be used in a function that returns a value.
std::vector<int> resume_order(int threads)
{
    DeviceBuffer<int> d_order(threads);
    launch_resume_order(d_order.get(), threads);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    return d_order.download();
}

TEST(Schedule, AscendingResumesByFlatIndex)
{
    ScopedSchedule s(ScheduleOrder::ascending);
    std::vector<int> expected(300);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(resume_order(300), expected);
}

TEST(Schedule, DescendingResumesFromTheLastThread)
{
    ScopedSchedule s(ScheduleOrder::descending);
    std::vector<int> expected(300);
    // Entry 0 is thread 299 and entry 299 is thread 0.
    for (int i = 0; i < 300; ++i) expected[i] = 299 - i;
    EXPECT_EQ(resume_order(300), expected);
}

TEST(Schedule, ShuffleIsASeededPermutation)
{
    std::vector<int> first, again, other;
    {
        ScopedSchedule s(ScheduleOrder::shuffle, 7);
        first = resume_order(512);
        // The second launch runs under the same scope without setting the seed again. It must
        // repeat the first, so a shuffle starts afresh from its seed at each launch and does not
        // carry on from the previous one.
        again = resume_order(512);
    }
    {
        ScopedSchedule s(ScheduleOrder::shuffle, 8);
        other = resume_order(512);
    }
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // Sorting must give back 0 to 511, which shows that no thread is missing or resumed twice. The
    // later comparison with the unsorted result rules out a shuffle that leaves the ascending
    // order as it was.
    std::vector<int> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> identity(512);
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity);
    EXPECT_NE(first, identity);
}

// Over many seeds a shuffle of a few threads gives each of their orders.
TEST(Schedule, ShuffleReachesEveryOrderOfAFewThreads)
{
    for (int threads : {2, 3, 4}) {
        std::set<std::vector<int>> seen;
        // The most orders to reach is 24, for four threads, so 300 seeds give each about 12
        // chances. The seeds are fixed, so the outcome does not vary from run to run.
        for (uint64_t seed = 0; seed < 300; ++seed) {
            ScopedSchedule s(ScheduleOrder::shuffle, seed);
            seen.insert(resume_order(threads));
        }
        // The factorial of the thread count: 2, 6 and 24 orders.
        int orders = 1;
        for (int k = 2; k <= threads; ++k) orders *= k;
        EXPECT_EQ(seen.size(), static_cast<size_t>(orders)) << threads << " threads";
        std::vector<int> identity(threads);
        std::iota(identity.begin(), identity.end(), 0);
        EXPECT_EQ(seen.count(identity), 1u) << threads << " threads";
    }
}

TEST(Schedule, ScopedSettingIsRestored)
{
    // Read instead of assumed, because HOSTGPU_SCHEDULE may have selected an order other than
    // ascending for the whole run.
    const ScheduleOrder before = hostgpu::testing::schedule_order();
    {
        ScopedSchedule s(ScheduleOrder::descending);
    }
    EXPECT_EQ(hostgpu::testing::schedule_order(), before);
}

// Tickets taken before and after a shuffle: in wavefront-major order a
// wavefront's lanes go on past the shuffle before the next wavefront starts.
TEST(Schedule, WavefrontMajorRunsOneWavefrontAhead)
{
    // Three full wavefronts of 64 lanes, with two tickets for each thread.
    const int threads = 192;
    DeviceBuffer<int> d_tickets(2 * threads);
    for (ScheduleOrder order : {ScheduleOrder::ascending, ScheduleOrder::wavefront_major}) {
        ScopedSchedule s(order);
        launch_wave_run_ahead(d_tickets.get(), threads);
        expect_launch_ok();
        const std::vector<int> tickets = d_tickets.download();
        for (int t = 0; t < threads; ++t) {
            const int w = t / 64, lane = t % 64;
            // Thread 70 is lane 6 of wavefront 1. Ascending, all 192 first tickets are taken
            // before any second one, so it holds 70 and 262. In wavefront-major order wavefront 0
            // has already used tickets 0 to 127, so it holds 134 and 198.
            const int before = order == ScheduleOrder::ascending ? t : 128 * w + lane;
            const int after = order == ScheduleOrder::ascending ? threads + t : 128 * w + 64 + lane;
            ASSERT_EQ(tickets[2 * t], before) << "thread " << t;
            ASSERT_EQ(tickets[2 * t + 1], after) << "thread " << t;
        }
    }
}

// One value of the variable and what it must select. The order and seed are compared only when
// accepted is true, and the seed only for a shuffle.
struct ScheduleSetting {
    const char* value;
    bool accepted;
    ScheduleOrder order;
    uint64_t seed;
};

ScheduleSetting refused(const char* value)
{
    return ScheduleSetting{value, false, ScheduleOrder::ascending, 0};
}

class ScheduleSettingDeathTest : public ::testing::TestWithParam<ScheduleSetting> {};

// In a child process, which reads HOSTGPU_SCHEDULE at its first use of the
// setting: a valid value selects its order (and a shuffle its seed), any other
// value aborts naming it.
TEST_P(ScheduleSettingDeathTest, IsReadFromTheEnvironment)
{
    // The threadsafe style starts the child by running the test binary again for this test alone,
    // so no earlier test has made the process read the setting before setenv changes it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScheduleSetting c = GetParam();
    if (c.accepted) {
        EXPECT_EXIT(
            {
                setenv("HOSTGPU_SCHEDULE", c.value, 1);
                bool ok = hostgpu::testing::schedule_order() == c.order;
                if (c.order == ScheduleOrder::shuffle) {
                    // The seed is checked through its effect: the order obtained from the
                    // environment must equal the one obtained after setting c.seed directly. This
                    // launch has to come first, since set_schedule replaces what the environment
                    // selected.
                    const std::vector<int> from_environment = resume_order(256);
                    hostgpu::testing::set_schedule(ScheduleOrder::shuffle, c.seed);
                    ok = ok && resume_order(256) == from_environment;
                }
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    } else {
        EXPECT_DEATH(
            {
                setenv("HOSTGPU_SCHEDULE", c.value, 1);
                (void)hostgpu::testing::schedule_order();
            },
            "HOSTGPU_SCHEDULE='.*' is not ascending, descending, shuffle:<seed> or "
            "wavefront-major");
    }
}

// The long seed is the largest 64-bit unsigned value, the upper end of what is accepted. The
// refused values show that matching is exact: a missing seed, stray characters around it, a
// capital letter, an underscore for the hyphen and a trailing space all abort.
INSTANTIATE_TEST_SUITE_P(
    Values, ScheduleSettingDeathTest,
    ::testing::Values(ScheduleSetting{"", true, ScheduleOrder::ascending, 0},
                      ScheduleSetting{"ascending", true, ScheduleOrder::ascending, 0},
                      ScheduleSetting{"descending", true, ScheduleOrder::descending, 0},
                      ScheduleSetting{"wavefront-major", true, ScheduleOrder::wavefront_major, 0},
                      ScheduleSetting{"shuffle:11", true, ScheduleOrder::shuffle, 11},
                      ScheduleSetting{"shuffle:0", true, ScheduleOrder::shuffle, 0},
                      ScheduleSetting{"shuffle:18446744073709551615", true, ScheduleOrder::shuffle,
                                      18446744073709551615ull},
                      refused("shuffle:"), refused("shuffle:11x"), refused("shuffle:x11"),
                      refused("shuffle"), refused("Descending"), refused("wavefront_major"),
                      refused("ascending ")));

struct RaceCase {
    ScheduleOrder order;
    uint64_t seed;
};

class MissingBarrier : public ::testing::TestWithParam<RaceCase> {};

// A read of group memory followed by a shuffle and a write to the slots read:
// correct with a barrier between the read and the write in every order; the
// wavefront-major order exposes the missing barrier.
TEST_P(MissingBarrier, ReadThenShuffleThenWriteNeedsABarrier)
{
    ScopedSchedule s(GetParam().order, GetParam().seed);
    const int threads = 256;
    std::vector<int> in(threads), expected(threads);
    for (int t = 0; t < threads; ++t) in[t] = 3 * t + 1;
    // Each thread ends up with a value from the next wavefront, by way of its neighbour lane.
    // Thread 0 expects in[65] + 1000 = 1196, and thread 255 wraps round to in[62] + 1000 = 1187.
    for (int t = 0; t < threads; ++t) expected[t] = in[((t ^ 1) + 64) % threads] + 1000;
    DeviceBuffer<int> d_in(in), d_out(threads);
    launch_read_exchange_write(d_in.get(), d_out.get(), threads, true);
    expect_launch_ok();
    EXPECT_EQ(d_out.download(), expected);
    // Without the barrier a result is demanded only for this order, where a wavefront can write
    // its slots before another has read them. One differing element is enough for EXPECT_NE.
    if (GetParam().order == ScheduleOrder::wavefront_major) {
        launch_read_exchange_write(d_in.get(), d_out.get(), threads, false);
        expect_launch_ok();
        EXPECT_NE(d_out.download(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, MissingBarrier,
                         ::testing::Values(RaceCase{ScheduleOrder::ascending, 0},
                                           RaceCase{ScheduleOrder::descending, 0},
                                           RaceCase{ScheduleOrder::shuffle, 11},
                                           RaceCase{ScheduleOrder::wavefront_major, 0}));

class ScheduleIndependence : public ::testing::TestWithParam<int> {};

// Kernels that synchronise correctly give the same results in every order.
TEST_P(ScheduleIndependence, BarrierTileAndShuffleKernelsDoNotDependOnTheOrder)
{
    const ScheduleOrder orders[] = {ScheduleOrder::ascending, ScheduleOrder::descending,
                                    ScheduleOrder::shuffle, ScheduleOrder::wavefront_major};
    // Parameters 0 to 7 go through the four orders twice. The parameter is also the seed, so the
    // two shuffles use seeds 2 and 6.
    ScopedSchedule s(orders[GetParam() % 4], static_cast<uint64_t>(GetParam()));
    DeviceBuffer<int> d_out(1024);
    launch_barrier_early_exit(d_out.get(), 1024, 900);
    std::vector<int> out = d_out.download();
    // The first 900 threads form a ring that must close without those that left: thread 0 expects
    // 1001 and thread 899 expects 1000.
    for (int t = 0; t < 900; ++t) ASSERT_EQ(out[t], (t + 1) % 900 + 1000);
    launch_tile_sync_exchange(d_out.get(), 1024);
    out = d_out.download();
    // A ring within each tile of 16: thread 31 is the last of its tile and takes the value of
    // thread 16, 7 * 16 = 112.
    for (int t = 0; t < 1024; ++t) ASSERT_EQ(out[t], 7 * (t / 16 * 16 + (t % 16 + 1) % 16));
    std::vector<int> in(1024), masks(1024, 5);
    std::iota(in.begin(), in.end(), 0);
    DeviceBuffer<int> d_in(in), d_masks(masks);
    launch_shuffle_int(kShflXor, d_in.get(), d_masks.get(), 64, d_out.get(), 1024, 1024);
    out = d_out.download();
    // The mask 5 changes only low bits of the lane, so each source stays in the caller's
    // wavefront.
    for (int t = 0; t < 1024; ++t) ASSERT_EQ(out[t], t ^ 5);
}

INSTANTIATE_TEST_SUITE_P(Orders, ScheduleIndependence, ::testing::Range(0, 8));

}  // namespace
