// The inference GPU context of inferlayer: one per process, reached through
// Context::Instance(). It owns the rocBLAS handle of every inference GEMM, the
// workspace that holds the operators' scratch regions and the key/value cache
// of every layer, the count of tokens in that cache, and a pool stream for
// the asynchronous operators. It is not the training context of the same
// name; inferlayer never includes that one.
#pragma once

#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <hip/hip_runtime.h>
#include <rocblas/rocblas.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "inference_workspace.h"

class Context {
public:
    Context() : _workspace(nullptr), _seed(42), _curr_offset(0), _stream(nullptr)
    {
        if (rocblas_create_handle(&_cublasHandle) != rocblas_status_success) {
            auto message = std::string("Fail to create cublas handle.");
            std::cerr << message << std::endl;
            throw std::runtime_error(message);
        }
        (void)hipEventCreate(&_comp1_event);
        (void)hipEventCreate(&_comp2_event);
        (void)hipEventCreate(&_comp_event);
        (void)hipEventCreate(&_comm_event);
    }

    virtual ~Context()
    {
        rocblas_destroy_handle(_cublasHandle);
        (void)hipFree(_workspace);
        (void)hipEventDestroy(_comp1_event);
        (void)hipEventDestroy(_comp2_event);
        (void)hipEventDestroy(_comp_event);
        (void)hipEventDestroy(_comm_event);
    }

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    static Context& Instance()
    {
        static Context _ctx;
        return _ctx;
    }

    // Keeps a buffer that is large enough; a larger request replaces it, and
    // every cache in it is lost.
    void GenWorkSpace(size_t size)
    {
        if (!_workspace) {
            (void)hipMalloc(&_workspace, size);
        } else if (_workSpaceSize < size) {
            (void)hipFree(_workspace);
            _workspace = nullptr;
            (void)hipMalloc(&_workspace, size);
        }
        if (!_workspace) {
            throw std::runtime_error("Workspace is null.");
        }
        _workSpaceSize = size;
    }

    void* GetWorkSpace() { return _workspace; }
    size_t GetWorkSpaceSize() const { return _workSpaceSize; }

    rocblas_handle GetCublasHandle() { return _cublasHandle; }

    hipStream_t GetCurrentStream(bool other_stream = false)
    {
        if (!other_stream) {
            return c10::hip::getCurrentHIPStreamMasqueradingAsCUDA(-1).stream();
        }
        if (!_stream) {
            _stream = c10::hip::getStreamFromPoolMasqueradingAsCUDA(true, -1).stream();
        }
        return _stream;
    }

    void reset_tokens(unsigned initial_tokens = 0) { _num_tokens = initial_tokens; }
    unsigned current_tokens() const { return _num_tokens; }
    void advance_tokens() { _num_tokens++; }

    void SynchComm()
    {
        (void)hipEventRecord(_comm_event, _comm_stream);
        (void)hipStreamWaitEvent(_comp_stream, _comm_event, 0);
    }

private:
    rocblas_handle _cublasHandle;
    hipEvent_t _comp_event;
    hipEvent_t _comm_event;
    void* _workspace;
    uint64_t _seed;
    uint64_t _curr_offset;
    size_t _workSpaceSize = 0;
    hipEvent_t _comp1_event;
    hipEvent_t _comp2_event;
    hipStream_t _stream;
    int32_t _token_length = 0;
    uint32_t _num_tokens = 0;
    std::vector<std::array<int, 3>> _gemm_algos;
    hipStream_t _comp_stream = nullptr;
    hipStream_t _comm_stream = nullptr;
    std::unordered_map<int, int> _world_sizes;
};

// PyTorch's current stream, on which every operator queues its work unless
// it runs asynchronously; the first call builds the Context.
inline hipStream_t current_stream() { return Context::Instance().GetCurrentStream(false); }

// Bytes of a workspace for batch_size rows of hidden_dim values and
// num_layers caches (inference_workspace::elements).
template <typename T>
uint64_t workspace_bytes(unsigned hidden_dim, unsigned batch_size, unsigned num_layers)
{
    return inference_workspace::elements(uint64_t{hidden_dim} * batch_size, num_layers) * sizeof(T);
}

// Sizes the workspace with workspace_bytes. max_seq_len and head_size do not
// enter: the cache capacity is fixed.
template <typename T>
void allocate_workspace(unsigned hidden_dim, unsigned /*max_seq_len*/, unsigned batch_size,
                        unsigned num_layers, unsigned /*head_size*/)
{
    Context::Instance().GenWorkSpace(workspace_bytes<T>(hidden_dim, batch_size, num_layers));
}
