// Launchers of the hipRAND test kernels (kernels/rand_*.hip).
#pragma once

#include <hip/hip_runtime.h>

enum PhiloxDrawKind { kPhiloxRaw1 = 0, kPhiloxRaw4 = 1, kPhiloxUniform4 = 2 };

// One generator state: hiprand_init(seed, subsequence, offset), then draws
// 0 .. draw of `kind`, of which the last one is kept.
struct PhiloxRequest {
    unsigned long long seed;
    unsigned long long subsequence;
    unsigned long long offset;
    int draw;
    int kind;
};

// One thread per request; out[i] holds request i's kept draw: four hiprand()
// results (raw1), hiprand4 (raw4), or hiprand_uniform4 as float bit patterns.
void launch_philox_draws(const PhiloxRequest* requests, uint4* out, int count);
