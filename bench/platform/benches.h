// The sections of the platform benchmark.
#pragma once

void run_kernel_benches();
void run_gemm_benches();
