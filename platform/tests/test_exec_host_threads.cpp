// Host threads that come and go, as OpenMP's do whenever a parallel region
// asks for fewer threads than the one before: a host thread that starts
// running blocks after another has ended takes over what that one had made,
// and runs kernels exactly as a thread of its own would.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 1024;

std::vector<unsigned long long> stack_addresses()
{
    DeviceBuffer<unsigned long long> d_out(kThreads);
    launch_stack_address(d_out.get(), kThreads);
    expect_launch_ok();
    std::vector<unsigned long long> out = d_out.download();
    std::sort(out.begin(), out.end());
    return out;
}

long page_faults_of_this_thread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

template <class F>
void on_a_new_thread(F f)
{
    std::thread t(f);
    t.join();
}

}  // namespace

TEST(HostThreads, AThreadThatStartsAfterAnotherEndedRunsOnItsStacks)
{
    std::vector<unsigned long long> first, second;
    long second_faults = 0;
    on_a_new_thread([&] { first = stack_addresses(); });
    on_a_new_thread([&] {
        const long before = page_faults_of_this_thread();
        second = stack_addresses();
        second_faults = page_faults_of_this_thread() - before;
    });
    // Every GPU thread waited on a stack of its own...
    ASSERT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());
    // ...and the second host thread ran on the same stacks, which it did not
    // have to map or touch afresh: that would cost a page fault per stack.
    EXPECT_EQ(second, first);
    EXPECT_LT(second_faults, kThreads / 4);
}

TEST(HostThreads, ThreadsStartingAndEndingTogetherRunKernelsCorrectly)
{
    constexpr int kRounds = 12;
    constexpr int kHostThreads = 6;
    constexpr int kBlocks = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> host;
        std::vector<int> failures(kHostThreads, 0);
        for (int h = 0; h < kHostThreads; ++h)
            host.emplace_back([&failures, h] {
                DeviceBuffer<int> d_changed(kThreads);
                launch_private_stack(d_changed.get(), kThreads, 4096);
                for (int changed : d_changed.download()) failures[h] += changed != 0;
                // Several blocks: this thread's own OpenMP team runs them.
                DeviceBuffer<int> d_sums(kBlocks * 64);
                launch_recursion(d_sums.get(), kBlocks, 64, 3, h % kBlocks, 5);
                const std::vector<int> sums = d_sums.download();
                for (int i = 0; i < kBlocks * 64; ++i) {
                    const bool deep = i == (h % kBlocks) * 64 + 5;
                    failures[h] += sums[i] != (deep ? 0 + 1 + 2 + 3 : 0 + 1);
                }
                failures[h] += hipGetLastError() != hipSuccess;
            });
        for (std::thread& t : host) t.join();
        for (int h = 0; h < kHostThreads; ++h)
            ASSERT_EQ(failures[h], 0) << "round " << round << ", host thread " << h;
    }
}

TEST(HostThreadsDeathTest, AnOverflowIsReportedOnAThreadThatTookOverAnEndedOnesStacks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            on_a_new_thread([] { stack_addresses(); });
            on_a_new_thread([] {
                DeviceBuffer<int> d_out(64);
                launch_recursion(d_out.get(), 1, 64, 4096, 0, 9);
            });
        },
        "hostgpu: kernel 'recursion_kernel' in block \\(0,0,0\\): thread \\(9,0,0\\) "
        "needs more than its [0-9]+ bytes of fiber stack");
}
