#include "inference_checks.h"

#include <limits>

#include "gpu_platform.h"
#include "inference_context.h"
#include "inference_tensors.h"

namespace inference_checks {

// The kernels move values in groups of up to 16 bytes (int8 weights in 32-bit
// words); a view that starts inside such a group would make those accesses
// misaligned, so every tensor an operator hands to them starts on 16 bytes.
constexpr uintptr_t kVectorBytes = 16;

void require_span(const at::Tensor& t, const char* name, int64_t elements, size_t element_size)
{
    TORCH_CHECK(torvex::is_gpu_tensor(t), name, " must be a CUDA tensor");
    TORCH_CHECK(elements >= 0, name, ": negative element count ", elements);
    if (elements == 0) return;
    TORCH_CHECK(t.has_storage() && t.data_ptr() != nullptr, name, " has no storage");
    const uint64_t offset_bytes = static_cast<uint64_t>(t.storage_offset()) * t.element_size();
    const uint64_t storage_bytes = t.storage().nbytes();
    const uint64_t available = storage_bytes > offset_bytes ? storage_bytes - offset_bytes : 0;
    TORCH_CHECK(available / element_size >= static_cast<uint64_t>(elements), name, " holds ",
                available / element_size, " elements of ", element_size, " bytes, ", elements,
                " are needed");
    TORCH_CHECK(reinterpret_cast<uintptr_t>(t.data_ptr()) % kVectorBytes == 0, name, " must start at a ",
                kVectorBytes, "-byte aligned address");
}

int checked_int(int64_t value, const char* what)
{
    TORCH_CHECK(value >= 0 && value <= std::numeric_limits<int>::max(), what, " (", value,
                ") is outside 0 ... 2^31 - 1");
    return static_cast<int>(value);
}

int checked_rows(const at::Tensor& activation) { return checked_int(rows_of(activation), "the number of rows"); }

void require_workspace(const char* op, uint64_t bytes)
{
    Context& context = Context::Instance();
    TORCH_CHECK(context.GetWorkSpace() != nullptr, op,
                ": the workspace is not allocated yet (qkv_gemm, linear_layer or einsum_sec_sm_ecm "
                "allocates it)");
    TORCH_CHECK(bytes <= context.GetWorkSpaceSize(), op, " needs ", bytes,
                " bytes of workspace, the workspace holds ", context.GetWorkSpaceSize());
}

void require_layer_norm(const at::Tensor& vals, const char* name, const at::Tensor& gamma, const at::Tensor& beta,
                        int64_t rows, int64_t hidden, size_t element_size)
{
    constexpr int64_t kRowEntries = 256 * 1024;
    const int64_t per_entry = element_size == 2 ? 2 : 1;
    TORCH_CHECK(hidden % per_entry == 0, "the layer-norm width (", hidden, ") must be even for fp16");
    TORCH_CHECK(hidden <= kRowEntries * per_entry, "the layer-norm width (", hidden, ") exceeds ",
                kRowEntries * per_entry);
    checked_int(rows * hidden, "the number of layer-norm values");
    require_span(vals, name, rows * hidden, element_size);
    if (rows == 0) return;
    require_span(gamma, "gamma", hidden, element_size);
    require_span(beta, "beta", hidden, element_size);
}

}  // namespace inference_checks
