#include "tq_transformer_workspace_layout.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace {

struct PassTerms {
    uint64_t w;    // B*S*H: one row block of hidden values
    uint64_t bsi;  // B*S*I: the intermediate activations
    uint64_t p;    // B*N*S*S: the attention probabilities
};

PassTerms terms(const TrainingPassSizes& s)
{
    const uint64_t tokens = s.batch * s.seq;
    return {tokens * s.hidden, tokens * s.intermediate, s.batch * s.heads * s.seq * s.seq};
}

uint64_t largest_end(std::initializer_list<WorkspaceRegion> regions)
{
    uint64_t end = 0;
    for (const WorkspaceRegion& r : regions) end = std::max(end, r.end());
    return end;
}

// Whether the product of the factors exceeds `limit`, found without forming
// a product that could wrap.
bool product_exceeds(uint64_t limit, std::initializer_list<uint64_t> factors)
{
    for (uint64_t f : factors) {
        if (f == 0) return false;
    }
    uint64_t product = 1;
    for (uint64_t f : factors) {
        if (product > limit / f) return true;
        product *= f;
    }
    return false;
}

}  // namespace

ForwardWorkspace forward_workspace(const TrainingPassSizes& s)
{
    const PassTerms t = terms(s);
    ForwardWorkspace ws;
    ws.qkv_out = {0, 3 * t.w};
    ws.context = {t.w, t.w};
    // The residual sum lives from the attention's dropout to the layer's
    // last one, past the feed-forward block: above every later region.
    if (s.normalize_invertible) ws.add_res = {4 * t.w, t.w};
    if (s.gelu_checkpoint) ws.gelu_out = {s.normalize_invertible ? 5 * t.w : 2 * t.w, t.bsi};
    // The dropped probabilities are read with the context GEMM writing the
    // context; the GELU output comes later and may take the same space.
    if (s.attn_dropout_checkpoint) {
        const uint64_t after_gelu_start = s.hidden ? s.intermediate / s.hidden * t.w : 0;
        ws.ctx_bufB = {s.gelu_checkpoint ? ws.gelu_out.offset + after_gelu_start : 5 * t.w, t.p};
    }
    ws.elements = largest_end({ws.qkv_out, ws.context, ws.add_res, ws.gelu_out, ws.ctx_bufB});
    return ws;
}

BackwardWorkspace backward_workspace(const TrainingPassSizes& s)
{
    const PassTerms t = terms(s);
    BackwardWorkspace ws;
    ws.buf_0 = {0, t.w};
    ws.buf_1 = {t.w, t.w};
    ws.buf_2 = {2 * t.w, t.w};
    ws.buf_3 = {3 * t.w, t.w};
    // The recomputed GELU output runs from buf_2 into buf_3's space, which
    // ff1's backward writes only after the output is no longer read.
    if (s.gelu_checkpoint) ws.gelu_out = {ws.buf_2.offset, t.bsi};
    // ff2_buf is written while the recomputed GELU output is read, and read
    // while buf_3 (and later buf_1 to buf_3) is written: it starts after both.
    // Under GELU checkpointing that is B*S*I after buf_3, and never less than
    // buf_3's own end when I < H.
    const uint64_t ff2_offset =
        s.gelu_checkpoint ? ws.buf_3.offset + std::max(t.w, t.bsi) : ws.buf_3.end();
    ws.ff2_buf = {ff2_offset, t.bsi};
    ws.score_grad = {ff2_offset, t.p};
    if (s.attn_dropout_checkpoint) ws.ctx_bufB_recomp = {ws.score_grad.end(), t.p};
    ws.qkv_grad_heads = {ws.buf_1.offset, 3 * t.w};
    ws.qkv_grad_rows = {ff2_offset, 3 * t.w};
    ws.elements =
        largest_end({ws.buf_0, ws.buf_1, ws.buf_2, ws.buf_3, ws.gelu_out, ws.ff2_buf, ws.score_grad,
                     ws.ctx_bufB_recomp, ws.qkv_grad_heads, ws.qkv_grad_rows});
    return ws;
}

bool training_workspace_fits(const TrainingPassSizes& s)
{
    // Each of these is the length of a backward region: when one does not
    // fit, neither does the workspace, and below them no end can wrap.
    const uint64_t limit = UINT32_MAX;
    if (product_exceeds(limit, {s.batch, s.seq, s.hidden}) ||
        product_exceeds(limit, {s.batch, s.seq, s.intermediate}) ||
        product_exceeds(limit, {s.batch, s.heads, s.seq, s.seq})) {
        return false;
    }
    return std::max(forward_workspace(s).elements, backward_workspace(s).elements) <= limit;
}
