// Device and pinned host memory are host memory, 256-byte aligned. Every
// allocation is registered with its size and kind, so that the runtime can
// refuse what a device would: freeing a pointer it did not hand out (or with
// the other kind's call), and a copy or fill that runs past the end of an
// allocation, which here would silently overwrite a neighbouring one.
#include <hip/hip_runtime_api.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include <unistd.h>

#include "runtime/checking.hpp"
#include "runtime/device_memory.hpp"
#include "runtime/error_state.hpp"
#include "runtime/streams.hpp"

using hostgpu::runtime::device_memory_bytes;
using hostgpu::runtime::host_memory_bytes;
using hostgpu::runtime::report;

namespace {

constexpr size_t kAlignment = 256;

struct Allocation {
    size_t size;
    bool device;  // from hipMalloc, else from hipHostMalloc
};

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, Allocation> allocations;  // by start address
};

Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

// Whether [p, p + bytes) stays inside the allocation that holds p. Memory the
// runtime did not allocate (host buffers, tensors' storage) is not checked.
bool within_allocation(const void* p, size_t bytes)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto next = r.allocations.upper_bound(start);
    if (next == r.allocations.begin()) return true;
    const auto& [base, allocation] = *std::prev(next);
    const size_t offset = start - base;
    return offset >= allocation.size || bytes <= allocation.size - offset;
}

hipError_t allocate(void** ptr, size_t size, bool device)
{
    if (ptr == nullptr) return report(hipErrorInvalidValue);
    *ptr = nullptr;
    if (size == 0) return hipSuccess;
    // A request larger than the whole memory fails at once, as on the device,
    // instead of reaching the host allocator.
    if (size > (device ? device_memory_bytes() : host_memory_bytes()))
        return report(hipErrorOutOfMemory);
    void* p = nullptr;
    if (posix_memalign(&p, kAlignment, size) != 0 || p == nullptr)
        return report(hipErrorOutOfMemory);
    if (device && hostgpu::runtime::checking().poison_device_memory)
        std::memset(p, hostgpu::runtime::kPoisonByte, size);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.allocations.emplace(reinterpret_cast<uintptr_t>(p), Allocation{size, device});
    }
    *ptr = p;
    return hipSuccess;
}

hipError_t release(void* ptr, bool device)
{
    if (ptr == nullptr) return hipSuccess;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        const auto found = r.allocations.find(reinterpret_cast<uintptr_t>(ptr));
        if (found == r.allocations.end() || found->second.device != device)
            return report(hipErrorInvalidValue);
        r.allocations.erase(found);
    }
    std::free(ptr);
    return hipSuccess;
}

bool valid_kind(hipMemcpyKind kind)
{
    return kind >= hipMemcpyHostToHost && kind <= hipMemcpyDefault;
}

hipError_t copy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind)
{
    if (!valid_kind(kind)) return report(hipErrorInvalidMemcpyDirection);
    if (bytes == 0) return hipSuccess;
    if (dst == nullptr || src == nullptr) return report(hipErrorInvalidValue);
    if (!within_allocation(dst, bytes) || !within_allocation(src, bytes))
        return report(hipErrorInvalidValue);
    std::memmove(dst, src, bytes);
    return hipSuccess;
}

hipError_t fill(void* dst, int value, size_t bytes)
{
    if (bytes == 0) return hipSuccess;
    if (dst == nullptr || !within_allocation(dst, bytes)) return report(hipErrorInvalidValue);
    std::memset(dst, value, bytes);
    return hipSuccess;
}

}  // namespace

extern "C" {

hipError_t hipMalloc(void** ptr, size_t size) { return allocate(ptr, size, true); }

hipError_t hipFree(void* ptr) { return release(ptr, true); }

hipError_t hipHostMalloc(void** ptr, size_t size, unsigned int flags)
{
    constexpr unsigned int kKnown = hipHostMallocPortable | hipHostMallocMapped;
    if ((flags & ~kKnown) != 0) {
        if (ptr != nullptr) *ptr = nullptr;
        return report(hipErrorInvalidValue);
    }
    return allocate(ptr, size, false);
}

hipError_t hipHostFree(void* ptr) { return release(ptr, false); }

hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind)
{
    return copy(dst, src, bytes, kind);
}

hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t stream)
{
    if (!hostgpu::runtime::is_valid_stream(stream)) return report(hipErrorInvalidHandle);
    return copy(dst, src, bytes, kind);
}

hipError_t hipMemset(void* dst, int value, size_t bytes) { return fill(dst, value, bytes); }

hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream)
{
    if (!hostgpu::runtime::is_valid_stream(stream)) return report(hipErrorInvalidHandle);
    return fill(dst, value, bytes);
}

hipError_t hipMemGetInfo(size_t* free_bytes, size_t* total_bytes)
{
    if (free_bytes == nullptr || total_bytes == nullptr) return report(hipErrorInvalidValue);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t available = page * static_cast<size_t>(sysconf(_SC_AVPHYS_PAGES));
    *total_bytes = device_memory_bytes();
    *free_bytes = available < *total_bytes ? available : *total_bytes;
    return hipSuccess;
}
}

namespace hostgpu::runtime {

size_t host_memory_bytes()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE)) *
           static_cast<size_t>(sysconf(_SC_PHYS_PAGES));
}

size_t device_memory_bytes()
{
    const size_t part = size_t{16} << 30;
    const size_t host = host_memory_bytes();
    return host < part ? host : part;
}

}  // namespace hostgpu::runtime
