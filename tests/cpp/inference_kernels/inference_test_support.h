// Helpers of the inference kernel tests beyond the shared C++ test support.
#pragma once

#include <hip/hip_runtime.h>

#include "device_buffer.h"
#include "element_values.h"
#include "guarded_buffer.h"
#include "launch_log.h"
#include "tolerances.h"

namespace inference_test {

using namespace kernel_test;

inline void clear_pending_error() { (void)hipGetLastError(); }

}  // namespace inference_test
