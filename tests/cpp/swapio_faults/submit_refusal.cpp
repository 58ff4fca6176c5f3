// Interposes io_submit: once armed with request number k (counted over every
// request submitted since arming), the call that reaches request k submits
// only the requests before it and returns their count, or -EAGAIN when there
// are none, as the kernel does when it runs out of resources part-way. Every
// call after that passes through unchanged.
#include <dlfcn.h>
#include <libaio.h>

#include <atomic>
#include <cerrno>

namespace {

using io_submit_fn = int (*)(io_context_t, long, struct iocb**);

std::atomic<long> requests_before_refusal{-1};

// The extension loads libaio privately, out of RTLD_NEXT's reach, so the real
// function is looked up in the library itself.
io_submit_fn real_io_submit()
{
    static const auto real =
        reinterpret_cast<io_submit_fn>(dlsym(dlopen("libaio.so.1", RTLD_NOW), "io_submit"));
    return real;
}

}  // namespace

extern "C" {

// Arms the refusal: request k from now on is refused, once. k < 0 disarms.
void swapio_refuse_request(long k) { requests_before_refusal.store(k); }

int io_submit(io_context_t ctx, long nr, struct iocb** iocbs)
{
    long left = requests_before_refusal.load();
    while (left >= 0) {
        const long next = left >= nr ? left - nr : -1;
        if (!requests_before_refusal.compare_exchange_weak(left, next)) continue;
        if (left >= nr) break;
        if (left == 0) return -EAGAIN;
        return real_io_submit()(ctx, left, iocbs);
    }
    return real_io_submit()(ctx, nr, iocbs);
}
}
