// Multi-tensor apply: runs an elementwise functor over every element of a list
// of tensor groups in as few launches as possible. Each tensor is cut into
// chunks of chunk_size elements, one chunk per block. A record of up to 36
// tensors and 320 blocks travels to the GPU by value in the kernel arguments,
// so the bookkeeping needs no device memory and no copy; a full record is
// launched and packing goes on in a fresh one.
#pragma once

#include <hip/hip_runtime.h>

#include <cstddef>
#include <cstdint>

#include "tensor_group.h"

template <int depth>
struct TensorListMetadata;

// The record for four lists. Its layout is part of the kernel's argument
// format: 2904 bytes, 8-byte aligned.
template <>
struct TensorListMetadata<4> {
    static constexpr int max_tensors = 36;
    static constexpr int max_blocks = 320;

    void* tensor_ptrs[4][max_tensors];
    int32_t tensor_numels[max_tensors];     // low 32 bits of each element count
    uint8_t block_tensor_slot[max_blocks];  // the slot that block b works on
    int32_t block_chunk[max_blocks];        // the chunk of that slot's tensor
    int32_t first_tensor_of_launch;         // list index of the tensor in slot 0 (host only)
};

static_assert(sizeof(TensorListMetadata<4>) == 2904 && alignof(TensorListMetadata<4>) == 8,
              "the record is part of the kernel argument format");
static_assert(offsetof(TensorListMetadata<4>, tensor_numels) == 1152 &&
                  offsetof(TensorListMetadata<4>, block_tensor_slot) == 1296 &&
                  offsetof(TensorListMetadata<4>, block_chunk) == 1616 &&
                  offsetof(TensorListMetadata<4>, first_tensor_of_launch) == 2896,
              "the record is part of the kernel argument format");

// Every block calls the functor once; the functor works on the block's chunk.
template <typename Record, typename Functor, typename... Args>
__global__ void multi_tensor_apply_kernel(int chunk_size, volatile int* noop_flag, Record record,
                                          Functor functor, Args... args)
{
    functor(chunk_size, noop_flag, record, args...);
}

// Packs the groups into records and launches each on the stream, with
// block_size threads per block. Stops at the first launch that the runtime
// refuses and returns its error, which it has read and cleared; the records
// launched before it stay queued. chunk_size must be at least 1 and no element
// count may exceed 2^31 - 1 (the callers check both).
template <int depth, typename Functor, typename... Args>
hipError_t multi_tensor_apply(int block_size, int chunk_size, int* noop_flag,
                              const TensorGroups<depth>& groups, hipStream_t stream,
                              Functor functor, Args... args)
{
    using Record = TensorListMetadata<depth>;
    Record record{};
    int slots = 0;
    int blocks = 0;

    const auto launch = [&]() {
        hipLaunchKernelGGL(HIP_KERNEL_NAME(multi_tensor_apply_kernel<Record, Functor, Args...>),
                           dim3(blocks), dim3(block_size), 0, stream, chunk_size, noop_flag, record,
                           functor, args...);
        blocks = 0;
        return hipGetLastError();
    };
    // After the last chunk of tensor t: the next tensor starts a fresh record.
    const auto start_fresh_record = [&](int t) {
        slots = 0;
        record.first_tensor_of_launch = t + 1;
    };

    const int count = static_cast<int>(groups.size());
    for (int t = 0; t < count; ++t) {
        const TensorGroup<depth>& group = groups[t];
        record.tensor_numels[slots] = static_cast<int32_t>(group.numel);
        for (int l = 0; l < depth; ++l) record.tensor_ptrs[l][slots] = group.ptrs[l];
        ++slots;

        const bool last_tensor = t == count - 1;
        const int chunks = static_cast<int>((group.numel + chunk_size - 1) / chunk_size);
        if (chunks == 0) {
            // An empty tensor holds a slot and adds no block.
            if (slots == Record::max_tensors || last_tensor) {
                if (blocks > 0) {
                    const hipError_t error = launch();
                    if (error != hipSuccess) return error;
                }
                start_fresh_record(t);
            }
            continue;
        }
        for (int c = 0; c < chunks; ++c) {
            record.block_tensor_slot[blocks] = static_cast<uint8_t>(slots - 1);
            record.block_chunk[blocks] = c;
            ++blocks;
            const bool last_chunk = c == chunks - 1;
            if (!((slots == Record::max_tensors && last_chunk) || blocks == Record::max_blocks ||
                  (last_tensor && last_chunk)))
                continue;
            const hipError_t error = launch();
            if (error != hipSuccess) return error;
            if (last_chunk) {
                start_fresh_record(t);
            } else {
                // The tensor goes on in slot 0 of the next record.
                record.tensor_numels[0] = record.tensor_numels[slots - 1];
                for (int l = 0; l < depth; ++l)
                    record.tensor_ptrs[l][0] = record.tensor_ptrs[l][slots - 1];
                slots = 1;
                record.first_tensor_of_launch = t;
            }
        }
    }
    return hipSuccess;
}
