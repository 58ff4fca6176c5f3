// Device memory of PyTorch tensors on the CPU platform: the part of a HIP
// build's caching allocator that matters for speed here. A freed block is
// kept by its size and handed out again, so a training step that allocates
// the same tensors every time touches no fresh pages after the first one.
// Fresh pages cost a fault each, and faults from several threads contend for
// the kernel's page-table locks (measured on the fused layer's training
// step: 389 MiB of fresh pages per forward and backward, against 28 MiB for
// PyTorch's own layer; without them the step takes a fifth less time).
//
// Header-only, since the platform library does not link PyTorch: every
// module that includes it keeps a cache of its own. Blocks below 1 MiB come
// from the C library's heap without fresh pages anyway and are not kept; at
// most 512 MiB is kept, above which a freed block goes back to the C library.
// Under AddressSanitizer a kept block is poisoned until it is handed out
// again, so a use after free is still reported.
#pragma once

#include <c10/core/Allocator.h>
#include <c10/util/Exception.h>

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace hostgpu {

class TorchDeviceMemory final : public c10::Allocator {
public:
    // Blocks are aligned as PyTorch's CPU allocator aligns them.
    static constexpr size_t kAlignment = 64;
    static constexpr size_t kMinKeptBytes = size_t{1} << 20;
    static constexpr size_t kMaxKeptBytes = size_t{512} << 20;

    c10::DataPtr allocate(size_t bytes) const override
    {
        const c10::Device device(c10::DeviceType::CPU);
        if (bytes == 0) return {nullptr, nullptr, &release, device};
        // The record first, so that a failure to make it loses no block.
        std::unique_ptr<Block> record(new Block{nullptr, bytes});
        void* block = bytes >= kMinKeptBytes ? take(bytes) : nullptr;
        // Exactly `bytes`, so that AddressSanitizer reports an access past
        // the tensor's end.
        if (block == nullptr && posix_memalign(&block, kAlignment, bytes) != 0) block = nullptr;
        TORCH_CHECK(block != nullptr, "device memory: cannot allocate ", bytes, " bytes");
        record->data = block;
        return {block, record.release(), &release, device};
    }

    // Bytes of freed blocks held for reuse.
    size_t kept_bytes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_bytes_;
    }

    static TorchDeviceMemory& instance()
    {
        // Never destroyed: tensors may be freed during the process's exit.
        static auto* memory = new TorchDeviceMemory;
        return *memory;
    }

private:
    struct Block {
        void* data;
        size_t bytes;
    };

    void* take(size_t bytes) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = kept_.find(bytes);
        if (found == kept_.end() || found->second.empty()) return nullptr;
        void* block = found->second.back();
        found->second.pop_back();
        kept_bytes_ -= bytes;
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
        return block;
    }

    // Runs in a tensor's deleter, which must not throw: a block that cannot
    // be noted for lack of memory is freed instead.
    void keep_or_free(void* data, size_t bytes) noexcept
    {
        if (bytes >= kMinKeptBytes) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kept_bytes_ + bytes <= kMaxKeptBytes && note_kept(data, bytes)) {
#if defined(__SANITIZE_ADDRESS__)
                ASAN_POISON_MEMORY_REGION(data, bytes);
#endif
                kept_bytes_ += bytes;
                return;
            }
        }
        std::free(data);
    }

    bool note_kept(void* data, size_t bytes) const noexcept
    {
        try {
            kept_[bytes].push_back(data);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    static void release(void* context)
    {
        if (context == nullptr) return;
        const Block* block = static_cast<const Block*>(context);
        instance().keep_or_free(block->data, block->bytes);
        delete block;
    }

    mutable std::mutex mutex_;
    mutable std::unordered_map<size_t, std::vector<void*>> kept_;
    mutable size_t kept_bytes_ = 0;
};

}  // namespace hostgpu
