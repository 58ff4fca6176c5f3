/*
 * Reports a fiber stack overflow from a SIGSEGV handler. Constructing a StackOverflowReport
 * installs the handler on first use and gives the host thread an alternate signal stack if it has
 * none. On a fault, on_segv asks the active scheduler whether the address belongs to an overflow;
 * if so it prints one line and aborts, otherwise it passes the fault to the disposition saved in
 * previous_segv.
 */
#include "exec/stack_overflow.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "exec/block_scheduler.hpp"

namespace hostgpu::exec {

namespace {

constexpr size_t kAltStackBytes = 64 * 1024;

// Filled by sigaction in install_handler and read by on_segv for faults that are not fiber
// overflows.
struct sigaction previous_segv;

// A line built without allocating, as a signal handler must.
class SignalSafeLine {
public:
    SignalSafeLine& operator<<(const char* text) { return append(text, std::strlen(text)); }
    SignalSafeLine& operator<<(NameSpan span) { return append(span.begin, span.length); }
    SignalSafeLine& operator<<(uint64_t v)
    {
        // The largest uint64_t, 18446744073709551615, has exactly 20 digits.
        char digits[20];
        size_t n = 0;
        // Digits come out lowest first and are appended in reverse; testing after the step makes 0
        // print as "0".
        do digits[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        while (n > 0) append(&digits[--n], 1);
        return *this;
    }
    SignalSafeLine& operator<<(const uint3& v)
    {
        return *this << "(" << uint64_t{v.x} << "," << uint64_t{v.y} << "," << uint64_t{v.z} << ")";
    }
    void write_to_stderr() const
    {
        for (size_t done = 0; done < length_;) {
            // write may take only part of the line, so the loop goes on from what was written and
            // gives up on an error.
            const ssize_t n = write(STDERR_FILENO, text_ + done, length_ - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

private:
    SignalSafeLine& append(const char* text, size_t n)
    {
        // Text beyond the buffer is dropped, so a very long kernel name cuts the line short
        // instead of overrunning it.
        for (size_t i = 0; i < n && length_ < sizeof text_; ++i) text_[length_++] = text[i];
        return *this;
    }
    char text_[1024];
    size_t length_ = 0;
};

void on_segv(int sig, siginfo_t* info, void* context)
{
    const BlockScheduler* s = BlockScheduler::active();
    BlockScheduler::StackOverflow where{};
    if (s != nullptr && s->stack_overflow_at(info->si_addr, &where)) {
        SignalSafeLine line;
        line << "hostgpu: kernel '" << where.kernel << "' in block " << where.block << ": thread "
             << where.thread << " needs more than its " << uint64_t{where.stack_bytes}
             << " bytes of fiber stack (HOSTGPU_FIBER_STACK_KIB sets the size)\n";
        line.write_to_stderr();
        std::abort();
    }
    // Not ours: let the previous disposition deal with the fault.
    if (previous_segv.sa_flags & SA_SIGINFO) {
        previous_segv.sa_sigaction(sig, info, context);
    } else if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
        previous_segv.sa_handler(sig);
    } else {
        // Returning re-executes the faulting access, which now kills the
        // process as it would have without this handler.
        signal(SIGSEGV, SIG_DFL);
    }
}

void install_handler()
{
    struct sigaction action {};
    action.sa_sigaction = on_segv;
    // SA_ONSTACK runs the handler on the alternate stack; SA_SIGINFO supplies the faulting
    // address.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
}

}  // namespace

StackOverflowReport::StackOverflowReport()
{
    static std::once_flag installed;
    std::call_once(installed, install_handler);
    stack_t current{};
    // An alternate stack that is already set stays in use; alt_stack_ remains null, so the
    // destructor leaves it alone.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    void* p =
        mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;  // a fault then ends the process without the report
    stack_t alt{};
    alt.ss_sp = p;
    alt.ss_size = kAltStackBytes;
    if (sigaltstack(&alt, nullptr) != 0) {
        munmap(p, kAltStackBytes);
        return;
    }
    alt_stack_ = p;
}

StackOverflowReport::~StackOverflowReport()
{
    if (alt_stack_ == nullptr) return;
    stack_t current{};
    // Switches the alternate stack off only if it is still this object's, and before the
    // unmapping, so that no later signal is delivered on unmapped memory.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == alt_stack_) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    munmap(alt_stack_, kAltStackBytes);
}

}  // namespace hostgpu::exec
