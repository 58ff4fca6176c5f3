// Checks of the tensors a binding hands to a kernel, a GEMM or a host loop, by
// the tensor's own elements: its layout, device, element type, contiguity,
// element count, the alignment of its first element and the bounds of its
// storage. One exception type and one message shape per kind of fault: a
// wrong element type raises TypeError, a wrong shape, size, device, layout,
// alignment or storage bound ValueError. A tensor without storage lets
// PyTorch's own error through.
#pragma once

#include <torch/extension.h>

#include <c10/util/safe_numerics.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "gpu_platform.h"

namespace tensor_checks {

// `t` is a tensor with strided (dense) storage, not an undefined or sparse one.
inline void require_strided(const at::Tensor& t, const char* name)
{
    TORCH_CHECK_VALUE(t.defined() && t.layout() == at::kStrided, name, " must be a dense tensor");
}

inline void require_gpu(const at::Tensor& t, const char* name)
{
    TORCH_CHECK_VALUE(torvex::is_gpu_tensor(t), name, " must be a CUDA tensor");
}

inline void require_host(const at::Tensor& t, const char* name)
{
    TORCH_CHECK_VALUE(t.device().is_cpu(), name, " must be a host (CPU) tensor");
}

inline void require_same_device(const at::Tensor& t, const char* name, const at::Tensor& other,
                                const char* other_name)
{
    TORCH_CHECK_VALUE(t.device() == other.device(), name, " must be on ", other_name, "'s device ",
                      other.device());
}

// `t` holds values of one of `types`: "x must hold Float, Half or BFloat16
// values, got Int".
inline void require_type(const at::Tensor& t, const char* name,
                         std::initializer_list<at::ScalarType> types)
{
    for (const at::ScalarType type : types) {
        if (t.scalar_type() == type) return;
    }
    std::string accepted;
    size_t index = 0;
    for (const at::ScalarType type : types) {
        if (index > 0) accepted += index + 1 == types.size() ? " or " : ", ";
        accepted += c10::toString(type);
        ++index;
    }
    TORCH_CHECK_TYPE(false, name, " must hold ", accepted, " values, got ", t.scalar_type());
}

inline void require_type(const at::Tensor& t, const char* name, at::ScalarType type)
{
    require_type(t, name, {type});
}

// `t`'s memory holds its values as they are. A negated or conjugated view
// shares its base's memory and applies the sign only when PyTorch reads
// through it; a kernel that reads the data pointer would see the base's
// values instead.
inline void require_plain_values(const at::Tensor& t, const char* name)
{
    TORCH_CHECK_VALUE(!t.is_neg() && !t.is_conj(), name,
                      " must not be a negated or conjugated view (resolve_neg(), resolve_conj())");
}

inline void require_contiguous(const at::Tensor& t, const char* name)
{
    TORCH_CHECK_VALUE(t.is_contiguous(), name, " must be contiguous");
}

inline void require_numel(const at::Tensor& t, const char* name, int64_t count)
{
    TORCH_CHECK_VALUE(count >= 0, name, ": negative element count ", count);
    TORCH_CHECK_VALUE(t.numel() >= count, name, " holds ", t.numel(), " elements, ", count,
                      " are needed");
}

inline void require_aligned(const at::Tensor& t, const char* name, size_t bytes)
{
    TORCH_CHECK_VALUE(reinterpret_cast<uintptr_t>(t.data_ptr()) % bytes == 0, name,
                      " must start at a ", bytes, "-byte aligned address");
}

namespace detail {

// The end of a byte range that does not fit 64 bits.
constexpr uint64_t kPastAddressRange = std::numeric_limits<uint64_t>::max();

// The byte of a storage at which elements of `item_bytes` bytes end when the
// last of them is storage element `last`; kPastAddressRange when `overflow`
// or when that byte does not fit 64 bits.
inline uint64_t end_byte(uint64_t last, uint64_t item_bytes, bool overflow)
{
    uint64_t end = 0;
    overflow |= c10::add_overflows(last, 1, &end);
    overflow |= c10::mul_overflows(end, item_bytes, &end);
    return overflow ? kPastAddressRange : end;
}

// The byte of `t`'s storage at which its elements end, from its storage
// offset over its sizes and strides, for a tensor with elements. Sizes whose
// byte count overflows stay set when PyTorch refuses them, so the sum is
// checked.
inline uint64_t elements_end_byte(const at::Tensor& t)
{
    uint64_t last = static_cast<uint64_t>(t.storage_offset());
    bool overflow = false;
    for (int64_t d = 0; d < t.dim(); ++d) {
        uint64_t reach = 0;
        overflow |= c10::mul_overflows(static_cast<uint64_t>(t.size(d) - 1),
                                       static_cast<uint64_t>(t.stride(d)), &reach);
        overflow |= c10::add_overflows(last, reach, &last);
    }
    return end_byte(last, t.element_size(), overflow);
}

inline void require_end_in_storage(const at::Tensor& t, const char* name, uint64_t end)
{
    const uint64_t storage_bytes = t.storage().nbytes();
    TORCH_CHECK_VALUE(end <= storage_bytes, name, " elements end ",
                      end == kPastAddressRange ? "past" : "at", " byte ", end, " of a storage of ",
                      storage_bytes, " bytes");
}

}  // namespace detail

// Every element of `t` lies in its storage. A resize that PyTorch refuses
// (of memory it does not own, such as a numpy array's) has already given the
// tensor its new sizes, so they can reach past the storage, and a kernel or
// loop that goes by them would read and write memory that is not the
// tensor's. A tensor without elements or without storage passes.
inline bool elements_in_storage(const at::Tensor& t)
{
    return t.numel() == 0 || !t.has_storage() ||
           detail::elements_end_byte(t) <= t.storage().nbytes();
}

// Refuses a tensor that fails elements_in_storage: "x elements end at byte
// 80 of a storage of 64 bytes".
inline void require_in_storage(const at::Tensor& t, const char* name)
{
    if (t.numel() == 0 || !t.has_storage()) return;
    detail::require_end_in_storage(t, name, detail::elements_end_byte(t));
}

// The same for the `count` dense elements read or written from `t`'s data
// pointer on.
inline void require_in_storage(const at::Tensor& t, const char* name, int64_t count)
{
    if (count <= 0 || !t.has_storage()) return;
    uint64_t last = 0;
    const bool overflow = c10::add_overflows(static_cast<uint64_t>(t.storage_offset()),
                                             static_cast<uint64_t>(count - 1), &last);
    detail::require_end_in_storage(t, name, detail::end_byte(last, t.element_size(), overflow));
}

// `t` is read or written as `count` dense values of `type` from its data
// pointer on, all inside its storage. Taking the data pointer first lets
// PyTorch refuse a tensor without storage in its own words.
inline void require_elements(const at::Tensor& t, const char* name, at::ScalarType type,
                             int64_t count)
{
    (void)t.data_ptr();
    require_type(t, name, type);
    require_contiguous(t, name);
    require_numel(t, name, count);
    require_in_storage(t, name, count);
}

// A GPU tensor that a kernel reads or writes as `count` dense values of
// `type`, in accesses of `alignment` bytes.
inline void require_dense(const at::Tensor& t, const char* name, at::ScalarType type, int64_t count,
                          size_t alignment)
{
    require_gpu(t, name);
    require_elements(t, name, type, count);
    if (count > 0) require_aligned(t, name, alignment);
}

// The first `count` elements of `t` (dense from its data pointer) and the
// first `other_count` of `other` lie in disjoint memory, so that writing one
// cannot change what is read or written through the other. Empty spans never
// overlap.
inline void require_disjoint(const at::Tensor& t, const char* name, int64_t count,
                             const at::Tensor& other, const char* other_name, int64_t other_count)
{
    if (count <= 0 || other_count <= 0) return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(t.data_ptr());
    const uintptr_t other_begin = reinterpret_cast<uintptr_t>(other.data_ptr());
    const uintptr_t end = begin + static_cast<uintptr_t>(count) * t.element_size();
    const uintptr_t other_end =
        other_begin + static_cast<uintptr_t>(other_count) * other.element_size();
    TORCH_CHECK_VALUE(end <= other_begin || other_end <= begin, name,
                      " must not share memory with ", other_name);
}

// value as a 32-bit launch or GEMM size.
inline int checked_int(int64_t value, const char* what)
{
    TORCH_CHECK_VALUE(value >= 0 && value <= std::numeric_limits<int>::max(), what, " (", value,
                      ") is outside 0 ... 2^31 - 1");
    return static_cast<int>(value);
}

}  // namespace tensor_checks
