#include "exec/fiber.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace hostgpu::exec {

size_t fiber_stack_bytes()
{
    static const size_t bytes = [] {
        const char* v = std::getenv("HOSTGPU_FIBER_STACK_KIB");
        if (v == nullptr || *v == '\0') return kDefaultFiberStackBytes;
        char* end = nullptr;
        const unsigned long long kib = std::strtoull(v, &end, 10);
        if (*v < '0' || *v > '9' || *end != '\0' || kib < 4 || kib > 65536) {
            std::fprintf(stderr,
                         "HOSTGPU_FIBER_STACK_KIB='%s' is not a whole number of KiB from 4 to "
                         "65536\n",
                         v);
            std::abort();
        }
        return static_cast<size_t>(kib) * 1024;
    }();
    return bytes;
}

namespace {

// Guard regions (Linux 6.13): pages that fault on every access inside an
// ordinary mapping, which they do not split.
#if !defined(MADV_GUARD_INSTALL)
#define MADV_GUARD_INSTALL 102
#endif

[[noreturn]] void cannot_map_stack(size_t bytes)
{
    const int error = errno;
    std::fprintf(
        stderr, "hostgpu: cannot map a fiber stack of %zu bytes: %s%s\n", bytes,
        std::strerror(error),
        error == ENOMEM ? " (the process may have reached vm.max_map_count mappings)" : "");
    std::abort();
}

}  // namespace

StackArena::StackArena(size_t stack_bytes, uint32_t slots)
    : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))), slots_(slots)
{
    usable_ = (stack_bytes + page_ - 1) / page_ * page_;
    guard_ = (usable_ / page_) % 2 == 0 ? page_ : 2 * page_;
    pitch_ = guard_ + usable_;
    const size_t bytes = pitch_ * slots_;
    // A reservation: no memory until a stack is touched, and no swap
    // accounting.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "hostgpu: cannot reserve %u fiber stacks of %zu bytes\n", slots_,
                     usable_);
        std::abort();
    }
    base_ = static_cast<char*>(p);
    // The guard pages as guard regions, so that the whole arena stays one
    // mapping. A process may hold only vm.max_map_count mappings (65530 by
    // default), and a guard page made with mprotect takes two (itself and
    // the stack above it): 32 host threads running blocks of 1024 threads
    // would take them all. Older kernels refuse the advice; there the arena
    // is inaccessible and each stack is made usable by mprotect when first
    // taken.
    guard_regions_ = madvise(base_, guard_, MADV_GUARD_INSTALL) == 0;
    if (guard_regions_) {
        for (uint32_t s = 1; s < slots_; ++s)
            if (madvise(base_ + s * pitch_, guard_, MADV_GUARD_INSTALL) != 0)
                cannot_map_stack(usable_);
    } else if (mprotect(base_, bytes, PROT_NONE) != 0) {
        cannot_map_stack(usable_);
    }
}

StackArena::~StackArena()
{
#if defined(__SANITIZE_ADDRESS__)
    // Parked fibers' frames leave their redzones poisoned: clear them, or a
    // later mapping at these addresses (a new thread's stack) would inherit
    // them.
    for (uint32_t s = 0; s < committed_; ++s) ASAN_UNPOISON_MEMORY_REGION(bottom(s), usable_);
#endif
    munmap(base_, pitch_ * slots_);
}

void StackArena::commit(uint32_t slot)
{
    committed_ = slot + 1;
    // The kernel provides the memory as the stack is touched.
    if (!guard_regions_ && mprotect(bottom(slot), usable_, PROT_READ | PROT_WRITE) != 0)
        cannot_map_stack(usable_);
#if defined(__SANITIZE_ADDRESS__)
    // A previous owner of these addresses may have left poison.
    ASAN_UNPOISON_MEMORY_REGION(bottom(slot), usable_);
#endif
}

int64_t StackArena::guard_slot(const void* address) const
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    const uintptr_t base = reinterpret_cast<uintptr_t>(base_);
    if (a < base || a >= base + pitch_ * slots_) return -1;
    const uintptr_t offset = a - base;
    return offset % pitch_ < guard_ ? static_cast<int64_t>(offset / pitch_) : -1;
}

// The registers a switch saves, in the order it pops them, and where it
// returns to.
struct SavedRegisters {
    void* r15;
    void* r14;
    void* r13;
    void* r12;
    void* rbx;
    void* rbp;
    void* return_address;
};

extern "C" void hostgpu_fiber_start();

void* prepare_stack(char* top, void (*entry)())
{
    // The resume returns into hostgpu_fiber_start with the stack pointer at
    // `top`, 16-byte aligned as a call expects it; r12 holds the entry.
    auto* saved = reinterpret_cast<SavedRegisters*>(top - sizeof(SavedRegisters));
    std::memset(saved, 0, sizeof *saved);
    saved->r12 = reinterpret_cast<void*>(entry);
    saved->return_address = reinterpret_cast<void*>(&hostgpu_fiber_start);
    return saved;
}

}  // namespace hostgpu::exec

// Under AddressSanitizer the resume finishes the sanitizer's switch on the
// new stack, keeping rdx and rcx, which the return needs.
#if defined(__SANITIZE_ADDRESS__)
#define HOSTGPU_FINISH_SWITCH          \
    "    pushq %rdx\n"                 \
    "    pushq %rcx\n"                 \
    "    subq $8, %rsp\n"              \
    "    callq hostgpu_fiber_landed\n" \
    "    addq $8, %rsp\n"              \
    "    popq %rcx\n"                  \
    "    popq %rdx\n"
#else
#define HOSTGPU_FINISH_SWITCH ""
#endif

// The resume restores the registers with loads addressed from the saved
// stack pointer, which start at once, rather than with pops, which wait for
// the new stack pointer (measured over a ring of 1024 fibers: 7.5 ns per
// switch against 12.4). It returns with `ret` when the address to return to
// is the one the return-address predictor holds, and otherwise pops it and
// jumps there: that jump is indirect, and the branch predictor learns its
// target from the path that led to it.
__asm__(R"(
    .text
    .globl hostgpu_switch_stack
    .hidden hostgpu_switch_stack
    .type hostgpu_switch_stack, @function
    .p2align 6
hostgpu_switch_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    movq %rsp, (%rdi)
    movq %rsi, %rax
    xorl %ecx, %ecx
    xorl %edx, %edx
    jmp hostgpu_resume_stack
    .cfi_endproc
    .size hostgpu_switch_stack, .-hostgpu_switch_stack

    .globl hostgpu_resume_stack
    .hidden hostgpu_resume_stack
    .type hostgpu_resume_stack, @function
    .p2align 6
hostgpu_resume_stack:
    .cfi_startproc
    .cfi_undefined rip
    movq 0(%rax), %r15
    movq 8(%rax), %r14
    movq 16(%rax), %r13
    movq 24(%rax), %r12
    movq 32(%rax), %rbx
    movq 40(%rax), %rbp
    leaq 48(%rax), %rsp
    .cfi_def_cfa %rsp, 8
    .cfi_offset %rip, -8
)" HOSTGPU_FINISH_SWITCH R"(
    movq %rdx, %rax
    cmpq %rcx, (%rsp)
    jne 1f
    ret
1:
    popq %r11
    .cfi_adjust_cfa_offset -8
    .cfi_register %rip, %r11
    jmpq *%r11
    .cfi_endproc
    .size hostgpu_resume_stack, .-hostgpu_resume_stack

    .globl hostgpu_fiber_start
    .hidden hostgpu_fiber_start
    .type hostgpu_fiber_start, @function
    .p2align 6
hostgpu_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    callq *%r12
    ud2
    .cfi_endproc
    .size hostgpu_fiber_start, .-hostgpu_fiber_start
)");
