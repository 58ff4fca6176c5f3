// GEMMs of a transformer layer's shapes through rocBLAS's extended GEMMs
// against direct cblas_sgemm calls on the same OpenBLAS.
#include "benches.h"
#include "timing.h"

#include <cblas.h>
#include <hip/hip_fp16.h>
#include <rocblas/rocblas.h>

#include <cstdio>
#include <vector>

namespace {

// Timed rounds per shape; the fastest of them is reported.
constexpr int kRuns = 5;

// Sizes of one product: A is m x k, B is k x n and the result m x n, repeated for batch
// independent entries.
struct Shape {
    const char* what;
    int m, n, k, batch;
};

// Feed-forward and projection products of a 1024-hidden layer with 4096
// tokens, and the attention score and context products (64-wide heads).
const Shape kShapes[] = {
    {"1024x4096x1024", 1024, 4096, 1024, 1},        {"4096x1024x1024", 4096, 1024, 1024, 1},
    {"1024x4096x4096", 1024, 4096, 4096, 1},        {"4096x1024x4096", 4096, 1024, 4096, 1},
    {"scores 128x128x64 x 256", 128, 128, 64, 256}, {"context 64x512x512 x 64", 64, 512, 512, 64},
};

template <typename T>
std::vector<T> filled(size_t count)
{
    // The values cycle through 97 steps from -0.5 to 0.46, so they are small, of both signs and
    // the same on every run. They are computed as float first and then narrowed to T, which keeps
    // the half and float operands alike.
    std::vector<T> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<T>(static_cast<float>(i % 97) * 0.01f - 0.5f);
    return v;
}

// The operands of D = A * B (C = D, beta 0) for every batch entry.
template <typename T>
struct Operands {
    explicit Operands(const Shape& s)
        : a_size(size_t(s.m) * s.k),
          b_size(size_t(s.k) * s.n),
          d_size(size_t(s.m) * s.n),
          a(filled<T>(a_size * s.batch)),
          b(filled<T>(b_size * s.batch)),
          d(d_size * s.batch)
    {
    }
    // The sizes must be declared before the vectors: members are initialised in declaration order,
    // and the vectors' lengths are computed from the sizes. Each size is that of one batch entry
    // and doubles as the stride between entries.
    size_t a_size, b_size, d_size;
    std::vector<T> a, b, d;
};

// The product through rocblas_gemm_strided_batched_ex (rocblas_gemm_ex for a
// single product).
template <typename T>
void rocblas_product(rocblas_handle handle, const Shape& s, rocblas_datatype type, Operands<T>& o)
{
    // rocBLAS takes the scalars by address. As beta is 0, the old contents of C do not enter the
    // result, so d can be passed as both C and D. Storage is column-major, hence the leading
    // dimensions m, k and m.
    const float alpha = 1.0f, beta = 0.0f;
    rocblas_status status;
    if (s.batch == 1)
        status = rocblas_gemm_ex(handle, rocblas_operation_none, rocblas_operation_none, s.m, s.n,
                                 s.k, &alpha, o.a.data(), type, s.m, o.b.data(), type, s.k, &beta,
                                 o.d.data(), type, s.m, o.d.data(), type, s.m,
                                 rocblas_datatype_f32_r, rocblas_gemm_algo_standard, 0, 0);
    else
        status = rocblas_gemm_strided_batched_ex(
            handle, rocblas_operation_none, rocblas_operation_none, s.m, s.n, s.k, &alpha,
            o.a.data(), type, s.m, o.a_size, o.b.data(), type, s.k, o.b_size, &beta, o.d.data(),
            type, s.m, o.d_size, o.d.data(), type, s.m, o.d_size, s.batch, rocblas_datatype_f32_r,
            rocblas_gemm_algo_standard, 0, 0);
    // A failed call is printed and the benchmark goes on, so the row that follows then shows the
    // time of a failed call.
    if (status != rocblas_status_success) std::printf("rocBLAS status %d for %s\n", status, s.what);
}

// The same products as direct cblas_sgemm calls, one per batch entry.
void cblas_product(const Shape& s, Operands<float>& o)
{
    // Entries lie back to back: entry 2 of the 128x128x64 scores starts at element 2 * 128 * 64 =
    // 16384 of A.
    for (int i = 0; i < s.batch; ++i)
        cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f,
                    o.a.data() + i * o.a_size, s.m, o.b.data() + i * o.b_size, s.k, 0.0f,
                    o.d.data() + i * o.d_size, s.m);
}

}  // namespace

void run_gemm_benches()
{
    std::printf(
        "-- GEMMs (m x n x k [x batch]) through rocBLAS vs direct cblas_sgemm (ratio: time ours / "
        "time cblas;"
        " targets fp32 <= 1.11, fp16 <= 1.67)\n");
    rocblas_handle handle;
    // Without a handle the section ends after its heading. The one handle serves all shapes, so
    // creating it is never timed.
    if (rocblas_create_handle(&handle) != rocblas_status_success) return;
    char what[96];
    for (const Shape& s : kShapes) {
        // Each contender owns its operands, so none of them finds its data already brought into
        // the cache by another.
        Operands<float> direct(s), single(s);
        Operands<__half> half(s);
        const std::vector<double> ms = best_ms_each(
            kRuns, {[&] { cblas_product(s, direct); },
                    [&] { rocblas_product(handle, s, rocblas_datatype_f32_r, single); },
                    [&] { rocblas_product(handle, s, rocblas_datatype_f16_r, half); }});
        std::snprintf(what, sizeof what, "fp32 %s", s.what);
        print_comparison(what, ms[1], "cblas", ms[0]);
        std::snprintf(what, sizeof what, "fp16 %s", s.what);
        // The half-precision time is also divided by the fp32 cblas time, the only reference
        // measured.
        print_comparison(what, ms[2], "cblas", ms[0]);
    }
    rocblas_destroy_handle(handle);
}
