// Code written for rocBLAS includes either <rocblas.h> or <rocblas/rocblas.h>.
#pragma once

#include <rocblas/rocblas.h>
