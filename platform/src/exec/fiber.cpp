#include "exec/fiber.hpp"

#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace hostgpu {
namespace exec {

FiberStack::FiberStack(size_t usable_bytes)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (usable_bytes + page - 1) / page * page;
    mapping_bytes_ = size_ + page;
    mapping_ = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping_ == MAP_FAILED) {
        std::fprintf(stderr, "hostgpu: cannot map a fiber stack of %zu bytes\n", mapping_bytes_);
        std::abort();
    }
    mprotect(mapping_, page, PROT_NONE);  // guard page: an overflow faults instead of corrupting
    usable_ = static_cast<char*>(mapping_) + page;
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(usable_,
                                size_);  // a previous owner of these addresses may have left poison
#endif
}

FiberStack::~FiberStack()
{
#if defined(__SANITIZE_ADDRESS__)
    // The fiber is parked mid-call, its frames' redzones still poisoned: clear
    // them, or a later mapping at these addresses (a new thread's stack) would
    // inherit them.
    ASAN_UNPOISON_MEMORY_REGION(usable_, size_);
#endif
    munmap(mapping_, mapping_bytes_);
}

}  // namespace exec
}  // namespace hostgpu
