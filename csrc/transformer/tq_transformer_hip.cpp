// Python entries of the training transformer layer (fusedlayer, stochlayer).
#include <torch/extension.h>

#include <hip/hip_fp16.h>

#include "tq_transformer_registry.h"

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m)
{
    m.def("create_transformer_layer_fp32",
          &create_transformer_layer<float>,
          "Create Torvex Transformer Transformer Layer with fp32 (CUDA)");
    m.def("create_transformer_layer_fp16",
          &create_transformer_layer<__half>,
          "Create Torvex Transformer Transformer Layer with fp16 (CUDA)");
}
