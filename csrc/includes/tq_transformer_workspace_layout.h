// Where the training layer's passes keep their scratch values: named regions
// of the workspace, in elements of the layer's precision, built once from the
// call's sizes and the layer's flags. The passes take their buffers from these
// regions, and the entries allocate and bound the workspace by them.
//
// Notation: B batch, S sequence length, H hidden size, N heads, I intermediate
// size; W = B*S*H, P = B*N*S*S (the attention probabilities).
#pragma once

#include <cstdint>

struct WorkspaceRegion {
    uint64_t offset = 0;
    uint64_t length = 0;  // 0 when the pass does not use the region
    uint64_t end() const { return offset + length; }
};

// What decides a pass's workspace: the call's sizes and the layer's flags.
struct TrainingPassSizes {
    uint64_t batch, seq, hidden, heads, intermediate;
    bool attn_dropout_checkpoint, normalize_invertible, gelu_checkpoint;
};

// The forward pass. Each region is written and then read by the steps named.
struct ForwardWorkspace {
    WorkspaceRegion qkv_out;   // Q/K/V projection [B*S, 3H], until the bias-add transform
    WorkspaceRegion context;   // context [B, N, S, D]; pre-layer-norm: then the output projection
    WorkspaceRegion add_res;   // invertible: the residual sum after attention, to the last dropout
    WorkspaceRegion gelu_out;  // GELU checkpointing: the GELU output [B*S, I], for the second GEMM
    WorkspaceRegion ctx_bufB;  // attention checkpointing: dropped probabilities, for the context
    uint64_t elements = 0;     // the largest end: what the forward entry allocates
};

// The backward pass. buf_0 to buf_3 are consecutive rows of W elements each;
// the other regions are the roles that ff2_buf and the rest take in turn.
struct BackwardWorkspace {
    WorkspaceRegion buf_0, buf_1, buf_2, buf_3;
    WorkspaceRegion gelu_out;         // GELU checkpointing: recomputed GELU output [B*S, I]
    WorkspaceRegion ff2_buf;          // gradient of the GELU output, then of ff1's output [B*S, I]
    WorkspaceRegion score_grad;       // gradient of the probabilities, then of the scores [P]
    WorkspaceRegion ctx_bufB_recomp;  // attention checkpointing: recomputed dropped probabilities
    WorkspaceRegion qkv_grad_heads;   // buf_1 to buf_3: Q, K, V gradients heads-major [3W]
    WorkspaceRegion qkv_grad_rows;    // the same as token-major rows [B*S, 3H]
    uint64_t elements = 0;            // the largest end: what the backward entry allocates
};

ForwardWorkspace forward_workspace(const TrainingPassSizes& sizes);
BackwardWorkspace backward_workspace(const TrainingPassSizes& sizes);

// Whether both passes' workspaces fit 2^32 - 1 elements, the reach of the
// passes' 32-bit sizes. Sizes whose products would not fit 64 bits do not
// fit either.
bool training_workspace_fits(const TrainingPassSizes& sizes);

template <typename T>
T* region_start(T* workspace, const WorkspaceRegion& region)
{
    return workspace + region.offset;
}
