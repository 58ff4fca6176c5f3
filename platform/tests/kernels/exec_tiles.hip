// Cooperative-group tile test kernels.
// The real header needs the runtime header first.
#include <hip/hip_runtime.h>
#include <hip/hip_cooperative_groups.h>

#include "kernels/exec_kernels.hpp"

namespace cg = cooperative_groups;

template <unsigned int N>
__global__ void tiles_kernel(int* out)
{
    cg::thread_block block = cg::this_thread_block();
    cg::thread_block_tile<N> tile = cg::tiled_partition<N>(block);
    const int v = static_cast<int>(block.thread_rank());
    int* o = out + 8 * block.thread_rank();
    o[0] = tile.thread_rank();
    o[1] = tile.size();
    o[2] = tile.shfl(v, 0);
    o[3] = tile.shfl_xor(v, 1);
    o[4] = tile.shfl_down(v, 1);
    o[5] = tile.shfl_up(v, 1);
    o[6] = block.thread_rank();
    o[7] = block.size();
}

void launch_tiles(int tile_size, int* out, int threads)
{
    switch (tile_size) {
        case 2: hipLaunchKernelGGL(tiles_kernel<2>, dim3(1), dim3(threads), 0, 0, out); break;
        case 4: hipLaunchKernelGGL(tiles_kernel<4>, dim3(1), dim3(threads), 0, 0, out); break;
        case 8: hipLaunchKernelGGL(tiles_kernel<8>, dim3(1), dim3(threads), 0, 0, out); break;
        case 16: hipLaunchKernelGGL(tiles_kernel<16>, dim3(1), dim3(threads), 0, 0, out); break;
        case 32: hipLaunchKernelGGL(tiles_kernel<32>, dim3(1), dim3(threads), 0, 0, out); break;
        default: hipLaunchKernelGGL(tiles_kernel<64>, dim3(1), dim3(threads), 0, 0, out); break;
    }
}

__global__ void tile_sync_exchange_kernel(int* out)
{
    __shared__ int slots[1024];
    cg::thread_block block = cg::this_thread_block();
    cg::thread_block_tile<16> tile = cg::tiled_partition<16>(block);
    const unsigned int t = block.thread_rank();
    slots[t] = static_cast<int>(t) * 7;
    tile.sync();
    const unsigned int neighbour = t - tile.thread_rank() + (tile.thread_rank() + 1) % 16;
    out[t] = slots[neighbour];
}

void launch_tile_sync_exchange(int* out, int threads)
{
    hipLaunchKernelGGL(tile_sync_exchange_kernel, dim3(1), dim3(threads), 0, 0, out);
}
