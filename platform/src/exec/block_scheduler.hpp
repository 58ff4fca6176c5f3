// Execution model of the CPU platform.
//
// A launch runs to completion inside hipLaunchKernelGGL. Its blocks are spread
// over OpenMP's thread pool (the one OpenBLAS also uses, so GEMMs and kernels
// never spin against each other); a host thread runs one block at a time,
// from start to end, with the BlockScheduler it owns.
//
// The GPU threads of a block run on fibers of that host thread. A GPU thread
// runs until it ends or reaches a synchronisation point (__syncthreads, a
// wavefront operation, a tile's sync); then the next runnable one runs, in
// the order the checking settings choose (ascending, descending or a seeded
// shuffle of the threads released together; or wavefront-major, where the
// lanes a wavefront operation releases run before every other runnable
// thread, so that one wavefront runs ahead of the others). The switch goes straight from
// fiber to fiber, and a fiber whose GPU thread ended starts the next GPU
// thread that has not started yet in place: a thread that never waits costs
// at most one switch in and one out, and usually none. A fiber is tied to a
// GPU thread only while that thread waits. Fibers and their stacks belong to
// the scheduler and are reused, most recently used first, by every block it
// runs; nothing is allocated per thread or per launch. A scheduler serves one
// host thread, and passes to a later one only when that thread has ended
// (host_thread_schedulers.cpp), with every fiber free. So no fiber moves
// between host threads while it holds a kernel's frame, which is what makes
// thread_local group memory and cached thread_local addresses sound.
//
// Synchronisation:
//  - a barrier completes when every thread of the block that has not ended
//    waits at it;
//  - a wavefront is the 64 threads of consecutive flat index (x fastest). A
//    wavefront operation completes when no lane of that wavefront can run any
//    more: the lanes waiting at it exchange values, and lanes that ended or
//    wait at a barrier are inactive (their values read as the poison pattern).
//    Lanes waiting at different operations (told apart by kind, width, value
//    size and call site) cannot progress: the process aborts with the
//    kernel's name and the block and threads involved.
//
// Group memory: static __shared__ variables are thread_local (one instance
// per host thread, hence per running block); the real toolchain checks their
// size at compile time. Dynamic group memory is a 64 KiB buffer per host
// thread, checked at launch, filled with the poison pattern (0xFF bytes, a
// NaN) at the start of every block, and, under AddressSanitizer, poisoned
// past the size the launch asked for.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "exec/fiber.hpp"
#include "exec/kernel_name.hpp"
#include "runtime/checking.hpp"

namespace hostgpu::exec {

// What a synchronisation point returns to the entry in sync_entry.cpp: the
// stack to resume (saved by a switch) in the low half, which is returned in
// rax, and what the GPU thread that resumes there receives in the high half,
// in rdx. One integer rather than a struct of two words: GCC hands a call's
// struct result on only from a frame of its own, never with a jump, so the
// paths that may call off the path would all keep a frame (2 of a barrier's
// 76 instructions).
using SyncSwitch = unsigned __int128;

inline SyncSwitch sync_switch(void* sp, uint64_t value)
{
    return (SyncSwitch{value} << 64) | reinterpret_cast<uintptr_t>(sp);
}

// What every block of one launch shares.
struct LaunchPlan {
    detail::KernelEntry entry;
    const void* frame;
    const detail::LaunchConfig* config;
    uint32_t threads_per_block;
    runtime::ScheduleOrder order;
    uint64_t seed;
};

constexpr uint32_t kMaxThreadsPerBlock = 1024;
constexpr uint32_t kWavefront = 64;
constexpr size_t kGroupMemoryBytes = 64 * 1024;

class BlockScheduler {
public:
    BlockScheduler();
    ~BlockScheduler();
    BlockScheduler(const BlockScheduler&) = delete;
    BlockScheduler& operator=(const BlockScheduler&) = delete;

    // Runs block `linear_block` (x fastest) of the launch to completion.
    void run_block(const LaunchPlan& plan, uint64_t linear_block);

    // Called on a fiber, through the entries in sync_entry.cpp, which have
    // saved the fiber's registers at `sp`: the current GPU thread reaches a
    // barrier, a wavefront operation, or its end. Each returns where to
    // switch to, which may be `sp` itself, and what the thread resumed there
    // receives. A barrier gives the number of threads whose predicate was
    // true (low 32 bits) and the number of threads that met there (high 32
    // bits).
    SyncSwitch at_barrier(uint64_t predicate, void* sp);
    SyncSwitch at_wave(uint64_t shape, int param, uint64_t value, const char* file, int line,
                       void* sp);
    SyncSwitch at_end(void* sp);

#if defined(__SANITIZE_ADDRESS__)
    // On the stack a switch just landed on.
    void landed();
#endif

    // The scheduler whose block is running on this host thread, or null.
    static BlockScheduler* active();
    // The scheduler of the calling host thread, made or taken over from a
    // host thread that has ended.
    static BlockScheduler& for_this_thread();

    // Where a fault at `address` ran out of stack: the running GPU thread of
    // the kernel, when the address lies in the guard below one of this host
    // thread's fiber stacks. Safe in a signal handler.
    struct StackOverflow {
        NameSpan kernel;
        uint3 block;
        uint3 thread;
        size_t stack_bytes;
    };
    bool stack_overflow_at(const void* address, StackOverflow* where) const;

private:
    // Where a lane waits at a wavefront operation: what it must share with
    // the other lanes, and what a report of a block that cannot progress names.
    struct WaveSite {
        uint64_t shape;
        const char* file;
        int line;

        detail::WaveOp op() const { return static_cast<detail::WaveOp>(shape & 0xFF); }
        int width() const { return static_cast<int>(static_cast<uint32_t>(shape >> 32)); }
        // The same operation from the same line, its file named at the same
        // address: what an arriving lane is checked for.
        bool identical(const WaveSite& o) const
        {
            return shape == o.shape && line == o.line && file == o.file;
        }
        // The same, with the file names compared by content: one header
        // inlined into two translation units may name its file at two
        // addresses.
        bool same_as(const WaveSite& o) const;
    };
    struct Fiber {
        // Where a switch resumes a free fiber, stopped at a thread's end; for
        // the host's own stack, where the block's end returns to.
        void* sp = nullptr;
        StackBounds bounds;
        void* fake_stack = nullptr;
    };
    // What switching touches for every thread; what a waiting lane exchanges
    // lives apart, lane by lane (values_, params_, results_).
    struct Thread {
        detail::ThreadCoordinates at{};
        Fiber* fiber = nullptr;  // once started
        // Where a switch resumes the thread while it waits: beside its fiber,
        // which dispatch then need not read first.
        void* sp = nullptr;
    };
    // The lanes of one wavefront, as bit masks by lane: arrival and release
    // are single bit operations, and a release finds its lanes in index order
    // without reading the threads' records. A thread of the block that is in
    // neither mask is runnable or has ended. A record per cache line is
    // addressed with a shift, which leaves the wavefront path a register
    // free (measured: 8% off a shuffle).
    struct alignas(64) Wave {
        uint64_t at_wave = 0;
        uint64_t at_barrier = 0;
        // The waiting lanes whose site is not identical to `site`, the first
        // waiting lane's (another operation, or its file named at another
        // address). Only they store their site, in sites_, and a completion
        // compares sites only when there are any.
        uint64_t other_sites = 0;
        uint32_t live = 0;
        WaveSite site{};
    };

    static void fiber_main();
    void prepare_switch(Fiber& from, Fiber& to);
    Fiber& free_fiber();
    void enter(uint32_t t);
    void prefetch_resume_point(uint32_t t) const;
    SyncSwitch dispatch(Fiber& self, bool self_free);
    SyncSwitch dispatch_to_new_fiber(Fiber& self, bool self_free);
    SyncSwitch switch_to(Fiber& self, bool self_free, Fiber& to, void* sp, uint64_t value);
    SyncSwitch progress_and_dispatch(uint32_t t);
    bool wave_can_complete(const Wave& w) const;
    bool barrier_can_complete() const;
    bool start_in_place();
    void thread_ended();
    void check_progress(uint32_t t);
    void prepare_threads(const dim3& block);
    void complete_wave(uint32_t w);
    template <detail::WaveOp Op>
    void shuffle_results(uint32_t first, uint64_t active, int width, uint32_t pos);
    void vote_results(uint32_t first, uint64_t active, detail::WaveOp op, uint32_t pos);
    void release_barrier();
    uint32_t queue_released(uint32_t count, bool by_wave);
    void order_released(uint32_t first, uint32_t count);
    uint32_t* wavefront_run(uint32_t pos);
    // Aborts the process, naming the kernel, the block and the waiting threads
    // among [first, end).
    [[noreturn]] void abort_in_block(const char* why, uint32_t first, uint32_t end) const;

    detail::Builtins* builtins_ = nullptr;  // the running host thread's, looked up per block
    Thread threads_[kMaxThreadsPerBlock];
    WaveSite sites_[kMaxThreadsPerBlock];  // a waiting lane's, when in its wave's other_sites
    uint64_t values_[kMaxThreadsPerBlock];
    int params_[kMaxThreadsPerBlock];
    uint64_t results_[kMaxThreadsPerBlock]{};
    // The ring of runnable threads. Every entry, queued or not, is a thread
    // index, which the dispatch reads one past the head.
    uint32_t ready_[kMaxThreadsPerBlock]{};
    uint32_t ready_head_ = 0;
    uint32_t ready_tail_ = 0;
    Wave waves_[kMaxThreadsPerBlock / kWavefront];
    uint32_t live_ = 0;
    uint32_t at_barrier_ = 0;
    int barrier_count_ = 0;
    uint32_t current_ = 0;
    dim3 prepared_block_{0, 0, 0};
    const LaunchPlan* plan_ = nullptr;
    uint64_t rng_ = 0;
    unsigned char* group_memory_;
    Fiber host_;                // the host thread's own stack
    Fiber* running_ = nullptr;  // the fiber this host thread runs on
#if defined(__SANITIZE_ADDRESS__)
    Fiber* left_ = nullptr;  // the fiber the last switch left
#endif
    // One stack per fiber; a block never needs more fibers than threads.
    StackArena stacks_;
    std::vector<std::unique_ptr<Fiber>> fibers_;
    Fiber* free_[kMaxThreadsPerBlock];
    uint32_t free_count_ = 0;
};

}  // namespace hostgpu::exec
