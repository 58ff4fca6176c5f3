// HIP's half precision types and functions on the CPU platform: IEEE
// binary16 computed by the host, every operation rounded once to nearest even.
#pragma once

#ifndef HOSTGPU_DETAIL_ALLOWED
#define HOSTGPU_DETAIL_ALLOWED 1
#endif

#include "hostgpu/detail/half_types.hpp"
#include "hostgpu/detail/half_conversions.hpp"
#include "hostgpu/detail/half_arithmetic.hpp"
#include "hostgpu/detail/half_math.hpp"
#include "hostgpu/detail/half2_functions.hpp"
