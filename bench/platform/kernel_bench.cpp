// Kernels through hipLaunchKernelGGL against plain OpenMP loops over the same
// arrays.
#include "bench_kernels.h"
#include "benches.h"
#include "timing.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kElements = 64 << 20;
constexpr int kRuns = 5;

float* device_floats(size_t count)
{
    void* p = nullptr;
    if (hipMalloc(&p, count * sizeof(float)) != hipSuccess) {
        std::fprintf(stderr, "hipMalloc of %zu floats failed\n", count);
        std::exit(1);
    }
    float* f = static_cast<float*>(p);
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < count; ++i) f[i] = static_cast<float>(i % 1000) * 1e-3f;
    return f;
}

void omp_axpy(float a, const float* x, float* y, int n)
{
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i) y[i] = a * x[i] + y[i];
}

double omp_sum(const float* x, size_t n)
{
    double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
    for (size_t i = 0; i < n; ++i) sum += x[i];
    return sum;
}

void bench_axpy()
{
    float* x = device_floats(kElements);
    float* y = device_floats(kElements);
    const std::vector<double> ms = best_ms_each(kRuns, {[&] {
                                                            launch_axpy4(1e-6f, x, y, kElements);
                                                            (void)hipDeviceSynchronize();
                                                        },
                                                        [&] { omp_axpy(1e-6f, x, y, kElements); }});
    if (hipGetLastError() != hipSuccess) std::printf("axpy launch failed\n");
    print_comparison("axpy, 64M floats, 4 per thread, 512/block", ms[0], "omp loop", ms[1]);
    (void)hipFree(x);
    (void)hipFree(y);
}

void bench_block_sum(int per_thread)
{
    const int blocks = kElements / (kBlockSumThreads * per_thread);
    float* x = device_floats(kElements);
    float* sums = device_floats(blocks);
    double reference = 0.0;
    const std::vector<double> ms =
        best_ms_each(kRuns, {[&] {
                                 launch_block_sum(x, per_thread, blocks, sums);
                                 (void)hipDeviceSynchronize();
                             },
                             [&] { reference = omp_sum(x, kElements); }});
    double total = 0.0;
    for (int b = 0; b < blocks; ++b) total += sums[b];
    if (hipGetLastError() != hipSuccess ||
        std::fabs(total - reference) > 1e-4 * std::fabs(reference))
        std::printf("block sum disagrees: %g vs %g\n", total, reference);
    char what[96];
    std::snprintf(what, sizeof what, "block sum, 1024 threads x %d floats, %d blocks", per_thread,
                  blocks);
    print_comparison(what, ms[0], "omp reduce", ms[1]);
    (void)hipFree(x);
    (void)hipFree(sums);
}

// CPU time of the calling thread in nanoseconds: a one-block launch runs
// there, and unlike wall time this does not count the time other processes
// take from it.
double thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What one GPU thread pays for synchronising: the best of kRuns launches of
// none, one and `rounds` synchronisations, per thread. A thread's first wait
// also starts the next thread on a fiber of its own and, at the end, resumes
// one parked inside the kernel.
void bench_sync_cost(const char* what, void (*launch)(int, float*), int rounds)
{
    const int counts[3] = {0, 1, rounds};
    float* out = device_floats(kSyncThreads);
    std::vector<std::function<void()>> launches;
    for (int count : counts) launches.push_back([=] { launch(count, out); });
    const std::vector<double> best = best_each(kRuns, launches, thread_cpu_ns);
    if (hipGetLastError() != hipSuccess) std::printf("%s launch failed\n", what);
    std::printf(
        "%-50s %7.1f ns per thread per round, the first %.1f (CPU time, 1 block of %d threads x %d "
        "rounds)\n",
        what, (best[2] - best[1]) / (double{kSyncThreads} * (rounds - 1)),
        (best[1] - best[0]) / double{kSyncThreads}, kSyncThreads, rounds);
    (void)hipFree(out);
}

}  // namespace

void run_kernel_benches()
{
    std::printf("-- kernels through hipLaunchKernelGGL vs plain OpenMP loops\n");
    bench_axpy();
    for (int per_thread : {16, 64}) bench_block_sum(per_thread);
    constexpr int kLoopRounds = 256;
    bench_sync_cost("__syncthreads in a loop", launch_barrier_loop, kLoopRounds);
    bench_sync_cost("__syncthreads in straight-line code", launch_barrier_run, kStraightBarriers);
    bench_sync_cost("__shfl_xor in a loop", launch_shuffle_loop, kLoopRounds);
}
