// Rotary position embedding of token-major query and key rows. One tile of 32
// threads serves one row of head_size values, so the two values of a pair
// meet through a cross-lane exchange: no shared memory and no barrier, and 32
// rows share a block of 1024 threads.
#include "../includes/inference_kernels.h"
#include "../includes/rotary_angle.h"
#include "kernel_utils.h"

namespace {

constexpr unsigned kRowThreads = 32;
constexpr unsigned kRowsPerBlock = 1024 / kRowThreads;

template <typename T>
__device__ void rotate_rows(T* mixed_query, T* key_layer, unsigned rotary_dim, unsigned seq_len,
                            unsigned seq_offset, unsigned num_heads, unsigned head_size,
                            unsigned total_count)
{
    const unsigned id = blockIdx.x * kRowsPerBlock + threadIdx.x / kRowThreads;
    const unsigned lane = threadIdx.x % kRowThreads;
    if (id >= total_count) return;
    // Whole pairs inside the row only: an element without its partner, or
    // past the row, would be rotated with a value that was never loaded.
    const unsigned rotated = (rotary_dim < head_size ? rotary_dim : head_size) & ~1u;
    const float position = static_cast<float>((id / num_heads) % seq_len + seq_offset);
    T* q_row = mixed_query + id * head_size;
    T* k_row = key_layer + id * head_size;
    for (unsigned k = lane; k < rotated; k += kRowThreads) {
        const float theta = rotary_angle(position, k & ~1u, rotary_dim);
        const float q = to_float(q_row[k]);
        const float y = to_float(k_row[k]);
        // Even lanes take -value[k + 1], odd lanes +value[k - 1].
        const float sign = (k & 1u) ? -1.0f : 1.0f;
        const float rot_q = __shfl_xor(sign * q, 1, kRowThreads);
        const float rot_y = __shfl_xor(sign * y, 1, kRowThreads);
        const float c = cosf(theta);
        const float s = sinf(theta);
        q_row[k] = from_float<T>(q * c + rot_q * s);
        k_row[k] = from_float<T>(y * c + rot_y * s);
    }
}

template <typename T>
__global__ void apply_rotary_pos_emb(T* mixed_query, T* key_layer, unsigned rotary_dim,
                                     unsigned seq_len, unsigned seq_offset, unsigned num_heads,
                                     unsigned head_size, unsigned total_count)
{
    rotate_rows(mixed_query, key_layer, rotary_dim, seq_len, seq_offset, num_heads, head_size,
                total_count);
}

// The rotate-half entry: the same adjacent-pair rotation.
template <typename T>
__global__ void apply_rotary_pos_emb1(T* mixed_query, T* key_layer, unsigned rotary_dim,
                                      unsigned seq_len, unsigned seq_offset, unsigned num_heads,
                                      unsigned head_size, unsigned total_count)
{
    rotate_rows(mixed_query, key_layer, rotary_dim, seq_len, seq_offset, num_heads, head_size,
                total_count);
}

}  // namespace

namespace inference {

int64_t rotary_blocks(int64_t rows) { return (rows - 1) / kRowsPerBlock + 1; }

template <typename T>
void launch_apply_rotary_pos_emb(T* mixed_query, T* key_layer, unsigned head_size, unsigned seq_len,
                                 unsigned rotary_dim, unsigned offset, unsigned num_heads,
                                 unsigned batch, bool rotate_half, bool rotate_every_two,
                                 hipStream_t stream)
{
    // Rows without a whole pair to rotate leave nothing to launch, and their
    // grid need not fit a launch (a refused one would leave its error pending).
    if (rotary_dim < 2 || head_size < 2) return;
    const unsigned total_count = num_heads * seq_len * batch;
    const dim3 grid(static_cast<unsigned>(rotary_blocks(static_cast<int>(total_count))));
    const dim3 block(kRowsPerBlock * kRowThreads);
    if (rotate_every_two) {
        hipLaunchKernelGGL(apply_rotary_pos_emb<T>, grid, block, 0, stream, mixed_query, key_layer,
                           rotary_dim, seq_len, offset, num_heads, head_size, total_count);
    } else if (rotate_half) {
        hipLaunchKernelGGL(apply_rotary_pos_emb1<T>, grid, block, 0, stream, mixed_query, key_layer,
                           rotary_dim, seq_len, offset, num_heads, head_size, total_count);
    }
}

template void launch_apply_rotary_pos_emb<float>(float*, float*, unsigned, unsigned, unsigned,
                                                 unsigned, unsigned, unsigned, bool, bool,
                                                 hipStream_t);
template void launch_apply_rotary_pos_emb<__half>(__half*, __half*, unsigned, unsigned, unsigned,
                                                  unsigned, unsigned, unsigned, bool, bool,
                                                  hipStream_t);

}  // namespace inference
