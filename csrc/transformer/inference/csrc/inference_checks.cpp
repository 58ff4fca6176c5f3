/*
 * Turns the limits of launches, workspace and layer norm into exceptions: each function compares a
 * size with its limit and either raises or lets the caller go on. Tests of a tensor's own elements
 * and of overlap are handed to tensor_checks. The workspace check also reads shared state, the
 * process-wide Context, so its result depends on what was allocated before.
 */
#include "inference_checks.h"

#include "inference_context.h"
#include "launch_limits.h"

namespace inference_checks {

void require_launch_blocks(const char* what, int64_t blocks)
{
    TORCH_CHECK_VALUE(blocks <= kMaxLaunchBlocksOf1024, what, " needs ", blocks,
                      " blocks of 1024 threads, one launch holds at most ", kMaxLaunchBlocksOf1024);
}

void require_operand(const at::Tensor& t, const char* name, at::ScalarType type, int64_t count,
                     size_t alignment)
{
    tensor_checks::require_dense(t, name, type, count, alignment);
    if (count > 0) tensor_checks::require_plain_values(t, name);
}

int checked_rows(const at::Tensor& activation)
{
    return checked_int(rows_of(activation), "the number of rows");
}

void require_apart(const at::Tensor& t, const char* name, int64_t count, const at::Tensor& other,
                   const char* other_name, int64_t other_count)
{
    // The same start and byte length mean the very same values: 8 fp16 and 4 fp32 values both span
    // 16 bytes and return here. The same start with another length goes on to the overlap test.
    if (t.data_ptr() == other.data_ptr() &&
        count * static_cast<int64_t>(t.element_size()) ==
            other_count * static_cast<int64_t>(other.element_size()))
        return;
    tensor_checks::require_disjoint(t, name, count, other, other_name, other_count);
}

void require_workspace_bytes(const char* op, uint64_t bytes)
{
    Context& context = Context::Instance();
    // Tested before the size, so that a missing workspace is reported as missing and not as one of
    // 0 bytes.
    TORCH_CHECK(context.GetWorkSpace() != nullptr, op,
                ": the workspace is not allocated yet (qkv_gemm, linear_layer or einsum_sec_sm_ecm "
                "allocates it)");
    TORCH_CHECK_VALUE(bytes <= context.GetWorkSpaceSize(), op, " needs ", bytes,
                      " bytes of workspace, the workspace holds ", context.GetWorkSpaceSize());
}

void require_allocation_bytes(const char* op, uint64_t bytes, uint64_t allocation)
{
    TORCH_CHECK_VALUE(bytes <= allocation, op, " needs ", bytes,
                      " bytes of workspace, the workspace it would allocate holds ", allocation);
}

void require_layer_norm_width(int64_t rows, int64_t hidden, size_t element_size)
{
    constexpr int64_t kRowEntries = 256 * 1024;
    // An fp16 entry is a pair, which doubles the limit from 262144 to 524288 values.
    const int64_t per_entry = element_size == 2 ? 2 : 1;
    TORCH_CHECK_VALUE(hidden % per_entry == 0, "the layer-norm width (", hidden,
                      ") must be even for fp16");
    TORCH_CHECK_VALUE(hidden <= kRowEntries * per_entry, "the layer-norm width (", hidden,
                      ") exceeds ", kRowEntries * per_entry);
    checked_int(rows * hidden, "the number of layer-norm values");
    if (hidden > 0) require_launch_blocks("the layer norm (a block per row)", rows);
}

}  // namespace inference_checks
