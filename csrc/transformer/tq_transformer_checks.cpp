/*
 * Refuses a layer call that the kernels could not run, with a std::invalid_argument naming the
 * offending tensor or size. The tensor checks share one sequence: element type, plain values,
 * shape or element count, storage range, then alignment. token_shape reads batch and sequence
 * length off a token tensor, and expect_runnable measures those two numbers against the layer's
 * sizes and the launch limits. expect_parameters and expect_layer_flags then compare the rest of
 * the call with what the layer was created with. The layer is taken by const reference throughout
 * and no state is kept between calls.
 */
#include "tq_transformer_checks.h"

#include "attn_softmax_shape.h"
#include "head_launch_shape.h"
#include "launch_limits.h"
#include "layer_norm_limits.h"
#include "tensor_checks.h"
#include "tensor_elements.h"

#include <hip/hip_fp16.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tq_checks {

namespace {

// The separator goes before each element except the first, so a shape prints as "[2, 8, 768]" and
// a tensor without dimensions as "[]".
std::string sizes_text(at::IntArrayRef sizes)
{
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < sizes.size(); ++i) out << (i ? ", " : "") << sizes[i];
    out << "]";
    return out.str();
}

// Does not return, so the code after a refusal can rely on the condition that was tested.
void refuse(const std::string& message) { throw std::invalid_argument(message); }

using tensor_checks::require_aligned;
using tensor_checks::require_in_storage;
using tensor_checks::require_plain_values;
using tensor_checks::require_type;

// The kernels move activations and parameters in vectors of up to 16 bytes
// and masks in 32-bit words; a view that starts inside an element group
// would make those accesses misaligned.
constexpr uintptr_t kVectorBytes = 16;
constexpr uintptr_t kMaskWordBytes = 4;

// Compares the total only. A tensor of 16 elements passes for a count of 16 whether it is flat or
// [2, 1, 1, 8].
void expect_count(const at::Tensor& t, const char* name, int64_t count)
{
    if (t.numel() != count) {
        refuse(std::string(name) + " must have " + std::to_string(count) + " elements, not " +
               std::to_string(t.numel()));
    }
}

// Element type and size limits of the kernels: rows of hidden values go
// through the layer norms' gradient tiles of 32 columns and the attention
// transforms in vectors of 4 floats or 8 halves per head; intermediate rows
// through GELU in vectors of 4.
template <typename T>
constexpr int64_t head_vector_width();
// The primary template has no body, so a layer type without its own specialization here cannot be
// built by accident.
template <>
constexpr int64_t head_vector_width<float>()
{
    return 4;
}
// Both widths come to the 16 bytes of kVectorBytes: 4 floats of 4 bytes or 8 halves of 2.
template <>
constexpr int64_t head_vector_width<__half>()
{
    return 8;
}

}  // namespace

// The shape must match dimension by dimension: [1, 768] is refused where {768} is expected,
// although both hold the same number of elements.
void expect_shape(const at::Tensor& t, const char* name, at::ScalarType type,
                  const std::vector<int64_t>& shape)
{
    require_type(t, name, type);
    require_plain_values(t, name);
    if (t.sizes() != at::IntArrayRef(shape)) {
        refuse(std::string(name) + " must have shape " + sizes_text(shape) + ", not " +
               sizes_text(t.sizes()));
    }
    require_in_storage(t, name);
    require_aligned(t, name, kVectorBytes);
}

// For tensors that are read as flat buffers, where the caller may choose the dimensions as long as
// the total is right.
void expect_elements(const at::Tensor& t, const char* name, at::ScalarType type, int64_t count)
{
    require_type(t, name, type);
    require_plain_values(t, name);
    expect_count(t, name, count);
    require_in_storage(t, name);
    require_aligned(t, name, kVectorBytes);
}

// Takes signed and unsigned bytes alike, since the entries hand masks to the layer as uint8_t
// pointers whatever the tensor's type. Masks need only word alignment, not the 16 bytes asked of
// activations.
void expect_mask(const at::Tensor& t, const char* name, int64_t count)
{
    require_type(t, name, {at::kChar, at::kByte});
    require_plain_values(t, name);
    expect_count(t, name, count);
    require_in_storage(t, name);
    require_aligned(t, name, kMaskWordBytes);
}

// Returns {batch, seq}. Only the last dimension is tied to the layer here; the two returned
// numbers are still unbounded, zero included, until expect_runnable has seen them.
template <typename T>
std::vector<int64_t> token_shape(const BertTransformerLayer<T>& layer, const at::Tensor& t,
                                 const char* name)
{
    require_type(t, name, torvex::scalar_type_of<T>());
    require_plain_values(t, name);
    const int64_t hidden = layer.GetHiddenSize();
    // The dimension count is tested first, so size(2) is not asked of a tensor with fewer than
    // three dimensions.
    if (t.dim() != 3 || t.size(2) != hidden) {
        refuse(std::string(name) + " must have shape [batch, seq, " + std::to_string(hidden) +
               "], not " + sizes_text(t.sizes()));
    }
    require_in_storage(t, name);
    require_aligned(t, name, kVectorBytes);
    return {t.size(0), t.size(1)};
}

// Later tests build on earlier ones: the head size hidden / heads is exact only after the
// divisibility test, and the products over seq assume a length that has already been bounded.
template <typename T>
void expect_runnable(const BertTransformerLayer<T>& layer, int64_t batch, int64_t seq)
{
    const int64_t hidden = layer.GetHiddenSize();
    const int64_t heads = layer.GetNumHeads();
    const int64_t intermediate = layer.GetIntermediateSize();
    // With hidden size 96 and 8 heads, a float layer passes, as 96 is a multiple of 32 and of 8 *
    // 4 = 32. A half layer is refused, as 96 is not a multiple of 8 * 8 = 64.
    if (hidden % 32 != 0 || hidden % (heads * head_vector_width<T>()) != 0) {
        refuse("the layer's hidden size " + std::to_string(hidden) +
               " must be a multiple of 32 and of " + std::to_string(head_vector_width<T>()) +
               " times its " + std::to_string(heads) + " heads");
    }
    // The attention transforms spread a token row's heads over blocks of at
    // most 1024 threads: a float head may span at most 128 groups (the
    // context transform's blocks hold 8 positions of one head), and rows of
    // more than 1024 groups split into blocks of whole heads.
    const HeadLaunchShape shape =
        head_launch_shape<T>(static_cast<int>(hidden), static_cast<int>(heads));
    // The float limit of 128 groups follows from 8 positions * 128 groups = 1024 threads, which
    // makes 128 * 4 = 512 values the widest float head.
    if (!shape.split_fits || !shape.transform_fits) {
        refuse("the layer's " + std::to_string(heads) + " heads of " +
               std::to_string(hidden / heads) +
               " values do not split into blocks of at most 1024 threads");
    }
    // Divisibility alone does not ensure this: 768 is a multiple of 32 and of 3 * 8 = 24, yet a
    // half layer with 3 heads has to be refused.
    if (std::is_same<T, __half>::value && uses_two_row_transforms(static_cast<int>(hidden)) &&
        heads % 2 != 0) {
        refuse("the layer's " + std::to_string(heads) +
               " heads must be even for a half layer of hidden size 128 to 1031");
    }
    // Zero needs its own test because 0 % 4 is 0.
    if (intermediate == 0 || intermediate % 4 != 0) {
        refuse("the layer's intermediate size " + std::to_string(intermediate) +
               " must be a positive multiple of 4");
    }
    if (batch < 1) refuse("the batch must hold at least one sequence");
    // The attention softmax takes one grid row per batch entry.
    if (batch > kMaxLaunchBlocksY) {
        refuse("the batch must hold at most " + std::to_string(kMaxLaunchBlocksY) +
               " sequences, not " + std::to_string(batch));
    }
    // A length of 0 would pass the modulo test, hence the lower bound. The upper bound lets the
    // length be narrowed to uint32_t, here and in the entries, without losing bits.
    if (seq < 4 || seq % 4 != 0 || seq > UINT32_MAX) {
        refuse("the sequence length " + std::to_string(seq) + " must be a positive multiple of 4");
    }
    // Short score rows share a softmax block; rows past the last whole block
    // of a batch entry would not be served.
    const int64_t rows_per_block = attn_softmax_shape(seq).block_rows;
    // With 8 rows to a block, for example, 3 heads at length 4 give 12 score rows: one whole block
    // and 4 rows left over, so the call is refused.
    if ((heads * seq) % rows_per_block != 0) {
        refuse("the sequence length " + std::to_string(seq) + " with " + std::to_string(heads) +
               " heads leaves attention rows unserved: heads times sequence length must be a "
               "multiple of " +
               std::to_string(rows_per_block));
    }
    if (std::is_same<T, float>::value && float_transform_blocks(heads, seq) > kMaxLaunchBlocksY) {
        refuse("the layer's " + std::to_string(heads) + " heads with sequence length " +
               std::to_string(seq) + " need " + std::to_string(float_transform_blocks(heads, seq)) +
               " blocks of the context transform, more than " + std::to_string(kMaxLaunchBlocksY));
    }
    // A call the forward entry accepts must be one the backward can run too.
    if (!training_workspace_fits(
            layer.WorkspaceSizes(static_cast<uint64_t>(batch), static_cast<uint64_t>(seq)))) {
        // The number in the message is the largest uint32_t; pass_workspace relies on this test
        // when it sizes its allocation.
        refuse("batch " + std::to_string(batch) + " and sequence length " + std::to_string(seq) +
               " need a workspace of more than 4294967295 elements");
    }
    // The dropout launches count the attention probabilities in an int.
    const int64_t probabilities = batch * heads * seq * seq;
    // The product is formed in 64 bits so that it can be compared with the int limit. A batch of 8
    // with 16 heads at length 4096 gives 8 * 16 * 4096 * 4096 = 2147483648, one more than an int
    // holds, while length 4092 still fits.
    if (probabilities > std::numeric_limits<int>::max()) {
        refuse("batch " + std::to_string(batch) + " and sequence length " + std::to_string(seq) +
               " give " + std::to_string(probabilities) + " attention probabilities, more than " +
               std::to_string(std::numeric_limits<int>::max()));
    }
    // Both passes run the layer norms over rows of the hidden size.
    require_layer_norm_hidden(hidden);
}

// The entries size their buffers from output_w.size(0) and output_w.size(1), so these exact shapes
// are also what makes those two stand for the hidden and the intermediate size.
template <typename T>
void expect_parameters(const BertTransformerLayer<T>& layer, const at::Tensor& attn_qkvw,
                       const at::Tensor& attn_qkvb, const at::Tensor& attn_ow,
                       const at::Tensor& attn_ob, const at::Tensor& attn_nw,
                       const at::Tensor& attn_nb, const at::Tensor& inter_w,
                       const at::Tensor& inter_b, const at::Tensor& output_w,
                       const at::Tensor& output_b, const at::Tensor& norm_w,
                       const at::Tensor& norm_b)
{
    const at::ScalarType type = torvex::scalar_type_of<T>();
    const int64_t h = layer.GetHiddenSize();
    const int64_t i = layer.GetIntermediateSize();
    // Weights are [outputs, inputs]. For hidden size 768 the joint query, key and value weight is
    // [2304, 768], and its bias has 2304 elements.
    expect_shape(attn_qkvw, "attn_qkvw", type, {3 * h, h});
    expect_shape(attn_qkvb, "attn_qkvb", type, {3 * h});
    expect_shape(attn_ow, "attn_ow", type, {h, h});
    expect_shape(attn_ob, "attn_ob", type, {h});
    expect_shape(attn_nw, "attn_nw", type, {h});
    expect_shape(attn_nb, "attn_nb", type, {h});
    // inter_w widens a row from h to i and output_w below narrows it back, so their dimensions are
    // mirrored: [3072, 768] against [768, 3072] for h = 768 and i = 3072.
    expect_shape(inter_w, "inter_w", type, {i, h});
    expect_shape(inter_b, "inter_b", type, {i});
    expect_shape(output_w, "output_w", type, {h, i});
    expect_shape(output_b, "output_b", type, {h});
    expect_shape(norm_w, "norm_w", type, {h});
    expect_shape(norm_b, "norm_b", type, {h});
}

// The forward entry picks which tensors share storage from the call's flags, while Forward
// redirects its writes by the layer's own. If the two disagreed, Forward could write two different
// activations into one shared tensor.
template <typename T>
void expect_layer_flags(const BertTransformerLayer<T>& layer, bool prelayernorm,
                        bool attn_dropout_checkpoint, bool normalize_invertible,
                        bool gelu_checkpoint)
{
    const struct {
        const char* name;
        bool call, layer;
    } flags[] = {
        {"prelayernorm", prelayernorm, layer.PreLayerNorm()},
        {"attn_dropout_checkpoint", attn_dropout_checkpoint, layer.AttnDropoutCheckpoint()},
        {"normalize_invertible", normalize_invertible, layer.NormalizeInvertible()},
        {"gelu_checkpoint", gelu_checkpoint, layer.GeluCheckpoint()}};
    for (const auto& flag : flags) {
        // Stops at the first flag that differs, in the order of the table.
        if (flag.call != flag.layer) {
            refuse(std::string(flag.name) + " is " + (flag.call ? "true" : "false") +
                   " but the layer was created with " + (flag.layer ? "true" : "false"));
        }
    }
}

// The template bodies are visible only in this source file, so each layer type used elsewhere
// needs an instantiation here. A new template check has to be added to this list as well.
#define TQ_CHECKS_INSTANTIATE(T)                                                                 \
    template std::vector<int64_t> token_shape(const BertTransformerLayer<T>&, const at::Tensor&, \
                                              const char*);                                      \
    template void expect_runnable(const BertTransformerLayer<T>&, int64_t, int64_t);             \
    template void expect_parameters(const BertTransformerLayer<T>&, const at::Tensor&,           \
                                    const at::Tensor&, const at::Tensor&, const at::Tensor&,     \
                                    const at::Tensor&, const at::Tensor&, const at::Tensor&,     \
                                    const at::Tensor&, const at::Tensor&, const at::Tensor&,     \
                                    const at::Tensor&, const at::Tensor&);                       \
    template void expect_layer_flags(const BertTransformerLayer<T>&, bool, bool, bool, bool);
TQ_CHECKS_INSTANTIATE(float)
TQ_CHECKS_INSTANTIATE(__half)

}  // namespace tq_checks
