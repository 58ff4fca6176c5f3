// The entry of every synchronisation point, in assembly for how it switches
// and returns.
//
// The entry saves the kernel's callee-saved registers on the fiber's stack,
// asks the scheduler (hostgpu_sync_body) which stack to resume, and switches
// there itself (hostgpu_resume_stack). The scheduler's own frames thus come
// and go on the stack that is running, which is hot in the cache; a resumed
// fiber's stack holds only the entry's 56 bytes above the kernel's frame
// (measured: 7-10% off the layer norm and softmax kernels against switching
// inside the scheduler).
//
// A GPU thread that waits is resumed by a switch from another fiber, which
// usually waits at a different place in the kernel: in straight-line code
// the thread that arrives at one barrier resumes one parked at the previous
// one. The return-address predictor then holds the leaving fiber's call, so
// a plain return into the kernel would be mispredicted at every such switch
// (measured: 16 barriers in a row cost 2.3x as much as 16 in a loop). So the
// return into the kernel is a `ret` when the leaving fiber entered from the
// same place (the predictor's guess is then right), and an indirect jump
// otherwise, which the branch predictor learns from the path that led to it.
#include "exec/sync_entry.hpp"

static_assert(hostgpu::exec::kBarrierShape == 0xFE,
              "__syncthreads and __syncthreads_count below load the barrier's shape as 0xFE");
static_assert(hostgpu::exec::kThreadEndShape == 0xFF,
              "hostgpu_thread_end below loads the thread-end shape as 0xFF");

__asm__(R"(
    .text
    .globl hostgpu_sync
    .hidden hostgpu_sync
    .type hostgpu_sync, @function
    .p2align 4
hostgpu_sync:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r12, 0
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r13, 0
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r14, 0
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r15, 0
    movq %rsp, %r9
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call hostgpu_sync_body
    movq 56(%rsp), %rcx
    jmp hostgpu_resume_stack
    .cfi_endproc
    .size hostgpu_sync, .-hostgpu_sync

    .globl hostgpu_thread_end
    .hidden hostgpu_thread_end
    .type hostgpu_thread_end, @function
    .p2align 4
hostgpu_thread_end:
    .cfi_startproc
    movl $0xFF, %edi
    xorl %esi, %esi
    xorl %edx, %edx
    xorl %ecx, %ecx
    xorl %r8d, %r8d
    jmp hostgpu_sync
    .cfi_endproc
    .size hostgpu_thread_end, .-hostgpu_thread_end

    .globl hostgpu_wave_exchange
    .type hostgpu_wave_exchange, @function
    .set hostgpu_wave_exchange, hostgpu_sync

    .globl __syncthreads
    .type __syncthreads, @function
    .p2align 4
__syncthreads:
    .cfi_startproc
    movl $0xFE, %edi
    xorl %edx, %edx
    jmp hostgpu_sync
    .cfi_endproc
    .size __syncthreads, .-__syncthreads

    .globl __syncthreads_count
    .type __syncthreads_count, @function
    .p2align 4
__syncthreads_count:
    .cfi_startproc
    movl %edi, %edx
    movl $0xFE, %edi
    jmp hostgpu_sync
    .cfi_endproc
    .size __syncthreads_count, .-__syncthreads_count
)");
