// The kernels' element types as PyTorch names them, and the kernels' view of
// a tensor's data. __half is PyTorch's Half; every other kernel type (float,
// double, int8_t, uint8_t) is its own PyTorch type.
#pragma once

#include <torch/extension.h>

#include <hip/hip_fp16.h>

namespace torvex {

template <typename T>
struct TorchElement {
    using type = T;
};
template <>
struct TorchElement<__half> {
    using type = at::Half;
};
static_assert(sizeof(__half) == sizeof(at::Half), "both are IEEE binary16");

// PyTorch's element type of the kernel type T.
template <typename T>
constexpr at::ScalarType scalar_type_of()
{
    return c10::CppTypeToScalarType<typename TorchElement<T>::type>::value;
}

// t's data as T, unchecked: the caller has checked t's element type, which is
// T or one the code reads through T (the __half kernels read BFloat16 data as
// halves, the host optimizers address fp16 arrays through float pointers).
template <typename T>
T* data_of(const at::Tensor& t)
{
    return static_cast<T*>(t.data_ptr());
}

// t's data as T after PyTorch's own check that t holds T values.
template <typename T>
T* typed_data_of(const at::Tensor& t)
{
    return reinterpret_cast<T*>(t.data_ptr<typename TorchElement<T>::type>());
}

}  // namespace torvex
