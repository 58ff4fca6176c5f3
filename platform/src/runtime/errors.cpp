/*
 * Keeps one pending error per host thread and translates error codes into names and texts.
 * Failures are recorded through report(), which passes the status on so that callers can return it
 * directly. hipGetLastError hands the pending error over and clears it, while hipPeekAtLastError
 * leaves it in place.
 */
#include "runtime/error_state.hpp"

namespace hostgpu::runtime {

namespace {
thread_local hipError_t pending = hipSuccess;

// Both strings are literals, so the pointers given to callers stay valid and must not be freed.
struct ErrorText {
    hipError_t value;
    const char* name;
    const char* text;
};

// The runtime's own names and texts.
constexpr ErrorText kErrors[] = {
    {hipSuccess, "hipSuccess", "no error"},
    {hipErrorInvalidValue, "hipErrorInvalidValue", "invalid argument"},
    {hipErrorOutOfMemory, "hipErrorOutOfMemory", "out of memory"},
    {hipErrorNotInitialized, "hipErrorNotInitialized", "initialization error"},
    {hipErrorInvalidConfiguration, "hipErrorInvalidConfiguration",
     "invalid configuration argument"},
    {hipErrorInvalidDevicePointer, "hipErrorInvalidDevicePointer", "invalid device pointer"},
    {hipErrorInvalidMemcpyDirection, "hipErrorInvalidMemcpyDirection", "invalid copy direction"},
    {hipErrorInvalidDeviceFunction, "hipErrorInvalidDeviceFunction", "invalid device function"},
    {hipErrorNoDevice, "hipErrorNoDevice", "no ROCm-capable device is detected"},
    {hipErrorInvalidDevice, "hipErrorInvalidDevice", "invalid device ordinal"},
    {hipErrorInvalidHandle, "hipErrorInvalidHandle", "invalid resource handle"},
    {hipErrorNotFound, "hipErrorNotFound", "named symbol not found"},
    {hipErrorNotReady, "hipErrorNotReady", "device not ready"},
    {hipErrorLaunchOutOfResources, "hipErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {hipErrorLaunchFailure, "hipErrorLaunchFailure", "unspecified launch failure"},
    {hipErrorNotSupported, "hipErrorNotSupported", "operation not supported"},
    {hipErrorUnknown, "hipErrorUnknown", "unknown error"},
};

const ErrorText& lookup(hipError_t error)
{
    for (const ErrorText& e : kErrors)
        if (e.value == error) return e;
    // The last row is the fallback for codes without a row, so hipErrorUnknown must stay at the
    // end of the table.
    return kErrors[sizeof(kErrors) / sizeof(kErrors[0]) - 1];
}
}  // namespace

hipError_t report(hipError_t status)
{
    // Success does not clear the pending error: a failed hipMalloc followed by a good hipMemcpy
    // still leaves hipErrorOutOfMemory. A later failure replaces an earlier one.
    if (status != hipSuccess) pending = status;
    return status;
}

}  // namespace hostgpu::runtime

using hostgpu::runtime::lookup;
using hostgpu::runtime::pending;

extern "C" {

hipError_t hipGetLastError(void)
{
    // Copied before the reset, so that after one failure the first call returns the error and a
    // second returns hipSuccess.
    const hipError_t e = pending;
    pending = hipSuccess;
    return e;
}

hipError_t hipPeekAtLastError(void) { return pending; }

const char* hipGetErrorString(hipError_t error) { return lookup(error).text; }

const char* hipGetErrorName(hipError_t error) { return lookup(error).name; }
}
