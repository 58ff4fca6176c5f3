// A rocBLAS handle: the stream its work is queued on. Work runs to completion
// inside the call, so the stream only has to be kept and handed back.
#pragma once

#include <rocblas/rocblas.h>

struct _rocblas_handle {
    hipStream_t stream = nullptr;
};
