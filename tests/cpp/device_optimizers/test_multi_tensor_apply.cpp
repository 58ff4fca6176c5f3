// How multi-tensor apply packs tensors into records and when it launches them:
// a recording functor marks, for every element, the slot and chunk of the
// block that covered it and the tensor that opened the block's record.
#include <gtest/gtest.h>
#include <hip/hip_runtime.h>
#include <hostgpu_testing.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "launch_log.h"
#include "multi_tensor_apply_hip.h"

namespace {

// Runs once per thread. The block index picks a slot and chunk from the record, and the threads of
// the block share out that chunk's elements.
struct RecordingFunctor {
    __device__ void operator()(int chunk_size, volatile int* /*noop_flag*/,
                               TensorListMetadata<4>& record) const
    {
        const int slot = record.block_tensor_slot[blockIdx.x];
        const int chunk = record.block_chunk[blockIdx.x];
        const int offset = chunk * chunk_size;
        // The last chunk of a tensor may be short: 5 elements in chunks of 4 give chunk 1 the
        // offset 4 and a count of 1.
        const int count = std::min(record.tensor_numels[slot] - offset, chunk_size);
        int* const visits = static_cast<int*>(record.tensor_ptrs[0][slot]) + offset;
        int* const slots = static_cast<int*>(record.tensor_ptrs[1][slot]) + offset;
        int* const chunks = static_cast<int*>(record.tensor_ptrs[2][slot]) + offset;
        int* const firsts = static_cast<int*>(record.tensor_ptrs[3][slot]) + offset;
        // Steps by the block size, so threads touch disjoint elements and need no atomics. With 64
        // threads and a chunk of 1024, thread 0 takes 0, 64, ... 960.
        for (int i = threadIdx.x; i < count; i += blockDim.x) {
            // Counted and not just set, so that an element covered twice shows as 2.
            ++visits[i];
            slots[i] = slot;
            chunks[i] = chunk;
            firsts[i] = record.first_tensor_of_launch;
        }
    }
};

constexpr int kGuard = 8;
// Negative, so it differs from any slot, chunk or tensor index; a stray visit would turn it into
// -6.
constexpr int kGuardValue = -7;

// Four lists of int tensors of the given sizes, each tensor fenced by guard
// elements inside one buffer per list, so that a stray write shows.
class FencedLists {
public:
    explicit FencedLists(const std::vector<int>& sizes) : _sizes(sizes)
    {
        int total = kGuard;
        // Sizes {5, 5} start at 8 and 21 in a buffer of 34, with 8 guards before, between and
        // after.
        for (int n : sizes) {
            _starts.push_back(total);
            total += n + kGuard;
        }
        for (auto& buffer : _buffers) buffer.assign(total, kGuardValue);
        for (size_t t = 0; t < sizes.size(); ++t) {
            // Only the visit counts start at 0. The other three lists keep the guard value, so an
            // element that was not marked cannot pass for index 0.
            for (int i = 0; i < sizes[t]; ++i) _buffers[0][_starts[t] + i] = 0;
            TensorGroup<4> group;
            // These point into _buffers, so the buffers must have their final size by now. A copy
            // of this object would still point into the original's.
            for (int l = 0; l < 4; ++l) group.ptrs[l] = _buffers[l].data() + _starts[t];
            group.numel = sizes[t];
            _groups.push_back(group);
        }
    }

    const TensorGroups<4>& groups() const { return _groups; }
    int visits(size_t t, int i) const { return _buffers[0][_starts[t] + i]; }
    int slot(size_t t, int i) const { return _buffers[1][_starts[t] + i]; }
    int chunk(size_t t, int i) const { return _buffers[2][_starts[t] + i]; }
    int first(size_t t, int i) const { return _buffers[3][_starts[t] + i]; }

    bool guards_intact() const
    {
        for (const auto& buffer : _buffers) {
            size_t next = 0;
            // One round more than there are tensors, for the fence after the last. For {5, 5} the
            // ranges checked are 0-7, 13-20 and 26-33.
            for (size_t t = 0; t <= _sizes.size(); ++t) {
                const size_t end = t < _sizes.size() ? _starts[t] : buffer.size();
                for (size_t k = next; k < end; ++k)
                    if (buffer[k] != kGuardValue) return false;
                if (t < _sizes.size()) next = _starts[t] + _sizes[t];
            }
        }
        return true;
    }

private:
    std::vector<int> _sizes;
    std::vector<int> _starts;
    std::vector<int> _buffers[4];
    TensorGroups<4> _groups;
};

// Where a chunk should land: the tensor's slot within its record, and the index in the whole list
// of the tensor that opened that record.
struct Placement {
    int slot;
    int first_tensor_of_launch;
};

struct PackingCase {
    const char* name;
    std::vector<int> sizes;
    int chunk_size;
    std::vector<unsigned> launches;  // blocks per launch, in order
    std::function<Placement(int tensor, int chunk)> placement;
};

std::vector<int> repeated(int count, int size, std::vector<int> tail = {})
{
    std::vector<int> sizes(count, size);
    sizes.insert(sizes.end(), tail.begin(), tail.end());
    return sizes;
}

std::vector<PackingCase> packing_cases()
{
    std::vector<int> thirty_seven = repeated(37, 3);
    // Index 35 is the 36th tensor. Its 6 elements make two chunks of 3, so the first record holds
    // 35 + 2 = 37 blocks: it closes after that tensor's last chunk, not its first.
    thirty_seven[35] = 6;
    return {
        {"one tensor over three records",
         {700},
         1,
         {320, 320, 60},
         [](int, int) {
             // A record closes at 320 blocks, and the tensor carries on in slot 0 of the next,
             // which it also opens: 700 = 320 + 320 + 60.
             return Placement{0, 0};
         }},
        {"forty one-chunk tensors",
         repeated(40, 3),
         4,
         {36, 4},
         [](int t, int) {
             // Here the 36 slots run out first. Tensors 36 to 39 move to slots 0 to 3 of a second
             // record.
             return t < 36 ? Placement{t, 0} : Placement{t - 36, 36};
         }},
        {"the 36th tensor has two chunks",
         thirty_seven,
         3,
         {37, 1},
         [](int t, int) {
             return t < 36 ? Placement{t, 0} : Placement{0, 36};
         }},
        {"an empty tensor at the end",
         {5, 5, 0},
         4,
         {4},
         [](int t, int) {
             // Two chunks for each tensor of 5 and none for the empty one; the record must be
             // launched although the last tensor adds nothing to it.
             return Placement{t, 0};
         }},
        {"36 empty tensors, then one",
         repeated(36, 0, {9}),
         4,
         {3},
         [](int, int) {
             // The empty tensors use up all 36 slots without a block, so that record is not
             // launched, and tensor 36 opens a new one with 3 chunks.
             return Placement{0, 36};
         }},
        {"small tensors, then one spanning records",
         repeated(30, 1, {700}),
         1,
         {320, 320, 90},
         [](int t, int c) {
             if (t < 30) return Placement{t, 0};
             // The 30 small tensors leave 320 - 30 = 290 blocks for the big one; its other 410
             // chunks fill 320 and then 90.
             return c < 290 ? Placement{30, 0} : Placement{0, 30};
         }},
        {"empty tensors between chunks",
         {0, 5, 0, 0, 3, 0},
         2,
         {5},
         [](int t, int) {
             // Empty tensors still take a slot, so tensor 4 sits in slot 4. The blocks are 3 for
             // the 5 elements and 2 for the 3.
             return Placement{t, 0};
         }},
        {"a chunk longer than a block's stride",
         {1000, 3000},
         1024,
         {4},
         [](int t, int) {
             // One chunk for 1000 elements and three for 3000, the last of 952. The 64 threads
             // must loop to cover them.
             return Placement{t, 0};
         }},
    };
}

TEST(MultiTensorApply, PacksAndFlushesRecords)
{
    for (const PackingCase& c : packing_cases()) {
        SCOPED_TRACE(c.name);
        FencedLists lists(c.sizes);
        int noop_flag = 0;
        hipError_t error = hipSuccess;
        const auto log = kernel_test::launches_of([&] {
            // The first argument is the threads per block, which the log must show as block.x.
            error = multi_tensor_apply<4>(64, c.chunk_size, &noop_flag, lists.groups(), nullptr,
                                          RecordingFunctor());
        });
        ASSERT_EQ(error, hipSuccess);

        std::vector<unsigned> launches;
        for (const auto& record : log) {
            EXPECT_EQ(record.block.x, 64u);
            EXPECT_EQ(record.dynamic_shared, 0u);
            launches.push_back(record.grid.x);
        }
        EXPECT_EQ(launches, c.launches);

        // An empty tensor has no elements to check, so its placement is not asked for.
        for (size_t t = 0; t < c.sizes.size(); ++t) {
            for (int i = 0; i < c.sizes[t]; ++i) {
                const int chunk = i / c.chunk_size;
                const Placement expected = c.placement(static_cast<int>(t), chunk);
                ASSERT_EQ(lists.visits(t, i), 1) << "tensor " << t << " element " << i;
                ASSERT_EQ(lists.chunk(t, i), chunk) << "tensor " << t << " element " << i;
                ASSERT_EQ(lists.slot(t, i), expected.slot) << "tensor " << t << " element " << i;
                ASSERT_EQ(lists.first(t, i), expected.first_tensor_of_launch)
                    << "tensor " << t << " element " << i;
            }
        }
        EXPECT_TRUE(lists.guards_intact());
        EXPECT_EQ(noop_flag, 0);
    }
}

TEST(MultiTensorApply, StopsAtARefusedLaunchAndClearsTheError)
{
    FencedLists lists({5, 5});
    int noop_flag = 0;
    const hipError_t error =
        multi_tensor_apply<4>(2048, 4, &noop_flag, lists.groups(), nullptr, RecordingFunctor());
    EXPECT_EQ(error, hipErrorInvalidValue);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    for (size_t t = 0; t < 2; ++t)
        for (int i = 0; i < 5; ++i) EXPECT_EQ(lists.visits(t, i), 0);
}

}  // namespace
