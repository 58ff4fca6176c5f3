// Interposes two calls of the swapio module for the suites that need to see
// what no file can show:
// - io_queue_init: counts the kernel contexts built, and once armed with a
//   delay sleeps that long before building each one, so that a caller's
//   timing can be seen to include it;
// - open: once armed with (target, replacement), the next open of target
//   first renames replacement onto it, as another process could do between a
//   caller's checks and its open. Every other open passes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <libaio.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<long> contexts_built{0};
std::atomic<long> context_delay_usec{0};

std::mutex swap_mutex;
std::string swap_target, swap_replacement;

// The extension loads libaio privately, out of RTLD_NEXT's reach, so the real
// function is looked up in the library itself.
using io_queue_init_fn = int (*)(int, io_context_t*);
io_queue_init_fn real_io_queue_init()
{
    static const auto real =
        reinterpret_cast<io_queue_init_fn>(dlsym(dlopen("libaio.so.1", RTLD_NOW), "io_queue_init"));
    return real;
}

using open_fn = int (*)(const char*, int, ...);
open_fn real_open(const char* name) { return reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, name)); }

void swap_if_armed(const char* path)
{
    std::lock_guard<std::mutex> lock(swap_mutex);
    if (swap_target.empty() || swap_target != path) return;
    rename(swap_replacement.c_str(), swap_target.c_str());
    swap_target.clear();
}

int hooked_open(const char* real_name, const char* path, int flags, va_list args)
{
    static const open_fn real_by_name[2] = {real_open("open"), real_open("open64")};
    const open_fn real = std::strcmp(real_name, "open") == 0 ? real_by_name[0] : real_by_name[1];
    const bool takes_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    const mode_t mode = takes_mode ? va_arg(args, mode_t) : 0;
    swap_if_armed(path);
    return real(path, flags, mode);
}

}  // namespace

extern "C" {

long swapio_contexts_built() { return contexts_built.load(); }
void swapio_delay_contexts(long usec) { context_delay_usec.store(usec); }

void swapio_swap_before_open(const char* target, const char* replacement)
{
    std::lock_guard<std::mutex> lock(swap_mutex);
    swap_target = target;
    swap_replacement = replacement;
}

int io_queue_init(int maxevents, io_context_t* ctxp)
{
    contexts_built.fetch_add(1);
    const long delay = context_delay_usec.load();
    if (delay > 0) usleep(static_cast<useconds_t>(delay));
    return real_io_queue_init()(maxevents, ctxp);
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = hooked_open("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int fd = hooked_open("open64", path, flags, args);
    va_end(args);
    return fd;
}
}
