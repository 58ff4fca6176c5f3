#include "exec/block_scheduler.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "exec/kernel_name.hpp"
#include "exec/lane_rules.hpp"
#include "exec/sync_entry.hpp"

namespace hostgpu::detail {
__thread Builtins tls_builtins{};
__thread unsigned char* tls_dynamic_shared = nullptr;
}  // namespace hostgpu::detail

// The path from a synchronisation point to the choice of the next fiber is
// inlined into one function per kind of point (hostgpu_barrier_body, ...),
// which returns to the entry in sync_entry.cpp; the entry then makes the
// switch.
#define HOSTGPU_HOT inline __attribute__((always_inline))
// Called by those paths, never inlined into them.
#define HOSTGPU_OFF_PATH __attribute__((noinline))

namespace hostgpu::exec {

namespace {

// Each fiber's stack starts at a different offset below the top of its slot,
// by up to this many bytes, so that the hot top frames of many fibers do not
// all fall into the same cache sets.
constexpr size_t kStackColorBytes = 4096;

// Read at every synchronisation point. One pointer of static TLS, which even
// a library loaded with dlopen gets from the loader's reserve, spares the
// __tls_get_addr call there (measured: a tenth of a barrier's cost).
__attribute__((tls_model("initial-exec"))) thread_local BlockScheduler* tls_active = nullptr;

uint64_t splitmix64(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

const char* op_name(detail::WaveOp op)
{
    switch (op) {
        case detail::WaveOp::shfl: return "__shfl";
        case detail::WaveOp::shfl_up: return "__shfl_up";
        case detail::WaveOp::shfl_down: return "__shfl_down";
        case detail::WaveOp::shfl_xor: return "__shfl_xor";
        case detail::WaveOp::ballot: return "__ballot";
        case detail::WaveOp::any: return "__any";
        case detail::WaveOp::all: return "__all";
        case detail::WaveOp::tile_sync: return "tile sync";
    }
    return "?";
}

}  // namespace

bool BlockScheduler::WaveSite::same_as(const WaveSite& o) const
{
    return identical(o) || (shape == o.shape && line == o.line && std::strcmp(file, o.file) == 0);
}

BlockScheduler::BlockScheduler()
    : stacks_(fiber_stack_bytes() + kStackColorBytes, kMaxThreadsPerBlock)
{
    group_memory_ =
        static_cast<unsigned char*>(::operator new (kGroupMemoryBytes, std::align_val_t{256}));
    fibers_.reserve(kMaxThreadsPerBlock + 1);
}

BlockScheduler::~BlockScheduler()
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(group_memory_, kGroupMemoryBytes);
#endif
    ::operator delete (group_memory_, std::align_val_t{256});
}

BlockScheduler* BlockScheduler::active() { return tls_active; }

bool BlockScheduler::stack_overflow_at(const void* address, StackOverflow* where) const
{
    if (plan_ == nullptr || stacks_.guard_slot(address) < 0) return false;
    *where = StackOverflow{kernel_name_span(plan_->config->text), builtins_->block_idx,
                           threads_[current_].at.thread_idx, fiber_stack_bytes()};
    return true;
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer learns the host stack's bounds when a fiber is first
// entered from it.
void BlockScheduler::landed()
{
    after_switch(running_->fake_stack, left_ == &host_ ? &host_.bounds : nullptr);
}
#endif

// Just before every switch, from `from` to `to`.
HOSTGPU_HOT void BlockScheduler::prepare_switch(Fiber& from, Fiber& to)
{
    running_ = &to;
    before_switch(&from.fake_stack, to.bounds);
#if defined(__SANITIZE_ADDRESS__)
    left_ = &from;
#endif
}

// A fiber runs GPU threads one after another: when one ends, it goes on with
// the next that has not started, on the same stack; otherwise it stops at the
// thread's end until a thread that has not started is handed to it.
//
// The kernel and that stop are called through one pointer, from one call
// site, so that a fiber stopped there waits with the return address of the
// kernels started after such a stop. When a thread that was resumed from
// another fiber's stop ends, the address its kernel returns to is then on top
// of the return-address predictor (measured: a kernel with one barrier costs
// a fifth less per thread). The optimiser may give a thread started in place
// a call site of its own, which costs only such threads that wait.
void BlockScheduler::fiber_main()
{
    BlockScheduler* self = tls_active;
    // The launch changes only while the fiber stops at a thread's end.
    const LaunchPlan* plan = self->plan_;
    detail::KernelEntry step = plan->entry;
    for (;;) {
        // Opaque to the optimiser, which would otherwise give each step a
        // call site of its own.
        __asm__("" : "+r"(step));
        step(plan->frame);
        if (step == &hostgpu_thread_end) {
            plan = self->plan_;
            step = plan->entry;
            continue;
        }
        self->thread_ended();
        step = self->start_in_place() ? plan->entry : &hostgpu_thread_end;
    }
}

BlockScheduler::Fiber& BlockScheduler::free_fiber()
{
    if (free_count_ != 0) return *free_[--free_count_];
    const uint32_t slot = static_cast<uint32_t>(fibers_.size());
    fibers_.emplace_back(new Fiber);
    Fiber& f = *fibers_.back();
    stacks_.commit(slot);
    // Each slot's stack starts 17 cache lines further down its page than the
    // previous slot's, which gives every line offset of a page once per 64
    // fibers; and one line more every 64 slots. With the slots an odd number
    // of pages apart, that puts the top frames of a block's 1024 fibers into
    // 1024 different sets of a cache of 1024 sets, such as a 512 KiB 8-way
    // L2, where the 17 lines alone put 16 fibers into each of 64 sets.
    constexpr size_t kLine = 64;
    constexpr size_t kLines = kStackColorBytes / kLine;
    const size_t color = (slot * 17 + slot / kLines) % kLines * kLine;
    f.bounds = StackBounds{stacks_.bottom(slot), stacks_.usable_bytes()};
    f.sp = prepare_stack(stacks_.top(slot) - color, &BlockScheduler::fiber_main);
    return f;
}

HOSTGPU_HOT void BlockScheduler::enter(uint32_t t)
{
    current_ = t;
    builtins_->thread = threads_[t].at;
}

// Starts loading what resuming thread t will read first: the six registers
// and the return address its switch saved at its stack pointer, and the
// kernel's frame 56 bytes above. A fiber's stack was last touched a round of
// the block's threads ago and has mostly left L1; dispatching the thread
// before t takes about as long as that load, so t's resume no longer waits
// for it (measured: 6-8% off a barrier of 1024 threads, 8-11% off a
// shuffle). t may not have started, or may lie past the ring's tail: a
// prefetch of a stale address does no harm.
HOSTGPU_HOT void BlockScheduler::prefetch_resume_point(uint32_t t) const
{
    const char* sp = static_cast<const char*>(threads_[t].sp);
    __builtin_prefetch(sp);
    __builtin_prefetch(sp + 56);
}

// Hands the host thread to the next runnable GPU thread: to its fiber, or
// to a free one when it has not started; to the host's own stack when none
// is runnable. Returns the stack to switch to, which is self's when the next
// thread waits there.
HOSTGPU_HOT SyncSwitch BlockScheduler::dispatch(Fiber& self, bool self_free)
{
    if (ready_head_ == ready_tail_) return switch_to(self, self_free, host_, host_.sp, 0);
    const uint32_t t = ready_[ready_head_++ % kMaxThreadsPerBlock];
    Thread& th = threads_[t];
    prefetch_resume_point(ready_[ready_head_ % kMaxThreadsPerBlock]);
    enter(t);
    if (th.fiber != nullptr) return switch_to(self, self_free, *th.fiber, th.sp, results_[t]);
    if (free_count_ == 0) return dispatch_to_new_fiber(self, self_free);
    Fiber& f = *free_[--free_count_];
    th.fiber = &f;
    return switch_to(self, self_free, f, f.sp, 0);
}

// The entered thread has not started and no fiber is free: makes one.
HOSTGPU_OFF_PATH SyncSwitch BlockScheduler::dispatch_to_new_fiber(Fiber& self, bool self_free)
{
    Fiber& f = free_fiber();
    threads_[current_].fiber = &f;
    return switch_to(self, self_free, f, f.sp, 0);
}

// Switches to `to`, resuming it at `sp`.
HOSTGPU_HOT SyncSwitch BlockScheduler::switch_to(Fiber& self, bool self_free, Fiber& to, void* sp,
                                                 uint64_t value)
{
    // Every caller on the hot paths passes a constant, so that this test and
    // the free list's store stay off the paths of waiting threads.
    if (self_free) free_[free_count_++] = &self;
    prepare_switch(self, to);
    return sync_switch(sp, value);
}

// After a thread ended: starts the next runnable one on the same fiber when
// it has not started yet, with no switch.
HOSTGPU_HOT bool BlockScheduler::start_in_place()
{
    if (ready_head_ == ready_tail_) return false;
    const uint32_t t = ready_[ready_head_ % kMaxThreadsPerBlock];
    if (threads_[t].fiber != nullptr) return false;
    ++ready_head_;
    enter(t);
    threads_[t].fiber = running_;
    return true;
}

// Once the current thread's kernel returned.
HOSTGPU_HOT void BlockScheduler::thread_ended()
{
    const uint32_t t = current_;
    --live_;
    --waves_[t / kWavefront].live;
    check_progress(t);
}

void BlockScheduler::prepare_threads(const dim3& block)
{
    if (block.x == prepared_block_.x && block.y == prepared_block_.y &&
        block.z == prepared_block_.z)
        return;
    const uint32_t n = block.x * block.y * block.z;
    for (uint32_t i = 0; i < n; ++i)
        threads_[i].at = detail::ThreadCoordinates{
            uint3{i % block.x, (i / block.x) % block.y, i / (block.x * block.y)}, i};
    prepared_block_ = block;
}

HOSTGPU_HOT SyncSwitch BlockScheduler::at_barrier(uint64_t predicate, void* sp)
{
    const uint32_t t = current_;
    threads_[t].sp = sp;
    ++at_barrier_;
    barrier_count_ += predicate != 0;
    Wave& w = waves_[t / kWavefront];
    w.at_barrier |= uint64_t{1} << (t % kWavefront);
    if (at_barrier_ == live_ || wave_can_complete(w)) return progress_and_dispatch(t);
    return dispatch(*running_, false);
}

HOSTGPU_HOT SyncSwitch BlockScheduler::at_wave(uint64_t shape, int param, uint64_t value,
                                               const char* file, int line, void* sp)
{
    const uint32_t t = current_;
    threads_[t].sp = sp;
    Wave& w = waves_[t / kWavefront];
    const uint64_t lane = uint64_t{1} << (t % kWavefront);
    const WaveSite site{shape, file, line};
    values_[t] = value;
    params_[t] = param;
    if (w.at_wave == 0) {
        w.site = site;
    } else if (!site.identical(w.site)) {
        sites_[t] = site;
        w.other_sites |= lane;
    }
    w.at_wave |= lane;
    // This thread is live and not at the barrier, so only its wavefront's
    // operation can complete.
    if (wave_can_complete(w)) return progress_and_dispatch(t);
    return dispatch(*running_, false);
}

// thread_ended() has already run, and `self` is free.
HOSTGPU_HOT SyncSwitch BlockScheduler::at_end(void* sp)
{
    Fiber& self = *running_;
    self.sp = sp;
    return dispatch(self, true);
}

// Completions are called from the paths above and return straight from
// them, so that no value of those paths lives across a call: they then keep
// everything in registers that a call may overwrite and save none of their
// own (measured: 11% off a barrier, with the kinds' paths apart).
HOSTGPU_OFF_PATH SyncSwitch BlockScheduler::progress_and_dispatch(uint32_t t)
{
    check_progress(t);
    return dispatch(*running_, false);
}

// Whether the operation that lanes of w wait at can complete: no lane of w
// can run any more.
HOSTGPU_HOT bool BlockScheduler::wave_can_complete(const Wave& w) const
{
    return w.at_wave != 0 &&
           static_cast<uint32_t>(__builtin_popcountll(w.at_wave | w.at_barrier)) == w.live;
}

// Whether the barrier can complete: every live thread waits at it.
HOSTGPU_HOT bool BlockScheduler::barrier_can_complete() const
{
    return at_barrier_ != 0 && at_barrier_ == live_;
}

// After thread t stopped running: completes its wavefront's operation when no
// lane of it can run any more, and the barrier when every live thread waits.
HOSTGPU_HOT void BlockScheduler::check_progress(uint32_t t)
{
    if (wave_can_complete(waves_[t / kWavefront])) complete_wave(t / kWavefront);
    if (barrier_can_complete()) release_barrier();
}

void BlockScheduler::run_block(const LaunchPlan& plan, uint64_t linear_block)
{
    const detail::LaunchConfig& c = *plan.config;
    plan_ = &plan;
    builtins_ = &detail::tls_builtins;
    prepare_threads(c.block);
    const uint32_t n = plan.threads_per_block;

    builtins_->block_dim = c.block;
    builtins_->grid_dim = c.grid;
    builtins_->block_idx =
        uint3{static_cast<uint32_t>(linear_block % c.grid.x),
              static_cast<uint32_t>((linear_block / c.grid.x) % c.grid.y),
              static_cast<uint32_t>(linear_block / (uint64_t{c.grid.x} * c.grid.y))};
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(group_memory_, kGroupMemoryBytes);
    const size_t usable = (c.dynamic_shared + 7) / 8 * 8;
    ASAN_POISON_MEMORY_REGION(group_memory_ + usable, kGroupMemoryBytes - usable);
#endif
    std::memset(group_memory_, runtime::kPoisonByte, c.dynamic_shared);
    detail::tls_dynamic_shared = group_memory_;

    live_ = n;
    at_barrier_ = 0;
    barrier_count_ = 0;
    for (uint32_t w = 0; w * kWavefront < n; ++w)
        waves_[w] = Wave{0, 0, 0, n - w * kWavefront < kWavefront ? n - w * kWavefront : kWavefront,
                         WaveSite{}};
    rng_ = plan.seed ^ (linear_block * 0xD1B54A32D192ED03ull);
    ready_head_ = ready_tail_ = 0;
    for (uint32_t i = 0; i < n; ++i) {
        threads_[i].fiber = nullptr;
        ready_[i] = i;
    }
    ready_tail_ = n;
    order_released(0, n);

    BlockScheduler* outer = tls_active;
    tls_active = this;
    const uint32_t first = ready_[ready_head_++];
    enter(first);
    Fiber& f = free_fiber();
    threads_[first].fiber = &f;
    prepare_switch(host_, f);
    hostgpu_switch_stack(&host_.sp, f.sp);  // back here when no thread can run
    tls_active = outer;
    if (live_ != 0) abort_in_block("cannot progress: no thread can run", 0, n);
}

// Makes room in the ring for `count` threads released together: behind the
// runnable ones, or, for the lanes of a wavefront operation under
// wavefront_major, ahead of them. Returns the position of the first; the
// caller fills them in index order, then calls order_released.
uint32_t BlockScheduler::queue_released(uint32_t count, bool by_wave)
{
    if (by_wave && plan_->order == runtime::ScheduleOrder::wavefront_major) {
        ready_head_ -= count;  // the ring's size divides 2^32, so positions wrap consistently
        return ready_head_;
    }
    const uint32_t first = ready_tail_;
    ready_tail_ += count;
    return first;
}

// Orders the `count` threads queued from ring position `first` as the
// schedule setting asks.
void BlockScheduler::order_released(uint32_t first, uint32_t count)
{
    const auto at = [&](uint32_t i) -> uint32_t& {
        return ready_[(first + i) % kMaxThreadsPerBlock];
    };
    if (plan_->order == runtime::ScheduleOrder::descending) {
        for (uint32_t i = 0; i < count / 2; ++i) std::swap(at(i), at(count - 1 - i));
    } else if (plan_->order == runtime::ScheduleOrder::shuffle) {
        for (uint32_t i = count; i > 1; --i) std::swap(at(i - 1), at(splitmix64(rng_) % i));
    }
}

// The ring entries of a wavefront's lanes queued from position `pos`, when
// they lie side by side; null when they would wrap around the ring's end.
uint32_t* BlockScheduler::wavefront_run(uint32_t pos)
{
    const uint32_t at = pos % kMaxThreadsPerBlock;
    return at <= kMaxThreadsPerBlock - kWavefront ? ready_ + at : nullptr;
}

void BlockScheduler::release_barrier()
{
    // The predicate count (low half) and the number of threads that took part
    // (high half).
    const uint32_t count = at_barrier_;
    const uint64_t result = static_cast<uint32_t>(barrier_count_) | (uint64_t{count} << 32);
    const uint32_t first = queue_released(count, false);
    uint32_t k = first;
    const uint32_t n = plan_->threads_per_block;
    for (uint32_t w = 0; w * kWavefront < n; ++w) {
        const uint32_t base = w * kWavefront;
        uint32_t* ring = wavefront_run(k);
        if (waves_[w].at_barrier == ~uint64_t{0} && ring != nullptr) {
            // A whole wavefront, queued without wrapping: plain loops that
            // the compiler vectorises.
            for (uint32_t i = 0; i < kWavefront; ++i) ring[i] = base + i;
            for (uint32_t i = 0; i < kWavefront; ++i) results_[base + i] = result;
            k += kWavefront;
        } else {
            for (uint64_t m = waves_[w].at_barrier; m != 0; m &= m - 1) {
                const uint32_t t = base + static_cast<uint32_t>(__builtin_ctzll(m));
                ready_[k++ % kMaxThreadsPerBlock] = t;
                results_[t] = result;
            }
        }
        waves_[w].at_barrier = 0;
    }
    at_barrier_ = 0;
    barrier_count_ = 0;
    order_released(first, count);
}

// Each waiting lane of the wavefront from `first` receives the value of its
// source lane, or the poison pattern when that lane is inactive. Queues the
// lanes in index order from ring position `pos`.
template <detail::WaveOp Op>
void BlockScheduler::shuffle_results(uint32_t first, uint64_t active, int width, uint32_t pos)
{
    uint32_t* ring = wavefront_run(pos);
    if (active == ~uint64_t{0} && ring != nullptr) {
        // Every lane waits here, so every source is active, and the lanes
        // queue without wrapping: plain loops, without the lane mask and the
        // poison (measured: 5% off a shuffle). A source is always a lane of
        // the wavefront; the mask only tells the compiler so.
        const int* params = params_ + first;
        const uint64_t* values = values_ + first;
        uint64_t* results = results_ + first;
        for (uint32_t self = 0; self < kWavefront; ++self)
            results[self] =
                values[shuffle_source(Op, self, params[self], static_cast<uint32_t>(width)) & 63u];
        for (uint32_t self = 0; self < kWavefront; ++self) ring[self] = first + self;
        return;
    }
    for (uint64_t m = active; m != 0; m &= m - 1) {
        const uint32_t self = static_cast<uint32_t>(__builtin_ctzll(m));
        const uint32_t t = first + self;
        const uint32_t src = shuffle_source(Op, self, params_[t], static_cast<uint32_t>(width));
        results_[t] =
            src < kWavefront && ((active >> src) & 1) ? values_[first + src] : ~uint64_t{0};
        ready_[pos++ % kMaxThreadsPerBlock] = t;
    }
}

// Every waiting lane receives the ballot of the lanes' predicates, or the
// vote of __any or __all; a tile's sync exchanges nothing.
void BlockScheduler::vote_results(uint32_t first, uint64_t active, detail::WaveOp op, uint32_t pos)
{
    uint64_t ballot = 0;
    for (uint64_t m = active; m != 0; m &= m - 1) {
        const uint32_t self = static_cast<uint32_t>(__builtin_ctzll(m));
        ballot |= uint64_t{values_[first + self] != 0} << self;
    }
    const uint64_t vote = op == detail::WaveOp::ballot ? ballot
                          : op == detail::WaveOp::any  ? uint64_t{ballot != 0}
                          : op == detail::WaveOp::all  ? uint64_t{ballot == active}
                                                       : 0;
    for (uint64_t m = active; m != 0; m &= m - 1) {
        const uint32_t t = first + static_cast<uint32_t>(__builtin_ctzll(m));
        results_[t] = vote;
        ready_[pos++ % kMaxThreadsPerBlock] = t;
    }
}

void BlockScheduler::complete_wave(uint32_t w)
{
    Wave& wave = waves_[w];
    const uint32_t first = w * kWavefront;
    const uint32_t end = std::min(first + kWavefront, plan_->threads_per_block);
    const uint64_t active = wave.at_wave;
    if (wave.other_sites != 0) {
        for (uint64_t m = wave.other_sites; m != 0; m &= m - 1)
            if (!wave.site.same_as(sites_[first + static_cast<uint32_t>(__builtin_ctzll(m))]))
                abort_in_block(
                    "cannot progress: lanes of one wavefront wait at different wavefront "
                    "operations",
                    first, end);
    }
    const int width = wave.site.width();
    if (width < 1 || width > 64 || (width & (width - 1)) != 0)
        abort_in_block("a wavefront operation's width must be a power of two up to 64", first, end);

    const uint32_t count = static_cast<uint32_t>(__builtin_popcountll(active));
    const uint32_t pos = queue_released(count, true);
    switch (wave.site.op()) {
        case detail::WaveOp::shfl:
            shuffle_results<detail::WaveOp::shfl>(first, active, width, pos);
            break;
        case detail::WaveOp::shfl_up:
            shuffle_results<detail::WaveOp::shfl_up>(first, active, width, pos);
            break;
        case detail::WaveOp::shfl_down:
            shuffle_results<detail::WaveOp::shfl_down>(first, active, width, pos);
            break;
        case detail::WaveOp::shfl_xor:
            shuffle_results<detail::WaveOp::shfl_xor>(first, active, width, pos);
            break;
        default: vote_results(first, active, wave.site.op(), pos);
    }
    wave.at_wave = 0;
    wave.other_sites = 0;
    order_released(pos, count);
}

void BlockScheduler::abort_in_block(const char* why, uint32_t first, uint32_t end) const
{
    const detail::LaunchConfig& c = *plan_->config;
    const uint3 b = detail::tls_builtins.block_idx;
    std::string report;
    for (uint32_t i = first; i < end; ++i) {
        const Wave& w = waves_[i / kWavefront];
        const uint64_t lane = uint64_t{1} << (i % kWavefront);
        const uint3 at = threads_[i].at.thread_idx;
        char line[512];
        if (w.at_barrier & lane)
            std::snprintf(line, sizeof line, "  thread (%u,%u,%u) waits at __syncthreads\n", at.x,
                          at.y, at.z);
        else if (w.at_wave & lane) {
            const WaveSite& site = w.other_sites & lane ? sites_[i] : w.site;
            std::snprintf(line, sizeof line, "  thread (%u,%u,%u) waits at %s width %d (%s:%d)\n",
                          at.x, at.y, at.z, op_name(site.op()), site.width(), site.file, site.line);
        } else
            continue;
        report += line;
    }
    std::fprintf(stderr, "hostgpu: kernel '%s' in block (%u,%u,%u): %s\n%s",
                 kernel_name(c.text).c_str(), b.x, b.y, b.z, why, report.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace hostgpu::exec

namespace {

hostgpu::exec::BlockScheduler& scheduler_at(const char* what)
{
    hostgpu::exec::BlockScheduler* s = hostgpu::exec::tls_active;
    if (__builtin_expect(s == nullptr, 0)) {
        std::fprintf(stderr, "hostgpu: %s called outside a kernel\n", what);
        std::abort();
    }
    return *s;
}

}  // namespace

extern "C" {

hostgpu::exec::SyncSwitch hostgpu_barrier_body(uint64_t, int, uint64_t predicate, const char*, int,
                                               void* sp)
{
    return scheduler_at("__syncthreads").at_barrier(predicate, sp);
}

hostgpu::exec::SyncSwitch hostgpu_plain_barrier_body(uint64_t, int, uint64_t, const char*, int,
                                                     void* sp)
{
    return scheduler_at("__syncthreads").at_barrier(0, sp);
}

hostgpu::exec::SyncSwitch hostgpu_wave_body(uint64_t shape, int param, uint64_t value,
                                            const char* file, int line, void* sp)
{
    return scheduler_at("a wavefront operation").at_wave(shape, param, value, file, line, sp);
}

hostgpu::exec::SyncSwitch hostgpu_thread_end_body(uint64_t, int, uint64_t, const char*, int,
                                                  void* sp)
{
    return hostgpu::exec::tls_active->at_end(sp);
}
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void hostgpu_fiber_landed() { hostgpu::exec::tls_active->landed(); }
#endif

namespace {

// A barrier's result: how many threads met there with a true predicate, and
// how many met there.
struct BarrierCounts {
    uint32_t true_count;
    uint32_t threads;
};

BarrierCounts counted_barrier(int predicate)
{
    const uint64_t r = hostgpu_barrier(0, 0, predicate != 0, nullptr, 0);
    return BarrierCounts{static_cast<uint32_t>(r), static_cast<uint32_t>(r >> 32)};
}

}  // namespace

extern "C" {

int __syncthreads_and(int predicate)
{
    const BarrierCounts c = counted_barrier(predicate);
    return c.true_count == c.threads;
}

int __syncthreads_or(int predicate) { return counted_barrier(predicate).true_count != 0; }
}
