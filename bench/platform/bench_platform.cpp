// The CPU platform's speed against plain host code, measured side by side:
// kernel launches against OpenMP loops, rocBLAS GEMMs against cblas_sgemm.
// Prints which kernels OpenBLAS chose: on processors that Debian's OpenBLAS
// does not recognise, set OPENBLAS_CORETYPE (Haswell or SkylakeX).
#include "benches.h"

#include <cblas.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    const char* coretype = std::getenv("OPENBLAS_CORETYPE");
    std::printf("OpenBLAS: %s, kernels for %s (OPENBLAS_CORETYPE=%s), %d OpenMP threads\n",
                openblas_get_config(), openblas_get_corename(), coretype ? coretype : "unset",
                omp_get_max_threads());
    const bool only_gemm = argc > 1 && std::strcmp(argv[1], "gemm") == 0;
    const bool only_kernels = argc > 1 && std::strcmp(argv[1], "kernels") == 0;
    if (!only_gemm) run_kernel_benches();
    if (!only_kernels) run_gemm_benches();
    return 0;
}
