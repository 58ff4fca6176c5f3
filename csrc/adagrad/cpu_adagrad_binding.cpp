// Python entries of hostadagrad: create, step, step with device copy, destroy.
#include <torch/extension.h>

#include <cstdio>
#include <memory>

#include "cpu_adagrad.h"
#include "host_optimizer_binding.h"
#include "module_entries.h"

namespace {

// Python refers to an optimizer by its integer id; this table keeps the object alive between
// calls.
host_optimizer::Registry s_optimizers;

// Without a device copy the step runs in float mode only.
void run_step(int optimizer_id, size_t step, float lr, float epsilon, float weight_decay,
              const at::Tensor& params, const at::Tensor& grads, const at::Tensor& exp_avg_sq,
              const at::Tensor* gpu_params)
{
    // The id is looked up first and the tensors are wrapped next, so the optimizer's step count
    // and settings are touched only after both.
    auto optimizer = host_optimizer::find<Adagrad_Optimizer>(s_optimizers, optimizer_id, "Adagrad");
    host_optimizer::StepTensors tensors(params, grads, gpu_params != nullptr);
    float* const v = tensors.state(exp_avg_sq, "exp_avg_sq");
    // A null pointer tells the step that there is no device copy to write.
    __half* const dev_params =
        gpu_params ? tensors.device_copy(*gpu_params, optimizer->has_staging_buffers()) : nullptr;

    optimizer->IncrementStep(step);
    // The settings come with every call and replace those given at creation. They must be in place
    // before Step_8, whose constants are built from them.
    optimizer->update_state(lr, epsilon, weight_decay);
    // The braces list the state arrays in the order tail_update indexes them; Adagrad has just
    // one, at state[0].
    optimizer->Step_8(tensors.params(), tensors.grads(), {v}, tensors.size(), dev_params,
                      tensors.half_precision());
    // This runs with or without a device copy, and last, after the step has queued its work.
    optimizer->SynchronizeStreams();
}

}  // namespace

int create_adagrad_optimizer(int optimizer_id, float alpha, float eps, float weight_decay,
                             bool should_log)
{
    auto optimizer = std::make_shared<Adagrad_Optimizer>(alpha, eps, weight_decay);
    // Creating an optimizer under an id already in use replaces the old one, and the new one
    // counts its steps from 0.
    s_optimizers[optimizer_id] = optimizer;
    if (should_log) {
        printf("Adagrad Optimizer #%d is created with %s arithmetic capability.\n", optimizer_id,
               "AVX2");
        printf("Config: alpha=%f, weight_decay=%f\n", alpha, weight_decay);
        // The flush makes the lines appear at once even when stdout is a pipe or a file.
        fflush(stdout);
    }
    return 0;
}

int tq_adagrad_step(int optimizer_id, size_t step, float lr, float epsilon, float weight_decay,
                    at::Tensor& params, at::Tensor& grads, at::Tensor& exp_avg_sq)
{
    // The null last argument selects the step without a device copy.
    run_step(optimizer_id, step, lr, epsilon, weight_decay, params, grads, exp_avg_sq, nullptr);
    return 0;
}

int tq_adagrad_step_plus_copy(int optimizer_id, size_t step, float lr, float epsilon,
                              float weight_decay, at::Tensor& params, at::Tensor& grads,
                              at::Tensor& exp_avg_sq, at::Tensor& gpu_params)
{
    run_step(optimizer_id, step, lr, epsilon, weight_decay, params, grads, exp_avg_sq, &gpu_params);
    return 0;
}

int destroy_adagrad_optimizer(int optimizer_id)
{
    // This drops the table's reference to the optimizer. The parameters and the squared-gradient
    // sums belong to the caller's tensors and stay.
    s_optimizers.erase(optimizer_id);
    return 0;
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    // PyTorch's extension build defines the module name, so it matches the library that Python
    // imports.
    torvex::module_entries m(module);
    m.def("adagrad_update", &tq_adagrad_step, "Torvex CPU Adagrad update (C++)");
    m.def("adagrad_update_copy", &tq_adagrad_step_plus_copy,
          "Torvex CPU Adagrad update and param copy (C++)");
    m.def("create_adagrad", &create_adagrad_optimizer, "Torvex CPU Adagrad (C++)");
    m.def("destroy_adagrad", &destroy_adagrad_optimizer, "Torvex CPU Adagrad destroy (C++)");
}
