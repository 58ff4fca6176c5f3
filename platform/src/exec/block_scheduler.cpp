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

namespace hostgpu { namespace detail {
thread_local Builtins tls_builtins{};
thread_local unsigned char* tls_dynamic_shared = nullptr;
} }

namespace hostgpu { namespace exec {

namespace {

// Big enough for kernels with private arrays of a few thousand floats.
constexpr size_t kFiberStackBytes = 256 * 1024;

thread_local BlockScheduler* tls_active = nullptr;

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

const char* op_name(detail::WaveOp op) {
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

bool same_operation(const detail::WaveRequest& a, const detail::WaveRequest& b) {
  return a.op == b.op && a.width == b.width && a.value_bytes == b.value_bytes && a.line == b.line &&
         (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

}  // namespace

BlockScheduler::BlockScheduler() {
  group_memory_ = static_cast<unsigned char*>(::operator new(kGroupMemoryBytes, std::align_val_t{256}));
  threads_.reserve(kMaxThreadsPerBlock);
}

BlockScheduler::~BlockScheduler() {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(group_memory_, kGroupMemoryBytes);
#endif
  ::operator delete(group_memory_, std::align_val_t{256});
}

BlockScheduler* BlockScheduler::active() { return tls_active; }

BlockScheduler& BlockScheduler::for_this_thread() {
  thread_local std::unique_ptr<BlockScheduler> scheduler(new BlockScheduler);
  return *scheduler;
}

// A fiber runs GPU threads forever: after each one ends it hands control back
// and waits to be resumed as a thread of a later block.
void BlockScheduler::fiber_main(ctx::transfer_t from_scheduler) {
  auto* self = static_cast<BlockScheduler*>(from_scheduler.data);
  self->scheduler_context_ = from_scheduler.fctx;
  after_switch(nullptr, &self->scheduler_stack_);
  for (;;) {
    self->plan_->entry(self->plan_->frame);
    self->threads_[self->current_].state = State::ended;
    self->suspend();
  }
}

void BlockScheduler::prepare_threads(const dim3& block) {
  const uint32_t n = block.x * block.y * block.z;
  while (threads_.size() < n) {
    threads_.emplace_back();
    Thread& t = threads_.back();
    t.stack.reset(new FiberStack(kFiberStackBytes));
    t.context = ctx::make_fcontext(t.stack->top(), t.stack->size(), &BlockScheduler::fiber_main);
  }
  if (block.x == prepared_block_.x && block.y == prepared_block_.y && block.z == prepared_block_.z) return;
  for (uint32_t i = 0; i < n; ++i)
    threads_[i].index = uint3{i % block.x, (i / block.x) % block.y, i / (block.x * block.y)};
  prepared_block_ = block;
}

void BlockScheduler::resume(uint32_t t) {
  Thread& th = threads_[t];
  current_ = t;
  detail::tls_builtins.thread_idx = th.index;
  detail::tls_builtins.flat_idx = t;
  before_switch(&scheduler_fake_stack_, StackBounds{th.stack->bottom(), th.stack->size()});
  ctx::transfer_t back = ctx::jump_fcontext(th.context, this);
  after_switch(scheduler_fake_stack_, nullptr);
  threads_[current_].context = back.fctx;
}

void BlockScheduler::suspend() {
  Thread& th = threads_[current_];
  before_switch(&th.fake_stack, scheduler_stack_);
  ctx::transfer_t back = ctx::jump_fcontext(scheduler_context_, nullptr);
  scheduler_context_ = back.fctx;
  after_switch(threads_[current_].fake_stack, &scheduler_stack_);
}

uint64_t BlockScheduler::barrier(int predicate) {
  Thread& th = threads_[current_];
  th.state = State::at_barrier;
  th.predicate = predicate != 0;
  suspend();
  return threads_[current_].result;
}

uint64_t BlockScheduler::wave(const detail::WaveRequest& request) {
  Thread& th = threads_[current_];
  th.state = State::at_wave;
  th.request = request;
  suspend();
  return threads_[current_].result;
}

void BlockScheduler::run_block(const LaunchPlan& plan, uint64_t linear_block) {
  const detail::LaunchConfig& c = *plan.config;
  plan_ = &plan;
  prepare_threads(c.block);
  const uint32_t n = plan.threads_per_block;

  detail::tls_builtins.block_dim = c.block;
  detail::tls_builtins.grid_dim = c.grid;
  detail::tls_builtins.block_idx =
      uint3{static_cast<uint32_t>(linear_block % c.grid.x), static_cast<uint32_t>((linear_block / c.grid.x) % c.grid.y),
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
    waves_[w] = Wave{n - w * kWavefront < kWavefront ? n - w * kWavefront : kWavefront, 0, 0};
  rng_ = plan.seed ^ (linear_block * 0xD1B54A32D192ED03ull);
  ready_head_ = ready_tail_ = 0;
  for (uint32_t i = 0; i < n; ++i) {
    threads_[i].state = State::ready;
    ready_[i] = i;
  }
  push_released(ready_, n);

  BlockScheduler* outer = tls_active;
  tls_active = this;
  while (ready_head_ != ready_tail_) {
    const uint32_t t = ready_[ready_head_++ % kMaxThreadsPerBlock];
    resume(t);
    after_suspension(t);
  }
  tls_active = outer;
  if (live_ != 0) abort_no_progress("no thread can run", 0, n);
}

// Orders threads released together as the schedule setting asks and queues
// them. `ids` may alias the queue's free slots: they are read before written.
void BlockScheduler::push_released(uint32_t* ids, uint32_t count) {
  if (plan_->order == runtime::ScheduleOrder::descending) {
    for (uint32_t i = 0; i < count / 2; ++i) std::swap(ids[i], ids[count - 1 - i]);
  } else if (plan_->order == runtime::ScheduleOrder::shuffle) {
    for (uint32_t i = count; i > 1; --i) std::swap(ids[i - 1], ids[splitmix64(rng_) % i]);
  }
  uint32_t copy[kMaxThreadsPerBlock];
  std::memcpy(copy, ids, count * sizeof(uint32_t));
  for (uint32_t i = 0; i < count; ++i) ready_[ready_tail_++ % kMaxThreadsPerBlock] = copy[i];
}

void BlockScheduler::after_suspension(uint32_t t) {
  Thread& th = threads_[t];
  Wave& w = waves_[t / kWavefront];
  switch (th.state) {
    case State::ended:
      --live_;
      --w.live;
      break;
    case State::at_barrier:
      ++at_barrier_;
      barrier_count_ += th.predicate;
      ++w.at_barrier;
      break;
    case State::at_wave:
      ++w.at_wave;
      break;
    case State::ready:
      break;
  }
  if (w.at_wave != 0 && w.at_wave + w.at_barrier == w.live) complete_wave(t / kWavefront);
  if (at_barrier_ != 0 && at_barrier_ == live_) release_barrier();
}

void BlockScheduler::release_barrier() {
  uint32_t released[kMaxThreadsPerBlock];
  uint32_t count = 0;
  const uint32_t n = plan_->threads_per_block;
  for (uint32_t i = 0; i < n; ++i) {
    Thread& th = threads_[i];
    if (th.state != State::at_barrier) continue;
    th.state = State::ready;
    released[count++] = i;
  }
  // Each thread gets the predicate count (low half) and the number of threads
  // that took part (high half).
  const uint64_t result = static_cast<uint32_t>(barrier_count_) | (uint64_t{count} << 32);
  for (uint32_t k = 0; k < count; ++k) threads_[released[k]].result = result;
  for (uint32_t w = 0; w * kWavefront < n; ++w) waves_[w].at_barrier = 0;
  at_barrier_ = 0;
  barrier_count_ = 0;
  push_released(released, count);
}

void BlockScheduler::complete_wave(uint32_t w) {
  const uint32_t first = w * kWavefront;
  const uint32_t end = std::min(first + kWavefront, plan_->threads_per_block);
  uint32_t lanes[kWavefront];
  uint32_t count = 0;
  uint64_t active = 0;
  for (uint32_t i = first; i < end; ++i) {
    if (threads_[i].state != State::at_wave) continue;
    lanes[count++] = i;
    active |= uint64_t{1} << (i - first);
  }
  if (count == 0) return;
  const detail::WaveRequest& op = threads_[lanes[0]].request;
  for (uint32_t k = 1; k < count; ++k)
    if (!same_operation(op, threads_[lanes[k]].request))
      abort_no_progress("lanes of one wavefront wait at different wavefront operations", first, end);
  if (op.width < 1 || op.width > 64 || (op.width & (op.width - 1)) != 0)
    abort_no_progress("a wavefront operation's width must be a power of two up to 64", first, end);

  uint64_t ballot = 0;
  for (uint32_t k = 0; k < count; ++k)
    if (threads_[lanes[k]].request.value != 0) ballot |= uint64_t{1} << (lanes[k] - first);
  for (uint32_t k = 0; k < count; ++k) {
    Thread& th = threads_[lanes[k]];
    switch (op.op) {
      case detail::WaveOp::ballot: th.result = ballot; break;
      case detail::WaveOp::any: th.result = ballot != 0; break;
      case detail::WaveOp::all: th.result = ballot == active; break;
      case detail::WaveOp::tile_sync: th.result = 0; break;
      default: {
        const uint32_t src = shuffle_source(op.op, lanes[k] - first, th.request.param, static_cast<uint32_t>(op.width));
        th.result = src < kWavefront && ((active >> src) & 1) ? threads_[first + src].request.value : ~uint64_t{0};
      }
    }
  }
  for (uint32_t k = 0; k < count; ++k) threads_[lanes[k]].state = State::ready;
  waves_[w].at_wave = 0;
  push_released(lanes, count);
}

void BlockScheduler::abort_no_progress(const char* why, uint32_t first, uint32_t end) const {
  const detail::LaunchConfig& c = *plan_->config;
  const uint3 b = detail::tls_builtins.block_idx;
  std::string report;
  for (uint32_t i = first; i < end; ++i) {
    const Thread& th = threads_[i];
    if (th.state == State::ended || th.state == State::ready) continue;
    char line[512];
    if (th.state == State::at_barrier)
      std::snprintf(line, sizeof line, "  thread (%u,%u,%u) waits at __syncthreads\n", th.index.x, th.index.y,
                    th.index.z);
    else
      std::snprintf(line, sizeof line, "  thread (%u,%u,%u) waits at %s width %d (%s:%d)\n", th.index.x, th.index.y,
                    th.index.z, op_name(th.request.op), th.request.width, th.request.file, th.request.line);
    report += line;
  }
  std::fprintf(stderr, "hostgpu: kernel '%s' cannot progress in block (%u,%u,%u): %s\n%s",
               kernel_name(c.text).c_str(), b.x, b.y, b.z, why, report.c_str());
  std::fflush(stderr);
  std::abort();
}

} }
