// Timing of the layer's half-precision GEMM shapes, one timing per GEMM
// direction (forward, first backward, second backward), to pick the rocBLAS
// algorithm id of each. The timing buffers are allocated for the test's
// lifetime and never initialised: only the time matters.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <rocblas/rocblas.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

#include "StopWatch.h"
#include "cublas_wrappers_hip.h"

// Reports a failed HIP call on standard output and lets the caller go on.
template <typename T>
void check(T result, char const* const func, const char* const file, int const line)
{
    (void)func;
    if (static_cast<int>(result) != 0) {
        std::cout << std::string("CUDA runtime error: ") + file + ":" + std::to_string(line) +
                         " \n";
    }
}

#define TORVEX_CHECK_HIP(call) check((call), #call, __FILE__, __LINE__)

// Times `f(algo)` for every candidate algorithm id, prints each average and
// the fastest, and returns the fastest id. rocBLAS offers one candidate.
template <typename Func>
int time_gemm_algos(int loops, Func f)
{
    float fast_latency = std::numeric_limits<float>::max();
    int fast_algo = 0;
    for (int algo = static_cast<int>(rocblas_gemm_algo_standard);
         algo <= static_cast<int>(rocblas_gemm_algo_standard); algo++) {
        const int warm_up = 5;
        for (int i = 0; i < warm_up; ++i) f(algo);
        (void)hipDeviceSynchronize();
        Stopwatch timer;
        timer.Restart();
        for (int i = 0; i < loops; ++i) f(algo);
        (void)hipDeviceSynchronize();
        timer.Stop();
        float avg_latency = static_cast<float>(timer.GetTimeInSeconds()) * 1000 / loops;
        printf("algo-%d: %.3fms\n", algo, static_cast<double>(avg_latency));
        if (avg_latency < fast_latency) {
            fast_latency = avg_latency;
            fast_algo = algo;
        }
    }
    printf("fast_algo %d: %.3f ms\n", fast_algo, static_cast<double>(fast_latency));
    return fast_algo;
}

template <typename T>
class GemmTest {
public:
    GemmTest(int m, int n, int k, rocblas_operation ta, rocblas_operation tb, rocblas_handle h)
        : M(m), N(n), K(k), handle(h), transa(ta), transb(tb)
    {
        TORVEX_CHECK_HIP(hipMalloc((void**)&A, sizeof(T) * M * K));
        TORVEX_CHECK_HIP(hipMalloc((void**)&B, sizeof(T) * K * N));
        TORVEX_CHECK_HIP(hipMalloc((void**)&C, sizeof(T) * M * N));
    }

    ~GemmTest()
    {
        TORVEX_CHECK_HIP(hipFree(A));
        TORVEX_CHECK_HIP(hipFree(B));
        TORVEX_CHECK_HIP(hipFree(C));
    }

    GemmTest(const GemmTest&) = delete;
    GemmTest& operator=(const GemmTest&) = delete;

    // {forward, first backward, second backward} fastest ids; {0, 0, 0}
    // without timing when a buffer could not be allocated.
    std::array<int, 3> TestAlgo(int loops)
    {
        if (!A || !B || !C) return {0, 0, 0};
        float alpha = 1.0f;
        float beta = 0.0f;
        auto gemm = [&](rocblas_operation ta, rocblas_operation tb, int m, int n, int k, const T* a,
                        const T* b, T* c, int algo) {
            cublas_gemm_ex(handle, ta, tb, m, n, k, &alpha, &beta, a, b, c,
                           static_cast<rocblas_gemm_algo>(algo));
        };
        const auto none = rocblas_operation_none;
        const auto trans = rocblas_operation_transpose;
        int algo_fw = Run(loops, [&](int algo) { gemm(trans, none, N, M, K, B, A, C, algo); });
        int algo_bw1 = Run(loops, [&](int algo) { gemm(none, trans, K, N, M, A, C, B, algo); });
        int algo_bw2 = Run(loops, [&](int algo) { gemm(none, none, K, M, N, B, C, A, algo); });
        return {algo_fw, algo_bw1, algo_bw2};
    }

    template <typename Func>
    int Run(int loops, Func f)
    {
        return time_gemm_algos(loops, f);
    }

    int M, N, K;
    rocblas_handle handle;
    rocblas_operation transa, transb;
    T* A = nullptr;
    T* B = nullptr;
    T* C = nullptr;
};

template <typename T>
class StridedGemmTest {
public:
    StridedGemmTest(int b, int m, int n, int k, rocblas_operation ta, rocblas_operation tb,
                    rocblas_handle h)
        : bsz(b), M(m), N(n), K(k), handle(h), transa(ta), transb(tb)
    {
        // The per-item strides are 32-bit: a shape whose matrices do not fit
        // one would make the GEMMs address outside the buffers, so it is
        // left unallocated and untimed.
        if (!StridesFitInt()) return;
        TORVEX_CHECK_HIP(hipMalloc((void**)&A, sizeof(T) * M * K * bsz));
        TORVEX_CHECK_HIP(hipMalloc((void**)&B, sizeof(T) * K * N * bsz));
        TORVEX_CHECK_HIP(hipMalloc((void**)&C, sizeof(T) * M * N * bsz));
    }

    ~StridedGemmTest()
    {
        TORVEX_CHECK_HIP(hipFree(A));
        TORVEX_CHECK_HIP(hipFree(B));
        TORVEX_CHECK_HIP(hipFree(C));
    }

    StridedGemmTest(const StridedGemmTest&) = delete;
    StridedGemmTest& operator=(const StridedGemmTest&) = delete;

    // {forward, first backward, second backward} fastest ids; {0, 0, 0}
    // without timing when a buffer could not be allocated.
    std::array<int, 3> TestAlgo(int loops)
    {
        if (!A || !B || !C) return {0, 0, 0};
        float alpha = 1.0f;
        float beta = 0.0f;
        auto gemm = [&](int m, int n, int k, const T* a, const T* b, T* c, rocblas_operation op_a,
                        rocblas_operation op_b, int stride_a, int stride_b, int stride_c,
                        int algo) {
            cublas_strided_batched_gemm(handle, m, n, k, &alpha, &beta, a, b, c, op_a, op_b,
                                        stride_a, stride_b, stride_c, bsz,
                                        static_cast<rocblas_gemm_algo>(algo));
        };
        const auto none = rocblas_operation_none;
        const auto trans = rocblas_operation_transpose;
        const bool a_trans = transa == trans;

        int algo_fw = Run(loops, [&](int algo) {
            gemm(M, N, K, A, B, C, transa, transb, M * K, K * N, M * N, algo);
        });

        const rocblas_operation op_b = transb == trans ? none : trans;
        const int mb = a_trans ? K : M;
        const int kb = a_trans ? M : K;
        const T* bw1_a = a_trans ? B : C;
        const T* bw1_b = a_trans ? C : B;
        int algo_bw1 = Run(loops, [&](int algo) {
            gemm(mb, kb, N, bw1_a, bw1_b, A, none, op_b, N * mb, N * kb, M * K, algo);
        });

        const rocblas_operation op_a = a_trans ? none : trans;
        int algo_bw2 = Run(loops, [&](int algo) {
            gemm(K, N, M, A, C, B, op_a, none, M * K, M * N, K * N, algo);
        });
        return {algo_fw, algo_bw1, algo_bw2};
    }

    template <typename Func>
    int Run(int loops, Func f)
    {
        return time_gemm_algos(loops, f);
    }

    int bsz, M, N, K;
    rocblas_handle handle;
    rocblas_operation transa, transb;
    T* A = nullptr;
    T* B = nullptr;
    T* C = nullptr;

private:
    bool StridesFitInt() const
    {
        auto fits = [](int x, int y) { return x >= 0 && y >= 0 && int64_t{x} * y <= INT_MAX; };
        return fits(M, K) && fits(K, N) && fits(M, N);
    }
};
