// flatops: PyTorch's dense flatten and unflatten, bound as they are.
#include <torch/extension.h>

#include <vector>

at::Tensor flatten(std::vector<at::Tensor> tensors) { return at::flatten_dense_tensors(tensors); }

std::vector<at::Tensor> unflatten(at::Tensor flat, std::vector<at::Tensor> tensors)
{
    return at::unflatten_dense_tensors(flat, tensors);
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m)
{
    m.def("flatten", &flatten, "Flatten dense tensors");
    m.def("unflatten", &unflatten, "Unflatten dense tensors");
}
