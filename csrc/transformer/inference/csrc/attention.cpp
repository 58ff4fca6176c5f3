// Attention operators: masked softmax, attention of one layer over the
// key/value cache of the workspace, and attention over caller keys and values.
#include "inference_attention.h"

#include <hip/hip_fp16.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "inference_checks.h"
#include "inference_context.h"
#include "inference_cublas_wrappers_hip.h"
#include "inference_kernels.h"
#include "inference_tensors.h"
#include "launch_limits.h"

using inference_checks::checked_int;
using inference_checks::require_values;
using inference_workspace::kMaxTokens;

namespace {

TransformerType infer_transformer_type(const at::Tensor& attn_mask)
{
    if (attn_mask.dim() >= 3) return TransformerType::GPTType;
    if (attn_mask.dim() == 2) return TransformerType::BERTType;
    return TransformerType::UNKNOWN;
}

// Mask rows per batch row: a GPT mask has one per query, a BERT mask one.
int mask_stride_of(const at::Tensor& attn_mask)
{
    switch (infer_transformer_type(attn_mask)) {
        case TransformerType::GPTType: return checked_int(attn_mask.size(2), "attn_mask.size(2)");
        case TransformerType::BERTType: return 1;
        default: throw std::runtime_error("Unknown transformer type.");
    }
}

template <typename T>
T* optional_rows(const at::Tensor& t)
{
    return t.dim() >= 2 ? data_of<T>(t) : nullptr;
}

// The values of the mask and of the alibi that the softmax reads (see
// check_softmax_operands).
int64_t mask_values(int64_t bsz, int mask_stride, int64_t soft_len)
{
    return bsz * mask_stride * soft_len;
}

int64_t alibi_values(int64_t bsz, int64_t heads, int64_t soft_len, int head_offset, int mp_size)
{
    return ((bsz - 1) * mp_size * heads + head_offset + heads) * soft_len;
}

// The kernel finds batch row b of a mask or alibi tensor `rows` rows of
// keys past batch row b - 1. A tensor laid out by batch row (size(0) = bsz,
// rank 3 or more) that holds another number of rows per batch row (a mask
// per head, an alibi of more heads) would hand batch row 1 rows of batch row
// 0. Tensors whose first dimension is not the batch ([bsz x heads, 1, keys])
// are taken by their count alone; with one batch row there is no step.
void require_rows_per_batch_row(const at::Tensor& t, const char* name, int64_t bsz, int64_t rows,
                                int64_t soft_len)
{
    if (bsz <= 1 || t.dim() < 3 || t.size(0) != bsz) return;
    const int64_t per_batch_row = t.numel() / t.size(0);
    TORCH_CHECK_VALUE(per_batch_row % soft_len == 0 && per_batch_row / soft_len == rows, name,
                      " must hold ", rows, " rows of ", soft_len, " keys per batch row, got sizes ",
                      t.sizes());
}

// The softmax reads mask row b * mask_stride + (row mod mask_stride) and
// alibi row b * mp_size * heads + head_offset + h, rows of soft_len values
// soft_len apart: both must be dense rows of exactly the keys (the callers
// pass contiguous copies), and hold every row read.
template <typename T>
void check_softmax_operands(const at::Tensor& attn_mask, int mask_stride, const at::Tensor& alibi,
                            int64_t bsz, int64_t heads, int64_t num_seq, int64_t soft_len,
                            int head_offset, int mp_size)
{
    checked_int(bsz * heads * num_seq * soft_len, "the number of attention scores");
    if (bsz * heads * num_seq * soft_len == 0) return;
    inference_checks::require_launch_blocks(
        "the softmax",
        inference::attn_softmax_blocks(bsz * heads * num_seq, static_cast<int>(soft_len)));
    TORCH_CHECK_VALUE(mask_stride > 0, "attn_mask: a mask of rank 3 or more needs size(2) > 0");
    TORCH_CHECK_VALUE(attn_mask.size(-1) == soft_len, "attn_mask rows must hold the ", soft_len,
                      " keys, got rows of ", attn_mask.size(-1));
    require_values<T>(attn_mask, "attn_mask", mask_values(bsz, mask_stride, soft_len));
    require_rows_per_batch_row(attn_mask, "attn_mask", bsz, mask_stride, soft_len);
    if (alibi.dim() >= 2) {
        TORCH_CHECK_VALUE(mp_size >= 1 && head_offset >= 0,
                          "alibi: mp_size must be at least 1 and head_offset not negative");
        TORCH_CHECK_VALUE(alibi.size(-1) == soft_len, "alibi rows must hold the ", soft_len,
                          " keys, got rows of ", alibi.size(-1));
        require_values<T>(alibi, "alibi", alibi_values(bsz, heads, soft_len, head_offset, mp_size));
        require_rows_per_batch_row(alibi, "alibi", bsz, int64_t{mp_size} * heads, soft_len);
    }
}

// The split and the context transform cover every group of a token row only
// with a launch shape for these heads (whole 16-byte groups per head, blocks
// of at most 1024 threads). The float context transform also spreads every
// head's `seq` positions, kFloatTransformRows per block, along the grid's y
// dimension, which a launch holds kMaxLaunchBlocksY deep: a larger launch is
// refused and would leave the context unwritten.
template <typename T>
void check_head_layout(int64_t hidden, int64_t heads, int64_t seq)
{
    TORCH_CHECK_VALUE(heads >= 1, "heads must be at least 1");
    const inference::HeadLaunchShape shape =
        inference::head_launch_shape<T>(static_cast<int>(hidden), static_cast<int>(heads));
    TORCH_CHECK_VALUE(shape.split_fits && shape.transform_fits, "the hidden size (", hidden,
                      ") must be a multiple of heads (", heads, ") x ", 16 / sizeof(T),
                      " whose heads split into blocks of at most 1024 threads");
    if (std::is_same<T, float>::value && seq > 0) {
        const int64_t blocks = float_transform_blocks(heads, seq);
        TORCH_CHECK_VALUE(blocks <= kMaxLaunchBlocksY, "the context transform of ", heads,
                          " heads of ", seq, " tokens needs ", blocks,
                          " blocks along y, one launch holds at most ", kMaxLaunchBlocksY);
    }
}

template <typename T>
void tq_softmax_internal(T* attn_scores, const at::Tensor& attn_mask, const at::Tensor& alibi,
                         float& layer_scale, bool triangular, bool recompute, bool local_attention,
                         int window_size, int bsz, int seq_len, int soft_len, int heads)
{
    const int mask_stride = mask_stride_of(attn_mask);
    inference::launch_attn_softmax_v2<T>(attn_scores, optional_rows<T>(attn_mask),
                                         optional_rows<T>(alibi), layer_scale, triangular,
                                         recompute, local_attention, window_size, bsz, heads,
                                         seq_len, soft_len, 0, mask_stride, 1, current_stream());
}

// Scores and context of bsz * heads query blocks [seq_len][k] against keys
// and values in the cache geometry (kMaxTokens slots per block); `output`
// receives the heads-major context, the scores follow it.
template <typename T>
void attention_unfused(T* prev_key_cont, T* query_cont, const at::Tensor& attn_mask,
                       T* prev_value_cont, T* output, int& bsz, int& k, int& seq_len, int& soft_len,
                       int& heads, float& norm_factor, bool triangular, bool recompute,
                       bool local_attention, int window_size, const at::Tensor& alibi, int layer_id)
{
    float layer_scale = alibi.dim() > 1 ? std::max(1.0f, static_cast<float>(layer_id)) : 1.0f;
    const float alpha = norm_factor * norm_factor / layer_scale;
    const float gemm_beta = 0.0f;
    T* scores = output + inference_workspace::context_values(
                             static_cast<unsigned>(bsz), static_cast<unsigned>(seq_len),
                             static_cast<unsigned>(heads), static_cast<unsigned>(k));
    rocblas_handle handle = Context::Instance().GetCublasHandle();
    rocblas_set_stream(handle, current_stream());
    cublas_strided_batched_gemm(handle, soft_len, seq_len, k, &alpha, &gemm_beta, prev_key_cont,
                                query_cont, scores, rocblas_operation_transpose,
                                rocblas_operation_none, kMaxTokens * k, seq_len * k,
                                seq_len * soft_len, heads * bsz, rocblas_gemm_algo_standard);
    tq_softmax_internal<T>(scores, attn_mask, alibi, layer_scale, triangular, recompute,
                           local_attention, window_size, bsz, seq_len, soft_len, heads);
    const float one = 1.0f;
    cublas_strided_batched_gemm(handle, k, seq_len, soft_len, &one, &gemm_beta, prev_value_cont,
                                scores, output, rocblas_operation_none, rocblas_operation_none,
                                kMaxTokens * k, seq_len * soft_len, seq_len * k, heads * bsz,
                                rocblas_gemm_algo_standard);
}

// The same over caller tensors: keys per (batch row, head) as a transposed
// [k][soft_len] block, values as [soft_len][k].
void attention_unfused(at::Tensor& prev_key_cont, at::Tensor& query_cont, at::Tensor& attn_mask,
                       at::Tensor& prev_value_cont, at::Tensor& output, int& bsz, int& seq_len,
                       int& soft_len, int& heads, float& norm_factor, bool triangular,
                       bool recompute, bool local_attention, int window_size)
{
    const float alpha = norm_factor;
    const float gemm_beta = 0.0f;
    const float one = 1.0f;
    at::Tensor scores =
        torvex::empty_gpu({bsz, heads, seq_len, soft_len}, options_like(query_cont));
    const int k = static_cast<int>(prev_value_cont.size(2) / heads);
    const int mask_stride = mask_stride_of(attn_mask);
    Context& context = Context::Instance();
    rocblas_handle handle = context.GetCublasHandle();
    hipStream_t stream = context.GetCurrentStream(false);
    rocblas_set_stream(handle, stream);
    cublas_strided_batched_gemm(handle, soft_len, seq_len, k, &alpha, &gemm_beta,
                                data_of<__half>(prev_key_cont), data_of<__half>(query_cont),
                                data_of<__half>(scores), rocblas_operation_none,
                                rocblas_operation_none, soft_len * k, seq_len * k,
                                seq_len * soft_len, heads * bsz, rocblas_gemm_algo_standard);
    inference::launch_attn_softmax_v2<__half>(
        data_of<__half>(scores), optional_rows<__half>(attn_mask), nullptr, 1.0f, triangular,
        recompute, local_attention, window_size, bsz, heads, seq_len, soft_len, 0, mask_stride, 1,
        stream);
    cublas_strided_batched_gemm(handle, k, seq_len, soft_len, &one, &gemm_beta,
                                data_of<__half>(prev_value_cont), data_of<__half>(scores),
                                data_of<__half>(output), rocblas_operation_none,
                                rocblas_operation_none, soft_len * k, seq_len * soft_len,
                                seq_len * k, heads * bsz, rocblas_gemm_algo_standard);
}

// Rotation of the first rotary_dim elements of each query row of this call
// and of each key just written to the cache, at positions seq_offset + s:
// one launch per (batch row, head), as the cache rows of a head are
// kMaxTokens slots apart.
template <typename T>
void rotate_query_and_keys(T* query, T* keys, int blocks, int seq_len, int k, int rotary_dim,
                           unsigned seq_offset, hipStream_t stream)
{
    for (int bh = 0; bh < blocks; ++bh) {
        inference::launch_apply_rotary_pos_emb<T>(query + static_cast<int64_t>(bh) * seq_len * k,
                                                  keys + static_cast<int64_t>(bh) * kMaxTokens * k,
                                                  k, seq_len, rotary_dim, seq_offset, 1, 1, true,
                                                  false, stream);
    }
}

}  // namespace

template <typename T>
at::Tensor tq_softmax(at::Tensor& attn_scores, at::Tensor& attn_mask, at::Tensor& alibi,
                      bool triangular, bool recompute, bool local_attention, int window_size,
                      bool async_op, float layer_scale, int head_offset, int mp_size)
{
    TORCH_CHECK_VALUE(attn_scores.dim() == 4,
                      "attn_scores must be [batch, heads, queries, keys], got rank ",
                      attn_scores.dim());
    const int mask_stride = mask_stride_of(attn_mask);
    at::Tensor attn_scores_c = attn_scores.contiguous();
    const at::Tensor mask_cont = attn_mask.contiguous();
    const at::Tensor alibi_cont = alibi.dim() >= 2 ? alibi.contiguous() : alibi;
    const int bsz = checked_int(attn_scores_c.size(0), "attn_scores.size(0)");
    const int heads = checked_int(attn_scores_c.size(1), "attn_scores.size(1)");
    const int seq_len = checked_int(attn_scores_c.size(2), "attn_scores.size(2)");
    const int soft_len = checked_int(attn_scores_c.size(3), "attn_scores.size(3)");
    require_values<T>(attn_scores_c, "attn_scores", attn_scores_c.numel());
    check_softmax_operands<T>(mask_cont, mask_stride, alibi_cont, bsz, heads, seq_len, soft_len,
                              head_offset, mp_size);
    // The scores are overwritten in place while other rows still read their
    // mask and alibi rows.
    const int64_t scores = attn_scores_c.numel();
    if (scores > 0) {
        tensor_checks::require_disjoint(attn_scores_c, "attn_scores", scores, mask_cont,
                                        "attn_mask", mask_values(bsz, mask_stride, soft_len));
        if (alibi_cont.dim() >= 2)
            tensor_checks::require_disjoint(
                attn_scores_c, "attn_scores", scores, alibi_cont, "alibi",
                alibi_values(bsz, heads, soft_len, head_offset, mp_size));
    }
    inference::launch_attn_softmax_v2<T>(data_of<T>(attn_scores_c), optional_rows<T>(mask_cont),
                                         optional_rows<T>(alibi_cont), layer_scale, triangular,
                                         recompute, local_attention, window_size, bsz, heads,
                                         seq_len, soft_len, head_offset, mask_stride, mp_size,
                                         Context::Instance().GetCurrentStream(async_op));
    return attn_scores_c;
}

// The fused QKV rows, the mask and the alibi rows are read through contiguous
// copies when they are strided.
template <typename T>
std::vector<at::Tensor> tq_softmax_context(at::Tensor& query_key_value, at::Tensor& attn_mask,
                                           int rotary_dim, bool rotate_half, bool rotate_every_two,
                                           int heads, float norm_factor, bool triangular,
                                           bool local_attention, int window_size,
                                           bool /*no_masking*/, unsigned layer_id,
                                           unsigned num_layers, at::Tensor& alibi)
{
    TORCH_CHECK_VALUE(query_key_value.dim() == 3,
                      "query_key_value must be [batch, tokens, 3 x hidden]");
    at::Tensor qkv = query_key_value.contiguous();
    at::Tensor mask_cont = attn_mask.contiguous();
    at::Tensor alibi_cont = alibi.dim() >= 2 ? alibi.contiguous() : alibi;
    int bsz = checked_int(qkv.size(0), "query_key_value.size(0)");
    int seq_len = checked_int(qkv.size(1), "query_key_value.size(1)");
    TORCH_CHECK_VALUE(qkv.size(2) % 3 == 0, "query_key_value.size(2) must be 3 x the hidden size");
    const int hidden = checked_int(qkv.size(2) / 3, "the hidden size");
    check_head_layout<T>(hidden, heads, seq_len);
    int k = hidden / heads;
    const bool is_prompt = seq_len > 1;
    Context& context = Context::Instance();
    int soft_len = static_cast<int>(is_prompt ? seq_len : context.current_tokens());
    TORCH_CHECK_VALUE(seq_len >= 1, "query_key_value holds no tokens");
    TORCH_CHECK_VALUE(soft_len >= 1, "a single-token step needs a prompt before it");
    const unsigned seq_offset = is_prompt ? 0 : soft_len - 1;
    TORCH_CHECK_VALUE(static_cast<uint64_t>(soft_len) <= kMaxTokens, "the key/value cache holds ",
                      kMaxTokens, " tokens, this call needs ", soft_len);
    // Where a workspace that reaches this layer's caches would pass 2^64
    // bytes, the wrapped offsets would pass the workspace bound below and put
    // the caches over the scratch regions.
    TORCH_CHECK_VALUE(
        inference_workspace::fits_64_bits(uint64_t{static_cast<unsigned>(bsz)} * hidden,
                                          uint64_t{layer_id} + 1, sizeof(T)),
        "the key/value cache of layer ", layer_id, " lies beyond any workspace of batch ", bsz,
        " x hidden ", hidden);
    const auto layout = inference_workspace::attention_layout(static_cast<unsigned>(bsz), seq_len,
                                                              hidden, heads, k, soft_len, layer_id);
    const uint64_t queries =
        std::max<uint64_t>(1, uint64_t{static_cast<unsigned>(bsz)} * heads * seq_len);
    TORCH_CHECK_VALUE(layout.scores.end() <= layout.query.offset, "the score region holds ",
                      (layout.query.offset - layout.scores.offset) / queries,
                      " keys per query for head size ", k, ", this call needs ", soft_len);
    const bool rotate_rows = rotary_dim > 0 && rotate_half && !rotate_every_two;
    TORCH_CHECK_VALUE(!rotate_rows || (rotary_dim <= k && rotary_dim % 2 == 0), "rotary_dim (",
                      rotary_dim, ") must be even and at most the head size (", k, ")");
    require_values<T>(qkv, "query_key_value", int64_t{bsz} * seq_len * 3 * hidden,
                      inference::kSplitAlignment<T>);
    const int mask_stride = mask_stride_of(mask_cont);
    check_softmax_operands<T>(mask_cont, mask_stride, alibi_cont, bsz, heads, seq_len, soft_len, 0,
                              1);
    inference_checks::require_workspace<T>("softmax_context", layout.values.end());
    // An operand that lies where the call writes (a result of an earlier
    // operator passed back in) would be read after it is overwritten.
    const WrittenRegions written{layout.context, layout.temp_buf, layout.scores,
                                 layout.query,   layout.keys,     layout.values};
    qkv = outside_written<T>(qkv, written);
    mask_cont = outside_written<T>(mask_cont, written);
    if (alibi_cont.dim() >= 2) alibi_cont = outside_written<T>(alibi_cont, written);

    if (is_prompt) context.reset_tokens(seq_len);
    T* workspace = static_cast<T*>(context.GetWorkSpace());
    at::Tensor output = workspace_view(workspace + layout.context.offset, {bsz, seq_len, hidden},
                                       options_like(qkv));
    T* query_cont = workspace + layout.query.offset;
    T* prev_key = workspace + layout.keys.offset;
    T* prev_value = workspace + layout.values.offset;
    const uint64_t slot = static_cast<uint64_t>(k) * seq_offset;
    hipStream_t stream = context.GetCurrentStream(false);

    inference::launch_bias_add_transform_0213<T>(
        query_cont, prev_key + slot, prev_value + slot, data_of<T>(qkv), nullptr, bsz, seq_len,
        seq_offset, soft_len, hidden, heads, rotary_dim, rotate_half, rotate_every_two, stream, 3);
    // Both flags name the same rotation, which the split has applied already.
    if (rotate_rows) {
        rotate_query_and_keys<T>(query_cont, prev_key + slot, bsz * heads, seq_len, k, rotary_dim,
                                 seq_offset, stream);
    }
    T* temp_buf = workspace + layout.temp_buf.offset;
    attention_unfused<T>(prev_key, query_cont, mask_cont, prev_value, temp_buf, bsz, k, seq_len,
                         soft_len, heads, norm_factor, triangular && is_prompt, is_prompt,
                         local_attention, window_size, alibi_cont, static_cast<int>(layer_id));
    inference::launch_transform4d_0213<T>(workspace + layout.context.offset, temp_buf, bsz, heads,
                                          seq_len, hidden, stream, 1);
    if (layer_id == num_layers - 1) context.advance_tokens();

    const auto cache_options = options_like(qkv).dtype(scalar_type_of<T>());
    const std::vector<int64_t> sizes{bsz, heads, soft_len, k};
    const std::vector<int64_t> strides{int64_t{heads} * kMaxTokens * k, int64_t{kMaxTokens} * k, k,
                                       1};
    return {output, at::from_blob(prev_key, sizes, strides, cache_options),
            at::from_blob(prev_value, sizes, strides, cache_options)};
}

template <typename T>
std::vector<at::Tensor> tq_softmax_context1(at::Tensor& query, at::Tensor& prev_key,
                                            at::Tensor& /*new_key*/, at::Tensor& attn_mask,
                                            at::Tensor& prev_value, at::Tensor& new_value,
                                            int heads, float norm_factor, bool /*merging*/,
                                            bool triangular, bool local_attention, int window_size,
                                            bool /*no_masking*/)
{
    TORCH_CHECK_VALUE(query.dim() >= 2 && prev_value.dim() == 3,
                      "query must be [batch, tokens, ...] and prev_value [batch, keys, hidden]");
    TORCH_CHECK_VALUE(heads >= 1, "heads must be at least 1");
    at::Tensor query_cont = query.contiguous();
    at::Tensor prev_key_cont = prev_key.contiguous();
    at::Tensor prev_value_cont = prev_value.contiguous();
    at::Tensor mask_cont = attn_mask.contiguous();
    const int64_t new_size = new_value.dim() > 1 ? new_value.size(1) : 0;
    int bsz = checked_int(query_cont.size(0), "query.size(0)");
    int seq_len = checked_int(query_cont.size(1), "query.size(1)");
    int soft_len = checked_int(prev_value.size(1), "prev_value.size(1)");
    // The GEMMs read the query as bsz x heads blocks of [seq_len][k], the keys
    // as blocks of [k][soft_len] and the values as blocks of [soft_len][k], k
    // = prev_value.size(2) / heads, and write as many output blocks: operands
    // of other sizes would be read at the wrong places, and an output of more
    // batch rows would be returned partly unwritten.
    TORCH_CHECK_VALUE(prev_value.size(0) == bsz, "prev_value.size(0) (", prev_value.size(0),
                      ") must equal query.size(0) (", bsz, ")");
    TORCH_CHECK_VALUE(prev_value.size(2) % heads == 0, "prev_value.size(2) (", prev_value.size(2),
                      ") must be a multiple of heads (", heads, ")");
    const int64_t k = prev_value.size(2) / heads;
    const int mask_stride = mask_stride_of(mask_cont);
    at::Tensor output =
        torvex::empty_gpu({prev_value.size(0), heads, seq_len, k}, options_like(query_cont));
    const int64_t blocks = int64_t{bsz} * heads;
    checked_int(blocks * std::max<int64_t>(seq_len, soft_len) * k, "the attention block size");
    require_values<__half>(query_cont, "query", blocks * seq_len * k);
    require_values<__half>(prev_key_cont, "prev_key", blocks * soft_len * k);
    TORCH_CHECK_VALUE(query_cont.numel() == blocks * seq_len * k, "query must hold ",
                      prev_value.size(2), " values per token, as prev_value does; got sizes ",
                      query.sizes());
    TORCH_CHECK_VALUE(prev_key_cont.numel() == blocks * soft_len * k, "prev_key must hold ",
                      soft_len, " keys of ", prev_value.size(2),
                      " values per batch row, as prev_value does; got sizes ", prev_key.sizes());
    require_values<__half>(prev_value_cont, "prev_value", blocks * soft_len * k);
    TORCH_CHECK_VALUE(output.numel() >= blocks * seq_len * k,
                      "the output of prev_value.size(0) rows holds ", output.numel(), " elements, ",
                      blocks * seq_len * k, " are needed");
    check_softmax_operands<__half>(mask_cont, mask_stride, at::Tensor(), bsz, heads, seq_len,
                                   soft_len, 0, 1);
    attention_unfused(prev_key_cont, query_cont, mask_cont, prev_value_cont, output, bsz, seq_len,
                      soft_len, heads, norm_factor, triangular && new_size == 0, new_size == 0,
                      local_attention, window_size);
    return {output, prev_key, prev_value};
}

template at::Tensor tq_softmax<float>(at::Tensor&, at::Tensor&, at::Tensor&, bool, bool, bool, int,
                                      bool, float, int, int);
template at::Tensor tq_softmax<__half>(at::Tensor&, at::Tensor&, at::Tensor&, bool, bool, bool, int,
                                       bool, float, int, int);
template std::vector<at::Tensor> tq_softmax_context<float>(at::Tensor&, at::Tensor&, int, bool,
                                                           bool, int, float, bool, bool, int, bool,
                                                           unsigned, unsigned, at::Tensor&);
template std::vector<at::Tensor> tq_softmax_context<__half>(at::Tensor&, at::Tensor&, int, bool,
                                                            bool, int, float, bool, bool, int, bool,
                                                            unsigned, unsigned, at::Tensor&);
template std::vector<at::Tensor> tq_softmax_context1<__half>(at::Tensor&, at::Tensor&, at::Tensor&,
                                                             at::Tensor&, at::Tensor&, at::Tensor&,
                                                             int, float, bool, bool, bool, int,
                                                             bool);
