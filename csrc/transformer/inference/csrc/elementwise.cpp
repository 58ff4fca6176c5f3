// Element-wise and row-wise operators: one kernel each on the current stream.
#include "inference_elementwise.h"

#include <hip/hip_fp16.h>

#include "inference_checks.h"
#include "inference_context.h"
#include "inference_kernels.h"
#include "inference_tensors.h"

using inference_checks::checked_int;
using inference_checks::require_bias;
using inference_checks::require_elements;
using inference_checks::require_row_vector;

namespace {

template <typename T>
using BiasLauncher = void (*)(T*, const T*, int, int, hipStream_t);

// input = op(input + bias) in place on the contiguous input, which is returned.
template <typename T>
at::Tensor apply_bias(at::Tensor& input, at::Tensor& bias, BiasLauncher<T> launch)
{
    at::Tensor input_cont = input.contiguous();
    const int64_t bsz = rows_of(input_cont);
    const int64_t width = input_cont.size(2);
    require_bias<T>(bias, bsz, width);
    require_elements<T>(input_cont, "input", bsz * width);
    launch(data_of<T>(input_cont), data_of<T>(bias), static_cast<int>(width), static_cast<int>(bsz),
           current_stream());
    return input_cont;
}

// The residual and mixture kernels work in groups of 4 along the hidden size.
void require_hidden_groups(int64_t bsz, int64_t hidden)
{
    TORCH_CHECK(hidden % 4 == 0, "the hidden size (", hidden, ") must be a multiple of 4");
    checked_int(bsz * hidden, "the number of values");
}

template <typename T>
void residual_add_bias_as(at::Tensor& output, at::Tensor& input, at::Tensor& attention_output,
                          at::Tensor& output_b, at::Tensor& attention_b, int mp_size, bool mlp_after_attn,
                          bool add_bias, bool preln)
{
    const int64_t bsz = rows_of(input);
    const int64_t hidden = input.size(2);
    const bool reads_attention = !mlp_after_attn || preln;
    const bool reads_attention_b = mlp_after_attn ? preln : add_bias;
    require_hidden_groups(bsz, hidden);
    require_elements<T>(input, "input", bsz * hidden);
    require_elements<T>(output, "output", bsz * hidden);
    require_row_vector<T>(output_b, "output_b", bsz, hidden);
    if (reads_attention) require_elements<T>(attention_output, "attention_output", bsz * hidden);
    if (reads_attention_b) require_row_vector<T>(attention_b, "attention_b", bsz, hidden);
    if (mlp_after_attn) {
        inference::launch_bias_residual<T>(data_of<T>(input), data_of<T>(output), data_of<T>(attention_output),
                                           data_of<T>(output_b), data_of<T>(attention_b), static_cast<int>(bsz),
                                           static_cast<int>(hidden), mp_size, preln, current_stream());
    } else {
        inference::launch_gptj_residual_add<T>(data_of<T>(input), data_of<T>(output), data_of<T>(attention_output),
                                               data_of<T>(output_b), add_bias ? data_of<T>(attention_b) : nullptr,
                                               static_cast<int>(hidden), static_cast<int>(bsz), mp_size,
                                               current_stream());
    }
}

template <typename T>
std::vector<at::Tensor> rotate_as(at::Tensor& query_cont, at::Tensor& key_cont, unsigned rotary_dim, unsigned offset,
                                  unsigned num_heads, bool rotate_half, bool rotate_every_two)
{
    const int64_t bsz = query_cont.size(0);
    const int64_t seq_len = query_cont.size(1);
    const int64_t head_size = query_cont.size(2) / num_heads;
    const int64_t values = bsz * seq_len * num_heads * head_size;
    if (rotate_half || rotate_every_two) {
        TORCH_CHECK(rotary_dim <= head_size && rotary_dim % 2 == 0, "rotary_dim (", rotary_dim,
                    ") must be even and at most the head size (", head_size, ")");
        checked_int(values, "the number of query values");
        require_elements<T>(query_cont, "mixed_query", values);
        require_elements<T>(key_cont, "key_layer", values);
    }
    inference::launch_apply_rotary_pos_emb<T>(data_of<T>(query_cont), data_of<T>(key_cont),
                                              static_cast<unsigned>(head_size), static_cast<unsigned>(seq_len),
                                              rotary_dim, offset, num_heads, static_cast<unsigned>(bsz),
                                              rotate_half, rotate_every_two, current_stream());
    return {query_cont, key_cont};
}

template <typename T>
at::Tensor moe_res_matmul_as(at::Tensor& moe_res, at::Tensor& coef, at::Tensor& output)
{
    const int64_t rows = rows_of(moe_res);
    const int64_t hidden = moe_res.size(2);
    require_hidden_groups(rows, hidden);
    require_elements<T>(moe_res, "moe_res", rows * hidden);
    require_elements<T>(output, "output", rows * hidden);
    require_row_vector<T>(coef, "coef", rows, 2 * hidden);
    Context::Instance().SynchComm();
    inference::launch_moe_res_matmul<T>(data_of<T>(moe_res), data_of<T>(coef), data_of<T>(output),
                                        static_cast<int>(rows), static_cast<int>(hidden), current_stream());
    return output;
}

}  // namespace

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
    at::Tensor residual_cont = residual.contiguous();
    const int64_t bsz = rows_of(input_cont);
    const int64_t hidden = input_cont.size(2);
    require_hidden_groups(bsz, hidden);
    require_elements<T>(input_cont, "input", bsz * hidden);
    require_elements<T>(residual_cont, "residual", bsz * hidden);
    require_row_vector<T>(bias, "bias", bsz, hidden);
    inference::launch_bias_residual<T>(data_of<T>(residual_cont), data_of<T>(input_cont), nullptr, data_of<T>(bias),
                                       nullptr, static_cast<int>(bsz), static_cast<int>(hidden), 1, false,
                                       current_stream());
    return input_cont;
}

template <typename T>
at::Tensor tq_layernorm(at::Tensor& input_cont, at::Tensor& gamma, at::Tensor& betta, float epsilon)
{
    const int64_t rows = rows_of(input_cont);
    const int64_t hidden = input_cont.size(2);
    inference_checks::require_layer_norm<T>(input_cont, "input_cont", gamma, betta, rows, hidden);
    at::Tensor inp_norm = at::empty_like(input_cont);
    require_elements<T>(inp_norm, "the output", rows * hidden);
    inference::launch_layer_norm<T>(data_of<T>(inp_norm), data_of<T>(input_cont), data_of<T>(gamma),
                                    data_of<T>(betta), epsilon, static_cast<int>(rows), static_cast<int>(hidden),
                                    current_stream());
    return inp_norm;
}

void residual_add_bias(at::Tensor& output, at::Tensor& input, at::Tensor& attention_output, at::Tensor& output_b,
                       at::Tensor& attention_b, int mp_size, bool mlp_after_attn, bool add_bias, bool preln)
{
    if (input.scalar_type() == at::kFloat) {
        residual_add_bias_as<float>(output, input, attention_output, output_b, attention_b, mp_size,
                                    mlp_after_attn, add_bias, preln);
    } else {
        residual_add_bias_as<__half>(output, input, attention_output, output_b, attention_b, mp_size,
                                     mlp_after_attn, add_bias, preln);
    }
}

std::vector<at::Tensor> apply_rotary_pos_emb(at::Tensor& mixed_query, at::Tensor& key_layer, unsigned rotary_dim,
                                             unsigned offset, unsigned num_heads, bool rotate_half,
                                             bool rotate_every_two)
{
    TORCH_CHECK(mixed_query.dim() == 3, "mixed_query must be [batch, tokens, heads x head size]");
    TORCH_CHECK(num_heads >= 1, "num_heads must be at least 1");
    at::Tensor query_cont = mixed_query.contiguous();
    at::Tensor key_cont = key_layer.contiguous();
    if (mixed_query.scalar_type() == at::kFloat) {
        return rotate_as<float>(query_cont, key_cont, rotary_dim, offset, num_heads, rotate_half, rotate_every_two);
    }
    return rotate_as<__half>(query_cont, key_cont, rotary_dim, offset, num_heads, rotate_half, rotate_every_two);
}

at::Tensor moe_res_matmul(at::Tensor& moe_res, at::Tensor& coef, at::Tensor& output)
{
    if (moe_res.scalar_type() == at::kFloat) return moe_res_matmul_as<float>(moe_res, coef, output);
    return moe_res_matmul_as<__half>(moe_res, coef, output);
}

#define INSTANTIATE_ELEMENTWISE_OPERATORS(T)                                          \
    template at::Tensor tq_bias_gelu<T>(at::Tensor&, at::Tensor&);                    \
    template at::Tensor tq_bias_add<T>(at::Tensor&, at::Tensor&);                     \
    template at::Tensor tq_bias_relu<T>(at::Tensor&, at::Tensor&);                    \
    template at::Tensor tq_bias_residual<T>(at::Tensor&, at::Tensor&, at::Tensor&);   \
    template at::Tensor tq_layernorm<T>(at::Tensor&, at::Tensor&, at::Tensor&, float);

INSTANTIATE_ELEMENTWISE_OPERATORS(float)
INSTANTIATE_ELEMENTWISE_OPERATORS(__half)
