// Best-of-N timing for the platform benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

// Runs every piece of work once to warm up, then `runs` rounds in which each
// runs once, in turn, so that all of them see the same machine; returns each
// one's fastest run, in the units of `now` (a clock reading as a double).
template <class Clock>
std::vector<double> best_each(int runs, const std::vector<std::function<void()>>& works, Clock now)
{
    for (const auto& work : works) work();
    std::vector<double> best(works.size(), 1e300);
    for (int round = 0; round < runs; ++round) {
        for (size_t i = 0; i < works.size(); ++i) {
            const double start = now();
            works[i]();
            best[i] = std::min(best[i], now() - start);
        }
    }
    return best;
}

// The same in wall-clock milliseconds.
inline std::vector<double> best_ms_each(int runs, const std::vector<std::function<void()>>& works)
{
    return best_each(runs, works, [] {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    });
}

// One line: what was measured, both times, and ours relative to the other.
inline void print_comparison(const char* what, double ours_ms, const char* other, double other_ms)
{
    std::printf("%-50s ours %9.3f ms   %-14s %9.3f ms   ours/%s = %.2fx\n", what, ours_ms, other,
                other_ms, other, ours_ms / other_ms);
}
