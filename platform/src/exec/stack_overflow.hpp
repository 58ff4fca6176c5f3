// A GPU thread that runs past the end of its fiber stack touches the guard
// page below it. The handler installed here turns that fault into an abort
// that names the kernel, the block and the thread and says how to get larger
// stacks; faults anywhere else go on to the handler that was there before.
#pragma once

namespace hostgpu::exec {

// Installs the process's handler (once), and gives the calling host thread an
// alternate signal stack if it has none: the handler cannot run on the stack
// that overflowed. The alternate stack lives as long as this object.
class StackOverflowReport {
public:
    StackOverflowReport();
    ~StackOverflowReport();
    StackOverflowReport(const StackOverflowReport&) = delete;
    StackOverflowReport& operator=(const StackOverflowReport&) = delete;

private:
    void* alt_stack_ = nullptr;
};

}  // namespace hostgpu::exec
