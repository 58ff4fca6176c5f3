// Device memory of PyTorch tensors when the C++ heap refuses: a freed block
// that cannot be noted for reuse is freed instead, and freeing a tensor does
// not throw (its deleter runs in a destructor, where a throw ends the
// process). A binary of its own, since it replaces the global operator new.
#include <hostgpu/torch_device_memory.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

thread_local bool refuse_new = false;

void* heap_block(std::size_t bytes) noexcept
{
    return refuse_new ? nullptr : std::malloc(bytes == 0 ? 1 : bytes);
}

// Out of line, so that the compiler does not take a delete for a free of
// memory from new.
__attribute__((noinline)) void release_heap_block(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t bytes)
{
    if (void* p = heap_block(bytes)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return heap_block(bytes); }
void operator delete(void* p) noexcept { release_heap_block(p); }
void operator delete(void* p, std::size_t) noexcept { release_heap_block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release_heap_block(p); }

namespace {

using hostgpu::TorchDeviceMemory;

struct RefusedCase {
    const char* name;
    size_t bytes;
    int kept_before;  // blocks of that size kept before the refused free
};

class RefusedHeap : public ::testing::TestWithParam<RefusedCase> {};

// Every case has a size of its own, so that it starts with no block of that
// size kept.
TEST_P(RefusedHeap, AFreedBlockThatCannotBeNotedIsFreed)
{
    TorchDeviceMemory& memory = TorchDeviceMemory::instance();
    const RefusedCase& c = GetParam();
    const size_t before = memory.kept_bytes();
    {
        std::vector<c10::DataPtr> blocks;
        for (int i = 0; i <= c.kept_before; ++i) blocks.push_back(memory.allocate(c.bytes));
        c10::DataPtr refused = std::move(blocks.back());
        blocks.pop_back();
        blocks.clear();  // kept, as usual
        refuse_new = true;
    }
    refuse_new = false;
    EXPECT_EQ(memory.kept_bytes(), before + c.kept_before * c.bytes);
    // The kept blocks come back, then a fresh one.
    std::vector<c10::DataPtr> again;
    for (int i = 0; i <= c.kept_before; ++i) {
        again.push_back(memory.allocate(c.bytes));
        std::memset(again.back().get(), i, c.bytes);
    }
    EXPECT_EQ(memory.kept_bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedHeap,
                         ::testing::Values(RefusedCase{"first_of_its_size", (3 << 20) + 64, 0},
                                           RefusedCase{"list_must_grow", (5 << 20) + 64, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
