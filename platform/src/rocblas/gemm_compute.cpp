// The products themselves, on OpenBLAS's sgemm. f32 data goes straight to
// sgemm; f16 operands are widened once into packed f32 scratch, multiplied
// and accumulated in f32, and rounded once to f16 into D.
#include "gemm_args.hpp"
#include "matrix_ops.hpp"
#include "openblas.hpp"

#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace hostgpu::blas {
namespace {

// A batch runs one matrix per OpenMP thread (sgemm is then single-threaded
// inside the parallel region) when its products are small, at most this many
// multiply-adds, or when there are enough of them to occupy every thread;
// otherwise the products run one after the other, each on the whole pool.
constexpr int64_t kBatchParallelWork = int64_t{1} << 22;

// Grow-only f32 scratch, one set per thread, kept between calls so that
// repeated GEMMs neither allocate nor fault in fresh pages.
class Scratch {
public:
    float* get(size_t count)
    {
        if (count > capacity_) {
            storage_.reset(new (std::nothrow) float[count]);
            capacity_ = storage_ ? count : 0;
        }
        return storage_.get();
    }

private:
    std::unique_ptr<float[]> storage_;
    size_t capacity_ = 0;
};

enum ScratchSlot { kScratchA, kScratchB, kScratchD, kScratchSlots };

float* scratch(ScratchSlot slot, int64_t count)
{
    thread_local Scratch buffers[kScratchSlots];
    return buffers[slot].get(static_cast<size_t>(count));
}

// Matrix `index` of a strided batch; null stays null (C when beta is 0).
template <typename T>
T* matrix_at(const void* base, int64_t stride, int64_t index)
{
    if (base == nullptr) return nullptr;
    return const_cast<T*>(static_cast<const T*>(base)) + stride * index;
}

bool batches_in_parallel(const GemmArgs& g)
{
    if (g.batch_count < 2) return false;
    if (g.m * g.n * g.k > kBatchParallelWork && g.batch_count < omp_get_max_threads()) return false;
    // Matrices of D that overlap would be written concurrently.
    const int64_t d_extent = (g.n - 1) * g.ldd + g.m;
    return std::llabs(g.stride_d) >= d_extent;
}

// Runs product(index, parallel) for every matrix of the batch, where
// `parallel` says whether the product may use the pool for its own element
// work. Returns false if any product failed.
template <typename Product>
bool for_each_matrix(const GemmArgs& g, Product product)
{
    if (!batches_in_parallel(g)) {
        for (int64_t i = 0; i < g.batch_count; ++i)
            if (!product(i, true)) return false;
        return true;
    }
    std::atomic<bool> ok{true};
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < g.batch_count; ++i)
        if (!product(i, false)) ok = false;
    return ok;
}

void sgemm(SgemmFunction sgemm_fn, const GemmArgs& g, const float* a, int64_t lda, const float* b,
           int64_t ldb, float beta, float* d, int64_t ldd)
{
    sgemm_fn(CblasColMajor, g.transposes_a() ? CblasTrans : CblasNoTrans,
             g.transposes_b() ? CblasTrans : CblasNoTrans, static_cast<int>(g.m),
             static_cast<int>(g.n), static_cast<int>(g.k), g.alpha_value(), a,
             static_cast<int>(lda), b, static_cast<int>(ldb), beta, d, static_cast<int>(ldd));
}

// k = 0 or alpha = 0: A and B are not read, D = beta * C.
template <typename T>
bool scale_only(const GemmArgs& g)
{
    const float beta = g.beta_value();
    return for_each_matrix(g, [&](int64_t i, bool parallel) {
        scale_matrix(matrix_at<T>(g.c, g.stride_c, i), g.ldc, g.m, g.n, beta,
                     matrix_at<T>(g.d, g.stride_d, i), g.ldd, parallel);
        return true;
    });
}

bool gemm_f32(SgemmFunction sgemm_fn, const GemmArgs& g)
{
    const float beta = g.beta_value();
    return for_each_matrix(g, [&](int64_t i, bool parallel) {
        const float* c = matrix_at<float>(g.c, g.stride_c, i);
        float* d = matrix_at<float>(g.d, g.stride_d, i);
        // sgemm updates in place, so a separate C is first copied into D.
        if (beta != 0.0f && c != d) copy_matrix(c, g.ldc, g.m, g.n, d, g.ldd, parallel);
        sgemm(sgemm_fn, g, matrix_at<float>(g.a, g.stride_a, i), g.lda,
              matrix_at<float>(g.b, g.stride_b, i), g.ldb, beta, d, g.ldd);
        return true;
    });
}

bool gemm_f16(SgemmFunction sgemm_fn, const GemmArgs& g)
{
    const float beta = g.beta_value();
    return for_each_matrix(g, [&](int64_t i, bool parallel) {
        float* a32 = scratch(kScratchA, g.a_rows() * g.a_cols());
        float* b32 = scratch(kScratchB, g.b_rows() * g.b_cols());
        float* d32 = scratch(kScratchD, g.m * g.n);
        if (a32 == nullptr || b32 == nullptr || d32 == nullptr) return false;
        const WidenJob jobs[] = {
            {matrix_at<uint16_t>(g.a, g.stride_a, i), g.lda, g.a_rows(), g.a_cols(), a32},
            {matrix_at<uint16_t>(g.b, g.stride_b, i), g.ldb, g.b_rows(), g.b_cols(), b32},
            {matrix_at<uint16_t>(g.c, g.stride_c, i), g.ldc, g.m, g.n, d32},
        };
        widen_matrices(jobs, beta != 0.0f ? 3 : 2, parallel);
        sgemm(sgemm_fn, g, a32, g.a_rows(), b32, g.b_rows(), beta, d32, g.m);
        narrow_matrix(d32, g.m, g.n, matrix_at<uint16_t>(g.d, g.stride_d, i), g.ldd, parallel);
        return true;
    });
}

}  // namespace

rocblas_status compute_gemm(const GemmArgs& g)
{
    const bool f16 = g.d_type == rocblas_datatype_f16_r;
    if (g.k == 0 || g.alpha_value() == 0.0f) {
        f16 ? scale_only<uint16_t>(g) : scale_only<float>(g);
        return rocblas_status_success;
    }
    const SgemmFunction sgemm_fn = openblas_sgemm();
    if (sgemm_fn == nullptr) return rocblas_status_internal_error;
    const bool ok = f16 ? gemm_f16(sgemm_fn, g) : gemm_f32(sgemm_fn, g);
    return ok ? rocblas_status_success : rocblas_status_memory_error;
}

}  // namespace hostgpu::blas
