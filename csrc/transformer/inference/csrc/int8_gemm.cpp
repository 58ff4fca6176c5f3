// Int8 weight paths: the weight [out, in] is expanded into a temporary of T
// and multiplied as input x weight^T (op_A transposed, lda = in).
#include "inference_int8.h"

#include <hip/hip_fp16.h>

#include <algorithm>

#include "inference_checks.h"
#include "inference_context.h"
#include "inference_cublas_wrappers_hip.h"
#include "inference_elementwise.h"
#include "inference_kernels.h"
#include "inference_tensors.h"
#include "launch_limits.h"

using inference_checks::checked_int;
using inference_checks::require_values;

namespace {

// Seen column-major, as rocBLAS reads memory, the row-major weight [out, in] is an in x out matrix
// and the input [rows, in] is in x rows. Transposing the weight gives (out x in) x (in x rows) =
// out x rows, which is the row-major output [rows, out]. So m is out, n is rows and k is in: a
// weight [8, 4] with 3 input rows gives m = 8, n = 3, k = 4 and fills an output [3, 8].
template <typename T>
void transposed_weight_gemm(int m, int n, int k, const at::Tensor& weight16, const T* input,
                            const at::Tensor& output)
{
    const float alpha = 1.0f;
    // A beta of 0 makes the product overwrite the output without reading it, so the callers can
    // pass freshly allocated, uninitialised memory.
    const float gemm_beta = 0.0f;
    rocblas_handle handle = Context::Instance().GetCublasHandle();
    // The handle is shared by the GEMMs of the process and keeps its last stream, so the stream is
    // set before each product. It has to be the stream that the weight's expansion was queued on,
    // or the product could read the weight before it is written.
    rocblas_set_stream(handle, current_stream());
    cublas_gemm_ex(handle, rocblas_operation_transpose, rocblas_operation_none, m, n, k, &alpha,
                   &gemm_beta, data_of<T>(weight16), input, data_of<T>(output),
                   rocblas_gemm_algo_standard);
}

void require_int8_weight(const at::Tensor& weight, int64_t in)
{
    // The rank comes first because the checks after it read size(0) and size(1).
    TORCH_CHECK_VALUE(weight.dim() == 2, "weight must be a 2-D int8 [out, in] tensor, got rank ",
                      weight.dim());
    TORCH_CHECK_VALUE(weight.size(1) == in, "weight.size(1) (", weight.size(1),
                      ") must equal the input width (", in, ")");
    // The row count is checked on its own as well as in the product: with an input width of 0 the
    // product is 0 however many rows there are, and the count is later cast to int.
    checked_int(weight.size(0), "weight.size(0)");
    checked_int(weight.size(0) * weight.size(1), "the number of weights");
    require_values<int8_t>(weight, "weight", weight.size(0) * weight.size(1),
                           inference::kInt8WeightAlignment);
}

// The merged layout: 2^merge_count parts along the input width, each of
// (in / parts) x out weights in `groups` equal groups.
void require_merged_groups(const at::Tensor& weight, const at::Tensor& q_scale, int groups,
                           int merge_count)
{
    // Checked before the shift below, which is undefined for a negative count. The callers run
    // int8_output first, so the weight is already known to be 2-D here.
    TORCH_CHECK_VALUE(merge_count >= 0 && merge_count < 31, "merge_count (", merge_count,
                      ") must be in 0 ... 30");
    const int64_t parts = int64_t{1} << merge_count;
    const int64_t out = weight.size(0);
    const int64_t in = weight.size(1);
    // An empty weight has nothing to expand, so groups and q_scale are accepted as they are.
    if (out * in == 0) return;
    TORCH_CHECK_VALUE(in % parts == 0, "the input width (", in,
                      ") must be a multiple of 2^merge_count (", parts, ")");
    inference_checks::require_launch_blocks("the int8 weight's expansion (a block per column)", in);
    // With in = 1024, out = 512 and merge_count = 1 there are 2 parts of 512 * 512 = 262144
    // weights. With groups = 4 each group has 65536 weights, and q_scale must hold 4 * 2 = 8
    // values.
    const int64_t part_weights = in / parts * out;
    TORCH_CHECK_VALUE(groups >= 1 && part_weights % groups == 0, "groups (", groups,
                      ") must divide the weights of each part (", part_weights, ")");
    // The product stays small: groups divides the weights of a part, so groups * parts is at most
    // the number of weights, which require_int8_weight has bounded.
    require_values<float>(q_scale, "q_scale", groups * parts);
}

// The int8 operators' output [c0, c1, out] and their contiguous activation.
at::Tensor int8_output(const at::Tensor& input_cont, const at::Tensor& weight)
{
    // The input and the weight are both checked before the output is allocated. The output's
    // values stay undefined until the GEMM fills them.
    const int64_t rows = inference_checks::checked_rows(input_cont);
    require_int8_weight(weight, input_cont.size(2));
    require_values<__half>(input_cont, "input", rows * input_cont.size(2));
    return torvex::empty_gpu({input_cont.size(0), input_cont.size(1), weight.size(0)},
                             options_like(input_cont));
}

void require_output_bias(const at::Tensor& bias, const at::Tensor& output)
{
    // One bias value per output column, read again for each of the batch * tokens rows.
    inference_checks::require_bias<__half>(bias, output.size(0) * output.size(1), output.size(2));
}

void add_bias_to(at::Tensor& output, at::Tensor& bias)
{
    // Works in place on the product, so it must be queued after the GEMM and on the same stream.
    // The sizes and the bias are not checked here: callers run require_output_bias beforehand.
    inference::launch_bias_add<__half>(
        data_of<__half>(output), data_of<__half>(bias), static_cast<int>(output.size(2)),
        static_cast<int>(output.size(0) * output.size(1)), current_stream());
}

}  // namespace

// Whole rows of the weight per group: the expansion covers a weight whose
// rows split into `groups` blocks of whole launch blocks of rows.
void require_row_group_weight(const at::Tensor& weight, const at::Tensor& q_scale, int64_t in,
                              size_t element_size)
{
    require_int8_weight(weight, in);
    // The callers take the number of groups from q_scale.size(0), also for
    // a weight with nothing to expand.
    TORCH_CHECK_VALUE(q_scale.dim() >= 1,
                      "q_scale must hold the group scales along its first dimension, got rank ",
                      q_scale.dim());
    const int64_t out = weight.size(0);
    const int64_t groups = q_scale.size(0);
    if (out * in == 0) return;
    // Also keeps the division below defined: a width of 1 to 3 would give 0 words.
    TORCH_CHECK_VALUE(in >= 4 && in % 4 == 0, "the int8 weight's input width (", in,
                      ") must be a multiple of 4");
    const int64_t words = in / 4;
    // Each launch block covers up to 1024 words of four weights. A width of 1024 is 256 words, so
    // a block takes 4 rows; a width of 8192 is 2048 words, so a block takes a single row. With 4
    // rows per block and 2 groups, the number of rows must be a multiple of 8.
    const int64_t rows_per_block = words > 1024 ? 1 : 1024 / words;
    TORCH_CHECK_VALUE(groups >= 1 && out % (rows_per_block * groups) == 0, "the int8 weight's ",
                      out, " rows must split into q_scale.size(0) (", groups,
                      ") groups of whole blocks of ", rows_per_block, " rows");
    TORCH_CHECK_VALUE(out / (rows_per_block * groups) <= kMaxLaunchBlocksY,
                      "the int8 weight's expansion needs ", out / (rows_per_block * groups),
                      " blocks per group, one launch holds at most ", kMaxLaunchBlocksY);
    require_values<float>(q_scale, "q_scale", groups);
    // Bounds bytes and not just values: 2^30 weights pass as a count, but as fp16 they take 2^31
    // bytes, which no longer fits an int.
    checked_int(out * in * static_cast<int64_t>(element_size), "the size of the expanded weight");
}

// Expands the int8 weight into a temporary of T and multiplies the raw input by it. Nothing is
// checked here, and a pointer carries no size: the caller must make sure that input holds bsz rows
// of weight.size(1) values, that output has room for bsz * weight.size(0) values, and that weight
// and qscale fit the groups, which is what require_row_group_weight tests.
template <typename T>
void quantized_gemm(at::Tensor& output, T* input, at::Tensor& weight, at::Tensor& qscale,
                    int groups, int bsz)
{
    // The expanded weight is of the operator's element type whatever the
    // output's options say.
    at::Tensor weight16 = torvex::empty_gpu(
        {weight.size(0), weight.size(1)}, torvex::current_gpu_options().dtype(scalar_type_of<T>()));
    inference::launch_dequantize<T>(data_of<T>(weight16), data_of<int8_t>(weight),
                                    data_of<float>(qscale), static_cast<unsigned>(weight.size(0)),
                                    static_cast<unsigned>(weight.size(1)),
                                    static_cast<unsigned>(groups), current_stream());
    transposed_weight_gemm<T>(static_cast<int>(weight.size(0)), bsz,
                              static_cast<int>(weight.size(1)), weight16, input, output);
}

// The fp16 overload for the merged layout, chosen when the input is a tensor and not a pointer.
// Its last int is merge_count, where the template above takes the number of rows; here the rows
// come from the input's first two dimensions.
void quantized_gemm(at::Tensor& output, at::Tensor& input, at::Tensor& weight, at::Tensor& qscale,
                    int groups, int merge_count)
{
    // The temporary takes its element type from the input, so the input must be fp16. The
    // operators below ensure this through int8_output, or by shaping the normalised input after
    // the checked one.
    at::Tensor weight16 = torvex::empty_gpu({weight.size(0), weight.size(1)}, options_like(input));
    inference::launch_dequantize<__half>(
        data_of<__half>(weight16), data_of<int8_t>(weight), data_of<float>(qscale),
        static_cast<unsigned>(weight.size(0)), static_cast<unsigned>(weight.size(1)),
        static_cast<unsigned>(groups), static_cast<unsigned>(merge_count), current_stream());
    transposed_weight_gemm<__half>(
        static_cast<int>(weight.size(0)), static_cast<int>(input.size(0) * input.size(1)),
        static_cast<int>(input.size(2)), weight16, data_of<__half>(input), output);
}

// Weights, scales, biases and residuals are read as dense arrays: strided
// ones are read through contiguous copies.
template <typename T>
at::Tensor tq_qkv_gemm_int8(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                            at::Tensor& gamma, at::Tensor& beta, const float epsilon,
                            at::Tensor& q_scale, int groups, bool add_bias)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor q_scale_cont = q_scale.contiguous();
    // Without add_bias the bias is neither copied, checked nor read, so its shape and type do not
    // matter.
    at::Tensor bias_cont = add_bias ? bias.contiguous() : bias;
    at::Tensor output = int8_output(input_cont, weight_cont);
    require_merged_groups(weight_cont, q_scale_cont, groups, 0);
    if (add_bias) require_output_bias(bias_cont, output);
    // Comes after the checks of weight, scales and bias, so that refusing one of them leaves no
    // layer norm queued.
    at::Tensor inp_norm = tq_layernorm<__half>(input_cont, gamma, beta, epsilon);
    quantized_gemm(output, inp_norm, weight_cont, q_scale_cont, groups, 0);
    if (add_bias) add_bias_to(output, bias_cont);
    return output;
}

// The normalised input is the layer norm of input + residual + input_bias;
// with preLayerNorm that sum itself is returned as the residual, otherwise
// the normalised input is.
template <typename T>
std::vector<at::Tensor> tq_mlp_gemm_int8(at::Tensor& input, at::Tensor& residual,
                                         at::Tensor& input_bias, at::Tensor& weight,
                                         at::Tensor& bias, at::Tensor& gamma, at::Tensor& beta,
                                         const float epsilon, at::Tensor& q_scale, int groups,
                                         bool preLayerNorm)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor residual_cont = residual.contiguous();
    at::Tensor input_bias_cont = input_bias.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor bias_cont = bias.contiguous();
    at::Tensor gamma_cont = gamma.contiguous();
    at::Tensor beta_cont = beta.contiguous();
    at::Tensor q_scale_cont = q_scale.contiguous();
    at::Tensor output = int8_output(input_cont, weight_cont);
    require_merged_groups(weight_cont, q_scale_cont, groups, 0);
    require_output_bias(bias_cont, output);
    // The cast cannot truncate: int8_output has already passed the row count through checked_rows.
    const int rows = static_cast<int>(input_cont.size(0) * input_cont.size(1));
    const int hidden = static_cast<int>(input_cont.size(2));
    // The residual is added row by row to the input: another width or row
    // count would pair input rows with the wrong residual values.
    TORCH_CHECK_VALUE(residual_cont.dim() == 3 &&
                          residual_cont.size(0) * residual_cont.size(1) == rows &&
                          residual_cont.size(2) == hidden,
                      "residual must be [batch, tokens, ", hidden, "] of the input's ", rows,
                      " rows, got sizes ", residual.sizes());
    // The residual and the input bias are read by the layer norm and, with preLayerNorm, by the
    // residual kernel too, so they must meet the stricter of the two alignments.
    constexpr size_t alignment =
        std::max(inference::kLayerNormAlignment<__half>, inference::kResidualAlignment<__half>);
    inference_checks::require_layer_norm<__half>(input_cont, "input", gamma_cont, beta_cont, rows,
                                                 hidden);
    require_values<__half>(residual_cont, "residual", int64_t{rows} * hidden, alignment);
    inference_checks::require_row_vector<__half>(input_bias_cont, "input_bias", rows, hidden,
                                                 alignment);
    // Needed only with preLayerNorm, because only then does the residual kernel run.
    TORCH_CHECK_VALUE(!preLayerNorm || hidden % 4 == 0, "the hidden size (", hidden,
                      ") must be a multiple of 4");

    at::Tensor inp_norm = torvex::empty_gpu_like(input_cont);
    // Copying a tensor handle shares its storage. Without preLayerNorm the layer norm below
    // therefore also fills the returned residual; with it, the handle is replaced by a separate
    // copy.
    at::Tensor residual_add = inp_norm;
    if (preLayerNorm) {
        // The sum is built in a clone because the layer norm below still reads the plain input and
        // adds the residual and the bias itself. Summing into input_cont would count them twice
        // and, for a contiguous input, overwrite the caller's tensor.
        residual_add = input_cont.clone();
        inference::launch_bias_residual<__half>(
            data_of<__half>(residual_cont), data_of<__half>(residual_add), nullptr,
            data_of<__half>(input_bias_cont), nullptr, rows, hidden, 1, false, current_stream());
    }
    inference::launch_residual_layer_norm<__half>(
        data_of<__half>(inp_norm), nullptr, data_of<__half>(input_cont),
        data_of<__half>(residual_cont), data_of<__half>(input_bias_cont),
        data_of<__half>(gamma_cont), data_of<__half>(beta_cont), epsilon, rows, hidden,
        preLayerNorm, true, current_stream());
    quantized_gemm(output, inp_norm, weight_cont, q_scale_cont, groups, 0);
    // Takes the place of add_bias_to: bias and activation are applied to the finished product in
    // place, over rows x out values.
    inference::launch_bias_gelu<__half>(data_of<__half>(output), data_of<__half>(bias_cont),
                                        static_cast<int>(weight.size(0)), rows, current_stream());
    return {output, residual_add};
}

template <typename T>
at::Tensor tq_vector_matmul_int8(at::Tensor& input, at::Tensor& weight, at::Tensor& q_scale,
                                 int groups, int merge_count)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor q_scale_cont = q_scale.contiguous();
    at::Tensor output = int8_output(input_cont, weight_cont);
    // The one operator here that passes on the caller's merge_count. With groups = 4 and
    // merge_count = 2 the input width must be a multiple of 4, and q_scale must hold 16 values.
    require_merged_groups(weight_cont, q_scale_cont, groups, merge_count);
    quantized_gemm(output, input_cont, weight_cont, q_scale_cont, groups, merge_count);
    return output;
}

template <typename T>
at::Tensor tq_linear_layer_int8(at::Tensor& input, at::Tensor& weight, at::Tensor& bias,
                                at::Tensor& q_scale, int groups)
{
    at::Tensor input_cont = input.contiguous();
    at::Tensor weight_cont = weight.contiguous();
    at::Tensor bias_cont = bias.contiguous();
    at::Tensor q_scale_cont = q_scale.contiguous();
    at::Tensor output = int8_output(input_cont, weight_cont);
    require_merged_groups(weight_cont, q_scale_cont, groups, 0);
    // The bias is required here, unlike in tq_qkv_gemm_int8, and is checked before the expansion
    // is queued.
    require_output_bias(bias_cont, output);
    quantized_gemm(output, input_cont, weight_cont, q_scale_cont, groups, 0);
    add_bias_to(output, bias_cont);
    return output;
}

// The template's body is in this .cpp, so other sources can link only to the element types
// instantiated here.
template void quantized_gemm<float>(at::Tensor&, float*, at::Tensor&, at::Tensor&, int, int);
template void quantized_gemm<__half>(at::Tensor&, __half*, at::Tensor&, at::Tensor&, int, int);
// The int8 operators exist for __half alone: int8 describes the stored weight, while activations,
// biases and results are fp16. Binding another type would need its own instantiation, and the
// bodies name __half directly.
template at::Tensor tq_qkv_gemm_int8<__half>(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&,
                                             at::Tensor&, const float, at::Tensor&, int, bool);
template std::vector<at::Tensor> tq_mlp_gemm_int8<__half>(at::Tensor&, at::Tensor&, at::Tensor&,
                                                          at::Tensor&, at::Tensor&, at::Tensor&,
                                                          at::Tensor&, const float, at::Tensor&,
                                                          int, bool);
template at::Tensor tq_vector_matmul_int8<__half>(at::Tensor&, at::Tensor&, at::Tensor&, int, int);
template at::Tensor tq_linear_layer_int8<__half>(at::Tensor&, at::Tensor&, at::Tensor&, at::Tensor&,
                                                 int);
