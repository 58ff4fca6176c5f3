// Column sums (bias gradients) and fused element-wise adds of the training
// kernels.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

// out[j] = sum over the rows of inp[r][j], inp row-major [rows, cols].
template <typename T>
void launch_fuse_transpose_bias_kernel(const T* inp, T* out, int rows, int cols,
                                       hipStream_t stream);

// out = inp1 + inp2 (+ inp3 (+ inp4)) over batch_size * seq_length * hidden_dim
// values, a multiple of 4; the three- and four-input forms also need
// hidden_dim / 4 <= 1024.
template <typename T>
void launch_fused_add2(T* out, const T* inp1, const T* inp2, int batch_size, int seq_length,
                       int hidden_dim, hipStream_t& stream);
template <typename T>
void launch_fused_add3(T* out, const T* inp1, const T* inp2, const T* inp3, int batch_size,
                       int seq_length, int hidden_dim, hipStream_t& stream);
template <typename T>
void launch_fused_add4(T* out, const T* inp1, const T* inp2, const T* inp3, const T* inp4,
                       int batch_size, int seq_length, int hidden_dim, hipStream_t& stream);
