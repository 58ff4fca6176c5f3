// Element-wise and row-wise operators: one kernel each on the current stream.
#include "inference_elementwise.h"

#include <hip/hip_fp16.h>

#include "inference_checks.h"
#include "inference_context.h"
#include "inference_kernels.h"
#include "inference_tensors.h"

using inference_checks::checked_int;
using inference_checks::require_apart;
using inference_checks::require_bias;
using inference_checks::require_operand;
using inference_checks::require_row_vector;
using inference_checks::require_values;
using tensor_checks::require_dense;

namespace {

// Parameters are values, bias, width, row count and stream. The width precedes the row count here,
// whereas launch_bias_residual takes the rows first; both are int, so swapped arguments would
// still compile.
template <typename T>
using BiasLauncher = void (*)(T*, const T*, int, int, hipStream_t);

// input = op(input + bias) in place on the contiguous input, which is returned.
template <typename T>
at::Tensor apply_bias(at::Tensor& input, at::Tensor& bias, BiasLauncher<T> launch)
{
    // contiguous() hands back the same storage for a dense tensor and a fresh copy for a strided
    // one. In the second case the kernel updates the copy and the caller's tensor keeps its old
    // values, so callers must use the returned tensor.
    at::Tensor input_cont = input.contiguous();
    const at::Tensor bias_cont = bias.contiguous();
    const int64_t bsz = rows_of(input_cont);
    const int64_t width = input_cont.size(2);
    require_bias<T>(bias_cont, bsz, width);
    require_values<T>(input_cont, "input", bsz * width, inference::kBiasActivationAlignment<T>);
    // The kernel writes the input while one bias vector serves every row, so a bias sharing that
    // memory could change between rows. With no rows nothing is added and the rule is not applied.
    if (bsz > 0) require_apart(input_cont, "input", bsz * width, bias_cont, "bias", width);
    launch(data_of<T>(input_cont), data_of<T>(bias_cont), static_cast<int>(width),
           static_cast<int>(bsz), current_stream());
    return input_cont;
}

// The residual and mixture kernels work in groups of 4 along the hidden size.
void require_hidden_groups(int64_t bsz, int64_t hidden)
{
    // A hidden size of 768 is 192 groups and passes; 770 would leave 2 values over and is refused.
    // Zero passes, since 0 % 4 is 0.
    TORCH_CHECK_VALUE(hidden % 4 == 0, "the hidden size (", hidden, ") must be a multiple of 4");
    checked_int(bsz * hidden, "the number of values");
}

// The operators that choose their kernels by the element type of one input:
// float data takes the float kernels, half and bfloat16 data the __half ones
// (which read bfloat16 bits as halves). Other types would be read past their
// size or as another kind of number.
at::ScalarType kernel_data_type(const at::Tensor& t, const char* name)
{
    tensor_checks::require_type(t, name, {at::kFloat, at::kHalf, at::kBFloat16});
    return t.scalar_type();
}

// A tensor of the dispatching input's element type that a residual or
// mixture kernel reads or writes as `count` values in groups of 4.
template <typename T>
void require_groups(const at::Tensor& t, const char* name, at::ScalarType type, int64_t count)
{
    require_operand(t, name, type, count, inference::kResidualAlignment<T>);
}

// Checks the operands, then launches launch_bias_residual when mlp_after_attn is set and
// launch_gptj_residual_add otherwise. The checks follow the same flags as the kernels, so a change
// to what a kernel reads must also go into reads_attention and reads_attention_b, or an operand
// would be read unchecked.
template <typename T>
void residual_add_bias_as(at::Tensor& output, const at::Tensor& input,
                          const at::Tensor& attention_output, const at::Tensor& output_b,
                          const at::Tensor& attention_b, at::ScalarType type, int mp_size,
                          bool mlp_after_attn, bool add_bias, bool preln)
{
    const int64_t bsz = rows_of(input);
    const int64_t hidden = input.size(2);
    // With mlp_after_attn set and preln false, neither attention tensor is read and neither is
    // checked; with preln true both are, whatever add_bias says. Without mlp_after_attn,
    // attention_output is read, and attention_b only under add_bias. The mp_size check below is
    // waived in exactly the case where reads_attention is false.
    const bool reads_attention = !mlp_after_attn || preln;
    const bool reads_attention_b = mlp_after_attn ? preln : add_bias;
    require_hidden_groups(bsz, hidden);
    require_groups<T>(input, "input", type, bsz * hidden);
    require_groups<T>(output, "output", type, bsz * hidden);
    if (bsz > 0) require_groups<T>(output_b, "output_b", type, hidden);
    if (reads_attention)
        require_groups<T>(attention_output, "attention_output", type, bsz * hidden);
    if (reads_attention_b && bsz > 0) require_groups<T>(attention_b, "attention_b", type, hidden);
    // Every row adds the biases; 1 / mp_size scales what is added.
    TORCH_CHECK_VALUE(mp_size >= 1 || (mlp_after_attn && !preln), "mp_size (", mp_size,
                      ") must be at least 1");
    const int64_t values = bsz * hidden;
    require_apart(output, "output", values, input, "input", values);
    if (reads_attention)
        require_apart(output, "output", values, attention_output, "attention_output", values);
    if (bsz > 0) require_apart(output, "output", values, output_b, "output_b", hidden);
    if (reads_attention_b && bsz > 0)
        require_apart(output, "output", values, attention_b, "attention_b", hidden);
    if (mlp_after_attn) {
        // input takes the residual's position and output the one updated in place, as in
        // tq_bias_residual. This launcher takes bsz before hidden; the one in the other branch
        // takes hidden before bsz.
        inference::launch_bias_residual<T>(
            data_of<T>(input), data_of<T>(output), data_of<T>(attention_output),
            data_of<T>(output_b), data_of<T>(attention_b), static_cast<int>(bsz),
            static_cast<int>(hidden), mp_size, preln, current_stream());
    } else {
        // The add_bias flag itself is not passed on, so a null attention_b pointer is what tells
        // this launch that there is no such bias.
        inference::launch_gptj_residual_add<T>(
            data_of<T>(input), data_of<T>(output), data_of<T>(attention_output),
            data_of<T>(output_b), add_bias ? data_of<T>(attention_b) : nullptr,
            static_cast<int>(hidden), static_cast<int>(bsz), mp_size, current_stream());
    }
}

// Hands query and key to one launch and returns both. The counts come from the query's sizes
// alone; the key's own shape is not looked at, and it is checked against the same number of
// values. With both rotate flags false the checks are skipped, though the launch is still made.
template <typename T>
std::vector<at::Tensor> rotate_as(at::Tensor& query_cont, at::Tensor& key_cont, at::ScalarType type,
                                  unsigned rotary_dim, unsigned offset, unsigned num_heads,
                                  bool rotate_half, bool rotate_every_two)
{
    const int64_t bsz = query_cont.size(0);
    const int64_t seq_len = query_cont.size(1);
    // Integer division: a width of 64 with 4 heads gives 16, but 66 would give 16 too and lose 2
    // values per token. The multiple-of-num_heads check refuses the second case when a rotation is
    // asked for.
    const int64_t head_size = query_cont.size(2) / num_heads;
    const int64_t values = bsz * seq_len * num_heads * head_size;
    if (rotate_half || rotate_every_two) {
        // The kernel finds row r at r * head_size: a width that is not whole
        // heads would shift every later token's heads into the one before.
        TORCH_CHECK_VALUE(query_cont.size(2) % num_heads == 0, "mixed_query's width (",
                          query_cont.size(2), ") must be a multiple of num_heads (", num_heads,
                          ")");
        // Values turn in pairs inside one head. For a head size of 16, a rotary_dim of 8 or 16
        // passes, 7 would split a pair and 18 would run into the next head.
        TORCH_CHECK_VALUE(rotary_dim <= head_size && rotary_dim % 2 == 0, "rotary_dim (",
                          rotary_dim, ") must be even and at most the head size (", head_size, ")");
        checked_int(values, "the number of query values");
        if (rotary_dim > 0)  // a whole pair in every row
            inference_checks::require_launch_blocks(
                "the rotary embedding (a tile per row)",
                inference::rotary_blocks(bsz * seq_len * num_heads));
        // With rotary_dim 0 there is no pair to turn, and the launch reads
        // and writes no value.
        using Check = void (*)(const at::Tensor&, const char*, at::ScalarType, int64_t, size_t);
        const Check require = rotary_dim > 0 ? &require_operand : &require_dense;
        require(query_cont, "mixed_query", type, values, sizeof(T));
        require(key_cont, "key_layer", type, values, sizeof(T));
        require_apart(query_cont, "mixed_query", values, key_cont, "key_layer", values);
    }
    inference::launch_apply_rotary_pos_emb<T>(
        data_of<T>(query_cont), data_of<T>(key_cont), static_cast<unsigned>(head_size),
        static_cast<unsigned>(seq_len), rotary_dim, offset, num_heads, static_cast<unsigned>(bsz),
        rotate_half, rotate_every_two, current_stream());
    return {query_cont, key_cont};
}

// The result goes into the caller's output, which is also returned, so no result tensor is
// allocated. coef holds two runs of hidden values end to end: for hidden 8 it must supply 16
// values, whatever the number of rows.
template <typename T>
at::Tensor moe_res_matmul_as(const at::Tensor& moe_res, const at::Tensor& coef, at::Tensor& output,
                             at::ScalarType type)
{
    const int64_t rows = rows_of(moe_res);
    const int64_t hidden = moe_res.size(2);
    require_hidden_groups(rows, hidden);
    if (hidden > 0)
        inference_checks::require_launch_blocks("moe_res_matmul (a block per row)", rows);
    require_groups<T>(moe_res, "moe_res", type, rows * hidden);
    require_groups<T>(output, "output", type, rows * hidden);
    if (rows > 0) require_groups<T>(coef, "coef", type, 2 * hidden);
    require_apart(output, "output", rows * hidden, moe_res, "moe_res", rows * hidden);
    // Every row reads both halves of coef.
    if (rows > 0)
        tensor_checks::require_disjoint(output, "output", rows * hidden, coef, "coef", 2 * hidden);
    // SynchComm comes after the checks, so a refused call never reaches it, and before the launch,
    // so the kernel is not queued ahead of it.
    Context::Instance().SynchComm();
    inference::launch_moe_res_matmul<T>(data_of<T>(moe_res), data_of<T>(coef), data_of<T>(output),
                                        static_cast<int>(rows), static_cast<int>(hidden),
                                        current_stream());
    return output;
}

}  // namespace

// The three bias operators differ only in the launcher they pass. Copying, checks and the returned
// tensor are those of apply_bias, so a change there reaches all of them.
template <typename T>
at::Tensor tq_bias_gelu(at::Tensor& input, at::Tensor& bias)
{
    return apply_bias<T>(input, bias, &inference::launch_bias_gelu<T>);
}

template <typename T>
at::Tensor tq_bias_add(at::Tensor& input, at::Tensor& bias)
{
    return apply_bias<T>(input, bias, &inference::launch_bias_add<T>);
}

template <typename T>
at::Tensor tq_bias_relu(at::Tensor& input, at::Tensor& bias)
{
    return apply_bias<T>(input, bias, &inference::launch_bias_relu<T>);
}

// input + residual + bias, in place on the contiguous input.
template <typename T>
at::Tensor tq_bias_residual(at::Tensor& input, at::Tensor& residual, at::Tensor& bias)
{
    at::Tensor input_cont = input.contiguous();
    const at::Tensor residual_cont = residual.contiguous();
    const at::Tensor bias_cont = bias.contiguous();
    const int64_t bsz = rows_of(input_cont);
    const int64_t hidden = input_cont.size(2);
    constexpr size_t alignment = inference::kResidualAlignment<T>;
    require_hidden_groups(bsz, hidden);
    require_values<T>(input_cont, "input", bsz * hidden, alignment);
    require_values<T>(residual_cont, "residual", bsz * hidden, alignment);
    require_row_vector<T>(bias_cont, "bias", bsz, hidden, alignment);
    require_apart(input_cont, "input", bsz * hidden, residual_cont, "residual", bsz * hidden);
    if (bsz > 0) require_apart(input_cont, "input", bsz * hidden, bias_cont, "bias", hidden);
    // The same launcher serves residual_add_bias under mlp_after_attn. With preln false it needs
    // no attention operands, which is why null can stand in for attention_output and attention_b;
    // the 1 is mp_size. Setting preln to true here would ask for operands that are null.
    inference::launch_bias_residual<T>(data_of<T>(residual_cont), data_of<T>(input_cont), nullptr,
                                       data_of<T>(bias_cont), nullptr, static_cast<int>(bsz),
                                       static_cast<int>(hidden), 1, false, current_stream());
    return input_cont;
}

// The rows are read as dense, so a strided input is read through a
// contiguous copy.
template <typename T>
at::Tensor tq_layernorm(at::Tensor& input_cont, at::Tensor& gamma, at::Tensor& betta, float epsilon)
{
    // Unlike the bias operators, this one writes its result to a new tensor. The caller's input
    // keeps its values whether it is dense or strided, and no overlap check between input and
    // output is needed.
    const at::Tensor input = input_cont.contiguous();
    const at::Tensor gamma_cont = gamma.contiguous();
    const at::Tensor beta_cont = betta.contiguous();
    const int64_t rows = rows_of(input);
    const int64_t hidden = input.size(2);
    inference_checks::require_layer_norm<T>(input, "input_cont", gamma_cont, beta_cont, rows,
                                            hidden);
    at::Tensor inp_norm = torvex::empty_gpu_like(input);
    inference::launch_layer_norm<T>(data_of<T>(inp_norm), data_of<T>(input), data_of<T>(gamma_cont),
                                    data_of<T>(beta_cont), epsilon, static_cast<int>(rows),
                                    static_cast<int>(hidden), current_stream());
    return inp_norm;
}

// The output is updated in place and must be contiguous; the other operands
// are read through contiguous copies when they are not.
void residual_add_bias(at::Tensor& output, at::Tensor& input, at::Tensor& attention_output,
                       at::Tensor& output_b, at::Tensor& attention_b, int mp_size,
                       bool mlp_after_attn, bool add_bias, bool preln)
{
    const at::ScalarType type = kernel_data_type(input, "input");
    const at::Tensor input_cont = input.contiguous();
    const at::Tensor attention_cont = attention_output.contiguous();
    const at::Tensor output_b_cont = output_b.contiguous();
    const at::Tensor attention_b_cont = attention_b.contiguous();
    if (type == at::kFloat) {
        residual_add_bias_as<float>(output, input_cont, attention_cont, output_b_cont,
                                    attention_b_cont, type, mp_size, mlp_after_attn, add_bias,
                                    preln);
    } else {
        // Half and bfloat16 both arrive here. The type goes along because T is __half for both and
        // could not by itself reject a bfloat16 output paired with a half input.
        residual_add_bias_as<__half>(output, input_cont, attention_cont, output_b_cont,
                                     attention_b_cont, type, mp_size, mlp_after_attn, add_bias,
                                     preln);
    }
}

// Checks what rotate_as takes for granted, then dispatches on the query's type. A strided query or
// key is rotated in its contiguous copy, so the caller must take the results from the returned
// vector, query first.
std::vector<at::Tensor> apply_rotary_pos_emb(at::Tensor& mixed_query, at::Tensor& key_layer,
                                             unsigned rotary_dim, unsigned offset,
                                             unsigned num_heads, bool rotate_half,
                                             bool rotate_every_two)
{
    TORCH_CHECK_VALUE(mixed_query.dim() == 3,
                      "mixed_query must be [batch, tokens, heads x head size]");
    // Zero must be refused here, because rotate_as divides the width by num_heads before its own
    // checks run.
    TORCH_CHECK_VALUE(num_heads >= 1, "num_heads must be at least 1");
    const at::ScalarType type = kernel_data_type(mixed_query, "mixed_query");
    at::Tensor query_cont = mixed_query.contiguous();
    at::Tensor key_cont = key_layer.contiguous();
    if (type == at::kFloat) {
        return rotate_as<float>(query_cont, key_cont, type, rotary_dim, offset, num_heads,
                                rotate_half, rotate_every_two);
    }
    return rotate_as<__half>(query_cont, key_cont, type, rotary_dim, offset, num_heads, rotate_half,
                             rotate_every_two);
}

at::Tensor moe_res_matmul(at::Tensor& moe_res, at::Tensor& coef, at::Tensor& output)
{
    const at::ScalarType type = kernel_data_type(moe_res, "moe_res");
    // moe_res and coef are only read, so copies will do. output goes on as given, since a
    // contiguous copy would take the result and leave a strided caller's tensor unwritten.
    const at::Tensor moe_res_cont = moe_res.contiguous();
    const at::Tensor coef_cont = coef.contiguous();
    if (type == at::kFloat) return moe_res_matmul_as<float>(moe_res_cont, coef_cont, output, type);
    return moe_res_matmul_as<__half>(moe_res_cont, coef_cont, output, type);
}

// The templates are defined in this source file, so other translation units can link only to the
// instantiations listed here, and a new template operator needs an entry. residual_add_bias,
// apply_rotary_pos_emb and moe_res_matmul are ordinary functions that pick the element type at run
// time and need none.
#define INSTANTIATE_ELEMENTWISE_OPERATORS(T)                                        \
    template at::Tensor tq_bias_gelu<T>(at::Tensor&, at::Tensor&);                  \
    template at::Tensor tq_bias_add<T>(at::Tensor&, at::Tensor&);                   \
    template at::Tensor tq_bias_relu<T>(at::Tensor&, at::Tensor&);                  \
    template at::Tensor tq_bias_residual<T>(at::Tensor&, at::Tensor&, at::Tensor&); \
    template at::Tensor tq_layernorm<T>(at::Tensor&, at::Tensor&, at::Tensor&, float);

INSTANTIATE_ELEMENTWISE_OPERATORS(float)
INSTANTIATE_ELEMENTWISE_OPERATORS(__half)
