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
using inference_checks::require_values;
using inference_workspace::Region;

namespace {

// Computes C = A x op(B) on the Context's BLAS handle, so the work goes to whatever stream the
// handle is bound to: call bind_handle first. The factor of 0 on C keeps its old contents out of
// the result, so the output may be uninitialised or reused memory. Sizes and overlaps are left to
// the operators to check.
template <typename T>
void gemm(rocblas_operation op_B, int m, int n, int k, const T* A, const T* B, T* C)
{
    const float alpha = 1.0f;
    const float gemm_beta = 0.0f;
    cublas_gemm_ex(Context::Instance().GetCublasHandle(), rocblas_operation_none, op_B, m, n, k,
                   &alpha, &gemm_beta, A, B, C, rocblas_gemm_algo_standard);
}

// Swapping the storage order replaces a transposition, and no data moves. With rows 2, in 3 and
// out 4, the row-major weight [3, 4] is a column-major 4 x 3 matrix and the input [2, 3] is 3 x 2;
// their column-major 4 x 2 product is the row-major output [2, 4]. The leading int arguments
// follow the order m, n, k, and a swap would still compile.
template <typename T>
void project(int out, int rows, int in, const at::Tensor& weight, const T* input,
             const at::Tensor& output)
{
    gemm<T>(rocblas_operation_none, out, rows, in, data_of<T>(weight), input, data_of<T>(output));
}

// The handle is shared through the Context and keeps its stream between calls. tq_vector_matmul
// may leave it on a different one, so the fp paths bind it again before their own GEMM instead of
// relying on the last setting.
void bind_handle(hipStream_t stream)
{
    rocblas_set_stream(Context::Instance().GetCublasHandle(), stream);
}

// Every region an operator writes lies in the workspace.
template <typename T>
void require_region(const char* op, const Region& region)
{
    // Regions are counted in elements of T, not bytes; ensure_workspace multiplies by sizeof(T)
    // where it needs bytes.
    inference_checks::require_workspace<T>(op, region.end());
}

// Allocates the workspace for the call's batch and hidden size when there is
// none yet, and only once the regions the call writes are known to fit it: a
// refused first call leaves no workspace behind to fix the size for good. An
// existing workspace is kept whatever its size.
template <typename T>
void ensure_workspace(const char* op, const Region& region, int64_t hidden_dim, int64_t batch_size,
                      unsigned num_layers)
{
    // The first call to get here fixes the size. A later call with a larger batch does not enlarge
    // the workspace; its region goes to require_region at the end, which tests it against what is
    // there.
    if (!Context::Instance().GetWorkSpace()) {
        // With both factors 32 bits wide, hidden * batch cannot overflow once widened to uint64_t:
        // the largest product, (2^32 - 1)^2, is below 2^64. The layer count and element size are
        // left to fits_64_bits.
        const auto hidden = static_cast<unsigned>(hidden_dim);
        const auto batch = static_cast<unsigned>(batch_size);
        // Past 2^64 bytes the size would wrap to a small buffer that
        // holds none of the caches asked for.
        TORCH_CHECK_VALUE(
            inference_workspace::fits_64_bits(uint64_t{hidden} * batch, num_layers, sizeof(T)), op,
            ": a workspace of ", num_layers, " layers for batch ", batch, " and hidden size ",
            hidden, " passes 2^64 bytes");
        inference_checks::require_allocation_bytes(op, region.end() * sizeof(T),
                                                   workspace_bytes<T>(hidden, batch, num_layers));
        bind_handle(current_stream());
        allocate_workspace<T>(hidden, 0, batch, num_layers, 0);
    }
    require_region<T>(op, region);
}

// offset is in elements, because it is added to a T pointer. The result is a window on the
// workspace, not a copy: a later operator that writes the same region changes what it shows, so
// results needed longer must be copied. The workspace must exist before this is called.
template <typename T>
at::Tensor view_at(uint64_t offset, at::IntArrayRef sizes, const at::Tensor& like)
{
    return workspace_view(static_cast<T*>(Context::Instance().GetWorkSpace()) + offset, sizes,
                          options_like(like));
}

// Writes to memory the caller has already found large enough; nothing is checked here. Batch and
// tokens are folded into rows: an input [2, 5, 8] is 10 rows of 8 values.
template <typename T>
void tq_layernorm_internal(T* workspace, at::Tensor& input, at::Tensor& gamma, at::Tensor& betta,
                           float epsilon)
{
    inference::launch_layer_norm<T>(workspace, data_of<T>(input), data_of<T>(gamma),
                                    data_of<T>(betta), epsilon,
                                    static_cast<int>(input.size(0) * input.size(1)),
                                    static_cast<int>(input.size(2)), current_stream());
}

// Runs the layer norm into the workspace, projects that result into output, then adds the bias in
// place. It relies on tq_qkv_gemm for the size checks, for a workspace that holds both regions and
// for operands kept clear of the writes.
template <typename T>
at::Tensor qkv_unfused_cublas(at::Tensor& output, at::Tensor& input, at::Tensor& weight,
                              at::Tensor& q_scale, at::Tensor& bias, at::Tensor& gamma,
                              at::Tensor& beta, const float epsilon, bool add_bias, bool q_int8)
{
    const int rows = static_cast<int>(input.size(0) * input.size(1));
    const int hidden = static_cast<int>(input.size(2));
    T* normed = static_cast<T*>(Context::Instance().GetWorkSpace()) +
                inference_workspace::normalised_input(rows, hidden).offset;
    tq_layernorm_internal<T>(normed, input, gamma, beta, epsilon);
    // An int8 weight is stored [out, in] and an fp one [in, out], so the output width sits in a
    // different dimension.
    const int out_size = static_cast<int>(q_int8 ? weight.size(0) : weight.size(1));
    if (q_int8) {
        quantized_gemm<T>(output, normed, weight, q_scale, static_cast<int>(q_scale.size(0)), rows);
    } else {
        bind_handle(current_stream());
        project<T>(out_size, rows, hidden, weight, normed, output);
    }
    if (add_bias)
        inference::launch_bias_add<T>(data_of<T>(output), data_of<T>(bias), out_size, rows,
                                      current_stream());
    return workspace_view(normed, input.sizes(), options_like(input));
}

template <typename T>
at::Tensor mlp_unfused_cublas(at::Tensor& output, at::Tensor& input, at::Tensor& residual,
                              at::Tensor& input_bias, at::Tensor& weight, at::Tensor& bias,
                              at::Tensor& gamma, at::Tensor& beta, const float epsilon,
                              bool preLayerNorm, bool mlp_after_attn, at::Tensor& q_scale,
                              bool q_int8, ActivationFuncType act_func_type)
{
    const int rows = static_cast<int>(input.size(0) * input.size(1));
    const int hidden = static_cast<int>(input.size(2));
    // The layer norm writes to a tensor of its own, not to the workspace. On the fp path it is
    // queued ahead of the GEMM on the current stream, so the input, residual and layer-norm
    // parameters have been read by the time the output is written, even if they lie where it goes.
    at::Tensor inp_norm = torvex::empty_gpu(input.sizes(), options_like(input));
    inference::launch_residual_layer_norm<T>(
        data_of<T>(inp_norm), nullptr, data_of<T>(input), data_of<T>(residual),
        data_of<T>(input_bias), data_of<T>(gamma), data_of<T>(beta), epsilon, rows, hidden,
        preLayerNorm, mlp_after_attn, current_stream());
    const int width = static_cast<int>(q_int8 ? weight.size(0) : weight.size(1));
    if (q_int8) {
        quantized_gemm<T>(output, data_of<T>(inp_norm), weight, q_scale,
                          static_cast<int>(q_scale.size(0)), rows);
    } else {
        bind_handle(current_stream());
        project<T>(width, rows, hidden, weight, data_of<T>(inp_norm), output);
    }
    // Bias and activation are a single kernel. For another activation type neither branch runs:
    // the output stays the plain projection without the bias, which is why tq_mlp_gemm leaves the
    // bias unchecked in that case.
    if (act_func_type == ActivationFuncType::GELU) {
        inference::launch_bias_gelu<T>(data_of<T>(output), data_of<T>(bias), width, rows,
                                       current_stream());
    } else if (act_func_type == ActivationFuncType::ReLU) {
        inference::launch_bias_relu<T>(data_of<T>(output), data_of<T>(bias), width, rows,
                                       current_stream());
    }
    return inp_norm;
}

// An fp weight [in, out] of a projection from `in` columns.
template <typename T>
void require_fp_weight(const at::Tensor& activation, const char* name, int64_t rows, int64_t in,
                       const at::Tensor& weight)
{
    TORCH_CHECK_VALUE(weight.dim() == 2, "weight must be 2-D, got rank ", weight.dim());
    TORCH_CHECK_VALUE(weight.size(0) == in, "weight.size(0) (", weight.size(0),
                      ") must equal the input width (", in, ")");
    inference_checks::require_projection<T>(activation, name, rows, in, weight, weight.size(1));
}

// The weight of a projection from `in` columns: [in, out] in fp, [out, in]
// in int8 with its scales.
template <typename T>
void require_weight(const at::Tensor& activation, const char* name, int64_t rows, int64_t in,
                    const at::Tensor& weight, const at::Tensor& q_scale, bool q_int8)
{
    if (!q_int8) return require_fp_weight<T>(activation, name, rows, in, weight);
    // This check is given the weight and its scales but not the activation, whose rows * in values
    // are therefore checked separately. The fp path hands activation and weight together to
    // require_projection.
    require_row_group_weight(weight, q_scale, in, sizeof(T));
    require_values<T>(activation, name, rows * in);
}

}  // namespace

// Activations, weights, biases and layer-norm parameters are read as dense
// arrays: strided ones are read through contiguous copies.
template <typename T>
std::vector<at::Tensor> tq_qkv_gemm(at::Tensor& input, at::Tensor& weight, at::Tensor& q_scale,
                                    at::Tensor& bias, at::Tensor& gamma, at::Tensor& beta,
                                    const float epsilon, bool add_bias, unsigned num_layers,
                                    bool q_int8)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor q_scale_cont = q_int8 ? q_scale.contiguous() : q_scale;
    at::Tensor bias_cont = add_bias ? bias.contiguous() : bias;
    at::Tensor gamma_cont = gamma.contiguous();
    at::Tensor beta_cont = beta.contiguous();
    const int rows = checked_rows(input_cont);
    const int64_t hidden = input_cont.size(2);
    require_weight<T>(input_cont, "input", rows, hidden, weight_cont, q_scale_cont, q_int8);
    const int64_t out_size = q_int8 ? weight.size(0) : weight.size(1);
    // The output comes first in the workspace and the normalised input behind it. An output 3 x
    // hidden wide, such as 24 for hidden 8, may end exactly where the normalised input starts; a
    // wider one would overwrite rows the GEMM is still reading.
    const Region output_region = inference_workspace::gemm_output(rows, out_size);
    const Region normed_region = inference_workspace::normalised_input(rows, hidden);
    TORCH_CHECK_VALUE(output_region.end() <= normed_region.offset, "the QKV output width (",
                      out_size, ") exceeds 3 x the hidden size (", hidden,
                      "), where the normalised input lies");
    inference_checks::require_layer_norm<T>(input_cont, "input", gamma_cont, beta_cont, rows,
                                            hidden);
    if (add_bias) require_bias<T>(bias_cont, rows, out_size);

    // The normalised input lies behind the output.
    ensure_workspace<T>("qkv_gemm", normed_region, hidden, input_cont.size(0), num_layers);
    // The layer norm writes the normalised input while other rows of the
    // input are still read; the input is read no more once the GEMM writes
    // the output. The parameters are read while both are written.
    input_cont = outside_written<T>(input_cont, {normed_region});
    // The regions have addresses only once the workspace exists, so moving operands out of them
    // must stay below ensure_workspace.
    const WrittenRegions written{output_region, normed_region};
    gamma_cont = outside_written<T>(gamma_cont, written);
    beta_cont = outside_written<T>(beta_cont, written);
    weight_cont = outside_written<T>(weight_cont, written);
    if (q_int8) q_scale_cont = outside_written<T>(q_scale_cont, written);
    if (add_bias) bias_cont = outside_written<T>(bias_cont, written);
    at::Tensor output =
        view_at<T>(0, {input_cont.size(0), input_cont.size(1), out_size}, input_cont);
    at::Tensor inp_norm =
        qkv_unfused_cublas<T>(output, input_cont, weight_cont, q_scale_cont, bias_cont, gamma_cont,
                              beta_cont, epsilon, add_bias, q_int8);
    // Both tensors are views of the workspace. The next operator that writes its output at offset
    // 0, such as tq_mlp_gemm or tq_linear_layer, overwrites the first one.
    return {output, inp_norm};
}

// Normalises and projects, then applies bias and activation together. The output is a workspace
// view, while the normalised tensor is an allocation of its own. With no layer count to size it
// by, this operator does not create the workspace, so one that does, such as tq_qkv_gemm, must
// have run before.
template <typename T>
std::vector<at::Tensor> tq_mlp_gemm(at::Tensor& input, at::Tensor& residual, at::Tensor& input_bias,
                                    at::Tensor& weight, at::Tensor& bias, at::Tensor& gamma,
                                    at::Tensor& beta, const float epsilon, bool preLayerNorm,
                                    bool mlp_after_attn, at::Tensor& q_scale, bool q_int8,
                                    int activation_type)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor residual_cont = residual.contiguous();
    at::Tensor input_bias_cont = mlp_after_attn ? input_bias.contiguous() : input_bias;
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor q_scale_cont = q_int8 ? q_scale.contiguous() : q_scale;
    at::Tensor gamma_cont = gamma.contiguous();
    at::Tensor beta_cont = beta.contiguous();
    const auto act = static_cast<ActivationFuncType>(activation_type);
    const bool activates = act == ActivationFuncType::GELU || act == ActivationFuncType::ReLU;
    at::Tensor bias_cont = activates ? bias.contiguous() : bias;

    // The output takes the input's rows and element type; the GEMM runs over
    // the rows of the layer-norm input, so the two must agree.
    const int out_rows = checked_rows(input_cont);
    // A count of 0 asks for no particular amount of data. When mlp_after_attn is false, the input
    // supplies just its sizes and tensor options, and its values are not read.
    require_values<T>(input_cont, "input", 0);
    at::Tensor& vals = mlp_after_attn ? input_cont : residual_cont;
    const int rows = checked_rows(residual_cont);
    // Just the products batch x tokens are compared: an input [2, 5, h] and a residual [10, 1, h]
    // agree at 10 rows. The output then takes its leading sizes from the input, and the normalised
    // tensor its shape from vals.
    TORCH_CHECK_VALUE(rows == out_rows, "residual has ", rows, " rows (batch x tokens), input ",
                      out_rows);
    const int64_t hidden = vals.size(2);
    require_weight<T>(vals, mlp_after_attn ? "input" : "residual", rows, hidden, weight_cont,
                      q_scale_cont, q_int8);
    inference_checks::require_layer_norm<T>(vals, mlp_after_attn ? "input" : "residual", gamma_cont,
                                            beta_cont, rows, hidden);
    // In this mode the input, residual and input_bias are separate operands, so the residual must
    // match the input's width. Otherwise vals is the residual itself, already checked above, and
    // input_bias is not checked.
    if (mlp_after_attn) {
        TORCH_CHECK_VALUE(residual_cont.size(2) == hidden, "residual.size(2) (",
                          residual_cont.size(2), ") must equal the input width (", hidden, ")");
        require_values<T>(residual_cont, "residual", int64_t{rows} * hidden,
                          inference::kLayerNormAlignment<T>);
        inference_checks::require_row_vector<T>(input_bias_cont, "input_bias", rows, hidden,
                                                inference::kLayerNormAlignment<T>);
    }
    const int64_t out_size = q_int8 ? weight.size(0) : weight.size(1);
    if (activates) require_bias<T>(bias_cont, rows, out_size);
    const Region output_region = inference_workspace::gemm_output(rows, out_size);
    require_region<T>("mlp_gemm", output_region);
    // The GEMM writes the output while it reads the weight; the bias is read after.
    weight_cont = outside_written<T>(weight_cont, {output_region});
    if (activates) bias_cont = outside_written<T>(bias_cont, {output_region});

    at::Tensor output =
        view_at<T>(0, {input_cont.size(0), input_cont.size(1), out_size}, input_cont);
    at::Tensor normalised = mlp_unfused_cublas<T>(
        output, vals, residual_cont, input_bias_cont, weight_cont, bias_cont, gamma_cont, beta_cont,
        epsilon, preLayerNorm, mlp_after_attn, q_scale_cont, q_int8, act);
    return {output, normalised};
}

// The result is a fresh tensor, not a workspace view, so later operators do not overwrite it. The
// fp path needs no workspace at all and can read operands that lie in one where they are.
template <typename T>
at::Tensor tq_vector_matmul(at::Tensor& input, at::Tensor& weight, bool async_op,
                            at::Tensor& q_scale, bool q_int8)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor q_scale_cont = q_int8 ? q_scale.contiguous() : q_scale;
    const int rows = checked_rows(input_cont);
    const int64_t in = input_cont.size(2);
    require_weight<T>(input_cont, "input", rows, in, weight_cont, q_scale_cont, q_int8);
    const int64_t out_size = q_int8 ? weight.size(0) : weight.size(1);
    at::Tensor output = torvex::empty_gpu({input_cont.size(0), input_cont.size(1), out_size},
                                          options_like(input_cont));
    if (q_int8) {
        quantized_gemm<T>(output, data_of<T>(input_cont), weight_cont, q_scale_cont,
                          static_cast<int>(q_scale_cont.size(0)), rows);
    } else {
        bind_handle(Context::Instance().GetCurrentStream(async_op));
        project<T>(static_cast<int>(out_size), rows, static_cast<int>(in), weight_cont,
                   data_of<T>(input_cont), output);
    }
    return output;
}

template <typename T>
at::Tensor tq_linear_layer(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                           unsigned num_layers)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor bias_cont = bias.contiguous();
    const int rows = checked_rows(input_cont);
    const int64_t in = input_cont.size(2);
    require_fp_weight<T>(input_cont, "input", rows, in, weight_cont);
    const int64_t out_size = weight.size(1);
    require_bias<T>(bias_cont, rows, out_size);

    const Region output_region = inference_workspace::gemm_output(rows, out_size);
    // The input width serves as the hidden size if this call has to create the workspace. An
    // output too wide for a workspace of that size is refused before anything is allocated.
    ensure_workspace<T>("linear_layer", output_region, in, input_cont.size(0), num_layers);
    // Held under a second name because input_cont still supplies the sizes and options of the
    // output view. The GEMM writes the output while reading input and weight, and the bias is read
    // after that, so all three must lie outside the region.
    const at::Tensor operand = outside_written<T>(input_cont, {output_region});
    weight_cont = outside_written<T>(weight_cont, {output_region});
    bias_cont = outside_written<T>(bias_cont, {output_region});
    at::Tensor output =
        view_at<T>(0, {input_cont.size(0), input_cont.size(1), out_size}, input_cont);
    bind_handle(current_stream());
    project<T>(static_cast<int>(out_size), rows, static_cast<int>(in), weight_cont,
               data_of<T>(operand), output);
    inference::launch_bias_add<T>(data_of<T>(output), data_of<T>(bias_cont),
                                  static_cast<int>(out_size), rows, current_stream());
    return output;
}

// Two projections with a GELU between them: in to mid with a bias, then mid to out without one.
// The unnamed parameters do not affect the result. Intermediate and output are new tensors, so the
// workspace is not involved.
template <typename T>
at::Tensor fused_gemm_gelu(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                           at::Tensor& weight_out, const float /*epsilon*/, bool /*preLayerNorm*/,
                           bool /*async_op*/)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor bias_cont = bias.contiguous();
    at::Tensor weight_out_cont = weight_out.contiguous();
    const int rows = checked_rows(input_cont);
    const int64_t in = input_cont.size(2);
    require_fp_weight<T>(input_cont, "input", rows, in, weight_cont);
    const int64_t mid = weight.size(1);
    // The second weight must start where the first ends: with weight [1024, 4096], weight_out must
    // be [4096, out].
    TORCH_CHECK_VALUE(weight_out.dim() == 2 && weight_out.size(0) == mid,
                      "weight_out must be [weight.size(1), out], got sizes ", weight_out.sizes());
    require_bias<T>(bias_cont, rows, mid);
    checked_int(weight_out.size(1), "the output width");
    require_values<T>(weight_out_cont, "weight_out", mid * weight_out.size(1));
    const auto options = options_like(input_cont);
    at::Tensor intermediate =
        torvex::empty_gpu({input_cont.size(0), input_cont.size(1), mid}, options);
    at::Tensor output =
        torvex::empty_gpu({input_cont.size(0), input_cont.size(1), weight_out.size(1)}, options);

    bind_handle(current_stream());
    project<T>(static_cast<int>(mid), rows, static_cast<int>(in), weight_cont,
               data_of<T>(input_cont), intermediate);
    inference::launch_bias_gelu<T>(data_of<T>(intermediate), data_of<T>(bias_cont),
                                   static_cast<int>(mid), rows, current_stream());
    project<T>(static_cast<int>(weight_out.size(1)), rows, static_cast<int>(mid), weight_out_cont,
               data_of<T>(intermediate), output);
    return output;
}

// Computes O[e, c, m] as the sum over s of Q[s, e, c] * W[s, m], in one GEMM that folds e and c
// into a single index.
template <typename T>
at::Tensor einsum_sec_sm_ecm(at::Tensor& Q, at::Tensor& W)
{
    TORCH_CHECK_VALUE(Q.dim() == 3 && W.dim() == 2 && Q.size(0) == W.size(0),
                      "Q must be [s, e, c] and W [s, m], got sizes ", Q.sizes(), " and ",
                      W.sizes());
    const at::Tensor Q_cont = Q.contiguous();
    const at::Tensor W_cont = W.contiguous();
    // With s 2, e 3, c 4 and m 5 this gives m = 5, n = 12, k = 2. Read column-major, W is 5 x 2
    // and Q is 12 x 2; the summed index s is outermost in Q, so the GEMM has to transpose it to 2
    // x 12. The 5 x 12 product is the row-major O [3, 4, 5].
    const int m = checked_int(W.size(1), "W.size(1)");
    const int n = checked_int(Q.size(1) * Q.size(2), "Q.size(1) x Q.size(2)");
    const int k = checked_int(Q.size(0), "Q.size(0)");
    require_values<T>(Q_cont, "Q", int64_t{k} * n);
    require_values<T>(W_cont, "W", int64_t{k} * m);

    const Region output_region = inference_workspace::gemm_output(n, m);
    // If this call creates the workspace, it is sized for hidden size W.size(1), batch Q.size(0)
    // and one layer, and later operators have to fit into that.
    ensure_workspace<T>("einsum_sec_sm_ecm", output_region, W.size(1), Q.size(0), 1);
    // Either operand may be an earlier operator's result (W, the tokens, is
    // the usual one).
    const at::Tensor q_operand = outside_written<T>(Q_cont, {output_region});
    const at::Tensor w_operand = outside_written<T>(W_cont, {output_region});
    at::Tensor O = view_at<T>(0, {Q.size(1), Q.size(2), W.size(1)}, Q_cont);
    bind_handle(current_stream());
    gemm<T>(rocblas_operation_transpose, m, n, k, data_of<T>(w_operand), data_of<T>(q_operand),
            data_of<T>(O));
    return O;
}

// Operators called from other translation units must be listed here, because their template bodies
// are visible in this one alone. Each signature has to match its definition exactly, so a changed
// parameter must be changed in both places.
#define INSTANTIATE_GEMM_OPERATORS(T)                                                              \
    template std::vector<at::Tensor> tq_qkv_gemm<T>(at::Tensor&, at::Tensor&, at::Tensor&,         \
                                                    at::Tensor&, at::Tensor&, at::Tensor&,         \
                                                    const float, bool, unsigned, bool);            \
    template std::vector<at::Tensor> tq_mlp_gemm<T>(                                               \
        at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&, \
        const float, bool, bool, at::Tensor&, bool, int);                                          \
    template at::Tensor tq_vector_matmul<T>(at::Tensor&, at::Tensor&, bool, at::Tensor&, bool);    \
    template at::Tensor tq_linear_layer<T>(at::Tensor&, at::Tensor&, at::Tensor&, unsigned);       \
    template at::Tensor fused_gemm_gelu<T>(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&,     \
                                           const float, bool, bool);                               \
    template at::Tensor einsum_sec_sm_ecm<T>(at::Tensor&, at::Tensor&);

INSTANTIATE_GEMM_OPERATORS(float)
INSTANTIATE_GEMM_OPERATORS(__half)
