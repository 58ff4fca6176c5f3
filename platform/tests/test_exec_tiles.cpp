// Cooperative-group tiles: ranks, sizes and width-N shuffles.
#include "exec_test_support.hpp"
#include "kernels/exec_kernels.hpp"

#include <hip/hip_cooperative_groups.h>

namespace {

// meta_group_rank and meta_group_size are newer than the HIP headers of the
// hipcc that compiles kernels/*.hip, so this kernel lives here.
__global__ void meta_group_kernel(int* out)
{
    // Where the block is not a multiple of 32 threads, the last tile is a partial one.
    auto tile = cooperative_groups::tiled_partition<32>(cooperative_groups::this_thread_block());
    out[2 * threadIdx.x] = tile.meta_group_rank();
    out[2 * threadIdx.x + 1] = tile.meta_group_size();
}

}  // namespace

class Tiles : public ::testing::TestWithParam<int> {};

TEST_P(Tiles, RanksAndShufflesWithinTheTile)
{
    const int n = GetParam();
    const int threads = 256;
    DeviceBuffer<int> d_out(8 * threads);
    launch_tiles(n, d_out.get(), threads);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> out = d_out.download();
    for (int t = 0; t < threads; ++t) {
        const int rank = t % n;
        const int tile_start = t - rank;
        const int* o = &out[8 * t];
        ASSERT_EQ(o[0], rank);
        ASSERT_EQ(o[1], n);
        // At a tile's edge the shuffles up and down return the caller's own value. With n = 8,
        // thread 15 has rank 7 and gets 15 from shfl_down, and thread 8 has rank 0 and gets 8 from
        // shfl_up.
        ASSERT_EQ(o[2], tile_start);                                    // shfl(v, 0)
        ASSERT_EQ(o[3], (rank ^ 1) < n ? tile_start + (rank ^ 1) : t);  // shfl_xor(v, 1)
        ASSERT_EQ(o[4], rank + 1 < n ? t + 1 : t);                      // shfl_down(v, 1)
        ASSERT_EQ(o[5], rank >= 1 ? t - 1 : t);                         // shfl_up(v, 1)
        ASSERT_EQ(o[6], t);
        ASSERT_EQ(o[7], threads);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Tiles, ::testing::Values(2, 4, 8, 16, 32, 64));

TEST(Tiles, MetaGroupRankIsTheTileIndexInTheBlock)
{
    // Not a multiple of 32 on purpose: six full tiles and one of 8 threads. The partial tile
    // counts, so the size is (200 + 31) / 32 = 7 and threads 192 to 199 have rank 6.
    const int threads = 200;
    DeviceBuffer<int> d_out(2 * threads);
    hipLaunchKernelGGL(meta_group_kernel, dim3(1), dim3(threads), 0, 0, d_out.get());
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> out = d_out.download();
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(out[2 * t], t / 32);
        ASSERT_EQ(out[2 * t + 1], (threads + 31) / 32);
    }
}

TEST(Tiles, SyncIsASynchronisationPointOfTheTile)
{
    DeviceBuffer<int> d_out(512);
    launch_tile_sync_exchange(d_out.get(), 512);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> out = d_out.download();
    // Each thread takes the value of the next rank, wrapping inside its tile of 16: thread 14
    // expects 7 * 15 = 105, and thread 15 expects 0, from thread 0.
    for (int t = 0; t < 512; ++t) ASSERT_EQ(out[t], 7 * (t / 16 * 16 + (t % 16 + 1) % 16)) << t;
}
