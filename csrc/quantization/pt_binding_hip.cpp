// quantops: group quantization of a GPU tensor in place, on PyTorch's current
// stream; each function returns the tensor it was given.
#include <torch/extension.h>

#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <hip/hip_fp16.h>

#include <cstdint>

#include "custom_hip_layers.h"
#include "launch_limits.h"
#include "module_entries.h"
#include "tensor_checks.h"
#include "tensor_elements.h"

namespace {

// Largest group, in values, that each form quantizes; larger groups are left
// as they are. The stochastic launchers refuse groups beyond what their
// threads can hold, below this bound.
constexpr int kNearestGroupLimit = 1048576;
constexpr int kStochasticGroupBound = 1052672;

// One block of 1024 threads per group: a larger group count cannot run in
// one launch.
constexpr int kMaxGroups = static_cast<int>(kMaxLaunchBlocksOf1024);

// The kernels read vals as one flat array of aligned 4-value vectors of T,
// all in its storage, with 32-bit counts, one launchable block per group,
// and build 1 << bits as a 32-bit int: refuse anything else before it is
// touched.
template <typename T>
void check_arguments(const at::Tensor& vals, int groups, int bits)
{
    tensor_checks::require_gpu(vals, "vals");
    tensor_checks::require_contiguous(vals, "vals");
    tensor_checks::require_type(vals, "vals", torvex::scalar_type_of<T>());
    // The kernels quantize the stored values, which a negated view does not
    // show.
    tensor_checks::require_plain_values(vals, "vals");
    tensor_checks::require_in_storage(vals, "vals");
    tensor_checks::require_aligned(vals, "vals", 4 * sizeof(T));  // 4 values at a time
    TORCH_CHECK_VALUE(groups > 0, "groups must be positive");
    // More groups than values leave every group empty and launch nothing
    // (quantize_in_place), so only fewer must fit in one launch.
    TORCH_CHECK_VALUE(groups <= kMaxGroups || groups > vals.numel(), "groups must be at most ",
                      kMaxGroups);
    TORCH_CHECK_VALUE(bits >= 1 && bits <= 30, "bits must be between 1 and 30");
    tensor_checks::checked_int(vals.numel(), "the number of values");
}

// Checks the arguments, then quantizes with `launch` on (data, size, groups,
// bits, stream) when the group size is within the form's bound; a larger
// group, or one without a whole vector, leaves vals as it is.
template <typename T, typename Launch>
at::Tensor quantize_in_place(at::Tensor& vals, int groups, int bits, bool stochastic, Launch launch)
{
    check_arguments<T>(vals, groups, bits);
    const int size = static_cast<int>(vals.numel());
    const int per_group = size / groups;
    // Groups of fewer than 4 values hold no whole vector, and the kernels
    // change nothing (a stochastic launch would advance the random offset by
    // (values per group) / 1024 = 0): launching up to 4194303 such blocks
    // would only cost time.
    if (per_group < 4) return vals;
    const bool admitted =
        stochastic ? per_group < kStochasticGroupBound : per_group - 1 < kNearestGroupLimit;
    if (admitted) {
        launch(torvex::data_of<T>(vals), size, groups, bits,
               c10::hip::getCurrentHIPStreamMasqueradingAsCUDA().stream());
    }
    return vals;
}

}  // namespace

template <typename T>
at::Tensor tq_quantize(at::Tensor& vals, int groups, int bits)
{
    return quantize_in_place<T>(vals, groups, bits, false, launch_quantize_kernel<T>);
}

template <typename T>
at::Tensor tq_sr_quantize(at::Tensor& vals, int groups, int bits)
{
    return quantize_in_place<T>(vals, groups, bits, true, launch_sr_quantize_kernel<T>);
}

template <typename T>
at::Tensor tq_quantize_asym(at::Tensor& vals, int groups, int bits)
{
    return quantize_in_place<T>(vals, groups, bits, false, launch_quantize_kernel_asym<T>);
}

template <typename T>
at::Tensor tq_sr_quantize_asym(at::Tensor& vals, int groups, int bits)
{
    return quantize_in_place<T>(vals, groups, bits, true, launch_sr_quantize_kernel_asym<T>);
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    torvex::module_entries m(module);
    m.def("tq_quantize_fp32", &tq_quantize<float>, "Torvex Quantize with fp32 (CUDA)");
    m.def("tq_quantize_fp16", &tq_quantize<__half>, "Torvex Quantize with fp16 (CUDA)");
    m.def("tq_sr_quantize_fp32", &tq_sr_quantize<float>, "Torvex Quantize with fp32 (CUDA)");
    m.def("tq_sr_quantize_fp16", &tq_sr_quantize<__half>, "Torvex Quantize with fp16 (CUDA)");
    m.def("tq_quantize_asym_fp32", &tq_quantize_asym<float>, "Torvex Quantize with fp32 (CUDA)");
    m.def("tq_quantize_asym_fp16", &tq_quantize_asym<__half>, "Torvex Quantize with fp16 (CUDA)");
    m.def("tq_sr_quantize_asym_fp32", &tq_sr_quantize_asym<float>,
          "Torvex Quantize with fp32 (CUDA)");
    m.def("tq_sr_quantize_asym_fp16", &tq_sr_quantize_asym<__half>,
          "Torvex Quantize with fp16 (CUDA)");
}
