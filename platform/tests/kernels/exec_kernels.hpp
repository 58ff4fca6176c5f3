// Launchers of the execution-model test kernels (kernels/exec_*.hip).
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>

// ---- barriers ----
// out[b*n + t] = in[b*n + (n-1-t)] through static group memory, n <= 1024.
void launch_block_reverse(const float* in, float* out, int blocks, int threads);
// Threads t >= live end at once; the others pass two barriers and write
// out[t] = (t + 1) % live + 1000 * barrier_round.
void launch_barrier_early_exit(int* out, int threads, int live);
// out[3*b + {0,1,2}] = __syncthreads_count/and/or of (t % modulus == 0).
void launch_syncthreads_reductions(int* out, int threads, int modulus);

// ---- wavefront operations ----
enum ShuffleOp { kShfl = 0, kShflUp = 1, kShflDown = 2, kShflXor = 3 };
// Every thread with flat index < active runs out[t] = op(in[t], param[t], width);
// the others end without writing.
void launch_shuffle_int(int op, const int* in, const int* param, int width, int* out, int threads,
                        int active);
void launch_shuffle_xor_float(const float* in, int mask, float* out, int threads);
void launch_shuffle_xor_double(const double* in, int mask, double* out, int threads);
void launch_shuffle_xor_long_long(const long long* in, int mask, long long* out, int threads);
// out[t] = {__ballot(pred[t]) as two ints, __any(pred[t]), __all(pred[t])}
// for threads t < active, four ints per thread.
void launch_votes(const int* pred, int* out, int threads, int active);
// Lanes below 32 and the rest reach different shuffles: cannot progress.
void launch_divergent_shuffles(int* out);
void launch_shuffles_at_two_lines(int* out);
// The lines of that kernel's two shuffles.
extern const int kTwoShuffleLines[2];
void launch_shuffles_of_two_widths(int* out);
// Half of the lanes wait at a shuffle while the rest wait at a barrier; the
// shuffle completes among its lanes: out[t] = __shfl_xor(t, 1) for t < 32.
void launch_shuffle_beside_barrier(int* out);

// ---- group memory ----
// Each block fills its group memory with its index, works, and checks it:
// ok[b] = 1 when no other block's value showed up.
void launch_group_memory_isolation(int* ok, int blocks);
// Dynamic group memory of `floats` floats: poisoned[b] = 1 when every byte
// started as 0xFF; out[b*floats + i] = in[b*floats + floats-1-i].
void launch_dynamic_reverse(const float* in, float* out, int* poisoned, int blocks, int floats);

// ---- launch, built-ins, arguments, atomics ----
// Eight ints per thread: threadIdx, blockIdx, flat lane id, wavefront.
void launch_builtins(int* out, dim3 grid, dim3 block);
// Writes gridDim and blockDim as seen by the kernel.
void launch_dims(int* out, dim3 grid, dim3 block);
// A kernel that does nothing, with a configuration given as is.
void launch_noop(dim3 grid, dim3 block, size_t dynamic_shared, hipStream_t stream);
// Each thread adds its index to its own copy of `base` and of the struct.
struct ArgPair {
    int a;
    int b;
};
void launch_argument_copies(int base, ArgPair pair, int* out, int threads);
// Every thread of every block updates the counters once.
struct AtomicCounters {
    int i_add;
    unsigned int u_add;
    unsigned long long ull_add;
    float f_add;
    double d_add;
    int i_max;
    int i_min;
    unsigned int u_cas_slot;
    int exch_count;
};
void launch_atomics(AtomicCounters* c, int blocks, int threads);

// ---- schedule order ----
// order[i] = the flat index of the i-th thread to run after the barrier.
void launch_resume_order(int* order, int threads);
// After a barrier each thread takes a ticket, shuffles, and takes another:
// tickets[2t] and tickets[2t+1] tell when thread t ran before and after it.
void launch_wave_run_ahead(int* tickets, int threads);
// out[t] = in[((t ^ 1) + 64) % threads] + 1000 when `ordered` (a barrier
// between a read of group memory and the write after a shuffle); without
// that barrier the kernel has a race. threads: a multiple of 64.
void launch_read_exchange_write(const int* in, int* out, int threads, bool ordered);

// ---- cooperative groups ----
// Per thread: tile<N> thread_rank and size, then shfl(v, 0), shfl_xor(v, 1),
// shfl_down(v, 1), shfl_up(v, 1) with v = flat index; then the block's
// thread_rank and size. Eight ints per thread.
void launch_tiles(int tile_size, int* out, int threads);
// Tile sync as a synchronisation point: each lane writes its slot, syncs its
// tile, and reads its neighbour's slot in the tile.
void launch_tile_sync_exchange(int* out, int threads);

// ---- fiber stacks ----
// Each thread fills `bytes` (at most 8192) of its stack with a pattern of its
// own, waits at a barrier, and writes to changed[t] how many of them changed.
void launch_private_stack(int* changed, int threads, int bytes);
// Each thread writes to out[t] the address of a variable on its stack, after
// a barrier (so that every thread holds a fiber of its own).
void launch_stack_address(unsigned long long* out, int threads);
// After a barrier, thread (deep_thread) of block (deep_block) recurses `depth`
// levels of about 1 KiB of frame each, the others 1; out[flat] = the sum over
// the levels of each level's depth as a char.
void launch_recursion(int* out, int blocks, int threads, int depth, int deep_block,
                      int deep_thread);
// Every thread has a 100 KiB frame and writes out[t] = 3.
void launch_large_frame(int* out, int threads);
