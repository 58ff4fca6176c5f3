// A batch of equally shaped matrix products at fixed strides: one product per
// (batch entry, attention head). Operands are column-major as the GEMM
// wrappers see them.
#pragma once

#include <rocblas/rocblas.h>

#include <array>

#include "cublas_wrappers_hip.h"

// Computes one batched product and, from the gradient of its output, the gradients of its two
// operands, each as a single strided GEMM on the caller's handle. All strides are derived from m,
// n and k at call time, so consecutive items must be packed without gaps. Backward reads the same
// operands and sizes as Forward, so neither may change between the two calls.
template <typename T>
class StridedBatchGemm {
public:
    struct Config {
        int batch_size;
        // Sizes after the operations are applied: op_A(A) is m by k, op_B(B) is k by n and the
        // output is m by n.
        int m;
        int n;
        int k;
        float alpha;
        float beta;
        rocblas_operation op_A;
        rocblas_operation op_B;
        std::array<int, 3> gemm_algos;  // {forward, gradient of A, gradient of B}

        Config(int batch, int mm, int nn, int kk, float param_alpha, float param_beta,
               rocblas_operation opA, rocblas_operation opB, const std::array<int, 3>& algos)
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
            // Only the shape changes; alpha stays as configured, even if it was chosen to suit the
            // old k.
            m = mm;
            n = nn;
            k = kk;
        }
    };

    explicit StridedBatchGemm(const Config& config) : _config(config) {}

    virtual ~StridedBatchGemm() {}

    // output = alpha * op_A(A) * op_B(B) + beta * output, per batch item.
    void Forward(int bsz, T* output, const T* _buffer_a, const T* _buffer_b, rocblas_handle handle)
    {
        // Elements per item, the same whether or not an operand is transposed. The products are
        // int: m = n = 128 and k = 64 give 8192, 8192 and 16384.
        const int stride_a = _config.m * _config.k;
        const int stride_b = _config.n * _config.k;
        const int stride_c = _config.m * _config.n;
        cublas_strided_batched_gemm(handle, _config.m, _config.n, _config.k, &_config.alpha,
                                    &_config.beta, _buffer_a, _buffer_b, output, _config.op_A,
                                    _config.op_B, stride_a, stride_b, stride_c, bsz,
                                    static_cast<rocblas_gemm_algo>(_config.gemm_algos[0]));
    }

    // Gradients of both operands from d_output. The configured alpha and beta
    // apply here too, so a scaled product scales both of its gradients.
    void Backward(int bsz, const T* d_output, const T* _buffer_a, const T* _buffer_b,
                  rocblas_handle handle, T* inpGradA, T* inpGradB)
    {
        const bool a_transposed = _config.op_A == rocblas_operation_transpose;
        const bool b_transposed = _config.op_B == rocblas_operation_transpose;
        // A's gradient has A's stored shape, mb by kb. A plain A takes d_output * op_B(B)^T; a
        // transposed A takes B * d_output^T, hence the swapped operands below. With A transposed,
        // B plain, m = 2, k = 3 and n = 4, B (3 by 4) times d_output^T (4 by 2) gives 3 by 2, with
        // strides 12, 8 and 6.
        const int mb = a_transposed ? _config.k : _config.m;
        const int kb = a_transposed ? _config.m : _config.k;

        const int stride_a = mb * _config.n;
        const int stride_b = _config.n * kb;
        const int stride_c = _config.m * _config.k;
        cublas_strided_batched_gemm(
            handle, mb, kb, _config.n, &_config.alpha, &_config.beta,
            a_transposed ? _buffer_b : d_output, a_transposed ? d_output : _buffer_b, inpGradA,
            rocblas_operation_none,
            b_transposed ? rocblas_operation_none : rocblas_operation_transpose, stride_a, stride_b,
            stride_c, bsz, static_cast<rocblas_gemm_algo>(_config.gemm_algos[1]));

        // op_A(A)^T * d_output, summed over m, gives a k by n result, the stored shape of a B that
        // is not transposed. The GEMM above has already been issued, so inpGradA must not overlap
        // d_output or _buffer_a, which are read here.
        const int stride_a2 = _config.m * _config.k;
        const int stride_b2 = _config.m * _config.n;
        const int stride_c2 = _config.n * _config.k;
        cublas_strided_batched_gemm(
            handle, _config.k, _config.n, _config.m, &_config.alpha, &_config.beta, _buffer_a,
            d_output, inpGradB, a_transposed ? rocblas_operation_none : rocblas_operation_transpose,
            rocblas_operation_none, stride_a2, stride_b2, stride_c2, bsz,
            static_cast<rocblas_gemm_algo>(_config.gemm_algos[2]));
    }

    void SetConfig(int m, int n, int k) { _config.SetConfig(m, n, k); }

    // A reference to the live configuration: a later SetConfig shows through it.
    const Config& GetConfig() const { return _config; }

private:
    Config _config;
    const T* q_buf = nullptr;
    const T* k_buf = nullptr;
};
