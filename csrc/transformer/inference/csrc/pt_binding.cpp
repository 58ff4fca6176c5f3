// The inferlayer module: each Python function is bound to one operator.
#include <torch/extension.h>

#include <hip/hip_fp16.h>

#include "inference_attention.h"
#include "inference_elementwise.h"
#include "inference_gemm.h"
#include "inference_int8.h"
#include "module_entries.h"

// Each entry takes the address of one template instantiation, so the types chosen here must match
// those instantiated beside the operators. No argument names are given, so the order of the C++
// parameters is the Python interface, and reordering them changes what existing callers pass.
PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    torvex::module_entries m(module);
    m.def("softmax_fp32", &tq_softmax<float>, "Torvex SoftMax with fp32 (CUDA)");
    m.def("softmax_fp16", &tq_softmax<__half>, "Torvex SoftMax with fp16 (CUDA)");
    m.def("softmax_context_fp32", &tq_softmax_context<float>, "Torvex attention with fp32 (CUDA)");
    m.def("softmax_context_fp16", &tq_softmax_context<__half>, "Torvex attention with fp16 (CUDA)");
    // Bound to tq_softmax_context1, whose signature differs from the two entries above: it takes
    // the query and the previous and new keys and values as tensors, and has no layer_id or
    // num_layers.
    m.def("softmax_context_int8", &tq_softmax_context1<__half>,
          "Torvex attention with int8 (CUDA)");
    m.def("bias_gelu_fp32", &tq_bias_gelu<float>, "Torvex Gelu with fp32 (CUDA)");
    m.def("bias_gelu_fp16", &tq_bias_gelu<__half>, "Torvex Gelu with fp16 (CUDA)");
    m.def("bias_add_fp32", &tq_bias_add<float>, "Torvex Bias Add with fp32 (CUDA)");
    m.def("bias_add_fp16", &tq_bias_add<__half>, "Torvex Bias Add with fp16 (CUDA)");
    m.def("bias_relu_fp32", &tq_bias_relu<float>, "Torvex ReLU with fp32 (CUDA)");
    m.def("bias_relu_fp16", &tq_bias_relu<__half>, "Torvex ReLU with fp16 (CUDA)");
    m.def("bias_residual_fp32", &tq_bias_residual<float>,
          "Torvex residual-bias add with fp32 (CUDA)");
    m.def("bias_residual_fp16", &tq_bias_residual<__half>,
          "Torvex residual-bias add with fp16 (CUDA)");
    m.def("layer_norm_fp32", &tq_layernorm<float>, "Torvex layer-norm with fp32 (CUDA)");
    m.def("layer_norm_fp16", &tq_layernorm<__half>, "Torvex layer-norm with fp16 (CUDA)");
    // Operators that check the workspace raise until it has been allocated, and their message
    // names qkv_gemm, linear_layer and einsum_sec_sm_ecm as the calls that allocate it.
    m.def("qkv_gemm_fp32", &tq_qkv_gemm<float>, "Torvex qkv gemm with fp32 (CUDA)");
    m.def("qkv_gemm_fp16", &tq_qkv_gemm<__half>, "Torvex qkv gemm with fp16 (CUDA)");
    m.def("qkv_gemm_int8", &tq_qkv_gemm_int8<__half>, "Torvex qkv gemm with int8 (CUDA)");
    m.def("mlp_gemm_fp32", &tq_mlp_gemm<float>, "Torvex mlp with fp32 (CUDA)");
    m.def("mlp_gemm_fp16", &tq_mlp_gemm<__half>, "Torvex mlp with fp16 (CUDA)");
    // Returns a list of two tensors, the output and the residual, where the other int8 gemm
    // entries return one tensor.
    m.def("mlp_gemm_int8", &tq_mlp_gemm_int8<__half>, "Torvex mlp with int8 (CUDA)");
    m.def("vector_matmul_fp32", &tq_vector_matmul<float>, "Torvex vector-MM with fp32 (CUDA)");
    m.def("vector_matmul_fp16", &tq_vector_matmul<__half>, "Torvex vector-MM with fp16 (CUDA)");
    // Takes merge_count as its last argument, after groups; the other int8 gemm entries have no
    // such argument.
    m.def("vector_matmul_int8", &tq_vector_matmul_int8<__half>,
          "Torvex vector-MM with int8 (CUDA)");
    m.def("linear_layer_fp32", &tq_linear_layer<float>, "Torvex linear_layer with fp32 (CUDA)");
    m.def("linear_layer_fp16", &tq_linear_layer<__half>, "Torvex linear_layer with fp16 (CUDA)");
    m.def("linear_layer_int8", &tq_linear_layer_int8<__half>,
          "Torvex linear_layer with int8 (CUDA)");
    m.def("fused_gemm_gelu_fp32", &fused_gemm_gelu<float>, "Torvex mlp with fp32 (CUDA)");
    m.def("fused_gemm_gelu_fp16", &fused_gemm_gelu<__half>, "Torvex mlp with fp16 (CUDA)");
    // Bound without a template argument, so this name must stay a single plain function: an
    // overload would make its address ambiguous.
    m.def("residual_add", &residual_add_bias, "Torvex mlp with fp16 (CUDA)");
    m.def("apply_rotary_pos_emb", &apply_rotary_pos_emb, "Torvex mlp with fp16 (CUDA)");
    m.def("einsum_sec_sm_ecm_fp32", &einsum_sec_sm_ecm<float>, "Torvex vector-MM with fp32 (CUDA)");
    m.def("einsum_sec_sm_ecm_fp16", &einsum_sec_sm_ecm<__half>,
          "Torvex vector-MM with fp16 (CUDA)");
    m.def("moe_res_matmul", &moe_res_matmul, "Torvex moe residual matmul (CUDA)");
}
