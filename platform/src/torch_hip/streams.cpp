// Current streams and the stream pool behind PyTorch's HIP stream API.
#define HOSTGPU_DETAIL_ALLOWED 1
#include <hostgpu/detail/torch_streams.hpp>

#include <array>
#include <atomic>
#include <mutex>

namespace hostgpu::detail {
namespace {

// Length of the per-device arrays; resolve_device refuses an explicit index at or above it.
constexpr int kMaxDevices = 16;
// Streams per priority per device, as in PyTorch's pool.
constexpr int kPoolStreams = 32;

// The counter next only grows; pool_stream reduces it modulo the pool size to hand the streams out
// in turn.
struct PriorityPool {
    std::array<hipStream_t, kPoolStreams> streams{};
    std::atomic<unsigned> next{0};
};

struct DevicePool {
    std::once_flag created;
    hipError_t creation_status = hipSuccess;
    PriorityPool low, high;
};

// Pool streams live as long as the process, as PyTorch's do.
DevicePool pools[kMaxDevices];

// Each thread has its own current stream per device, starting as null, which is the default
// stream.
thread_local std::array<hipStream_t, kMaxDevices> current_streams{};

hipError_t create_pool(PriorityPool& pool, int priority)
{
    for (hipStream_t& stream : pool.streams) {
        const hipError_t status =
            hipStreamCreateWithPriority(&stream, hipStreamNonBlocking, priority);
        if (status != hipSuccess) return status;
    }
    return hipSuccess;
}

// Takes both priorities from the runtime's range; the first failure skips what is left and becomes
// the pool's status.
hipError_t create_pools(DevicePool& pool)
{
    int least = 0;
    int greatest = 0;
    hipError_t status = hipDeviceGetStreamPriorityRange(&least, &greatest);
    if (status == hipSuccess) status = create_pool(pool.low, least);
    if (status == hipSuccess) status = create_pool(pool.high, greatest);
    return status;
}

}  // namespace

// A negative index means the current device. On failure of an explicit index, *resolved is not
// written.
hipError_t resolve_device(int device, int* resolved)
{
    if (device < 0) return hipGetDevice(resolved);
    int count = 0;
    const hipError_t status = hipGetDeviceCount(&count);
    if (status != hipSuccess) return status;
    // With 20 devices present, index 17 would exist but is still refused, as it lies past the
    // fixed arrays.
    if (device >= count || device >= kMaxDevices) return hipErrorInvalidDevice;
    *resolved = device;
    return hipSuccess;
}

hipError_t current_stream(int device, hipStream_t* stream)
{
    int index = 0;
    const hipError_t status = resolve_device(device, &index);
    if (status == hipSuccess) *stream = current_streams[index];
    return status;
}

hipError_t set_current_stream(int device, hipStream_t stream)
{
    int index = 0;
    const hipError_t status = resolve_device(device, &index);
    if (status == hipSuccess) current_streams[index] = stream;
    return status;
}

hipError_t pool_stream(int device, bool high_priority, hipStream_t* stream)
{
    int index = 0;
    const hipError_t status = resolve_device(device, &index);
    if (status != hipSuccess) return status;
    DevicePool& pool = pools[index];
    // The first request for a device creates all 64 of its streams while concurrent callers wait.
    // A failure is not retried: the lambda returns normally, so the flag counts as done and later
    // callers get the saved status.
    std::call_once(pool.created, [&pool] { pool.creation_status = create_pools(pool); });
    if (pool.creation_status != hipSuccess) return pool.creation_status;
    // Requests 0 to 31 get different streams and request 32 gets stream 0 again, so callers can
    // share one. The counter's wraparound keeps the rotation even, because 32 divides the range of
    // unsigned.
    PriorityPool& priority_pool = high_priority ? pool.high : pool.low;
    *stream = priority_pool.streams[priority_pool.next++ % kPoolStreams];
    return hipSuccess;
}

}  // namespace hostgpu::detail
