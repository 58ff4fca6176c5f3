// Interposes madvise to refuse guard regions, as kernels before Linux 6.13
// do, so that the fiber stack suites also run with guard pages made by
// mprotect on a kernel that has guard regions.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>

extern "C" int madvise(void* address, size_t length, int advice)
{
    constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL
    if (advice == kGuardInstall) {
        errno = EINVAL;
        return -1;
    }
    using madvise_fn = int (*)(void*, size_t, int);
    static const auto real = reinterpret_cast<madvise_fn>(dlsym(RTLD_NEXT, "madvise"));
    return real(address, length, advice);
}
