// Best-of-N wall-clock timing for the platform benchmark.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>

// Runs `work` once to warm up, then `runs` times; returns the fastest run in
// milliseconds.
template <typename Work>
double best_ms(int runs, Work work)
{
  work();
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

// One line: what was measured, both times, and ours relative to the other.
inline void print_comparison(const char* what, double ours_ms, const char* other, double other_ms)
{
  std::printf("%-50s ours %9.3f ms   %-14s %9.3f ms   ours/%s = %.2fx\n", what, ours_ms, other, other_ms, other,
              ours_ms / other_ms);
}
