// How every module binds its entries: each runs with PyTorch's Python
// dispatch off, so that no tensor subclass's __torch_dispatch__ and no
// dispatch mode runs Python inside the ATen operations an entry applies to
// its arguments (contiguous, clone, empty_like, cat...). Such code could
// point a tensor at other memory, or resize it, after the entry checked it;
// with the guard those operations run on the plain tensors underneath.
#pragma once

#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/extension.h>

#include <utility>

namespace torvex {

struct no_python_dispatch {
    c10::impl::ExcludeDispatchKeyGuard exclude{
        c10::DispatchKeySet({c10::DispatchKey::Python, c10::DispatchKey::PythonTLSSnapshot,
                             c10::DispatchKey::PythonDispatcher})};
};

// A module's functions, each bound with that guard around its call.
class module_entries {
public:
    explicit module_entries(pybind11::module_& module) : module_(module) {}

    template <typename Function, typename... Extra>
    module_entries& def(const char* name, Function&& f, const Extra&... extra)
    {
        module_.def(name, std::forward<Function>(f), extra...,
                    pybind11::call_guard<no_python_dispatch>());
        return *this;
    }

private:
    pybind11::module_& module_;
};

}  // namespace torvex
