// Python entries of hostadam: create, step, step with device copy, destroy.
#include <torch/extension.h>

#include <cstdio>
#include <memory>

#include "cpu_adam.h"
#include "host_optimizer_binding.h"
#include "module_entries.h"

namespace {

// Maps the integer ids used by Python to live optimizers. It holds settings and step counts only;
// the moments stay in the caller's tensors.
host_optimizer::Registry s_optimizers;

// Both step entries end here; a null gpu_params means that the host parameters alone are updated.
void run_step(int optimizer_id, size_t step, float lr, float beta1, float beta2, float epsilon,
              float weight_decay, bool bias_correction, const at::Tensor& params,
              const at::Tensor& grads, const at::Tensor& exp_avg, const at::Tensor& exp_avg_sq,
              const at::Tensor* gpu_params)
{
    auto optimizer = host_optimizer::find<Adam_Optimizer>(s_optimizers, optimizer_id, "Adam");
    // The last argument is true whether or not there is a device copy, so unlike in Adagrad's
    // binding it does not depend on gpu_params.
    host_optimizer::StepTensors tensors(params, grads, true);
    float* const m = tensors.state(exp_avg, "exp_avg");
    float* const v = tensors.state(exp_avg_sq, "exp_avg_sq");
    __half* const dev_params =
        gpu_params ? tensors.device_copy(*gpu_params, optimizer->has_staging_buffers()) : nullptr;

    // This must come before update_state, which computes the bias corrections from the beta powers
    // advanced here. In the other order each step would use the corrections of the step before.
    optimizer->IncrementStep(step, beta1, beta2);
    optimizer->update_state(lr, epsilon, weight_decay, bias_correction);
    // The order of m and v is fixed by tail_update, which reads the first moment from state[0] and
    // the second from state[1]. Swapping them would still compile and would corrupt both.
    optimizer->Step_8(tensors.params(), tensors.grads(), {m, v}, tensors.size(), dev_params,
                      tensors.half_precision());
    optimizer->SynchronizeStreams();
}

}  // namespace

int create_adam_optimizer(int optimizer_id, float alpha, float betta1, float betta2, float eps,
                          float weight_decay, bool adamw_mode, bool should_log)
{
    auto optimizer =
        std::make_shared<Adam_Optimizer>(alpha, betta1, betta2, eps, weight_decay, adamw_mode);
    // Reusing an id replaces the optimizer, and the beta powers start again at 1. Training can
    // still go on at step 500: the new counter does not match, so IncrementStep computes the
    // powers for step 500 directly.
    s_optimizers[optimizer_id] = optimizer;
    if (should_log) {
        printf("Adam Optimizer #%d is created with %s arithmetic capability.\n", optimizer_id,
               "AVX2");
        printf("Config: alpha=%f, betas=(%f, %f), weight_decay=%f, adam_w=%d\n", alpha, betta1,
               betta2, weight_decay, static_cast<int>(adamw_mode));
        fflush(stdout);
    }
    return 0;
}

int tq_adam_step(int optimizer_id, size_t step_number, float lr, float beta1, float beta2,
                 float epsilon, float weight_decay, bool bias_correction, at::Tensor& params,
                 at::Tensor& grads, at::Tensor& exp_avg, at::Tensor& exp_avg_sq)
{
    // Null stands for no device copy.
    run_step(optimizer_id, step_number, lr, beta1, beta2, epsilon, weight_decay, bias_correction,
             params, grads, exp_avg, exp_avg_sq, nullptr);
    return 0;
}

int tq_adam_step_plus_copy(int optimizer_id, size_t step_number, float lr, float beta1, float beta2,
                           float epsilon, float weight_decay, bool bias_correction,
                           at::Tensor& params, at::Tensor& grads, at::Tensor& exp_avg,
                           at::Tensor& exp_avg_sq, at::Tensor& gpu_params)
{
    // The address of gpu_params is what turns on the device copy; the rest is the same as in the
    // plain step.
    run_step(optimizer_id, step_number, lr, beta1, beta2, epsilon, weight_decay, bias_correction,
             params, grads, exp_avg, exp_avg_sq, &gpu_params);
    return 0;
}

int destroy_adam_optimizer(int optimizer_id)
{
    // After this the id is free for a new optimizer, while the moments remain with the caller.
    s_optimizers.erase(optimizer_id);
    return 0;
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    // The functions are registered through this wrapper rather than on the pybind11 module itself,
    // so new entries should be added to m as well.
    torvex::module_entries m(module);
    m.def("adam_update", &tq_adam_step, "Torvex CPU Adam update (C++)");
    m.def("adam_update_copy", &tq_adam_step_plus_copy,
          "Torvex CPU Adam update and param copy (C++)");
    m.def("create_adam", &create_adam_optimizer, "Torvex CPU Adam (C++)");
    m.def("destroy_adam", &destroy_adam_optimizer, "Torvex CPU Adam destroy (C++)");
}
