// Fibers on Boost.Context's fcontext: a stack (mmap'd, committed lazily by
// the kernel as it is touched, with a guard page below it) and the switches
// into and out of it, annotated for AddressSanitizer.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace hostgpu {
namespace exec {

namespace ctx = boost::context::detail;

class FiberStack {
public:
    explicit FiberStack(size_t usable_bytes);
    ~FiberStack();
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;

    void* bottom() const { return usable_; }
    void* top() const { return static_cast<char*>(usable_) + size_; }
    size_t size() const { return size_; }

private:
    void* mapping_;
    size_t mapping_bytes_;
    void* usable_;
    size_t size_;
};

// The stack a switch leaves or lands on, as AddressSanitizer tracks it.
struct StackBounds {
    const void* bottom = nullptr;
    size_t size = 0;
};

inline void before_switch(void** fake_stack_save, const StackBounds& to)
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(fake_stack_save, to.bottom, to.size);
#else
    (void)fake_stack_save;
    (void)to;
#endif
}

inline void after_switch(void* fake_stack_save, StackBounds* from)
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack_save, from ? &from->bottom : nullptr,
                                    from ? &from->size : nullptr);
#else
    (void)fake_stack_save;
    (void)from;
#endif
}

}  // namespace exec
}  // namespace hostgpu
