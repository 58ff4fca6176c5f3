// The two layouts of attention tensors that the transform kernels move
// between, counted in 16-byte groups (4 floats or 8 halves): token-major rows
// [batch, seq, trans_count, heads, head_g] and heads-major
// [trans_count, batch, heads, seq, head_g].
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include "kernel_utils.h"

template <typename T>
__device__ inline const Group16<T>* groups(const T* p)
{
    return reinterpret_cast<const Group16<T>*>(p);
}

template <typename T>
__device__ inline Group16<T>* groups(T* p)
{
    return reinterpret_cast<Group16<T>*>(p);
}

// Head served by thread row threadIdx.y of a block that handles part
// `part` of `ext` of a token row's heads.
__device__ inline int split_head(int part, int heads, int ext)
{
    return static_cast<int>(threadIdx.y) + part * (heads / ext);
}

// Group x of head h at sequence position s of copy c in the heads-major layout.
__device__ inline int heads_major_index(int c, int b, int h, int s, int x, int batch, int seq,
                                        int hidden_g, int head_g)
{
    return c * batch * seq * hidden_g + b * seq * hidden_g + (h * seq + s) * head_g + x;
}

// The same group in the token-major layout.
__device__ inline int token_major_index(int c, int b, int h, int s, int x, int seq, int trans_count,
                                        int hidden_g, int head_g)
{
    return (b * seq + s) * trans_count * hidden_g + c * hidden_g + h * head_g + x;
}

// Heads-major back to token rows, one group per thread: block (b, c, z) of a
// grid [batch, trans_count, seq * ext] serves position z / ext of part
// z mod ext of the heads; thread (x, y) moves group x of that part's head y.
template <typename T>
__device__ inline void heads_to_token_rows(T* out, const T* in, int heads, int seq, int hidden_g,
                                           int ext)
{
    const int head_g = hidden_g / heads;
    const int b = blockIdx.x;
    const int c = blockIdx.y;
    const int s = blockIdx.z / ext;
    const int h = split_head(blockIdx.z % ext, heads, ext);
    const int x = threadIdx.x;
    const int trans_count = gridDim.y;
    const int batch = gridDim.x;
    groups(out)[token_major_index(c, b, h, s, x, seq, trans_count, hidden_g, head_g)] =
        groups(in)[heads_major_index(c, b, h, s, x, batch, seq, hidden_g, head_g)];
}
