// flatops: PyTorch's dense flatten and unflatten, with two corrections where
// the operators do not keep what the caller handed in.
#include <torch/extension.h>

#include <cstddef>
#include <string>
#include <vector>

#include "module_entries.h"
#include "tensor_checks.h"

// PyTorch concatenates tensors of different element types in their promoted
// type, so values can change on the way in (an int32 70000 next to a half
// becomes inf), and a list mixing devices can come back without the values of
// some of them (a meta tensor turns the whole result into a meta tensor).
// The flat buffer must hold every value as it was: refuse such lists, and
// tensors whose sizes reach past their storage, which the concatenation
// would read beyond it.
at::Tensor flatten(std::vector<at::Tensor> tensors)
{
    for (size_t i = 1; i < tensors.size(); ++i) {
        TORCH_CHECK_TYPE(tensors[i].scalar_type() == tensors[0].scalar_type(), "flatten: tensor ",
                         i, " holds ", tensors[i].scalar_type(), " values, tensor 0 ",
                         tensors[0].scalar_type(), "; all must hold the same element type");
        TORCH_CHECK_VALUE(tensors[i].device() == tensors[0].device(), "flatten: tensor ", i,
                          " is on ", tensors[i].device(), ", tensor 0 on ", tensors[0].device(),
                          "; all must be on the same device");
    }
    // Lists hold thousands of tensors: only a refused one is named.
    for (size_t i = 0; i < tensors.size(); ++i) {
        if (tensor_checks::elements_in_storage(tensors[i])) continue;
        const std::string name = "flatten: tensor " + std::to_string(i);
        tensor_checks::require_in_storage(tensors[i], name.c_str());
    }
    return at::flatten_dense_tensors(tensors);
}

// PyTorch returns every entry without elements as a tensor of shape [0];
// give it the entry's own shape ([0, 3], [2, 0, 5], ...), as every other
// entry has.
std::vector<at::Tensor> unflatten(at::Tensor flat, std::vector<at::Tensor> tensors)
{
    std::vector<at::Tensor> outputs = at::unflatten_dense_tensors(flat, tensors);
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].sizes() != tensors[i].sizes())
            outputs[i] = outputs[i].view(tensors[i].sizes());
    }
    return outputs;
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    torvex::module_entries m(module);
    m.def("flatten", &flatten, "Flatten dense tensors");
    m.def("unflatten", &unflatten, "Unflatten dense tensors");
}
