// Parallel copy of a float buffer between host tensors with 256-bit vectors.
#pragma once

#include <torch/extension.h>

#include <cstddef>

// Copy param_size floats in stages of 8, 4 and 1 vectors per iteration; each
// stage passes what its width leaves over to the next, the last ends with a
// scalar tail.
void helper_mempcy_8(float* dest, float* src, size_t param_size);
void helper_memcpy_4(float* dest, float* src, size_t param_size);
void helper_memcpy_1(float* dest, float* src, size_t param_size);

// Copies dest.size(0) floats from the start of src to the start of dest.
int torvex_py_memcpy(torch::Tensor& dest, const torch::Tensor& src);
