// The ways into a synchronisation point (see sync_entry.cpp).
#pragma once

#include <cstdint>

#include "exec/block_scheduler.hpp"

extern "C" {
// Stops the calling GPU thread at a barrier and returns what it receives
// there (see BlockScheduler::at_barrier); only the predicate counts.
uint64_t hostgpu_barrier(uint64_t unused_shape, int unused_param, uint64_t predicate,
                         const char* unused_file, int unused_line);
// The step that stops a fiber at its thread's end.
void hostgpu_thread_end(const void* unused);
// What the entries call with where they saved the fiber's registers. Each
// starts a cache line, as the entries and the resume do, so that the speed
// of a switch does not move with the code around them.
#define HOSTGPU_SYNC_BODY __attribute__((aligned(64)))
HOSTGPU_SYNC_BODY hostgpu::exec::SyncSwitch hostgpu_barrier_body(uint64_t shape, int param,
                                                                 uint64_t predicate,
                                                                 const char* file, int line,
                                                                 void* sp);
// __syncthreads, which counts no predicate.
HOSTGPU_SYNC_BODY hostgpu::exec::SyncSwitch hostgpu_plain_barrier_body(uint64_t shape, int param,
                                                                       uint64_t value,
                                                                       const char* file, int line,
                                                                       void* sp);
HOSTGPU_SYNC_BODY hostgpu::exec::SyncSwitch hostgpu_wave_body(uint64_t shape, int param,
                                                              uint64_t value, const char* file,
                                                              int line, void* sp);
HOSTGPU_SYNC_BODY hostgpu::exec::SyncSwitch hostgpu_thread_end_body(uint64_t shape, int param,
                                                                    uint64_t value,
                                                                    const char* file, int line,
                                                                    void* sp);
}
