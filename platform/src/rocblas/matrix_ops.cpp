#include "matrix_ops.hpp"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cstring>

namespace hostgpu::blas {
namespace {

// Column pieces are the unit of parallel work, so that tall and wide
// matrices both spread over the pool.
constexpr int64_t kPieceRows = 8192;
// Below this many elements a fork-join costs more than the work.
constexpr int64_t kParallelElements = int64_t{1} << 15;
// The element work is memory-bound and short: four threads widen a 1024 x
// 4096 f16 matrix in about 0.1 ms, barely slower than fifteen, and a small
// team keeps the fork-join from waiting on threads that a busy machine has
// descheduled (measured: 0.13 ms with four threads against 8 to 60 ms with
// eight or fifteen under a load of 70).
constexpr int kMaxElementThreads = 4;

int element_threads() { return std::min(omp_get_max_threads(), kMaxElementThreads); }

// Calls run(matrix, col, row_begin, row_end) over every piece of `count`
// matrices of the given (rows, cols) shapes.
template <typename Run>
void for_each_piece(const int64_t (*shapes)[2], int count, bool parallel, Run run)
{
    int64_t pieces = 0, elements = 0;
    for (int i = 0; i < count; ++i) {
        pieces += (shapes[i][0] + kPieceRows - 1) / kPieceRows * shapes[i][1];
        elements += shapes[i][0] * shapes[i][1];
    }
    const bool split = parallel && elements >= kParallelElements;
#pragma omp parallel for schedule(static) if (split) num_threads(element_threads())
    for (int64_t p = 0; p < pieces; ++p) {
        int matrix = 0;
        int64_t local = p;
        int64_t pieces_per_col = (shapes[0][0] + kPieceRows - 1) / kPieceRows;
        while (local >= pieces_per_col * shapes[matrix][1]) {
            local -= pieces_per_col * shapes[matrix][1];
            ++matrix;
            pieces_per_col = (shapes[matrix][0] + kPieceRows - 1) / kPieceRows;
        }
        const int64_t begin = (local % pieces_per_col) * kPieceRows;
        run(matrix, local / pieces_per_col, begin, std::min(shapes[matrix][0], begin + kPieceRows));
    }
}

// The same over one rows x cols matrix: run(col, row_begin, row_end).
template <typename Run>
void for_each_piece(int64_t rows, int64_t cols, bool parallel, Run run)
{
    const int64_t shape[1][2] = {{rows, cols}};
    for_each_piece(shape, 1, parallel,
                   [&](int, int64_t col, int64_t begin, int64_t end) { run(col, begin, end); });
}

inline float half_to_float(uint16_t h) { return _cvtsh_ss(h); }
inline uint16_t float_to_half(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }

void widen_run(const uint16_t* src, float* dst, int64_t count)
{
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < count; ++i) dst[i] = half_to_float(src[i]);
}

void narrow_run(const float* src, uint16_t* dst, int64_t count)
{
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
    }
    for (; i < count; ++i) dst[i] = float_to_half(src[i]);
}

// Zeros are stored without reading src (which may then be null), so that
// beta = 0 never propagates NaN or infinity from C.
template <typename T, typename Load, typename Store>
void scale_pieces(const T* src, int64_t ld_src, int64_t rows, int64_t cols, float beta, T* dst,
                  int64_t ld_dst, bool parallel, Load load, Store store)
{
    for_each_piece(rows, cols, parallel, [=](int64_t col, int64_t begin, int64_t end) {
        T* out = dst + col * ld_dst + begin;
        if (beta == 0.0f) {
            std::fill(out, out + (end - begin), store(0.0f));
            return;
        }
        const T* in = src + col * ld_src + begin;
        for (int64_t i = 0; i < end - begin; ++i) out[i] = store(beta * load(in[i]));
    });
}

}  // namespace

void widen_matrices(const WidenJob* jobs, int count, bool parallel)
{
    constexpr int kMaxJobs = 3;  // as the header says
    int64_t shapes[kMaxJobs][2];
    for (int i = 0; i < count; ++i) {
        shapes[i][0] = jobs[i].rows;
        shapes[i][1] = jobs[i].cols;
    }
    for_each_piece(shapes, count, parallel,
                   [=](int matrix, int64_t col, int64_t begin, int64_t end) {
                       const WidenJob& job = jobs[matrix];
                       widen_run(job.src + col * job.ld_src + begin,
                                 job.dst + col * job.rows + begin, end - begin);
                   });
}

void narrow_matrix(const float* src, int64_t rows, int64_t cols, uint16_t* dst, int64_t ld_dst,
                   bool parallel)
{
    for_each_piece(rows, cols, parallel, [=](int64_t col, int64_t begin, int64_t end) {
        narrow_run(src + col * rows + begin, dst + col * ld_dst + begin, end - begin);
    });
}

void copy_matrix(const float* src, int64_t ld_src, int64_t rows, int64_t cols, float* dst,
                 int64_t ld_dst, bool parallel)
{
    for_each_piece(rows, cols, parallel, [=](int64_t col, int64_t begin, int64_t end) {
        std::memcpy(dst + col * ld_dst + begin, src + col * ld_src + begin,
                    static_cast<size_t>(end - begin) * sizeof(float));
    });
}

void scale_matrix(const float* src, int64_t ld_src, int64_t rows, int64_t cols, float beta,
                  float* dst, int64_t ld_dst, bool parallel)
{
    const auto same = [](float x) { return x; };
    scale_pieces(src, ld_src, rows, cols, beta, dst, ld_dst, parallel, same, same);
}

void scale_matrix(const uint16_t* src, int64_t ld_src, int64_t rows, int64_t cols, float beta,
                  uint16_t* dst, int64_t ld_dst, bool parallel)
{
    scale_pieces(src, ld_src, rows, cols, beta, dst, ld_dst, parallel, half_to_float,
                 float_to_half);
}

}  // namespace hostgpu::blas
