// The entry of every synchronisation point, in assembly for how it returns.
//
// A GPU thread that waits is resumed by a switch from another fiber, which
// usually waits at a different place in the kernel: in straight-line code
// the thread that arrives at one barrier resumes one parked at the previous
// one. The return-address predictor then holds the leaving fiber's calls, so
// a plain return into the kernel would be mispredicted at every such switch
// (measured: 16 barriers in a row cost 2.3x as much as 16 in a loop). So all
// switches happen under this one entry, at one call site of the scheduler,
// which makes the returns up to here predictable; the return into the kernel
// is a `ret` when the leaving fiber entered from the same place (the
// predictor's guess is then right), and an indirect jump otherwise, which the
// branch predictor learns from the path that led to it.
#include "exec/sync_entry.hpp"

static_assert(hostgpu::exec::kBarrierShape == 0xFE,
              "__syncthreads and __syncthreads_count below load the barrier's shape as 0xFE");

__asm__(R"(
    .text
    .globl hostgpu_sync
    .hidden hostgpu_sync
    .type hostgpu_sync, @function
    .p2align 4
hostgpu_sync:
    .cfi_startproc
    movq (%rsp), %r9
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    call hostgpu_sync_body
    addq $8, %rsp
    .cfi_adjust_cfa_offset -8
    cmpq %rdx, (%rsp)
    jne 1f
    ret
1:
    popq %r11
    .cfi_adjust_cfa_offset -8
    .cfi_register rip, r11
    jmpq *%r11
    .cfi_endproc
    .size hostgpu_sync, .-hostgpu_sync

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
