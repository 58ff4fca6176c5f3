// The training side's GPU context: one per module (every module that
// includes this header compiles its own copy, kept apart by the modules'
// hidden visibility). It owns the module's rocBLAS handle, hands out
// PyTorch's HIP streams, keeps the (seed, offset) state that random kernels
// start their Philox draws from, borrows the running pass's workspace and
// holds the GEMM algorithm table.
#pragma once

#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <hip/hip_runtime.h>
#include <hiprand/hiprand.h>
#include <rocblas/rocblas.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gemm_test_hip.h"

// 32-bit int product that wraps instead of overflowing.
inline int wrapping_mul(int a, int b)
{
    return static_cast<int>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

class Context {
public:
    Context() : _workspace(nullptr), _seed(42), _curr_offset(0)
    {
        // Nothing draws from the host generator; its statuses are not needed.
        (void)hiprandCreateGenerator(&_gen, HIPRAND_RNG_PSEUDO_DEFAULT);
        (void)hiprandSetPseudoRandomGeneratorSeed(_gen, 123);
        if (rocblas_create_handle(&_cublasHandle) != rocblas_status_success) {
            auto message = std::string("Fail to create cublas handle.");
            std::cerr << message << std::endl;
            throw std::runtime_error(message);
        }
    }

    virtual ~Context() { rocblas_destroy_handle(_cublasHandle); }

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    static Context& Instance()
    {
        static Context _ctx;
        return _ctx;
    }

    // The workspace is borrowed from the pass that sets it; it is never freed
    // here.
    void SetWorkSpace(void* workspace)
    {
        if (!workspace) {
            throw std::runtime_error("Workspace is null.");
        }
        _workspace = workspace;
    }

    void* GetWorkSpace() { return _workspace; }

    hiprandGenerator_t& GetRandGenerator() { return _gen; }

    hipStream_t GetCurrentStream()
    {
        return c10::hip::getCurrentHIPStreamMasqueradingAsCUDA(-1).stream();
    }

    hipStream_t GetNewStream()
    {
        return c10::hip::getStreamFromPoolMasqueradingAsCUDA(false, -1).stream();
    }

    rocblas_handle GetCublasHandle() { return _cublasHandle; }

    // Returns (seed, offset before the call) and advances the offset, wrapping
    // modulo 2^64.
    std::pair<uint64_t, uint64_t> IncrementOffset(uint64_t offset_inc)
    {
        uint64_t offset = _curr_offset;
        _curr_offset += offset_inc;
        return std::pair<uint64_t, uint64_t>(_seed, offset);
    }

    void SetSeed(uint64_t new_seed) { _seed = new_seed; }

    // Fills the GEMM algorithm table once: the first call decides it for the
    // module's life. Slots: 0 Q/K/V and attention output, 1 and 2 the two
    // feed-forward projections, 3 attention scores, 4 attention context.
    void TestGemmFP16(bool test_gemm, int batch_size, int seq_len, int head_num, int size_per_head)
    {
        if (!_gemm_algos.empty()) return;

        if (!test_gemm) {
            for (int i = 0; i < 5; ++i) _gemm_algos.push_back(std::array<int, 3>{99, 99, 99});
            return;
        }

        const int hidden_dim = wrapping_mul(head_num, size_per_head);
        const int tokens = wrapping_mul(batch_size, seq_len);
        const int items = wrapping_mul(batch_size, head_num);
        const auto none = rocblas_operation_none;
        const auto trans = rocblas_operation_transpose;

        auto test_qkv_fw = std::make_unique<GemmTest<__half>>(tokens, hidden_dim, hidden_dim, trans,
                                                              none, _cublasHandle);
        auto test_inter = std::make_unique<GemmTest<__half>>(
            tokens, wrapping_mul(4, hidden_dim), hidden_dim, trans, none, _cublasHandle);
        auto test_output = std::make_unique<GemmTest<__half>>(
            tokens, hidden_dim, wrapping_mul(4, hidden_dim), trans, none, _cublasHandle);
        auto test_attn_scores = std::make_unique<StridedGemmTest<__half>>(
            items, seq_len, seq_len, size_per_head, trans, none, _cublasHandle);
        auto test_attn_context = std::make_unique<StridedGemmTest<__half>>(
            items, size_per_head, seq_len, seq_len, none, none, _cublasHandle);

        const int loops = 100;
        _gemm_algos.push_back(test_qkv_fw->TestAlgo(loops));
        _gemm_algos.push_back(test_inter->TestAlgo(loops));
        _gemm_algos.push_back(test_output->TestAlgo(loops));
        _gemm_algos.push_back(test_attn_scores->TestAlgo(loops));
        _gemm_algos.push_back(test_attn_context->TestAlgo(loops));
        // The tests go out of scope in reverse order, freeing their buffers.
    }

    const std::vector<std::array<int, 3>>& GetGemmAlgos() const { return _gemm_algos; }

private:
    hiprandGenerator_t _gen;
    rocblas_handle _cublasHandle;
    void* _workspace;
    uint64_t _seed;
    uint64_t _curr_offset;
    std::vector<std::array<int, 3>> _gemm_algos;
};
