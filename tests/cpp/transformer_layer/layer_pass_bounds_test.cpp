// The layer's passes against the buffers they are given: every write stays
// inside the caller's buffers and the workspace as long as the entries
// allocate it, every launch and GEMM goes to the layer's stream, and the
// random offset advances exactly by the pass's dropout launches.
#include <gtest/gtest.h>
#include <hostgpu_testing.h>

#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <rocblas/rocblas.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "context_hip.h"
#include "custom_hip_layers.h"
#include "guarded_buffer.h"
#include "tq_transformer_hip.h"

namespace {

using kernel_test::GuardedBuffer;

// Buffers for a case are all made here or through the lambda in run_case. Each carries guard bytes
// around its elements, and run_case reads their damage count once both passes have run, so a write
// past an end shows up as a count above 0.
template <typename E>
std::unique_ptr<GuardedBuffer<E>> guarded(size_t count)
{
    return std::make_unique<GuardedBuffer<E>>(count);
}

// One shape with one set of flags. The cases are built by brace initialization, so the member
// order has to match the order pass_cases lists the values in. `name` points at string literals,
// so a case stays valid after the local flag table is gone.
struct PassCase {
    const char* name;
    uint32_t batch, seq, hidden, heads, intermediate;
    bool pre, attn_dropout_checkpoint, normalize_invertible, gelu_checkpoint, training;
};

// Deterministic values in [-0.5, 0.5], plus `offset`.
template <typename T>
std::vector<T> pattern(size_t count, unsigned salt, float offset = 0.0f)
{
    std::vector<T> values(count);
    for (size_t i = 0; i < count; ++i) {
        // The remainder runs from 0 to 1000, which gives the closed range [-0.5, 0.5]. With i = 0
        // and salt = 1, 40503 % 1001 = 463, so the value is 0.463 - 0.5 = -0.037, or 0.963 with an
        // offset of 1.
        const float v =
            static_cast<float>((i * 2654435761u + salt * 40503u) % 1001) / 1000.0f - 0.5f;
        values[i] = static_cast<T>(v + offset);
    }
    return values;
}

// The fixture holds no state; it only carries the element type, so that the same cases run once
// for float and once for __half.
template <typename T>
class LayerPassBounds : public ::testing::Test {
};
using ElementTypes = ::testing::Types<float, __half>;
TYPED_TEST_SUITE(LayerPassBounds, ElementTypes);

// Shapes: the usual one, and one whose intermediate size and attention
// matrices are both small next to the hidden size (I < H and 2*N*S < H), where
// the Q/K/V gradient rows are the workspace's largest region.
const uint32_t kShapes[][5] = {{2, 16, 64, 2, 256}, {1, 32, 96, 1, 32}};

// Crosses 2 shapes, 2 layer norm positions, 8 flag sets and 2 modes into 64 cases. The flag sets
// cover each on/off combination of the three flags once.
std::vector<PassCase> pass_cases()
{
    struct Flags {
        const char* name;
        bool attn, invertible, gelu;
    };
    const Flags flag_sets[] = {{"plain", false, false, false},
                               {"attn_dropout_checkpoint", true, false, false},
                               {"normalize_invertible", false, true, false},
                               {"gelu_checkpoint", false, false, true},
                               {"attn_dropout_checkpoint+normalize_invertible", true, true, false},
                               {"attn_dropout_checkpoint+gelu_checkpoint", true, false, true},
                               {"normalize_invertible+gelu_checkpoint", false, true, true},
                               {"all", true, true, true}};
    std::vector<PassCase> cases;
    for (const auto& s : kShapes) {
        for (bool pre : {true, false}) {
            for (const auto& f : flag_sets) {
                for (bool training : {true, false}) {
                    cases.push_back({f.name, s[0], s[1], s[2], s[3], s[4], pre, f.attn,
                                     f.invertible, f.gelu, training});
                }
            }
        }
    }
    return cases;
}

// The text goes into SCOPED_TRACE. As all cases of a type run inside one test, it is what tells
// which of them a failure belongs to.
std::string describe(const PassCase& c)
{
    return std::string(c.name) + (c.pre ? " pre" : " post") + (c.training ? " training" : " eval") +
           " B=" + std::to_string(c.batch) + " S=" + std::to_string(c.seq) +
           " H=" + std::to_string(c.hidden) + " N=" + std::to_string(c.heads) +
           " I=" + std::to_string(c.intermediate);
}

// The offset advance of one launch, read from the context around it.
template <typename Launch>
uint64_t offset_advance(Launch&& launch)
{
    // An increment of 0 returns the current offset without moving it. The launch itself does run
    // and leaves the offset advanced, so callers have to read a fresh starting value before they
    // measure a pass.
    const uint64_t before = Context::Instance().IncrementOffset(0).second;
    launch();
    return Context::Instance().IncrementOffset(0).second - before;
}

// Runs one Forward and one Backward of a fresh layer and checks streams, offset and guards. The
// order matters: the dropout advances are measured first, then Forward fills the activations that
// Backward reads, and the guards are read last so that they cover both passes.
template <typename T>
void run_case(const PassCase& c)
{
    SCOPED_TRACE(describe(c));
    const size_t B = c.batch, S = c.seq, H = c.hidden, N = c.heads, I = c.intermediate;
    // For the first shape, tokens = 32, W = 32 * 64 = 2048 and probs = 2 * 2 * 16 * 16 = 1024.
    const size_t tokens = B * S, W = tokens * H, probs = B * N * S * S;
    const float ratio = 0.1f;

    const auto buffer = [](size_t count) { return guarded<T>(count); };
    // Inputs and parameters, in the pass's argument order.
    const size_t input_sizes[] = {W, tokens, 3 * H * H, 3 * H, H * H, H, H,
                                  H, I * H,  I,         H * I, H,     H, H};
    const bool is_gamma[] = {false, false, false, false, false, false, true,
                             false, false, false, false, false, true,  false};
    std::vector<std::unique_ptr<GuardedBuffer<T>>> in;
    for (size_t i = 0; i < 14; ++i) {
        in.push_back(buffer(input_sizes[i]));
        // Gammas lie in [0.5, 1.5] rather than around 0, so none of them is zero or negative.
        const float offset = is_gamma[i] ? 1.0f : 0.0f;
        if (i == 1) {
            in[i]->upload(std::vector<T>(tokens, static_cast<T>(0.0f)));  // no key masked
        } else {
            in[i]->upload(pattern<T>(input_sizes[i], static_cast<unsigned>(i), offset));
        }
    }
    // Saved activations, as Forward writes and Backward reads them.
    enum {
        // These values index `act`, so their order has to stay that of activation_sizes: qkv_tf is
        // 2 and gets 3 * W, gelu_inp is 8 and gets tokens * I.
        out,
        inp_norm,
        qkv_tf,
        soft_out,
        ctx_bufB,
        attn_o_inp,
        add_res,
        ff1_inp,
        gelu_inp,
        ff2_inp
    };
    const size_t activation_sizes[] = {W, W, 3 * W, probs, probs, W, W, W, tokens * I, tokens * I};
    std::vector<std::unique_ptr<GuardedBuffer<T>>> act;
    for (size_t size : activation_sizes) act.push_back(buffer(size));
    // Masks take one byte per element whatever T is.
    const auto prob_mask = guarded<uint8_t>(probs), attn_out_mask = guarded<uint8_t>(W),
               layer_out_mask = guarded<uint8_t>(W);
    std::vector<std::unique_ptr<GuardedBuffer<T>>> stats;
    for (int i = 0; i < 4; ++i) stats.push_back(buffer(tokens));
    const auto grad_output = buffer(W);
    grad_output->upload(pattern<T>(W, 99));
    std::vector<std::unique_ptr<GuardedBuffer<T>>> grads;
    // The sizes are those of the inputs with the attention mask (entry 1) left out, as it gets no
    // gradient. So g(0) belongs to p(0), and from there g(i) belongs to p(i + 1).
    for (size_t size : {W, 3 * H * H, 3 * H, H * H, H, H, H, I * H, I, H * I, H, H, H}) {
        grads.push_back(buffer(size));
    }
    // Each pass gets a workspace of what its entry allocates.
    const TrainingPassSizes sizes{c.batch,
                                  c.seq,
                                  c.hidden,
                                  c.heads,
                                  c.intermediate,
                                  c.attn_dropout_checkpoint,
                                  c.normalize_invertible,
                                  c.gelu_checkpoint};
    // The lengths count elements of T, not bytes. With all flags set, the second shape gets 5 *
    // 3072 + 1024 = 16384 elements for Forward. Allocating exactly that puts the guard right
    // behind the last region, where a longer buffer would hide an overrun.
    const uint64_t forward_elements = forward_workspace(sizes).elements;
    const uint64_t backward_elements = backward_workspace(sizes).elements;
    const auto forward_ws = buffer(forward_elements);
    const auto backward_ws = buffer(backward_elements);

    // The layer is built while a pool stream is current and then runs with
    // the original stream current again; its handle starts bound elsewhere.
    Context& context = Context::Instance();
    // Kept so that the current stream can be put back as soon as the layer is built. That happens
    // before the assertion below, which returns from this function on failure and would otherwise
    // leave the pool stream current for the next case.
    const auto original = c10::hip::getCurrentHIPStreamMasqueradingAsCUDA();
    const hipStream_t layer_stream = context.GetNewStream();
    c10::hip::setCurrentHIPStreamMasqueradingAsCUDA(
        c10::hip::HIPStreamMasqueradingAsCUDA(original.device_index(), layer_stream));
    BertTransformerLayer<T> layer(0, c.batch, c.hidden, c.heads, c.intermediate, 128, ratio, ratio,
                                  1e-5f, c.pre, std::vector<std::array<int, 3>>(5, {99, 99, 99}),
                                  c.attn_dropout_checkpoint, c.normalize_invertible,
                                  c.gelu_checkpoint, false);
    c10::hip::setCurrentHIPStreamMasqueradingAsCUDA(original);
    // If both streams were the same, the stream checks could not tell a launch on the layer's
    // stream from one on the current stream.
    ASSERT_NE(layer_stream, original.stream());
    rocblas_set_stream(context.GetCublasHandle(), original.stream());

    // The constructor is not given the case's sequence length, so it has to be set before the
    // passes; the buffers above are sized for exactly this length.
    layer.SetSeqLength(c.seq);
    layer.SetTrainingMode(c.training);
    layer.SetIntermediateBuffers(prob_mask->get(), attn_out_mask->get(), layer_out_mask->get(),
                                 stats[0]->get(), stats[1]->get(), stats[2]->get(),
                                 stats[3]->get());

    // What the three dropout launches of a forward pass advance the offset by.
    const float used_ratio = c.training ? ratio : 0.0f;
    // The advances are measured rather than computed, with the ratio the mode uses, so evaluation
    // needs no separate expectation. These launches borrow activation buffers, so they have to
    // come before Forward fills them; between the passes they could spoil what Backward reads.
    const uint64_t prob_dropout_advance = offset_advance([&] {
        launch_dropout<T>(act[ctx_bufB]->get(), act[soft_out]->get(), prob_mask->get(),
                          static_cast<int>(probs), static_cast<int>(S), used_ratio,
                          original.stream(), false);
    });
    // Stands for both dropouts over tokens * H elements, the attention output's and the layer
    // output's, which is why the forward expectation counts it twice.
    const uint64_t hidden_dropout_advance = offset_advance([&] {
        launch_dropout<T>(act[add_res]->get(), act[ff1_inp]->get(), in[0]->get(), in[5]->get(),
                          attn_out_mask->get(), static_cast<int>(tokens), static_cast<int>(H),
                          used_ratio, original.stream());
    });

    const auto p = [&](size_t i) { return in[i]->get(); };
    const auto a = [&](int i) { return act[i]->get(); };
    const auto g = [&](size_t i) { return grads[i]->get(); };
    // Kernel launches are checked one by one from the log. For the GEMMs, the check is the stream
    // the shared handle is bound to when the pass returns.
    const auto expect_on_layer_stream = [&](const char* pass) {
        for (const auto& launch : hostgpu::testing::launch_log()) {
            EXPECT_EQ(launch.stream, layer_stream) << pass << ": " << launch.kernel;
        }
        hipStream_t bound = nullptr;
        rocblas_get_stream(context.GetCublasHandle(), &bound);
        EXPECT_EQ(bound, layer_stream) << pass;
    };

    // The workspace belongs to the Context singleton, not to the layer, so it has to be set before
    // each pass.
    context.SetWorkSpace(forward_ws->get());
    uint64_t before = context.IncrementOffset(0).second;
    hostgpu::testing::start_launch_log();
    // Q, K and V are three consecutive blocks of W elements in one buffer, at 0, 2048 and 4096 for
    // the first shape.
    layer.Forward(c.batch, p(0), p(1), p(2), p(3), p(4), p(5), p(6), p(7), p(8), p(9), p(10), p(11),
                  p(12), p(13), a(out), a(inp_norm), a(qkv_tf), a(qkv_tf) + W, a(qkv_tf) + 2 * W,
                  a(soft_out), a(ctx_bufB), a(attn_o_inp), a(add_res), a(ff1_inp), a(gelu_inp),
                  a(ff2_inp));
    hostgpu::testing::stop_launch_log();
    expect_on_layer_stream("forward");
    EXPECT_EQ(context.IncrementOffset(0).second - before,
              prob_dropout_advance + 2 * hidden_dropout_advance);

    // Forward leaves the handle on the layer's stream. Without moving it away again, the check
    // after Backward would pass even if Backward never bound it.
    rocblas_set_stream(context.GetCublasHandle(), original.stream());
    // A separate workspace means nothing Forward left in its own can reach Backward; saved values
    // arrive only through the activation buffers and masks.
    context.SetWorkSpace(backward_ws->get());
    before = context.IncrementOffset(0).second;
    hostgpu::testing::start_launch_log();
    layer.Backward(c.batch, grad_output->get(), p(0), a(out), a(inp_norm), a(qkv_tf), a(qkv_tf) + W,
                   a(qkv_tf) + 2 * W, a(soft_out), a(ctx_bufB), a(attn_o_inp), a(add_res),
                   a(ff1_inp), a(gelu_inp), a(ff2_inp), p(1), p(2), p(4), p(6), p(7), p(8), p(9),
                   p(10), p(12), p(13), g(0), g(1), g(2), g(3), g(4), g(5), g(6), g(7), g(8), g(9),
                   g(10), g(11), g(12));
    hostgpu::testing::stop_launch_log();
    expect_on_layer_stream("backward");
    // Only the recomputation of checkpointed, dropped probabilities draws.
    const bool recomputes = c.attn_dropout_checkpoint && c.training;
    EXPECT_EQ(context.IncrementOffset(0).second - before, recomputes ? prob_dropout_advance : 0u);

    // Inputs are checked along with the outputs, because a stray write can land beside a buffer
    // that a pass is only meant to read.
    EXPECT_EQ(forward_ws->damaged_guard_bytes(), 0u) << "forward workspace of " << forward_elements;
    EXPECT_EQ(backward_ws->damaged_guard_bytes(), 0u)
        << "backward workspace of " << backward_elements;
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(in[i]->damaged_guard_bytes(), 0u) << "input " << i;
    for (size_t i = 0; i < act.size(); ++i)
        EXPECT_EQ(act[i]->damaged_guard_bytes(), 0u) << "activation " << i;
    for (const auto* mask : {prob_mask.get(), attn_out_mask.get(), layer_out_mask.get()}) {
        EXPECT_EQ(mask->damaged_guard_bytes(), 0u) << "mask";
    }
    for (size_t i = 0; i < stats.size(); ++i)
        EXPECT_EQ(stats[i]->damaged_guard_bytes(), 0u) << "statistics " << i;
    EXPECT_EQ(grad_output->damaged_guard_bytes(), 0u) << "grad_output";
    for (size_t i = 0; i < grads.size(); ++i)
        EXPECT_EQ(grads[i]->damaged_guard_bytes(), 0u) << "gradient " << i;
}

// Typed tests take no value parameters, so the cases run in a loop. A failed expectation does not
// stop it, and a failed assertion ends only its own case.
TYPED_TEST(LayerPassBounds, PassesStayInTheirBuffersAndOnTheLayerStream)
{
    for (const PassCase& c : pass_cases()) run_case<TypeParam>(c);
}

}  // namespace
