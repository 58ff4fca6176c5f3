// Cooperative groups: the thread block and its static tiles. A tile's lanes
// are consecutive flat thread indices inside one wavefront; its shuffles are
// the wavefront shuffles with width N, and its sync() is a synchronisation
// point of the tile's lanes (a memory fence on hardware, where a wavefront
// runs in lockstep: code correct there gets the same results here).
#pragma once

#include <hip/hip_runtime.h>

#include <type_traits>

namespace cooperative_groups {

class thread_block {
public:
    void sync() const { __syncthreads(); }
    unsigned int thread_rank() const { return ::hostgpu::detail::tls_builtins.thread.flat_idx; }
    unsigned int size() const { return blockDim.x * blockDim.y * blockDim.z; }
    unsigned int num_threads() const { return size(); }
    dim3 group_index() const { return dim3(blockIdx); }
    dim3 thread_index() const { return dim3(threadIdx); }
    dim3 group_dim() const { return blockDim; }

private:
    thread_block() = default;
    friend thread_block this_thread_block();
};

inline thread_block this_thread_block() { return thread_block(); }

template <unsigned int N>
class thread_block_tile {
    static_assert(N >= 1 && N <= 64 && (N & (N - 1)) == 0,
                  "a tile has a power-of-two size up to the wavefront's");

public:
    unsigned int thread_rank() const { return ::hostgpu::detail::tls_builtins.thread.flat_idx % N; }
    static constexpr unsigned int size() { return N; }
    static constexpr unsigned int num_threads() { return N; }
    unsigned int meta_group_rank() const
    {
        return ::hostgpu::detail::tls_builtins.thread.flat_idx / N;
    }
    unsigned int meta_group_size() const { return (block_size() + N - 1) / N; }

    void sync(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const
    {
        ::hostgpu::detail::wave_vote(::hostgpu::detail::WaveOp::tile_sync, 1, N, file, line);
    }
    template <class T>
    T shfl(T var, int src_rank, const char* file = __builtin_FILE(),
           int line = __builtin_LINE()) const
    {
        return __shfl(var, src_rank, N, file, line);
    }
    template <class T>
    T shfl_xor(T var, int lane_mask, const char* file = __builtin_FILE(),
               int line = __builtin_LINE()) const
    {
        return __shfl_xor(var, lane_mask, N, file, line);
    }
    template <class T>
    T shfl_down(T var, unsigned int delta, const char* file = __builtin_FILE(),
                int line = __builtin_LINE()) const
    {
        return __shfl_down(var, delta, N, file, line);
    }
    template <class T>
    T shfl_up(T var, unsigned int delta, const char* file = __builtin_FILE(),
              int line = __builtin_LINE()) const
    {
        return __shfl_up(var, delta, N, file, line);
    }

private:
    static unsigned int block_size() { return blockDim.x * blockDim.y * blockDim.z; }
    thread_block_tile() = default;
    template <unsigned int M, class G>
    friend thread_block_tile<M> tiled_partition(const G& parent);
};

template <unsigned int N, class Parent>
inline thread_block_tile<N> tiled_partition(const Parent&)
{
    static_assert(std::is_same<Parent, thread_block>::value, "tiles partition the thread block");
    return thread_block_tile<N>();
}

inline void sync(const thread_block& block) { block.sync(); }
template <unsigned int N>
inline void sync(const thread_block_tile<N>& tile)
{
    tile.sync();
}

}  // namespace cooperative_groups
