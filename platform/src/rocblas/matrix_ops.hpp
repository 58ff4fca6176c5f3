// Whole-matrix element work around the GEMMs: f16 widening and rounding,
// copies and beta scaling. Matrices are column-major (rows, cols, leading
// dimension); "packed" means a leading dimension equal to rows. With
// `parallel` the work is split over the OpenMP pool when it is large enough
// to pay for it.
#pragma once

#include <cstdint>

namespace hostgpu::blas {

// One f16 matrix to widen: dst (packed) = src as floats.
struct WidenJob {
    const uint16_t* src;
    int64_t ld_src, rows, cols;
    float* dst;
};
// Widens up to three matrices (A, B and C of one product) in one parallel
// pass: one fork-join for all, since each costs more than small conversions.
void widen_matrices(const WidenJob* jobs, int count, bool parallel);
// dst = src (packed) rounded to f16, to nearest even.
void narrow_matrix(const float* src, int64_t rows, int64_t cols, uint16_t* dst, int64_t ld_dst,
                   bool parallel);
void copy_matrix(const float* src, int64_t ld_src, int64_t rows, int64_t cols, float* dst,
                 int64_t ld_dst, bool parallel);
// dst = beta * src, or zeros without reading src when beta is 0 (f16 data
// is scaled in f32 and rounded once).
void scale_matrix(const float* src, int64_t ld_src, int64_t rows, int64_t cols, float beta,
                  float* dst, int64_t ld_dst, bool parallel);
void scale_matrix(const uint16_t* src, int64_t ld_src, int64_t rows, int64_t cols, float beta,
                  uint16_t* dst, int64_t ld_dst, bool parallel);

}  // namespace hostgpu::blas
