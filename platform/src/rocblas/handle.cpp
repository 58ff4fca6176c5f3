/*
 * Creates and destroys handles and keeps a stream in them. The caller owns a handle from create to
 * destroy; the stream is stored unchecked, is null until set, and is left alone when the handle is
 * deleted.
 */
#include "handle.hpp"

#include <new>

extern "C" {

rocblas_status rocblas_create_handle(rocblas_handle* handle)
{
    if (handle == nullptr) return rocblas_status_invalid_handle;
    *handle = new (std::nothrow) _rocblas_handle();
    // The nothrow allocation yields null on failure, so no exception crosses the C interface.
    return *handle != nullptr ? rocblas_status_success : rocblas_status_memory_error;
}

rocblas_status rocblas_destroy_handle(rocblas_handle handle)
{
    if (handle == nullptr) return rocblas_status_invalid_handle;
    delete handle;
    return rocblas_status_success;
}

rocblas_status rocblas_set_stream(rocblas_handle handle, hipStream_t stream)
{
    if (handle == nullptr) return rocblas_status_invalid_handle;
    handle->stream = stream;
    return rocblas_status_success;
}

rocblas_status rocblas_get_stream(rocblas_handle handle, hipStream_t* stream)
{
    if (handle == nullptr) return rocblas_status_invalid_handle;
    if (stream == nullptr) return rocblas_status_invalid_pointer;
    *stream = handle->stream;
    return rocblas_status_success;
}

}  // extern "C"
