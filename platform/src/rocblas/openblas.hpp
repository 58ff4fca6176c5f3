// OpenBLAS's single-precision GEMM, taken from the OpenMP build.
#pragma once

namespace hostgpu::blas {

// CBLAS enumerator values.
enum CblasOrder { CblasColMajor = 102 };
enum CblasTranspose { CblasNoTrans = 111, CblasTrans = 112 };

using SgemmFunction = void (*)(CblasOrder, CblasTranspose, CblasTranspose, int, int, int, float,
                               const float*, int, const float*, int, float, float*, int);

// cblas_sgemm, or null when the library cannot be loaded (reported once on
// standard error).
SgemmFunction openblas_sgemm();

}  // namespace hostgpu::blas
