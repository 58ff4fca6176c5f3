// Device memory of PyTorch tensors: freed blocks come back for the same size,
// a block is never handed out twice while in use, and what is kept is
// bounded.
#include <hostgpu/torch_device_memory.hpp>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include "asan_report.h"
#endif

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using hostgpu::TorchDeviceMemory;

constexpr size_t kMiB = size_t{1} << 20;

// All tests share the one instance, so blocks kept by an earlier test are still there in the next.
// The returned DataPtr owns its block and gives it back when it is destroyed.
c10::DataPtr allocate(size_t bytes) { return TorchDeviceMemory::instance().allocate(bytes); }

TEST(TorchDeviceMemory, AFreedBlockComesBackForTheSameSize)
{
    void* first = nullptr;
    {
        // The inner scope ends the ownership, so the block goes back and is kept. Only its address
        // survives in first, for comparison.
        c10::DataPtr block = allocate(3 * kMiB);
        first = block.get();
        std::memset(first, 1, 3 * kMiB);
    }
    // Asks for another size while the 3 MiB block is free, and holds the result so that both
    // blocks are in use at the end.
    c10::DataPtr other_size = allocate(5 * kMiB);
    EXPECT_NE(other_size.get(), first);
    c10::DataPtr same_size = allocate(3 * kMiB);
    EXPECT_EQ(same_size.get(), first);
}

TEST(TorchDeviceMemory, BlocksInUseAreDisjointAndAligned)
{
    std::vector<c10::DataPtr> blocks;
    for (int i = 0; i < 6; ++i) blocks.push_back(allocate(2 * kMiB));
    // Five blocks stay in use after this. The two allocations below bring the number to seven, and
    // only one of them can reuse the freed block.
    blocks.erase(blocks.begin() + 2);  // kept, and handed out by the next one only
    blocks.push_back(allocate(2 * kMiB));
    blocks.push_back(allocate(2 * kMiB));
    for (size_t i = 0; i < blocks.size(); ++i) {
        const auto a = reinterpret_cast<uintptr_t>(blocks[i].get());
        EXPECT_EQ(a % TorchDeviceMemory::kAlignment, 0u);
        for (size_t j = i + 1; j < blocks.size(); ++j) {
            const auto b = reinterpret_cast<uintptr_t>(blocks[j].get());
            // Two blocks are disjoint when one ends at or before the start of the other. Seven
            // blocks give 21 pairs.
            EXPECT_TRUE(a + 2 * kMiB <= b || b + 2 * kMiB <= a) << i << " and " << j;
        }
    }
}

TEST(TorchDeviceMemory, SmallBlocksAreNotKeptAndKeptBytesAreBounded)
{
    TorchDeviceMemory& memory = TorchDeviceMemory::instance();
    // Other tests may have left blocks behind, so the checks compare with this starting amount and
    // not with zero.
    const size_t before = memory.kept_bytes();
    {
        // At 1048575 bytes this is one byte short of 1 MiB, so it is not kept when freed.
        c10::DataPtr small = allocate(kMiB - 1);
    }
    EXPECT_EQ(memory.kept_bytes(), before);
    {
        // Never touched, so these take no memory of their own.
        std::vector<c10::DataPtr> large;
        // All eight are in use together, so they are separate blocks and 800 MiB comes back at the
        // end of the scope.
        for (int i = 0; i < 8; ++i) large.push_back(allocate(100 * kMiB));
    }
    EXPECT_LE(memory.kept_bytes(), TorchDeviceMemory::kMaxKeptBytes);
    // Staying under the limit could also mean keeping nothing, so this checks that some of the
    // blocks were kept.
    EXPECT_GT(memory.kept_bytes(), before);
}

TEST(TorchDeviceMemory, AFailedAllocationThrows)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator reports the refused request as a finding";
#endif
    EXPECT_THROW(allocate(size_t{1} << 62), c10::Error);
}

TEST(TorchDeviceMemory, ZeroBytesGiveNoBlock)
{
    c10::DataPtr none = allocate(0);
    EXPECT_EQ(none.get(), nullptr);
}

// Threads that allocate and free blocks of one size at once never share one:
// each fills its block with its own byte and finds it unchanged.
TEST(TorchDeviceMemory, ConcurrentThreadsNeverShareABlock)
{
    constexpr int kThreads = 8;
    constexpr size_t kBytes = 2 * kMiB;
    // Each thread writes only its own element, so the counts need no lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([t, &mismatches] {
            for (int round = 0; round < 50; ++round) {
                c10::DataPtr block = allocate(kBytes);
                auto* bytes = static_cast<unsigned char*>(block.get());
                // Uses the bytes 1 to 8 and never 0, so a fresh zeroed page cannot pass for a
                // thread's own data.
                std::memset(bytes, t + 1, kBytes);
                // Gives other threads a chance to write between the fill and the check, which is
                // when a shared block would show.
                std::this_thread::yield();
                // Reads one byte in every 4096, which is 512 samples of the 2 MiB block per round.
                for (size_t i = 0; i < kBytes; i += 4096)
                    mismatches[t] += bytes[i] != static_cast<unsigned char>(t + 1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

#if defined(__SANITIZE_ADDRESS__)
// Writes to a block after its owner has given it back. At 4 MiB it is large enough to be kept, so
// the address still belongs to a kept block and not to freed heap memory.
void write_after_free()
{
    unsigned char* stale = nullptr;
    {
        c10::DataPtr block = allocate(4 * kMiB);
        stale = static_cast<unsigned char*>(block.get());
    }
    stale[100] = 1;
}

TEST(TorchDeviceMemoryDeathTest, AKeptBlockIsPoisonedUntilHandedOutAgain)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The report must be use-after-poison, which AddressSanitizer gives for memory poisoned by
    // hand; a block returned to the heap would give heap-use-after-free.
    EXPECT_ASAN_REPORT(write_after_free(), "use-after-poison");
}

TEST(TorchDeviceMemoryDeathTest, AnAccessPastTheEndIsReported)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The size is not rounded: the last valid index is kMiB + 2, and the write below goes to the
    // first byte past it.
    c10::DataPtr block = allocate(kMiB + 3);
    // Volatile keeps the compiler from dropping a store whose result is never read.
    auto* bytes = static_cast<volatile unsigned char*>(block.get());
    EXPECT_ASAN_REPORT(bytes[kMiB + 3] = 1, "heap-buffer-overflow");
}
#endif

}  // namespace
