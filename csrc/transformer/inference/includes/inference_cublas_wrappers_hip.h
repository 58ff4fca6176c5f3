// inferlayer's view of the rocBLAS GEMM wrappers: the same declarations and
// definitions as the training layer's, compiled into this module.
#pragma once

#include "cublas_wrappers_hip.h"
