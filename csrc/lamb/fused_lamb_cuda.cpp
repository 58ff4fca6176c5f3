// Python entry of devlamb: one LAMB step, in place, on one parameter tensor.
// `lamb` checks the tensors and creates the workspace; `fused_lamb_cuda`
// derives the step size, selects the element types and queues the three
// phases on the current stream. Nothing waits for the GPU.
#include <torch/extension.h>

#include <ATen/hip/impl/HIPGuardImplMasqueradingAsCUDA.h>
#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <ATen/native/CanUse32BitIndexMath.h>
#include <c10/hip/HIPException.h>

#include <hip/hip_fp16.h>

#include <cmath>
#include <cstdint>
#include <iterator>

#include "fused_lamb_hip_kernel.h"
#include "gpu_platform.h"
#include "internal_assert.h"
#include "module_entries.h"
#include "tensor_checks.h"
#include "tensor_elements.h"

namespace {

using torvex::typed_data_of;

// Length of both norm buffers, one slot per block's partial sum. LambTensors documents the same
// 512 entries, so this cannot change here alone.
constexpr int64_t kWorkspaceEntries = 512;

constexpr const char* kEntryUnit = "csrc/lamb/fused_lamb_cuda";
// Named by the checks in fused_lamb_cuda, which run here but report the launcher as their unit.
constexpr const char* kLauncherUnit = "csrc/lamb/fused_lamb_hip_kernel";

// The unit and line each check names are part of the error texts that
// callers see, so they are given with each check; these texts put a space
// between the condition and the rest.
#define LAMB_ASSERT(ok, unit, line, condition, message)                                        \
    do {                                                                                       \
        if (!(ok)) torvex::internal_assert_fail(__func__, unit, line, condition " ", message); \
    } while (0)

// #x turns the argument into text, so the variable's name becomes part of the error: p_copy gives
// "p_copy.type().is_cuda()". These checks are macros because __func__ must expand inside the
// calling function; a helper function would report its own name.
#define CHECK_CUDA(x, line)                                                         \
    LAMB_ASSERT(torvex::is_gpu_tensor(x), kEntryUnit, line, #x ".type().is_cuda()", \
                #x " must be a CUDA tensor")
#define CHECK_CONTIGUOUS(x, line)                                             \
    LAMB_ASSERT((x).is_contiguous(), kEntryUnit, line, #x ".is_contiguous()", \
                #x " must be contiguous")
// The device is tested first, so a host tensor that is also non-contiguous gets the device error.
#define CHECK_INPUT(x, line)       \
    do {                           \
        CHECK_CUDA(x, line);       \
        CHECK_CONTIGUOUS(x, line); \
    } while (0)

// T types the parameter, moments and workspace, while GRAD_T types the gradient and the copy. A
// null p_copy means that no copy is written.
template <typename T, typename GRAD_T>
hipError_t run_lamb(at::Tensor& p, GRAD_T* p_copy, at::Tensor& m, at::Tensor& v, at::Tensor& g,
                    at::Tensor& w_l2_i, at::Tensor& u_l2_i, at::Tensor& lamb_coeff_val,
                    const LambArgs& args)
{
    // Filled by position in the field order of LambTensors. Neighbours such as m and v share a
    // type, so swapping them would still compile.
    const LambTensors<T, GRAD_T> tensors{
        typed_data_of<T>(p),      p_copy,
        typed_data_of<T>(m),      typed_data_of<T>(v),
        typed_data_of<GRAD_T>(g), typed_data_of<T>(w_l2_i),
        typed_data_of<T>(u_l2_i), typed_data_of<T>(lamb_coeff_val)};
    const size_t tsize = static_cast<size_t>(p.numel());
    // The stream is looked up at launch time, so the caller must already have made p's device
    // current. The result covers launching only, not the outcome of the queued work.
    return launch_fused_lamb(tensors, tsize, args,
                             c10::hip::getCurrentHIPStreamMasqueradingAsCUDA());
}

}  // namespace

void fused_lamb_cuda(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v, at::Tensor& g,
                     float lr, float beta1, float beta2, float max_coeff, float min_coeff,
                     float eps, float grad_scale, int step, int mode, int bias_correction,
                     float decay, at::Tensor& w_l2_i, at::Tensor& u_l2_i,
                     at::Tensor& lamb_coeff_val)
{
    // Testing p alone is enough because lamb has already matched the element counts of the other
    // tensors to p's.
    LAMB_ASSERT(at::native::canUse32BitIndexMath(p), kLauncherUnit, 358,
                "at::cuda::detail::canUse32BitIndexMath(p)",
                "parameter tensor is too large to be indexed with int32");

    // The bias corrections 1 - beta^step vanish at step 0 and turn negative
    // below it, which would make every parameter non-finite.
    TORCH_CHECK_VALUE(bias_correction != 1 || step >= 1,
                      "step must be at least 1 with bias correction, got ", step);
    // Without bias correction the learning rate is used unchanged and step has no effect.
    float step_size = lr;
    if (bias_correction == 1) {
        // The power and the subtraction run in double and are narrowed last, since 1 - beta^step
        // loses leading digits when beta^step is close to 1.
        const float bias_correction1 =
            static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), step));
        const float bias_correction2 =
            static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), step));
        // Both corrections fold into one scalar because (m / c1) / sqrt(v / c2) equals (sqrt(c2) /
        // c1) * m / sqrt(v), so the kernels need no step number. With beta1 0.9, beta2 0.999 and
        // step 1, c1 is 0.1 and c2 is 0.001, giving about 0.316 * lr.
        step_size = (std::sqrt(bias_correction2) * lr) / bias_correction1;
    }
    // Also positional: the first seven fields are all floats, with max_coeff before min_coeff, and
    // the seventh takes the corrected step_size rather than lr.
    const LambArgs args{beta1, beta2,      max_coeff, min_coeff,
                        eps,   grad_scale, step_size, static_cast<adamMode_t>(mode),
                        decay};

    hipError_t error = hipSuccess;
    // The gradient's type selects the instantiation, and the three cases match those the launcher
    // provides.
    switch (g.scalar_type()) {
        case at::kHalf: {
            LAMB_ASSERT(p.scalar_type() == at::kFloat, kLauncherUnit, 373,
                        "p.type().scalarType() == at::ScalarType::Float",
                        "expected parameter to be of float type");
            // An empty copy tensor becomes null, which the launcher takes as no copy wanted.
            __half* const copy = p_copy.numel() > 0 ? typed_data_of<__half>(p_copy) : nullptr;
            error = run_lamb<float>(p, copy, m, v, g, w_l2_i, u_l2_i, lamb_coeff_val, args);
            break;
        }
        // GRAD_T is spelled out because it cannot be deduced from nullptr. A p_copy given with
        // float or double gradients is therefore ignored.
        case at::kFloat:
            error =
                run_lamb<float, float>(p, nullptr, m, v, g, w_l2_i, u_l2_i, lamb_coeff_val, args);
            break;
        case at::kDouble:
            error =
                run_lamb<double, double>(p, nullptr, m, v, g, w_l2_i, u_l2_i, lamb_coeff_val, args);
            break;
        default:
            TORCH_CHECK(false, "\"lamb_cuda_kernel\" not implemented for '",
                        c10::toString(g.scalar_type()), "'");
    }
    C10_HIP_CHECK(error);
}

namespace {

// The kernels write p, m, v and (with half gradients) the copy element by
// element while they read g: none of these may share memory with another.
void check_written_disjoint(const at::Tensor& p, const at::Tensor& p_copy, const at::Tensor& m,
                            const at::Tensor& v, const at::Tensor& g, int64_t num_elem)
{
    // The copy counts as written only with half gradients; otherwise its count is 0, as no kernel
    // touches it.
    const int64_t copy_elem = p_copy.numel() > 0 && g.scalar_type() == at::kHalf ? num_elem : 0;
    const struct {
        const at::Tensor& t;
        const char* name;
        int64_t count;
    } written[] = {
        {p, "p", num_elem}, {m, "m", num_elem}, {v, "v", num_elem}, {p_copy, "p_copy", copy_elem}};
    // Starting b at a + 1 visits each pair once and never compares a tensor with itself: six pairs
    // among the four written buffers, plus g against each of them, ten checks in all.
    for (size_t a = 0; a < std::size(written); ++a) {
        for (size_t b = a + 1; b < std::size(written); ++b)
            tensor_checks::require_disjoint(written[b].t, written[b].name, written[b].count,
                                            written[a].t, written[a].name, written[a].count);
        tensor_checks::require_disjoint(g, "g", num_elem, written[a].t, written[a].name,
                                        written[a].count);
    }
}

}  // namespace

at::Tensor lamb(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v, at::Tensor& g,
                float lr, float beta1, float beta2, float max_coeff, float min_coeff, float eps,
                float grad_scale, int step, int mode, int bias_correction, float decay)
{
    CHECK_INPUT(p, 49);
    // An empty p_copy means no copy and may live on the host, so its device is tested only when it
    // has elements.
    if (p_copy.numel() > 0) CHECK_CUDA(p_copy, 50);
    CHECK_CONTIGUOUS(p_copy, 50);
    CHECK_INPUT(m, 51);
    CHECK_INPUT(v, 52);
    CHECK_INPUT(g, 53);
    const int64_t num_elem = p.numel();
    LAMB_ASSERT(m.numel() == num_elem, kEntryUnit, 55, "m.numel() == num_elem",
                "number of elements in m and p tensors should be equal");
    LAMB_ASSERT(v.numel() == num_elem, kEntryUnit, 56, "v.numel() == num_elem",
                "number of elements in v and p tensors should be equal");
    LAMB_ASSERT(g.numel() == num_elem, kEntryUnit, 57, "g.numel() == num_elem",
                "number of elements in g and p tensors should be equal");
    LAMB_ASSERT(
        p_copy.numel() == num_elem || p_copy.numel() == 0, kEntryUnit, 60,
        "p_copy.numel() == num_elem || p_copy.numel() == 0",
        "number of elements in p_copy and p tensors should be equal, or p_copy should be empty");
    // The kernels run on the current device: every buffer must be on p's.
    tensor_checks::require_same_device(m, "m", p, "p");
    tensor_checks::require_same_device(v, "v", p, "p");
    tensor_checks::require_same_device(g, "g", p, "p");
    if (p_copy.numel() > 0) tensor_checks::require_same_device(p_copy, "p_copy", p, "p");
    // The kernels read the memory, which a negated view does not show.
    tensor_checks::require_plain_values(p, "p");
    tensor_checks::require_plain_values(p_copy, "p_copy");
    tensor_checks::require_plain_values(m, "m");
    tensor_checks::require_plain_values(v, "v");
    tensor_checks::require_plain_values(g, "g");
    // The kernels go by the element counts: every element must be in its storage.
    tensor_checks::require_in_storage(p, "p");
    tensor_checks::require_in_storage(p_copy, "p_copy");
    tensor_checks::require_in_storage(m, "m");
    tensor_checks::require_in_storage(v, "v");
    tensor_checks::require_in_storage(g, "g");
    check_written_disjoint(p, p_copy, m, v, g, num_elem);
    // Makes p's device current until return. It must precede the allocations and the launch, which
    // looks up the current stream.
    const c10::hip::HIPGuardMasqueradingAsCUDA device_guard(p.device());

    // LambTensors uses one T for parameters and workspace, so a float p gets float buffers and a
    // double p gets double ones.
    const at::ScalarType workspace_type =
        p.scalar_type() == at::kHalf ? at::kFloat : p.scalar_type();
    const at::TensorOptions options = p.options().dtype(workspace_type);
    // The two norm buffers are local and are released at return, possibly before the queued
    // kernels have run. Keep their creation and the launch under the same device and current
    // stream.
    at::Tensor w_l2_i = torvex::empty_gpu({kWorkspaceEntries}, options);
    at::Tensor u_l2_i = torvex::empty_gpu({kWorkspaceEntries}, options);
    at::Tensor lamb_coeff_val = torvex::empty_gpu({1}, options);
    fused_lamb_cuda(p, p_copy, m, v, g, lr, beta1, beta2, max_coeff, min_coeff, eps, grad_scale,
                    step, mode, bias_correction, decay, w_l2_i, u_l2_i, lamb_coeff_val);
    // The single coefficient stays on the GPU and may still be pending here; reading its value on
    // the host has to wait for the queued work.
    return lamb_coeff_val;
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    torvex::module_entries m(module);
    // No argument names are registered, so Python callers pass all sixteen arguments by position.
    m.def("lamb", &lamb, "Adam optimized CUDA implementation with LAMB.");
}
