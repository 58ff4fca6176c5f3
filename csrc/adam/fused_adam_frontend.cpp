// Python entry of devadam: one Adam step, in place, over four parallel lists
// of GPU tensors (gradients, parameters, first and second moments). The entry
// checks the lists, picks the element type and queues the step on the current
// stream; it does not wait for the GPU.
#include <torch/extension.h>

#include <ATen/hip/impl/HIPGuardImplMasqueradingAsCUDA.h>
#include <ATen/hip/impl/HIPStreamMasqueradingAsCUDA.h>
#include <c10/hip/HIPException.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gpu_platform.h"
#include "module_entries.h"
#include "multi_tensor_adam.h"
#include "tensor_checks.h"

namespace {

using TensorLists = std::vector<std::vector<at::Tensor>>;

constexpr size_t kDepth = 4;

AdamElementType adam_element_type(at::ScalarType type)
{
    switch (type) {
        case at::kFloat: return AdamElementType::kFloat;
        case at::kDouble: return AdamElementType::kDouble;
        case at::kHalf: return AdamElementType::kHalf;
        case at::kBFloat16: return AdamElementType::kBFloat16;
        default: TORCH_CHECK(false, "\"adam\" not implemented for '", c10::toString(type), "'");
    }
}

// Four lists of one length; every tensor dense, on the first tensor's device,
// with the element count of its partner in list 0.
void check_tensor_lists(const TensorLists& lists)
{
    TORCH_CHECK(lists.size() == kDepth, "tensor_lists.size() != depth");
    TORCH_CHECK(static_cast<int>(lists[0].size()) > 0, "tensor_lists[0].size() is not > 0");
    const at::Tensor& first = lists[0][0];
    TORCH_CHECK(torvex::is_gpu_tensor(first), "expected input to be on cuda");
    for (const auto& list : lists) {
        TORCH_CHECK(list.size() == lists[0].size(), "Size mismatch among tensor lists");
        for (size_t j = 0; j < list.size(); ++j) {
            const at::Tensor& t = list[j];
            TORCH_CHECK(t.is_contiguous() || t.is_contiguous(at::MemoryFormat::ChannelsLast),
                        "A tensor was not contiguous.");
            TORCH_CHECK(torvex::is_gpu_tensor(t) && t.device() == first.device(),
                        "A tensor was not on the same device as the first tensor");
            TORCH_CHECK(t.numel() == lists[0][j].numel(), "Size mismatch");
        }
    }
}

// t holds its elements in memory in the order its gradient does: both dense
// in the default order, or both in the channels-last order.
bool same_memory_order(const at::Tensor& t, const at::Tensor& gradient)
{
    return (t.is_contiguous() && gradient.is_contiguous()) ||
           (t.is_contiguous(at::MemoryFormat::ChannelsLast) &&
            gradient.is_contiguous(at::MemoryFormat::ChannelsLast));
}

// The kernels read and write every tensor's memory as the first gradient's
// type (so no negated view, whose memory does not hold its values), count
// elements in 32 bits, pair the tensors of a group by their elements' places
// in memory and go by the element counts (so every element in its storage).
void check_kernel_limits(const TensorLists& lists, int chunk_size)
{
    TORCH_CHECK_VALUE(chunk_size >= 1, "chunk_size must be at least 1, got ", chunk_size);
    const at::ScalarType type = lists[0][0].scalar_type();
    for (size_t l = 0; l < lists.size(); ++l) {
        for (size_t j = 0; j < lists[l].size(); ++j) {
            const at::Tensor& t = lists[l][j];
            const at::Tensor& gradient = lists[0][j];
            // Steps pass thousands of tensors: only a refused one is named.
            if (t.scalar_type() == type && t.numel() <= std::numeric_limits<int>::max() &&
                same_memory_order(t, gradient) && !t.is_neg() && !t.is_conj() &&
                tensor_checks::elements_in_storage(t))
                continue;
            const std::string name =
                "tensor " + std::to_string(j) + " of list " + std::to_string(l);
            tensor_checks::require_type(t, name.c_str(), type);
            tensor_checks::require_plain_values(t, name.c_str());
            tensor_checks::checked_int(t.numel(), (name + "'s element count").c_str());
            TORCH_CHECK_VALUE(same_memory_order(t, gradient), name,
                              " must have the memory format of tensor ", j, " of list 0");
            tensor_checks::require_in_storage(t, name.c_str());
        }
    }
}

// Each element of lists 1 to 3 is read and written by one thread, and the
// blocks of one launch run side by side: a parameter or moment may share
// memory with no other tensor of the lists. Gradients are only read, so they
// may share memory with each other. Sorting the tensors' spans by address
// finds an overlap in n log n, as a step may pass thousands of tensors; a
// stable sort names the later of two tensors that start at one address.
void check_written_tensors_disjoint(const TensorLists& lists)
{
    struct Span {
        uintptr_t begin, end;
        size_t list, index;
    };
    std::vector<Span> spans;
    for (size_t l = 0; l < lists.size(); ++l) {
        for (size_t j = 0; j < lists[l].size(); ++j) {
            const at::Tensor& t = lists[l][j];
            if (t.numel() == 0) continue;
            const uintptr_t begin = reinterpret_cast<uintptr_t>(t.data_ptr());
            spans.push_back(
                {begin, begin + static_cast<uintptr_t>(t.numel()) * t.element_size(), l, j});
        }
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const Span& a, const Span& b) { return a.begin < b.begin; });
    const auto name = [](const Span& s) {
        return "tensor " + std::to_string(s.index) + " of list " + std::to_string(s.list);
    };
    // The spans seen so far that reach furthest: of all, and of the written.
    const Span* furthest = nullptr;
    const Span* furthest_written = nullptr;
    for (const Span& s : spans) {
        const bool written = s.list != 0;
        const Span* other = written ? furthest : furthest_written;
        TORCH_CHECK_VALUE(other == nullptr || other->end <= s.begin, name(s),
                          " must not share memory with ", name(*other));
        if (furthest == nullptr || s.end > furthest->end) furthest = &s;
        if (written && (furthest_written == nullptr || s.end > furthest_written->end))
            furthest_written = &s;
    }
}

// The bias corrections 1 - beta^step vanish at step 0 and turn negative
// below it, which would make every parameter non-finite.
void check_step(int step, int bias_correction)
{
    TORCH_CHECK_VALUE(bias_correction != 1 || step >= 1,
                      "step must be at least 1 with bias correction, got ", step);
}

TensorGroups<kDepth> tensor_groups(const TensorLists& lists)
{
    TensorGroups<kDepth> groups(lists[0].size());
    for (size_t j = 0; j < groups.size(); ++j) {
        for (size_t l = 0; l < kDepth; ++l) groups[j].ptrs[l] = lists[l][j].data_ptr();
        groups[j].numel = lists[0][j].numel();
    }
    return groups;
}

}  // namespace

void multi_tensor_adam_cuda(int chunk_size, at::Tensor noop_flag, TensorLists tensor_lists,
                            float lr, float beta1, float beta2, float epsilon, int step, int mode,
                            int bias_correction, float weight_decay)
{
    float bias_correction1 = 1.0f;
    float bias_correction2 = 1.0f;
    if (bias_correction == 1) {
        bias_correction1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), step));
        bias_correction2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), step));
    }

    // The first gradient's type picks the kernel; without one, the list
    // checks say what is missing.
    if (tensor_lists.empty() || tensor_lists[0].empty()) check_tensor_lists(tensor_lists);
    const AdamElementType type = adam_element_type(tensor_lists[0][0].scalar_type());
    check_tensor_lists(tensor_lists);
    check_kernel_limits(tensor_lists, chunk_size);
    check_written_tensors_disjoint(tensor_lists);
    check_step(step, bias_correction);
    int* const noop = noop_flag.data_ptr<int>();
    const TensorGroups<kDepth> groups = tensor_groups(tensor_lists);

    const c10::hip::HIPGuardMasqueradingAsCUDA device_guard(tensor_lists[0][0].device());
    const hipStream_t stream = c10::hip::getCurrentHIPStreamMasqueradingAsCUDA();
    const AdamStepArgs args{beta1,
                            beta2,
                            bias_correction1,
                            bias_correction2,
                            epsilon,
                            lr,
                            static_cast<adamMode_t>(mode),
                            weight_decay};
    C10_HIP_CHECK(launch_multi_tensor_adam(type, chunk_size, noop, groups, args, stream));
    C10_HIP_CHECK(hipGetLastError());
}

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module)
{
    torvex::module_entries m(module);
    m.def("multi_tensor_adam", &multi_tensor_adam_cuda,
          "Compute and apply gradient update to parameters for Adam optimizer");
}
