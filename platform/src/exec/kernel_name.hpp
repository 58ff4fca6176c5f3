// The kernel's name in a launch's stringized arguments.
#pragma once

#include <cstddef>
#include <string>

namespace hostgpu::exec {

// Where the name lies in the launch text: its first character and length.
struct NameSpan {
    const char* begin;
    size_t length;
};

// "k<float, 4>, grid, block, 0, s, x" -> "k<float, 4>"; HIP_KERNEL_NAME(...)
// and enclosing parentheses are removed. Allocates nothing, so a signal
// handler may call it.
NameSpan kernel_name_span(const char* launch_text);
std::string kernel_name(const char* launch_text);

}  // namespace hostgpu::exec
