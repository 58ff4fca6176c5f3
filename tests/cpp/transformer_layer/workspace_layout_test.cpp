// The workspace layouts of the training passes: regions that a step reads and
// writes together, or that keep a value while later steps write elsewhere,
// never overlap; every region ends inside what the entry allocates; the
// offsets are the long-standing ones except where those overlapped; and the
// entries' 32-bit bound is found without products that wrap. The layouts
// count elements, so they hold for both precisions alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tq_transformer_workspace_layout.h"

namespace {

struct LayoutShape {
    const char* name;
    uint64_t batch, seq, hidden, heads, intermediate;
};

// I against H, and the attention probabilities 2*N*S against H, each way.
const LayoutShape kLayoutShapes[] = {
    {"I>H 2NS>H", 2, 16, 64, 4, 256},  {"I>H 2NS<H", 1, 32, 256, 2, 1024},
    {"I=H 2NS<H", 2, 16, 128, 2, 128}, {"I=H 2NS>H", 2, 64, 64, 2, 64},
    {"I<H 2NS<H", 1, 32, 96, 1, 32},   {"I<H 2NS>H", 2, 32, 64, 2, 32},
    {"I=2.5H", 1, 16, 64, 2, 160},     {"I=H/4 long", 1, 256, 128, 1, 32},
};

struct LayoutCase {
    LayoutShape shape;
    bool attn, invertible, gelu;
    TrainingPassSizes sizes() const
    {
        return {shape.batch,        shape.seq, shape.hidden, shape.heads,
                shape.intermediate, attn,      invertible,   gelu};
    }
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c)
{
    return os << c.shape.name << " attn_dropout_checkpoint=" << c.attn
              << " normalize_invertible=" << c.invertible << " gelu_checkpoint=" << c.gelu;
}

std::vector<LayoutCase> layout_cases()
{
    std::vector<LayoutCase> cases;
    for (const LayoutShape& shape : kLayoutShapes) {
        for (int flags = 0; flags < 8; ++flags) {
            cases.push_back({shape, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0});
        }
    }
    return cases;
}

using Named = std::pair<const char*, WorkspaceRegion>;

bool overlap(const WorkspaceRegion& a, const WorkspaceRegion& b)
{
    return a.length > 0 && b.length > 0 && a.offset < b.end() && b.offset < a.end();
}

void expect_apart(const char* step, std::initializer_list<Named> regions)
{
    for (auto a = regions.begin(); a != regions.end(); ++a) {
        for (auto b = a + 1; b != regions.end(); ++b) {
            EXPECT_FALSE(overlap(a->second, b->second))
                << step << ": " << a->first << " [" << a->second.offset << ", " << a->second.end()
                << ") and " << b->first << " [" << b->second.offset << ", " << b->second.end()
                << ")";
        }
    }
}

// `held` keeps a value while `written` are written.
void expect_kept(const char* stretch, const Named& held, std::initializer_list<Named> written)
{
    for (const Named& w : written) expect_apart(stretch, {held, w});
}

void expect_inside(uint64_t elements, std::initializer_list<Named> regions)
{
    uint64_t largest = 0;
    for (const Named& r : regions) {
        EXPECT_LE(r.second.end(), elements) << r.first;
        largest = std::max(largest, r.second.end());
    }
    EXPECT_EQ(elements, largest) << "the workspace is as long as its last region";
}

class WorkspaceLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WorkspaceLayout, ForwardStepsNeverShareSpace)
{
    const ForwardWorkspace ws = forward_workspace(GetParam().sizes());
    const Named qkv_out{"qkv_out", ws.qkv_out}, context{"context", ws.context},
        add_res{"add_res", ws.add_res}, gelu_out{"gelu_out", ws.gelu_out},
        ctx_bufB{"ctx_bufB", ws.ctx_bufB};
    // The context GEMM reads the dropped probabilities and writes the context.
    expect_apart("context GEMM", {ctx_bufB, context});
    // Pre-layer-norm: the output projection (in the context's space) plus
    // bias and input becomes the residual sum.
    expect_apart("attention output dropout", {context, add_res});
    // The residual sum is added back after the feed-forward block.
    expect_kept("feed-forward block", add_res, {gelu_out});

    expect_inside(ws.elements, {qkv_out, context, add_res, gelu_out, ctx_bufB});
    const TrainingPassSizes s = GetParam().sizes();
    const uint64_t w = s.batch * s.seq * s.hidden;
    EXPECT_EQ(ws.qkv_out.length, 3 * w);
    EXPECT_EQ(ws.context.length, w);
    EXPECT_EQ(ws.add_res.length, s.normalize_invertible ? w : 0);
    EXPECT_EQ(ws.gelu_out.length, s.gelu_checkpoint ? s.batch * s.seq * s.intermediate : 0);
    EXPECT_EQ(ws.ctx_bufB.length,
              s.attn_dropout_checkpoint ? s.batch * s.heads * s.seq * s.seq : 0);
}

TEST_P(WorkspaceLayout, BackwardStepsNeverShareSpace)
{
    const BackwardWorkspace ws = backward_workspace(GetParam().sizes());
    const Named buf_0{"buf_0", ws.buf_0}, buf_1{"buf_1", ws.buf_1}, buf_2{"buf_2", ws.buf_2},
        buf_3{"buf_3", ws.buf_3}, gelu_out{"gelu_out", ws.gelu_out}, ff2_buf{"ff2_buf", ws.ff2_buf},
        score_grad{"score_grad", ws.score_grad}, recomp{"ctx_bufB_recomp", ws.ctx_bufB_recomp},
        heads{"qkv_grad_heads", ws.qkv_grad_heads}, rows{"qkv_grad_rows", ws.qkv_grad_rows};

    // Post-layer-norm: the output norm's gradient in buf_1 is added back
    // after the feed-forward block.
    expect_kept("feed-forward block", buf_1, {buf_0, gelu_out, ff2_buf, buf_3});
    // ff2's backward reads the output gradient (buf_0, or buf_1 without
    // dropout) and the recomputed GELU output and writes ff2_buf; ff1's
    // backward reads ff2_buf and writes buf_3.
    expect_apart("ff2 backward", {buf_0, buf_1, gelu_out, ff2_buf});
    expect_apart("ff1 backward", {ff2_buf, buf_3});
    expect_apart("residual add", {buf_1, buf_2, buf_3});
    expect_apart("attention layer norm", {buf_0, buf_2, buf_3});
    expect_apart("attention output backward", {buf_0, buf_1, buf_2});
    // The gradient of the residual sum waits in buf_0 for the input gradient.
    expect_kept("attention block", buf_0, {buf_1, buf_2, buf_3, score_grad, recomp, heads, rows});
    expect_apart("context backward", {recomp, buf_2, buf_3, score_grad});
    // The V gradient in buf_3 waits for the Q and K gradients.
    expect_kept("softmax and scores backward", buf_3, {score_grad, buf_2, buf_1});
    expect_apart("scores backward", {score_grad, buf_2, buf_1});
    expect_apart("Q/K/V transform", {heads, rows});
    expect_apart("Q/K/V projection backward", {rows, buf_2});

    expect_inside(ws.elements,
                  {buf_0, buf_1, buf_2, buf_3, gelu_out, ff2_buf, score_grad, recomp, heads, rows});
    // The transform reads the Q, K and V gradients as one block.
    EXPECT_EQ(ws.buf_2.offset, ws.buf_1.end());
    EXPECT_EQ(ws.buf_3.offset, ws.buf_2.end());
    EXPECT_EQ(ws.qkv_grad_heads.offset, ws.buf_1.offset);
    EXPECT_EQ(ws.qkv_grad_heads.end(), ws.buf_3.end());
}

// The offsets the passes have used from the start, which stay wherever they
// keep the steps apart: all of the forward's, and the backward's except that
// under GELU checkpointing with I < H the buffer after buf_3 would start
// inside buf_3.
TEST_P(WorkspaceLayout, KeepsTheEstablishedOffsets)
{
    const TrainingPassSizes s = GetParam().sizes();
    const uint64_t w = s.batch * s.seq * s.hidden, bsi = s.batch * s.seq * s.intermediate;
    const uint64_t p = s.batch * s.heads * s.seq * s.seq;

    const ForwardWorkspace f = forward_workspace(s);
    EXPECT_EQ(f.qkv_out.offset, 0u);
    EXPECT_EQ(f.context.offset, w);
    EXPECT_EQ(f.add_res.offset, s.normalize_invertible ? 4 * w : 0);
    const uint64_t gelu_start = s.normalize_invertible ? 5 * w : 2 * w;
    EXPECT_EQ(f.gelu_out.offset, s.gelu_checkpoint ? gelu_start : 0);
    const uint64_t dropped_start =
        s.gelu_checkpoint ? gelu_start + (s.intermediate / s.hidden) * w : 5 * w;
    EXPECT_EQ(f.ctx_bufB.offset, s.attn_dropout_checkpoint ? dropped_start : 0);

    const BackwardWorkspace b = backward_workspace(s);
    EXPECT_EQ(b.buf_0.offset, 0u);
    EXPECT_EQ(b.buf_1.offset, w);
    EXPECT_EQ(b.buf_2.offset, 2 * w);
    EXPECT_EQ(b.buf_3.offset, 3 * w);
    EXPECT_EQ(b.gelu_out.offset, s.gelu_checkpoint ? 2 * w : 0);
    const bool mended = s.gelu_checkpoint && s.intermediate < s.hidden;
    const uint64_t ff2 = mended ? 4 * w : 3 * w + (s.gelu_checkpoint ? bsi : w);
    EXPECT_EQ(b.ff2_buf.offset, ff2);
    EXPECT_EQ(b.score_grad.offset, ff2);
    EXPECT_EQ(b.qkv_grad_rows.offset, ff2);
    EXPECT_EQ(b.ctx_bufB_recomp.offset, s.attn_dropout_checkpoint ? ff2 + p : 0);
    if (mended) {
        EXPECT_GE(b.ff2_buf.offset, std::max(b.buf_3.end(), b.gelu_out.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(ShapesAndFlags, WorkspaceLayout, ::testing::ValuesIn(layout_cases()));

// What the entries allocate for the narrow feed-forward shape (W = 3072,
// B*S*I = P = 1024): the Q/K/V gradient rows from 4W on set the backward
// length, with and without GELU checkpointing.
TEST(WorkspaceLength, NarrowFeedForwardEndsWithTheQkvGradientRows)
{
    for (bool gelu : {false, true}) {
        const TrainingPassSizes s{1, 32, 96, 1, 32, true, true, gelu};
        EXPECT_EQ(backward_workspace(s).elements, 7u * 3072) << "gelu " << gelu;
        // Forward: the dropped probabilities at 5W, where the GELU output
        // (I / H = 0 rows of W after its start) also begins.
        EXPECT_EQ(forward_workspace(s).elements, 5u * 3072 + 1024) << "gelu " << gelu;
    }
}

TEST(WorkspaceLength, WideFeedForwardEndsWithItsGradient)
{
    // W = 1,048,576, B*S*I = 4W, P = 2W.
    const uint64_t w = 1048576;
    EXPECT_EQ(backward_workspace({8, 128, 1024, 16, 4096, false, false, false}).elements, 8 * w);
    EXPECT_EQ(backward_workspace({8, 128, 1024, 16, 4096, true, false, true}).elements, 11 * w);
    EXPECT_EQ(forward_workspace({8, 128, 1024, 16, 4096, true, true, true}).elements,
              5 * w + 4 * w + 2 * w);
}

struct FitCase {
    const char* name;
    TrainingPassSizes sizes;
    bool fits;
};

std::ostream& operator<<(std::ostream& os, const FitCase& c) { return os << c.name; }

class WorkspaceFits : public ::testing::TestWithParam<FitCase> {};

TEST_P(WorkspaceFits, BoundsBothPassesByThirtyTwoBits)
{
    EXPECT_EQ(training_workspace_fits(GetParam().sizes), GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WorkspaceFits,
    ::testing::Values(
        // B=1, S=4, H=32: W = 128, the backward ends at 4W + 4I.
        FitCase{"last intermediate size", {1, 4, 32, 1, 1073741695, false, false, false}, true},
        FitCase{"one past it", {1, 4, 32, 1, 1073741696, false, false, false}, false},
        // P = 16 * 16384^2 = 2^32 alone is too long.
        FitCase{"probabilities", {1, 16384, 64, 16, 256, false, false, false}, false},
        // W = 2^64 and P = 2^64 would wrap to 0, leaving every end at 0.
        FitCase{"wrapping products",
                {1, uint64_t{1} << 32, uint64_t{1} << 32, 1, 0, false, false, false},
                false},
        FitCase{"no tokens", {0, 128, 1024, 16, 4096, true, true, true}, true}),
    [](const ::testing::TestParamInfo<FitCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

}  // namespace
