// Which BlockScheduler a host thread runs its blocks with.
//
// OpenMP ends the surplus threads of its pool whenever a parallel region asks
// for fewer threads than the one before (PyTorch and OpenBLAS size theirs by
// the work), and starts new ones for the next larger region: the demo's fp16
// training step starts about 160 host threads. A host thread that ends
// therefore hands its scheduler, fiber stacks mapped and touched, to the next
// one that runs a block. A new scheduler maps its stacks and faults in every
// page they touch, against every other thread's page faults (measured: that
// step took 1.9 s, and takes 0.22 s with the handover).
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "exec/block_scheduler.hpp"
#include "exec/stack_overflow.hpp"

namespace hostgpu::exec {

namespace {

// The schedulers of host threads that have ended, at most one per processor
// (the size of an OpenMP pool unless the program asks for another); one
// handed back beyond that is destroyed. Room for them is made up front, so
// that handing one back allocates nothing. Never destroyed: host threads may
// end during the process's exit.
struct IdleSchedulers {
    IdleSchedulers() : most(std::max(1u, std::thread::hardware_concurrency()))
    {
        schedulers.reserve(most);
    }
    const size_t most;
    std::mutex mutex;
    std::vector<BlockScheduler*> schedulers;
};

IdleSchedulers& idle_schedulers()
{
    static auto* idle = new IdleSchedulers;
    return *idle;
}

BlockScheduler* take_scheduler()
{
    IdleSchedulers& idle = idle_schedulers();
    {
        std::lock_guard<std::mutex> lock(idle.mutex);
        if (!idle.schedulers.empty()) {
            BlockScheduler* s = idle.schedulers.back();
            idle.schedulers.pop_back();
            return s;
        }
    }
    return new BlockScheduler;
}

void hand_back(BlockScheduler* s)
{
    IdleSchedulers& idle = idle_schedulers();
    {
        std::lock_guard<std::mutex> lock(idle.mutex);
        if (idle.schedulers.size() < idle.most) {
            idle.schedulers.push_back(s);
            return;
        }
    }
    delete s;
}

// What a host thread holds while it lives: the alternate signal stack that a
// stack overflow is reported on, and a scheduler. When the thread ends, every
// fiber of that scheduler is free, holding no kernel's frame.
class HostThreadExec {
public:
    HostThreadExec() : scheduler_(take_scheduler()) {}
    ~HostThreadExec() { hand_back(scheduler_); }
    HostThreadExec(const HostThreadExec&) = delete;
    HostThreadExec& operator=(const HostThreadExec&) = delete;

    BlockScheduler& scheduler() { return *scheduler_; }

private:
    StackOverflowReport overflow_report_;
    BlockScheduler* scheduler_;
};

}  // namespace

BlockScheduler& BlockScheduler::for_this_thread()
{
    thread_local HostThreadExec exec;
    return exec.scheduler();
}

}  // namespace hostgpu::exec
