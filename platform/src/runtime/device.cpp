// The one device, index 0, described as a gfx906 part.
#include <hip/hip_runtime_api.h>

#include <cstring>

#include "runtime/device_memory.hpp"
#include "runtime/error_state.hpp"

using hostgpu::runtime::report;

extern "C" {

hipError_t hipGetDeviceCount(int* count)
{
    if (count == nullptr) return report(hipErrorInvalidValue);
    *count = 1;
    return hipSuccess;
}

hipError_t hipGetDevice(int* device)
{
    if (device == nullptr) return report(hipErrorInvalidValue);
    *device = 0;
    return hipSuccess;
}

hipError_t hipSetDevice(int device)
{
    // No current device is stored, because 0 is the only index accepted.
    return device == 0 ? hipSuccess : report(hipErrorInvalidDevice);
}

hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device)
{
    if (prop == nullptr) return report(hipErrorInvalidValue);
    if (device != 0) return report(hipErrorInvalidDevice);
    // Clearing first makes the fields not set below read as 0 rather than as whatever the caller's
    // memory held.
    std::memset(prop, 0, sizeof(*prop));
    std::strcpy(prop->name, "AMD Radeon VII");
    std::strcpy(prop->gcnArchName, "gfx906:sramecc+:xnack-");
    // An 8 GiB host reports its own size, a 64 GiB host 16 GiB.
    prop->totalGlobalMem = hostgpu::runtime::device_memory_bytes();
    prop->sharedMemPerBlock = 64 * 1024;
    prop->regsPerBlock = 65536;
    prop->warpSize = 64;
    prop->maxThreadsPerBlock = 1024;
    // Each dimension may reach 1024 alone, but the product is bound by maxThreadsPerBlock: 1024 x
    // 1 x 1 fits, 64 x 32 x 1 = 2048 does not.
    prop->maxThreadsDim[0] = prop->maxThreadsDim[1] = prop->maxThreadsDim[2] = 1024;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->clockRate = 1801000;
    prop->multiProcessorCount = 60;
    prop->major = 9;
    prop->minor = 0;
    prop->gcnArch = 906;
    return hipSuccess;
}

// Copies, fills and GEMMs finish inside their own calls, so none is outstanding here.
hipError_t hipDeviceSynchronize(void) { return hipSuccess; }
}
