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

constexpr int kRuns = 5;

struct Shape {
  const char* what;
  int m, n, k, batch;
};

// Feed-forward and projection products of a 1024-hidden layer with 4096
// tokens, and the attention score and context products (64-wide heads).
const Shape kShapes[] = {
    {"1024x4096x1024", 1024, 4096, 1024, 1},
    {"4096x1024x1024", 4096, 1024, 1024, 1},
    {"1024x4096x4096", 1024, 4096, 4096, 1},
    {"4096x1024x4096", 4096, 1024, 4096, 1},
    {"scores 128x128x64 x 256", 128, 128, 64, 256},
    {"context 64x512x512 x 64", 64, 512, 512, 64},
};

template <typename T>
std::vector<T> filled(size_t count)
{
  std::vector<T> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<T>(static_cast<float>(i % 97) * 0.01f - 0.5f);
  return v;
}

// Times D = A * B (C = D, beta 0) through rocblas_gemm_strided_batched_ex
// (rocblas_gemm_ex for a single product).
template <typename T>
double rocblas_ms(rocblas_handle handle, const Shape& s, rocblas_datatype type)
{
  const size_t sa = size_t(s.m) * s.k, sb = size_t(s.k) * s.n, sd = size_t(s.m) * s.n;
  const std::vector<T> a = filled<T>(sa * s.batch), b = filled<T>(sb * s.batch);
  std::vector<T> d(sd * s.batch);
  const float alpha = 1.0f, beta = 0.0f;
  rocblas_status status = rocblas_status_success;
  const double ms = best_ms(kRuns, [&] {
    if (s.batch == 1)
      status = rocblas_gemm_ex(handle, rocblas_operation_none, rocblas_operation_none, s.m, s.n, s.k, &alpha, a.data(),
                               type, s.m, b.data(), type, s.k, &beta, d.data(), type, s.m, d.data(), type, s.m,
                               rocblas_datatype_f32_r, rocblas_gemm_algo_standard, 0, 0);
    else
      status = rocblas_gemm_strided_batched_ex(
          handle, rocblas_operation_none, rocblas_operation_none, s.m, s.n, s.k, &alpha, a.data(), type, s.m, sa,
          b.data(), type, s.k, sb, &beta, d.data(), type, s.m, sd, d.data(), type, s.m, sd, s.batch,
          rocblas_datatype_f32_r, rocblas_gemm_algo_standard, 0, 0);
  });
  if (status != rocblas_status_success) std::printf("rocBLAS status %d for %s\n", status, s.what);
  return ms;
}

// The same products as direct cblas_sgemm calls, one per batch entry.
double cblas_ms(const Shape& s)
{
  const size_t sa = size_t(s.m) * s.k, sb = size_t(s.k) * s.n, sd = size_t(s.m) * s.n;
  const std::vector<float> a = filled<float>(sa * s.batch), b = filled<float>(sb * s.batch);
  std::vector<float> d(sd * s.batch);
  return best_ms(kRuns, [&] {
    for (int i = 0; i < s.batch; ++i)
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a.data() + i * sa, s.m,
                  b.data() + i * sb, s.k, 0.0f, d.data() + i * sd, s.m);
  });
}

}  // namespace

void run_gemm_benches()
{
  std::printf("-- GEMMs (m x n x k [x batch]) through rocBLAS vs direct cblas_sgemm (ratio: time ours / time cblas;"
              " targets fp32 <= 1.11, fp16 <= 1.67)\n");
  rocblas_handle handle;
  if (rocblas_create_handle(&handle) != rocblas_status_success) return;
  char what[96];
  for (const Shape& s : kShapes) {
    const double direct = cblas_ms(s);
    std::snprintf(what, sizeof what, "fp32 %s", s.what);
    print_comparison(what, rocblas_ms<float>(handle, s, rocblas_datatype_f32_r), "cblas", direct);
    std::snprintf(what, sizeof what, "fp16 %s", s.what);
    print_comparison(what, rocblas_ms<__half>(handle, s, rocblas_datatype_f16_r), "cblas", direct);
  }
  rocblas_destroy_handle(handle);
}
