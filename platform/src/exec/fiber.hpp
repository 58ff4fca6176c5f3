// Fibers: stacks carved from one reservation per host thread, each with a
// guard below it, and the switch between them, annotated for
// AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace hostgpu::exec {

// Usable bytes of every fiber stack unless HOSTGPU_FIBER_STACK_KIB says
// otherwise. The kernels' frames take a few KiB at most; under
// AddressSanitizer frames carry redzones and its reports run on the faulting
// fiber's stack, so stacks are larger there.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kDefaultFiberStackBytes = 256 * 1024;
#else
constexpr size_t kDefaultFiberStackBytes = 16 * 1024;
#endif

// The usable bytes of every fiber stack: HOSTGPU_FIBER_STACK_KIB (a whole
// number of KiB from 4 to 65536), read once, or kDefaultFiberStackBytes.
size_t fiber_stack_bytes();

// `slots` stacks of at least `stack_bytes` usable bytes each, side by side in
// one address range reserved up front, each with an inaccessible guard of one
// or two pages below it, so that an overflow faults instead of running into
// the neighbouring stack. Stacks are close together, so that the page-table
// entries of a block's fibers share cache lines, and an odd number of pages
// apart, so that their pages fall into every set of a set-associative TLB:
// with an even pitch they use at most half its sets, and a block's 1024
// stacks no longer fit a 2048-entry TLB (measured there: a barrier of 1024
// threads costs 11 ns where it cost 15).
class StackArena {
public:
    StackArena(size_t stack_bytes, uint32_t slots);
    ~StackArena();
    StackArena(const StackArena&) = delete;
    StackArena& operator=(const StackArena&) = delete;

    // Makes stack `slot` usable; slots are taken in order, each once.
    void commit(uint32_t slot);
    char* bottom(uint32_t slot) const { return base_ + slot * pitch_ + guard_; }
    char* top(uint32_t slot) const { return bottom(slot) + usable_; }
    size_t usable_bytes() const { return usable_; }
    // The stack whose guard holds `address`, or -1. Safe in a signal
    // handler.
    int64_t guard_slot(const void* address) const;

private:
    char* base_;
    size_t page_;
    size_t usable_;
    size_t guard_;
    size_t pitch_;  // guard plus usable bytes
    uint32_t slots_;
    uint32_t committed_ = 0;
    bool guard_regions_ = false;  // guard pages made by madvise, not by mprotect
};

// Switches stacks: saves the callee-saved registers on the current stack and
// the stack pointer in *save_sp, then resumes the stack saved at load_sp. It
// saves only what the ABI has a call preserve; the floating-point control
// state is the host thread's, shared by all its fibers (no kernel changes
// it).
extern "C" void hostgpu_switch_stack(void** save_sp, void* load_sp);

// The second half of every switch, entered by a jump: restores the
// registers saved at the stack pointer in rax, as hostgpu_switch_stack saves
// them, and returns from that stack with rdx in rax. The return is a `ret`
// when the address saved there equals rcx, the return address that the
// predictor holds, and an indirect jump otherwise.
extern "C" void hostgpu_resume_stack();

#if defined(__SANITIZE_ADDRESS__)
// Called on the new stack at once after every switch: finishes
// AddressSanitizer's switch (see after_switch).
extern "C" void hostgpu_fiber_landed();
#endif

// The stack pointer from which a switch starts `entry()` on the stack below
// `top` (16-byte aligned). `entry` must never return.
void* prepare_stack(char* top, void (*entry)());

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

}  // namespace hostgpu::exec
