// Host threads that come and go, as OpenMP's do whenever a parallel region
// asks for fewer threads than the one before: a host thread that starts
// running blocks after another has ended takes over what that one had made,
// and runs kernels exactly as a thread of its own would.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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

// Runs one block of kThreads threads that each fill `bytes` of their stacks
// and wait at a barrier: how many found their bytes changed, plus one when
// the launch failed.
int private_stack_failures(int bytes)
{
    DeviceBuffer<int> d_changed(kThreads);
    launch_private_stack(d_changed.get(), kThreads, bytes);
    int failures = hipGetLastError() != hipSuccess;
    for (int changed : d_changed.download()) failures += changed != 0;
    return failures;
}

long page_faults_of_this_thread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Whether madvise makes guard regions here (Linux 6.13 and later).
bool kernel_has_guard_regions()
{
    constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL
    const long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool has = madvise(p, page, kGuardInstall) == 0;
    munmap(p, page);
    return has;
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
    constexpr int kHostThreads = 4;
    // Each block on a host thread of the launching thread's OpenMP team.
    constexpr int kBlocks = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> host;
        std::vector<int> failures(kHostThreads, 0);
        for (int h = 0; h < kHostThreads; ++h)
            host.emplace_back([&failures, h] {
                failures[h] += private_stack_failures(4096);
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

TEST(HostThreads, ManyAtOnceEachWithABlockOfWaitingThreads)
{
    if (!kernel_has_guard_regions())
        GTEST_SKIP() << "with guard pages made by mprotect, every stack takes two of the "
                        "process's vm.max_map_count memory mappings";
    // More stacks at once than 65530 mappings would allow at two per stack.
    constexpr int kHostThreads = 34;
    std::mutex mutex;
    std::condition_variable all_ran;
    int ran = 0;
    std::vector<int> failures(kHostThreads, 0);
    std::vector<std::thread> host;
    for (int h = 0; h < kHostThreads; ++h)
        host.emplace_back([&, h] {
            failures[h] += private_stack_failures(64);
            // Every host thread keeps its scheduler until all have run.
            std::unique_lock<std::mutex> lock(mutex);
            if (++ran == kHostThreads) all_ran.notify_all();
            all_ran.wait(lock, [&] { return ran == kHostThreads; });
        });
    for (std::thread& t : host) t.join();
    for (int h = 0; h < kHostThreads; ++h) EXPECT_EQ(failures[h], 0) << "host thread " << h;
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
