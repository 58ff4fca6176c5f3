// HIP's kernel language and runtime on the CPU platform. Kernels are host
// functions; a launch runs every block to completion before it returns (the
// execution model is described in platform/src/exec/block_scheduler.hpp).
#pragma once

#ifndef HOSTGPU_DETAIL_ALLOWED
#define HOSTGPU_DETAIL_ALLOWED 1
#endif

#include <hip/hip_runtime_api.h>

#include "hostgpu/detail/kernel_qualifiers.hpp"
#include "hostgpu/detail/builtins.hpp"
#include "hostgpu/detail/wavefront.hpp"
#include "hostgpu/detail/intrinsics.hpp"
#include "hostgpu/detail/atomics.hpp"
#include "hostgpu/detail/launch.hpp"
#include "hostgpu/detail/device_math.hpp"
