// Projection operators in fp32 and fp16. Every GEMM computes the row-major
// out[rows, out] = in[rows, in] x W[in, out] as the column-major
// C = W x in with m = out, n = rows, k = in.
#include "inference_gemm.h"

#include <hip/hip_fp16.h>

#include <algorithm>
#include <cstdint>

#include "inference_checks.h"
#include "inference_context.h"
#include "inference_cublas_wrappers_hip.h"
#include "inference_elementwise.h"
#include "inference_int8.h"
#include "inference_kernels.h"
#include "inference_tensors.h"

using inference_checks::checked_int;
using inference_checks::checked_rows;
using inference_checks::require_bias;
using inference_checks::require_elements;

namespace {

template <typename T>
void gemm(rocblas_operation op_B, int m, int n, int k, const T* A, const T* B, T* C)
{
    const float alpha = 1.0f;
    const float gemm_beta = 0.0f;
    cublas_gemm_ex(Context::Instance().GetCublasHandle(), rocblas_operation_none, op_B, m, n, k, &alpha,
                   &gemm_beta, A, B, C, rocblas_gemm_algo_standard);
}

template <typename T>
void project(int out, int rows, int in, const at::Tensor& weight, const T* input, const at::Tensor& output)
{
    gemm<T>(rocblas_operation_none, out, rows, in, data_of<T>(weight), input, data_of<T>(output));
}

void bind_handle(hipStream_t stream) { rocblas_set_stream(Context::Instance().GetCublasHandle(), stream); }

// Allocates the workspace for the call's batch and hidden size when there is
// none yet; an existing one is kept whatever its size.
template <typename T>
void ensure_workspace(int64_t hidden_dim, int64_t batch_size, unsigned num_layers)
{
    if (Context::Instance().GetWorkSpace()) return;
    bind_handle(current_stream());
    allocate_workspace<T>(static_cast<unsigned>(hidden_dim), 0, static_cast<unsigned>(batch_size), num_layers, 0);
}

// A view of `elements` values at element `offset` (counted in T): both what
// the operator writes and what the view shows must lie in the workspace.
template <typename T>
void require_view(const char* op, uint64_t offset, uint64_t elements, const at::Tensor& like)
{
    const uint64_t widest = std::max<uint64_t>(sizeof(T), like.element_size());
    inference_checks::require_workspace(op, offset * sizeof(T) + elements * widest);
}

template <typename T>
at::Tensor view_at(uint64_t offset, at::IntArrayRef sizes, const at::Tensor& like)
{
    return workspace_view(static_cast<T*>(Context::Instance().GetWorkSpace()) + offset, sizes, options_like(like));
}

// The `elements` values of T from `activation`'s data on, or a copy of them
// when they lie in the first `output_bytes` of the workspace, where the GEMM
// writes while it still reads its operand: a result of an earlier operator
// passed back in.
template <typename T>
at::Tensor outside_output(const at::Tensor& activation, int64_t elements, uint64_t output_bytes)
{
    const uint64_t bytes = static_cast<uint64_t>(elements) * sizeof(T);
    if (bytes == 0) return activation;
    const auto begin = reinterpret_cast<uintptr_t>(activation.data_ptr());
    const auto output = reinterpret_cast<uintptr_t>(Context::Instance().GetWorkSpace());
    if (begin >= output + output_bytes || output >= begin + bytes) return activation;
    const auto as_bytes = activation.options().dtype(at::kByte);
    return at::from_blob(activation.data_ptr(), {static_cast<int64_t>(bytes)}, as_bytes).clone();
}

template <typename T>
void tq_layernorm_internal(T* workspace, at::Tensor& input, at::Tensor& gamma, at::Tensor& betta, float epsilon)
{
    inference::launch_layer_norm<T>(workspace, data_of<T>(input), data_of<T>(gamma), data_of<T>(betta), epsilon,
                                    static_cast<int>(input.size(0) * input.size(1)),
                                    static_cast<int>(input.size(2)), current_stream());
}

template <typename T>
at::Tensor qkv_unfused_cublas(at::Tensor& output, at::Tensor& input, at::Tensor& weight, at::Tensor& q_scale,
                              at::Tensor& bias, at::Tensor& gamma, at::Tensor& beta, const float epsilon,
                              bool add_bias, bool q_int8)
{
    const int rows = static_cast<int>(input.size(0) * input.size(1));
    const int hidden = static_cast<int>(input.size(2));
    T* normed = static_cast<T*>(Context::Instance().GetWorkSpace()) + 3 * uint64_t(rows) * hidden;
    tq_layernorm_internal<T>(normed, input, gamma, beta, epsilon);
    const int out_size = static_cast<int>(q_int8 ? weight.size(0) : weight.size(1));
    if (q_int8) {
        quantized_gemm<T>(output, normed, weight, q_scale, static_cast<int>(q_scale.size(0)), rows);
    } else {
        bind_handle(current_stream());
        project<T>(out_size, rows, hidden, weight, normed, output);
    }
    if (add_bias) inference::launch_bias_add<T>(data_of<T>(output), data_of<T>(bias), out_size, rows, current_stream());
    return workspace_view(normed, input.sizes(), options_like(input));
}

template <typename T>
at::Tensor mlp_unfused_cublas(at::Tensor& output, at::Tensor& input, at::Tensor& residual, at::Tensor& input_bias,
                              at::Tensor& weight, at::Tensor& bias, at::Tensor& gamma, at::Tensor& beta,
                              const float epsilon, bool preLayerNorm, bool mlp_after_attn, at::Tensor& q_scale,
                              bool q_int8, ActivationFuncType act_func_type)
{
    const int rows = static_cast<int>(input.size(0) * input.size(1));
    const int hidden = static_cast<int>(input.size(2));
    at::Tensor inp_norm = at::empty(input.sizes(), options_like(input));
    require_elements<T>(inp_norm, "the normalised input", int64_t{rows} * hidden);
    inference::launch_residual_layer_norm<T>(data_of<T>(inp_norm), nullptr, data_of<T>(input),
                                             data_of<T>(residual), data_of<T>(input_bias), data_of<T>(gamma),
                                             data_of<T>(beta), epsilon, rows, hidden, preLayerNorm,
                                             mlp_after_attn, current_stream());
    const int width = static_cast<int>(q_int8 ? weight.size(0) : weight.size(1));
    if (q_int8) {
        quantized_gemm<T>(output, data_of<T>(inp_norm), weight, q_scale, static_cast<int>(q_scale.size(0)), rows);
    } else {
        bind_handle(current_stream());
        project<T>(width, rows, hidden, weight, data_of<T>(inp_norm), output);
    }
    if (act_func_type == ActivationFuncType::GELU) {
        inference::launch_bias_gelu<T>(data_of<T>(output), data_of<T>(bias), width, rows, current_stream());
    } else if (act_func_type == ActivationFuncType::ReLU) {
        inference::launch_bias_relu<T>(data_of<T>(output), data_of<T>(bias), width, rows, current_stream());
    }
    return inp_norm;
}

// An fp weight [in, out] of a projection from `in` columns.
template <typename T>
void require_fp_weight(const at::Tensor& activation, const char* name, int64_t rows, int64_t in,
                       const at::Tensor& weight)
{
    TORCH_CHECK(weight.dim() == 2, "weight must be 2-D, got rank ", weight.dim());
    TORCH_CHECK(weight.size(0) == in, "weight.size(0) (", weight.size(0), ") must equal the input width (", in,
                ")");
    inference_checks::require_projection<T>(activation, name, rows, in, weight, weight.size(1));
}

// The weight of a projection from `in` columns: [in, out] in fp, [out, in]
// in int8 with its scales.
template <typename T>
void require_weight(const at::Tensor& activation, const char* name, int64_t rows, int64_t in,
                    const at::Tensor& weight, const at::Tensor& q_scale, bool q_int8)
{
    if (!q_int8) return require_fp_weight<T>(activation, name, rows, in, weight);
    require_row_group_weight(weight, q_scale, in, sizeof(T));
    require_elements<T>(activation, name, rows * in);
}

}  // namespace

template <typename T>
std::vector<at::Tensor> tq_qkv_gemm(at::Tensor& input, at::Tensor& weight, at::Tensor& q_scale, at::Tensor& bias,
                                    at::Tensor& gamma, at::Tensor& beta, const float epsilon, bool add_bias,
                                    unsigned num_layers, bool q_int8)
{
    const int rows = checked_rows(input);
    const int64_t hidden = input.size(2);
    require_weight<T>(input, "input", rows, hidden, weight, q_scale, q_int8);
    const int64_t out_size = q_int8 ? weight.size(0) : weight.size(1);
    TORCH_CHECK(out_size <= 3 * hidden, "the QKV output width (", out_size, ") exceeds 3 x the hidden size (",
                hidden, "), where the normalised input lies");
    inference_checks::require_layer_norm<T>(input, "input", gamma, beta, rows, hidden);
    if (add_bias) require_bias<T>(bias, rows, out_size);

    ensure_workspace<T>(hidden, input.size(0), num_layers);
    require_view<T>("qkv_gemm", 0, uint64_t(rows) * out_size, input);
    require_view<T>("qkv_gemm", 3 * uint64_t(rows) * hidden, uint64_t(rows) * hidden, input);
    at::Tensor output = view_at<T>(0, {input.size(0), input.size(1), out_size}, input);
    at::Tensor inp_norm =
        qkv_unfused_cublas<T>(output, input, weight, q_scale, bias, gamma, beta, epsilon, add_bias, q_int8);
    return {output, inp_norm};
}

template <typename T>
std::vector<at::Tensor> tq_mlp_gemm(at::Tensor& input, at::Tensor& residual, at::Tensor& input_bias,
                                    at::Tensor& weight, at::Tensor& bias, at::Tensor& gamma, at::Tensor& beta,
                                    const float epsilon, bool preLayerNorm, bool mlp_after_attn,
                                    at::Tensor& q_scale, bool q_int8, int activation_type)
{
    at::Tensor input_cont = input.contiguous();
    const int out_rows = checked_rows(input_cont);
    at::Tensor& vals = mlp_after_attn ? input : residual;
    const int rows = checked_rows(vals);
    const int64_t hidden = vals.size(2);
    require_weight<T>(vals, "the layer-norm input", rows, hidden, weight, q_scale, q_int8);
    inference_checks::require_layer_norm<T>(vals, "the layer-norm input", gamma, beta, rows, hidden);
    if (mlp_after_attn && rows > 0) {
        require_elements<T>(residual, "residual", int64_t{rows} * hidden);
        require_elements<T>(input_bias, "input_bias", hidden);
    }
    const int64_t out_size = q_int8 ? weight.size(0) : weight.size(1);
    const auto act = static_cast<ActivationFuncType>(activation_type);
    if (act == ActivationFuncType::GELU || act == ActivationFuncType::ReLU) require_bias<T>(bias, rows, out_size);
    require_view<T>("mlp_gemm", 0, uint64_t(std::max(rows, out_rows)) * out_size, input_cont);

    at::Tensor output = view_at<T>(0, {input_cont.size(0), input_cont.size(1), out_size}, input_cont);
    at::Tensor normalised = mlp_unfused_cublas<T>(output, vals, residual, input_bias, weight, bias, gamma, beta,
                                                  epsilon, preLayerNorm, mlp_after_attn, q_scale, q_int8, act);
    return {output, normalised};
}

template <typename T>
at::Tensor tq_vector_matmul(at::Tensor& input, at::Tensor& weight, bool async_op, at::Tensor& q_scale, bool q_int8)
{
    at::Tensor input_cont = input.contiguous();
    const int rows = checked_rows(input_cont);
    const int64_t in = input_cont.size(2);
    require_weight<T>(input_cont, "input", rows, in, weight, q_scale, q_int8);
    const int64_t out_size = q_int8 ? weight.size(0) : weight.size(1);
    at::Tensor output = at::empty({input_cont.size(0), input_cont.size(1), out_size}, options_like(input_cont));
    require_elements<T>(output, "the output", rows * out_size);
    if (q_int8) {
        quantized_gemm<T>(output, data_of<T>(input_cont), weight, q_scale, static_cast<int>(q_scale.size(0)), rows);
    } else {
        bind_handle(Context::Instance().GetCurrentStream(async_op));
        project<T>(static_cast<int>(out_size), rows, static_cast<int>(in), weight, data_of<T>(input_cont), output);
    }
    return output;
}

template <typename T>
at::Tensor tq_linear_layer(at::Tensor& input, at::Tensor& weight, at::Tensor& bias, unsigned num_layers)
{
    at::Tensor input_cont = input.contiguous();
    const int rows = checked_rows(input_cont);
    const int64_t in = input_cont.size(2);
    require_fp_weight<T>(input_cont, "input", rows, in, weight);
    const int64_t out_size = weight.size(1);
    require_bias<T>(bias, rows, out_size);

    ensure_workspace<T>(in, input_cont.size(0), num_layers);
    require_view<T>("linear_layer", 0, uint64_t(rows) * out_size, input_cont);
    const uint64_t output_bytes = uint64_t(rows) * out_size * sizeof(T);
    const at::Tensor operand = outside_output<T>(input_cont, int64_t{rows} * in, output_bytes);
    at::Tensor output = view_at<T>(0, {input_cont.size(0), input_cont.size(1), out_size}, input_cont);
    bind_handle(current_stream());
    project<T>(static_cast<int>(out_size), rows, static_cast<int>(in), weight, data_of<T>(operand), output);
    inference::launch_bias_add<T>(data_of<T>(output), data_of<T>(bias), static_cast<int>(out_size), rows,
                                  current_stream());
    return output;
}

template <typename T>
at::Tensor fused_gemm_gelu(at::Tensor& input, at::Tensor& weight, at::Tensor& bias, at::Tensor& weight_out,
                           const float /*epsilon*/, bool /*preLayerNorm*/, bool /*async_op*/)
{
    at::Tensor input_cont = input.contiguous();
    const int rows = checked_rows(input_cont);
    const int64_t in = input_cont.size(2);
    require_fp_weight<T>(input_cont, "input", rows, in, weight);
    const int64_t mid = weight.size(1);
    TORCH_CHECK(weight_out.dim() == 2 && weight_out.size(0) == mid,
                "weight_out must be [weight.size(1), out], got sizes ", weight_out.sizes());
    require_bias<T>(bias, rows, mid);
    const auto options = options_like(input_cont);
    at::Tensor intermediate = at::empty({input_cont.size(0), input_cont.size(1), mid}, options);
    at::Tensor output = at::empty({input_cont.size(0), input_cont.size(1), weight_out.size(1)}, options);
    inference_checks::require_projection<T>(intermediate, "the intermediate", rows, mid, weight_out,
                                            weight_out.size(1));
    require_elements<T>(output, "the output", rows * weight_out.size(1));

    bind_handle(current_stream());
    project<T>(static_cast<int>(mid), rows, static_cast<int>(in), weight, data_of<T>(input_cont), intermediate);
    inference::launch_bias_gelu<T>(data_of<T>(intermediate), data_of<T>(bias), static_cast<int>(mid), rows,
                                   current_stream());
    project<T>(static_cast<int>(weight_out.size(1)), rows, static_cast<int>(mid), weight_out,
               data_of<T>(intermediate), output);
    return output;
}

template <typename T>
at::Tensor einsum_sec_sm_ecm(at::Tensor& Q, at::Tensor& W)
{
    TORCH_CHECK(Q.dim() == 3 && W.dim() == 2 && Q.size(0) == W.size(0),
                "Q must be [s, e, c] and W [s, m], got sizes ", Q.sizes(), " and ", W.sizes());
    const int m = checked_int(W.size(1), "W.size(1)");
    const int n = checked_int(Q.size(1) * Q.size(2), "Q.size(1) x Q.size(2)");
    const int k = checked_int(Q.size(0), "Q.size(0)");
    require_elements<T>(Q, "Q", int64_t{k} * n);
    require_elements<T>(W, "W", int64_t{k} * m);

    ensure_workspace<T>(W.size(1), Q.size(0), 1);
    require_view<T>("einsum_sec_sm_ecm", 0, uint64_t(n) * m, Q);
    const at::Tensor q_operand = outside_output<T>(Q, int64_t{k} * n, uint64_t(n) * m * sizeof(T));
    at::Tensor O = view_at<T>(0, {Q.size(1), Q.size(2), W.size(1)}, Q);
    bind_handle(current_stream());
    gemm<T>(rocblas_operation_transpose, m, n, k, data_of<T>(W), data_of<T>(q_operand), data_of<T>(O));
    return O;
}

#define INSTANTIATE_GEMM_OPERATORS(T)                                                                             \
    template std::vector<at::Tensor> tq_qkv_gemm<T>(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&,            \
                                                    at::Tensor&, at::Tensor&, const float, bool, unsigned, bool);  \
    template std::vector<at::Tensor> tq_mlp_gemm<T>(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&,            \
                                                    at::Tensor&, at::Tensor&, at::Tensor&, const float, bool, bool, \
                                                    at::Tensor&, bool, int);                                       \
    template at::Tensor tq_vector_matmul<T>(at::Tensor&, at::Tensor&, bool, at::Tensor&, bool);                    \
    template at::Tensor tq_linear_layer<T>(at::Tensor&, at::Tensor&, at::Tensor&, unsigned);                       \
    template at::Tensor fused_gemm_gelu<T>(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, const float, bool,  \
                                           bool);                                                                  \
    template at::Tensor einsum_sec_sm_ecm<T>(at::Tensor&, at::Tensor&);

INSTANTIATE_GEMM_OPERATORS(float)
INSTANTIATE_GEMM_OPERATORS(__half)
