// The one way into a synchronisation point (see sync_entry.cpp).
#pragma once

#include <cstdint>

#include "exec/block_scheduler.hpp"

extern "C" {
// Stops the calling GPU thread at a barrier, a wavefront operation or its
// end (see BlockScheduler::sync) and returns what it receives.
uint64_t hostgpu_sync(uint64_t shape, int param, uint64_t value, const char* file, int line);
// The step that stops a fiber at its thread's end: the synchronisation
// entry with the thread-end shape.
void hostgpu_thread_end(const void* unused);
// What hostgpu_sync calls with where it saved the fiber's registers.
hostgpu::exec::SyncSwitch hostgpu_sync_body(uint64_t shape, int param, uint64_t value,
                                            const char* file, int line, void* sp);
}
