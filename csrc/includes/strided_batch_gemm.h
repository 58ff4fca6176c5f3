// A batch of equally shaped matrix products at fixed strides: one product per
// (batch entry, attention head).
#pragma once

#include <rocblas/rocblas.h>

#include <array>

template <typename T>
class StridedBatchGemm {
public:
    struct Config {
        int batch_size;
        int m;
        int n;
        int k;
        float alpha;
        float beta;
        rocblas_operation op_A;
        rocblas_operation op_B;
        std::array<int, 3> gemm_algos;  // {forward, gradient of A, gradient of B}

        Config(int batch,
               int mm,
               int nn,
               int kk,
               float param_alpha,
               float param_beta,
               rocblas_operation opA,
               rocblas_operation opB,
               const std::array<int, 3>& algos)
            : batch_size(batch),
              m(mm),
              n(nn),
              k(kk),
              alpha(param_alpha),
              beta(param_beta),
              op_A(opA),
              op_B(opB),
              gemm_algos(algos)
        {
        }

        void SetConfig(int mm, int nn, int kk)
        {
            m = mm;
            n = nn;
            k = kk;
        }
    };

    explicit StridedBatchGemm(const Config& config) : _config(config) {}

    virtual ~StridedBatchGemm() {}

    void SetConfig(int m, int n, int k) { _config.SetConfig(m, n, k); }

    const Config& GetConfig() const { return _config; }

private:
    Config _config;
    const T* q_buf = nullptr;
    const T* k_buf = nullptr;
};
