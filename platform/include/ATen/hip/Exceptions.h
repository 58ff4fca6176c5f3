// ATen's HIP check: AT_CUDA_CHECK keeps its CUDA name in HIP builds.
#pragma once

#include <c10/hip/HIPException.h>

#define AT_CUDA_CHECK(EXPR) C10_HIP_CHECK(EXPR)
