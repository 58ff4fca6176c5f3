// What the hostadam and hostadagrad entries share: the registry of optimizers
// by caller-chosen id, and the checks that a step's tensors honour the step's
// contract before anything is written.
#pragma once

#include <torch/extension.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor_checks.h"
#include "tensor_elements.h"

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
// params and grads of one element type, fp32 host state, an fp16 GPU copy
// (4-byte aligned in half mode), and at least n = params.size(0) elements in
// each, none a negated view (whose memory does not hold its values). A
// tensor that is not contiguous is refused: stepping a contiguous
// copy would leave the caller's tensor without its update while the other
// tensors advance. The step writes the parameters, the state, the device copy
// and (Adagrad's tail) the gradients, each element by one thread, so no two
// of these arrays may share memory.
class StepTensors {
public:
    StepTensors(const at::Tensor& params, const at::Tensor& grads, bool half_allowed)
    {
        tensor_checks::require_strided(params, "params");
        TORCH_CHECK_VALUE(params.dim() >= 1, "params must have at least one dimension");
        _n = params.size(0);
        if (half_allowed)
            tensor_checks::require_type(params, "params", {at::kFloat, at::kHalf});
        else
            tensor_checks::require_type(params, "params", at::kFloat);
        _half_precision = params.scalar_type() == at::kHalf;
        _params = checked_host(params, "params", params.scalar_type());
        _grads = checked_host(grads, "grads", params.scalar_type());
        claim(_params, "params");
        claim(_grads, "grads");
    }

    float* state(const at::Tensor& tensor, const char* name)
    {
        _states.push_back(checked_host(tensor, name, at::kFloat));
        claim(_states.back(), name);
        return torvex::data_of<float>(_states.back());
    }

    __half* device_copy(const at::Tensor& gpu_params, bool has_staging_buffers)
    {
        if (!has_staging_buffers)
            throw py::value_error("the optimizer has no pinned staging buffers for a device copy");
        tensor_checks::require_strided(gpu_params, "gpu_params");
        // A half-mode copy moves the staged halves as 32-bit words.
        const size_t alignment = _half_precision ? 2 * sizeof(__half) : sizeof(__half);
        tensor_checks::require_dense(gpu_params, "gpu_params", at::kHalf, _n, alignment);
        tensor_checks::require_plain_values(gpu_params, "gpu_params");
        _gpu_params = gpu_params;
        claim(_gpu_params, "gpu_params");
        return torvex::data_of<__half>(_gpu_params);
    }

    float* params() const { return torvex::data_of<float>(_params); }
    float* grads() const { return torvex::data_of<float>(_grads); }
    size_t size() const { return static_cast<size_t>(_n); }
    bool half_precision() const { return _half_precision; }

private:
    at::Tensor checked_host(const at::Tensor& tensor, const char* name, at::ScalarType type) const
    {
        tensor_checks::require_strided(tensor, name);
        tensor_checks::require_host(tensor, name);
        tensor_checks::require_elements(tensor, name, type, _n);
        tensor_checks::require_plain_values(tensor, name);
        return tensor;
    }

    // The step's n elements of `tensor` must not overlap those of the arrays
    // claimed before it.
    void claim(const at::Tensor& tensor, const char* name)
    {
        for (const auto& [other, other_name] : _claimed)
            tensor_checks::require_disjoint(tensor, name, _n, other, other_name, _n);
        _claimed.emplace_back(tensor, name);
    }

    int64_t _n = 0;
    bool _half_precision = false;
    at::Tensor _params, _grads, _gpu_params;
    std::vector<at::Tensor> _states;
    std::vector<std::pair<at::Tensor, const char*>> _claimed;
};

}  // namespace host_optimizer
