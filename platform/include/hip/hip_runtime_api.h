// HIP runtime API of the CPU platform: device memory is host memory, and
// stream-ordered work runs to completion inside the call that queues it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define HOSTGPU_API __attribute__((visibility("default")))
// Thread-local state of the layer that kernels read at every built-in and
// group-memory access. The layer's thread-local block is static (the loader
// gives it room even when the layer comes with a module loaded by dlopen),
// so a kernel in a module reads it at a fixed offset instead of calling
// __tls_get_addr after every synchronisation point.
#define HOSTGPU_KERNEL_TLS __attribute__((tls_model("initial-exec")))
#else
#define HOSTGPU_API
#define HOSTGPU_KERNEL_TLS
#endif

// The runtime's error values (hipError_t numbers as the ROCm runtime uses them).
enum hipError_t {
    hipSuccess = 0,
    hipErrorInvalidValue = 1,
    hipErrorOutOfMemory = 2,
    hipErrorNotInitialized = 3,
    hipErrorInvalidConfiguration = 9,
    hipErrorInvalidDevicePointer = 17,
    hipErrorInvalidMemcpyDirection = 21,
    hipErrorInvalidDeviceFunction = 98,
    hipErrorNoDevice = 100,
    hipErrorInvalidDevice = 101,
    hipErrorInvalidHandle = 400,
    hipErrorInvalidResourceHandle = 400,
    hipErrorNotFound = 500,
    hipErrorNotReady = 600,
    hipErrorLaunchOutOfResources = 701,
    hipErrorLaunchFailure = 719,
    hipErrorNotSupported = 801,
    hipErrorUnknown = 999,
};

enum hipMemcpyKind {
    hipMemcpyHostToHost = 0,
    hipMemcpyHostToDevice = 1,
    hipMemcpyDeviceToHost = 2,
    hipMemcpyDeviceToDevice = 3,
    hipMemcpyDefault = 4,
};

typedef struct ihipStream_t* hipStream_t;
typedef struct ihipEvent_t* hipEvent_t;

#define hipStreamDefault 0x0
#define hipStreamNonBlocking 0x1
#define hipEventDefault 0x0
#define hipEventBlockingSync 0x1
#define hipEventDisableTiming 0x2
#define hipHostMallocDefault 0x0
#define hipHostMallocPortable 0x1
#define hipHostMallocMapped 0x2

// Vector types live here (not in hip_runtime.h) because dim3 converts from uint3.
#ifndef HOSTGPU_DETAIL_ALLOWED
#define HOSTGPU_DETAIL_ALLOWED 1
#endif
#include "hostgpu/detail/vector_types.hpp"

struct dim3 {
    uint32_t x, y, z;
    constexpr dim3(uint32_t x_ = 1, uint32_t y_ = 1, uint32_t z_ = 1) : x(x_), y(y_), z(z_) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

struct hipDeviceProp_t {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    int multiProcessorCount;
    int major;
    int minor;
    int gcnArch;
    char gcnArchName[256];
};

extern "C" {
HOSTGPU_API hipError_t hipMalloc(void** ptr, size_t size);
HOSTGPU_API hipError_t hipFree(void* ptr);
HOSTGPU_API hipError_t hipHostMalloc(void** ptr, size_t size,
                                     unsigned int flags = hipHostMallocDefault);
HOSTGPU_API hipError_t hipHostFree(void* ptr);
HOSTGPU_API hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind);
HOSTGPU_API hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                                      hipStream_t stream = nullptr);
HOSTGPU_API hipError_t hipMemset(void* dst, int value, size_t bytes);
HOSTGPU_API hipError_t hipMemGetInfo(size_t* free_bytes, size_t* total_bytes);
HOSTGPU_API hipError_t hipMemsetAsync(void* dst, int value, size_t bytes,
                                      hipStream_t stream = nullptr);

HOSTGPU_API hipError_t hipStreamCreate(hipStream_t* stream);
HOSTGPU_API hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned int flags);
HOSTGPU_API hipError_t hipStreamCreateWithPriority(hipStream_t* stream, unsigned int flags,
                                                   int priority);
HOSTGPU_API hipError_t hipStreamDestroy(hipStream_t stream);
HOSTGPU_API hipError_t hipStreamSynchronize(hipStream_t stream);
HOSTGPU_API hipError_t hipStreamQuery(hipStream_t stream);
HOSTGPU_API hipError_t hipStreamWaitEvent(hipStream_t stream, hipEvent_t event, unsigned int flags);
HOSTGPU_API hipError_t hipStreamGetPriority(hipStream_t stream, int* priority);
HOSTGPU_API hipError_t hipDeviceGetStreamPriorityRange(int* least, int* greatest);

HOSTGPU_API hipError_t hipEventCreate(hipEvent_t* event);
HOSTGPU_API hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned int flags);
HOSTGPU_API hipError_t hipEventDestroy(hipEvent_t event);
HOSTGPU_API hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream = nullptr);
HOSTGPU_API hipError_t hipEventSynchronize(hipEvent_t event);
HOSTGPU_API hipError_t hipEventQuery(hipEvent_t event);
HOSTGPU_API hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop);

HOSTGPU_API hipError_t hipGetDeviceCount(int* count);
HOSTGPU_API hipError_t hipGetDevice(int* device);
HOSTGPU_API hipError_t hipSetDevice(int device);
HOSTGPU_API hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device);
HOSTGPU_API hipError_t hipDeviceSynchronize(void);

HOSTGPU_API hipError_t hipGetLastError(void);
HOSTGPU_API hipError_t hipPeekAtLastError(void);
HOSTGPU_API const char* hipGetErrorString(hipError_t error);
HOSTGPU_API const char* hipGetErrorName(hipError_t error);
}

// Typed forms, as the runtime offers them to C++ callers.
template <class T>
inline hipError_t hipMalloc(T** ptr, size_t size)
{
    return hipMalloc(reinterpret_cast<void**>(ptr), size);
}
template <class T>
inline hipError_t hipHostMalloc(T** ptr, size_t size, unsigned int flags = hipHostMallocDefault)
{
    return hipHostMalloc(reinterpret_cast<void**>(ptr), size, flags);
}
