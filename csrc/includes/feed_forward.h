// A linear projection of the training layer: out = input * weightsT, with the
// weight stored [output, input]. Matrices are row-major; the GEMMs see them
// column-major, so every product is written with its operands swapped.
#pragma once

#include <rocblas/rocblas.h>

#include <array>

#include "cublas_wrappers_hip.h"
#include "general_kernels_hip.h"

template <typename T>
class FeedForward {
public:
    struct Config {
        int batchSize, outputSize, inputSize;
        std::array<int, 3> gemm_algos;  // {forward, weight gradient, input gradient}
        Config(int batch, int outputs, int inputs, const std::array<int, 3>& algos)
            : batchSize(batch), outputSize(outputs), inputSize(inputs), gemm_algos(algos)
        {
        }
    };

    explicit FeedForward(Config config) : config_(config) {}

    // out [bsz, outputSize] = input [bsz, inputSize] * weightsT; no bias.
    void Forward(int bsz, const T* input_ptr, const T* weights, T* out, rocblas_handle& handle)
    {
        const float alpha = 1.0f;
        const float beta = 0.0f;
        cublas_gemm_ex(handle, rocblas_operation_transpose, rocblas_operation_none,
                       config_.outputSize, bsz, config_.inputSize, &alpha, &beta, weights,
                       input_ptr, out, static_cast<rocblas_gemm_algo>(config_.gemm_algos[0]));
    }

    // Overwrites weights_grad = out_gradT * input, inp_grad_out = out_grad *
    // weights and bias_grad = column sums of out_grad. out_grad_trans_out is
    // not used.
    void Backward(int bsz, const T* out_grad, const T* input_ptr, const T* weights, T* weights_grad,
                  T* bias_grad, rocblas_handle& handle, hipStream_t& stream, T* inp_grad_out,
                  T* out_grad_trans_out = nullptr)
    {
        (void)out_grad_trans_out;
        const float alpha = 1.0f;
        const float beta = 0.0f;
        cublas_gemm_ex(handle, rocblas_operation_none, rocblas_operation_transpose,
                       config_.inputSize, config_.outputSize, bsz, &alpha, &beta, input_ptr,
                       out_grad, weights_grad,
                       static_cast<rocblas_gemm_algo>(config_.gemm_algos[1]));
        cublas_gemm_ex(handle, rocblas_operation_none, rocblas_operation_none, config_.inputSize,
                       bsz, config_.outputSize, &alpha, &beta, weights, out_grad, inp_grad_out,
                       static_cast<rocblas_gemm_algo>(config_.gemm_algos[2]));
        launch_fuse_transpose_bias_kernel<T>(out_grad, bias_grad, bsz, config_.outputSize, stream);
    }

    const Config& GetConfig() const { return config_; }

private:
    Config config_;
};
