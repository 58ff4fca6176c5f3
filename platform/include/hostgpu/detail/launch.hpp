// Kernel launch: hipLaunchKernelGGL converts the arguments to the kernel's
// parameter types once, at launch, and every GPU thread calls the kernel with
// its own copy of them, as on the device.
#pragma once
#if !defined(HOSTGPU_DETAIL_ALLOWED)
#error "hostgpu/detail headers are private: include <hip/hip_runtime.h>"
#endif

#include <hip/hip_runtime_api.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace hostgpu::detail {

struct LaunchConfig {
    const char* text;  // the launch's arguments as written; the kernel's name is the first
    dim3 grid;
    dim3 block;
    size_t dynamic_shared;
    hipStream_t stream;
};

using KernelEntry = void (*)(const void* frame);

// Checks the configuration as the runtime does (a refusal sets the pending
// error and runs nothing), then runs every block to completion.
HOSTGPU_API void launch(const LaunchConfig& config, KernelEntry entry, const void* frame);

template <class... P>
struct KernelFrame {
    void (*kernel)(P...);
    std::tuple<std::decay_t<P>...> args;
};

template <class... P>
void run_kernel_frame(const void* f)
{
    const auto& frame = *static_cast<const KernelFrame<P...>*>(f);
    std::apply(frame.kernel, frame.args);  // by-value parameters: one copy per GPU thread
}

template <class... P, class... A>
inline void launch_kernel(const char* text, void (*kernel)(P...), dim3 grid, dim3 block,
                          size_t dynamic_shared, hipStream_t stream, A&&... args)
{
    static_assert(sizeof...(P) == sizeof...(A),
                  "hipLaunchKernelGGL: the argument count differs from the kernel's");
    const KernelFrame<P...> frame{kernel, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
    launch(LaunchConfig{text, grid, block, dynamic_shared, stream}, &run_kernel_frame<P...>,
           &frame);
}

}  // namespace hostgpu::detail

#define HIP_KERNEL_NAME(...) __VA_ARGS__
#define hipLaunchKernelGGL(...) ::hostgpu::detail::launch_kernel(#__VA_ARGS__, __VA_ARGS__)
