// What the hostadam and hostadagrad entries share: the registry of optimizers
// by caller-chosen id, and the checks that a step's tensors honour the step's
// contract before anything is written.
#pragma once

#include <torch/extension.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu_platform.h"

namespace host_optimizer {

namespace py = pybind11;

// Each optimizer is held as a shared pointer to its class converted to void.
using Registry = std::unordered_map<int, std::shared_ptr<void>>;

template <class Optimizer>
std::shared_ptr<Optimizer> find(const Registry& registry, int optimizer_id, const char* kind)
{
    auto entry = registry.find(optimizer_id);
    if (entry == registry.end())
        throw py::key_error(std::string("no ") + kind + " optimizer is registered under id " +
                            std::to_string(optimizer_id));
    return std::static_pointer_cast<Optimizer>(entry->second);
}

// The tensors of one step, checked against the contract: contiguous host
// params and grads of one element type, fp32 host state, an fp16 GPU copy,
// and at least n = params.size(0) elements in each.
class StepTensors {
public:
    StepTensors(const at::Tensor& params, const at::Tensor& grads, bool half_allowed)
    {
        require_defined(params, "params");
        if (params.dim() < 1) throw py::value_error("params must have at least one dimension");
        _n = params.size(0);
        const bool half = params.scalar_type() == at::kHalf;
        if (!(params.scalar_type() == at::kFloat || (half_allowed && half)))
            throw py::type_error(std::string("params must be ") +
                                 (half_allowed ? "float32 or float16" : "float32") + ", not " +
                                 c10::toString(params.scalar_type()));
        _half_precision = half;
        _params = checked_host(params, "params", params.scalar_type());
        _grads = checked_host(grads, "grads", params.scalar_type());
    }

    float* state(const at::Tensor& tensor, const char* name)
    {
        _states.push_back(checked_host(tensor, name, at::kFloat));
        return _states.back().data_ptr<float>();
    }

    __half* device_copy(const at::Tensor& gpu_params, bool has_staging_buffers)
    {
        if (!has_staging_buffers)
            throw py::value_error("the optimizer has no pinned staging buffers for a device copy");
        require_defined(gpu_params, "gpu_params");
        if (!torvex::is_gpu_tensor(gpu_params))
            throw py::value_error("gpu_params must be a GPU tensor");
        _gpu_params = checked_elements(gpu_params, "gpu_params", at::kHalf);
        return reinterpret_cast<__half*>(_gpu_params.data_ptr());
    }

    float* params() const { return static_cast<float*>(_params.data_ptr()); }
    float* grads() const { return static_cast<float*>(_grads.data_ptr()); }
    size_t size() const { return static_cast<size_t>(_n); }
    bool half_precision() const { return _half_precision; }

private:
    static void require_defined(const at::Tensor& tensor, const char* name)
    {
        if (!tensor.defined() || tensor.layout() != at::kStrided)
            throw py::value_error(std::string(name) + " must be a dense tensor");
    }

    at::Tensor checked_host(const at::Tensor& tensor, const char* name, at::ScalarType type) const
    {
        require_defined(tensor, name);
        if (!tensor.device().is_cpu())
            throw py::value_error(std::string(name) + " must be a host (CPU) tensor");
        return checked_elements(tensor, name, type);
    }

    at::Tensor checked_elements(const at::Tensor& tensor, const char* name,
                                at::ScalarType type) const
    {
        if (tensor.scalar_type() != type)
            throw py::type_error(std::string(name) + " must be " + c10::toString(type) + ", not " +
                                 c10::toString(tensor.scalar_type()));
        if (tensor.numel() < _n)
            throw py::value_error(std::string(name) + " holds " + std::to_string(tensor.numel()) +
                                  " elements, fewer than the " + std::to_string(_n) +
                                  " parameters of the step");
        // Stepping a contiguous copy would leave the caller's tensor without
        // its update while the other tensors advance.
        if (!tensor.is_contiguous())
            throw py::value_error(std::string(name) + " must be contiguous");
        return tensor;
    }

    int64_t _n = 0;
    bool _half_precision = false;
    at::Tensor _params, _grads, _gpu_params;
    std::vector<at::Tensor> _states;
};

}  // namespace host_optimizer
