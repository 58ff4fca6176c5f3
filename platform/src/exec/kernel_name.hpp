// The kernel's name in a launch's stringized arguments.
#pragma once

#include <string>

namespace hostgpu {
namespace exec {

// "k<float, 4>, grid, block, 0, s, x" -> "k<float, 4>"; HIP_KERNEL_NAME(...)
// and enclosing parentheses are removed.
std::string kernel_name(const char* launch_text);

}  // namespace exec
}  // namespace hostgpu
