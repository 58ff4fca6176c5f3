// The entry of every synchronisation point, in assembly for how it switches
// and returns.
//
// The entry saves the kernel's callee-saved registers on the fiber's stack,
// asks the scheduler which stack to resume (through the body of its kind of
// point: hostgpu_plain_barrier_body, hostgpu_barrier_body, hostgpu_wave_body
// or hostgpu_thread_end_body), and switches there itself
// (hostgpu_resume_stack). The scheduler's own frames thus come and go on the
// stack that is running, which is hot in the cache; a resumed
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

// Every kind of point has an entry and a body of its own, so that no body
// tells the kinds apart. The bodies take the arguments of
// hostgpu_wave_exchange, of which counted barriers use the value (their
// predicate), and __syncthreads and a thread's end none.
// clang-format off
#define HOSTGPU_SYNC_ENTRY(name, body)           \
    "    .type " #name ", @function\n"           \
    "    .p2align 6\n"                           \
    #name ":\n"                                  \
    "    .cfi_startproc\n"                       \
    "    pushq %rbp\n"                           \
    "    .cfi_adjust_cfa_offset 8\n"             \
    "    .cfi_rel_offset %rbp, 0\n"              \
    "    pushq %rbx\n"                           \
    "    .cfi_adjust_cfa_offset 8\n"             \
    "    .cfi_rel_offset %rbx, 0\n"              \
    "    pushq %r12\n"                           \
    "    .cfi_adjust_cfa_offset 8\n"             \
    "    .cfi_rel_offset %r12, 0\n"              \
    "    pushq %r13\n"                           \
    "    .cfi_adjust_cfa_offset 8\n"             \
    "    .cfi_rel_offset %r13, 0\n"              \
    "    pushq %r14\n"                           \
    "    .cfi_adjust_cfa_offset 8\n"             \
    "    .cfi_rel_offset %r14, 0\n"              \
    "    pushq %r15\n"                           \
    "    .cfi_adjust_cfa_offset 8\n"             \
    "    .cfi_rel_offset %r15, 0\n"              \
    "    movq %rsp, %r9\n"                       \
    "    subq $8, %rsp\n"                        \
    "    .cfi_adjust_cfa_offset 8\n"             \
    "    call " #body "\n"                       \
    "    movq 56(%rsp), %rcx\n"                  \
    "    jmp hostgpu_resume_stack\n"             \
    "    .cfi_endproc\n"                         \
    "    .size " #name ", .-" #name "\n"
// clang-format on

__asm__(R"(
    .text
    .globl hostgpu_barrier
    .hidden hostgpu_barrier
    .globl hostgpu_thread_end
    .hidden hostgpu_thread_end
    .globl hostgpu_wave_exchange
    .globl __syncthreads
)" HOSTGPU_SYNC_ENTRY(hostgpu_barrier, hostgpu_barrier_body)
            HOSTGPU_SYNC_ENTRY(__syncthreads, hostgpu_plain_barrier_body)
                HOSTGPU_SYNC_ENTRY(hostgpu_thread_end, hostgpu_thread_end_body)
                    HOSTGPU_SYNC_ENTRY(hostgpu_wave_exchange, hostgpu_wave_body) R"(

    .globl __syncthreads_count
    .type __syncthreads_count, @function
    .p2align 4
__syncthreads_count:
    .cfi_startproc
    movl %edi, %edx
    jmp hostgpu_barrier
    .cfi_endproc
    .size __syncthreads_count, .-__syncthreads_count
)");
