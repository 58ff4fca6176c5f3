// What one kernel launch can hold on the GPUs the kernels are built for. A
// larger launch is refused and runs nothing, and its error would go unnoticed
// until a later call, so the operators refuse such calls before they queue
// anything. Plain C++, so that GPU units and host code can include it alike.
#pragma once

#include <cstdint>

// Threads of one launch along x (grid x times block x), and blocks along y.
constexpr int64_t kMaxLaunchThreadsX = 0xFFFFFFFFLL;
constexpr int64_t kMaxLaunchBlocksY = 65535;

// Blocks of 1024 threads that one launch holds along x.
constexpr int64_t kMaxLaunchBlocksOf1024 = kMaxLaunchThreadsX / 1024;
