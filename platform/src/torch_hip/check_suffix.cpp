// The suffix of PyTorch's HIP error messages. PyTorch leaves it out when
// launches are made blocking through HIP_LAUNCH_BLOCKING, since errors then
// surface at their own call.
#define HOSTGPU_DETAIL_ALLOWED 1
#include <hostgpu/detail/torch_streams.hpp>

#include <cstdlib>

namespace hostgpu::detail {

const char* hip_check_suffix()
{
    static const bool blocking = [] {
        const char* flag = std::getenv("HIP_LAUNCH_BLOCKING");
        return flag != nullptr && std::atoi(flag) != 0;
    }();
    if (blocking) return "";
    return "\nHIP kernel errors might be asynchronously reported at some other API call,so the "
           "stacktrace "
           "below might be incorrect.\nFor debugging consider passing HIP_LAUNCH_BLOCKING=1.";
}

}  // namespace hostgpu::detail
