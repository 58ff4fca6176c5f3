// Python entries of the training transformer layer (fusedlayer, stochlayer):
// check the tensors, allocate, and call the layer.
#include <torch/extension.h>

#include <hip/hip_fp16.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attn_softmax_limits.h"
#include "context_hip.h"
#include "gpu_platform.h"
#include "internal_assert.h"
#include "module_entries.h"
#include "tensor_elements.h"
#include "tq_transformer_checks.h"
#include "tq_transformer_hip.h"
#include "tq_transformer_registry.h"
#include "tq_transformer_workspace.h"

// PyTorch's internal-assert failure, with the condition's text written out:
// on the CPU platform the device test is not the text that names it.
#define TQ_ASSERT(ok, cond_text, message)                                                          \
    do {                                                                                           \
        if (!(ok)) torvex::internal_assert_fail(__func__, __FILE__, __LINE__, cond_text, message); \
    } while (0)
// Has to be a macro: #x puts the argument's own name into the message, as in "input must be a CUDA
// tensor", and __func__ and __LINE__ resolve to the entry that made the check.
#define CHECK_CUDA(x) \
    TQ_ASSERT(torvex::is_gpu_tensor(x), #x ".type().is_cuda()", #x " must be a CUDA tensor")
#define CHECK_CONTIGUOUS(x) \
    TQ_ASSERT((x).is_contiguous(), #x ".is_contiguous()", #x " must be contiguous")
#define CHECK_INPUT(x)       \
    do {                     \
        CHECK_CUDA(x);       \
        CHECK_CONTIGUOUS(x); \
    } while (0)

namespace {

using torvex::data_of;
using torvex::scalar_type_of;

// Takes only the element type from the tensor. The layer norm statistics and the workspace are
// allocated with these options too, so their lengths count elements of the layer's type, not
// bytes.
at::TensorOptions activation_options(const at::Tensor& like)
{
    return torvex::current_gpu_options()
        .dtype(like.scalar_type())
        .layout(at::kStrided)
        .requires_grad(true);
}

// One byte per element. PyTorch lets only floating point and complex tensors require gradients, so
// the flag has to be off here.
at::TensorOptions mask_options()
{
    return torvex::current_gpu_options().dtype(at::kChar).layout(at::kStrided).requires_grad(false);
}

// The workspace of the pass whose layout `layout_of` gives at the call's
// sizes: as long as that layout's largest end, which the checks have kept
// within 32-bit sizes.
template <typename T, typename Layout>
at::Tensor pass_workspace(const BertTransformerLayer<T>& layer, uint32_t bsz, uint32_t seq,
                          const at::TensorOptions& options,
                          Layout (*layout_of)(const TrainingPassSizes&))
{
    // Uses the call's seq, not the layer's current length, because begin_pass has not yet adapted
    // the layer at this point.
    const uint64_t elements = layout_of(layer.WorkspaceSizes(bsz, seq)).elements;
    return torvex::empty_gpu({static_cast<int64_t>(elements)}, options);
}

// Adapts the layer to the call's sequence length and registers the pass's
// workspace. The entries get here only once every check and allocation of
// the call has passed, so that a call refused or failing before its pass
// leaves the layer and the Context as they were.
template <typename T>
void begin_pass(BertTransformerLayer<T>& layer, uint32_t seq, const at::Tensor& workspace)
{
    // Must come before the pass: Forward lays out its workspace from the layer's own length and
    // fetches the pointer from the Context, taking neither as an argument.
    if (seq != layer.GetSeqLength()) layer.SetSeqLength(seq);
    Context::Instance().SetWorkSpace(workspace.data_ptr());
}

}  // namespace

// Checks everything, allocates everything, and only then touches the layer. The tensors returned
// are the output followed by what the backward entry needs, in the order of that entry's
// parameters from output to layer_norm_mean.
template <typename T>
std::vector<at::Tensor> tq_transformer_forward(
    uint32_t layer_id, const at::Tensor& input, const at::Tensor& input_mask,
    const at::Tensor& attn_qkvw, const at::Tensor& attn_qkvb, const at::Tensor& attn_ow,
    const at::Tensor& attn_ob, const at::Tensor& attn_nw, const at::Tensor& attn_nb,
    const at::Tensor& inter_w, const at::Tensor& inter_b, const at::Tensor& output_w,
    const at::Tensor& output_b, const at::Tensor& norm_w, const at::Tensor& norm_b,
    bool training_mode, bool prelayernorm, bool attn_dropout_checkpoint, bool normalize_invertible,
    bool gelu_checkpoint)
{
    CHECK_INPUT(input);
    CHECK_INPUT(input_mask);
    CHECK_INPUT(attn_qkvw);
    CHECK_INPUT(attn_qkvb);
    CHECK_INPUT(attn_ow);
    CHECK_INPUT(attn_ob);
    CHECK_INPUT(attn_nw);
    CHECK_INPUT(attn_nb);
    CHECK_INPUT(inter_w);
    CHECK_INPUT(inter_b);
    CHECK_INPUT(output_w);
    CHECK_INPUT(output_b);
    CHECK_INPUT(norm_w);
    CHECK_INPUT(norm_b);

    // The shared pointer keeps the layer alive for the whole call.
    std::shared_ptr<BertTransformerLayer<T>> layer = find_transformer_layer<T>(layer_id);
    // Goes before the other checks because they are stated in terms of its batch and length, and
    // expect_runnable must bound those two before they are multiplied or narrowed.
    const std::vector<int64_t> tokens = tq_checks::token_shape(*layer, input, "input");
    tq_checks::expect_runnable(*layer, tokens[0], tokens[1]);
    // Only the element count is fixed, one value per token, so a mask with extra dimensions of
    // size 1 passes. It has the layer's floating type, unlike the byte dropout masks.
    tq_checks::expect_elements(input_mask, "input_mask", scalar_type_of<T>(),
                               tokens[0] * tokens[1]);
    tq_checks::expect_parameters(*layer, attn_qkvw, attn_qkvb, attn_ow, attn_ob, attn_nw, attn_nb,
                                 inter_w, inter_b, output_w, output_b, norm_w, norm_b);
    tq_checks::expect_layer_flags(*layer, prelayernorm, attn_dropout_checkpoint,
                                  normalize_invertible, gelu_checkpoint);
    require_attn_softmax_length(tokens[1]);

    // Neither cast loses bits, as expect_runnable has limited both numbers.
    const uint32_t bsz = static_cast<uint32_t>(input.size(0));
    const uint32_t seq = static_cast<uint32_t>(input.size(1));
    auto output = torvex::empty_gpu_like(input);
    const at::TensorOptions options = activation_options(input);
    at::Tensor workspace = pass_workspace(*layer, bsz, seq, options, forward_workspace);

    // bsz * seq is multiplied in 32 bits and widened afterwards. The checked limit of 2147483647
    // on batch * heads * seq * seq keeps this smaller product, and the one with the heads below,
    // within range.
    const int64_t bsz_seq = bsz * seq;
    const int64_t bsz_seq_heads = bsz * seq * layer->GetNumHeads();
    const int64_t hidden = layer->GetHiddenSize();

    // In post-norm mode with the invertible flag, the last layer norm reads and writes this one
    // tensor, so the sum it normalizes is not kept.
    auto inp_norm =
        (normalize_invertible && !prelayernorm) ? output : torvex::empty_gpu_like(input);
    // Sharing loses nothing that Forward stores: under this flag it writes the residual sum to the
    // workspace. The name still stands for a tensor of the right shape, which the backward entry
    // checks.
    auto add_res = normalize_invertible ? inp_norm : torvex::empty_gpu_like(input);
    auto attn_o_inp = torvex::empty_gpu_like(input);
    // One allocation for query, key and value, because the transform in Forward writes all three
    // from a single start pointer. output_w.size(0) is the hidden size.
    auto qkv_tf = torvex::empty_gpu({bsz_seq, 3 * output_w.size(0)}, options);
    // One row per score row: batch 2, length 128 and 12 heads give 3072 rows of 128 bytes.
    auto attn_prob_dropout_mask = torvex::empty_gpu({bsz_seq_heads, seq}, mask_options());
    auto attn_output_dropout_mask = torvex::empty_gpu({bsz_seq, hidden}, mask_options());
    auto layer_output_dropout_mask = torvex::empty_gpu({bsz_seq, hidden}, mask_options());
    // The layer norms keep one variance and one mean for each token row, not for each value.
    auto attn_layer_norm_var = torvex::empty_gpu({bsz_seq}, options);
    auto attn_layer_norm_mean = torvex::empty_gpu({bsz_seq}, options);
    auto layer_norm_var = torvex::empty_gpu({bsz_seq}, options);
    auto layer_norm_mean = torvex::empty_gpu({bsz_seq}, options);
    auto ff2_inp = torvex::empty_gpu({bsz_seq, output_w.size(1)}, options);
    // Matches Forward under the same flag, which stores the GELU input in ff2_inp and leaves
    // gelu_inp unwritten.
    auto gelu_inp =
        gelu_checkpoint ? ff2_inp : torvex::empty_gpu({bsz_seq, output_w.size(1)}, options);
    auto ff1_inp = torvex::empty_gpu_like(input);
    auto soft_out = torvex::empty_gpu({bsz_seq_heads, seq}, options);
    // Under the checkpoint flag the dropped probabilities go to the workspace, so this second name
    // for soft_out keeps the probabilities from before dropout.
    auto ctx_bufB =
        attn_dropout_checkpoint ? soft_out : torvex::empty_gpu({bsz_seq_heads, seq}, options);

    T* q_tf_ptr = data_of<T>(qkv_tf);
    // The three parts follow each other in blocks of bsz_seq * hidden elements. For 256 token rows
    // of 768 values, the key starts at element 196608 and the value at 393216.
    T* k_tf_ptr = q_tf_ptr + bsz_seq * output_w.size(0);
    T* v_tf_ptr = k_tf_ptr + bsz_seq * output_w.size(0);

    begin_pass(*layer, seq, workspace);
    layer->SetTrainingMode(training_mode);
    // Forward has no parameters for the masks and statistics; it reaches them through these raw
    // pointers. The tensors behind them must therefore outlive the pass, which the local handles
    // and the returned list see to.
    layer->SetIntermediateBuffers(
        data_of<uint8_t>(attn_prob_dropout_mask), data_of<uint8_t>(attn_output_dropout_mask),
        data_of<uint8_t>(layer_output_dropout_mask), data_of<T>(attn_layer_norm_var),
        data_of<T>(attn_layer_norm_mean), data_of<T>(layer_norm_var), data_of<T>(layer_norm_mean));
    // The workspace is not among Forward's arguments, since it was registered with the Context by
    // begin_pass.
    run_with_workspace(workspace, layer->GetStream(), [&] {
        layer->Forward(bsz, data_of<T>(input), data_of<T>(input_mask), data_of<T>(attn_qkvw),
                       data_of<T>(attn_qkvb), data_of<T>(attn_ow), data_of<T>(attn_ob),
                       data_of<T>(attn_nw), data_of<T>(attn_nb), data_of<T>(inter_w),
                       data_of<T>(inter_b), data_of<T>(output_w), data_of<T>(output_b),
                       data_of<T>(norm_w), data_of<T>(norm_b), data_of<T>(output),
                       data_of<T>(inp_norm), q_tf_ptr, k_tf_ptr, v_tf_ptr, data_of<T>(soft_out),
                       data_of<T>(ctx_bufB), data_of<T>(attn_o_inp), data_of<T>(add_res),
                       data_of<T>(ff1_inp), data_of<T>(gelu_inp), data_of<T>(ff2_inp));
    });

    // The order is a contract with the backward entry and the Python caller. With the sharing
    // flags on, some entries are the same tensor under two names.
    return {output,
            inp_norm,
            qkv_tf,
            soft_out,
            ctx_bufB,
            attn_o_inp,
            add_res,
            ff1_inp,
            gelu_inp,
            ff2_inp,
            attn_prob_dropout_mask,
            attn_output_dropout_mask,
            layer_output_dropout_mask,
            attn_layer_norm_var,
            attn_layer_norm_mean,
            layer_norm_var,
            layer_norm_mean};
}

// Takes the tensors saved by the forward entry, the input and the parameters, and returns one
// gradient for the input and one for each parameter. There are no flag arguments: how saved
// tensors are to be read depends on the flags the layer itself holds.
template <typename T>
std::vector<at::Tensor> tq_transformer_backward(
    uint32_t layer_id, const at::Tensor& grad_output, const at::Tensor& output,
    const at::Tensor& inp_norm, const at::Tensor& qkv_tf, const at::Tensor& soft_out,
    const at::Tensor& ctx_bufB, const at::Tensor& attn_o_inp, const at::Tensor& add_res,
    const at::Tensor& ff1_inp, const at::Tensor& gelu_inp, const at::Tensor& ff2_inp,
    const at::Tensor& attn_prob_dropout_mask, const at::Tensor& attn_output_dropout_mask,
    const at::Tensor& layer_output_dropout_mask, const at::Tensor& attn_layer_norm_var,
    const at::Tensor& attn_layer_norm_mean, const at::Tensor& layer_norm_var,
    const at::Tensor& layer_norm_mean, const at::Tensor& input, const at::Tensor& input_mask,
    const at::Tensor& attn_qkvw, const at::Tensor& attn_qkvb, const at::Tensor& attn_ow,
    const at::Tensor& attn_ob, const at::Tensor& attn_nw, const at::Tensor& attn_nb,
    const at::Tensor& inter_w, const at::Tensor& inter_b, const at::Tensor& output_w,
    const at::Tensor& output_b, const at::Tensor& norm_w, const at::Tensor& norm_b)
{
    // The incoming gradient may be a strided view, so it is packed first; contiguous() returns the
    // tensor itself if it is packed already. The other tensors get no such copy and are refused
    // when not contiguous.
    auto g_output = grad_output.contiguous();
    CHECK_INPUT(g_output);
    CHECK_INPUT(output);
    CHECK_INPUT(inp_norm);
    CHECK_INPUT(qkv_tf);
    CHECK_INPUT(add_res);
    CHECK_INPUT(soft_out);
    CHECK_INPUT(ctx_bufB);
    CHECK_INPUT(attn_o_inp);
    CHECK_INPUT(ff1_inp);
    CHECK_INPUT(gelu_inp);
    CHECK_INPUT(ff2_inp);
    CHECK_INPUT(input);
    CHECK_INPUT(input_mask);
    CHECK_INPUT(attn_qkvw);
    CHECK_INPUT(attn_qkvb);
    CHECK_INPUT(attn_ow);
    CHECK_INPUT(attn_ob);
    CHECK_INPUT(attn_nw);
    CHECK_INPUT(attn_nb);
    CHECK_INPUT(inter_w);
    CHECK_INPUT(inter_b);
    CHECK_INPUT(output_w);
    CHECK_INPUT(output_b);
    CHECK_INPUT(norm_w);
    CHECK_INPUT(norm_b);
    // The pass reads the masks and statistics as flat buffers too.
    CHECK_INPUT(attn_prob_dropout_mask);
    CHECK_INPUT(attn_output_dropout_mask);
    CHECK_INPUT(layer_output_dropout_mask);
    CHECK_INPUT(attn_layer_norm_var);
    CHECK_INPUT(attn_layer_norm_mean);
    CHECK_INPUT(layer_norm_var);
    CHECK_INPUT(layer_norm_mean);

    std::shared_ptr<BertTransformerLayer<T>> layer = find_transformer_layer<T>(layer_id);
    // Batch and length come from the gradient, and each saved tensor below is measured against
    // them, so tensors saved at another batch or length are refused.
    const std::vector<int64_t> tokens = tq_checks::token_shape(*layer, g_output, "grad_output");
    tq_checks::expect_runnable(*layer, tokens[0], tokens[1]);
    tq_checks::expect_parameters(*layer, attn_qkvw, attn_qkvb, attn_ow, attn_ob, attn_nw, attn_nb,
                                 inter_w, inter_b, output_w, output_b, norm_w, norm_b);
    {
        const at::ScalarType type = scalar_type_of<T>();
        const int64_t b = tokens[0], s = tokens[1];
        const int64_t h = layer->GetHiddenSize(), i = layer->GetIntermediateSize();
        const int64_t n = layer->GetNumHeads();
        // The blocks below repeat the shapes the forward entry allocates. With b = 2, s = 128, n =
        // 12 and h = 768, qkv_tf is [256, 2304] and soft_out is [3072, 128].
        const std::vector<int64_t> token_rows{b, s, h};
        // Pointers avoid copying tensor handles into the list. The first element spells out
        // std::pair so that the type of the whole list can be deduced from it.
        for (const auto& [t, name] : {std::pair{&output, "output"},
                                      {&inp_norm, "inp_norm"},
                                      {&attn_o_inp, "attn_o_inp"},
                                      {&add_res, "add_res"},
                                      {&ff1_inp, "ff1_inp"},
                                      {&input, "input"}}) {
            tq_checks::expect_shape(*t, name, type, token_rows);
        }
        tq_checks::expect_shape(qkv_tf, "qkv_tf", type, {b * s, 3 * h});
        tq_checks::expect_shape(soft_out, "soft_out", type, {b * s * n, s});
        tq_checks::expect_shape(ctx_bufB, "ctx_bufB", type, {b * s * n, s});
        tq_checks::expect_shape(gelu_inp, "gelu_inp", type, {b * s, i});
        tq_checks::expect_shape(ff2_inp, "ff2_inp", type, {b * s, i});
        // Masks are compared by count: b * n * s * s is 2 * 12 * 128 * 128 = 393216 bytes for the
        // sizes above, however they are split into dimensions.
        tq_checks::expect_mask(attn_prob_dropout_mask, "attn_prob_dropout_mask", b * n * s * s);
        tq_checks::expect_mask(attn_output_dropout_mask, "attn_output_dropout_mask", b * s * h);
        tq_checks::expect_mask(layer_output_dropout_mask, "layer_output_dropout_mask", b * s * h);
        for (const auto& [t, name] : {std::pair{&attn_layer_norm_var, "attn_layer_norm_var"},
                                      {&attn_layer_norm_mean, "attn_layer_norm_mean"},
                                      {&layer_norm_var, "layer_norm_var"},
                                      {&layer_norm_mean, "layer_norm_mean"}}) {
            // One statistic per token row; as they are read as flat buffers, the count is enough.
            tq_checks::expect_elements(*t, name, type, b * s);
        }
    }
    require_softmax_backward_length(tokens[1]);

    const uint32_t bsz = static_cast<uint32_t>(g_output.size(0));
    const uint32_t seq = static_cast<uint32_t>(g_output.size(1));
    const at::TensorOptions options = activation_options(g_output);
    // The backward layout has its own regions and length, so the forward workspace is not reused.
    at::Tensor workspace = pass_workspace(*layer, bsz, seq, options, backward_workspace);

    // Gradients are left uninitialized here and have the exact shape of the tensor they belong to.
    auto grad_input = torvex::empty_gpu_like(input);
    auto grad_attn_qkvw = torvex::empty_gpu_like(attn_qkvw);
    auto grad_attn_qkvb = torvex::empty_gpu_like(attn_qkvb);
    auto grad_attn_ow = torvex::empty_gpu_like(attn_ow);
    auto grad_attn_ob = torvex::empty_gpu_like(attn_ob);
    auto grad_attn_nw = torvex::empty_gpu_like(attn_nw);
    auto grad_attn_nb = torvex::empty_gpu_like(attn_nb);
    auto grad_inter_w = torvex::empty_gpu_like(inter_w);
    auto grad_inter_b = torvex::empty_gpu_like(inter_b);
    auto grad_output_w = torvex::empty_gpu_like(output_w);
    auto grad_output_b = torvex::empty_gpu_like(output_b);
    auto grad_norm_w = torvex::empty_gpu_like(norm_w);
    auto grad_norm_b = torvex::empty_gpu_like(norm_b);

    const int64_t bsz_seq = bsz * seq;
    const T* q_tf_ptr = data_of<T>(qkv_tf);
    // Must be the same split as in the forward entry, or the key and value would be read from the
    // wrong rows.
    const T* k_tf_ptr = q_tf_ptr + bsz_seq * output_w.size(0);
    const T* v_tf_ptr = k_tf_ptr + bsz_seq * output_w.size(0);

    // The layer may have run at another length since the matching forward call, so its length is
    // set again from this call's tensors.
    begin_pass(*layer, seq, workspace);
    // Points the layer back at the masks and statistics of the matching forward call; another
    // forward call in between would have left its own pointers there.
    layer->SetIntermediateBuffers(
        data_of<uint8_t>(attn_prob_dropout_mask), data_of<uint8_t>(attn_output_dropout_mask),
        data_of<uint8_t>(layer_output_dropout_mask), data_of<T>(attn_layer_norm_var),
        data_of<T>(attn_layer_norm_mean), data_of<T>(layer_norm_var), data_of<T>(layer_norm_mean));
    run_with_workspace(workspace, layer->GetStream(), [&] {
        // attn_qkvb, attn_ob and output_b are not passed although their gradients are, because the
        // gradient of an added bias does not depend on its value. inter_b is passed: the saved
        // GELU input was stored before that bias was added.
        layer->Backward(
            bsz, data_of<T>(g_output), data_of<T>(input), data_of<T>(output), data_of<T>(inp_norm),
            q_tf_ptr, k_tf_ptr, v_tf_ptr, data_of<T>(soft_out), data_of<T>(ctx_bufB),
            data_of<T>(attn_o_inp), data_of<T>(add_res), data_of<T>(ff1_inp), data_of<T>(gelu_inp),
            data_of<T>(ff2_inp), data_of<T>(input_mask), data_of<T>(attn_qkvw), data_of<T>(attn_ow),
            data_of<T>(attn_nw), data_of<T>(attn_nb), data_of<T>(inter_w), data_of<T>(inter_b),
            data_of<T>(output_w), data_of<T>(norm_w), data_of<T>(norm_b), data_of<T>(grad_input),
            data_of<T>(grad_attn_qkvw), data_of<T>(grad_attn_qkvb), data_of<T>(grad_attn_ow),
            data_of<T>(grad_attn_ob), data_of<T>(grad_attn_nw), data_of<T>(grad_attn_nb),
            data_of<T>(grad_inter_w), data_of<T>(grad_inter_b), data_of<T>(grad_output_w),
            data_of<T>(grad_output_b), data_of<T>(grad_norm_w), data_of<T>(grad_norm_b));
    });

    // The input's gradient comes first, then the parameters in the order of the entry's arguments.
    // input_mask gets none.
    return {grad_input,    grad_attn_qkvw, grad_attn_qkvb, grad_attn_ow, grad_attn_ob,
            grad_attn_nw,  grad_attn_nb,   grad_inter_w,   grad_inter_b, grad_output_w,
            grad_output_b, grad_norm_w,    grad_norm_b};
}

// Taking the address of each template here is also what instantiates it. The element type is fixed
// per entry, so a layer must be created and run through entries of the same precision.
PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    torvex::module_entries m(module);
    m.def("forward_fp32", &tq_transformer_forward<float>,
          "Torvex Transformer forward with fp32 (CUDA)");
    m.def("forward_fp16", &tq_transformer_forward<__half>,
          "Torvex Transformer forward with fp16 (CUDA)");
    m.def("backward_fp32", &tq_transformer_backward<float>,
          "Torvex Transformer backward with fp32 (CUDA)");
    m.def("backward_fp16", &tq_transformer_backward<__half>,
          "Torvex Transformer backward with fp16 (CUDA)");
    m.def("create_transformer_layer_fp32", &create_transformer_layer<float>,
          "Create Torvex Transformer Transformer Layer with fp32 (CUDA)");
    m.def("create_transformer_layer_fp16", &create_transformer_layer<__half>,
          "Create Torvex Transformer Transformer Layer with fp16 (CUDA)");
}
